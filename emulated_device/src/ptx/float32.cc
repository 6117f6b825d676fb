// PTX ISA 9.7.3 (floating-point instructions) on f32 and f64, and the one decoder of every
// float form: f16, f16x2, bf16 and bf16x2 go on to float16.cc. This family lists fma, rcp,
// sqrt, rsqrt, ex2, lg2, sin, cos, tanh, copysign and testp; add, sub, mul, mad, div, min,
// max, neg and abs are listed by the integer family, which forwards their float forms here.
//
// Decoded fields: type[0] the operation's type, mode the Rounding, flags the FloatModifier
// bits written. f32 and f64 arithmetic is the host's IEEE arithmetic in the instruction's
// rounding direction (std::fma fused); .ftz flushes subnormal sources and results; .sat
// clamps to [0.0, 1.0] with NaN to +0.0; a NaN result is the canonical NaN. An .approx
// instruction gives the exact value rounded to nearest (from a wider type).
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "ptx/float_arith.h"
#include "ptx/float_format.h"
#include "ptx/family.h"
#include "ptx/opcodes.h"

namespace emucuda::ptx {

bool split_float_modifiers(const Tokens& tokens, uint32_t accepted, FloatModifiers* out, std::string* why) {
  struct Name {
    std::string_view token;
    uint32_t bit;
    Rounding rounding;
  };
  static constexpr Name kNames[] = {
      {"rn", kFloatRounding, Rounding::rn},   {"rz", kFloatRounding, Rounding::rz},
      {"rm", kFloatRounding, Rounding::rm},   {"rp", kFloatRounding, Rounding::rp},
      {"rni", kIntegerRounding, Rounding::rn}, {"rzi", kIntegerRounding, Rounding::rz},
      {"rmi", kIntegerRounding, Rounding::rm}, {"rpi", kIntegerRounding, Rounding::rp},
      {"ftz", kFlushToZero, Rounding::rn},    {"sat", kSaturate, Rounding::rn},
      {"relu", kRelu, Rounding::rn},          {"satfinite", kSatFinite, Rounding::rn},
      {"approx", kApprox, Rounding::rn},      {"full", kFull, Rounding::rn},
      {"NaN", kPropagateNaN, Rounding::rn},
  };
  const std::string base(tokens[0]);
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const ScalarType type = scalar_type(token);
    if (type != ScalarType::none) {
      if (out->type_count == 2) {
        *why = "too many types in " + base;
        return false;
      }
      out->types[out->type_count++] = type;
      continue;
    }
    uint32_t bit = 0;
    Rounding rounding = Rounding::rn;
    if (token == "xorsign" && i + 1 < tokens.size() && tokens[i + 1] == "abs") {
      bit = kXorSignAbs;
      ++i;
    }
    for (const Name& name : kNames) {
      if (name.token == token) bit = name.bit, rounding = name.rounding;
    }
    constexpr uint32_t kAnyRounding = kFloatRounding | kIntegerRounding;
    const bool repeated = (out->present & bit) != 0 || ((bit & kAnyRounding) != 0 && out->has(kAnyRounding));
    if (bit == 0 || (accepted & bit) == 0 || repeated) {
      *why = "modifier ." + std::string(token) + " of " + base + " is not implemented";
      return false;
    }
    out->present |= bit;
    if ((bit & kAnyRounding) != 0) out->rounding = rounding;
  }
  return true;
}

namespace {

template <typename T>
using FormatOf = std::conditional_t<std::is_same_v<T, float>, F32, F64>;
template <typename T>
using BitsOf = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
// Where an approximation is evaluated before its one rounding to T.
template <typename T>
using Wider = std::conditional_t<std::is_same_v<T, float>, double, long double>;

template <typename T, bool kFtz>
T load(uint64_t bits) {
  const uint64_t value = kFtz ? FormatOf<T>::flush(bits) : bits;
  return bit_copy<T>(static_cast<BitsOf<T>>(value));
}

template <typename T, bool kFtz, bool kSat>
uint64_t store(T value) {
  using F = FormatOf<T>;
  if constexpr (kSat) value = value > 0 ? (value < 1 ? value : T{1}) : T{0};
  const uint64_t bits = bit_copy<BitsOf<T>>(value);
  if (F::is_nan(bits)) return F::kNaN;
  return kFtz ? F::flush(bits) : bits;
}

// In the order of their source counts: binary, ternary, unary.
enum class Op : uint8_t {
  add, sub, mul, div, min, max, copysign, fma, rcp, sqrt, rsqrt, sin, cos, lg2, ex2, tanh, neg, abs
};

// PTX ISA 9.7.3.1-7 (add, sub, mul, fma, mad: fused as fma on every target since sm_20, div),
// 9.7.3.9 and 9.7.3.14-15 (rcp, sqrt, rsqrt), 9.7.3.17-21 (sin, cos, lg2, ex2, tanh).
template <Op kOp>
struct Compute {
  static constexpr int kSources = kOp == Op::fma ? 3 : kOp < Op::fma ? 2 : 1;
  template <typename T>
  static T apply(T a, T b) {
    if constexpr (kOp == Op::add) return a + b;
    if constexpr (kOp == Op::sub) return a - b;
    if constexpr (kOp == Op::mul) return a * b;
    if constexpr (kOp == Op::div) return a / b;
  }
  template <typename T>
  static T apply(T a, T b, T c) {
    return std::fma(a, b, c);
  }
  template <typename T>
  static T apply(T a) {
    using W = Wider<T>;
    if constexpr (kOp == Op::rcp) return T{1} / a;
    if constexpr (kOp == Op::sqrt) return std::sqrt(a);
    if constexpr (kOp == Op::rsqrt) return static_cast<T>(W{1} / std::sqrt(W{a}));
    if constexpr (kOp == Op::sin) return static_cast<T>(std::sin(W{a}));
    if constexpr (kOp == Op::cos) return static_cast<T>(std::cos(W{a}));
    if constexpr (kOp == Op::lg2) return static_cast<T>(std::log2(W{a}));
    if constexpr (kOp == Op::ex2) return static_cast<T>(std::exp2(W{a}));
    if constexpr (kOp == Op::tanh) return static_cast<T>(std::tanh(W{a}));
  }
};

// One operation of the host's arithmetic on T, in direction R.
template <typename T, Rounding R, bool kFtz, bool kSat, typename Fn>
struct Native {
  static constexpr int kSources = Fn::kSources;
  template <typename... Bits>
  static uint64_t apply(Bits... bits) {
    using Scope = RoundingScope<R>;
    return store<T, kFtz, kSat>(Scope::opaque(Fn::apply(Scope::opaque(load<T, kFtz>(bits))...)));
  }
};

// PTX ISA 9.7.3.16 (copysign): d is b with the sign of a.
template <typename F>
struct CopySign {
  static constexpr int kSources = 2;
  static uint64_t apply(uint64_t a, uint64_t b) { return (b & ~F::kSign) | (a & F::kSign); }
};

// PTX ISA 9.7.3.8 (testp): a predicate from the class of a.
enum class TestClass : uint8_t { finite, infinite, number, notanumber, normal, subnormal };

template <typename F, TestClass kClass>
struct TestP {
  static constexpr int kSources = 1;
  static uint64_t apply(uint64_t a) {
    const uint64_t exponent = a & F::kInf, fraction = a & F::kFraction;
    switch (kClass) {
      case TestClass::finite: return exponent != F::kInf;
      case TestClass::infinite: return exponent == F::kInf && fraction == 0;
      case TestClass::number: return !F::is_nan(a);
      case TestClass::notanumber: return F::is_nan(a);
      case TestClass::normal: return exponent != 0 && exponent != F::kInf;
      case TestClass::subnormal: return exponent == 0 && fraction != 0;
    }
    return 0;
  }
};


// The f32 and f64 forms of a base name: sources, the modifiers each type accepts, and those
// of which one is required.
struct Form {
  std::string_view name;
  Op op;
  int sources;
  uint32_t f32;
  uint32_t f64;
  uint32_t required;
};

constexpr uint32_t kRound = kFloatRounding;
constexpr uint32_t kNoForm = ~uint32_t{0};  // the type has no such instruction
constexpr Form kForms[] = {
    {"add", Op::add, 2, kRound | kFlushToZero | kSaturate, kRound, 0},
    {"sub", Op::sub, 2, kRound | kFlushToZero | kSaturate, kRound, 0},
    {"mul", Op::mul, 2, kRound | kFlushToZero | kSaturate, kRound, 0},
    {"fma", Op::fma, 3, kRound | kFlushToZero | kSaturate, kRound, kRound},
    {"mad", Op::fma, 3, kRound | kFlushToZero | kSaturate, kRound, 0},
    {"div", Op::div, 2, kRound | kApprox | kFull | kFlushToZero, kRound, kRound | kApprox | kFull},
    {"rcp", Op::rcp, 1, kRound | kApprox | kFlushToZero, kRound | kApprox | kFlushToZero, kRound | kApprox},
    {"sqrt", Op::sqrt, 1, kRound | kApprox | kFlushToZero, kRound, kRound | kApprox},
    {"rsqrt", Op::rsqrt, 1, kApprox | kFlushToZero, kApprox | kFlushToZero, kApprox},
    {"sin", Op::sin, 1, kApprox | kFlushToZero, kNoForm, kApprox},
    {"cos", Op::cos, 1, kApprox | kFlushToZero, kNoForm, kApprox},
    {"lg2", Op::lg2, 1, kApprox | kFlushToZero, kNoForm, kApprox},
    {"ex2", Op::ex2, 1, kApprox | kFlushToZero, kNoForm, kApprox},
    {"tanh", Op::tanh, 1, kApprox, kNoForm, kApprox},
    {"min", Op::min, 2, kFlushToZero | kPropagateNaN | kXorSignAbs, 0, 0},
    {"max", Op::max, 2, kFlushToZero | kPropagateNaN | kXorSignAbs, 0, 0},
    {"neg", Op::neg, 1, kFlushToZero, 0, 0},
    {"abs", Op::abs, 1, kFlushToZero, 0, 0},
    {"copysign", Op::copysign, 2, 0, 0, 0},
};

// add sub mul fma (every direction, .ftz, .sat); div rcp sqrt (no .sat); the approximations
// (to nearest, where .approx and .full division and roots are exact here).
template <typename T, Op kOp>
Handler native(const FloatModifiers& m) {
  constexpr bool kRounds = kOp <= Op::div || kOp == Op::fma || kOp == Op::rcp || kOp == Op::sqrt;
  constexpr bool kSaturates = kOp < Op::div || kOp == Op::fma;
  Handler handler = nullptr;
  with_rounding(kRounds ? m.rounding : Rounding::rn, [&](auto r) {
    with_bools(m.has(kFlushToZero), kSaturates && m.has(kSaturate), false, [&](auto f, auto s, auto) {
      constexpr Rounding kR = decltype(r)::value;
      if constexpr (kRounds || kR == Rounding::rn) {
        handler = &map_elements<Native<T, kR, decltype(f)::value, decltype(s)::value && kSaturates, Compute<kOp>>,
                                FormatOf<T>, 1, kR>;
      }
    });
  });
  return handler;
}

template <typename T>
Handler choose(Op op, const FloatModifiers& m) {
  using F = FormatOf<T>;
  switch (op) {
    case Op::add: return native<T, Op::add>(m);
    case Op::sub: return native<T, Op::sub>(m);
    case Op::mul: return native<T, Op::mul>(m);
    case Op::fma: return native<T, Op::fma>(m);
    case Op::div: return native<T, Op::div>(m);
    case Op::rcp: return native<T, Op::rcp>(m);
    case Op::sqrt: return native<T, Op::sqrt>(m);
    case Op::rsqrt: return native<T, Op::rsqrt>(m);
    case Op::sin: return native<T, Op::sin>(m);
    case Op::cos: return native<T, Op::cos>(m);
    case Op::lg2: return native<T, Op::lg2>(m);
    case Op::ex2: return native<T, Op::ex2>(m);
    case Op::tanh: return native<T, Op::tanh>(m);
    case Op::min: return min_max_handler<F, 1, false>(m);
    case Op::max: return min_max_handler<F, 1, true>(m);
    case Op::neg: return sign_handler<F, 1, false>(m);
    case Op::abs: return sign_handler<F, 1, true>(m);
    case Op::copysign: return &map_elements<CopySign<F>, F>;
  }
  return nullptr;
}

// The float type an opcode names (its last type token), or none.
ScalarType float_type(const Tokens& tokens) {
  for (size_t i = tokens.size(); i-- > 1;) {
    const ScalarType type = scalar_type(tokens[i]);
    if (type != ScalarType::none) return is_float(type) ? type : ScalarType::none;
  }
  return ScalarType::none;
}

bool decode_testp(const Tokens& tokens, Instruction& in, std::string* why) {
  static constexpr std::string_view kClasses[] = {"finite", "infinite", "number", "notanumber", "normal", "subnormal"};
  const ScalarType type = tokens.size() == 3 ? scalar_type(tokens[2]) : ScalarType::none;
  size_t index = std::size(kClasses);
  for (size_t i = 0; tokens.size() == 3 && i < std::size(kClasses); ++i) {
    if (kClasses[i] == tokens[1]) index = i;
  }
  if (index == std::size(kClasses) || (type != ScalarType::f32 && type != ScalarType::f64)) {
    *why = "testp takes a class and .f32 or .f64";
    return false;
  }
  if (!value_operands(in, 1, "testp", why)) return false;
  in.klass = InstructionClass::floating;
  in.type[0] = type;
  in.mode = static_cast<uint16_t>(index);
  const auto pick = [&](auto format) -> Handler {
    using F = typename decltype(format)::type;
    switch (static_cast<TestClass>(index)) {
      case TestClass::finite: return &map_elements<TestP<F, TestClass::finite>, F>;
      case TestClass::infinite: return &map_elements<TestP<F, TestClass::infinite>, F>;
      case TestClass::number: return &map_elements<TestP<F, TestClass::number>, F>;
      case TestClass::notanumber: return &map_elements<TestP<F, TestClass::notanumber>, F>;
      case TestClass::normal: return &map_elements<TestP<F, TestClass::normal>, F>;
      case TestClass::subnormal: return &map_elements<TestP<F, TestClass::subnormal>, F>;
    }
    return nullptr;
  };
  in.handler = type == ScalarType::f32 ? pick(TypeTag<F32>{}) : pick(TypeTag<F64>{});
  return true;
}

bool decode_float(const Tokens& tokens, Instruction& in, std::string* why) {
  const std::string base(tokens[0]);
  if (base == "testp") return decode_testp(tokens, in, why);
  const ScalarType type = float_type(tokens);
  if (type == ScalarType::f16 || type == ScalarType::f16x2 || type == ScalarType::bf16 || type == ScalarType::bf16x2) {
    return decode_half_instruction(tokens, in, why);
  }
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    if (f.name == tokens[0]) form = &f;
  }
  const uint32_t accepted = form == nullptr ? kNoForm : type == ScalarType::f32 ? form->f32 : form->f64;
  if (accepted == kNoForm || (type != ScalarType::f32 && type != ScalarType::f64)) {
    *why = base + " has no form of type ." + std::string(type_name(type));
    return false;
  }
  FloatModifiers m;
  if (!split_float_modifiers(tokens, accepted, &m, why)) return false;
  if (m.type_count != 1) {
    *why = base + " takes one type";
    return false;
  }
  const uint32_t exclusive = m.present & (kRound | kApprox | kFull);
  if ((form->required != 0 && (m.present & form->required) == 0) || (exclusive & (exclusive - 1)) != 0) {
    *why = base + "." + std::string(type_name(type)) + " needs one of its rounding or approximation modifiers";
    return false;
  }
  if (!value_operands(in, form->sources, base, why)) return false;
  in.klass = InstructionClass::floating;
  in.type[0] = type;
  in.mode = static_cast<uint16_t>(m.rounding);
  in.flags = m.present;
  in.handler = type == ScalarType::f32 ? choose<float>(form->op, m) : choose<double>(form->op, m);
  return true;
}

constexpr OpcodeEntry kEntries[] = {
    {"fma", &decode_float},  {"rcp", &decode_float}, {"sqrt", &decode_float}, {"rsqrt", &decode_float},
    {"ex2", &decode_float},  {"lg2", &decode_float}, {"sin", &decode_float},  {"cos", &decode_float},
    {"tanh", &decode_float}, {"copysign", &decode_float}, {"testp", &decode_float},
};

}  // namespace

bool decode_float_arithmetic(const Tokens& tokens, Instruction& in, std::string* why) {
  return decode_float(tokens, in, why);
}

OpcodeTable float32_opcodes() { return {kEntries, std::size(kEntries)}; }

}  // namespace emucuda::ptx
