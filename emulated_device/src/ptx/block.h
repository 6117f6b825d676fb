// One thread block in flight and the launch it belongs to: memory windows, warps, barriers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <driver_types.h>
#include <vector_types.h>

#include "ptx/counters.h"
#include "ptx/executor.h"
#include "ptx/module.h"
#include "ptx/shared_observer.h"
#include "ptx/warp.h"

namespace emucuda::ptx {

// What every block of a launch shares.
struct Launch {
  Launch(const Function& f, const LaunchGeometry& g, std::string name)
      : function(f), geometry(g), kernel_name(std::move(name)) {}

  const Function& function;
  LaunchGeometry geometry;
  std::vector<unsigned char> params;  // the parameter block, as the PTX signature lays it out
  std::string kernel_name;            // demangled, for messages
  bool counting = false;
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards status and counters
  cudaError_t status = cudaSuccess;
  LaunchCounters counters;
};

// PTX ISA 9.7.12.1 (bar, barrier): one of the sixteen named barriers of a block.
struct BarrierState {
  uint32_t expected = 0;  // 0: not in use
  uint32_t arrived = 0;
  uint16_t reduction = 0;  // ReductionKind of bar.red, kNone for bar.sync/arrive
  uint64_t accumulator = 0;
  uint32_t line = 0;
  struct Waiter {
    uint32_t warp;
    uint32_t lane;
    RegisterSlot destination;
  };
  std::vector<Waiter> waiters;  // threads blocked here (bar.arrive does not wait)
};

enum class ReductionKind : uint16_t { none, popc, and_, or_ };

// Host memory standing for a window of device memory, aligned as a block's shared memory is.
class Window {
 public:
  void resize(uint64_t bytes) {
    chunks_.resize((bytes + sizeof(Chunk) - 1) / sizeof(Chunk));
    size_ = bytes;
  }
  unsigned char* data() { return chunks_.empty() ? nullptr : chunks_.data()->bytes; }
  uint64_t size() const { return size_; }

 private:
  struct alignas(128) Chunk {
    unsigned char bytes[128];
  };
  std::vector<Chunk> chunks_;
  uint64_t size_ = 0;
};

class Block {
 public:
  explicit Block(Launch& launch);

  // Runs block `index` of the grid to completion or to the launch's first fault.
  void run(uint3 index);

  Launch& launch() { return launch_; }
  const Function& function() const { return launch_.function; }
  uint3 index() const { return index_; }
  uint32_t thread_count() const { return thread_count_; }

  // Windows: base host address and size of each space this block addresses.
  unsigned char* shared_base() { return shared_.data(); }
  uint64_t shared_size() const { return shared_.size(); }
  unsigned char* local_base() { return local_.data(); }
  uint64_t local_size() const { return local_.size(); }
  uint32_t local_per_thread() const { return launch_.function.local_bytes; }

  SharedObserver& observer() { return observer_; }
  SyncClock& clock() { return clock_; }
  Counters& counters() { return counters_; }

  // bar.sync / barrier.sync / bar.red (blocks the lanes) and bar.arrive (does not).
  void arrive(Warp& warp, const Instruction& in, LaneMask lanes, uint32_t barrier, uint32_t expected,
              ReductionKind reduction, const Operand* source, RegisterSlot destination, bool wait);
  // Lanes of a warp held at a barrier.
  LaneMask blocked(uint32_t warp) const { return blocked_[warp]; }

  // Records the launch's failure with the block, thread and instruction; the block stops.
  void fail(const Instruction* in, uint32_t thread, cudaError_t status, const std::string& message);
  bool failed() const { return failed_; }

 private:
  void reset(uint3 index);
  void run_warp(Warp& warp, uint64_t budget);
  static uint32_t lowest_pc(const Warp& warp, LaneMask pool, bool yielding, uint32_t above);
  void release(uint32_t barrier);
  bool deadlocked();

  Launch& launch_;
  Window shared_;
  Window local_;
  uint3 index_{};
  uint32_t thread_count_ = 0;
  std::vector<std::unique_ptr<Warp>> warps_;
  std::vector<LaneMask> blocked_;
  BarrierState barriers_[16];
  SharedObserver observer_;
  SyncClock clock_;
  Counters counters_;
  bool failed_ = false;
};

}  // namespace emucuda::ptx
