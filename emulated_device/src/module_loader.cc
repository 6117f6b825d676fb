// The function a launch runs: the image of the kernel's module that the device takes, decoded
// on first use.
#include "module_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace emucuda::detail {
namespace {

// The file the module was loaded from, for messages.
const char* file_of(const RegisteredModule& module) {
  Dl_info info{};
  return dladdr(module.wrapper, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
}

void report(const KernelBinding& binding, const FatbinImage& image, const std::string& why) {
  std::fprintf(stderr, "emucuda: the compute_%d PTX of the module of %s (%s) %s\n", static_cast<int>(image.arch),
               binding.device_name.c_str(), file_of(*binding.module), why.c_str());
}

// Variables nvcc registered for the module live in their host shadows; a shadow smaller than
// the PTX declares is not used, since the kernel would write past it.
ptx::VariableResolver resolver_of(const RegisteredModule& module) {
  return [&module](std::string_view name, uint64_t size) -> void* {
    auto it = module.variables.find(std::string(name));
    return it != module.variables.end() && it->second.size >= size ? it->second.address : nullptr;
  };
}

// Runs once per image; `binding` names the kernel whose launch came first, for messages.
void decode(const KernelBinding& binding, const FatbinImage& image, DecodedImage* decoded) {
  if (image.compressed) {
    report(binding, image, "is compressed; the emulated device reads only uncompressed PTX (nvcc --no-compress)");
    decoded->status = cudaErrorInvalidKernelImage;
    return;
  }
  std::string error;
  decoded->module = ptx::parse_module(image.payload, &error, resolver_of(*binding.module));
  if (decoded->module == nullptr) {
    report(binding, image, "does not parse: " + error);
    decoded->status = cudaErrorInvalidPtx;
  }
}

}  // namespace

cudaError_t load_kernel(const void* host_stub, int32_t cc, const ptx::Function** function,
                        const ptx::Module** module) {
  KernelBinding binding;
  if (!find_kernel_binding(host_stub, &binding)) {
    return cudaErrorInvalidDeviceFunction;
  }
  int32_t chosen = choose_image(binding.module->images, cc);
  if (chosen < 0) {
    return cudaErrorNoKernelImageForDevice;
  }
  DecodedImage& decoded = binding.module->decoded[chosen];
  std::call_once(decoded.once, decode, binding, binding.module->images[chosen], &decoded);
  if (decoded.status != cudaSuccess) {
    return decoded.status;
  }
  auto it = decoded.module->functions.find(binding.device_name);
  if (it == decoded.module->functions.end() || !it->second->is_entry) {
    return cudaErrorInvalidDeviceFunction;
  }
  *function = it->second.get();
  if (module != nullptr) {
    *module = decoded.module.get();
  }
  return cudaSuccess;
}

}  // namespace emucuda::detail
