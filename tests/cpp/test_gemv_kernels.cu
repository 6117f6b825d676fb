// The batched GEMV kernels run on the emulated device, every generation: each launcher's two
// kernels for int8 and int4 weights, per-channel and group-wise scales and every optional
// input, against float64 of the quantized values, with tidy activations and with a real
// model's outlier channels; the per-k scale's fp16 product bit for bit; partial shapes, zero
// columns and scales, and a kernel that must not read its absent per-k scale.
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "tests/cpp/emulated_gpu.h"
#include "weight_only_batched_gemv/kernel.h"
#include "weight_only_batched_gemv/kernelLauncher.h"

namespace morvex {
namespace kernels {
namespace {

using testing_emulated::EmulatedGpu;

/// The layout the kernels of a generation read: 9.0 has no preparation and reads the 8.x one.
int preparation_arch(int arch) { return arch >= 90 ? 80 : arch; }

double to_double(__half value) { return static_cast<double>(__half2float(value)); }

/// A request with its operands in host memory (the emulated device's memory) and the float64
/// result of the quantized values.
struct Problem {
  WeightOnlyQuantType quant_type;
  int group_size;  // 0: per channel
  int m, n, k;
  std::vector<int8_t> q;  // k x n signed values, row-major
  std::vector<__half> scales, zeros, input, input_scale, output_term;
  std::vector<uint8_t> weight;
  std::vector<__half> output;

  /// `outliers`: a few activation channels of hundreds to thousands, as a language model's MLP
  /// gives them; their products with 8-bit weights leave the fp16 range.
  Problem(WeightOnlyQuantType quant_type_, int group_size_, int m_, int n_, int k_, uint32_t seed,
          bool outliers = false)
      : quant_type(quant_type_), group_size(group_size_), m(m_), n(n_), k(k_) {
    std::mt19937 random(seed);
    const int limit = quant_type == WeightOnlyQuantType::Int8b ? 127 : 7;
    std::uniform_int_distribution<int> value(-limit - (limit == 7 ? 1 : 0), limit);
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    q.resize(size_t(k) * n);
    for (int8_t& v : q) {
      v = static_cast<int8_t>(value(random));
    }
    const int groups = group_size == 0 ? 1 : (k + group_size - 1) / group_size;
    for (int i = 0; i < groups * n; ++i) {
      scales.push_back(__float2half(0.01f + 0.02f * std::fabs(unit(random))));
      zeros.push_back(__float2half(0.5f * unit(random)));
    }
    for (int i = 0; i < m * k; ++i) {
      input.push_back(__float2half(unit(random)));
    }
    if (outliers) {
      const float kOutliers[] = {3000.f, -2500.f, 1200.f, -900.f, 600.f, -300.f};
      std::uniform_int_distribution<int> channel(0, k - 1);
      for (float outlier : kOutliers) {
        const int c = channel(random);
        for (int b = 0; b < m; ++b) {
          input[size_t(b) * k + c] = __float2half(outlier);
        }
      }
    }
    for (int i = 0; i < k; ++i) {
      input_scale.push_back(__float2half(0.5f + std::fabs(unit(random))));
    }
    for (int i = 0; i < n; ++i) {
      output_term.push_back(__float2half(unit(random)));
    }
    output.assign(size_t(m) * n, __float2half(-777.f));
  }

  int group_of(int row) const { return group_size == 0 ? 0 : row / group_size; }

  /// Row-major quantized bytes as the weight operators return them, prepared for `arch`.
  void prepare(int arch) {
    const bool int4 = quant_type == WeightOnlyQuantType::Int4b;
    std::vector<int8_t> packed(int4 ? q.size() / 2 : q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      if (int4) {
        packed[i / 2] = static_cast<int8_t>(packed[i / 2] | ((q[i] & 0x0F) << (4 * (i % 2))));
      } else {
        packed[i] = q[i];
      }
    }
    std::vector<int8_t> prepared(packed.size());
    kalzen::preprocess_weights_for_mixed_gemm(
        prepared.data(), packed.data(), {size_t(k), size_t(n)},
        int4 ? kalzen::QuantType::PackedInt4WeightOnly : kalzen::QuantType::Int8WeightOnly, preparation_arch(arch));
    weight.assign(prepared.begin(), prepared.end());
  }

  WeightOnlyParams params(bool scale_aux, bool input_aux, bool output_aux) {
    return WeightOnlyParams{weight.data(),
                            scales.data(),
                            scale_aux ? zeros.data() : nullptr,
                            input.data(),
                            input_aux ? input_scale.data() : nullptr,
                            output_aux ? output_term.data() : nullptr,
                            output.data(),
                            m,
                            n,
                            k,
                            group_size,
                            static_cast<int32_t>(quant_type),
                            group_size == 0 ? 0 : 1,
                            2,
                            0};
  }

  /// Every output against float64: the kernels multiply and add in fp32 (the per-k scale is an
  /// fp16 product) and round the result once to fp16.
  void expect_result(bool scale_aux, bool input_aux, bool output_aux) const {
    for (int b = 0; b < m; ++b) {
      for (int c = 0; c < n; ++c) {
        double expected = output_aux ? to_double(output_term[c]) : 0.0;
        double magnitude = std::fabs(expected);
        for (int i = 0; i < k; ++i) {
          const size_t s = size_t(group_of(i)) * n + c;
          const double w = q[size_t(i) * n + c] * to_double(scales[s]) + (scale_aux ? to_double(zeros[s]) : 0.0);
          const double a = to_double(input[size_t(b) * k + i]) * (input_aux ? to_double(input_scale[i]) : 1.0);
          expected += a * w;
          magnitude += std::fabs(a * w);
        }
        const double actual = to_double(output[size_t(b) * n + c]);
        const double tolerance =
            magnitude * (k * 0x1p-24 + (input_aux ? 0x1p-11 : 0.0)) + std::fabs(expected) * 0x1p-11 + 1e-6;
        ASSERT_TRUE(std::isfinite(actual)) << "row " << b << " column " << c;
        ASSERT_NEAR(actual, expected, tolerance) << "row " << b << " column " << c;
      }
    }
  }
};

struct Case {
  int arch;
  WeightOnlyQuantType quant_type;
  int group_size;
  int m;
  bool scale_aux, input_aux, output_aux;
};

std::string describe(const Case& c) {
  return "sm" + std::to_string(c.arch) + (c.quant_type == WeightOnlyQuantType::Int8b ? " int8" : " int4") +
         (c.group_size == 0 ? " per-channel" : " group " + std::to_string(c.group_size)) + " m=" +
         std::to_string(c.m) + (c.scale_aux ? " zeros" : "") + (c.input_aux ? " input-scale" : "") +
         (c.output_aux ? " output-term" : "");
}

/// Every launcher with and without the per-k scale, i.e. every kernel, on one generation.
std::vector<Case> every_kernel(int arch) {
  std::vector<Case> cases;
  for (auto quant_type : {WeightOnlyQuantType::Int8b, WeightOnlyQuantType::Int4b}) {
    for (int m = 1; m <= 4; ++m) {
      for (bool input_aux : {false, true}) {
        cases.push_back({arch, quant_type, 0, m, false, input_aux, false});
        for (int group_size : {64, 128}) {
          for (bool scale_aux : {false, true}) {
            for (bool output_aux : {false, true}) {
              cases.push_back({arch, quant_type, group_size, m, scale_aux, input_aux, output_aux});
            }
          }
        }
      }
    }
  }
  return cases;
}

/// Every kernel of one generation on an n x k weight, each against float64.
void expect_every_kernel(int arch, int n, int k, bool outliers, uint32_t seed) {
  const EmulatedGpu gpu(arch);
  for (const Case& c : every_kernel(arch)) {
    SCOPED_TRACE(describe(c));
    Problem problem(c.quant_type, c.group_size, c.m, n, k, seed++, outliers);
    problem.prepare(c.arch);
    weight_only_batched_gemv_launcher(problem.params(c.scale_aux, c.input_aux, c.output_aux), nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    problem.expect_result(c.scale_aux, c.input_aux, c.output_aux);
  }
}

std::string generation_name(const testing::TestParamInfo<int>& info) { return "sm" + std::to_string(info.param); }

class EveryKernel : public testing::TestWithParam<int> {};

// Three groups of 128 rows, more than one block of columns.
TEST_P(EveryKernel, MatchesFloat64OfTheQuantizedValues) { expect_every_kernel(GetParam(), 128, 384, false, 1); }

INSTANTIATE_TEST_SUITE_P(Generations, EveryKernel, testing::Values(70, 72, 75, 80, 86, 89, 90), generation_name);

class OutlierActivations : public testing::TestWithParam<int> {};

// Products of thousands with 8-bit weights pass 65504 in fp16: the result stays finite and exact
// to fp32 rounding on every route.
TEST_P(OutlierActivations, EveryKernelStaysFiniteAndMatchesFloat64) { expect_every_kernel(GetParam(), 64, 256, true, 100); }

INSTANTIATE_TEST_SUITE_P(Generations, OutlierActivations, testing::Values(70, 75, 80, 86, 89), generation_name);

struct Shape {
  const char* name;
  WeightOnlyQuantType quant_type;
  int group_size, m, n, k;
};

// One block; one tile of rows, fewer slices than threads; a partial last group of 128 rows;
// more slices than threads, so each thread takes several; many blocks.
const Shape kShapes[] = {
    {"int8 one block", WeightOnlyQuantType::Int8b, 0, 1, 4, 64},
    {"int4 one block of 16", WeightOnlyQuantType::Int4b, 0, 4, 16, 64},
    {"int8 partial group", WeightOnlyQuantType::Int8b, 128, 2, 64, 192},
    {"int4 partial group", WeightOnlyQuantType::Int4b, 128, 3, 64, 320},
    {"int8 several slices per thread", WeightOnlyQuantType::Int8b, 0, 3, 64, 8192},
    {"int4 several slices per thread", WeightOnlyQuantType::Int4b, 64, 4, 64, 8192},
    {"int4 many blocks", WeightOnlyQuantType::Int4b, 0, 1, 1024, 128},
};

TEST(GemvKernels, PartialShapesOnEveryLayout) {
  for (int arch : {70, 80}) {
    const EmulatedGpu gpu(arch);
    for (const Shape& shape : kShapes) {
      // The 7.5 to 8.9 preparation takes whole 64-column tiles only.
      if (arch >= 75 && shape.n % 64 != 0) {
        continue;
      }
      SCOPED_TRACE(std::string(shape.name) + " sm" + std::to_string(arch));
      Problem problem(shape.quant_type, shape.group_size, shape.m, shape.n, shape.k, 7);
      problem.prepare(arch);
      weight_only_batched_gemv_launcher(problem.params(false, false, false), nullptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      problem.expect_result(false, false, false);
    }
  }
}

TEST(GemvKernels, RowMajorLayoutTakesColumnCountsThatAreNotMultiplesOfEight) {
  const EmulatedGpu gpu(70);
  // 4-bit: every row starts in the middle of a stored word.
  Problem problem(WeightOnlyQuantType::Int4b, 0, 1, 20, 64, 3);
  problem.prepare(70);
  weight_only_batched_gemv_launcher(problem.params(false, false, false), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  problem.expect_result(false, false, false);
}

// With outlier activations too: the unscaled sum of a zero-scale column must not overflow to inf
// before the scale makes it 0.
TEST(GemvKernels, ZeroColumnsAndZeroScalesGiveZeros) {
  for (int arch : {70, 75, 86}) {
    const EmulatedGpu gpu(arch);
    for (auto quant_type : {WeightOnlyQuantType::Int8b, WeightOnlyQuantType::Int4b}) {
      SCOPED_TRACE("sm" + std::to_string(arch));
      Problem problem(quant_type, 0, 2, 64, 128, 11, true);
      for (int i = 0; i < problem.k; ++i) {
        problem.q[size_t(i) * problem.n + 5] = 0;
      }
      problem.scales[9] = __float2half(0.f);
      problem.prepare(arch);
      weight_only_batched_gemv_launcher(problem.params(false, false, false), nullptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      for (int b = 0; b < problem.m; ++b) {
        EXPECT_EQ(__half2float(problem.output[size_t(b) * problem.n + 5]), 0.f);
        EXPECT_EQ(__half2float(problem.output[size_t(b) * problem.n + 9]), 0.f);
      }
    }
  }
}

uint16_t bits_of(__half value) { return static_cast<__half_raw>(value).x; }

/// A value of [1, 2) with a random 10-bit fraction, exact in fp16, of either sign.
float full_precision(std::mt19937& random, bool signed_values) {
  const float value = 1.f + static_cast<float>(std::uniform_int_distribution<int>(0, 1023)(random)) / 1024.f;
  return signed_values && (random() & 1) ? -value : value;
}

// Activations and per-k scales of full fp16 precision make inexact fp16 products; weights of at
// most 8 in magnitude and scales of 2^-4 or 2^-5 keep every later step exact in fp32, whatever
// the order of the additions. The result is then the sum of the fp16 products rounded once.
TEST(GemvKernels, InputAuxIsAnFp16ProductAndTheRestIsExact) {
  uint32_t seed = 300;
  for (int arch : {70, 75, 80}) {
    const EmulatedGpu gpu(arch);
    for (auto quant_type : {WeightOnlyQuantType::Int8b, WeightOnlyQuantType::Int4b}) {
      for (int group_size : {0, 64}) {
        for (int m = 1; m <= 4; ++m) {
          const Case c{arch, quant_type, group_size, m, false, true, false};
          SCOPED_TRACE(describe(c));
          Problem problem(quant_type, group_size, m, 64, 128, seed);
          std::mt19937 random(seed++);
          for (int8_t& v : problem.q) {
            v = static_cast<int8_t>(std::uniform_int_distribution<int>(-8, 7)(random));
          }
          for (__half& scale : problem.scales) {
            scale = __float2half(random() & 1 ? 0x1p-4f : 0x1p-5f);
          }
          for (__half& a : problem.input) {
            a = __float2half(full_precision(random, true));
          }
          for (__half& s : problem.input_scale) {
            s = __float2half(full_precision(random, false));
          }
          problem.prepare(arch);
          weight_only_batched_gemv_launcher(problem.params(false, true, false), nullptr);
          ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

          int told_apart = 0;
          for (int b = 0; b < m; ++b) {
            for (int col = 0; col < problem.n; ++col) {
              double with_fp16_products = 0.0;
              double with_exact_products = 0.0;
              for (int i = 0; i < problem.k; ++i) {
                const float a = __half2float(problem.input[size_t(b) * problem.k + i]);
                const float s = __half2float(problem.input_scale[i]);
                const double w = problem.q[size_t(i) * problem.n + col] *
                                 to_double(problem.scales[size_t(problem.group_of(i)) * problem.n + col]);
                // a x s has 22 significant bits: exact in fp32, then rounded once to fp16.
                with_fp16_products += __half2float(__float2half(a * s)) * w;
                with_exact_products += double(a) * s * w;
              }
              const __half expected = __float2half(static_cast<float>(with_fp16_products));
              told_apart += bits_of(expected) != bits_of(__float2half(static_cast<float>(with_exact_products)));
              ASSERT_EQ(bits_of(problem.output[size_t(b) * problem.n + col]), bits_of(expected))
                  << "row " << b << " column " << col << ": " << __half2float(problem.output[size_t(b) * problem.n + col])
                  << " for " << __half2float(expected);
            }
          }
          // The data tells an fp16 product from an exact one.
          EXPECT_GT(told_apart, 0);
        }
      }
    }
  }
}

/// The kernel without a per-k scale, launched as the launcher would but with a pointer that
/// must not be read: its result is that of no scale.
TEST(GemvKernels, AKernelWithoutInputAuxIgnoresThePointer) {
  const EmulatedGpu gpu(80);
  Problem problem(WeightOnlyQuantType::Int8b, 0, 1, 64, 128, 5);
  problem.prepare(80);
  const __half* unreadable = reinterpret_cast<const __half*>(uintptr_t{8});
  weight_only_batched_gemv_wrapper<__half, WeightOnlyQuantType::Int8b, WeightOnlyPerChannel, IdentityActivation,
                                   false, false, false, 2, 1, 256><<<problem.n / 4, 256, 128>>>(
      problem.weight.data(), problem.scales.data(), unreadable, problem.input.data(), unreadable, unreadable,
      problem.output.data(), problem.n, problem.k);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  problem.expect_result(false, false, false);
}

}  // namespace
}  // namespace kernels
}  // namespace morvex
