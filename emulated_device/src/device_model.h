// The emulated GPU: per-generation limits and the environment that selects them.
#pragma once

#include <cstdint>

#include <driver_types.h>

namespace emucuda::detail {

// Every kernel may use this much dynamic shared memory until cudaFuncSetAttribute raises it.
inline constexpr int32_t kDefaultMaxDynamicSmem = 48 * 1024;

// What one device of the selected generation reports; all devices of a run are alike.
struct DeviceLimits {
  int32_t major;
  int32_t minor;
  int32_t multiprocessor_count;
  int32_t smem_per_sm;
  int32_t smem_per_block;
  int32_t smem_per_block_optin;
  int32_t reserved_smem_per_block;
  int32_t smem_granularity;
  int32_t threads_per_sm;
  int32_t blocks_per_sm;
  int32_t regs_per_sm;
  int32_t regs_per_block;
  int32_t threads_per_block;
  int32_t block_dim_x;
  int32_t block_dim_y;
  int32_t block_dim_z;
  int32_t grid_dim_x;
  int32_t grid_dim_y;
  int32_t grid_dim_z;
  int32_t warp_size;
};

struct DeviceModel {
  int32_t device_count;  // 0: no usable device
  DeviceLimits limits;
};

// Reads EMUCUDA_ARCH, EMUCUDA_SM_COUNT and EMUCUDA_DEVICE_COUNT afresh on every call, so a
// test can switch generations in-process.
DeviceModel read_device_model();

// Forgets which malformed setting was last reported, so the next one is reported again.
void reset_device_model_warnings();

// The value of a device attribute; false for an attribute the model does not know.
bool device_attribute(const DeviceLimits& limits, cudaDeviceAttr attr, int32_t* value);

// Largest block the register file admits for a kernel (0 registers: no register limit).
int32_t max_threads_for_registers(const DeviceLimits& limits, int32_t registers_per_thread);

// Resident blocks per multiprocessor for a block of `block_threads` threads with
// `dynamic_smem` bytes of dynamic shared memory, at most the opt-in limit (0 registers: not
// limiting).
int32_t resident_blocks(const DeviceLimits& limits, int32_t block_threads, int64_t dynamic_smem,
                        int32_t registers_per_thread);

}  // namespace emucuda::detail
