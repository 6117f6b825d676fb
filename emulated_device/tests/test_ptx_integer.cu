// The integer, bitwise, comparison and mov instructions on the executor: each kernel runs one
// instruction through inline asm over a table of inputs, and each expected value is computed
// here from the PTX ISA's definition of the instruction.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "emucuda/control.h"
#include "float_bits.h"

namespace {

using testing_ptx::bits_of;
using testing_ptx::float_of;
using testing_ptx::half_value;

using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i64 = int64_t;

// --- kernels ----------------------------------------------------------------------------------
// One kernel per instruction form: thread i computes d[i] from a[i], b[i], c[i], e[i] (%1..%4;
// a form uses the ones it needs).
#define KZ_KERNEL(T, constraint, name, text)                                                                         \
  __global__ void name(const T* a, const T* b, const T* c, const T* e, T* d) {                                       \
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;                                                        \
    T r;                                                                                                             \
    asm volatile(text : "=" constraint(r) : constraint(a[i]), constraint(b[i]), constraint(c[i]), constraint(e[i])); \
    d[i] = r;                                                                                                        \
  }
#define KZ_U16(name, text) KZ_KERNEL(u16, "h", name, text)
#define KZ_U32(name, text) KZ_KERNEL(u32, "r", name, text)
#define KZ_U64(name, text) KZ_KERNEL(u64, "l", name, text)
// A predicate result as 0/1.
#define KZ_PRED32(name, text) KZ_U32(name, "{ .reg .pred p, q; " text " selp.u32 %0, 1, 0, p; }")

template <typename T>
using Kernel = void (*)(const T*, const T*, const T*, const T*, T*);

template <typename T>
struct Op {
  const char* name;
  Kernel<T> kernel;
  T (*expected)(T a, T b, T c, T e);
};

// Inputs of a group of cases; their length is a multiple of the warp size.
template <typename T>
struct Inputs {
  std::vector<T> a, b, c, e;
};

class Integer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("EMUCUDA_ARCH", "80", 1);
    emucuda::reset();
  }

  template <typename T>
  void check(const std::vector<Op<T>>& ops, const Inputs<T>& in) {
    const size_t n = in.a.size();
    ASSERT_EQ(n % 32, 0u);
    for (const Op<T>& op : ops) {
      SCOPED_TRACE(op.name);
      std::vector<T> d(n, T(0x5a5a5a5a5a5a5a5au));
      launch(op.kernel, in, d.data());
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      int wrong = 0;
      for (size_t i = 0; i < n && wrong < 8; ++i) {
        const T want = op.expected(in.a[i], in.b[i], in.c[i], in.e[i]);
        if (d[i] != want) ++wrong;
        EXPECT_EQ(d[i], want) << std::hex << "a=" << u64{in.a[i]} << " b=" << u64{in.b[i]} << " c=" << u64{in.c[i]}
                              << " e=" << u64{in.e[i]};
      }
    }
  }

  template <typename T>
  static void launch(Kernel<T> kernel, const Inputs<T>& in, T* d) {
    const T *a = in.a.data(), *b = in.b.data(), *c = in.c.data(), *e = in.e.data();
    void* args[] = {&a, &b, &c, &e, &d};
    const unsigned warps = static_cast<unsigned>(in.a.size() / 32);
    ASSERT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(kernel), dim3(warps), dim3(32), args, 0, nullptr),
              cudaSuccess);
  }
};

// A fixed pseudo-random sequence (64-bit LCG, high bits).
struct Random {
  u64 state;
  u64 next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 11 ^ state << 29;
  }
};

// Every pair of the edge values, then random values, up to a multiple of 32; c and e random.
template <typename T>
Inputs<T> pairs_of(const std::vector<T>& edges, u64 seed) {
  Inputs<T> in;
  for (T x : edges) {
    for (T y : edges) {
      in.a.push_back(x);
      in.b.push_back(y);
    }
  }
  Random r{seed};
  while (in.a.size() % 32 != 0 || in.a.size() < 64) {
    in.a.push_back(static_cast<T>(r.next()));
    in.b.push_back(static_cast<T>(r.next()));
  }
  for (size_t i = 0; i < in.a.size(); ++i) {
    in.c.push_back(static_cast<T>(r.next()));
    in.e.push_back(static_cast<T>(r.next()));
  }
  return in;
}

// Each of `amounts` with random a and b, repeated up to a multiple of 32 with random amounts.
template <typename T>
Inputs<T> with_amounts(const std::vector<T>& amounts, u64 seed) {
  Inputs<T> in;
  Random r{seed};
  for (size_t i = 0; i < amounts.size() || in.a.size() % 32 != 0; ++i) {
    in.a.push_back(static_cast<T>(r.next()));
    in.b.push_back(static_cast<T>(r.next()));
    in.c.push_back(i < amounts.size() ? amounts[i] : static_cast<T>(r.next() % 80));
    in.e.push_back(static_cast<T>(r.next()));
  }
  return in;
}

constexpr u32 kMin32 = 0x80000000u;

const std::vector<u32> kEdges32 = {0,           1,           2,           3,           0x7fffffffu, kMin32,
                                   0xffffffffu, 0xfffffffeu, 0x12345678u, 0x00ffffffu, 0x00800000u, 0xff800000u};

i64 s32(u32 v) { return static_cast<int32_t>(v); }
u32 clamp_s32(i64 v) { return static_cast<u32>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); }
i64 s24(u32 v) { return (v & 0x800000u) ? static_cast<i64>(v & 0xffffffu) - 0x1000000 : v & 0xffffffu; }

// --- 32-bit arithmetic --------------------------------------------------------------------------

KZ_U32(add_u32, "add.u32 %0, %1, %2;")
KZ_U32(sub_s32, "sub.s32 %0, %1, %2;")
KZ_U32(add_sat_s32, "add.sat.s32 %0, %1, %2;")
KZ_U32(sub_sat_s32, "sub.sat.s32 %0, %1, %2;")
KZ_U32(mul_lo_s32, "mul.lo.s32 %0, %1, %2;")
KZ_U32(mul_hi_u32, "mul.hi.u32 %0, %1, %2;")
KZ_U32(mul_hi_s32, "mul.hi.s32 %0, %1, %2;")
KZ_U32(mad_lo_u32, "mad.lo.u32 %0, %1, %2, %3;")
KZ_U32(mad_hi_s32, "mad.hi.s32 %0, %1, %2, %3;")
KZ_U32(mad_hi_sat_s32, "mad.hi.sat.s32 %0, %1, %2, %3;")
KZ_U32(mul24_lo_u32, "mul24.lo.u32 %0, %1, %2;")
KZ_U32(mul24_hi_u32, "mul24.hi.u32 %0, %1, %2;")
KZ_U32(mul24_lo_s32, "mul24.lo.s32 %0, %1, %2;")
KZ_U32(mul24_hi_s32, "mul24.hi.s32 %0, %1, %2;")
KZ_U32(mad24_lo_s32, "mad24.lo.s32 %0, %1, %2, %3;")
KZ_U32(mad24_hi_sat_s32, "mad24.hi.sat.s32 %0, %1, %2, %3;")
KZ_U32(sad_u32, "sad.u32 %0, %1, %2, %3;")
KZ_U32(sad_s32, "sad.s32 %0, %1, %2, %3;")
KZ_U32(div_u32, "div.u32 %0, %1, %2;")
KZ_U32(div_s32, "div.s32 %0, %1, %2;")
KZ_U32(rem_u32, "rem.u32 %0, %1, %2;")
KZ_U32(rem_s32, "rem.s32 %0, %1, %2;")
KZ_U32(abs_s32, "abs.s32 %0, %1;")
KZ_U32(neg_s32, "neg.s32 %0, %1;")
KZ_U32(min_u32, "min.u32 %0, %1, %2;")
KZ_U32(min_s32, "min.s32 %0, %1, %2;")
KZ_U32(max_u32, "max.u32 %0, %1, %2;")
KZ_U32(max_s32, "max.s32 %0, %1, %2;")
KZ_U32(min_relu_s32, "min.relu.s32 %0, %1, %2;")
KZ_U32(max_relu_s32, "max.relu.s32 %0, %1, %2;")
KZ_U32(popc_b32, "popc.b32 %0, %1;")
KZ_U32(clz_b32, "clz.b32 %0, %1;")
KZ_U32(bfind_u32, "bfind.u32 %0, %1;")
KZ_U32(bfind_s32, "bfind.s32 %0, %1;")
KZ_U32(bfind_shiftamt_u32, "bfind.shiftamt.u32 %0, %1;")
KZ_U32(bfind_shiftamt_s32, "bfind.shiftamt.s32 %0, %1;")
KZ_U32(brev_b32, "brev.b32 %0, %1;")
KZ_U32(dp4a_u32_u32, "dp4a.u32.u32 %0, %1, %2, %3;")
KZ_U32(dp4a_s32_s32, "dp4a.s32.s32 %0, %1, %2, %3;")
KZ_U32(dp4a_s32_u32, "dp4a.s32.u32 %0, %1, %2, %3;")
KZ_U32(dp2a_lo_s32_u32, "dp2a.lo.s32.u32 %0, %1, %2, %3;")
KZ_U32(dp2a_hi_u32_s32, "dp2a.hi.u32.s32 %0, %1, %2, %3;")
KZ_U32(and_b32, "and.b32 %0, %1, %2;")
KZ_U32(or_b32, "or.b32 %0, %1, %2;")
KZ_U32(xor_b32, "xor.b32 %0, %1, %2;")
KZ_U32(not_b32, "not.b32 %0, %1;")
KZ_U32(cnot_b32, "cnot.b32 %0, %1;")
KZ_U32(add_imm, "add.s32 %0, %1, -7;")
KZ_U32(mov_imm, "mov.b32 %0, -1;")

// Unsigned 64-bit arithmetic of the low 32 bits, as the ISA's wide definitions read.
i64 hi_signed(i64 product) { return product >> 32; }

u32 dot(u32 a, u32 b, u32 c, bool sa, bool sb, int pairs, int a_bits, int b_first) {
  i64 sum = c;
  for (int i = 0; i < pairs; ++i) {
    const u32 x = a >> (i * a_bits) & ((1u << a_bits) - 1), y = b >> ((b_first + i) * 8) & 0xff;
    const i64 xs = sa && (x >> (a_bits - 1)) ? static_cast<i64>(x) - (i64{1} << a_bits) : x;
    const i64 ys = sb && (y & 0x80) ? static_cast<i64>(y) - 256 : y;
    sum += xs * ys;
  }
  return static_cast<u32>(sum);
}

u32 leading_zeros(u64 v, int width) {
  int n = 0;
  for (int bit = width - 1; bit >= 0 && !(v >> bit & 1); --bit) ++n;
  return static_cast<u32>(n);
}

// bfind: the highest bit that differs from the sign (signed) or is set (unsigned).
u32 bfind(u64 v, int width, bool is_signed, bool shiftamt) {
  const bool negative = is_signed && (v >> (width - 1) & 1);
  for (int bit = width - 1; bit >= 0; --bit) {
    if ((v >> bit & 1) != (negative ? 1u : 0u)) return shiftamt ? static_cast<u32>(width - 1 - bit) : bit;
  }
  return 0xffffffffu;
}

u64 reverse_bits(u64 v, int width) {
  u64 r = 0;
  for (int bit = 0; bit < width; ++bit) r |= (v >> bit & 1) << (width - 1 - bit);
  return r;
}

TEST_F(Integer, ArithmeticOfThirtyTwoBitsFollowsTheIsa) {
  const std::vector<Op<u32>> ops = {
      {"add.u32", add_u32, [](u32 a, u32 b, u32, u32) { return a + b; }},
      {"sub.s32", sub_s32, [](u32 a, u32 b, u32, u32) { return a - b; }},
      {"add.sat.s32", add_sat_s32, [](u32 a, u32 b, u32, u32) { return clamp_s32(s32(a) + s32(b)); }},
      {"sub.sat.s32", sub_sat_s32, [](u32 a, u32 b, u32, u32) { return clamp_s32(s32(a) - s32(b)); }},
      {"mul.lo.s32", mul_lo_s32, [](u32 a, u32 b, u32, u32) { return static_cast<u32>(u64{a} * b); }},
      {"mul.hi.u32", mul_hi_u32, [](u32 a, u32 b, u32, u32) { return static_cast<u32>(u64{a} * b >> 32); }},
      {"mul.hi.s32", mul_hi_s32, [](u32 a, u32 b, u32, u32) { return static_cast<u32>(hi_signed(s32(a) * s32(b))); }},
      {"mad.lo.u32", mad_lo_u32, [](u32 a, u32 b, u32 c, u32) { return a * b + c; }},
      {"mad.hi.s32", mad_hi_s32,
       [](u32 a, u32 b, u32 c, u32) { return static_cast<u32>(hi_signed(s32(a) * s32(b))) + c; }},
      {"mad.hi.sat.s32", mad_hi_sat_s32,
       [](u32 a, u32 b, u32 c, u32) { return clamp_s32(hi_signed(s32(a) * s32(b)) + s32(c)); }},
      {"mul24.lo.u32", mul24_lo_u32,
       [](u32 a, u32 b, u32, u32) { return static_cast<u32>(u64{a & 0xffffff} * (b & 0xffffff)); }},
      {"mul24.hi.u32", mul24_hi_u32,
       [](u32 a, u32 b, u32, u32) { return static_cast<u32>(u64{a & 0xffffff} * (b & 0xffffff) >> 16); }},
      {"mul24.lo.s32", mul24_lo_s32, [](u32 a, u32 b, u32, u32) { return static_cast<u32>(s24(a) * s24(b)); }},
      {"mul24.hi.s32", mul24_hi_s32, [](u32 a, u32 b, u32, u32) { return static_cast<u32>(s24(a) * s24(b) >> 16); }},
      {"mad24.lo.s32", mad24_lo_s32, [](u32 a, u32 b, u32 c, u32) { return static_cast<u32>(s24(a) * s24(b)) + c; }},
      {"mad24.hi.sat.s32", mad24_hi_sat_s32,
       [](u32 a, u32 b, u32 c, u32) { return clamp_s32((s24(a) * s24(b) >> 16) + s32(c)); }},
      {"sad.u32", sad_u32, [](u32 a, u32 b, u32 c, u32) { return c + (a < b ? b - a : a - b); }},
      {"sad.s32", sad_s32, [](u32 a, u32 b, u32 c, u32) { return c + static_cast<u32>(std::llabs(s32(a) - s32(b))); }},
      // Division by zero: all ones and the dividend; MIN / -1 wraps to MIN, remainder 0.
      {"div.u32", div_u32, [](u32 a, u32 b, u32, u32) { return b == 0 ? 0xffffffffu : a / b; }},
      {"div.s32", div_s32,
       [](u32 a, u32 b, u32, u32) { return b == 0 ? 0xffffffffu : static_cast<u32>(s32(a) / s32(b)); }},
      {"rem.u32", rem_u32, [](u32 a, u32 b, u32, u32) { return b == 0 ? a : a % b; }},
      {"rem.s32", rem_s32, [](u32 a, u32 b, u32, u32) { return b == 0 ? a : static_cast<u32>(s32(a) % s32(b)); }},
      {"abs.s32", abs_s32, [](u32 a, u32, u32, u32) { return static_cast<u32>(std::llabs(s32(a))); }},
      {"neg.s32", neg_s32, [](u32 a, u32, u32, u32) { return static_cast<u32>(-s32(a)); }},
      {"min.u32", min_u32, [](u32 a, u32 b, u32, u32) { return a < b ? a : b; }},
      {"min.s32", min_s32, [](u32 a, u32 b, u32, u32) { return s32(a) < s32(b) ? a : b; }},
      {"max.u32", max_u32, [](u32 a, u32 b, u32, u32) { return a > b ? a : b; }},
      {"max.s32", max_s32, [](u32 a, u32 b, u32, u32) { return s32(a) > s32(b) ? a : b; }},
      {"min.relu.s32", min_relu_s32,
       [](u32 a, u32 b, u32, u32) { return s32(a) < 0 || s32(b) < 0 ? 0 : std::min(a, b); }},
      {"max.relu.s32", max_relu_s32,
       [](u32 a, u32 b, u32, u32) { return s32(a) < 0 && s32(b) < 0 ? 0
                                           : s32(a) > s32(b)        ? a
                                                                    : b; }},
      {"popc.b32", popc_b32, [](u32 a, u32, u32, u32) { return static_cast<u32>(__builtin_popcount(a)); }},
      {"clz.b32", clz_b32, [](u32 a, u32, u32, u32) { return leading_zeros(a, 32); }},
      {"bfind.u32", bfind_u32, [](u32 a, u32, u32, u32) { return bfind(a, 32, false, false); }},
      {"bfind.s32", bfind_s32, [](u32 a, u32, u32, u32) { return bfind(a, 32, true, false); }},
      {"bfind.shiftamt.u32", bfind_shiftamt_u32, [](u32 a, u32, u32, u32) { return bfind(a, 32, false, true); }},
      {"bfind.shiftamt.s32", bfind_shiftamt_s32, [](u32 a, u32, u32, u32) { return bfind(a, 32, true, true); }},
      {"brev.b32", brev_b32, [](u32 a, u32, u32, u32) { return static_cast<u32>(reverse_bits(a, 32)); }},
      {"dp4a.u32.u32", dp4a_u32_u32, [](u32 a, u32 b, u32 c, u32) { return dot(a, b, c, false, false, 4, 8, 0); }},
      {"dp4a.s32.s32", dp4a_s32_s32, [](u32 a, u32 b, u32 c, u32) { return dot(a, b, c, true, true, 4, 8, 0); }},
      {"dp4a.s32.u32", dp4a_s32_u32, [](u32 a, u32 b, u32 c, u32) { return dot(a, b, c, true, false, 4, 8, 0); }},
      {"dp2a.lo.s32.u32", dp2a_lo_s32_u32,
       [](u32 a, u32 b, u32 c, u32) { return dot(a, b, c, true, false, 2, 16, 0); }},
      {"dp2a.hi.u32.s32", dp2a_hi_u32_s32,
       [](u32 a, u32 b, u32 c, u32) { return dot(a, b, c, false, true, 2, 16, 2); }},
      {"and.b32", and_b32, [](u32 a, u32 b, u32, u32) { return a & b; }},
      {"or.b32", or_b32, [](u32 a, u32 b, u32, u32) { return a | b; }},
      {"xor.b32", xor_b32, [](u32 a, u32 b, u32, u32) { return a ^ b; }},
      {"not.b32", not_b32, [](u32 a, u32, u32, u32) { return ~a; }},
      {"cnot.b32", cnot_b32, [](u32 a, u32, u32, u32) { return a == 0 ? 1u : 0u; }},
      {"add.s32 with an immediate", add_imm, [](u32 a, u32, u32, u32) { return a - 7; }},
      {"mov.b32 of -1", mov_imm, [](u32, u32, u32, u32) { return 0xffffffffu; }},
  };
  check(ops, pairs_of(kEdges32, 1));
}

// --- bit fields -----------------------------------------------------------------------------------

KZ_U32(bfe_u32, "bfe.u32 %0, %1, %3, %4;")
KZ_U32(bfe_s32, "bfe.s32 %0, %1, %3, %4;")
KZ_U32(bfi_b32, "bfi.b32 %0, %1, %2, %3, %4;")
// pos and len are .u32: the low words of c and e.
#define KZ_FIELD64(name, op) KZ_U64(name, "{ .reg .b32 p, l; mov.b64 {p, _}, %3; mov.b64 {l, _}, %4; " op ", p, l; }")
KZ_FIELD64(bfe_u64, "bfe.u64 %0, %1")
KZ_FIELD64(bfe_s64, "bfe.s64 %0, %1")
KZ_FIELD64(bfi_b64, "bfi.b64 %0, %1, %2")

// PTX ISA bfe, bit by bit: d[i] = a[pos + i] for i < len and pos + i <= msb, else the sign.
u64 bfe(u64 a, u32 b, u32 c, int width, bool is_signed) {
  const u32 pos = b & 0xff, len = c & 0xff, msb = static_cast<u32>(width - 1);
  const u64 sbit = !is_signed || len == 0 ? 0 : a >> std::min(pos + len - 1, msb) & 1;
  u64 d = 0;
  for (u32 i = 0; i <= msb; ++i) d |= (i < len && pos + i <= msb ? a >> (pos + i) & 1 : sbit) << i;
  return d;
}
// PTX ISA bfi, bit by bit: f = b with f[pos + i] = a[i] for i < len and pos + i <= msb.
u64 bfi(u64 a, u64 b, u32 c, u32 e, int width) {
  const u32 pos = c & 0xff, len = e & 0xff;
  u64 f = b;
  for (u32 i = 0; i < len && pos + i < static_cast<u32>(width); ++i)
    f = (f & ~(u64{1} << (pos + i))) | (a >> i & 1) << (pos + i);
  return f;
}

// Every (pos, len) pair of the edge positions, with random a and b.
template <typename T>
Inputs<T> fields(u64 seed) {
  const std::vector<u32> edges = {0, 1, 7, 8, 24, 31, 32, 33, 63, 64, 65, 200, 255, 256 + 3, 0xffffff00u + 5};
  Inputs<T> in;
  Random r{seed};
  for (size_t i = 0; i < edges.size() * edges.size() || in.a.size() % 32 != 0; ++i) {
    const bool edge = i < edges.size() * edges.size();
    in.a.push_back(static_cast<T>(i % 3 == 0 ? ~T(0) >> 1 : r.next()));  // with and without the top bit
    in.b.push_back(static_cast<T>(r.next()));
    in.c.push_back(edge ? edges[i / edges.size()] : static_cast<T>(r.next() % 70));
    in.e.push_back(edge ? edges[i % edges.size()] : static_cast<T>(r.next() % 70));
  }
  return in;
}

TEST_F(Integer, BitFieldsClipAtTheMsbAndExtendTheSign) {
  check<u32>({{"bfe.u32", bfe_u32, [](u32 a, u32, u32 c, u32 e) { return static_cast<u32>(bfe(a, c, e, 32, false)); }},
              {"bfe.s32", bfe_s32, [](u32 a, u32, u32 c, u32 e) { return static_cast<u32>(bfe(a, c, e, 32, true)); }},
              {"bfi.b32", bfi_b32, [](u32 a, u32 b, u32 c, u32 e) { return static_cast<u32>(bfi(a, b, c, e, 32)); }}},
             fields<u32>(2));
  check<u64>({{"bfe.u64", bfe_u64, [](u64 a, u64, u64 c, u64 e) { return bfe(a, u32(c), u32(e), 64, false); }},
              {"bfe.s64", bfe_s64, [](u64 a, u64, u64 c, u64 e) { return bfe(a, u32(c), u32(e), 64, true); }},
              {"bfi.b64", bfi_b64, [](u64 a, u64 b, u64 c, u64 e) { return bfi(a, b, u32(c), u32(e), 64); }}},
             fields<u64>(3));
}

// --- shifts -------------------------------------------------------------------------------------

KZ_U32(shl_b32, "shl.b32 %0, %1, %3;")
KZ_U32(shr_u32, "shr.u32 %0, %1, %3;")
KZ_U32(shr_s32, "shr.s32 %0, %1, %3;")
KZ_U32(shf_l_wrap, "shf.l.wrap.b32 %0, %1, %2, %3;")
KZ_U32(shf_l_clamp, "shf.l.clamp.b32 %0, %1, %2, %3;")
KZ_U32(shf_r_wrap, "shf.r.wrap.b32 %0, %1, %2, %3;")
KZ_U32(shf_r_clamp, "shf.r.clamp.b32 %0, %1, %2, %3;")
// The amount is the low word of c (%3 >= 2^32 does not occur).
KZ_U64(shl_b64, "{ .reg .b32 n; mov.b64 {n, _}, %3; shl.b64 %0, %1, n; }")
KZ_U64(shr_s64, "{ .reg .b32 n; mov.b64 {n, _}, %3; shr.s64 %0, %1, n; }")
KZ_U64(shr_u64, "{ .reg .b32 n; mov.b64 {n, _}, %3; shr.u64 %0, %1, n; }")

// Arithmetic shift right by n (clamped to the width) of a `width`-bit signed value.
u64 sar(u64 a, u32 n, int width) {
  const bool negative = a >> (width - 1) & 1;
  for (u32 i = 0; i < n && i < static_cast<u32>(width); ++i) a = a >> 1 | (negative ? u64{1} << (width - 1) : 0);
  return a;
}

// PTX ISA shf: .l gives (b << n) | (a >> (32 - n)), .r (b << (32 - n)) | (a >> n), with
// n = min(c, 32) (.clamp) or c & 31 (.wrap); a shift by 32 moves every bit out.
u32 shift32(u64 v, int n) { return n >= 32 || n <= -32 ? 0 : static_cast<u32>(n >= 0 ? v << n : v >> -n); }
u32 shf(u32 a, u32 b, u32 c, bool left, bool clamp) {
  const int n = static_cast<int>(clamp ? std::min(c, 32u) : c & 31);
  return left ? shift32(b, n) | shift32(a, -(32 - n)) : shift32(b, 32 - n) | shift32(a, -n);
}

TEST_F(Integer, ShiftsClampTheirAmountAndShfWrapsOrClamps) {
  const std::vector<u32> amounts = {0, 1, 5, 16, 31, 32, 33, 37, 63, 64, 65, 255, 256, 0x80000000u, 0xffffffffu};
  check<u32>({{"shl.b32", shl_b32, [](u32 a, u32, u32 c, u32) { return c >= 32 ? 0 : a << c; }},
              {"shr.u32", shr_u32, [](u32 a, u32, u32 c, u32) { return c >= 32 ? 0 : a >> c; }},
              {"shr.s32", shr_s32, [](u32 a, u32, u32 c, u32) { return static_cast<u32>(sar(a, c, 32)); }},
              {"shf.l.wrap.b32", shf_l_wrap, [](u32 a, u32 b, u32 c, u32) { return shf(a, b, c, true, false); }},
              {"shf.l.clamp.b32", shf_l_clamp, [](u32 a, u32 b, u32 c, u32) { return shf(a, b, c, true, true); }},
              {"shf.r.wrap.b32", shf_r_wrap, [](u32 a, u32 b, u32 c, u32) { return shf(a, b, c, false, false); }},
              {"shf.r.clamp.b32", shf_r_clamp, [](u32 a, u32 b, u32 c, u32) { return shf(a, b, c, false, true); }}},
             with_amounts<u32>(amounts, 4));
  std::vector<u64> amounts64(amounts.begin(), amounts.end());
  check<u64>({{"shl.b64", shl_b64, [](u64 a, u64, u64 c, u64) { return c >= 64 ? 0 : a << c; }},
              {"shr.u64", shr_u64, [](u64 a, u64, u64 c, u64) { return c >= 64 ? 0 : a >> c; }},
              {"shr.s64", shr_s64, [](u64 a, u64, u64 c, u64) { return sar(a, u32(c), 64); }}},
             with_amounts<u64>(amounts64, 5));
}

// --- prmt and lop3 ------------------------------------------------------------------------------

KZ_U32(prmt_default, "prmt.b32 %0, %1, %2, %3;")
KZ_U32(prmt_f4e, "prmt.b32.f4e %0, %1, %2, %3;")
KZ_U32(prmt_b4e, "prmt.b32.b4e %0, %1, %2, %3;")
KZ_U32(prmt_rc8, "prmt.b32.rc8 %0, %1, %2, %3;")
KZ_U32(prmt_ecl, "prmt.b32.ecl %0, %1, %2, %3;")
KZ_U32(prmt_ecr, "prmt.b32.ecr %0, %1, %2, %3;")
KZ_U32(prmt_rc16, "prmt.b32.rc16 %0, %1, %2, %3;")

// The eight bytes {b, a}, byte 0 being a's lowest; result byte i is byte source(i).
template <typename Source>
u32 permute(u32 a, u32 b, Source source) {
  const u64 bytes = u64{b} << 32 | a;
  u32 d = 0;
  for (u32 i = 0; i < 4; ++i) d |= static_cast<u32>(source(i, bytes)) << (8 * i);
  return d;
}
u32 byte_of(u64 bytes, u32 n) { return bytes >> (8 * (n & 7)) & 0xff; }

TEST_F(Integer, PrmtSelectsBytesInEveryMode) {
  Inputs<u32> in;
  Random r{6};
  for (u32 i = 0; i < 128; ++i) {
    in.a.push_back(static_cast<u32>(r.next()) | 0x80008000u);  // bytes with and without the sign bit
    in.b.push_back(static_cast<u32>(r.next()) & 0x7fff7fffu);
    in.c.push_back(i < 16 ? i * 0x1111u : static_cast<u32>(r.next()));  // 0x0000 ... 0xffff, then random
    in.e.push_back(0);
  }
  check<u32>(
      {{"prmt default", prmt_default,
        [](u32 a, u32 b, u32 c, u32) {
          return permute(a, b, [c](u32 i, u64 bytes) {
            const u32 s = c >> (4 * i) & 0xf, v = byte_of(bytes, s);
            return s & 8 ? (v & 0x80 ? 0xffu : 0u) : v;
          });
        }},
       {"prmt.f4e", prmt_f4e,
        [](u32 a, u32 b, u32 c, u32) { return permute(a, b, [c](u32 i, u64 x) { return byte_of(x, (c & 3) + i); }); }},
       {"prmt.b4e", prmt_b4e,
        [](u32 a, u32 b, u32 c, u32) { return permute(a, b, [c](u32 i, u64 x) { return byte_of(x, (c & 3) - i); }); }},
       {"prmt.rc8", prmt_rc8,
        [](u32 a, u32 b, u32 c, u32) { return permute(a, b, [c](u32, u64 x) { return byte_of(x, c & 3); }); }},
       {"prmt.ecl", prmt_ecl,
        [](u32 a, u32 b, u32 c, u32) {
          return permute(a, b, [c](u32 i, u64 x) { return byte_of(x, std::max(i, c & 3)); });
        }},
       {"prmt.ecr", prmt_ecr,
        [](u32 a, u32 b, u32 c, u32) {
          return permute(a, b, [c](u32 i, u64 x) { return byte_of(x, std::min(i, c & 3)); });
        }},
       {"prmt.rc16", prmt_rc16,
        [](u32 a, u32 b, u32 c, u32) {
          return permute(a, b, [c](u32 i, u64 x) { return byte_of(x, 2 * (c & 1) + (i & 1)); });
        }}},
      in);
}

// One kernel per immLut (the LUT is an immediate); lane 0 gets 0xf0, 0xcc, 0xaa in every byte.
template <int Lut>
__global__ void lop3_kernel(const u32* a, const u32* b, const u32* c, u32* d) {
  const unsigned i = threadIdx.x;
  asm volatile("lop3.b32 %0, %1, %2, %3, %4;" : "=r"(d[i]) : "r"(a[i]), "r"(b[i]), "r"(c[i]), "n"(Lut));
}
using Lop3Kernel = void (*)(const u32*, const u32*, const u32*, u32*);
template <int... Luts>
std::vector<Lop3Kernel> lop3_kernels(std::integer_sequence<int, Luts...>) {
  return {&lop3_kernel<Luts>...};
}

TEST_F(Integer, Lop3AppliesEachOfTheTwoHundredFiftySixTruthTables) {
  const std::vector<Lop3Kernel> kernels = lop3_kernels(std::make_integer_sequence<int, 256>{});
  std::vector<u32> a(32), b(32), c(32);
  Random r{7};
  for (int i = 0; i < 32; ++i)
    a[i] = static_cast<u32>(r.next()), b[i] = static_cast<u32>(r.next()), c[i] = static_cast<u32>(r.next());
  a[0] = 0xf0f0f0f0u, b[0] = 0xccccccccu, c[0] = 0xaaaaaaaau;
  for (u32 lut = 0; lut < 256; ++lut) {
    SCOPED_TRACE("immLut " + std::to_string(lut));
    std::vector<u32> d(32, 0x5a5a5a5au);
    kernels[lut]<<<1, 32>>>(a.data(), b.data(), c.data(), d.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(d[0], lut * 0x01010101u);  // every byte of the result is the LUT itself
    for (int i = 1; i < 32; ++i) {
      u32 want = 0;
      for (u32 bit = 0; bit < 32; ++bit) {
        const u32 index = (a[i] >> bit & 1) << 2 | (b[i] >> bit & 1) << 1 | (c[i] >> bit & 1);
        want |= (lut >> index & 1) << bit;
      }
      EXPECT_EQ(d[i], want) << "lane " << i;
    }
  }
}

// --- 64-bit and 16-bit forms ----------------------------------------------------------------------

KZ_U64(add_s64, "add.s64 %0, %1, %2;")
KZ_U64(sub_u64, "sub.u64 %0, %1, %2;")
KZ_U64(mul_lo_u64, "mul.lo.u64 %0, %1, %2;")
KZ_U64(mul_hi_u64, "mul.hi.u64 %0, %1, %2;")
KZ_U64(mul_hi_s64, "mul.hi.s64 %0, %1, %2;")
KZ_U64(mad_lo_s64, "mad.lo.s64 %0, %1, %2, %3;")
KZ_U64(div_s64, "div.s64 %0, %1, %2;")
KZ_U64(rem_u64, "rem.u64 %0, %1, %2;")
KZ_U64(min_s64, "min.s64 %0, %1, %2;")
KZ_U64(max_u64, "max.u64 %0, %1, %2;")
// A .u32 result widened by packing it with a zero word.
#define KZ_COUNT64(name, op) KZ_U64(name, "{ .reg .b32 n, z; mov.b32 z, 0; " op " n, %1; mov.b64 %0, {n, z}; }")
KZ_COUNT64(popc_b64, "popc.b64")
KZ_COUNT64(clz_b64, "clz.b64")
KZ_COUNT64(bfind_s64, "bfind.s64")
KZ_COUNT64(bfind_shiftamt_u64, "bfind.shiftamt.u64")
KZ_U64(brev_b64, "brev.b64 %0, %1;")
KZ_U64(xor_b64, "xor.b64 %0, %1, %2;")
KZ_U64(cnot_b64, "cnot.b64 %0, %1;")
KZ_U64(mul_wide_u32, "{ .reg .b32 x, y, t; mov.b64 {x, t}, %1; mov.b64 {y, t}, %2; mul.wide.u32 %0, x, y; }")
KZ_U64(mul_wide_s32, "{ .reg .b32 x, y, t; mov.b64 {x, t}, %1; mov.b64 {y, t}, %2; mul.wide.s32 %0, x, y; }")
KZ_U64(mad_wide_s32, "{ .reg .b32 x, y, t; mov.b64 {x, t}, %1; mov.b64 {y, t}, %2; mad.wide.s32 %0, x, y, %3; }")
KZ_U64(setp_lt_s64, "{ .reg .pred p; setp.lt.s64 p, %1, %2; selp.u64 %0, 1, 0, p; }")
KZ_U64(setp_hs_u64, "{ .reg .pred p; setp.hs.u64 p, %1, %2; selp.b64 %0, %1, %2, p; }")

constexpr u64 kMin64 = u64{1} << 63;
i64 sv(u64 v) { return static_cast<i64>(v); }
using i128 = __int128;
using u128 = unsigned __int128;

TEST_F(Integer, SixtyFourBitFormsUseTheFullWidth) {
  const std::vector<u64> edges = {0,
                                  1,
                                  2,
                                  0x7fffffffffffffffu,
                                  kMin64,
                                  ~u64{0},
                                  ~u64{1},
                                  0xffffffffu,
                                  0x100000000u,
                                  0x80000000u,
                                  0x0123456789abcdefu};
  check<u64>(
      {{"add.s64", add_s64, [](u64 a, u64 b, u64, u64) { return a + b; }},
       {"sub.u64", sub_u64, [](u64 a, u64 b, u64, u64) { return a - b; }},
       {"mul.lo.u64", mul_lo_u64, [](u64 a, u64 b, u64, u64) { return a * b; }},
       {"mul.hi.u64", mul_hi_u64, [](u64 a, u64 b, u64, u64) { return static_cast<u64>(u128{a} * b >> 64); }},
       {"mul.hi.s64", mul_hi_s64, [](u64 a, u64 b, u64, u64) { return static_cast<u64>(i128{sv(a)} * sv(b) >> 64); }},
       {"mad.lo.s64", mad_lo_s64, [](u64 a, u64 b, u64 c, u64) { return a * b + c; }},
       {"div.s64", div_s64,
        [](u64 a, u64 b, u64, u64) { return b == 0                        ? ~u64{0}
                                            : a == kMin64 && b == ~u64{0} ? a
                                                                          : u64(sv(a) / sv(b)); }},
       {"rem.u64", rem_u64, [](u64 a, u64 b, u64, u64) { return b == 0 ? a : a % b; }},
       {"min.s64", min_s64, [](u64 a, u64 b, u64, u64) { return sv(a) < sv(b) ? a : b; }},
       {"max.u64", max_u64, [](u64 a, u64 b, u64, u64) { return a > b ? a : b; }},
       {"popc.b64", popc_b64, [](u64 a, u64, u64, u64) { return u64(__builtin_popcountll(a)); }},
       {"clz.b64", clz_b64, [](u64 a, u64, u64, u64) { return u64{leading_zeros(a, 64)}; }},
       {"bfind.s64", bfind_s64, [](u64 a, u64, u64, u64) { return u64{bfind(a, 64, true, false)}; }},
       {"bfind.shiftamt.u64", bfind_shiftamt_u64, [](u64 a, u64, u64, u64) { return u64{bfind(a, 64, false, true)}; }},
       {"brev.b64", brev_b64, [](u64 a, u64, u64, u64) { return reverse_bits(a, 64); }},
       {"xor.b64", xor_b64, [](u64 a, u64 b, u64, u64) { return a ^ b; }},
       {"cnot.b64", cnot_b64, [](u64 a, u64, u64, u64) { return u64{a == 0}; }},
       {"mul.wide.u32", mul_wide_u32, [](u64 a, u64 b, u64, u64) { return u64{u32(a)} * u32(b); }},
       {"mul.wide.s32", mul_wide_s32, [](u64 a, u64 b, u64, u64) { return u64(s32(u32(a)) * s32(u32(b))); }},
       {"mad.wide.s32", mad_wide_s32, [](u64 a, u64 b, u64 c, u64) { return u64(s32(u32(a)) * s32(u32(b))) + c; }},
       {"setp.lt.s64", setp_lt_s64, [](u64 a, u64 b, u64, u64) { return u64{sv(a) < sv(b)}; }},
       {"setp.hs.u64 then selp.b64", setp_hs_u64, [](u64 a, u64 b, u64, u64) { return a >= b ? a : b; }}},
      pairs_of(edges, 8));
}

KZ_U16(add_u16, "add.u16 %0, %1, %2;")
KZ_U16(mul_lo_s16, "mul.lo.s16 %0, %1, %2;")
KZ_U16(mul_hi_s16, "mul.hi.s16 %0, %1, %2;")
KZ_U16(mul_hi_u16, "mul.hi.u16 %0, %1, %2;")
KZ_U16(div_s16, "div.s16 %0, %1, %2;")
KZ_U16(rem_s16, "rem.s16 %0, %1, %2;")
KZ_U16(min_s16, "min.s16 %0, %1, %2;")
KZ_U16(max_u16, "max.u16 %0, %1, %2;")
KZ_U16(abs_s16, "abs.s16 %0, %1;")
KZ_U16(neg_s16, "neg.s16 %0, %1;")
// The amount is b zero-extended to 32 bits.
KZ_U16(shr_s16, "{ .reg .b16 z; .reg .b32 n; mov.b16 z, 0; mov.b32 n, {%2, z}; shr.s16 %0, %1, n; }")
KZ_U16(shl_b16, "{ .reg .b16 z; .reg .b32 n; mov.b16 z, 0; mov.b32 n, {%2, z}; shl.b16 %0, %1, n; }")
KZ_U16(not_b16, "not.b16 %0, %1;")
KZ_U16(setp_gt_s16, "{ .reg .pred p; setp.gt.s16 p, %1, %2; selp.u16 %0, 1, 0, p; }")
KZ_U16(setp_gt_u16, "{ .reg .pred p; setp.gt.u16 p, %1, %2; selp.u16 %0, 1, 0, p; }")
KZ_U16(mul_wide_s16, "{ .reg .b32 w; mul.wide.s16 w, %1, %2; mov.b32 {_, %0}, w; }")

i64 s16(u16 v) { return static_cast<int16_t>(v); }

TEST_F(Integer, SixteenBitFormsWrapAndCompareInSixteenBits) {
  const std::vector<u16> edges = {0, 1, 2, 0x7fff, 0x8000, 0xffff, 0xfffe, 0x1234, 0x00ff, 0xff00, 17};
  check<u16>({{"add.u16", add_u16, [](u16 a, u16 b, u16, u16) { return u16(a + b); }},
              {"mul.lo.s16", mul_lo_s16, [](u16 a, u16 b, u16, u16) { return u16(s16(a) * s16(b)); }},
              {"mul.hi.s16", mul_hi_s16, [](u16 a, u16 b, u16, u16) { return u16(s16(a) * s16(b) >> 16); }},
              {"mul.hi.u16", mul_hi_u16, [](u16 a, u16 b, u16, u16) { return u16(u32{a} * b >> 16); }},
              {"div.s16", div_s16, [](u16 a, u16 b, u16, u16) { return b == 0 ? u16(0xffff) : u16(s16(a) / s16(b)); }},
              {"rem.s16", rem_s16, [](u16 a, u16 b, u16, u16) { return b == 0 ? a : u16(s16(a) % s16(b)); }},
              {"min.s16", min_s16, [](u16 a, u16 b, u16, u16) { return s16(a) < s16(b) ? a : b; }},
              {"max.u16", max_u16, [](u16 a, u16 b, u16, u16) { return a > b ? a : b; }},
              {"abs.s16", abs_s16, [](u16 a, u16, u16, u16) { return u16(std::llabs(s16(a))); }},
              {"neg.s16", neg_s16, [](u16 a, u16, u16, u16) { return u16(-s16(a)); }},
              {"shr.s16", shr_s16, [](u16 a, u16 b, u16, u16) { return u16(sar(a, b, 16)); }},
              {"shl.b16", shl_b16, [](u16 a, u16 b, u16, u16) { return b >= 16 ? u16(0) : u16(a << b); }},
              {"not.b16", not_b16, [](u16 a, u16, u16, u16) { return u16(~a); }},
              {"setp.gt.s16", setp_gt_s16, [](u16 a, u16 b, u16, u16) { return u16(s16(a) > s16(b)); }},
              {"setp.gt.u16", setp_gt_u16, [](u16 a, u16 b, u16, u16) { return u16(a > b); }},
              {"mul.wide.s16 (high half)", mul_wide_s16,
               [](u16 a, u16 b, u16, u16) { return u16(u32(s16(a) * s16(b)) >> 16); }}},
             pairs_of(edges, 9));
}

// --- extended precision ---------------------------------------------------------------------------

// 128-bit sum, difference and product of 64-bit halves, through the carry flag.
__global__ void extended(const u64* x, const u64* y, u64* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const u64 a = x[i], b = y[i];
  u32 s[5], t[5], p[4];
  asm volatile(
      "{ .reg .b32 a0, a1, b0, b1; mov.b64 {a0, a1}, %10; mov.b64 {b0, b1}, %11;"
      " add.cc.u32 %0, a0, b0; addc.cc.u32 %1, a1, b1; addc.cc.u32 %2, a1, 0; addc.cc.u32 %3, 0, 0;"
      " addc.u32 %4, 0, 0;"
      " sub.cc.u32 %5, a0, b0; subc.cc.u32 %6, a1, b1; subc.cc.u32 %7, 0, 0; subc.u32 %8, 0, 0; }"
      : "=r"(s[0]), "=r"(s[1]), "=r"(s[2]), "=r"(s[3]), "=r"(s[4]), "=r"(t[0]), "=r"(t[1]), "=r"(t[2]), "=r"(t[3])
      : "r"(0u), "l"(a), "l"(b));
  asm volatile(
      "{ .reg .b32 a0, a1, b0, b1; mov.b64 {a0, a1}, %4; mov.b64 {b0, b1}, %5;"
      " mul.lo.u32 %0, a0, b0; mul.hi.u32 %1, a0, b0;"
      " mad.lo.cc.u32 %1, a0, b1, %1; madc.hi.u32 %2, a0, b1, 0;"
      " mad.lo.cc.u32 %1, a1, b0, %1; madc.hi.cc.u32 %2, a1, b0, %2; addc.u32 %3, 0, 0;"
      " mad.lo.cc.u32 %2, a1, b1, %2; madc.hi.u32 %3, a1, b1, %3; }"
      : "=r"(p[0]), "=r"(p[1]), "=r"(p[2]), "=r"(p[3])
      : "l"(a), "l"(b));
  u64 wide_sum, wide_carry;
  asm volatile("add.cc.u64 %0, %2, %3; addc.u64 %1, 0, 0;" : "=l"(wide_sum), "=l"(wide_carry) : "l"(a), "l"(b));
  u64* o = out + 10 * i;
  o[0] = u64{s[1]} << 32 | s[0];
  o[1] = s[2];  // a1 plus the carry out of the high word
  o[2] = s[3];  // the carry out of that, then 0
  o[3] = s[4];
  o[4] = u64{t[1]} << 32 | t[0];
  o[5] = u64{t[3]} << 32 | t[2];  // the borrow propagated: all ones when a < b
  o[6] = u64{p[1]} << 32 | p[0];
  o[7] = u64{p[3]} << 32 | p[2];
  o[8] = wide_sum;
  o[9] = wide_carry;
}

TEST_F(Integer, CarryFlagChainsAddSubtractAndMultiplyPerLane) {
  const std::vector<u64> edges = {0, 1, 0xffffffffu, 0x100000000u, ~u64{0}, kMin64, 0xfffffffe00000001u};
  Inputs<u64> in = pairs_of(edges, 10);
  const size_t n = in.a.size();
  std::vector<u64> out(10 * n, 0x5a5a5a5a5a5a5a5au);
  extended<<<static_cast<unsigned>(n / 32), 32>>>(in.a.data(), in.b.data(), out.data());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (size_t i = 0; i < n; ++i) {
    const u64 a = in.a[i], b = in.b[i];
    SCOPED_TRACE(testing::Message() << std::hex << "a=" << a << " b=" << b);
    const u64* o = &out[10 * i];
    const u128 sum = u128{a} + b;
    const u64 high = (a >> 32) + static_cast<u64>(sum >> 64);  // a1 + carry, 33 bits
    EXPECT_EQ(o[0], static_cast<u64>(sum));
    EXPECT_EQ(o[1], static_cast<u32>(high));
    EXPECT_EQ(o[2], high >> 32);
    EXPECT_EQ(o[3], 0u);
    EXPECT_EQ(o[4], a - b);
    EXPECT_EQ(o[5], a < b ? ~u64{0} : 0);
    const u128 product = u128{a} * b;
    EXPECT_EQ(o[6], static_cast<u64>(product));
    EXPECT_EQ(o[7], static_cast<u64>(product >> 64));
    EXPECT_EQ(o[8], a + b);
    EXPECT_EQ(o[9], static_cast<u64>(sum >> 64));
  }
}

// --- comparisons and selection ------------------------------------------------------------------

KZ_PRED32(setp_eq_s32, "setp.eq.s32 p, %1, %2;")
KZ_PRED32(setp_ne_b32, "setp.ne.b32 p, %1, %2;")
KZ_PRED32(setp_lt_s32, "setp.lt.s32 p, %1, %2;")
KZ_PRED32(setp_le_s32, "setp.le.s32 p, %1, %2;")
KZ_PRED32(setp_gt_s32, "setp.gt.s32 p, %1, %2;")
KZ_PRED32(setp_ge_s32, "setp.ge.s32 p, %1, %2;")
KZ_PRED32(setp_lt_u32, "setp.lt.u32 p, %1, %2;")
KZ_PRED32(setp_lo_u32, "setp.lo.u32 p, %1, %2;")
KZ_PRED32(setp_ls_u32, "setp.ls.u32 p, %1, %2;")
KZ_PRED32(setp_hi_u32, "setp.hi.u32 p, %1, %2;")
KZ_PRED32(setp_hs_u32, "setp.hs.u32 p, %1, %2;")
KZ_PRED32(setp_lt_imm, "setp.lt.s32 p, %1, -5;")
// p|q and the BoolOps, with c (%3 != 0) negated or not; the result is p + 2q.
KZ_U32(setp_pq, "{ .reg .pred p, q; setp.gt.s32 p|q, %1, %2; selp.u32 %0, 1, 0, p; @q add.u32 %0, %0, 2; }")
KZ_U32(setp_and,
       "{ .reg .pred c, p, q; setp.ne.u32 c, %3, 0; setp.lt.and.s32 p|q, %1, %2, c; selp.u32 %0, 1, 0, p; @q add.u32 "
       "%0, %0, 2; }")
KZ_U32(setp_or_not,
       "{ .reg .pred c, p, q; setp.ne.u32 c, %3, 0; setp.lt.or.u32 p|q, %1, %2, !c; selp.u32 %0, 1, 0, p; @q add.u32 "
       "%0, %0, 2; }")
KZ_U32(setp_xor, "{ .reg .pred c, p; setp.ne.u32 c, %3, 0; setp.eq.xor.s32 p, %1, %2, c; selp.u32 %0, 1, 0, p; }")
KZ_U32(logic_pred,
       "{ .reg .pred p, q, r, s, t; setp.ne.u32 p, %1, 0; setp.ne.u32 q, %2, 0; and.pred r, p, q;"
       " or.pred s, p, q; xor.pred t, r, s; not.pred p, p; selp.u32 %0, 1, 0, r; @s add.u32 %0, %0, 2;"
       " @t add.u32 %0, %0, 4; @p add.u32 %0, %0, 8; }")
KZ_U32(selp_b32, "{ .reg .pred p; setp.ne.u32 p, %3, 0; selp.b32 %0, %1, %2, p; }")
KZ_U32(selp_imm, "{ .reg .pred p; setp.ne.u32 p, %3, 0; selp.b32 %0, -1, 7, !p; }")
KZ_U32(slct_s32, "slct.b32.s32 %0, %1, %2, %3;")
KZ_U32(slct_f32, "slct.u32.f32 %0, %1, %2, %3;")
KZ_U32(slct_ftz_f32, "slct.ftz.u32.f32 %0, %1, %2, %3;")
KZ_U32(set_lt_u32_s32, "set.lt.u32.s32 %0, %1, %2;")
KZ_U32(set_hi_f32_u32, "set.hi.f32.u32 %0, %1, %2;")

TEST_F(Integer, IntegerComparisonsAndSelectionsFollowTheOperandTypes) {
  const std::vector<Op<u32>> ops = {
      {"setp.eq.s32", setp_eq_s32, [](u32 a, u32 b, u32, u32) { return u32{a == b}; }},
      {"setp.ne.b32", setp_ne_b32, [](u32 a, u32 b, u32, u32) { return u32{a != b}; }},
      {"setp.lt.s32", setp_lt_s32, [](u32 a, u32 b, u32, u32) { return u32{s32(a) < s32(b)}; }},
      {"setp.le.s32", setp_le_s32, [](u32 a, u32 b, u32, u32) { return u32{s32(a) <= s32(b)}; }},
      {"setp.gt.s32", setp_gt_s32, [](u32 a, u32 b, u32, u32) { return u32{s32(a) > s32(b)}; }},
      {"setp.ge.s32", setp_ge_s32, [](u32 a, u32 b, u32, u32) { return u32{s32(a) >= s32(b)}; }},
      {"setp.lt.u32", setp_lt_u32, [](u32 a, u32 b, u32, u32) { return u32{a < b}; }},
      {"setp.lo.u32", setp_lo_u32, [](u32 a, u32 b, u32, u32) { return u32{a < b}; }},
      {"setp.ls.u32", setp_ls_u32, [](u32 a, u32 b, u32, u32) { return u32{a <= b}; }},
      {"setp.hi.u32", setp_hi_u32, [](u32 a, u32 b, u32, u32) { return u32{a > b}; }},
      {"setp.hs.u32", setp_hs_u32, [](u32 a, u32 b, u32, u32) { return u32{a >= b}; }},
      {"setp.lt.s32 with an immediate", setp_lt_imm, [](u32 a, u32, u32, u32) { return u32{s32(a) < -5}; }},
      {"selp.b32", selp_b32, [](u32 a, u32 b, u32 c, u32) { return c != 0 ? a : b; }},
      {"selp.b32 of immediates on !p", selp_imm, [](u32, u32, u32 c, u32) { return c != 0 ? 7u : 0xffffffffu; }},
      {"slct.b32.s32", slct_s32, [](u32 a, u32 b, u32 c, u32) { return s32(c) >= 0 ? a : b; }},
      {"set.lt.u32.s32", set_lt_u32_s32, [](u32 a, u32 b, u32, u32) { return s32(a) < s32(b) ? 0xffffffffu : 0u; }},
      {"set.hi.f32.u32", set_hi_f32_u32, [](u32 a, u32 b, u32, u32) { return a > b ? 0x3f800000u : 0u; }},
      // p + 2q: q is the complement of the test, each combined with c by the BoolOp.
      {"setp.gt.s32 p|q", setp_pq, [](u32 a, u32 b, u32, u32) { return s32(a) > s32(b) ? 1u : 2u; }},
      {"setp.lt.and.s32 p|q", setp_and,
       [](u32 a, u32 b, u32 c, u32) {
         const bool t = s32(a) < s32(b), k = c != 0;
         return u32{t && k} + 2 * u32{!t && k};
       }},
      {"setp.lt.or.u32 p|q with !c", setp_or_not,
       [](u32 a, u32 b, u32 c, u32) {
         const bool t = a < b, k = c == 0;
         return u32{t || k} + 2 * u32{!t || k};
       }},
      {"setp.eq.xor.s32", setp_xor, [](u32 a, u32 b, u32 c, u32) { return u32{(a == b) != (c != 0)}; }},
      {"and/or/xor/not.pred", logic_pred,
       [](u32 a, u32 b, u32, u32) {
         const bool p = a != 0, q = b != 0;
         return u32{p && q} + 2 * u32{p || q} + 4 * u32{(p && q) != (p || q)} + 8 * u32{!p};
       }},
  };
  Inputs<u32> in = pairs_of(kEdges32, 11);
  for (size_t i = 0; i < in.c.size(); ++i) in.c[i] = i % 3 == 0 ? 0 : in.c[i];  // c both zero and not
  check(ops, in);
}

// Float operands: every pair of special values, with the unordered cases NaN brings.
const std::vector<u32> kFloats = {0x7fc00000u,
                                  0xffc00001u,
                                  bits_of(INFINITY),
                                  bits_of(-INFINITY),
                                  0u,
                                  0x80000000u,
                                  bits_of(1.0f),
                                  bits_of(-1.0f),
                                  1u /* smallest subnormal */,
                                  0x80000001u,
                                  bits_of(1.5f),
                                  bits_of(std::numeric_limits<float>::max())};

// The compare operators of the ISA's floating-point table, from their definitions.
struct FloatCompare {
  const char* name;
  bool (*test)(double x, double y);
};
bool unordered(double x, double y) { return std::isnan(x) || std::isnan(y); }
const FloatCompare kFloatCompares[] = {
    {"eq", [](double x, double y) { return !unordered(x, y) && x == y; }},
    {"ne", [](double x, double y) { return !unordered(x, y) && x != y; }},
    {"lt", [](double x, double y) { return !unordered(x, y) && x < y; }},
    {"le", [](double x, double y) { return !unordered(x, y) && x <= y; }},
    {"gt", [](double x, double y) { return !unordered(x, y) && x > y; }},
    {"ge", [](double x, double y) { return !unordered(x, y) && x >= y; }},
    {"equ", [](double x, double y) { return unordered(x, y) || x == y; }},
    {"neu", [](double x, double y) { return unordered(x, y) || x != y; }},
    {"ltu", [](double x, double y) { return unordered(x, y) || x < y; }},
    {"leu", [](double x, double y) { return unordered(x, y) || x <= y; }},
    {"gtu", [](double x, double y) { return unordered(x, y) || x > y; }},
    {"geu", [](double x, double y) { return unordered(x, y) || x >= y; }},
    {"num", [](double x, double y) { return !unordered(x, y); }},
    {"nan", [](double x, double y) { return unordered(x, y); }},
};

// setp.<op>.f32, setp.<op>.ftz.f32, setp.<op>.f64 and setp.<op>.f16 / .f16x2 in one kernel each.
#define KZ_FLOAT_COMPARES(op)                                                                                      \
  KZ_PRED32(setp_##op##_f32, "setp." #op ".f32 p, %1, %2;")                                                        \
  KZ_PRED32(setp_##op##_ftz_f32, "setp." #op ".ftz.f32 p, %1, %2;")                                                \
  KZ_U64(setp_##op##_f64, "{ .reg .pred p; setp." #op ".f64 p, %1, %2; selp.u64 %0, 1, 0, p; }")                   \
  KZ_U32(setp_##op##_f16x2, "{ .reg .pred p, q; .reg .b16 a, b, t; setp." #op                                      \
                            ".f16x2 p|q, %1, %2;"                                                                  \
                            " mov.b32 {a, t}, %1; mov.b32 {b, t}, %2; selp.u32 %0, 1, 0, p; @q add.u32 %0, %0, 2;" \
                            " setp." #op ".f16 p, a, b; @p add.u32 %0, %0, 4; }")
KZ_FLOAT_COMPARES(eq)
KZ_FLOAT_COMPARES(ne)
KZ_FLOAT_COMPARES(lt)
KZ_FLOAT_COMPARES(le)
KZ_FLOAT_COMPARES(gt)
KZ_FLOAT_COMPARES(ge)
KZ_FLOAT_COMPARES(equ)
KZ_FLOAT_COMPARES(neu)
KZ_FLOAT_COMPARES(ltu)
KZ_FLOAT_COMPARES(leu)
KZ_FLOAT_COMPARES(gtu)
KZ_FLOAT_COMPARES(geu)
KZ_FLOAT_COMPARES(num)
KZ_FLOAT_COMPARES(nan)

struct FloatKernels {
  Kernel<u32> f32, ftz_f32, f16x2;
  Kernel<u64> f64;
};
#define KZ_FLOAT_KERNELS(op) \
  { setp_##op##_f32, setp_##op##_ftz_f32, setp_##op##_f16x2, setp_##op##_f64 }
const FloatKernels kFloatKernels[] = {
    KZ_FLOAT_KERNELS(eq),  KZ_FLOAT_KERNELS(ne),  KZ_FLOAT_KERNELS(lt),  KZ_FLOAT_KERNELS(le),  KZ_FLOAT_KERNELS(gt),
    KZ_FLOAT_KERNELS(ge),  KZ_FLOAT_KERNELS(equ), KZ_FLOAT_KERNELS(neu), KZ_FLOAT_KERNELS(ltu), KZ_FLOAT_KERNELS(leu),
    KZ_FLOAT_KERNELS(gtu), KZ_FLOAT_KERNELS(geu), KZ_FLOAT_KERNELS(num), KZ_FLOAT_KERNELS(nan),
};

double flushed(float f) { return std::fpclassify(f) == FP_SUBNORMAL ? 0.0 : f; }

TEST_F(Integer, FloatComparisonsAreOrderedOrUnorderedAsNamed) {
  Inputs<u32> in = pairs_of(kFloats, 12);
  Inputs<u64> in64;
  // f16 halves: NaN, infinities, zeros, a subnormal and normal values, paired low with high.
  const std::vector<u16> halves = {0x7e00, 0xfc00, 0x7c00, 0x0000, 0x8000, 0x0001, 0x3c00, 0xbc00, 0x3e00, 0x7bff};
  for (size_t i = 0; i < in.a.size(); ++i) {
    in64.a.push_back(bits_of(double{float_of(in.a[i])}));
    in64.b.push_back(bits_of(double{float_of(in.b[i])}));
    in64.c.push_back(0);
    in64.e.push_back(0);
    in.c[i] = halves[i % halves.size()] | u32{halves[i / halves.size() % halves.size()]} << 16;
    in.e[i] = halves[(i / 3) % halves.size()] | u32{halves[(i * 7) % halves.size()]} << 16;
  }
  for (size_t k = 0; k < std::size(kFloatCompares); ++k) {
    const FloatCompare& cmp = kFloatCompares[k];
    SCOPED_TRACE(cmp.name);
    std::vector<u32> d(in.a.size()), ftz(in.a.size()), packed(in.a.size());
    std::vector<u64> d64(in.a.size());
    launch(kFloatKernels[k].f32, in, d.data());
    launch(kFloatKernels[k].ftz_f32, in, ftz.data());
    launch(kFloatKernels[k].f64, in64, d64.data());
    // f16x2 compares the halves of c and e.
    Inputs<u32> halves_in{in.c, in.e, in.c, in.e};
    launch(kFloatKernels[k].f16x2, halves_in, packed.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (size_t i = 0; i < in.a.size(); ++i) {
      const float x = float_of(in.a[i]), y = float_of(in.b[i]);
      SCOPED_TRACE(testing::Message() << x << " vs " << y);
      EXPECT_EQ(d[i], u32{cmp.test(x, y)});
      EXPECT_EQ(ftz[i], u32{cmp.test(flushed(x), flushed(y))});
      EXPECT_EQ(d64[i], u64{cmp.test(x, y)});
      const u32 c = in.c[i], e = in.e[i];
      const bool lo = cmp.test(half_value(u16(c)), half_value(u16(e)));
      const bool hi = cmp.test(half_value(u16(c >> 16)), half_value(u16(e >> 16)));
      EXPECT_EQ(packed[i], u32{lo} + 2 * u32{hi} + 4 * u32{lo}) << std::hex << c << " vs " << e;
    }
  }
}

TEST_F(Integer, SlctTestsTheSignOfAFloat) {
  Inputs<u32> in = pairs_of(kFloats, 13);
  in.c = in.b;  // c from the special values too: NaN selects b, -0 counts as >= 0
  check<u32>(
      {{"slct.u32.f32", slct_f32, [](u32 a, u32 b, u32 c, u32) { return float_of(c) >= 0.0f ? a : b; }},
       {"slct.ftz.u32.f32", slct_ftz_f32, [](u32 a, u32 b, u32 c, u32) { return flushed(float_of(c)) >= 0.0 ? a : b; }}},
      in);
}

// Packed halves: set writes 1.0 or all ones per half; bf16 compares need sm_90 (the test
// runs that image).
KZ_U32(set_lt_f16x2, "set.lt.f16x2.f16x2 %0, %1, %2;")
KZ_U32(set_equ_u32_f16x2, "set.equ.u32.f16x2 %0, %1, %2;")
KZ_U32(set_gt_bf16x2, "set.gt.bf16x2.bf16x2 %0, %1, %2;")
__global__ void bf16_compares(const u32* a, const u32* b, const u32*, const u32*, u32* d) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  u32 r = 0;
#if __CUDA_ARCH__ >= 900
  asm volatile(
      "{ .reg .pred p, q; .reg .b16 x, y, t; setp.ltu.bf16x2 p|q, %1, %2; selp.u32 %0, 1, 0, p; @q add.u32 %0, %0, 2;"
      " mov.b32 {x, t}, %1; mov.b32 {y, t}, %2; setp.ge.bf16 p, x, y; @p add.u32 %0, %0, 4; }"
      : "=r"(r)
      : "r"(a[i]), "r"(b[i]));
#else
  r = 0xdeadu;
#endif
  d[i] = r;
}

double bf16_value(u16 h) { return float_of(u32{h} << 16); }

TEST_F(Integer, PackedHalfComparisonsWorkPerHalf) {
  setenv("EMUCUDA_ARCH", "90", 1);
  emucuda::reset();
  const std::vector<u16> halves = {0x7e00, 0xfc00, 0x7c00, 0x0000, 0x8000, 0x0001,
                                   0x3c00, 0xbc00, 0x3e00, 0x7f80, 0x3f80};
  std::vector<u32> words;
  for (size_t i = 0; i < halves.size(); ++i)
    words.push_back(halves[i] | u32{halves[(i * 3 + 1) % halves.size()]} << 16);
  check<u32>({{"set.lt.f16x2.f16x2", set_lt_f16x2,
               [](u32 a, u32 b, u32, u32) {
                 return (half_value(u16(a)) < half_value(u16(b)) ? 0x3c00u : 0u) |
                        (half_value(u16(a >> 16)) < half_value(u16(b >> 16)) ? 0x3c000000u : 0u);
               }},
              {"set.equ.u32.f16x2", set_equ_u32_f16x2,
               [](u32 a, u32 b, u32, u32) {
                 const auto equ = [](double x, double y) { return std::isnan(x) || std::isnan(y) || x == y; };
                 return (equ(half_value(u16(a)), half_value(u16(b))) ? 0xffffu : 0u) |
                        (equ(half_value(u16(a >> 16)), half_value(u16(b >> 16))) ? 0xffff0000u : 0u);
               }},
              {"set.gt.bf16x2.bf16x2", set_gt_bf16x2,
               [](u32 a, u32 b, u32, u32) {
                 return (bf16_value(u16(a)) > bf16_value(u16(b)) ? 0x3f80u : 0u) |
                        (bf16_value(u16(a >> 16)) > bf16_value(u16(b >> 16)) ? 0x3f800000u : 0u);
               }},
              {"setp.ltu.bf16x2 p|q and setp.ge.bf16", bf16_compares,
               [](u32 a, u32 b, u32, u32) {
                 const auto ltu = [](double x, double y) { return std::isnan(x) || std::isnan(y) || x < y; };
                 const double x0 = bf16_value(u16(a)), y0 = bf16_value(u16(b));
                 const bool p = ltu(x0, y0), q = ltu(bf16_value(u16(a >> 16)), bf16_value(u16(b >> 16)));
                 return u32{p} + 2 * u32{q} + 4 * u32{!std::isnan(x0) && !std::isnan(y0) && x0 >= y0};
               }}},
             pairs_of(words, 15));
}

// fns: the position of the offset-th set bit counting from base, up or down.
KZ_U32(fns_b32, "fns.b32 %0, %1, %2, %3;")

u32 nth_set_bit(u32 mask, u32 base, int32_t offset) {
  if (offset == 0) return base < 32 && (mask >> base & 1) ? base : 0xffffffffu;
  int found = 0;
  for (int pos = static_cast<int>(base); pos >= 0 && pos<32; pos += offset> 0 ? 1 : -1) {
    if ((mask >> pos & 1) && ++found == std::abs(offset)) return static_cast<u32>(pos);
  }
  return 0xffffffffu;
}

TEST_F(Integer, FnsFindsTheNthSetBitFromBase) {
  Inputs<u32> in;
  Random r{16};
  const u32 masks[] = {0, 0xffffffffu, 0x80000001u, 0x00f000f0u};
  for (u32 i = 0; i < 256; ++i) {
    in.a.push_back(i < 128 ? masks[i % 4] : static_cast<u32>(r.next()));
    in.b.push_back(i % 34);                                               // base 0..33
    in.c.push_back(static_cast<u32>(static_cast<int32_t>(i % 67) - 33));  // offset -33..33
    in.e.push_back(0);
  }
  check<u32>(
      {{"fns.b32", fns_b32, [](u32 a, u32 b, u32 c, u32) { return nth_set_bit(a, b, static_cast<int32_t>(c)); }}}, in);
}

// --- mov --------------------------------------------------------------------------------------

__global__ void moves(const u32* x, const u64* y, u64* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  u64* o = out + 8 * i;
  u32 packed, low, high, lane, lanemask;
  u16 h0, h1, q0, q1, q2, q3;
  u64 packed64, packed4;
  asm volatile("mov.b32 {%0, %1}, %2;" : "=h"(h0), "=h"(h1) : "r"(x[i]));
  asm volatile("mov.b32 %0, {%1, %2};" : "=r"(packed) : "h"(h1), "h"(h0));
  asm volatile("mov.b64 {%0, %1}, %2;" : "=r"(low), "=r"(high) : "l"(y[i]));
  asm volatile("mov.b64 %0, {%1, %2};" : "=l"(packed64) : "r"(high), "r"(low));
  asm volatile("mov.b64 {%0, %1, %2, %3}, %4;" : "=h"(q0), "=h"(q1), "=h"(q2), "=h"(q3) : "l"(y[i]));
  asm volatile("mov.b64 %0, {%1, %2, %3, %4};" : "=l"(packed4) : "h"(q3), "h"(q2), "h"(q1), "h"(q0));
  asm volatile("mov.u32 %0, %%laneid;" : "=r"(lane));
  asm volatile("mov.u32 %0, %%lanemask_lt;" : "=r"(lanemask));
  o[0] = u64{h1} << 16 | h0;
  o[1] = packed;
  o[2] = u64{high} << 32 | low;
  o[3] = packed64;
  o[4] = u64{q3} << 48 | u64{q2} << 32 | u64{q1} << 16 | q0;
  o[5] = packed4;
  o[6] = lane;
  o[7] = lanemask;
}

TEST_F(Integer, MovPacksAndUnpacksLowElementFirst) {
  std::vector<u32> x(64);
  std::vector<u64> y(64), out(8 * 64, 0x5a5a5a5a5a5a5a5au);
  Random r{14};
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<u32>(r.next()), y[i] = r.next();
  moves<<<2, 32>>>(x.data(), y.data(), out.data());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (u32 i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const u64* o = &out[8 * i];
    const u64 v = y[i];
    EXPECT_EQ(o[0], x[i]);                                // {h0, h1} is x, h0 its low half
    EXPECT_EQ(o[1], (x[i] & 0xffff) << 16 | x[i] >> 16);  // packed swapped
    EXPECT_EQ(o[2], v);                                   // {low, high}
    EXPECT_EQ(o[3], (v & 0xffffffffu) << 32 | v >> 32);   // packed swapped
    EXPECT_EQ(o[4], v);                                   // four 16-bit elements
    EXPECT_EQ(o[5], (v & 0xffff) << 48 | (v >> 16 & 0xffff) << 32 | (v >> 32 & 0xffff) << 16 | v >> 48);
    EXPECT_EQ(o[6], i % 32);
    EXPECT_EQ(o[7], (1u << (i % 32)) - 1);
  }
}

// --- what the executor refuses --------------------------------------------------------------------

// Valid PTX the executor does not implement: the launch fails rather than run something else.
__global__ void packed_halves(u32* d) { asm volatile("add.u16x2 %0, %0, %0;" : "+r"(d[0])); }
__global__ void packed_relu(u32* d) { asm volatile("min.relu.s16x2 %0, %0, %0;" : "+r"(d[0])); }
__global__ void sign_or_zero_extend(u32* d) { asm volatile("szext.wrap.s32 %0, %0, 3;" : "+r"(d[0])); }

TEST_F(Integer, FormsTheExecutorDoesNotImplementFailTheLaunch) {
  struct Case {
    const char* name;
    void (*kernel)(u32*);
  } cases[] = {
      {"add.u16x2", packed_halves},
      {"min.relu.s16x2", packed_relu},
      {"szext", sign_or_zero_extend},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    u32 d = 5;
    k.kernel<<<1, 32>>>(&d);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidPtx);
    EXPECT_EQ(d, 5u);
    emucuda::reset();
  }
}

}  // namespace
