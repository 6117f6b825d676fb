// PTX ISA 9.7.4 (half-precision floating-point instructions) on f16, f16x2, bf16 and bf16x2.
// Every base name here also has f32 forms, so this family lists none: float32.cc decodes the
// opcode and hands the half-precision types to decode_half_instruction.
//
// Decoded fields: type[0] the type, flags the FloatModifier bits written. An x2 type works on
// its two halves alike, element 0 in bits 0-15. Sources are exact in double; a result is
// rounded once to nearest even from the exact value (a product of two halves is exact in
// double, a sum goes through sum_to_odd). .ftz flushes subnormal sources and results, .sat
// clamps to [0.0, 1.0] with NaN to +0.0, .relu clamps negatives to +0.0 and keeps NaN; a NaN
// result is the canonical NaN 0x7fff.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "ptx/float_format.h"
#include "ptx/family.h"
#include "ptx/opcodes.h"

namespace emucuda::ptx {
namespace {

enum class HalfOp : uint8_t { add, sub, mul, fma, min, max, neg, abs, ex2, tanh };

// The exact result of an arithmetic operation, rounded to odd in double where inexact.
struct AddFn {
  static constexpr int kSources = 2;
  static double apply(double a, double b) { return sum_to_odd(a, b); }
};
struct SubFn {
  static constexpr int kSources = 2;
  static double apply(double a, double b) { return sum_to_odd(a, -b); }
};
struct MulFn {
  static constexpr int kSources = 2;
  static double apply(double a, double b) { return a * b; }
};
struct FmaFn {
  static constexpr int kSources = 3;
  static double apply(double a, double b, double c) { return sum_to_odd(a * b, c); }
};
// PTX ISA 9.7.4.10-11 (ex2.approx, tanh.approx): the exact value, rounded once to the type.
struct Ex2Fn {
  static constexpr int kSources = 1;
  static double apply(double a) { return std::exp2(a); }
};
struct TanhFn {
  static constexpr int kSources = 1;
  static double apply(double a) { return std::tanh(a); }
};

// One element: sources to double, Fn, then .relu / .sat, rounding to F and .ftz.
template <typename F, bool kFtz, bool kSat, bool kRelu, typename Fn>
struct Arithmetic {
  static constexpr int kSources = Fn::kSources;
  template <typename... Bits>
  static uint64_t apply(Bits... bits) {
    double result = Fn::apply(to_double<F>(kFtz ? F::flush(bits) : bits)...);
    if constexpr (kRelu) result = result <= 0 ? 0.0 : result;
    if constexpr (kSat) result = saturate(result);
    const uint64_t rounded = from_double<F, Rounding::rn>(result);
    return kFtz ? F::flush(rounded) : rounded;
  }
};

struct Form {
  std::string_view name;
  HalfOp op;
  int sources;
  uint32_t f16;   // modifiers .f16 and .f16x2 accept
  uint32_t bf16;  // modifiers .bf16 and .bf16x2 accept
  uint32_t required;
};

// Half-precision arithmetic rounds to nearest only (.rn); .sat and .relu exclude each other.
constexpr Form kForms[] = {
    {"add", HalfOp::add, 2, kFloatRounding | kFlushToZero | kSaturate, kFloatRounding, 0},
    {"sub", HalfOp::sub, 2, kFloatRounding | kFlushToZero | kSaturate, kFloatRounding, 0},
    {"mul", HalfOp::mul, 2, kFloatRounding | kFlushToZero | kSaturate, kFloatRounding, 0},
    {"fma", HalfOp::fma, 3, kFloatRounding | kFlushToZero | kSaturate | kRelu, kFloatRounding | kRelu, kFloatRounding},
    {"min", HalfOp::min, 2, kFlushToZero | kPropagateNaN | kXorSignAbs, kPropagateNaN | kXorSignAbs, 0},
    {"max", HalfOp::max, 2, kFlushToZero | kPropagateNaN | kXorSignAbs, kPropagateNaN | kXorSignAbs, 0},
    {"neg", HalfOp::neg, 1, kFlushToZero, 0, 0},
    {"abs", HalfOp::abs, 1, kFlushToZero, 0, 0},
    {"ex2", HalfOp::ex2, 1, kApprox, kApprox | kFlushToZero, kApprox},
    {"tanh", HalfOp::tanh, 1, kApprox, kApprox, kApprox},
};

template <typename F, int kElems, typename Fn>
Handler arithmetic(const FloatModifiers& m) {
  Handler handler = nullptr;
  with_bools(m.has(kFlushToZero), m.has(kSaturate), m.has(kRelu), [&](auto f, auto s, auto r) {
    handler = &map_elements<Arithmetic<F, decltype(f)::value, decltype(s)::value, decltype(r)::value, Fn>, F, kElems>;
  });
  return handler;
}

template <typename F, int kElems>
Handler choose(HalfOp op, const FloatModifiers& m) {
  switch (op) {
    case HalfOp::add: return arithmetic<F, kElems, AddFn>(m);
    case HalfOp::sub: return arithmetic<F, kElems, SubFn>(m);
    case HalfOp::mul: return arithmetic<F, kElems, MulFn>(m);
    case HalfOp::fma: return arithmetic<F, kElems, FmaFn>(m);
    case HalfOp::ex2: return arithmetic<F, kElems, Ex2Fn>(m);
    case HalfOp::tanh: return arithmetic<F, kElems, TanhFn>(m);
    case HalfOp::min: return min_max_handler<F, kElems, false>(m);
    case HalfOp::max: return min_max_handler<F, kElems, true>(m);
    case HalfOp::neg: return sign_handler<F, kElems, false>(m);
    case HalfOp::abs: return sign_handler<F, kElems, true>(m);
  }
  return nullptr;
}

}  // namespace

bool decode_half_instruction(const Tokens& tokens, Instruction& in, std::string* why) {
  const std::string base(tokens[0]);
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    if (f.name == tokens[0]) form = &f;
  }
  if (form == nullptr) {
    *why = base + " has no half-precision form";
    return false;
  }
  ScalarType type = ScalarType::none;
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (scalar_type(tokens[i]) != ScalarType::none) type = scalar_type(tokens[i]);
  }
  const bool brain = type == ScalarType::bf16 || type == ScalarType::bf16x2;
  FloatModifiers m;
  if (!split_float_modifiers(tokens, brain ? form->bf16 : form->f16, &m, why)) return false;
  const std::string name = base + "." + std::string(type_name(type));
  if (m.type_count != 1) {
    *why = base + " takes one type";
    return false;
  }
  if (m.rounding != Rounding::rn) {
    *why = name + " rounds to nearest only";
    return false;
  }
  if ((form->required & ~m.present) != 0 || (m.has(kSaturate) && m.has(kRelu))) {
    *why = name + " needs ." + (form->required == kApprox ? "approx" : "rn") + " and takes .sat or .relu, not both";
    return false;
  }
  if (!value_operands(in, form->sources, base, why)) return false;
  in.klass = InstructionClass::floating;
  in.type[0] = type;
  in.mode = static_cast<uint16_t>(Rounding::rn);
  in.flags = m.present;
  switch (type) {
    case ScalarType::f16: in.handler = choose<F16, 1>(form->op, m); break;
    case ScalarType::f16x2: in.handler = choose<F16, 2>(form->op, m); break;
    case ScalarType::bf16: in.handler = choose<BF16, 1>(form->op, m); break;
    default: in.handler = choose<BF16, 2>(form->op, m); break;
  }
  return true;
}

OpcodeTable float16_opcodes() { return {nullptr, 0}; }

}  // namespace emucuda::ptx
