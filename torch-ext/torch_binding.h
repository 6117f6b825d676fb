/*
 * Declares the functions behind the operators; their C++ signatures must agree with the registered
 * schemas, because torch compares the two at registration.
 */
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

// The operators' kernel functions, registered by torch_binding.cc.

at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale);

// A schema int arrives as int64_t, so narrowing m, n or k here would break registration.
at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
                                     at::Tensor& output, int64_t m, int64_t n, int64_t k);

at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4);

std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& weight, c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor);
