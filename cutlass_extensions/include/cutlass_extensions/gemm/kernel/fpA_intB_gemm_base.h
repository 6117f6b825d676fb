// What every mixed-precision GEMM kernel shares but its epilogue: the operand types, the
// generation gate of the body, the tile geometry, the operand rules of can_implement and the
// dequantizing main loop of a thread block. A kernel derives from GemmFpAIntBBase (CRTP), adds
// its Arguments, Params and SharedStorage and runs its epilogue on the accumulators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "cutlass/cutlass.h"
#include "cutlass/arch/arch.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"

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

}  // namespace detail

template <
    /// The kernel deriving from this base: its Params, SharedStorage and epilogue
    typename Kernel,
    /// Dequantizing thread-block main loop (DqMmaMultistage or DqMmaPipelined)
    typename Mma_,
    /// Threadblock epilogue
    typename Epilogue_,
    /// Thread-block swizzling function
    typename ThreadblockSwizzle_,
    /// Architecture tag of the generation whose device code carries the body
    typename KernelArch>
struct GemmFpAIntBBase {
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
  /// Slices of K are whole 16-byte accesses of weights long.
  static int const kSliceRoundingK = 128 / sizeof_bits<ElementB>::value;
  /// Largest grid extent in y and z.
  static int64_t const kMaxGridYZ = std::numeric_limits<uint16_t>::max();
  /// The fp16 operands are moved 8 values (16 bytes) at a time.
  static int const kAlignmentHalfBytes = 16;
  static int const kAlignmentColumns = 8;

  using Rules = detail::OperandRules<ArchTag, ElementB>;

  /// B's leading dimension in the device-ready layout of the kernel's generation, in 64 bits:
  /// can_implement refuses what does not fit the 32-bit field.
  CUTLASS_HOST_DEVICE
  static int64_t leading_dimension_B(int n, int k) { return kInterleavedB ? int64_t(kInterleave) * k : int64_t(n); }

  /// Output tiles and K slices of a problem, in 64 bits so that no count wraps.
  struct Geometry {
    int64_t tiles_m;
    int64_t tiles_n;
    int64_t slice_k;
    int64_t slices;

    /// The grid of thread blocks: a tile and a slice each.
    CUTLASS_HOST_DEVICE
    GemmCoord grid_tiled_shape() const { return GemmCoord(int(tiles_m), int(tiles_n), int(slices)); }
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

  /// Status 4 for a grid the device cannot launch or a B view past 32-bit coordinates; then
  /// status 1 for an operand the accesses cannot move: B off its generation's alignment, an
  /// fp16 tensor off 16 bytes, n or a leading dimension of the epilogue's tensors not whole
  /// accesses, k not the generation's multiple.
  static Status check_operands(GemmCoord const &problem_size, int split_count, void const *ptr_B,
                               std::initializer_list<void const *> half_operands,
                               std::initializer_list<int64_t> leading_dimensions) {
    Geometry const g = geometry(problem_size, split_count);
    if (g.tiles_n > kMaxGridYZ || g.slices > kMaxGridYZ) {
      return Status::kErrorInvalidProblem;
    }
    // B's view has k * kInterleave rows; its extent is a 32-bit coordinate.
    if (int64_t(problem_size.k()) * kInterleave > std::numeric_limits<int32_t>::max()) {
      return Status::kErrorInvalidProblem;
    }
    bool aligned_operands = aligned(ptr_B, Rules::kAlignmentB) && problem_size.n() % kAlignmentColumns == 0 &&
                            problem_size.k() % Rules::kMultipleK == 0;
    for (void const *pointer : half_operands) {
      aligned_operands = aligned_operands && aligned(pointer, kAlignmentHalfBytes);
    }
    for (int64_t leading_dimension : leading_dimensions) {
      aligned_operands = aligned_operands && leading_dimension % kAlignmentColumns == 0;
    }
    return aligned_operands ? Status::kSuccess : Status::kErrorMisalignedOperand;
  }

  /// Raises the kernel's dynamic shared memory above the 48 KiB default where it needs more.
  static Status raise_shared_memory_limit() {
    constexpr size_t kBytes = sizeof(typename Kernel::SharedStorage);
    if constexpr (kBytes > (48 << 10)) {
      if (cudaFuncSetAttribute(Kernel2<Kernel>, cudaFuncAttributeMaxDynamicSharedMemorySize, int(kBytes)) !=
          cudaSuccess) {
        return Status::kErrorInternal;
      }
    }
    return Status::kSuccess;
  }

  /// The operands the main loop reads; its iterators take non-const pointers but only read.
  struct MainLoopOperands {
    ElementA *ptr_A;
    ElementB *ptr_B;
    ElementScale *ptr_scale;
  };

  /// The body exists only in the device code of the kernel's own generation.
  template <typename Params, typename SharedStorage>
  CUTLASS_DEVICE static void invoke(Params const &params, SharedStorage &shared_storage) {
    Kernel op;
    op(params, shared_storage);
  }

  template <typename Params, typename SharedStorage>
  CUTLASS_DEVICE void operator()(Params const &params, SharedStorage &shared_storage) {
    if constexpr (detail::kernel_has_body<ArchTag>()) {
      run_kernel(params, shared_storage);
    } else {
      (void)params;
      (void)shared_storage;
    }
  }

 protected:
  /// Where the block is: its tile of the grid, its K range, its thread, warp and lane.
  struct Block {
    GemmCoord tile;
    int k_begin;
    int k_end;
    int thread_idx;
    int warp_idx;
    int lane_idx;

    /// The top-left element of the block's output tile.
    CUTLASS_DEVICE
    MatrixCoord output_offset() const { return MatrixCoord(tile.m() * Mma::Shape::kM, tile.n() * Mma::Shape::kN); }
  };

  static bool aligned(void const *pointer, int bytes) {
    return reinterpret_cast<uintptr_t>(pointer) % uintptr_t(bytes) == 0;
  }

 private:
  /// The block's tile of the grid (blocks past it return), the main loop over the block's K
  /// range into the accumulators, then the kernel's epilogue on them.
  template <typename Params, typename SharedStorage>
  CUTLASS_DEVICE void run_kernel(Params const &params, SharedStorage &shared_storage) {
    Block block;
    block.tile = ThreadblockSwizzle().get_tile_offset(params.swizzle_log_tile);
    if (params.grid_tiled_shape.m() <= block.tile.m() || params.grid_tiled_shape.n() <= block.tile.n()) {
      return;
    }

    // The block's K range, in 64 bits: (z + 1) * slice may pass 2^31 for the last slice.
    int64_t const k_begin = int64_t(block.tile.k()) * params.gemm_k_size;
    block.k_begin = int(k_begin);
    block.k_end = int(min(int64_t(params.problem_size.k()), k_begin + params.gemm_k_size));
    block.thread_idx = threadIdx.x;
    block.warp_idx = canonical_warp_idx_sync();
    block.lane_idx = threadIdx.x % 32;

    typename Mma::FragmentC accumulators;
    run_main_loop(params, Kernel::main_loop_operands(params), shared_storage.main_loop, block, accumulators);
    static_cast<Kernel *>(this)->run_epilogue(params, shared_storage, block, accumulators);
  }

  template <typename Params>
  CUTLASS_DEVICE static void run_main_loop(Params const &params, MainLoopOperands const &operands,
                                           typename Mma::SharedStorage &shared_storage, Block const &block,
                                           typename Mma::FragmentC &accumulators) {
    int const gemm_k_iterations = (block.k_end - block.k_begin + Mma::Shape::kK - 1) / Mma::Shape::kK;
    MatrixCoord const offset = block.output_offset();
    MatrixCoord tb_offset_A{offset.row(), block.k_begin};
    MatrixCoord tb_offset_B{block.k_begin * kInterleave, offset.column() / kInterleave};
    MatrixCoord tb_offset_scale{0, offset.column()};

    typename Mma::IteratorA iterator_A(params.params_A, operands.ptr_A, {params.problem_size.m(), block.k_end},
                                       block.thread_idx, tb_offset_A);
    typename Mma::IteratorB iterator_B(params.params_B, operands.ptr_B,
                                       {block.k_end * kInterleave, params.problem_size.n() / kInterleave},
                                       block.thread_idx, tb_offset_B);
    typename Mma::IteratorScale iterator_scale(params.params_scale, operands.ptr_scale, {1, params.problem_size.n()},
                                               block.thread_idx, tb_offset_scale);

    Mma mma(shared_storage, block.thread_idx, block.warp_idx, block.lane_idx);
    accumulators.clear();
    if (gemm_k_iterations > 0) {
      mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);
    }
  }
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
