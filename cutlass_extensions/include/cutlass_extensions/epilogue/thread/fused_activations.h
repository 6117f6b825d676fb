// Activation functors of the GEMM epilogues that CUTLASS does not provide.
#pragma once

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/fast_math.h"

namespace cutlass {
namespace epilogue {
namespace thread {

/// GELU in its tanh form, 0.5 z (1 + tanh(sqrt(2/pi) z (1 + 0.044715 z^2))), with the constants
/// held in the value type so that fp32 epilogues compute every step in fp32.
template <typename T>
struct GELU_taylor_fixed {
  static const bool kIsHeavy = true;

  CUTLASS_HOST_DEVICE
  T operator()(T const &z) const {
    T const kSqrtTwoOverPi = T(0.7978845608);
    T const kCubicCoefficient = T(0.044715);
    T const one = T(1);
    return T(0.5) * z * (one + fast_tanh(kSqrtTwoOverPi * z * (one + kCubicCoefficient * z * z)));
  }
};

/// Element-wise over a fragment, as LinearCombinationGeneric applies it.
template <typename T, int N>
struct GELU_taylor_fixed<Array<T, N>> {
  static const bool kIsHeavy = true;

  CUTLASS_HOST_DEVICE
  Array<T, N> operator()(Array<T, N> const &z) const {
    GELU_taylor_fixed<T> gelu;
    Array<T, N> y;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N; ++i) {
      y[i] = gelu(z[i]);
    }
    return y;
  }
};

}  // namespace thread
}  // namespace epilogue
}  // namespace cutlass
