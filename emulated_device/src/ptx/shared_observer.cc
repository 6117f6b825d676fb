/*
 * Detects data races and reads of unwritten bytes in shared memory by keeping a record per byte of
 * its last write and the reads since. Each access checks the affected bytes against the caller's
 * SyncClock, then updates their records, stopping at the first conflict. Calling reset starts a
 * new generation, which discards earlier records lazily, and it must have sized the storage before
 * any offset is used.
 */
#include "ptx/shared_observer.h"

namespace emucuda::ptx {
namespace {

constexpr uint32_t kWarpShift = 5;

// Threads 0 to 31 map to warp 0, and thread 37 maps to warp 1.
uint32_t warp_of(uint32_t thread) { return thread >> kWarpShift; }

}  // namespace

void SharedObserver::reset(uint64_t bytes) {
  if (bytes_.size() < bytes) {
    bytes_.resize(bytes);
  }
  ++generation_;
}

inline SharedObserver::Byte& SharedObserver::byte(uint64_t offset) {
  Byte& b = bytes_[offset];
  // A record from an older generation is cleared on first touch, so lookups must come through here
  // to avoid seeing stale accesses.
  if (b.generation != generation_) {
    b = Byte{};
    b.generation = generation_;
  }
  return b;
}

// Two accesses are ordered when one thread made both, a block barrier lies between them, or
// they come from one warp with a warp-collective of that warp between them.
static inline bool ordered(uint32_t earlier_thread, uint32_t earlier_barrier, uint32_t earlier_warp_epoch,
                           uint32_t thread, const SyncClock& clock) {
  if (earlier_thread == thread || earlier_barrier != clock.barrier) {
    return true;
  }
  // Epochs are comparable only within one warp: threads 3 and 5 are ordered once warp 0's epoch
  // changes, but 3 and 40 need a block barrier.
  return warp_of(earlier_thread) == warp_of(thread) && earlier_warp_epoch != clock.warp[warp_of(thread)];
}

SharedConflict SharedObserver::read(uint64_t offset, uint32_t bytes, uint32_t thread, const SyncClock& clock) {
  const uint32_t warp = warp_of(thread);
  for (uint64_t i = offset; i < offset + bytes; ++i) {
    Byte& b = byte(i);
    if (b.write.thread == kNobody) {
      return {SharedFault::unwritten, 0, false};
    }
    if (!b.atomic && !ordered(b.write.thread, b.write.barrier, b.write.warp_epoch, thread, clock)) {
      return {SharedFault::race, b.write.thread, true};
    }
    Access& r = b.read;
    const bool same_epoch = r.thread != kNobody && r.barrier == clock.barrier;
    if (!same_epoch) {
      r = Access{thread, clock.barrier, clock.warp[warp], kNobody};
    } else if (r.thread != thread) {
      // Several readers in one epoch: remember whether they all share a warp.
      uint32_t first_warp = r.thread == kManyReaders ? r.many_warp : warp_of(r.thread);
      // Readers 3 and 5 leave warp 0 here; a later reader 40 turns it into kNobody, meaning mixed
      // warps.
      r.many_warp = first_warp == warp ? warp : kNobody;
      r.thread = kManyReaders;
      r.warp_epoch = clock.warp[warp];
    }
  }
  return {};
}

SharedConflict SharedObserver::write(uint64_t offset, uint32_t bytes, uint32_t thread, const SyncClock& clock,
                                     bool atomic) {
  const uint32_t warp = warp_of(thread);
  for (uint64_t i = offset; i < offset + bytes; ++i) {
    Byte& b = byte(i);
    const bool both_atomic = atomic && b.atomic;
    if (b.write.thread != kNobody && !both_atomic &&
        !ordered(b.write.thread, b.write.barrier, b.write.warp_epoch, thread, clock)) {
      return {SharedFault::race, b.write.thread, true};
    }
    const Access& r = b.read;
    if (r.thread == kManyReaders && r.barrier == clock.barrier) {
      // Individual readers are no longer known, so the write passes only if all came from its own
      // warp and that warp's epoch has changed since the last recorded read.
      if (r.many_warp != warp || r.warp_epoch == clock.warp[warp]) {
        return {SharedFault::race, kManyReaders, false};
      }
    } else if (r.thread != kNobody && !ordered(r.thread, r.barrier, r.warp_epoch, thread, clock)) {
      return {SharedFault::race, r.thread, false};
    }
    b.write = Access{thread, clock.barrier, clock.warp[warp], kNobody};
    // These reads are already ordered before this write, so later accesses start from the write
    // alone.
    b.read = Access{};
    b.atomic = atomic;
  }
  return {};
}

}  // namespace emucuda::ptx
