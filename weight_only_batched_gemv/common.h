// The batched GEMV's request record, the enumerations that classify a request, and the tags
// that select kernel variants at compile time.
#pragma once

#include <cuda_fp16.h>

#include <cstdint>

namespace morvex {
namespace kernels {

/// Weight width. The order is the reverse of kalzen::QuantType: callers holding one translate it.
enum class WeightOnlyQuantType : int32_t {
  Int4b = 0,  ///< packed 4-bit weights, two per byte
  Int8b = 1,  ///< one 8-bit weight per byte
};

/// Scale granularity of a request.
enum class WeightOnlyType : int32_t {
  PerChannel = 0,  ///< one scale per output column
  GroupWise = 1,   ///< one scale per output column and group of `group_size` weight rows
};

/// The activation code of `IdentityActivation`, the only one built.
inline constexpr int32_t kIdentityActivationCode = 2;

/// One batched-GEMV request. Every pointer is a device address the caller owns; the record
/// owns nothing and is read only during the call.
struct WeightOnlyParams {
  const uint8_t* weight;     ///< device-ready quantized weight, k x n values
  const __half* scales;      ///< per-channel: n values; group-wise: ceil(k / group_size) rows of n
  const __half* scale_aux;   ///< group-wise zero points, laid out as `scales`; null when absent
  const __half* input;       ///< m rows of k activations
  const __half* input_aux;   ///< per-k activation scale (smoothing), k values; null when absent
  const __half* output_aux;  ///< group-wise per-column term added to every output row, n values; null when absent
  __half* output;            ///< m rows of n results
  int32_t m;
  int32_t n;
  int32_t k;
  int32_t group_size;        ///< 64 or 128 on the group-wise road; not read per channel
  int32_t quant_type;        ///< a WeightOnlyQuantType value
  int32_t weight_only_type;  ///< a WeightOnlyType value
  int32_t activation;        ///< 2: identity; read on the group-wise road only
  int32_t act_dtype;         ///< 0: fp16, the only element type built
};

/// Per-channel scales.
struct WeightOnlyPerChannel {
  static constexpr int kGroupSize = 0;
};

/// Group-wise scales over `GroupSize` weight rows.
template <int GroupSize>
struct WeightOnlyGroupWise {
  static_assert(GroupSize == 64 || GroupSize == 128, "Groups are 64 or 128 rows");
  static constexpr int kGroupSize = GroupSize;
};

/// The activation every kernel applies to its fp32 sum.
struct IdentityActivation {
#if defined(__CUDACC__)
  __host__ __device__
#endif
  float operator()(float x) const {
    return x;
  }
};

/// Routes one request to one launcher and launches its kernel on `stream`. Refused requests
/// throw std::runtime_error before anything is launched; a refused launch throws the CUDA
/// status check's message.
void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream);

}  // namespace kernels
}  // namespace morvex
