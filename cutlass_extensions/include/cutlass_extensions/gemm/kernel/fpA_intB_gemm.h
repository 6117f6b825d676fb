// The mixed-precision GEMM kernel: fp16 activations times quantized weights dequantized on the
// fly with one fp16 scale per output column, fp32 accumulation, and a CUTLASS epilogue; K may
// be split serially over the grid's z dimension through one semaphore word per output tile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/threadblock/epilogue.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/semaphore.h"
#include "cutlass/tensor_ref.h"

#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_base.h"

namespace cutlass {
namespace gemm {
namespace kernel {
namespace detail {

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
struct GemmFpAIntB : GemmFpAIntBBase<GemmFpAIntB<Mma_, Epilogue_, ThreadblockSwizzle_, KernelArch, SplitKSerial>,
                                     Mma_, Epilogue_, ThreadblockSwizzle_, KernelArch> {
  using Base = GemmFpAIntBBase<GemmFpAIntB, Mma_, Epilogue_, ThreadblockSwizzle_, KernelArch>;
  using typename Base::Mma, typename Base::Epilogue, typename Base::OutputOp, typename Base::ThreadblockSwizzle;
  using typename Base::ElementA, typename Base::LayoutA, typename Base::ElementB, typename Base::LayoutB,
      typename Base::ElementScale, typename Base::LayoutScale, typename Base::ElementC, typename Base::LayoutC;
  using typename Base::Block, typename Base::Geometry, typename Base::MainLoopOperands;
  using Base::geometry;
  static bool const kSplitKSerial = SplitKSerial;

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
      grid_tiled_shape = g.grid_tiled_shape();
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
      return Base::raise_shared_memory_limit();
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
    return Base::check_operands(args.problem_size, args.batch_count, args.ref_B.data(),
                                {args.ref_A.data(), args.ref_scale.data(), args.ref_C.data(), args.ref_D.data()},
                                {args.ref_C.stride(0)});
  }

 private:
  friend Base;

  CUTLASS_DEVICE
  static MainLoopOperands main_loop_operands(Params const &params) {
    return {params.ref_A.data(), params.ref_B.data(), params.ref_scale.data()};
  }

  /// Slices of a split K take their turn on the tile's semaphore word: each but the last writes
  /// its partial sum to D, which the next one reads as its source.
  CUTLASS_DEVICE
  void run_epilogue(Params const &params, SharedStorage &shared_storage, Block const &block,
                    typename Mma::FragmentC const &accumulators) {
    GemmCoord const &tile = block.tile;
    MatrixCoord const threadblock_offset = block.output_offset();
    // One word per output tile; tiles_m x tiles_n may pass 2^31.
    int64_t const block_idx = tile.m() + int64_t(tile.n()) * params.grid_tiled_shape.m();

    Semaphore semaphore(params.semaphore + block_idx, block.thread_idx);
    bool const split = kSplitKSerial && params.grid_tiled_shape.k() > 1;
    bool const last = params.grid_tiled_shape.k() == tile.k() + 1;
    if (split) {
      semaphore.fetch();
    }

    typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ref_C.data(), params.problem_size.mn(),
                                                     block.thread_idx, threadblock_offset);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ref_D.data(), params.problem_size.mn(),
                                                     block.thread_idx, threadblock_offset);

    if (split) {
      // Later slices add to the partial sum the earlier ones left in D.
      if (tile.k()) {
        iterator_C = iterator_D;
      }
      semaphore.wait(tile.k());
    }

    if (split && !last) {
      typename PartialSumOp::type partial_op(PartialSumOp::params(params.output_op));
      run_slice_epilogue<PartialEpilogue>(shared_storage.partial_epilogue, partial_op, tile.k(),
                                          params.grid_tiled_shape.k(), iterator_D, accumulators, iterator_C, block);
    } else {
      OutputOp output_op(params.output_op);
      run_slice_epilogue<Epilogue>(shared_storage.epilogue, output_op, tile.k(), params.grid_tiled_shape.k(),
                                   iterator_D, accumulators, iterator_C, block);
    }

    if (split) {
      // The last slice leaves the word zero again for the next launch on the workspace.
      semaphore.release(last ? 0 : tile.k() + 1);
    }
  }

  /// The epilogue of one slice: the first adds the source (the bias), only the last applies the
  /// activation.
  template <typename EpilogueType, typename Op>
  CUTLASS_DEVICE static void run_slice_epilogue(typename EpilogueType::SharedStorage &shared_storage, Op &op,
                                                int slice, int slices,
                                                typename Epilogue::OutputTileIterator iterator_D,
                                                typename Mma::FragmentC const &accumulators,
                                                typename Epilogue::OutputTileIterator iterator_C, Block const &block) {
    if (kSplitKSerial && slices > 1) {
      op.set_k_partition(slice, slices);
    }
    EpilogueType epilogue(shared_storage, block.thread_idx, block.warp_idx, block.lane_idx);
    epilogue(op, iterator_D, accumulators, iterator_C);
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
