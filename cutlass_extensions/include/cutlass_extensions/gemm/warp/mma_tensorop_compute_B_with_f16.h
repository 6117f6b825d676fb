// Warp-level product of fp16 A with B held as stored integer weights in shared memory: each
// B fragment is loaded in the shape of the shared-memory instruction, converted to fp16,
// scaled per column and consumed by the fp16 tensor-core instructions a slice at a time.
#pragma once

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <
    /// Size of the warp-level product (concept: GemmShape)
    typename Shape_,
    /// Data type of A elements
    typename ElementA_,
    /// Layout of A in shared memory
    typename LayoutA_,
    /// Data type of B elements as stored (the weight type)
    typename ElementB_,
    /// Layout of B in shared memory
    typename LayoutB_,
    /// Data type of accumulator elements
    typename ElementC_,
    /// Layout of the accumulators
    typename LayoutC_,
    /// Instruction policy over an fp16 x fp16 arch::Mma (concept: MmaTensorOpPolicy)
    typename Policy_,
    /// Shape of one B load from shared memory (concept: GemmShape)
    typename SharedMemoryInstructionShape_,
    /// Number of partitions along K
    int PartitionsK_ = 1,
    /// Whether the accumulators are held in row-major order
    bool AccumulatorsInRowMajor = false>
class MmaTensorOpComputeBWithF16 {
 public:
  using Shape = Shape_;
  using ElementA = ElementA_;
  using LayoutA = LayoutA_;
  using ElementB = ElementB_;
  using LayoutB = LayoutB_;
  using ElementC = ElementC_;
  using LayoutC = LayoutC_;
  using Policy = Policy_;
  using SharedMemoryInstructionShape = SharedMemoryInstructionShape_;

  using ArchMmaOperator = typename Policy::Operator;
  using MathOperator = typename ArchMmaOperator::Operator;
  using ArchTag = typename ArchMmaOperator::ArchTag;
  using OperatorClass = arch::OpClassTensorOp;
  using InstructionShape = typename ArchMmaOperator::Shape;

  static_assert(platform::is_same<typename ArchMmaOperator::ElementA, half_t>::value &&
                    platform::is_same<typename ArchMmaOperator::ElementB, half_t>::value,
                "The instructions multiply fp16 operands");
  static_assert(SharedMemoryInstructionShape::kK % InstructionShape::kK == 0,
                "One B load from shared memory feeds a whole number of instructions");

  static ComplexTransform const kTransformA = ComplexTransform::kNone;
  static ComplexTransform const kTransformB = ComplexTransform::kNone;
  static int const kThreadCount = 32;
  static int const kPartitionsK = PartitionsK_;

  /// Instructions fed by one converted B fragment along K.
  static int const kExpansionFactor = SharedMemoryInstructionShape::kK / InstructionShape::kK;

  using IteratorA = MmaTensorOpMultiplicandTileIterator<
      MatrixShape<Shape::kM, Shape::kK>, Operand::kA, ElementA, LayoutA,
      MatrixShape<InstructionShape::kM, InstructionShape::kK>, Policy::OpDelta::kRow, kThreadCount,
      kPartitionsK>;
  using FragmentA = typename IteratorA::Fragment;
  using TransformedFragmentA = Array<typename ArchMmaOperator::ElementA, FragmentA::kElements>;

  using IteratorB = MmaTensorOpMultiplicandTileIterator<
      MatrixShape<Shape::kK, Shape::kN>, Operand::kB, ElementB, LayoutB,
      MatrixShape<SharedMemoryInstructionShape::kK, InstructionShape::kN>, Policy::OpDelta::kRow,
      kThreadCount, kPartitionsK>;
  /// Stored weights of one shared-memory load.
  using FragmentB = typename IteratorB::Fragment;
  /// The same weights as fp16, per column tile of the instruction in K order.
  using TransformedFragmentB = Array<typename ArchMmaOperator::ElementB, FragmentB::kElements>;

  using IteratorC = MmaTensorOpAccumulatorTileIterator<MatrixShape<Shape::kM, Shape::kN>, ElementC, LayoutC,
                                                       InstructionShape, typename Policy::OpDelta>;
  using FragmentC = typename IteratorC::Fragment;

  using MmaIterations = MatrixShape<Shape::kM / InstructionShape::kM, Shape::kN / InstructionShape::kN>;

  static_assert(FragmentB::kElements % MmaIterations::kColumn == 0,
                "Each instruction column tile holds its own part of the B fragment");

  /// One scale per instruction column tile: lane l holds column tile n's column l / 4.
  using FragmentScale = Array<half_t, MmaIterations::kColumn>;

  /// Lanes that share one B column of an instruction.
  static int const kLanesPerColumn = kThreadCount / InstructionShape::kN;

 public:
  ArchMmaOperator mma;

  CUTLASS_DEVICE
  MmaTensorOpComputeBWithF16() {}

  /// The scales of the lane's B columns, from the block's row of scales in shared memory.
  CUTLASS_DEVICE
  static FragmentScale load_scales(half_t const *scale_row, int warp_column_offset, int lane_idx) {
    FragmentScale scales;
    CUTLASS_PRAGMA_UNROLL
    for (int n = 0; n < MmaIterations::kColumn; ++n) {
      scales[n] = scale_row[warp_column_offset + n * InstructionShape::kN + lane_idx / kLanesPerColumn];
    }
    return scales;
  }

  /// Multiplies converted weights by their column's scale, in fp16.
  CUTLASS_DEVICE
  static void dequantize(TransformedFragmentB &B, FragmentScale const &scales) {
    static int const kPerColumn = TransformedFragmentB::kElements / MmaIterations::kColumn;
    CUTLASS_PRAGMA_UNROLL
    for (int n = 0; n < MmaIterations::kColumn; ++n) {
      CUTLASS_PRAGMA_UNROLL
      for (int i = 0; i < kPerColumn; ++i) {
        B[n * kPerColumn + i] = B[n * kPerColumn + i] * scales[n];
      }
    }
  }

  /// D = A x B + C, with the slice `warp_tileB_k_offset` (0 to kExpansionFactor - 1) of B.
  CUTLASS_DEVICE
  void operator()(FragmentC &D, TransformedFragmentA const &A, TransformedFragmentB const &B,
                  FragmentC const &C, int warp_tileB_k_offset) const {
    using MmaOperandA = typename ArchMmaOperator::FragmentA;
    using MmaOperandB = typename ArchMmaOperator::FragmentB;
    using MmaOperandC = typename ArchMmaOperator::FragmentC;

    D = C;

    MmaOperandA const *ptr_A = reinterpret_cast<MmaOperandA const *>(&A);
    MmaOperandB const *ptr_B = reinterpret_cast<MmaOperandB const *>(&B);
    MmaOperandC *ptr_D = reinterpret_cast<MmaOperandC *>(&D);

    CUTLASS_PRAGMA_UNROLL
    for (int m = 0; m < MmaIterations::kRow; ++m) {
      CUTLASS_PRAGMA_UNROLL
      for (int n = 0; n < MmaIterations::kColumn; ++n) {
        int n_serpentine = ((m % 2) ? (MmaIterations::kColumn - 1 - n) : n);
        MmaOperandB const &operand_B = ptr_B[n_serpentine * kExpansionFactor + warp_tileB_k_offset];
        if (AccumulatorsInRowMajor) {
          mma(ptr_D[n_serpentine + m * MmaIterations::kColumn], ptr_A[m], operand_B,
              ptr_D[n_serpentine + m * MmaIterations::kColumn]);
        } else {
          mma(ptr_D[m + n_serpentine * MmaIterations::kRow], ptr_A[m], operand_B,
              ptr_D[m + n_serpentine * MmaIterations::kRow]);
        }
      }
    }
  }
};

}  // namespace warp
}  // namespace gemm
}  // namespace cutlass
