// Runs a decoded kernel over a launch's grid.
#pragma once

#include <cstddef>
#include <cstdint>

#include <driver_types.h>
#include <vector_types.h>

#include "ptx/module.h"

namespace emucuda::ptx {

struct LaunchGeometry {
  dim3 grid;
  dim3 block;
  size_t dynamic_shared_bytes;
  int32_t multiprocessor_count;
};

// Runs every block of the grid (blockIdx.x fastest, then y, then z; independent blocks may run
// on several host threads, each block starting only after every block before it in that order
// has started). `args[i]` points at parameter i as the launch received it. Returns the first
// fault's status, after one stderr line naming kernel, block, thread and instruction.
cudaError_t execute(const Function& function, const LaunchGeometry& geometry, void** args);

}  // namespace emucuda::ptx
