// Kernel launches: nvcc's launch hooks and cudaLaunchKernel, validated as the runtime does and
// run by the PTX executor.
#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emucuda/control.h"

#include "module_loader.h"
#include "nvcc_abi.h"
#include "ptx/executor.h"
#include "runtime_state.h"

namespace {

using emucuda::detail::DeviceLimits;
using emucuda::detail::FunctionInfo;
using emucuda::detail::record;

// The stream is carried from push to pop so the stub gets back what the caller gave; launch itself
// takes a stream but does not use it.
struct LaunchConfiguration {
  dim3 grid;
  dim3 block;
  size_t shared_mem;
  cudaStream_t stream;
};

// `<<<...>>>` pushes before the arguments are evaluated and the stub pops, so a launch inside
// an argument expression nests.
thread_local std::vector<LaunchConfiguration> t_configurations;

// Read once per launch, after validation. Relaxed order is enough because the flag publishes no
// other data.
std::atomic<bool> g_execute_kernels{true};

// `records` is touched only with `mutex` held; `enabled` is atomic so that a launch can test it
// without taking the lock.
struct LaunchLog {
  std::atomic<bool> enabled{false};
  std::mutex mutex;
  std::vector<emucuda::LaunchRecord> records;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
LaunchLog& launch_log() {
  static LaunchLog log;
  return log;
}

void record_launch(const emucuda::ptx::Function& function, dim3 grid, dim3 block, size_t shared_mem, void** args) {
  LaunchLog& log = launch_log();
  if (!log.enabled.load(std::memory_order_relaxed)) {
    return;
  }
  // The parameter buffer starts zeroed, so gaps between parameters stay 0: with 4 bytes at offset
  // 0 and 8 bytes at offset 8, bytes 4 to 7 are 0.
  emucuda::LaunchRecord record{function.name, grid, block, shared_mem,
                               std::vector<unsigned char>(function.param_bytes)};
  for (size_t i = 0; i < function.params.size(); ++i) {
    std::memcpy(record.params.data() + function.params[i].offset, args[i], function.params[i].size);
  }
  // The record is built before locking, so concurrent launches wait only for the append.
  std::lock_guard<std::mutex> lock(log.mutex);
  log.records.push_back(std::move(record));
}

// EMUCUDA_REFUSE_LAUNCHES: a launch that fails for real, for tests of what a failure leaves behind.
bool refused_by_environment(const emucuda::ptx::Function& function) {
  // Read at each launch and matched as a substring of the function's name; unset or empty refuses
  // nothing.
  const char* text = std::getenv("EMUCUDA_REFUSE_LAUNCHES");
  return text != nullptr && *text != '\0' && function.name.find(text) != std::string::npos;
}

bool within(unsigned int value, int32_t limit) { return value >= 1 && value <= static_cast<uint32_t>(limit); }

cudaError_t check_configuration(const DeviceLimits& limits, dim3 grid, dim3 block) {
  // Widened to 64 bits before multiplying: 65536 * 65536 * 1 would wrap to 0 in 32 bits and pass
  // the thread limit.
  uint64_t threads = uint64_t{block.x} * block.y * block.z;
  bool block_ok = within(block.x, limits.block_dim_x) && within(block.y, limits.block_dim_y) &&
                  within(block.z, limits.block_dim_z) && threads <= static_cast<uint64_t>(limits.threads_per_block);
  bool grid_ok = within(grid.x, limits.grid_dim_x) && within(grid.y, limits.grid_dim_y) &&
                 within(grid.z, limits.grid_dim_z);
  return block_ok && grid_ok ? cudaSuccess : cudaErrorInvalidConfiguration;
}

// Validated as the runtime does: the device, the kernel, the configuration, the dynamic shared
// memory against the kernel's attribute and the device, the kernel image for the device.
cudaError_t launch(const void* func, dim3 grid, dim3 block, void** args, size_t shared_mem, cudaStream_t) {
  DeviceLimits limits{};
  FunctionInfo info{};
  // `status` keeps the first failure and each later step runs only while it is cudaSuccess, so the
  // order of the checks decides which error the caller sees, and `function` is dereferenced only
  // once load_kernel has set it.
  cudaError_t status = emucuda::detail::find_kernel(func, &limits, &info);
  if (status == cudaSuccess) {
    status = check_configuration(limits, grid, block);
  }
  if (status == cudaSuccess && shared_mem > emucuda::detail::dynamic_smem_limit(limits, info)) {
    status = cudaErrorInvalidValue;
  }
  const emucuda::ptx::Function* function = nullptr;
  if (status == cudaSuccess) {
    // Major 7, minor 5 becomes 75, the scale in which image targets are given.
    status = emucuda::detail::load_kernel(func, limits.major * 10 + limits.minor, &function);
  }
  // Static and dynamic shared memory share one block's limit: 16 KiB static plus 40 KiB dynamic
  // fails against 48 KiB. The static part is known only from the decoded function.
  if (status == cudaSuccess &&
      function->static_shared_bytes + shared_mem > static_cast<size_t>(limits.smem_per_block_optin)) {
    status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess &&
      uint64_t{block.x} * block.y * block.z >
          static_cast<uint64_t>(emucuda::detail::max_threads_for_registers(
              limits, static_cast<int32_t>(function->max_registers)))) {
    status = cudaErrorLaunchOutOfResources;
  }
  // Comes after the real checks, so their errors take precedence, and before recording, so a
  // refused launch leaves no record.
  if (status == cudaSuccess && refused_by_environment(*function)) {
    status = cudaErrorLaunchOutOfResources;
  }
  if (status != cudaSuccess) {
    return status;
  }
  // Recorded before execution, so the log also holds launches made with execution off and those
  // that the executor fails.
  record_launch(*function, grid, block, shared_mem, args);
  if (!g_execute_kernels.load(std::memory_order_relaxed)) {
    return cudaSuccess;
  }
  return emucuda::ptx::execute(*function, {grid, block, shared_mem, limits.multiprocessor_count}, args);
}

}  // namespace

namespace emucuda {

void set_kernel_execution(bool enabled) { g_execute_kernels.store(enabled, std::memory_order_relaxed); }

// Switching either way empties the log, so call take_launches before turning recording off.
void record_launches(bool enabled) {
  LaunchLog& log = launch_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.enabled.store(enabled, std::memory_order_relaxed);
  log.records.clear();
}

// Leaves the log empty and recording as it was.
std::vector<LaunchRecord> take_launches() {
  LaunchLog& log = launch_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  return std::exchange(log.records, {});
}

}  // namespace emucuda

extern "C" {

// nvcc's generated code calls the stub only when this returns 0.
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st* stream) {
  t_configurations.push_back(LaunchConfiguration{gridDim, blockDim, sharedMem, stream});
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
  if (t_configurations.empty()) {
    return record(cudaErrorMissingConfiguration);
  }
  // A reference into the vector: the fields must be copied out before pop_back destroys the
  // element.
  const LaunchConfiguration& config = t_configurations.back();
  *gridDim = config.grid;
  *blockDim = config.block;
  *sharedMem = config.shared_mem;
  *static_cast<cudaStream_t*>(stream) = config.stream;
  t_configurations.pop_back();
  return cudaSuccess;
}

// The kernel handle is the host stub address itself.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* func) {
  *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(func));
  // Nothing is looked up here, so an unknown stub is reported only at launch.
  return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                               cudaStream_t stream) {
  return record(launch(kernel, gridDim, blockDim, args, sharedMem, stream));
}

// Takes its configuration from the arguments and leaves the pushed ones alone.
cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  return record(launch(func, gridDim, blockDim, args, sharedMem, stream));
}

}  // extern "C"
