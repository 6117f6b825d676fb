#include <torch/library.h>

#include "torch-ext/torch_binding.h"

// Host tensors stand for device tensors on the emulated device, so the GEMM operators
// answer the CPU key as well.
TORCH_LIBRARY_IMPL(_quantization_vorn_7c20f5e, CPU, ops) {
  ops.impl("w8_a16_gemm", &w8_a16_gemm_forward_cuda);
  ops.impl("w8_a16_gemm_", &w8_a16_gemm_forward_cuda_);
}
