// The residual kernels as the emulated device runs their PTX, on weights laid out by the
// preprocessing, against float64 of unary(binary(activation(A x dequantized B + bias),
// residual)): every generation with kernels, both weight types, the eight output operations,
// every tile and stage count, K long enough for every pipeline to wrap, partial tiles, an
// epilogue exact to the bit, and nothing written outside D.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"
#include "tests/cpp/emulated_gpu.h"
#include "tests/cpp/gemm_problem.h"

namespace kalzen {
namespace {

using half = cutlass::half_t;
using testing_gemm::DeviceVector;
using testing_emulated::EmulatedGpu;
using testing_gemm::GemmProblem;

/// One of the eight output operations, by the entry's names.
struct Op {
  const char* activation;
  const char* binary_op;
  const char* unary_op;
};

const Op kOps[] = {
    {"identity", "plus", "identity"}, {"identity", "plus", "relu"},     {"identity", "multiply", "identity"},
    {"identity", "multiply", "relu"}, {"silu", "plus", "identity"},     {"silu", "plus", "relu"},
    {"silu", "multiply", "identity"}, {"silu", "multiply", "relu"},
};

double apply(const Op& op, double accumulator, double bias, double residual) {
  const double x = accumulator + bias;
  const double a = std::string(op.activation) == "silu" ? x / (1.0 + std::exp(-x)) : x;
  const double z = std::string(op.binary_op) == "plus" ? a + residual : a * residual;
  return std::string(op.unary_op) == "relu" ? std::max(z, 0.0) : z;
}

constexpr int kGuardRows = 2;
const half kMarker(-777.0f);

/// A problem with its residual and an output framed by guard rows that no kernel may touch.
struct ResidualProblem {
  GemmProblem gemm;
  DeviceVector<half> residual;
  DeviceVector<half> out;  // guard rows, m x n of D, guard rows

  ResidualProblem(int m, int n, int k, bool int4, int sm_version, uint32_t seed)
      : gemm(m, n, k, int4, sm_version, 1, seed), residual(size_t(m) * n), out(size_t(m + 2 * kGuardRows) * n, kMarker) {
    std::mt19937 rng(seed + 1);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (half& v : residual) v = half(unit(rng));
  }

  half* d() { return out.data() + size_t(kGuardRows) * gemm.n; }
  const void* weight() const { return gemm.weight.data(); }

  /// Every element of D against float64, and every guard element unchanged. The accumulator's
  /// bound is the plain GEMM's (fp16 weights, fp32 sums); SiLU's slope stays below 1.1 and the
  /// residual's magnitude below 1, so it carries through; D is rounded to fp16 once.
  void expect_output(const Op& op, const half* result) const {
    const int m = gemm.m, n = gemm.n, k = gemm.k;
    int failures = 0;
    for (int i = 0; i < m && failures < 10; ++i) {
      for (int j = 0; j < n && failures < 10; ++j) {
        double sum = 0.0;
        double magnitude = 0.0;
        for (int l = 0; l < k; ++l) {
          const double term =
              double(float(gemm.a[size_t(i) * k + l])) * gemm.q[size_t(l) * n + j] * double(float(gemm.scales[j]));
          sum += term;
          magnitude += std::fabs(term);
        }
        const double r = double(float(residual[size_t(i) * n + j]));
        const double expected = apply(op, sum, double(float(gemm.bias[j])), r);
        const double tolerance = 1.2 * magnitude * (std::ldexp(1.0, -10) + k * std::ldexp(1.0, -23)) +
                                 std::fabs(expected) * std::ldexp(1.0, -10) + 1e-5;
        const double actual = double(float(result[size_t(i) * n + j]));
        if (!(std::fabs(actual - expected) <= tolerance)) {
          ++failures;
          ADD_FAILURE() << "D[" << i << "][" << j << "] = " << actual << ", expected " << expected << " +- "
                        << tolerance;
        }
      }
    }
  }

  /// Every element of D bit for bit against float64 rounded once to fp16, for operands whose
  /// arithmetic is exact in fp32 (see exact_problem). Each result must also tell fp32 arithmetic
  /// from fp16: some elements change when bias-add and the residual op are rounded to fp16.
  void expect_exact_output(const Op& op, const half* result) const {
    const int m = gemm.m, n = gemm.n, k = gemm.k;
    int failures = 0;
    int told_apart = 0;
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        double accumulator = 0.0;
        for (int l = 0; l < k; ++l) {
          accumulator +=
              double(float(gemm.a[size_t(i) * k + l])) * gemm.q[size_t(l) * n + j] * double(float(gemm.scales[j]));
        }
        const double bias = double(float(gemm.bias[j]));
        const double r = double(float(residual[size_t(i) * n + j]));
        // Exact in float: float(expected) is the value, half(...) its one rounding.
        const half expected(float(apply(op, accumulator, bias, r)));
        const half in_fp16(float(apply(op, double(float(half(float(accumulator + bias)))), 0.0, r)));
        told_apart += expected.raw() != in_fp16.raw();
        if (result[size_t(i) * n + j].raw() != expected.raw() && ++failures <= 10) {
          ADD_FAILURE() << "D[" << i << "][" << j << "] = " << float(result[size_t(i) * n + j]) << ", expected "
                        << float(expected) << " exactly";
        }
      }
    }
    EXPECT_GE(told_apart, m * n / 16) << "too few elements tell fp32 from fp16 arithmetic";
  }

  void expect_guards_untouched() const {
    const size_t guard = size_t(kGuardRows) * gemm.n;
    for (size_t i = 0; i < guard; ++i) {
      ASSERT_EQ(float(out[i]), float(kMarker)) << "before D, element " << i;
      ASSERT_EQ(float(out[out.size() - guard + i]), float(kMarker)) << "after D, element " << i;
    }
  }
};

/// Operands whose products and sums are exact in fp32: activations in {-1, 0, 1}, the integer
/// weights, power-of-two scales. The integer bias in [1100, 1900) puts accumulator + bias
/// mostly between fp16 values (their step is 1 there, the accumulator's 1/8), and residual
/// values of four bits, multiples of 1/8, keep the residual op exact in fp32 but not in fp16.
ResidualProblem exact_problem(int m, int n, int k, bool int4, int sm_version, uint32_t seed) {
  ResidualProblem problem(m, n, k, int4, sm_version, seed);
  std::mt19937 rng(seed + 2);
  std::uniform_int_distribution<int> sign(-1, 1);
  std::uniform_int_distribution<int> bias(1100, 1899);
  const float kResiduals[] = {-1.375f, -0.625f, -0.375f, -0.125f, 0.125f, 0.375f, 0.625f, 1.375f};
  std::uniform_int_distribution<size_t> residual(0, std::size(kResiduals) - 1);
  for (half& v : problem.gemm.a) v = half(float(sign(rng)));
  for (int j = 0; j < n; ++j) {
    problem.gemm.scales[j] = half(j % 2 ? 0.125f : 0.25f);
    problem.gemm.bias[j] = half(float(bias(rng)));
  }
  for (half& v : problem.residual) v = half(kResiduals[residual(rng)]);
  return problem;
}

/// A launch instance chosen at run time from the catalogue: weight type, generation, the
/// operation's names, tile rows and stages.
using Launch = void (*)(const half*, const void*, const half*, const half*, const half*, half*, int, int, int);

struct Instance {
  bool int4;
  const char* arch;
  Op op;
  int tbm;
  int stages;
  Launch launch;
};

template <typename WeightType, typename arch, template <typename> class Activation, template <typename> class BinaryOp,
          template <typename> class UnaryOp, int TBm, int Stages>
void launch_instance(const half* A, const void* B, const half* scales, const half* bias, const half* residual, half* C,
                     int m, int n, int k) {
  dispatch_gemm_residual<half, WeightType, arch, MixedGemmThreadblockShape<TBm>, MixedGemmWarpShape<TBm>,
                         ResidualBlockOp<Activation, BinaryOp, UnaryOp>, Stages>(
      A, static_cast<const WeightType*>(B), scales, bias, residual, C, m, n, k, nullptr, 0, nullptr);
}

Op op_of(const std::string& activation, const std::string& binary_op, const std::string& unary_op) {
  return {activation == "cutlass::epilogue::thread::SiLu" ? "silu" : "identity",
          binary_op == "cutlass::plus" ? "plus" : "multiply",
          unary_op == "cutlass::epilogue::thread::ReLu" ? "relu" : "identity"};
}

// Macro parameters spelled unlike any name the body uses.
#define KZ_TEST_INSTANCE(W, Arch, Act, Bin, Un, TBm, Stages)                                          \
  Instance{cutlass::sizeof_bits<W>::value == 4, #Arch, op_of(#Act, #Bin, #Un), TBm, Stages,            \
           &launch_instance<W, Arch, Act, Bin, Un, TBm, Stages>},

const std::vector<Instance>& catalogue() {
  static const std::vector<Instance> instances{KZ_RESIDUAL_GEMM_INSTANCES(KZ_TEST_INSTANCE)};
  return instances;
}

std::string name_of(const Op& op) { return std::string(op.activation) + " " + op.binary_op + " " + op.unary_op; }

bool same(const Op& a, const Op& b) { return name_of(a) == name_of(b); }

const Instance& find(bool int4, const std::string& arch, const Op& op, int tbm, int stages) {
  for (const Instance& instance : catalogue()) {
    if (instance.int4 == int4 && instance.arch == arch && same(instance.op, op) && instance.tbm == tbm &&
        instance.stages == stages) {
      return instance;
    }
  }
  throw std::logic_error("no instance for " + arch + " " + name_of(op));
}

/// Runs one instance on a fresh m x n x k problem; by default m leaves a partial row tile,
/// n = 192 a partial column tile, k = 128 two K steps.
void expect_instance(int sm_version, const Instance& instance, int k = 128, int m = 0, int n = 192) {
  SCOPED_TRACE(std::string(instance.int4 ? "int4 " : "int8 ") + instance.arch + " " + name_of(instance.op) + " TBm " +
               std::to_string(instance.tbm) + " stages " + std::to_string(instance.stages) + " k " +
               std::to_string(k));
  m = m > 0 ? m : instance.tbm + 5;
  ResidualProblem problem(m, n, k, instance.int4, sm_version,
                          static_cast<uint32_t>(sm_version * 131 + instance.tbm * 7 + instance.stages));
  instance.launch(problem.gemm.a.data(), problem.weight(), problem.gemm.scales.data(), problem.gemm.bias.data(),
                  problem.residual.data(), problem.d(), m, n, k);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  problem.expect_output(instance.op, problem.d());
  problem.expect_guards_untouched();
}

struct Generation {
  int sm_version;
  const char* arch;
};

const Generation kGenerations[] = {
    {70, "cutlass::arch::Sm70"}, {75, "cutlass::arch::Sm75"}, {80, "cutlass::arch::Sm80"},
    {86, "cutlass::arch::Sm80"}, {89, "cutlass::arch::Sm80"},
};

/// The (tile rows, stages) pairs of a generation's instances.
std::vector<std::pair<int, int>> shapes_of(const Generation& gen) {
  std::vector<std::pair<int, int>> shapes;
  for (int stages : std::string(gen.arch) == "cutlass::arch::Sm80" ? std::vector<int>{2, 3, 4} : std::vector<int>{2}) {
    for (int tbm : {32, 64, 128}) {
      shapes.emplace_back(tbm, stages);
    }
  }
  return shapes;
}

// Every tile and stage count of a generation, and every operation, for both weight types:
// the operations take turns over the (tile, stages) pairs until each has run.
TEST(ResidualKernelTest, EveryOperationTileAndStageCountMatchesTheReference) {
  for (const Generation& gen : kGenerations) {
    const EmulatedGpu gpu(gen.sm_version);
    const std::vector<std::pair<int, int>> shapes = shapes_of(gen);
    const size_t runs = std::max(shapes.size(), std::size(kOps));
    for (bool int4 : {false, true}) {
      for (size_t i = 0; i < runs; ++i) {
        const auto [tbm, stages] = shapes[i % shapes.size()];
        expect_instance(gen.sm_version, find(int4, gen.arch, kOps[(i + int4) % std::size(kOps)], tbm, stages));
      }
    }
  }
}

// k = 1024 is 16 K steps: every pipeline of 2, 3 and 4 stages refills each of its stages many
// times. Each generation's kernels on its own device; one row tile of 9 rows and one column tile.
TEST(ResidualKernelTest, LongKWrapsEveryPipeline) {
  for (const Generation& gen : {kGenerations[0], kGenerations[1], kGenerations[2]}) {
    const EmulatedGpu gpu(gen.sm_version);
    const std::vector<std::pair<int, int>> shapes = shapes_of(gen);
    for (bool int4 : {false, true}) {
      for (size_t i = 0; i < shapes.size(); ++i) {
        const auto [tbm, stages] = shapes[i];
        expect_instance(gen.sm_version, find(int4, gen.arch, kOps[(i + 3 * int4) % std::size(kOps)], tbm, stages),
                        1024, 9, 128);
      }
    }
  }
}

// With no K step the product is 0: D = unary(binary(activation(bias), residual)).
TEST(ResidualKernelTest, EmptyKLeavesTheEpilogueAlone) {
  const EmulatedGpu gpu(80);
  expect_instance(80, find(false, "cutlass::arch::Sm80", kOps[7], 64, 3), 0);
  const EmulatedGpu volta(70);
  expect_instance(70, find(true, "cutlass::arch::Sm70", kOps[5], 32, 2), 0);
}

void call_entry(ResidualProblem& problem, const Op& op, const half* residual, half* out) {
  const GemmProblem& g = problem.gemm;
  if (g.int4) {
    gemm_fp16_int_bias_act_residual(g.a.data(), g.weight_nibbles(), g.scales.data(), g.bias.data(), residual, out,
                                    op.activation, op.binary_op, op.unary_op, g.m, g.n, g.k, nullptr, 0, nullptr);
  } else {
    gemm_fp16_int_bias_act_residual(g.a.data(), g.weight_bytes(), g.scales.data(), g.bias.data(), residual, out,
                                    op.activation, op.binary_op, op.unary_op, g.m, g.n, g.k, nullptr, 0, nullptr);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// The exported entry on every generation, one row included; and in place, D written over the
// residual: each thread reads its residual access before it writes the same access.
TEST(ResidualKernelTest, EntryRunsEndToEndAlsoInPlace) {
  for (const Generation& gen : kGenerations) {
    const EmulatedGpu gpu(gen.sm_version);
    for (int m : {1, 37}) {
      for (bool int4 : {false, true}) {
        const Op& op = kOps[(m + int4 + gen.sm_version) % std::size(kOps)];
        SCOPED_TRACE("sm " + std::to_string(gen.sm_version) + ", m " + std::to_string(m) +
                     (int4 ? " int4 " : " int8 ") + name_of(op));
        ResidualProblem problem(m, 192, 256, int4, gen.sm_version, static_cast<uint32_t>(gen.sm_version + m));
        call_entry(problem, op, problem.residual.data(), problem.d());
        problem.expect_output(op, problem.d());
        problem.expect_guards_untouched();

        DeviceVector<half> in_place = problem.residual;
        call_entry(problem, op, in_place.data(), in_place.data());
        problem.expect_output(op, in_place.data());
      }
    }
  }
}

// The epilogue in fp32 with one rounding to fp16, to the bit: the four exact output operations
// through the entry on every generation with its own kernels, both weight types.
TEST(ResidualKernelTest, EpilogueComputesInFp32AndRoundsOnce) {
  for (const Generation& gen : {kGenerations[0], kGenerations[1], kGenerations[2]}) {
    const EmulatedGpu gpu(gen.sm_version);
    for (bool int4 : {false, true}) {
      ResidualProblem problem =
          exact_problem(24, 128, 128, int4, gen.sm_version, static_cast<uint32_t>(gen.sm_version + int4));
      for (const Op& op : {kOps[0], kOps[1], kOps[2], kOps[3]}) {
        SCOPED_TRACE("sm " + std::to_string(gen.sm_version) + (int4 ? " int4 " : " int8 ") + name_of(op));
        call_entry(problem, op, problem.residual.data(), problem.d());
        problem.expect_exact_output(op, problem.d());
      }
    }
  }
}

}  // namespace
}  // namespace kalzen
