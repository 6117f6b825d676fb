// Compositions of the dequantizing main loop per GPU generation and weight type.
//
// A is fp16 (row-major, m x k); B is the device-ready weight. On Sm70 it is the row-major
// k x n matrix and is converted to fp16 after the global load. On Sm75 and Sm80 it is the
// column-major view of k * I rows and n / I columns (I = 2 for int8, 4 for int4): one 64-deep
// K-step of 128 output columns is a (64 * I) x (128 / I) tile, which lands in shared memory as a
// 64 x 128 crosswise tile of stored integers, converted after the shared-memory load.
#pragma once

#include "cutlass/arch/arch.h"
#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/mma.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_sm70.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/layout/tensor_op_multiplicand_sm70.h"
#include "cutlass/layout/tensor_op_multiplicand_sm75.h"
#include "cutlass/numeric_conversion.h"
#include "cutlass/numeric_types.h"
#include "cutlass/transform/pitch_linear_thread_map.h"
#include "cutlass/transform/threadblock/predicated_tile_access_iterator.h"
#include "cutlass/transform/threadblock/predicated_tile_iterator.h"
#include "cutlass/transform/threadblock/regular_tile_access_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op_sm70.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_multistage.h"
#include "cutlass_extensions/gemm/threadblock/dq_mma_pipelined.h"
#include "cutlass_extensions/gemm/warp/mma_tensorop_compute_B_with_f16.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace threadblock {
namespace detail {

static int const kThreads = 128;
/// Every global access moves 16 bytes.
static int const kAccessBits = 128;

/// The 1 x TBn row of fp16 scales, read by one 8-element access per thread of TBn / 8 threads;
/// the same iterator type serves global and shared memory.
template <int N>
using DqScaleIterator = transform::threadblock::PredicatedTileIterator<
    MatrixShape<1, N>, half_t, layout::RowMajor, 0,
    transform::PitchLinearStripminedThreadMap<layout::PitchLinearShape<N, 1>, N / 8, 8>>;

/// Parts shared by the Sm75 and Sm80 compositions, which differ in the instruction and in
/// how the tiles travel to shared memory.
template <
    /// Stored weight element
    typename WeightType,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Size of the warp tile (concept: GemmShape)
    typename WarpShape,
    /// Shape of the fp16 tensor-core instruction (concept: GemmShape)
    typename InstructionShape>
struct DqMmaCoreTensorOp {
  static int const kM = ThreadblockShape::kM;
  static int const kN = ThreadblockShape::kN;
  static int const kK = ThreadblockShape::kK;
  /// Columns interleaved in the device-ready layout.
  static int const kInterleave = 16 / sizeof_bits<WeightType>::value;
  static int const kAccessA = kAccessBits / sizeof_bits<half_t>::value;
  static int const kAccessB = kAccessBits / sizeof_bits<WeightType>::value;

  using ThreadMapA = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<kK, kM>, kThreads,
                                                              layout::PitchLinearShape<8, 4>, kAccessA>;
  using SmemLayoutA = layout::RowMajorTensorOpMultiplicandCrosswise<sizeof_bits<half_t>::value, kK>;

  /// One K-step of B in the interleaved column-major view.
  using ShapeB = MatrixShape<kK * kInterleave, kN / kInterleave>;
  using ThreadMapB = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<ShapeB::kRow, ShapeB::kColumn>,
                                                              kThreads, layout::PitchLinearShape<8, 4>, kAccessB>;
  using SmemLayoutB = layout::ColumnMajorTensorOpMultiplicandCrosswise<sizeof_bits<WeightType>::value, kK>;
  /// Stores each thread's global accesses at the same logical place of the K x N tile.
  using SmemThreadMapB = transform::PitchLinearWarpRakedThreadMap<
      layout::PitchLinearShape<kK, kN>, kThreads, layout::PitchLinearShape<kK / kAccessB, 32 / (kK / kAccessB)>, kAccessB>;

  /// One B load from shared memory: one 16-byte row of stored weights per column.
  using SharedMemoryInstructionShape = GemmShape<InstructionShape::kM, InstructionShape::kN, kAccessB>;

  using WarpMma = warp::MmaTensorOpComputeBWithF16<
      WarpShape, half_t, SmemLayoutA, WeightType, SmemLayoutB, float, layout::RowMajor,
      warp::MmaTensorOpPolicy<arch::Mma<InstructionShape, 32, half_t, layout::RowMajor, half_t, layout::ColumnMajor,
                                        float, layout::RowMajor, arch::OpMultiplyAdd>,
                              MatrixShape<1, 1>>,
      SharedMemoryInstructionShape, 1, false>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;

  using IteratorScale = DqScaleIterator<kN>;
  using ConverterAfterLDS = FastInterleavedAndBiasedNumericArrayConverter<half_t, WeightType, WarpMma::FragmentB::kElements>;
};

}  // namespace detail

/// The main loop of one generation (`arch`) and weight type, as `ThreadblockMma`.
template <
    /// Stored weight element
    typename WeightType,
    /// Architecture tag
    typename ArchTag,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Size of the warp tile (concept: GemmShape)
    typename WarpShape,
    /// Number of shared-memory stages
    int Stages>
struct DefaultDqMma;

/// Volta: B is converted and scaled after the global load and held in shared memory as fp16.
template <typename WeightType, typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<WeightType, arch::Sm70, ThreadblockShape, WarpShape, 2> {
  static int const kM = ThreadblockShape::kM;
  static int const kN = ThreadblockShape::kN;
  static int const kK = ThreadblockShape::kK;
  static int const kAccessA = detail::kAccessBits / sizeof_bits<half_t>::value;
  /// Eight weights per access: a multiple of 8 in k and n is all the row-major layout needs.
  static int const kAccessB = 8;

  using ThreadMapA = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<kK, kM>, detail::kThreads,
                                                              layout::PitchLinearShape<4, 8>, kAccessA>;
  using SmemLayoutA = layout::RowMajorVoltaTensorOpMultiplicandCrosswise<sizeof_bits<half_t>::value, kK>;
  using IteratorA = transform::threadblock::PredicatedTileIterator<MatrixShape<kM, kK>, half_t, layout::RowMajor, 1, ThreadMapA>;
  using SmemIteratorA = transform::threadblock::RegularTileIterator<MatrixShape<kM, kK>, half_t, SmemLayoutA, 1, ThreadMapA>;

  using ThreadMapB = transform::PitchLinearWarpRakedThreadMap<layout::PitchLinearShape<kN, kK>, detail::kThreads,
                                                              layout::PitchLinearShape<8, 4>, kAccessB>;
  using SmemLayoutB = layout::RowMajorVoltaTensorOpMultiplicandBCongruous<sizeof_bits<half_t>::value>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<MatrixShape<kK, kN>, WeightType, layout::RowMajor, 0, ThreadMapB>;
  using SmemIteratorB = transform::threadblock::RegularTileIterator<MatrixShape<kK, kN>, half_t, SmemLayoutB, 0, ThreadMapB>;

  using WarpMma = warp::MmaVoltaTensorOp<
      WarpShape, half_t, SmemLayoutA, half_t, SmemLayoutB, float, layout::RowMajor,
      warp::MmaTensorOpPolicy<arch::Mma<GemmShape<16, 16, 4>, 32, half_t, layout::RowMajor, half_t, layout::RowMajor,
                                        float, layout::RowMajor, arch::OpMultiplyAdd>,
                              MatrixShape<1, 1>>>;
  using Policy = MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>;

  using IteratorScale = detail::DqScaleIterator<kN>;

  using ThreadblockMma = DqMmaPipelined<
      ThreadblockShape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, IteratorScale, IteratorScale, float,
      layout::RowMajor, Policy,
      FastInterleavedAndBiasedNumericArrayConverter<half_t, WeightType, IteratorB::Fragment::kElements>,
      NumericArrayConverter<half_t, half_t, WarpMma::FragmentB::kElements>>;
};

/// Turing: both tiles staged through registers unconverted; 16 x 8 x 8 instructions.
template <typename WeightType, typename ThreadblockShape, typename WarpShape>
struct DefaultDqMma<WeightType, arch::Sm75, ThreadblockShape, WarpShape, 2> {
  using Core = detail::DqMmaCoreTensorOp<WeightType, ThreadblockShape, WarpShape, GemmShape<16, 8, 8>>;

  using IteratorA = transform::threadblock::PredicatedTileIterator<
      MatrixShape<Core::kM, Core::kK>, half_t, layout::RowMajor, 1, typename Core::ThreadMapA>;
  using SmemIteratorA = transform::threadblock::RegularTileIterator<
      MatrixShape<Core::kM, Core::kK>, half_t, typename Core::SmemLayoutA, 0, typename Core::ThreadMapA>;
  using IteratorB = transform::threadblock::PredicatedTileIterator<
      typename Core::ShapeB, WeightType, layout::ColumnMajor, 0, typename Core::ThreadMapB>;
  using SmemIteratorB = transform::threadblock::RegularTileIterator<
      MatrixShape<Core::kK, Core::kN>, WeightType, typename Core::SmemLayoutB, 1, typename Core::SmemThreadMapB>;

  using ThreadblockMma = DqMmaPipelined<
      ThreadblockShape, IteratorA, SmemIteratorA, IteratorB, SmemIteratorB, typename Core::IteratorScale,
      typename Core::IteratorScale, float, layout::RowMajor, typename Core::Policy,
      NumericArrayConverter<WeightType, WeightType, IteratorB::Fragment::kElements>,
      typename Core::ConverterAfterLDS>;
};

/// Ampere and Ada: asynchronous copies into `Stages` buffers, cached at L2 only; 16 x 8 x 16
/// instructions.
template <typename WeightType, typename ThreadblockShape, typename WarpShape, int Stages>
struct DefaultDqMma<WeightType, arch::Sm80, ThreadblockShape, WarpShape, Stages> {
  using Core = detail::DqMmaCoreTensorOp<WeightType, ThreadblockShape, WarpShape, GemmShape<16, 8, 16>>;

  using IteratorA = transform::threadblock::PredicatedTileAccessIterator<
      MatrixShape<Core::kM, Core::kK>, half_t, layout::RowMajor, 1, typename Core::ThreadMapA,
      Array<half_t, Core::kAccessA>>;
  using SmemIteratorA = transform::threadblock::RegularTileAccessIterator<
      MatrixShape<Core::kM, Core::kK>, half_t, typename Core::SmemLayoutA, 0, typename Core::ThreadMapA>;
  using IteratorB = transform::threadblock::PredicatedTileAccessIterator<
      typename Core::ShapeB, WeightType, layout::ColumnMajor, 0, typename Core::ThreadMapB,
      Array<WeightType, Core::kAccessB>>;
  using SmemIteratorB = transform::threadblock::RegularTileAccessIterator<
      MatrixShape<Core::kK, Core::kN>, WeightType, typename Core::SmemLayoutB, 1, typename Core::SmemThreadMapB>;

  using ThreadblockMma = DqMmaMultistage<
      ThreadblockShape, IteratorA, SmemIteratorA, arch::CacheOperation::Global, IteratorB, SmemIteratorB,
      arch::CacheOperation::Global, typename Core::IteratorScale, typename Core::IteratorScale, float,
      layout::RowMajor, typename Core::Policy, Stages, typename Core::ConverterAfterLDS, SharedMemoryClearOption::kNone>;
};

}  // namespace threadblock
}  // namespace gemm
}  // namespace cutlass
