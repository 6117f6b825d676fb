// The float forms of the base names the integer family lists (add, sub, mul, mad, min, max,
// abs, neg, div): integer.cc forwards an f16, f16x2, bf16, bf16x2, f32 or f64 type here.
#pragma once

#include <string>

#include "ptx/opcodes.h"

namespace emucuda::ptx {

// Decodes a float form of `tokens[0]` (tokens and operands as decode_instruction gives them).
bool decode_float_arithmetic(const Tokens& tokens, Instruction& in, std::string* why);

}  // namespace emucuda::ptx
