/*
 * Keeps a process-wide table from a kernel's address to its host implementation, the invoker that
 * calls it and its register count. Registrars fill the table and look-ups copy an entry out, both
 * under one mutex, so callers hold no reference into the map. The first registration of a kernel
 * wins.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "host_kernels.h"

namespace emucuda {
namespace detail {
namespace {

// Above this nvcc cannot allocate registers to a thread.
constexpr int32_t kMaxRegistersPerThread = 255;

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, HostKernelEntry> kernels;
};

// Registrars run during static initialisation of other units: build on first use.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Undoes the cast made in KernelRegistrar's constructor, so the function is called through its own
// type.
void invoke_raw(ErasedImpl impl, const BlockContext& ctx) { reinterpret_cast<HostKernel>(impl)(ctx); }

}  // namespace

bool find_host_kernel(const void* kernel, HostKernelEntry* entry) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.kernels.find(kernel);
  if (it == reg.kernels.end()) {
    return false;
  }
  *entry = it->second;
  return true;
}

int32_t registers_per_thread(const void* kernel) {
  // A result of 0 therefore means either an unknown kernel or one registered with 0.
  HostKernelEntry entry{};
  return find_host_kernel(kernel, &entry) ? entry.registers_per_thread : 0;
}

}  // namespace detail

void register_host_kernel(const void* kernel, detail::Invoker invoker, detail::ErasedImpl impl,
                          int32_t registers_per_thread) {
  // Checked before the lock and the insertion: 255 passes, 256 ends the process.
  if (registers_per_thread < 0 || registers_per_thread > detail::kMaxRegistersPerThread) {
    std::fprintf(stderr, "emucuda: kernel %p registered with %d registers per thread; 0 to 255 allowed\n",
                 kernel, static_cast<int>(registers_per_thread));
    std::abort();
  }
  detail::Registry& reg = detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // emplace leaves an existing entry untouched, so a duplicate changes nothing and is only
  // reported.
  bool inserted = reg.kernels.emplace(kernel, detail::HostKernelEntry{invoker, impl, registers_per_thread}).second;
  if (!inserted) {
    std::fprintf(stderr, "emucuda: kernel %p already has a host implementation; keeping the first\n", kernel);
  }
}

KernelRegistrar::KernelRegistrar(const void* kernel, HostKernel impl, int32_t registers_per_thread) {
  register_host_kernel(kernel, &detail::invoke_raw, reinterpret_cast<detail::ErasedImpl>(impl),
                       registers_per_thread);
}

}  // namespace emucuda
