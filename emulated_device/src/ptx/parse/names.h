// The names the parser resolves: the module's (variables, shared variables, functions) and
// those of the function being read (registers, parameters and variables of its nested `{ }`
// scopes, labels, branch targets waiting for their label), with the shared memory layout that
// follows from them.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ptx/module.h"
#include "ptx/types.h"

namespace emucuda::ptx::parse {

// A module-scope name: a variable, a shared variable (laid out per function) or a function.
struct ModuleSymbol {
  enum class Kind : uint8_t { variable, shared, dynamic_shared, function };
  std::string_view name;
  Kind kind;
  StateSpace space;
  uint64_t address;  // variable: host address; function: its Function
  uint64_t size;
  uint32_t align;
  uint32_t order;  // declaration order, for the shared layout
};

class ModuleNames {
 public:
  // Fails if the module has the name already.
  void add(const ModuleSymbol& symbol, uint32_t line);
  // Its index, or -1.
  int32_t find(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<int32_t>(it->second);
  }
  const ModuleSymbol& operator[](uint32_t index) const { return symbols_[index]; }
  uint32_t size() const { return static_cast<uint32_t>(symbols_.size()); }
  // Shared variables, module- and function-scope, are laid out in the order they are declared.
  uint32_t next_order() { return order_++; }

 private:
  std::unordered_map<std::string_view, uint32_t> index_;
  std::vector<ModuleSymbol> symbols_;
  uint32_t order_ = 0;
};

// A name bound in a scope: one register, a range `%r<N>` (names %r0 .. %r<N-1>), or a symbol.
struct Binding {
  enum class Kind : uint8_t { reg, range, symbol };
  std::string_view name;
  Kind kind;
  uint8_t bits;    // registers: the declared type's width
  uint32_t first;  // register slot or symbol index
  uint32_t count;  // registers of a range
};

class FunctionScope {
 public:
  explicit FunctionScope(ModuleNames& module) : module_(module) {}

  // A new function: no names, one open scope for its parameters.
  void start_function();
  // Its body: no module symbol in its table yet.
  void start_body() { module_symbol_index_.assign(module_.size(), -1); }

  void open() { scopes_.push_back({bindings_.size(), labels_.size(), uses_.size()}); }
  // Resolves the branch targets used in the closing scope by the labels it defines; the rest
  // are looked up in the enclosing scopes, and any left when the function closes are unknown.
  void close(Function& f);
  size_t depth() const { return scopes_.size(); }

  // The innermost binding of `name`; `*value` is its register slot or symbol index.
  const Binding* lookup(std::string_view name, uint32_t* value) const;
  RegisterSlot register_slot(std::string_view name, uint32_t line, uint8_t* bits = nullptr) const;
  // Module symbol `index` in `f`'s symbol table, added at its first use.
  uint32_t module_symbol(Function& f, uint32_t index);

  // `.reg` declarations: `name` or the range `name<count>`, slots of their own.
  void add_register(std::string_view name, uint8_t bits, uint32_t line);
  void add_registers(std::string_view name, uint8_t bits, uint64_t count, uint32_t line);
  uint32_t register_count() const { return registers_; }
  // A parameter or a function-scope variable; returns its index in `f.symbols`.
  uint32_t add_symbol(Function& f, std::string_view name, StateSpace space, uint64_t address, uint64_t size);
  // A function-scope shared variable: laid out when the body closes.
  void add_shared(Function& f, std::string_view name, uint64_t size, uint32_t align, bool dynamic);

  void define_label(std::string_view name, int32_t target, uint32_t line);
  // Operand `operand` of instruction `instruction` names a label, resolved when its scope closes.
  void use_label(std::string_view name, uint32_t instruction, uint32_t operand, uint32_t line) {
    uses_.push_back({name, instruction, operand, line});
  }

  // Static shared memory: the function's shared variables at their alignment, in the order they
  // were declared; dynamic shared memory (`.extern .shared x[]`) starts after them.
  void layout_shared(Function& f, uint32_t line);

 private:
  struct LabelDefinition {
    std::string_view name;
    int32_t target;
  };
  struct LabelUse {
    std::string_view name;
    uint32_t instruction;
    uint32_t operand;
    uint32_t line;
  };
  // Where a `{ }` scope's bindings, labels and unresolved branch targets begin.
  struct Scope {
    size_t bindings;
    size_t labels;
    size_t uses;
  };
  // A shared variable the function uses, for its static layout.
  struct SharedUse {
    uint32_t symbol;  // in Function::symbols
    uint32_t align;
    uint32_t order;
    bool dynamic;
  };

  ModuleNames& module_;
  std::vector<Binding> bindings_;
  std::vector<LabelDefinition> labels_;
  std::vector<LabelUse> uses_;
  std::vector<Scope> scopes_;
  std::vector<int32_t> module_symbol_index_;  // module symbol -> index in Function::symbols
  std::vector<SharedUse> shared_;
  uint32_t registers_ = 0;
};

}  // namespace emucuda::ptx::parse
