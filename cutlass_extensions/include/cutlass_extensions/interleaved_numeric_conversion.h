// Conversion of biased, in-word reordered weights (the device-ready layout) to fp16 or fp32.
//
// Each stored value is placed in the low mantissa bits of a number whose mantissa unit is
// worth exactly 1 (fp16 1024, fp32 2^23); one addition then removes that number and the
// storage bias. Every intermediate is exactly representable, so the result is exact. In fp16
// the in-word order of the layout (even elements in the low half-word, odd ones in the high
// one) lets every step produce two logically adjacent elements. The word-level primitives
// below are PTX on the device and the same operations on the same bit patterns on the host.
#pragma once

#include <cstdint>

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/half.h"
#include "cutlass/numeric_types.h"

#if !defined(__CUDA_ARCH__)
#include <cmath>
#include <cstring>
#endif

namespace cutlass {
namespace detail {

/// Bytes of (b:a) chosen by the four selector nibbles, as PRMT in its default mode.
CUTLASS_HOST_DEVICE
uint32_t byte_perm(uint32_t a, uint32_t b, uint32_t selector) {
#if defined(__CUDA_ARCH__)
  uint32_t result;
  asm volatile("prmt.b32 %0, %1, %2, %3;\n" : "=r"(result) : "r"(a), "r"(b), "r"(selector));
  return result;
#else
  uint64_t const bytes = (uint64_t(b) << 32) | a;
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t const pick = (selector >> (4 * i)) & 0x7u;
    result |= uint32_t((bytes >> (8 * pick)) & 0xFFu) << (8 * i);
  }
  return result;
#endif
}

/// The LOP3 truth table of (a & b) | c over the operand patterns 0xF0, 0xCC, 0xAA.
constexpr uint32_t kAndOrLut = (0xF0 & 0xCC) | 0xAA;

/// (a AND mask) OR bits in one LOP3.
CUTLASS_HOST_DEVICE
uint32_t and_or(uint32_t a, uint32_t mask, uint32_t bits) {
#if defined(__CUDA_ARCH__)
  uint32_t result;
  asm volatile("lop3.b32 %0, %1, %2, %3, %4;\n"
               : "=r"(result)
               : "r"(a), "r"(mask), "r"(bits), "n"(kAndOrLut));
  return result;
#else
  return (a & mask) | bits;
#endif
}

/// The 32-bit word of stored weights a converter works on.
template <typename Source>
CUTLASS_HOST_DEVICE uint32_t load_word(Source const &source) {
  static_assert(sizeof(Source) == sizeof(uint32_t), "A converter word is 32 bits of weights");
#if defined(__CUDA_ARCH__)
  return reinterpret_cast<uint32_t const &>(source);
#else
  uint32_t word;
  std::memcpy(&word, &source, sizeof(word));
  return word;
#endif
}

/// Places fp16 pairs, in order, into a result fragment.
template <typename Result, int kWords>
CUTLASS_HOST_DEVICE void store_words(Result &result, uint32_t const (&words)[kWords]) {
  static_assert(sizeof(Result) == sizeof(words), "One fp16 pair per result word");
#if defined(__CUDA_ARCH__)
  uint32_t *result_words = reinterpret_cast<uint32_t *>(&result);
  CUTLASS_PRAGMA_UNROLL
  for (int i = 0; i < kWords; ++i) {
    result_words[i] = words[i];
  }
#else
  std::memcpy(static_cast<void *>(&result), words, sizeof(words));
#endif
}

#if !defined(__CUDA_ARCH__)
/// The two fp16 halves of a word, widened exactly.
inline void unpack_half2(uint32_t word, float* low, float* high) {
  *low = float(half_t::bitcast(uint16_t(word & 0xFFFFu)));
  *high = float(half_t::bitcast(uint16_t(word >> 16)));
}

inline uint32_t pack_half2(float low, float high) {
  return uint32_t(half_t(low).raw()) | (uint32_t(half_t(high).raw()) << 16);
}
#endif

/// Lane-wise fp16 a + b, rounded to nearest.
CUTLASS_HOST_DEVICE
uint32_t add_half2(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  uint32_t result;
  asm volatile("add.rn.f16x2 %0, %1, %2;\n" : "=r"(result) : "r"(a), "r"(b));
  return result;
#else
  float a_low, a_high, b_low, b_high;
  unpack_half2(a, &a_low, &a_high);
  unpack_half2(b, &b_low, &b_high);
  // The fp32 sum of two fp16 values is exact, so rounding it once to fp16 is the fp16 sum.
  return pack_half2(a_low + b_low, a_high + b_high);
#endif
}

/// Lane-wise fp16 a * b + c with one rounding, to nearest.
CUTLASS_HOST_DEVICE
uint32_t fma_half2(uint32_t a, uint32_t b, uint32_t c) {
#if defined(__CUDA_ARCH__)
  uint32_t result;
  asm volatile("fma.rn.f16x2 %0, %1, %2, %3;\n" : "=r"(result) : "r"(a), "r"(b), "r"(c));
  return result;
#else
  float a_low, a_high, b_low, b_high, c_low, c_high;
  unpack_half2(a, &a_low, &a_high);
  unpack_half2(b, &b_low, &b_high);
  unpack_half2(c, &c_low, &c_high);
  // In double the product and the sum of fp16 values are exact: one rounding, to fp16.
  return pack_half2(float(std::fma(double(a_low), double(b_low), double(c_low))),
                    float(std::fma(double(a_high), double(b_high), double(c_high))));
#endif
}

#if !defined(__CUDA_ARCH__)
/// The fp32 number with the bits of `word`.
inline float as_float(uint32_t word) {
  float value;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}
#endif

/// byte_perm's result read as fp32: on the device straight into an fp32 register, no move.
CUTLASS_HOST_DEVICE
float byte_perm_to_float(uint32_t a, uint32_t b, uint32_t selector) {
#if defined(__CUDA_ARCH__)
  float result;
  asm volatile("prmt.b32 %0, %1, %2, %3;\n" : "=f"(result) : "r"(a), "r"(b), "r"(selector));
  return result;
#else
  return as_float(byte_perm(a, b, selector));
#endif
}

/// and_or's result read as fp32, likewise.
CUTLASS_HOST_DEVICE
float and_or_to_float(uint32_t a, uint32_t mask, uint32_t bits) {
#if defined(__CUDA_ARCH__)
  float result;
  asm volatile("lop3.b32 %0, %1, %2, %3, %4;\n"
               : "=f"(result)
               : "r"(a), "r"(mask), "r"(bits), "n"(kAndOrLut));
  return result;
#else
  return as_float(and_or(a, mask, bits));
#endif
}

/// fp32 a * b + c with one rounding, to nearest.
CUTLASS_HOST_DEVICE
float fma_float(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  return __fmaf_rn(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}

}  // namespace detail

/// Converts `N` stored weights of type `S` into `N` values of type `T` equal to the signed
/// weights, in their element order before the in-word reorder.
template <
    /// Result element
    typename T,
    /// Stored weight element
    typename S,
    /// Number of elements converted per call
    int N>
struct FastInterleavedAndBiasedNumericArrayConverter;

/// One 32-bit word of four biased bytes, stored in the order e0 e2 e1 e3.
template <>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 4> {
  using result_type = Array<half_t, 4>;
  using source_type = Array<uint8_t, 4>;

  /// 0x64 is the high byte of fp16 1024: a stored byte below it reads as 1024 + byte.
  static constexpr uint32_t kMagicBytes = 0x64646464;
  /// Bytes 0 and 2 of the weight, each under a 0x64 byte: (1024 + e0, 1024 + e1).
  static constexpr uint32_t kSelectEven = 0x5250;
  /// Bytes 1 and 3: (1024 + e2, 1024 + e3).
  static constexpr uint32_t kSelectOdd = 0x5351;
  /// fp16 -1152 in both halves: removes 1024 and the storage bias 128.
  static constexpr uint32_t kMinusMagicAndBias = 0xE480E480;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const &source) {
    uint32_t const word = detail::load_word(source);
    uint32_t halves[2];
    halves[0] = detail::add_half2(detail::byte_perm(word, kMagicBytes, kSelectEven), kMinusMagicAndBias);
    halves[1] = detail::add_half2(detail::byte_perm(word, kMagicBytes, kSelectOdd), kMinusMagicAndBias);
    result_type result;
    detail::store_words(result, halves);
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const &s) const { return convert(s); }
};

/// One 32-bit word of eight biased nibbles, stored from bit 0 as e0 e2 e4 e6 e1 e3 e5 e7.
template <>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, 8> {
  using result_type = Array<half_t, 8>;
  using source_type = Array<uint4b_t, 8>;

  /// fp16 1024 in both halves; its low mantissa bits receive a nibble.
  static constexpr uint32_t kMagic = 0x64006400;
  /// Nibbles at bits 0 and 16: (1024 + e0, 1024 + e1).
  static constexpr uint32_t kLowNibbles = 0x000F000F;
  /// Nibbles at bits 4 and 20: (1024 + 16 e2, 1024 + 16 e3).
  static constexpr uint32_t kHighNibbles = 0x00F000F0;
  /// fp16 -1032: removes 1024 and the storage bias 8.
  static constexpr uint32_t kMinusMagicAndBias = 0xE408E408;
  /// fp16 1/16: brings a nibble shifted by four bits back to units.
  static constexpr uint32_t kOneSixteenth = 0x2C002C00;
  /// fp16 -72: (1024 + 16 e) / 16 = 64 + e, minus 64 and the bias 8.
  static constexpr uint32_t kMinusSixtyFourAndBias = 0xD480D480;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const &source) {
    uint32_t const word = detail::load_word(source);
    uint32_t halves[4];
    // e4..e7 sit eight bits above e0..e3.
    uint32_t const upper = word >> 8;
    halves[0] = detail::add_half2(detail::and_or(word, kLowNibbles, kMagic), kMinusMagicAndBias);
    halves[1] = detail::fma_half2(detail::and_or(word, kHighNibbles, kMagic), kOneSixteenth, kMinusSixtyFourAndBias);
    halves[2] = detail::add_half2(detail::and_or(upper, kLowNibbles, kMagic), kMinusMagicAndBias);
    halves[3] = detail::fma_half2(detail::and_or(upper, kHighNibbles, kMagic), kOneSixteenth, kMinusSixtyFourAndBias);
    result_type result;
    detail::store_words(result, halves);
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const &s) const { return convert(s); }
};

/// One 32-bit word of four biased bytes, stored in the order e0 e2 e1 e3, to fp32.
template <>
struct FastInterleavedAndBiasedNumericArrayConverter<float, uint8_t, 4> {
  using result_type = Array<float, 4>;
  using source_type = Array<uint8_t, 4>;

  /// fp32 2^23, whose high byte is 0x4B: a stored byte placed below it reads as 2^23 + byte.
  static constexpr uint32_t kMagic = 0x4B000000;
  /// Element i's stored byte, (i mod 2) * 2 + i / 2, under the magic's three upper bytes.
  CUTLASS_HOST_DEVICE
  static constexpr uint32_t select(int i) { return 0x7650u | uint32_t(i % 2 * 2 + i / 2); }
  /// Removes 2^23 and the storage bias 128.
  static constexpr float kMinusMagicAndBias = -8388736.0f;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const &source) {
    uint32_t const word = detail::load_word(source);
    result_type result;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < 4; ++i) {
      result[i] = detail::byte_perm_to_float(word, kMagic, select(i)) + kMinusMagicAndBias;
    }
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const &s) const { return convert(s); }
};

/// One 32-bit word of eight biased nibbles, stored from bit 0 as e0 e2 e4 e6 e1 e3 e5 e7, to fp32.
template <>
struct FastInterleavedAndBiasedNumericArrayConverter<float, uint4b_t, 8> {
  using result_type = Array<float, 8>;
  using source_type = Array<uint4b_t, 8>;

  static constexpr uint32_t kMagic = 0x4B000000;
  /// A nibble masked in place at bit s under 2^23 reads as 2^23 + nibble * 2^s, exact while
  /// s + 4 <= 23: the nibbles at bits 20, 24 and 28 are taken from the word shifted down by 12.
  static constexpr int kUpperShift = 12;

  /// Element i is stored at nibble (i mod 2) * 4 + i / 2.
  CUTLASS_HOST_DEVICE
  static constexpr int stored_bit(int i) { return 4 * (i % 2 * 4 + i / 2); }
  CUTLASS_HOST_DEVICE
  static constexpr bool from_upper(int i) { return stored_bit(i) > 16; }
  /// Where element i's nibble is masked: in the word, or in the shifted word.
  CUTLASS_HOST_DEVICE
  static constexpr int bit(int i) { return from_upper(i) ? stored_bit(i) - kUpperShift : stored_bit(i); }

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const &source) {
    uint32_t const word = detail::load_word(source);
    uint32_t const upper = word >> kUpperShift;
    result_type result;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < 8; ++i) {
      // One FMA scales the nibble back to units and removes 2^23 / 2^s and the bias 8: exact.
      float const placed = detail::and_or_to_float(from_upper(i) ? upper : word, 0xFu << bit(i), kMagic);
      result[i] = detail::fma_float(placed, 1.0f / float(1u << bit(i)), -(float(1u << (23 - bit(i))) + 8.0f));
    }
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const &s) const { return convert(s); }
};

/// Any whole number of words: one word converter per word.
template <
    /// Result element: half_t or float
    typename T,
    /// Stored weight element
    typename S,
    /// Number of elements converted per call
    int N>
struct FastInterleavedAndBiasedNumericArrayConverter {
  static constexpr int kElementsPerWord = 32 / sizeof_bits<S>::value;
  static_assert(N % kElementsPerWord == 0, "The converter works on whole 32-bit words of weights");

  using result_type = Array<T, N>;
  using source_type = Array<S, N>;
  using WordConverter = FastInterleavedAndBiasedNumericArrayConverter<T, S, kElementsPerWord>;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const &source) {
    result_type result;
    using ResultWord = typename WordConverter::result_type;
    using SourceWord = typename WordConverter::source_type;
    ResultWord *result_words = reinterpret_cast<ResultWord *>(&result);
    SourceWord const *source_words = reinterpret_cast<SourceWord const *>(&source);
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N / kElementsPerWord; ++i) {
      result_words[i] = WordConverter::convert(source_words[i]);
    }
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const &s) const { return convert(s); }
};

}  // namespace cutlass
