// Two-stage dequantizing main loop: global loads through registers into one shared-memory
// stage while the warps multiply the other. B is converted to fp16 and scaled either right
// after the global load (B then sits in shared memory as fp16) or right after the shared-memory
// load (B sits there as stored integers), as the two converters say.
#pragma once

#include "cutlass/aligned_buffer.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Size of the thread-block tile (concept: GemmShape)
    typename Shape_,
    /// Iterates over tiles of A in global memory
    typename IteratorA_,
    /// Iterates over tiles of A in shared memory
    typename SmemIteratorA_,
    /// Iterates over tiles of B in global memory
    typename IteratorB_,
    /// Iterates over tiles of B in shared memory
    typename SmemIteratorB_,
    /// Iterates over the row of scales in global memory
    typename IteratorScale_,
    /// Iterates over the row of scales in shared memory
    typename SmemIteratorScale_,
    /// Data type of the accumulators
    typename ElementC_,
    /// Layout of the accumulators
    typename LayoutC_,
    /// Policy describing the warp-level operator (concept: MmaPolicy)
    typename Policy_,
    /// Converts B fragments after the global load
    typename TransformBAfterLDG_,
    /// Converts B fragments after the shared-memory load
    typename TransformBAfterLDS_,
    /// Used for partial specialization
    typename Enable = bool>
class DqMmaPipelined : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2> {
 public:
  using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2>;
  using Shape = Shape_;
  using IteratorA = IteratorA_;
  using IteratorB = IteratorB_;
  using IteratorScale = IteratorScale_;
  using SmemIteratorA = SmemIteratorA_;
  using SmemIteratorB = SmemIteratorB_;
  using SmemIteratorScale = SmemIteratorScale_;
  using ElementC = ElementC_;
  using LayoutC = LayoutC_;
  using Policy = Policy_;
  using TransformBAfterLDG = TransformBAfterLDG_;
  using TransformBAfterLDS = TransformBAfterLDS_;

  using FragmentA = typename IteratorA::Fragment;
  using FragmentB = typename IteratorB::Fragment;
  using FragmentScale = typename IteratorScale::Fragment;
  using FragmentC = typename Policy::Operator::FragmentC;
  using Operator = typename Policy::Operator;
  using ArchTag = typename Policy::Operator::ArchTag;

  static ComplexTransform const kTransformA = Operator::kTransformA;
  static ComplexTransform const kTransformB = Operator::kTransformB;

  /// Whether B is converted to fp16 before it is stored to shared memory.
  static bool const kDequantizeAfterLDG =
      !platform::is_same<typename IteratorB::Element, typename SmemIteratorB::Element>::value;

  static_assert(kDequantizeAfterLDG != Base::kDequantizeAfterLDS,
                "B is dequantized exactly once: after the global or after the shared-memory load");
  static_assert(Base::kStages == 2, "DqMmaPipelined requires two stages");

 private:
  SmemIteratorA smem_iterator_A_;
  SmemIteratorB smem_iterator_B_;
  SmemIteratorScale smem_iterator_scale_;
  half_t const *scale_row_;
  int thread_idx_;

 public:
  CUTLASS_DEVICE
  DqMmaPipelined(typename Base::SharedStorage &shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : Base(shared_storage, thread_idx, warp_idx, lane_idx),
        smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx),
        smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx),
        smem_iterator_scale_(typename SmemIteratorScale::Params(layout::RowMajor(Shape::kN)),
                             shared_storage.operand_scale.data(), {1, Shape::kN}, thread_idx),
        scale_row_(shared_storage.operand_scale.data()),
        thread_idx_(thread_idx) {}

  CUTLASS_DEVICE
  void operator()(int gemm_k_iterations, FragmentC &accum, IteratorA iterator_A, IteratorB iterator_B,
                  IteratorScale iterator_scale, FragmentC const &src_accum) {
    accum = src_accum;

    // The block's scales go to shared memory once; every stage and warp reads them there.
    if (thread_idx_ < IteratorScale::ThreadMap::kThreads) {
      FragmentScale frag_scale;
      frag_scale.clear();
      iterator_scale.load(frag_scale);
      smem_iterator_scale_.store(frag_scale);
    }
    __syncthreads();

    typename Base::template WarpFragments<TransformBAfterLDS> warp_fragments;
    warp_fragments.scales = detail::WarpScales<Operator, Base::kDequantizeAfterLDS>::load(
        scale_row_, this->warp_column_offset_, this->lane_idx_);

    FragmentA tb_frag_A;
    FragmentB tb_frag_B;
    tb_frag_A.clear();
    tb_frag_B.clear();
    iterator_A.load(tb_frag_A);
    iterator_B.load(tb_frag_B);
    ++iterator_A;
    ++iterator_B;
    store_stage(tb_frag_A, tb_frag_B);
    ++smem_iterator_A_;
    ++smem_iterator_B_;
    __syncthreads();

    this->load_warp_fragments(warp_fragments, 0);

    int smem_write_stage_idx = 1;
    // The last K-step was loaded above: no read beyond it.
    iterator_A.clear_mask(gemm_k_iterations <= 1);
    iterator_B.clear_mask(gemm_k_iterations <= 1);

    CUTLASS_GEMM_LOOP
    for (; gemm_k_iterations > 0; --gemm_k_iterations) {
      CUTLASS_PRAGMA_UNROLL
      for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
        if (warp_mma_k == Base::kWarpGemmIterations - 1) {
          store_stage(tb_frag_A, tb_frag_B);
          __syncthreads();
          ++smem_iterator_A_;
          ++smem_iterator_B_;
          if (smem_write_stage_idx == 1) {
            smem_iterator_A_.add_tile_offset({0, -Base::kStages});
            smem_iterator_B_.add_tile_offset({-Base::kStages, 0});
          } else {
            this->wrap_warp_tile_iterators();
          }
          smem_write_stage_idx ^= 1;
        }

        this->load_warp_fragments(warp_fragments, warp_mma_k + 1);

        if (warp_mma_k == 0) {
          tb_frag_A.clear();
          tb_frag_B.clear();
          iterator_A.load(tb_frag_A);
          iterator_B.load(tb_frag_B);
          ++iterator_A;
          ++iterator_B;
          iterator_A.clear_mask(gemm_k_iterations <= 2);
          iterator_B.clear_mask(gemm_k_iterations <= 2);
        }

        this->warp_mma_step(warp_fragments, accum, warp_mma_k);
      }
    }
  }

 private:
  /// Stores one stage, converting and scaling B first when it is held as fp16.
  CUTLASS_DEVICE
  void store_stage(FragmentA const &tb_frag_A, FragmentB const &tb_frag_B) {
    TransformBAfterLDG transform_B;
    typename TransformBAfterLDG::result_type frag_B = transform_B(tb_frag_B);
    if constexpr (kDequantizeAfterLDG) {
      dequantize_global_fragment(frag_B);
    }
    smem_iterator_A_.store(tb_frag_A);
    smem_iterator_B_.store(frag_B);
  }

  /// Scales the thread's converted global B fragment: the columns of a row-major B tile
  /// follow from the global iterator's thread map.
  CUTLASS_DEVICE
  void dequantize_global_fragment(typename TransformBAfterLDG::result_type &frag_B) const {
    using ThreadMap = typename IteratorB::ThreadMap;
    static_assert(platform::is_same<typename IteratorB::Layout, layout::RowMajor>::value,
                  "Columns are contiguous in a row-major B tile");
    int const first_column = ThreadMap::initial_offset(thread_idx_).contiguous();
    CUTLASS_PRAGMA_UNROLL
    for (int s = 0; s < ThreadMap::Iterations::kStrided; ++s) {
      CUTLASS_PRAGMA_UNROLL
      for (int c = 0; c < ThreadMap::Iterations::kContiguous; ++c) {
        CUTLASS_PRAGMA_UNROLL
        for (int e = 0; e < ThreadMap::kElementsPerAccess; ++e) {
          int const index = (s * ThreadMap::Iterations::kContiguous + c) * ThreadMap::kElementsPerAccess + e;
          int const column = first_column + c * ThreadMap::Delta::kContiguous + e;
          frag_B[index] = frag_B[index] * scale_row_[column];
        }
      }
    }
  }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
