// Launch counters (EMUCUDA_COUNTERS=1): what a launch executed and what it moved, so a
// roofline estimate can be made from a GPU's public figures.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "ptx/module.h"

namespace emucuda::ptx {

// DRAM moves whole 32-byte sectors.
inline constexpr uint64_t kSectorBytes = 32;

struct Counters {
  std::array<uint64_t, static_cast<size_t>(InstructionClass::kCount)> instructions{};
  uint64_t global_read_bytes = 0;
  uint64_t global_write_bytes = 0;
  uint64_t shared_bytes = 0;
  uint64_t mmas = 0;
  uint64_t mma_multiply_adds = 0;
  uint64_t barriers = 0;
  // Distinct sectors of one block; summed over blocks they are what DRAM would move with no
  // reuse across blocks.
  std::unordered_set<uint64_t> sectors_read;
  std::unordered_set<uint64_t> sectors_written;

  void add_global(uint64_t address, uint32_t bytes, bool write);
};

// The launch's totals: block counters are folded in as blocks finish.
struct LaunchCounters {
  Counters totals;  // instruction and byte totals; sector sets: distinct over the whole grid
  uint64_t block_sectors_read = 0;
  uint64_t block_sectors_written = 0;

  void fold(Counters&& block);
  // One line: "emucuda: counters kernel=<name> grid=x,y,z block=x,y,z threads=... key=value ...".
  std::string report(const std::string& kernel, const struct LaunchGeometry& geometry) const;
};

// True when EMUCUDA_COUNTERS is set to a value other than 0 (read once per launch).
bool counters_requested();

}  // namespace emucuda::ptx
