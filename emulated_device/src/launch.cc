// Kernel launches: nvcc's launch hooks, cudaLaunchKernel, and the run of a
// kernel's host implementation block by block.
#include <cuda_runtime_api.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host_kernels.h"
#include "nvcc_abi.h"
#include "runtime_state.h"

namespace {

using emucuda::detail::DeviceLimits;
using emucuda::detail::FunctionInfo;
using emucuda::detail::record;

struct LaunchConfiguration {
  dim3 grid;
  dim3 block;
  size_t shared_mem;
  cudaStream_t stream;
};

// `<<<...>>>` pushes before the arguments are evaluated and the stub pops, so a launch inside
// an argument expression nests.
thread_local std::vector<LaunchConfiguration> t_configurations;

std::atomic<bool> g_execute_kernels{true};

bool within(unsigned int value, int32_t limit) { return value >= 1 && value <= static_cast<uint32_t>(limit); }

cudaError_t check_configuration(const DeviceLimits& limits, dim3 grid, dim3 block) {
  uint64_t threads = uint64_t{block.x} * block.y * block.z;
  bool block_ok = within(block.x, limits.block_dim_x) && within(block.y, limits.block_dim_y) &&
                  within(block.z, limits.block_dim_z) && threads <= static_cast<uint64_t>(limits.threads_per_block);
  bool grid_ok = within(grid.x, limits.grid_dim_x) && within(grid.y, limits.grid_dim_y) &&
                 within(grid.z, limits.grid_dim_z);
  return block_ok && grid_ok ? cudaSuccess : cudaErrorInvalidConfiguration;
}

void report_missing_host_kernel(const FunctionInfo& info) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.device_name.c_str(), nullptr, nullptr, &status);
  std::fprintf(stderr, "emucuda: kernel %s has no host implementation registered; launch refused\n",
               status == 0 ? demangled : info.device_name.c_str());
  std::free(demangled);
}

// Shared memory is handed out in chunks of this alignment.
struct alignas(128) SmemChunk {
  unsigned char bytes[128];
};

void run_blocks(const emucuda::detail::HostKernelEntry& entry, dim3 grid, dim3 block, void** args,
                size_t shared_mem, cudaStream_t stream) {
  std::vector<SmemChunk> smem((shared_mem + sizeof(SmemChunk) - 1) / sizeof(SmemChunk));
  emucuda::BlockContext ctx{grid, block, uint3{}, smem.empty() ? nullptr : smem.data(), shared_mem, stream, args};
  for (ctx.block_idx.z = 0; ctx.block_idx.z < grid.z; ++ctx.block_idx.z) {
    for (ctx.block_idx.y = 0; ctx.block_idx.y < grid.y; ++ctx.block_idx.y) {
      for (ctx.block_idx.x = 0; ctx.block_idx.x < grid.x; ++ctx.block_idx.x) {
        // Real shared memory starts undefined; zero keeps every block's start alike.
        std::fill(smem.begin(), smem.end(), SmemChunk{});
        entry.invoker(entry.impl, ctx);
      }
    }
  }
}

// Validated as the runtime does: the device, the kernel, the configuration, the dynamic shared
// memory against the kernel's attribute, the registers.
cudaError_t launch(const void* func, dim3 grid, dim3 block, void** args, size_t shared_mem, cudaStream_t stream) {
  DeviceLimits limits{};
  FunctionInfo info{};
  cudaError_t status = emucuda::detail::find_kernel(func, &limits, &info);
  if (status == cudaSuccess) {
    status = check_configuration(limits, grid, block);
  }
  if (status == cudaSuccess && shared_mem > emucuda::detail::dynamic_smem_limit(limits, info)) {
    status = cudaErrorInvalidValue;
  }
  if (status != cudaSuccess) {
    return status;
  }
  emucuda::detail::HostKernelEntry entry{};
  bool implemented = emucuda::detail::find_host_kernel(func, &entry);
  if (block.x * block.y * block.z >
      static_cast<uint32_t>(emucuda::detail::max_threads_for_registers(limits, entry.registers_per_thread))) {
    return cudaErrorLaunchOutOfResources;
  }
  if (!implemented) {
    report_missing_host_kernel(info);
    return cudaErrorInvalidDeviceFunction;
  }
  if (g_execute_kernels.load(std::memory_order_relaxed)) {
    run_blocks(entry, grid, block, args, shared_mem, stream);
  }
  return cudaSuccess;
}

}  // namespace

namespace emucuda {

void set_kernel_execution(bool enabled) { g_execute_kernels.store(enabled, std::memory_order_relaxed); }

}  // namespace emucuda

extern "C" {

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st* stream) {
  t_configurations.push_back(LaunchConfiguration{gridDim, blockDim, sharedMem, stream});
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
  if (t_configurations.empty()) {
    return record(cudaErrorMissingConfiguration);
  }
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
  return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                               cudaStream_t stream) {
  return record(launch(kernel, gridDim, blockDim, args, sharedMem, stream));
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  return record(launch(func, gridDim, blockDim, args, sharedMem, stream));
}

}  // extern "C"
