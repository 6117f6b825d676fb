// The memory family: ld, ldu, st, cp.async and its groups, atom, red, cvta, isspacep, membar,
// fence, prefetch, prefetchu.
//
// Decoded fields:
//   space    the state space the opcode names (generic when it names none); cp.async: .shared
//   type[0]  the element type; vec the vector width (ld, ldu, st)
//   mode     ld, ldu, st, atom, red: the memory order (Order); cp.async: the copy size in bytes
//   flags    kCacheHint, kReduction, kSwap, kSourceSize, kIgnoreSource below
//
// Accesses of .shared, .local, .param and .const touch memory only the block's own host thread
// sees, so they are plain accesses whatever their order. Ordered accesses of .global, and of
// generic addresses outside the shared and local windows, are host atomics of the matching
// order, since blocks may run on several host threads. Cache operators, eviction priorities,
// prefetch sizes and cache hints change no result and are accepted without effect.
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "ptx/float_format.h"
#include "ptx/opcodes.h"
#include "ptx/warp.h"

namespace emucuda::ptx {
namespace {

// PTX ISA 8.4 (memory operations): the orders an access can carry. `volatile` is `relaxed.sys`.
enum class Order : uint16_t { weak, relaxed, acquire, release, acq_rel };

constexpr uint32_t kCacheHint = 1u << 0;     // a cache-policy operand follows the others
constexpr uint32_t kReduction = 1u << 1;     // red: no destination
constexpr uint32_t kSwap = 1u << 2;          // atom.cas: a third source operand
constexpr uint32_t kSourceSize = 1u << 3;    // cp.async: a src-size operand
constexpr uint32_t kIgnoreSource = 1u << 4;  // cp.async: an ignore-src predicate

// A load or store that is not a host atomic.
constexpr int kPlain = -1;

using Kind = Operand::Kind;

bool refuse(std::string* why, const Tokens& tokens, const std::string& what) {
  std::string opcode(tokens[0]);
  for (size_t i = 1; i < tokens.size(); ++i) opcode += "." + std::string(tokens[i]);
  *why = what + " in " + opcode;
  return false;
}

constexpr int host_order(Order order) {
  switch (order) {
    case Order::acquire: return __ATOMIC_ACQUIRE;
    case Order::release: return __ATOMIC_RELEASE;
    case Order::acq_rel: return __ATOMIC_ACQ_REL;
    default: return __ATOMIC_RELAXED;
  }
}

// --- the modifiers memory instructions share ------------------------------------------------

struct Modifiers {
  bool has_space = false;
  StateSpace space = StateSpace::generic;
  ScalarType type = ScalarType::none;
  uint32_t type_count = 0;
  uint8_t vec = 1;
  bool has_sem = false;
  bool is_volatile = false;
  Order order = Order::weak;
  bool has_scope = false;
  bool cache_hint = false;
};

// A set of state spaces, one bit each.
constexpr uint32_t spaces_of(std::initializer_list<StateSpace> spaces) {
  uint32_t set = 0;
  for (StateSpace s : spaces) set |= 1u << static_cast<uint32_t>(s);
  return set;
}
constexpr bool is_one_of(StateSpace space, uint32_t set) { return (set >> static_cast<uint32_t>(space) & 1) != 0; }

bool read_space(std::string_view token, StateSpace* space) {
  if (token == "shared::cta") {
    *space = StateSpace::shared;
    return true;
  }
  return state_space(token, space) &&
         is_one_of(*space, spaces_of({StateSpace::const_, StateSpace::global, StateSpace::local, StateSpace::param,
                                      StateSpace::shared}));
}

bool read_order(std::string_view token, Modifiers& m) {
  static constexpr std::pair<std::string_view, Order> kOrders[] = {
      {"weak", Order::weak},       {"volatile", Order::relaxed}, {"relaxed", Order::relaxed},
      {"acquire", Order::acquire}, {"release", Order::release},  {"acq_rel", Order::acq_rel}};
  for (const auto& [name, order] : kOrders) {
    if (token != name) continue;
    if (m.has_sem) return false;
    m.has_sem = true;
    m.is_volatile = token == "volatile";
    m.order = order;
    return true;
  }
  return false;
}

// Eviction priorities and prefetch sizes: performance hints only.
bool is_hint(std::string_view token) {
  static constexpr std::string_view kHints[] = {
      "L1::evict_normal", "L1::evict_unchanged", "L1::evict_first", "L1::evict_last",
      "L1::no_allocate",  "L2::evict_normal",    "L2::evict_first", "L2::evict_last",
      "L2::64B",          "L2::128B",            "L2::256B"};
  for (std::string_view hint : kHints) {
    if (token == hint) return true;
  }
  return false;
}

// One token any memory access may carry; false if it is none of them or repeats one.
bool read_common(std::string_view token, Modifiers& m) {
  StateSpace space;
  if (read_space(token, &space)) {
    if (m.has_space) return false;
    m.has_space = true;
    m.space = space;
    return true;
  }
  if (token == "cta" || token == "cluster" || token == "gpu" || token == "sys") {
    return !std::exchange(m.has_scope, true);
  }
  if (token == "v2" || token == "v4" || token == "v8") {
    if (m.vec != 1) return false;
    m.vec = static_cast<uint8_t>(token[1] - '0');
    return true;
  }
  if (token == "L2::cache_hint") return !std::exchange(m.cache_hint, true);
  if (ScalarType type = scalar_type(token); type != ScalarType::none) {
    m.type = type;
    ++m.type_count;
    return true;
  }
  return read_order(token, m) || is_hint(token);
}

// Reads tokens[first..]: each must be a common modifier or one that `extra` accepts.
template <typename Extra>
bool read_modifiers(const Tokens& tokens, size_t first, Modifiers& m, Extra extra, std::string* why) {
  for (size_t i = first; i < tokens.size(); ++i) {
    if (!read_common(tokens[i], m) && !extra(tokens[i])) {
      return refuse(why, tokens, "unknown or repeated modifier ." + std::string(tokens[i]));
    }
  }
  if (m.type_count > 1) return refuse(why, tokens, "more than one type");
  return true;
}

bool no_extra(std::string_view) { return false; }

bool is_source(const Operand& op) { return op.kind == Kind::reg || op.kind == Kind::imm; }

// The cache-policy operand of .L2::cache_hint is a 64-bit register (its value changes nothing).
bool operands_fit(const Instruction& in, const Modifiers& m, uint32_t count) {
  if (in.operand_count != count + (m.cache_hint ? 1 : 0)) return false;
  return !m.cache_hint || is_source(in.op(static_cast<int>(count)));
}

// Whether an access of `space` at `address` reaches memory other host threads may touch.
bool reaches_global(const Warp& warp, StateSpace space, uint64_t address, int lane) {
  return space == StateSpace::global ||
         (space == StateSpace::generic && warp.in_window(StateSpace::global, address, lane));
}

// --- ld, ldu, st ----------------------------------------------------------------------------

// The register of element `e` of a scalar or `{...}` operand.
RegisterSlot element(const Operand& op, int e) { return op.kind == Kind::vec ? op.vec_regs[e] : op.reg; }

// Signed types sign-extend into the destination register, the others zero-extend; the slot
// keeps the register's width zero-extended.
template <typename T>
uint64_t widen(T value, uint32_t register_bits) {
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  return truncate(static_cast<uint64_t>(static_cast<Wide>(value)), register_bits);
}

// The decoder allows vectors of at most 16 bytes.
constexpr uint32_t kMaxVectorBytes = 16;
template <typename T>
int elements(const Instruction& in) {
  return std::min<int>(in.vec, kMaxVectorBytes / sizeof(T));
}

// An ordered vector access is one ordered access per element (PTX ISA 8.2.2).
template <typename T, int kOrder>
bool load_ordered(const Instruction& in, Warp& warp, uint64_t address, int lane, T* data) {
  const int count = elements<T>(in);
  auto* location = static_cast<T*>(warp.atomic_location(in, in.space, address, sizeof(T) * count, lane, false));
  for (int e = 0; location != nullptr && e < count; ++e) data[e] = __atomic_load_n(location + e, kOrder);
  return location != nullptr;
}
template <typename T, int kOrder>
bool store_ordered(const Instruction& in, Warp& warp, uint64_t address, int lane, const T* data) {
  const int count = elements<T>(in);
  auto* location = static_cast<T*>(warp.atomic_location(in, in.space, address, sizeof(T) * count, lane));
  for (int e = 0; location != nullptr && e < count; ++e) __atomic_store_n(location + e, data[e], kOrder);
  return location != nullptr;
}

// PTX ISA 9.7.9.8 (ld), 9.7.9.9 (ldu): one access of the whole vector, aligned to its size.
template <typename T, int kOrder>
void load(const Instruction& in, Warp& warp, LaneMask mask) {
  const int count = elements<T>(in);
  const uint32_t bytes = static_cast<uint32_t>(sizeof(T)) * count;
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(mask >> lane & 1)) continue;
    const uint64_t address = warp.address(in.op(1), lane);
    T data[kMaxVectorBytes / sizeof(T)];
    bool done;
    if constexpr (kOrder == kPlain) {
      done = warp.load(in, in.space, address, bytes, bytes, lane, data);
    } else {
      done = reaches_global(warp, in.space, address, lane) ? load_ordered<T, kOrder>(in, warp, address, lane, data)
                                                           : warp.load(in, in.space, address, bytes, bytes, lane, data);
    }
    if (!done) return;
    for (int e = 0; e < count; ++e) warp.set_slot(element(in.op(0), e), lane, widen(data[e], in.op(0).reg_bits));
  }
}

// PTX ISA 9.7.9.10 (st): the vector's elements from `{...}`, one access of the whole vector.
template <typename T, int kOrder>
void store(const Instruction& in, Warp& warp, LaneMask mask) {
  const int count = elements<T>(in);
  const uint32_t bytes = static_cast<uint32_t>(sizeof(T)) * count;
  const Operand& from = in.op(1);
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(mask >> lane & 1)) continue;
    const uint64_t address = warp.address(in.op(0), lane);
    T data[kMaxVectorBytes / sizeof(T)];
    for (int e = 0; e < count; ++e) {
      data[e] = static_cast<T>(from.kind == Kind::vec ? warp.reg(from.vec_regs[e])[lane] : warp.value(from, lane));
    }
    bool done;
    if constexpr (kOrder == kPlain) {
      done = warp.store(in, in.space, address, bytes, bytes, lane, data);
    } else {
      done = reaches_global(warp, in.space, address, lane) ? store_ordered<T, kOrder>(in, warp, address, lane, data)
                                                           : warp.store(in, in.space, address, bytes, bytes, lane, data);
    }
    if (!done) return;
  }
}

template <int kOrder>
Handler load_of(uint32_t bytes, bool is_signed) {
  switch (bytes) {
    case 1: return is_signed ? &load<int8_t, kOrder> : &load<uint8_t, kOrder>;
    case 2: return is_signed ? &load<int16_t, kOrder> : &load<uint16_t, kOrder>;
    case 4: return is_signed ? &load<int32_t, kOrder> : &load<uint32_t, kOrder>;
    default: return &load<uint64_t, kOrder>;
  }
}

template <int kOrder>
Handler store_of(uint32_t bytes) {
  switch (bytes) {
    case 1: return &store<uint8_t, kOrder>;
    case 2: return &store<uint16_t, kOrder>;
    case 4: return &store<uint32_t, kOrder>;
    default: return &store<uint64_t, kOrder>;
  }
}

// The checks ld, ldu and st share: one element type of 1 to 8 bytes, a vector of at most 16
// bytes, a space `spaces` allows, an order other than `forbidden` with a scope exactly when
// the order is relaxed, acquire or release (PTX ISA 9.7.9.8, 9.7.9.10).
bool check_access(const Tokens& tokens, const Modifiers& m, uint32_t spaces,
                  Order forbidden, std::string* why) {
  const uint32_t bits = bit_width(m.type);
  if (m.type_count != 1 || m.type == ScalarType::pred || bits < 8 || bits > 64) {
    return refuse(why, tokens, m.type == ScalarType::b128 ? "128-bit registers are not implemented"
                                                          : "no element type of 8 to 64 bits");
  }
  if (m.vec * bits > kMaxVectorBytes * 8) return refuse(why, tokens, "a vector wider than 128 bits");
  if (m.has_space && !is_one_of(m.space, spaces)) return refuse(why, tokens, "a state space it does not allow");
  const bool scoped = m.order != Order::weak && !m.is_volatile;
  if (m.order == forbidden || m.order == Order::acq_rel) return refuse(why, tokens, "an order it does not allow");
  if (scoped != m.has_scope) return refuse(why, tokens, scoped ? "an order without a scope" : "a scope without an order");
  if (m.order != Order::weak &&
      !is_one_of(m.space, spaces_of({StateSpace::generic, StateSpace::global, StateSpace::shared, StateSpace::local}))) {
    return refuse(why, tokens, "an ordered access of a read-only space");
  }
  return true;
}

// The host-atomic order of an access, or kPlain where the space is the block's own.
int access_order(const Modifiers& m) {
  const bool shared_by_hosts = m.space == StateSpace::global || m.space == StateSpace::generic;
  return m.order == Order::weak || !shared_by_hosts ? kPlain : host_order(m.order);
}

bool fits_vector(const Operand& op, uint8_t vec) {
  return vec == 1 ? op.kind == Kind::reg : op.kind == Kind::vec && op.vec_len == vec;
}

void fill_access(Instruction& in, const Modifiers& m) {
  in.klass = InstructionClass::memory;
  in.type[0] = m.type;
  in.space = m.space;
  in.vec = m.vec;
  in.mode = static_cast<uint16_t>(m.order);
  in.flags = m.cache_hint ? kCacheHint : 0;
}

bool decode_load(const Tokens& tokens, Instruction& in, std::string* why) {
  const bool ldu = tokens[0] == "ldu";
  bool nc = false;
  auto cache_operator = [&](std::string_view token) {
    if (ldu) return false;
    if (token == "nc") return !std::exchange(nc, true);
    return token == "ca" || token == "cg" || token == "cs" || token == "lu" || token == "cv";
  };
  Modifiers m;
  if (!read_modifiers(tokens, 1, m, cache_operator, why)) return false;
  const uint32_t spaces = ldu ? spaces_of({StateSpace::global})
                              : spaces_of({StateSpace::global, StateSpace::shared, StateSpace::local, StateSpace::param,
                                           StateSpace::const_});
  if (!check_access(tokens, m, spaces, Order::release, why)) return false;
  if (nc && (m.space != StateSpace::global || m.order != Order::weak)) {
    return refuse(why, tokens, ".nc without .global or with an order");
  }
  if (!operands_fit(in, m, 2) || !fits_vector(in.op(0), m.vec) || in.op(1).kind != Kind::addr) {
    return refuse(why, tokens, "operands other than a destination and an address");
  }
  if (in.op(0).reg_bits < bit_width(m.type)) return refuse(why, tokens, "a destination narrower than the type");
  fill_access(in, m);
  const uint32_t bytes = bit_width(m.type) / 8;
  const bool sign = is_signed(m.type);
  const int order = access_order(m);
  in.handler = order == kPlain              ? load_of<kPlain>(bytes, sign)
               : order == __ATOMIC_ACQUIRE ? load_of<__ATOMIC_ACQUIRE>(bytes, sign)
                                            : load_of<__ATOMIC_RELAXED>(bytes, sign);
  return true;
}

bool decode_store(const Tokens& tokens, Instruction& in, std::string* why) {
  auto cache_operator = [](std::string_view token) {
    return token == "wb" || token == "cg" || token == "cs" || token == "wt";
  };
  Modifiers m;
  if (!read_modifiers(tokens, 1, m, cache_operator, why) ||
      !check_access(tokens, m, spaces_of({StateSpace::global, StateSpace::shared, StateSpace::local, StateSpace::param}),
                    Order::acquire, why)) {
    return false;
  }
  const Operand& from = in.op(1);
  if (!operands_fit(in, m, 2) || in.op(0).kind != Kind::addr ||
      !(fits_vector(from, m.vec) || (m.vec == 1 && from.kind == Kind::imm))) {
    return refuse(why, tokens, "operands other than an address and a source");
  }
  fill_access(in, m);
  const uint32_t bytes = bit_width(m.type) / 8;
  const int order = access_order(m);
  in.handler = order == kPlain              ? store_of<kPlain>(bytes)
               : order == __ATOMIC_RELEASE ? store_of<__ATOMIC_RELEASE>(bytes)
                                            : store_of<__ATOMIC_RELAXED>(bytes);
  return true;
}

// --- cp.async -------------------------------------------------------------------------------
//
// A copy reads its source and writes shared memory when it lands, at the wait that completes
// its group, not when it is issued: the ISA does not say when in between either happens, and a
// kernel that touches the source or the destination in between races on a GPU too. Until then
// a read of the destination sees its old contents (the checker reports it if nothing wrote it).

// PTX ISA 9.7.9.25.3.1 (cp.async): queued in the thread's current group.
void copy_async(const Instruction& in, Warp& warp, LaneMask mask) {
  const uint32_t size = in.mode;
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(mask >> lane & 1)) continue;
    const uint64_t shared_address = warp.address(in.op(0), lane);
    const uint64_t global_address = warp.address(in.op(1), lane);
    uint64_t src_size = size;
    if (in.flags & kSourceSize) src_size = truncate(warp.value(in.op(3), lane), 32);
    if (in.flags & kIgnoreSource) src_size = warp.value(in.op(3), lane) & 1 ? 0 : size;
    if (src_size > size) {
      warp.fail(in, lane, cudaErrorIllegalInstruction, "src-size %llu exceeds cp-size %u",
                static_cast<unsigned long long>(src_size), size);
      return;
    }
    if ((shared_address | global_address) % size != 0) {
      warp.fail(in, lane, cudaErrorMisalignedAddress,
                "cp.async of %u bytes from global 0x%llx to shared offset %llu is not aligned to %u bytes", size,
                static_cast<unsigned long long>(global_address), static_cast<unsigned long long>(shared_address), size);
      return;
    }
    warp.async_copies(lane).uncommitted.push_back(
        AsyncCopy{shared_address, global_address, size, static_cast<uint32_t>(src_size), &in});
  }
}

// One copy lands: src-size bytes of the source, zeros for the rest of cp-size. A fault names
// the cp.async.
bool land(Warp& warp, int lane, const AsyncCopy& copy) {
  const Instruction& in = *copy.issued_by;
  unsigned char data[16] = {};
  if (copy.src_size > 0 &&
      !warp.load(in, StateSpace::global, copy.global_address, copy.src_size, copy.size, lane, data)) {
    return false;
  }
  return warp.store(in, StateSpace::shared, copy.shared_address, copy.size, copy.size, lane, data);
}

// Lands the oldest committed groups until at most `pending` remain.
bool land_groups(Warp& warp, int lane, uint64_t pending) {
  auto& groups = warp.async_copies(lane).committed;
  while (groups.size() > pending) {
    for (const AsyncCopy& copy : groups.front()) {
      if (!land(warp, lane, copy)) return false;
    }
    groups.pop_front();
  }
  return true;
}

void commit(Warp& warp, int lane) {
  LaneAsyncCopies& copies = warp.async_copies(lane);
  copies.committed.push_back(std::move(copies.uncommitted));
  copies.uncommitted.clear();
}

// PTX ISA 9.7.9.25.3.2 (cp.async.commit_group): an empty group is a group too.
void commit_group(const Instruction&, Warp& warp, LaneMask mask) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (mask >> lane & 1) commit(warp, lane);
  }
}

// PTX ISA 9.7.9.25.3.3 (cp.async.wait_group): the newest N groups may stay pending.
void wait_group(const Instruction& in, Warp& warp, LaneMask mask) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if ((mask >> lane & 1) && !land_groups(warp, lane, in.op(0).imm)) return;
  }
}

// PTX ISA 9.7.9.25.3.3 (cp.async.wait_all): commit_group, then wait_group 0.
void wait_all(const Instruction&, Warp& warp, LaneMask mask) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(mask >> lane & 1)) continue;
    commit(warp, lane);
    if (!land_groups(warp, lane, 0)) return;
  }
}

bool decode_copy_form(const Tokens& tokens, Instruction& in, std::string* why) {
  // cp.async.{ca,cg}.shared{::cta}.global{.L2::cache_hint}{.L2::64B,128B,256B}
  const bool cg = tokens[2] == "cg";
  StateSpace to;
  if ((!cg && tokens[2] != "ca") || tokens.size() < 5 || !read_space(tokens[3], &to) || to != StateSpace::shared ||
      tokens[4] != "global") {
    return refuse(why, tokens, "not a .ca or .cg copy from .global to .shared");
  }
  Modifiers m;
  if (!read_modifiers(tokens, 5, m, no_extra, why)) return false;
  if (m.has_space || m.has_sem || m.has_scope || m.type_count != 0 || m.vec != 1) {
    return refuse(why, tokens, "a modifier cp.async does not take");
  }
  const uint32_t sources = in.operand_count - (m.cache_hint ? 1 : 0);
  const Operand& size = in.op(2);
  const bool size_ok = size.kind == Kind::imm && (size.imm == 16 || (!cg && (size.imm == 4 || size.imm == 8)));
  if (sources < 3 || sources > 4 || !operands_fit(in, m, sources) || in.op(0).kind != Kind::addr ||
      in.op(1).kind != Kind::addr || !size_ok || (sources == 4 && !is_source(in.op(3)))) {
    return refuse(why, tokens, "operands other than [shared], [global], cp-size of 4, 8 or 16 (.cg: 16) "
                               "and src-size or ignore-src");
  }
  in.klass = InstructionClass::memory;
  in.space = StateSpace::shared;
  in.mode = static_cast<uint16_t>(size.imm);
  in.flags = m.cache_hint ? kCacheHint : 0;
  // A predicate is ignore-src, an integer src-size.
  if (sources == 4) in.flags |= in.op(3).kind == Kind::reg && in.op(3).reg_bits == 1 ? kIgnoreSource : kSourceSize;
  in.handler = &copy_async;
  return true;
}

bool decode_cp(const Tokens& tokens, Instruction& in, std::string* why) {
  if (tokens.size() < 3 || tokens[1] != "async") return refuse(why, tokens, "a copy other than cp.async");
  const std::string_view form = tokens[2];
  in.klass = InstructionClass::memory;
  if (form == "commit_group" || form == "wait_all") {
    if (tokens.size() != 3 || in.operand_count != 0) return refuse(why, tokens, "modifiers or operands");
    in.handler = form == "wait_all" ? &wait_all : &commit_group;
    return true;
  }
  if (form == "wait_group") {
    if (tokens.size() != 3 || in.operand_count != 1 || in.op(0).kind != Kind::imm) {
      return refuse(why, tokens, "anything but one immediate");
    }
    in.handler = &wait_group;
    return true;
  }
  return decode_copy_form(tokens, in, why);
}

// --- atom, red ------------------------------------------------------------------------------

// The value an atomic operation stores, from the old one and the sources b and c. `global`:
// the location is in global memory (atom.add.f32 flushes subnormals there).
template <typename W>
using Combine = W (*)(W old, W b, W c, bool global);

template <typename W>
W add_integer(W old, W b, W, bool) {
  return static_cast<W>(old + b);
}
template <typename V, typename W = std::make_unsigned_t<V>>
W min_of(W old, W b, W, bool) {
  return static_cast<V>(b) < static_cast<V>(old) ? b : old;
}
template <typename V, typename W = std::make_unsigned_t<V>>
W max_of(W old, W b, W, bool) {
  return static_cast<V>(b) > static_cast<V>(old) ? b : old;
}
uint32_t increment(uint32_t old, uint32_t b, uint32_t, bool) { return old >= b ? 0 : old + 1; }
uint32_t decrement(uint32_t old, uint32_t b, uint32_t, bool) { return old == 0 || old > b ? b : old - 1; }
template <typename W>
W and_of(W old, W b, W, bool) {
  return old & b;
}
template <typename W>
W or_of(W old, W b, W, bool) {
  return old | b;
}
template <typename W>
W xor_of(W old, W b, W, bool) {
  return old ^ b;
}
template <typename W>
W exchange(W, W b, W, bool) {
  return b;
}
template <typename W>
W compare_and_swap(W old, W b, W c, bool) {
  return old == b ? c : old;
}

// PTX ISA 9.7.12.4: floating-point adds round to nearest even, rounded once from the exact sum
// (float_format.h); a NaN result is the canonical NaN. atom.add.f32 on global memory flushes
// subnormal inputs and results to sign-preserving zero, on shared memory it keeps them; f64,
// and f16 and bf16 with .noftz, keep them everywhere.
template <typename F, bool kFlushOnGlobal = false>
uint64_t add_float(uint64_t old, uint64_t b, bool global) {
  const bool flush = kFlushOnGlobal && global;
  if (flush) old = F::flush(old), b = F::flush(b);
  const double x = to_double<F>(old), y = to_double<F>(b);
  const uint64_t sum = from_double<F, Rounding::rn>(F::kBits == 64 ? x + y : sum_to_odd(x, y));
  return flush ? F::flush(sum) : sum;
}

template <typename W, typename F, bool kFlushOnGlobal = false>
W add_scalar(W old, W b, W, bool global) {
  return static_cast<W>(add_float<F, kFlushOnGlobal>(old, b, global));
}
template <typename F>
uint32_t add_pair(uint32_t old, uint32_t b, uint32_t, bool) {
  const uint64_t low = add_float<F>(old & 0xffff, b & 0xffff, false);
  const uint64_t high = add_float<F>(old >> 16, b >> 16, false);
  return static_cast<uint32_t>(low | high << 16);
}

template <typename W>
bool compare_exchange(W* location, W* expected, W desired, int order) {
  switch (order) {
    case __ATOMIC_ACQUIRE:
      return __atomic_compare_exchange_n(location, expected, desired, true, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE);
    case __ATOMIC_RELEASE:
      return __atomic_compare_exchange_n(location, expected, desired, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    case __ATOMIC_ACQ_REL:
      return __atomic_compare_exchange_n(location, expected, desired, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    default:
      return __atomic_compare_exchange_n(location, expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  }
}

// PTX ISA 9.7.12.4 (atom), 9.7.12.5 (red): one indivisible read-modify-write per thread, a
// host compare-exchange loop on the checked location (shared memory too: generic addresses
// may land anywhere, and the cost there is small).
template <typename W, Combine<W> kCombine>
void atomic(const Instruction& in, Warp& warp, LaneMask mask) {
  const int a = in.flags & kReduction ? 0 : 1;
  const int order = host_order(static_cast<Order>(in.mode));
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(mask >> lane & 1)) continue;
    const uint64_t address = warp.address(in.op(a), lane);
    auto* location = static_cast<W*>(warp.atomic_location(in, in.space, address, sizeof(W), lane));
    if (location == nullptr) return;
    const W b = static_cast<W>(warp.value(in.op(a + 1), lane));
    const W c = in.flags & kSwap ? static_cast<W>(warp.value(in.op(a + 2), lane)) : W{0};
    const bool global = reaches_global(warp, in.space, address, lane);
    W old = __atomic_load_n(location, __ATOMIC_RELAXED);
    while (!compare_exchange(location, &old, kCombine(old, b, c, global), order)) {
    }
    if (a == 1) warp.set(in.op(0), lane, old);
  }
}

struct AtomicForm {
  std::string_view operation;
  ScalarType type;
  Handler handler;
};

using ST = ScalarType;
constexpr AtomicForm kAtomicForms[] = {
    {"add", ST::u32, &atomic<uint32_t, add_integer<uint32_t>>},
    {"add", ST::s32, &atomic<uint32_t, add_integer<uint32_t>>},
    {"add", ST::u64, &atomic<uint64_t, add_integer<uint64_t>>},
    {"add", ST::f32, &atomic<uint32_t, add_scalar<uint32_t, F32, true>>},
    {"add", ST::f64, &atomic<uint64_t, add_scalar<uint64_t, F64>>},
    {"add", ST::f16, &atomic<uint16_t, add_scalar<uint16_t, F16>>},
    {"add", ST::f16x2, &atomic<uint32_t, add_pair<F16>>},
    {"add", ST::bf16, &atomic<uint16_t, add_scalar<uint16_t, BF16>>},
    {"add", ST::bf16x2, &atomic<uint32_t, add_pair<BF16>>},
    {"min", ST::u32, &atomic<uint32_t, min_of<uint32_t>>},
    {"min", ST::s32, &atomic<uint32_t, min_of<int32_t>>},
    {"min", ST::u64, &atomic<uint64_t, min_of<uint64_t>>},
    {"min", ST::s64, &atomic<uint64_t, min_of<int64_t>>},
    {"max", ST::u32, &atomic<uint32_t, max_of<uint32_t>>},
    {"max", ST::s32, &atomic<uint32_t, max_of<int32_t>>},
    {"max", ST::u64, &atomic<uint64_t, max_of<uint64_t>>},
    {"max", ST::s64, &atomic<uint64_t, max_of<int64_t>>},
    {"inc", ST::u32, &atomic<uint32_t, increment>},
    {"dec", ST::u32, &atomic<uint32_t, decrement>},
    {"and", ST::b32, &atomic<uint32_t, and_of<uint32_t>>},
    {"and", ST::b64, &atomic<uint64_t, and_of<uint64_t>>},
    {"or", ST::b32, &atomic<uint32_t, or_of<uint32_t>>},
    {"or", ST::b64, &atomic<uint64_t, or_of<uint64_t>>},
    {"xor", ST::b32, &atomic<uint32_t, xor_of<uint32_t>>},
    {"xor", ST::b64, &atomic<uint64_t, xor_of<uint64_t>>},
    {"exch", ST::b32, &atomic<uint32_t, exchange<uint32_t>>},
    {"exch", ST::b64, &atomic<uint64_t, exchange<uint64_t>>},
    {"cas", ST::b16, &atomic<uint16_t, compare_and_swap<uint16_t>>},
    {"cas", ST::b32, &atomic<uint32_t, compare_and_swap<uint32_t>>},
    {"cas", ST::b64, &atomic<uint64_t, compare_and_swap<uint64_t>>},
};

bool is_half_type(ScalarType type) {
  return type == ST::f16 || type == ST::f16x2 || type == ST::bf16 || type == ST::bf16x2;
}

bool decode_atomic(const Tokens& tokens, Instruction& in, std::string* why) {
  const bool red = tokens[0] == "red";
  std::string_view operation;
  bool noftz = false;
  auto extra = [&](std::string_view token) {
    if (token == "noftz") return !std::exchange(noftz, true);
    for (const AtomicForm& form : kAtomicForms) {
      if (token == form.operation && operation.empty()) {
        operation = token;
        return true;
      }
    }
    return false;
  };
  Modifiers m;
  if (!read_modifiers(tokens, 1, m, extra, why)) return false;
  const AtomicForm* found = nullptr;
  for (const AtomicForm& form : kAtomicForms) {
    if (form.operation == operation && form.type == m.type) found = &form;
  }
  // red has no exch or cas (PTX ISA 9.7.12.5).
  if (found == nullptr || m.type_count != 1 || (red && (operation == "cas" || operation == "exch"))) {
    return refuse(why, tokens, "no such operation and type");
  }
  if (noftz != is_half_type(m.type)) return refuse(why, tokens, ".noftz is required for f16 and bf16 adds only");
  if (m.vec != 1 || m.is_volatile || (m.order == Order::weak && m.has_sem)) {
    return refuse(why, tokens, "a vector or an order atomics do not take");
  }
  if (red && (m.order == Order::acquire || m.order == Order::acq_rel)) return refuse(why, tokens, "an acquiring red");
  if (m.has_space && m.space != StateSpace::global && m.space != StateSpace::shared) {
    return refuse(why, tokens, "a state space atomics do not allow");
  }
  const bool swap = operation == "cas";
  const uint32_t sources = (red ? 2u : 3u) + (swap ? 1u : 0u);
  bool operands_ok = operands_fit(in, m, sources) && in.op(red ? 0 : 1).kind == Kind::addr &&
                     (red || in.op(0).kind == Kind::reg);
  for (uint32_t i = red ? 1 : 2; i < sources; ++i) operands_ok = operands_ok && is_source(in.op(static_cast<int>(i)));
  if (!operands_ok) return refuse(why, tokens, "operands other than the destination, address and sources");
  in.klass = InstructionClass::memory;
  in.type[0] = m.type;
  in.space = m.space;
  in.mode = static_cast<uint16_t>(m.has_sem ? m.order : Order::relaxed);
  in.flags = (m.cache_hint ? kCacheHint : 0) | (red ? kReduction : 0) | (swap ? kSwap : 0);
  in.handler = found->handler;
  return true;
}

// --- cvta, isspacep -----------------------------------------------------------------------

// PTX ISA 9.7.9.17 (cvta): a window address to a generic one.
void to_generic(const Instruction& in, Warp& warp, LaneMask mask) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (mask >> lane & 1) warp.set(in.op(0), lane, warp.to_generic(in.space, warp.value(in.op(1), lane), lane));
  }
}

// PTX ISA 9.7.9.17 (cvta.to): a generic address to its window; .u32 keeps the low 32 bits.
void from_generic(const Instruction& in, Warp& warp, LaneMask mask) {
  const uint32_t bits = bit_width(in.type[0]);
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(mask >> lane & 1)) continue;
    uint64_t address;
    if (!warp.from_generic(in, in.space, warp.value(in.op(1), lane), lane, &address)) return;
    warp.set(in.op(0), lane, truncate(address, bits));
  }
}

// PTX ISA 9.7.9.18 (isspacep): .global is any address outside the block's windows (.const
// variables lie in it).
void is_space(const Instruction& in, Warp& warp, LaneMask mask) {
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (mask >> lane & 1) warp.set(in.op(0), lane, warp.in_window(in.space, warp.value(in.op(1), lane), lane) ? 1 : 0);
  }
}

bool is_address_source(const Operand& op) { return op.kind == Kind::reg || op.kind == Kind::symbol || op.kind == Kind::imm; }

bool decode_cvta(const Tokens& tokens, Instruction& in, std::string* why) {
  const bool to = tokens.size() > 1 && tokens[1] == "to";
  const size_t first = to ? 2 : 1;
  StateSpace space;
  const ScalarType type = tokens.size() == first + 2 ? scalar_type(tokens[first + 1]) : ScalarType::none;
  if (tokens.size() != first + 2 || !read_space(tokens[first], &space) || (type != ST::u64 && type != ST::u32)) {
    return refuse(why, tokens, "not a state space and .u32 or .u64");
  }
  // In 64-bit addressing a generic address does not fit 32 bits.
  if (!to && type == ST::u32) return refuse(why, tokens, "a 32-bit generic address");
  if (in.operand_count != 2 || in.op(0).kind != Kind::reg || !is_address_source(in.op(1))) {
    return refuse(why, tokens, "operands other than a destination and an address");
  }
  in.klass = InstructionClass::integer;
  in.type[0] = type;
  in.space = space;
  in.handler = to ? &from_generic : &to_generic;
  return true;
}

bool decode_isspacep(const Tokens& tokens, Instruction& in, std::string* why) {
  StateSpace space;
  if (tokens.size() != 2 || !read_space(tokens[1], &space)) return refuse(why, tokens, "not one state space");
  if (in.operand_count != 2 || in.op(0).kind != Kind::reg || !is_address_source(in.op(1))) {
    return refuse(why, tokens, "operands other than a predicate and an address");
  }
  in.klass = InstructionClass::integer;
  in.space = space;
  in.handler = &is_space;
  return true;
}

// --- membar, fence, prefetch ----------------------------------------------------------------

// PTX ISA 9.7.12.3 (membar, fence): a host fence orders this block's accesses for the others.
void fence_sequential(const Instruction&, Warp&, LaneMask) { std::atomic_thread_fence(std::memory_order_seq_cst); }
void fence_acq_rel(const Instruction&, Warp&, LaneMask) { std::atomic_thread_fence(std::memory_order_acq_rel); }
// Proxy fences and prefetches change no result here: one proxy, no caches.
void no_effect(const Instruction&, Warp&, LaneMask) {}

bool fence_operands(const Tokens& tokens, Instruction& in, Handler handler, std::string* why) {
  if (in.operand_count != 0) return refuse(why, tokens, "operands");
  in.klass = InstructionClass::memory;
  in.handler = handler;
  return true;
}

bool decode_membar(const Tokens& tokens, Instruction& in, std::string* why) {
  if (tokens.size() != 2 || (tokens[1] != "cta" && tokens[1] != "gl" && tokens[1] != "sys")) {
    return refuse(why, tokens, "a level other than .cta, .gl or .sys");
  }
  return fence_operands(tokens, in, &fence_sequential, why);
}

bool decode_fence(const Tokens& tokens, Instruction& in, std::string* why) {
  if (tokens.size() >= 3 && tokens[1] == "proxy") {
    StateSpace space;
    const bool async = tokens[2] == "async" && (tokens.size() == 3 || (tokens.size() == 4 && read_space(tokens[3], &space)));
    if (!async && !(tokens[2] == "alias" && tokens.size() == 3)) return refuse(why, tokens, "a proxy fence other than .async or .alias");
    return fence_operands(tokens, in, &no_effect, why);
  }
  Modifiers m;
  if (!read_modifiers(tokens, 1, m, [](std::string_view token) { return token == "sc"; }, why)) return false;
  const bool sequential = tokens.size() > 1 && tokens[1] == "sc";
  const bool acq_rel = !m.has_sem || m.order == Order::acq_rel;
  if (!m.has_scope || m.has_space || m.type_count != 0 || m.vec != 1 || m.cache_hint ||
      tokens.size() != (m.has_sem || sequential ? 3u : 2u) || !(sequential || acq_rel)) {
    return refuse(why, tokens, "not .sc or .acq_rel with a scope");
  }
  return fence_operands(tokens, in, sequential ? &fence_sequential : &fence_acq_rel, why);
}

// PTX ISA 9.7.9.15 (prefetch, prefetchu): no effect, and no check of the address.
bool decode_prefetch(const Tokens& tokens, Instruction& in, std::string* why) {
  size_t next = 1;
  StateSpace space;
  if (tokens[0] == "prefetch" && next < tokens.size() && read_space(tokens[next], &space)) {
    if (space != StateSpace::global && space != StateSpace::local) return refuse(why, tokens, "a state space prefetch does not allow");
    ++next;
  }
  const bool uniform = tokens[0] == "prefetchu";
  const bool level_ok = next + 1 == tokens.size() &&
                        (tokens[next] == "L1" ||
                         (!uniform && (tokens[next] == "L2" || tokens[next] == "L2::evict_last" ||
                                       tokens[next] == "L2::evict_normal")));
  if (!level_ok || in.operand_count != 1 || in.op(0).kind != Kind::addr) {
    return refuse(why, tokens, "not a cache level and an address");
  }
  in.klass = InstructionClass::memory;
  in.handler = &no_effect;
  return true;
}

constexpr OpcodeEntry kMemoryOpcodes[] = {
    {"ld", &decode_load},         {"ldu", &decode_load},      {"st", &decode_store},
    {"cp", &decode_cp},           {"atom", &decode_atomic},   {"red", &decode_atomic},
    {"cvta", &decode_cvta},       {"isspacep", &decode_isspacep},
    {"membar", &decode_membar},   {"fence", &decode_fence},   {"prefetch", &decode_prefetch},
    {"prefetchu", &decode_prefetch},
};

}  // namespace

OpcodeTable memory_opcodes() { return {kMemoryOpcodes, std::size(kMemoryOpcodes)}; }

}  // namespace emucuda::ptx
