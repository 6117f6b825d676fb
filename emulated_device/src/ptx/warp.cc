/*
 * Gives instruction handlers their per-lane view of a warp: operand values, address translation,
 * memory access and warp-level bookkeeping. Loads, stores and atomics all pass through locate,
 * which checks alignment, turns a generic address into a window offset, checks bounds, feeds the
 * block's observer and counters, and only then yields a host pointer. A fault goes through
 * Warp::fail to the block, and the caller gets null or false and must stop there. The warp's epoch
 * in the block's clock ties collectives to memory checks, since synchronise_lanes advances it and
 * later shared accesses are judged against it.
 */
#include "ptx/warp.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <string>
#include <cstring>

#include "ptx/block.h"

namespace emucuda::ptx {
namespace {

// Addresses below this are never a tensor's: a null pointer plus an offset.
constexpr uint64_t kNullPage = 4096;

bool inside(uint64_t address, uint32_t bytes, const unsigned char* base, uint64_t size) {
  // Subtracting instead of adding keeps addresses near the top of the 64-bit range from wrapping
  // into the window. With bytes 0 the one-past-the-end address counts as inside: for size 100,
  // begin + 100 passes with 0 bytes but fails with 4.
  const uint64_t begin = reinterpret_cast<uint64_t>(base);
  return base != nullptr && address >= begin && address - begin <= size && bytes <= size - (address - begin);
}

uint32_t dim(const dim3& d, int axis) { return axis == 0 ? d.x : axis == 1 ? d.y : d.z; }

}  // namespace

Warp::Warp(Block& block, uint32_t index, uint32_t first_thread, LaneMask live, uint64_t* registers)
    : block_(block), index_(index), first_thread_(first_thread), live_(live), threads_(live),
      registers_(registers) {}

uint64_t Warp::value(const Operand& op, int lane) const {
  switch (op.kind) {
    case Operand::Kind::reg: {
      uint64_t v = reg(op.reg)[lane];
      // Any nonzero value complements to 0, so the result is a clean 0 or 1 whatever the register
      // held.
      return op.negated ? uint64_t{v == 0} : v;
    }
    case Operand::Kind::imm:
      return op.imm;
    case Operand::Kind::symbol:
      return block_.function().symbols[op.symbol].address;
    case Operand::Kind::addr:
      return address(op, lane);
    case Operand::Kind::special:
      break;
    default:
      return 0;
  }
  const LaunchGeometry& g = block_.launch().geometry;
  const uint32_t t = thread(lane);
  // x varies fastest. In a 4x2x2 block, thread 13 gives x = 13 % 4 = 1, y = 3 % 2 = 1 and z = 13 /
  // 8 = 1.
  const uint32_t tid[3] = {t % g.block.x, t / g.block.x % g.block.y, t / (g.block.x * g.block.y)};
  const uint3 b = block_.index();
  const uint32_t bit = 1u << lane;
  switch (op.special) {
    case SpecialRegister::tid_x: return tid[0];
    case SpecialRegister::tid_y: return tid[1];
    case SpecialRegister::tid_z: return tid[2];
    case SpecialRegister::ntid_x: return dim(g.block, 0);
    case SpecialRegister::ntid_y: return dim(g.block, 1);
    case SpecialRegister::ntid_z: return dim(g.block, 2);
    case SpecialRegister::ctaid_x: return b.x;
    case SpecialRegister::ctaid_y: return b.y;
    case SpecialRegister::ctaid_z: return b.z;
    case SpecialRegister::nctaid_x: return dim(g.grid, 0);
    case SpecialRegister::nctaid_y: return dim(g.grid, 1);
    case SpecialRegister::nctaid_z: return dim(g.grid, 2);
    case SpecialRegister::laneid: return static_cast<uint64_t>(lane);
    case SpecialRegister::warpid: return index_;
    // Rounds up so that a partly filled last warp counts: 33 threads give 64 / 32 = 2.
    case SpecialRegister::nwarpid: return (block_.thread_count() + kWarpSize - 1) / kWarpSize;
    case SpecialRegister::lanemask_eq: return bit;
    // The masks are computed in 32 bits, so the upper half of the returned value stays zero. For
    // lane 3, bit is 8, le is 15, lt is 7 and ge is 0xfffffff8; for lane 0, lt is 0.
    case SpecialRegister::lanemask_le: return bit | (bit - 1);
    case SpecialRegister::lanemask_lt: return bit - 1;
    case SpecialRegister::lanemask_ge: return ~(bit - 1);
    case SpecialRegister::lanemask_gt: return ~(bit | (bit - 1)) & kFullMask;
    case SpecialRegister::smid: {
      // Widened to 64 bits before multiplying so that a large grid cannot overflow. Block (1,1,0)
      // of a 4x2 grid is linear 5, which lands on multiprocessor 1 of 2. The divisor falls back to
      // 1 when the count is not positive.
      const uint64_t linear = b.x + uint64_t{g.grid.x} * (b.y + uint64_t{g.grid.y} * b.z);
      return linear % static_cast<uint64_t>(g.multiprocessor_count > 0 ? g.multiprocessor_count : 1);
    }
    case SpecialRegister::nsmid: return static_cast<uint64_t>(g.multiprocessor_count);
    case SpecialRegister::gridid: return 0;
    case SpecialRegister::dynamic_smem_size: return g.dynamic_shared_bytes;
    case SpecialRegister::total_smem_size: return block_.shared_size();
  }
  return 0;
}

uint64_t Warp::address(const Operand& op, int lane) const {
  uint64_t base = 0;
  // A register takes precedence over a symbol; with neither, the offset alone is the address. The
  // sum wraps modulo 2^64, so a negative offset subtracts from the base.
  if (op.has_reg) {
    base = reg(op.reg)[lane];
  } else if (op.has_symbol) {
    base = block_.function().symbols[op.symbol].address;
  }
  return base + static_cast<uint64_t>(op.offset);
}

uint64_t Warp::to_generic(StateSpace space, uint64_t address, int lane) const {
  Block& b = block_;
  switch (space) {
    case StateSpace::shared:
      return reinterpret_cast<uint64_t>(b.shared_base()) + address;
    case StateSpace::local:
      // Local memory is one allocation cut into equal slices by linear thread index. With 256
      // bytes per thread, address 16 of thread 3 is 784 bytes past the base.
      return reinterpret_cast<uint64_t>(b.local_base()) + uint64_t{thread(lane)} * b.local_per_thread() + address;
    case StateSpace::param:
      return reinterpret_cast<uint64_t>(b.launch().params.data()) + address;
    default:
      return address;
  }
}

bool Warp::from_generic(const Instruction& in, StateSpace space, uint64_t generic, int lane, uint64_t* address) {
  Block& b = block_;
  const unsigned char* base = nullptr;
  uint64_t size = 0;
  switch (space) {
    case StateSpace::shared:
      base = b.shared_base();
      size = b.shared_size();
      break;
    case StateSpace::local:
      base = b.local_base() + uint64_t{thread(lane)} * b.local_per_thread();
      size = b.local_per_thread();
      break;
    case StateSpace::param:
      base = b.launch().params.data();
      size = b.launch().params.size();
      break;
    default:
      *address = generic;
      return true;
  }
  // The size of the later access is unknown here, so only the address is tested and the end of the
  // window is accepted; locate checks the extent when the access happens. On failure the output
  // address is left unwritten.
  if (!inside(generic, 0, base, size)) {
    fail(in, lane, cudaErrorIllegalAddress, "generic address 0x%llx is not in the %s window",
         static_cast<unsigned long long>(generic), std::string(space_name(space)).c_str());
    return false;
  }
  *address = generic - reinterpret_cast<uint64_t>(base);
  return true;
}

// Resolves a generic address to the window it falls in; global otherwise.
static StateSpace resolve(Block& b, const Warp& w, int lane, uint64_t* address) {
  if (inside(*address, 0, b.shared_base(), b.shared_size())) {
    *address -= reinterpret_cast<uint64_t>(b.shared_base());
    return StateSpace::shared;
  }
  // The test covers the local memory of the whole block, but the offset is taken from this
  // thread's own slice. An address in an earlier slice wraps to a huge offset and one in a later
  // slice exceeds the slice size, so the bounds check in locate rejects both.
  if (b.local_size() > 0 && inside(*address, 0, b.local_base(), b.local_size())) {
    *address -= reinterpret_cast<uint64_t>(b.local_base()) + uint64_t{w.thread(lane)} * b.local_per_thread();
    return StateSpace::local;
  }
  const std::vector<unsigned char>& params = b.launch().params;
  if (!params.empty() && inside(*address, 0, params.data(), params.size())) {
    *address -= reinterpret_cast<uint64_t>(params.data());
    return StateSpace::param;
  }
  return StateSpace::global;
}

namespace {

// The observer is told about atomics separately from plain writes; the counters and the parameter
// block treat the two alike.
enum class Direction { read, write, atomic };

}  // namespace

// The host location of an access after every check; null after a fault.
static unsigned char* locate(Warp& w, Block& b, const Instruction& in, StateSpace space, uint64_t address,
                             uint32_t bytes, uint32_t align, int lane, Direction direction) {
  // Runs before the generic address is resolved, so alignment is judged on the address as the
  // instruction gave it. An align of 0 or 1 skips the test and avoids a division by zero.
  if (align > 1 && address % align != 0) {
    w.fail(in, lane, cudaErrorMisalignedAddress, "%u-byte access at %s address 0x%llx is not aligned to %u bytes",
           bytes, std::string(space_name(space)).c_str(), static_cast<unsigned long long>(address), align);
    return nullptr;
  }
  if (space == StateSpace::generic) {
    space = resolve(b, w, lane, &address);
  }
  // Captures by reference, so the message names the resolved space and window offset rather than
  // the original generic address.
  auto out_of_bounds = [&](uint64_t size) {
    w.fail(in, lane, cudaErrorIllegalAddress, "%u-byte access at %s offset %llu is outside the %llu bytes there",
           bytes, std::string(space_name(space)).c_str(), static_cast<unsigned long long>(address),
           static_cast<unsigned long long>(size));
    return nullptr;
  };
  switch (space) {
    case StateSpace::shared: {
      // Written without address + bytes, which could wrap. With 64 bytes of shared memory, 8 bytes
      // at offset 60 fail because only 4 remain. It must precede the observer call, so that only
      // offsets within the window reach the shadow records.
      if (address > b.shared_size() || bytes > b.shared_size() - address) {
        return out_of_bounds(b.shared_size());
      }
      const SyncClock& clock = b.clock();
      SharedConflict c = direction == Direction::read
                             ? b.observer().read(address, bytes, w.thread(lane), clock)
                             : b.observer().write(address, bytes, w.thread(lane), clock, direction == Direction::atomic);
      if (c.fault == SharedFault::unwritten) {
        w.fail(in, lane, cudaErrorLaunchFailure, "reads shared memory at offset %llu that no thread of the block has written",
               static_cast<unsigned long long>(address));
        return nullptr;
      }
      if (c.fault == SharedFault::race) {
        w.fail(in, lane, cudaErrorLaunchFailure,
               "race in shared memory at offset %llu: %s by thread %s, with no barrier or warp-collective between",
               static_cast<unsigned long long>(address), c.other_wrote ? "written" : "read",
               c.other_thread == 0xfffffffeu ? "of several readers" : std::to_string(c.other_thread).c_str());
        return nullptr;
      }
      // Counted after the checks, so a faulting access adds nothing.
      if (b.launch().counting) {
        b.counters().shared_bytes += bytes;
      }
      return b.shared_base() + address;
    }
    case StateSpace::local: {
      const uint64_t size = b.local_per_thread();
      if (address > size || bytes > size - address) {
        return out_of_bounds(size);
      }
      return b.local_base() + uint64_t{w.thread(lane)} * size + address;
    }
    case StateSpace::param: {
      std::vector<unsigned char>& params = b.launch().params;
      if (direction != Direction::read) {
        w.fail(in, lane, cudaErrorIllegalAddress, "writes the kernel's parameter block");
        return nullptr;
      }
      if (address > params.size() || bytes > params.size() - address) {
        return out_of_bounds(params.size());
      }
      return params.data() + address;
    }
    // Global and constant addresses arrive here, as do generic ones that matched no window. The
    // address is already a host pointer, so no base is added. A null pointer plus a small offset,
    // such as 16, becomes a recorded fault instead of a host crash.
    default:
      if (address < kNullPage) {
        w.fail(in, lane, cudaErrorIllegalAddress, "%u-byte access at global address 0x%llx (a null pointer)", bytes,
               static_cast<unsigned long long>(address));
        return nullptr;
      }
      if (b.launch().counting) {
        b.counters().add_global(address, bytes, direction != Direction::read);
      }
      return reinterpret_cast<unsigned char*>(address);
  }
}

bool Warp::load(const Instruction& in, StateSpace space, uint64_t address, uint32_t bytes, uint32_t align, int lane,
                void* out) {
  unsigned char* p = locate(*this, block_, in, space, address, bytes, align, lane, Direction::read);
  // On a fault the output buffer is left untouched, so the handler must not use it after a false
  // return.
  if (p != nullptr) {
    std::memcpy(out, p, bytes);
  }
  return p != nullptr;
}

bool Warp::store(const Instruction& in, StateSpace space, uint64_t address, uint32_t bytes, uint32_t align, int lane,
                 const void* data) {
  unsigned char* p = locate(*this, block_, in, space, address, bytes, align, lane, Direction::write);
  if (p != nullptr) {
    std::memcpy(p, data, bytes);
  }
  return p != nullptr;
}

void* Warp::atomic_location(const Instruction& in, StateSpace space, uint64_t address, uint32_t bytes, int lane,
                            bool write) {
  // The size doubles as the alignment: an 8-byte atomic at address 12 is misaligned. An ordered
  // load goes in as a read, so it is also checked for unwritten shared memory.
  return locate(*this, block_, in, space, address, bytes, bytes, lane, write ? Direction::atomic : Direction::read);
}

bool Warp::in_window(StateSpace space, uint64_t generic, int lane) const {
  uint64_t address = generic;
  const StateSpace found = resolve(block_, *this, lane, &address);
  // resolve never reports const_, so a constant address is recognised by falling outside the
  // block's windows, just like a global one.
  return found == space || (space == StateSpace::const_ && found == StateSpace::global);
}

bool Warp::require_lanes(const Instruction& in, LaneMask mask, LaneMask required) {
  // Only missing lanes matter; extra ones are accepted. Required 0xf with mask 0x7 leaves 0x8 and
  // fails, while an empty requirement passes.
  if ((required & ~mask) == 0) {
    return true;
  }
  // __builtin_ctz is undefined for zero, so an empty mask is replaced by 1 and the fault is
  // reported on lane 0.
  int lane = __builtin_ctz(mask != 0 ? mask : 1u);
  fail(in, lane, cudaErrorLaunchFailure,
       "warp-collective needs lanes 0x%08x together, but only lanes 0x%08x reached it (live lanes 0x%08x)",
       required, mask, live_);
  return false;
}

// The epoch is kept per warp, so it advances for the whole warp whichever lanes are passed. Call
// it only after require_lanes succeeds, as the shuffle and vote handlers do.
void Warp::synchronise_lanes(LaneMask) { ++block_.clock().warp[index_]; }

// threads_ keeps the bit, so an instruction that requires all of threads() can still detect the
// exited lane, while .sync collectives mask with live() and stop waiting for it.
void Warp::exit(int lane) { live_ &= ~(1u << lane); }

void Warp::restart(LaneMask live) {
  live_ = live;
  threads_ = live;
  carry_ = 0;
  std::fill(std::begin(pc_), std::end(pc_), 0u);
  // Copies left pending by the previous block would otherwise land in the new block's shared
  // memory at its first wait.
  for (LaneAsyncCopies& copies : async_) {
    copies.uncommitted.clear();
    copies.committed.clear();
  }
}

void Warp::fail(const Instruction& in, int lane, cudaError_t status, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to fit the buffer and stay terminated.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  block_.fail(&in, thread(lane), status, message);
}

bool Warp::failed() const { return block_.failed(); }

void Warp::count_mma(uint64_t multiply_adds) {
  if (block_.launch().counting) {
    ++block_.counters().mmas;
    block_.counters().mma_multiply_adds += multiply_adds;
  }
}

}  // namespace emucuda::ptx
