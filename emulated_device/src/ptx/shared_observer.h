// What a GPU would not tell: reads of shared memory no thread of the block has written, and
// races (two threads, at least one writing, with no barrier or warp-collective between them).
#pragma once

#include <cstdint>
#include <vector>

namespace emucuda::ptx {

// The block's synchronisation clock: a block-wide barrier epoch and one epoch per warp
// advanced by its warp-collectives.
struct SyncClock {
  uint32_t barrier = 0;
  std::vector<uint32_t> warp;
};

enum class SharedFault : uint8_t { none, unwritten, race };

struct SharedConflict {
  SharedFault fault = SharedFault::none;
  uint32_t other_thread = 0;  // the earlier access of a race
  bool other_wrote = false;
};

class SharedObserver {
 public:
  // A new block: nothing is written yet. The shadow is kept and aged, not cleared.
  void reset(uint64_t bytes);
  // An access of [offset, offset + bytes) by `thread` of warp `thread / 32`.
  SharedConflict read(uint64_t offset, uint32_t bytes, uint32_t thread, const SyncClock& clock);
  SharedConflict write(uint64_t offset, uint32_t bytes, uint32_t thread, const SyncClock& clock, bool atomic);

 private:
  static constexpr uint32_t kNobody = 0xffffffffu;
  static constexpr uint32_t kManyReaders = 0xfffffffeu;
  struct Access {
    uint32_t thread = kNobody;
    uint32_t barrier = 0;
    uint32_t warp_epoch = 0;
    uint32_t many_warp = 0;  // kManyReaders: the warp all readers share, or kNobody
  };
  struct Byte {
    Access write;
    Access read;
    uint32_t generation = 0;  // the block that made these records
    bool atomic = false;
  };
  Byte& byte(uint64_t offset);
  std::vector<Byte> bytes_;
  uint32_t generation_ = 0;
};

}  // namespace emucuda::ptx
