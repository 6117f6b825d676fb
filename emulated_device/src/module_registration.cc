// nvcc's device-code registration hooks, which every unit with device code calls from its
// static initialisers: the unit's module, its kernels and its variables; and the stand-in
// images the build registers the same way.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <emucuda/standin.h>

#include "module_loader.h"
#include "nvcc_abi.h"
#include "runtime_state.h"

namespace emucuda::detail {
namespace {

struct Registry {
  std::mutex mutex;
  // Kept to the end of the process: a launch on another thread may still run a decoded
  // function of a module whose unit has gone.
  std::vector<std::unique_ptr<RegisteredModule>> modules;
  std::unordered_map<const void*, KernelBinding> kernels;
};

// Units register during static initialisation: build on first use.
Registry& registry() {
  static Registry instance;
  return instance;
}

RegisteredModule* module_of(void** handle) { return static_cast<RegisteredModule*>(*handle); }

// A unit whose device code cannot be read keeps its kernels, which then have no image.
void read_images(RegisteredModule* module) {
  std::string_view fatbin;
  size_t size = 0;
  std::string error;
  if (!fatbin_of_wrapper(module->wrapper, &fatbin, &error) || !read_fatbin(fatbin, &module->images, &size, &error)) {
    std::fprintf(stderr, "emucuda: the device code registered from %p cannot be read: %s\n", module->wrapper,
                 error.c_str());
    module->images.clear();
  }
  module->decoded = std::make_unique<DecodedImage[]>(module->images.size());
}

struct StandinRegistry {
  std::mutex mutex;
  std::deque<StandinImage> images;  // in the order registered; addresses stay put
  size_t indexed = 0;               // images[0, indexed) are in by_kernel
  std::unordered_map<std::string_view, std::vector<StandinImage*>> by_kernel;
};

StandinRegistry& standins() {
  static StandinRegistry instance;
  return instance;
}

// The kernels a PTX text defines, by its `.entry` directives, read without decoding the text.
std::vector<std::string_view> entry_names(std::string_view ptx) {
  constexpr std::string_view kEntry = ".entry";
  std::vector<std::string_view> names;
  for (size_t at = ptx.find(kEntry); at != std::string_view::npos; at = ptx.find(kEntry, at + kEntry.size())) {
    size_t const begin = ptx.find_first_not_of(" \t", at + kEntry.size());
    size_t const end = ptx.find_first_of("( \t\n", begin);
    bool const directive = (at == 0 || std::string_view(" \t\n").find(ptx[at - 1]) != std::string_view::npos) &&
                           begin != at + kEntry.size() && end != std::string_view::npos;
    if (directive && end > begin) {
      names.push_back(ptx.substr(begin, end - begin));
    }
  }
  return names;
}

}  // namespace

// Images registered since the last look-up are indexed by their kernels first.
StandinImage* find_standin(const std::string& device_name, int32_t cc) {
  if (cc >= kOldestToolkitTarget) {
    return nullptr;
  }
  StandinRegistry& reg = standins();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (; reg.indexed < reg.images.size(); ++reg.indexed) {
    StandinImage* image = &reg.images[reg.indexed];
    for (std::string_view name : entry_names(image->image.payload)) {
      reg.by_kernel[name].push_back(image);
    }
  }
  auto it = reg.by_kernel.find(device_name);
  if (it == reg.by_kernel.end()) {
    return nullptr;
  }
  StandinImage* chosen = nullptr;
  for (StandinImage* image : it->second) {
    if (image->image.arch <= cc && (chosen == nullptr || image->image.arch > chosen->image.arch)) {
      chosen = image;
    }
  }
  return chosen;
}

bool find_kernel_binding(const void* host_stub, KernelBinding* binding) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.kernels.find(host_stub);
  if (it == reg.kernels.end()) {
    return false;
  }
  *binding = it->second;
  return true;
}

}  // namespace emucuda::detail

// Stand-ins exist for what the toolkit cannot build: a generation it targets is refused.
void emucuda::register_standin_image(int sm, const char* ptx, size_t bytes) {
  if (sm <= 0 || sm >= detail::kOldestToolkitTarget) {
    std::fprintf(stderr, "emucuda: a stand-in image for sm_%d is ignored: the toolkit builds that target\n", sm);
    return;
  }
  std::string_view text(ptx, bytes);
  detail::StandinRegistry& reg = detail::standins();
  std::lock_guard<std::mutex> lock(reg.mutex);
  detail::StandinImage& image = reg.images.emplace_back();
  image.image = detail::FatbinImage{detail::ImageKind::ptx, sm, false, text.substr(0, text.find('\0'))};
}

using emucuda::detail::KernelBinding;
using emucuda::detail::RegisteredModule;

extern "C" {

void** __cudaRegisterFatBinary(void* fatCubin) {
  auto module = std::make_unique<RegisteredModule>();
  module->handle = module.get();
  module->wrapper = fatCubin;
  emucuda::detail::read_images(module.get());
  void** handle = &module->handle;
  emucuda::detail::Registry& reg = emucuda::detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.modules.push_back(std::move(module));
  return handle;
}

// The unit's kernels become launchable only with all of its registrations made.
void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) {
  RegisteredModule* module = emucuda::detail::module_of(fatCubinHandle);
  emucuda::detail::Registry& reg = emucuda::detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (const auto& [stub, name] : module->kernels) {
    reg.kernels[stub] = KernelBinding{module, name};
  }
}

// At exit, or when a library is unloaded: its stubs' addresses may be reused by another.
void __cudaUnregisterFatBinary(void** fatCubinHandle) {
  RegisteredModule* module = emucuda::detail::module_of(fatCubinHandle);
  emucuda::detail::Registry& reg = emucuda::detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (const auto& kernel : module->kernels) {
    auto it = reg.kernels.find(kernel.first);
    if (it != reg.kernels.end() && it->second.module == module) {
      reg.kernels.erase(it);
    }
  }
}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char*, const char* deviceName, int, uint3*,
                            uint3*, dim3*, dim3*, int*) {
  emucuda::detail::module_of(fatCubinHandle)->kernels.emplace_back(hostFun, deviceName);
  emucuda::detail::add_function(hostFun, deviceName);
}

// Kernels use the host shadow of a module's variable as its storage, so host code and
// device code share it.
void __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char*, const char* deviceName, int, size_t size, int,
                       int) {
  emucuda::detail::module_of(fatCubinHandle)->variables[deviceName] =
      emucuda::detail::HostVariable{hostVar, size};
}

// Only managed variables need module initialisation, and there are none to set up.
char __cudaInitModule(void**) { return 1; }

}  // extern "C"
