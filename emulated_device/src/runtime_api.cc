// CUDA runtime entry points: devices, kernel attributes, occupancy and errors.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "device_model.h"
#include "module_loader.h"
#include "ptx/module.h"
#include "runtime_state.h"

namespace {

using emucuda::detail::DeviceLimits;
using emucuda::detail::FunctionInfo;
using emucuda::detail::record;

// The struct is zeroed first, so a property not assigned below reads as 0 instead of whatever the
// caller's memory held. That memset must stay ahead of the assignments.
void fill_properties(const DeviceLimits& limits, cudaDeviceProp* prop) {
  std::memset(prop, 0, sizeof(*prop));
  // The name follows the modelled generation: major 8 and minor 6 give "emucuda sm_86". snprintf
  // bounds the write to the name field and terminates it.
  std::snprintf(prop->name, sizeof(prop->name), "emucuda sm_%d%d", static_cast<int>(limits.major),
                static_cast<int>(limits.minor));
  prop->major = limits.major;
  prop->minor = limits.minor;
  prop->multiProcessorCount = limits.multiprocessor_count;
  prop->sharedMemPerBlock = static_cast<size_t>(limits.smem_per_block);
  prop->sharedMemPerBlockOptin = static_cast<size_t>(limits.smem_per_block_optin);
  prop->sharedMemPerMultiprocessor = static_cast<size_t>(limits.smem_per_sm);
  prop->reservedSharedMemPerBlock = static_cast<size_t>(limits.reserved_smem_per_block);
  prop->regsPerBlock = limits.regs_per_block;
  prop->regsPerMultiprocessor = limits.regs_per_sm;
  prop->warpSize = limits.warp_size;
  prop->maxThreadsPerBlock = limits.threads_per_block;
  prop->maxThreadsPerMultiProcessor = limits.threads_per_sm;
  prop->maxBlocksPerMultiProcessor = limits.blocks_per_sm;
  prop->maxThreadsDim[0] = limits.block_dim_x;
  prop->maxThreadsDim[1] = limits.block_dim_y;
  prop->maxThreadsDim[2] = limits.block_dim_z;
  prop->maxGridSize[0] = limits.grid_dim_x;
  prop->maxGridSize[1] = limits.grid_dim_y;
  prop->maxGridSize[2] = limits.grid_dim_z;
}

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// #code turns the enumerator itself into the name string, so the two cannot drift apart:
// cudaErrorInvalidValue yields the entry {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid
// argument"}.
#define EMUCUDA_ERROR(code, text) {code, #code, text}
constexpr ErrorText kErrorTexts[] = {
    EMUCUDA_ERROR(cudaSuccess, "no error"),
    EMUCUDA_ERROR(cudaErrorInvalidValue, "invalid argument"),
    EMUCUDA_ERROR(cudaErrorMemoryAllocation, "out of memory"),
    EMUCUDA_ERROR(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    EMUCUDA_ERROR(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    EMUCUDA_ERROR(cudaErrorMissingConfiguration, "__global__ function call is not configured"),
    EMUCUDA_ERROR(cudaErrorInvalidDeviceFunction, "invalid device function"),
    EMUCUDA_ERROR(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    EMUCUDA_ERROR(cudaErrorInvalidDevice, "invalid device ordinal"),
    EMUCUDA_ERROR(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    EMUCUDA_ERROR(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
};
#undef EMUCUDA_ERROR

// Scans the table in order and returns a pointer into it, which stays valid for the whole run. A
// code without an entry gives null, which both callers turn into kUnknownError.
const ErrorText* find_error(cudaError_t code) {
  auto it = std::find_if(std::begin(kErrorTexts), std::end(kErrorTexts),
                         [&](const ErrorText& entry) { return entry.code == code; });
  return it == std::end(kErrorTexts) ? nullptr : &*it;
}

constexpr const char* kUnknownError = "unrecognized error code";

}  // namespace

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) {
    return record(cudaErrorInvalidValue);
  }
  *count = emucuda::detail::read_device_model().device_count;
  // The count is written before this check, so a caller on a machine modelled without devices gets
  // both a count of 0 and cudaErrorNoDevice.
  return record(*count == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) {
    return record(cudaErrorInvalidValue);
  }
  // A thread's current ordinal starts at 0 even if the model has no device, so the count has to be
  // checked before that ordinal is handed out.
  if (emucuda::detail::read_device_model().device_count == 0) {
    return record(cudaErrorNoDevice);
  }
  *device = emucuda::detail::current_device();
  return cudaSuccess;
}

// device_limits serves here as the range check, and its limits are discarded. With two devices, 0
// and 1 are accepted while 2 gives cudaErrorInvalidDevice and leaves the thread's current device
// as it was.
cudaError_t cudaSetDevice(int device) {
  DeviceLimits limits{};
  cudaError_t status = emucuda::detail::device_limits(device, &limits);
  if (status == cudaSuccess) {
    emucuda::detail::set_current_device(device);
  }
  return record(status);
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  if (value == nullptr) {
    return record(cudaErrorInvalidValue);
  }
  DeviceLimits limits{};
  cudaError_t status = emucuda::detail::device_limits(device, &limits);
  if (status != cudaSuccess) {
    return record(status);
  }
  // The attribute goes into a local first, so *value is untouched when either the device or the
  // attribute is refused.
  int32_t result = 0;
  if (!emucuda::detail::device_attribute(limits, attr, &result)) {
    return record(cudaErrorInvalidValue);
  }
  *value = result;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
  if (prop == nullptr) {
    return record(cudaErrorInvalidValue);
  }
  DeviceLimits limits{};
  cudaError_t status = emucuda::detail::device_limits(device, &limits);
  // The caller's struct is filled only for a valid device; on an error it keeps its old contents.
  if (status == cudaSuccess) {
    fill_properties(limits, prop);
  }
  return record(status);
}

// Only the maximum dynamic shared memory is modelled; other attributes are refused.
cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  DeviceLimits limits{};
  FunctionInfo info{};
  // The lookup comes before the argument check, so an unregistered func reports
  // cudaErrorInvalidDeviceFunction even if attr or value is wrong too. It also supplies the
  // current device's opt-in limit, which bounds value.
  cudaError_t status = emucuda::detail::find_kernel(func, &limits, &info);
  if (status != cudaSuccess) {
    return record(status);
  }
  // Kernels here declare no static shared memory, so the whole opt-in limit is dynamic.
  if (attr != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 || value > limits.smem_per_block_optin) {
    return record(cudaErrorInvalidValue);
  }
  // The successful find_kernel above meets this call's precondition that func is registered.
  emucuda::detail::set_max_dynamic_smem(func, value);
  return cudaSuccess;
}

namespace {

// The kernel's code for the device and the registers the occupancy model gives each thread:
// its `.maxnreg`, or 0 (not limiting) without one.
cudaError_t kernel_registers(const void* func, const emucuda::detail::DeviceLimits& limits, int32_t* registers) {
  const emucuda::ptx::Function* function = nullptr;
  // The generation is passed as one number, major * 10 + minor, so 8 and 0 ask for 80. The
  // function pointer is read only if loading succeeded; otherwise the register count becomes 0 and
  // the status tells the caller not to use it.
  cudaError_t status = emucuda::detail::load_kernel(func, limits.major * 10 + limits.minor, &function);
  *registers = status == cudaSuccess ? static_cast<int32_t>(function->max_registers) : 0;
  return status;
}

}  // namespace

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
  if (attr == nullptr) {
    return record(cudaErrorInvalidValue);
  }
  DeviceLimits limits{};
  FunctionInfo info{};
  int32_t registers = 0;
  cudaError_t status = emucuda::detail::find_kernel(func, &limits, &info);
  if (status == cudaSuccess) {
    // Loading needs the limits that find_kernel filled in, so it runs second and is skipped if the
    // lookup failed.
    status = kernel_registers(func, limits, &registers);
  }
  if (status != cudaSuccess) {
    return record(status);
  }
  // Clearing waits until every lookup has succeeded, so a failing call leaves attr alone. Fields
  // not assigned below read as 0.
  std::memset(attr, 0, sizeof(*attr));
  // A register count of 0 means no `.maxnreg`, so registers then put no bound on the thread count.
  attr->maxThreadsPerBlock = emucuda::detail::max_threads_for_registers(limits, registers);
  attr->numRegs = registers;
  // The code a real device would run is the one built for its own generation.
  attr->ptxVersion = limits.major * 10 + limits.minor;
  attr->binaryVersion = attr->ptxVersion;
  // This is the attribute as stored; the cap at the device's opt-in limit is applied separately in
  // dynamic_smem_limit.
  attr->maxDynamicSharedSizeBytes = info.max_dynamic_smem;
  attr->preferredShmemCarveout = -1;
  return cudaSuccess;
}

// The request is compared with the kernel's limit while still a size_t, so the later cast to
// int64_t only sees values that already fit. *numBlocks is written only when the lookups succeed.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func, int blockSize,
                                                                   size_t dynamicSMemSize, unsigned int flags) {
  // The mask rejects every flag bit except cudaOccupancyDisableCachingOverride. That flag is
  // accepted but does not change the result, since flags is not read again.
  if (numBlocks == nullptr || blockSize <= 0 || (flags & ~cudaOccupancyDisableCachingOverride) != 0) {
    return record(cudaErrorInvalidValue);
  }
  DeviceLimits limits{};
  FunctionInfo info{};
  int32_t registers = 0;
  cudaError_t status = emucuda::detail::find_kernel(func, &limits, &info);
  if (status == cudaSuccess) {
    status = kernel_registers(func, limits, &registers);
  }
  if (status != cudaSuccess) {
    return record(status);
  }
  // More than the kernel may use is no error, just no resident block.
  *numBlocks = dynamicSMemSize > emucuda::detail::dynamic_smem_limit(limits, info)
                   ? 0
                   : emucuda::detail::resident_blocks(limits, blockSize, static_cast<int64_t>(dynamicSMemSize),
                                                      registers);
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize) {
  // Forwards everything, so argument checks and error recording happen once, in the other
  // function.
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize, dynamicSMemSize,
                                                                cudaOccupancyDefault);
}

// Reading the error also clears it for the calling thread, so a second call returns cudaSuccess
// unless something failed in between.
cudaError_t cudaGetLastError(void) { return emucuda::detail::take_last_error(); }

// Leaves the stored error in place, unlike cudaGetLastError.
cudaError_t cudaPeekAtLastError(void) { return emucuda::detail::peek_last_error(); }

// The result points at static text, so the caller must not free it, and it is not null even for an
// unknown code.
const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* entry = find_error(error);
  return entry == nullptr ? kUnknownError : entry->name;
}

const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* entry = find_error(error);
  return entry == nullptr ? kUnknownError : entry->text;
}

}  // extern "C"
