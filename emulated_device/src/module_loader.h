// The device code nvcc registers, unit by unit: each unit's module (its fat binary's PTX
// images, its kernels and its variables' host shadows), and the decoded function a launch runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <driver_types.h>

#include "fatbin.h"
#include "ptx/module.h"

namespace emucuda::detail {

// The decoded form of a module's image, made on first use, once per process.
struct DecodedImage {
  std::once_flag once;
  cudaError_t status = cudaSuccess;
  std::unique_ptr<ptx::Module> module;
};

struct HostVariable {
  void* address;
  uint64_t size;
  // Set by the first of the module's images decoded, which gives the shadow its initial image.
  bool has_image = false;
};

// A unit's registration: what __cudaRegisterFatBinary returns a handle to.
struct RegisteredModule {
  // The handle nvcc's code keeps and passes back: a pointer to this field, which points to
  // the module itself.
  void* handle = nullptr;
  const void* wrapper = nullptr;  // nvcc's wrapper of the unit's fat binary
  std::vector<FatbinImage> images;
  std::unique_ptr<DecodedImage[]> decoded;  // one per image
  // Filled while the unit registers, unchanged once __cudaRegisterFatBinaryEnd has published
  // its kernels.
  std::unordered_map<std::string, HostVariable> variables;
  std::vector<std::pair<const void*, std::string>> kernels;  // host stub, mangled device name
  // Held while any image is decoded with the module's variables, whose shadows they share.
  std::mutex decode_mutex;
};

// A stand-in image (emucuda/standin.h): PTX for devices from compute capability `image.arch` up
// to the oldest toolkit target, decoded on first use, once per process. Its variables live in
// the host shadows of the module whose kernel first runs from it (the module of the unit it
// was built from, when that unit launches its own kernels).
struct StandinImage {
  FatbinImage image;
  DecodedImage decoded;
};

struct KernelBinding {
  RegisteredModule* module = nullptr;
  std::string device_name;
};

// The module and mangled name nvcc registered `host_stub` under; false for an unknown stub.
bool find_kernel_binding(const void* host_stub, KernelBinding* binding);

// The stand-in image holding kernel `device_name` that a device of compute capability `cc`
// runs, or null: one only below the oldest toolkit target, the newest not above the device.
StandinImage* find_standin(const std::string& device_name, int32_t cc);

// The decoded function a launch of `host_stub` runs on a device of compute capability `cc`
// (major*10+minor), and, if `module` is not null, the decoded image it belongs to: a stand-in
// image holding the kernel, else the module's image the driver would choose. Fails with
// cudaErrorInvalidDeviceFunction for an unknown stub or a kernel the image lacks,
// cudaErrorNoKernelImageForDevice, cudaErrorInvalidPtx for PTX that does not parse and
// cudaErrorInvalidKernelImage for compressed PTX (both said once, on stderr).
cudaError_t load_kernel(const void* host_stub, int32_t cc, const ptx::Function** function,
                        const ptx::Module** module = nullptr);

}  // namespace emucuda::detail
