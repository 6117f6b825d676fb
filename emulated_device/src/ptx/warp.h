// What an instruction handler sees of the machine: one warp's registers, its operands, its
// block's memory windows and the launch's checks and counters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include <driver_types.h>

#include "ptx/module.h"

namespace emucuda::ptx {

class Block;

// PTX ISA 9.7.9.25 (cp.async): a copy waits in its thread's current group until committed,
// and lands in shared memory when a wait completes its group.
struct AsyncCopy {
  uint64_t shared_address;  // in the shared window
  uint64_t global_address;  // host address
  uint32_t size;            // bytes written to shared memory
  uint32_t src_size;        // bytes read; the rest of `size` is zero-filled
  const Instruction* issued_by;  // named when the copy faults at its wait
};

struct LaneAsyncCopies {
  std::vector<AsyncCopy> uncommitted;
  std::deque<std::vector<AsyncCopy>> committed;  // oldest first
};

class Warp {
 public:
  // `registers`: the warp's register file, register_count x 32 values, owned by the caller.
  Warp(Block& block, uint32_t index, uint32_t first_thread, LaneMask live, uint64_t* registers);

  // --- registers and operands -------------------------------------------------------------
  // The 32 lanes' values of a register slot.
  uint64_t* reg(RegisterSlot slot) { return &registers_[size_t{slot} * kWarpSize]; }
  const uint64_t* reg(RegisterSlot slot) const { return &registers_[size_t{slot} * kWarpSize]; }

  // The value of a source operand for one lane: a register, an immediate, a special register
  // or a symbol's address in its space. A negated predicate reads as its complement.
  uint64_t value(const Operand& op, int lane) const;
  // Writes a destination register (nothing for the sink `_`). The value is kept as given:
  // handlers pass it zero-extended to 64 bits.
  void set(const Operand& op, int lane, uint64_t bits) {
    if (op.reg != kSinkRegister) reg(op.reg)[lane] = bits;
  }
  void set_slot(RegisterSlot slot, int lane, uint64_t bits) {
    if (slot != kSinkRegister) reg(slot)[lane] = bits;
  }
  // The address an `[...]` operand names for one lane, in the instruction's own state space
  // (a shared offset for .shared, a host address for .global and generic, ...).
  uint64_t address(const Operand& op, int lane) const;

  // --- memory -------------------------------------------------------------------------------
  // One thread's access of `bytes` bytes at `address` of `space` (generic addresses are
  // resolved to the window they fall in). Checks bounds and alignment (to `align` bytes,
  // usually the access size), feeds the shared-memory and counter observers, and on a fault
  // records it for the launch and returns false: the handler then stops.
  bool load(const Instruction& in, StateSpace space, uint64_t address, uint32_t bytes, uint32_t align,
            int lane, void* out);
  bool store(const Instruction& in, StateSpace space, uint64_t address, uint32_t bytes, uint32_t align,
             int lane, const void* data);
  // A host pointer for an atomic access of `bytes` at `address` (a read-modify-write, or with
  // `write` false an ordered load), after the same checks and counting as a store (or a
  // load); null after a fault. Global atomics must use atomic host operations: blocks may
  // run on several host threads.
  void* atomic_location(const Instruction& in, StateSpace space, uint64_t address, uint32_t bytes, int lane,
                        bool write = true);
  // cvta: a window address to a generic one and back. False (after recording a fault) for a
  // generic address outside the window asked for.
  uint64_t to_generic(StateSpace space, uint64_t address, int lane) const;
  // isspacep: whether a generic address lies in the window of `space` (global: in none of the
  // block's windows), recording nothing.
  bool in_window(StateSpace space, uint64_t generic, int lane) const;
  bool from_generic(const Instruction& in, StateSpace space, uint64_t generic, int lane, uint64_t* address);

  LaneAsyncCopies& async_copies(int lane) { return async_[lane]; }

  // PTX ISA 9.7.2 (extended-precision arithmetic): the carry flag, one bit per lane.
  LaneMask& carry() { return carry_; }

  // --- warp-level synchronisation -----------------------------------------------------------
  // Lanes of this warp that have not exited.
  LaneMask live() const { return live_; }
  // Lanes of this warp that are threads of the block, exited or not: what an `.aligned`
  // instruction needs (every thread of the warp executes it, none may have exited).
  LaneMask threads() const { return threads_; }
  // For a collective handler: fails the launch unless `required` lanes are all in `mask`
  // (have reached this instruction together). Returns false after a failure.
  bool require_lanes(const Instruction& in, LaneMask mask, LaneMask required);
  // A warp-collective orders the shared-memory accesses of its lanes (the race observer).
  void synchronise_lanes(LaneMask lanes);

  // --- control ------------------------------------------------------------------------------
  void jump(int lane, int32_t target) { pc_[lane] = target; }
  void exit(int lane);
  // bar.sync / bar.red / bar.arrive: the executor's barrier, see control.cc.
  Block& block() { return block_; }

  // --- identity -----------------------------------------------------------------------------
  uint32_t index() const { return index_; }
  // The thread's linear index in its block.
  uint32_t thread(int lane) const { return first_thread_ + static_cast<uint32_t>(lane); }

  // --- faults -------------------------------------------------------------------------------
  // Records the launch's failure (first one wins), with kernel, block, thread and instruction
  // in the stderr line, and stops the block.
  void fail(const Instruction& in, int lane, cudaError_t status, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  bool failed() const;

  // Counters: an MMA handler counts each warp-level operation with its multiply-adds (m*n*k).
  void count_mma(uint64_t multiply_adds);

  // --- for the executor ---------------------------------------------------------------------
  uint32_t* pc() { return pc_; }
  const uint32_t* pc() const { return pc_; }
  // A new block on this warp: every live lane at the first instruction, no copies pending.
  // Registers keep their old contents, as undefined as a GPU's.
  void restart(LaneMask live);

 private:
  Block& block_;
  uint32_t index_;
  uint32_t first_thread_;
  LaneMask live_;
  LaneMask threads_;
  LaneMask carry_ = 0;
  uint32_t pc_[kWarpSize] = {};
  uint64_t* registers_;
  LaneAsyncCopies async_[kWarpSize];
};

}  // namespace emucuda::ptx
