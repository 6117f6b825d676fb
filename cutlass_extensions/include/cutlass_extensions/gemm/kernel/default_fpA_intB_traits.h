// The complete mixed-precision GEMM kernel type of one instance of the catalogue.
#pragma once

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue/warp/fragment_iterator_volta_tensor_op.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_base_traits.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"

namespace cutlass {
namespace gemm {
namespace kernel {

/// CUTLASS's default tensor-op epilogue of a generation's warp product, 8 fp16 per access.
template <
    /// Architecture tag
    typename ArchTag,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Warp-level product of the main loop
    typename WarpMma,
    /// Output operation
    typename OutputOp>
struct DefaultDqEpilogue {
  using Epilogue = typename epilogue::threadblock::DefaultEpilogueTensorOp<ThreadblockShape, WarpMma, 1, OutputOp,
                                                                           OutputOp::kCount>::Epilogue;
};

/// Volta: CUTLASS's epilogue with an accumulator iterator that also reaches the rows of a
/// 128-row warp tile.
template <typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultDqEpilogue<arch::Sm70, ThreadblockShape, WarpMma, OutputOp> {
  using Base = epilogue::threadblock::DefaultEpilogueVoltaTensorOp<ThreadblockShape, WarpMma, 1, OutputOp,
                                                                   OutputOp::kCount>;
  using Epilogue = epilogue::threadblock::Epilogue<
      ThreadblockShape, WarpMma, 1, typename Base::OutputTileIterator,
      epilogue::warp::FragmentIteratorVoltaTensorOpAnyRows<typename WarpMma::Shape>, typename Base::WarpTileIterator,
      typename Base::SharedLoadIterator, OutputOp, typename Base::Padding>;
};

template <
    /// Stored weight element: uint8_t or uint4b_t
    typename WeightType,
    /// Architecture tag
    typename ArchTag,
    /// Epilogue tag selecting the output operation
    typename EpilogueTag,
    /// Size of the thread-block tile (concept: GemmShape)
    typename ThreadblockShape,
    /// Size of the warp tile (concept: GemmShape)
    typename WarpShape,
    /// Number of shared-memory stages
    int Stages>
struct DefaultGemmFpAIntB {
  using OutputOp = typename kalzen::EpilogueOpTraits<EpilogueTag>::Op;
  using Parts =
      DefaultGemmFpAIntBParts<WeightType, ArchTag, ThreadblockShape, WarpShape, Stages, DefaultDqEpilogue, OutputOp>;
  using GemmKernel = GemmFpAIntB<typename Parts::Mma, typename Parts::Epilogue, typename Parts::ThreadblockSwizzle,
                                 ArchTag, true>;
};

}  // namespace kernel
}  // namespace gemm
}  // namespace cutlass
