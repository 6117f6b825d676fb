// What the integer and bitwise families (and any family that wants them) share: warp-wide
// views of operands and handler shapes with no per-lane call or switch, the sorting of an
// opcode's tokens into types and modifiers, and the C type of an integer type token.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "ptx/module.h"
#include "ptx/opcodes.h"
#include "ptx/types.h"
#include "ptx/warp.h"

namespace emucuda::ptx {

// --- operands -------------------------------------------------------------------------------
// The 32 lanes' values of a source operand: a register's own array, or a local array filled
// once for an immediate, a negated predicate, a special register or a symbol's address.
class Lanes {
 public:
  Lanes(const Warp& warp, const Operand& op, LaneMask mask) {
    if (op.kind == Operand::Kind::reg && !op.negated) {
      data_ = warp.reg(op.reg);
      return;
    }
    data_ = local_;
    if (op.kind == Operand::Kind::imm) {
      for (int lane = 0; lane < kWarpSize; ++lane) local_[lane] = op.imm;
      return;
    }
    for (int lane = 0; lane < kWarpSize; ++lane) local_[lane] = mask >> lane & 1 ? warp.value(op, lane) : 0;
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  uint64_t operator[](int lane) const { return data_[lane]; }

 private:
  const uint64_t* data_;
  uint64_t local_[kWarpSize];
};

// The 32 lanes of a destination register; the sink `_` writes to a scratch array.
class Dest {
 public:
  Dest(Warp& warp, RegisterSlot slot) : data_(slot == kSinkRegister ? scratch_ : warp.reg(slot)) {}
  Dest(Warp& warp, const Operand& op) : Dest(warp, op.reg) {}
  Dest(const Dest&) = delete;
  Dest& operator=(const Dest&) = delete;

  uint64_t& operator[](int lane) { return data_[lane]; }

 private:
  uint64_t* data_;
  uint64_t scratch_[kWarpSize];
};

// Calls `f(lane)` for each lane of `mask`; a full warp runs a loop without tests.
template <typename F>
inline void for_lanes(LaneMask mask, F&& f) {
  if (mask == kFullMask) {
    for (int lane = 0; lane < kWarpSize; ++lane) f(lane);
    return;
  }
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (mask >> lane & 1) f(lane);
  }
}

// Handlers of the form d = Op::apply(sources...), the sources being the operands after d.
template <typename Op>
void unary(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) { d[lane] = Op::apply(a[lane]); });
}

template <typename Op>
void binary(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask), b(warp, in.op(2), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) { d[lane] = Op::apply(a[lane], b[lane]); });
}

template <typename Op>
void ternary(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask), b(warp, in.op(2), mask), c(warp, in.op(3), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) { d[lane] = Op::apply(a[lane], b[lane], c[lane]); });
}

template <typename Op>
void quaternary(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask), b(warp, in.op(2), mask), c(warp, in.op(3), mask), e(warp, in.op(4), mask);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) { d[lane] = Op::apply(a[lane], b[lane], c[lane], e[lane]); });
}

// Checks that `in` has a register destination and `sources` value operands after it
// (registers, immediates, special registers or symbols).
inline bool value_operands(const Instruction& in, int sources, std::string_view name, std::string* why) {
  if (in.operand_count != sources + 1) {
    *why = std::string(name) + " takes " + std::to_string(sources + 1) + " operands";
    return false;
  }
  if (in.op(0).kind != Operand::Kind::reg) {
    *why = "the destination of " + std::string(name) + " must be a register";
    return false;
  }
  for (int i = 1; i <= sources; ++i) {
    const Operand::Kind kind = in.op(i).kind;
    if (kind != Operand::Kind::reg && kind != Operand::Kind::imm && kind != Operand::Kind::special &&
        kind != Operand::Kind::symbol) {
      *why = "operand " + std::to_string(i + 1) + " of " + std::string(name) + " must be a value";
      return false;
    }
  }
  return true;
}

// --- modifiers ------------------------------------------------------------------------------
// Modifier bits of the integer, bitwise and comparison instructions, in their own namespace
// so families with their own names for them can include this header (decoders say
// `using namespace modifier;`). A decoder names the ones it accepts as a mask.
namespace modifier {
inline constexpr uint32_t kLo = 1u << 0;
inline constexpr uint32_t kHi = 1u << 1;
inline constexpr uint32_t kWide = 1u << 2;
inline constexpr uint32_t kSat = 1u << 3;
inline constexpr uint32_t kCc = 1u << 4;
inline constexpr uint32_t kRelu = 1u << 5;
inline constexpr uint32_t kShiftamt = 1u << 6;
inline constexpr uint32_t kLeft = 1u << 7;
inline constexpr uint32_t kRight = 1u << 8;
inline constexpr uint32_t kWrap = 1u << 9;
inline constexpr uint32_t kClamp = 1u << 10;
inline constexpr uint32_t kF4e = 1u << 11;
inline constexpr uint32_t kB4e = 1u << 12;
inline constexpr uint32_t kRc8 = 1u << 13;
inline constexpr uint32_t kEcl = 1u << 14;
inline constexpr uint32_t kEcr = 1u << 15;
inline constexpr uint32_t kRc16 = 1u << 16;
inline constexpr uint32_t kFtz = 1u << 17;
inline constexpr uint32_t kAnd = 1u << 18;
inline constexpr uint32_t kOr = 1u << 19;
inline constexpr uint32_t kXor = 1u << 20;

struct ModifierName {
  std::string_view name;
  uint32_t bit;
};

inline constexpr ModifierName kModifierNames[] = {
    {"lo", kLo},     {"hi", kHi},     {"wide", kWide},         {"sat", kSat},
    {"cc", kCc},     {"relu", kRelu}, {"shiftamt", kShiftamt}, {"l", kLeft},
    {"r", kRight},   {"wrap", kWrap}, {"clamp", kClamp},       {"f4e", kF4e},
    {"b4e", kB4e},   {"rc8", kRc8},   {"ecl", kEcl},           {"ecr", kEcr},
    {"rc16", kRc16}, {"ftz", kFtz},   {"and", kAnd},           {"or", kOr},
    {"xor", kXor},
};
}  // namespace modifier

struct Modifiers {
  ScalarType types[4] = {};
  int type_count = 0;
  uint32_t present = 0;  // Modifier bits
  int compare = -1;      // index into the decoder's compare names, -1 if none was given

  bool has(uint32_t bits) const { return (present & bits) != 0; }
};

// Splits tokens[1..] into types (in order) and modifiers from `accepted`; a token in
// `compare_names` (a decoder's comparison operators, in its own order) sets `compare`.
// Refuses, naming the token, anything else, a repeated modifier or more than four types.
inline bool split_modifiers(const Tokens& tokens, uint32_t accepted, Modifiers* out, std::string* why,
                            const std::string_view* compare_names = nullptr, size_t compare_count = 0) {
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const ScalarType type = scalar_type(token);
    if (type != ScalarType::none) {
      if (out->type_count == 4) {
        *why = "too many types in " + std::string(tokens[0]);
        return false;
      }
      out->types[out->type_count++] = type;
      continue;
    }
    bool known = false;
    for (const modifier::ModifierName& m : modifier::kModifierNames) {
      if (m.name == token && (accepted & m.bit) != 0 && (out->present & m.bit) == 0) {
        out->present |= m.bit;
        known = true;
      }
    }
    for (size_t c = 0; c < compare_count && !known && out->compare < 0; ++c) {
      if (compare_names[c] == token) {
        out->compare = static_cast<int>(c);
        known = true;
      }
    }
    if (!known) {
      *why = "modifier ." + std::string(token) + " of " + std::string(tokens[0]) + " is not implemented";
      return false;
    }
  }
  return true;
}

// --- integer types --------------------------------------------------------------------------
template <typename T>
struct Type {
  using type = T;
};
template <typename T>
using Unsigned = std::make_unsigned_t<T>;
template <typename T>
inline constexpr uint32_t kBits = sizeof(T) * 8;

// A register value read as T (its low bits), and a T result zero-extended into a 64-bit slot.
template <typename T>
inline T get(uint64_t value) {
  return static_cast<T>(static_cast<Unsigned<T>>(value));
}
template <typename T, typename V>
inline uint64_t wrap(V value) {
  return static_cast<Unsigned<T>>(value);
}

// A set of types, for a decoder's check of the type it is given.
constexpr uint32_t type_set(std::initializer_list<ScalarType> types) {
  uint32_t set = 0;
  for (ScalarType t : types) set |= 1u << static_cast<uint32_t>(t);
  return set;
}
constexpr bool in_set(ScalarType type, uint32_t set) { return (set >> static_cast<uint32_t>(type) & 1) != 0; }

// The C type of an integer or bit-size type token of the set `Types`: `make(Type<T>{})`, or
// null for any other type. Bit-size types are unsigned. Only the types of the set are
// instantiated.
template <uint32_t Types, typename Make>
Handler by_integer_type(ScalarType type, Make make) {
  using S = ScalarType;
  if constexpr (in_set(S::b16, Types) || in_set(S::u16, Types)) {
    if (type == S::b16 || type == S::u16) return make(Type<uint16_t>{});
  }
  if constexpr (in_set(S::b32, Types) || in_set(S::u32, Types)) {
    if (type == S::b32 || type == S::u32) return make(Type<uint32_t>{});
  }
  if constexpr (in_set(S::b64, Types) || in_set(S::u64, Types)) {
    if (type == S::b64 || type == S::u64) return make(Type<uint64_t>{});
  }
  if constexpr (in_set(S::s16, Types)) {
    if (type == S::s16) return make(Type<int16_t>{});
  }
  if constexpr (in_set(S::s32, Types)) {
    if (type == S::s32) return make(Type<int32_t>{});
  }
  if constexpr (in_set(S::s64, Types)) {
    if (type == S::s64) return make(Type<int64_t>{});
  }
  return nullptr;
}

// The one type of `m` if it is in `set`; otherwise false with the reason.
inline bool one_type(const Modifiers& m, uint32_t set, std::string_view name, ScalarType* type, std::string* why) {
  if (m.type_count != 1 || !in_set(m.types[0], set)) {
    *why = std::string(name) +
           (m.type_count == 1 ? " does not take type ." + std::string(type_name(m.types[0])) : " takes one type");
    return false;
  }
  *type = m.types[0];
  return true;
}

// Sets the handler chosen for `in` and the types its opcode names (counted as an integer
// instruction); false with the reason if there is none for this form.
inline bool set_handler(Instruction& in, const Modifiers& m, std::string_view name, Handler handler, std::string* why) {
  if (handler == nullptr) {
    *why = "this form of " + std::string(name) + " is not implemented";
    return false;
  }
  for (int i = 0; i < m.type_count; ++i) in.type[i] = m.types[i];
  in.handler = handler;
  in.klass = InstructionClass::integer;
  return true;
}

// The usual start of a decoder: modifiers from `accepted` only, one type from `types`, a
// register destination and `sources` value operands.
inline bool typed_form(const Tokens& tokens, const Instruction& in, uint32_t accepted, uint32_t types, int sources,
                       Modifiers* m, ScalarType* type, std::string* why) {
  return split_modifiers(tokens, accepted, m, why) && one_type(*m, types, tokens[0], type, why) &&
         value_operands(in, sources, tokens[0], why);
}

}  // namespace emucuda::ptx
