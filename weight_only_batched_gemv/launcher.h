// The launcher's `run`, included by the units that instantiate launchers and their kernels.
#pragma once

#include <stdexcept>

#include "weight_only_batched_gemv/kernel.h"
#include "weight_only_batched_gemv/kernelLauncher.h"

namespace morvex {
namespace kernels {

/// The only element type built: any other request is refused.
inline constexpr char kUnsupportedActDtypeMessage[] = "Only support act_dtype 0 (fp16)";

template <WeightOnlyQuantType QType, typename WeightOnlyFlag, typename ActOp, bool HasScaleAux, bool HasOutputAux,
          int ColumnGroupsPerBlock, int Batch, int Threads>
void WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyFlag, ActOp, HasScaleAux, HasOutputAux, ColumnGroupsPerBlock,
                                         Batch, Threads>::run(const WeightOnlyParams& params, cudaStream_t stream) {
  if (params.act_dtype != 0) {
    throw std::runtime_error(kUnsupportedActDtypeMessage);
  }
  // The per-k activation scale is the one flag the record decides here.
  const void* kernel =
      params.input_aux != nullptr
          ? reinterpret_cast<const void*>(
                &weight_only_batched_gemv_wrapper<__half, QType, WeightOnlyFlag, ActOp, HasScaleAux, HasOutputAux,
                                                  true, ColumnGroupsPerBlock, Batch, Threads>)
          : reinterpret_cast<const void*>(
                &weight_only_batched_gemv_wrapper<__half, QType, WeightOnlyFlag, ActOp, HasScaleAux, HasOutputAux,
                                                  false, ColumnGroupsPerBlock, Batch, Threads>);
  launch_weight_only_batched_gemv(kernel, kColumns, Threads, kSharedBytes, WeightOnlyFlag::kGroupSize > 0, params,
                                  stream);
}

}  // namespace kernels
}  // namespace morvex

/// The nine launchers of one unit, with their 18 kernels.
#define KZ_GEMV_UNIT(QType, Batch)                  \
  namespace morvex {                                \
  namespace kernels {                               \
  KZ_GEMV_UNIT_LAUNCHERS(template, QType, Batch)    \
  }                                                 \
  }
