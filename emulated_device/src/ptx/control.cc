// Control flow and block barriers: PTX ISA 9.7.13 (bra, exit, ret, trap, nanosleep) and
// 9.7.12.1 (bar, barrier).
#include <cstdint>
#include <string>

#include "ptx/block.h"
#include "ptx/opcodes.h"
#include "ptx/warp.h"

namespace emucuda::ptx {
namespace {

// Stores the message and returns false, so a decoder can reject in one statement. The decoders
// here write to `in` only after their last check, so a refused instruction keeps its fields as
// they were.
bool refuse(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

// Moves each lane of the mask on its own, so lanes outside it keep their pc and the warp may
// diverge. `rest &= rest - 1` clears the lowest set bit: mask 0b1010 visits lane 1, then lane 3.
void branch(const Instruction& in, Warp& warp, LaneMask mask) {
  for (LaneMask rest = mask; rest != 0; rest &= rest - 1) {
    warp.jump(__builtin_ctz(rest), in.op(0).target);
  }
}

void finish(const Instruction&, Warp& warp, LaneMask mask) {
  for (LaneMask rest = mask; rest != 0; rest &= rest - 1) {
    warp.exit(__builtin_ctz(rest));
  }
}

// Reports the lowest lane of the mask as the faulting thread. The mask must not be empty, since
// __builtin_ctz(0) is undefined.
void trap(const Instruction& in, Warp& warp, LaneMask mask) {
  warp.fail(in, __builtin_ctz(mask), cudaErrorLaunchFailure, "trap");
}

void nothing(const Instruction&, Warp&, LaneMask) {}

// t[0] is the opcode and the rest are its modifiers. `.uni` is accepted but not recorded, so both
// forms run the same per-lane jump.
bool decode_bra(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() > 2 || (t.size() == 2 && t[1] != "uni")) {
    return refuse(why, "bra takes only .uni");
  }
  if (in.operand_count != 1 || in.op(0).kind != Operand::Kind::label) {
    return refuse(why, "bra needs one label (indirect branches are not implemented)");
  }
  in.handler = &branch;
  in.klass = InstructionClass::control;
  return true;
}

// Serves exit and ret alike: a ret ends the thread. t[0] puts the opcode as written into the
// message.
bool decode_exit(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() > 1 || in.operand_count != 0) {
    return refuse(why, std::string(t[0]) + " takes no modifiers or operands");
  }
  in.handler = &finish;
  in.klass = InstructionClass::control;
  return true;
}

bool decode_trap(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() > 1 || in.operand_count != 0) {
    return refuse(why, "trap takes no modifiers or operands");
  }
  in.handler = &trap;
  in.klass = InstructionClass::control;
  return true;
}

bool decode_nanosleep(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() != 2 || t[1] != "u32" || in.operand_count != 1) {
    return refuse(why, "nanosleep.u32 takes one operand");
  }
  in.handler = &nothing;  // time is not modelled
  in.klass = InstructionClass::control;
  return true;
}

// Decoded `mode`: the barrier operation; `flags`: whether the thread-count operand is given.
enum BarrierOperation : uint16_t { kSync, kArrive, kRedPopc, kRedAnd, kRedOr };
constexpr uint32_t kHasCount = 1;

// Sync and arrive both map to none; barrier() tells them apart by the `wait` argument it passes to
// Block::arrive.
ReductionKind reduction_of(uint16_t mode) {
  switch (mode) {
    case kRedPopc: return ReductionKind::popc;
    case kRedAnd: return ReductionKind::and_;
    case kRedOr: return ReductionKind::or_;
    default: return ReductionKind::none;
  }
}

// bar.sync a{, b}; bar.arrive a, b; bar.red.popc.u32 d, a{, b}, {!}c; bar.red.op.pred p, a{, b}, {!}c.
void barrier(const Instruction& in, Warp& warp, LaneMask mask) {
  // Relies on the enum order: kRedPopc and everything after it are reductions.
  const bool red = in.mode >= kRedPopc;
  // The barrier id and count are read from this one lane and applied to the whole mask.
  const int first = __builtin_ctz(mask);
  // A reduction has its destination first, which shifts the id to operand 1. For `d, a, b, c` the
  // id is operand 1, the count operand 2 and the source operand 3.
  const int id_operand = red ? 1 : 0;
  const uint32_t id = static_cast<uint32_t>(warp.value(in.op(id_operand), first));
  const uint32_t expected = (in.flags & kHasCount) != 0
                                ? static_cast<uint32_t>(warp.value(in.op(id_operand + 1), first))
                                : warp.block().thread_count();
  // Indexing from the end finds the source whether or not the optional count is there: operand 2
  // of three, or 3 of four.
  const Operand* source = red ? &in.op(in.operand_count - 1) : nullptr;
  const RegisterSlot destination = red ? in.op(0).reg : kSinkRegister;
  warp.block().arrive(warp, in, mask, id, expected, reduction_of(in.mode), source, destination,
                      in.mode != kArrive);
}

// bar.warp.sync membermask: PTX ISA 9.7.12.3.
void warp_barrier(const Instruction& in, Warp& warp, LaneMask mask) {
  // Members that have exited count as arrived.
  const LaneMask members = static_cast<LaneMask>(warp.value(in.op(0), __builtin_ctz(mask))) & warp.live();
  // With membermask 0b1111 and lane 2 exited, members is 0b1011. The lanes are synchronised only
  // if this check passes.
  if (warp.require_lanes(in, mask, members)) {
    warp.synchronise_lanes(members);
  }
}

bool decode_warp_barrier(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() != 3 || t[2] != "sync" || in.operand_count != 1) {
    return refuse(why, "bar.warp.sync takes one membermask operand");
  }
  in.handler = &warp_barrier;
  in.klass = InstructionClass::control;
  in.collective = true;
  return true;
}

bool decode_barrier(const Tokens& t, Instruction& in, std::string* why) {
  // The warp form has its own grammar and handler, so it branches off before the block barrier's
  // modifiers are parsed.
  if (t.size() > 1 && t[1] == "warp") {
    return decode_warp_barrier(t, in, why);
  }
  // `i` walks the modifiers in their fixed order. For bar.cta.red.popc.aligned.u32 it skips cta,
  // reads red and popc, skips aligned, reads u32 and ends at 6, the token count.
  size_t i = 1;
  if (i < t.size() && t[i] == "cta") {
    ++i;
  }
  if (i == t.size()) {
    return refuse(why, "barrier operation missing");
  }
  const std::string_view op = t[i++];
  uint16_t mode = kSync;
  if (op == "sync") {
    mode = kSync;
  } else if (op == "arrive") {
    mode = kArrive;
  } else if (op == "red" && i < t.size()) {
    const std::string_view r = t[i++];
    if (r == "popc") {
      mode = kRedPopc;
    } else if (r == "and") {
      mode = kRedAnd;
    } else if (r == "or") {
      mode = kRedOr;
    } else {
      return refuse(why, "barrier reduction ." + std::string(r) + " is not implemented");
    }
  } else {
    return refuse(why, "barrier operation ." + std::string(op) + " is not implemented");
  }
  if (i < t.size() && t[i] == "aligned") {
    ++i;
  }
  const bool red = mode >= kRedPopc;
  if (red) {
    // A missing type becomes an empty view, which matches neither name and is refused below.
    const std::string_view type = i < t.size() ? t[i++] : std::string_view{};
    if ((mode == kRedPopc && type != "u32") || (mode != kRedPopc && type != "pred")) {
      return refuse(why, "barrier reduction needs .u32 for popc and .pred for and/or");
    }
  }
  // Anything left over is refused, such as the u32 of bar.sync.u32, where `i` stops at 2 of 3
  // tokens.
  if (i != t.size()) {
    return refuse(why, "modifier ." + std::string(t[i]) + " is not implemented");
  }
  // Operands without the optional count: d, a, c for a reduction and a for sync. Arrive must give
  // its count, so it takes exactly two and never one more.
  const int fixed = red ? 3 : (mode == kArrive ? 2 : 1);
  if (in.operand_count != fixed && !(mode != kArrive && in.operand_count == fixed + 1)) {
    return refuse(why, "wrong number of operands");
  }
  // Tells barrier() to read the count operand; without the flag it expects every thread of the
  // block.
  in.flags = (mode == kArrive || in.operand_count == fixed + 1) ? kHasCount : 0;
  in.mode = mode;
  in.handler = &barrier;
  in.klass = InstructionClass::control;
  return true;
}

const OpcodeEntry kControlOpcodes[] = {
    {"bra", &decode_bra},   {"exit", &decode_exit},     {"ret", &decode_exit},
    {"trap", &decode_trap}, {"nanosleep", &decode_nanosleep},
    {"bar", &decode_barrier}, {"barrier", &decode_barrier},
};

}  // namespace

OpcodeTable control_opcodes() { return {kControlOpcodes, sizeof kControlOpcodes / sizeof kControlOpcodes[0]}; }

}  // namespace emucuda::ptx
