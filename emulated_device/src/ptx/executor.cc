// The scheduler: blocks in grid order over a few host threads, warps of a block in turn, and
// in a warp the lanes that share the lowest program counter.
#include "ptx/executor.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ptx/block.h"

namespace emucuda::ptx {
namespace {

// A warp runs this many instructions before the next warp of its block gets a turn, so a warp
// that spins on a flag another warp sets cannot starve it.
constexpr uint64_t kWarpSlice = 1u << 16;
// A lane group that keeps taking backward branches yields to the other lanes of its warp.
constexpr uint32_t kSpinBound = 1u << 12;

// Falls back to the name as given when it does not demangle, as with a plain C name. The demangler
// allocates its result with malloc, so it is copied into the string and then freed; on failure the
// pointer is null and free accepts that.
std::string demangle(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 ? text : name;
  std::free(text);
  return result;
}

// EMUCUDA_THREADS host threads run independent blocks; default: the machine's cores, at most 8.
uint32_t worker_count(uint64_t blocks) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  uint32_t workers = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  if (const char* text = std::getenv("EMUCUDA_THREADS")) {
    // The variable replaces the default and its cap of 8. Text that is not a number reads as 0 and
    // is clamped to 1.
    workers = static_cast<uint32_t>(std::clamp(std::atoi(text), 1, 256));
  }
  // There is never more than one worker per block; an empty grid gives 0, and the calling thread
  // then finds nothing to run.
  return static_cast<uint32_t>(std::min<uint64_t>(workers, blocks));
}

// Inverse of x + grid.x * (y + grid.y * z). In a 4x3x2 grid, block 17 is x = 17 % 4 = 1, y = 17 /
// 4 % 3 = 1, z = 17 / 12 = 1. The product is widened to 64 bits so that a large grid does not
// overflow it.
uint3 block_coordinates(uint64_t linear, const dim3& grid) {
  return uint3{static_cast<uint32_t>(linear % grid.x), static_cast<uint32_t>(linear / grid.x % grid.y),
               static_cast<uint32_t>(linear / (uint64_t{grid.x} * grid.y))};
}

// Alignments 0 and 1 both mean no padding, which also keeps 0 out of the division. 10 aligned to 8
// gives 17 / 8 * 8 = 16.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

LaneMask guard_lanes(const Warp& warp, const Instruction& in, LaneMask group) {
  const uint64_t* p = warp.reg(static_cast<RegisterSlot>(in.guard));
  LaneMask lanes = 0;
  for (int lane = 0; lane < kWarpSize; ++lane) {
    // A lane passes when its predicate differs from the negation flag: true under a plain guard,
    // false under a negated one.
    lanes |= static_cast<LaneMask>((p[lane] != 0) != in.guard_negated) << lane;
  }
  return lanes & group;
}

}  // namespace

Block::Block(Launch& launch) : launch_(launch) {
  const LaunchGeometry& g = launch.geometry;
  thread_count_ = g.block.x * g.block.y * g.block.z;
  const Function& f = launch.function;
  // Dynamic shared memory follows the static part, padded to the dynamic alignment: 10 static
  // bytes, alignment 8 and 100 dynamic bytes make 116.
  shared_.resize(align_up(f.static_shared_bytes, f.dynamic_shared_align) + g.dynamic_shared_bytes);
  local_.resize(uint64_t{thread_count_} * f.local_bytes);
  const uint32_t warps = (thread_count_ + kWarpSize - 1) / kWarpSize;
  // A host thread keeps its register files from launch to launch: fresh pages for every
  // launch would cost more than many small kernels run.
  thread_local std::vector<uint64_t> t_registers;
  const size_t per_warp = size_t{f.register_count} * kWarpSize;
  // The vector must reach its full size before the loop below hands out pointers into it, since
  // growing moves the storage. Two live Blocks on one host thread would share these registers, so
  // run_blocks keeps just one.
  if (t_registers.size() < per_warp * warps) {
    t_registers.resize(per_warp * warps);
  }
  for (uint32_t w = 0; w < warps; ++w) {
    warps_.push_back(std::make_unique<Warp>(*this, w, w * kWarpSize, 0, t_registers.data() + per_warp * w));
  }
  blocked_.assign(warps, 0);
  clock_.warp.assign(warps, 0);
}

void Block::reset(uint3 index) {
  index_ = index;
  failed_ = false;
  for (auto& warp : warps_) {
    const uint32_t lanes = std::min<uint32_t>(kWarpSize, thread_count_ - warp->thread(0));
    // The last warp may be partial: 40 threads leave 8 lanes in warp 1, mask 0xff. A full warp
    // needs its own case because shifting a 32-bit 1 by 32 is undefined.
    warp->restart(lanes == kWarpSize ? kFullMask : (1u << lanes) - 1);
  }
  std::fill(blocked_.begin(), blocked_.end(), 0);
  for (BarrierState& barrier : barriers_) {
    barrier = BarrierState{};
  }
  // The clock runs on across blocks: the observer's records of an earlier block are aged out
  // by the observer's own generation.
  observer_.reset(shared_.size());
}

// Gives each warp with a runnable lane one slice per round, until no lane is live or a fault stops
// the launch. A barrier completed by a later warp frees lanes of an earlier one, which then run in
// the next round.
void Block::run(uint3 index) {
  reset(index);
  while (!failed_ && !launch_.failed.load(std::memory_order_relaxed)) {
    bool alive = false;
    bool ran = false;
    for (auto& warp : warps_) {
      alive |= warp->live() != 0;
      if ((warp->live() & ~blocked_[warp->index()]) != 0) {
        run_warp(*warp, kWarpSlice);
        ran = true;
      }
    }
    if (!alive) {
      return;
    }
    // With live lanes but none runnable, nothing is left that could arrive at a barrier, so
    // another round would change nothing.
    if (!ran && deadlocked()) {
      return;
    }
  }
}

// The lowest program counter among `pool`, skipping those at or below `above` when yielding.
uint32_t Block::lowest_pc(const Warp& warp, LaneMask pool, bool yielding, uint32_t above) {
  const uint32_t* pc = warp.pc();
  // All ones doubles as the answer for no candidate, which run_warp tests for.
  uint32_t low = 0xffffffffu;
  for (LaneMask rest = pool; rest != 0; rest &= rest - 1) {
    const uint32_t at = pc[__builtin_ctz(rest)];
    if (at < low && !(yielding && at <= above)) {
      low = at;
    }
  }
  return low;
}

// Each step picks the lowest program counter, gathers all runnable lanes at it and executes that
// one instruction for them. Lanes that diverged meet again this way, as those behind run until
// they catch up. Steps that only hold or yield use up budget too.
void Block::run_warp(Warp& warp, uint64_t budget) {
  const std::vector<Instruction>& body = launch_.function.body;
  const uint32_t body_size = static_cast<uint32_t>(body.size());
  uint32_t* pc = warp.pc();
  LaneMask& blocked = blocked_[warp.index()];
  uint32_t spin = 0;
  uint32_t yield_above = 0;
  bool yielding = false;
  // Lanes held at a warp-collective while other lanes of the warp still run: those may yet
  // reach it, or exit.
  LaneMask held = 0;
  for (uint64_t executed = 0; executed < budget && !failed_; ++executed) {
    const LaneMask live = warp.live() & ~blocked;
    if (live == 0) {
      return;
    }
    held &= live;
    // Once every runnable lane is held no other can join, so the held lanes become candidates
    // again and the lowest of them executes.
    const bool all_held = (live & ~held) == 0;
    const uint32_t low = lowest_pc(warp, all_held ? live : live & ~held, yielding, yield_above);
    yielding = false;
    if (low == 0xffffffffu) {
      continue;  // nothing above the spinning group: back to the lowest
    }
    LaneMask group = 0;
    for (LaneMask rest = live; rest != 0; rest &= rest - 1) {
      const int lane = __builtin_ctz(rest);
      // The group is drawn from all runnable lanes, held ones included, so lanes held at this
      // collective join those just reaching it and execute it together.
      group |= static_cast<LaneMask>(pc[lane] == low) << lane;
    }
    if (low >= body_size) {
      // Running off the end of the body is the end of those threads.
      for (LaneMask rest = group; rest != 0; rest &= rest - 1) {
        warp.exit(__builtin_ctz(rest));
      }
      continue;
    }
    const Instruction& in = body[low];
    // Waits only while some lane is neither in this group nor held. The program counters stay put,
    // so the instruction is met again later.
    if (in.collective && !all_held && (live & ~group & ~held) != 0) {
      held |= group;
      continue;
    }
    held &= ~group;
    const LaneMask active = in.guard >= 0 ? guard_lanes(warp, in, group) : group;
    for (LaneMask rest = group; rest != 0; rest &= rest - 1) {
      // Advanced before the handler runs, so that a branch can overwrite it and a lane blocked at
      // a barrier resumes after it. Lanes whose guard is false just step over the instruction.
      pc[__builtin_ctz(rest)] = low + 1;
    }
    if (launch_.counting) {
      // Counts the lanes that reached the instruction, including those its guard turned off.
      counters_.instructions[static_cast<size_t>(in.klass)] += static_cast<uint64_t>(__builtin_popcount(group));
    }
    if (active != 0) {
      in.handler(in, warp, active);
    }
    // A group looping backwards while other lanes wait lets them run after a while.
    const int first = __builtin_ctz(group);
    // Only the group's first lane is tested for a backward jump. After 4096 such jumps in a slice
    // by a loop ending at 14, the next step picks among lanes above 14, then the choice returns to
    // the lowest. If none is above, that step does nothing.
    if (pc[first] <= low && (live & ~group) != 0 && ++spin >= kSpinBound) {
      spin = 0;
      yielding = true;
      yield_above = low;
    }
  }
}

// Called once no lane can run. Reports the first open barrier as the cause and always returns
// true, having failed the block.
bool Block::deadlocked() {
  for (uint32_t id = 0; id < 16; ++id) {
    const BarrierState& b = barriers_[id];
    if (b.expected != 0) {
      Instruction where;
      where.line = b.line;
      where.opcode = "bar";
      // Names the first waiting thread, warp 1 lane 3 being thread 35, or thread 0 if the arrivals
      // so far did not wait.
      fail(&where, b.waiters.empty() ? 0 : b.waiters.front().warp * kWarpSize + b.waiters.front().lane,
           cudaErrorLaunchFailure,
           "barrier " + std::to_string(id) + " waits for " + std::to_string(b.expected) + " threads but only " +
               std::to_string(b.arrived) + " arrived; the others exited or wait elsewhere");
      return true;
    }
  }
  fail(nullptr, 0, cudaErrorLaunchFailure, "every thread waits and no barrier can complete");
  return true;
}

// Adds the lanes to a barrier and releases it when the count is full. Lanes of one warp may come
// in separate groups: 20 and then 12 count as 32. Arrivals that do not wait are counted and
// contribute their predicate, but are neither blocked nor given the result.
void Block::arrive(Warp& warp, const Instruction& in, LaneMask lanes, uint32_t barrier, uint32_t expected,
                   ReductionKind reduction, const Operand* source, RegisterSlot destination, bool wait) {
  if (barrier >= 16) {
    warp.fail(in, __builtin_ctz(lanes), cudaErrorLaunchFailure, "barrier %u does not exist (0 to 15)", barrier);
    return;
  }
  BarrierState& b = barriers_[barrier];
  // An expected count of 0 marks a free barrier. The first arrival fixes the count and the
  // reduction, which later arrivals must match.
  if (b.expected == 0) {
    b.expected = expected;
    b.reduction = static_cast<uint16_t>(reduction);
    // Starts from the operation's identity: 1 for and, 0 for or and for the count of true
    // predicates.
    b.accumulator = reduction == ReductionKind::and_ ? 1 : 0;
    b.line = in.line;
  } else if (b.expected != expected || b.reduction != static_cast<uint16_t>(reduction)) {
    warp.fail(in, __builtin_ctz(lanes), cudaErrorLaunchFailure,
              "barrier %u is in use for %u threads; this instruction names %u or another operation", barrier,
              b.expected, expected);
    return;
  }
  for (LaneMask rest = lanes; rest != 0; rest &= rest - 1) {
    const int lane = __builtin_ctz(rest);
    ++b.arrived;
    if (source != nullptr) {
      const bool p = warp.value(*source, lane) != 0;
      b.accumulator = reduction == ReductionKind::popc ? b.accumulator + p
                      : reduction == ReductionKind::and_ ? (b.accumulator & p)
                                                         : (b.accumulator | p);
    }
    if (wait) {
      blocked_[warp.index()] |= 1u << lane;
      b.waiters.push_back({warp.index(), static_cast<uint32_t>(lane), destination});
    }
  }
  if (launch_.counting) {
    // Counts one per arriving group, not one per thread.
    ++counters_.barriers;
  }
  if (b.arrived > b.expected) {
    warp.fail(in, __builtin_ctz(lanes), cudaErrorLaunchFailure, "barrier %u: %u threads arrived, %u expected",
              barrier, b.arrived, b.expected);
  } else if (b.arrived == b.expected) {
    release(barrier);
  }
}

// Unblocks the waiters and, for a reduction, writes the same final value to each one's
// destination. Clearing the state afterwards frees the barrier for its next use.
void Block::release(uint32_t barrier) {
  BarrierState& b = barriers_[barrier];
  for (const BarrierState::Waiter& w : b.waiters) {
    blocked_[w.warp] &= ~(1u << w.lane);
    if (b.reduction != static_cast<uint16_t>(ReductionKind::none)) {
      warps_[w.warp]->set_slot(w.destination, static_cast<int>(w.lane), b.accumulator);
    }
  }
  b = BarrierState{};
  ++clock_.barrier;
}

void Block::fail(const Instruction* in, uint32_t thread, cudaError_t status, const std::string& message) {
  failed_ = true;
  // The exchange lets exactly one caller through, even when blocks on several host threads fail
  // together. The others still stop their own block through failed_.
  if (launch_.failed.exchange(true)) {
    return;  // the launch reports its first fault only
  }
  const dim3& d = launch_.geometry.block;
  std::lock_guard<std::mutex> lock(launch_.mutex);
  launch_.status = status;
  std::string where = in != nullptr ? "line " + std::to_string(in->line) + " `" + in->opcode + "`: " : "";
  std::fprintf(stderr, "emucuda: kernel %s block (%u,%u,%u) thread (%u,%u,%u): %s%s\n", launch_.kernel_name.c_str(),
               index_.x, index_.y, index_.z, thread % d.x, thread / d.x % d.y, thread / (d.x * d.y), where.c_str(),
               message.c_str());
}

namespace {

// Body of each worker: one Block is built and reused for every index taken from the shared
// counter. The atomic increment hands out each index once and in order; values past the total just
// end the loop.
void run_blocks(Launch& launch, std::atomic<uint64_t>& next, uint64_t total) {
  Block block(launch);
  for (uint64_t linear = next++; linear < total && !launch.failed.load(std::memory_order_relaxed);
       linear = next++) {
    block.run(block_coordinates(linear, launch.geometry.grid));
    if (launch.counting) {
      std::lock_guard<std::mutex> lock(launch.mutex);
      launch.counters.fold(std::move(block.counters()));
      // A move leaves plain numbers in place and the sets unspecified, so fresh counters are
      // assigned to keep this block's counts out of the next one.
      block.counters() = Counters{};
    }
  }
}

}  // namespace

cudaError_t execute(const Function& function, const LaunchGeometry& geometry, void** args) {
  Launch launch(function, geometry, demangle(function.name));
  if (!function.decode_error.empty()) {
    std::fprintf(stderr, "emucuda: kernel %s cannot run: %s\n", launch.kernel_name.c_str(),
                 function.decode_error.c_str());
    return cudaErrorInvalidPtx;
  }
  // Parameters are packed at their decoded offsets, with any padding between them zero.
  launch.params.assign(function.param_bytes, 0);
  for (size_t i = 0; i < function.params.size(); ++i) {
    std::memcpy(launch.params.data() + function.params[i].offset, args[i], function.params[i].size);
  }
  // Set before the threads start, as the workers read it without a lock.
  launch.counting = counters_requested();
  const uint64_t total = uint64_t{geometry.grid.x} * geometry.grid.y * geometry.grid.z;
  std::atomic<uint64_t> next{0};
  const uint32_t workers = worker_count(total);
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is itself a worker.
  for (uint32_t w = 1; w < workers; ++w) {
    threads.emplace_back(run_blocks, std::ref(launch), std::ref(next), total);
  }
  run_blocks(launch, next, total);
  // The threads hold references to launch and next, both locals here, so they must end before this
  // function returns. Joining also makes the status and the folded counters readable without the
  // lock.
  for (std::thread& t : threads) {
    t.join();
  }
  // A failed launch stops partway, so its totals would be incomplete and are not printed.
  if (launch.counting && !launch.failed) {
    std::fprintf(stderr, "%s\n", launch.counters.report(launch.kernel_name, geometry).c_str());
  }
  return launch.status;
}

}  // namespace emucuda::ptx
