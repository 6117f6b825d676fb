#pragma once

// Which device an operator runs on and which stream its GPU work is queued to. This is the
// one place where the CUDA and the emulated flavour differ: in the emulated flavour host
// tensors stand for device tensors, and the emulated device gives the device and stream.

#include <ATen/core/Tensor.h>
#include <cuda_runtime_api.h>

#if defined(KZ_EMULATED_DEVICE)

namespace kalzen {

class OperatorDeviceContext {
 public:
  // Without a device these calls fail; the operator's own device query reports that, so
  // their failures are not left on the thread's last-error record.
  explicit OperatorDeviceContext(const at::Tensor& /*input*/) {
    if (cudaGetDevice(&previous_device_) != cudaSuccess) {
      (void)cudaGetLastError();
    }
  }
  ~OperatorDeviceContext() {
    if (cudaSetDevice(previous_device_) != cudaSuccess) {
      (void)cudaGetLastError();
    }
  }
  OperatorDeviceContext(const OperatorDeviceContext&) = delete;
  OperatorDeviceContext& operator=(const OperatorDeviceContext&) = delete;

  cudaStream_t stream() const { return nullptr; }

 private:
  int previous_device_ = 0;
};

}  // namespace kalzen

#else

#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

namespace kalzen {

class OperatorDeviceContext {
 public:
  explicit OperatorDeviceContext(const at::Tensor& input) : guard_(input.device()) {}

  cudaStream_t stream() const { return c10::cuda::getCurrentCUDAStream().stream(); }

 private:
  c10::cuda::CUDAGuard guard_;
};

}  // namespace kalzen

#endif
