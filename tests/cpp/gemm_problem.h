// A mixed-precision GEMM problem for the tests: seeded operands, the device-ready weight for a
// generation, and the float64 reference of every output element with its error bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cutlass/numeric_types.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

namespace kalzen {
namespace testing_gemm {

using half = cutlass::half_t;

/// Operand storage aligned as device allocations are: the launchers refuse operands that are
/// not (int4 weights need 32 bytes, which malloc does not promise).
template <typename T>
struct DeviceAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{256};
  DeviceAllocator() = default;
  template <typename U>
  DeviceAllocator(const DeviceAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), kAlignment)); }
  void deallocate(T* pointer, size_t) { ::operator delete(pointer, kAlignment); }
  bool operator==(const DeviceAllocator&) const { return true; }
  bool operator!=(const DeviceAllocator&) const { return false; }
};

template <typename T>
using DeviceVector = std::vector<T, DeviceAllocator<T>>;

/// The output operations of the epilogue tags; NoBias reads no bias.
enum class Output { NoBias, Bias, Relu, Silu, Gelu };

inline const char* name_of(Output output) {
  static const char* const kNames[] = {"no bias", "bias", "relu", "silu", "gelu"};
  return kNames[static_cast<int>(output)];
}

inline double apply(Output output, double z) {
  switch (output) {
    case Output::Relu:
      return std::max(z, 0.0);
    case Output::Silu:
      return z / (1.0 + std::exp(-z));
    case Output::Gelu:
      return 0.5 * z * (1.0 + std::tanh(0.7978845608028654 * (z + 0.044715 * z * z * z)));
    default:
      return z;
  }
}

struct GemmProblem {
  int m;
  int n;
  int k;
  bool int4;
  std::vector<int> q;           // k x n signed weights, row-major
  DeviceVector<half> a;         // m x k
  DeviceVector<half> scales;    // n
  DeviceVector<half> bias;      // bias_rows x n
  DeviceVector<int8_t> weight;  // device-ready for the generation
  DeviceVector<half> c;         // m x n, filled with a marker

  /// Extreme weights (-128/127, -8/7) appear in every column: the first two rows hold them.
  GemmProblem(int m_, int n_, int k_, bool int4_, int sm_version, int bias_rows, uint32_t seed)
      : m(m_),
        n(n_),
        k(k_),
        int4(int4_),
        q(size_t(k_) * n_),
        a(size_t(m_) * k_),
        scales(n_),
        bias(size_t(bias_rows) * n_),
        c(size_t(m_) * n_, half(-777.0f)) {
    std::mt19937 rng(seed);
    const int q_max = int4 ? 7 : 127;
    std::uniform_int_distribution<int> q_dist(-q_max - 1, q_max);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> scale_dist(0.001f, 0.02f);
    for (size_t i = 0; i < q.size(); ++i) {
      const size_t row = i / n;
      q[i] = row == 0 ? -q_max - 1 : row == 1 ? q_max : q_dist(rng);
    }
    for (half& v : a) v = half(unit(rng));
    for (half& v : scales) v = half(scale_dist(rng));
    for (half& v : bias) v = half(unit(rng));
    prepare(sm_version);
  }

  /// Lays out `q` for the generation's kernels into `weight`.
  void prepare(int sm_version) {
    std::vector<int8_t> packed(int4 ? q.size() / 2 : q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      if (int4) {
        packed[i / 2] = int8_t(uint8_t(packed[i / 2]) | uint8_t((q[i] & 0xF) << (4 * (i % 2))));
      } else {
        packed[i] = int8_t(q[i]);
      }
    }
    weight.resize(packed.size());
    preprocess_weights(weight.data(), packed.data(), size_t(k), size_t(n), int4, sm_version);
  }

  const unsigned char* weight_bytes() const { return reinterpret_cast<const unsigned char*>(weight.data()); }
  const cutlass::uint4b_t* weight_nibbles() const { return reinterpret_cast<const cutlass::uint4b_t*>(weight.data()); }

  /// Every element against the float64 reference. The kernels may round each dequantized
  /// weight to fp16 and accumulate in fp32, then round the output once: the bound follows
  /// from those roundings over the k terms, carried through the activation (slope below 1.2).
  void expect_output(Output output, int bias_stride) const {
    int failures = 0;
    for (int i = 0; i < m && failures < 10; ++i) {
      for (int j = 0; j < n && failures < 10; ++j) {
        double sum = 0.0;
        double magnitude = 0.0;
        for (int l = 0; l < k; ++l) {
          const double term = double(float(a[size_t(i) * k + l])) * q[size_t(l) * n + j] * double(float(scales[j]));
          sum += term;
          magnitude += std::fabs(term);
        }
        if (output != Output::NoBias) {
          sum += double(float(bias[size_t(i) * bias_stride + j]));
        }
        const double expected = apply(output, sum);
        const double tolerance = 1.2 * magnitude * (std::ldexp(1.0, -10) + k * std::ldexp(1.0, -23)) +
                                 std::fabs(expected) * std::ldexp(1.0, -10) + 1e-5;
        const double actual = double(float(c[size_t(i) * n + j]));
        if (!(std::fabs(actual - expected) <= tolerance)) {
          ++failures;
          ADD_FAILURE() << "C[" << i << "][" << j << "] = " << actual << ", expected " << expected << " +- "
                        << tolerance << " (" << name_of(output) << ", bias stride " << bias_stride << ")";
        }
      }
    }
  }
};

}  // namespace testing_gemm
}  // namespace kalzen
