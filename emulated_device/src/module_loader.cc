// The function a launch runs: a stand-in image holding the kernel or the image of the kernel's
// module that the device takes, decoded on first use.
#include "module_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace emucuda::detail {
namespace {

// The file an image was loaded from, for messages.
const char* file_of(const FatbinImage& image) {
  Dl_info info{};
  return dladdr(image.payload.data(), &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
}

void report(const KernelBinding& binding, const FatbinImage& image, bool standin, const std::string& why) {
  std::fprintf(stderr, "emucuda: the %s_%d%s PTX of the module of %s (%s) %s\n", standin ? "sm" : "compute",
               static_cast<int>(image.arch), standin ? " stand-in" : "", binding.device_name.c_str(), file_of(image),
               why.c_str());
}

// Variables nvcc registered for the module live in their host shadows; a shadow smaller than
// the PTX declares is not used, since the kernel would write past it. Called with the module's
// decode_mutex held.
ptx::VariableResolver resolver_of(RegisteredModule& module) {
  return [&module](std::string_view name, uint64_t size) {
    auto it = module.variables.find(std::string(name));
    if (it == module.variables.end() || it->second.size < size) {
      return ptx::VariableHome{};
    }
    ptx::VariableHome const home{it->second.address, !it->second.has_image};
    it->second.has_image = true;
    return home;
  };
}

// Runs once per image; `binding` names the kernel whose launch came first, for messages, and
// the module whose variables the image uses.
void decode(const KernelBinding& binding, const FatbinImage& image, bool standin, DecodedImage* decoded) {
  if (image.compressed) {
    report(binding, image, standin,
           "is compressed; the emulated device reads only uncompressed PTX (nvcc --no-compress)");
    decoded->status = cudaErrorInvalidKernelImage;
    return;
  }
  std::string error;
  {
    std::lock_guard<std::mutex> lock(binding.module->decode_mutex);
    decoded->module = ptx::parse_module(image.payload, &error, resolver_of(*binding.module));
  }
  if (decoded->module == nullptr) {
    report(binding, image, standin, "does not parse: " + error);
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
  const FatbinImage* image = nullptr;
  DecodedImage* decoded = nullptr;
  StandinImage* standin = find_standin(binding.device_name, cc);
  if (standin != nullptr) {
    image = &standin->image;
    decoded = &standin->decoded;
  } else {
    int32_t const chosen = choose_image(binding.module->images, cc);
    if (chosen < 0) {
      return cudaErrorNoKernelImageForDevice;
    }
    image = &binding.module->images[chosen];
    decoded = &binding.module->decoded[chosen];
  }
  std::call_once(decoded->once, decode, binding, *image, standin != nullptr, decoded);
  if (decoded->status != cudaSuccess) {
    return decoded->status;
  }
  auto it = decoded->module->functions.find(binding.device_name);
  if (it == decoded->module->functions.end() || !it->second->is_entry) {
    return cudaErrorInvalidDeviceFunction;
  }
  *function = it->second.get();
  if (module != nullptr) {
    *module = decoded->module.get();
  }
  return cudaSuccess;
}

}  // namespace emucuda::detail
