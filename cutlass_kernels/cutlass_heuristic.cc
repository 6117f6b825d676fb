#include "cutlass_kernels/cutlass_heuristic.h"

#include <limits>
#include <stdexcept>

namespace kalzen {

namespace {

// The weight-only kernels walk K in steps of 64, in every slice.
constexpr int64_t kWeightOnlyKStep = 64;
// One 32-bit semaphore per output tile for the serial split-K reduction.
constexpr uint64_t kSplitKBytesPerTile = 4;
// Outputs this many columns wide per multiprocessor already fill the device without splitting K.
constexpr int64_t kNoSplitColumnsPerMultiprocessor = 256;
// A choice that saves a whole wave may leave up to this much more of its last wave idle.
constexpr float kFewerWavesMargin = 0.1f;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// 64 bits: with m and n up to 2^31 - 1 the tile count alone exceeds 32 bits.
int64_t output_tiles(int64_t m, int64_t n, TileShape tile_shape) {
  return ceil_div(m, tile_shape.m) * ceil_div(n, tile_shape.n);
}

[[noreturn]] void throw_no_valid_config() {
  throw std::runtime_error("[KZ Error] Heurisitc failed to find a valid config.");
}

// Multistage main loops need the asynchronous copies of sm_80.
int32_t max_stages_for(int sm_version) { return sm_version < 80 ? 2 : 4; }

// The best (candidate, split factor) pair seen so far.
class BestChoice {
 public:
  bool taken() const { return tile_config_ != CutlassTileConfig::FromHeuristic; }
  int32_t tile_m() const { return tile_m_; }

  void offer(const CutlassGemmConfig& candidate, TileShape tile_shape, int32_t split_k_factor, int64_t work,
             int64_t tiles_per_wave) {
    const int64_t waves = ceil_div(work, tiles_per_wave);
    const float fractional = static_cast<float>(work) / static_cast<float>(tiles_per_wave);
    const float score = static_cast<float>(waves) - fractional;
    // The first admitted pair is always taken: for huge grids the single-precision score loses
    // its [0, 1) range and would otherwise reject every candidate.
    const bool better = !taken() || score < score_ ||
                        (waves < waves_ && score < score_ + kFewerWavesMargin);
    const bool tie_won = score == score_ && (split_k_factor < split_k_factor_ || candidate.stages > stages_ ||
                                              tile_shape.m > tile_m_);
    if (!better && !tie_won) {
      return;
    }
    if (better) {
      score_ = score;
    }
    tile_config_ = candidate.tile_config;
    stages_ = candidate.stages;
    split_k_factor_ = split_k_factor;
    waves_ = waves;
    tile_m_ = tile_shape.m;
  }

  CutlassGemmConfig config() const {
    const SplitKMode mode = split_k_factor_ > 1 ? SplitKMode::SplitAlongK : SplitKMode::NoSplit;
    return CutlassGemmConfig{tile_config_, mode, split_k_factor_, stages_};
  }

 private:
  CutlassTileConfig tile_config_ = CutlassTileConfig::FromHeuristic;
  float score_ = 1.0f;
  int64_t waves_ = std::numeric_limits<int32_t>::max();
  int32_t split_k_factor_ = -1;
  int32_t stages_ = -1;
  int32_t tile_m_ = 0;
};

}  // namespace

TileShape get_cta_shape_for_config(CutlassTileConfig tile_config) {
  switch (tile_config) {
    case CutlassTileConfig::Cta32x128x64Warp32x32x64:
      return TileShape{32, 128};
    case CutlassTileConfig::Cta64x128Plain:
    case CutlassTileConfig::Cta64x128x64Warp64x32x64:
      return TileShape{64, 128};
    case CutlassTileConfig::Cta128x128Single:
    case CutlassTileConfig::Cta128x128Plain:
    case CutlassTileConfig::Cta128x128x64Warp128x32x64:
      return TileShape{128, 128};
    default:
      throw std::runtime_error("[KZ Error][get_grid_shape_for_config] Invalid config");
  }
}

std::vector<CutlassTileConfig> get_candidate_tiles(bool is_weight_only, bool single_candidate) {
  if (single_candidate) {
    return {CutlassTileConfig::Cta128x128Single};
  }
  if (is_weight_only) {
    return {CutlassTileConfig::Cta32x128x64Warp32x32x64, CutlassTileConfig::Cta64x128x64Warp64x32x64,
            CutlassTileConfig::Cta128x128x64Warp128x32x64};
  }
  return {CutlassTileConfig::Cta32x128x64Warp32x32x64, CutlassTileConfig::Cta64x128Plain,
          CutlassTileConfig::Cta128x128Plain};
}

std::vector<CutlassGemmConfig> get_candidate_configs(int sm_version, bool is_weight_only, bool single_candidate) {
  const std::vector<CutlassTileConfig> tiles = get_candidate_tiles(is_weight_only, single_candidate);
  const int32_t max_stages = max_stages_for(sm_version);
  std::vector<CutlassGemmConfig> configs;
  for (const CutlassTileConfig tile : tiles) {
    for (int32_t stages = 2; stages <= max_stages; ++stages) {
      configs.push_back(CutlassGemmConfig{tile, SplitKMode::NoSplit, 1, stages});
    }
  }
  return configs;
}

bool is_valid_split_k_factor(int64_t m, int64_t n, int64_t k, TileShape tile_shape, int32_t split_k_factor,
                             size_t workspace_bytes, bool is_weight_only) {
  // No slice count below one exists; refusing it also keeps the division by the factor defined.
  if (split_k_factor < 1) {
    return false;
  }
  if (is_weight_only) {
    if (k % kWeightOnlyKStep != 0) {
      return false;
    }
    const int64_t k_per_split = k / split_k_factor;
    if (k - k_per_split * split_k_factor != 0) {
      return false;
    }
    if (k_per_split % kWeightOnlyKStep != 0) {
      return false;
    }
  }
  if (split_k_factor == 1) {
    return true;
  }
  // A tile without extent covers no output, so no workspace serves it.
  if (tile_shape.m < 1 || tile_shape.n < 1) {
    return false;
  }
  const uint64_t tiles = static_cast<uint64_t>(output_tiles(m, n, tile_shape));
  return workspace_bytes >= kSplitKBytesPerTile * tiles;
}

CutlassGemmConfig estimate_best_config_from_occupancies(const std::vector<CutlassGemmConfig>& candidate_configs,
                                                        const std::vector<int32_t>& occupancies, int64_t m,
                                                        int64_t n, int64_t k, int64_t /*unused*/,
                                                        int32_t max_split_k, size_t workspace_bytes,
                                                        int32_t multiprocessor_count, int32_t is_weight_only) {
  if (occupancies.size() != candidate_configs.size()) {
    throw std::runtime_error(
        "[KZ Error][estimate_best_config_from_occupancies] occpancies and candidate configs vectors must have "
        "equal length.");
  }
  const int64_t max_split =
      n >= kNoSplitColumnsPerMultiprocessor * multiprocessor_count ? int64_t{1} : int64_t{max_split_k};
  if (candidate_configs.empty()) {
    throw_no_valid_config();
  }

  BestChoice best;
  for (size_t i = 0; i < candidate_configs.size(); ++i) {
    const CutlassGemmConfig& candidate = candidate_configs[i];
    const TileShape tile_shape = get_cta_shape_for_config(candidate.tile_config);
    // Nothing of this kernel fits (or there is no multiprocessor to hold it).
    const int64_t tiles_per_wave = int64_t{occupancies[i]} * multiprocessor_count;
    if (tiles_per_wave <= 0) {
      continue;
    }
    // Once a tile already taller than the problem is taken, still taller tiles only add idle rows.
    if (best.taken() && m < best.tile_m() && tile_shape.m > best.tile_m()) {
      continue;
    }
    const int64_t tiles = output_tiles(m, n, tile_shape);
    for (int64_t split = 1; split <= max_split; ++split) {
      const int32_t split_k_factor = static_cast<int32_t>(split);
      if (!is_valid_split_k_factor(m, n, k, tile_shape, split_k_factor, workspace_bytes, is_weight_only != 0)) {
        continue;
      }
      best.offer(candidate, tile_shape, split_k_factor, split * tiles, tiles_per_wave);
    }
  }

  if (!best.taken()) {
    throw_no_valid_config();
  }
  return best.config();
}

}  // namespace kalzen
