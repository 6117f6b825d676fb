// Test control of the emulated CUDA device.
//
// The device is chosen by environment variables, read afresh on every runtime call:
//   EMUCUDA_ARCH          compute capability as major*10+minor (70 72 75 80 86 87 89 90),
//                         or "none" for a machine without a GPU; default 80. Any other value
//                         is reported once on stderr and also emulates no device.
//   EMUCUDA_SM_COUNT      multiprocessors per device, 1..1024; default 108.
//   EMUCUDA_DEVICE_COUNT  number of identical devices, 0..64; default 1.
//   EMUCUDA_REFUSE_LAUNCHES  a part of a kernel's mangled name: every launch of such a kernel
//                         that passes the runtime's checks is refused as a GPU refuses one it
//                         lacks the resources for (cudaErrorLaunchOutOfResources, recorded as
//                         the thread's last error, nothing run). Unset or empty: none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <vector_types.h>

namespace emucuda {

// Clears the calling thread's last error and current device (back to 0), restores every
// kernel's maximum dynamic shared memory to the 48 KiB default, turns execution on and
// launch records off, and lets a malformed setting be reported again.
void reset();

// With execution off, launches are validated in full (the kernel's PTX loaded and decoded) but
// not run: what remains of a launch is its host-side cost. Process-wide; on by default and after reset().
void set_kernel_execution(bool enabled);

// A launch that passed every check, whether or not it ran.
struct LaunchRecord {
  std::string kernel;  // the mangled name nvcc registered
  dim3 grid;
  dim3 block;
  size_t dynamic_smem;
  std::vector<unsigned char> params;  // the parameter block, laid out as the kernel's PTX declares it
};

// Keeps a record of every launch from now on (process-wide); off by default and after reset().
void record_launches(bool enabled);
// The records kept since the last call, oldest first.
std::vector<LaunchRecord> take_launches();

}  // namespace emucuda
