#pragma once

// The fused bias-activation-residual GEMM: the runner's residual member, the selection from
// operation names, tile and stage count to a compile-time instance, and the launch instance.
// The launch instances are instantiated, a slice of the catalogue per unit, by the residual
// launcher units; every other unit sees them as extern templates.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/device/gemm_universal_base.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast_traits.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_instances.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

namespace kalzen {

/// unary(binary(activation(alpha x accumulator + bias), beta x residual)) in fp32, fp16 out,
/// 8 values per access.
template <template <typename> class Activation, template <typename> class BinaryOp,
          template <typename> class UnaryOp>
using ResidualBlockOp = cutlass::epilogue::thread::LinearCombinationResidualBlock<
    cutlass::half_t, float, float, cutlass::half_t, 8, Activation, BinaryOp, UnaryOp>;

template <typename WeightType, typename arch, typename ThreadblockShape, typename WarpShape, typename EpilogueOp,
          int Stages>
using ResidualGemmKernel =
    typename cutlass::gemm::kernel::DefaultGemmFpAIntBWithBroadcast<WeightType, arch, ThreadblockShape, WarpShape,
                                                                    EpilogueOp, Stages>::GemmKernel;

constexpr char kUnsupportedResidualActivation[] = "[KZ Error][Unsupported activation for residual block] ";
constexpr char kUnsupportedResidualBinaryOp[] = "[KZ Error][Unsupported binary op for residual block] ";
constexpr char kUnsupportedResidualUnaryOp[] = "[KZ Error][Unsupported unary op after residual block] ";
constexpr char kUnsupportedResidualSm[] = "[KZ Error][Unsupported SM] ";
constexpr char kResidualNullBias[] =
    "[KZ Error][fpA_intB Runner] The residual block reads n bias values: got a null bias pointer.";
constexpr char kResidualNullResidual[] =
    "[KZ Error][fpA_intB Runner] The residual block reads m x n residual values: got a null residual pointer.";

/// The kernel's arguments for one call: alpha and beta 1, the residual as the epilogue's source
/// C, the bias as its broadcast vector, one K slice, no second output.
template <typename GemmKernel>
typename GemmKernel::Arguments residual_gemm_arguments(const cutlass::half_t* A, const typename GemmKernel::ElementB* B,
                                                       const cutlass::half_t* weight_scales,
                                                       const cutlass::half_t* bias, const cutlass::half_t* residual,
                                                       cutlass::half_t* C, int m, int n, int k) {
  typename GemmKernel::Arguments args;
  args.mode = cutlass::gemm::GemmUniversalMode::kGemm;
  args.problem_size = cutlass::gemm::GemmCoord(m, n, k);
  args.batch_count = 1;
  args.epilogue = typename GemmKernel::OutputOp::Params(1.0f, 1.0f);
  args.ptr_A = A;
  args.ptr_B = B;
  args.ptr_scales = weight_scales;
  args.ptr_C = residual;
  args.ptr_D = C;
  args.ptr_Vector = bias;
  args.ptr_Tensor = nullptr;
  args.batch_stride_A = 0;
  args.batch_stride_B = 0;
  args.batch_stride_C = 0;
  args.batch_stride_D = 0;
  args.batch_stride_Vector = 0;
  args.batch_stride_Tensor = 0;
  args.lda = k;
  // A k that overflows the interleaved leading dimension is refused by can_implement.
  args.ldb = static_cast<int>(GemmKernel::leading_dimension_B(n, k));
  args.ldc = n;
  args.ldd = n;
  args.ldr = 0;
  args.ldt = 0;
  args.ptr_extra_0 = nullptr;
  args.ptr_extra_1 = nullptr;
  args.ptr_extra_2 = nullptr;
  return args;
}

/// The launch instance: checks the problem, has CUTLASS's adapter build the parameters and
/// queues one kernel of 128 threads with its shared storage as dynamic shared memory on
/// `stream`, then checks cudaGetLastError. The workspace is handed to the adapter, which never
/// needs it: K is not split.
template <typename T, typename WeightType, typename arch, typename ThreadblockShape, typename WarpShape,
          typename EpilogueOp, int Stages>
void dispatch_gemm_residual(const T* A, const WeightType* B, const T* weight_scales, const T* bias, const T* residual,
                            T* C, int m, int n, int k, char* workspace, size_t /*workspace_bytes*/,
                            cudaStream_t stream) {
  using GemmKernel = ResidualGemmKernel<WeightType, arch, ThreadblockShape, WarpShape, EpilogueOp, Stages>;
  static_assert(std::is_same_v<T, cutlass::half_t>, "The residual kernels take fp16 operands");
  // Outside the contract; refused before anything is computed from them.
  if (m < 0 || n < 0 || k < 0) {
    detail::throw_gemm_status("fpA_intB cutlass kernel will fail for params. Error: ",
                              cutlass::Status::kErrorInvalidProblem);
  }
  // The epilogue reads both in every tile; a null one would be read as memory.
  if (bias == nullptr) {
    throw std::runtime_error(kResidualNullBias);
  }
  if (residual == nullptr) {
    throw std::runtime_error(kResidualNullResidual);
  }
  const typename GemmKernel::Arguments args =
      residual_gemm_arguments<GemmKernel>(A, B, weight_scales, bias, residual, C, m, n, k);
  // Interleaved weights are laid out in 64-row tiles that the main loop reads whole.
  if (GemmKernel::kInterleavedB && k % ThreadblockShape::kK != 0) {
    throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
  }
  detail::run_gemm_kernel<GemmKernel>(args, workspace, stream);
}

namespace detail {

/// The data arguments of one fused call, handed unchanged to the launch instance.
template <typename T, typename WeightType>
struct ResidualOperands {
  const T* A;
  const WeightType* B;
  const T* weight_scales;
  const T* bias;
  const T* residual;
  T* C;
  int m;
  int n;
  int k;
  char* workspace;
  size_t workspace_bytes;
  cudaStream_t stream;
};

template <typename T, typename WeightType, typename arch, typename EpilogueOp, int Stages, int TBm>
void launch_residual(const ResidualOperands<T, WeightType>& o) {
  dispatch_gemm_residual<T, WeightType, arch, MixedGemmThreadblockShape<TBm>, MixedGemmWarpShape<TBm>, EpilogueOp,
                         Stages>(o.A, o.B, o.weight_scales, o.bias, o.residual, o.C, o.m, o.n, o.k, o.workspace,
                                 o.workspace_bytes, o.stream);
}

/// Any tile other than 3 and 5 takes the largest; the choice only makes 3, 5 and 7.
template <typename T, typename WeightType, typename arch, typename EpilogueOp, int Stages>
void dispatch_residual_tile(const CutlassGemmConfig& gemm_config, const ResidualOperands<T, WeightType>& o) {
  switch (gemm_config.tile_config) {
    case CutlassTileConfig::Cta32x128x64Warp32x32x64:
      launch_residual<T, WeightType, arch, EpilogueOp, Stages, 32>(o);
      break;
    case CutlassTileConfig::Cta64x128x64Warp64x32x64:
      launch_residual<T, WeightType, arch, EpilogueOp, Stages, 64>(o);
      break;
    default:
      launch_residual<T, WeightType, arch, EpilogueOp, Stages, 128>(o);
      break;
  }
}

/// Only Ampere and Ada have deeper pipelines; elsewhere the stage count is not read.
template <typename T, typename WeightType, typename arch, typename EpilogueOp>
void dispatch_residual_stages(const CutlassGemmConfig& gemm_config, const ResidualOperands<T, WeightType>& o) {
  if constexpr (std::is_same_v<arch, cutlass::arch::Sm80>) {
    switch (gemm_config.stages) {
      case 3:
        dispatch_residual_tile<T, WeightType, arch, EpilogueOp, 3>(gemm_config, o);
        return;
      case 4:
        dispatch_residual_tile<T, WeightType, arch, EpilogueOp, 4>(gemm_config, o);
        return;
      default:
        break;
    }
  }
  dispatch_residual_tile<T, WeightType, arch, EpilogueOp, 2>(gemm_config, o);
}

template <typename T, typename WeightType, typename arch, template <typename> class Activation,
          template <typename> class BinaryOp>
void dispatch_residual_unary_op(const CutlassGemmConfig& gemm_config, const ResidualOperands<T, WeightType>& o,
                                const std::string& unary_op) {
  if (unary_op == "identity") {
    dispatch_residual_stages<T, WeightType, arch,
                             ResidualBlockOp<Activation, BinaryOp, cutlass::epilogue::thread::Identity>>(gemm_config,
                                                                                                         o);
  } else if (unary_op == "relu") {
    dispatch_residual_stages<T, WeightType, arch,
                             ResidualBlockOp<Activation, BinaryOp, cutlass::epilogue::thread::ReLu>>(gemm_config, o);
  } else {
    throw std::runtime_error(kUnsupportedResidualUnaryOp + unary_op);
  }
}

}  // namespace detail

/// The top level of one architecture and activation: the binary operation, then the unary
/// operation, the stage count and the tile select the launch instance.
template <typename T, typename WeightType, typename arch, template <typename> class Activation>
void dispatch_gemm_residual(CutlassGemmConfig gemm_config, const T* A, const WeightType* B, const T* weight_scales,
                            const T* bias, const T* residual, T* C, int m, int n, int k, const std::string& binary_op,
                            const std::string& unary_op, char* workspace, size_t workspace_bytes,
                            cudaStream_t stream) {
  const detail::ResidualOperands<T, WeightType> operands{A, B, weight_scales, bias, residual, C,
                                                         m, n, k, workspace, workspace_bytes, stream};
  if (binary_op == "plus") {
    detail::dispatch_residual_unary_op<T, WeightType, arch, Activation, cutlass::plus>(gemm_config, operands,
                                                                                      unary_op);
  } else if (binary_op == "multiply") {
    detail::dispatch_residual_unary_op<T, WeightType, arch, Activation, cutlass::multiplies>(gemm_config, operands,
                                                                                            unary_op);
  } else {
    throw std::runtime_error(kUnsupportedResidualBinaryOp + binary_op);
  }
}

namespace detail {

/// "identity" and "silu" have kernels; every other name is refused before anything is launched.
template <typename T, typename WeightType, typename arch>
void dispatch_residual_activation(CutlassGemmConfig gemm_config, const T* A, const WeightType* B,
                                  const T* weight_scales, const T* bias, const T* residual, T* C, int m, int n, int k,
                                  const std::string& activation, const std::string& binary_op,
                                  const std::string& unary_op, char* workspace, size_t workspace_bytes,
                                  cudaStream_t stream) {
  if (activation == "identity") {
    dispatch_gemm_residual<T, WeightType, arch, cutlass::epilogue::thread::Identity>(
        gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, binary_op, unary_op, workspace,
        workspace_bytes, stream);
  } else if (activation == "silu") {
    dispatch_gemm_residual<T, WeightType, arch, cutlass::epilogue::thread::SiLu>(
        gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, binary_op, unary_op, workspace,
        workspace_bytes, stream);
  } else {
    throw std::runtime_error(kUnsupportedResidualActivation + activation);
  }
}

}  // namespace detail

template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act_residual(
    const T* A, const WeightType* B, const T* weight_scales, const T* bias, const T* residual, T* C, int m, int n,
    int k, const std::string& activation, const std::string& binary_op, const std::string& unary_op,
    char* workspace, size_t workspace_bytes, cudaStream_t stream) {
  // The plain kernels of each candidate have the residual kernels' main loop and shared memory.
  const std::vector<CutlassGemmConfig> candidate_configs = get_candidate_configs(sm_version, true, false);
  std::vector<int> occupancies(candidate_configs.size(), 0);
  for (size_t i = 0; i < candidate_configs.size(); ++i) {
    dispatch_to_arch<EpilogueOpNoBias>(A, B, weight_scales, bias, C, m, n, k, 0, candidate_configs[i], workspace,
                                       workspace_bytes, stream, &occupancies[i]);
  }
  const CutlassGemmConfig chosen = estimate_best_config_from_occupancies(
      candidate_configs, occupancies, m, n, k, 1, 7, workspace_bytes, multiprocessor_count, 1);
  // Only the tile and the stage count are kept: the residual kernels never split K.
  const CutlassGemmConfig residual_config{chosen.tile_config, SplitKMode::NoSplit, 1, chosen.stages};

  if (sm_version >= 80 && sm_version < 90) {
    detail::dispatch_residual_activation<T, WeightType, cutlass::arch::Sm80>(
        residual_config, A, B, weight_scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
        workspace, workspace_bytes, stream);
  } else if (sm_version >= 75 && sm_version < 80) {
    detail::dispatch_residual_activation<T, WeightType, cutlass::arch::Sm75>(
        residual_config, A, B, weight_scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
        workspace, workspace_bytes, stream);
  } else if (sm_version == 70) {
    // 7.1 to 7.4 have the plain Volta kernels but no residual ones.
    detail::dispatch_residual_activation<T, WeightType, cutlass::arch::Sm70>(
        residual_config, A, B, weight_scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
        workspace, workspace_bytes, stream);
  } else {
    throw std::runtime_error(kUnsupportedResidualSm + std::to_string(sm_version));
  }
}

/// The launch instance of one catalogue entry; EXTERN is `extern` for the declarations.
#define KZ_RESIDUAL_GEMM_LAUNCHER_INSTANCE(EXTERN, WeightType, arch, Activation, BinaryOp, UnaryOp, TBm, Stages)  \
  EXTERN template void dispatch_gemm_residual<cutlass::half_t, WeightType, arch, MixedGemmThreadblockShape<TBm>,    \
                                              MixedGemmWarpShape<TBm>, ResidualBlockOp<Activation, BinaryOp, UnaryOp>, \
                                              Stages>(                                                              \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*,                    \
      const cutlass::half_t*, cutlass::half_t*, int, int, int, char*, size_t, cudaStream_t);
#define KZ_RESIDUAL_GEMM_DECLARE_LAUNCHER(...) KZ_RESIDUAL_GEMM_LAUNCHER_INSTANCE(extern, __VA_ARGS__)
#define KZ_RESIDUAL_GEMM_INSTANTIATE_LAUNCHER(...) KZ_RESIDUAL_GEMM_LAUNCHER_INSTANCE(, __VA_ARGS__)

KZ_RESIDUAL_GEMM_INSTANCES(KZ_RESIDUAL_GEMM_DECLARE_LAUNCHER)

}  // namespace kalzen
