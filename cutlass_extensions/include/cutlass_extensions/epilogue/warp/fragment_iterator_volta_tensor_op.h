// The Volta fp32 accumulator fragment iterator for warp tiles of any height. CUTLASS's own
// (epilogue/warp/fragment_iterator_volta_tensor_op.h) keeps only bit 1 of the step index when it
// picks the 32-row interleaved tile, so a 128-row warp tile stores rows 0..63 a second time in
// place of rows 64..127; its own configurations stop at 64-row warp tiles.
#pragma once

#include "cutlass/array.h"
#include "cutlass/epilogue/warp/volta_tensor_op_policy.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"

namespace cutlass {
namespace epilogue {
namespace warp {

/// Steps through a warp's fp32 accumulators 16 rows at a time, two steps per interleaved tile.
template <
    /// Shape of the warp-level product (concept: GemmShape)
    typename WarpShape_>
class FragmentIteratorVoltaTensorOpAnyRows {
 public:
  using WarpShape = WarpShape_;
  using Policy = VoltaTensorOpPolicy<WarpShape, gemm::GemmShape<32, 32, 4>, float, layout::RowMajor>;
  using AccessType = typename Policy::AccessType;
  using Fragment = typename Policy::Fragment;
  using AccumulatorTile = typename Policy::AccumulatorTile;

  static int const kIterations = Policy::kIterations;

 private:
  AccessType const *accumulators_;
  int index_;

 public:
  CUTLASS_HOST_DEVICE
  explicit FragmentIteratorVoltaTensorOpAnyRows(AccumulatorTile const &accum)
      : accumulators_(reinterpret_cast<AccessType const *>(&accum)), index_(0) {}

  CUTLASS_HOST_DEVICE
  FragmentIteratorVoltaTensorOpAnyRows &operator++() {
    ++index_;
    return *this;
  }

  CUTLASS_HOST_DEVICE
  FragmentIteratorVoltaTensorOpAnyRows &operator--() {
    --index_;
    return *this;
  }

  /// The accumulator order is the warp product's: the 16-row half of an interleaved tile, then the
  /// 16-column half, then the interleaved tile's row, then its column.
  CUTLASS_HOST_DEVICE
  void load(Fragment &frag, int index_offset = 0) const {
    AccessType *frag_ptr = reinterpret_cast<AccessType *>(&frag);
    int const kRegsPerMmaRow = 2;
    int const index = index_ + index_offset;
    int const tile_m = index >> 1;

    CUTLASS_PRAGMA_UNROLL
    for (int reg_row = 0; reg_row < Policy::kRowsPerMmaTile; ++reg_row) {
      CUTLASS_PRAGMA_UNROLL
      for (int tile_n = 0; tile_n < Policy::TileIterations::kColumn; ++tile_n) {
        CUTLASS_PRAGMA_UNROLL
        for (int mma_n = 0; mma_n < Policy::MmaIterations::kColumn * 2; ++mma_n) {
          int mma_idx = (index & 1) + (mma_n & 1) * 2 +
                        (tile_m + tile_n * Policy::TileIterations::kRow) * Policy::MmaIterations::kCount;
          int reg_offset = reg_row * kRegsPerMmaRow + (mma_n & 2) * 2;
          int reg_idx = mma_idx * Policy::kElementsPerMma + reg_offset;

          *frag_ptr = accumulators_[reg_idx / Policy::kElementsPerAccess];
          ++frag_ptr;
        }
      }
    }
  }
};

}  // namespace warp
}  // namespace epilogue
}  // namespace cutlass
