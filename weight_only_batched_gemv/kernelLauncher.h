// The batched GEMV's launchers: one class template instance per route, 72 in all, spread over
// one unit per batch size and weight width (weightOnlyBatchedGemvBs<m>Int<w>b).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "weight_only_batched_gemv/common.h"

namespace morvex {
namespace kernels {

/// Launch shape of a route: column groups per block and threads per block.
struct GemvRouteShape {
  int column_groups_per_block;
  int threads;
};

/// Per-channel launchers, by weight width and batch size.
constexpr GemvRouteShape per_channel_route(WeightOnlyQuantType quant_type, int batch) {
  constexpr GemvRouteShape kInt4b[] = {{1, 192}, {2, 128}, {2, 256}, {4, 256}};
  constexpr GemvRouteShape kInt8b = {2, 256};
  return quant_type == WeightOnlyQuantType::Int4b ? kInt4b[batch - 1] : kInt8b;
}

/// Group-wise launchers, by batch size (the same for both weight widths).
constexpr GemvRouteShape group_wise_route(int batch) { return batch <= 2 ? GemvRouteShape{2, 256} : GemvRouteShape{2, 128}; }

/// Columns the device-ready layout interleaves: 4 for 4-bit, 2 for 8-bit weights.
constexpr int column_interleave(WeightOnlyQuantType quant_type) {
  return quant_type == WeightOnlyQuantType::Int4b ? 4 : 2;
}

template <
    /// Weight width
    WeightOnlyQuantType QType,
    /// Scale granularity: WeightOnlyPerChannel or WeightOnlyGroupWise<G>
    typename WeightOnlyFlag,
    /// Activation applied to every result
    typename ActOp,
    /// Group-wise zero points present
    bool HasScaleAux,
    /// Per-column output term present
    bool HasOutputAux,
    /// Column groups per block
    int ColumnGroupsPerBlock,
    /// Activation rows
    int Batch,
    /// Threads per block
    int Threads>
struct WeightOnlyBatchedGemvKernelLauncher {
  static constexpr int kColumns = ColumnGroupsPerBlock * column_interleave(QType);
  /// One 32-bit value per warp, activation row and output column.
  static constexpr size_t kSharedBytes = 4 * Batch * kColumns * Threads / 32;

  static void run(const WeightOnlyParams& params, cudaStream_t stream);
};

/// Checks n and k against a launcher's C columns per block and the alignment of every operand
/// its kernel reads or writes (`group_wise`: scale rows, zero points and output term are read),
/// and launches `kernel` with grid n / C, the record's nine values as arguments, and the status
/// checked.
void launch_weight_only_batched_gemv(const void* kernel, int columns, int threads, size_t shared_bytes,
                                     bool group_wise, const WeightOnlyParams& params, cudaStream_t stream);

/// The nine launchers of one unit: per channel, then group-wise for 64 and 128 rows with every
/// presence of zero points and output term. `prefix` is `template` or `extern template`.
#define KZ_GEMV_GROUP_WISE_LAUNCHERS(prefix, QType, GroupSize, Batch)                                              \
  prefix struct WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyGroupWise<GroupSize>, IdentityActivation,    \
                                                    true, true, group_wise_route(Batch).column_groups_per_block,  \
                                                    Batch, group_wise_route(Batch).threads>;                      \
  prefix struct WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyGroupWise<GroupSize>, IdentityActivation,    \
                                                    true, false, group_wise_route(Batch).column_groups_per_block, \
                                                    Batch, group_wise_route(Batch).threads>;                      \
  prefix struct WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyGroupWise<GroupSize>, IdentityActivation,    \
                                                    false, true, group_wise_route(Batch).column_groups_per_block, \
                                                    Batch, group_wise_route(Batch).threads>;                      \
  prefix struct WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyGroupWise<GroupSize>, IdentityActivation,    \
                                                    false, false, group_wise_route(Batch).column_groups_per_block, \
                                                    Batch, group_wise_route(Batch).threads>;

#define KZ_GEMV_UNIT_LAUNCHERS(prefix, QType, Batch)                                                              \
  prefix struct WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyPerChannel, IdentityActivation, false, false, \
                                                    per_channel_route(QType, Batch).column_groups_per_block,      \
                                                    Batch, per_channel_route(QType, Batch).threads>;              \
  KZ_GEMV_GROUP_WISE_LAUNCHERS(prefix, QType, 64, Batch)                                                          \
  KZ_GEMV_GROUP_WISE_LAUNCHERS(prefix, QType, 128, Batch)

#define KZ_GEMV_ALL_LAUNCHERS(prefix)                               \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int4b, 1)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int8b, 1)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int4b, 2)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int8b, 2)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int4b, 3)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int8b, 3)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int4b, 4)     \
  KZ_GEMV_UNIT_LAUNCHERS(prefix, WeightOnlyQuantType::Int8b, 4)

KZ_GEMV_ALL_LAUNCHERS(extern template)

}  // namespace kernels
}  // namespace morvex
