// State the runtime keeps: per thread (last error, current device) and per kernel (the name
// nvcc registered, the attributes set on it).
#pragma once

#include <cstdint>
#include <string>

#include <driver_types.h>

#include "device_model.h"

namespace emucuda::detail {

// Records a failing status as the calling thread's last error; returns `status` unchanged.
cudaError_t record(cudaError_t status);
cudaError_t take_last_error();
cudaError_t peek_last_error();

int32_t current_device();
void set_current_device(int32_t device);

struct FunctionInfo {
  std::string device_name;
  int32_t max_dynamic_smem;
};

// Called by the device-code registration that nvcc emits for every kernel.
void add_function(const void* host_stub, const char* device_name);
// The kernel must have been registered.
void set_max_dynamic_smem(const void* host_stub, int32_t bytes);

// The limits of `device`: no device at all, or an ordinal out of range, is an error.
cudaError_t device_limits(int32_t device, DeviceLimits* limits);
// The limits of the calling thread's current device.
cudaError_t current_device_limits(DeviceLimits* limits);
// The current device and the kernel nvcc registered under `func`.
cudaError_t find_kernel(const void* func, DeviceLimits* limits, FunctionInfo* info);
// Dynamic shared memory a launch of the kernel may ask for: its attribute, and never more
// than the device's opt-in limit (the attribute may have been raised under another generation).
size_t dynamic_smem_limit(const DeviceLimits& limits, const FunctionInfo& info);

}  // namespace emucuda::detail
