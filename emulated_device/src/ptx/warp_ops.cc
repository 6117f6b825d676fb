// Warp-collective data exchange: shfl.sync, vote.sync and activemask. bar.warp.sync shares
// its base name with bar.sync and lives with it in control.cc.
//
// Decoded fields: shfl: `mode` the ShuffleMode, `flags` kWithPredicate when written `d|p`;
// vote: `mode` the VoteMode.
#include <string>

#include "ptx/family.h"
#include "ptx/opcodes.h"
#include "ptx/warp.h"

namespace emucuda::ptx {
namespace {

enum class ShuffleMode : uint16_t { up, down, bfly, idx };
enum class VoteMode : uint16_t { all, any, uni, ballot };

constexpr uint32_t kWithPredicate = 1;

bool refuse(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

bool is_value(const Operand& op) {
  return op.kind == Operand::Kind::reg || op.kind == Operand::Kind::imm || op.kind == Operand::Kind::special;
}

// The lanes a .sync instruction waits for: the union of the membermasks its lanes give, less
// the lanes that have exited (the ISA waits for the non-exited members only). Lanes of the
// group may give different membermasks: each then works within its own. False after the
// launch has failed because a member never came.
bool join_members(const Instruction& in, Warp& warp, LaneMask mask, const Lanes& membermask) {
  LaneMask members = 0;
  for_lanes(mask, [&](int lane) { members |= static_cast<LaneMask>(membermask[lane]); });
  members &= warp.live();
  if (!warp.require_lanes(in, mask, members)) return false;
  warp.synchronise_lanes(members);
  return true;
}

// PTX ISA, shfl.sync: lane j's `a`, j from the mode, bounded by the clamp
// (c[4:0]) within the segment (c[12:8] masks the lane bits that stay); a j outside the bound
// gives the lane its own `a` and p false. A source lane outside the membermask (undefined
// in the ISA) gives its register as it is.
template <ShuffleMode kMode>
void shuffle(const Instruction& in, Warp& warp, LaneMask mask) {
  const int first = in.flags & kWithPredicate ? 2 : 1;
  const Lanes a(warp, in.op(first), kFullMask), b(warp, in.op(first + 1), mask), c(warp, in.op(first + 2), mask),
      membermask(warp, in.op(first + 3), mask);
  if (!join_members(in, warp, mask, membermask)) return;
  uint32_t source[kWarpSize];
  for (int lane = 0; lane < kWarpSize; ++lane) source[lane] = static_cast<uint32_t>(a[lane]);
  Dest d(warp, in.op(0));
  Dest p(warp, first == 2 ? in.op(1).reg : kSinkRegister);
  for_lanes(mask, [&](int lane) {
    const int32_t offset = static_cast<int32_t>(b[lane] & 0x1f);
    const int32_t clamp = static_cast<int32_t>(c[lane] & 0x1f);
    const int32_t segment = static_cast<int32_t>(c[lane] >> 8 & 0x1f);
    const int32_t max_lane = (lane & segment) | (clamp & ~segment);
    int32_t j = 0;
    bool valid = false;
    if constexpr (kMode == ShuffleMode::up) {
      j = lane - offset;
      valid = j >= max_lane;
    } else if constexpr (kMode == ShuffleMode::down) {
      j = lane + offset;
      valid = j <= max_lane;
    } else if constexpr (kMode == ShuffleMode::bfly) {
      j = lane ^ offset;
      valid = j <= max_lane;
    } else {
      j = (lane & segment) | (offset & ~segment);
      valid = j <= max_lane;
    }
    d[lane] = source[valid ? j : lane];
    p[lane] = valid;
  });
}

// PTX ISA, vote.sync: over the active members of the lane's membermask; in the
// ballot, lanes outside it or inactive give 0.
template <VoteMode kMode>
void vote(const Instruction& in, Warp& warp, LaneMask mask) {
  const Lanes a(warp, in.op(1), mask), membermask(warp, in.op(2), mask);
  if (!join_members(in, warp, mask, membermask)) return;
  LaneMask ballot = 0;
  for_lanes(mask, [&](int lane) { ballot |= static_cast<LaneMask>(a[lane] & 1) << lane; });
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) {
    const LaneMask members = static_cast<LaneMask>(membermask[lane]) & mask;
    const LaneMask set = ballot & members;
    if constexpr (kMode == VoteMode::all) {
      d[lane] = set == members;
    } else if constexpr (kMode == VoteMode::any) {
      d[lane] = set != 0;
    } else if constexpr (kMode == VoteMode::uni) {
      d[lane] = set == 0 || set == members;
    } else {
      d[lane] = set;
    }
  });
}

// PTX ISA, activemask: the lanes executing the instruction together.
void active_mask(const Instruction& in, Warp& warp, LaneMask mask) {
  Dest d(warp, in.op(0));
  for_lanes(mask, [&](int lane) { d[lane] = mask; });
}

// shfl.sync.mode.b32 d[|p], a, b, c, membermask;
bool decode_shfl(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() != 4 || t[1] != "sync" || t[3] != "b32") {
    return refuse(why, "shfl takes the form shfl.sync.mode.b32 (" + in.opcode + " is not implemented)");
  }
  static constexpr Handler kHandlers[] = {&shuffle<ShuffleMode::up>, &shuffle<ShuffleMode::down>,
                                          &shuffle<ShuffleMode::bfly>, &shuffle<ShuffleMode::idx>};
  static constexpr std::string_view kModes[] = {"up", "down", "bfly", "idx"};
  int mode = 0;
  while (mode < 4 && kModes[mode] != t[2]) ++mode;
  if (mode == 4) return refuse(why, "shfl mode ." + std::string(t[2]) + " is not implemented");
  const bool predicate = in.operand_count == 6;
  if (in.operand_count != 5 && !predicate) return refuse(why, "shfl.sync takes d[|p], a, b, c, membermask");
  const int first = predicate ? 2 : 1;
  for (int i = 0; i < first; ++i) {
    if (in.op(i).kind != Operand::Kind::reg) return refuse(why, "the destinations of shfl.sync must be registers");
  }
  for (int i = first; i < first + 4; ++i) {
    if (!is_value(in.op(i))) return refuse(why, "operand " + std::to_string(i + 1) + " of shfl.sync must be a value");
  }
  in.mode = static_cast<uint16_t>(mode);
  in.flags = predicate ? kWithPredicate : 0;
  in.type[0] = ScalarType::b32;
  in.handler = kHandlers[mode];
  in.klass = InstructionClass::integer;
  in.collective = true;
  return true;
}

// vote.sync.{all,any,uni}.pred d, {!}a, membermask; vote.sync.ballot.b32 d, {!}a, membermask;
bool decode_vote(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() != 4 || t[1] != "sync") {
    return refuse(why, "vote takes the form vote.sync.mode.type (" + in.opcode + " is not implemented)");
  }
  static constexpr Handler kHandlers[] = {&vote<VoteMode::all>, &vote<VoteMode::any>, &vote<VoteMode::uni>,
                                          &vote<VoteMode::ballot>};
  static constexpr std::string_view kModes[] = {"all", "any", "uni", "ballot"};
  int mode = 0;
  while (mode < 4 && kModes[mode] != t[2]) ++mode;
  if (mode == 4) return refuse(why, "vote mode ." + std::string(t[2]) + " is not implemented");
  const ScalarType type = static_cast<VoteMode>(mode) == VoteMode::ballot ? ScalarType::b32 : ScalarType::pred;
  if (scalar_type(t[3]) != type) {
    return refuse(why, "vote.sync." + std::string(t[2]) + " takes type ." + std::string(type_name(type)));
  }
  if (in.operand_count != 3 || in.op(0).kind != Operand::Kind::reg || in.op(1).kind != Operand::Kind::reg ||
      !is_value(in.op(2))) {
    return refuse(why, "vote.sync takes d, {!}a, membermask");
  }
  in.mode = static_cast<uint16_t>(mode);
  in.type[0] = type;
  in.handler = kHandlers[mode];
  in.klass = InstructionClass::integer;
  in.collective = true;
  return true;
}

// activemask.b32 d;
bool decode_activemask(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() != 2 || t[1] != "b32") return refuse(why, "activemask takes the form activemask.b32");
  if (in.operand_count != 1 || in.op(0).kind != Operand::Kind::reg) {
    return refuse(why, "activemask takes one register destination");
  }
  in.type[0] = ScalarType::b32;
  in.handler = &active_mask;
  in.klass = InstructionClass::integer;
  in.collective = true;
  return true;
}

constexpr OpcodeEntry kWarpOpcodes[] = {
    {"shfl", &decode_shfl},
    {"vote", &decode_vote},
    {"activemask", &decode_activemask},
};

}  // namespace

OpcodeTable warp_opcodes() { return {kWarpOpcodes, sizeof kWarpOpcodes / sizeof kWarpOpcodes[0]}; }

}  // namespace emucuda::ptx
