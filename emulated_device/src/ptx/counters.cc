/*
 * Gathers execution statistics and prints them as one line of key=value pairs. Global accesses are
 * added to a block's own counters as bytes and as sets of touched sectors. Folding then adds a
 * block's counters into the launch totals, keeping both the sum of per-block sector counts and the
 * distinct sectors across blocks. The report is formatted from those totals, and an environment
 * variable decides whether counting is wanted.
 */
#include "ptx/counters.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ptx/executor.h"

namespace emucuda::ptx {

void Counters::add_global(uint64_t address, uint32_t bytes, bool write) {
  (write ? global_write_bytes : global_read_bytes) += bytes;
  std::unordered_set<uint64_t>& sectors = write ? sectors_written : sectors_read;
  // Runs through the sector of the last byte, so a two-byte access straddling a boundary inserts
  // two sectors.
  for (uint64_t s = address / kSectorBytes; s <= (address + bytes - 1) / kSectorBytes; ++s) {
    sectors.insert(s);
  }
}

// Takes no lock itself; Launch::mutex guards the launch's counters.
void LaunchCounters::fold(Counters&& block) {
  for (size_t i = 0; i < block.instructions.size(); ++i) {
    totals.instructions[i] += block.instructions[i];
  }
  totals.global_read_bytes += block.global_read_bytes;
  totals.global_write_bytes += block.global_write_bytes;
  totals.shared_bytes += block.shared_bytes;
  totals.mmas += block.mmas;
  totals.mma_multiply_adds += block.mma_multiply_adds;
  totals.barriers += block.barriers;
  // The sizes must be read before the merges below, which move entries out of the block's sets. A
  // sector read by three blocks adds three here but one to the distinct set.
  block_sectors_read += block.sectors_read.size();
  block_sectors_written += block.sectors_written.size();
  totals.sectors_read.merge(block.sectors_read);
  totals.sectors_written.merge(block.sectors_written);
}

std::string LaunchCounters::report(const std::string& kernel, const LaunchGeometry& g) const {
  static const char* const kClassNames[] = {"memory", "mma", "conversion", "integer", "floating", "control"};
  // Checks only the number of names; their order must follow InstructionClass by hand.
  static_assert(sizeof kClassNames / sizeof kClassNames[0] == static_cast<size_t>(InstructionClass::kCount));
  uint64_t all = 0;
  for (uint64_t n : totals.instructions) {
    all += n;
  }
  std::ostringstream out;
  out << "emucuda: counters kernel=" << kernel << " grid=" << g.grid.x << ',' << g.grid.y << ',' << g.grid.z
      << " block=" << g.block.x << ',' << g.block.y << ',' << g.block.z
      << " threads=" << uint64_t{g.grid.x} * g.grid.y * g.grid.z * g.block.x * g.block.y * g.block.z
      << " instructions=" << all;
  for (size_t i = 0; i < totals.instructions.size(); ++i) {
    out << ' ' << kClassNames[i] << '=' << totals.instructions[i];
  }
  out << " global_read_bytes=" << totals.global_read_bytes << " global_write_bytes=" << totals.global_write_bytes
      << " sectors_read_per_block=" << block_sectors_read << " sectors_read_distinct=" << totals.sectors_read.size()
      << " sectors_written_per_block=" << block_sectors_written
      << " sectors_written_distinct=" << totals.sectors_written.size() << " shared_bytes=" << totals.shared_bytes
      << " mmas=" << totals.mmas << " mma_flops=" << 2 * totals.mma_multiply_adds
      << " barriers=" << totals.barriers;
  return out.str();
}

// Unset, empty and exactly "0" mean off; any other text, even "false", turns counting on.
bool counters_requested() {
  const char* text = std::getenv("EMUCUDA_COUNTERS");
  return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

}  // namespace emucuda::ptx
