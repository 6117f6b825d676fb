// CUDA runtime entry points: memory and streams. Device memory is host memory, and every
// stream is the same in-order queue that runs work as it is submitted, so asynchronous calls
// have finished when they return.
#include <cuda_runtime_api.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "runtime_state.h"

namespace {

using emucuda::detail::record;

// cudaMalloc's documented alignment.
constexpr size_t kAllocationAlignment = 256;

// Carries no state: a stream's handle is the address of its token, which differs for each live
// stream.
struct StreamToken {};

// Live allocations and streams, so a bad free or destroy is an error rather than a crash.
template <typename Handle>
struct HandleSet {
  std::mutex mutex;
  std::unordered_set<Handle> live;

  void add(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex);
    live.insert(handle);
  }
  // Tests and erases under one lock, so when two threads release the same handle just one gets
  // true and goes on to free it.
  bool remove(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex);
    return live.erase(handle) == 1;
  }
};

HandleSet<void*>& allocations() {
  static HandleSet<void*> set;
  return set;
}

HandleSet<cudaStream_t>& streams() {
  static HandleSet<cudaStream_t> set;
  return set;
}

// Only the status matters here; the limits are discarded.
cudaError_t require_device() {
  emucuda::detail::DeviceLimits limits{};
  return emucuda::detail::current_device_limits(&limits);
}

cudaError_t fill(void* dst, int value, size_t count) {
  cudaError_t status = require_device();
  // A zero count succeeds before the pointer is looked at, so a null destination is accepted with
  // it.
  if (status != cudaSuccess || count == 0) {
    return status;
  }
  if (dst == nullptr) {
    return cudaErrorInvalidValue;
  }
  // memset stores the low byte of the value: 0x1FF fills with 0xFF.
  std::memset(dst, value, count);
  return cudaSuccess;
}

cudaError_t copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  cudaError_t status = require_device();
  if (status != cudaSuccess) {
    return status;
  }
  // The kinds are consecutive, so two comparisons cover them. This comes before the zero count
  // test, so a bad kind fails even when there is nothing to copy.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
    return cudaErrorInvalidMemcpyDirection;
  }
  if (count == 0) {
    return cudaSuccess;
  }
  if (dst == nullptr || src == nullptr) {
    return cudaErrorInvalidValue;
  }
  // Source and destination may overlap, which memcpy would not allow. The kind plays no further
  // part, as both sides are host memory.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (devPtr == nullptr) {
    return record(cudaErrorInvalidValue);
  }
  cudaError_t status = require_device();
  if (status != cudaSuccess) {
    return record(status);
  }
  *devPtr = nullptr;
  // A zero size succeeds and leaves the caller a null pointer, which cudaFree accepts.
  if (size == 0) {
    return cudaSuccess;
  }
  // aligned_alloc is given a multiple of the alignment: 300 becomes 555 / 256 * 256 = 512.
  size_t rounded = (size + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
  // A size near the top of size_t wraps in the rounding and comes out smaller than requested;
  // without this test a tiny block would be returned for a huge request.
  void* memory = rounded < size ? nullptr : std::aligned_alloc(kAllocationAlignment, rounded);
  if (memory == nullptr) {
    return record(cudaErrorMemoryAllocation);
  }
  allocations().add(memory);
  *devPtr = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  cudaError_t status = require_device();
  // Freeing null does nothing and returns the device status.
  if (status != cudaSuccess || devPtr == nullptr) {
    return record(status);
  }
  // Removed before the memory is released: afterwards another thread's cudaMalloc could receive
  // and add the same address, and this call would erase its entry. Only start addresses are in the
  // set, so a pointer into the middle of a block is refused.
  if (!allocations().remove(devPtr)) {
    return record(cudaErrorInvalidValue);
  }
  std::free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) { return record(fill(devPtr, value, count)); }

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t) {
  return record(fill(devPtr, value, count));
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return record(copy(dst, src, count, kind));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind, cudaStream_t) {
  return record(copy(dst, src, count, kind));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  // Any bit other than cudaStreamNonBlocking is refused; the accepted flags make no difference to
  // the stream.
  if (pStream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) {
    return record(cudaErrorInvalidValue);
  }
  cudaError_t status = require_device();
  if (status != cudaSuccess) {
    return record(status);
  }
  *pStream = reinterpret_cast<cudaStream_t>(new StreamToken);
  streams().add(*pStream);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return cudaStreamCreateWithFlags(pStream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  cudaError_t status = require_device();
  if (status != cudaSuccess) {
    return record(status);
  }
  // Handles not made by cudaStreamCreateWithFlags, such as the null default stream, are not in the
  // set and fail here before reaching delete.
  if (!streams().remove(stream)) {
    return record(cudaErrorInvalidResourceHandle);
  }
  // Cast back to the type it was allocated as, which delete requires.
  delete reinterpret_cast<StreamToken*>(stream);
  return cudaSuccess;
}

// Work on any stream has already run, so waiting and querying only need a device.
cudaError_t cudaStreamSynchronize(cudaStream_t) { return record(require_device()); }

cudaError_t cudaStreamQuery(cudaStream_t) { return record(require_device()); }

cudaError_t cudaDeviceSynchronize(void) { return record(require_device()); }

}  // extern "C"
