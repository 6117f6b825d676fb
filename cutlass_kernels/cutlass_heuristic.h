#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cutlass_extensions/gemm_configs.h"

namespace kalzen {

/// Thread-block extents {m, n} of a tile configuration; throws for a value without a tile.
TileShape get_cta_shape_for_config(CutlassTileConfig tile_config);

/// Tile configurations to try, in the order the heuristic visits them.
std::vector<CutlassTileConfig> get_candidate_tiles(bool is_weight_only, bool single_candidate);

/// Every candidate tile with every stage count the generation supports, tile-major; never split.
std::vector<CutlassGemmConfig> get_candidate_configs(int sm_version, bool is_weight_only, bool single_candidate);

/// Whether K may be cut into split_k_factor slices for this tile and the caller's workspace.
bool is_valid_split_k_factor(int64_t m, int64_t n, int64_t k, TileShape tile_shape, int32_t split_k_factor,
                             size_t workspace_bytes, bool is_weight_only);

/// Picks the candidate and split factor that leave the smallest share of the last wave idle.
/// occupancies[i] is the number of thread blocks of candidate i resident on one multiprocessor.
CutlassGemmConfig estimate_best_config_from_occupancies(const std::vector<CutlassGemmConfig>& candidate_configs,
                                                        const std::vector<int32_t>& occupancies, int64_t m,
                                                        int64_t n, int64_t k, int64_t /*unused*/,
                                                        int32_t max_split_k, size_t workspace_bytes,
                                                        int32_t multiprocessor_count, int32_t is_weight_only);

}  // namespace kalzen
