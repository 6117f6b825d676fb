// The residual launch instances, run with kernel execution off: the arguments each one fills,
// the launch it queues (kernel, grid, block, shared memory, parameters), the shared-memory
// attribute, the K, grid, size, pointer and alignment checks and their messages.
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"
#include "tests/cpp/emulated_gpu.h"
#include "tests/cpp/error_of.h"
#include "tests/cpp/test_residual_support.h"

// Host code only: the device passes skip the 240 kernel types this unit names.
#if !defined(__CUDA_ARCH__)
namespace kalzen {
namespace {

using half = cutlass::half_t;

constexpr char kWillFail[] = "[KZ Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
constexpr char kInitFailed[] = "[KZ Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
constexpr char kRunFailed[] = "[KZ Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: ";
constexpr char kKCheck[] = "Temp assertion: k must be multiple of threadblockK";

using testing_errors::error_of;
using testing_residual::read_kernel_name;
using testing_residual::Operands;
using testing_residual::operands;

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

/// What the instance of one catalogue entry is expected to be.
struct Expected {
  int weight_bits;
  bool volta;
  int tbm;
  int stages;
  std::string functors;  // the output operation's, as "<activation> <binary op> <unary op>"
  std::string arch;      // the architecture tag without namespace
};

/// Volta holds the weight tile as fp16 in shared memory, later generations as stored integers.
size_t expected_shared_bytes(const Expected& e) {
  const size_t b_bits = e.volta ? 16 : size_t(e.weight_bits);
  return size_t(e.stages) * (size_t(e.tbm) * 64 * 2 + 64 * 128 * b_bits / 8) + 256;
}

template <typename WeightType, typename arch, template <typename> class Activation, template <typename> class BinaryOp,
          template <typename> class UnaryOp, int TBm, int Stages>
struct Instance {
  using EpilogueOp = ResidualBlockOp<Activation, BinaryOp, UnaryOp>;
  using Kernel = ResidualGemmKernel<WeightType, arch, MixedGemmThreadblockShape<TBm>, MixedGemmWarpShape<TBm>,
                                    EpilogueOp, Stages>;
  static_assert(std::is_trivially_copyable_v<typename Kernel::Params>, "Params travel as bytes");
  static constexpr bool kVolta = std::is_same_v<arch, cutlass::arch::Sm70>;

  static void launch(const half* A, const void* B, const half* scales, const half* bias, const half* residual,
                     half* C, int m, int n, int k) {
    dispatch_gemm_residual<half, WeightType, arch, MixedGemmThreadblockShape<TBm>, MixedGemmWarpShape<TBm>,
                           EpilogueOp, Stages>(A, static_cast<const WeightType*>(B), scales, bias, residual, C, m, n,
                                               k, nullptr, 0, nullptr);
  }

  /// Every Arguments field as the launcher fills it.
  static void expect_arguments(const Operands& d, int m, int n, int k) {
    const auto* B = reinterpret_cast<const WeightType*>(d.b);
    const typename Kernel::Arguments args =
        residual_gemm_arguments<Kernel>(d.a, B, d.scales, d.bias, d.residual, const_cast<half*>(d.c), m, n, k);
    EXPECT_EQ(args.mode, cutlass::gemm::GemmUniversalMode::kGemm);
    EXPECT_EQ(args.problem_size, cutlass::gemm::GemmCoord(m, n, k));
    EXPECT_EQ(args.batch_count, 1);
    EXPECT_EQ(args.epilogue.alpha, 1.0f);
    EXPECT_EQ(args.epilogue.beta, 1.0f);
    EXPECT_EQ(args.epilogue.alpha_ptr, nullptr);
    EXPECT_EQ(args.epilogue.beta_ptr, nullptr);
    EXPECT_EQ(args.ptr_A, d.a);
    EXPECT_EQ(args.ptr_B, B);
    EXPECT_EQ(args.ptr_scales, d.scales);
    EXPECT_EQ(args.ptr_C, d.residual);
    EXPECT_EQ(args.ptr_D, d.c);
    EXPECT_EQ(args.ptr_Vector, d.bias);
    EXPECT_EQ(args.ptr_Tensor, nullptr);
    const int64_t strides[] = {args.batch_stride_A, args.batch_stride_B,      args.batch_stride_C,
                               args.batch_stride_D, args.batch_stride_Vector, args.batch_stride_Tensor};
    for (int64_t stride : strides) {
      EXPECT_EQ(stride, 0);
    }
    EXPECT_EQ(args.lda, k);
    EXPECT_EQ(args.ldb, kVolta ? n : (cutlass::sizeof_bits<WeightType>::value == 4 ? 4 : 2) * k);
    EXPECT_EQ(args.ldc, n);
    EXPECT_EQ(args.ldd, n);
    EXPECT_EQ(args.ldr, 0);
    EXPECT_EQ(args.ldt, 0);
    EXPECT_EQ(args.ptr_extra_0, nullptr);
    EXPECT_EQ(args.ptr_extra_1, nullptr);
    EXPECT_EQ(args.ptr_extra_2, nullptr);
  }

  /// The kernel parameters a recorded launch carried.
  static void expect_params(const std::vector<unsigned char>& bytes, const Operands& d, int m, int n, int k) {
    ASSERT_EQ(bytes.size(), sizeof(typename Kernel::Params));
    typename Kernel::Params params;
    std::memcpy(static_cast<void*>(&params), bytes.data(), bytes.size());
    EXPECT_EQ(params.problem_size, cutlass::gemm::GemmCoord(m, n, k));
    EXPECT_EQ(params.grid_tiled_shape, cutlass::gemm::GemmCoord((m + TBm - 1) / TBm, (n + 127) / 128, 1));
    EXPECT_EQ(params.swizzle_log_tile, 0);
    EXPECT_EQ(params.batch_count, 1);
    const int rounding = cutlass::sizeof_bits<WeightType>::value == 4 ? 32 : 16;
    EXPECT_EQ(params.gemm_k_size, (k + rounding - 1) / rounding * rounding);
    EXPECT_EQ(params.output_op.alpha, 1.0f);
    EXPECT_EQ(params.output_op.beta, 1.0f);
    EXPECT_EQ(static_cast<const void*>(params.ptr_A), d.a);
    EXPECT_EQ(static_cast<const void*>(params.ptr_B), d.b);
    EXPECT_EQ(params.ptr_C, d.residual);
    EXPECT_EQ(params.ptr_scales, d.scales);
    EXPECT_EQ(params.ptr_D, d.c);
    EXPECT_EQ(params.ptr_Vector, d.bias);
    EXPECT_EQ(params.ldr, 0);
    EXPECT_EQ(params.ptr_Tensor, nullptr);
  }
};

struct Entry {
  std::string name;
  const char* device;
  Expected expected;
  void (*launch)(const half*, const void*, const half*, const half*, const half*, half*, int, int, int);
  void (*expect_arguments)(const Operands&, int, int, int);
  void (*expect_params)(const std::vector<unsigned char>&, const Operands&, int, int, int);
};

/// A name without its namespaces.
std::string unqualified(const std::string& name) { return name.substr(name.rfind("::") + 2); }

const char* device_for(const std::string& arch) {
  return arch == "cutlass::arch::Sm80" ? "80" : arch == "cutlass::arch::Sm75" ? "75" : "70";
}

// Macro parameters spelled unlike any name the body uses.
#define KZ_TEST_ENTRY(W, Arch, Act, Bin, Un, TBm, Stages)                                                  \
  Entry{#W " " #Arch " " #Act " " #Bin " " #Un " " #TBm " " #Stages, device_for(#Arch),                     \
        {cutlass::sizeof_bits<W>::value, Instance<W, Arch, Act, Bin, Un, TBm, Stages>::kVolta, TBm, Stages,   \
         unqualified(#Act) + " " + unqualified(#Bin) + " " + unqualified(#Un), unqualified(#Arch)},          \
        &Instance<W, Arch, Act, Bin, Un, TBm, Stages>::launch,                                             \
        &Instance<W, Arch, Act, Bin, Un, TBm, Stages>::expect_arguments,                                   \
        &Instance<W, Arch, Act, Bin, Un, TBm, Stages>::expect_params},

const std::vector<Entry>& catalogue() {
  static const std::vector<Entry> entries{KZ_RESIDUAL_GEMM_INSTANCES(KZ_TEST_ENTRY)};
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
