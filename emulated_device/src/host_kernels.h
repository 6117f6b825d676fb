// Lookup side of the kernel registry, for the launch and the occupancy calculation.
#pragma once

#include <cstdint>

#include "emucuda/kernel_registry.h"

namespace emucuda::detail {

struct HostKernelEntry {
  Invoker invoker;
  ErasedImpl impl;
  int32_t registers_per_thread;
};

// False when no host implementation was registered for `kernel`.
bool find_host_kernel(const void* kernel, HostKernelEntry* entry);

// The registered figure, 0 for a kernel without one.
int32_t registers_per_thread(const void* kernel);

}  // namespace emucuda::detail
