#pragma once

// Occupancy of a mixed-precision GEMM kernel: how many of its thread blocks one
// multiprocessor of the current device holds at once. The configuration choice weighs the
// candidate tiles and stage counts by this number, so a kernel that cannot run on the
// device must report 0 rather than fail.

#include <cuda_runtime_api.h>

#include <cstddef>

#include "cutlass/device_kernel.h"
#include "utils/cuda_utils.h"

namespace kalzen {

/// Shared memory above this needs the kernel's dynamic shared-memory limit raised first.
constexpr size_t kDefaultMaxDynamicSmemBytes = 48 * 1024;

/// Thread blocks of `GemmKernel`, launched through cutlass::Kernel2 with its thread count and
/// its shared storage as dynamic shared memory, resident on one multiprocessor of the current
/// device.
///
/// The raised shared-memory limit stays with the kernel for the process; launches of the
/// same kernel rely on it as well.
template <typename GemmKernel>
int compute_occupancy_for_kernel() {
  constexpr size_t smem_size = sizeof(typename GemmKernel::SharedStorage);
  const void* const kernel = reinterpret_cast<const void*>(cutlass::Kernel2<GemmKernel>);
  int max_active_blocks = -1;

  if (smem_size > kDefaultMaxDynamicSmemBytes) {
    const cudaError_t status =
        cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem_size));
    if (status == cudaErrorInvalidValue) {
      // One block may not have that much shared memory on this device. Cleared, so the
      // refusal does not surface as the error of some later call.
      (void)cudaGetLastError();
      return 0;
    }
    KZ_CUDA_CHECK_AND_CLEAR(status);
  }
  const cudaError_t status = cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
      &max_active_blocks, kernel, GemmKernel::kThreadCount, smem_size, cudaOccupancyDefault);
  KZ_CUDA_CHECK_AND_CLEAR(status);
  return max_active_blocks;
}

}  // namespace kalzen
