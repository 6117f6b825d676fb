// An instruction's operands: registers (with `!` for a negated predicate and `|` joining two
// destinations), immediates, special registers, symbols, vectors `{a, b}`, addresses `[a+8]`
// and branch targets, each resolved as it is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ptx/module.h"
#include "ptx/parse/cursor.h"
#include "ptx/parse/names.h"

namespace emucuda::ptx::parse {

class OperandParser {
 public:
  OperandParser(Cursor& in, const ModuleNames& module, FunctionScope& scope)
      : in_(in), module_(module), scope_(scope) {}

  // After the opcode of `in`, the next instruction of `f`'s body: reads its operands and the `;`.
  void read(Function& f, Instruction& in);
  // Why the operands just read cannot be decoded (an operand form the executor lacks); empty
  // when they can.
  const std::string& why() const { return why_; }

 private:
  Operand operand(Function& f, int index);
  Operand identifier(Function& f, std::string_view name, uint32_t line, int index);
  Operand special_register(std::string_view name, uint32_t line);
  Operand address(Function& f);
  Operand vector();
  Operand immediate();
  // The first reason only.
  void cannot_decode(std::string why) {
    if (why_.empty()) why_ = std::move(why);
  }

  Cursor& in_;
  const ModuleNames& module_;
  FunctionScope& scope_;
  std::string why_;
};

}  // namespace emucuda::ptx::parse
