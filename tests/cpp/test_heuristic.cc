/*
 * Checks how a GEMM gets its tile, stage count and split-k factor, from the bottom up: tile
 * extents, candidate lists per compute capability, the test that admits a split factor, and last
 * the choice among candidates. Each test walks a table of cases, and a scoped trace names the row
 * that failed. Occupancies, multiprocessor counts and workspace sizes are plain numbers in those
 * tables, so the expected choices can be worked out on paper. Failing inputs are told apart by the
 * full text of the exception they raise.
 */
#include "cutlass_kernels/cutlass_heuristic.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kalzen {
namespace {

// The tests compare these messages for equality with what(), so every letter counts: a change of
// wording or spelling in the library has to be repeated here.
constexpr char kNoValidConfig[] = "[KZ Error] Heurisitc failed to find a valid config.";
constexpr char kUnequalLength[] =
    "[KZ Error][estimate_best_config_from_occupancies] occpancies and candidate configs vectors must have equal "
    "length.";
constexpr char kInvalidTile[] = "[KZ Error][get_grid_shape_for_config] Invalid config";

// Rounding this up to 32-row tiles adds 31, which a 32-bit sum could not hold; in 64 bits it gives
// 2^26 tiles.
constexpr int64_t kMaxSize = 2147483647;  // 2^31 - 1

// Turns the outcome of a call into a string that one EXPECT_EQ can compare. Only
// std::runtime_error is caught; another exception type leaves the helper and fails the test. The
// text is copied into the returned string before the exception object is gone.
template <typename Call>
std::string error_text(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  // Matches none of the expected messages, so a call that fails to throw shows up as a mismatch.
  return "<no error>";
}

// {tile_config, split_k_mode, split_k_factor, stages} as plain numbers, so mismatches print readably.
std::vector<int32_t> fields(const CutlassGemmConfig& config) {
  return {static_cast<int32_t>(config.tile_config), static_cast<int32_t>(config.split_k_mode),
          config.split_k_factor, config.stages};
}

// Unsplit candidates from (tile, stages) pairs, as the candidate lists hold them.
std::vector<CutlassGemmConfig> unsplit(std::initializer_list<std::pair<int32_t, int32_t>> tiles_and_stages) {
  std::vector<CutlassGemmConfig> configs;
  for (const auto& [tile, stages] : tiles_and_stages) {
    // The pair {3, 2} becomes tile 3 with 2 stages, no split and factor 1. The cast does not check
    // the number, which lets the failure cases build configurations with values 0 and 1.
    configs.push_back({static_cast<CutlassTileConfig>(tile), SplitKMode::NoSplit, 1, stages});
  }
  return configs;
}

// Same tiles, stages and order that CandidateTest expects for weight-only kernels below compute
// capability 80.
const std::vector<CutlassGemmConfig> kBelowSm80 = unsplit({{3, 2}, {5, 2}, {7, 2}});
// Position links a candidate to its occupancy. With occupancies {4, 3, 2, 3, 2, 1, 2, 1, 1}, tile
// 5 at 2 stages is fourth and so has occupancy 3; reordering this list would change what the cases
// below mean.
const std::vector<CutlassGemmConfig> kSm80 =
    unsplit({{3, 2}, {3, 3}, {3, 4}, {5, 2}, {5, 3}, {5, 4}, {7, 2}, {7, 3}, {7, 4}});

TEST(TileShapeTest, ExtentsOfEveryTiledConfiguration) {
  struct Case {
    CutlassTileConfig tile_config;
    int32_t value;
    TileShape shape;
  };
  const Case cases[] = {
      {CutlassTileConfig::Cta128x128Single, 2, {128, 128}},
      {CutlassTileConfig::Cta32x128x64Warp32x32x64, 3, {32, 128}},
      {CutlassTileConfig::Cta64x128Plain, 4, {64, 128}},
      {CutlassTileConfig::Cta64x128x64Warp64x32x64, 5, {64, 128}},
      {CutlassTileConfig::Cta128x128Plain, 6, {128, 128}},
      {CutlassTileConfig::Cta128x128x64Warp128x32x64, 7, {128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The numeric values are pinned because the other tests name tiles by number and cast them
    // back.
    EXPECT_EQ(static_cast<int32_t>(c.tile_config), c.value);
    const TileShape shape = get_cta_shape_for_config(c.tile_config);
    EXPECT_EQ(shape.m, c.shape.m);
    EXPECT_EQ(shape.n, c.shape.n);
  }
}

TEST(TileShapeTest, RejectsValuesWithoutTile) {
  // Tiles occupy 2 to 7, so these are the two values below that range, a negative one and the
  // first above it.
  for (const int32_t value : {0, 1, -1, 8}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(error_text([&] { get_cta_shape_for_config(static_cast<CutlassTileConfig>(value)); }), kInvalidTile);
  }
}

TEST(CandidateTest, TileLists) {
  struct Case {
    bool is_weight_only;
    bool single_candidate;
    std::vector<int32_t> tiles;
  };
  // Weight-only kernels get tiles 5 and 7 where plain ones get 4 and 6. Asking for a single
  // candidate overrides that difference: both kinds then get tile 2 alone.
  const Case cases[] = {
      {true, false, {3, 5, 7}},
      {false, false, {3, 4, 6}},
      {true, true, {2}},
      {false, true, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "weight only " << c.is_weight_only << ", single " << c.single_candidate);
    std::vector<int32_t> tiles;
    for (const CutlassTileConfig tile : get_candidate_tiles(c.is_weight_only, c.single_candidate)) {
      tiles.push_back(static_cast<int32_t>(tile));
    }
    EXPECT_EQ(tiles, c.tiles);
  }
}

TEST(CandidateTest, ConfigsAreTileMajorWithTheStagesOfTheGeneration) {
  using Pairs = std::vector<std::pair<int32_t, int32_t>>;
  const Pairs weight_only_two_stages = {{3, 2}, {5, 2}, {7, 2}};
  const Pairs weight_only_multistage = {{3, 2}, {3, 3}, {3, 4}, {5, 2}, {5, 3}, {5, 4}, {7, 2}, {7, 3}, {7, 4}};
  struct Case {
    int sm_version;
    bool is_weight_only;
    bool single_candidate;
    Pairs tiles_and_stages;
  };
  // The boundary lies between 79 and 80: below it each tile has 2 stages only, from it on 2, 3 and
  // 4, so three tiles give nine entries. Even -1 counts as below.
  const Case cases[] = {
      {75, true, false, weight_only_two_stages},
      {79, true, false, weight_only_two_stages},
      {70, true, false, weight_only_two_stages},
      {-1, true, false, weight_only_two_stages},
      {80, true, false, weight_only_multistage},
      {86, true, false, weight_only_multistage},
      {89, true, false, weight_only_multistage},
      {90, true, false, weight_only_multistage},
      {120, true, false, weight_only_multistage},
      {70, false, false, {{3, 2}, {4, 2}, {6, 2}}},
      {80, false, false, {{3, 2}, {3, 3}, {3, 4}, {4, 2}, {4, 3}, {4, 4}, {6, 2}, {6, 3}, {6, 4}}},
      {80, true, true, {{2, 2}, {2, 3}, {2, 4}}},
      {75, true, true, {{2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm_version << ", weight only " << c.is_weight_only
                                    << ", single " << c.single_candidate);
    Pairs tiles_and_stages;
    for (const CutlassGemmConfig& config : get_candidate_configs(c.sm_version, c.is_weight_only, c.single_candidate)) {
      tiles_and_stages.emplace_back(static_cast<int32_t>(config.tile_config), config.stages);
      // Candidates start out unsplit; a larger factor appears only in the result of the later
      // choice.
      EXPECT_EQ(config.split_k_mode, SplitKMode::NoSplit);
      EXPECT_EQ(config.split_k_factor, 1);
    }
    EXPECT_EQ(tiles_and_stages, c.tiles_and_stages);
  }
}

TEST(SplitKFactorTest, KDivisibilityAndWorkspace) {
  // Far above the 2048 bytes that 16 x 32 tiles need, so in the rows using it the workspace never
  // decides the outcome.
  constexpr size_t kLarge = size_t{1} << 40;
  constexpr size_t kHugeTileBytes = size_t{4} << 50;  // 4 x 2^26 x 2^24 tiles of 32 x 128
  struct Case {
    const char* name;
    int64_t m, n, k;
    TileShape tile;
    int32_t split_k_factor;
    size_t workspace_bytes;
    bool is_weight_only;
    bool valid;
  };
  // Workspace rows: 100 x 300 in 32 x 128 tiles is 4 x 3 = 12 tiles, hence 48 bytes; 64-row tiles
  // halve that to 24, and factor 7 does not raise it. The exact size is accepted. For k = 4224 and
  // factor 65, integer division gives a slice of 64, so looking at the slice alone would accept
  // it; the remainder has to be tested too.
  const Case cases[] = {
      {"no split needs no workspace", 512, 4096, 4096, {32, 128}, 1, 0, true, true},
      {"k off 64 rejects even no split", 512, 4096, 4000, {32, 128}, 1, kLarge, true, false},
      {"k off 64 is fine for plain gemm", 512, 4096, 4000, {32, 128}, 1, 0, false, true},
      {"k not divisible by factor", 512, 4096, 4096, {32, 128}, 3, kLarge, true, false},
      {"slice off 64", 512, 4096, 192, {32, 128}, 2, kLarge, true, false},
      {"slice of 64", 512, 4096, 192, {32, 128}, 3, kLarge, true, true},
      {"k not divisible, slice rounds down to 64", 512, 4096, 4224, {32, 128}, 65, kLarge, true, false},
      {"plain gemm ignores k", 512, 4096, 4001, {32, 128}, 2, kLarge, false, true},
      {"no workspace", 512, 4096, 4096, {32, 128}, 2, 0, true, false},
      {"4 bytes per 32-row tile", 100, 300, 4096, {32, 128}, 2, 48, true, true},
      {"one byte short", 100, 300, 4096, {32, 128}, 2, 47, true, false},
      {"4 bytes per 64-row tile", 100, 300, 4096, {64, 128}, 7, 24, false, true},
      {"one byte short of 64-row tiles", 100, 300, 4096, {64, 128}, 7, 23, false, false},
      {"no rows, no tiles", 0, 300, 4096, {32, 128}, 2, 0, true, true},
      {"largest sizes", kMaxSize, kMaxSize, 4096, {32, 128}, 2, kHugeTileBytes, true, true},
      {"largest sizes, one byte short", kMaxSize, kMaxSize, 4096, {32, 128}, 2, kHugeTileBytes - 1, true, false},
      {"factor 0", 512, 4096, 4096, {32, 128}, 0, kLarge, true, false},
      {"factor 0, plain gemm", 512, 4096, 4096, {32, 128}, 0, kLarge, false, false},
      {"negative factor", 512, 4096, 4096, {32, 128}, -2, kLarge, true, false},
      {"tile without rows", 512, 4096, 4096, {0, 128}, 2, kLarge, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Factor 0 and a tile with no rows must come back as false: both are divisors in this check,
    // and an integer division by zero is undefined.
    EXPECT_EQ(is_valid_split_k_factor(c.m, c.n, c.k, c.tile, c.split_k_factor, c.workspace_bytes, c.is_weight_only),
              c.valid);
  }
}

struct ChoiceCase {
  const char* name;
  std::vector<CutlassGemmConfig> candidates;
  std::vector<int32_t> occupancies;
  int64_t m, n, k;
  int32_t max_split_k;
  size_t workspace_bytes;
  int32_t multiprocessor_count;
  int32_t is_weight_only;
};

// Passes one row on to the estimator; the literal 1 between k and max_split_k is the same for all
// cases.
CutlassGemmConfig choose(const ChoiceCase& c) {
  return estimate_best_config_from_occupancies(c.candidates, c.occupancies, c.m, c.n, c.k, 1, c.max_split_k,
                                               c.workspace_bytes, c.multiprocessor_count, c.is_weight_only);
}

// Expected choices are worked by hand: score = waves - tiles x split / (occupancy x multiprocessors).
TEST(BestConfigTest, Choices) {
  struct Case {
    ChoiceCase in;
    std::vector<int32_t> chosen;  // tile, split mode, split factor, stages
  };
  // Splitting is tried only while n is below 256 x multiprocessors, here 256 x 40 = 10240. Both
  // 10239 and 10240 round up to 80 tiles, so that limit alone separates the two rows; 80 tiles x 4
  // bytes is the 320-byte workspace. On equal scores and waves a later candidate wins with either
  // a smaller split or more stages, so the order of the list can decide.
  const Case cases[] = {
      // Scores 0.7333, 0.8 (fewer waves within the margin), 0.8 (tie, taller tile).
      {{"no workspace, 40 SMs", kBelowSm80, {3, 2, 1}, 512, 4096, 4096, 7, 0, 40, 1}, {7, 0, 1, 2}},
      // Split factors 1, 2 and 4 only; the taller tile ties at 0.6, then tile 7 reaches 0.2 at 4 slices.
      {{"workspace, 40 SMs", kBelowSm80, {4, 2, 1}, 64, 1024, 4096, 7, 1 << 20, 40, 1}, {7, 1, 4, 2}},
      // Tile 5 at 2 stages: 8 x 32 tiles over 3 x 108 per wave leave 0.2099 idle, the best score.
      {{"no workspace, 108 SMs", kSm80, {4, 3, 2, 3, 2, 1, 2, 1, 1}, 512, 4096, 4096, 7, 0, 108, 1}, {5, 0, 1, 2}},
      // Taller tiles are skipped once a 32-row tile covers m; 4 slices at 4 stages fill best.
      {{"16 rows with workspace, 108 SMs", kSm80, {4, 3, 2, 3, 2, 1, 2, 1, 1}, 16, 4096, 4096, 7, 1 << 20, 108, 1},
       {3, 1, 4, 4}},
      // 80 tiles over 120 per wave: 1/3 idle unsplit, none at 3 slices (factor 6 only ties).
      {{"n one below 256 x SMs", unsplit({{3, 2}}), {3}, 32, 10239, 768, 7, 320, 40, 1}, {3, 1, 3, 2}},
      {{"n at 256 x SMs", unsplit({{3, 2}}), {3}, 32, 10240, 768, 7, 320, 40, 1}, {3, 0, 1, 2}},
      {{"n at 256 x SMs, max split 0", unsplit({{3, 2}}), {3}, 32, 10240, 768, 0, 320, 40, 1}, {3, 0, 1, 2}},
      {{"workspace one byte short", unsplit({{3, 2}}), {3}, 32, 10239, 768, 7, 319, 40, 1}, {3, 0, 1, 2}},
      // All score 0.6; ties move to more stages, and no tile above 32 rows is tried for 20 rows.
      {{"20 rows stay on 32-row tiles", kSm80, {2, 2, 2, 2, 2, 2, 2, 2, 2}, 20, 4096, 4096, 7, 0, 40, 1},
       {3, 0, 1, 4}},
      {{"no rows", kSm80, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 4096, 4096, 7, 0, 40, 1}, {3, 0, 1, 4}},
      // Both reach 0.25: the first at 2 slices and 4 stages, the second unsplit at 2 stages.
      {{"smaller split wins a tie with fewer stages", unsplit({{3, 4}, {3, 2}}), {2, 1}, 32, 3840, 128, 7, 120, 40, 1},
       {3, 0, 1, 2}},
      {{"more stages win a tie with a larger split", unsplit({{3, 2}, {3, 4}}), {1, 2}, 32, 3840, 128, 7, 120, 40, 1},
       {3, 1, 2, 4}},
      {{"plain gemm takes k off 64", kBelowSm80, {3, 2, 1}, 512, 4096, 4000, 7, 0, 40, 0}, {7, 0, 1, 2}},
      // Scores 0.8, 0.6 and 0.7 with 2 waves against 11: in single precision 2 - 1.3f lies below
      // (11 - 10.4f) + 0.1f, so tile 7 wins on fewer waves; in double precision it would not.
      {{"single-precision margin", kBelowSm80, {4, 1, 4}, 1018, 3328, 2944, 7, 0, 40, 1}, {7, 0, 1, 2}},
      // 2^26, 2^25, 2^24 row tiles x (2^24 - 1) column tiles over 2^27, 2^25, 2^26 per wave:
      // scores 0.5, 0 and 0.25, all exact in single precision.
      {{"largest sizes", kBelowSm80, {8, 2, 4}, kMaxSize, 2147483520, 64, 7, 0, 1 << 24, 1}, {5, 0, 1, 2}},
      // 256 x 2^24 multiprocessors exceed 32 bits: n = 128 is narrow, and 7 slices of one tile fill most.
      {{"many multiprocessors", unsplit({{3, 2}}), {1}, 32, 128, 64 * 420, 7, 4, 1 << 24, 1}, {3, 1, 7, 2}},
      // About 3.5e12 waves: single precision resolves the score only in steps of 2^18, far above 1.
      {{"only candidate of a huge grid", unsplit({{3, 2}}), {1}, 1321930377, 1760386904, 64, 7, 0, 163, 1},
       {3, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.name);
    EXPECT_EQ(fields(choose(c.in)), c.chosen);
  }
}

TEST(BestConfigTest, Failures) {
  struct Case {
    ChoiceCase in;
    const char* message;
  };
  // Two empty lists pass the length check and fail only for want of a candidate. An undefined tile
  // is reported even at occupancy 0 or after a usable candidate, so tile lookup comes before the
  // occupancy is considered and an earlier choice does not hide it. With max split 0 a narrow
  // output has no factor left to try, whereas a wide one still gets factor 1.
  const Case cases[] = {
      {{"k off 64", kBelowSm80, {3, 2, 1}, 512, 4096, 4000, 7, 1 << 20, 40, 1}, kNoValidConfig},
      {{"all occupancies 0", kSm80, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, 4096, 4096, 7, 0, 40, 1}, kNoValidConfig},
      {{"both lists empty", {}, {}, 512, 4096, 4096, 7, 0, 40, 1}, kNoValidConfig},
      {{"no candidate, one occupancy", {}, {1}, 512, 4096, 4096, 7, 0, 40, 1}, kUnequalLength},
      {{"one candidate, no occupancy", unsplit({{3, 2}}), {}, 512, 4096, 4096, 7, 0, 40, 1}, kUnequalLength},
      {{"max split 0 for a narrow output", kBelowSm80, {3, 2, 1}, 512, 4096, 4096, 0, 0, 40, 1}, kNoValidConfig},
      {{"no multiprocessors", kBelowSm80, {3, 2, 1}, 512, 4096, 4096, 7, 0, 0, 1}, kNoValidConfig},
      {{"negative occupancy", kBelowSm80, {-1, 0, 0}, 512, 4096, 4096, 7, 0, 40, 1}, kNoValidConfig},
      {{"undefined tile, occupancy 0", unsplit({{0, 2}}), {0}, 512, 4096, 4096, 7, 0, 40, 1}, kInvalidTile},
      {{"heuristic marker after a choice", unsplit({{3, 2}, {1, 2}}), {1, 0}, 512, 4096, 4096, 7, 0, 40, 1},
       kInvalidTile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.name);
    EXPECT_EQ(error_text([&] { choose(c.in); }), c.message);
  }
}

}  // namespace
}  // namespace kalzen
