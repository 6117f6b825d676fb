// PTX ISA 9.7.9.21 (cvt): conversions among the integer types and f16, bf16, f32, f64, and
// the packing of two f32 into f16x2 or bf16x2.
//
// Decoded fields: type[0] the destination type, type[1] the source type; mode the Rounding of
// the float (.rn .rz .rm .rp) or integer (.rni .rzi .rmi .rpi) rounding modifier; flags the
// FloatModifier bits written.
//
// Rules, as the ISA gives them:
// - integer to integer: sign- or zero-extended from the source type, then truncated to the
//   destination, or with .sat clamped to its range;
// - to an integer from a float: rounded to an integral value in the .rni/.rzi/.rmi/.rpi
//   direction and clamped to the destination's range (always, .sat or not); NaN gives 0;
// - to a float: rounded once from the exact source value (float or integer) in the .rn/.rz/
//   .rm/.rp direction, overflowing to infinity or the largest finite number as IEEE 754 says
//   for that direction; NaN gives the destination's canonical NaN. Then .sat clamps to
//   [0.0, 1.0] (NaN to +0.0), .relu clamps negatives to +0.0 (keeping NaN), .satfinite
//   turns an infinite result into the largest finite number of its sign (keeping NaN), and
//   .ftz flushes a subnormal f32 source or result;
// - f16x2 / bf16x2 from `a, b`: a lands in the upper half, b in the lower.
// An integer result narrower than its register is sign-extended (signed types) or
// zero-extended to the register's width.
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "ptx/float_format.h"
#include "ptx/family.h"
#include "ptx/opcodes.h"

namespace emucuda::ptx {
namespace {

using Wide = __int128;  // holds every integer source and destination range exactly

uint64_t integer_result(uint64_t value, uint32_t bits, bool is_signed, uint32_t register_bits) {
  if (is_signed && bits < register_bits) return truncate(static_cast<uint64_t>(sign_extend(value, bits)), register_bits);
  return truncate(value, bits);
}

Wide integer_min(ScalarType type) {
  return is_signed(type) ? -(Wide{1} << (bit_width(type) - 1)) : 0;
}
Wide integer_max(ScalarType type) {
  return (Wide{1} << (bit_width(type) - (is_signed(type) ? 1 : 0))) - 1;
}

template <Rounding R>
double integral(double value) {
  if constexpr (R == Rounding::rn) return std::nearbyint(value);  // the host's mode is to nearest even
  if constexpr (R == Rounding::rz) return std::trunc(value);
  if constexpr (R == Rounding::rm) return std::floor(value);
  if constexpr (R == Rounding::rp) return std::ceil(value);
}

template <typename F>
bool is_f32() {
  return std::is_same_v<F, F32>;
}

// The modifiers applied around a float result's rounding, read once per instruction.
struct Finish {
  bool ftz_source;
  bool ftz_result;
  bool sat;
  bool relu;
  bool satfinite;

  template <typename S, typename D>
  static Finish of(const Instruction& in) {
    const bool ftz = (in.flags & kFlushToZero) != 0;
    return {ftz && is_f32<S>(), ftz && is_f32<D>(), (in.flags & kSaturate) != 0, (in.flags & kRelu) != 0,
            (in.flags & kSatFinite) != 0};
  }

  double before(double value) const {
    if (relu && value <= 0) value = 0.0;
    return sat ? saturate(value) : value;
  }
  template <typename D>
  uint64_t after(uint64_t bits) const {
    if (ftz_result) bits = D::flush(bits);
    if (satfinite && (bits & ~D::kSign) == D::kInf) bits = (bits & D::kSign) | D::kMaxFinite;
    return bits;
  }
};

template <typename S, typename D, Rounding R>
uint64_t convert_float(uint64_t bits, const Finish& finish) {
  const double value = to_double<S>(finish.ftz_source ? S::flush(bits) : bits);
  return finish.after<D>(from_double<D, R>(finish.before(value)));
}

// Float to float, rounded in direction R.
template <typename S, typename D, Rounding R>
void float_to_float(const Instruction& in, Warp& warp, LaneMask mask) {
  const Finish finish = Finish::of<S, D>(in);
  const Lanes a(warp, in.op(1), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) { d[lane] = convert_float<S, D, R>(a[lane], finish); });
}

// Two f32 into f16x2 or bf16x2: d = {cvt(a) in bits 16-31, cvt(b) in bits 0-15}.
template <typename D, Rounding R>
void pack_halves(const Instruction& in, Warp& warp, LaneMask mask) {
  const Finish finish = Finish::of<F32, D>(in);
  const Lanes a(warp, in.op(1), mask), b(warp, in.op(2), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    d[lane] = convert_float<F32, D, R>(a[lane], finish) << 16 | convert_float<F32, D, R>(b[lane], finish);
  });
}

// Float to the same float type rounded to an integral value (.rni .rzi .rmi .rpi).
template <typename F, Rounding R>
void round_integral(const Instruction& in, Warp& warp, LaneMask mask) {
  const Finish finish = Finish::of<F, F>(in);
  const Lanes a(warp, in.op(1), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    const double value = integral<R>(to_double<F>(finish.ftz_source ? F::flush(a[lane]) : a[lane]));
    d[lane] = finish.after<F>(from_double<F, Rounding::rn>(finish.before(value)));
  });
}

template <typename S, Rounding R, bool kSigned>
void float_to_integer(const Instruction& in, Warp& warp, LaneMask mask) {
  const bool ftz = (in.flags & kFlushToZero) != 0;
  const uint32_t bits = bit_width(in.type[0]), register_bits = in.op(0).reg_bits;
  // Clamp bounds: the range's ends, exact in double; `above` is one past the largest value.
  const double below = static_cast<double>(integer_min(in.type[0]));
  const double above = static_cast<double>(integer_max(in.type[0]) + 1);
  const uint64_t lowest = static_cast<uint64_t>(integer_min(in.type[0]));
  const uint64_t highest = static_cast<uint64_t>(integer_max(in.type[0]));
  const Lanes a(warp, in.op(1), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    const double value = integral<R>(to_double<S>(ftz ? S::flush(a[lane]) : a[lane]));
    uint64_t result;
    if (value != value) {
      result = 0;
    } else if (value <= below) {
      result = lowest;
    } else if (value >= above) {
      result = highest;
    } else {
      result = kSigned ? static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
    }
    d[lane] = integer_result(result, bits, kSigned, register_bits);
  });
}

template <typename D, Rounding R, bool kSigned>
void integer_to_float(const Instruction& in, Warp& warp, LaneMask mask) {
  const bool sat = (in.flags & kSaturate) != 0;
  const uint32_t bits = bit_width(in.type[1]);
  const Lanes a(warp, in.op(1), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    const int64_t value = kSigned ? sign_extend(a[lane], bits) : static_cast<int64_t>(truncate(a[lane], bits));
    const bool negative = kSigned && value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (sat) {
      d[lane] = negative || magnitude == 0 ? 0 : D::kOne;
    } else {
      d[lane] = magnitude == 0 ? 0 : round_to<D, R>(negative, magnitude, 0);
    }
  });
}

template <bool kSigned, bool kSat>
void integer_to_integer(const Instruction& in, Warp& warp, LaneMask mask) {
  const uint32_t source_bits = bit_width(in.type[1]), bits = bit_width(in.type[0]), register_bits = in.op(0).reg_bits;
  const bool result_signed = is_signed(in.type[0]);
  const Wide lowest = integer_min(in.type[0]), highest = integer_max(in.type[0]);
  const Lanes a(warp, in.op(1), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    Wide value = kSigned ? Wide{sign_extend(a[lane], source_bits)} : Wide{truncate(a[lane], source_bits)};
    if constexpr (kSat) value = value < lowest ? lowest : value > highest ? highest : value;
    d[lane] = integer_result(static_cast<uint64_t>(value), bits, result_signed, register_bits);
  });
}

// Calls fn(TypeTag<format>) for a scalar float type; false for any other type.
template <typename Fn>
bool with_format(ScalarType type, Fn&& fn) {
  switch (type) {
    case ScalarType::f16: fn(TypeTag<F16>{}); return true;
    case ScalarType::bf16: fn(TypeTag<BF16>{}); return true;
    case ScalarType::f32: fn(TypeTag<F32>{}); return true;
    case ScalarType::f64: fn(TypeTag<F64>{}); return true;
    default: return false;
  }
}

bool is_integer(ScalarType type) {
  return (type >= ScalarType::u8 && type <= ScalarType::u64) || (type >= ScalarType::s8 && type <= ScalarType::s64);
}

bool is_half(ScalarType type) { return type == ScalarType::f16 || type == ScalarType::bf16; }
bool is_scalar_float(ScalarType type) { return is_half(type) || type == ScalarType::f32 || type == ScalarType::f64; }
bool is_pair(ScalarType type) { return type == ScalarType::f16x2 || type == ScalarType::bf16x2; }

// Whether every value of float type `from` is one of `to`.
bool widens(ScalarType from, ScalarType to) {
  return (is_half(from) && (to == ScalarType::f32 || to == ScalarType::f64)) ||
         (from == ScalarType::f32 && to == ScalarType::f64);
}

// The modifiers a conversion accepts and those it requires; false if there is no such cvt.
bool conversion_rules(ScalarType to, ScalarType from, uint32_t* accepted, uint32_t* required) {
  const uint32_t ftz = to == ScalarType::f32 || from == ScalarType::f32 ? uint32_t{kFlushToZero} : 0;
  *required = 0;
  if (is_pair(to)) {
    *accepted = kFloatRounding | kRelu | kSatFinite;
    *required = kFloatRounding;
    return from == ScalarType::f32;
  }
  if ((!is_integer(to) && !is_scalar_float(to)) || (!is_integer(from) && !is_scalar_float(from))) return false;
  if (is_integer(to) && is_integer(from)) {
    *accepted = kSaturate;
  } else if (is_integer(from)) {
    *accepted = kFloatRounding | kSaturate;
    *required = kFloatRounding;
  } else if (is_integer(to)) {
    *accepted = kIntegerRounding | kSaturate | ftz;
    *required = kIntegerRounding;
  } else if (to == from) {
    *accepted = kIntegerRounding | kSaturate | ftz;
  } else if (widens(from, to)) {
    *accepted = kFloatRounding | kSaturate | ftz;
  } else {
    *accepted = kFloatRounding | kSaturate | ftz | (is_half(to) ? kRelu | kSatFinite : 0);
    *required = kFloatRounding;
  }
  return true;
}

Handler choose(ScalarType to, ScalarType from, const FloatModifiers& m) {
  Handler handler = nullptr;
  const Rounding r = m.rounding;
  const bool sat = m.has(kSaturate);
  if (is_integer(to) && is_integer(from)) {
    with_bool(is_signed(from), [&](auto s) {
      with_bool(sat, [&](auto t) { handler = &integer_to_integer<decltype(s)::value, decltype(t)::value>; });
    });
  } else if (is_integer(from)) {
    with_format(to, [&](auto d) {
      with_rounding(r, [&](auto rr) {
        with_bool(is_signed(from), [&](auto s) {
          handler = &integer_to_float<typename decltype(d)::type, decltype(rr)::value, decltype(s)::value>;
        });
      });
    });
  } else if (is_integer(to)) {
    with_format(from, [&](auto f) {
      with_rounding(r, [&](auto rr) {
        with_bool(is_signed(to), [&](auto s) {
          handler = &float_to_integer<typename decltype(f)::type, decltype(rr)::value, decltype(s)::value>;
        });
      });
    });
  } else if (is_pair(to)) {
    with_rounding(r, [&](auto rr) {
      handler = to == ScalarType::f16x2 ? &pack_halves<F16, decltype(rr)::value> : &pack_halves<BF16, decltype(rr)::value>;
    });
  } else if (m.has(kIntegerRounding)) {
    with_format(to, [&](auto f) {
      with_rounding(r, [&](auto rr) { handler = &round_integral<typename decltype(f)::type, decltype(rr)::value>; });
    });
  } else {
    with_format(from, [&](auto f) {
      with_format(to, [&](auto d) {
        with_rounding(r, [&](auto rr) {
          handler = &float_to_float<typename decltype(f)::type, typename decltype(d)::type, decltype(rr)::value>;
        });
      });
    });
  }
  return handler;
}

bool decode_cvt(const Tokens& tokens, Instruction& in, std::string* why) {
  FloatModifiers m;
  constexpr uint32_t kAll = kFloatRounding | kIntegerRounding | kFlushToZero | kSaturate | kRelu | kSatFinite;
  if (!split_float_modifiers(tokens, kAll, &m, why)) return false;
  if (m.type_count != 2) {
    *why = "cvt takes a destination and a source type";
    return false;
  }
  const ScalarType to = m.types[0], from = m.types[1];
  const std::string name = "cvt." + std::string(type_name(to)) + "." + std::string(type_name(from));
  uint32_t accepted = 0, required = 0;
  if (!conversion_rules(to, from, &accepted, &required)) {
    *why = name + " is not implemented";
    return false;
  }
  if ((m.present & ~accepted) != 0 || (m.present & required) != required) {
    *why = name + " does not take the modifiers of " + in.opcode;
    return false;
  }
  if (!value_operands(in, is_pair(to) ? 2 : 1, "cvt", why)) return false;
  in.klass = InstructionClass::conversion;
  in.type[0] = to;
  in.type[1] = from;
  in.mode = static_cast<uint16_t>(m.rounding);
  in.flags = m.present;
  in.handler = choose(to, from, m);
  return true;
}

constexpr OpcodeEntry kEntries[] = {{"cvt", &decode_cvt}};

}  // namespace

OpcodeTable convert_opcodes() { return {kEntries, std::size(kEntries)}; }

}  // namespace emucuda::ptx
