// The residual launch instances, run with kernel execution off: the arguments each one fills,
// the launch it queues (kernel, grid, block, shared memory, parameters), the shared-memory
// attribute, the K, grid, size, pointer and alignment checks and their messages. The instances
// are named in the test's other units, a slice of the catalogue each.
// Host code only: the device passes skip the kernel types the units name.
#if !defined(__CUDA_ARCH__)
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/emulated_gpu.h"
#include "tests/cpp/error_of.h"
#include "tests/cpp/test_residual_launcher.h"

namespace kalzen {
namespace {

using half = cutlass::half_t;

constexpr char kWillFail[] = "[KZ Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
constexpr char kInitFailed[] = "[KZ Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
constexpr char kRunFailed[] = "[KZ Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: ";
constexpr char kKCheck[] = "Temp assertion: k must be multiple of threadblockK";

using testing_errors::error_of;
using testing_residual::Entry;
using testing_residual::Expected;
using testing_residual::Operands;
using testing_residual::operands;
using testing_residual::read_kernel_name;

const half* offset(const half* base, int bytes) {
  return reinterpret_cast<const half*>(reinterpret_cast<const char*>(base) + bytes);
}

/// Launches are validated and recorded, never run; the device is chosen per test.
class ResidualLauncherTest : public testing::Test {
 protected:
  void SetUp() override { use_device("80"); }
  void use_device(const char* arch) {
    gpu_.reset();
    gpu_.emplace(arch);
    emucuda::set_kernel_execution(false);
    emucuda::record_launches(true);
  }

 private:
  std::optional<testing_emulated::EmulatedGpu> gpu_;
};

/// Volta holds the weight tile as fp16 in shared memory, later generations as stored integers.
size_t expected_shared_bytes(const Expected& e) {
  const size_t b_bits = e.volta ? 16 : size_t(e.weight_bits);
  return size_t(e.stages) * (size_t(e.tbm) * 64 * 2 + 64 * 128 * b_bits / 8) + 256;
}

// The slices in the catalogue's order of output operations.
#define KZ_TEST_SLICE(X, WeightType, Activation, BinaryOp, UnaryOp) \
  &testing_residual::entries_of<Activation, BinaryOp, UnaryOp>,

const std::vector<Entry>& catalogue() {
  static const std::vector<Entry> entries = [] {
    using Slice = std::vector<Entry> (*)();
    const Slice slices[] = {KZ_RESIDUAL_GEMM_FOR_EACH_OP(KZ_TEST_SLICE, , )};
    std::vector<Entry> all;
    for (const Slice slice : slices) {
      const std::vector<Entry> part = slice();
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return entries;
}

/// The entry of a catalogue name's words, in the order of the X-macro arguments.
const Entry& entry(const std::string& name) {
  for (const Entry& e : catalogue()) {
    if (e.name == name) {
      return e;
    }
  }
  throw std::logic_error("no catalogue entry " + name);
}

const std::string kIdentityPlusIdentity =
    "cutlass::epilogue::thread::Identity cutlass::plus cutlass::epilogue::thread::Identity";

TEST_F(ResidualLauncherTest, EveryInstanceFillsItsArgumentsAndLaunchesItsOwnKernel) {
  ASSERT_EQ(catalogue().size(), 240u);
  std::set<std::string> names;
  for (const Entry& e : catalogue()) {
    names.insert(e.name);
  }
  ASSERT_EQ(names.size(), 240u) << "the slices repeat an instance";
  Operands& d = operands();
  for (const Entry& e : catalogue()) {
    SCOPED_TRACE(e.name);
    use_device(e.device);
    // Partial tiles in both directions; 128 is a whole number of K steps everywhere.
    const int m = e.expected.tbm + 5;
    const int n = 200;
    const int k = 128;
    e.expect_arguments(d, m, n, k);
    ASSERT_EQ(error_of([&] { e.launch(d.a, d.b, d.scales, d.bias, d.residual, d.c, m, n, k); }), "");
    const std::vector<emucuda::LaunchRecord> launches = emucuda::take_launches();
    ASSERT_EQ(launches.size(), 1u);
    const emucuda::LaunchRecord& launch = launches[0];
    EXPECT_EQ(launch.grid.x, unsigned((m + e.expected.tbm - 1) / e.expected.tbm));
    EXPECT_EQ(launch.grid.y, 2u);
    EXPECT_EQ(launch.grid.z, 1u);
    EXPECT_EQ(launch.block.x, 128u);
    EXPECT_EQ(launch.block.y, 1u);
    EXPECT_EQ(launch.block.z, 1u);
    EXPECT_EQ(launch.dynamic_smem, expected_shared_bytes(e.expected));
    const testing_residual::KernelName kernel = read_kernel_name(launch.kernel);
    EXPECT_EQ(kernel.functors, e.expected.functors) << launch.kernel;
    EXPECT_EQ(kernel.tile_rows, e.expected.tbm);
    EXPECT_EQ(kernel.arch, e.expected.arch);
    e.expect_params(launch.params, d, m, n, k);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// Both differ only in the output operation: the same launch, the same parameters but the kernel.
TEST_F(ResidualLauncherTest, InstancesThatDifferOnlyInTheEpilogueLaunchAlike) {
  Operands& d = operands();
  std::vector<emucuda::LaunchRecord> launches;
  for (const char* op : {"cutlass::epilogue::thread::Identity cutlass::plus cutlass::epilogue::thread::Identity",
                         "cutlass::epilogue::thread::SiLu cutlass::multiplies cutlass::epilogue::thread::ReLu"}) {
    entry(std::string("unsigned char cutlass::arch::Sm80 ") + op + " 64 3")
        .launch(d.a, d.b, d.scales, d.bias, d.residual, d.c, 100, 384, 256);
    const std::vector<emucuda::LaunchRecord> one = emucuda::take_launches();
    ASSERT_EQ(one.size(), 1u);
    launches.push_back(one[0]);
  }
  EXPECT_NE(launches[0].kernel, launches[1].kernel);
  EXPECT_EQ(launches[0].grid.x, launches[1].grid.x);
  EXPECT_EQ(launches[0].grid.y, launches[1].grid.y);
  EXPECT_EQ(launches[0].grid.z, launches[1].grid.z);
  EXPECT_EQ(launches[0].block.x, launches[1].block.x);
  EXPECT_EQ(launches[0].dynamic_smem, launches[1].dynamic_smem);
  EXPECT_EQ(launches[0].params.size(), launches[1].params.size());
}

// The attribute is raised by the launcher's own kernel entry: the launch validates only
// when it was. Turing gives a block at most 64 KiB, which refuses the largest kernels.
TEST_F(ResidualLauncherTest, SharedMemoryAboveTheDefaultIsRaisedOrRefused) {
  Operands& d = operands();
  struct Case {
    const char* device;
    const char* entry;
    std::string error;
  };
  const Case cases[] = {
      {"80", "cutlass::uint4b_t cutlass::arch::Sm80 ID 128 4", ""},
      {"80", "cutlass::uint4b_t cutlass::arch::Sm80 ID 32 3", ""},
      {"75", "unsigned char cutlass::arch::Sm75 ID 128 2", ""},
      {"70", "cutlass::uint4b_t cutlass::arch::Sm70 ID 64 2", ""},
      {"75", "unsigned char cutlass::arch::Sm80 ID 128 4", std::string(kInitFailed) + "Error Internal"},
  };
  for (const Case& c : cases) {
    std::string name = c.entry;
    name.replace(name.find("ID"), 2, kIdentityPlusIdentity);
    SCOPED_TRACE(std::string(c.device) + ": " + name);
    use_device(c.device);
    EXPECT_EQ(error_of([&] { entry(name).launch(d.a, d.b, d.scales, d.bias, d.residual, d.c, 64, 128, 64); }),
              c.error);
    EXPECT_EQ(emucuda::take_launches().size(), c.error.empty() ? 1u : 0u);
  }
}

TEST_F(ResidualLauncherTest, ChecksRunInOrderAndNameTheirFailure) {
  Operands& d = operands();
  const std::string sm80 = "unsigned char cutlass::arch::Sm80 " + kIdentityPlusIdentity + " 32 2";
  const std::string sm75 = "cutlass::uint4b_t cutlass::arch::Sm75 " + kIdentityPlusIdentity + " 64 2";
  const std::string sm70 = "unsigned char cutlass::arch::Sm70 " + kIdentityPlusIdentity + " 128 2";
  const std::string invalid = std::string(kWillFail) + "Error Invalid Problem";
  const std::string misaligned = std::string(kWillFail) + "Error Misaligned Operand";
  const std::string null_bias =
      "[KZ Error][fpA_intB Runner] The residual block reads n bias values: got a null bias pointer.";
  const std::string null_residual =
      "[KZ Error][fpA_intB Runner] The residual block reads m x n residual values: got a null residual pointer.";
  struct Case {
    const char* what;
    const char* device;
    const std::string& instance;
    const half* a;
    const void* b;
    const half* scales;
    const half* bias;
    const half* residual;
    const half* c;
    int m, n, k;
    std::string error;
    bool launched;
  };
  const Case cases[] = {
      {"k = 4096", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 4096, "", true},
      {"k = 4000 on Sm80", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 4000, kKCheck, false},
      {"k = 4000 on Sm75", "75", sm75, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 4000, kKCheck, false},
      {"k = 4000 on Sm70 has no K check", "70", sm70, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 4000, "",
       true},
      {"k = 0: one K slice", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 0, "", true},
      {"65535 column tiles", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 8388480, 64, "", true},
      {"65536 column tiles", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 8388481, 64, invalid, false},
      {"a large m is not limited", "70", sm70, d.a, d.b, d.scales, d.bias, d.residual, d.c, 2000000, 128, 64, "",
       true},
      {"m = 0: nothing to launch", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 0, 128, 64, "", false},
      {"n = 0: nothing to launch", "75", sm75, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 0, 64, "", false},
      {"m = 0 is checked all the same", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 0, 128, 100,
       kKCheck, false},
      {"negative m", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, -1, 128, 64, invalid, false},
      {"negative n", "70", sm70, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, -128, 64, invalid, false},
      {"negative k, a multiple of 64", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, -64,
       invalid, false},
      {"null bias", "80", sm80, d.a, d.b, d.scales, nullptr, d.residual, d.c, 8, 128, 64, null_bias, false},
      {"null residual", "70", sm70, d.a, d.b, d.scales, d.bias, nullptr, d.c, 8, 128, 64, null_residual, false},
      {"null residual of an empty problem", "80", sm80, d.a, d.b, d.scales, d.bias, nullptr, d.c, 0, 128, 64,
       null_residual, false},
      {"n = 4100: accesses of 8 would pass the row", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8,
       4100, 64, misaligned, false},
      {"n = 4100 on Sm70", "70", sm70, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 4100, 64, misaligned, false},
      {"k = 100 on Sm70", "70", sm70, d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 100, misaligned, false},
      {"A at 8 bytes", "80", sm80, offset(d.a, 8), d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 64, misaligned,
       false},
      {"scales at 8 bytes", "75", sm75, d.a, d.b, offset(d.scales, 8), d.bias, d.residual, d.c, 8, 128, 64,
       misaligned, false},
      {"bias at 8 bytes", "70", sm70, d.a, d.b, d.scales, offset(d.bias, 8), d.residual, d.c, 8, 128, 64,
       misaligned, false},
      {"residual at 8 bytes", "80", sm80, d.a, d.b, d.scales, d.bias, offset(d.residual, 8), d.c, 8, 128, 64,
       misaligned, false},
      {"C at 2 bytes", "80", sm80, d.a, d.b, d.scales, d.bias, d.residual, offset(d.c, 2), 8, 128, 64, misaligned,
       false},
      {"int8 B at 8 bytes on Sm80", "80", sm80, d.a, d.b + 8, d.scales, d.bias, d.residual, d.c, 8, 128, 64,
       misaligned, false},
      {"int4 B at 16 bytes on Sm75", "75", sm75, d.a, d.b + 16, d.scales, d.bias, d.residual, d.c, 8, 128, 64,
       misaligned, false},
      {"int8 B at 8 bytes on Sm70", "70", sm70, d.a, d.b + 8, d.scales, d.bias, d.residual, d.c, 8, 128, 64, "",
       true},
      {"the grid check comes before the alignment", "80", sm80, offset(d.a, 8), d.b, d.scales, d.bias, d.residual,
       d.c, 8, 8388488, 64, invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_device(c.device);
    EXPECT_EQ(error_of([&] {
                entry(c.instance).launch(c.a, c.b, c.scales, c.bias, c.residual, const_cast<half*>(c.c), c.m, c.n,
                                         c.k);
              }),
              c.error);
    EXPECT_EQ(emucuda::take_launches().size(), c.launched ? 1u : 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

TEST_F(ResidualLauncherTest, PendingCudaErrorFailsTheLaunch) {
  Operands& d = operands();
  ASSERT_NE(cudaSetDevice(99), cudaSuccess);
  EXPECT_EQ(error_of([&] {
              entry("cutlass::uint4b_t cutlass::arch::Sm80 " + kIdentityPlusIdentity + " 64 4")
                  .launch(d.a, d.b, d.scales, d.bias, d.residual, d.c, 8, 128, 64);
            }),
            std::string(kRunFailed) + "Error Internal");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace kalzen
#endif  // !defined(__CUDA_ARCH__)
