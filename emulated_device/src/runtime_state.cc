/*
 * Holds each thread's last error and current device, and one process-wide table of kernels keyed
 * by host stub address. A kernel query goes through find_kernel, which turns the thread's device
 * into its limits and then copies the kernel's entry out of the table. Table access takes the
 * table's mutex, while the thread-local values need no lock. Lookups return their status without
 * recording it, so callers pass it to record themselves.
 */
#include "runtime_state.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "emucuda/control.h"

namespace emucuda::detail {
namespace {

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int32_t t_current_device = 0;

// Kernels are registered at load time and queried from any thread.
struct FunctionTable {
  std::mutex mutex;
  std::unordered_map<const void*, FunctionInfo> functions;
};

// A function-local static is built on first use, so a kernel registered during static
// initialization already finds a table.
FunctionTable& function_table() {
  static FunctionTable table;
  return table;
}

// False for an address no kernel was registered under.
bool find_function(const void* host_stub, FunctionInfo* info) {
  FunctionTable& table = function_table();
  // The entry is copied while the lock is held, so the caller's copy is unaffected by later
  // attribute changes.
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.functions.find(host_stub);
  if (it == table.functions.end()) {
    return false;
  }
  *info = it->second;
  return true;
}

}  // namespace

// A success does not clear an earlier failure; that stays until take_last_error or reset.
cudaError_t record(cudaError_t status) {
  if (status != cudaSuccess) {
    t_last_error = status;
  }
  return status;
}

cudaError_t take_last_error() {
  cudaError_t status = t_last_error;
  t_last_error = cudaSuccess;
  return status;
}

cudaError_t peek_last_error() { return t_last_error; }

int32_t current_device() { return t_current_device; }

void set_current_device(int32_t device) { t_current_device = device; }

void add_function(const void* host_stub, const char* device_name) {
  FunctionTable& table = function_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Registering the same address again replaces the entry and puts its attribute back to the
  // default.
  table.functions[host_stub] = FunctionInfo{device_name, kDefaultMaxDynamicSmem};
}

void set_max_dynamic_smem(const void* host_stub, int32_t bytes) {
  FunctionTable& table = function_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // at() throws std::out_of_range for an address that was not registered.
  table.functions.at(host_stub).max_dynamic_smem = bytes;
}

cudaError_t device_limits(int32_t device, DeviceLimits* limits) {
  DeviceModel model = read_device_model();
  // This comes before the range check, so with no devices even ordinal 0 reports
  // cudaErrorNoDevice.
  if (model.device_count == 0) {
    return cudaErrorNoDevice;
  }
  if (device < 0 || device >= model.device_count) {
    return cudaErrorInvalidDevice;
  }
  *limits = model.limits;
  return cudaSuccess;
}

cudaError_t current_device_limits(DeviceLimits* limits) { return device_limits(t_current_device, limits); }

cudaError_t find_kernel(const void* func, DeviceLimits* limits, FunctionInfo* info) {
  cudaError_t status = current_device_limits(limits);
  if (status != cudaSuccess) {
    return status;
  }
  return find_function(func, info) ? cudaSuccess : cudaErrorInvalidDeviceFunction;
}

size_t dynamic_smem_limit(const DeviceLimits& limits, const FunctionInfo& info) {
  return static_cast<size_t>(std::min(info.max_dynamic_smem, limits.smem_per_block_optin));
}

}  // namespace emucuda::detail

namespace emucuda {

// Kernels stay registered and only their attribute goes back to the default. The thread-local
// values are reset for the calling thread alone.
void reset() {
  set_kernel_execution(true);
  record_launches(false);
  detail::t_last_error = cudaSuccess;
  detail::t_current_device = 0;
  detail::reset_device_model_warnings();
  detail::FunctionTable& table = detail::function_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto& entry : table.functions) {
    entry.second.max_dynamic_smem = detail::kDefaultMaxDynamicSmem;
  }
}

}  // namespace emucuda
