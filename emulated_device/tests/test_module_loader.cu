// The module loader: the fat binaries nvcc registers, the stand-in images the build registers,
// the image a device of each compute capability runs, and the kernels and variables bound to a
// unit's module. This unit has a 7.0 stand-in image of its own.
#include <cuda_runtime.h>
#include <emucuda/control.h>
#include <emucuda/standin.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// The generation the device code running is built for, as a value of __CUDA_ARCH__.
__device__ int built_for() {
#if defined(KZ_DEVICE_CODE_FOR_SM70)
  return 700;
#elif defined(__CUDA_ARCH__)
  return __CUDA_ARCH__;
#else
  return 0;
#endif
}

__global__ void loader_generation(int* out) { *out = built_for(); }

// nvcc names an anonymous namespace afresh in every compile unless told a seed: the stand-in
// must still hold this kernel under the name the unit registers.
namespace {
__global__ void loader_generation_internal(int* out) { *out = built_for(); }
}  // namespace

namespace {

using emucuda::detail::choose_image;
using emucuda::detail::FatbinImage;
using emucuda::detail::find_kernel_binding;
using emucuda::detail::find_standin;
using emucuda::detail::ImageKind;
using emucuda::detail::KernelBinding;
using emucuda::detail::load_kernel;
using emucuda::detail::read_fatbin;
using emucuda::detail::StandinImage;
using emucuda::ptx::Function;
using emucuda::ptx::Module;

// A host function nvcc never registered as a kernel.
void not_a_kernel() {}

const void* probe_stub() { return reinterpret_cast<const void*>(&loader_probe); }
const void* scale_stub() { return reinterpret_cast<const void*>(&loader_scale<float>); }
const void* generation_stub() { return reinterpret_cast<const void*>(&loader_generation); }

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
      // The project's build: 7.5, 8.0 and 9.0 PTX; nothing runs below 7.5 from it.
      {{75, 80, 90}, 70, 0}, {{75, 80, 90}, 72, 0}, {{75, 80, 90}, 75, 75}, {{75, 80, 90}, 80, 80},
      {{75, 80, 90}, 86, 80}, {{75, 80, 90}, 87, 80}, {{75, 80, 90}, 89, 80}, {{75, 80, 90}, 90, 90},
      // The order in the container does not matter.
      {{90, 75, 80}, 86, 80}, {{90, 80, 75}, 75, 75},
      // No target at or below the device; a device above every target runs the newest.
      {{80, 90}, 75, 0}, {{80}, 90, 80}, {{75}, 89, 75}, {{70, 75}, 72, 70},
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
  const Case cases[] = {{probe_stub(), "_Z12loader_probePi"},
                        {scale_stub(), "_Z12loader_scaleIfEvPT_S0_"},
                        {generation_stub(), "_Z17loader_generationPi"}};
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
    // The build's stand-in of the unit: 7.5 PTX, for 7.0 and 7.2 only.
    StandinImage* standin = find_standin(c.mangled, 70);
    ASSERT_NE(standin, nullptr);
    EXPECT_EQ(standin->image.arch, 70);
    EXPECT_NE(standin->image.payload.find(".target sm_75\n"), std::string_view::npos);
    EXPECT_NE(standin->image.payload.find(".entry " + std::string(c.mangled)), std::string_view::npos);
    EXPECT_EQ(standin->image.payload.find('\0'), std::string_view::npos);
    EXPECT_EQ(find_standin(c.mangled, 72), standin);
    EXPECT_EQ(find_standin(c.mangled, 75), nullptr);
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
  void add_variable(void* shadow, const char* name, size_t size) {
    __cudaRegisterVar(handle_, static_cast<char*>(shadow), nullptr, name, 0, size, 0, 0);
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
    bool standin;
  };
  const Case cases[] = {{70, "sm_75", true},   {72, "sm_75", true},   {75, "sm_75", false}, {80, "sm_80", false},
                        {86, "sm_80", false},  {87, "sm_80", false},  {89, "sm_80", false}, {90, "sm_90", false}};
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
      StandinImage* standin = find_standin(k.mangled, 70);
      ASSERT_NE(standin, nullptr);
      EXPECT_EQ(module == standin->decoded.module.get(), c.standin);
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

// Written PTX for `target` defining an empty kernel of each name.
std::string ptx_text(const char* target, const std::vector<const char*>& kernels) {
  std::string text = std::string(".version 9.0\n.target ") + target + "\n.address_size 64\n";
  for (const char* kernel : kernels) {
    text += std::string("\n.visible .entry ") + kernel + "()\n{\n\tret;\n}\n";
  }
  return text;
}

// Stand-in images stay registered for the process: their text too.
void register_standin(int sm, const std::string& text) {
  emucuda::register_standin_image(sm, text.data(), text.size());
}

const char g_standin_stubs[4] = {};

TEST(LoadKernel, StandinsServeOnlyTheGenerationsTheToolkitCannotTarget) {
  // A unit as the build makes it. Its kernels have a 7.0 stand-in (with), none (without),
  // stand-ins for 7.0 and 7.2 (volta), and one that does not parse (broken).
  const std::vector<const char*> kernels = {"_Z7si_withv", "_Z10si_withoutv", "_Z8si_voltav", "_Z9si_brokenv"};
  WrittenUnit unit({{ImageKind::ptx, 75, kPlain, ptx_text("sm_75", kernels)},
                    {ImageKind::ptx, 80, kPlain, ptx_text("sm_80", kernels)},
                    {ImageKind::ptx, 90, kPlain, ptx_text("sm_90", kernels)}});
  for (size_t i = 0; i < kernels.size(); ++i) {
    unit.add_kernel(&g_standin_stubs[i], kernels[i]);
  }
  unit.end();
  static const std::string sm70 = ptx_text("sm_70", {"_Z7si_withv", "_Z8si_voltav"});
  static const std::string sm72 = ptx_text("sm_72", {"_Z8si_voltav"});
  static const std::string broken = "this is not PTX\n.visible .entry _Z9si_brokenv()\n";
  static const bool registered = (register_standin(70, sm70), register_standin(72, sm72),
                                  register_standin(70, broken), true);
  ASSERT_TRUE(registered);

  struct Case {
    size_t kernel;
    int32_t cc;
    const char* target;  // of the image run, or null for none
    cudaError_t expected;
  };
  const Case cases[] = {
      {0, 70, "sm_70", cudaSuccess}, {0, 72, "sm_70", cudaSuccess}, {0, 75, "sm_75", cudaSuccess},
      {0, 80, "sm_80", cudaSuccess}, {0, 86, "sm_80", cudaSuccess}, {0, 90, "sm_90", cudaSuccess},
      {1, 70, nullptr, cudaErrorNoKernelImageForDevice}, {1, 72, nullptr, cudaErrorNoKernelImageForDevice},
      {1, 75, "sm_75", cudaSuccess},
      {2, 70, "sm_70", cudaSuccess}, {2, 72, "sm_72", cudaSuccess}, {2, 75, "sm_75", cudaSuccess},
      {3, 70, nullptr, cudaErrorInvalidPtx}, {3, 80, "sm_80", cudaSuccess},
  };
  // A stand-in is decoded once per process: only the first load of the broken one says why.
  static bool broken_reported = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kernels[c.kernel]) + " on cc " + std::to_string(c.cc));
    const Function* function = nullptr;
    const Module* module = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_kernel(&g_standin_stubs[c.kernel], c.cc, &function, &module), c.expected);
    std::string const err = testing::internal::GetCapturedStderr();
    if (c.target == nullptr) {
      EXPECT_EQ(function, nullptr);
    } else {
      ASSERT_NE(function, nullptr);
      EXPECT_EQ(module->target, c.target);
      EXPECT_EQ(function->name, kernels[c.kernel]);
    }
    if (c.expected == cudaErrorInvalidPtx && !broken_reported) {
      EXPECT_NE(err.find("emucuda: the sm_70 stand-in PTX of the module of _Z9si_brokenv"), std::string::npos) << err;
      broken_reported = true;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(LoadKernel, StandinsForTargetsTheToolkitBuildsAreRefused) {
  static const std::string text = ptx_text("sm_75", {"_Z10si_refusedv"});
  for (int sm : {0, 75, 80}) {
    SCOPED_TRACE("sm " + std::to_string(sm));
    testing::internal::CaptureStderr();
    register_standin(sm, text);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "emucuda: a stand-in image for sm_" + std::to_string(sm) +
                       " is ignored: the toolkit builds that target\n");
  }
  EXPECT_EQ(find_standin("_Z10si_refusedv", 72), nullptr);
}

const char g_counter_stub = 0;

// `__device__ int g_si_counter = 7;` as nvcc writes it: every image of the module, its
// stand-in too, declares the variable with its initializer, and all of them share the shadow.
TEST(LoadKernel, AVariableGetsItsInitialImageOncePerModule) {
  auto text = [](const char* target) {
    return std::string(".version 9.0\n.target ") + target + "\n.address_size 64\n\n" +
           ".visible .global .align 4 .u32 g_si_counter = 7;\n\n.visible .entry _Z10si_counterv()\n{\n\tret;\n}\n";
  };
  static const std::string standin = text("sm_75");
  static const bool registered = (register_standin(70, standin), true);
  ASSERT_TRUE(registered);
  static int32_t shadow;  // a stand-in, decoded once per process, keeps its address
  shadow = 0;
  WrittenUnit unit({{ImageKind::ptx, 75, kPlain, text("sm_75")},
                    {ImageKind::ptx, 80, kPlain, text("sm_80")},
                    {ImageKind::ptx, 90, kPlain, text("sm_90")}});
  unit.add_variable(&shadow, "g_si_counter", sizeof shadow);
  unit.add_kernel(&g_counter_stub, "_Z10si_counterv");
  unit.end();

  const Function* function = nullptr;
  ASSERT_EQ(load_kernel(&g_counter_stub, 80, &function), cudaSuccess);
  EXPECT_EQ(shadow, 7) << "the first image read gives the variable its initial image";
  shadow = 43;
  for (int32_t cc : {90, 75, 70}) {
    SCOPED_TRACE("cc " + std::to_string(cc));
    ASSERT_EQ(load_kernel(&g_counter_stub, cc, &function), cudaSuccess);
    EXPECT_EQ(shadow, 43);
  }
}

// The kernel reports the generation of the device code that runs: this unit's stand-in on 7.0
// and 7.2, nvcc's images elsewhere.
TEST(Launch, EachGenerationRunsDeviceCodeBuiltForIt) {
  struct Case {
    const char* arch;
    int expected;
  };
  const Case cases[] = {{"70", 700}, {"72", 700}, {"75", 750}, {"80", 800}, {"86", 800}, {"89", 800}, {"90", 900}};
  for (const Case& c : cases) {
    setenv("EMUCUDA_ARCH", c.arch, 1);
    for (bool internal : {false, true}) {
      SCOPED_TRACE(std::string("EMUCUDA_ARCH ") + c.arch + (internal ? ", internal linkage" : ""));
      int out = 0;
      if (internal) {
        loader_generation_internal<<<1, 1>>>(&out);
      } else {
        loader_generation<<<1, 1>>>(&out);
      }
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(out, c.expected);
    }
  }
  unsetenv("EMUCUDA_ARCH");
  emucuda::reset();
}

}  // namespace
