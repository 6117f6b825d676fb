// Epilogue tags of the mixed-precision GEMM and the output operation each one selects.
#pragma once

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_generic.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue/thread/fused_activations.h"

namespace kalzen {

// The tags are empty and serve only to pick a specialization of Epilogue at compile time. The
// primary template is declared but not defined, so a new tag does not compile in a kernel until it
// has its own specialization.
struct EpilogueOpNoBias {};
struct EpilogueOpBias {};
struct EpilogueOpBiasReLU {};
struct EpilogueOpBiasSilu {};
struct EpilogueOpBiasKzGelu {};

/// The output operation of a tag: `T` output elements, `kElementsPerAccess` of them per call,
/// computed in `ElementAccumulator`. The bias tags add the source unscaled (NoBetaScaling);
/// rounding to nearest even throughout.
template <typename T, int kElementsPerAccess, typename ElementAccumulator, typename EpilogueTag>
struct Epilogue;

// Default scaling keeps both alpha and beta as run-time values. With beta 0, the default of the
// operation's Params, the source is not needed and the result is alpha times the accumulator.
template <typename T, int kElementsPerAccess, typename ElementAccumulator>
struct Epilogue<T, kElementsPerAccess, ElementAccumulator, EpilogueOpNoBias> {
  using Op = cutlass::epilogue::thread::LinearCombination<T, kElementsPerAccess, ElementAccumulator,
                                                          ElementAccumulator,
                                                          cutlass::epilogue::thread::ScaleType::Default,
                                                          cutlass::FloatRoundStyle::round_to_nearest>;
};

// Here the source is read whatever beta holds, so a kernel with this tag needs a valid source
// pointer. With alpha 1, an accumulator of 2.5 and a bias of 0.5 give 3.0.
template <typename T, int kElementsPerAccess, typename ElementAccumulator>
struct Epilogue<T, kElementsPerAccess, ElementAccumulator, EpilogueOpBias> {
  using Op = cutlass::epilogue::thread::LinearCombination<T, kElementsPerAccess, ElementAccumulator,
                                                          ElementAccumulator,
                                                          cutlass::epilogue::thread::ScaleType::NoBetaScaling,
                                                          cutlass::FloatRoundStyle::round_to_nearest>;
};

// The clamp comes after the bias is added. On a split K it may run only on the last slice:
// contributions of -2 and 5 must give 3, while clamping the first one early would give 5.
// GemmFpAIntB recognizes this exact LinearCombinationRelu type to swap in a plain combination for
// earlier slices, so another class here would bypass that swap.
template <typename T, int kElementsPerAccess, typename ElementAccumulator>
struct Epilogue<T, kElementsPerAccess, ElementAccumulator, EpilogueOpBiasReLU> {
  using Op = cutlass::epilogue::thread::LinearCombinationRelu<T, kElementsPerAccess, ElementAccumulator,
                                                              ElementAccumulator,
                                                              cutlass::epilogue::thread::ScaleType::NoBetaScaling,
                                                              cutlass::FloatRoundStyle::round_to_nearest>;
};

// The trailing true marks the operation as heavy, which tells the CUTLASS epilogue not to unroll
// its loop around it. SiLu is applied to the sum of scaled accumulator and bias.
template <typename T, int kElementsPerAccess, typename ElementAccumulator>
struct Epilogue<T, kElementsPerAccess, ElementAccumulator, EpilogueOpBiasSilu> {
  using Op = cutlass::epilogue::thread::LinearCombinationGeneric<
      cutlass::epilogue::thread::SiLu, T, kElementsPerAccess, ElementAccumulator, ElementAccumulator,
      cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest, true>;
};

// The functor is passed as a template and instantiated with the compute type, here the same as
// ElementAccumulator, so a float accumulator evaluates the GELU in fp32 before the conversion to
// T. For a sum of 1 it gives 0.5 * (1 + tanh(0.7979 * 1.0447)), about 0.841.
template <typename T, int kElementsPerAccess, typename ElementAccumulator>
struct Epilogue<T, kElementsPerAccess, ElementAccumulator, EpilogueOpBiasKzGelu> {
  using Op = cutlass::epilogue::thread::LinearCombinationGeneric<
      cutlass::epilogue::thread::GELU_taylor_fixed, T, kElementsPerAccess, ElementAccumulator,
      ElementAccumulator, cutlass::epilogue::thread::ScaleType::NoBetaScaling,
      cutlass::FloatRoundStyle::round_to_nearest, true>;
};

/// The output operation every GEMM kernel of a tag uses: fp16 output, 8 per 16-byte access, fp32.
template <typename EpilogueTag>
struct EpilogueOpTraits {
  using Op = typename Epilogue<cutlass::half_t, 8, float, EpilogueTag>::Op;
};

}  // namespace kalzen
