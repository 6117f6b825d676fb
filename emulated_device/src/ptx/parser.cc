// The PTX parser: one pass over the module's text, straight into the decoded form of module.h.
// Tokens are views of the text; every name is resolved while its statement is read, except
// branch targets, which are resolved when the scope that may define them closes.
//
// This file reads the module's grammar down to function headers: directives, module-scope
// variables with their initializers, and function declarations with their parameters. Below
// it, parse/body.h reads a function's body, parse/operands.h an instruction's operands, both
// over the names of parse/names.h and the lexer of parse/cursor.h.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ptx/module.h"
#include "ptx/parse/body.h"
#include "ptx/parse/cursor.h"
#include "ptx/parse/declarations.h"
#include "ptx/parse/names.h"

namespace emucuda::ptx {
namespace {

using parse::Cursor;
using parse::Declared;
using parse::Literal;
using parse::ModuleSymbol;
using parse::align_up;
using parse::is_digit;
using parse::is_letter;
using parse::quoted;
using parse::syntax_error;

// Larger module variables than a device's memory are a malformed module, not an allocation.
constexpr uint64_t kMaxVariableBytes = uint64_t{1} << 32;

// Performance-tuning directives between a kernel's parameters and its body: accepted, and
// without effect on the emulated device.
constexpr std::string_view kPerformanceDirectives[] = {
    "maxntid", "reqntid", "minnctapersm", "maxnctapersm", "maxnreg", "noreturn",
    "maxclusterrank", "reqnctapercluster", "explicitcluster",
};

class ModuleParser {
 public:
  ModuleParser(std::string_view text, const VariableResolver& resolve)
      : in_(text), resolve_(resolve), scope_(names_), body_(in_, names_, scope_) {}

  std::unique_ptr<Module> run();

 private:
  void statement();
  void version();
  void skip_section();

  // --- module-scope variables ---
  void variable(StateSpace space, bool is_extern);
  uint64_t variable_storage(std::string_view name, uint64_t size, uint32_t align,
                            const std::vector<unsigned char>& init);
  void initializer(const Declared& d, std::vector<unsigned char>* out, int depth = 0);
  uint64_t initializer_value(ScalarType type);
  uint64_t address_of(std::string_view name, uint32_t line);

  // --- functions ---
  void function(bool is_entry);
  Function& declare_function(std::string_view name, bool is_entry, uint32_t line);
  void parameters(Function& f, uint64_t* cursor);
  void parameter(Function& f, uint64_t* cursor);
  void return_parameters(Function& f, std::string_view returns, uint32_t line, uint64_t cursor);
  void performance_directives(Function& f);

  Cursor in_;
  const VariableResolver& resolve_;
  std::unique_ptr<Module> module_;
  parse::ModuleNames names_;
  std::unordered_set<const Function*> defined_;  // functions with a body
  parse::FunctionScope scope_;                   // of the function being read
  parse::BodyParser body_;
};

std::unique_ptr<Module> ModuleParser::run() {
  module_ = std::make_unique<Module>();
  while (!in_.done()) statement();
  for (auto& [name, f] : module_->functions) {
    if (defined_.count(f.get()) == 0 && f->decode_error.empty()) {
      f->decode_error = quoted(name) + " is declared but not defined in this module";
    }
  }
  return std::move(module_);
}

void ModuleParser::statement() {
  const uint32_t line = in_.line();
  if (in_.peek() != '.') syntax_error(line, "expected a directive" + in_.found());
  bool is_extern = false;
  for (;;) {
    const std::string_view d = in_.directive();
    if (d == "version") return version();
    if (d == "target") {
      module_->target = std::string(in_.expect_name("a target"));
      while (in_.accept(',')) in_.expect_name("a target option");
      return;
    }
    if (d == "address_size") {
      if (in_.unsigned_integer("an address size") != 64) syntax_error(line, "only .address_size 64 is supported");
      return;
    }
    if (d == "file" || d == "loc") return in_.skip_line();
    if (d == "pragma") {
      in_.skip_past(';');
      return;
    }
    if (d == "section") return skip_section();
    if (d == "visible" || d == "weak" || d == "common") continue;
    if (d == "extern") {
      is_extern = true;
      continue;
    }
    if (d == "entry" || d == "func") return function(d == "entry");
    if (d == "global") return variable(StateSpace::global, is_extern);
    if (d == "const") return variable(StateSpace::const_, is_extern);
    if (d == "shared") return variable(StateSpace::shared, is_extern);
    syntax_error(line, "unknown directive " + quoted("." + std::string(d)));
  }
}

void ModuleParser::version() {
  const uint32_t line = in_.line();
  const std::string_view text = in_.word();
  const size_t dot = text.find('.');
  bool valid = dot != std::string_view::npos && dot > 0 && dot <= 2 && text.size() == dot + 2 && is_digit(text[dot + 1]);
  uint32_t major = 0;
  for (size_t i = 0; valid && i < dot; ++i) {
    valid = is_digit(text[i]);
    major = major * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (!valid) syntax_error(line, "expected a version 'major.minor', found " + quoted(text));
  module_->version = major * 10 + static_cast<uint32_t>(text[dot + 1] - '0');
}

// `.section .debug_xxx { ... }` (debug information): skipped with its braces.
void ModuleParser::skip_section() {
  in_.skip_past('{');
  in_.skip_block();
}

// --- module-scope variables ----------------------------------------------------------------

void ModuleParser::variable(StateSpace space, bool is_extern) {
  const Declared d = parse::declared(in_, false);
  do {
    const auto [name, line, count, unsized] = parse::declarator(in_, "a variable name");
    std::vector<unsigned char> init;
    const bool has_init = in_.accept('=');
    if (has_init) {
      if (space == StateSpace::shared) syntax_error(line, "shared variables cannot be initialised");
      initializer(d, &init);
    }
    const uint64_t bytes = unsized ? init.size() : count * d.element_bytes();
    if (bytes > kMaxVariableBytes) syntax_error(line, quoted(name) + " is too large");
    if (init.size() > bytes) syntax_error(line, "too many initializers for " + quoted(name));
    ModuleSymbol symbol{name, ModuleSymbol::Kind::variable, space, 0, bytes, d.align, names_.next_order()};
    if (space == StateSpace::shared) {
      const bool dynamic = is_extern && unsized;
      symbol.kind = dynamic ? ModuleSymbol::Kind::dynamic_shared : ModuleSymbol::Kind::shared;
    } else {
      symbol.address = variable_storage(name, bytes, d.align, init);
    }
    names_.add(symbol, line);
  } while (in_.accept(','));
  in_.expect(';');
}

// The host shadow nvcc registered for the variable, or storage of the module's own. An
// initialised variable gets its initial image (the initializer, zero after it) now, unless its
// shadow already has it: reading the module is its load (nvcc's host shadow itself is zero).
// Others are left as they are.
uint64_t ModuleParser::variable_storage(std::string_view name, uint64_t size, uint32_t align,
                                        const std::vector<unsigned char>& init) {
  VariableHome home = resolve_ ? resolve_(name, size) : VariableHome{};
  if (home.address == nullptr) {
    // Over-allocated so the variable can start at its alignment; never empty, so every
    // variable has an address of its own.
    auto owned = std::unique_ptr<unsigned char[]>(new unsigned char[std::max<uint64_t>(size, 1) + align]());
    home = VariableHome{reinterpret_cast<void*>(align_up(reinterpret_cast<uint64_t>(owned.get()), align)), true};
    module_->variable_storage.push_back(std::move(owned));
  }
  if (!init.empty() && home.fresh) {
    std::memcpy(home.address, init.data(), init.size());
    std::memset(static_cast<unsigned char*>(home.address) + init.size(), 0, size - init.size());
  }
  return reinterpret_cast<uint64_t>(home.address);
}

// `= value` or `= {v, v, {v, ...}}`: elements written one after another, little-endian.
void ModuleParser::initializer(const Declared& d, std::vector<unsigned char>* out, int depth) {
  const uint32_t bytes = d.element_bytes() / d.vec;
  if (in_.accept('{')) {
    // One level per array dimension, and one for a vector.
    if (depth == 8) syntax_error(in_.line(), "initializer nested too deeply");
    if (!in_.accept('}')) {
      do {
        initializer(d, out, depth + 1);
      } while (in_.accept(','));
      in_.expect('}');
    }
    return;
  }
  const uint64_t value = initializer_value(d.type);
  for (uint32_t i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(i < 8 ? value >> (8 * i) : 0));
}

uint64_t ModuleParser::initializer_value(ScalarType type) {
  const uint32_t line = in_.line();
  const char c = in_.peek();
  if (is_letter(c) || c == '_' || c == '$') {
    // `name`, `generic(name)`, optionally `+ offset`: an address.
    std::string_view name = in_.name();
    const bool generic = name == "generic" && in_.peek() == '(';
    if (generic) {
      in_.expect('(');
      name = in_.expect_name("a variable name");
    }
    uint64_t address = address_of(name, line);
    if (in_.accept('+')) address += in_.literal().bits;
    if (generic) in_.expect(')');
    if (in_.accept('+')) address += in_.literal().bits;
    return address;
  }
  const Literal l = in_.literal();
  if (l.kind == Literal::Kind::integer && in_.raw() == '(') {
    // PTX ISA 5.4.4: `0xFF00(expr)` takes the byte the mask selects, shifted down.
    in_.expect('(');
    const uint64_t inner = initializer_value(ScalarType::u64);
    in_.expect(')');
    return l.bits == 0 ? 0 : (inner & l.bits) >> __builtin_ctzll(l.bits);
  }
  if (type == ScalarType::f32 || type == ScalarType::f64) {
    double value = 0;
    switch (l.kind) {
      case Literal::Kind::f32_bits: {
        float f;
        const uint32_t bits = static_cast<uint32_t>(l.bits);
        std::memcpy(&f, &bits, sizeof f);
        value = f;
        break;
      }
      case Literal::Kind::f64_bits:
        std::memcpy(&value, &l.bits, sizeof value);
        break;
      case Literal::Kind::decimal:
        value = l.value;
        break;
      case Literal::Kind::integer:
        value = static_cast<double>(static_cast<int64_t>(l.bits));
        break;
    }
    if (type == ScalarType::f64) {
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      return bits;
    }
    const float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
  }
  if (l.kind == Literal::Kind::decimal) {
    syntax_error(line, "a decimal floating-point initializer needs an .f32 or .f64 variable");
  }
  return l.bits;
}

uint64_t ModuleParser::address_of(std::string_view name, uint32_t line) {
  const int32_t index = names_.find(name);
  if (index < 0) syntax_error(line, "unknown symbol " + quoted(name));
  const ModuleSymbol& s = names_[static_cast<uint32_t>(index)];
  if (s.kind == ModuleSymbol::Kind::shared || s.kind == ModuleSymbol::Kind::dynamic_shared) {
    syntax_error(line, "the address of shared variable " + quoted(name) + " is not known before a launch");
  }
  return s.address;
}

// --- functions -----------------------------------------------------------------------------

Function& ModuleParser::declare_function(std::string_view name, bool is_entry, uint32_t line) {
  auto [it, added] = module_->functions.try_emplace(std::string(name));
  if (added) {
    it->second = std::make_unique<Function>();
    it->second->name = std::string(name);
    const uint64_t address = reinterpret_cast<uint64_t>(it->second.get());
    names_.add({name, ModuleSymbol::Kind::function, StateSpace::generic, address, 0, 1, names_.next_order()}, line);
  }
  Function& f = *it->second;
  f.is_entry = is_entry;
  return f;
}

// `.entry name(params) directives { body }`, `.func (returns) name(params) ... { body }`, or a
// prototype ending in `;`.
void ModuleParser::function(bool is_entry) {
  scope_.start_function();

  // Return parameters come before the name; they are laid out after the parameters.
  std::string_view returns;
  const uint32_t returns_line = in_.line();
  if (!is_entry && in_.peek() == '(') {
    const char* begin = in_.position();
    in_.skip_past(')');
    returns = std::string_view(begin, static_cast<size_t>(in_.position() - begin));
  }
  const uint32_t line = in_.line();
  const std::string_view name = in_.expect_name("a function name");
  Function& declared_function = declare_function(name, is_entry, line);
  const bool defined_before = defined_.count(&declared_function) != 0;
  // A prototype after the definition is read but leaves the definition alone.
  Function prototype;
  Function& f = defined_before ? prototype : declared_function;
  f.params.clear();
  f.symbols.clear();
  f.max_registers = 0;
  uint64_t cursor = 0;
  if (in_.accept('(')) parameters(f, &cursor);
  if (cursor > std::numeric_limits<uint32_t>::max()) syntax_error(line, "parameters too large");
  f.param_bytes = static_cast<uint32_t>(cursor);
  if (!returns.empty()) return_parameters(f, returns, returns_line, cursor);
  performance_directives(f);
  if (in_.accept(';')) return;
  if (defined_before) syntax_error(line, "function " + quoted(name) + " is defined twice");
  in_.expect('{');
  defined_.insert(&f);
  body_.read(f, line);
}

// After a `(`: `.param ..., .param ...)`.
void ModuleParser::parameters(Function& f, uint64_t* cursor) {
  if (in_.accept(')')) return;
  do {
    parameter(f, cursor);
  } while (in_.accept(','));
  in_.expect(')');
}

// `.param [.align N] .type [.ptr [.space] [.align N]] name[count]`.
void ModuleParser::parameter(Function& f, uint64_t* cursor) {
  const uint32_t line = in_.line();
  if (in_.directive() != "param") syntax_error(line, "expected '.param'" + in_.found());
  const Declared d = parse::declared(in_, true);
  const auto [name, name_line, count, unsized] = parse::declarator(in_, "a parameter name");
  if (unsized) syntax_error(name_line, "parameter " + quoted(name) + " has no size");
  const uint64_t size = count * d.element_bytes();
  const uint64_t offset = align_up(*cursor, d.align);
  *cursor = offset + size;
  if (*cursor > std::numeric_limits<uint32_t>::max()) syntax_error(line, "parameters too large");
  f.params.push_back({std::string(name), static_cast<uint32_t>(offset), static_cast<uint32_t>(size), d.align});
  scope_.add_symbol(f, name, StateSpace::param, offset, size);
}

// The return list `(...)` of a `.func`, read once the parameters' end is known: its symbols
// follow the parameters, and it adds no parameter of its own.
void ModuleParser::return_parameters(Function& f, std::string_view returns, uint32_t line, uint64_t cursor) {
  const Cursor resume = in_;
  in_ = Cursor(returns, line);
  in_.expect('(');
  std::vector<Parameter> inputs = std::move(f.params);
  parameters(f, &cursor);
  f.params = std::move(inputs);
  in_ = resume;
}

// Between the parameters and the body: `.pragma` and performance-tuning directives; only
// `.maxnreg` is kept.
void ModuleParser::performance_directives(Function& f) {
  while (in_.peek() == '.') {
    const uint32_t at = in_.line();
    const std::string_view d = in_.directive();
    if (d == "pragma") {
      in_.skip_past(';');
      continue;
    }
    if (std::find(std::begin(kPerformanceDirectives), std::end(kPerformanceDirectives), d) ==
        std::end(kPerformanceDirectives)) {
      syntax_error(at, "unknown directive " + quoted("." + std::string(d)));
    }
    if (d == "noreturn" || d == "explicitcluster") continue;
    const uint64_t first = in_.unsigned_integer("a number");
    if (d == "maxnreg") f.max_registers = static_cast<uint32_t>(std::min<uint64_t>(first, 1u << 16));
    while (in_.accept(',')) in_.unsigned_integer("a number");
  }
}

}  // namespace

std::unique_ptr<Module> parse_module(std::string_view text, std::string* error,
                                     const VariableResolver& resolve_variable) {
  // An image taken from a fat binary may carry the terminating zeros of its section.
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  try {
    ModuleParser parser(text, resolve_variable);
    return parser.run();
  } catch (const parse::SyntaxError& e) {
    if (error != nullptr) *error = "line " + std::to_string(e.line) + ": " + e.message;
    return nullptr;
  }
}

}  // namespace emucuda::ptx
