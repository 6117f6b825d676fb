// What the complete kernel types of every mixed-precision GEMM instance share: the dequantizing
// main loop of the instance's weight type, generation, tile and stage count, CUTLASS's identity
// swizzle, and the epilogue a generation's epilogue traits give for the main loop's warp product.
#pragma once

#include "cutlass/gemm/threadblock/threadblock_swizzle.h"

#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

namespace cutlass {
namespace gemm {
namespace kernel {

template <
    /// Stored weight element: uint8_t or uint4b_t
    typename WeightType,
    /// Architecture tag
    typename ArchTag,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Size of the warp tile (concept: GemmShape)
    typename WarpShape,
    /// Number of shared-memory stages
    int Stages,
    /// Epilogue traits: DefaultEpilogue<ArchTag, ThreadblockShape, WarpMma, OutputOp>::Epilogue
    template <typename, typename, typename, typename> class DefaultEpilogue,
    /// Output operation
    typename OutputOp>
struct DefaultGemmFpAIntBParts {
  using Mma = typename threadblock::DefaultDqMma<WeightType, ArchTag, ThreadblockShape, WarpShape, Stages>::ThreadblockMma;
  using Epilogue = typename DefaultEpilogue<ArchTag, ThreadblockShape, typename Mma::Operator, OutputOp>::Epilogue;
  using ThreadblockSwizzle = threadblock::GemmIdentityThreadblockSwizzle<1>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
