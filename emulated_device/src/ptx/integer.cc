// Integer arithmetic (PTX ISA 9.7.1), extended-precision arithmetic (9.7.2), comparison and
// selection (9.7.7) and mov (9.7.9.1): one handler template per operation, instantiated per
// type and form by the decoders.
//
// Decoded fields: type[] holds the types as written. setp and set: `mode` holds the BoolOp
// (kBoolNone..kBoolXor) and the kSecondPredicate / kPacked / kSetResult bits; set keeps its
// true value (per half for packed sources) in `flags`. Nothing else is family-specific.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ptx/family.h"
#include "ptx/float_arith.h"
#include "ptx/opcodes.h"

namespace emucuda::ptx {
namespace {

using namespace modifier;

constexpr uint32_t kIntegerTypes =
    type_set({ScalarType::u16, ScalarType::u32, ScalarType::u64, ScalarType::s16, ScalarType::s32, ScalarType::s64});
constexpr uint32_t kSignedTypes = type_set({ScalarType::s16, ScalarType::s32, ScalarType::s64});
constexpr uint32_t kWordTypes = type_set({ScalarType::u32, ScalarType::s32, ScalarType::u64, ScalarType::s64});
constexpr uint32_t kInt32Types = type_set({ScalarType::u32, ScalarType::s32});
constexpr uint32_t kBitTypes = type_set({ScalarType::b32, ScalarType::b64});
constexpr uint32_t kNarrowTypes = type_set({ScalarType::u16, ScalarType::u32, ScalarType::s16, ScalarType::s32});
constexpr uint32_t kUnsignedTypes = type_set({ScalarType::u16, ScalarType::u32, ScalarType::u64});
constexpr uint32_t kBitSizeTypes = type_set({ScalarType::b16, ScalarType::b32, ScalarType::b64});
constexpr uint32_t kSelectTypes =
    kIntegerTypes | type_set({ScalarType::b16, ScalarType::b32, ScalarType::b64, ScalarType::f32, ScalarType::f64});

// 16-bit operands computed in 32 bits, so products do not overflow int.
template <typename T>
using Modular = std::conditional_t<(sizeof(T) < 4), uint32_t, Unsigned<T>>;
// Wide enough for the exact product of two T.
template <typename T>
using Product = std::conditional_t<(sizeof(T) <= 4), std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>,
                                   std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>>;

template <typename T>
Product<T> product(uint64_t a, uint64_t b) {
  return static_cast<Product<T>>(get<T>(a)) * static_cast<Product<T>>(get<T>(b));
}

inline uint64_t low_mask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

int32_t saturate_s32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX));
}

// --- 9.7.1 integer arithmetic ---------------------------------------------------------------

// 9.7.1.1 add, 9.7.1.2 sub, 9.7.1.3 mul.lo: modular in the type's width.
template <typename T>
struct Add {
  static uint64_t apply(uint64_t a, uint64_t b) { return wrap<T>(Modular<T>(a) + Modular<T>(b)); }
};
template <typename T>
struct Sub {
  static uint64_t apply(uint64_t a, uint64_t b) { return wrap<T>(Modular<T>(a) - Modular<T>(b)); }
};
template <typename T>
struct MulLo {
  static uint64_t apply(uint64_t a, uint64_t b) { return wrap<T>(Modular<T>(a) * Modular<T>(b)); }
};
// 9.7.1.1/2 add.sat.s32, sub.sat.s32: clamped to [INT32_MIN, INT32_MAX].
struct AddSat {
  static uint64_t apply(uint64_t a, uint64_t b) {
    return wrap<int32_t>(saturate_s32(int64_t{get<int32_t>(a)} + get<int32_t>(b)));
  }
};
struct SubSat {
  static uint64_t apply(uint64_t a, uint64_t b) {
    return wrap<int32_t>(saturate_s32(int64_t{get<int32_t>(a)} - get<int32_t>(b)));
  }
};
// 9.7.1.3 mul.hi: the upper half of the exact product; mul.wide: all of it.
template <typename T>
struct MulHi {
  static uint64_t apply(uint64_t a, uint64_t b) { return wrap<T>(product<T>(a, b) >> kBits<T>); }
};
template <typename T>
struct MulWide {
  static uint64_t apply(uint64_t a, uint64_t b) {
    return static_cast<uint64_t>(product<T>(a, b)) & low_mask(2 * kBits<T>);
  }
};
// 9.7.1.4 mad: the mul form's result plus c, in the destination's width.
template <typename Mul, typename D>
struct Mad {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) { return Add<D>::apply(Mul::apply(a, b), c); }
};
// mad.hi.sat.s32: the upper half plus c, clamped.
struct MadHiSat {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    return wrap<int32_t>(saturate_s32((product<int32_t>(a, b) >> 32) + get<int32_t>(c)));
  }
};

// 9.7.1.5 mul24, 9.7.1.6 mad24: the 48-bit product of the low 24 bits (sign-extended for
// .s32); .lo gives bits 31..0, .hi bits 47..16.
template <typename T, bool Hi>
struct Mul24 {
  static int64_t full(uint64_t a, uint64_t b) {
    const auto operand = [](uint64_t v) {
      return std::is_signed_v<T> ? sign_extend(v, 24) : static_cast<int64_t>(truncate(v, 24));
    };
    return operand(a) * operand(b);
  }
  static uint64_t apply(uint64_t a, uint64_t b) { return wrap<uint32_t>(full(a, b) >> (Hi ? 16 : 0)); }
};
struct Mad24HiSat {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    return wrap<int32_t>(saturate_s32((Mul24<int32_t, true>::full(a, b) >> 16) + get<int32_t>(c)));
  }
};

// 9.7.1.7 sad: c + |a - b|.
template <typename T>
struct Sad {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    const T x = get<T>(a), y = get<T>(b);
    const Modular<T> diff = x < y ? Modular<T>(y) - Modular<T>(x) : Modular<T>(x) - Modular<T>(y);
    return wrap<T>(diff + Modular<T>(c));
  }
};

// 9.7.1.8 div, 9.7.1.9 rem. Division by zero is unspecified in the ISA: here x / 0 is all
// ones (UINT_MAX, or -1 signed) and x % 0 is x. The signed MIN / -1 overflow wraps to MIN,
// with remainder 0.
template <typename T>
struct Div {
  static uint64_t apply(uint64_t a, uint64_t b) {
    const T x = get<T>(a), y = get<T>(b);
    if (y == 0) return wrap<T>(~Unsigned<T>{0});
    if (std::is_signed_v<T> && x == std::numeric_limits<T>::min() && y == static_cast<T>(-1)) return wrap<T>(x);
    return wrap<T>(x / y);
  }
};
template <typename T>
struct Rem {
  static uint64_t apply(uint64_t a, uint64_t b) {
    const T x = get<T>(a), y = get<T>(b);
    if (y == 0) return wrap<T>(x);
    if (std::is_signed_v<T> && y == static_cast<T>(-1)) return 0;
    return wrap<T>(x % y);
  }
};

// 9.7.1.10 abs, 9.7.1.11 neg: modular, so abs(MIN) and neg(MIN) are MIN.
template <typename T>
struct Abs {
  static uint64_t apply(uint64_t a) {
    const T x = get<T>(a);
    return wrap<T>(x < 0 ? Modular<T>(0) - Modular<T>(x) : Modular<T>(x));
  }
};
template <typename T>
struct Neg {
  static uint64_t apply(uint64_t a) { return wrap<T>(Modular<T>(0) - Modular<T>(a)); }
};

// 9.7.1.12 min, 9.7.1.13 max; .relu (s32) clamps a negative result to 0.
template <typename T, bool Relu>
uint64_t relu(T r) {
  if constexpr (Relu) r = std::max(r, T{0});
  return wrap<T>(r);
}
template <typename T, bool Relu = false>
struct Min {
  static uint64_t apply(uint64_t a, uint64_t b) { return relu<T, Relu>(std::min(get<T>(a), get<T>(b))); }
};
template <typename T, bool Relu = false>
struct Max {
  static uint64_t apply(uint64_t a, uint64_t b) { return relu<T, Relu>(std::max(get<T>(a), get<T>(b))); }
};

// 9.7.1.14 popc, 9.7.1.15 clz: counts as .u32.
template <typename T>
struct Popc {
  static uint64_t apply(uint64_t a) { return static_cast<uint32_t>(__builtin_popcountll(get<T>(a))); }
};
template <typename T>
struct Clz {
  static uint64_t apply(uint64_t a) {
    const T x = get<T>(a);
    return x == 0 ? kBits<T> : static_cast<uint32_t>(__builtin_clzll(x)) - (64 - kBits<T>);
  }
};

// 9.7.1.16 bfind: the position of the most significant non-sign bit (for a negative signed
// value, the most significant 0), 0xffffffff if none; .shiftamt gives msb - position.
template <typename T, bool ShiftAmount>
struct Bfind {
  static uint64_t apply(uint64_t a) {
    T x = get<T>(a);
    if constexpr (std::is_signed_v<T>) {
      if (x < 0) x = static_cast<T>(~x);
    }
    const uint64_t bits = static_cast<Unsigned<T>>(x);
    if (bits == 0) return 0xffffffffu;
    const uint32_t position = 63 - static_cast<uint32_t>(__builtin_clzll(bits));
    return ShiftAmount ? kBits<T> - 1 - position : position;
  }
};

// 9.7.1.18 brev.
template <typename T>
struct Brev {
  static uint64_t apply(uint64_t a) {
    uint64_t v = get<T>(a);
    v = (v >> 1 & 0x5555555555555555u) | (v & 0x5555555555555555u) << 1;
    v = (v >> 2 & 0x3333333333333333u) | (v & 0x3333333333333333u) << 2;
    v = (v >> 4 & 0x0f0f0f0f0f0f0f0fu) | (v & 0x0f0f0f0f0f0f0f0fu) << 4;
    v = __builtin_bswap64(v);
    return v >> (64 - kBits<T>);
  }
};

// Bits of a field [pos, pos + len) that lie inside a value of `width` bits (pos, len: 0..255).
inline uint32_t field_bits(uint32_t pos, uint32_t len, uint32_t width) {
  return pos >= width ? 0 : std::min(len, width - pos);
}

// 9.7.1.19 bfe: len bits from pos (each 0..255, from the low byte of b and c); bits past the
// field or past the msb are the sign bit a[min(pos + len - 1, msb)] for signed types and
// len > 0, else 0.
template <typename T>
struct Bfe {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    constexpr uint32_t width = kBits<T>;
    const uint64_t x = get<Unsigned<T>>(a);
    const uint32_t pos = b & 0xff, len = c & 0xff;
    const uint32_t count = field_bits(pos, len, width);
    const bool sign = std::is_signed_v<T> && len != 0 && (x >> std::min(pos + len - 1, width - 1) & 1) != 0;
    const uint64_t field = count == 0 ? 0 : x >> pos & low_mask(count);
    return (field | (sign ? ~low_mask(count) : 0)) & low_mask(width);
  }
};

// 9.7.1.20 bfi: b with the field [pos, pos + len) (clipped at the msb) replaced by the low bits
// of a; pos and len are the low bytes of c and d.
template <typename T>
struct Bfi {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    const uint32_t pos = c & 0xff;
    const uint32_t count = field_bits(pos, d & 0xff, kBits<T>);
    if (count == 0) return get<T>(b);
    const uint64_t field = low_mask(count) << pos;
    return (get<T>(b) & ~field) | (get<T>(a) << pos & field);
  }
};

// 9.7.1.17 fns: the position of the n-th set bit of the mask counting from base, upwards for
// a positive offset and downwards for a negative one (offset 0: base itself if set);
// 0xffffffff if there is none.
struct Fns {
  static uint64_t apply(uint64_t mask, uint64_t base_value, uint64_t offset_value) {
    const uint32_t bits = get<uint32_t>(mask), base = get<uint32_t>(base_value);
    const int32_t offset = get<int32_t>(offset_value);
    if (offset == 0) return base < 32 && (bits >> base & 1) ? base : 0xffffffffu;
    const int step = offset > 0 ? 1 : -1;
    int64_t remaining = std::abs(int64_t{offset});
    for (int64_t pos = base; pos >= 0 && pos < 32; pos += step) {
      if ((bits >> pos & 1) && --remaining == 0) return static_cast<uint32_t>(pos);
    }
    return 0xffffffffu;
  }
};

// 9.7.1.23 dp4a: c + the dot product of a's and b's four bytes; 9.7.1.24 dp2a: of a's two
// halves with bytes 0-1 (.lo) or 2-3 (.hi) of b. Elements are sign- or zero-extended by their
// type; the sum wraps in 32 bits.
template <bool SignedA>
int64_t element(uint64_t v, uint32_t index, uint32_t bits) {
  const uint64_t raw = v >> (index * bits);
  return SignedA ? sign_extend(raw, bits) : static_cast<int64_t>(truncate(raw, bits));
}
template <bool SignedA, bool SignedB>
struct Dp4a {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    int64_t sum = static_cast<int64_t>(truncate(c, 32));
    for (uint32_t i = 0; i < 4; ++i) sum += element<SignedA>(a, i, 8) * element<SignedB>(b, i, 8);
    return wrap<uint32_t>(sum);
  }
};
template <bool SignedA, bool SignedB, bool Hi>
struct Dp2a {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) {
    int64_t sum = static_cast<int64_t>(truncate(c, 32));
    for (uint32_t i = 0; i < 2; ++i) sum += element<SignedA>(a, i, 16) * element<SignedB>(b, i + (Hi ? 2 : 0), 8);
    return wrap<uint32_t>(sum);
  }
};

// --- 9.7.2 extended-precision arithmetic ----------------------------------------------------

enum class Carry : uint8_t { add, sub, mad_lo, mad_hi };

// add.cc/addc, sub.cc/subc, mad.cc/madc: In adds the carry flag (sub: subtracts the borrow),
// Out writes the carry (sub: borrow) out of the operation to the lane's flag.
template <typename T, Carry K, bool In, bool Out>
void carry_arith(const Instruction& in, Warp& warp, LaneMask mask) {
  using W = Unsigned<T>;
  constexpr bool mad = K == Carry::mad_lo || K == Carry::mad_hi;
  const Lanes a(warp, in.op(1), mask), b(warp, in.op(2), mask), c(warp, in.op(mad ? 3 : 2), mask);
  Dest d(warp, in.op(0));
  LaneMask& flag = warp.carry();
  LaneMask out = flag & ~mask;
  for_lanes(mask, [&](int lane) {
    const W carry_in = In ? flag >> lane & 1 : 0;
    W result;
    bool carry;
    if constexpr (K == Carry::sub) {
      const W x = get<W>(a[lane]), y = get<W>(b[lane]);
      result = x - y - carry_in;
      carry = x < y || W(x - y) < carry_in;
    } else {
      const W x = K == Carry::add      ? get<W>(a[lane])
                  : K == Carry::mad_lo ? W(get<W>(a[lane]) * get<W>(b[lane]))
                                       : get<W>(MulHi<T>::apply(a[lane], b[lane]));
      const W y = get<W>(mad ? c[lane] : b[lane]);
      const W sum = x + y;
      result = sum + carry_in;
      carry = sum < x || result < sum;
    }
    d[lane] = result;
    out |= LaneMask{carry} << lane;
  });
  if (Out) flag = out;
}

template <Carry K, bool In, bool Out>
Handler carry_handler(ScalarType type) {
  return by_integer_type<kWordTypes>(
      type, [](auto t) -> Handler { return &carry_arith<typename decltype(t)::type, K, In, Out>; });
}

// --- 9.7.7 comparison and selection ---------------------------------------------------------

enum class Compare : uint8_t { eq, ne, lt, le, gt, ge, lo, ls, hi, hs, equ, neu, ltu, leu, gtu, geu, num, nan };
constexpr std::string_view kCompareNames[] = {"eq", "ne",  "lt",  "le",  "gt",  "ge",  "lo",  "ls",  "hi",
                                              "hs", "equ", "neu", "ltu", "leu", "gtu", "geu", "num", "nan"};
constexpr size_t kCompareCount = sizeof(kCompareNames) / sizeof(kCompareNames[0]);

enum : uint16_t { kBoolNone = 0, kBoolAnd = 1, kBoolOr = 2, kBoolXor = 3, kBoolMask = 3 };
enum : uint16_t { kSecondPredicate = 1u << 2, kPacked = 1u << 3, kSetResult = 1u << 4 };

// Table 9.7.7 (integer comparison): lo/ls/hi/hs are lt/le/gt/ge on the unsigned type.
template <typename T, Compare C>
struct IntegerTest {
  static uint64_t apply(uint64_t a, uint64_t b) {
    const T x = get<T>(a), y = get<T>(b);
    if constexpr (C == Compare::eq) return x == y;
    if constexpr (C == Compare::ne) return x != y;
    if constexpr (C == Compare::lt) return x < y;
    if constexpr (C == Compare::le) return x <= y;
    if constexpr (C == Compare::gt) return x > y;
    if constexpr (C == Compare::ge) return x >= y;
    return 0;
  }
};

// Floating-point register values as doubles (exact for every source type); .ftz reads a
// subnormal input as zero.
template <bool Ftz>
struct F32 {
  static double value(uint64_t bits) {
    float f;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, sizeof f);
    return Ftz && std::fpclassify(f) == FP_SUBNORMAL ? 0.0 : f;
  }
};
struct F64 {
  static double value(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};
template <bool Ftz>
struct F16 {
  static double value(uint64_t bits) {
    const uint32_t exponent = bits >> 10 & 0x1f, mantissa = bits & 0x3ff;
    double v;
    if (exponent == 0x1f) {
      v = mantissa != 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else if (exponent == 0) {
      v = Ftz ? 0.0 : std::ldexp(mantissa, -24);
    } else {
      v = std::ldexp(mantissa | 0x400, static_cast<int>(exponent) - 25);
    }
    return bits >> 15 & 1 ? -v : v;
  }
};
struct BF16 {
  static double value(uint64_t bits) { return F32<false>::value((bits & 0xffff) << 16); }
};

// Table 9.7.7 (floating-point comparison): the ordered tests are false when either input is
// NaN, the unordered ones (…u) true; num: neither is NaN, nan: either is.
template <Compare C>
bool float_test(double x, double y) {
  const bool unordered = std::isnan(x) || std::isnan(y);
  switch (C) {
    case Compare::eq: return x == y;
    case Compare::ne: return !unordered && x != y;
    case Compare::lt: return x < y;
    case Compare::le: return x <= y;
    case Compare::gt: return x > y;
    case Compare::ge: return x >= y;
    case Compare::equ: return unordered || x == y;
    case Compare::neu: return x != y;
    case Compare::ltu: return unordered || x < y;
    case Compare::leu: return unordered || x <= y;
    case Compare::gtu: return unordered || x > y;
    case Compare::geu: return unordered || x >= y;
    case Compare::num: return !unordered;
    case Compare::nan: return unordered;
    default: return false;
  }
}

template <typename E, Compare C>
struct FloatTest {
  static uint64_t apply(uint64_t a, uint64_t b) { return float_test<C>(E::value(a), E::value(b)); }
};
// f16x2/bf16x2: bit 0 the low halves' result, bit 1 the high halves'.
template <typename E, Compare C>
struct PairTest {
  static uint64_t apply(uint64_t a, uint64_t b) {
    return uint64_t{float_test<C>(E::value(a & 0xffff), E::value(b & 0xffff))} |
           uint64_t{float_test<C>(E::value(a >> 16 & 0xffff), E::value(b >> 16 & 0xffff))} << 1;
  }
};

template <uint16_t B>
uint64_t combine(uint64_t x, uint64_t c) {
  if constexpr (B == kBoolAnd) return x & c;
  if constexpr (B == kBoolOr) return x | c;
  if constexpr (B == kBoolXor) return x ^ c;
  return x;
}

// setp: p = test BoolOp c; q (p|q) = !test BoolOp c, or for packed sources the high halves'.
template <uint16_t B>
void write_predicates(const Instruction& in, Warp& warp, LaneMask mask, const uint64_t* test, int c_operand) {
  const Lanes c(warp, in.op(c_operand), mask);
  Dest p(warp, in.op(0));
  if ((in.mode & kSecondPredicate) == 0) {
    for_lanes(mask, [&](int lane) { p[lane] = combine<B>(test[lane] & 1, c[lane]); });
    return;
  }
  Dest q(warp, in.op(1));
  const uint64_t flip = in.mode & kPacked ? 0 : 1;
  const uint32_t shift = in.mode & kPacked ? 1 : 0;
  for_lanes(mask, [&](int lane) {
    p[lane] = combine<B>(test[lane] & 1, c[lane]);
    q[lane] = combine<B>((test[lane] >> shift & 1) ^ flip, c[lane]);
  });
}

// set: the true value (flags) or 0, per half for packed sources.
template <uint16_t B>
void write_set(const Instruction& in, Warp& warp, LaneMask mask, const uint64_t* test, int c_operand) {
  const Lanes c(warp, in.op(c_operand), mask);
  Dest d(warp, in.op(0));
  const uint64_t value = in.flags;
  if ((in.mode & kPacked) == 0) {
    for_lanes(mask, [&](int lane) { d[lane] = combine<B>(test[lane] & 1, c[lane]) ? value : 0; });
    return;
  }
  for_lanes(mask, [&](int lane) {
    const uint64_t low = combine<B>(test[lane] & 1, c[lane]), high = combine<B>(test[lane] >> 1 & 1, c[lane]);
    d[lane] = (low ? value : 0) | (high ? value << 16 : 0);
  });
}

template <uint16_t B>
void write_compare(const Instruction& in, Warp& warp, LaneMask mask, const uint64_t* test, int c_operand) {
  if (in.mode & kSetResult) {
    write_set<B>(in, warp, mask, test, c_operand);
  } else {
    write_predicates<B>(in, warp, mask, test, c_operand);
  }
}

// 9.7.7.1 set, 9.7.7.2 setp: the test per lane, then the BoolOp with c and the destinations.
template <typename Test>
void compare(const Instruction& in, Warp& warp, LaneMask mask) {
  const int first = in.mode & kSecondPredicate ? 2 : 1;
  const Lanes a(warp, in.op(first), mask), b(warp, in.op(first + 1), mask);
  uint64_t test[kWarpSize];
  for_lanes(mask, [&](int lane) { test[lane] = Test::apply(a[lane], b[lane]); });
  switch (in.mode & kBoolMask) {
    case kBoolNone: return write_compare<kBoolNone>(in, warp, mask, test, first);
    case kBoolAnd: return write_compare<kBoolAnd>(in, warp, mask, test, first + 2);
    case kBoolOr: return write_compare<kBoolOr>(in, warp, mask, test, first + 2);
    default: return write_compare<kBoolXor>(in, warp, mask, test, first + 2);
  }
}

// The handler of Test<E, c>; the unordered operators only where they apply (floats).
template <template <typename, Compare> class Test, typename E, bool Unordered = true>
Handler compare_for(Compare c) {
  switch (c) {
    case Compare::eq: return &compare<Test<E, Compare::eq>>;
    case Compare::ne: return &compare<Test<E, Compare::ne>>;
    case Compare::lt: return &compare<Test<E, Compare::lt>>;
    case Compare::le: return &compare<Test<E, Compare::le>>;
    case Compare::gt: return &compare<Test<E, Compare::gt>>;
    case Compare::ge: return &compare<Test<E, Compare::ge>>;
    default: break;
  }
  if constexpr (Unordered) {
    switch (c) {
      case Compare::equ: return &compare<Test<E, Compare::equ>>;
      case Compare::neu: return &compare<Test<E, Compare::neu>>;
      case Compare::ltu: return &compare<Test<E, Compare::ltu>>;
      case Compare::leu: return &compare<Test<E, Compare::leu>>;
      case Compare::gtu: return &compare<Test<E, Compare::gtu>>;
      case Compare::geu: return &compare<Test<E, Compare::geu>>;
      case Compare::num: return &compare<Test<E, Compare::num>>;
      case Compare::nan: return &compare<Test<E, Compare::nan>>;
      default: break;
    }
  }
  return nullptr;
}

// The handler of a comparison of `type` sources, or null (with the reason) if the operator
// does not apply to the type.
Handler compare_handler(ScalarType type, Compare c, bool ftz, std::string* why) {
  const bool unsigned_compare = c >= Compare::lo && c <= Compare::hs;
  const bool float_only = c >= Compare::equ;
  if (is_float(type)) {
    if (unsigned_compare) {
      *why = "comparison ." + std::string(kCompareNames[static_cast<int>(c)]) + " is for integers";
      return nullptr;
    }
    if (ftz && type != ScalarType::f32 && type != ScalarType::f16 && type != ScalarType::f16x2) {
      *why = ".ftz does not apply to ." + std::string(type_name(type));
      return nullptr;
    }
    switch (type) {
      case ScalarType::f32: return ftz ? compare_for<FloatTest, F32<true>>(c) : compare_for<FloatTest, F32<false>>(c);
      case ScalarType::f16: return ftz ? compare_for<FloatTest, F16<true>>(c) : compare_for<FloatTest, F16<false>>(c);
      case ScalarType::f16x2: return ftz ? compare_for<PairTest, F16<true>>(c) : compare_for<PairTest, F16<false>>(c);
      case ScalarType::f64: return compare_for<FloatTest, F64>(c);
      case ScalarType::bf16: return compare_for<FloatTest, BF16>(c);
      case ScalarType::bf16x2: return compare_for<PairTest, BF16>(c);
      default: break;
    }
    *why = "comparison of ." + std::string(type_name(type)) + " is not implemented";
    return nullptr;
  }
  // Signed types take lt/le/gt/ge, unsigned ones those and lo/ls/hi/hs, bit-size ones eq/ne.
  const bool ordered_compare = c >= Compare::lt && c <= Compare::ge;
  const bool fits = c <= Compare::ne || (ordered_compare && !in_set(type, kBitSizeTypes)) ||
                    (unsigned_compare && in_set(type, kUnsignedTypes));
  if (ftz || float_only || !fits) {
    *why = std::string(ftz ? ".ftz" : "comparison ." + std::string(kCompareNames[static_cast<int>(c)])) +
           " does not apply to ." + std::string(type_name(type));
    return nullptr;
  }
  // lo/ls/hi/hs are lt/le/gt/ge of the unsigned type.
  const Compare ordered = unsigned_compare ? static_cast<Compare>(static_cast<int>(c) - 4) : c;
  Handler h = by_integer_type<kIntegerTypes | kBitSizeTypes>(
      type, [ordered](auto t) { return compare_for<IntegerTest, typename decltype(t)::type, false>(ordered); });
  if (h == nullptr) *why = "comparison of ." + std::string(type_name(type)) + " is not implemented";
  return h;
}

// 9.7.7.3 selp: a if c else b.
template <typename T>
struct Select {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) { return wrap<T>(get<T>(c != 0 ? a : b)); }
};
// 9.7.7.4 slct: a if c >= 0 else b, c being .s32 or .f32 (-0 counts as >= 0; a NaN c selects
// b; .ftz reads a subnormal c as zero, selecting a).
template <typename T, typename C>
struct Slct {
  static uint64_t apply(uint64_t a, uint64_t b, uint64_t c) { return wrap<T>(get<T>(C::non_negative(c) ? a : b)); }
};
struct S32Sign {
  static bool non_negative(uint64_t c) { return get<int32_t>(c) >= 0; }
};
template <bool Ftz>
struct F32Sign {
  static bool non_negative(uint64_t c) { return F32<Ftz>::value(c) >= 0.0; }
};

// --- 9.7.9.1 mov ----------------------------------------------------------------------------

template <uint32_t Bits>
struct Move {
  static uint64_t apply(uint64_t a) { return truncate(a, Bits); }
};

// mov.bN d, {e0, e1, ...}: element i fills bits [i * N / count, (i + 1) * N / count).
template <uint32_t ElementBits, int Count>
void pack(const Instruction& in, Warp& warp, LaneMask mask) {
  const uint64_t* elements[Count];
  for (int i = 0; i < Count; ++i) elements[i] = warp.reg(in.op(1).vec_regs[i]);
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    uint64_t v = 0;
    for (int i = 0; i < Count; ++i) v |= truncate(elements[i][lane], ElementBits) << (i * ElementBits);
    d[lane] = v;
  });
}

// mov.bN {e0, e1, ...}, a: the reverse; `_` elements are dropped.
template <uint32_t ElementBits, int Count>
void unpack(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask);
  uint64_t* elements[Count];
  uint64_t sink[kWarpSize];
  for (int i = 0; i < Count; ++i) {
    const RegisterSlot slot = in.op(0).vec_regs[i];
    elements[i] = slot == kSinkRegister ? sink : warp.reg(slot);
  }
  for_lanes(mask, [&](int lane) {
    const uint64_t v = a[lane];  // read before writing: an element may be the source register
    for (int i = 0; i < Count; ++i) elements[i][lane] = truncate(v >> (i * ElementBits), ElementBits);
  });
}

// The pack (or unpack) handler for a `bits`-wide type split into `count` elements.
Handler vector_move(bool unpacking, uint32_t bits, int count) {
  if (bits == 32 && count == 2) return unpacking ? &unpack<16, 2> : &pack<16, 2>;
  if (bits == 64 && count == 2) return unpacking ? &unpack<32, 2> : &pack<32, 2>;
  if (bits == 64 && count == 4) return unpacking ? &unpack<16, 4> : &pack<16, 4>;
  if (bits == 32 && count == 4) return unpacking ? &unpack<8, 4> : &pack<8, 4>;
  if (bits == 16 && count == 2) return unpacking ? &unpack<8, 2> : &pack<8, 2>;
  return nullptr;
}

// --- decoders -------------------------------------------------------------------------------

// Float forms of the arithmetic names this family lists are the float family's.
bool names_float_type(const Tokens& tokens) {
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (is_float(scalar_type(tokens[i]))) return true;
  }
  return false;
}

// Decodes `name{.sat?}{.cc?}.type` and the carry forms for add and sub.
template <template <typename> class Op, typename Sat, Carry K>
bool decode_add_sub(const Tokens& tokens, Instruction& in, std::string* why) {
  if (names_float_type(tokens)) return decode_float_arithmetic(tokens, in, why);
  Modifiers m;
  ScalarType type;
  if (!split_modifiers(tokens, kSat | kCc, &m, why)) return false;
  if (m.has(kCc)) {
    if (m.has(kSat) || !one_type(m, kWordTypes, tokens[0], &type, why) || !value_operands(in, 2, tokens[0], why))
      return false;
    return set_handler(in, m, tokens[0], carry_handler<K, false, true>(type), why);
  }
  if (!one_type(m, kIntegerTypes, tokens[0], &type, why) || !value_operands(in, 2, tokens[0], why)) return false;
  if (m.has(kSat)) {
    if (type != ScalarType::s32) {
      *why = ".sat of " + std::string(tokens[0]) + " is for .s32";
      return false;
    }
    return set_handler(in, m, tokens[0], &binary<Sat>, why);
  }
  return set_handler(
      in, m, tokens[0],
      by_integer_type<kIntegerTypes>(type, [](auto t) -> Handler { return &binary<Op<typename decltype(t)::type>>; }),
      why);
}

// addc{.cc}.type, subc{.cc}.type.
template <Carry K>
bool decode_with_carry(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, kCc, kWordTypes, 2, &m, &type, why)) return false;
  return set_handler(in, m, tokens[0],
                     m.has(kCc) ? carry_handler<K, true, true>(type) : carry_handler<K, true, false>(type), why);
}

// The one of .lo/.hi/.wide (as `allowed` permits) that `m` names; false if not exactly one.
bool one_mode(const Modifiers& m, uint32_t allowed, const Tokens& tokens, std::string* why) {
  const uint32_t modes = m.present & (kLo | kHi | kWide);
  if (modes == 0 || (modes & (modes - 1)) != 0 || (modes & ~allowed) != 0) {
    *why = std::string(tokens[0]) + ((allowed & kWide) ? " needs one of .lo, .hi, .wide" : " needs one of .lo, .hi");
    return false;
  }
  return true;
}

bool decode_mul(const Tokens& tokens, Instruction& in, std::string* why) {
  if (names_float_type(tokens)) return decode_float_arithmetic(tokens, in, why);
  Modifiers m;
  ScalarType type;
  if (!split_modifiers(tokens, kLo | kHi | kWide, &m, why) || !one_mode(m, kLo | kHi | kWide, tokens, why) ||
      !one_type(m, m.has(kWide) ? kNarrowTypes : kIntegerTypes, tokens[0], &type, why) ||
      !value_operands(in, 2, tokens[0], why))
    return false;
  Handler h = by_integer_type<kIntegerTypes>(type, [&m](auto t) -> Handler {
    using T = typename decltype(t)::type;
    if (m.has(kLo)) return &binary<MulLo<T>>;
    if (m.has(kHi)) return &binary<MulHi<T>>;
    if constexpr (sizeof(T) <= 4) return &binary<MulWide<T>>;
    return nullptr;
  });
  return set_handler(in, m, tokens[0], h, why);
}

// The type of twice T's width, same signedness (mad.wide's c and d).
template <typename T>
using Twice = std::conditional_t<std::is_signed_v<T>, std::conditional_t<sizeof(T) == 2, int32_t, int64_t>,
                                 std::conditional_t<sizeof(T) == 2, uint32_t, uint64_t>>;

// mad.mode.type, mad.hi.sat.s32, mad.mode.cc.type; madc.mode{.cc}.type (carry in).
template <bool CarryIn>
bool decode_mad(const Tokens& tokens, Instruction& in, std::string* why) {
  if (!CarryIn && names_float_type(tokens)) return decode_float_arithmetic(tokens, in, why);
  Modifiers m;
  ScalarType type;
  const uint32_t modes = CarryIn ? kLo | kHi : kLo | kHi | kWide;
  if (!split_modifiers(tokens, modes | kCc | (CarryIn ? 0 : kSat), &m, why) || !one_mode(m, modes, tokens, why))
    return false;
  const bool carry = CarryIn || m.has(kCc);
  if (carry && m.has(kWide)) {
    *why = "mad.wide has no carry form";
    return false;
  }
  const uint32_t types = carry ? kWordTypes : m.has(kWide) ? kNarrowTypes : kIntegerTypes;
  if (!one_type(m, types, tokens[0], &type, why) || !value_operands(in, 3, tokens[0], why)) return false;
  if (m.has(kSat) && (carry || !m.has(kHi) || type != ScalarType::s32)) {
    *why = ".sat of mad is for mad.hi.s32";
    return false;
  }
  if (carry) {
    const bool out = m.has(kCc);
    Handler h = m.has(kLo) ? (out ? carry_handler<Carry::mad_lo, CarryIn, true>(type)
                                  : carry_handler<Carry::mad_lo, CarryIn, false>(type))
                           : (out ? carry_handler<Carry::mad_hi, CarryIn, true>(type)
                                  : carry_handler<Carry::mad_hi, CarryIn, false>(type));
    return set_handler(in, m, tokens[0], h, why);
  }
  if (m.has(kSat)) return set_handler(in, m, tokens[0], &ternary<MadHiSat>, why);
  Handler h = by_integer_type<kIntegerTypes>(type, [&m](auto t) -> Handler {
    using T = typename decltype(t)::type;
    if (m.has(kLo)) return &ternary<Mad<MulLo<T>, T>>;
    if (m.has(kHi)) return &ternary<Mad<MulHi<T>, T>>;
    if constexpr (sizeof(T) <= 4) return &ternary<Mad<MulWide<T>, Twice<T>>>;
    return nullptr;
  });
  return set_handler(in, m, tokens[0], h, why);
}

// mul24.mode.type, mad24.mode{.sat}.type (.sat: mad24.hi.s32).
template <bool IsMad>
bool decode_24(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!split_modifiers(tokens, kLo | kHi | (IsMad ? kSat : 0), &m, why) || !one_mode(m, kLo | kHi, tokens, why) ||
      !one_type(m, kInt32Types, tokens[0], &type, why) || !value_operands(in, IsMad ? 3 : 2, tokens[0], why))
    return false;
  const bool hi = m.has(kHi), is_signed = type == ScalarType::s32;
  if (m.has(kSat)) {
    if (!hi || !is_signed) {
      *why = ".sat of mad24 is for mad24.hi.s32";
      return false;
    }
    return set_handler(in, m, tokens[0], &ternary<Mad24HiSat>, why);
  }
  Handler h;
  if constexpr (IsMad) {
    h = hi ? (is_signed ? &ternary<Mad<Mul24<int32_t, true>, uint32_t>>
                        : &ternary<Mad<Mul24<uint32_t, true>, uint32_t>>)
           : (is_signed ? &ternary<Mad<Mul24<int32_t, false>, uint32_t>>
                        : &ternary<Mad<Mul24<uint32_t, false>, uint32_t>>);
  } else {
    h = hi ? (is_signed ? &binary<Mul24<int32_t, true>> : &binary<Mul24<uint32_t, true>>)
           : (is_signed ? &binary<Mul24<int32_t, false>> : &binary<Mul24<uint32_t, false>>);
  }
  return set_handler(in, m, tokens[0], h, why);
}

// Decoders of `name.type d, a[, b[, c]]` with one handler template over the type, no modifiers.
template <template <typename> class Op, int Sources, uint32_t Types, bool FloatForms = false>
bool decode_typed(const Tokens& tokens, Instruction& in, std::string* why) {
  if (FloatForms && names_float_type(tokens)) return decode_float_arithmetic(tokens, in, why);
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, 0, Types, Sources, &m, &type, why)) return false;
  Handler h = by_integer_type<Types>(type, [](auto t) -> Handler {
    using Instance = Op<typename decltype(t)::type>;
    if constexpr (Sources == 1) {
      return &unary<Instance>;
    } else if constexpr (Sources == 2) {
      return &binary<Instance>;
    } else if constexpr (Sources == 3) {
      return &ternary<Instance>;
    } else {
      return &quaternary<Instance>;
    }
  });
  return set_handler(in, m, tokens[0], h, why);
}

// min/max{.relu}.type: .relu is for .s32.
template <template <typename, bool> class Op>
bool decode_min_max(const Tokens& tokens, Instruction& in, std::string* why) {
  if (names_float_type(tokens)) return decode_float_arithmetic(tokens, in, why);
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, kRelu, kIntegerTypes, 2, &m, &type, why)) return false;
  if (m.has(kRelu)) {
    if (type != ScalarType::s32) {
      *why = ".relu of " + std::string(tokens[0]) + " is for .s32";
      return false;
    }
    return set_handler(in, m, tokens[0], &binary<Op<int32_t, true>>, why);
  }
  return set_handler(in, m, tokens[0],
                     by_integer_type<kIntegerTypes>(
                         type, [](auto t) -> Handler { return &binary<Op<typename decltype(t)::type, false>>; }),
                     why);
}

// bfind{.shiftamt}.type.
bool decode_bfind(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, kShiftamt, kWordTypes, 1, &m, &type, why)) return false;
  const bool shift = m.has(kShiftamt);
  return set_handler(in, m, tokens[0],
                     by_integer_type<kWordTypes>(type,
                                                 [shift](auto t) -> Handler {
                                                   using T = typename decltype(t)::type;
                                                   return shift ? &unary<Bfind<T, true>> : &unary<Bfind<T, false>>;
                                                 }),
                     why);
}

bool decode_fns(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, 0, type_set({ScalarType::b32}), 3, &m, &type, why)) return false;
  return set_handler(in, m, tokens[0], &ternary<Fns>, why);
}

// dp4a.atype.btype, dp2a.mode.atype.btype (atype, btype: .u32 or .s32).
template <bool Two>
bool decode_dot(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  if (!split_modifiers(tokens, Two ? kLo | kHi : 0, &m, why)) return false;
  if (Two && !one_mode(m, kLo | kHi, tokens, why)) return false;
  if (m.type_count != 2 || !in_set(m.types[0], kInt32Types) || !in_set(m.types[1], kInt32Types)) {
    *why = std::string(tokens[0]) + " takes two types, each .u32 or .s32";
    return false;
  }
  if (!value_operands(in, 3, tokens[0], why)) return false;
  const int form = (m.types[0] == ScalarType::s32 ? 2 : 0) + (m.types[1] == ScalarType::s32 ? 1 : 0);
  Handler h;
  if constexpr (Two) {
    static constexpr Handler kLoForms[] = {&ternary<Dp2a<false, false, false>>, &ternary<Dp2a<false, true, false>>,
                                           &ternary<Dp2a<true, false, false>>, &ternary<Dp2a<true, true, false>>};
    static constexpr Handler kHiForms[] = {&ternary<Dp2a<false, false, true>>, &ternary<Dp2a<false, true, true>>,
                                           &ternary<Dp2a<true, false, true>>, &ternary<Dp2a<true, true, true>>};
    h = m.has(kHi) ? kHiForms[form] : kLoForms[form];
  } else {
    static constexpr Handler kForms[] = {&ternary<Dp4a<false, false>>, &ternary<Dp4a<false, true>>,
                                         &ternary<Dp4a<true, false>>, &ternary<Dp4a<true, true>>};
    h = kForms[form];
  }
  return set_handler(in, m, tokens[0], h, why);
}

// setp.CmpOp{.BoolOp}{.ftz}.type p[|q], a, b{, {!}c};
// set.CmpOp{.BoolOp}{.ftz}.dtype.stype d, a, b{, {!}c}.
template <bool Set>
bool decode_compare(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  if (!split_modifiers(tokens, kAnd | kOr | kXor | kFtz, &m, why, kCompareNames, kCompareCount)) return false;
  if (m.compare < 0) {
    *why = std::string(tokens[0]) + " needs a comparison operator";
    return false;
  }
  const uint32_t bool_ops = m.present & (kAnd | kOr | kXor);
  if ((bool_ops & (bool_ops - 1)) != 0) {
    *why = std::string(tokens[0]) + " takes one of .and, .or, .xor";
    return false;
  }
  if (m.type_count != (Set ? 2 : 1)) {
    *why = std::string(tokens[0]) + (Set ? " takes a destination and a source type" : " takes one type");
    return false;
  }
  const ScalarType source = m.types[Set ? 1 : 0];
  const bool packed = source == ScalarType::f16x2 || source == ScalarType::bf16x2;
  uint16_t mode = m.has(kAnd) ? kBoolAnd : m.has(kOr) ? kBoolOr : m.has(kXor) ? kBoolXor : kBoolNone;
  if (packed) mode |= kPacked;
  const int sources = 2 + (bool_ops != 0 ? 1 : 0);
  int destinations = 1;
  if (Set) {
    // The true value: all ones for integer destinations, 1.0 for floating-point ones; per
    // half for packed sources (an integer destination then gets 0xffff per half).
    const ScalarType d = m.types[0];
    const bool integer = d == ScalarType::u32 || d == ScalarType::s32;
    const bool half = d == ScalarType::f16 || d == ScalarType::f16x2;
    const bool bhalf = d == ScalarType::bf16 || d == ScalarType::bf16x2;
    const bool fits = packed ? (integer || d == ScalarType::f16x2 || d == ScalarType::bf16x2)
                             : (integer || d == ScalarType::f32 || d == ScalarType::f16 || d == ScalarType::bf16);
    if (!fits) {
      *why = "set does not write ." + std::string(type_name(d)) + " from ." + std::string(type_name(source));
      return false;
    }
    in.flags = integer ? (packed ? 0xffffu : 0xffffffffu) : half ? 0x3c00u : bhalf ? 0x3f80u : 0x3f800000u;
    mode |= kSetResult;
  } else {
    // p|q arrives as two destination operands.
    destinations = in.operand_count - sources;
    if (destinations == 2) mode |= kSecondPredicate;
    if (packed && destinations != 2) {
      *why = "setp of packed halves writes p|q";
      return false;
    }
  }
  if (destinations < 1 || destinations > 2 || in.operand_count != destinations + sources) {
    *why = std::string(tokens[0]) + " takes " + std::to_string(sources + 1) + " operands";
    return false;
  }
  for (int i = 0; i < in.operand_count; ++i) {
    const Operand::Kind kind = in.op(i).kind;
    const bool ok = i < destinations ? kind == Operand::Kind::reg
                                     : kind != Operand::Kind::none && kind != Operand::Kind::vec &&
                                           kind != Operand::Kind::addr && kind != Operand::Kind::label;
    if (!ok) {
      *why = "operand " + std::to_string(i + 1) + " of " + std::string(tokens[0]) + " has the wrong kind";
      return false;
    }
  }
  Handler h = compare_handler(source, static_cast<Compare>(m.compare), m.has(kFtz), why);
  if (h == nullptr) return false;
  in.mode = mode;
  set_handler(in, m, tokens[0], h, why);
  if (is_float(source)) in.klass = InstructionClass::floating;
  return true;
}

bool decode_selp(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  if (!typed_form(tokens, in, 0, kSelectTypes, 3, &m, &type, why)) return false;
  const uint32_t bits = bit_width(type);
  return set_handler(in, m, tokens[0],
                     bits == 16   ? &ternary<Select<uint16_t>>
                     : bits == 32 ? &ternary<Select<uint32_t>>
                                  : &ternary<Select<uint64_t>>,
                     why);
}

template <typename C>
Handler slct_handler(uint32_t bits) {
  return bits == 16   ? &ternary<Slct<uint16_t, C>>
         : bits == 32 ? &ternary<Slct<uint32_t, C>>
                      : &ternary<Slct<uint64_t, C>>;
}

// slct.dtype.s32 and slct{.ftz}.dtype.f32.
bool decode_slct(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  if (!split_modifiers(tokens, kFtz, &m, why)) return false;
  if (m.type_count != 2 || !in_set(m.types[0], kSelectTypes) ||
      (m.types[1] != ScalarType::s32 && m.types[1] != ScalarType::f32) ||
      (m.has(kFtz) && m.types[1] != ScalarType::f32)) {
    *why = "slct takes .dtype.s32 or {.ftz}.dtype.f32";
    return false;
  }
  if (!value_operands(in, 3, tokens[0], why)) return false;
  const uint32_t bits = bit_width(m.types[0]);
  Handler h = m.types[1] == ScalarType::s32 ? slct_handler<S32Sign>(bits)
              : m.has(kFtz)                 ? slct_handler<F32Sign<true>>(bits)
                                            : slct_handler<F32Sign<false>>(bits);
  return set_handler(in, m, tokens[0], h, why);
}

// mov.type d, a (a register, immediate, special register or symbol address), and the packing
// forms mov.bN d, {..} / mov.bN {..}, a.
bool decode_mov(const Tokens& tokens, Instruction& in, std::string* why) {
  Modifiers m;
  ScalarType type;
  constexpr uint32_t kMoveTypes = kSelectTypes | type_set({ScalarType::pred, ScalarType::f16, ScalarType::bf16,
                                                           ScalarType::f16x2, ScalarType::bf16x2});
  if (!split_modifiers(tokens, 0, &m, why) || !one_type(m, kMoveTypes, tokens[0], &type, why)) return false;
  if (in.operand_count != 2) {
    *why = "mov takes 2 operands";
    return false;
  }
  const uint32_t bits = bit_width(type);
  const Operand& d = in.op(0);
  const Operand& a = in.op(1);
  const bool bit_size = type == ScalarType::b16 || type == ScalarType::b32 || type == ScalarType::b64;
  if (d.kind == Operand::Kind::vec || a.kind == Operand::Kind::vec) {
    const Operand& vec = d.kind == Operand::Kind::vec ? d : a;
    const Operand& other = d.kind == Operand::Kind::vec ? a : d;
    Handler h = bit_size ? vector_move(d.kind == Operand::Kind::vec, bits, vec.vec_len) : nullptr;
    if (h == nullptr || other.kind != Operand::Kind::reg) {
      *why = "mov." + std::string(type_name(type)) + " does not take this vector form";
      return false;
    }
    for (int i = 0; d.kind != Operand::Kind::vec && i < vec.vec_len; ++i) {
      if (vec.vec_regs[i] == kSinkRegister) {
        *why = "a packed mov source has no `_` element";
        return false;
      }
    }
    return set_handler(in, m, tokens[0], h, why);
  }
  if (!value_operands(in, 1, tokens[0], why)) return false;
  Handler h = bits == 1    ? &unary<Move<1>>
              : bits == 16 ? &unary<Move<16>>
              : bits == 32 ? &unary<Move<32>>
                           : &unary<Move<64>>;
  return set_handler(in, m, tokens[0], h, why);
}

constexpr OpcodeEntry kEntries[] = {
    {"add", &decode_add_sub<Add, AddSat, Carry::add>},
    {"sub", &decode_add_sub<Sub, SubSat, Carry::sub>},
    {"addc", &decode_with_carry<Carry::add>},
    {"subc", &decode_with_carry<Carry::sub>},
    {"mul", &decode_mul},
    {"mad", &decode_mad<false>},
    {"madc", &decode_mad<true>},
    {"mul24", &decode_24<false>},
    {"mad24", &decode_24<true>},
    {"sad", &decode_typed<Sad, 3, kIntegerTypes>},
    {"div", &decode_typed<Div, 2, kIntegerTypes, true>},
    {"rem", &decode_typed<Rem, 2, kIntegerTypes>},
    {"abs", &decode_typed<Abs, 1, kSignedTypes, true>},
    {"neg", &decode_typed<Neg, 1, kSignedTypes, true>},
    {"min", &decode_min_max<Min>},
    {"max", &decode_min_max<Max>},
    {"popc", &decode_typed<Popc, 1, kBitTypes>},
    {"clz", &decode_typed<Clz, 1, kBitTypes>},
    {"bfind", &decode_bfind},
    {"brev", &decode_typed<Brev, 1, kBitTypes>},
    {"bfe", &decode_typed<Bfe, 3, kWordTypes>},
    {"bfi", &decode_typed<Bfi, 4, kBitTypes>},
    {"fns", &decode_fns},
    {"dp4a", &decode_dot<false>},
    {"dp2a", &decode_dot<true>},
    {"setp", &decode_compare<false>},
    {"set", &decode_compare<true>},
    {"selp", &decode_selp},
    {"slct", &decode_slct},
    {"mov", &decode_mov},
};

}  // namespace

OpcodeTable integer_opcodes() { return {kEntries, sizeof(kEntries) / sizeof(kEntries[0])}; }

}  // namespace emucuda::ptx
