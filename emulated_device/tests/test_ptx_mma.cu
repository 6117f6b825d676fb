// Warp-level matrix instructions on the executor: mma.sync for each shape, layout and
// accumulator type, and ldmatrix, against the PTX ISA's fragment figures written out here
// and products computed on the host in float64.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "emucuda/control.h"
#include "float_bits.h"

namespace {

using testing_ptx::bits_of;
using testing_ptx::float_of;
using testing_ptx::half_bits;
using testing_ptx::half_value;

// --- mma fragments as the ISA's figures give them ------------------------------------------

// Where fragment element i of a lane lies: its matrix (the quad pair for m8n8k4, else 0), row
// and column.
struct Place {
  int group, row, col;
};

// m16n8k16 with .f16 inputs: groupID = lane / 4, threadID_in_group = lane % 4.
struct M16N8K16 {
  static constexpr int kGroups = 1, kM = 16, kN = 8, kK = 16, kAElements = 8, kBElements = 4;
  __host__ __device__ static Place a(int lane, int i) {
    const int group_id = lane >> 2, thread_in_group = lane % 4;
    const bool upper_rows = i == 2 || i == 3 || i == 6 || i == 7;
    return {0, upper_rows ? group_id + 8 : group_id, thread_in_group * 2 + (i & 1) + (i >= 4 ? 8 : 0)};
  }
  __host__ __device__ static Place b(int lane, int i) {
    const int group_id = lane >> 2, thread_in_group = lane % 4;
    return {0, thread_in_group * 2 + (i & 1) + (i >= 2 ? 8 : 0), group_id};
  }
  // C and D, in f16 and f32 alike.
  __host__ __device__ static Place accumulator(int lane, int i, bool) {
    const int group_id = lane >> 2, thread_in_group = lane % 4;
    return {0, i < 2 ? group_id : group_id + 8, thread_in_group * 2 + (i & 1)};
  }
};

// m16n8k8 with .f16 inputs.
struct M16N8K8 {
  static constexpr int kGroups = 1, kM = 16, kN = 8, kK = 8, kAElements = 4, kBElements = 2;
  __host__ __device__ static Place a(int lane, int i) {
    const int group_id = lane >> 2, thread_in_group = lane % 4;
    return {0, i < 2 ? group_id : group_id + 8, thread_in_group * 2 + (i & 1)};
  }
  __host__ __device__ static Place b(int lane, int i) {
    const int group_id = lane >> 2, thread_in_group = lane % 4;
    return {0, thread_in_group * 2 + i, group_id};
  }
  __host__ __device__ static Place accumulator(int lane, int i, bool) { return M16N8K16::accumulator(lane, i, false); }
};

// m8n8k4: each quad pair (lanes 4q..4q+3 with 16+4q..16+4q+3) multiplies its own 8x4 A by its
// own 4x8 B; rows or columns 4..7 belong to lanes 16 and up.
template <bool kARow, bool kBCol>
struct M8N8K4 {
  static constexpr int kGroups = 4, kM = 8, kN = 8, kK = 4, kAElements = 4, kBElements = 4;
  __host__ __device__ static int quad_pair(int lane) { return (lane % 16) / 4; }
  __host__ __device__ static int high(int lane) { return lane < 16 ? 0 : 4; }
  __host__ __device__ static Place a(int lane, int i) {
    if (kARow) return {quad_pair(lane), lane % 4 + high(lane), i};
    return {quad_pair(lane), i % 4 + high(lane), lane % 4};
  }
  __host__ __device__ static Place b(int lane, int i) {
    if (kBCol) return {quad_pair(lane), i, lane % 4 + high(lane)};
    return {quad_pair(lane), lane % 4, i % 4 + high(lane)};
  }
  __host__ __device__ static Place accumulator(int lane, int i, bool half) {
    if (half) return {quad_pair(lane), lane % 4 + high(lane), i};
    const int thread_in_group = lane % 4;
    const int x = (thread_in_group % 2) + (i & 0x2);
    return {quad_pair(lane), x + high(lane), (i & 0x1) + (thread_in_group & 0x2) + (i & 0x4)};
  }
};

// Registers of an mma, each form's asm naming its own: D as %0..%7, A as %8..%11, B as
// %12..%13 and C as %14..%21.
struct Registers {
  uint32_t d[8], a[4], b[2], c[8];
};

#define KZ_MMA(text)                                                                                       \
  asm volatile(text                                                                                        \
               : "=r"(r.d[0]), "=r"(r.d[1]), "=r"(r.d[2]), "=r"(r.d[3]), "=r"(r.d[4]), "=r"(r.d[5]),       \
                 "=r"(r.d[6]), "=r"(r.d[7])                                                                \
               : "r"(r.a[0]), "r"(r.a[1]), "r"(r.a[2]), "r"(r.a[3]), "r"(r.b[0]), "r"(r.b[1]), "r"(r.c[0]), \
                 "r"(r.c[1]), "r"(r.c[2]), "r"(r.c[3]), "r"(r.c[4]), "r"(r.c[5]), "r"(r.c[6]), "r"(r.c[7]))

#define KZ_D2 " {%0,%1},"
#define KZ_D4 " {%0,%1,%2,%3},"
#define KZ_D8 " {%0,%1,%2,%3,%4,%5,%6,%7},"
#define KZ_A2 " {%8,%9},"
#define KZ_A4 " {%8,%9,%10,%11},"
#define KZ_B1 " {%12},"
#define KZ_B2 " {%12,%13},"
#define KZ_C2 " {%14,%15};"
#define KZ_C4 " {%14,%15,%16,%17};"
#define KZ_C8 " {%14,%15,%16,%17,%18,%19,%20,%21};"

// One form of mma: its shape, whether D and C are f16, and its instruction.
#define KZ_MMA_FORM(Name, ShapeType, d_half, c_half, text)   \
  struct Name : ShapeType {                                  \
    static constexpr bool kDHalf = d_half, kCHalf = c_half;  \
    __device__ static void run(Registers& r) { KZ_MMA(text); } \
  };

KZ_MMA_FORM(M16N8K16F32F32, M16N8K16, false, false, "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32" KZ_D4 KZ_A4 KZ_B2 KZ_C4)
KZ_MMA_FORM(M16N8K16F16F16, M16N8K16, true, true, "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16" KZ_D2 KZ_A4 KZ_B2 KZ_C2)
KZ_MMA_FORM(M16N8K8F32F32, M16N8K8, false, false, "mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32" KZ_D4 KZ_A2 KZ_B1 KZ_C4)
KZ_MMA_FORM(M16N8K8F16F16, M16N8K8, true, true, "mma.sync.aligned.m16n8k8.row.col.f16.f16.f16.f16" KZ_D2 KZ_A2 KZ_B1 KZ_C2)
using M8N8K4RowCol = M8N8K4<true, true>;
using M8N8K4ColRow = M8N8K4<false, false>;
using M8N8K4RowRow = M8N8K4<true, false>;
using M8N8K4ColCol = M8N8K4<false, true>;
KZ_MMA_FORM(M8N8K4RowColF32F32, M8N8K4RowCol, false, false, "mma.sync.aligned.m8n8k4.row.col.f32.f16.f16.f32" KZ_D8 KZ_A2 KZ_B2 KZ_C8)
KZ_MMA_FORM(M8N8K4ColRowF32F32, M8N8K4ColRow, false, false, "mma.sync.aligned.m8n8k4.col.row.f32.f16.f16.f32" KZ_D8 KZ_A2 KZ_B2 KZ_C8)
KZ_MMA_FORM(M8N8K4RowRowF32F32, M8N8K4RowRow, false, false, "mma.sync.aligned.m8n8k4.row.row.f32.f16.f16.f32" KZ_D8 KZ_A2 KZ_B2 KZ_C8)
KZ_MMA_FORM(M8N8K4ColColF32F32, M8N8K4ColCol, false, false, "mma.sync.aligned.m8n8k4.col.col.f32.f16.f16.f32" KZ_D8 KZ_A2 KZ_B2 KZ_C8)
KZ_MMA_FORM(M8N8K4RowColF16F16, M8N8K4RowCol, true, true, "mma.sync.aligned.m8n8k4.row.col.f16.f16.f16.f16" KZ_D4 KZ_A2 KZ_B2 KZ_C4)
KZ_MMA_FORM(M8N8K4ColRowF16F16, M8N8K4ColRow, true, true, "mma.sync.aligned.m8n8k4.col.row.f16.f16.f16.f16" KZ_D4 KZ_A2 KZ_B2 KZ_C4)
KZ_MMA_FORM(M8N8K4RowRowF16F16, M8N8K4RowRow, true, true, "mma.sync.aligned.m8n8k4.row.row.f16.f16.f16.f16" KZ_D4 KZ_A2 KZ_B2 KZ_C4)
KZ_MMA_FORM(M8N8K4ColColF16F16, M8N8K4ColCol, true, true, "mma.sync.aligned.m8n8k4.col.col.f16.f16.f16.f16" KZ_D4 KZ_A2 KZ_B2 KZ_C4)
KZ_MMA_FORM(M8N8K4RowColF32F16, M8N8K4RowCol, false, true, "mma.sync.aligned.m8n8k4.row.col.f32.f16.f16.f16" KZ_D8 KZ_A2 KZ_B2 KZ_C4)

template <typename Form>
__host__ __device__ int a_index(int lane, int i) {
  const Place p = Form::a(lane, i);
  return (p.group * Form::kM + p.row) * Form::kK + p.col;
}
template <typename Form>
__host__ __device__ int b_index(int lane, int i) {
  const Place p = Form::b(lane, i);
  return (p.group * Form::kK + p.row) * Form::kN + p.col;
}
template <typename Form>
__host__ __device__ int accumulator_index(int lane, int i, bool half) {
  const Place p = Form::accumulator(lane, i, half);
  return (p.group * Form::kM + p.row) * Form::kN + p.col;
}

// f16 elements two to a register, element 0 in the low half; f32 one to a register.
__device__ void put(uint32_t* registers, int i, uint32_t bits, bool half) {
  if (half) {
    registers[i / 2] |= (bits & 0xffffu) << (16 * (i % 2));
  } else {
    registers[i] = bits;
  }
}
__device__ uint32_t take(const uint32_t* registers, int i, bool half) {
  return half ? registers[i / 2] >> (16 * (i % 2)) & 0xffffu : registers[i];
}

// Each lane loads its fragments of A, B and C from the matrices by the formulas above, runs
// the mma and stores its fragment of D; C and D hold f32 bits or f16 bits in 32-bit words.
template <typename Form>
__global__ void multiply_fragments(const uint16_t* a, const uint16_t* b, const uint32_t* c, uint32_t* d) {
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  constexpr int kAccumulators = Form::kGroups * Form::kM * Form::kN / 32;
  constexpr int kMatrixA = Form::kGroups * Form::kM * Form::kK, kMatrixB = Form::kGroups * Form::kK * Form::kN;
  constexpr int kMatrixC = Form::kGroups * Form::kM * Form::kN;
  Registers r = {};
  for (int i = 0; i < Form::kAElements; ++i) put(r.a, i, a[warp * kMatrixA + a_index<Form>(lane, i)], true);
  for (int i = 0; i < Form::kBElements; ++i) put(r.b, i, b[warp * kMatrixB + b_index<Form>(lane, i)], true);
  for (int i = 0; i < kAccumulators; ++i) {
    put(r.c, i, c[warp * kMatrixC + accumulator_index<Form>(lane, i, Form::kCHalf)], Form::kCHalf);
  }
  Form::run(r);
  for (int i = 0; i < kAccumulators; ++i) {
    d[warp * kMatrixC + accumulator_index<Form>(lane, i, Form::kDHalf)] = take(r.d, i, Form::kDHalf);
  }
}

// --- host side ----------------------------------------------------------------------------

// The NaN the executor writes (the ISA leaves it open): positive, every fraction bit set.
constexpr uint32_t kCanonicalNaN32 = 0x7fffffffu;
constexpr uint32_t kCanonicalNaN16 = 0x7fffu;

// Deterministic values with a chosen range of binary exponents and a full significand.
class Values {
 public:
  explicit Values(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  double significand_times_power(int bits, int min_exponent, int max_exponent) {
    const uint32_t r = next();
    const double significand = 1.0 + static_cast<double>(r % (1u << bits)) / (1u << bits);
    const auto exponents = static_cast<uint32_t>(max_exponent - min_exponent + 1);
    const int exponent = min_exponent + static_cast<int>(next() % exponents);
    return (r >> 23 & 1 ? -1.0 : 1.0) * std::ldexp(significand, exponent);
  }
  uint16_t half(int min_exponent, int max_exponent) {
    return half_bits(significand_times_power(10, min_exponent, max_exponent));
  }
  uint32_t single(int min_exponent, int max_exponent) {
    return bits_of(static_cast<float>(significand_times_power(23, min_exponent, max_exponent)));
  }

 private:
  uint32_t state_;
};

// The matrices of one launch: `warps` times the form's A, B, C (f16 bits, or f32 bits in
// words) and D.
struct Problem {
  int groups, m, n, k;
  bool d_half, c_half;
  int warps = 2;
  std::vector<uint16_t> a, b;
  std::vector<uint32_t> c, d;

  double a_at(int w, int g, int row, int col) const { return half_value(a[((w * groups + g) * m + row) * k + col]); }
  double b_at(int w, int g, int row, int col) const { return half_value(b[((w * groups + g) * k + row) * n + col]); }
  double c_at(int w, int g, int row, int col) const {
    const uint32_t bits = c[((w * groups + g) * m + row) * n + col];
    return c_half ? half_value(static_cast<uint16_t>(bits)) : static_cast<double>(float_of(bits));
  }
};

// D = A B + C: the exact products and sum in float64, rounded once to D's type.
uint32_t expected_d(const Problem& p, int w, int g, int row, int col) {
  double sum = p.c_at(w, g, row, col);
  for (int i = 0; i < p.k; ++i) sum += p.a_at(w, g, row, i) * p.b_at(w, g, i, col);
  if (std::isnan(sum)) return p.d_half ? kCanonicalNaN16 : kCanonicalNaN32;
  return p.d_half ? half_bits(sum) : bits_of(static_cast<float>(sum));
}

struct MmaForm {
  const char* name;
  void (*launch)(Problem&);
  Problem (*make)();
};

template <typename Form>
void launch_form(Problem& p) {
  multiply_fragments<Form><<<1, 32 * p.warps>>>(p.a.data(), p.b.data(), p.c.data(), p.d.data());
}

// A, B and C of two warps with exponents in [-6, 4]: every sum of products is exact in float64
// and stays finite in f16, so D must match the host's value bit for bit.
template <typename Form>
Problem random_problem() {
  Problem p{Form::kGroups, Form::kM, Form::kN, Form::kK, Form::kDHalf, Form::kCHalf, 2, {}, {}, {}, {}};
  Values values(7 + Form::kM * 3 + Form::kK * 5 + Form::kDHalf * 11 + Form::kCHalf * 13);
  const int per_warp_c = p.groups * p.m * p.n;
  for (int i = 0; i < p.warps * p.groups * p.m * p.k; ++i) p.a.push_back(values.half(-6, 4));
  for (int i = 0; i < p.warps * p.groups * p.k * p.n; ++i) p.b.push_back(values.half(-6, 4));
  for (int i = 0; i < p.warps * per_warp_c; ++i) p.c.push_back(p.c_half ? values.half(-6, 4) : values.single(-6, 4));
  p.d.assign(p.warps * per_warp_c, 0xdeadbeefu);
  return p;
}

template <typename Form>
MmaForm form(const char* name) {
  return {name, &launch_form<Form>, &random_problem<Form>};
}

const MmaForm kForms[] = {
    form<M16N8K16F32F32>("m16n8k16 f32"),                form<M16N8K16F16F16>("m16n8k16 f16"),
    form<M16N8K8F32F32>("m16n8k8 f32"),                  form<M16N8K8F16F16>("m16n8k8 f16"),
    form<M8N8K4RowColF32F32>("m8n8k4 row.col f32"),      form<M8N8K4ColRowF32F32>("m8n8k4 col.row f32"),
    form<M8N8K4RowRowF32F32>("m8n8k4 row.row f32"),      form<M8N8K4ColColF32F32>("m8n8k4 col.col f32"),
    form<M8N8K4RowColF16F16>("m8n8k4 row.col f16"),      form<M8N8K4ColRowF16F16>("m8n8k4 col.row f16"),
    form<M8N8K4RowRowF16F16>("m8n8k4 row.row f16"),      form<M8N8K4ColColF16F16>("m8n8k4 col.col f16"),
    form<M8N8K4RowColF32F16>("m8n8k4 row.col f32 D from f16 C"),
};

// Runs the problem and compares every element of D; the first mismatches are named.
void check(const MmaForm& f, Problem& p) {
  f.launch(p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  int mismatches = 0;
  for (int w = 0; w < p.warps; ++w) {
    for (int g = 0; g < p.groups; ++g) {
      for (int row = 0; row < p.m; ++row) {
        for (int col = 0; col < p.n; ++col) {
          const uint32_t got = p.d[((w * p.groups + g) * p.m + row) * p.n + col];
          const uint32_t want = expected_d(p, w, g, row, col);
          if (got != want && ++mismatches <= 4) {
            ADD_FAILURE() << "warp " << w << " matrix " << g << " D[" << row << "][" << col << "] = 0x" << std::hex
                          << got << ", want 0x" << want;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

class Mma : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("EMUCUDA_ARCH", "80", 1);
    emucuda::reset();
  }
  void TearDown() override { unsetenv("EMUCUDA_COUNTERS"); }
};

TEST_F(Mma, EveryShapeLayoutAndAccumulatorTypeMatchesTheProductRoundedOnce) {
  for (const MmaForm& f : kForms) {
    SCOPED_TRACE(f.name);
    Problem p = f.make();
    check(f, p);
  }
}

// Special values placed in warp 0's first matrix; the rest stays random.
struct Special {
  const char* name;
  MmaForm form;
  void (*place)(Problem&);
};

void set_a(Problem& p, int row, int col, double value) { p.a[row * p.k + col] = half_bits(value); }
void set_b(Problem& p, int row, int col, double value) { p.b[row * p.n + col] = half_bits(value); }
void set_c(Problem& p, int row, int col, double value) {
  p.c[row * p.n + col] = p.c_half ? half_bits(value) : bits_of(static_cast<float>(value));
}
// Row `row` of A: `leading` first, zeros after.
void set_row_of_a(Problem& p, int row, std::initializer_list<double> leading) {
  for (int i = 0; i < p.k; ++i) set_a(p, row, i, i < static_cast<int>(leading.size()) ? leading.begin()[i] : 0.0);
}

TEST_F(Mma, SpecialValuesFollowIeeeAndNaNIsCanonical) {
  const Special cases[] = {
      {"NaN in A fills its row of D", form<M16N8K16F32F32>(""), [](Problem& p) { set_a(p, 3, 5, NAN); }},
      {"NaN in C", form<M16N8K16F16F16>(""), [](Problem& p) { set_c(p, 9, 2, NAN); }},
      {"infinity times zero", form<M16N8K8F32F32>(""),
       [](Problem& p) {
         set_a(p, 1, 0, INFINITY);
         set_b(p, 0, 3, 0.0);
       }},
      {"infinities of both signs", form<M8N8K4RowColF32F32>(""),
       [](Problem& p) {
         set_a(p, 2, 0, INFINITY);
         set_a(p, 2, 1, INFINITY);
         set_b(p, 0, 5, 1.0);
         set_b(p, 1, 5, -1.0);
       }},
      {"f16 sum past 65504 overflows to infinity", form<M16N8K16F16F16>(""),
       [](Problem& p) {
         set_row_of_a(p, 0, {16.0});
         set_b(p, 0, 0, 1.0);
         set_c(p, 0, 0, 65504.0);
       }},
      {"f16 ties round to even", form<M16N8K8F16F16>(""),
       [](Problem& p) {
         set_row_of_a(p, 4, {1.0, 2.0});
         set_b(p, 0, 6, 1.0);
         set_b(p, 1, 6, 1.0);
         set_c(p, 4, 6, 2048.0);  // 2051: the tie goes up to 2052
         set_row_of_a(p, 5, {1.0});
         set_c(p, 5, 6, 2048.0);  // 2049: the tie goes to 2048
       }},
      {"subnormal f16 inputs are kept", form<M16N8K16F32F32>(""),
       [](Problem& p) {
         for (int i = 0; i < p.k; ++i) set_a(p, 7, i, std::ldexp(1.0, -24) * (i + 1));
         for (int i = 0; i < p.k; ++i) set_b(p, i, 1, std::ldexp(1.0, -24));
         set_c(p, 7, 1, 0.0);
       }},
  };
  for (const Special& s : cases) {
    SCOPED_TRACE(s.name);
    Problem p = s.form.make();
    s.place(p);
    check(s.form, p);
  }
}

TEST_F(Mma, OneOperationIsCountedPerWarpWithItsMultiplyAdds) {
  setenv("EMUCUDA_COUNTERS", "1", 1);
  Problem p = random_problem<M8N8K4RowColF32F32>();
  testing::internal::CaptureStderr();
  launch_form<M8N8K4RowColF32F32>(p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Two warps, each four quad pairs of 8x8x4.
  EXPECT_NE(err.find(" mmas=2 "), std::string::npos) << err;
  EXPECT_NE(err.find(" mma_flops=4096 "), std::string::npos) << err;
}

// A warp whose lanes do not all reach an .aligned mma fails the launch.
__global__ void mma_in_half_a_warp(uint32_t* out) {
  Registers r = {};
  if (threadIdx.x < 16) M16N8K16F32F32::run(r);
  out[threadIdx.x] = r.d[0];
}

TEST_F(Mma, AnMmaThatNotEveryLaneReachesFailsTheLaunch) {
  uint32_t out[32] = {};
  testing::internal::CaptureStderr();
  mma_in_half_a_warp<<<1, 32>>>(out);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_NE(err.find("mma.sync.aligned.m16n8k16"), std::string::npos) << err;
}

// --- ldmatrix -----------------------------------------------------------------------------

// Registers as %0..%3, the shared address as %4 and a generic address as %5.
#define KZ_LDMATRIX_FORM(Name, count, transposed, text)                                        \
  struct Name {                                                                                \
    static constexpr int kMatrices = count;                                                    \
    static constexpr bool kTransposed = transposed;                                            \
    __device__ static void run(uint32_t (&r)[4], uint32_t shared, const void* generic) {       \
      asm volatile(text : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3]) : "r"(shared), "l"(generic)); \
    }                                                                                          \
  };

KZ_LDMATRIX_FORM(X1, 1, false, "ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%4];")
KZ_LDMATRIX_FORM(X2, 2, false, "ldmatrix.sync.aligned.m8n8.x2.shared::cta.b16 {%0,%1}, [%4];")
KZ_LDMATRIX_FORM(X4, 4, false, "ldmatrix.sync.aligned.x4.m8n8.shared.b16 {%0,%1,%2,%3}, [%4];")
KZ_LDMATRIX_FORM(X1Trans, 1, true, "ldmatrix.sync.aligned.m8n8.x1.trans.shared.b16 {%0}, [%4];")
KZ_LDMATRIX_FORM(X2Trans, 2, true, "ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0,%1}, [%4];")
KZ_LDMATRIX_FORM(X4Trans, 4, true, "ldmatrix.sync.aligned.x4.trans.m8n8.shared.b16 {%0,%1,%2,%3}, [%4];")
KZ_LDMATRIX_FORM(X2Generic, 2, false, "ldmatrix.sync.aligned.m8n8.x2.b16 {%0,%1}, [%5];")

constexpr int kTileRows = 32;

// The tile's 32 rows of eight b16 go to shared memory; lane t gives the address of row
// row_of_lane[t] (plus `skew` bytes), or, where row_of_lane is -1, an address outside shared
// memory that ldmatrix must not use.
template <typename Form>
__global__ void load_matrices(const uint16_t* tile, const int* row_of_lane, int skew, uint32_t* out) {
  __shared__ alignas(16) uint16_t rows[kTileRows * 8 + 8];
  const int lane = threadIdx.x;
  for (int e = lane; e < kTileRows * 8 + 8; e += 32) rows[e] = tile[e % (kTileRows * 8)];
  __syncwarp();
  const int row = row_of_lane[lane];
  const uint16_t* at = reinterpret_cast<const uint16_t*>(reinterpret_cast<const char*>(&rows[row * 8]) + skew);
  const uint32_t shared = row < 0 ? 0xfffffff0u : static_cast<uint32_t>(__cvta_generic_to_shared(at));
  uint32_t r[4] = {};
  Form::run(r, shared, row < 0 ? nullptr : at);
  for (int j = 0; j < 4; ++j) out[lane * 4 + j] = r[j];
}

struct LoadCase {
  const char* name;
  void (*launch)(const uint16_t*, const int*, int, uint32_t*);
  int matrices;
  bool transposed;
};

template <typename Form>
void launch_load(const uint16_t* tile, const int* row_of_lane, int skew, uint32_t* out) {
  load_matrices<Form><<<1, 32>>>(tile, row_of_lane, skew, out);
}

template <typename Form>
LoadCase load_case(const char* name) {
  return {name, &launch_load<Form>, Form::kMatrices, Form::kTransposed};
}

const LoadCase kLoadCases[] = {
    load_case<X1>(".x1"),           load_case<X2>(".x2 .shared::cta"), load_case<X4>(".x4 as nvcc orders it"),
    load_case<X1Trans>(".x1.trans"), load_case<X2Trans>(".x2.trans"),  load_case<X4Trans>(".x4.trans"),
    load_case<X2Generic>(".x2 through a generic address"),
};

// Lanes 0..8n-1 name the rows of the n matrices in a scrambled order; the rest name none.
std::vector<int> rows_of_lanes(int matrices) {
  std::vector<int> rows(32, -1);
  for (int lane = 0; lane < 8 * matrices; ++lane) rows[lane] = (lane * 13 + 5) % kTileRows;
  return rows;
}

TEST_F(Mma, LdmatrixGivesEachThreadItsRowPairOrTransposedPair) {
  std::vector<uint16_t> tile(kTileRows * 8);
  for (int e = 0; e < kTileRows * 8; ++e) tile[e] = static_cast<uint16_t>(0x1000 + e * 7);
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> rows = rows_of_lanes(c.matrices);
    std::vector<uint32_t> out(32 * 4, 0);
    c.launch(tile.data(), rows.data(), 0, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Element (r, col) of matrix j is column col of the row thread 8j + r named.
    auto element = [&](int j, int r, int col) -> uint32_t { return tile[rows[8 * j + r] * 8 + col]; };
    for (int t = 0; t < 32; ++t) {
      for (int j = 0; j < c.matrices; ++j) {
        const int r = t / 4, col = 2 * (t % 4);
        const uint32_t want = c.transposed ? element(j, col, r) | element(j, col + 1, r) << 16
                                           : element(j, r, col) | element(j, r, col + 1) << 16;
        EXPECT_EQ(out[t * 4 + j], want) << "thread " << t << " register " << j;
      }
    }
  }
}

TEST_F(Mma, LdmatrixRowAddressesMustBeSixteenByteAligned) {
  std::vector<uint16_t> tile(kTileRows * 8, 1);
  const std::vector<int> rows = rows_of_lanes(4);
  std::vector<uint32_t> out(32 * 4, 0);
  testing::internal::CaptureStderr();
  launch_load<X4>(tile.data(), rows.data(), 8, out.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);
  EXPECT_NE(err.find("not aligned to 16 bytes"), std::string::npos) << err;
}

}  // namespace
