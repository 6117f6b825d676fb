// The complete fused residual GEMM kernel type of one launch instance: the plain GEMM's main
// loop of the same weight type, generation, tile and stage count, and CUTLASS's broadcast
// epilogue with the instance's residual output operation.
#pragma once

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/threadblock/default_epilogue_with_broadcast.h"
#include "cutlass/gemm/gemm.h"

#include "cutlass_extensions/epilogue/warp/fragment_iterator_volta_tensor_op.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_base_traits.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_with_broadcast.h"

namespace cutlass {
namespace gemm {
namespace kernel {

/// CUTLASS's tensor-op broadcast epilogue of a generation's warp product: the output operation's
/// element for D, the residual and the unused second output, its source element for the bias.
template <
    /// Architecture tag
    typename ArchTag,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Warp-level product of the main loop
    typename WarpMma,
    /// Output operation (concept: LinearCombinationResidualBlock)
    typename OutputOp>
struct DefaultDqBroadcastEpilogue {
  using Epilogue = typename epilogue::threadblock::DefaultEpilogueWithBroadcastTensorOp<
      ThreadblockShape, WarpMma, 1, typename OutputOp::ElementOutput, typename OutputOp::ElementOutput,
      typename OutputOp::ElementVector, OutputOp, OutputOp::kCount>::Epilogue;
};

/// Volta: with the accumulator iterator that also reaches the rows of a 128-row warp tile.
template <typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultDqBroadcastEpilogue<arch::Sm70, ThreadblockShape, WarpMma, OutputOp> {
  using Base = epilogue::threadblock::DefaultEpilogueWithBroadcastVoltaTensorOp<
      ThreadblockShape, WarpMma, 1, typename OutputOp::ElementOutput, typename OutputOp::ElementOutput,
      typename OutputOp::ElementVector, OutputOp, OutputOp::kCount>;
  using Epilogue = epilogue::threadblock::EpilogueWithBroadcast<
      ThreadblockShape, WarpMma, 1, typename Base::OutputTileIterator, typename Base::TensorTileIterator,
      typename OutputOp::ElementVector,
      epilogue::warp::FragmentIteratorVoltaTensorOpAnyRows<typename WarpMma::Shape>,
      typename Base::Base::WarpTileIterator, typename Base::Base::SharedLoadIterator, OutputOp,
      typename Base::Base::Padding>;
};

template <
    /// Stored weight element: uint8_t or uint4b_t
    typename WeightType,
    /// Architecture tag
    typename ArchTag,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Size of the warp tile (concept: GemmShape)
    typename WarpShape,
    /// Residual output operation (concept: LinearCombinationResidualBlock)
    typename EpilogueOp,
    /// Number of shared-memory stages
    int Stages>
struct DefaultGemmFpAIntBWithBroadcast {
  using Parts = DefaultGemmFpAIntBParts<WeightType, ArchTag, ThreadblockShape, WarpShape, Stages,
                                        DefaultDqBroadcastEpilogue, EpilogueOp>;
  using GemmKernel = GemmFpAIntBWithBroadcast<typename Parts::Mma, typename Parts::Epilogue,
                                              typename Parts::ThreadblockSwizzle, ArchTag>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
