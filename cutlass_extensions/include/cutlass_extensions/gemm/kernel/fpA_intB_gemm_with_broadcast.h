// The fused residual GEMM kernel: the mixed-precision main loop of GemmFpAIntB, then CUTLASS's
// broadcast epilogue, which adds a per-column vector (the bias) to the fp32 accumulators, lets
// the output operation combine the result with a source tensor (the residual) and stores D.
// K is never split: every thread block runs the whole K range of its tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "cutlass/cutlass.h"
#include "cutlass/arch/arch.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"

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
struct GemmFpAIntBWithBroadcast {
  using Mma = Mma_;
  using Epilogue = Epilogue_;
  using EpilogueOutputOp = typename Epilogue::OutputOp;
  using OutputOp = EpilogueOutputOp;
  using ThreadblockSwizzle = ThreadblockSwizzle_;
  using ArchTag = KernelArch;

  using ElementA = typename Mma::IteratorA::Element;
  using LayoutA = typename Mma::IteratorA::Layout;
  using ElementB = typename Mma::IteratorB::Element;
  using LayoutB = typename Mma::IteratorB::Layout;
  using ElementScale = typename Mma::IteratorScale::Element;
  using LayoutScale = typename Mma::IteratorScale::Layout;
  using ElementC = typename Epilogue::OutputTileIterator::Element;
  using LayoutC = typename Epilogue::OutputTileIterator::Layout;
  using ElementVector = typename Epilogue::ElementVector;
  using ElementTensor = typename Epilogue::ElementTensor;
  using Operator = typename Mma::Operator;
  static ComplexTransform const kTransformA = ComplexTransform::kNone;
  static ComplexTransform const kTransformB = ComplexTransform::kNone;

  using WarpCount = typename Mma::WarpCount;
  static int const kThreadCount = 32 * WarpCount::kCount;
  static_assert(kThreadCount == 128, "Every mixed-precision GEMM kernel runs four warps");

  /// Columns interleaved in B's view: its tile holds 64 K-rows of kInterleave columns each.
  static int const kInterleave = Mma::IteratorB::Shape::kRow / Mma::Shape::kK;
  /// Whether B is the interleaved column-major view (Turing on) or row-major k x n (Volta).
  static bool const kInterleavedB = platform::is_same<LayoutB, layout::ColumnMajor>::value;
  /// gemm_k_size is k rounded up to whole 16-byte accesses of weights.
  static int const kSliceRoundingK = 128 / sizeof_bits<ElementB>::value;
  /// Largest grid extent in y and z.
  static int64_t const kMaxGridYZ = std::numeric_limits<uint16_t>::max();
  /// The fp16 operands, bias and residual included, are moved 8 values (16 bytes) at a time.
  static int const kAlignmentHalfBytes = 16;
  static int const kAlignmentColumns = 8;

  using Rules = detail::OperandRules<ArchTag, ElementB>;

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

  /// B's leading dimension in the device-ready layout of the kernel's generation, in 64 bits:
  /// can_implement refuses what does not fit the 32-bit field.
  CUTLASS_HOST_DEVICE
  static int64_t leading_dimension_B(int n, int k) { return kInterleavedB ? int64_t(kInterleave) * k : int64_t(n); }

  /// Output tiles of TBm x TBn, and k rounded up to kSliceRoundingK, in 64 bits.
  struct Geometry {
    int64_t tiles_m;
    int64_t tiles_n;
    int64_t gemm_k_size;
  };

  CUTLASS_HOST_DEVICE
  static Geometry geometry(GemmCoord const &problem_size) {
    Geometry g;
    g.tiles_m = (int64_t(problem_size.m()) + Mma::Shape::kM - 1) / Mma::Shape::kM;
    g.tiles_n = (int64_t(problem_size.n()) + Mma::Shape::kN - 1) / Mma::Shape::kN;
    g.gemm_k_size = (int64_t(problem_size.k()) + kSliceRoundingK - 1) / kSliceRoundingK * kSliceRoundingK;
    return g;
  }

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
      Geometry const g = geometry(args.problem_size);
      grid_tiled_shape = GemmCoord(int(g.tiles_m), int(g.tiles_n), 1);
      gemm_k_size = int(g.gemm_k_size);
    }

    /// No K split, so no semaphores.
    CUTLASS_HOST_DEVICE
    size_t get_workspace_size() const { return 0; }

    /// Raises the kernel's dynamic shared memory above the 48 KiB default where it needs more,
    /// on every initialization; the workspace is not used.
    Status init_workspace(void * /* workspace */, cudaStream_t /* stream */ = nullptr) {
      if constexpr (sizeof(SharedStorage) > (48 << 10)) {
        if (cudaFuncSetAttribute(Kernel2<GemmFpAIntBWithBroadcast>, cudaFuncAttributeMaxDynamicSharedMemorySize,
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
    if (geometry(size).tiles_n > kMaxGridYZ ||
        int64_t(size.k()) * kInterleave > std::numeric_limits<int32_t>::max()) {
      return Status::kErrorInvalidProblem;
    }
    bool const aligned_operands =
        aligned(args.ptr_A, kAlignmentHalfBytes) && aligned(args.ptr_B, Rules::kAlignmentB) &&
        aligned(args.ptr_scales, kAlignmentHalfBytes) && aligned(args.ptr_C, kAlignmentHalfBytes) &&
        aligned(args.ptr_D, kAlignmentHalfBytes) && aligned(args.ptr_Vector, kAlignmentHalfBytes);
    if (!aligned_operands || size.n() % kAlignmentColumns || args.ldc % kAlignmentColumns ||
        args.ldd % kAlignmentColumns || size.k() % Rules::kMultipleK) {
      return Status::kErrorMisalignedOperand;
    }
    return Status::kSuccess;
  }

  CUTLASS_DEVICE
  static void invoke(Params const &params, SharedStorage &shared_storage) {
    GemmFpAIntBWithBroadcast op;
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
    GemmCoord const tile = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);
    if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n()) {
      return;
    }

    int const k = params.problem_size.k();
    int const row_offset = tile.m() * Mma::Shape::kM;
    int const column_offset = tile.n() * Mma::Shape::kN;
    int const thread_idx = threadIdx.x;
    int const warp_idx = canonical_warp_idx_sync();
    int const lane_idx = threadIdx.x % 32;

    // The iterators take non-const pointers; the main loop only reads through them.
    typename Mma::IteratorA iterator_A(params.params_A, const_cast<ElementA *>(params.ptr_A),
                                       {params.problem_size.m(), k}, thread_idx, {row_offset, 0});
    typename Mma::IteratorB iterator_B(params.params_B, const_cast<ElementB *>(params.ptr_B),
                                       {k * kInterleave, params.problem_size.n() / kInterleave}, thread_idx,
                                       {0, column_offset / kInterleave});
    typename Mma::IteratorScale iterator_scale(params.params_scale, const_cast<ElementScale *>(params.ptr_scales),
                                               {1, params.problem_size.n()}, thread_idx, {0, column_offset});

    Mma mma(shared_storage.main_loop, thread_idx, warp_idx, lane_idx);
    typename Mma::FragmentC accumulators;
    accumulators.clear();
    int const gemm_k_iterations = (k + Mma::Shape::kK - 1) / Mma::Shape::kK;
    if (gemm_k_iterations > 0) {
      mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);
    }

    // The source iterator reads each residual access before the destination iterator writes
    // the same access, in the same thread: D may be the residual itself.
    MatrixCoord const threadblock_offset(row_offset, column_offset);
    typename Epilogue::OutputTileIterator iterator_C(params.params_C, const_cast<ElementC *>(params.ptr_C),
                                                     params.problem_size.mn(), thread_idx, threadblock_offset);
    typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ptr_D, params.problem_size.mn(),
                                                     thread_idx, threadblock_offset);
    typename Epilogue::TensorTileIterator iterator_T(params.params_Tensor, params.ptr_Tensor,
                                                     params.problem_size.mn(), thread_idx, threadblock_offset);

    // A null vector stays null: the epilogue then broadcasts zeros.
    ElementVector const *ptr_Vector = params.ptr_Vector;
    if (ptr_Vector) {
      ptr_Vector += column_offset + tile.m() * params.ldr;
    }

    OutputOp output_op(params.output_op);
    Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);
    epilogue(output_op, ptr_Vector, iterator_D, accumulators, iterator_C, iterator_T, params.problem_size.mn(),
             threadblock_offset);
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
