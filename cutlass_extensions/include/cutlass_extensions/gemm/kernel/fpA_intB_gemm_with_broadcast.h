// The fused residual GEMM kernel: the mixed-precision main loop of GemmFpAIntBBase, then CUTLASS's
// broadcast epilogue, which adds a per-column vector (the bias) to the fp32 accumulators, lets
// the output operation combine the result with a source tensor (the residual) and stores D.
// K is never split: every thread block runs the whole K range of its tile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_coord.h"

#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_base.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <
    /// Dequantizing thread-block main loop (DqMmaMultistage or DqMmaPipelined)
    typename Mma_,
    /// Threadblock epilogue reading a broadcast vector and a source tensor (EpilogueWithBroadcast)
    typename Epilogue_,
    /// Thread-block swizzling function
    typename ThreadblockSwizzle_,
    /// Architecture tag of the generation whose device code carries the body
    typename KernelArch>
struct GemmFpAIntBWithBroadcast
    : GemmFpAIntBBase<GemmFpAIntBWithBroadcast<Mma_, Epilogue_, ThreadblockSwizzle_, KernelArch>, Mma_, Epilogue_,
                      ThreadblockSwizzle_, KernelArch> {
  using Base = GemmFpAIntBBase<GemmFpAIntBWithBroadcast, Mma_, Epilogue_, ThreadblockSwizzle_, KernelArch>;
  using typename Base::Mma, typename Base::Epilogue, typename Base::OutputOp, typename Base::ThreadblockSwizzle;
  using typename Base::ElementA, typename Base::ElementB, typename Base::ElementScale, typename Base::ElementC;
  using typename Base::Block, typename Base::Geometry, typename Base::MainLoopOperands;
  using Base::geometry;
  using ElementVector = typename Epilogue::ElementVector;
  using ElementTensor = typename Epilogue::ElementTensor;

  /// Every field is set by the launcher; the defaults describe an empty problem.
  struct Arguments {
    GemmUniversalMode mode = GemmUniversalMode::kGemm;
    GemmCoord problem_size;
    /// K slices; the kernel runs one.
    int batch_count = 1;
    typename OutputOp::Params epilogue;
    ElementA const *ptr_A = nullptr;
    ElementB const *ptr_B = nullptr;
    ElementScale const *ptr_scales = nullptr;
    /// The epilogue's source tensor: the residual.
    ElementC const *ptr_C = nullptr;
    ElementC *ptr_D = nullptr;
    /// The broadcast vector: the bias, one value per column.
    ElementVector const *ptr_Vector = nullptr;
    /// The broadcast epilogue's optional second output.
    ElementTensor *ptr_Tensor = nullptr;
    int64_t batch_stride_A = 0;
    int64_t batch_stride_B = 0;
    int64_t batch_stride_C = 0;
    int64_t batch_stride_D = 0;
    int64_t batch_stride_Vector = 0;
    int64_t batch_stride_Tensor = 0;
    int lda = 0;
    int ldb = 0;
    int ldc = 0;
    int ldd = 0;
    int ldr = 0;
    int ldt = 0;
    void const *ptr_extra_0 = nullptr;
    void const *ptr_extra_1 = nullptr;
    void const *ptr_extra_2 = nullptr;
  };

  struct Params {
    GemmCoord problem_size;
    GemmCoord grid_tiled_shape;
    int swizzle_log_tile = 0;
    typename Mma::IteratorA::Params params_A;
    typename Mma::IteratorB::Params params_B;
    typename Mma::IteratorScale::Params params_scale;
    typename Epilogue::OutputTileIterator::Params params_C;
    typename Epilogue::OutputTileIterator::Params params_D;
    typename Epilogue::TensorTileIterator::Params params_Tensor;
    typename OutputOp::Params output_op;
    int batch_count = 0;
    int gemm_k_size = 0;
    ElementA const *ptr_A = nullptr;
    ElementB const *ptr_B = nullptr;
    ElementC const *ptr_C = nullptr;
    ElementScale const *ptr_scales = nullptr;
    ElementC *ptr_D = nullptr;
    ElementVector const *ptr_Vector = nullptr;
    int64_t ldr = 0;
    ElementTensor *ptr_Tensor = nullptr;
    int64_t batch_stride_A = 0;
    int64_t batch_stride_B = 0;
    int64_t batch_stride_C = 0;
    int64_t batch_stride_D = 0;
    int64_t batch_stride_Vector = 0;
    int64_t batch_stride_Tensor = 0;
    void const *ptr_extra_0 = nullptr;
    void const *ptr_extra_1 = nullptr;
    void const *ptr_extra_2 = nullptr;

    CUTLASS_HOST_DEVICE
    Params() {}

    /// The adapter's occupancy figures play no part: the grid is the tiled problem, one K slice.
    CUTLASS_HOST_DEVICE
    Params(Arguments const &args, int /* device_sms */, int /* sm_occupancy */)
        : problem_size(args.problem_size),
          swizzle_log_tile(0),
          params_A(typename Mma::IteratorA::Layout(args.lda)),
          params_B(typename Mma::IteratorB::Layout(args.ldb)),
          params_scale(typename Mma::IteratorScale::Layout(0)),
          params_C(typename Epilogue::OutputTileIterator::Layout(args.ldc)),
          params_D(typename Epilogue::OutputTileIterator::Layout(args.ldd)),
          params_Tensor(typename Epilogue::TensorTileIterator::Layout(args.ldt)),
          output_op(args.epilogue),
          batch_count(args.batch_count),
          ptr_A(args.ptr_A),
          ptr_B(args.ptr_B),
          ptr_C(args.ptr_C),
          ptr_scales(args.ptr_scales),
          ptr_D(args.ptr_D),
          ptr_Vector(args.ptr_Vector),
          ldr(args.ldr),
          ptr_Tensor(args.ptr_Tensor),
          batch_stride_A(args.batch_stride_A),
          batch_stride_B(args.batch_stride_B),
          batch_stride_C(args.batch_stride_C),
          batch_stride_D(args.batch_stride_D),
          batch_stride_Vector(args.batch_stride_Vector),
          batch_stride_Tensor(args.batch_stride_Tensor),
          ptr_extra_0(args.ptr_extra_0),
          ptr_extra_1(args.ptr_extra_1),
          ptr_extra_2(args.ptr_extra_2) {
      // One slice: k rounded up to whole 16-byte accesses of weights.
      Geometry const g = geometry(args.problem_size, 1);
      grid_tiled_shape = g.grid_tiled_shape();
      gemm_k_size = int(g.slice_k);
    }

    /// No K split, so no semaphores.
    CUTLASS_HOST_DEVICE
    size_t get_workspace_size() const { return 0; }

    /// Raises the kernel's dynamic shared memory above the 48 KiB default where it needs more,
    /// on every initialization; the workspace is not used.
    Status init_workspace(void * /* workspace */, cudaStream_t /* stream */ = nullptr) {
      return Base::raise_shared_memory_limit();
    }

    CUTLASS_HOST_DEVICE
    dim3 get_grid_dims() const { return ThreadblockSwizzle().get_grid_shape(grid_tiled_shape); }

    /// Takes new operand pointers and output parameters; shapes stay.
    CUTLASS_HOST_DEVICE
    void update(Arguments const &args) {
      ptr_A = args.ptr_A;
      ptr_B = args.ptr_B;
      ptr_C = args.ptr_C;
      ptr_scales = args.ptr_scales;
      ptr_D = args.ptr_D;
      ptr_Vector = args.ptr_Vector;
      ptr_Tensor = args.ptr_Tensor;
      output_op = args.epilogue;
    }
  };

  union SharedStorage {
    typename Mma::SharedStorage main_loop;
    typename Epilogue::SharedStorage epilogue;
  };

  /// Status 4 for what the kernel cannot run (a K split, a grid the device cannot launch, a B
  /// view past 32 bits), status 1 for an operand the 16-byte accesses cannot move.
  static Status can_implement(Arguments const &args) {
    GemmCoord const &size = args.problem_size;
    if (args.mode != GemmUniversalMode::kGemm || args.batch_count != 1 || size.m() < 0 || size.n() < 0 ||
        size.k() < 0) {
      return Status::kErrorInvalidProblem;
    }
    return Base::check_operands(size, 1, args.ptr_B,
                                {args.ptr_A, args.ptr_scales, args.ptr_C, args.ptr_D, args.ptr_Vector},
                                {args.ldc, args.ldd});
  }

 private:
  friend Base;

  CUTLASS_DEVICE
  static MainLoopOperands main_loop_operands(Params const &params) {
    return {const_cast<ElementA *>(params.ptr_A), const_cast<ElementB *>(params.ptr_B),
            const_cast<ElementScale *>(params.ptr_scales)};
  }

  CUTLASS_DEVICE
  void run_epilogue(Params const &params, SharedStorage &shared_storage, Block const &block,
                    typename Mma::FragmentC const &accumulators) {
    // The source iterator reads each residual access before the destination iterator writes
    // the same access, in the same thread: D may be the residual itself.
    MatrixCoord const threadblock_offset = block.output_offset();
    typename Epilogue::OutputTileIterator iterator_C(params.params_C, const_cast<ElementC *>(params.ptr_C),
                                                     params.problem_size.mn(), block.thread_idx, threadblock_offset);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ptr_D, params.problem_size.mn(),
                                                     block.thread_idx, threadblock_offset);
    typename Epilogue::TensorTileIterator iterator_T(params.params_Tensor, params.ptr_Tensor,
                                                     params.problem_size.mn(), block.thread_idx, threadblock_offset);

    // A null vector stays null: the epilogue then broadcasts zeros.
    ElementVector const *ptr_Vector = params.ptr_Vector;
    if (ptr_Vector) {
      ptr_Vector += threadblock_offset.column() + block.tile.m() * params.ldr;
    }

    OutputOp output_op(params.output_op);
    Epilogue epilogue(shared_storage.epilogue, block.thread_idx, block.warp_idx, block.lane_idx);
    epilogue(output_op, ptr_Vector, iterator_D, accumulators, iterator_C, iterator_T, params.problem_size.mn(),
             threadblock_offset);
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
