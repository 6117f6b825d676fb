#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <c10/util/Exception.h>
#include <cuda_fp16.h>

#include <cstdint>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include "torch-ext/device_context.h"
#include "torch-ext/torch_binding.h"
#include "utils/cuda_utils.h"
#include "utils/torch_utils.h"

namespace {

template <typename T>
void quantize_host_weight(const at::Tensor& processed, const at::Tensor& unprocessed, const at::Tensor& scales,
                          const at::Tensor& weight, const std::vector<size_t>& shape, kalzen::QuantType quant_type) {
  kalzen::symmetric_quantize<T, T>(processed.data_ptr<int8_t>(), unprocessed.data_ptr<int8_t>(),
                                   reinterpret_cast<T*>(scales.data_ptr()),
                                   reinterpret_cast<const T*>(weight.const_data_ptr()), shape, quant_type);
}

}  // namespace

std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& weight, c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor) {
  TORCH_CHECK(!weight.is_cuda(), "weight must be a CPU tensor");
  TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
  TORCH_CHECK(weight.numel() > 0, "weight should not be empty tensor");
  TORCH_CHECK(weight.dim() == 2 || weight.dim() == 3, "Invalid dim. The dim of weight should be 2 or 3");
  const c10::ScalarType weight_dtype = weight.scalar_type();
  TORCH_CHECK(weight_dtype == at::kHalf || weight_dtype == at::kFloat,
              "Invalid datatype. Weight must be FP16 or FP32");
  TORCH_CHECK(quant_type == at::kChar || quant_type == at::kQUInt4x2, "Must be int4 or int8 quantization");

  const kalzen::QuantType kz_quant_type = kalzen::get_kz_quant_type(quant_type);
  const bool has_experts = weight.dim() == 3;
  const int64_t experts = has_experts ? weight.size(0) : 1;
  const int64_t k = weight.size(-2);
  const int64_t n = weight.size(-1);
  const int64_t bytes_per_row = kalzen::get_bits_in_quant_type(kz_quant_type) * n / 8;

  const at::TensorOptions host_int8 = at::TensorOptions().dtype(at::kChar).device(at::kCPU);
  const std::vector<int64_t> quantized_shape =
      has_experts ? std::vector<int64_t>{experts, k, bytes_per_row} : std::vector<int64_t>{k, bytes_per_row};
  const std::vector<int64_t> scales_shape = has_experts ? std::vector<int64_t>{experts, n} : std::vector<int64_t>{n};
  at::Tensor unprocessed = at::empty(quantized_shape, host_int8);
  at::Tensor processed = at::empty(quantized_shape, unprocessed.options());
  at::Tensor scales = at::empty(scales_shape, at::TensorOptions().dtype(weight_dtype).device(at::kCPU));

  // Every expert is quantized and rearranged into its own slice of the outputs.
  const std::vector<size_t> shape =
      has_experts ? std::vector<size_t>{static_cast<size_t>(experts), static_cast<size_t>(k), static_cast<size_t>(n)}
                  : std::vector<size_t>{static_cast<size_t>(k), static_cast<size_t>(n)};
  if (weight_dtype == at::kHalf) {
    quantize_host_weight<__half>(processed, unprocessed, scales, weight, shape, kz_quant_type);
  } else {
    quantize_host_weight<float>(processed, unprocessed, scales, weight, shape, kz_quant_type);
  }

  if (return_unprocessed_quantized_tensor) {
    return {unprocessed, processed, scales};
  }
  return {processed, scales};
}

at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4) {
  TORCH_CHECK(!origin_weight.is_cuda(), "origin_weight must be a CPU tensor");
  // The re-layout reads k x n values through raw pointers: only a contiguous int8 matrix,
  // or a stack of them, has them where it reads.
  TORCH_CHECK(origin_weight.is_contiguous(), "origin_weight must be contiguous");
  TORCH_CHECK(origin_weight.dim() == 2 || origin_weight.dim() == 3,
              "Invalid dim. The dim of origin_weight should be 2 or 3");
  TORCH_CHECK(origin_weight.scalar_type() == at::kChar, "Invalid datatype. origin_weight must be INT8");

  at::Tensor output = at::empty_like(origin_weight);
  const int64_t experts = origin_weight.dim() == 3 ? origin_weight.size(0) : 1;
  const size_t k = static_cast<size_t>(origin_weight.size(-2));
  const size_t n_bytes = static_cast<size_t>(origin_weight.size(-1));
  const size_t n = is_int4 ? 2 * n_bytes : n_bytes;
  const int sm_version = kalzen::query_sm_version();

  const size_t expert_bytes = k * n_bytes;
  const int8_t* source = origin_weight.const_data_ptr<int8_t>();
  int8_t* destination = output.data_ptr<int8_t>();
  for (int64_t expert = 0; expert < experts; ++expert) {
    const size_t offset = static_cast<size_t>(expert) * expert_bytes;
    kalzen::preprocess_weights(destination + offset, source + offset, k, n, is_int4, sm_version);
  }
  return output;
}

at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& /*input*/, const at::Tensor& /*weight*/,
                                    const at::Tensor& /*scale*/) {
  TORCH_CHECK(false, "w8_a16_gemm: the GEMM road is not built yet");
}

at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& /*input*/, const at::Tensor& /*weight*/,
                                     const at::Tensor& /*scale*/, at::Tensor& /*output*/, int64_t /*m*/,
                                     int64_t /*n*/, int64_t /*k*/) {
  TORCH_CHECK(false, "w8_a16_gemm_: the GEMM road is not built yet");
}

int getWorkspaceSize(int m, int n, int /*k*/) {
  // 64-bit products keep large sizes defined; the result is the 32-bit value.
  const int64_t tiles_m = (static_cast<int64_t>(m) + 31) / 32;
  const int64_t tiles_n = (static_cast<int64_t>(n) + 127) / 128;
  return static_cast<int>(tiles_m * tiles_n * 28);
}
