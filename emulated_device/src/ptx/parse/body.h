// A function's body: nested `{ }` scopes, the declarations in them (registers, local, shared
// and call-sequence variables), labels, and instruction statements, each decoded as it is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ptx/module.h"
#include "ptx/parse/cursor.h"
#include "ptx/parse/names.h"
#include "ptx/parse/operands.h"

namespace emucuda::ptx::parse {

class BodyParser {
 public:
  BodyParser(Cursor& in, const ModuleNames& module, FunctionScope& scope)
      : in_(in), scope_(scope), operands_(in, module, scope) {}

  // After the `{` of `f`'s body (the function's header read in the open scope): reads through
  // its `}` and lays out its shared memory. `line` is the function's.
  void read(Function& f, uint32_t line);

 private:
  void directive(Function& f, std::string_view directive);
  void register_declaration();
  void variable(Function& f, StateSpace space, bool dynamic);
  void statement(Function& f);
  // The first instruction of `f` that cannot be decoded is the one every launch reports.
  void record_decode_error(Function& f, uint32_t line, const char* begin, const char* end, const std::string& why);

  Cursor& in_;
  FunctionScope& scope_;
  OperandParser operands_;
  uint64_t call_params_ = 0;  // where a call sequence's `.param` variables go
};

}  // namespace emucuda::ptx::parse
