/*
 * Chooses a CUTLASS kernel for a product of T activations and integer weights, then launches it.
 * The public members turn their activation into an epilogue tag and call run_gemm, which sends
 * configurations down a chain that fixes one template argument group at a time: architecture, tile
 * shapes, stage count, launcher. That chain is walked in two modes: with an occupancy pointer it
 * only measures a candidate, with a null one it launches. run_gemm therefore measures the
 * candidates first, lets the heuristic pick one, and walks the chain once more for the launch. The
 * runner contributes the device generation and multiprocessor count stored by its constructor.
 */
#pragma once

// The runner's members, the dispatch from run-time configuration to a compile-time kernel
// instance, and the launcher of one instance. The launchers are instantiated, a slice of the
// catalogue per unit, by the launcher units; every other unit sees them as extern templates.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/device/gemm_universal_base.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/compute_occupancy.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm_configs.h"
#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.h"
#include "utils/cuda_utils.h"
#include "utils/logger.h"

namespace kalzen {

/// Writes the calling function's signature, template arguments included, at DEBUG.
#define KZ_LOG_SIGNATURE() KZ_LOG(::kalzen::Logger::DEBUG, __PRETTY_FUNCTION__)

namespace detail {

// The status text is appended directly to `what`, so callers end their message with "Error: " and
// its space. Being noreturn, it lets callers go on without a return of their own after a failed
// status.
[[noreturn]] inline void throw_gemm_status(const char* what, cutlass::Status status) {
  throw std::runtime_error(std::string("[KZ Error][fpA_intB Runner] ") + what +
                           cutlass::cutlassGetStatusString(status));
}

/// Applies the kernel's own rules to `args`, then has CUTLASS's adapter build the parameters and
/// launch it on `stream`; an empty output needs no kernel, and a grid with an empty dimension
/// would not launch.
template <typename GemmKernel>
void run_gemm_kernel(const typename GemmKernel::Arguments& args, char* workspace, cudaStream_t stream) {
  // This check comes before the test for an empty output, so an invalid request throws even when m
  // or n is 0 and nothing would have been launched.
  const cutlass::Status implementable = GemmKernel::can_implement(args);
  if (implementable != cutlass::Status::kSuccess) {
    throw_gemm_status("fpA_intB cutlass kernel will fail for params. Error: ", implementable);
  }
  // Only m and n decide whether there is output. With k == 0 there are still m x n elements of C
  // to write, so that case goes on to the kernel.
  if (args.problem_size.m() == 0 || args.problem_size.n() == 0) {
    return;
  }

  // The adapter object carries the parameters from initialize to run, so the two must be called in
  // this order and a failed initialize must not reach run. A CUDA launch may return before the
  // kernel has finished: the buffers and the workspace must stay valid until `stream` has passed
  // this work, while this local object may go at once.
  cutlass::gemm::device::GemmUniversalBase<GemmKernel> gemm;
  const cutlass::Status initialized = gemm.initialize(args, workspace, stream);
  if (initialized != cutlass::Status::kSuccess) {
    throw_gemm_status("Failed to initialize cutlass fpA_intB gemm. Error: ", initialized);
  }
  // run() checks the launch with cudaGetLastError and reports any error as an internal one.
  const cutlass::Status ran = gemm.run(stream);
  if (ran != cutlass::Status::kSuccess) {
    throw_gemm_status("Failed to run cutlass fpA_intB gemm. Error: ", ran);
  }
}

}  // namespace detail

// The end of the dispatch chain. Tile shapes and stage count are already fixed by the template
// arguments, so of `gemm_config` only split_k_factor is read here; changing its other fields at
// this point has no effect on the kernel.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C,
                                       int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config,
                                       char* workspace, size_t workspace_bytes, cudaStream_t stream, int* occupancy) {
  KZ_LOG_SIGNATURE();
  using GemmKernel = typename cutlass::gemm::kernel::DefaultGemmFpAIntB<WeightType, arch, EpilogueTag, ThreadblockShape,
                                                                        WarpShape, Stages>::GemmKernel;
  // A measuring call ends here, before sizes, split count or workspace are looked at. The
  // occupancy depends on the kernel type alone, so the data pointers are not touched either.
  if (occupancy != nullptr) {
    *occupancy = compute_occupancy_for_kernel<GemmKernel>();
    return;
  }

  // Outside the launcher's contract; refused before anything divides by the split count.
  if (m < 0 || n < 0 || k < 0 || gemm_config.split_k_factor < 1) {
    // Uses the same wording as a refusal by can_implement, so a caller sees one kind of error for
    // an invalid problem whichever check caught it.
    detail::throw_gemm_status("fpA_intB cutlass kernel will fail for params. Error: ",
                              cutlass::Status::kErrorInvalidProblem);
  }
  // Volta reads the weight row-major; later generations read it in 64-row tiles of
  // interleaved column groups, which every K slice must fill.
  if (GemmKernel::kInterleavedB &&
      (k % ThreadblockShape::kK != 0 || (k / gemm_config.split_k_factor) % ThreadblockShape::kK != 0)) {
    // Both conditions are needed because the division truncates. With a block K of 64, k = 129
    // split in 2 gives slices of 64 and passes the second test, but 129 % 64 = 1 fails the first.
    // In turn k = 512 passes the first test, yet split in 3 it gives 170, and 170 % 64 = 42 is
    // refused; split in 4 it gives 128 and is accepted.
    throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
  }

  using ElementCompute = typename GemmKernel::EpilogueOutputOp::ElementCompute;
  // The stride of B depends on the layout this kernel reads, so it is asked of the kernel type and
  // not assumed to be n.
  const int64_t ldb = GemmKernel::leading_dimension_B(n, k);
  // A and C are row-major and dense, with strides k and n. The scales have stride 0, so every
  // output row reads the same row of them; a bias_stride of 0 does the same for the bias, while a
  // stride of n gives each output row its own. Alpha is fixed at 1 and beta at 0, and callers have
  // no way to change them.
  typename GemmKernel::Arguments args(
      cutlass::gemm::GemmUniversalMode::kGemm, {m, n, k}, {A, int64_t{k}}, {B, ldb}, {weight_scales, 0},
      {bias, int64_t{bias_stride}}, {C, int64_t{n}}, gemm_config.split_k_factor,
      typename GemmKernel::EpilogueOutputOp::Params(ElementCompute(1.f), ElementCompute(0.f)));

  // Without room for one semaphore per output tile the slices cannot be combined: run unsplit.
  const auto geometry = GemmKernel::geometry(args.problem_size, args.batch_count);
  // A semaphore takes 4 bytes. An output of 4 x 4 tiles thus needs 64 bytes: a workspace of
  // exactly 64 keeps the split, one of 63 drops it. An unsplit run skips the test, so it may come
  // with no workspace at all.
  if (geometry.slices > 1 && workspace_bytes < static_cast<uint64_t>(4 * geometry.tiles_m * geometry.tiles_n)) {
    KZ_LOG(Logger::WARNING,
           "Requested split-k but workspace size insufficient. Falling back to non-split-k implementation.");
    // Changing `args` is enough, since everything from here on reads the split count from there
    // and not from `gemm_config`. It must happen before run_gemm_kernel, so that can_implement and
    // initialize see the unsplit problem.
    args.batch_count = 1;
  }

  detail::run_gemm_kernel<GemmKernel>(args, workspace, stream);
}

/// Stage counts without kernels on an architecture end here: Volta and Turing double-buffer.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages, typename Enable = void>
struct dispatch_stages {
  // Has the signature of the specialisations so that the switch in dispatch_gemm_config compiles
  // for every architecture, although it names all three stage counts. Sm75 with 3 stages, for
  // example, matches no specialisation and throws at run time, for a measuring call just as for a
  // launch.
  static void dispatch(const T* /*A*/, const WeightType* /*B*/, const T* /*weight_scales*/, const T* /*bias*/, T* /*C*/,
                       int /*m*/, int /*n*/, int /*k*/, int /*bias_stride*/, CutlassGemmConfig /*gemm_config*/,
                       char* /*workspace*/, size_t /*workspace_bytes*/, cudaStream_t /*stream*/, int* /*occupancy*/) {
    KZ_LOG_SIGNATURE();
    throw std::runtime_error("[KZ Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch " +
                             std::to_string(arch::kMinComputeCapability) + " with stages set to " +
                             std::to_string(Stages));
  }
};

// Two stages are accepted on every architecture, Sm80 included.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape>
struct dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2> {
  static void dispatch(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m, int n,
                       int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace, size_t workspace_bytes,
                       cudaStream_t stream, int* occupancy) {
    KZ_LOG_SIGNATURE();
    generic_mixed_gemm_kernelLauncher<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>(
        A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream, occupancy);
  }
};

// The `Stages > 2` condition keeps this specialisation apart from the two-stage one. Without it,
// Sm80 with 2 stages would match both, neither more specialised than the other, and the call would
// not compile.
template <typename T, typename WeightType, typename EpilogueTag, typename ThreadblockShape, typename WarpShape,
          int Stages>
struct dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, WarpShape, Stages,
                       typename std::enable_if<(Stages > 2)>::type> {
  static void dispatch(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m, int n,
                       int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace, size_t workspace_bytes,
                       cudaStream_t stream, int* occupancy) {
    KZ_LOG_SIGNATURE();
    generic_mixed_gemm_kernelLauncher<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, WarpShape,
                                      Stages>(A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config,
                                              workspace, workspace_bytes, stream, occupancy);
  }
};

// Turns the run-time stage count into a template argument. Every case is compiled for every
// architecture and tile shape that reaches this function, whether or not it can be chosen there.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape>
void dispatch_gemm_config(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m, int n,
                          int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
                          size_t workspace_bytes, cudaStream_t stream, int* occupancy) {
  KZ_LOG_SIGNATURE();
  switch (gemm_config.stages) {
    case 2:
      dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>::dispatch(
          A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
          occupancy);
      break;
    case 3:
      dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 3>::dispatch(
          A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
          occupancy);
      break;
    case 4:
      dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 4>::dispatch(
          A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
          occupancy);
      break;
    default:
      // Reached by any count outside 2 to 4, such as 1, before an architecture is considered.
      throw std::runtime_error("[KZ Error][dispatch_gemm_config] dispatch_gemm_config does not support stages " +
                               std::to_string(gemm_config.stages));
  }
}

/// Thread-block and warp tiles of the tile configurations that have mixed-precision kernels:
/// TBm x 128 x 64 blocks of four TBm x 32 x 64 warps side by side along N.
template <int TBm>
using MixedGemmThreadblockShape = cutlass::gemm::GemmShape<TBm, 128, 64>;
// Takes the same TBm as the block shape, which leaves a single warp tile along M; the two aliases
// have to be changed together.
template <int TBm>
using MixedGemmWarpShape = cutlass::gemm::GemmShape<TBm, 32, 64>;

// Turns the run-time tile configuration into block and warp shapes. Mind the parameter order: here
// the workspace and its size come before `gemm_config`, whereas the functions before and after it
// in the chain take them the other way round.
template <typename T, typename WeightType, typename arch, typename EpilogueTag>
void dispatch_gemm_to_cutlass(const T* A, const WeightType* B, const T* weight_scales, const T* bias, T* C, int m,
                              int n, int k, int bias_stride, char* workspace, size_t workspace_bytes,
                              CutlassGemmConfig gemm_config, cudaStream_t stream, int* occupancy) {
  KZ_LOG_SIGNATURE();
  switch (gemm_config.tile_config) {
    case CutlassTileConfig::Cta32x128x64Warp32x32x64:
      dispatch_gemm_config<T, WeightType, arch, EpilogueTag, MixedGemmThreadblockShape<32>, MixedGemmWarpShape<32>>(
          A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
          occupancy);
      break;
    case CutlassTileConfig::Cta64x128x64Warp64x32x64:
      dispatch_gemm_config<T, WeightType, arch, EpilogueTag, MixedGemmThreadblockShape<64>, MixedGemmWarpShape<64>>(
          A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
          occupancy);
      break;
    case CutlassTileConfig::Cta128x128x64Warp128x32x64:
      dispatch_gemm_config<T, WeightType, arch, EpilogueTag, MixedGemmThreadblockShape<128>, MixedGemmWarpShape<128>>(
          A, B, weight_scales, bias, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
          occupancy);
      break;
    // This value and FromHeuristic are placeholders, not shapes. They get messages of their own
    // because they mean that no configuration was chosen, rather than that an unsuitable one was.
    case CutlassTileConfig::Undefined:
      throw std::runtime_error("[KZ Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config undefined.");
    case CutlassTileConfig::FromHeuristic:
      throw std::runtime_error(
          "[KZ Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config should have already been set by heuristic.");
    // Any other tile configuration ends here. Since run_gemm does not catch exceptions while
    // measuring, a single such candidate stops the whole call, even if other candidates would have
    // worked.
    default:
      throw std::runtime_error("[KZ Error][fpA_intB][dispatch_gemm_to_cutlass] Config is invalid for mixed type GEMM.");
  }
}

// Both values are taken once and kept: sm_version steers dispatch_to_arch and multiprocessor_count
// feeds the estimate in run_gemm. The members below do not query the device again, so a runner
// belongs with the kind of device that was current when it was built.
template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::CutlassFpAIntBGemmRunner() {
  KZ_LOG_SIGNATURE();
  int device = -1;
  KZ_CUDA_CHECK_AND_CLEAR(cudaGetDevice(&device));
  sm_version = query_sm_version();
  KZ_CUDA_CHECK_AND_CLEAR(cudaDeviceGetAttribute(&multiprocessor_count, cudaDevAttrMultiProcessorCount, device));
}

// Only logs. The workspace arrives with each call and stays the caller's to free.
template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::~CutlassFpAIntBGemmRunner() {
  KZ_LOG_SIGNATURE();
}

// Turns the stored device generation into an architecture type. A null `occupancy` asks for a
// launch, any other pointer for a measurement only.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::dispatch_to_arch(const T* A, const WeightType* B, const T* weight_scales,
                                                               const T* bias, T* C, int m, int n, int k,
                                                               int bias_stride, CutlassGemmConfig gemm_config,
                                                               char* workspace, size_t workspace_bytes,
                                                               cudaStream_t stream, int* occupancy) {
  KZ_LOG_SIGNATURE();
  // The ranges are half open, so a generation without a branch of its own uses the kernels of the
  // nearest lower one: 72 runs as Sm70, 86 and 89 as Sm80. Values below 70 and from 90 up throw.
  if (sm_version >= 70 && sm_version < 75) {
    dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm70, EpilogueTag>(
        A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes, gemm_config, stream, occupancy);
  } else if (sm_version >= 75 && sm_version < 80) {
    dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm75, EpilogueTag>(
        A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes, gemm_config, stream, occupancy);
  } else if (sm_version >= 80 && sm_version < 90) {
    dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm80, EpilogueTag>(
        A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes, gemm_config, stream, occupancy);
  } else {
    throw std::runtime_error(
        "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed "
        "type GEMM");
  }
}

// Measures first and launches last. The epilogue tag is the same in both passes, so the
// occupancies describe the very kernels from which the launched one is taken.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::run_gemm(const T* A, const WeightType* B, const T* weight_scales,
                                                       const T* bias, T* C, int m, int n, int k, int bias_stride,
                                                       char* workspace, size_t workspace_bytes, cudaStream_t stream) {
  KZ_LOG_SIGNATURE();
  // The bias epilogues read their source through `bias` in every row.
  if (!std::is_same_v<EpilogueTag, EpilogueOpNoBias> && bias == nullptr) {
    // Refused before any candidate is measured, so nothing has been launched when this throws.
    KZ_THROW("A bias epilogue needs a bias: got a null bias pointer.");
  }
  const std::vector<CutlassGemmConfig> candidate_configs = get_candidate_configs(sm_version, true, false);
  // Entry i belongs to candidate i. The estimate receives the two vectors side by side, so
  // filtering or reordering one means doing the same to the other.
  std::vector<int> occupancies(candidate_configs.size(), 0);
  // The non-null occupancy pointer makes each of these calls stop in the launcher before any
  // launch, although they receive the real buffers and stream.
  for (size_t i = 0; i < candidate_configs.size(); ++i) {
    dispatch_to_arch<EpilogueTag>(A, B, weight_scales, bias, C, m, n, k, bias_stride, candidate_configs[i], workspace,
                                  workspace_bytes, stream, &occupancies[i]);
  }
  // The workspace size takes part in the choice, but the launcher tests it again by itself, so a
  // split configuration that does not fit is still run unsplit.
  const CutlassGemmConfig chosen_config = estimate_best_config_from_occupancies(
      candidate_configs, occupancies, m, n, k, 1, 7, workspace_bytes, multiprocessor_count, 1);
  // The null pointer is what makes this call launch. The chosen configuration passes through the
  // same switches as the candidates did and must be one they accept.
  dispatch_to_arch<EpilogueTag>(A, B, weight_scales, bias, C, m, n, k, bias_stride, chosen_config, workspace,
                                workspace_bytes, stream, nullptr);
}

template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm(const T* A, const WeightType* B, const T* weight_scales, T* C, int m,
                                                   int n, int k, char* workspace, size_t workspace_bytes,
                                                   cudaStream_t stream) {
  KZ_LOG_SIGNATURE();
  // The null bias with stride 0 gets past the check in run_gemm only because of the
  // EpilogueOpNoBias tag.
  run_gemm<EpilogueOpNoBias>(A, B, weight_scales, nullptr, C, m, n, k, 0, workspace, workspace_bytes, stream);
}

// Maps the run-time activation to an epilogue tag, and each tag means a separate set of kernels. A
// new activation needs catalogue entries as well as a case here; without them, a unit using it
// would instantiate the launchers itself.
template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act(const T* A, const WeightType* B, const T* weight_scales,
                                                            const T* bias, T* C, int m, int n, int k, int bias_stride,
                                                            ActivationType activation_type, char* workspace,
                                                            size_t workspace_bytes, cudaStream_t stream) {
  KZ_LOG_SIGNATURE();
  switch (activation_type) {
    case ActivationType::Relu:
      run_gemm<EpilogueOpBiasReLU>(A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes,
                                   stream);
      break;
    case ActivationType::Gelu:
      run_gemm<EpilogueOpBiasKzGelu>(A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes,
                                     stream);
      break;
    case ActivationType::Silu:
      run_gemm<EpilogueOpBiasSilu>(A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes,
                                   stream);
      break;
    // No activation, but still a bias epilogue, so a null bias is refused here too; a product
    // without bias goes through gemm.
    case ActivationType::Identity:
      run_gemm<EpilogueOpBias>(A, B, weight_scales, bias, C, m, n, k, bias_stride, workspace, workspace_bytes, stream);
      break;
    // Gated activations multiply two projections elementwise, while a launch here computes a
    // single product, so no epilogue tag stands for them.
    case ActivationType::GeGLU:
    case ActivationType::ReGLU:
    case ActivationType::SwiGLU:
      KZ_THROW("Fused gated activations not supported");
    case ActivationType::InvalidType:
      KZ_THROW("Activation type for fpA_intB must be valid.");
    // Catches values that are not among the enumerators named above, such as an integer cast to
    // the enum.
    default:
      KZ_THROW("Invalid activation type.");
  }
}

/// The launcher instance of one catalogue entry; EXTERN is `extern` for the declarations.
#define KZ_FPA_INTB_GEMM_LAUNCHER_INSTANCE(EXTERN, WeightType, arch, EpilogueTag, TBm, Stages)                      \
  EXTERN template void                                                                                              \
  generic_mixed_gemm_kernelLauncher<cutlass::half_t, WeightType, arch, EpilogueTag, MixedGemmThreadblockShape<TBm>, \
                                    MixedGemmWarpShape<TBm>, Stages>(                                               \
      const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,  \
      int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*);
// With `extern` the line becomes an explicit instantiation declaration, which keeps the including
// unit from instantiating that launcher implicitly. The arguments passed on are WeightType, arch,
// EpilogueTag, TBm and Stages, in that order; 64 and 3 at the end, for example, name the 64 x 128
// x 64 block with 3 stages.
#define KZ_FPA_INTB_GEMM_DECLARE_LAUNCHER(...) KZ_FPA_INTB_GEMM_LAUNCHER_INSTANCE(extern, __VA_ARGS__)
// The empty first argument leaves EXTERN blank, which turns the same text into the instantiation
// itself; the comma after the parenthesis has to stay. Each declared launcher needs one such
// instantiation in some unit, or its callers fail to link.
#define KZ_FPA_INTB_GEMM_INSTANTIATE_LAUNCHER(...) KZ_FPA_INTB_GEMM_LAUNCHER_INSTANCE(, __VA_ARGS__)

// Has to follow the launcher template and the two shape aliases, which its expansion names. The
// instances cover cutlass::half_t as T only, and their parameter list repeats the launcher's, so a
// change to that signature must be made in the macro as well.
KZ_FPA_INTB_GEMM_INSTANCES(KZ_FPA_INTB_GEMM_DECLARE_LAUNCHER)

}  // namespace kalzen
