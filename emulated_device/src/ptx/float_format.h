// Floating-point formats, exact rounding and modifier decoding shared by float16.cc,
// float32.cc and convert.cc.
//
// A result narrower than double is rounded once, by integer arithmetic on the exact value's
// bits (round_to), so no rounding depends on the host's mode. A sum that double cannot hold
// exactly is first rounded to odd in double (sum_to_odd): with 53 >= p + 2 bits the second
// rounding to a p-bit format then gives the correctly rounded result in every mode.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ptx/family.h"
#include "ptx/opcodes.h"
#include "ptx/types.h"

namespace emucuda::ptx {

// PTX ISA 9.7.3 / 9.7.9.21: .rn .rz .rm .rp, or as integer rounding .rni .rzi .rmi .rpi the
// same four directions to an integral value.
enum class Rounding : uint8_t { rn, rz, rm, rp };

template <typename To, typename From>
inline To bit_copy(From from) {
  static_assert(sizeof(To) == sizeof(From), "bit copies keep the size");
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

// An IEEE binary format: 1 sign bit, kExponent exponent bits, kMantissa fraction bits.
template <int ExponentBits, int MantissaBits>
struct FloatFormat {
  static constexpr int kExponent = ExponentBits;
  static constexpr int kMantissa = MantissaBits;
  static constexpr int kBits = 1 + kExponent + kMantissa;
  static constexpr int kBias = (1 << (kExponent - 1)) - 1;
  static constexpr int kMinExponent = 1 - kBias;  // of the smallest normal number
  static constexpr uint64_t kSign = uint64_t{1} << (kBits - 1);
  static constexpr uint64_t kFraction = (uint64_t{1} << kMantissa) - 1;
  static constexpr uint64_t kInf = ((uint64_t{1} << kExponent) - 1) << kMantissa;
  static constexpr uint64_t kMaxFinite = kInf - 1;
  static constexpr uint64_t kOne = uint64_t{kBias} << kMantissa;
  // The NaN every instruction here produces: positive, every fraction bit set (0x7fff,
  // 0x7fffffff, ...), as NVIDIA GPUs write it.
  static constexpr uint64_t kNaN = kSign - 1;

  static bool is_nan(uint64_t bits) { return (bits & ~kSign) > kInf; }
  static bool is_subnormal(uint64_t bits) { return (bits & kInf) == 0 && (bits & kFraction) != 0; }
  // .ftz: a subnormal becomes the zero of its sign.
  static uint64_t flush(uint64_t bits) { return is_subnormal(bits) ? bits & kSign : bits; }
};

using F16 = FloatFormat<5, 10>;
using BF16 = FloatFormat<8, 7>;
using F32 = FloatFormat<8, 23>;
using F64 = FloatFormat<11, 52>;

// The exact value of a format's bits (every format here fits in double).
template <typename F>
inline double to_double(uint64_t bits) {
  if constexpr (F::kBits == 64) {
    return bit_copy<double>(bits);
  } else if constexpr (F::kBits == 32) {
    return bit_copy<float>(static_cast<uint32_t>(bits));
  } else {
    const uint64_t exponent = (bits & F::kInf) >> F::kMantissa;
    const uint64_t fraction = bits & F::kFraction;
    double magnitude;
    if (exponent == 0) {
      // Subnormal: fraction * 2^(kMinExponent - kMantissa), a normal double.
      const double scale = bit_copy<double>(uint64_t{1023 + F::kMinExponent - F::kMantissa} << 52);
      magnitude = static_cast<double>(fraction) * scale;
    } else if (exponent == (F::kInf >> F::kMantissa)) {
      magnitude = fraction != 0 ? NAN : INFINITY;
    } else {
      magnitude = bit_copy<double>((exponent - F::kBias + 1023) << 52 | fraction << (52 - F::kMantissa));
    }
    return (bits & F::kSign) != 0 ? -magnitude : magnitude;
  }
}

// Rounds (-1)^negative * magnitude * 2^exponent (magnitude != 0) to format F in direction R:
// F's bits. Overflow gives infinity or the largest finite number as IEEE 754 says per direction.
template <typename F, Rounding R>
inline uint64_t round_to(bool negative, uint64_t magnitude, int exponent) {
  const int top = 63 - __builtin_clzll(magnitude) + exponent;  // value in [2^top, 2^(top+1))
  const int scale = top > F::kMinExponent ? top : F::kMinExponent;
  const int shift = scale - F::kMantissa - exponent;  // low bits of magnitude below the last place
  uint64_t kept = 0;
  bool half = false;    // the first bit below the last place
  bool sticky = false;  // any bit below that
  if (shift <= 0) {
    kept = magnitude << -shift;
  } else if (shift < 64) {
    kept = magnitude >> shift;
    half = (magnitude >> (shift - 1) & 1) != 0;
    sticky = (magnitude & ((uint64_t{1} << (shift - 1)) - 1)) != 0;
  } else {
    half = shift == 64 && (magnitude >> 63) != 0;
    sticky = shift > 64 || (magnitude << 1) != 0;
  }
  bool up = false;
  if constexpr (R == Rounding::rn) up = half && (sticky || (kept & 1) != 0);
  if constexpr (R == Rounding::rp) up = !negative && (half || sticky);
  if constexpr (R == Rounding::rm) up = negative && (half || sticky);
  // A carry out of the fraction steps the exponent field, as the encoding is monotonic.
  uint64_t bits = (static_cast<uint64_t>(scale - F::kMinExponent) << F::kMantissa) + kept + (up ? 1 : 0);
  if (bits >= F::kInf) {
    const bool to_infinity =
        R == Rounding::rn || (R == Rounding::rp && !negative) || (R == Rounding::rm && negative);
    bits = to_infinity ? F::kInf : F::kMaxFinite;
  }
  return negative ? bits | F::kSign : bits;
}

// A double rounded to format F; NaN becomes F's canonical NaN.
template <typename F, Rounding R>
inline uint64_t from_double(double value) {
  const uint64_t bits = bit_copy<uint64_t>(value);
  if constexpr (F::kBits == 64) {
    return F64::is_nan(bits) ? F64::kNaN : bits;
  } else {
    const bool negative = (bits >> 63) != 0;
    const uint64_t exponent = bits >> 52 & 0x7ff;
    const uint64_t fraction = bits & F64::kFraction;
    if (exponent == 0x7ff) return fraction != 0 ? F::kNaN : (negative ? F::kSign | F::kInf : F::kInf);
    if (exponent == 0 && fraction == 0) return negative ? F::kSign : 0;
    if (exponent == 0) return round_to<F, R>(negative, fraction, -1074);
    return round_to<F, R>(negative, fraction | uint64_t{1} << 52, static_cast<int>(exponent) - 1075);
  }
}

// a + b rounded to odd in double: the nearest double, moved to its odd neighbour towards the
// exact sum when inexact (TwoSum gives the exact error). Infinite and NaN sums pass through.
inline double sum_to_odd(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  const double error = (a - (sum - b_part)) + (b - b_part);
  uint64_t bits = bit_copy<uint64_t>(sum);
  if ((error > 0 || error < 0) && (bits & 1) == 0) {
    // sum != 0 here: a sum that rounds to zero is exact.
    bits += (error > 0) == (sum > 0) ? 1 : -1;
  }
  return bit_copy<double>(bits);
}

// PTX ISA .sat on a float result: clamped to [0.0, 1.0], NaN to +0.0.
inline double saturate(double value) { return value > 0 ? (value < 1 ? value : 1.0) : 0.0; }

// A directed rounding mode set on the host for the native float and double arithmetic of
// one handler call (the host's mode is per thread). Round to nearest is the default mode and
// needs no change.
template <Rounding R>
class RoundingScope {
 public:
  RoundingScope() {
    if constexpr (R != Rounding::rn) {
      saved_ = std::fegetround();
      std::fesetround(R == Rounding::rz ? FE_TOWARDZERO : R == Rounding::rm ? FE_DOWNWARD : FE_UPWARD);
    }
  }
  ~RoundingScope() {
    if constexpr (R != Rounding::rn) std::fesetround(saved_);
  }
  RoundingScope(const RoundingScope&) = delete;
  RoundingScope& operator=(const RoundingScope&) = delete;

  // The compiler assumes round to nearest: a value passed through here is neither folded nor
  // moved out of the scope.
  template <typename T>
  static T opaque(T value) {
    if constexpr (R != Rounding::rn) asm volatile("" : "+m"(value) : : "memory");
    return value;
  }

 private:
  int saved_ = 0;
};

// --- handlers -------------------------------------------------------------------------------

// d = Op::apply(a, b, ...) on each kElems element of format F (element 0 in the low bits), the
// sources being the operands after d; R is the host's rounding mode meanwhile.
// Flattened: the per-element work inlined, lanes' independent chains of dependent operations
// overlap.
template <typename Op, typename F, int kElems, Rounding R, size_t... I>
[[gnu::flatten]] void map_elements(const Instruction& in, Warp& warp, LaneMask mask, std::index_sequence<I...>) {
  constexpr uint64_t kMask = F::kBits == 64 ? ~uint64_t{0} : (uint64_t{1} << F::kBits) - 1;
  const Lanes sources[] = {Lanes(warp, in.op(static_cast<int>(I) + 1), mask)...};
  Dest d(warp, in.op(0));
  const RoundingScope<R> scope;
  for_lanes(mask, [&](int lane) {
    uint64_t result = 0;
    for (int e = 0; e < kElems; ++e) {
      const int shift = e * F::kBits;
      result |= Op::apply((sources[I][lane] >> shift & kMask)...) << shift;
    }
    d[lane] = result;
  });
}

template <typename Op, typename F, int kElems = 1, Rounding R = Rounding::rn>
void map_elements(const Instruction& in, Warp& warp, LaneMask mask) {
  map_elements<Op, F, kElems, R>(in, warp, mask, std::make_index_sequence<Op::kSources>{});
}

// PTX ISA 9.7.3.10-11 / 9.7.4.8-9 (min, max): a NaN source gives the other source, two NaNs
// (or any NaN with .NaN) the canonical NaN; -0.0 counts as less than +0.0. .xorsign.abs
// compares magnitudes and gives the result the XOR of the sources' signs (not to a NaN).
template <typename F, bool kMax, bool kFtz, bool kPropagateNaN, bool kXorSign>
struct MinMax {
  static constexpr int kSources = 2;
  static uint64_t apply(uint64_t a, uint64_t b) {
    if constexpr (kFtz) a = F::flush(a), b = F::flush(b);
    const uint64_t sign = (a ^ b) & F::kSign;
    if constexpr (kXorSign) a &= ~F::kSign, b &= ~F::kSign;
    const bool nan_a = F::is_nan(a), nan_b = F::is_nan(b);
    if (nan_a || nan_b) return kPropagateNaN || (nan_a && nan_b) ? F::kNaN : (nan_a ? b : a);
    const double x = to_double<F>(a), y = to_double<F>(b);
    const bool take_a = kMax ? x > y || (x == y && (b & F::kSign) != 0) : x < y || (x == y && (a & F::kSign) != 0);
    const uint64_t result = take_a ? a : b;
    return kXorSign ? result | sign : result;
  }
};

// PTX ISA 9.7.3.12-13 / 9.7.4.6-7 (neg, abs): the sign bit alone changes, a NaN's too.
template <typename F, bool kAbs, bool kFtz>
struct SignOp {
  static constexpr int kSources = 1;
  static uint64_t apply(uint64_t a) {
    if constexpr (kFtz) a = F::flush(a);
    return kAbs ? a & ~F::kSign : a ^ F::kSign;
  }
};

// --- modifiers ------------------------------------------------------------------------------

// Modifier tokens of the float and conversion instructions.
enum FloatModifier : uint32_t {
  kFloatRounding = 1u << 0,    // .rn .rz .rm .rp
  kIntegerRounding = 1u << 1,  // .rni .rzi .rmi .rpi
  kFlushToZero = 1u << 2,      // .ftz
  kSaturate = 1u << 3,         // .sat
  kRelu = 1u << 4,             // .relu
  kSatFinite = 1u << 5,        // .satfinite
  kApprox = 1u << 6,           // .approx
  kFull = 1u << 7,             // .full
  kPropagateNaN = 1u << 8,     // .NaN
  kXorSignAbs = 1u << 9,      // .xorsign.abs (two tokens, both required)
};

struct FloatModifiers {
  ScalarType types[2] = {};
  int type_count = 0;
  uint32_t present = 0;  // FloatModifier bits
  Rounding rounding = Rounding::rn;

  bool has(uint32_t bits) const { return (present & bits) != 0; }
};

// Splits tokens[1..] into at most two types and the modifiers of `accepted`; refuses, naming
// it, any other token, a repeat, a second rounding or a lone .xorsign / .abs.
bool split_float_modifiers(const Tokens& tokens, uint32_t accepted, FloatModifiers* out, std::string* why);

// --- choosing a template instance in a decoder ------------------------------------------------

template <typename T>
struct TypeTag {
  using type = T;
};
template <Rounding R>
using RoundingTag = std::integral_constant<Rounding, R>;
template <bool B>
using BoolTag = std::integral_constant<bool, B>;

template <typename Fn>
inline void with_rounding(Rounding r, Fn&& fn) {
  switch (r) {
    case Rounding::rn: return fn(RoundingTag<Rounding::rn>{});
    case Rounding::rz: return fn(RoundingTag<Rounding::rz>{});
    case Rounding::rm: return fn(RoundingTag<Rounding::rm>{});
    case Rounding::rp: return fn(RoundingTag<Rounding::rp>{});
  }
}

template <typename Fn>
inline void with_bool(bool value, Fn&& fn) {
  if (value) return fn(BoolTag<true>{});
  return fn(BoolTag<false>{});
}

// Calls fn(BoolTag<a>{}, BoolTag<b>{}, BoolTag<c>{}).
template <typename Fn>
inline void with_bools(bool a, bool b, bool c, Fn&& fn) {
  with_bool(a, [&](auto x) { with_bool(b, [&](auto y) { with_bool(c, [&](auto z) { fn(x, y, z); }); }); });
}

template <typename F, int kElems, bool kMax>
Handler min_max_handler(const FloatModifiers& m) {
  Handler handler = nullptr;
  with_bools(m.has(kFlushToZero), m.has(kPropagateNaN), m.has(kXorSignAbs), [&](auto f, auto n, auto x) {
    handler = &map_elements<MinMax<F, kMax, decltype(f)::value, decltype(n)::value, decltype(x)::value>, F, kElems>;
  });
  return handler;
}

template <typename F, int kElems, bool kAbs>
Handler sign_handler(const FloatModifiers& m) {
  return m.has(kFlushToZero) ? &map_elements<SignOp<F, kAbs, true>, F, kElems>
                             : &map_elements<SignOp<F, kAbs, false>, F, kElems>;
}

// --- the half-precision forms, decoded in float16.cc ------------------------------------------

// add sub mul fma min max neg abs ex2 tanh on f16, f16x2, bf16, bf16x2 (tokens[0] the base
// name, the type already known to be one of these).
bool decode_half_instruction(const Tokens& tokens, Instruction& in, std::string* why);

}  // namespace emucuda::ptx
