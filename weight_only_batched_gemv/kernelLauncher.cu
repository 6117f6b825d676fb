// The batched GEMV's dispatch: a request is checked and routed, by scale granularity, weight
// width, batch size and (group-wise) group size, activation and optional inputs, to exactly
// one of the 72 launchers.
#include "weight_only_batched_gemv/kernelLauncher.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "utils/cuda_utils.h"

namespace morvex {
namespace kernels {
namespace {

constexpr char kBatchSizeMessage[] = "Weight only cuda kernel only supported bs <= 4";
constexpr char kGroupSizeMessage[] = "Only support groupwise weight only for gs=64/128";
constexpr char kQuantTypeMessage[] = "Unknown QuantType";
constexpr char kActivationMessage[] = "Use unsupported activation";
constexpr char kWeightOnlyTypeMessage[] = "Unknown WeightOnlyType";
constexpr char kKMessage[] = "Weight only cuda kernel only supported k as a multiple of 64";
constexpr char kAlignmentMessage[] = "Weight only cuda kernel only supported %s aligned to %d bytes";
/// Rows of one tile of the device-ready layout of 7.5 to 8.9; every generation's kernels read k in them.
constexpr int32_t kRowsPerTile = 64;
/// Activations and weights are read in 16-byte vectors (the weight in 4-byte words on 7.0,
/// but the entry queries no device).
constexpr int kVectorBytes = 16;
/// Elements read or written one at a time.
constexpr int kElementBytes = static_cast<int>(sizeof(__half));

/// A misaligned vector access faults on the GPU and ends the process's CUDA context: refused
/// before the launch.
void check_alignment(const void* pointer, const char* name, int bytes) {
  if (reinterpret_cast<uintptr_t>(pointer) % static_cast<uintptr_t>(bytes) != 0) {
    throw std::runtime_error(kalzen::format_message(kAlignmentMessage, name, bytes));
  }
}

/// Every operand the kernel reads or writes, in the record's order. Group-wise scale rows (and
/// their zero points) are read one block's C columns at a time, in vectors of up to 16 bytes.
void check_operand_alignment(const WeightOnlyParams& params, int columns, bool group_wise) {
  const int scale_bytes = group_wise ? kElementBytes * std::min(columns, kVectorBytes / kElementBytes) : kElementBytes;
  check_alignment(params.input, "input", kVectorBytes);
  check_alignment(params.weight, "weight", kVectorBytes);
  check_alignment(params.scales, "scales", scale_bytes);
  if (group_wise) {
    check_alignment(params.scale_aux, "scale_aux", scale_bytes);
  }
  check_alignment(params.input_aux, "input_aux", kVectorBytes);
  if (group_wise) {
    check_alignment(params.output_aux, "output_aux", kElementBytes);
  }
  check_alignment(params.output, "output", kElementBytes);
}

/// Calls `route` with the batch size m as a constant, 1 to 4; refuses any other m.
template <typename Route>
void select_batch(int32_t m, Route&& route) {
  switch (m) {
    case 1:
      return route(std::integral_constant<int, 1>{});
    case 2:
      return route(std::integral_constant<int, 2>{});
    case 3:
      return route(std::integral_constant<int, 3>{});
    case 4:
      return route(std::integral_constant<int, 4>{});
    default:
      throw std::runtime_error(kBatchSizeMessage);
  }
}

template <WeightOnlyQuantType QType>
void select_per_channel_batch(const WeightOnlyParams& params, cudaStream_t stream) {
  select_batch(params.m, [&](auto batch) {
    constexpr GemvRouteShape kShape = per_channel_route(QType, batch);
    WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyPerChannel, IdentityActivation, false, false,
                                        kShape.column_groups_per_block, batch, kShape.threads>::run(params, stream);
  });
}

void select_per_channel(const WeightOnlyParams& params, cudaStream_t stream) {
  switch (params.quant_type) {
    case static_cast<int32_t>(WeightOnlyQuantType::Int4b):
      return select_per_channel_batch<WeightOnlyQuantType::Int4b>(params, stream);
    case static_cast<int32_t>(WeightOnlyQuantType::Int8b):
      return select_per_channel_batch<WeightOnlyQuantType::Int8b>(params, stream);
    default:
      throw std::runtime_error(kQuantTypeMessage);
  }
}

}  // namespace

template <WeightOnlyQuantType QType, typename WeightOnlyFlag, int ColumnGroupsPerBlock, int Batch, int Threads>
void select_activation(const WeightOnlyParams& params, cudaStream_t stream) {
  if (params.activation != kIdentityActivationCode) {
    throw std::runtime_error(kActivationMessage);
  }
  auto launch = [&](auto has_scale_aux, auto has_output_aux) {
    WeightOnlyBatchedGemvKernelLauncher<QType, WeightOnlyFlag, IdentityActivation, has_scale_aux, has_output_aux,
                                        ColumnGroupsPerBlock, Batch, Threads>::run(params, stream);
  };
  const bool has_output_aux = params.output_aux != nullptr;
  if (params.scale_aux != nullptr) {
    return has_output_aux ? launch(std::true_type{}, std::true_type{}) : launch(std::true_type{}, std::false_type{});
  }
  return has_output_aux ? launch(std::false_type{}, std::true_type{}) : launch(std::false_type{}, std::false_type{});
}

template <typename WeightOnlyFlag, int ColumnGroupsPerBlock, int Batch, int Threads>
void select_quant_type(const WeightOnlyParams& params, cudaStream_t stream) {
  switch (params.quant_type) {
    case static_cast<int32_t>(WeightOnlyQuantType::Int4b):
      return select_activation<WeightOnlyQuantType::Int4b, WeightOnlyFlag, ColumnGroupsPerBlock, Batch, Threads>(
          params, stream);
    case static_cast<int32_t>(WeightOnlyQuantType::Int8b):
      return select_activation<WeightOnlyQuantType::Int8b, WeightOnlyFlag, ColumnGroupsPerBlock, Batch, Threads>(
          params, stream);
    default:
      throw std::runtime_error(kQuantTypeMessage);
  }
}

template <int ColumnGroupsPerBlock, int Batch, int Threads>
void select_groupwise_weight_only(const WeightOnlyParams& params, cudaStream_t stream) {
  if (params.weight_only_type != static_cast<int32_t>(WeightOnlyType::GroupWise)) {
    throw std::runtime_error(kGroupSizeMessage);
  }
  switch (params.group_size) {
    case 64:
      return select_quant_type<WeightOnlyGroupWise<64>, ColumnGroupsPerBlock, Batch, Threads>(params, stream);
    case 128:
      return select_quant_type<WeightOnlyGroupWise<128>, ColumnGroupsPerBlock, Batch, Threads>(params, stream);
    default:
      throw std::runtime_error(kGroupSizeMessage);
  }
}

void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream) {
  switch (params.weight_only_type) {
    case static_cast<int32_t>(WeightOnlyType::PerChannel):
      return select_per_channel(params, stream);
    case static_cast<int32_t>(WeightOnlyType::GroupWise):
      return select_batch(params.m, [&](auto batch) {
        constexpr GemvRouteShape kShape = group_wise_route(batch);
        select_groupwise_weight_only<kShape.column_groups_per_block, batch, kShape.threads>(params, stream);
      });
    default:
      throw std::runtime_error(kWeightOnlyTypeMessage);
  }
}

void launch_weight_only_batched_gemv(const void* kernel, int columns, int threads, size_t shared_bytes,
                                     bool group_wise, const WeightOnlyParams& params, cudaStream_t stream) {
  // A partial block would leave columns unwritten, an empty grid nothing at all.
  if (params.n <= 0 || params.n % columns != 0) {
    throw std::runtime_error(
        kalzen::format_message("Weight only cuda kernel only supported n as a positive multiple of %d", columns));
  }
  // The weight comes in tiles of 64 rows: any other k would read past it.
  if (params.k < 0 || params.k % kRowsPerTile != 0) {
    throw std::runtime_error(kKMessage);
  }
  check_operand_alignment(params, columns, group_wise);
  void* arguments[] = {const_cast<const uint8_t**>(&params.weight),    const_cast<const __half**>(&params.scales),
                       const_cast<const __half**>(&params.scale_aux), const_cast<const __half**>(&params.input),
                       const_cast<const __half**>(&params.input_aux), const_cast<const __half**>(&params.output_aux),
                       const_cast<__half**>(&params.output),          const_cast<int32_t*>(&params.n),
                       const_cast<int32_t*>(&params.k)};
  KZ_CUDA_CHECK_AND_CLEAR(cudaLaunchKernel(kernel, dim3(params.n / columns), dim3(threads), arguments, shared_bytes, stream));
}

}  // namespace kernels
}  // namespace morvex
