// Logic and shift instructions (PTX ISA 9.7.8) and prmt (9.7.9.7): handler templates over the
// width and form, chosen by the decoders.
//
// Decoded fields: lop3 keeps its immLut in `flags`. Nothing else is family-specific.
#include <algorithm>

#include "ptx/family.h"
#include "ptx/opcodes.h"

namespace emucuda::ptx {
namespace {

using namespace modifier;

constexpr uint32_t kLogicTypes = type_set({ScalarType::pred, ScalarType::b16, ScalarType::b32, ScalarType::b64});
constexpr uint32_t kBitTypes = type_set({ScalarType::b16, ScalarType::b32, ScalarType::b64});
constexpr uint32_t kShiftRightTypes = kBitTypes | type_set({ScalarType::u16, ScalarType::u32, ScalarType::u64,
                                                            ScalarType::s16, ScalarType::s32, ScalarType::s64});

// 9.7.8.1 and, 9.7.8.2 or, 9.7.8.3 xor, 9.7.8.4 not, 9.7.8.5 cnot: bitwise on the type's
// width (a predicate is one bit wide).
template <uint32_t Bits>
struct And {
  static uint64_t apply(uint64_t a, uint64_t b) { return truncate(a & b, Bits); }
};
template <uint32_t Bits>
struct Or {
  static uint64_t apply(uint64_t a, uint64_t b) { return truncate(a | b, Bits); }
};
template <uint32_t Bits>
struct Xor {
  static uint64_t apply(uint64_t a, uint64_t b) { return truncate(a ^ b, Bits); }
};
template <uint32_t Bits>
struct Not {
  static uint64_t apply(uint64_t a) { return truncate(~a, Bits); }
};
template <uint32_t Bits>
struct Cnot {
  static uint64_t apply(uint64_t a) { return truncate(a, Bits) == 0; }
};

// The handler of Op at a width of 1 (pred), 16, 32 or 64 bits, with one or two sources.
template <typename Op, int Sources>
Handler shaped() {
  if constexpr (Sources == 1) {
    return &unary<Op>;
  } else {
    return &binary<Op>;
  }
}
template <template <uint32_t> class Op, int Sources>
Handler by_width(uint32_t bits) {
  switch (bits) {
    case 1: return shaped<Op<1>, Sources>();
    case 16: return shaped<Op<16>, Sources>();
    case 32: return shaped<Op<32>, Sources>();
    default: return shaped<Op<64>, Sources>();
  }
}

// 9.7.8.6 lop3: bit i of d is immLut[a_i * 4 + b_i * 2 + c_i] (immLut = F(0xf0, 0xcc, 0xaa)).
void lop3(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask), b(warp, in.op(2), mask), c(warp, in.op(3), mask);
  Dest d(warp, in.op(0));
  const uint32_t lut = in.flags;
  for_lanes(mask, [&](int lane) {
    const uint32_t x = static_cast<uint32_t>(a[lane]), y = static_cast<uint32_t>(b[lane]),
                   z = static_cast<uint32_t>(c[lane]);
    uint32_t r = 0;
    for (uint32_t term = 0; term < 8; ++term) {
      if (lut >> term & 1) r |= (term & 4 ? x : ~x) & (term & 2 ? y : ~y) & (term & 1 ? z : ~z);
    }
    d[lane] = r;
  });
}

// 9.7.8.7 shl, 9.7.8.8 shr: the amount is b as .u32; amounts past the width clamp to it, so
// they give 0, or the sign in every bit for a signed shr.
template <typename T>
struct Shl {
  static uint64_t apply(uint64_t a, uint64_t b) {
    const uint32_t n = static_cast<uint32_t>(b);
    return n >= kBits<T> ? 0 : wrap<T>(get<T>(a) << n);
  }
};
template <typename T>
struct Shr {
  static uint64_t apply(uint64_t a, uint64_t b) {
    const uint32_t n = std::min(static_cast<uint32_t>(b), kBits<T>);
    if constexpr (std::is_signed_v<T>) {
      return wrap<T>(sign_extend(a, kBits<T>) >> std::min(n, kBits<T> - 1));
    } else {
      return n == kBits<T> ? 0 : get<T>(a) >> n;
    }
  }
};

// 9.7.8.9 shf: the 64-bit b:a shifted by n (.clamp: min(c, 32); .wrap: c & 31); .l keeps the
// upper 32 bits, .r the lower.
template <bool Left, bool Clamp>
struct Shf {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    const uint32_t amount = static_cast<uint32_t>(c);
    const uint32_t n = Clamp ? std::min(amount, 32u) : amount & 31;
    const uint64_t pair = truncate(b, 32) << 32 | truncate(a, 32);
    return Left ? pair << n >> 32 : truncate(pair >> n, 32);
  }
};

// 9.7.9.7 prmt: result byte i is byte s_i of the eight bytes b:a (a is bytes 0-3). Default
// mode: s_i is nibble i of c, whose bit 3 replaces the byte by its sign bit in all eight bits.
// The other modes take s_i from a fixed table indexed by c[1:0].
enum class Permute : uint8_t { generic, f4e, b4e, rc8, ecl, ecr, rc16 };

// Per mode and c[1:0]: the source byte of result bytes 0..3.
constexpr uint8_t kPermuteTable[6][4][4] = {
    {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}, {3, 4, 5, 6}},  // f4e
    {{0, 7, 6, 5}, {1, 0, 7, 6}, {2, 1, 0, 7}, {3, 2, 1, 0}},  // b4e
    {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}},  // rc8
    {{0, 1, 2, 3}, {1, 1, 2, 3}, {2, 2, 2, 3}, {3, 3, 3, 3}},  // ecl
    {{0, 0, 0, 0}, {0, 1, 1, 1}, {0, 1, 2, 2}, {0, 1, 2, 3}},  // ecr
    {{0, 1, 0, 1}, {2, 3, 2, 3}, {0, 1, 0, 1}, {2, 3, 2, 3}},  // rc16
};

template <Permute P>
struct Prmt {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t bytes = truncate(b, 32) << 32 | truncate(a, 32);
    uint32_t result = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t byte;
      if constexpr (P == Permute::generic) {
        const uint32_t selector = c >> (4 * i) & 0xf;
        byte = bytes >> (8 * (selector & 7)) & 0xff;
        if (selector & 8) byte = byte & 0x80 ? 0xff : 0;
      } else {
        byte = bytes >> (8 * kPermuteTable[static_cast<int>(P) - 1][c & 3][i]) & 0xff;
      }
      result |= byte << (8 * i);
    }
    return result;
  }
};

// --- decoders -------------------------------------------------------------------------------

// and, or, xor, not, cnot: `name.type d, a[, b]`.
template <template <uint32_t> class Op, int Sources, uint32_t Types>
bool decode_logic(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, 0, Types, Sources, &m, &type, why)) return false;
  return set_handler(in, m, tokens[0], by_width<Op, Sources>(bit_width(type)), why);
}

bool decode_lop3(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, 0, type_set({ScalarType::b32}), 4, &m, &type, why)) return false;
  if (in.op(4).kind != Operand::Kind::imm || in.op(4).imm > 0xff) {
    *why = "the immLut of lop3 must be an immediate in 0..255";
    return false;
  }
  in.flags = static_cast<uint32_t>(in.op(4).imm);
  return set_handler(in, m, tokens[0], &lop3, why);
}

template <template <typename> class Op, uint32_t Types>
bool decode_shift(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, 0, Types, 2, &m, &type, why)) return false;
  return set_handler(
      in, m, tokens[0],
      by_integer_type<Types>(type, [](auto t) -> Handler { return &binary<Op<typename decltype(t)::type>>; }), why);
}

// shf.{l,r}.{clamp,wrap}.b32.
bool decode_shf(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, kLeft | kRight | kClamp | kWrap, type_set({ScalarType::b32}), 3, &m, &type, why))
    return false;
  if (m.has(kLeft) == m.has(kRight) || m.has(kClamp) == m.has(kWrap)) {
    *why = "shf needs one of .l, .r and one of .clamp, .wrap";
    return false;
  }
  Handler h = m.has(kLeft) ? (m.has(kClamp) ? &ternary<Shf<true, true>> : &ternary<Shf<true, false>>)
                           : (m.has(kClamp) ? &ternary<Shf<false, true>> : &ternary<Shf<false, false>>);
  return set_handler(in, m, tokens[0], h, why);
}

// prmt.b32{.mode}.
bool decode_prmt(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  constexpr uint32_t kModes = kF4e | kB4e | kRc8 | kEcl | kEcr | kRc16;
  if (!typed_form(tokens, in, kModes, type_set({ScalarType::b32}), 3, &m, &type, why)) return false;
  const uint32_t mode = m.present & kModes;
  if ((mode & (mode - 1)) != 0) {
    *why = "prmt takes one mode";
    return false;
  }
  Handler h = mode == kF4e    ? &ternary<Prmt<Permute::f4e>>
              : mode == kB4e  ? &ternary<Prmt<Permute::b4e>>
              : mode == kRc8  ? &ternary<Prmt<Permute::rc8>>
              : mode == kEcl  ? &ternary<Prmt<Permute::ecl>>
              : mode == kEcr  ? &ternary<Prmt<Permute::ecr>>
              : mode == kRc16 ? &ternary<Prmt<Permute::rc16>>
                              : &ternary<Prmt<Permute::generic>>;
  return set_handler(in, m, tokens[0], h, why);
}

constexpr OpcodeEntry kEntries[] = {
    {"and", &decode_logic<And, 2, kLogicTypes>},
    {"or", &decode_logic<Or, 2, kLogicTypes>},
    {"xor", &decode_logic<Xor, 2, kLogicTypes>},
    {"not", &decode_logic<Not, 1, kLogicTypes>},
    {"cnot", &decode_logic<Cnot, 1, kBitTypes>},
    {"lop3", &decode_lop3},
    {"shl", &decode_shift<Shl, kBitTypes>},
    {"shr", &decode_shift<Shr, kShiftRightTypes>},
    {"shf", &decode_shf},
    {"prmt", &decode_prmt},
};

}  // namespace

OpcodeTable bitwise_opcodes() { return {kEntries, sizeof(kEntries) / sizeof(kEntries[0])}; }

}  // namespace emucuda::ptx
