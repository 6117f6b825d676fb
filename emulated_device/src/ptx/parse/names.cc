/*
 * Keeps a function's names on stacks: each open scope remembers where its bindings, labels and
 * label uses start, and closing it cuts the stacks back to there. Branch targets are patched into
 * the instructions at that point, so forward jumps need no second pass over the text.
 * start_function() comes first, and start_body() must run before module_symbol(), whose index
 * table it sizes. layout_shared() runs once the shared variables in use are known, since it fixes
 * their addresses.
 */
#include "ptx/parse/names.h"

#include <algorithm>
#include <limits>
#include <string>

#include "ptx/parse/cursor.h"
#include "ptx/parse/declarations.h"

namespace emucuda::ptx::parse {
namespace {

// A register file no warp could hold is a malformed module.
constexpr uint32_t kMaxRegisters = 1u << 22;

}  // namespace

void ModuleNames::add(const ModuleSymbol& symbol, uint32_t line) {
  // The index is the position that push_back fills below, so the map and the vector stay in step.
  if (!index_.emplace(symbol.name, static_cast<uint32_t>(symbols_.size())).second) {
    syntax_error(line, quoted(symbol.name) + " is declared twice");
  }
  symbols_.push_back(symbol);
}

void FunctionScope::start_function() {
  bindings_.clear();
  labels_.clear();
  uses_.clear();
  scopes_.clear();
  shared_.clear();
  registers_ = 0;
  open();
}

void FunctionScope::close(Function& f) {
  const Scope scope = scopes_.back();
  scopes_.pop_back();
  // Unresolved uses are moved down in place, which is safe because kept never passes u. They then
  // fall in the range of the enclosing scope, which tries them against its own labels. A branch
  // can therefore reach a label in its own or an outer scope, but not one inside a nested block.
  size_t kept = scope.uses;
  for (size_t u = scope.uses; u < uses_.size(); ++u) {
    const LabelUse& use = uses_[u];
    auto label = std::find_if(labels_.begin() + static_cast<std::ptrdiff_t>(scope.labels), labels_.end(),
                              [&](const LabelDefinition& l) { return l.name == use.name; });
    if (label != labels_.end()) {
      f.body[use.instruction].operands[use.operand].target = label->target;
    } else {
      uses_[kept++] = use;
    }
  }
  // Register slots are not given back here: registers_ keeps growing, so no two declarations in a
  // function share a slot.
  uses_.resize(kept);
  labels_.resize(scope.labels);
  bindings_.resize(scope.bindings);
  if (scopes_.empty() && !uses_.empty()) {
    syntax_error(uses_.front().line, "unknown label or symbol " + quoted(uses_.front().name));
  }
}

// Splits trailing digits from the name to match a range without storing each register: %r12
// becomes the prefix %r and index 12, which matches `%r<20>` but not `%r<12>`. Other bindings
// compare the whole name.
const Binding* FunctionScope::lookup(std::string_view name, uint32_t* value) const {
  size_t digits = name.size();
  while (digits > 0 && is_digit(name[digits - 1])) --digits;
  const std::string_view prefix = name.substr(0, digits);
  const size_t length = name.size() - digits;
  // %r0 .. %r<N-1>: no leading zeros, so %r01 is a name of its own.
  const bool indexed = length > 0 && length <= 9 && (length == 1 || name[digits] != '0');
  uint32_t index = 0;
  // At most nine digits get here, so the index stays below 10^9 and fits 32 bits.
  if (indexed) {
    for (size_t i = digits; i < name.size(); ++i) index = index * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  // Searching from the back lets an inner or later declaration hide an earlier one.
  for (size_t i = bindings_.size(); i-- > 0;) {
    const Binding& b = bindings_[i];
    if (b.kind == Binding::Kind::range) {
      if (indexed && index < b.count && b.name == prefix) {
        *value = b.first + index;
        return &b;
      }
    } else if (b.name == name) {
      *value = b.first;
      return &b;
    }
  }
  return nullptr;
}

RegisterSlot FunctionScope::register_slot(std::string_view name, uint32_t line, uint8_t* bits) const {
  uint32_t value = 0;
  const Binding* b = lookup(name, &value);
  if (b == nullptr || b->kind == Binding::Kind::symbol) syntax_error(line, "unknown register " + quoted(name));
  if (bits != nullptr) *bits = b->bits;
  return value;
}

uint32_t FunctionScope::module_symbol(Function& f, uint32_t index) {
  // The reference lets the assignment below fill the table, so a second use returns the same index
  // and the symbol is appended once.
  int32_t& local = module_symbol_index_[index];
  if (local >= 0) return static_cast<uint32_t>(local);
  const ModuleSymbol& s = module_[index];
  local = static_cast<int32_t>(f.symbols.size());
  f.symbols.push_back({std::string(s.name), s.space, s.address, s.size});
  // The address copied above is provisional for a shared variable. layout_shared() replaces it for
  // this function.
  if (s.kind == ModuleSymbol::Kind::shared || s.kind == ModuleSymbol::Kind::dynamic_shared) {
    shared_.push_back({static_cast<uint32_t>(local), s.align, s.order, s.kind == ModuleSymbol::Kind::dynamic_shared});
  }
  return static_cast<uint32_t>(local);
}

void FunctionScope::add_register(std::string_view name, uint8_t bits, uint32_t line) {
  if (registers_ == kMaxRegisters) syntax_error(line, "too many registers");
  bindings_.push_back({name, Binding::Kind::reg, bits, registers_++, 1});
}

void FunctionScope::add_registers(std::string_view name, uint8_t bits, uint64_t count, uint32_t line) {
  // Subtracting from the limit avoids the overflow that registers_ + count could have with a huge
  // count. registers_ never exceeds kMaxRegisters, so the difference cannot wrap.
  if (count > kMaxRegisters - registers_) syntax_error(line, "too many registers");
  // With three registers taken, `%r<5>` gets slots 3 to 7, %r2 is slot 5 and the next free slot is
  // 8.
  bindings_.push_back({name, Binding::Kind::range, bits, registers_, static_cast<uint32_t>(count)});
  registers_ += static_cast<uint32_t>(count);
}

uint32_t FunctionScope::add_symbol(Function& f, std::string_view name, StateSpace space, uint64_t address,
                                   uint64_t size) {
  const uint32_t index = static_cast<uint32_t>(f.symbols.size());
  f.symbols.push_back({std::string(name), space, address, size});
  bindings_.push_back({name, Binding::Kind::symbol, 0, index, 1});
  return index;
}

void FunctionScope::add_shared(Function& f, std::string_view name, uint64_t size, uint32_t align, bool dynamic) {
  const uint32_t symbol = add_symbol(f, name, StateSpace::shared, 0, size);
  // The order comes from the module's counter, so function-scope and module-scope variables sort
  // together in layout_shared().
  shared_.push_back({symbol, align, module_.next_order(), dynamic});
}

void FunctionScope::define_label(std::string_view name, int32_t target, uint32_t line) {
  // Only the innermost scope is checked, so a nested block may reuse a label name of an outer one.
  for (size_t i = scopes_.back().labels; i < labels_.size(); ++i) {
    if (labels_[i].name == name) syntax_error(line, "label " + quoted(name) + " is defined twice");
  }
  labels_.push_back({name, target});
}

void FunctionScope::layout_shared(Function& f, uint32_t line) {
  // Module variables were recorded at first use, so the list is not yet in declaration order.
  std::sort(shared_.begin(), shared_.end(), [](const SharedUse& a, const SharedUse& b) { return a.order < b.order; });
  uint64_t end = 0;
  uint32_t dynamic_align = 0;
  for (const SharedUse& use : shared_) {
    if (use.dynamic) {
      dynamic_align = std::max(dynamic_align, use.align);
      continue;
    }
    Symbol& s = f.symbols[use.symbol];
    // A 6-byte variable followed by an 8-byte one aligned to 8 gives addresses 0 and 8 and an end
    // of 16.
    s.address = align_up(end, use.align);
    end = s.address + s.size;
  }
  if (end > std::numeric_limits<uint32_t>::max()) syntax_error(line, "shared variables too large");
  f.static_shared_bytes = static_cast<uint32_t>(end);
  if (dynamic_align != 0) f.dynamic_shared_align = dynamic_align;
  for (const SharedUse& use : shared_) {
    // The dynamic variables all get one start address, aligned for the strictest of them. This
    // needs a second pass because end and that alignment are known only after the first.
    if (use.dynamic) f.symbols[use.symbol].address = align_up(end, f.dynamic_shared_align);
  }
}

}  // namespace emucuda::ptx::parse
