// The float and conversion instructions on the executor: one instruction per kernel in inline
// asm, run over tables of edge cases (bit patterns written out) and over random inputs whose
// expected results come from the exact value (in __float128) rounded by a search over the
// target format's bit patterns.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "emucuda/control.h"
#include "float_bits.h"
#include "ptx/module.h"
#include "ptx/opcodes.h"

namespace {

using testing_ptx::bits_of;
using testing_ptx::double_of;
using testing_ptx::float_of;

// --- one instruction per kernel -------------------------------------------------------------

// An instruction with destination type D and sources of type S, given as asm constraints.
#define KZ_OP(Name, Dst, Src, dc, sc, text, sources)                                     \
  struct Name {                                                                         \
    using D = Dst;                                                                      \
    using S = Src;                                                                      \
    static constexpr const char* kText = text;                                          \
    __device__ static D run(S a, S b, S c) {                                            \
      D d;                                                                              \
      (void)a, (void)b, (void)c;                                                        \
      sources(text, dc, sc);                                                            \
      return d;                                                                         \
    }                                                                                   \
  };
#define KZ_SOURCES1(text, dc, sc) asm volatile(text " %0, %1;" : "=" dc(d) : sc(a))
#define KZ_SOURCES2(text, dc, sc) asm volatile(text " %0, %1, %2;" : "=" dc(d) : sc(a), sc(b))
#define KZ_SOURCES3(text, dc, sc) asm volatile(text " %0, %1, %2, %3;" : "=" dc(d) : sc(a), sc(b), sc(c))

#define KZ_OP1(Name, Dst, Src, dc, sc, text) KZ_OP(Name, Dst, Src, dc, sc, text, KZ_SOURCES1)
#define KZ_OP2(Name, Dst, Src, dc, sc, text) KZ_OP(Name, Dst, Src, dc, sc, text, KZ_SOURCES2)
#define KZ_OP3(Name, Dst, Src, dc, sc, text) KZ_OP(Name, Dst, Src, dc, sc, text, KZ_SOURCES3)
#define KZ_B32_OP1(Name, text) KZ_OP1(Name, uint32_t, uint32_t, "r", "r", text)
#define KZ_B32_OP2(Name, text) KZ_OP2(Name, uint32_t, uint32_t, "r", "r", text)
#define KZ_B32_OP3(Name, text) KZ_OP3(Name, uint32_t, uint32_t, "r", "r", text)
#define KZ_B16_OP1(Name, text) KZ_OP1(Name, uint16_t, uint16_t, "h", "h", text)
#define KZ_B16_OP2(Name, text) KZ_OP2(Name, uint16_t, uint16_t, "h", "h", text)
#define KZ_B16_OP3(Name, text) KZ_OP3(Name, uint16_t, uint16_t, "h", "h", text)

template <typename Op>
__global__ void run_op(typename Op::D* d, const typename Op::S* a, const typename Op::S* b, const typename Op::S* c,
                       int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) d[i] = Op::run(a[i], b[i], c[i]);
}

// Runs Op once per element of `a` (with `b`, `c` where it takes them) in a grid of 128-thread
// blocks, so partial warps run too.
template <typename Op>
std::vector<typename Op::D> run(const std::vector<typename Op::S>& a, std::vector<typename Op::S> b = {},
                                std::vector<typename Op::S> c = {}) {
  const int n = static_cast<int>(a.size());
  b.resize(a.size());
  c.resize(a.size());
  std::vector<typename Op::D> d(a.size(), static_cast<typename Op::D>(0x5a5a5a5a5a5a5a5aull));
  run_op<Op><<<(n + 127) / 128, 128>>>(d.data(), a.data(), b.data(), c.data(), n);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << Op::kText;
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << Op::kText;
  return d;
}

template <typename T>
std::string hex(T value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// --- exact values and a reference rounding -------------------------------------------------

using Quad = __float128;

struct Format {
  int exponent_bits, mantissa_bits;
  int bias() const { return (1 << (exponent_bits - 1)) - 1; }
  uint64_t sign() const { return uint64_t{1} << (exponent_bits + mantissa_bits); }
  uint64_t inf() const { return ((uint64_t{1} << exponent_bits) - 1) << mantissa_bits; }
};
constexpr Format kHalf{5, 10}, kBfloat{8, 7}, kSingle{8, 23};

Quad power_of_two(int k) { return static_cast<Quad>(std::ldexp(1.0, k)); }

// The magnitude that positive bit pattern `bits` encodes, reading the all-ones exponent as an
// ordinary one (so the infinity pattern stands for 2^(emax+1), where rounding overflows).
Quad magnitude(Format f, uint64_t bits) {
  const uint64_t e = bits >> f.mantissa_bits, m = bits & ((uint64_t{1} << f.mantissa_bits) - 1);
  if (e == 0) return static_cast<Quad>(m) * power_of_two(1 - f.bias() - f.mantissa_bits);
  return static_cast<Quad>((uint64_t{1} << f.mantissa_bits) + m) *
         power_of_two(static_cast<int>(e) - f.bias() - f.mantissa_bits);
}

// IEEE 754 value of a finite or infinite pattern.
Quad value_of(Format f, uint64_t bits) {
  const Quad v = magnitude(f, bits & ~f.sign());
  return (bits & f.sign()) != 0 ? -v : v;
}

enum class Mode { rn, rz, rm, rp };
constexpr Mode kModes[] = {Mode::rn, Mode::rz, Mode::rm, Mode::rp};
const char* mode_name(Mode m) { return m == Mode::rn ? "rn" : m == Mode::rz ? "rz" : m == Mode::rm ? "rm" : "rp"; }

// Rounds a value known only through `compare(v)` = sign(v - |x|) (for exact v) to format f:
// a binary search for the largest pattern not above |x|, then the choice between it and the
// next by the mode, ties to the even pattern.
template <typename Compare>
uint64_t round_reference(Format f, bool negative, Compare compare, Mode mode) {
  const uint64_t sign = negative ? f.sign() : 0;
  const bool away = (mode == Mode::rp && !negative) || (mode == Mode::rm && negative);
  if (compare(magnitude(f, f.inf())) <= 0) return sign | (mode == Mode::rn || away ? f.inf() : f.inf() - 1);
  uint64_t lo = 0, hi = f.inf();  // compare(lo) <= 0 < compare(hi)
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (compare(magnitude(f, mid)) <= 0 ? lo : hi) = mid;
  }
  if (compare(magnitude(f, lo)) == 0) return sign | lo;
  if (mode != Mode::rn) return sign | (away ? hi : lo);
  const int half = compare((magnitude(f, lo) + magnitude(f, hi)) / 2);
  return sign | (half > 0 || (half == 0 && lo % 2 == 0) ? lo : hi);
}

uint64_t round_exact(Format f, Quad x, Mode mode) {
  const Quad m = x < 0 ? -x : x;
  return round_reference(f, x < 0, [&](Quad v) { return v < m ? -1 : v > m ? 1 : 0; }, mode);
}

Quad quad_of_single(uint32_t bits) { return static_cast<Quad>(static_cast<double>(float_of(bits))); }

// Random finite patterns of format f with exponents (unbiased) in [lo, hi]; subnormals when
// lo reaches below the normal range.
class Patterns {
 public:
  explicit Patterns(uint32_t seed) : engine_(seed) {}
  uint64_t next(Format f, int lo, int hi) {
    std::uniform_int_distribution<int> exponent(lo + f.bias(), hi + f.bias());
    int e = exponent(engine_);
    if (e < 0) e = 0;
    const uint64_t m = engine_() & ((uint64_t{1} << f.mantissa_bits) - 1);
    const uint64_t s = engine_() & 1 ? f.sign() : 0;
    return s | static_cast<uint64_t>(e) << f.mantissa_bits | m;
  }

 private:
  std::mt19937 engine_;
};

// --- cvt between floats -----------------------------------------------------------------------

KZ_OP1(CvtRnF16F32, uint16_t, uint32_t, "h", "r", "cvt.rn.f16.f32")
KZ_OP1(CvtRzF16F32, uint16_t, uint32_t, "h", "r", "cvt.rz.f16.f32")
KZ_OP1(CvtRmF16F32, uint16_t, uint32_t, "h", "r", "cvt.rm.f16.f32")
KZ_OP1(CvtRpF16F32, uint16_t, uint32_t, "h", "r", "cvt.rp.f16.f32")
KZ_OP1(CvtRnBf16F32, uint16_t, uint32_t, "h", "r", "cvt.rn.bf16.f32")
KZ_OP1(CvtRzBf16F32, uint16_t, uint32_t, "h", "r", "cvt.rz.bf16.f32")
KZ_OP1(CvtRmBf16F32, uint16_t, uint32_t, "h", "r", "cvt.rm.bf16.f32")
KZ_OP1(CvtRpBf16F32, uint16_t, uint32_t, "h", "r", "cvt.rp.bf16.f32")
KZ_OP1(CvtRnF32F64, uint32_t, uint64_t, "r", "l", "cvt.rn.f32.f64")
KZ_OP1(CvtRzF32F64, uint32_t, uint64_t, "r", "l", "cvt.rz.f32.f64")
KZ_OP1(CvtRmF32F64, uint32_t, uint64_t, "r", "l", "cvt.rm.f32.f64")
KZ_OP1(CvtRpF32F64, uint32_t, uint64_t, "r", "l", "cvt.rp.f32.f64")
KZ_OP1(CvtRnF16F64, uint16_t, uint64_t, "h", "l", "cvt.rn.f16.f64")

template <typename Op, typename S>
std::vector<uint64_t> run_wide(const std::vector<S>& in) {
  const auto d = run<Op>(in);
  return std::vector<uint64_t>(d.begin(), d.end());
}

// The four directions of one conversion (rn, rz, rm, rp), results as bit patterns.
template <typename Rn, typename Rz, typename Rm, typename Rp, typename S>
std::vector<std::vector<uint64_t>> run_modes(const std::vector<S>& in) {
  return {run_wide<Rn>(in), run_wide<Rz>(in), run_wide<Rm>(in), run_wide<Rp>(in)};
}

struct NarrowCase {
  const char* name;
  uint32_t in;
  uint16_t want[4];  // rn, rz, rm, rp
};

// Ties, overflow at 65520 (the midpoint of 65504 and the next power of two), the subnormal
// range and its boundary with the normals, signed zeros, infinities and NaN (canonical 0x7fff).
const NarrowCase kF32ToF16[] = {
    {"1", 0x3f800000, {0x3c00, 0x3c00, 0x3c00, 0x3c00}},
    {"1+2^-11 tie to even", 0x3f801000, {0x3c00, 0x3c00, 0x3c00, 0x3c01}},
    {"1+3*2^-11 tie to even", 0x3f803000, {0x3c02, 0x3c01, 0x3c01, 0x3c02}},
    {"just above a tie", 0x3f801001, {0x3c01, 0x3c00, 0x3c00, 0x3c01}},
    {"-(1+2^-11)", 0xbf801000, {0xbc00, 0xbc00, 0xbc01, 0xbc00}},
    {"65504 max", 0x477fe000, {0x7bff, 0x7bff, 0x7bff, 0x7bff}},
    {"below 65520", 0x477fefff, {0x7bff, 0x7bff, 0x7bff, 0x7c00}},
    {"65520 ties to inf", 0x477ff000, {0x7c00, 0x7bff, 0x7bff, 0x7c00}},
    {"-65520", 0xc77ff000, {0xfc00, 0xfbff, 0xfc00, 0xfbff}},
    {"1e10", 0x501502f9, {0x7c00, 0x7bff, 0x7bff, 0x7c00}},
    {"2^-24 min subnormal", 0x33800000, {0x0001, 0x0001, 0x0001, 0x0001}},
    {"2^-25 tie to zero", 0x33000000, {0x0000, 0x0000, 0x0000, 0x0001}},
    {"above 2^-25", 0x33000001, {0x0001, 0x0000, 0x0000, 0x0001}},
    {"-2^-25", 0xb3000000, {0x8000, 0x8000, 0x8001, 0x8000}},
    {"3*2^-25 tie to 2", 0x33c00000, {0x0002, 0x0001, 0x0001, 0x0002}},
    {"2^-14-2^-25 ties to min normal", 0x387fe000, {0x0400, 0x03ff, 0x03ff, 0x0400}},
    {"1e-10", 0x2edbe6ff, {0x0000, 0x0000, 0x0000, 0x0001}},
    {"+0", 0x00000000, {0x0000, 0x0000, 0x0000, 0x0000}},
    {"-0", 0x80000000, {0x8000, 0x8000, 0x8000, 0x8000}},
    {"f32 subnormal", 0x00000001, {0x0000, 0x0000, 0x0000, 0x0001}},
    {"+inf", 0x7f800000, {0x7c00, 0x7c00, 0x7c00, 0x7c00}},
    {"-inf", 0xff800000, {0xfc00, 0xfc00, 0xfc00, 0xfc00}},
    {"quiet NaN", 0x7fc00000, {0x7fff, 0x7fff, 0x7fff, 0x7fff}},
    {"negative NaN with payload", 0xff800001, {0x7fff, 0x7fff, 0x7fff, 0x7fff}},
};

const NarrowCase kF32ToBf16[] = {
    {"1+2^-8 tie", 0x3f808000, {0x3f80, 0x3f80, 0x3f80, 0x3f81}},
    {"1+3*2^-8 tie", 0x3f818000, {0x3f82, 0x3f81, 0x3f81, 0x3f82}},
    {"max finite tie", 0x7f7f8000, {0x7f80, 0x7f7f, 0x7f7f, 0x7f80}},
    {"-max finite tie", 0xff7f8000, {0xff80, 0xff7f, 0xff80, 0xff7f}},
    {"f32 subnormal", 0x00000001, {0x0000, 0x0000, 0x0000, 0x0001}},
    {"-0", 0x80000000, {0x8000, 0x8000, 0x8000, 0x8000}},
    {"NaN", 0x7fc00000, {0x7fff, 0x7fff, 0x7fff, 0x7fff}},
};

template <typename Rn, typename Rz, typename Rm, typename Rp, size_t N>
void check_narrow_cases(const NarrowCase (&cases)[N]) {
  std::vector<uint32_t> in;
  for (const NarrowCase& c : cases) in.push_back(c.in);
  const auto got = run_modes<Rn, Rz, Rm, Rp>(in);
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(cases[i].name);
    for (int m = 0; m < 4; ++m) EXPECT_EQ(hex(got[m][i]), hex(cases[i].want[m])) << mode_name(kModes[m]);
  }
}

TEST(CvtFloat, F32ToF16EdgeCases) { check_narrow_cases<CvtRnF16F32, CvtRzF16F32, CvtRmF16F32, CvtRpF16F32>(kF32ToF16); }

TEST(CvtFloat, F32ToBf16EdgeCases) {
  check_narrow_cases<CvtRnBf16F32, CvtRzBf16F32, CvtRmBf16F32, CvtRpBf16F32>(kF32ToBf16);
}

// Random f32 over the whole range (subnormals, overflow) against the reference, every mode.
template <typename Rn, typename Rz, typename Rm, typename Rp>
void check_narrow_sweep(Format to, uint32_t seed) {
  Patterns patterns(seed);
  std::vector<uint32_t> in;
  for (int i = 0; i < 4000; ++i) in.push_back(static_cast<uint32_t>(patterns.next(kSingle, -150, 127)));
  const auto got = run_modes<Rn, Rz, Rm, Rp>(in);
  int mismatches = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    for (int m = 0; m < 4; ++m) {
      const uint64_t want = round_exact(to, quad_of_single(in[i]), kModes[m]);
      if (got[m][i] != want && ++mismatches <= 5) {
        ADD_FAILURE() << mode_name(kModes[m]) << " of " << hex(in[i]) << ": " << hex(got[m][i]) << ", want " << hex(want);
      }
    }
  }
}

TEST(CvtFloat, F32ToF16MatchesReference) {
  check_narrow_sweep<CvtRnF16F32, CvtRzF16F32, CvtRmF16F32, CvtRpF16F32>(kHalf, 11);
}

TEST(CvtFloat, F32ToBf16MatchesReference) {
  check_narrow_sweep<CvtRnBf16F32, CvtRzBf16F32, CvtRmBf16F32, CvtRpBf16F32>(kBfloat, 12);
}

TEST(CvtFloat, F64ToF32MatchesReference) {
  Patterns patterns(13);
  std::vector<uint64_t> in;
  for (int i = 0; i < 4000; ++i) in.push_back(patterns.next({11, 52}, -152, 130));
  const auto got = run_modes<CvtRnF32F64, CvtRzF32F64, CvtRmF32F64, CvtRpF32F64>(in);
  const auto half = run<CvtRnF16F64>(in);
  int mismatches = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const Quad exact = static_cast<Quad>(double_of(in[i]));
    for (int m = 0; m < 4; ++m) {
      const uint64_t want = round_exact(kSingle, exact, kModes[m]);
      if (got[m][i] != want && ++mismatches <= 5) {
        ADD_FAILURE() << mode_name(kModes[m]) << " of " << hex(in[i]) << ": " << hex(got[m][i]) << ", want " << hex(want);
      }
    }
    // Once from the double, not through f32.
    const uint64_t want_half = round_exact(kHalf, exact, Mode::rn);
    if (half[i] != want_half && ++mismatches <= 5) {
      ADD_FAILURE() << "cvt.rn.f16.f64 of " << hex(in[i]) << ": " << hex(half[i]) << ", want " << hex(want_half);
    }
  }
}

KZ_OP1(CvtF32F16, uint32_t, uint16_t, "r", "h", "cvt.f32.f16")
KZ_OP1(CvtF32Bf16, uint32_t, uint16_t, "r", "h", "cvt.f32.bf16")
KZ_OP1(CvtF64F16, uint64_t, uint16_t, "l", "h", "cvt.f64.f16")

// Every f16 and bf16 pattern widens exactly; NaN becomes the canonical 0x7fffffff.
TEST(CvtFloat, HalvesWidenExactly) {
  std::vector<uint16_t> all;
  for (uint32_t bits = 0; bits < 0x10000; ++bits) all.push_back(static_cast<uint16_t>(bits));
  const auto from_half = run<CvtF32F16>(all), from_bfloat = run<CvtF32Bf16>(all);
  const auto to_double = run<CvtF64F16>(all);
  int mismatches = 0;
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    const bool half_nan = (bits & 0x7fff) > 0x7c00, bfloat_nan = (bits & 0x7fff) > 0x7f80;
    const double half = (bits & 0x7fff) == 0x7c00 ? std::copysign(INFINITY, bits & 0x8000 ? -1.0 : 1.0)
                                                  : static_cast<double>(value_of(kHalf, bits));
    const uint32_t want_half = half_nan ? 0x7fffffffu : bits_of(static_cast<float>(half));
    const uint32_t want_bfloat = bfloat_nan ? 0x7fffffffu : bits << 16;
    const uint64_t want_double = half_nan ? 0x7fffffffffffffffull : bits_of(half);
    if ((from_half[bits] != want_half || from_bfloat[bits] != want_bfloat || to_double[bits] != want_double) &&
        ++mismatches <= 5) {
      ADD_FAILURE() << hex(bits) << ": f32 " << hex(from_half[bits]) << " want " << hex(want_half) << ", bf16 "
                    << hex(from_bfloat[bits]) << " want " << hex(want_bfloat) << ", f64 " << hex(to_double[bits])
                    << " want " << hex(want_double);
    }
  }
}

KZ_B32_OP2(CvtRnF16x2F32, "cvt.rn.f16x2.f32")
KZ_B32_OP2(CvtRnReluF16x2F32, "cvt.rn.relu.f16x2.f32")
KZ_B32_OP2(CvtRnSatfiniteF16x2F32, "cvt.rn.satfinite.f16x2.f32")
KZ_B32_OP2(CvtRzBf16x2F32, "cvt.rz.bf16x2.f32")
KZ_B32_OP2(CvtRnReluSatfiniteBf16x2F32, "cvt.rn.relu.satfinite.bf16x2.f32")
KZ_OP1(CvtRnSatfiniteF16F32, uint16_t, uint32_t, "h", "r", "cvt.rn.satfinite.f16.f32")
KZ_OP1(CvtRnReluBf16F32, uint16_t, uint32_t, "h", "r", "cvt.rn.relu.bf16.f32")

struct PairCase {
  const char* name;
  uint32_t (*launch)(uint32_t a, uint32_t b);
  uint32_t a, b, want;
};

template <typename Op>
uint32_t launch_one(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(run<Op>({static_cast<typename Op::S>(a)}, {static_cast<typename Op::S>(b)})[0]);
}

// PTX ISA: a lands in the upper half of d, b in the lower. .relu clamps negatives to +0 and
// keeps NaN; .satfinite keeps NaN and turns infinity into the largest finite number.
const PairCase kPairs[] = {
    {"f16x2 lane order", &launch_one<CvtRnF16x2F32>, 0x3f800000, 0x40000000, 0x3c004000},
    {"f16x2 rounds each", &launch_one<CvtRnF16x2F32>, 0x3f801000, 0x477ff000, 0x3c007c00},
    {"f16x2 relu", &launch_one<CvtRnReluF16x2F32>, 0xbf800000, 0x7fc00000, 0x00007fff},
    {"f16x2 relu of -0", &launch_one<CvtRnReluF16x2F32>, 0x80000000, 0x3f800000, 0x00003c00},
    {"f16x2 satfinite", &launch_one<CvtRnSatfiniteF16x2F32>, 0x49742400, 0xff800000, 0x7bfffbff},
    {"f16x2 satfinite NaN", &launch_one<CvtRnSatfiniteF16x2F32>, 0x7fc00000, 0x3f800000, 0x7fff3c00},
    {"bf16x2 rz lane order", &launch_one<CvtRzBf16x2F32>, 0x3f81ffff, 0xc0000000, 0x3f81c000},
    {"bf16x2 relu satfinite", &launch_one<CvtRnReluSatfiniteBf16x2F32>, 0x7f800000, 0xbf800000, 0x7f7f0000},
    {"f16 satfinite", &launch_one<CvtRnSatfiniteF16F32>, 0xc77ff000, 0, 0xfbff},
    {"bf16 relu", &launch_one<CvtRnReluBf16F32>, 0xc0000000, 0, 0x0000},
};

TEST(CvtFloat, PackedAndClampedForms) {
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.a, c.b)), hex(c.want));
  }
}

// --- cvt with integers ----------------------------------------------------------------------

KZ_B32_OP1(CvtRniS32F32, "cvt.rni.s32.f32")
KZ_B32_OP1(CvtRziS32F32, "cvt.rzi.s32.f32")
KZ_B32_OP1(CvtRmiS32F32, "cvt.rmi.s32.f32")
KZ_B32_OP1(CvtRpiS32F32, "cvt.rpi.s32.f32")
KZ_B32_OP1(CvtRpiFtzS32F32, "cvt.rpi.ftz.s32.f32")
KZ_B32_OP1(CvtRniU32F32, "cvt.rni.u32.f32")
KZ_B32_OP1(CvtRmiU32F32, "cvt.rmi.u32.f32")
KZ_OP1(CvtRniS8F32, uint16_t, uint32_t, "h", "r", "cvt.rni.s8.f32")
KZ_B32_OP1(CvtRniS8F32Wide, "cvt.rni.s8.f32")
KZ_OP1(CvtRniU8F32, uint16_t, uint32_t, "h", "r", "cvt.rni.u8.f32")
KZ_OP1(CvtRziS64F64, uint64_t, uint64_t, "l", "l", "cvt.rzi.s64.f64")
KZ_OP1(CvtRziU64F64, uint64_t, uint64_t, "l", "l", "cvt.rzi.u64.f64")
KZ_OP1(CvtRniS32F16, uint32_t, uint16_t, "r", "h", "cvt.rni.s32.f16")

struct IntegerCase {
  const char* name;
  uint64_t (*launch)(uint64_t);
  uint64_t in, want;
};

template <typename Op>
uint64_t launch_unary(uint64_t a) {
  return static_cast<uint64_t>(run<Op>({static_cast<typename Op::S>(a)})[0]);
}

constexpr uint64_t kNaN32 = 0x7fc00000, kInf32 = 0x7f800000, kNegInf32 = 0xff800000;

// Integral rounding per direction (ties to even for .rni), the clamp to the destination range,
// NaN to 0, and narrow signed results sign-extended to their register's width.
const IntegerCase kFloatToInteger[] = {
    {"rni 2.5", &launch_unary<CvtRniS32F32>, 0x40200000, 2},
    {"rni -2.5", &launch_unary<CvtRniS32F32>, 0xc0200000, 0xfffffffe},
    {"rni 3.5", &launch_unary<CvtRniS32F32>, 0x40600000, 4},
    {"rzi -2.5", &launch_unary<CvtRziS32F32>, 0xc0200000, 0xfffffffe},
    {"rmi -2.5", &launch_unary<CvtRmiS32F32>, 0xc0200000, 0xfffffffd},
    {"rpi -2.5", &launch_unary<CvtRpiS32F32>, 0xc0200000, 0xfffffffe},
    {"rpi 2.25", &launch_unary<CvtRpiS32F32>, 0x40100000, 3},
    {"rmi -0.5", &launch_unary<CvtRmiS32F32>, 0xbf000000, 0xffffffff},
    {"rni NaN", &launch_unary<CvtRniS32F32>, kNaN32, 0},
    {"rni +inf", &launch_unary<CvtRniS32F32>, kInf32, 0x7fffffff},
    {"rni -inf", &launch_unary<CvtRniS32F32>, kNegInf32, 0x80000000},
    {"rzi 2^31", &launch_unary<CvtRziS32F32>, 0x4f000000, 0x7fffffff},
    {"rzi -2^31", &launch_unary<CvtRziS32F32>, 0xcf000000, 0x80000000},
    {"rzi below -2^31", &launch_unary<CvtRziS32F32>, 0xcf000001, 0x80000000},
    {"rpi subnormal", &launch_unary<CvtRpiS32F32>, 0x00000001, 1},
    {"rpi.ftz subnormal", &launch_unary<CvtRpiFtzS32F32>, 0x00000001, 0},
    {"u32 rni -1.5", &launch_unary<CvtRniU32F32>, 0xbfc00000, 0},
    {"u32 rmi -0.25", &launch_unary<CvtRmiU32F32>, 0xbe800000, 0},
    {"u32 rni 2^32", &launch_unary<CvtRniU32F32>, 0x4f800000, 0xffffffff},
    {"u32 rni 4294967040", &launch_unary<CvtRniU32F32>, 0x4f7fffff, 0xffffff00},
    {"s8 rni -200 in a b16", &launch_unary<CvtRniS8F32>, 0xc3480000, 0xff80},
    {"s8 rni -3 in a b32", &launch_unary<CvtRniS8F32Wide>, 0xc0400000, 0xfffffffd},
    {"s8 rni 127.5", &launch_unary<CvtRniS8F32>, 0x42ff0000, 0x007f},
    {"u8 rni 300", &launch_unary<CvtRniU8F32>, 0x43960000, 0x00ff},
    {"s64 rzi 2^63", &launch_unary<CvtRziS64F64>, 0x43e0000000000000, 0x7fffffffffffffff},
    {"s64 rzi -2^63", &launch_unary<CvtRziS64F64>, 0xc3e0000000000000, 0x8000000000000000},
    {"s64 rzi -1e19", &launch_unary<CvtRziS64F64>, 0xc3e158e460913d00, 0x8000000000000000},
    {"s64 rzi largest below 2^63", &launch_unary<CvtRziS64F64>, 0x43dfffffffffffff, 0x7ffffffffffffc00},
    {"u64 rzi 2^64", &launch_unary<CvtRziU64F64>, 0x43f0000000000000, 0xffffffffffffffff},
    {"u64 rzi -7.9", &launch_unary<CvtRziU64F64>, 0xc01f99999999999a, 0},
    {"u64 rzi NaN", &launch_unary<CvtRziU64F64>, 0x7ff8000000000000, 0},
    {"s32 rni f16 -2.5", &launch_unary<CvtRniS32F16>, 0xc100, 0xfffffffe},
    {"s32 rni f16 inf", &launch_unary<CvtRniS32F16>, 0x7c00, 0x7fffffff},
};

TEST(CvtInteger, FloatToInteger) {
  for (const IntegerCase& c : kFloatToInteger) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.in)), hex(c.want));
  }
}

KZ_B32_OP1(CvtRnF32S32, "cvt.rn.f32.s32")
KZ_B32_OP1(CvtRzF32S32, "cvt.rz.f32.s32")
KZ_B32_OP1(CvtRmF32S32, "cvt.rm.f32.s32")
KZ_B32_OP1(CvtRpF32S32, "cvt.rp.f32.s32")
KZ_OP1(CvtRnF32U64, uint32_t, uint64_t, "r", "l", "cvt.rn.f32.u64")
KZ_OP1(CvtRzF32U64, uint32_t, uint64_t, "r", "l", "cvt.rz.f32.u64")
KZ_OP1(CvtRmF32S64, uint32_t, uint64_t, "r", "l", "cvt.rm.f32.s64")
KZ_OP1(CvtRpF32S64, uint32_t, uint64_t, "r", "l", "cvt.rp.f32.s64")
KZ_OP1(CvtRnF64S64, uint64_t, uint64_t, "l", "l", "cvt.rn.f64.s64")
KZ_OP1(CvtRnF16S32, uint16_t, uint32_t, "h", "r", "cvt.rn.f16.s32")
KZ_OP1(CvtRzF16U32, uint16_t, uint32_t, "h", "r", "cvt.rz.f16.u32")
KZ_OP1(CvtRnBf16U32, uint16_t, uint32_t, "h", "r", "cvt.rn.bf16.u32")
KZ_OP1(CvtRnF32S8, uint32_t, uint16_t, "r", "h", "cvt.rn.f32.s8")
KZ_B32_OP1(CvtRnSatF32S32, "cvt.rn.sat.f32.s32")

// Integers rounded once from their exact value, in each direction.
const IntegerCase kIntegerToFloat[] = {
    {"rn 2^24+1 ties to even", &launch_unary<CvtRnF32S32>, 16777217, 0x4b800000},
    {"rn 2^24+3 ties to even", &launch_unary<CvtRnF32S32>, 16777219, 0x4b800002},
    {"rz 2^24+1", &launch_unary<CvtRzF32S32>, 16777217, 0x4b800000},
    {"rp 2^24+1", &launch_unary<CvtRpF32S32>, 16777217, 0x4b800001},
    {"rm -(2^24+1)", &launch_unary<CvtRmF32S32>, 0xfeffffff, 0xcb800001},
    {"rp -(2^24+1)", &launch_unary<CvtRpF32S32>, 0xfeffffff, 0xcb800000},
    {"rn INT_MIN", &launch_unary<CvtRnF32S32>, 0x80000000, 0xcf000000},
    {"rn 0", &launch_unary<CvtRnF32S32>, 0, 0},
    {"rn u64 max", &launch_unary<CvtRnF32U64>, 0xffffffffffffffff, 0x5f800000},
    {"rz u64 max", &launch_unary<CvtRzF32U64>, 0xffffffffffffffff, 0x5f7fffff},
    {"rm s64 -1-2^40", &launch_unary<CvtRmF32S64>, 0xfffffeffffffffff, 0xd3800001},
    {"rp s64 INT64_MIN", &launch_unary<CvtRpF32S64>, 0x8000000000000000, 0xdf000000},
    {"rn f64 2^53+1", &launch_unary<CvtRnF64S64>, 9007199254740993, 0x4340000000000000},
    {"rn f16 65520 overflows", &launch_unary<CvtRnF16S32>, 65520, 0x7c00},
    {"rn f16 65519", &launch_unary<CvtRnF16S32>, 65519, 0x7bff},
    {"rn f16 -2049 ties to even", &launch_unary<CvtRnF16S32>, 0xfffff7ff, 0xe800},
    {"rz f16 u32 70000", &launch_unary<CvtRzF16U32>, 70000, 0x7bff},
    {"rn bf16 u32 257 ties to even", &launch_unary<CvtRnBf16U32>, 257, 0x4380},
    {"rn f32 s8 0x80", &launch_unary<CvtRnF32S8>, 0x0080, 0xc3000000},
    {"rn.sat -5", &launch_unary<CvtRnSatF32S32>, 0xfffffffb, 0},
    {"rn.sat 7", &launch_unary<CvtRnSatF32S32>, 7, 0x3f800000},
};

TEST(CvtInteger, IntegerToFloat) {
  for (const IntegerCase& c : kIntegerToFloat) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.in)), hex(c.want));
  }
}

KZ_OP1(CvtS32S8, uint32_t, uint16_t, "r", "h", "cvt.s32.s8")
KZ_OP1(CvtS32S16, uint32_t, uint16_t, "r", "h", "cvt.s32.s16")
KZ_OP1(CvtU32U8, uint32_t, uint16_t, "r", "h", "cvt.u32.u8")
KZ_OP1(CvtU16U32, uint16_t, uint32_t, "h", "r", "cvt.u16.u32")
KZ_OP1(CvtS16S8, uint16_t, uint16_t, "h", "h", "cvt.s16.s8")
KZ_OP1(CvtS64S32, uint64_t, uint32_t, "l", "r", "cvt.s64.s32")
KZ_OP1(CvtU64U32, uint64_t, uint32_t, "l", "r", "cvt.u64.u32")
KZ_OP1(CvtU32U64, uint32_t, uint64_t, "r", "l", "cvt.u32.u64")
KZ_OP1(CvtU64S8, uint64_t, uint16_t, "l", "h", "cvt.u64.s8")
KZ_B32_OP1(CvtSatS8S32, "cvt.sat.s8.s32")
KZ_B32_OP1(CvtSatU8S32, "cvt.sat.u8.s32")
KZ_B32_OP1(CvtSatU32S32, "cvt.sat.u32.s32")
KZ_B32_OP1(CvtSatS32U32, "cvt.sat.s32.u32")
KZ_OP1(CvtSatS32S64, uint32_t, uint64_t, "r", "l", "cvt.sat.s32.s64")
KZ_OP1(CvtSatU64S64, uint64_t, uint64_t, "l", "l", "cvt.sat.u64.s64")
KZ_OP1(CvtSatS64U64, uint64_t, uint64_t, "l", "l", "cvt.sat.s64.u64")

// Sign or zero extension from the source type, truncation to the destination, .sat clamping.
const IntegerCase kIntegerToInteger[] = {
    {"s32.s8", &launch_unary<CvtS32S8>, 0x0080, 0xffffff80},
    {"s32.s8 ignores high bits", &launch_unary<CvtS32S8>, 0x017f, 0x7f},
    {"s32.s16", &launch_unary<CvtS32S16>, 0x8001, 0xffff8001},
    {"u32.u8", &launch_unary<CvtU32U8>, 0x01ff, 0xff},
    {"u16.u32", &launch_unary<CvtU16U32>, 0x12345, 0x2345},
    {"s16.s8", &launch_unary<CvtS16S8>, 0x00f0, 0xfff0},
    {"s64.s32", &launch_unary<CvtS64S32>, 0x80000000, 0xffffffff80000000},
    {"u64.u32", &launch_unary<CvtU64U32>, 0x80000000, 0x80000000},
    {"u32.u64", &launch_unary<CvtU32U64>, 0x123456789, 0x23456789},
    {"u64.s8", &launch_unary<CvtU64S8>, 0x0080, 0xffffffffffffff80},
    {"sat.s8.s32 300", &launch_unary<CvtSatS8S32>, 300, 0x7f},
    {"sat.s8.s32 -300", &launch_unary<CvtSatS8S32>, 0xfffffed4, 0xffffff80},
    {"sat.u8.s32 -5", &launch_unary<CvtSatU8S32>, 0xfffffffb, 0},
    {"sat.u8.s32 300", &launch_unary<CvtSatU8S32>, 300, 0xff},
    {"sat.u32.s32 -1", &launch_unary<CvtSatU32S32>, 0xffffffff, 0},
    {"sat.s32.u32 max", &launch_unary<CvtSatS32U32>, 0xffffffff, 0x7fffffff},
    {"sat.s32.s64 -2^40", &launch_unary<CvtSatS32S64>, 0xffffff0000000000, 0x80000000},
    {"sat.u64.s64 -1", &launch_unary<CvtSatU64S64>, 0xffffffffffffffff, 0},
    {"sat.s64.u64 max", &launch_unary<CvtSatS64U64>, 0xffffffffffffffff, 0x7fffffffffffffff},
};

TEST(CvtInteger, IntegerToInteger) {
  for (const IntegerCase& c : kIntegerToInteger) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.in)), hex(c.want));
  }
}

KZ_B32_OP1(CvtSatF32F32, "cvt.sat.f32.f32")
KZ_B32_OP1(CvtRniF32F32, "cvt.rni.f32.f32")
KZ_B32_OP1(CvtRziF32F32, "cvt.rzi.f32.f32")
KZ_B32_OP1(CvtRmiF32F32, "cvt.rmi.f32.f32")
KZ_B32_OP1(CvtRpiF32F32, "cvt.rpi.f32.f32")
KZ_B32_OP1(CvtFtzF32F32, "cvt.ftz.f32.f32")
KZ_B16_OP1(CvtRniF16F16, "cvt.rni.f16.f16")
KZ_OP1(CvtF64F32, uint64_t, uint32_t, "l", "r", "cvt.f64.f32")
KZ_OP1(CvtRnFtzF32F64, uint32_t, uint64_t, "r", "l", "cvt.rn.ftz.f32.f64")

// .sat clamps to [0, 1] with NaN to +0; integral rounding keeps the type; .ftz flushes.
const IntegerCase kSameFloat[] = {
    {"sat NaN", &launch_unary<CvtSatF32F32>, kNaN32, 0},
    {"sat -0.5", &launch_unary<CvtSatF32F32>, 0xbf000000, 0},
    {"sat -0", &launch_unary<CvtSatF32F32>, 0x80000000, 0},
    {"sat 1.5", &launch_unary<CvtSatF32F32>, 0x3fc00000, 0x3f800000},
    {"sat 0.25", &launch_unary<CvtSatF32F32>, 0x3e800000, 0x3e800000},
    {"sat +inf", &launch_unary<CvtSatF32F32>, kInf32, 0x3f800000},
    {"rni 2.5", &launch_unary<CvtRniF32F32>, 0x40200000, 0x40000000},
    {"rni -0.5 keeps the sign", &launch_unary<CvtRniF32F32>, 0xbf000000, 0x80000000},
    {"rni NaN", &launch_unary<CvtRniF32F32>, 0xffc00001, 0x7fffffff},
    {"rzi -1.75", &launch_unary<CvtRziF32F32>, 0xbfe00000, 0xbf800000},
    {"rmi -1.25", &launch_unary<CvtRmiF32F32>, 0xbfa00000, 0xc0000000},
    {"rpi 0.2", &launch_unary<CvtRpiF32F32>, 0x3e4ccccd, 0x3f800000},
    {"rpi 2^30 stays", &launch_unary<CvtRpiF32F32>, 0x4e800000, 0x4e800000},
    {"ftz subnormal", &launch_unary<CvtFtzF32F32>, 0x807fffff, 0x80000000},
    {"ftz normal", &launch_unary<CvtFtzF32F32>, 0x00800000, 0x00800000},
    {"rni f16 0.5 to 0", &launch_unary<CvtRniF16F16>, 0x3800, 0x0000},
    {"rni f16 1.5 to 2", &launch_unary<CvtRniF16F16>, 0x3e00, 0x4000},
    {"f64.f32 exact", &launch_unary<CvtF64F32>, 0x00000001, 0x36a0000000000000},
    {"rn.ftz f32 subnormal result", &launch_unary<CvtRnFtzF32F64>, 0x3800000000000000, 0},
};

TEST(CvtFloat, SameTypeAndWidening) {
  for (const IntegerCase& c : kSameFloat) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.in)), hex(c.want));
  }
}

// --- f32 arithmetic -------------------------------------------------------------------------

KZ_B32_OP2(AddRn, "add.rn.f32")
KZ_B32_OP2(AddRz, "add.rz.f32")
KZ_B32_OP2(AddRm, "add.rm.f32")
KZ_B32_OP2(AddRp, "add.rp.f32")
KZ_B32_OP2(SubRn, "sub.f32")
KZ_B32_OP2(SubRz, "sub.rz.f32")
KZ_B32_OP2(SubRm, "sub.rm.f32")
KZ_B32_OP2(SubRp, "sub.rp.f32")
KZ_B32_OP2(MulRn, "mul.f32")
KZ_B32_OP2(MulRz, "mul.rz.f32")
KZ_B32_OP2(MulRm, "mul.rm.f32")
KZ_B32_OP2(MulRp, "mul.rp.f32")
KZ_B32_OP3(FmaRn, "fma.rn.f32")
KZ_B32_OP3(FmaRz, "fma.rz.f32")
KZ_B32_OP3(FmaRm, "fma.rm.f32")
KZ_B32_OP3(FmaRp, "fma.rp.f32")
KZ_B32_OP3(MadRn, "mad.rn.f32")
KZ_B32_OP2(DivRn, "div.rn.f32")
KZ_B32_OP2(DivRz, "div.rz.f32")
KZ_B32_OP2(DivRm, "div.rm.f32")
KZ_B32_OP2(DivRp, "div.rp.f32")
KZ_B32_OP1(SqrtRn, "sqrt.rn.f32")
KZ_B32_OP1(SqrtRz, "sqrt.rz.f32")
KZ_B32_OP1(SqrtRm, "sqrt.rm.f32")
KZ_B32_OP1(SqrtRp, "sqrt.rp.f32")

// The sign of v - x for the exact result x of an operation on f32 sources.
using Exact = int (*)(Quad v, const uint32_t* s);
int sign_of(Quad d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }
Quad q(uint32_t bits) { return quad_of_single(bits); }

struct ArithmeticForm {
  const char* name;
  std::vector<uint32_t> (*launch[4])(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                                     const std::vector<uint32_t>&);
  int sources;
  // The exact result's sign and the comparison of a magnitude v with it.
  bool (*negative)(const uint32_t* s);
  int (*compare)(Quad v, const uint32_t* s);
};

template <typename Op>
std::vector<uint32_t> launch_three(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                   const std::vector<uint32_t>& c) {
  return run<Op>(a, b, c);
}

Quad sum(const uint32_t* s) { return q(s[0]) + q(s[1]); }
Quad difference(const uint32_t* s) { return q(s[0]) - q(s[1]); }
Quad product(const uint32_t* s) { return q(s[0]) * q(s[1]); }
Quad fused(const uint32_t* s) { return q(s[0]) * q(s[1]) + q(s[2]); }

template <Quad (*kValue)(const uint32_t*)>
bool exact_negative(const uint32_t* s) {
  return kValue(s) < 0;
}
template <Quad (*kValue)(const uint32_t*)>
int exact_compare(Quad v, const uint32_t* s) {
  const Quad x = kValue(s);
  return sign_of(v - (x < 0 ? -x : x));
}
// Division and square root are not exact in Quad: compare v * |b| with |a| and v^2 with a.
bool quotient_negative(const uint32_t* s) { return (q(s[0]) < 0) != (q(s[1]) < 0); }
int quotient_compare(Quad v, const uint32_t* s) {
  const Quad a = q(s[0]), b = q(s[1]);
  return sign_of(v * (b < 0 ? -b : b) - (a < 0 ? -a : a));
}
bool root_negative(const uint32_t*) { return false; }
int root_compare(Quad v, const uint32_t* s) { return sign_of(v * v - q(s[0])); }

const ArithmeticForm kArithmetic[] = {
    {"add", {&launch_three<AddRn>, &launch_three<AddRz>, &launch_three<AddRm>, &launch_three<AddRp>}, 2,
     &exact_negative<sum>, &exact_compare<sum>},
    {"sub", {&launch_three<SubRn>, &launch_three<SubRz>, &launch_three<SubRm>, &launch_three<SubRp>}, 2,
     &exact_negative<difference>, &exact_compare<difference>},
    {"mul", {&launch_three<MulRn>, &launch_three<MulRz>, &launch_three<MulRm>, &launch_three<MulRp>}, 2,
     &exact_negative<product>, &exact_compare<product>},
    {"fma", {&launch_three<FmaRn>, &launch_three<FmaRz>, &launch_three<FmaRm>, &launch_three<FmaRp>}, 3,
     &exact_negative<fused>, &exact_compare<fused>},
    {"div", {&launch_three<DivRn>, &launch_three<DivRz>, &launch_three<DivRm>, &launch_three<DivRp>}, 2,
     &quotient_negative, &quotient_compare},
    {"sqrt", {&launch_three<SqrtRn>, &launch_three<SqrtRz>, &launch_three<SqrtRm>, &launch_three<SqrtRp>}, 1,
     &root_negative, &root_compare},
};

// Random sources with exponents in [-20, 20] (a*b+c is then exact in Quad), an eighth in
// [-75, -50] (subnormal products, c = 0 there).
std::vector<uint32_t> arithmetic_sources(Patterns& p, int n) {
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) {
    const bool tiny = i % 8 == 7;
    out.push_back(static_cast<uint32_t>(tiny ? p.next(kSingle, -75, -50) : p.next(kSingle, -20, 20)));
  }
  return out;
}

TEST(Float32, ArithmeticMatchesExactReference) {
  Patterns patterns(21);
  const int n = 2048;
  std::vector<uint32_t> a = arithmetic_sources(patterns, n), b = arithmetic_sources(patterns, n),
                        c = arithmetic_sources(patterns, n);
  for (int i = 0; i < n; i += 4) {
    // A tie for add and sub: b is half an ulp of a, with a's sign (and c = 0).
    b[i] = (a[i] & 0x80000000u) | (((a[i] >> 23 & 0xff) - 24) << 23);
    c[i] = 0;
    // For fma only the rounded product's error remains.
    c[i + 1] = bits_of(-(float_of(a[i + 1]) * float_of(b[i + 1])));
    if (i % 8 == 4) c[i + 3] = 0;
  }
  for (const ArithmeticForm& form : kArithmetic) {
    SCOPED_TRACE(form.name);
    std::vector<uint32_t> sa = a;
    if (form.sources == 1) {
      for (uint32_t& x : sa) x &= 0x7fffffffu;  // sqrt of a positive number
    }
    int mismatches = 0;
    for (int m = 0; m < 4; ++m) {
      const std::vector<uint32_t> got = form.launch[m](sa, b, c);
      for (int i = 0; i < n; ++i) {
        const uint32_t s[3] = {sa[i], b[i], c[i]};
        const uint64_t want = round_reference(kSingle, form.negative(s), [&](Quad v) { return form.compare(v, s); },
                                              kModes[m]);
        // An exact zero result is +0 except in rm (IEEE 754's sign of an exact zero sum).
        const bool zero = form.compare(0, s) == 0;
        if (zero) continue;
        if (got[i] != want && ++mismatches <= 5) {
          ADD_FAILURE() << mode_name(kModes[m]) << " " << hex(sa[i]) << " " << hex(b[i]) << " " << hex(c[i]) << ": "
                        << hex(got[i]) << ", want " << hex(want);
        }
      }
    }
  }
}

struct BitsCase {
  const char* name;
  std::vector<uint32_t> (*launch)(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                                  const std::vector<uint32_t>&);
  uint32_t a, b, c, want;
};

KZ_B32_OP2(AddFtz, "add.ftz.f32")
KZ_B32_OP2(MulFtz, "mul.ftz.f32")
KZ_B32_OP2(AddSat, "add.sat.f32")
KZ_B32_OP3(FmaRnFtzSat, "fma.rn.ftz.sat.f32")
KZ_B32_OP2(DivApprox, "div.approx.f32")
KZ_B32_OP2(DivFull, "div.full.f32")
KZ_B32_OP2(DivRnFtz, "div.rn.ftz.f32")
KZ_B32_OP1(RcpRn, "rcp.rn.f32")
KZ_B32_OP1(RcpRm, "rcp.rm.f32")
KZ_B32_OP1(RcpApproxFtz, "rcp.approx.ftz.f32")
KZ_B32_OP1(SqrtApprox, "sqrt.approx.f32")
KZ_B32_OP1(RsqrtApprox, "rsqrt.approx.f32")
KZ_B32_OP1(NegF32, "neg.f32")
KZ_B32_OP1(AbsF32, "abs.f32")
KZ_B32_OP1(NegFtzF32, "neg.ftz.f32")
KZ_B32_OP2(CopysignF32, "copysign.f32")
KZ_B32_OP2(MinF32, "min.f32")
KZ_B32_OP2(MaxF32, "max.f32")
KZ_B32_OP2(MinNaNF32, "min.NaN.f32")
KZ_B32_OP2(MaxFtzF32, "max.ftz.f32")
KZ_B32_OP2(MaxXorsignF32, "max.xorsign.abs.f32")

constexpr uint32_t kOne = 0x3f800000, kTwo = 0x40000000, kHalfF = 0x3f000000, kThree = 0x40400000;

// fma rounds once: (1+2^-12)^2 - (1+2^-11) = 2^-24 fused, 0 if the product were rounded.
// .ftz flushes subnormal sources and results to zero of their sign, .sat clamps with NaN to
// +0, NaN results are the canonical 0x7fffffff; min/max take the number over a NaN and -0 < +0.
const BitsCase kF32Cases[] = {
    {"fma single rounding", &launch_three<FmaRn>, 0x3f800800, 0x3f800800, 0xbf801000, 0x33800000},
    {"mad single rounding", &launch_three<MadRn>, 0x3f800800, 0x3f800800, 0xbf801000, 0x33800000},
    {"mul then add rounds twice", &launch_three<MulRn>, 0x3f800800, 0x3f800800, 0, 0x3f801000},
    {"fma.rm of the error", &launch_three<FmaRm>, 0x3f800001, 0x3f800001, 0xbf800002, 0x28800000},
    {"add inf-inf", &launch_three<AddRn>, kInf32, kNegInf32, 0, 0x7fffffff},
    {"add NaN payload", &launch_three<AddRn>, 0x7f800001, kOne, 0, 0x7fffffff},
    {"mul 0*inf", &launch_three<MulRn>, 0, kInf32, 0, 0x7fffffff},
    {"add.rm x-x is -0", &launch_three<AddRm>, kOne, 0xbf800000, 0, 0x80000000},
    {"add.rn x-x is +0", &launch_three<AddRn>, kOne, 0xbf800000, 0, 0},
    {"add.rz overflow", &launch_three<AddRz>, 0x7f7fffff, 0x7f7fffff, 0, 0x7f7fffff},
    {"add.rn overflow", &launch_three<AddRn>, 0x7f7fffff, 0x7f7fffff, 0, kInf32},
    {"add.ftz subnormal source", &launch_three<AddFtz>, 0x80000010, 0, 0, 0},
    {"add.ftz -sub + -0", &launch_three<AddFtz>, 0x80000010, 0x80000000, 0, 0x80000000},
    {"add subnormal kept", &launch_three<AddRn>, 0x00000010, 0x00000001, 0, 0x00000011},
    {"mul subnormal result", &launch_three<MulRn>, 0x1c800000, 0x1c800000, 0, 0x00000200},
    {"mul.ftz subnormal result", &launch_three<MulFtz>, 0x1c800000, 0x9c800000, 0, 0x80000000},
    {"add.sat above 1", &launch_three<AddSat>, 0x3f400000, kHalfF, 0, kOne},
    {"add.sat below 0", &launch_three<AddSat>, 0xbf800000, kHalfF, 0, 0},
    {"add.sat NaN", &launch_three<AddSat>, kInf32, kNegInf32, 0, 0},
    {"fma.ftz.sat", &launch_three<FmaRnFtzSat>, kHalfF, kHalfF, 0x00000001, 0x3e800000},
    {"div.rn 1/3", &launch_three<DivRn>, kOne, kThree, 0, 0x3eaaaaab},
    {"div.rz 1/3", &launch_three<DivRz>, kOne, kThree, 0, 0x3eaaaaaa},
    {"div.approx 1/3", &launch_three<DivApprox>, kOne, kThree, 0, 0x3eaaaaab},
    {"div.full 1/3", &launch_three<DivFull>, kOne, kThree, 0, 0x3eaaaaab},
    {"div 1/0", &launch_three<DivRn>, kOne, 0x80000000, 0, kNegInf32},
    {"div 0/0", &launch_three<DivRn>, 0, 0, 0, 0x7fffffff},
    {"div.rn.ftz subnormal", &launch_three<DivRnFtz>, 0x00400000, kTwo, 0, 0},
    {"rcp.rn 3", &launch_three<RcpRn>, kThree, 0, 0, 0x3eaaaaab},
    {"rcp.rm 3", &launch_three<RcpRm>, kThree, 0, 0, 0x3eaaaaaa},
    {"rcp.approx.ftz subnormal", &launch_three<RcpApproxFtz>, 0x80000001, 0, 0, kNegInf32},
    {"sqrt.rn 2", &launch_three<SqrtRn>, kTwo, 0, 0, 0x3fb504f3},
    {"sqrt.rp 2", &launch_three<SqrtRp>, kTwo, 0, 0, 0x3fb504f4},
    {"sqrt -1", &launch_three<SqrtRn>, 0xbf800000, 0, 0, 0x7fffffff},
    {"sqrt -0", &launch_three<SqrtRn>, 0x80000000, 0, 0, 0x80000000},
    {"sqrt.approx 2", &launch_three<SqrtApprox>, kTwo, 0, 0, 0x3fb504f3},
    {"rsqrt.approx 4", &launch_three<RsqrtApprox>, 0x40800000, 0, 0, kHalfF},
    {"rsqrt.approx 2", &launch_three<RsqrtApprox>, kTwo, 0, 0, 0x3f3504f3},
    {"rsqrt.approx -0", &launch_three<RsqrtApprox>, 0x80000000, 0, 0, kNegInf32},
    {"neg 0", &launch_three<NegF32>, 0, 0, 0, 0x80000000},
    {"neg NaN flips its sign", &launch_three<NegF32>, 0x7fc00000, 0, 0, 0xffc00000},
    {"neg.ftz subnormal", &launch_three<NegFtzF32>, 0x00000005, 0, 0, 0x80000000},
    {"abs -inf", &launch_three<AbsF32>, kNegInf32, 0, 0, kInf32},
    {"copysign", &launch_three<CopysignF32>, 0xbf800000, kTwo, 0, 0xc0000000},
    {"copysign +", &launch_three<CopysignF32>, 0, 0xc0000000, 0, kTwo},
    {"min NaN, 1", &launch_three<MinF32>, kNaN32, kOne, 0, kOne},
    {"min 1, NaN", &launch_three<MinF32>, kOne, kNaN32, 0, kOne},
    {"min NaN, NaN", &launch_three<MinF32>, kNaN32, 0xffc00001, 0, 0x7fffffff},
    {"min -0, +0", &launch_three<MinF32>, 0x80000000, 0, 0, 0x80000000},
    {"min +0, -0", &launch_three<MinF32>, 0, 0x80000000, 0, 0x80000000},
    {"max -0, +0", &launch_three<MaxF32>, 0x80000000, 0, 0, 0},
    {"max +0, -0", &launch_three<MaxF32>, 0, 0x80000000, 0, 0},
    {"max -inf, -1", &launch_three<MaxF32>, kNegInf32, 0xbf800000, 0, 0xbf800000},
    {"min.NaN NaN, 1", &launch_three<MinNaNF32>, kNaN32, kOne, 0, 0x7fffffff},
    {"max.ftz subnormals", &launch_three<MaxFtzF32>, 0x00000001, 0x80000002, 0, 0},
    {"max.xorsign.abs", &launch_three<MaxXorsignF32>, 0xc0000000, kThree, 0, 0xc0400000},
    {"max.xorsign.abs both negative", &launch_three<MaxXorsignF32>, 0xc0000000, 0xc0400000, 0, kThree},
};

TEST(Float32, EdgeCases) {
  for (const BitsCase& c : kF32Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch({c.a}, {c.b}, {c.c})[0]), hex(c.want));
  }
}

KZ_B32_OP1(Ex2Approx, "ex2.approx.f32")
KZ_B32_OP1(Ex2ApproxFtz, "ex2.approx.ftz.f32")
KZ_B32_OP1(Lg2Approx, "lg2.approx.f32")
KZ_B32_OP1(SinApprox, "sin.approx.f32")
KZ_B32_OP1(CosApproxFtz, "cos.approx.ftz.f32")
KZ_B32_OP1(TanhApprox, "tanh.approx.f32")

struct ApproxCase {
  const char* name;
  std::vector<uint32_t> (*launch)(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                                  const std::vector<uint32_t>&);
  long double (*exact)(long double);  // null: `want` is written out
  uint32_t in;
  uint32_t want;
};

long double exp2_l(long double x) { return exp2l(x); }
long double log2_l(long double x) { return log2l(x); }
long double sin_l(long double x) { return sinl(x); }
long double cos_l(long double x) { return cosl(x); }
long double tanh_l(long double x) { return tanhl(x); }

// Approximations give the exact value rounded to nearest; specials as IEEE functions have them.
const ApproxCase kApprox[] = {
    {"ex2 0.5", &launch_three<Ex2Approx>, &exp2_l, kHalfF, 0},
    {"ex2 -3.3", &launch_three<Ex2Approx>, &exp2_l, 0xc0533333, 0},
    {"ex2 10", &launch_three<Ex2Approx>, nullptr, 0x41200000, 0x44800000},
    {"ex2 128", &launch_three<Ex2Approx>, nullptr, 0x43000000, kInf32},
    {"ex2 -inf", &launch_three<Ex2Approx>, nullptr, kNegInf32, 0x00000000},
    {"ex2 -140", &launch_three<Ex2Approx>, nullptr, 0xc30c0000, 0x00000200},
    {"ex2.ftz -140", &launch_three<Ex2ApproxFtz>, nullptr, 0xc30c0000, 0x00000000},
    {"ex2.ftz subnormal source", &launch_three<Ex2ApproxFtz>, nullptr, 0x80000001, kOne},
    {"lg2 8", &launch_three<Lg2Approx>, nullptr, 0x41000000, 0x40400000},
    {"lg2 3", &launch_three<Lg2Approx>, &log2_l, kThree, 0},
    {"lg2 0", &launch_three<Lg2Approx>, nullptr, 0, kNegInf32},
    {"lg2 -1", &launch_three<Lg2Approx>, nullptr, 0xbf800000, 0x7fffffff},
    {"sin 1", &launch_three<SinApprox>, &sin_l, kOne, 0},
    {"sin inf", &launch_three<SinApprox>, nullptr, kInf32, 0x7fffffff},
    {"cos.ftz 2", &launch_three<CosApproxFtz>, &cos_l, kTwo, 0},
    {"tanh 0.5", &launch_three<TanhApprox>, &tanh_l, kHalfF, 0},
    {"tanh -0", &launch_three<TanhApprox>, nullptr, 0x80000000, 0x80000000},
    {"tanh 20", &launch_three<TanhApprox>, nullptr, 0x41a00000, kOne},
};

TEST(Float32, ApproximationsRoundTheExactValue) {
  for (const ApproxCase& c : kApprox) {
    SCOPED_TRACE(c.name);
    const uint32_t want =
        c.exact == nullptr ? c.want : bits_of(static_cast<float>(c.exact(static_cast<long double>(float_of(c.in)))));
    EXPECT_EQ(hex(c.launch({c.in}, {}, {})[0]), hex(want));
  }
}

// testp writes a predicate: selp turns it into 0 or 1.
#define KZ_TESTP(Name, Src, sc, text)                                                           \
  struct Name {                                                                                 \
    using D = uint32_t;                                                                         \
    using S = Src;                                                                              \
    static constexpr const char* kText = text;                                                  \
    __device__ static D run(S a, S, S) {                                                        \
      D d;                                                                                      \
      asm volatile("{ .reg .pred p; " text " p, %1; selp.u32 %0, 1, 0, p; }" : "=r"(d) : sc(a)); \
      return d;                                                                                 \
    }                                                                                           \
  };

KZ_TESTP(TestpNormal, uint32_t, "r", "testp.normal.f32")
KZ_TESTP(TestpSubnormal, uint32_t, "r", "testp.subnormal.f32")
KZ_TESTP(TestpNotanumber, uint64_t, "l", "testp.notanumber.f64")
KZ_TESTP(TestpInfinite, uint32_t, "r", "testp.infinite.f32")
KZ_TESTP(TestpFinite, uint32_t, "r", "testp.finite.f32")

const IntegerCase kTestp[] = {
    {"normal 1", &launch_unary<TestpNormal>, kOne, 1},
    {"normal subnormal", &launch_unary<TestpNormal>, 1, 0},
    {"normal 0", &launch_unary<TestpNormal>, 0, 0},
    {"subnormal", &launch_unary<TestpSubnormal>, 0x807fffff, 1},
    {"subnormal 0", &launch_unary<TestpSubnormal>, 0x80000000, 0},
    {"notanumber f64 NaN", &launch_unary<TestpNotanumber>, 0xfff0000000000001, 1},
    {"notanumber f64 inf", &launch_unary<TestpNotanumber>, 0x7ff0000000000000, 0},
    {"infinite -inf", &launch_unary<TestpInfinite>, kNegInf32, 1},
    {"infinite NaN", &launch_unary<TestpInfinite>, kNaN32, 0},
    {"finite max", &launch_unary<TestpFinite>, 0x7f7fffff, 1},
    {"finite NaN", &launch_unary<TestpFinite>, kNaN32, 0},
};

TEST(Float32, Testp) {
  for (const IntegerCase& c : kTestp) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.in)), hex(c.want));
  }
}

KZ_OP2(AddRmF64, uint64_t, uint64_t, "l", "l", "add.rm.f64")
KZ_OP2(AddRpF64, uint64_t, uint64_t, "l", "l", "add.rp.f64")
KZ_OP3(FmaRnF64, uint64_t, uint64_t, "l", "l", "fma.rn.f64")
KZ_OP2(DivRzF64, uint64_t, uint64_t, "l", "l", "div.rz.f64")
KZ_OP1(SqrtRnF64, uint64_t, uint64_t, "l", "l", "sqrt.rn.f64")
KZ_OP1(RcpApproxFtzF64, uint64_t, uint64_t, "l", "l", "rcp.approx.ftz.f64")
KZ_OP2(MinF64, uint64_t, uint64_t, "l", "l", "min.f64")

struct F64Case {
  const char* name;
  uint64_t (*launch)(uint64_t, uint64_t, uint64_t);
  uint64_t a, b, c, want;
};

template <typename Op>
uint64_t launch_f64(uint64_t a, uint64_t b, uint64_t c) {
  return run<Op>({a}, {b}, {c})[0];
}

constexpr uint64_t kOne64 = 0x3ff0000000000000, kThree64 = 0x4008000000000000;

const F64Case kF64Cases[] = {
    {"add.rm 1 - 2^-60", &launch_f64<AddRmF64>, kOne64, 0xbc30000000000000, 0, 0x3fefffffffffffff},
    {"add.rp 1 + 2^-60", &launch_f64<AddRpF64>, kOne64, 0x3c30000000000000, 0, 0x3ff0000000000001},
    {"fma single rounding", &launch_f64<FmaRnF64>, 0x3ff0000001000000, 0x3ff0000001000000, 0xbff0000002000000,
     0x3c70000000000000},
    {"div.rz 1/3", &launch_f64<DivRzF64>, kOne64, kThree64, 0, 0x3fd5555555555555},
    {"sqrt.rn 2", &launch_f64<SqrtRnF64>, 0x4000000000000000, 0, 0, 0x3ff6a09e667f3bcd},
    {"rcp.approx.ftz 3", &launch_f64<RcpApproxFtzF64>, kThree64, 0, 0, 0x3fd5555555555555},
    {"rcp.approx.ftz subnormal", &launch_f64<RcpApproxFtzF64>, 0x0000000000000001, 0, 0, 0x7ff0000000000000},
    {"min NaN, 3", &launch_f64<MinF64>, 0x7ff8000000000000, kThree64, 0, kThree64},
    {"add.rm NaN", &launch_f64<AddRmF64>, 0x7ff0000000000000, 0xfff0000000000000, 0, 0x7fffffffffffffff},
};

TEST(Float64, EdgeCases) {
  for (const F64Case& c : kF64Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch(c.a, c.b, c.c)), hex(c.want));
  }
}

// --- half precision -------------------------------------------------------------------------

KZ_B16_OP2(AddF16, "add.f16")
KZ_B16_OP2(SubF16, "sub.rn.f16")
KZ_B16_OP2(MulF16, "mul.f16")
KZ_B16_OP3(FmaF16, "fma.rn.f16")
KZ_B16_OP2(AddBf16, "add.rn.bf16")
KZ_B16_OP2(SubBf16, "sub.rn.bf16")
KZ_B16_OP2(MulBf16, "mul.rn.bf16")
KZ_B16_OP3(FmaBf16, "fma.rn.bf16")
KZ_B32_OP2(AddF16x2, "add.rn.f16x2")
KZ_B32_OP2(SubF16x2, "sub.f16x2")
KZ_B32_OP2(MulF16x2, "mul.rn.f16x2")
KZ_B32_OP3(FmaF16x2, "fma.rn.f16x2")
KZ_B32_OP2(AddBf16x2, "add.rn.bf16x2")
KZ_B32_OP2(SubBf16x2, "sub.rn.bf16x2")
KZ_B32_OP2(MulBf16x2, "mul.rn.bf16x2")
KZ_B32_OP3(FmaBf16x2, "fma.rn.bf16x2")

struct HalfForm {
  const char* name;
  Format format;
  int sources;
  Quad (*exact)(Quad a, Quad b, Quad c);
  std::vector<uint16_t> (*scalar)(const std::vector<uint16_t>&, const std::vector<uint16_t>&,
                                  const std::vector<uint16_t>&);
  std::vector<uint32_t> (*pair)(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                                const std::vector<uint32_t>&);
};

template <typename Op>
std::vector<uint16_t> launch_half(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b,
                                  const std::vector<uint16_t>& c) {
  return run<Op>(a, b, c);
}

Quad add_exact(Quad a, Quad b, Quad) { return a + b; }
Quad sub_exact(Quad a, Quad b, Quad) { return a - b; }
Quad mul_exact(Quad a, Quad b, Quad) { return a * b; }
Quad fma_exact(Quad a, Quad b, Quad c) { return a * b + c; }

const HalfForm kHalfForms[] = {
    {"add.f16", kHalf, 2, &add_exact, &launch_half<AddF16>, &launch_three<AddF16x2>},
    {"sub.f16", kHalf, 2, &sub_exact, &launch_half<SubF16>, &launch_three<SubF16x2>},
    {"mul.f16", kHalf, 2, &mul_exact, &launch_half<MulF16>, &launch_three<MulF16x2>},
    {"fma.f16", kHalf, 3, &fma_exact, &launch_half<FmaF16>, &launch_three<FmaF16x2>},
    {"add.bf16", kBfloat, 2, &add_exact, &launch_half<AddBf16>, &launch_three<AddBf16x2>},
    {"sub.bf16", kBfloat, 2, &sub_exact, &launch_half<SubBf16>, &launch_three<SubBf16x2>},
    {"mul.bf16", kBfloat, 2, &mul_exact, &launch_half<MulBf16>, &launch_three<MulBf16x2>},
    {"fma.bf16", kBfloat, 3, &fma_exact, &launch_half<FmaBf16>, &launch_three<FmaBf16x2>},
};

// Random finite sources over the whole f16 range (a*b+c is exact in Quad), bf16 exponents in
// [-40, 40]; a fifth of the fma cases have c = -(a*b rounded) so only the product's error
// remains. Each scalar case runs again as the low and the high half of an x2 instruction.
TEST(Half, ArithmeticMatchesExactReference) {
  for (const HalfForm& form : kHalfForms) {
    SCOPED_TRACE(form.name);
    Patterns patterns(31);
    const bool half = form.format.exponent_bits == 5;
    const int n = 3000;
    std::vector<uint16_t> s[3];
    for (auto& source : s) {
      for (int i = 0; i < n; ++i) source.push_back(static_cast<uint16_t>(half ? patterns.next(kHalf, -25, 15)
                                                                             : patterns.next(kBfloat, -40, 40)));
    }
    for (int i = 0; i < n; i += 5) {
      const Quad p = value_of(form.format, s[0][i]) * value_of(form.format, s[1][i]);
      s[2][i] = static_cast<uint16_t>(round_exact(form.format, -p, Mode::rn));
      if ((s[2][i] & 0x7fff) >= form.format.inf()) s[2][i] = 0;
    }
    std::vector<uint32_t> low[3], high[3];
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < n; ++i) {
        low[k].push_back(s[k][i] | static_cast<uint32_t>(s[k][(i + 1) % n]) << 16);
      }
    }
    const auto scalar = form.scalar(s[0], s[1], s[2]);
    const auto pair = form.pair(low[0], low[1], low[2]);
    int mismatches = 0;
    for (int i = 0; i < n; ++i) {
      const Quad exact = form.exact(value_of(form.format, s[0][i]), value_of(form.format, s[1][i]),
                                    value_of(form.format, s[2][i]));
      if (exact == 0) continue;  // the sign of an exact zero is checked in the edge cases
      const uint64_t want = round_exact(form.format, exact, Mode::rn);
      const uint32_t lo = pair[i] & 0xffff, hi = pair[(i + n - 1) % n] >> 16;
      if ((scalar[i] != want || lo != want || hi != want) && ++mismatches <= 5) {
        ADD_FAILURE() << hex(s[0][i]) << " " << hex(s[1][i]) << " " << hex(s[2][i]) << ": scalar " << hex(scalar[i])
                      << ", low half " << hex(lo) << ", high half " << hex(hi) << ", want " << hex(want);
      }
    }
  }
}

KZ_B16_OP3(FmaSatF16, "fma.rn.sat.f16")
KZ_B16_OP3(FmaReluF16, "fma.rn.relu.f16")
KZ_B16_OP3(FmaFtzReluF16, "fma.rn.ftz.relu.f16")
KZ_B16_OP3(FmaReluBf16, "fma.rn.relu.bf16")
KZ_B16_OP2(AddFtzF16, "add.ftz.f16")
KZ_B16_OP2(MulFtzF16, "mul.rn.ftz.f16")
KZ_B16_OP2(AddSatF16, "add.sat.f16")
KZ_B16_OP2(MinF16, "min.f16")
KZ_B16_OP2(MaxF16, "max.f16")
KZ_B16_OP2(MinNaNF16, "min.NaN.f16")
KZ_B16_OP2(MinXorsignBf16, "min.xorsign.abs.bf16")
KZ_B16_OP2(MaxBf16, "max.bf16")
KZ_B32_OP2(MaxF16x2, "max.f16x2")
KZ_B32_OP2(MinNaNBf16x2, "min.NaN.bf16x2")
KZ_B16_OP1(NegF16, "neg.f16")
KZ_B16_OP1(AbsFtzF16, "abs.ftz.f16")
KZ_B32_OP1(NegBf16x2, "neg.bf16x2")
KZ_B16_OP1(Ex2F16, "ex2.approx.f16")
KZ_B32_OP1(Ex2F16x2, "ex2.approx.f16x2")
KZ_B16_OP1(Ex2FtzBf16, "ex2.approx.ftz.bf16")
KZ_B16_OP1(TanhF16, "tanh.approx.f16")
KZ_B32_OP1(TanhBf16x2, "tanh.approx.bf16x2")

template <typename Op>
std::vector<uint32_t> launch_widened(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                     const std::vector<uint32_t>& c) {
  const auto narrow = [](const std::vector<uint32_t>& v) {
    return std::vector<typename Op::S>(v.begin(), v.end());
  };
  const auto d = run<Op>(narrow(a), narrow(b), narrow(c));
  return std::vector<uint32_t>(d.begin(), d.end());
}

// x2 operands hold element 0 in bits 0-15. fma.f16 rounds once: (1+2^-10)^2 - (1+2^-9) is
// 2^-20 (a subnormal), 0 if the product were rounded first.
const BitsCase kHalfCases[] = {
    {"add.f16x2 element order", &launch_widened<AddF16x2>, 0x40003c00, 0x34003800, 0, 0x40803e00},
    {"fma.f16 single rounding", &launch_widened<FmaF16>, 0x3c01, 0x3c01, 0xbc02, 0x0010},
    {"mul.f16 rounds the product", &launch_widened<MulF16>, 0x3c01, 0x3c01, 0, 0x3c02},
    {"fma.f16x2 halves apart", &launch_widened<FmaF16x2>, 0x3c003c01, 0x40003c01, 0x3c00bc02, 0x42000010},
    {"fma.bf16 single rounding", &launch_widened<FmaBf16>, 0x3f81, 0x3f81, 0xbf82, 0x3880},
    {"add.f16 65504+16 ties to inf", &launch_widened<AddF16>, 0x7bff, 0x4c00, 0, 0x7c00},
    {"add.f16 65504+8 stays", &launch_widened<AddF16>, 0x7bff, 0x4800, 0, 0x7bff},
    {"add.f16 inf-inf", &launch_widened<AddF16>, 0x7c00, 0xfc00, 0, 0x7fff},
    {"add.f16 NaN payload", &launch_widened<AddF16>, 0x7c01, 0x3c00, 0, 0x7fff},
    {"add.f16 x-x is +0", &launch_widened<AddF16>, 0x3c00, 0xbc00, 0, 0x0000},
    {"add.f16 -0 + -0", &launch_widened<AddF16>, 0x8000, 0x8000, 0, 0x8000},
    {"add.f16 subnormals", &launch_widened<AddF16>, 0x0001, 0x0001, 0, 0x0002},
    {"add.ftz.f16 subnormal source", &launch_widened<AddFtzF16>, 0x0001, 0x8000, 0, 0x0000},
    {"mul.f16 subnormal result", &launch_widened<MulF16>, 0x2000, 0x1400, 0, 0x0080},
    {"mul.ftz.f16 subnormal result", &launch_widened<MulFtzF16>, 0x2000, 0x9400, 0, 0x8000},
    {"add.sat.f16", &launch_widened<AddSatF16>, 0x3c00, 0x3800, 0, 0x3c00},
    {"fma.sat.f16 NaN", &launch_widened<FmaSatF16>, 0x7c00, 0x0000, 0x3c00, 0x0000},
    {"fma.sat.f16 negative", &launch_widened<FmaSatF16>, 0xbc00, 0x3c00, 0, 0x0000},
    {"fma.relu.f16 negative", &launch_widened<FmaReluF16>, 0xbc00, 0x3c00, 0, 0x0000},
    {"fma.relu.f16 NaN", &launch_widened<FmaReluF16>, 0x7c00, 0x0000, 0x3c00, 0x7fff},
    {"fma.relu.f16 positive", &launch_widened<FmaReluF16>, 0x3c00, 0x4000, 0x3800, 0x4100},
    {"fma.ftz.relu.f16 subnormal", &launch_widened<FmaFtzReluF16>, 0x0200, 0x3c00, 0x0000, 0x0000},
    {"fma.relu.bf16", &launch_widened<FmaReluBf16>, 0xbf80, 0x4000, 0x3f80, 0x0000},
    {"min.f16 NaN, 1", &launch_widened<MinF16>, 0x7e00, 0x3c00, 0, 0x3c00},
    {"min.f16 NaN, NaN", &launch_widened<MinF16>, 0x7e00, 0xfe01, 0, 0x7fff},
    {"min.f16 +0, -0", &launch_widened<MinF16>, 0x0000, 0x8000, 0, 0x8000},
    {"max.f16 -0, +0", &launch_widened<MaxF16>, 0x8000, 0x0000, 0, 0x0000},
    {"min.NaN.f16", &launch_widened<MinNaNF16>, 0x3c00, 0x7e00, 0, 0x7fff},
    {"min.xorsign.abs.bf16", &launch_widened<MinXorsignBf16>, 0xc000, 0x3f80, 0, 0xbf80},
    {"max.bf16", &launch_widened<MaxBf16>, 0xc000, 0xbf80, 0, 0xbf80},
    {"max.f16x2 per half", &launch_widened<MaxF16x2>, 0x3c00c000, 0x4000bc00, 0, 0x4000bc00},
    {"min.NaN.bf16x2 per half", &launch_widened<MinNaNBf16x2>, 0x7fc03f80, 0x3f804000, 0, 0x7fff3f80},
    {"neg.f16", &launch_widened<NegF16>, 0x3c00, 0, 0, 0xbc00},
    {"abs.ftz.f16 subnormal", &launch_widened<AbsFtzF16>, 0x8001, 0, 0, 0x0000},
    {"neg.bf16x2", &launch_widened<NegBf16x2>, 0x3f80bf80, 0, 0, 0xbf803f80},
    {"ex2.f16 1", &launch_widened<Ex2F16>, 0x3c00, 0, 0, 0x4000},
    {"ex2.f16 0.5", &launch_widened<Ex2F16>, 0x3800, 0, 0, 0x3da8},
    {"ex2.f16 16 overflows", &launch_widened<Ex2F16>, 0x4c00, 0, 0, 0x7c00},
    {"ex2.f16x2", &launch_widened<Ex2F16x2>, 0xbc003c00, 0, 0, 0x38004000},
    {"ex2.ftz.bf16 subnormal source", &launch_widened<Ex2FtzBf16>, 0x0001, 0, 0, 0x3f80},
    {"ex2.ftz.bf16 subnormal result", &launch_widened<Ex2FtzBf16>, 0xc304, 0, 0, 0x0000},
    {"tanh.f16 0.5", &launch_widened<TanhF16>, 0x3800, 0, 0, 0x3765},
    {"tanh.bf16x2", &launch_widened<TanhBf16x2>, 0xc1203f00, 0, 0, 0xbf803eed},
};

TEST(Half, EdgeCases) {
  for (const BitsCase& c : kHalfCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.launch({c.a}, {c.b}, {c.c})[0]), hex(c.want));
  }
}

// --- decoding ---------------------------------------------------------------------------------

// The decoder refuses what it does not implement, naming it, rather than running a guess.
TEST(FloatDecode, RefusesUnknownAndMissingModifiers) {
  struct Case {
    const char* opcode;
    int operands;
    bool accepted;
  };
  const Case cases[] = {
      {"add.rz.f16", 3, false},          {"add.rn.relu.f32", 3, false},   {"fma.f32", 4, false},
      {"fma.rn.f64", 4, true},           {"ex2.f32", 2, false},           {"sqrt.approx.rn.f32", 2, false},
      {"sin.approx.f64", 2, false},      {"cvt.f32.s32", 2, false},       {"cvt.rn.s32.f32", 2, false},
      {"cvt.rni.f16.f32", 2, false},     {"cvt.rn.relu.f32.f64", 2, false}, {"cvt.rn.f16x2.f32", 2, false},
      {"cvt.rn.satfinite.relu.f16x2.f32", 3, true}, {"min.NaN.xorsign.abs.bf16x2", 3, true},
      {"min.xorsign.bf16", 3, false},    {"fma.rn.sat.relu.f16", 4, false}, {"fma.rn.ftz.sat.f32", 4, true},
      {"testp.normal.f16", 2, false},    {"cvt.rn.tf32.f32", 2, false},   {"add.rn.f16.f32", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    emucuda::ptx::Instruction in;
    in.opcode = c.opcode;
    in.operand_count = static_cast<uint8_t>(c.operands);
    for (int i = 0; i < c.operands; ++i) {
      in.operands[i].kind = emucuda::ptx::Operand::Kind::reg;
      in.operands[i].reg = static_cast<emucuda::ptx::RegisterSlot>(i);
      in.operands[i].reg_bits = 32;
    }
    std::string why;
    EXPECT_EQ(emucuda::ptx::decode_instruction(in, &why), c.accepted) << why;
    if (!c.accepted) EXPECT_FALSE(why.empty());
  }
}

}  // namespace
