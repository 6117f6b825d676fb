// Warp-level matrix instructions: ldmatrix and mma.sync. An mma gathers the warp's fragments
// into dense matrices once, multiplies them and scatters D back; which lane holds which
// element is a table per operand, built at compile time from the ISA's fragment figures.
//
// Decoded fields: ldmatrix: `vec` the number of matrices (.x1 .x2 .x4), `flags` kTranspose,
// `space` shared or generic; mma: `type[]` d, a, b, c, and the handler of its shape, layouts
// and types.
//
// Arithmetic of mma: products of f16 are exact in double. Each element of D is its C plus its
// products in k order, added in double, and rounded once to the type of D, to nearest even.
// The sum is exact unless its terms span more bits than a double holds; the hardware's own
// order and width of the additions is not specified there either. f16 subnormal inputs and
// f32 subnormal accumulators are kept, overflow gives infinity, and a NaN result is the
// canonical NaN (0x7fffffff, 0x7fff).
#include <algorithm>
#include <cmath>
#include <string>

#include "ptx/family.h"
#include "ptx/float_format.h"
#include "ptx/opcodes.h"
#include "ptx/warp.h"

namespace emucuda::ptx {
namespace {

constexpr uint32_t kTranspose = 1;

bool refuse(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

// .sync.aligned: every thread of the warp executes the instruction together (none exited).
bool join_warp(const Instruction& in, Warp& warp, LaneMask mask) {
  if (!warp.require_lanes(in, mask, warp.threads())) return false;
  warp.synchronise_lanes(warp.threads());
  return true;
}

// A register list of `length` registers (`{%r1}` may also arrive as the register alone);
// a source may not hold the sink `_`.
bool register_list(Operand& op, int length, bool source) {
  if (op.kind == Operand::Kind::reg && length == 1 && !op.negated) {
    op.kind = Operand::Kind::vec;
    op.vec_len = 1;
    op.vec_regs[0] = op.reg;
  }
  if (op.kind != Operand::Kind::vec || op.vec_len != length) return false;
  return !source || std::none_of(op.vec_regs, op.vec_regs + length, [](RegisterSlot r) { return r == kSinkRegister; });
}

// --- ldmatrix -----------------------------------------------------------------------------

// PTX ISA, ldmatrix: thread 8j + r gives the address of row r of matrix j, one 16-byte
// access (so 16-byte aligned); thread t then holds of matrix j the pair (row t/4, columns
// 2(t%4) and +1), or with .trans the pair (rows 2(t%4) and +1, column t/4), the first in the
// low half of register j.
template <int kMatrices, bool kTransposed>
void load_matrices(const Instruction& in, Warp& warp, LaneMask mask) {
  if (!join_warp(in, warp, mask)) return;
  uint16_t rows[kMatrices][8][8];
  for (int lane = 0; lane < 8 * kMatrices; ++lane) {
    if (!warp.load(in, in.space, warp.address(in.op(1), lane), 16, 16, lane, rows[lane / 8][lane % 8])) return;
  }
  for (int j = 0; j < kMatrices; ++j) {
    Dest d(warp, in.op(0).vec_regs[j]);
    for_lanes(mask, [&](int lane) {
      const int r = lane / 4, c = 2 * (lane % 4);
      const uint64_t first = kTransposed ? rows[j][c][r] : rows[j][r][c];
      const uint64_t second = kTransposed ? rows[j][c + 1][r] : rows[j][r][c + 1];
      d[lane] = first | second << 16;
    });
  }
}

// ldmatrix.sync.aligned.m8n8.num{.trans}{.shared{::cta}}.b16 r, [p]; the modifiers in any
// order, as ptxas takes them (nvcc writes .x4 before .m8n8).
bool decode_ldmatrix(const Tokens& t, Instruction& in, std::string* why) {
  bool sync = false, aligned = false, shape = false, transposed = false, shared = false, b16 = false;
  int matrices = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    const std::string_view token = t[i];
    const int count = token == "x1" ? 1 : token == "x2" ? 2 : token == "x4" ? 4 : 0;
    if (count != 0 && matrices == 0) {
      matrices = count;
      continue;
    }
    bool* seen = token == "sync"      ? &sync
                 : token == "aligned" ? &aligned
                 : token == "m8n8"    ? &shape
                 : token == "trans"   ? &transposed
                 : token == "b16"     ? &b16
                 : token == "shared" || token == "shared::cta" ? &shared
                                                               : nullptr;
    if (seen == nullptr || *seen) {
      return refuse(why, "modifier ." + std::string(token) + " of ldmatrix is not implemented");
    }
    *seen = true;
  }
  if (!sync || !aligned || !shape || !b16 || matrices == 0) {
    return refuse(why, "ldmatrix takes the form ldmatrix.sync.aligned.m8n8.{x1,x2,x4}[.trans][.shared].b16");
  }
  if (in.operand_count != 2 || !register_list(in.operands[0], matrices, false) ||
      in.op(1).kind != Operand::Kind::addr) {
    return refuse(why, "ldmatrix .x" + std::to_string(matrices) + " takes {" + std::to_string(matrices) +
                           " registers}, [address]");
  }
  static constexpr Handler kHandlers[2][3] = {
      {&load_matrices<1, false>, &load_matrices<2, false>, &load_matrices<4, false>},
      {&load_matrices<1, true>, &load_matrices<2, true>, &load_matrices<4, true>},
  };
  in.handler = kHandlers[transposed][matrices / 2];
  in.vec = static_cast<uint8_t>(matrices);
  in.flags = transposed ? kTranspose : 0;
  in.space = shared ? StateSpace::shared : StateSpace::generic;
  in.type[0] = ScalarType::b16;
  in.klass = InstructionClass::memory;
  in.collective = true;
  return true;
}

// --- element types of mma -----------------------------------------------------------------

// A float format packed 32 / bits to a register, element 0 in the low bits; read exactly and
// written rounded once to nearest even (float_format.h), NaN as its canonical NaN.
template <typename Format>
struct Element {
  static constexpr int kPerRegister = 32 / Format::kBits;
  static double decode(uint64_t bits) { return to_double<Format>(bits); }
  static uint64_t encode(double value) { return from_double<Format, Rounding::rn>(value); }
};
using Half = Element<F16>;
// f32 results by the host's conversion, one instruction: the host rounds to nearest here (the
// float families set a directed mode only within their own handlers).
struct Single : Element<F32> {
  static uint64_t encode(double value) {
    return std::isnan(value) ? F32::kNaN : bit_copy<uint32_t>(static_cast<float>(value));
  }
};

// --- fragments of mma ---------------------------------------------------------------------

// Where a lane's fragment element i lies: `index[lane][i]` in its operand's matrices, which are
// stored one after the other (m8n8k4 makes one product per quad pair), each row-major.
template <int kCount>
struct Fragment {
  static constexpr int kElements = kCount;
  uint16_t index[kWarpSize][kCount];
};

struct Place {
  int group, row, col;
};

template <int kCount, int kRows, int kCols, typename PlaceOf>
constexpr Fragment<kCount> fragment(PlaceOf place_of) {
  Fragment<kCount> f{};
  for (int lane = 0; lane < kWarpSize; ++lane) {
    for (int i = 0; i < kCount; ++i) {
      const Place p = place_of(lane, i);
      f.index[lane][i] = static_cast<uint16_t>((p.group * kRows + p.row) * kCols + p.col);
    }
  }
  return f;
}

// Every element of the operand's matrices is held by exactly one lane.
template <int kCount>
constexpr bool covers_each_once(const Fragment<kCount>& f) {
  bool seen[kWarpSize * kCount] = {};
  for (int lane = 0; lane < kWarpSize; ++lane) {
    for (int i = 0; i < kCount; ++i) {
      if (f.index[lane][i] >= kWarpSize * kCount || seen[f.index[lane][i]]) return false;
      seen[f.index[lane][i]] = true;
    }
  }
  return true;
}

constexpr int group_id(int lane) { return lane >> 2; }
constexpr int thread_in_group(int lane) { return lane & 3; }

// m16n8k16 and m16n8k8: A and the accumulators in row pairs, element i in row groupID (+8 for
// bit 1 of i) and column 2 threadID_in_group + (i & 1) (+8 for bit 2); B in column pairs,
// element i in row 2 threadID_in_group + (i & 1) (+8 for bit 1) and column groupID.
constexpr Place row_pairs(int lane, int i) {
  return {0, group_id(lane) + 8 * (i >> 1 & 1), 2 * thread_in_group(lane) + (i & 1) + 8 * (i >> 2)};
}
constexpr Place column_pairs(int lane, int i) {
  return {0, 2 * thread_in_group(lane) + (i & 1) + 8 * (i >> 1), group_id(lane)};
}

constexpr auto kA16x16 = fragment<8, 16, 16>(row_pairs);
constexpr auto kB16x8 = fragment<4, 16, 8>(column_pairs);
constexpr auto kRowPairs16x8 = fragment<4, 16, 8>(row_pairs);  // m16n8k8's A, and C and D
constexpr auto kB8x8 = fragment<2, 8, 8>(column_pairs);

// m8n8k4: quad pair q (lanes 4q..4q+3 and 16+4q..16+4q+3) computes its own 8x8 D from its own
// A and B; `upper` is lane >= 16, `quad` is lane % 4.
constexpr int quad_pair(int lane) { return lane >> 2 & 3; }
constexpr int upper(int lane) { return lane >> 4; }
constexpr int quad(int lane) { return lane & 3; }

// A .row, and C and D in f16: row quad (+4 upper), column i.
constexpr Place by_row(int lane, int i) { return {quad_pair(lane), quad(lane) + 4 * upper(lane), i}; }
// A .col: row i (+4 upper), column quad.
constexpr Place a_by_column(int lane, int i) { return {quad_pair(lane), i + 4 * upper(lane), quad(lane)}; }
// B .col: row i, column quad (+4 upper).
constexpr Place b_by_column(int lane, int i) { return {quad_pair(lane), i, quad(lane) + 4 * upper(lane)}; }
// B .row: row quad, column i (+4 upper).
constexpr Place b_by_row(int lane, int i) { return {quad_pair(lane), quad(lane), i + 4 * upper(lane)}; }
// C and D in f32: row (lane & 1) + (i & 2) (+4 upper), column (i & 1) + (lane & 2) + (i & 4).
constexpr Place accumulator_f32(int lane, int i) {
  return {quad_pair(lane), (lane & 1) + (i & 2) + 4 * upper(lane), (i & 1) + (lane & 2) + (i & 4)};
}

constexpr auto kA8x4Row = fragment<4, 8, 4>(by_row);
constexpr auto kA8x4Col = fragment<4, 8, 4>(a_by_column);
constexpr auto kB4x8Col = fragment<4, 4, 8>(b_by_column);
constexpr auto kB4x8Row = fragment<4, 4, 8>(b_by_row);
constexpr auto kAccumulator8x8F16 = fragment<8, 8, 8>(by_row);
constexpr auto kAccumulator8x8F32 = fragment<8, 8, 8>(accumulator_f32);

static_assert(covers_each_once(kA16x16) && covers_each_once(kB16x8) && covers_each_once(kRowPairs16x8) &&
                  covers_each_once(kB8x8) && covers_each_once(kA8x4Row) && covers_each_once(kA8x4Col) &&
                  covers_each_once(kB4x8Col) && covers_each_once(kB4x8Row) &&
                  covers_each_once(kAccumulator8x8F16) && covers_each_once(kAccumulator8x8F32),
              "each fragment map places every element of its matrices once");

// --- mma ----------------------------------------------------------------------------------

template <int kGroupCount, int kRows, int kCols, int kDepth>
struct Shape {
  static constexpr int kGroups = kGroupCount, kM = kRows, kN = kCols, kK = kDepth;
};
using M16N8K16 = Shape<1, 16, 8, 16>;
using M16N8K8 = Shape<1, 16, 8, 8>;
using M8N8K4 = Shape<4, 8, 8, 4>;

// An operand: its element type and its fragment map.
template <typename ElementType, const auto& kFragment>
struct Matrix {
  using Element = ElementType;
  static constexpr const auto& kMap = kFragment;
};

template <typename M>
void gather(const Warp& warp, const Operand& op, double* matrices) {
  using E = typename M::Element;
  for (int r = 0; r < M::kMap.kElements / E::kPerRegister; ++r) {
    const uint64_t* reg = warp.reg(op.vec_regs[r]);
    for (int lane = 0; lane < kWarpSize; ++lane) {
      for (int h = 0; h < E::kPerRegister; ++h) {
        matrices[M::kMap.index[lane][r * E::kPerRegister + h]] = E::decode(reg[lane] >> 16 * h);
      }
    }
  }
}

template <typename M>
void scatter(Warp& warp, const Operand& op, const double* matrices, LaneMask mask) {
  using E = typename M::Element;
  for (int r = 0; r < M::kMap.kElements / E::kPerRegister; ++r) {
    Dest d(warp, op.vec_regs[r]);
    for_lanes(mask, [&](int lane) {
      uint64_t bits = 0;
      for (int h = 0; h < E::kPerRegister; ++h) {
        bits |= E::encode(matrices[M::kMap.index[lane][r * E::kPerRegister + h]]) << 16 * h;
      }
      d[lane] = bits;
    });
  }
}

// d += a b for each product of the shape. Each element sums C, then its products in k order;
// two columns at a time, so the loop runs on pairs of doubles.
template <typename S>
void multiply(const double* a, const double* b, double* d) {
  static_assert(S::kN % 2 == 0, "columns are taken in pairs");
  for (int g = 0; g < S::kGroups; ++g) {
    const double* bg = b + g * S::kK * S::kN;
    for (int m = 0; m < S::kM; ++m) {
      const double* row = a + (g * S::kM + m) * S::kK;
      double* out = d + (g * S::kM + m) * S::kN;
      for (int n = 0; n < S::kN; n += 2) {
        double first = out[n], second = out[n + 1];
        for (int k = 0; k < S::kK; ++k) {
          first += row[k] * bg[k * S::kN + n];
          second += row[k] * bg[k * S::kN + n + 1];
        }
        out[n] = first;
        out[n + 1] = second;
      }
    }
  }
}

// PTX ISA, mma (warp-level matrix multiply-accumulate): D = A B + C, with every non-exited
// lane of the warp.
template <typename S, typename A, typename B, typename C, typename D>
void mma(const Instruction& in, Warp& warp, LaneMask mask) {
  if (!join_warp(in, warp, mask)) return;
  double a[S::kGroups * S::kM * S::kK], b[S::kGroups * S::kK * S::kN], d[S::kGroups * S::kM * S::kN];
  gather<A>(warp, in.op(1), a);
  gather<B>(warp, in.op(2), b);
  gather<C>(warp, in.op(3), d);
  multiply<S>(a, b, d);
  scatter<D>(warp, in.op(0), d, mask);
  warp.count_mma(uint64_t{S::kGroups} * S::kM * S::kN * S::kK);
}

// The instance for f16 inputs with the accumulator types asked for, with their fragment maps:
// D and C both f16 or both f32, or (kF32FromF16, m8n8k4 only) f32 D from f16 C; null otherwise.
template <typename S, bool kF32FromF16, const auto& kA, const auto& kB, const auto& kF16, const auto& kF32>
Handler with_accumulators(ScalarType d, ScalarType c) {
  using A = Matrix<Half, kA>;
  using B = Matrix<Half, kB>;
  using C16 = Matrix<Half, kF16>;
  using C32 = Matrix<Single, kF32>;
  if (d == c) return d == ScalarType::f16 ? &mma<S, A, B, C16, C16> : &mma<S, A, B, C32, C32>;
  if constexpr (kF32FromF16) {
    if (d == ScalarType::f32) return &mma<S, A, B, C16, C32>;
  }
  return nullptr;
}

struct MmaForm {
  Handler handler;
  int a_registers, b_registers, accumulators;
};

MmaForm mma_form(std::string_view shape, bool a_row, bool b_col, ScalarType d, ScalarType c) {
  if (shape == "m16n8k16" && a_row && b_col) {
    return {with_accumulators<M16N8K16, false, kA16x16, kB16x8, kRowPairs16x8, kRowPairs16x8>(d, c), 4, 2, 4};
  }
  if (shape == "m16n8k8" && a_row && b_col) {
    return {with_accumulators<M16N8K8, false, kRowPairs16x8, kB8x8, kRowPairs16x8, kRowPairs16x8>(d, c), 2, 1, 4};
  }
  if (shape != "m8n8k4") return {nullptr, 0, 0, 0};
  using S = M8N8K4;
  constexpr const auto& kF16 = kAccumulator8x8F16;
  constexpr const auto& kF32 = kAccumulator8x8F32;
  const Handler handler = a_row ? (b_col ? with_accumulators<S, true, kA8x4Row, kB4x8Col, kF16, kF32>(d, c)
                                         : with_accumulators<S, true, kA8x4Row, kB4x8Row, kF16, kF32>(d, c))
                                : (b_col ? with_accumulators<S, true, kA8x4Col, kB4x8Col, kF16, kF32>(d, c)
                                         : with_accumulators<S, true, kA8x4Col, kB4x8Row, kF16, kF32>(d, c));
  return {handler, 2, 2, 8};
}

// mma.sync.aligned.shape.alayout.blayout.dtype.atype.btype.ctype d, a, b, c;
bool decode_mma(const Tokens& t, Instruction& in, std::string* why) {
  if (t.size() != 10 || t[1] != "sync" || t[2] != "aligned") {
    return refuse(why, "mma takes the form mma.sync.aligned.shape.alayout.blayout.dtype.atype.btype.ctype (" +
                           in.opcode + " is not implemented)");
  }
  const bool a_row = t[4] == "row", b_col = t[5] == "col";
  if ((!a_row && t[4] != "col") || (!b_col && t[5] != "row")) {
    return refuse(why, "mma layouts ." + std::string(t[4]) + "." + std::string(t[5]) + " are not implemented");
  }
  for (int i = 0; i < 4; ++i) in.type[i] = scalar_type(t[6 + i]);
  const ScalarType d = in.type[0], c = in.type[3];
  const auto accumulator = [](ScalarType type) { return type == ScalarType::f16 || type == ScalarType::f32; };
  if (in.type[1] != ScalarType::f16 || in.type[2] != ScalarType::f16 || !accumulator(d) || !accumulator(c)) {
    return refuse(why, "mma types ." + std::string(t[6]) + "." + std::string(t[7]) + "." + std::string(t[8]) + "." +
                           std::string(t[9]) + " are not implemented");
  }
  const MmaForm form = mma_form(t[3], a_row, b_col, d, c);
  if (form.handler == nullptr) {
    return refuse(why, "mma ." + std::string(t[3]) + "." + std::string(t[4]) + "." + std::string(t[5]) + " with ." +
                           std::string(t[6]) + " D and ." + std::string(t[9]) + " C is not implemented");
  }
  const auto registers = [&](ScalarType type) { return form.accumulators / (type == ScalarType::f16 ? 2 : 1); };
  if (in.operand_count != 4 || !register_list(in.operands[0], registers(d), false) ||
      !register_list(in.operands[1], form.a_registers, true) ||
      !register_list(in.operands[2], form.b_registers, true) || !register_list(in.operands[3], registers(c), true)) {
    return refuse(why, "operands of " + in.opcode + ": {" + std::to_string(registers(d)) + "}, {" +
                           std::to_string(form.a_registers) + "}, {" + std::to_string(form.b_registers) + "}, {" +
                           std::to_string(registers(c)) + "} registers");
  }
  in.handler = form.handler;
  in.klass = InstructionClass::mma;
  in.collective = true;
  return true;
}

constexpr OpcodeEntry kMmaOpcodes[] = {
    {"ldmatrix", &decode_ldmatrix},
    {"mma", &decode_mma},
};

}  // namespace

OpcodeTable mma_opcodes() { return {kMmaOpcodes, sizeof kMmaOpcodes / sizeof kMmaOpcodes[0]}; }

}  // namespace emucuda::ptx
