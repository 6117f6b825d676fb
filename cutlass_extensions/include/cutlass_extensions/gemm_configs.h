#pragma once

#include <cstdint>

namespace kalzen {

/// Thread-block and warp tile of a GEMM. Only 3, 5 and 7 have mixed-precision kernels; the
/// others belong to the plain and single-candidate sets and are rejected by the dispatch.
enum class CutlassTileConfig : int32_t {
  Undefined = 0,
  // Still to be chosen; also the heuristic's mark for "nothing taken yet".
  FromHeuristic = 1,
  Cta128x128Single = 2,
  Cta32x128x64Warp32x32x64 = 3,
  Cta64x128Plain = 4,
  Cta64x128x64Warp64x32x64 = 5,
  Cta128x128Plain = 6,
  Cta128x128x64Warp128x32x64 = 7,
};

enum class SplitKMode : int32_t {
  NoSplit = 0,
  // K is cut into split_k_factor slices, reduced serially by the launcher.
  SplitAlongK = 1,
};

/// One GEMM configuration. A default record is the one that stands for nothing chosen yet.
struct CutlassGemmConfig {
  CutlassTileConfig tile_config = CutlassTileConfig::FromHeuristic;
  SplitKMode split_k_mode = SplitKMode::NoSplit;
  int32_t split_k_factor = -1;
  int32_t stages = -1;
};

static_assert(sizeof(CutlassGemmConfig) == 4 * sizeof(int32_t),
              "CutlassGemmConfig is passed to kernels as four 32-bit fields");

/// Thread-block tile extents in M (output rows) and N (output columns).
struct TileShape {
  int32_t m;
  int32_t n;
};

}  // namespace kalzen
