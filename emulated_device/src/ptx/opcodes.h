// The instruction table: one entry per base opcode, each with the decoder of its family.
//
// Adding an instruction is one entry in its family's table and one handler. A decoder reads
// the dotted tokens of the opcode (`tokens[0]` is the base name) and the operands the parser
// has resolved into `in`, checks every modifier it is given, fills the decoded fields and the
// handler, and returns false with the reason for anything it does not implement: the executor
// never guesses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ptx/module.h"

namespace emucuda::ptx {

using Tokens = std::vector<std::string_view>;
using Decoder = bool (*)(const Tokens& tokens, Instruction& in, std::string* why);

struct OpcodeEntry {
  std::string_view name;
  Decoder decode;
};

struct OpcodeTable {
  const OpcodeEntry* entries;
  size_t size;
};

// One table per family (integer.cc, bitwise.cc, float16.cc, float32.cc, convert.cc,
// memory.cc, warp.cc, mma.cc, control.cc).
OpcodeTable integer_opcodes();
OpcodeTable bitwise_opcodes();
OpcodeTable float16_opcodes();
OpcodeTable float32_opcodes();
OpcodeTable convert_opcodes();
OpcodeTable memory_opcodes();
OpcodeTable warp_opcodes();
OpcodeTable mma_opcodes();
OpcodeTable control_opcodes();

// The entry for a base opcode across every family, or null.
const OpcodeEntry* find_opcode(std::string_view name);

// Every base opcode the executor implements (for the check of a built module's forms).
std::vector<std::string_view> implemented_opcodes();

// Decodes the instruction whose operands and guard the parser has filled: splits `in.opcode`
// at its dots and calls the family's decoder. False with the reason if no family implements
// the opcode or the decoder refuses a modifier.
bool decode_instruction(Instruction& in, std::string* why);

}  // namespace emucuda::ptx
