// The GEMM runner and its dispatch: routes from compute capability, tile and stage count to
// a launcher instance, the dispatch and activation errors, the DEBUG lines of a request, and
// the results of the entry points on every emulated generation.
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "tests/cpp/emulated_gpu.h"
#include "tests/cpp/gemm_problem.h"

namespace kalzen {
namespace {

using half = cutlass::half_t;
using testing_gemm::GemmProblem;
using testing_gemm::Output;
using Int8Runner = CutlassFpAIntBGemmRunner<half, unsigned char>;
using Int4Runner = CutlassFpAIntBGemmRunner<half, cutlass::uint4b_t>;

// The whole text of the exception, compared for equality. Unlike the errors matched through
// header_error, it carries no file and line.
constexpr char kArchUnsupported[] =
    "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";
constexpr char kNoValidConfig[] = "[KZ Error] Heurisitc failed to find a valid config.";
// The path as the thrown messages print it. Its dots are escaped before it goes into a regex, so
// it can stay plain text here.
constexpr char kTemplateHeader[] = "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h";

using testing_emulated::EmulatedGpu;

/// What one call did on a fresh thread whose logger runs at `level`: its DEBUG lines (without
/// the "[KZ][DEBUG] " prefix), everything it wrote to stdout, and the text of its exception.
struct Logged {
  // Holds DEBUG lines only; a line of another level, such as the INFO line that announces the
  // level, stays in output alone.
  std::vector<std::string> debug;
  std::string output;
  // Stays empty when the call returns normally, so comparing it with "" is the check for success.
  std::string error;
};

// Runs the call on a new thread with stdout captured, then splits the captured text into lines.
// The order matters: the level is set and the capture opened before the thread starts, and the
// text is read only after the join, when the call's local objects are gone and their destructor
// lines have been written.
Logged run_logged(const std::function<void()>& call, const char* level = "DEBUG") {
  setenv("KZ_LOG_LEVEL", level, 1);
  Logged logged;
  testing::internal::CaptureStdout();
  // The logger is per thread and reads KZ_LOG_LEVEL when the thread first uses it.
  std::thread([&] {
    // The exception has to be caught inside the thread: one that leaves a thread's function ends
    // the process through std::terminate instead of reaching the caller.
    try {
      call();
    } catch (const std::exception& error) {
      logged.error = error.what();
    }
  }).join();
  logged.output = testing::internal::GetCapturedStdout();
  // The environment belongs to the whole process, so the level is taken out again to keep it from
  // reaching threads that later tests start.
  unsetenv("KZ_LOG_LEVEL");
  std::istringstream lines(logged.output);
  const std::string prefix = "[KZ][DEBUG] ";
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test that
    // doesn't search the rest.
    if (line.rfind(prefix, 0) == 0) {
      logged.debug.push_back(line.substr(prefix.size()));
    }
  }
  return logged;
}

/// A "[KZ][ERROR] " message raised in the runner's header; the line is not part of the text.
std::regex header_error(const std::string& message) {
  // The inner replace puts a backslash before each dot and parenthesis, so "must be valid."
  // becomes "must be valid\." and matches literally. No other regex character is escaped, so a
  // message passed in must not hold one. The pattern ends in the blank and newline of the real
  // message because regex_match has to cover the whole text.
  return std::regex(std::regex_replace("\\[KZ\\]\\[ERROR\\] " + message, std::regex(R"([.()])"), R"(\$&)") +
                    " Assertion fail: " + std::regex_replace(kTemplateHeader, std::regex(R"(\.)"), R"(\.)") +
                    ":[0-9]+ \n");
}

// ---- Expected signature lines, spelled out per level ----

constexpr char kSizeAndStream[] = "; size_t = long unsigned int; cudaStream_t = CUstream_st*]";

// Names one instantiation of the dispatch chain. The same value feeds the expected signature lines
// and the occupancy model, so the strings must be spelled just as the signatures print them.
struct Instance {
  std::string weight;  // "unsigned char" or "cutlass::integer_subbyte<4, false>"
  std::string arch;    // "Sm70", "Sm75", "Sm80"
  std::string tag;     // the epilogue tag without namespace
  // The M extent of the threadblock and also of the warp: 32, 64 or 128 in these tests.
  int tbm;
  int stages;
};

// The warp spans the full M extent and a quarter of the 128 columns. For 64 the text names
// GemmShape<64, 128, 64> and GemmShape<64, 32, 64>.
std::string shapes(int tbm) {
  const std::string m = std::to_string(tbm);
  return "ThreadblockShape = cutlass::gemm::GemmShape<" + m + ", 128, 64>; WarpShape = cutlass::gemm::GemmShape<" + m +
         ", 32, 64>";
}

// The part shared by the free functions of the chain, which print the tag without its namespace.
// The member functions print it with kalzen:: in front, so arch_line and stages_line build their
// own text.
std::string common_arguments(const Instance& at) {
  return "T = cutlass::half_t; WeightType = " + at.weight + "; arch = cutlass::arch::" + at.arch +
         "; EpilogueTag = " + at.tag;
}

std::string runner_line(const std::string& weight, const std::string& member) {
  return "kalzen::CutlassFpAIntBGemmRunner<T, WeightType>::" + member +
         " [with T = cutlass::half_t; WeightType = " + weight + "]";
}

// The int8 runner's `gemm` and its `run_gemm` without bias, the two lines before every chain.
const char* const kGemmLine =
    "void kalzen::CutlassFpAIntBGemmRunner<T, WeightType>::gemm(const T*, const WeightType*, const T*, T*, int, "
    "int, int, char*, size_t, cudaStream_t) [with T = cutlass::half_t; WeightType = unsigned char; size_t = long "
    "unsigned int; cudaStream_t = CUstream_st*]";
const char* const kRunGemmNoBiasLine =
    "void kalzen::CutlassFpAIntBGemmRunner<T, WeightType>::run_gemm(const T*, const WeightType*, const T*, const "
    "T*, T*, int, int, int, int, char*, size_t, cudaStream_t) [with EpilogueTag = kalzen::EpilogueOpNoBias; T = "
    "cutlass::half_t; WeightType = unsigned char; size_t = long unsigned int; cudaStream_t = CUstream_st*]";

// Takes no architecture because this level is the one that picks it: the line is the same for
// every generation, including one that is then refused.
std::string arch_line(const std::string& weight, const std::string& tag) {
  return "void kalzen::CutlassFpAIntBGemmRunner<T, WeightType>::dispatch_to_arch(const T*, const WeightType*, "
         "const T*, const T*, T*, int, int, int, int, kalzen::CutlassGemmConfig, char*, size_t, cudaStream_t, "
         "int*) [with EpilogueTag = kalzen::" +
         tag + "; T = cutlass::half_t; WeightType = " + weight + kSizeAndStream;
}

// The tile shapes are missing because this level chooses them, so passes that differ only in tile
// or stages write the same line here.
std::string tile_line(const Instance& at) {
  return "void kalzen::dispatch_gemm_to_cutlass(const T*, const WeightType*, const T*, const T*, T*, int, int, int, "
         "int, char*, size_t, CutlassGemmConfig, cudaStream_t, int*) [with " +
         common_arguments(at) + kSizeAndStream;
}

// The shapes are now template arguments, the stage count is not yet one. The configuration comes
// before the workspace pointer and size here, while in tile_line it comes after them.
std::string config_line(const Instance& at) {
  return "void kalzen::dispatch_gemm_config(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
         "CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with " +
         common_arguments(at) + "; " + shapes(at.tbm) + kSizeAndStream;
}

// Members of the class template name the tag and the configuration type with their namespace.
std::string stages_line(const Instance& at) {
  // Three templates can print this line, and each lists only the arguments it leaves open. What a
  // specialization fixes appears in the part before the parameters instead of in the list after
  // "with".
  const std::string parameters =
      "::dispatch(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
      "kalzen::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = cutlass::half_t; WeightType = " +
      at.weight;
  const std::string tag = "; EpilogueTag = kalzen::" + at.tag + "; " + shapes(at.tbm);
  const std::string arch = "; arch = cutlass::arch::" + at.arch;
  const std::string stages = "; int Stages = " + std::to_string(at.stages);
  // Two stages have a specialization for every architecture, so the 2 is part of the name and no
  // "int Stages" entry follows.
  if (at.stages == 2) {
    return "static void kalzen::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, "
           "void>" +
           parameters + arch + tag + kSizeAndStream;
  }
  // More than two stages on Sm80: the architecture is fixed in the name, which is why the arch
  // entry is left out while the stage count is printed.
  if (at.arch == "Sm80") {
    return "static void kalzen::dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, "
           "WarpShape, Stages, typename std::enable_if<(Stages > 2)>::type>" +
           parameters + tag + stages + kSizeAndStream;
  }
  // What remains is the primary template, reached by Sm70 and Sm75 with a stage count other than
  // 2. It is the level that throws the "Not instantiates" error, so no launcher line follows it.
  return "static void kalzen::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, Stages, "
         "Enable>" +
         parameters + arch + tag + stages + "; Enable = void" + kSizeAndStream;
}

// The launcher is a plain function template, so it prints the stage count for two stages as well,
// unlike stages_line.
std::string launcher_line(const Instance& at) {
  return "void kalzen::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, const T*, T*, int, "
         "int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with " +
         common_arguments(at) + "; " + shapes(at.tbm) + "; int Stages = " + std::to_string(at.stages) + kSizeAndStream;
}

/// The five lines one pass of the dispatch chain writes when it reaches a launcher.
std::vector<std::string> chain_lines(const Instance& at) {
  // Outermost call first, the order in which the levels log. Tests that count lines rely on there
  // being five for each complete pass.
  return {arch_line(at.weight, at.tag), tile_line(at), config_line(at), stages_line(at), launcher_line(at)};
}

// ---- The emulated device's occupancy model, for the expected occupancies ----

struct Generation {
  // The limits that decide how many blocks one multiprocessor can hold at once, with the
  // architecture tag whose kernels the generation runs. Several generations share a tag: 72 runs
  // the Sm70 kernels, and 86, 87 and 89 run those of Sm80.
  int sm_version;
  const char* arch;
  int64_t smem_per_sm;
  // Added to each block's own storage before rounding; zero for the generations before 80.
  int64_t reserved_smem_per_block;
  int64_t smem_granularity;
  int64_t max_blocks;  // by threads per multiprocessor and resident blocks, for 128 threads
};

constexpr int64_t kKiB = 1024;
const Generation kGenerations[] = {
    {70, "Sm70", 96 * kKiB, 0, 256, 16},     {72, "Sm70", 96 * kKiB, 0, 256, 16},
    {75, "Sm75", 64 * kKiB, 0, 256, 8},      {80, "Sm80", 164 * kKiB, kKiB, 128, 16},
    {86, "Sm80", 100 * kKiB, kKiB, 128, 12}, {87, "Sm80", 164 * kKiB, kKiB, 128, 12},
    {89, "Sm80", 100 * kKiB, kKiB, 128, 12},
};

/// Shared storage of a kernel: the stages' A and B tiles and one row of 128 fp16 scales. Volta
/// holds the weight tile as fp16, later generations as the stored integers.
int64_t shared_storage_bytes(const Instance& at) {
  // Anything but the int8 spelling counts as int4, so the weight string must be one of kWeights.
  const int64_t weight_bits = at.weight == "unsigned char" ? 8 : 4;
  // The weight tile has 64 x 128 elements: 16384 bytes as fp16 on Sm70 for either weight type,
  // otherwise 8192 for int8 and 4096 for int4.
  const int64_t b_tile = at.arch == "Sm70" ? 64 * 128 * 2 : 64 * 128 * weight_bits / 8;
  // Example for int8 on Sm75 with a 32-row tile and two stages: 2 x (32 x 64 x 2 + 8192) + 256 =
  // 24832 bytes.
  return at.stages * (at.tbm * 64 * 2 + b_tile) + 128 * 2;
}

int64_t expected_occupancy(const Generation& gen, const Instance& at) {
  // Rounds the block's storage, reserve included, up to whole granules. The 24832 bytes of a
  // 32-row int8 tile with two stages on 75 are exactly 97 granules of 256.
  const int64_t granules =
      (shared_storage_bytes(at) + gen.reserved_smem_per_block + gen.smem_granularity - 1) / gen.smem_granularity;
  // Whole blocks only, so the division rounds down: 65536 / 24832 gives 2 on 75. For the shapes
  // tested the storage is always the tighter limit; even the smallest, int4 with 32 rows and two
  // stages on 80, gives 167936 / 17664 = 9, below the 16 blocks allowed.
  return std::min(gen.max_blocks, gen.smem_per_sm / (granules * gen.smem_granularity));
}

// ---- Calls through the runner with its weight type and epilogue chosen at run time ----

constexpr const char* kTags[] = {"EpilogueOpNoBias", "EpilogueOpBias", "EpilogueOpBiasReLU", "EpilogueOpBiasSilu",
                                 "EpilogueOpBiasKzGelu"};
// These strings both select the runner and appear in the expected signatures, so they follow the
// compiler's spelling of the types.
constexpr const char* kWeights[] = {"unsigned char", "cutlass::integer_subbyte<4, false>"};

template <typename Runner, typename EpilogueTag>
void dispatch_with(Runner& runner, const CutlassGemmConfig& config, int* occupancy) {
  // The occupancy pointer makes this a measurement, for which null operands and zero sizes will
  // do. The word template is required because the runner's type is a template parameter; without
  // it the following < would be read as a comparison.
  runner.template dispatch_to_arch<EpilogueTag>(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, config,
                                                nullptr, 0, nullptr, occupancy);
}

// Turns the run-time tag into a template argument, which has to be spelled out for each type. The
// last branch takes every name not listed before it, so callers must pass an entry of kTags.
template <typename Runner>
void dispatch_tagged(Runner& runner, const std::string& tag, const CutlassGemmConfig& config, int* occupancy) {
  if (tag == "EpilogueOpNoBias") {
    dispatch_with<Runner, EpilogueOpNoBias>(runner, config, occupancy);
  } else if (tag == "EpilogueOpBias") {
    dispatch_with<Runner, EpilogueOpBias>(runner, config, occupancy);
  } else if (tag == "EpilogueOpBiasReLU") {
    dispatch_with<Runner, EpilogueOpBiasReLU>(runner, config, occupancy);
  } else if (tag == "EpilogueOpBiasSilu") {
    dispatch_with<Runner, EpilogueOpBiasSilu>(runner, config, occupancy);
  } else {
    dispatch_with<Runner, EpilogueOpBiasKzGelu>(runner, config, occupancy);
  }
}

/// One dispatch pass on a runner built on the calling thread.
void dispatch_once(const std::string& weight, const std::string& tag, const CutlassGemmConfig& config, int* occupancy) {
  // The runner lives only in its branch. Its constructor line comes before the dispatch lines and
  // its destructor line after them, even when the dispatch throws, because unwinding destroys it.
  if (weight == "unsigned char") {
    Int8Runner runner;
    dispatch_tagged(runner, tag, config, occupancy);
  } else {
    Int4Runner runner;
    dispatch_tagged(runner, tag, config, occupancy);
  }
}

// The tile is taken as an int so that tests can also pass values such as -1 or 8, which the
// dispatch must refuse. K is left unsplit.
CutlassGemmConfig config_of(int tile_config, int stages) {
  return {static_cast<CutlassTileConfig>(tile_config), SplitKMode::NoSplit, 1, stages};
}

// Meant for tiles 3, 5 and 7, the ones that reach a launcher; every other value falls through to
// 128 as 7 does.
int tbm_of(int tile_config) { return tile_config == 3 ? 32 : tile_config == 5 ? 64 : 128; }

// ---- Tests ----

TEST(ActivationTest, NamesMapExactly) {
  struct Case {
    const char* name;
    ActivationType type;
  };
  // The match is exact: another letter case, a blank at either end, an empty name or an unlisted
  // one gives InvalidType and no exception.
  const Case cases[] = {
      {"gelu", ActivationType::Gelu},         {"relu", ActivationType::Relu},
      {"silu", ActivationType::Silu},         {"identity", ActivationType::Identity},
      {"GELU", ActivationType::InvalidType},  {"ReLU", ActivationType::InvalidType},
      {"", ActivationType::InvalidType},      {" gelu", ActivationType::InvalidType},
      {"relu ", ActivationType::InvalidType}, {"swiglu", ActivationType::InvalidType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    EXPECT_EQ(get_activation(c.name), c.type);
  }
}

// Builds the expected lines and occupancies for every tile and stage count, then makes the same
// passes on one runner and compares both lists in order. A pass that reached a neighbour's
// launcher would show up in its signature line even where the two occupancies are equal.
TEST(DispatchTest, EveryCandidateReachesItsOwnLauncherAndReportsItsOccupancy) {
  for (const Generation& gen : kGenerations) {
    const EmulatedGpu gpu(std::to_string(gen.sm_version));
    // Before 80 only two stages have an instance; 3 and 4 throw there and are covered by the
    // configuration error test.
    const std::vector<int> stage_counts = gen.sm_version >= 80 ? std::vector<int>{2, 3, 4} : std::vector<int>{2};
    for (const char* weight : kWeights) {
      for (const char* tag : kTags) {
        SCOPED_TRACE(std::to_string(gen.sm_version) + " " + weight + " " + tag);
        std::vector<int> occupancies;
        std::vector<std::string> expected_lines;
        std::vector<int> expected_occupancies;
        // These loops must run in the same order as the ones that dispatch below, since the
        // results are compared position by position.
        for (int tile : {3, 5, 7}) {
          for (int stages : stage_counts) {
            const Instance at{weight, gen.arch, tag, tbm_of(tile), stages};
            const std::vector<std::string> lines = chain_lines(at);
            expected_lines.insert(expected_lines.end(), lines.begin(), lines.end());
            expected_occupancies.push_back(static_cast<int>(expected_occupancy(gen, at)));
          }
        }
        // The runner is built inside the call so that its constructor and destructor both log on
        // the captured thread. It serves all the passes, which leaves one line of each around
        // them.
        const Logged logged = run_logged([&] {
          if (std::string(weight) == "unsigned char") {
            Int8Runner runner;
            for (int tile : {3, 5, 7}) {
              for (int stages : stage_counts) {
                // The marker cannot be an occupancy, so a pass that writes nothing is noticed. The
                // pointer to the new element is used only until the next push_back, which may move
                // the storage.
                occupancies.push_back(-7);
                dispatch_tagged(runner, tag, config_of(tile, stages), &occupancies.back());
              }
            }
          } else {
            Int4Runner runner;
            for (int tile : {3, 5, 7}) {
              for (int stages : stage_counts) {
                occupancies.push_back(-7);
                dispatch_tagged(runner, tag, config_of(tile, stages), &occupancies.back());
              }
            }
          }
        });
        EXPECT_EQ(logged.error, "");
        EXPECT_EQ(occupancies, expected_occupancies);
        // The runner's own construction and destruction lines frame the passes.
        ASSERT_EQ(logged.debug.size(), expected_lines.size() + 2);
        // Cuts off the constructor's and destructor's lines. The size check before it stops the
        // test on a mismatch, so the range is known to be valid: on 80 it holds 3 tiles x 3 stage
        // counts x 5 lines = 45.
        EXPECT_EQ(std::vector<std::string>(logged.debug.begin() + 1, logged.debug.end() - 1), expected_lines);
      }
    }
  }
}

// The number of lines logged before the throw tells which level refused: 1 the architecture, 2 the
// tile, 3 the stage count, 4 the missing instance.
TEST(DispatchTest, ConfigurationErrorsNameTheirLevel) {
  struct Case {
    const char* arch;
    int tile_config;
    int stages;
    std::string error;
    size_t lines;  // dispatch lines before the throw
  };
  const std::string tile = "[KZ Error][fpA_intB][dispatch_gemm_to_cutlass] ";
  const std::string stages = "[KZ Error][dispatch_gemm_config] dispatch_gemm_config does not support stages ";
  const std::string missing = "[KZ Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch ";
  const std::string undefined = tile + "gemm config undefined.";
  const std::string heuristic = tile + "gemm config should have already been set by heuristic.";
  const std::string invalid = tile + "Config is invalid for mixed type GEMM.";
  // Some rows are wrong in two ways, to fix the order of the checks: tile 0 with 9 stages reports
  // the tile, and tile 0 on 90 reports the architecture. The row for 72 expects "arch 70" in its
  // text, since that is the kernel architecture it maps to.
  const Case cases[] = {
      {"80", 0, 2, undefined, 2},
      {"80", 0, 9, undefined, 2},
      {"80", 1, 2, heuristic, 2},
      {"80", 2, 2, invalid, 2},
      {"75", 4, 2, invalid, 2},
      {"70", 6, 2, invalid, 2},
      {"86", 8, 2, invalid, 2},
      {"89", -1, 2, invalid, 2},
      {"80", 3, 5, stages + "5", 3},
      {"80", 5, 0, stages + "0", 3},
      {"75", 7, 1, stages + "1", 3},
      {"70", 3, -1, stages + "-1", 3},
      {"75", 3, 3, missing + "75 with stages set to 3", 4},
      {"75", 7, 4, missing + "75 with stages set to 4", 4},
      {"70", 5, 4, missing + "70 with stages set to 4", 4},
      {"72", 3, 3, missing + "70 with stages set to 3", 4},
      {"90", 0, 2, kArchUnsupported, 1},
      {"90", 3, 2, kArchUnsupported, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sm ") + c.arch + ", tile " + std::to_string(c.tile_config) + ", stages " +
                 std::to_string(c.stages));
    const EmulatedGpu gpu(c.arch);
    int occupancy = -7;
    const Logged logged = run_logged(
        [&] { dispatch_once("unsigned char", "EpilogueOpBias", config_of(c.tile_config, c.stages), &occupancy); });
    EXPECT_EQ(logged.error, c.error);
    // The marker must survive: a refused configuration leaves the caller's occupancy untouched.
    EXPECT_EQ(occupancy, -7);
    // Constructor and destructor lines around the levels that ran before the throw.
    ASSERT_EQ(logged.debug.size(), c.lines + 2);
    // Only these cases get as far as the stage level. Its line has index 4, after those of the
    // constructor, the architecture, the tile and the configuration.
    if (c.lines == 4) {
      // The comparison goes through std::string because == on two char pointers would compare
      // addresses. The other cases this deep are 70 and 72, which both run Sm70.
      const Instance at{"unsigned char", c.arch == std::string("75") ? "Sm75" : "Sm70", "EpilogueOpBias",
                        tbm_of(c.tile_config), c.stages};
      EXPECT_EQ(logged.debug[4], stages_line(at));
    }
  }
}

TEST(DispatchTest, QuietAtDefaultLevel) {
  const EmulatedGpu gpu("80");
  int occupancy = -7;
  const Logged logged =
      run_logged([&] { dispatch_once("unsigned char", "EpilogueOpNoBias", config_of(3, 2), &occupancy); }, "INFO");
  EXPECT_EQ(logged.error, "");
  // Shows that the dispatch really ran, so the missing DEBUG lines are due to the level and not to
  // a skipped call.
  EXPECT_GT(occupancy, 0);
  // The logger announces a level taken from the environment, so this single line is expected even
  // from a quiet run.
  EXPECT_EQ(logged.output, "[KZ][INFO] Set logger level by INFO\n");
}

TEST(RunnerTest, DeviceWithoutMixedGemmKernelsIsRefusedAtTheFirstMeasurement) {
  const EmulatedGpu gpu("90");
  // The null operands are never reached: the architecture is refused while the first candidate is
  // being measured. That is why the expected list holds a single dispatch line, followed by the
  // destructor's as the exception unwinds.
  const Logged logged =
      run_logged([] { gemm_fp16_int(nullptr, nullptr, nullptr, nullptr, 64, 64, 64, nullptr, 0, nullptr); });
  EXPECT_EQ(logged.error, kArchUnsupported);
  const std::vector<std::string> expected = {
      runner_line("unsigned char", "CutlassFpAIntBGemmRunner()"),
      kGemmLine,
      kRunGemmNoBiasLine,
      arch_line("unsigned char", "EpilogueOpNoBias"),
      runner_line("unsigned char", "~CutlassFpAIntBGemmRunner()"),
  };
  EXPECT_EQ(logged.debug, expected);
}

TEST(RunnerTest, NoDeviceFailsInTheConstructorsDeviceQuery) {
  const EmulatedGpu gpu("none");
  const Logged logged =
      run_logged([] { gemm_fp16_int(nullptr, nullptr, nullptr, nullptr, 64, 64, 64, nullptr, 0, nullptr); });
  // A failed device query uses the runtime check's wording, without "Assertion fail", so
  // header_error does not fit here. The line number is left open.
  EXPECT_TRUE(std::regex_match(
      logged.error, std::regex(std::string("\\[KZ\\]\\[ERROR\\] CUDA runtime error: <unknown> ") +
                               std::regex_replace(kTemplateHeader, std::regex(R"(\.)"), R"(\.)") + ":[0-9]+ \n")))
      << logged.error;
  // No runner came to exist, so no destructor line follows the constructor's.
  EXPECT_EQ(logged.debug, std::vector<std::string>{runner_line("unsigned char", "CutlassFpAIntBGemmRunner()")});
}

// The constructor's failed device query is the library's own report: nothing is left on the
// thread's last-error record for its next call.
TEST(RunnerTest, NoDeviceLeavesTheLastErrorRecordClear) {
  const EmulatedGpu gpu("none");
  // Runs on the test's own thread, without run_logged: the last-error record belongs to the
  // calling thread, so the query below has to be made on the thread where the constructor failed.
  EXPECT_THROW({ const Int8Runner runner; }, std::runtime_error);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(RunnerTest, RejectedActivationsThrowBeforeAnyMeasurement) {
  struct Case {
    // An int so that values outside the enumeration, -1 and 8, can be cast and passed.
    int activation;
    const char* message;
  };
  const Case cases[] = {
      {3, "Fused gated activations not supported"},
      {4, "Fused gated activations not supported"},
      {5, "Fused gated activations not supported"},
      {7, "Activation type for fpA_intB must be valid."},
      {-1, "Invalid activation type."},
      {8, "Invalid activation type."},
  };
  const EmulatedGpu gpu("80");
  // A bias is supplied so that the refusal of a null bias cannot stand in for the activation's.
  // Eight elements are enough for n = 64 because the call throws before reading them.
  const half bias[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE("activation " + std::to_string(c.activation));
    const Logged logged = run_logged([&] {
      Int4Runner runner;
      runner.gemm_bias_act(nullptr, nullptr, nullptr, bias, nullptr, 64, 64, 64, 0,
                           static_cast<ActivationType>(c.activation), nullptr, 0, nullptr);
    });
    // Three lines are expected after this: constructor, gemm_bias_act, destructor. With no
    // run_gemm or dispatch line among them, nothing was measured.
    EXPECT_TRUE(std::regex_match(logged.error, header_error(c.message))) << logged.error;
    ASSERT_EQ(logged.debug.size(), 3u);
    EXPECT_NE(logged.debug[1].find("::gemm_bias_act("), std::string::npos);
  }
}

/// Which member and epilogue a request of gemm_fp16_int_bias_act reaches: the DEBUG lines
/// after the constructor's name them. K = 32 admits no configuration, so every candidate is
/// measured and the choice then fails, before anything is launched.
TEST(RunnerTest, BiasActEntryPicksTheEpilogueFromNameAndBias) {
  struct Case {
    std::optional<std::string> activation;
    bool with_bias;
    const char* member;
    const char* tag;
  };
  const Case cases[] = {
      {std::nullopt, false, "::gemm(", "EpilogueOpNoBias"},
      {std::nullopt, true, "::gemm_bias_act(", "EpilogueOpBias"},
      {"identity", true, "::gemm_bias_act(", "EpilogueOpBias"},
      {"relu", true, "::gemm_bias_act(", "EpilogueOpBiasReLU"},
      {"silu", true, "::gemm_bias_act(", "EpilogueOpBiasSilu"},
      {"gelu", true, "::gemm_bias_act(", "EpilogueOpBiasKzGelu"},
  };
  // This generation has three tiles with 2, 3 and 4 stages each, which gives the nine candidates
  // counted below.
  const EmulatedGpu gpu("86");
  const half bias[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activation.value_or("<none>") + (c.with_bias ? " with bias" : " without bias"));
    const Logged logged = run_logged([&] {
      // The weight type is written out because it cannot be deduced from a null pointer.
      gemm_fp16_int_bias_act<unsigned char>(nullptr, nullptr, nullptr, c.with_bias ? bias : nullptr, nullptr,
                                            c.activation, 64, 64, 32, 0, nullptr, 0, nullptr);
    });
    EXPECT_EQ(logged.error, kNoValidConfig);
    // constructor, entry member, run_gemm, nine measured candidates, destructor
    ASSERT_EQ(logged.debug.size(), 3 + 9 * 5 + 1u);
    // The opening parenthesis in the member name matters: "::gemm(" does not match
    // "::gemm_bias_act(".
    EXPECT_NE(logged.debug[1].find(c.member), std::string::npos) << logged.debug[1];
    // The semicolon ends the tag, so EpilogueOpBias is not found inside EpilogueOpBiasReLU.
    EXPECT_NE(logged.debug[2].find(std::string("EpilogueTag = kalzen::") + c.tag + ";"), std::string::npos)
        << logged.debug[2];
  }
}

TEST(RunnerTest, BiasEpilogueWithoutBiasIsRefused) {
  const EmulatedGpu gpu("80");
  // Every named activation needs a bias, identity included. Only a request with neither an
  // activation nor a bias takes the epilogue that reads none.
  for (const char* activation : {"identity", "relu", "silu", "gelu"}) {
    SCOPED_TRACE(activation);
    // The lambda is called on the spot and returns the message, or a placeholder that the regex
    // rejects and the failure output then shows.
    const std::string error = [&] {
      try {
        gemm_fp16_int_bias_act<cutlass::uint4b_t>(nullptr, nullptr, nullptr, nullptr, nullptr, std::string(activation),
                                                  64, 64, 64, 0, nullptr, 0, nullptr);
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
      return std::string("<no error>");
    }();
    EXPECT_TRUE(std::regex_match(error, header_error("A bias epilogue needs a bias: got a null bias pointer.")))
        << error;
  }
}

TEST(RunnerTest, RequestLogsEveryMeasurementThenTheLaunch) {
  const EmulatedGpu gpu("75");
  const GemmProblem problem(40, 128, 64, false, 75, 0, 1);
  GemmProblem result = problem;
  const Logged logged = run_logged([&] {
    gemm_fp16_int(result.a.data(), result.weight_bytes(), result.scales.data(), result.c.data(), result.m, result.n,
                  result.k, nullptr, 0, nullptr);
  });
  ASSERT_EQ(logged.error, "");
  std::vector<std::string> expected = {
      runner_line("unsigned char", "CutlassFpAIntBGemmRunner()"),
      kGemmLine,
      kRunGemmNoBiasLine,
  };
  // On 75 there is one stage count, so the candidates are the three tiles, measured from the
  // smallest up: 3 opening lines and 3 x 5 dispatch lines make 18.
  for (int tbm : {32, 64, 128}) {
    const std::vector<std::string> lines = chain_lines({"unsigned char", "Sm75", "EpilogueOpNoBias", tbm, 2});
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  ASSERT_EQ(logged.debug.size(), expected.size() + 5 + 1);
  EXPECT_EQ(std::vector<std::string>(logged.debug.begin(), logged.debug.begin() + expected.size()), expected);
  // The launch pass runs the chain of one of the measured candidates.
  const std::vector<std::string> launch(logged.debug.begin() + expected.size(), logged.debug.end() - 1);
  // Which tile wins is left open; the launch only has to repeat the complete chain of one that was
  // measured.
  bool measured = false;
  for (int tbm : {32, 64, 128}) {
    measured = measured || launch == chain_lines({"unsigned char", "Sm75", "EpilogueOpNoBias", tbm, 2});
  }
  EXPECT_TRUE(measured);
  EXPECT_EQ(logged.debug.back(), runner_line("unsigned char", "~CutlassFpAIntBGemmRunner()"));
  // The log alone would not show that the launch wrote the right output, so the values are checked
  // too.
  result.expect_output(Output::NoBias, 0);
}

// One multiprocessor of 7.5 holds two 32 x 128 blocks. For 16 x 128 outputs (one 32-row tile)
// with k = 1024 and a workspace: unsplit, one tile fills half a wave (score 0.5); 2 slices fill
// it (score 0); 4 slices only tie, and taller tiles are not tried for 16 rows. Had the
// heuristic seen m and n swapped (128 x 16), 128-row tiles would tie at score 0 and win.
TEST(RunnerTest, WorkspaceLetsTheHeuristicSplitK) {
  const EmulatedGpu gpu("75", 1);
  GemmProblem problem(16, 128, 1024, false, 75, 0, 3);
  std::vector<char> workspace(1 << 20);
  // Recording has to be on before the call; the records are collected after it.
  emucuda::record_launches(true);
  gemm_fp16_int(problem.a.data(), problem.weight_bytes(), problem.scales.data(), problem.c.data(), problem.m,
                problem.n, problem.k, workspace.data(), workspace.size(), nullptr);
  const std::vector<emucuda::LaunchRecord> launches = emucuda::take_launches();
  ASSERT_EQ(launches.size(), 1u);
  // The mangled form of GemmShape<32, 128, 64>, the threadblock. The warp shape of this tile is
  // <32, 32, 64> and so cannot match by accident.
  EXPECT_NE(launches[0].kernel.find("GemmShapeILi32ELi128ELi64EEE"), std::string::npos) << launches[0].kernel;
  // Packs the grid into one number: 112 is 1 x 1 x 2, one tile for the output and two slices of K.
  // As each extent is at least 1, no other grid gives 112.
  EXPECT_EQ(launches[0].grid.x * 100 + launches[0].grid.y * 10 + launches[0].grid.z, 112u);
  problem.expect_output(Output::NoBias, 0);
}

// Covers each architecture tag: 70 for Sm70, 75 for Sm75, and 80, 86 and 89 for Sm80.
const int kGenerationsWithKernels[] = {70, 75, 80, 86, 89};

// Exact fp32 sums 2^-7 x (+-127) + 2^-13 x r, r = 0..63: a quarter of an fp16 step per r, so
// the output's rounding to nearest (ties to even) shows in its last bit.
TEST(RunnerTest, OutputIsRoundedToNearestEven) {
  for (int sm_version : kGenerationsWithKernels) {
    SCOPED_TRACE("sm " + std::to_string(sm_version));
    const EmulatedGpu gpu(std::to_string(sm_version));
    GemmProblem problem(1, 128, 64, false, sm_version, 0, 1);
    // Clears the random operands so that only the first two of the 64 terms contribute to an
    // output.
    std::fill(problem.q.begin(), problem.q.end(), 0);
    std::fill(problem.a.begin(), problem.a.end(), half(0.0f));
    std::fill(problem.scales.begin(), problem.scales.end(), half(1.0f));
    problem.a[0] = half(std::ldexp(1.0f, -7));
    problem.a[1] = half(std::ldexp(1.0f, -13));
    for (int j = 0; j < problem.n; ++j) {
      // The first term puts every output near +1 or -1 but keeps its magnitude between 0.5 and 1,
      // where fp16 values are 2^-11 apart. At most 127/128 + 63/8192 = 0.99988 is reached.
      problem.q[j] = j < 64 ? 127 : -127;
      problem.q[problem.n + j] = j % 64;
    }
    // The constructor packed the weights from the old q, so they must be packed again or the
    // kernel would multiply the random ones.
    problem.prepare(sm_version);
    gemm_fp16_int(problem.a.data(), problem.weight_bytes(), problem.scales.data(), problem.c.data(), 1, problem.n,
                  problem.k, nullptr, 0, nullptr);
    for (int j = 0; j < problem.n; ++j) {
      const double exact = problem.q[j] * std::ldexp(1.0, -7) + (j % 64) * std::ldexp(1.0, -13);
      // Scaling by 2^11 turns one fp16 step into 1, and nearbyint rounds ties to even in the
      // default mode. Column 2 scales to 2032.5 and goes down to 2032, column 6 to 2033.5 and goes
      // up to 2034.
      const double rounded = std::nearbyint(std::ldexp(exact, 11)) * std::ldexp(1.0, -11);  // steps of 2^-11
      EXPECT_EQ(double(float(problem.c[j])), rounded) << "column " << j << ", exact " << exact;
    }
  }
}

TEST(RunnerTest, OperatorGemmMatchesTheReferenceOnEveryGeneration) {
  for (int sm_version : kGenerationsWithKernels) {
    const EmulatedGpu gpu(std::to_string(sm_version));
    // The first three row counts leave a tile partly filled, and 130 needs a second tile even with
    // the tallest one of 128 rows. The 192 columns likewise take one and a half tiles of 128.
    for (int m : {1, 5, 37, 130}) {
      SCOPED_TRACE("sm " + std::to_string(sm_version) + ", m " + std::to_string(m));
      GemmProblem problem(m, 192, 192, false, sm_version, 0, static_cast<uint32_t>(sm_version + m));
      gemm_fp16_int(problem.a.data(), problem.weight_bytes(), problem.scales.data(), problem.c.data(), problem.m,
                    problem.n, problem.k, nullptr, 0, nullptr);
      problem.expect_output(Output::NoBias, 0);
    }
  }
}

TEST(RunnerTest, BiasActEntryMatchesTheReferenceForEveryActivationAndBiasShape) {
  struct Case {
    std::optional<std::string> activation;
    bool with_bias;
    Output output;
  };
  const Case cases[] = {
      {std::nullopt, false, Output::NoBias}, {std::nullopt, true, Output::Bias}, {"identity", true, Output::Bias},
      {"relu", true, Output::Relu},          {"silu", true, Output::Silu},       {"gelu", true, Output::Gelu},
  };
  const int m = 37;
  const int n = 192;
  for (int sm_version : kGenerationsWithKernels) {
    const EmulatedGpu gpu(std::to_string(sm_version));
    for (bool int4 : {false, true}) {
      for (const Case& c : cases) {
        // Stride 0 applies one bias row to every output row; stride n gives each output row its
        // own.
        for (int bias_stride : {0, n}) {
          SCOPED_TRACE("sm " + std::to_string(sm_version) + (int4 ? " int4 " : " int8 ") +
                       c.activation.value_or("<none>") + ", bias stride " + std::to_string(bias_stride));
          // The bias gets as many rows as the stride will address, one or m. The seed leaves the
          // activation out, so all activations see the same operands for a given generation,
          // weight type and stride.
          GemmProblem problem(m, n, 128, int4, sm_version, bias_stride == 0 ? 1 : m,
                              static_cast<uint32_t>(sm_version * 7 + bias_stride));
          // The problem always holds bias values; the case without bias passes null, and
          // expect_output then leaves them out of the sum as well.
          const half* bias = c.with_bias ? problem.bias.data() : nullptr;
          // The weight type is deduced from the pointer, so each layout needs its own call.
          if (int4) {
            gemm_fp16_int_bias_act(problem.a.data(), problem.weight_nibbles(), problem.scales.data(), bias,
                                   problem.c.data(), c.activation, m, n, problem.k, bias_stride, nullptr, 0, nullptr);
          } else {
            gemm_fp16_int_bias_act(problem.a.data(), problem.weight_bytes(), problem.scales.data(), bias,
                                   problem.c.data(), c.activation, m, n, problem.k, bias_stride, nullptr, 0, nullptr);
          }
          problem.expect_output(c.output, bias_stride);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kalzen
