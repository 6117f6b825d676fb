// Scalar types and state spaces as the PTX ISA names them.
#pragma once

#include <cstdint>
#include <string_view>

namespace emucuda::ptx {

// PTX ISA 5.2 (fundamental types) and 5.2.5 (packed data types).
enum class ScalarType : uint8_t {
  none,
  pred,
  b8, b16, b32, b64, b128,
  u8, u16, u32, u64,
  s8, s16, s32, s64,
  f16, f16x2, bf16, bf16x2, tf32, f32, f64,
};

// PTX ISA 5.1 (state spaces); `generic` is an address without a space.
enum class StateSpace : uint8_t { generic, reg, sreg, const_, global, local, param, shared };

// The type a dotted opcode token names, or ScalarType::none.
ScalarType scalar_type(std::string_view token);
// The state space a dotted opcode token names (without the dot); false if it names none.
bool state_space(std::string_view token, StateSpace* space);

// Width in bits; 0 for none, 1 for pred.
uint32_t bit_width(ScalarType type);
bool is_signed(ScalarType type);
bool is_float(ScalarType type);
std::string_view type_name(ScalarType type);
std::string_view space_name(StateSpace space);

// The low `bits` of a register value, sign-extended when `type` is signed.
inline uint64_t truncate(uint64_t value, uint32_t bits) {
  return bits >= 64 ? value : value & ((uint64_t{1} << bits) - 1);
}
inline int64_t sign_extend(uint64_t value, uint32_t bits) {
  return bits >= 64 ? static_cast<int64_t>(value)
                    : static_cast<int64_t>(value << (64 - bits)) >> (64 - bits);
}

}  // namespace emucuda::ptx
