// The executor tests' view of floating-point values as the bit patterns registers hold.
#pragma once

#include <cuda_fp16.h>

#include <cstdint>
#include <cstring>

namespace testing_ptx {

template <typename To, typename From>
To bit_cast(From value) {
  static_assert(sizeof(To) == sizeof(From), "a bit cast keeps the size");
  To to;
  std::memcpy(&to, &value, sizeof to);
  return to;
}

inline uint32_t bits_of(float value) { return bit_cast<uint32_t>(value); }
inline uint64_t bits_of(double value) { return bit_cast<uint64_t>(value); }
inline float float_of(uint32_t bits) { return bit_cast<float>(bits); }
inline double double_of(uint64_t bits) { return bit_cast<double>(bits); }

// f16, rounded to nearest even from a double, and its exact value.
inline uint16_t half_bits(double value) { return static_cast<__half_raw>(__double2half(value)).x; }
inline double half_value(uint16_t bits) { return __half2float(__ushort_as_half(bits)); }

}  // namespace testing_ptx
