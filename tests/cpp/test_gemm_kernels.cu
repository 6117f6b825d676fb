// The GEMM kernels' own device code on the emulated device, launched through CUTLASS's device
// adapter on weights laid out by the preprocessing pipeline, against a float64 reference
// computed from the signed quantized weights: every generation and weight type, each epilogue,
// partial tiles, serial split-K, and the empty bodies on devices of other generations.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include "cutlass/arch/arch.h"
#include "cutlass/gemm/device/gemm_universal_base.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#pragma GCC diagnostic pop
#include "cutlass_kernels/cutlass_preprocessors.h"
#include "emucuda/control.h"

namespace {

using cutlass::half_t;

template <typename WeightType, typename Arch, typename Tag, int TBm, int Stages>
using Kernel = typename cutlass::gemm::kernel::DefaultGemmFpAIntB<WeightType, Arch, Tag, cutlass::gemm::GemmShape<TBm, 128, 64>,
                                                                  cutlass::gemm::GemmShape<TBm, 32, 64>, Stages>::GemmKernel;

enum class Bias { kNone, kRow, kMatrix };

// One GEMM problem with its quantized weights and the float64 reference of every output.
struct Problem {
  int m, n, k;
  bool int4;
  Bias bias;
  std::vector<half_t> a;
  std::vector<int> q;  // k x n signed weights
  std::vector<half_t> scales;
  std::vector<half_t> bias_values;
  int bias_stride;

  Problem(int m_, int n_, int k_, bool int4_, Bias bias_, uint32_t seed) : m(m_), n(n_), k(k_), int4(int4_), bias(bias_) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    int const q_max = int4 ? 7 : 127;
    std::uniform_int_distribution<int> weight(-q_max - 1, q_max);
    a.resize(size_t(m) * k);
    for (half_t& v : a) {
      v = half_t(unit(engine));
    }
    q.resize(size_t(k) * n);
    for (int& v : q) {
      v = weight(engine);
    }
    // The range ends of the weights in the first rows, a zero scale in column 3.
    for (int j = 0; j < n && k > 1; ++j) {
      q[j] = -q_max - 1;
      q[size_t(n) + j] = q_max;
    }
    scales.resize(n);
    for (int j = 0; j < n; ++j) {
      scales[j] = j == 3 ? half_t(0.0f) : half_t((0.25f + 0.75f * std::fabs(unit(engine))) / float(q_max) / 8.0f);
    }
    bias_stride = bias == Bias::kMatrix ? n : 0;
    bias_values.resize(bias == Bias::kMatrix ? size_t(m) * n : size_t(n));
    for (half_t& v : bias_values) {
      v = half_t(unit(engine));
    }
  }

  // The row-major quantized weight as the preprocessing pipeline takes it.
  std::vector<int8_t> quantized() const {
    if (!int4) {
      return std::vector<int8_t>(q.begin(), q.end());
    }
    std::vector<int8_t> packed(q.size() / 2);
    for (size_t i = 0; i < q.size(); i += 2) {
      packed[i / 2] = int8_t((q[i] & 0xF) | ((q[i + 1] & 0xF) << 4));
    }
    return packed;
  }

  double source(int i, int j) const {
    return bias == Bias::kNone ? 0.0 : double(float(bias_values[size_t(i) * bias_stride + j]));
  }

  double sum(int i, int j) const {
    double acc = 0.0;
    for (int l = 0; l < k; ++l) {
      acc += double(float(a[size_t(i) * k + l])) * double(q[size_t(l) * n + j]) * double(float(scales[j]));
    }
    return acc;
  }

  double magnitude(int i, int j) const {
    double acc = std::fabs(source(i, j));
    for (int l = 0; l < k; ++l) {
      acc += std::fabs(double(float(a[size_t(i) * k + l])) * double(q[size_t(l) * n + j]) * double(float(scales[j])));
    }
    return acc;
  }
};

double identity(double z) { return z; }
double relu(double z) { return z > 0.0 ? z : 0.0; }
double silu(double z) { return z / (1.0 + std::exp(-z)); }
double gelu(double z) { return 0.5 * z * (1.0 + std::tanh(0.7978845608 * (z + 0.044715 * z * z * z))); }

template <typename Tag>
struct Reference;
template <>
struct Reference<kalzen::EpilogueOpNoBias> {
  static double apply(double z) { return identity(z); }
};
template <>
struct Reference<kalzen::EpilogueOpBias> {
  static double apply(double z) { return identity(z); }
};
template <>
struct Reference<kalzen::EpilogueOpBiasReLU> {
  static double apply(double z) { return relu(z); }
};
template <>
struct Reference<kalzen::EpilogueOpBiasSilu> {
  static double apply(double z) { return silu(z); }
};
template <>
struct Reference<kalzen::EpilogueOpBiasKzGelu> {
  static double apply(double z) { return gelu(z); }
};

template <typename Arch>
int sm_of() {
  return std::is_same<Arch, cutlass::arch::Sm70>::value ? 70 : std::is_same<Arch, cutlass::arch::Sm75>::value ? 75 : 80;
}

class EmulatedDevice : public testing::Test {
 protected:
  void TearDown() override {
    unsetenv("EMUCUDA_ARCH");
    emucuda::reset();
  }
  static void select(int arch) {
    setenv("EMUCUDA_ARCH", std::to_string(arch).c_str(), 1);
    emucuda::reset();
  }
};

// Runs the kernel of one instance on `device` through the adapter; the output starts as `sentinel`.
template <typename K>
std::vector<half_t> run(Problem const& p, int device, int split, std::vector<int>* workspace_words = nullptr,
                        half_t sentinel = half_t(-7.0f)) {
  bool const interleaved = std::is_same<typename K::LayoutB, cutlass::layout::ColumnMajor>::value;
  std::vector<int8_t> const quantized = p.quantized();
  // The weights on a 256-byte boundary, as cudaMalloc places them.
  std::vector<int8_t> storage(quantized.size() + 256);
  int8_t* const device_ready = storage.data() + (256 - reinterpret_cast<uintptr_t>(storage.data()) % 256);
  kalzen::preprocess_weights_for_mixed_gemm(device_ready, quantized.data(), {size_t(p.k), size_t(p.n)},
                                            p.int4 ? kalzen::QuantType::PackedInt4WeightOnly
                                                   : kalzen::QuantType::Int8WeightOnly,
                                            device < 75 ? 70 : 80);
  std::vector<half_t> out(size_t(p.m) * p.n, sentinel);
  int64_t const ldb = interleaved ? int64_t(K::kInterleave) * p.k : p.n;
  using B = typename K::ElementB;
  typename K::EpilogueOutputOp::Params output_op(1.0f, 0.0f);
  typename K::Arguments args(cutlass::gemm::GemmUniversalMode::kGemm, {p.m, p.n, p.k},
                             {p.a.data(), typename K::LayoutA(p.k)},
                             {reinterpret_cast<B const*>(device_ready), typename K::LayoutB(ldb)},
                             {p.scales.data(), typename K::LayoutScale(0)},
                             {p.bias == Bias::kNone ? nullptr : p.bias_values.data(), typename K::LayoutC(p.bias_stride)},
                             {out.data(), typename K::LayoutC(p.n)}, split, output_op);
  EXPECT_EQ(K::can_implement(args), cutlass::Status::kSuccess);
  cutlass::gemm::device::GemmUniversalBase<K> gemm;
  EXPECT_EQ(gemm.initialize(args, workspace_words ? workspace_words->data() : nullptr, nullptr), cutlass::Status::kSuccess);
  EXPECT_EQ(gemm.run(nullptr), cutlass::Status::kSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return out;
}

template <typename Tag>
void expect_reference(Problem const& p, std::vector<half_t> const& out) {
  int failures = 0;
  for (int i = 0; i < p.m && failures < 8; ++i) {
    for (int j = 0; j < p.n && failures < 8; ++j) {
      double const z = p.sum(i, j) + p.source(i, j);
      double const expected = Reference<Tag>::apply(z);
      // fp16 dequantized weights and partial sums, one fp16 rounding of the result.
      double const tolerance = std::ldexp(p.magnitude(i, j), -9) + std::ldexp(std::fabs(expected), -10) + 1e-6;
      double const actual = double(float(out[size_t(i) * p.n + j]));
      if (!(std::fabs(actual - expected) <= tolerance)) {
        ADD_FAILURE() << "D(" << i << ", " << j << ") = " << actual << ", expected " << expected << " +- " << tolerance;
        ++failures;
      }
    }
  }
}

template <typename WeightType, typename Arch, typename Tag, int TBm, int Stages>
struct Instance {
  using GemmKernel = Kernel<WeightType, Arch, Tag, TBm, Stages>;
  using EpilogueTag = Tag;
  static bool const kInt4 = std::is_same<WeightType, cutlass::uint4b_t>::value;
};

struct Shape {
  const char* name;
  int device;
  int m, n, k, split;
  Bias bias;
};

template <typename I>
void expect_instance(Shape const& s) {
  SCOPED_TRACE(s.name);
  setenv("EMUCUDA_ARCH", std::to_string(s.device).c_str(), 1);
  emucuda::reset();
  Problem const p(s.m, s.n, s.k, I::kInt4, s.bias, uint32_t(s.m * 131 + s.n * 7 + s.k));
  std::vector<int> workspace(1024, 0);
  std::vector<half_t> const out = run<typename I::GemmKernel>(p, s.device, s.split, &workspace);
  expect_reference<typename I::EpilogueTag>(p, out);
  for (int word : workspace) {
    ASSERT_EQ(word, 0) << "semaphores are left zero";
  }
}

using kalzen::EpilogueOpBias;
using kalzen::EpilogueOpBiasKzGelu;
using kalzen::EpilogueOpBiasReLU;
using kalzen::EpilogueOpBiasSilu;
using kalzen::EpilogueOpNoBias;
using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::uint4b_t;

TEST_F(EmulatedDevice, Sm80Kernels) {
  expect_instance<Instance<uint8_t, Sm80, EpilogueOpNoBias, 32, 2>>({"int8 plain, partial tiles", 80, 5, 192, 128, 1, Bias::kNone});
  expect_instance<Instance<uint4b_t, Sm80, EpilogueOpBias, 64, 3>>({"int4 bias row", 86, 70, 256, 256, 1, Bias::kRow});
  expect_instance<Instance<uint8_t, Sm80, EpilogueOpBiasReLU, 128, 4>>({"int8 relu bias matrix", 89, 130, 128, 192, 1, Bias::kMatrix});
  expect_instance<Instance<uint4b_t, Sm80, EpilogueOpBiasSilu, 32, 4>>({"int4 silu", 80, 33, 320, 64, 1, Bias::kRow});
  expect_instance<Instance<uint8_t, Sm80, EpilogueOpBiasKzGelu, 64, 2>>({"int8 gelu", 86, 64, 128, 128, 1, Bias::kMatrix});
}

TEST_F(EmulatedDevice, Sm75Kernels) {
  expect_instance<Instance<uint8_t, Sm75, EpilogueOpBias, 128, 2>>({"int8 bias matrix", 75, 130, 128, 64, 1, Bias::kMatrix});
  expect_instance<Instance<uint4b_t, Sm75, EpilogueOpBiasReLU, 32, 2>>({"int4 relu", 75, 33, 64, 192, 1, Bias::kRow});
  expect_instance<Instance<uint4b_t, Sm75, EpilogueOpNoBias, 64, 2>>({"int4 plain", 75, 64, 192, 128, 1, Bias::kNone});
}

TEST_F(EmulatedDevice, Sm70Kernels) {
  // Row-major weights: n and k only multiples of 8, the last K-step partial.
  expect_instance<Instance<uint8_t, Sm70, EpilogueOpBiasKzGelu, 64, 2>>({"int8 gelu", 70, 40, 72, 200, 1, Bias::kRow});
  expect_instance<Instance<uint4b_t, Sm70, EpilogueOpBias, 128, 2>>({"int4 bias matrix", 72, 17, 80, 72, 1, Bias::kMatrix});
  // A 128-row warp tile: rows 64..127 of each tile come from the second half of the accumulators.
  expect_instance<Instance<uint8_t, Sm70, EpilogueOpBias, 128, 2>>({"int8 bias, two 128-row tiles", 70, 133, 192, 128, 1, Bias::kRow});
  expect_instance<Instance<uint8_t, Sm70, EpilogueOpBiasSilu, 32, 2>>({"int8 silu k 40 split 7", 70, 9, 16, 40, 7, Bias::kRow});
}

TEST_F(EmulatedDevice, SerialSplitKAddsTheBiasOnceAndActivatesOnce) {
  expect_instance<Instance<uint8_t, Sm80, EpilogueOpBiasReLU, 32, 2>>({"int8 relu split 2", 80, 40, 256, 128, 2, Bias::kRow});
  expect_instance<Instance<uint4b_t, Sm80, EpilogueOpBiasKzGelu, 128, 4>>({"int4 gelu split 3", 89, 130, 128, 384, 3, Bias::kMatrix});
  expect_instance<Instance<uint8_t, Sm75, EpilogueOpBias, 64, 2>>({"int8 bias split 4", 75, 64, 128, 256, 4, Bias::kRow});
  expect_instance<Instance<uint8_t, Sm80, EpilogueOpNoBias, 32, 3>>({"int8 plain split 2", 86, 32, 128, 128, 2, Bias::kNone});
}

// A first slice whose partial sum is negative and a second that makes the total positive:
// ReLU of the partial sum would lose the first slice.
TEST_F(EmulatedDevice, SplitReluSeesTheTotal) {
  select(80);
  using K = Kernel<uint8_t, Sm80, EpilogueOpBiasReLU, 32, 2>;
  Problem p(1, 64, 128, false, Bias::kRow, 1);
  for (int l = 0; l < p.k; ++l) {
    for (int j = 0; j < p.n; ++j) {
      p.q[size_t(l) * p.n + j] = l < 64 ? -1 : 2;
    }
    p.a[l] = half_t(1.0f);
  }
  for (int j = 0; j < p.n; ++j) {
    p.scales[j] = half_t(0.5f);
    p.bias_values[j] = half_t(-1.0f);
  }
  std::vector<int> workspace(16, 0);
  std::vector<half_t> const out = run<K>(p, 80, 2, &workspace);
  for (int j = 0; j < p.n; ++j) {
    // 64 * -0.5 - 1 after the first slice, + 64 * 1 after the second.
    EXPECT_EQ(float(out[j]), 31.0f) << "column " << j;
  }
}

TEST_F(EmulatedDevice, EmptySumGivesTheOperationOfZero) {
  select(80);
  Problem const p(3, 64, 0, false, Bias::kRow, 3);
  std::vector<half_t> const plain = run<Kernel<uint8_t, Sm80, EpilogueOpNoBias, 32, 2>>(p, 80, 1);
  std::vector<half_t> const biased = run<Kernel<uint8_t, Sm80, EpilogueOpBias, 32, 2>>(p, 80, 1);
  for (int i = 0; i < p.m; ++i) {
    for (int j = 0; j < p.n; ++j) {
      EXPECT_EQ(float(plain[size_t(i) * p.n + j]), 0.0f);
      EXPECT_EQ(float(biased[size_t(i) * p.n + j]), float(p.bias_values[j]));
    }
  }
}

struct ForeignCase {
  const char* name;
  int device;
};

// The body exists only for the kernel's own generation; elsewhere, and on 9.0, D stays as it was.
TEST_F(EmulatedDevice, KernelsOfOtherGenerationsLeaveTheOutputAlone) {
  Problem const p(8, 64, 64, false, Bias::kNone, 5);
  ForeignCase const sm80_cases[] = {{"Sm80 kernel on 7.5", 75}, {"Sm80 kernel on 7.0", 70}, {"Sm80 kernel on 9.0", 90}};
  for (ForeignCase const& c : sm80_cases) {
    SCOPED_TRACE(c.name);
    select(c.device);
    for (half_t v : run<Kernel<uint8_t, Sm80, EpilogueOpNoBias, 32, 2>>(p, 80, 1)) {
      ASSERT_EQ(float(v), -7.0f);
    }
  }
  ForeignCase const sm75_cases[] = {{"Sm75 kernel on 8.0", 80}, {"Sm75 kernel on 9.0", 90}};
  for (ForeignCase const& c : sm75_cases) {
    SCOPED_TRACE(c.name);
    select(c.device);
    for (half_t v : run<Kernel<uint8_t, Sm75, EpilogueOpNoBias, 32, 2>>(p, 75, 1)) {
      ASSERT_EQ(float(v), -7.0f);
    }
  }
}

}  // namespace
