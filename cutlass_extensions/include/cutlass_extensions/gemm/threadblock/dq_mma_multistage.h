// Multistage dequantizing main loop: asynchronous global-to-shared copies fill a ring of
// `Stages` buffers while the warps multiply an earlier stage. B stays in shared memory as
// stored integers and is converted to fp16 and scaled fragment by fragment after the
// shared-memory load.
#pragma once

#include "cutlass/aligned_buffer.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/memory.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Size of the thread-block tile (concept: GemmShape)
    typename Shape_,
    /// Iterates over accesses of A in global memory
    typename IteratorA_,
    /// Iterates over accesses of A in shared memory
    typename SmemIteratorA_,
    /// Cache operation of the A copies
    cutlass::arch::CacheOperation::Kind CacheOpA,
    /// Iterates over accesses of B in global memory
    typename IteratorB_,
    /// Iterates over accesses of B in shared memory
    typename SmemIteratorB_,
    /// Cache operation of the B copies
    cutlass::arch::CacheOperation::Kind CacheOpB,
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
    /// Number of shared-memory stages
    int Stages,
    /// Converts B fragments after the shared-memory load
    typename TransformBAfterLDS_,
    /// CUTLASS's clearing option, kept for the type's identity: masked copies always zero-fill
    SharedMemoryClearOption SharedMemoryClear = SharedMemoryClearOption::kNone,
    /// Used for partial specialization
    typename Enable = bool>
class DqMmaMultistage : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, Stages> {
 public:
  using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, Stages>;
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
  using TransformBAfterLDS = TransformBAfterLDS_;

  using FragmentScale = typename IteratorScale::Fragment;
  using FragmentC = typename Policy::Operator::FragmentC;
  using Operator = typename Policy::Operator;
  using ArchTag = arch::Sm80;

  static ComplexTransform const kTransformA = Operator::kTransformA;
  static ComplexTransform const kTransformB = Operator::kTransformB;

  static_assert(Base::kStages > 1, "The multistage main loop requires at least two stages");
  static_assert(Base::kDequantizeAfterLDS, "B is copied to shared memory unconverted");

  /// cp.async instructions per stage and per warp-level step.
  static int const kAccessesPerStageA = IteratorA::ThreadMap::Iterations::kCount;
  static int const kAccessesPerStageB = IteratorB::ThreadMap::Iterations::kCount;
  static int const kAccessesPerGroupA = (kAccessesPerStageA + Base::kWarpGemmIterations - 1) / Base::kWarpGemmIterations;
  static int const kAccessesPerGroupB = (kAccessesPerStageB + Base::kWarpGemmIterations - 1) / Base::kWarpGemmIterations;

 private:
  SmemIteratorA smem_iterator_A_;
  SmemIteratorB smem_iterator_B_;
  SmemIteratorScale smem_iterator_scale_;
  half_t const *scale_row_;
  int thread_idx_;

 public:
  CUTLASS_DEVICE
  DqMmaMultistage(typename Base::SharedStorage &shared_storage, int thread_idx, int warp_idx, int lane_idx)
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

    if (thread_idx_ < IteratorScale::ThreadMap::kThreads) {
      FragmentScale frag_scale;
      frag_scale.clear();
      iterator_scale.load(frag_scale);
      smem_iterator_scale_.store(frag_scale);
    }

    // Prologue: whole stages. Masked copies zero-fill, here and in the main loop, so that no
    // stage ever holds values no thread wrote (the last stage is first written in the loop).
    CUTLASS_PRAGMA_UNROLL
    for (int stage = 0; stage < Base::kStages - 1; ++stage, --gemm_k_iterations) {
      iterator_A.clear_mask(gemm_k_iterations == 0);
      iterator_B.clear_mask(gemm_k_iterations == 0);
      copy_accesses(iterator_A, iterator_B, 0, kAccessesPerStageA, 0, kAccessesPerStageB);
      cutlass::arch::cp_async_fence();
      advance_write_stage(iterator_A, iterator_B);
    }

    int smem_write_stage_idx = Base::kStages - 1;
    int smem_read_stage_idx = 0;

    cutlass::arch::cp_async_wait<Base::kStages - 2>();
    __syncthreads();

    typename Base::template WarpFragments<TransformBAfterLDS> warp_fragments;
    warp_fragments.scales = detail::WarpScales<Operator, true>::load(scale_row_, this->warp_column_offset_, this->lane_idx_);

    this->load_warp_fragments(warp_fragments, 0);
    iterator_A.clear_mask(gemm_k_iterations == 0);
    iterator_B.clear_mask(gemm_k_iterations == 0);

    CUTLASS_GEMM_LOOP
    for (; gemm_k_iterations > (-Base::kStages + 1);) {
      CUTLASS_PRAGMA_UNROLL
      for (int warp_mma_k = 0; warp_mma_k < Base::kWarpGemmIterations; ++warp_mma_k) {
        this->load_warp_fragments(warp_fragments, warp_mma_k + 1);

        // Every warp-level step but the last issues its share of the next stage's copies.
        if (warp_mma_k < Base::kWarpGemmIterations - 1) {
          copy_accesses(iterator_A, iterator_B, warp_mma_k * kAccessesPerGroupA, kAccessesPerGroupA,
                               warp_mma_k * kAccessesPerGroupB, kAccessesPerGroupB);
        }

        this->warp_mma_step(warp_fragments, accum, warp_mma_k);

        // The second-to-last step issues the last share; before the last step loads from the
        // next stage, that stage must have arrived.
        if (warp_mma_k + 2 == Base::kWarpGemmIterations) {
          copy_accesses(iterator_A, iterator_B, (warp_mma_k + 1) * kAccessesPerGroupA, kAccessesPerGroupA,
                               (warp_mma_k + 1) * kAccessesPerGroupB, kAccessesPerGroupB);
          cutlass::arch::cp_async_fence();
          cutlass::arch::cp_async_wait<Base::kStages - 2>();
          __syncthreads();

          advance_write_stage(iterator_A, iterator_B);
          if (++smem_write_stage_idx == Base::kStages) {
            smem_iterator_A_.add_tile_offset({0, -Base::kStages});
            smem_iterator_B_.add_tile_offset({-Base::kStages, 0});
            smem_write_stage_idx = 0;
          }
          if (++smem_read_stage_idx == Base::kStages) {
            this->wrap_warp_tile_iterators();
            smem_read_stage_idx = 0;
          }

          --gemm_k_iterations;
          iterator_A.clear_mask(gemm_k_iterations == 0);
          iterator_B.clear_mask(gemm_k_iterations == 0);
        }
      }
    }

    // Drain the copies still in flight (all masked) before the epilogue reuses shared memory.
    cutlass::arch::cp_async_fence();
    cutlass::arch::cp_async_wait<0>();
    __syncthreads();
  }

 private:
  CUTLASS_DEVICE
  void advance_write_stage(IteratorA &iterator_A, IteratorB &iterator_B) {
    iterator_A.add_tile_offset({0, 1});
    iterator_B.add_tile_offset({1, 0});
    smem_iterator_A_.add_tile_offset({0, 1});
    smem_iterator_B_.add_tile_offset({1, 0});
  }

  /// Issues `count` copies of each operand from access `start` of the stage.
  template <typename GlobalIterator, typename SmemIterator, cutlass::arch::CacheOperation::Kind CacheOp>
  CUTLASS_DEVICE static void copy_operand(GlobalIterator &global, SmemIterator &smem, int start, int count,
                                          int accesses_per_stage) {
    using AccessType = typename GlobalIterator::AccessType;
    static int const kSrcBytes = sizeof_bits<typename GlobalIterator::Element>::value *
                                 GlobalIterator::ThreadMap::kElementsPerAccess / GlobalIterator::kAccessesPerVector / 8;
    global.set_iteration_index(start * GlobalIterator::kAccessesPerVector);
    smem.set_iteration_index(start);
    CUTLASS_PRAGMA_UNROLL
    for (int j = 0; j < count; ++j) {
      if (start + j < accesses_per_stage) {
        AccessType *dst_ptr = reinterpret_cast<AccessType *>(smem.get());
        CUTLASS_PRAGMA_UNROLL
        for (int v = 0; v < GlobalIterator::kAccessesPerVector; ++v) {
          cutlass::arch::cp_async_zfill<kSrcBytes, CacheOp>(dst_ptr + v, global.get(), global.valid());
          ++global;
        }
        ++smem;
      }
    }
  }

  CUTLASS_DEVICE void copy_accesses(IteratorA &iterator_A, IteratorB &iterator_B, int start_A, int count_A,
                                    int start_B, int count_B) {
    copy_operand<IteratorA, SmemIteratorA, CacheOpA>(iterator_A, smem_iterator_A_, start_A, count_A,
                                                     kAccessesPerStageA);
    copy_operand<IteratorB, SmemIteratorB, CacheOpB>(iterator_B, smem_iterator_B_, start_B, count_B,
                                                     kAccessesPerStageB);
  }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
