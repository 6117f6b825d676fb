// The mixed-GEMM launcher: occupancy mode, the K check, the split-K fallback and its WARNING,
// the problem and operand checks with their status texts, initialization and launch failures,
// and the results of forced tiles, stage counts and K splits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"
#include "tests/cpp/emulated_gpu.h"
#include "tests/cpp/error_of.h"
#include "tests/cpp/gemm_problem.h"

namespace kalzen {
namespace {

using half = cutlass::half_t;
using testing_gemm::GemmProblem;
using testing_gemm::Output;
using testing_emulated::EmulatedGpu;
using testing_errors::error_of;

constexpr char kWillFail[] = "[KZ Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
constexpr char kInitFailed[] = "[KZ Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
constexpr char kRunFailed[] = "[KZ Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: ";
constexpr char kKCheck[] = "Temp assertion: k must be multiple of threadblockK";
constexpr char kFallback[] =
    "[KZ][WARNING] Requested split-k but workspace size insufficient. Falling back to non-split-k implementation.\n";

template <typename WeightType, typename arch, typename EpilogueTag, int TBm, int Stages>
void launcher(const half* A, const WeightType* B, const half* scales, const half* bias, half* C, int m, int n, int k,
              int bias_stride, int split_k_factor, char* workspace, size_t workspace_bytes, int* occupancy) {
  const CutlassGemmConfig config{CutlassTileConfig::Undefined, SplitKMode::NoSplit, split_k_factor, -1};
  generic_mixed_gemm_kernelLauncher<half, WeightType, arch, EpilogueTag, MixedGemmThreadblockShape<TBm>,
                                    MixedGemmWarpShape<TBm>, Stages>(
      A, B, scales, bias, C, m, n, k, bias_stride, config, workspace, workspace_bytes, nullptr, occupancy);
}

/// Aligned stand-ins for device operands that the checks look at but no kernel reads: every
/// call with them is refused or has an empty output.
struct Operands {
  alignas(256) half a[64];
  alignas(256) unsigned char b[64];
  alignas(256) half scales[64];
  alignas(256) half bias[64];
  alignas(256) half c[64];
};
Operands& operands() {
  static Operands* storage = new Operands();
  return *storage;
}

/// Runs `call` on a fresh thread whose logger is at `level` and returns what it wrote to stdout
/// and stderr, and its error text.
struct Logged {
  std::string output;
  std::string errors;
  std::string error;
};

Logged run_logged(const std::function<void()>& call, const char* level) {
  setenv("KZ_LOG_LEVEL", level, 1);
  Logged logged;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread([&] { logged.error = error_of(call); }).join();
  logged.errors = testing::internal::GetCapturedStderr();
  logged.output = testing::internal::GetCapturedStdout();
  unsetenv("KZ_LOG_LEVEL");
  return logged;
}

// Occupancy mode reads nothing but `occupancy`: arguments that launch mode refuses pass.
TEST(LauncherTest, OccupancyModeChecksNothing) {
  const EmulatedGpu gpu("80");
  struct Case {
    int k;
    int split_k_factor;
    int n;
  };
  const Case cases[] = {{100, 1, 64}, {4096, 0, 64}, {4096, -3, 4100}, {0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k) + ", split " + std::to_string(c.split_k_factor));
    int occupancy = -7;
    EXPECT_EQ(error_of([&] {
                launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpBias, 128, 4>(
                    nullptr, nullptr, nullptr, nullptr, nullptr, 3, c.n, c.k, 4, c.split_k_factor, nullptr, 0,
                    &occupancy);
              }),
              "");
    // 98560 bytes of shared memory plus the 1 KiB reserve: one block of 164 KiB.
    EXPECT_EQ(occupancy, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// Turing gives one block at most 64 KiB: the Ampere kernel of 98560 bytes does not fit there,
// while Ada's 99 KiB hold it.
TEST(LauncherTest, OccupancyIsZeroWhereTheSharedMemoryIsRefused) {
  struct Case {
    const char* arch;
    int occupancy;
  };
  const Case cases[] = {{"75", 0}, {"86", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sm ") + c.arch);
    const EmulatedGpu gpu(c.arch);
    int occupancy = -7;
    EXPECT_EQ(error_of([&] {
                launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 128, 4>(
                    nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 1, nullptr, 0, &occupancy);
              }),
              "");
    EXPECT_EQ(occupancy, c.occupancy);
    // The refusal is cleared: the thread's next call sees no pending error.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// Failures of the two runtime calls other than the refusal name their lines in the header.
TEST(LauncherTest, OccupancyQueryFailuresNameTheirCall) {
  const EmulatedGpu gpu("none");
  const std::string prefix =
      "[KZ][ERROR] CUDA runtime error: <unknown> cutlass_extensions/include/cutlass_extensions/compute_occupancy.h:";
  int occupancy = -7;
  // 98560 bytes: the shared-memory attribute is raised first.
  EXPECT_EQ(error_of([&] {
              launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 128, 4>(
                  nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 1, nullptr, 0, &occupancy);
            }),
            prefix + "41 \n");
  // 16640 bytes: straight to the occupancy query.
  EXPECT_EQ(error_of([&] {
              launcher<cutlass::uint4b_t, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
                  nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 1, nullptr, 0, &occupancy);
            }),
            prefix + "45 \n");
  EXPECT_EQ(occupancy, -7);
  (void)cudaGetLastError();
}

TEST(LauncherTest, ChecksRunInOrderAndNameTheirStatus) {
  const EmulatedGpu gpu("80");
  Operands& d = operands();
  const auto* b8 = d.b;
  const auto* b4 = reinterpret_cast<const cutlass::uint4b_t*>(d.b);
  const auto at = [](const void* base, int offset) {
    return reinterpret_cast<const half*>(static_cast<const char*>(base) + offset);
  };
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  };
  const std::string misaligned = std::string(kWillFail) + "Error Misaligned Operand";
  const std::string invalid = std::string(kWillFail) + "Error Invalid Problem";
  const Case cases[] = {
      {"Sm80 k = 4160 = 65 x 64",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 0, 128,
                                                                               4160, 0, 1, nullptr, 0, nullptr);
       },
       ""},
      {"Sm80 k = 4100",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 8, 128,
                                                                               4100, 0, 1, nullptr, 0, nullptr);
       },
       kKCheck},
      {"Sm80 k = 4096 split 3",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 64, 3>(d.a, b8, d.scales, nullptr, d.c, 8, 128,
                                                                               4096, 0, 3, nullptr, 0, nullptr);
       },
       kKCheck},
      {"Sm75 k = 192 split 2, no workspace: the K check sees the requested split",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm75, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 8, 128,
                                                                               192, 0, 2, nullptr, 0, nullptr);
       },
       kKCheck},
      {"Sm70 k = 200 needs only multiples of 8",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm70, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 0, 128,
                                                                               200, 0, 1, nullptr, 0, nullptr);
       },
       ""},
      {"Sm70 k = 100",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm70, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 8, 128,
                                                                               100, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"split 0 is refused, not divided by",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 8, 128,
                                                                               128, 0, 0, nullptr, 0, nullptr);
       },
       invalid},
      {"split -2 is refused",
       [&] {
         launcher<cutlass::uint4b_t, cutlass::arch::Sm70, EpilogueOpNoBias, 32, 2>(
             d.a, b4, d.scales, nullptr, d.c, 8, 128, 128, 0, -2, nullptr, 0, nullptr);
       },
       invalid},
      {"negative m is refused",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, -1, 128,
                                                                               128, 0, 1, nullptr, 0, nullptr);
       },
       invalid},
      {"65535 column tiles pass",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
             d.a, b8, d.scales, nullptr, d.c, 0, 65535 * 128, 64, 0, 1, nullptr, 0, nullptr);
       },
       ""},
      {"65536 column tiles are too many, before any alignment test",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
             at(d.a, 8), b8, d.scales, nullptr, d.c, 0, 65535 * 128 + 8, 64, 0, 1, nullptr, 0, nullptr);
       },
       invalid},
      {"n just below 2^31: its column tiles are counted without wrapping",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
             d.a, b8, d.scales, nullptr, d.c, 8, 2147483640, 64, 0, 1, nullptr, 0, nullptr);
       },
       invalid},
      {"k whose interleaved leading dimension needs more than 32 bits",
       [&] {
         launcher<cutlass::uint4b_t, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
             d.a, b4, d.scales, nullptr, d.c, 8, 128, 2147483584, 0, 1, nullptr, 0, nullptr);
       },
       invalid},
      {"n = 4100",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 8, 4100,
                                                                               64, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"bias stride 4",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm75, EpilogueOpBias, 32, 2>(d.a, b8, d.scales, d.bias, d.c, 8, 128, 64,
                                                                             4, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"bias stride 4 on Sm70 as well",
       [&] {
         launcher<cutlass::uint4b_t, cutlass::arch::Sm70, EpilogueOpBiasReLU, 64, 2>(
             d.a, b4, d.scales, d.bias, d.c, 8, 128, 64, 4, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"A at 8 modulo 16 bytes",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(at(d.a, 8), b8, d.scales, nullptr, d.c,
                                                                               8, 128, 64, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"scales at 8 modulo 16 bytes",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm70, EpilogueOpNoBias, 32, 2>(d.a, b8, at(d.scales, 8), nullptr, d.c,
                                                                               8, 128, 64, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"bias at 8 modulo 16 bytes",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpBiasSilu, 32, 2>(d.a, b8, d.scales, at(d.bias, 8), d.c,
                                                                                 8, 128, 64, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"C at 8 modulo 16 bytes",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
             d.a, b8, d.scales, nullptr, const_cast<half*>(at(d.c, 8)), 8, 128, 64, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"int8 B at 8 modulo 16 bytes on Sm80",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8 + 8, d.scales, nullptr, d.c, 8,
                                                                               128, 64, 0, 1, nullptr, 0, nullptr);
       },
       misaligned},
      {"int8 B at 8 modulo 16 bytes passes on Sm70",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm70, EpilogueOpNoBias, 32, 2>(d.a, b8 + 8, d.scales, nullptr, d.c, 0,
                                                                               128, 64, 0, 1, nullptr, 0, nullptr);
       },
       ""},
      {"int4 B at 16 modulo 32 bytes on Sm80",
       [&] {
         launcher<cutlass::uint4b_t, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
             d.a, reinterpret_cast<const cutlass::uint4b_t*>(d.b + 16), d.scales, nullptr, d.c, 8, 128, 64, 0, 1,
             nullptr, 0, nullptr);
       },
       misaligned},
      {"a split with room for its semaphores but no workspace",
       [&] {
         launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(d.a, b8, d.scales, nullptr, d.c, 64,
                                                                               4096, 4096, 0, 4, nullptr, 256, nullptr);
       },
       std::string(kInitFailed) + "Error Workspace Null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.call), c.error);
  }
}

TEST(LauncherTest, EmptyOutputLaunchesNothing) {
  const EmulatedGpu gpu("86");
  Operands& d = operands();
  d.c[0] = half(5.0f);
  for (int m : {0, 8}) {
    const int n = m == 0 ? 128 : 0;
    SCOPED_TRACE("m " + std::to_string(m) + ", n " + std::to_string(n));
    EXPECT_EQ(error_of([&] {
                launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpBiasKzGelu, 64, 3>(
                    d.a, d.b, d.scales, d.bias, d.c, m, n, 64, 0, 1, nullptr, 0, nullptr);
              }),
              "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_EQ(float(d.c[0]), 5.0f);
}

TEST(LauncherTest, PendingCudaErrorFailsTheLaunch) {
  const EmulatedGpu gpu("80");
  const GemmProblem problem(8, 128, 64, false, 80, 1, 3);
  GemmProblem result = problem;
  ASSERT_NE(cudaSetDevice(99), cudaSuccess);
  EXPECT_EQ(error_of([&] {
              launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
                  result.a.data(), result.weight_bytes(), result.scales.data(), nullptr, result.c.data(), 8, 128, 64, 0,
                  1, nullptr, 0, nullptr);
            }),
            std::string(kRunFailed) + "Error Internal");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(LauncherTest, SplitFallsBackWithOneWarningWhenTheWorkspaceIsShort) {
  const EmulatedGpu gpu("80");
  struct Case {
    const char* level;
    size_t workspace_bytes;
    bool warns;
  };
  // 64 x 256 on 32 x 128 tiles: 2 x 2 tiles, 16 bytes of semaphores.
  const Case cases[] = {
      {"INFO", 0, true}, {"WARNING", 15, true}, {"ERROR", 15, false}, {"INFO", 16, false}, {"DEBUG", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + ", " + std::to_string(c.workspace_bytes) + " bytes");
    GemmProblem problem(64, 256, 256, false, 80, 1, 11);
    std::vector<char> workspace(64, 0x55);
    const Logged logged = run_logged(
        [&] {
          launcher<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 32, 2>(
              problem.a.data(), problem.weight_bytes(), problem.scales.data(), nullptr, problem.c.data(), 64, 256, 256,
              0, 4, workspace.data(), c.workspace_bytes, nullptr);
        },
        c.level);
    EXPECT_EQ(logged.error, "");
    // The logger writes to stderr from WARNING on, to stdout below.
    const std::string& stream = std::string(c.level) == "WARNING" ? logged.errors : logged.output;
    EXPECT_EQ(stream.find(kFallback) != std::string::npos, c.warns) << stream;
    problem.expect_output(Output::NoBias, 0);
    // Bytes past the semaphores are never touched.
    EXPECT_EQ(workspace[16], 0x55);
  }
}

/// Forced tiles, stage counts and splits of every generation against the reference: m and n
/// leave partial tiles, and split K combines its slices through the workspace.
template <typename WeightType, typename arch, typename EpilogueTag, int TBm, int Stages>
void expect_launch_matches(int sm_version, Output output, int bias_stride, int split_k_factor) {
  const EmulatedGpu gpu(std::to_string(sm_version));
  const bool int4 = cutlass::sizeof_bits<WeightType>::value == 4;
  const int m = TBm + 5;
  const int n = 192;
  GemmProblem problem(m, n, 256, int4, sm_version, bias_stride == 0 ? 1 : m,
                      static_cast<uint32_t>(TBm * 31 + Stages * 7 + split_k_factor));
  std::vector<char> workspace(4096, 0x33);
  const Logged logged = run_logged(
      [&] {
        launcher<WeightType, arch, EpilogueTag, TBm, Stages>(
            problem.a.data(), reinterpret_cast<const WeightType*>(problem.weight.data()), problem.scales.data(),
            output == Output::NoBias ? nullptr : problem.bias.data(), problem.c.data(), m, n, problem.k, bias_stride,
            split_k_factor, workspace.data(), workspace.size(), nullptr);
      },
      "INFO");
  ASSERT_EQ(logged.error, "");
  EXPECT_EQ(logged.errors, "");
  problem.expect_output(output, bias_stride);
}

TEST(LauncherTest, ForcedInstancesMatchTheReference) {
  {
    SCOPED_TRACE("Sm70 int8 32 x 128 bias row");
    expect_launch_matches<unsigned char, cutlass::arch::Sm70, EpilogueOpBias, 32, 2>(70, Output::Bias, 0, 1);
  }
  {
    SCOPED_TRACE("Sm70 int4 128 x 128 gelu, bias matrix, split 3");
    expect_launch_matches<cutlass::uint4b_t, cutlass::arch::Sm70, EpilogueOpBiasKzGelu, 128, 2>(72, Output::Gelu, 192,
                                                                                                3);
  }
  {
    SCOPED_TRACE("Sm75 int8 64 x 128 relu, split 2");
    expect_launch_matches<unsigned char, cutlass::arch::Sm75, EpilogueOpBiasReLU, 64, 2>(75, Output::Relu, 0, 2);
  }
  {
    SCOPED_TRACE("Sm75 int4 32 x 128 silu");
    expect_launch_matches<cutlass::uint4b_t, cutlass::arch::Sm75, EpilogueOpBiasSilu, 32, 2>(75, Output::Silu, 192, 1);
  }
  {
    SCOPED_TRACE("Sm80 int8 128 x 128, 4 stages, no bias, split 4");
    expect_launch_matches<unsigned char, cutlass::arch::Sm80, EpilogueOpNoBias, 128, 4>(80, Output::NoBias, 0, 4);
  }
  {
    SCOPED_TRACE("Sm80 int4 64 x 128, 3 stages, relu matrix, split 2");
    expect_launch_matches<cutlass::uint4b_t, cutlass::arch::Sm80, EpilogueOpBiasReLU, 64, 3>(86, Output::Relu, 192, 2);
  }
  {
    SCOPED_TRACE("Sm80 int8 32 x 128, 3 stages, gelu");
    expect_launch_matches<unsigned char, cutlass::arch::Sm80, EpilogueOpBiasKzGelu, 32, 3>(89, Output::Gelu, 0, 1);
  }
  {
    SCOPED_TRACE("Sm80 int4 128 x 128, 2 stages, bias, split 4");
    expect_launch_matches<cutlass::uint4b_t, cutlass::arch::Sm80, EpilogueOpBias, 128, 2>(80, Output::Bias, 0, 4);
  }
}

}  // namespace
}  // namespace kalzen
