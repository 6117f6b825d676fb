// The module loader: the fat binaries nvcc registers, the image a device of each compute
// capability runs, and the kernels and variables bound to a unit's module.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fatbin.h"
#include "module_loader.h"
#include "nvcc_abi.h"

// External linkage keeps the mangled names plain.
__device__ int g_loader_values[3];

__global__ void loader_probe(int* out) { out[threadIdx.x] = g_loader_values[threadIdx.x % 3] + 1; }

template <typename T>
__global__ void loader_scale(T* data, T factor) {
  data[threadIdx.x] *= factor;
}

namespace {

using emucuda::detail::choose_image;
using emucuda::detail::FatbinImage;
using emucuda::detail::find_kernel_binding;
using emucuda::detail::ImageKind;
using emucuda::detail::KernelBinding;
using emucuda::detail::load_kernel;
using emucuda::detail::read_fatbin;
using emucuda::ptx::Function;
using emucuda::ptx::Module;

// A host function nvcc never registered as a kernel.
void not_a_kernel() {}

const void* probe_stub() { return reinterpret_cast<const void*>(&loader_probe); }
const void* scale_stub() { return reinterpret_cast<const void*>(&loader_scale<float>); }

// A fat binary image as the container holds it: kind, target, flags, payload.
struct ImageSpec {
  ImageKind kind;
  uint32_t arch;
  uint64_t flags;
  std::string payload;
};

constexpr uint64_t kPlain = 0x11;  // 64-bit, Linux
constexpr uint64_t kLz4 = 0x2011;
constexpr uint64_t kZstd = 0x8011;

template <typename T>
void put(std::string* bytes, T value) {
  bytes->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The container layout nvcc 13 writes: a 16-byte header, then per image a 64-byte header and
// its payload padded with NULs to 8 bytes.
std::string make_fatbin(const std::vector<ImageSpec>& images) {
  std::string body;
  for (const ImageSpec& image : images) {
    std::string payload = image.payload + std::string(8 - image.payload.size() % 8, '\0');
    put<uint16_t>(&body, static_cast<uint16_t>(image.kind));
    put<uint16_t>(&body, 0x0101);
    put<uint32_t>(&body, 0x40);
    put<uint64_t>(&body, payload.size());
    put<uint32_t>(&body, 0);  // compressed size
    put<uint32_t>(&body, 0);  // options
    put<uint16_t>(&body, 0);  // version minor, major
    put<uint16_t>(&body, 9);
    put<uint32_t>(&body, image.arch);
    put<uint64_t>(&body, 0);  // object name
    put<uint64_t>(&body, image.flags);
    put<uint64_t>(&body, 0);
    put<uint64_t>(&body, 0);  // uncompressed size
    body += payload;
  }
  std::string bytes;
  put<uint32_t>(&bytes, 0xba55ed50u);
  put<uint16_t>(&bytes, 1);
  put<uint16_t>(&bytes, 16);
  put<uint64_t>(&bytes, body.size());
  return bytes + body;
}

std::vector<FatbinImage> ptx_images(const std::vector<int32_t>& archs) {
  std::vector<FatbinImage> images;
  for (int32_t arch : archs) {
    images.push_back(FatbinImage{ImageKind::ptx, arch, false, {}});
  }
  return images;
}

// The target the driver rule picks, or 0 for none.
int32_t chosen_arch(const std::vector<FatbinImage>& images, int32_t cc) {
  int32_t index = choose_image(images, cc);
  return index < 0 ? 0 : images[index].arch;
}

TEST(ImageChoice, NewestTargetNotAboveTheDevice) {
  struct Case {
    std::vector<int32_t> archs;
    int32_t cc;
    int32_t expected;  // 0: no image
  };
  const Case cases[] = {
      // The project's build: 7.5, 8.0 and 9.0 PTX.
      {{75, 80, 90}, 70, 75}, {{75, 80, 90}, 72, 75}, {{75, 80, 90}, 75, 75}, {{75, 80, 90}, 80, 80},
      {{75, 80, 90}, 86, 80}, {{75, 80, 90}, 87, 80}, {{75, 80, 90}, 89, 80}, {{75, 80, 90}, 90, 90},
      // The order in the container does not matter.
      {{90, 75, 80}, 86, 80}, {{90, 80, 75}, 72, 75},
      // Only 7.5 PTX stands in for Volta; a device above every target runs the newest.
      {{80, 90}, 70, 0}, {{80, 90}, 75, 0}, {{80}, 90, 80}, {{75}, 89, 75},
      {{}, 80, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cc " + std::to_string(c.cc) + ", " + std::to_string(c.archs.size()) + " images");
    EXPECT_EQ(chosen_arch(ptx_images(c.archs), c.cc), c.expected);
  }
}

TEST(ImageChoice, MachineCodeNeverRuns) {
  std::vector<FatbinImage> images = ptx_images({75, 90});
  images.push_back(FatbinImage{ImageKind::elf, 80, false, {}});
  EXPECT_EQ(chosen_arch(images, 80), 75);
  EXPECT_EQ(chosen_arch({FatbinImage{ImageKind::elf, 80, false, {}}}, 80), 0);
}

TEST(Fatbin, ReadsEveryImageOfWrittenContainers) {
  const std::vector<ImageSpec> first = {
      {ImageKind::ptx, 75, kPlain, ".version 9.0\n.target sm_75\n"},
      {ImageKind::elf, 86, kPlain, std::string("\x7f" "ELF", 4)},
      {ImageKind::ptx, 80, kLz4, "lz4 bytes"},
      {ImageKind::ptx, 90, kZstd, "zstd bytes"},
  };
  const std::vector<ImageSpec> second = {{ImageKind::ptx, 80, kPlain, ".target sm_80\n"}};
  std::string first_bytes = make_fatbin(first);
  // Containers lie end to end in a linked object's section.
  std::string bytes = first_bytes + make_fatbin(second);

  std::vector<FatbinImage> images;
  size_t size = 0;
  std::string error;
  ASSERT_TRUE(read_fatbin(bytes, &images, &size, &error)) << error;
  EXPECT_EQ(size, first_bytes.size());
  ASSERT_EQ(images.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    EXPECT_EQ(images[i].kind, first[i].kind);
    EXPECT_EQ(images[i].arch, static_cast<int32_t>(first[i].arch));
    EXPECT_EQ(images[i].compressed, first[i].flags != kPlain);
  }
  // PTX text ends at its NUL; other payloads keep their padded size.
  EXPECT_EQ(images[0].payload, first[0].payload);
  EXPECT_EQ(images[1].payload.size(), 8u);

  ASSERT_TRUE(read_fatbin(std::string_view(bytes).substr(size), &images, &size, &error)) << error;
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].payload, ".target sm_80\n");
}

TEST(Fatbin, RefusesBytesThatAreNoContainer) {
  std::string good = make_fatbin({{ImageKind::ptx, 80, kPlain, ".target sm_80\n"}});
  std::string bad_magic = good;
  bad_magic[0] = 'x';
  std::string image_past_end = good;
  image_past_end[16 + 8] = '\x7f';  // payload size far beyond the container
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"header only in part", good.substr(0, 10)},
      {"bad magic", bad_magic},
      {"container cut short", good.substr(0, good.size() - 1)},
      {"image past the end", image_past_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FatbinImage> images;
    size_t size = 0;
    std::string error;
    EXPECT_FALSE(read_fatbin(c.bytes, &images, &size, &error));
    EXPECT_FALSE(error.empty());
  }
}

// The unit's own registration: nvcc's fat binary holds uncompressed PTX for 7.5, 8.0 and 9.0.
TEST(Registration, BindsTheUnitsKernelsToItsPtx) {
  struct Case {
    const void* stub;
    const char* mangled;
  };
  const Case cases[] = {{probe_stub(), "_Z12loader_probePi"}, {scale_stub(), "_Z12loader_scaleIfEvPT_S0_"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mangled);
    KernelBinding binding;
    ASSERT_TRUE(find_kernel_binding(c.stub, &binding));
    EXPECT_EQ(binding.device_name, c.mangled);
    const std::vector<FatbinImage>& images = binding.module->images;
    ASSERT_EQ(images.size(), 3u);
    for (size_t i = 0; i < images.size(); ++i) {
      int32_t const arch = i == 0 ? 75 : i == 1 ? 80 : 90;
      EXPECT_EQ(images[i].kind, ImageKind::ptx);
      EXPECT_EQ(images[i].arch, arch);
      EXPECT_FALSE(images[i].compressed);
      EXPECT_NE(images[i].payload.find(".target sm_" + std::to_string(arch) + "\n"), std::string_view::npos);
      EXPECT_NE(images[i].payload.find(".entry " + std::string(c.mangled)), std::string_view::npos);
      EXPECT_EQ(images[i].payload.find('\0'), std::string_view::npos);
    }
  }
  KernelBinding probe;
  KernelBinding scale;
  ASSERT_TRUE(find_kernel_binding(probe_stub(), &probe));
  ASSERT_TRUE(find_kernel_binding(scale_stub(), &scale));
  EXPECT_EQ(probe.module, scale.module);

  auto it = probe.module->variables.find("g_loader_values");
  ASSERT_NE(it, probe.module->variables.end());
  EXPECT_EQ(it->second.address, static_cast<void*>(&g_loader_values));
  EXPECT_EQ(it->second.size, sizeof g_loader_values);
}

TEST(Registration, RefusesHostFunctionsThatAreNoKernel) {
  KernelBinding binding;
  EXPECT_FALSE(find_kernel_binding(reinterpret_cast<const void*>(&not_a_kernel), &binding));
  EXPECT_FALSE(find_kernel_binding(nullptr, &binding));
}

// nvcc's wrapper of a unit's fat binary, as crt/host_runtime.h hands it over.
struct Wrapper {
  uint32_t magic;
  uint32_t version;
  const char* data;
  const void* unused;
};
constexpr uint32_t kWrapperMagic = 0x466243b1u;

// A unit registered through nvcc's hooks from written bytes.
class WrittenUnit {
 public:
  explicit WrittenUnit(const std::vector<ImageSpec>& images) : WrittenUnit(make_fatbin(images), kWrapperMagic, 1) {}
  WrittenUnit(std::string bytes, uint32_t magic, uint32_t version, bool has_data = true)
      : bytes_(std::move(bytes)), wrapper_{magic, version, has_data ? bytes_.data() : nullptr, nullptr} {
    handle_ = __cudaRegisterFatBinary(&wrapper_);
  }
  ~WrittenUnit() { __cudaUnregisterFatBinary(handle_); }
  WrittenUnit(const WrittenUnit&) = delete;
  WrittenUnit& operator=(const WrittenUnit&) = delete;

  void add_kernel(const void* stub, const char* name) {
    __cudaRegisterFunction(handle_, static_cast<const char*>(stub), nullptr, name, -1, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
  }
  void end() { __cudaRegisterFatBinaryEnd(handle_); }

 private:
  std::string bytes_;
  Wrapper wrapper_;
  void** handle_;
};

// Stand-ins for host stubs: only their addresses matter.
const char g_stub_a = 0;

TEST(Registration, KernelsAreBoundFromTheEndOfTheUnitsRegistrationToItsWithdrawal) {
  KernelBinding binding;
  {
    WrittenUnit unit({{ImageKind::ptx, 80, kPlain, ".target sm_80\n"}, {ImageKind::ptx, 90, kZstd, "zstd"}});
    unit.add_kernel(&g_stub_a, "_Z1av");
    EXPECT_FALSE(find_kernel_binding(&g_stub_a, &binding));
    unit.end();
    ASSERT_TRUE(find_kernel_binding(&g_stub_a, &binding));
    EXPECT_EQ(binding.device_name, "_Z1av");
    ASSERT_EQ(binding.module->images.size(), 2u);
    EXPECT_EQ(binding.module->images[0].payload, ".target sm_80\n");
    EXPECT_TRUE(binding.module->images[1].compressed);
  }
  EXPECT_FALSE(find_kernel_binding(&g_stub_a, &binding));
}

const char g_unreadable_stubs[4] = {};

TEST(Registration, AnUnreadableUnitKeepsItsKernelsWithoutImages) {
  std::string const good = make_fatbin({{ImageKind::ptx, 80, kPlain, ".target sm_80\n"}});
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t magic;
    uint32_t version;
    bool has_data;
    const char* message;
  };
  const Case cases[] = {
      {"not a wrapper", good, 0x12345678u, 1, true, "not an nvcc fat binary wrapper"},
      {"relocatable device code", good, kWrapperMagic, 2, true, "relocatable device code is not supported"},
      {"no data", good, kWrapperMagic, 1, false, "not a fat binary"},
      {"data that is no fat binary", std::string(64, 'x'), kWrapperMagic, 1, true, "not a fat binary"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    WrittenUnit unit(c.bytes, c.magic, c.version, c.has_data);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("emucuda: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    unit.add_kernel(&g_unreadable_stubs[i], "_Z1bv");
    unit.end();
    KernelBinding binding;
    ASSERT_TRUE(find_kernel_binding(&g_unreadable_stubs[i], &binding));
    EXPECT_TRUE(binding.module->images.empty());
  }
}

TEST(LoadKernel, RunsTheImageTheDeviceTakes) {
  struct Case {
    int32_t cc;
    const char* target;
  };
  const Case cases[] = {{70, "sm_75"}, {72, "sm_75"}, {75, "sm_75"}, {80, "sm_80"},
                        {86, "sm_80"}, {87, "sm_80"}, {89, "sm_80"}, {90, "sm_90"}};
  struct Kernel {
    const void* stub;
    const char* mangled;
  };
  const Kernel kernels[] = {{probe_stub(), "_Z12loader_probePi"}, {scale_stub(), "_Z12loader_scaleIfEvPT_S0_"}};
  for (const Case& c : cases) {
    for (const Kernel& k : kernels) {
      SCOPED_TRACE(std::string(k.mangled) + " on cc " + std::to_string(c.cc));
      const Function* function = nullptr;
      const Module* module = nullptr;
      ASSERT_EQ(load_kernel(k.stub, c.cc, &function, &module), cudaSuccess);
      EXPECT_EQ(module->target, c.target);
      EXPECT_EQ(function->name, k.mangled);
      EXPECT_TRUE(function->is_entry);
      EXPECT_EQ(module->functions.at(k.mangled).get(), function);
    }
  }
}

// Every device of a generation, on every thread, gets the one decoded image.
TEST(LoadKernel, DecodesEachImageOncePerProcess) {
  const Function* first = nullptr;
  ASSERT_EQ(load_kernel(probe_stub(), 80, &first), cudaSuccess);
  constexpr int kThreads = 8;
  const Function* seen[kThreads] = {};
  cudaError_t status[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { status[i] = load_kernel(probe_stub(), i % 2 ? 86 : 89, &seen[i]); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(status[i], cudaSuccess);
    EXPECT_EQ(seen[i], first);
  }
  const Function* other = nullptr;
  ASSERT_EQ(load_kernel(probe_stub(), 90, &other), cudaSuccess);
  EXPECT_NE(other, first);
}

TEST(LoadKernel, ModuleVariablesLiveInTheirHostShadows) {
  const Function* function = nullptr;
  ASSERT_EQ(load_kernel(probe_stub(), 80, &function), cudaSuccess);
  bool found = false;
  for (const emucuda::ptx::Symbol& symbol : function->symbols) {
    if (symbol.name == "g_loader_values") {
      found = true;
      EXPECT_EQ(symbol.address, reinterpret_cast<uint64_t>(&g_loader_values));
    }
  }
  EXPECT_TRUE(found);
}

const char kEntryPtx[] = ".version 9.0\n.target sm_80\n.address_size 64\n\n"
                         ".visible .func _Z6helperv()\n{\n\tret;\n}\n\n"
                         ".visible .entry _Z5entryv()\n{\n\tret;\n}\n";

const char g_error_stubs[6] = {};

TEST(LoadKernel, RefusesWhatNoDeviceCanRun) {
  struct Case {
    const char* name;
    std::vector<ImageSpec> images;
    const char* mangled;
    int32_t cc;
    cudaError_t expected;
    const char* message;  // in the one stderr line, or null for none
  };
  const Case cases[] = {
      {"no image for the device", {{ImageKind::ptx, 90, kPlain, kEntryPtx}}, "_Z5entryv", 80,
       cudaErrorNoKernelImageForDevice, nullptr},
      {"machine code only", {{ImageKind::elf, 80, kPlain, "\x7f" "ELF"}}, "_Z5entryv", 80,
       cudaErrorNoKernelImageForDevice, nullptr},
      {"name not in the image", {{ImageKind::ptx, 80, kPlain, kEntryPtx}}, "_Z7missingv", 80,
       cudaErrorInvalidDeviceFunction, nullptr},
      {"a device function, no kernel", {{ImageKind::ptx, 80, kPlain, kEntryPtx}}, "_Z6helperv", 80,
       cudaErrorInvalidDeviceFunction, nullptr},
      {"PTX that does not parse", {{ImageKind::ptx, 80, kPlain, "this is not PTX"}}, "_Z5entryv", 86,
       cudaErrorInvalidPtx, "compute_80 PTX of the module of _Z5entryv"},
      {"compressed PTX", {{ImageKind::ptx, 80, kZstd, "zstd"}}, "_Z5entryv", 80, cudaErrorInvalidKernelImage,
       "nvcc --no-compress"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    WrittenUnit unit(c.images);
    unit.add_kernel(&g_error_stubs[i], c.mangled);
    unit.end();
    // The image is decoded once: only the first load says why.
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::internal::CaptureStderr();
      const Function* function = nullptr;
      EXPECT_EQ(load_kernel(&g_error_stubs[i], c.cc, &function), c.expected);
      EXPECT_EQ(function, nullptr);
      std::string err = testing::internal::GetCapturedStderr();
      if (c.message == nullptr || attempt == 1) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(err.rfind("emucuda: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      }
    }
  }
  const Function* function = nullptr;
  EXPECT_EQ(load_kernel(reinterpret_cast<const void*>(&not_a_kernel), 80, &function), cudaErrorInvalidDeviceFunction);
}

}  // namespace
