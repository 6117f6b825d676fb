/*
 * Defines the extension module and its four operators, each a schema paired with one kernel
 * function. The dispatch key decides which calls reach a kernel: here the GEMM pair is bound to
 * CUDA and the weight preparation pair to CPU. Calls go through the torch dispatcher, so the
 * Python module itself carries no methods.
 */
#include "torch-ext/torch_binding.h"

#include <Python.h>
#include <torch/library.h>

// Importing the module only loads the library; the operators are registered by the
// static initializer below as soon as the loader maps it.
extern "C" PyObject* PyInit__quantization_vorn_7c20f5e() {
  // Static because Python keeps a pointer to the definition after this function returns.
  static PyModuleDef module = {PyModuleDef_HEAD_INIT, "_quantization_vorn_7c20f5e", nullptr, 0, nullptr,
                               nullptr,               nullptr,                      nullptr, nullptr};
  return PyModule_Create2(&module, PYTHON_ABI_VERSION);
}

TORCH_LIBRARY(_quantization_vorn_7c20f5e, ops) {
  ops.def("w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor");
  ops.impl("w8_a16_gemm", torch::dispatch(c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda));
  // The exclamation mark declares that output is written to.
  ops.def("w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor! output,int m, int n, int k) -> Tensor");
  ops.impl("w8_a16_gemm_", torch::dispatch(c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda_));
  ops.def("preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor");
  ops.impl("preprocess_weights", torch::dispatch(c10::DispatchKey::CPU, &preprocess_weights_cuda));
  ops.def(
      "quant_weights(Tensor origin_weight, ScalarType quant_type,bool return_unprocessed_quantized_tensor) -> "
      "Tensor[]");
  ops.impl("quant_weights", torch::dispatch(c10::DispatchKey::CPU, &symmetric_quantize_last_axis_of_tensor));
}
