// The epilogue tags' output operations and the GELU activation, against float64 formulas;
// and their serial split-K behaviour (bias once, activation once).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

// CUTLASS's host path of the fp16 pair conversion trips a false -Warray-bounds in g++.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include "cutlass/array.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/epilogue/thread/fused_activations.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"
#pragma GCC diagnostic pop

namespace {

using cutlass::half_t;
constexpr int kCount = 8;

double gelu_reference(double z) {
  return 0.5 * z * (1.0 + std::tanh(0.7978845608 * (z + 0.044715 * z * z * z)));
}

double silu_reference(double z) { return z / (1.0 + std::exp(-z)); }

TEST(GeluTaylorFixed, MatchesTheTanhFormula) {
  cutlass::epilogue::thread::GELU_taylor_fixed<float> gelu;
  for (double z = -12.0; z <= 12.0; z += 0.0625) {
    SCOPED_TRACE(testing::Message() << "z = " << z);
    double const expected = gelu_reference(z);
    EXPECT_NEAR(gelu(float(z)), expected, 1e-6 * (1.0 + std::fabs(expected)));
  }
  EXPECT_EQ(gelu(0.0f), 0.0f);
  EXPECT_NEAR(gelu(30.0f), 30.0f, 1e-5);
  EXPECT_NEAR(gelu(-30.0f), 0.0f, 1e-5);
}

TEST(GeluTaylorFixed, ArrayFormIsElementwise) {
  cutlass::epilogue::thread::GELU_taylor_fixed<float> scalar;
  cutlass::epilogue::thread::GELU_taylor_fixed<cutlass::Array<float, kCount>> array;
  cutlass::Array<float, kCount> z;
  for (int i = 0; i < kCount; ++i) {
    z[i] = -3.5f + 1.25f * float(i);
  }
  cutlass::Array<float, kCount> const y = array(z);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(y[i], scalar(z[i])) << "element " << i;
  }
}

// The whole record the launchers fill: alpha 1, beta 0 (and threshold 0 for ReLU).
template <typename Op>
typename Op::Params launcher_params() {
  return typename Op::Params(1.0f, 0.0f);
}

template <>
typename kalzen::EpilogueOpTraits<kalzen::EpilogueOpBiasReLU>::Op::Params
launcher_params<kalzen::EpilogueOpTraits<kalzen::EpilogueOpBiasReLU>::Op>() {
  return {1.0f, 0.0f, 0.0f};
}

struct Fragments {
  cutlass::Array<float, kCount> acc;
  cutlass::Array<half_t, kCount> bias;
};

Fragments sample_fragments() {
  float const acc[kCount] = {-70000.0f, -2.75f, -0.5f, 0.0f, 0.375f, 1.5f, 6.0f, 70000.0f};
  float const bias[kCount] = {0.0f, 1.25f, -0.5f, 0.0f, 0.5f, -3.0f, 0.25f, 0.0f};
  Fragments f;
  for (int i = 0; i < kCount; ++i) {
    f.acc[i] = acc[i];
    f.bias[i] = half_t(bias[i]);
  }
  return f;
}

// The fp16 nearest to a float64 value, ties to even, infinities beyond the range.
float to_half(double value) { return float(half_t(float(value))); }

// Applies the tag's operation unsplit; `expected` maps the sum z (acc + bias, or acc) to y.
template <typename Tag, typename Activation>
void expect_output_operation(bool adds_bias, Activation activation) {
  using Op = typename kalzen::EpilogueOpTraits<Tag>::Op;
  Op op(launcher_params<Op>());
  Fragments const f = sample_fragments();
  EXPECT_EQ(op.is_source_needed(), adds_bias);
  cutlass::Array<half_t, kCount> const out = adds_bias ? op(f.acc, f.bias) : op(f.acc);
  for (int i = 0; i < kCount; ++i) {
    double const z = double(f.acc[i]) + (adds_bias ? double(float(f.bias[i])) : 0.0);
    double const expected = activation(z);
    SCOPED_TRACE(testing::Message() << "element " << i << ", z = " << z);
    if (std::isinf(to_half(expected))) {
      EXPECT_EQ(float(out[i]), to_half(expected));
    } else {
      // fp32 evaluation of the activation, one rounding to fp16.
      EXPECT_NEAR(float(out[i]), expected, std::fabs(expected) * 1e-3 + 1e-6);
    }
  }
}

double identity(double z) { return z; }
double relu(double z) { return z > 0.0 ? z : 0.0; }

TEST(EpilogueOutputOperation, NoBiasIsTheAccumulatorAndReadsNoSource) {
  expect_output_operation<kalzen::EpilogueOpNoBias>(false, identity);
}

TEST(EpilogueOutputOperation, BiasAddsTheSourceUnscaled) { expect_output_operation<kalzen::EpilogueOpBias>(true, identity); }

TEST(EpilogueOutputOperation, BiasReluClampsAtZero) { expect_output_operation<kalzen::EpilogueOpBiasReLU>(true, relu); }

TEST(EpilogueOutputOperation, BiasSiluIsZOverOnePlusExpMinusZ) {
  expect_output_operation<kalzen::EpilogueOpBiasSilu>(true, silu_reference);
}

TEST(EpilogueOutputOperation, BiasGeluIsTheTanhForm) {
  expect_output_operation<kalzen::EpilogueOpBiasKzGelu>(true, gelu_reference);
}

// Two K slices as the kernel runs them: the first adds the bias and stores its partial sum
// through the kernel's partial-sum operation, the second adds its own sum to that partial and
// applies the activation to the total.
template <typename Tag, typename Activation>
void expect_two_slice_result(bool adds_bias, Activation activation) {
  using Op = typename kalzen::EpilogueOpTraits<Tag>::Op;
  cutlass::Array<float, kCount> first;
  cutlass::Array<float, kCount> second;
  cutlass::Array<half_t, kCount> bias;
  for (int i = 0; i < kCount; ++i) {
    first[i] = -4.0f + float(i);   // negative partial sums in the first slice
    second[i] = 6.0f - float(i) * 0.5f;
    bias[i] = half_t(0.5f * float(i % 3));
  }
  using PartialSumOp = cutlass::gemm::kernel::detail::PartialSumOutputOp<Op>;
  typename PartialSumOp::type slice0(PartialSumOp::params(launcher_params<Op>()));
  slice0.set_k_partition(0, 2);
  cutlass::Array<half_t, kCount> const partial = slice0(first, bias);
  Op slice1(launcher_params<Op>());
  slice1.set_k_partition(1, 2);
  ASSERT_TRUE(slice1.is_source_needed());
  cutlass::Array<half_t, kCount> const out = slice1(second, partial);
  for (int i = 0; i < kCount; ++i) {
    double const total = double(first[i]) + double(second[i]) + (adds_bias ? double(float(bias[i])) : 0.0);
    SCOPED_TRACE(testing::Message() << "element " << i << ", total = " << total);
    double const expected = activation(total);
    EXPECT_NEAR(float(out[i]), expected, std::fabs(expected) * 2e-3 + 1e-3);
  }
}

TEST(EpilogueSplitK, NoBiasSumsTheSlices) { expect_two_slice_result<kalzen::EpilogueOpNoBias>(false, identity); }
TEST(EpilogueSplitK, BiasIsAddedOnce) { expect_two_slice_result<kalzen::EpilogueOpBias>(true, identity); }
TEST(EpilogueSplitK, ReluAppliesToTheTotalOnly) { expect_two_slice_result<kalzen::EpilogueOpBiasReLU>(true, relu); }
TEST(EpilogueSplitK, SiluAppliesToTheTotalOnly) { expect_two_slice_result<kalzen::EpilogueOpBiasSilu>(true, silu_reference); }
TEST(EpilogueSplitK, GeluAppliesToTheTotalOnly) { expect_two_slice_result<kalzen::EpilogueOpBiasKzGelu>(true, gelu_reference); }

}  // namespace
