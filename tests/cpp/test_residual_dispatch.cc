// The fused residual GEMM entry, run with kernel execution off: the order of its failures, its
// DEBUG lines, the names it accepts and refuses, and which instance it launches for the
// compute capability, the chosen tile and stage count and the caller's workspace.
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "tests/cpp/test_residual_support.h"
#include "utils/cuda_utils.h"

namespace kalzen {
namespace {

using half = cutlass::half_t;

// These texts are compared with the whole of what(), so a change of wording in the runner or the
// heuristic fails the tests. The two here are complete messages.
constexpr char kArchUnsupported[] =
    "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";
constexpr char kNoValidConfig[] = "[KZ Error] Heurisitc failed to find a valid config.";
// The three name errors are prefixes: the refused name follows directly after the trailing space,
// so an empty name leaves the bare prefix as the whole message.
constexpr char kActivation[] = "[KZ Error][Unsupported activation for residual block] ";
constexpr char kBinary[] = "[KZ Error][Unsupported binary op for residual block] ";
constexpr char kUnary[] = "[KZ Error][Unsupported unary op after residual block] ";

using testing_residual::read_kernel_name;
using testing_residual::Operands;
using testing_residual::operands;

/// One fused call's sizes and names.
struct Call {
  // Selects the weight type, and with it the overload of the fused entry and the runner instance
  // that the measurements use.
  bool int4;
  int m, n, k;
  std::string activation, binary_op, unary_op;
  // Only the size varies between calls. The pointer passed beside it is always null, which works
  // because kernel execution is off and the size alone steers the choice of configuration.
  size_t workspace_bytes;
};

// Both branches pass the same storage; the pointer type of the weights alone picks the int4 or the
// int8 overload. The cast converts no data, so the operand contents mean nothing here.
void call_entry(const Call& c) {
  Operands& d = operands();
  if (c.int4) {
    gemm_fp16_int_bias_act_residual(d.a, reinterpret_cast<const cutlass::uint4b_t*>(d.b), d.scales, d.bias,
                                    d.residual, d.c, c.activation, c.binary_op, c.unary_op, c.m, c.n, c.k, nullptr,
                                    c.workspace_bytes, nullptr);
  } else {
    gemm_fp16_int_bias_act_residual(d.a, d.b, d.scales, d.bias, d.residual, d.c, c.activation, c.binary_op,
                                    c.unary_op, c.m, c.n, c.k, nullptr, c.workspace_bytes, nullptr);
  }
}

/// The plain road's occupancy measurement of every candidate, as the fused call makes it.
template <typename WeightType>
std::vector<int> measure_plain(const Call& c) {
  // The runner lives until the function returns, so its constructor line comes before the
  // measurement lines and its destructor line after them. That gives the same frame as the fused
  // call and lets the two logs be compared whole.
  Operands& d = operands();
  CutlassFpAIntBGemmRunner<half, WeightType> runner;
  const std::vector<CutlassGemmConfig> candidates = get_candidate_configs(query_sm_version(), true, false);
  // Slot i belongs to candidate i. heuristic_choice hands this vector on beside a freshly fetched
  // candidate list, so the order must not change. If a measurement throws, the loop stops at that
  // candidate.
  std::vector<int> occupancies(candidates.size(), 0);
  for (size_t i = 0; i < candidates.size(); ++i) {
    runner.template dispatch_to_arch<EpilogueOpNoBias>(d.a, reinterpret_cast<const WeightType*>(d.b), d.scales,
                                                       d.bias, d.c, c.m, c.n, c.k, 0, candidates[i], nullptr,
                                                       c.workspace_bytes, nullptr, &occupancies[i]);
  }
  return occupancies;
}

// Drops the occupancies: callers want only the DEBUG lines that the measurement leaves behind.
void measure_plain_any(const Call& c) {
  if (c.int4) {
    measure_plain<cutlass::uint4b_t>(c);
  } else {
    measure_plain<unsigned char>(c);
  }
}

/// What one call did on a fresh thread whose logger is at DEBUG: its DEBUG lines, its error
/// text and its launches.
struct Outcome {
  std::vector<std::string> debug;
  // Empty when nothing was thrown, which the tests read as success.
  std::string error;
  std::vector<emucuda::LaunchRecord> launches;
};

// The log level is set before the thread starts, and the thread is joined before the captured
// output and the outcome are read, so neither is touched from two threads at once.
Outcome run_on_thread(const std::function<void()>& call) {
  setenv("KZ_LOG_LEVEL", "DEBUG", 1);
  Outcome outcome;
  testing::internal::CaptureStdout();
  std::thread([&] {
    // An exception that left the thread function would end the whole test program, so its text is
    // stored here and compared by the caller.
    try {
      call();
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
  }).join();
  std::istringstream lines(testing::internal::GetCapturedStdout());
  unsetenv("KZ_LOG_LEVEL");
  const std::string prefix = "[KZ][DEBUG] ";
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    // Lines of other levels and other output are dropped, and the prefix is cut off those that are
    // kept.
    if (line.rfind(prefix, 0) == 0) {
      outcome.debug.push_back(line.substr(prefix.size()));
    }
  }
  outcome.launches = emucuda::take_launches();
  return outcome;
}

// Rebuilds the signature text that GCC gives for a member of the class template. The 4-bit weight
// type appears there under its underlying template, integer_subbyte<4, false>, not under the alias
// uint4b_t.
std::string runner_line(bool int4, const std::string& member) {
  return "kalzen::CutlassFpAIntBGemmRunner<T, WeightType>::" + member +
         " [with T = cutlass::half_t; WeightType = " +
         (int4 ? "cutlass::integer_subbyte<4, false>" : "unsigned char") + "]";
}

class ResidualEntryTest : public testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the chosen device does not leak into the next test.
  void TearDown() override {
    unsetenv("EMUCUDA_ARCH");
    unsetenv("EMUCUDA_SM_COUNT");
    emucuda::reset();
  }
  // May be called repeatedly within one test, as the device loops do: setenv overwrites the
  // previous value. The 108 here must equal the count that heuristic_choice passes to the
  // estimate, or expected and launched configurations could differ.
  static void use_device(const std::string& arch) {
    setenv("EMUCUDA_ARCH", arch.c_str(), 1);
    setenv("EMUCUDA_SM_COUNT", "108", 1);
    emucuda::reset();
    emucuda::set_kernel_execution(false);
    emucuda::record_launches(true);
  }
};

// Compute capability first, then the choice (k), then the names; every failure launches
// nothing, and the lines are the runner's and the plain measurements' alone.
TEST_F(ResidualEntryTest, FailuresComeInOrderAndLogOnlyTheRunnerAndTheMeasurements) {
  struct Case {
    const char* arch;
    Call call;
    std::string error;
    // DEBUG lines between the constructor and destructor lines. Five come from each measured
    // candidate: nine candidates give 45, three give 15. On 90 the first measurement already
    // throws, which leaves one.
    size_t measurement_lines;
  };
  // Most failing rows hold several faults at once, so the reported one proves the order. With k
  // 4000, which is 62.5 tiles at a depth of 64, the missing configuration is reported although
  // "gelu" is refused too. On 72 all measurements finish before the device is refused, and that
  // still comes ahead of the names. Among the names, activation precedes binary op, and binary op
  // precedes unary op.
  const Case cases[] = {
      {"90", {false, 64, 128, 4096, "silu", "add", "none", 0}, kArchUnsupported, 1},
      {"90", {true, 64, 128, 4096, "identity", "plus", "identity", 0}, kArchUnsupported, 1},
      {"80", {false, 64, 128, 4000, "gelu", "add", "none", 0}, kNoValidConfig, 9 * 5},
      {"70", {true, 64, 128, 4000, "identity", "plus", "identity", 0}, kNoValidConfig, 3 * 5},
      {"72", {false, 64, 128, 4096, "identity", "plus", "identity", 0}, "[KZ Error][Unsupported SM] 72", 3 * 5},
      {"72", {true, 64, 128, 4096, "gelu", "add", "none", 1 << 20}, "[KZ Error][Unsupported SM] 72", 3 * 5},
      {"86", {false, 64, 128, 4096, "gelu", "add", "none", 0}, std::string(kActivation) + "gelu", 9 * 5},
      {"75", {true, 64, 128, 4096, "identity", "add", "none", 0}, std::string(kBinary) + "add", 3 * 5},
      {"89", {false, 64, 128, 4096, "silu", "plus", "ReLU", 0}, std::string(kUnary) + "ReLU", 9 * 5},
      {"70", {false, 64, 128, 4096, "silu", "multiply", "relu", 0}, "", 3 * 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sm ") + c.arch + ", k " + std::to_string(c.call.k) + ", " + c.call.activation + " " +
                 c.call.binary_op + " " + c.call.unary_op);
    use_device(c.arch);
    const Outcome reference = run_on_thread([&] { measure_plain_any(c.call); });
    const Outcome outcome = run_on_thread([&] { call_entry(c.call); });
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.launches.size(), c.error.empty() ? 1u : 0u);
    // Must be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(outcome.debug.size(), c.measurement_lines + 2);
    EXPECT_EQ(outcome.debug.front(), runner_line(c.call.int4, "CutlassFpAIntBGemmRunner()"));
    EXPECT_EQ(outcome.debug.back(), runner_line(c.call.int4, "~CutlassFpAIntBGemmRunner()"));
    // The measurement chains are the plain road's, for every candidate in turn.
    EXPECT_EQ(outcome.debug, reference.debug);
  }
}

TEST_F(ResidualEntryTest, NamesAreComparedExactly) {
  struct Case {
    std::string activation, binary_op, unary_op;
    std::string error;
    const char* functors;  // of the launched output operation, null when nothing launches
  };
  // The first eight rows are the full set of two activations, two binary ops and two unary ops.
  // The rest differ by case, a trailing space, a synonym or emptiness. "multiplies" is refused as
  // a name although the launched functor is called that, and "relu" is valid as the unary op but
  // not as the activation.
  const Case cases[] = {
      {"identity", "plus", "identity", "", "Identity plus Identity"},
      {"identity", "plus", "relu", "", "Identity plus ReLu"},
      {"identity", "multiply", "identity", "", "Identity multiplies Identity"},
      {"identity", "multiply", "relu", "", "Identity multiplies ReLu"},
      {"silu", "plus", "identity", "", "SiLu plus Identity"},
      {"silu", "plus", "relu", "", "SiLu plus ReLu"},
      {"silu", "multiply", "identity", "", "SiLu multiplies Identity"},
      {"silu", "multiply", "relu", "", "SiLu multiplies ReLu"},
      {"relu", "plus", "identity", std::string(kActivation) + "relu", nullptr},
      {"gelu", "plus", "identity", std::string(kActivation) + "gelu", nullptr},
      {"Identity", "plus", "identity", std::string(kActivation) + "Identity", nullptr},
      {"silu ", "plus", "identity", std::string(kActivation) + "silu ", nullptr},
      {"", "plus", "identity", kActivation, nullptr},
      {"relu", "add", "none", std::string(kActivation) + "relu", nullptr},
      {"silu", "add", "identity", std::string(kBinary) + "add", nullptr},
      {"silu", "Plus", "identity", std::string(kBinary) + "Plus", nullptr},
      {"identity", "multiply ", "identity", std::string(kBinary) + "multiply ", nullptr},
      {"identity", "multiplies", "identity", std::string(kBinary) + "multiplies", nullptr},
      {"identity", "", "identity", kBinary, nullptr},
      {"identity", "add", "none", std::string(kBinary) + "add", nullptr},
      {"identity", "plus", "ReLU", std::string(kUnary) + "ReLU", nullptr},
      {"silu", "multiply", "none", std::string(kUnary) + "none", nullptr},
      {"silu", "multiply", "", kUnary, nullptr},
  };
  use_device("80");
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.activation + "' '" + c.binary_op + "' '" + c.unary_op + "'");
    const Outcome outcome =
        run_on_thread([&] { call_entry({false, 64, 256, 128, c.activation, c.binary_op, c.unary_op, 0}); });
    EXPECT_EQ(outcome.error, c.error);
    // Stops before launches[0] is read when the count is wrong.
    ASSERT_EQ(outcome.launches.size(), c.functors ? 1u : 0u);
    if (c.functors) {
      EXPECT_EQ(read_kernel_name(outcome.launches[0].kernel).functors, c.functors) << outcome.launches[0].kernel;
    }
  }
}

/// The launch of the configuration that the heuristic picks from the plain measurements:
/// its generation, its tile (grid and kernel), its stage count (shared memory), one K slice.
void expect_launch_of(const emucuda::LaunchRecord& launch, const char* arch, const Call& c,
                      const CutlassGemmConfig& chosen) {
  // Any tile other than the two named falls through to 128 rows.
  const int tbm = chosen.tile_config == CutlassTileConfig::Cta32x128x64Warp32x32x64   ? 32
                  : chosen.tile_config == CutlassTileConfig::Cta64x128x64Warp64x32x64 ? 64
                                                                                       : 128;
  const testing_residual::KernelName kernel = read_kernel_name(launch.kernel);
  EXPECT_EQ(kernel.arch, arch);
  EXPECT_EQ(kernel.tile_rows, tbm);
  // Rounds up to whole tiles: 300 rows at 128 per tile give (300 + 127) / 128 = 3 blocks.
  EXPECT_EQ(launch.grid.x, unsigned((c.m + tbm - 1) / tbm));
  EXPECT_EQ(launch.grid.y, unsigned((c.n + 127) / 128));
  EXPECT_EQ(launch.grid.z, 1u);
  // Sm70 is expected to hold the weights in shared memory at 16 bits whatever their type; the
  // other generations keep them at 8 or 4 bits.
  const size_t b_bits = std::string(arch) == "Sm70" ? 16 : c.int4 ? 4 : 8;
  // Each stage holds one A tile, tbm rows by 64 deep at two bytes, and one B tile, 64 by 128 at
  // b_bits. The 256 bytes are added once, not per stage. With 64 rows, 8-bit weights and two
  // stages: 2 * (8192 + 8192) + 256 = 33024.
  EXPECT_EQ(launch.dynamic_smem, size_t(chosen.stages) * (size_t(tbm) * 128 + 64 * 128 * b_bits / 8) + 256);
}

template <typename WeightType>
CutlassGemmConfig heuristic_choice(const Call& c) {
  const std::vector<int> occupancies = measure_plain<WeightType>(c);
  // The candidates are fetched again with the same arguments as in measure_plain, so that each
  // occupancy lines up with its configuration by index.
  return estimate_best_config_from_occupancies(get_candidate_configs(query_sm_version(), true, false), occupancies,
                                               c.m, c.n, c.k, 1, 7, c.workspace_bytes, 108, 1);
}

CutlassGemmConfig heuristic_choice_any(const Call& c) {
  return c.int4 ? heuristic_choice<cutlass::uint4b_t>(c) : heuristic_choice<unsigned char>(c);
}

TEST_F(ResidualEntryTest, EachGenerationLaunchesItsKernelsWithTheChosenTileAndStages) {
  struct Case {
    const char* device;
    const char* arch;
  };
  // 86, 87 and 89 have no kernels of their own here: they are expected to launch the Sm80 ones.
  const Case cases[] = {{"70", "Sm70"}, {"75", "Sm75"}, {"80", "Sm80"}, {"86", "Sm80"}, {"87", "Sm80"},
                        {"89", "Sm80"}};
  for (const Case& c : cases) {
    use_device(c.device);
    // None of the m values is a multiple of 32, 64 or 128, so the grid has to be rounded up
    // whichever tile is chosen.
    for (const Call& call : {Call{false, 37, 384, 256, "identity", "plus", "identity", 0},
                             Call{true, 300, 4096, 4096, "silu", "plus", "relu", 0},
                             Call{false, 1000, 1024, 128, "silu", "multiply", "identity", 0}}) {
      SCOPED_TRACE(std::string("sm ") + c.device + ", m " + std::to_string(call.m) + (call.int4 ? " int4" : " int8"));
      // Measured before run_on_thread begins its capture, so these DEBUG lines stay out of the
      // outcome. A launch recorded here would still be counted below and break the expected single
      // one.
      const CutlassGemmConfig chosen = heuristic_choice_any(call);
      const Outcome outcome = run_on_thread([&] { call_entry(call); });
      ASSERT_EQ(outcome.error, "");
      ASSERT_EQ(outcome.launches.size(), 1u);
      expect_launch_of(outcome.launches[0], c.arch, call, chosen);
    }
  }
}

// With room for split-K semaphores the heuristic rates split variants; the fused call takes
// the tile and stage count of its choice and still runs one K slice.
TEST_F(ResidualEntryTest, WorkspaceChangesTheTileButNeverSplitsK) {
  use_device("80");
  const Call without{false, 200, 4096, 4096, "identity", "multiply", "relu", 0};
  Call with = without;
  with.workspace_bytes = 1 << 20;
  const CutlassGemmConfig plain_choice = heuristic_choice_any(without);
  const CutlassGemmConfig split_choice = heuristic_choice_any(with);
  // These two are preconditions of the test. If the workspace led to no split, or to the same
  // tile, the launches below would match without proving anything.
  ASSERT_GT(split_choice.split_k_factor, 1);
  ASSERT_NE(split_choice.tile_config, plain_choice.tile_config);
  for (const auto& [call, chosen] : {std::make_pair(without, plain_choice), std::make_pair(with, split_choice)}) {
    SCOPED_TRACE(call.workspace_bytes);
    const Outcome outcome = run_on_thread([&] { call_entry(call); });
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.launches.size(), 1u);
    // For the split choice this still demands grid.z of 1, while tile rows and shared memory must
    // follow that choice.
    expect_launch_of(outcome.launches[0], "Sm80", call, chosen);
  }
}

// A valid empty problem: measured, chosen, checked, and nothing launched.
TEST_F(ResidualEntryTest, EmptyProblemsLaunchNothing) {
  use_device("86");
  for (const Call& call : {Call{false, 0, 256, 128, "silu", "plus", "identity", 0},
                           Call{true, 64, 0, 128, "identity", "multiply", "relu", 0}}) {
    SCOPED_TRACE("m " + std::to_string(call.m) + ", n " + std::to_string(call.n));
    const Outcome outcome = run_on_thread([&] { call_entry(call); });
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.launches.empty());
    // The same 47 lines as for a problem with work on this device, so an early return ahead of the
    // measurements would fail here.
    EXPECT_EQ(outcome.debug.size(), 2 + 9 * 5u);
  }
}

}  // namespace
}  // namespace kalzen
