// The mixed-precision GEMM kernel: fp16 activations times quantized weights dequantized on the
// fly with one fp16 scale per output column, fp32 accumulation, and a CUTLASS epilogue; K may
// be split serially over the grid's z dimension through one semaphore word per output tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "cutlass/cutlass.h"
#include "cutlass/arch/arch.h"
#include "cutlass/device_kernel.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/threadblock/epilogue.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"
#include "cutlass/semaphore.h"
#include "cutlass/tensor_ref.h"

#include "cutlass_extensions/arch/device_code_target.h"

namespace cutlass {
namespace gemm {
namespace kernel {
namespace detail {

/// The generations (values of KZ_DEVICE_CODE_ARCH) whose device code holds a generation's
/// kernel bodies: [kBegin, kEnd). Everywhere else, 9.0 included, the kernel returns at once.
template <typename ArchTag>
struct KernelArchRange;

template <>
struct KernelArchRange<arch::Sm70> {
  static int const kBegin = 700;
  static int const kEnd = 750;
};

template <>
struct KernelArchRange<arch::Sm75> {
  static int const kBegin = 750;
  static int const kEnd = 800;
};

template <>
struct KernelArchRange<arch::Sm80> {
  static int const kBegin = 800;
  static int const kEnd = 900;
};

/// Whether the device code being compiled holds the body of a kernel of generation ArchTag;
/// false in host code.
template <typename ArchTag>
CUTLASS_HOST_DEVICE constexpr bool kernel_has_body() {
#if defined(KZ_DEVICE_CODE_ARCH)
  return KZ_DEVICE_CODE_ARCH >= KernelArchRange<ArchTag>::kBegin && KZ_DEVICE_CODE_ARCH < KernelArchRange<ArchTag>::kEnd;
#else
  return false;
#endif
}

/// Operand rules of a generation's kernels beyond the fp16 operands' 16-byte accesses:
/// the alignment of the weight pointer in bytes and the multiple that k must be.
template <typename ArchTag, typename ElementB>
struct OperandRules {
  /// 16-byte accesses of the interleaved layout; packed int4 weights are held to 32 bytes.
  static int const kAlignmentB = sizeof_bits<ElementB>::value == 4 ? 32 : 16;
  /// K is checked against the tile depth before the kernel is considered.
  static int const kMultipleK = 1;
};

template <typename ElementB>
struct OperandRules<arch::Sm70, ElementB> {
  /// Row-major weights moved 8 at a time; only a multiple of 8 in k keeps rows aligned.
  static int const kAlignmentB = 8;
  static int const kMultipleK = 8;
};

/// The output operation that writes the partial sum of a slice other than the last of a split K.
/// CUTLASS's ReLU combination marks such slices with a NaN threshold, which its NaN-propagating
/// maximum turns into NaN partial sums; those slices use the plain linear combination of the same
/// scaling instead. Every other operation serves all slices itself.
template <typename OutputOp>
struct PartialSumOutputOp {
  using type = OutputOp;
  CUTLASS_HOST_DEVICE
  static typename type::Params params(typename OutputOp::Params const &output_op) { return output_op; }
};

template <typename ElementOutput, int Count, typename ElementAccumulator, typename ElementCompute,
          epilogue::thread::ScaleType::Kind Scale, FloatRoundStyle Round>
struct PartialSumOutputOp<
    epilogue::thread::LinearCombinationRelu<ElementOutput, Count, ElementAccumulator, ElementCompute, Scale, Round>> {
  using type = epilogue::thread::LinearCombination<ElementOutput, Count, ElementAccumulator, ElementCompute, Scale, Round>;
  using ReluParams = typename epilogue::thread::LinearCombinationRelu<ElementOutput, Count, ElementAccumulator,
                                                                      ElementCompute, Scale, Round>::Params;
  CUTLASS_HOST_DEVICE
  static typename type::Params params(ReluParams const &output_op) {
    if (output_op.alpha_ptr || output_op.beta_ptr) {
      return typename type::Params(output_op.alpha_ptr, output_op.beta_ptr);
    }
    return typename type::Params(output_op.alpha, output_op.beta);
  }
};

/// The same threadblock epilogue with another output operation.
template <typename Epilogue, typename OutputOp>
struct RebindEpilogueOutputOp;

template <typename Shape, typename WarpMma, int PartitionsK, typename OutputTileIterator,
          typename AccumulatorFragmentIterator, typename WarpTileIterator, typename SharedLoadIterator,
          typename OutputOp, typename Padding, int FragmentsPerPartition, int IterationsUnroll, typename NewOutputOp>
struct RebindEpilogueOutputOp<
    epilogue::threadblock::Epilogue<Shape, WarpMma, PartitionsK, OutputTileIterator, AccumulatorFragmentIterator,
                                    WarpTileIterator, SharedLoadIterator, OutputOp, Padding, FragmentsPerPartition,
                                    IterationsUnroll>,
    NewOutputOp> {
  using type = epilogue::threadblock::Epilogue<Shape, WarpMma, PartitionsK, OutputTileIterator,
                                               AccumulatorFragmentIterator, WarpTileIterator, SharedLoadIterator,
                                               NewOutputOp, Padding, FragmentsPerPartition, IterationsUnroll>;
};

}  // namespace detail

template <
    /// Dequantizing thread-block main loop
    typename Mma_,
    /// Epilogue
    typename Epilogue_,
    /// Thread-block swizzling function
    typename ThreadblockSwizzle_,
    /// Architecture tag of the generation whose device code carries the body
    typename KernelArch,
    /// Whether K may be split serially through the semaphore words
    bool SplitKSerial>
struct GemmFpAIntB {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using EpilogueOutputOp = typename Epilogue::OutputOp;
  using OutputOp = EpilogueOutputOp;
  using ThreadblockSwizzle = ThreadblockSwizzle_;
  using ArchTag = KernelArch;
  static bool const kSplitKSerial = SplitKSerial;

  using ElementA = typename Mma::IteratorA::Element;
  using LayoutA = typename Mma::IteratorA::Layout;
  using ElementB = typename Mma::IteratorB::Element;
  using LayoutB = typename Mma::IteratorB::Layout;
  using ElementScale = typename Mma::IteratorScale::Element;
  using LayoutScale = typename Mma::IteratorScale::Layout;
  using ElementC = typename Epilogue::OutputTileIterator::Element;
  using LayoutC = typename Epilogue::OutputTileIterator::Layout;
  using Operator = typename Mma::Operator;
  static ComplexTransform const kTransformA = ComplexTransform::kNone;
  static ComplexTransform const kTransformB = ComplexTransform::kNone;

  using WarpCount = typename Mma::WarpCount;
  static int const kThreadCount = 32 * WarpCount::kCount;
  static_assert(kThreadCount == 128, "Every mixed-precision GEMM kernel runs four warps");

  /// Columns interleaved in B's view: its tile holds 64 K-rows of kInterleave columns each.
  static int const kInterleave = Mma::IteratorB::Shape::kRow / Mma::Shape::kK;
  /// Slices of a split K are whole 16-byte accesses of weights long.
  static int const kSliceRoundingK = 128 / sizeof_bits<ElementB>::value;
  /// Largest grid extent in y and z.
  static int64_t const kMaxGridYZ = std::numeric_limits<uint16_t>::max();
  /// fp16 operands are moved 8 values (16 bytes) at a time.
  static int const kAlignmentHalfBytes = 16;
  static int const kAlignmentColumns = 8;

  using Rules = detail::OperandRules<ArchTag, ElementB>;

  /// Writes the partial sums of the slices before the last one of a split K.
  using PartialSumOp = detail::PartialSumOutputOp<OutputOp>;
  using PartialEpilogue = typename detail::RebindEpilogueOutputOp<Epilogue, typename PartialSumOp::type>::type;

  struct Arguments {
    GemmUniversalMode mode;
    GemmCoord problem_size;
    TensorRef<ElementA const, LayoutA> ref_A;
    TensorRef<ElementB const, LayoutB> ref_B;
    TensorRef<ElementScale const, LayoutScale> ref_scale;
    TensorRef<ElementC const, LayoutC> ref_C;
    TensorRef<ElementC, LayoutC> ref_D;
    /// The requested split of K.
    int batch_count;
    typename OutputOp::Params output_op;
    int const *gather_A_indices;
    int const *gather_B_indices;
    int const *scatter_D_indices;

    CUTLASS_HOST_DEVICE
    Arguments(GemmUniversalMode mode, GemmCoord const &problem_size, TensorRef<ElementA const, LayoutA> ref_A,
              TensorRef<ElementB const, LayoutB> ref_B, TensorRef<ElementScale const, LayoutScale> ref_scale,
              TensorRef<ElementC const, LayoutC> ref_C, TensorRef<ElementC, LayoutC> ref_D, int batch_count,
              typename OutputOp::Params output_op = typename OutputOp::Params(),
              int const *gather_A_indices = nullptr, int const *gather_B_indices = nullptr,
              int const *scatter_D_indices = nullptr)
        : mode(mode), problem_size(problem_size), ref_A(ref_A), ref_B(ref_B), ref_scale(ref_scale), ref_C(ref_C),
          ref_D(ref_D), batch_count(batch_count), output_op(output_op), gather_A_indices(gather_A_indices),
          gather_B_indices(gather_B_indices), scatter_D_indices(scatter_D_indices) {}
  };

  /// Output tiles and K slices of a problem, in 64 bits so that no count wraps.
  struct Geometry {
    int64_t tiles_m;
    int64_t tiles_n;
    int64_t slice_k;
    int64_t slices;
  };

  /// Tiles of TBm x TBn; slices of ceil(k / split) rounded up to kSliceRoundingK, as many as
  /// cover k (the split count itself when k is 0).
  CUTLASS_HOST_DEVICE
  static Geometry geometry(GemmCoord const &problem_size, int split_count) {
    // A split count below 1 is refused by can_implement; it is never divided by.
    int64_t const split = split_count < 1 ? 1 : split_count;
    int64_t const k = problem_size.k();
    int64_t slice_k = (k + split - 1) / split;
    slice_k = (slice_k + kSliceRoundingK - 1) / kSliceRoundingK * kSliceRoundingK;
    Geometry g;
    g.tiles_m = (int64_t(problem_size.m()) + Mma::Shape::kM - 1) / Mma::Shape::kM;
    g.tiles_n = (int64_t(problem_size.n()) + Mma::Shape::kN - 1) / Mma::Shape::kN;
    g.slice_k = slice_k;
    g.slices = slice_k ? (k + slice_k - 1) / slice_k : split;
    return g;
  }

  struct Params {
    GemmCoord problem_size;
    GemmCoord grid_tiled_shape;
    int swizzle_log_tile;
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorA::TensorRef ref_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorB::TensorRef ref_B;
    typename Mma::IteratorScale::Params params_scale;
    typename Mma::IteratorScale::TensorRef ref_scale;
    typename Epilogue::OutputTileIterator::Params params_C;
    typename Epilogue::OutputTileIterator::TensorRef ref_C;
    typename Epilogue::OutputTileIterator::Params params_D;
    typename Epilogue::OutputTileIterator::TensorRef ref_D;
    typename OutputOp::Params output_op;
    int *semaphore;
    int gemm_k_size;
    int const *gather_A_indices;
    int const *gather_B_indices;
    int const *scatter_D_indices;

    CUTLASS_HOST_DEVICE
    Params() : swizzle_log_tile(0), semaphore(nullptr), gemm_k_size(0), gather_A_indices(nullptr),
               gather_B_indices(nullptr), scatter_D_indices(nullptr) {}

    /// The adapter's occupancy figures play no part: the grid is the tiled problem.
    CUTLASS_HOST_DEVICE
    Params(Arguments const &args, int /* device_sms */, int /* sm_occupancy */)
        : problem_size(args.problem_size),
          swizzle_log_tile(0),
          params_A(args.ref_A.layout()),
          ref_A(args.ref_A.non_const_ref()),
          params_B(args.ref_B.layout()),
          ref_B(args.ref_B.non_const_ref()),
          params_scale(args.ref_scale.layout()),
          ref_scale(args.ref_scale.non_const_ref()),
          params_C(args.ref_C.layout()),
          ref_C(args.ref_C.non_const_ref()),
          params_D(args.ref_D.layout()),
          ref_D(args.ref_D),
          output_op(args.output_op),
          semaphore(nullptr),
          gather_A_indices(args.gather_A_indices),
          gather_B_indices(args.gather_B_indices),
          scatter_D_indices(args.scatter_D_indices) {
      Geometry const g = geometry(args.problem_size, args.batch_count);
      grid_tiled_shape = GemmCoord(int(g.tiles_m), int(g.tiles_n), int(g.slices));
      gemm_k_size = int(g.slice_k);
      swizzle_log_tile = ThreadblockSwizzle().get_log_tile(grid_tiled_shape);
    }

    /// One semaphore word per output tile, only when K is split.
    CUTLASS_HOST_DEVICE
    size_t get_workspace_size() const {
      if (!kSplitKSerial || grid_tiled_shape.k() <= 1) {
        return 0;
      }
      return sizeof(int) * size_t(grid_tiled_shape.m()) * size_t(grid_tiled_shape.n());
    }

    /// Zeroes the semaphores of a split launch and raises the kernel's dynamic shared memory
    /// above the 48 KiB default where it needs more.
    Status init_workspace(void *workspace, cudaStream_t stream = nullptr) {
      semaphore = static_cast<int *>(workspace);
      size_t const bytes = get_workspace_size();
      if (bytes) {
        if (!workspace) {
          return Status::kErrorWorkspaceNull;
        }
        if (cudaMemsetAsync(workspace, 0, bytes, stream) != cudaSuccess) {
          return Status::kErrorInternal;
        }
      }
      if constexpr (sizeof(SharedStorage) > (48 << 10)) {
        if (cudaFuncSetAttribute(Kernel2<GemmFpAIntB>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 int(sizeof(SharedStorage))) != cudaSuccess) {
          return Status::kErrorInternal;
        }
      }
      return Status::kSuccess;
    }

    CUTLASS_HOST_DEVICE
    dim3 get_grid_dims() const { return ThreadblockSwizzle().get_grid_shape(grid_tiled_shape); }

    /// Takes new operand pointers and output parameters; shapes stay.
    CUTLASS_HOST_DEVICE
    void update(Arguments const &args) {
      ref_A = args.ref_A.non_const_ref();
      ref_B = args.ref_B.non_const_ref();
      ref_scale = args.ref_scale.non_const_ref();
      ref_C = args.ref_C.non_const_ref();
      ref_D = args.ref_D;
      output_op = args.output_op;
    }
  };

  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    typename Epilogue::SharedStorage epilogue;
    typename PartialEpilogue::SharedStorage partial_epilogue;
  };

  /// The launcher's grid and operand rules: status 4 for a grid the device cannot launch,
  /// status 1 for an operand the 16-byte accesses cannot move.
  static Status can_implement(Arguments const &args) {
    if (args.batch_count < 1) {
      return Status::kErrorInvalidProblem;
    }
    Geometry const g = geometry(args.problem_size, args.batch_count);
    if (g.tiles_n > kMaxGridYZ || g.slices > kMaxGridYZ) {
      return Status::kErrorInvalidProblem;
    }
    // B's view has k * kInterleave rows; its extent is a 32-bit coordinate.
    if (int64_t(args.problem_size.k()) * kInterleave > std::numeric_limits<int32_t>::max()) {
      return Status::kErrorInvalidProblem;
    }
    if (!aligned(args.ref_A.data(), kAlignmentHalfBytes) || !aligned(args.ref_B.data(), Rules::kAlignmentB) ||
        !aligned(args.ref_scale.data(), kAlignmentHalfBytes) || !aligned(args.ref_C.data(), kAlignmentHalfBytes) ||
        !aligned(args.ref_D.data(), kAlignmentHalfBytes)) {
      return Status::kErrorMisalignedOperand;
    }
    if (args.problem_size.n() % kAlignmentColumns || args.ref_C.stride(0) % kAlignmentColumns ||
        args.problem_size.k() % Rules::kMultipleK) {
      return Status::kErrorMisalignedOperand;
    }
    return Status::kSuccess;
  }

  CUTLASS_DEVICE
  static void invoke(Params const &params, SharedStorage &shared_storage) {
    GemmFpAIntB op;
    op(params, shared_storage);
  }

  /// The body exists only in the device code of the kernel's own generation.
  CUTLASS_DEVICE
  void operator()(Params const &params, SharedStorage &shared_storage) {
    if constexpr (detail::kernel_has_body<ArchTag>()) {
      run_kernel(params, shared_storage);
    } else {
      (void)params;
      (void)shared_storage;
    }
  }

 private:
  static bool aligned(void const *pointer, int bytes) {
    return reinterpret_cast<uintptr_t>(pointer) % uintptr_t(bytes) == 0;
  }

  CUTLASS_DEVICE
  void run_kernel(Params const &params, SharedStorage &shared_storage) {
    ThreadblockSwizzle threadblock_swizzle;
    GemmCoord threadblock_tile_offset = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);

    if (params.grid_tiled_shape.m() <= threadblock_tile_offset.m() ||
        params.grid_tiled_shape.n() <= threadblock_tile_offset.n()) {
      return;
    }

    // The block's K range, in 64 bits: (z + 1) * slice may pass 2^31 for the last slice.
    int64_t const k_begin = int64_t(threadblock_tile_offset.k()) * params.gemm_k_size;
    int const k_end = int(min(int64_t(params.problem_size.k()), k_begin + params.gemm_k_size));
    int const gemm_k_iterations = int((k_end - k_begin + Mma::Shape::kK - 1) / Mma::Shape::kK);

    int const column_offset = threadblock_tile_offset.n() * Mma::Shape::kN;
    MatrixCoord tb_offset_A{threadblock_tile_offset.m() * Mma::Shape::kM, int(k_begin)};
    MatrixCoord tb_offset_B{int(k_begin) * kInterleave, column_offset / kInterleave};
    MatrixCoord tb_offset_scale{0, column_offset};

    int thread_idx = threadIdx.x;
    int warp_idx = canonical_warp_idx_sync();
    int lane_idx = threadIdx.x % 32;

    typename Mma::IteratorA iterator_A(params.params_A, params.ref_A.data(), {params.problem_size.m(), k_end},
                                       thread_idx, tb_offset_A);
    typename Mma::IteratorB iterator_B(params.params_B, params.ref_B.data(),
                                       {k_end * kInterleave, params.problem_size.n() / kInterleave}, thread_idx,
                                       tb_offset_B);
    typename Mma::IteratorScale iterator_scale(params.params_scale, params.ref_scale.data(),
                                               {1, params.problem_size.n()}, thread_idx, tb_offset_scale);

    Mma mma(shared_storage.main_loop, thread_idx, warp_idx, lane_idx);
    typename Mma::FragmentC accumulators;
    accumulators.clear();
    if (gemm_k_iterations > 0) {
      mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);
    }

    MatrixCoord threadblock_offset(threadblock_tile_offset.m() * Mma::Shape::kM, column_offset);
    // One word per output tile; tiles_m x tiles_n may pass 2^31.
    int64_t const block_idx =
        threadblock_tile_offset.m() + int64_t(threadblock_tile_offset.n()) * params.grid_tiled_shape.m();

    Semaphore semaphore(params.semaphore + block_idx, thread_idx);
    bool const split = kSplitKSerial && params.grid_tiled_shape.k() > 1;
    bool const last = params.grid_tiled_shape.k() == threadblock_tile_offset.k() + 1;
    if (split) {
      semaphore.fetch();
    }

    typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ref_C.data(), params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ref_D.data(), params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);

    if (split) {
      // Later slices add to the partial sum the earlier ones left in D.
      if (threadblock_tile_offset.k()) {
        iterator_C = iterator_D;
      }
      semaphore.wait(threadblock_tile_offset.k());
    }

    if (split && !last) {
      typename PartialSumOp::type partial_op(PartialSumOp::params(params.output_op));
      run_epilogue<PartialEpilogue>(shared_storage.partial_epilogue, partial_op, threadblock_tile_offset.k(),
                                    params.grid_tiled_shape.k(), iterator_D, accumulators, iterator_C, warp_idx,
                                    lane_idx);
    } else {
      OutputOp output_op(params.output_op);
      run_epilogue<Epilogue>(shared_storage.epilogue, output_op, threadblock_tile_offset.k(),
                             params.grid_tiled_shape.k(), iterator_D, accumulators, iterator_C, warp_idx, lane_idx);
    }

    if (split) {
      // The last slice leaves the word zero again for the next launch on the workspace.
      semaphore.release(last ? 0 : threadblock_tile_offset.k() + 1);
    }
  }

  /// The epilogue of one slice: the first adds the source (the bias), only the last applies the
  /// activation.
  template <typename EpilogueType, typename Op>
  CUTLASS_DEVICE static void run_epilogue(typename EpilogueType::SharedStorage &shared_storage, Op &op, int slice,
                                          int slices, typename Epilogue::OutputTileIterator iterator_D,
                                          typename Mma::FragmentC const &accumulators,
                                          typename Epilogue::OutputTileIterator iterator_C, int warp_idx,
                                          int lane_idx) {
    if (kSplitKSerial && slices > 1) {
      op.set_k_partition(slice, slices);
    }
    EpilogueType epilogue(shared_storage, threadIdx.x, warp_idx, lane_idx);
    epilogue(op, iterator_D, accumulators, iterator_C);
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
