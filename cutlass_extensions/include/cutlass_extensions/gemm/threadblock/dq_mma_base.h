// Shared storage and warp-level iterators common to the dequantizing main loops.
#pragma once

#include "cutlass/aligned_buffer.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"
#include "cutlass/tensor_ref.h"

namespace cutlass {
namespace gemm {
namespace threadblock {
namespace detail {

/// K extent of one B fragment load from shared memory: the instruction's, unless the warp
/// operator loads B in a larger shared-memory instruction shape.
template <typename Operator, typename = void>
struct WarpLoadShapeKB {
  static int const value = Operator::Policy::MmaShape::kK;
};

template <typename Operator>
struct WarpLoadShapeKB<Operator, decltype(void(Operator::SharedMemoryInstructionShape::kK))> {
  static int const value = Operator::SharedMemoryInstructionShape::kK;
};

/// The per-lane column scales a warp operator keeps in registers when it dequantizes B
/// fragments after the shared-memory load; nothing when B reaches it as fp16 already.
template <typename Operator, bool DequantizeAfterLDS>
struct WarpScales {
  struct Fragment {};
  CUTLASS_DEVICE
  static Fragment load(half_t const *, int, int) { return Fragment(); }
};

template <typename Operator>
struct WarpScales<Operator, true> {
  using Fragment = typename Operator::FragmentScale;
  CUTLASS_DEVICE
  static Fragment load(half_t const *scale_row, int warp_column_offset, int lane_idx) {
    return Operator::load_scales(scale_row, warp_column_offset, lane_idx);
  }
};

}  // namespace detail

template <
    /// Size of the thread-block tile (concept: GemmShape)
    typename Shape_,
    /// Policy describing the warp-level operator (concept: MmaPolicy)
    typename Policy_,
    /// Element of the per-column scales
    typename ElementScale_,
    /// Number of shared-memory stages
    int Stages>
class DqMmaBase {
 public:
  using Shape = Shape_;
  using Policy = Policy_;
  using ElementScale = ElementScale_;
  using Operator = typename Policy::Operator;
  using WarpGemm = typename Policy::Operator::Shape;
  using WarpCount = GemmShape<Shape::kM / WarpGemm::kM, Shape::kN / WarpGemm::kN, Shape::kK / WarpGemm::kK>;

  /// A fragments (one instruction deep) per warp tile.
  static int const kWarpGemmIterations = WarpGemm::kK / Operator::Policy::MmaShape::kK;
  /// B fragments (one shared-memory load deep) per warp tile.
  static int const kWarpGemmIterationsForB = WarpGemm::kK / detail::WarpLoadShapeKB<Operator>::value;
  /// Instructions fed by one B fragment.
  static int const kBLoadExpansion = kWarpGemmIterations / kWarpGemmIterationsForB;
  static int const kStages = Stages;

  /// Whether B reaches the warp operator as stored integers, converted after the shared load.
  static bool const kDequantizeAfterLDS = !platform::is_same<typename Operator::ElementB, half_t>::value;

  static_assert(kWarpGemmIterationsForB % 2 == 0,
                "B fragments are double-buffered across stages: an even number per warp tile");
  static_assert(kWarpGemmIterations % kWarpGemmIterationsForB == 0,
                "Each B fragment feeds a whole number of instructions");

  using FragmentC = typename Operator::FragmentC;
  using TensorRefA = TensorRef<typename Operator::ElementA, typename Operator::LayoutA>;
  using TensorRefB = TensorRef<typename Operator::ElementB, typename Operator::LayoutB>;

  class SharedStorage {
   public:
    using ShapeA = MatrixShape<Shape::kM + Policy::SmemPaddingA::kRow, Shape::kK * kStages + Policy::SmemPaddingA::kColumn>;
    using ShapeB = MatrixShape<Shape::kK * kStages + Policy::SmemPaddingB::kRow, Shape::kN + Policy::SmemPaddingB::kColumn>;

    AlignedBuffer<typename Operator::ElementA, ShapeA::kCount> operand_A;
    AlignedBuffer<typename Operator::ElementB, ShapeB::kCount> operand_B;
    /// The block's row of per-column scales.
    AlignedBuffer<ElementScale, Shape::kN> operand_scale;

    CUTLASS_DEVICE
    static typename Operator::LayoutA LayoutA() { return Operator::LayoutA::packed({ShapeA::kRow, ShapeA::kColumn}); }

    CUTLASS_HOST_DEVICE
    static typename Operator::LayoutB LayoutB() { return Operator::LayoutB::packed({ShapeB::kRow, ShapeB::kColumn}); }

    CUTLASS_HOST_DEVICE
    TensorRefA operand_A_ref() { return TensorRefA{operand_A.data(), LayoutA()}; }

    CUTLASS_HOST_DEVICE
    TensorRefB operand_B_ref() { return TensorRefB{operand_B.data(), LayoutB()}; }
  };

  /// Warp fragments in flight: two of A and B each, and the converted B in use.
  template <typename TransformBAfterLDS>
  struct WarpFragments {
    typename Operator::FragmentA a[2];
    typename Operator::FragmentB b[2];
    typename TransformBAfterLDS::result_type b_converted;
    typename detail::WarpScales<Operator, kDequantizeAfterLDS>::Fragment scales;
  };

 protected:
  Operator warp_mma_;
  typename Operator::IteratorA warp_tile_iterator_A_;
  typename Operator::IteratorB warp_tile_iterator_B_;
  /// Column of the warp's first B column within the block tile.
  int warp_column_offset_;
  int lane_idx_;

 public:
  CUTLASS_DEVICE
  DqMmaBase(SharedStorage &shared_storage, int thread_idx, int warp_idx, int lane_idx)
      : warp_tile_iterator_A_(shared_storage.operand_A_ref(), lane_idx),
        warp_tile_iterator_B_(shared_storage.operand_B_ref(), lane_idx),
        lane_idx_(lane_idx) {
    int warp_idx_mn = warp_idx % (WarpCount::kM * WarpCount::kN);
    int warp_idx_k = warp_idx / (WarpCount::kM * WarpCount::kN);
    int warp_idx_m = warp_idx_mn % WarpCount::kM;
    int warp_idx_n = warp_idx_mn / WarpCount::kM;
    warp_column_offset_ = warp_idx_n * WarpGemm::kN;
    warp_tile_iterator_A_.add_tile_offset({warp_idx_m, kWarpGemmIterations * warp_idx_k});
    warp_tile_iterator_B_.add_tile_offset({kWarpGemmIterationsForB * warp_idx_k, warp_idx_n});
  }

  /// Loads the A fragment of `warp_mma_k` (counted on into the next stage) and, where one
  /// begins, the B fragment.
  template <typename Fragments>
  CUTLASS_DEVICE void load_warp_fragments(Fragments &fragments, int warp_mma_k) {
    int const k_group = warp_mma_k % kWarpGemmIterations;
    warp_tile_iterator_A_.set_kgroup_index(k_group);
    warp_tile_iterator_A_.load(fragments.a[warp_mma_k % 2]);
    ++warp_tile_iterator_A_;
    if (k_group % kBLoadExpansion == 0) {
      warp_tile_iterator_B_.set_kgroup_index(k_group / kBLoadExpansion);
      warp_tile_iterator_B_.load(fragments.b[(warp_mma_k / kBLoadExpansion) % 2]);
      ++warp_tile_iterator_B_;
    }
  }

  /// The warp-level product of `warp_mma_k`, converting (and scaling) its B fragment first
  /// where one begins.
  template <typename TransformBAfterLDS>
  CUTLASS_DEVICE void warp_mma_step(WarpFragments<TransformBAfterLDS> &fragments, FragmentC &accum, int warp_mma_k) {
    if (warp_mma_k % kBLoadExpansion == 0) {
      TransformBAfterLDS transform_B;
      fragments.b_converted = transform_B(fragments.b[(warp_mma_k / kBLoadExpansion) % 2]);
      if constexpr (kDequantizeAfterLDS) {
        Operator::dequantize(fragments.b_converted, fragments.scales);
      }
    }
    if constexpr (kDequantizeAfterLDS) {
      warp_mma_(accum, fragments.a[warp_mma_k % 2], fragments.b_converted, accum, warp_mma_k % kBLoadExpansion);
    } else {
      warp_mma_(accum, fragments.a[warp_mma_k % 2], fragments.b_converted, accum);
    }
  }

  /// Moves the warp iterators back to the first stage after the last one.
  CUTLASS_DEVICE
  void wrap_warp_tile_iterators() {
    warp_tile_iterator_A_.add_tile_offset({0, -kStages * Policy::kPartitionsK * kWarpGemmIterations});
    warp_tile_iterator_B_.add_tile_offset({-kStages * Policy::kPartitionsK * kWarpGemmIterationsForB, 0});
  }
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
