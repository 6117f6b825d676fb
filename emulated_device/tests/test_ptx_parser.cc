// The PTX parser: what it makes of the text nvcc emits (parameter layout, registers and scopes,
// labels, literals, addresses, shared and local layout, module variables) and how it reports
// what it cannot read or decode.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ptx/module.h"

namespace {

using emucuda::ptx::Function;
using emucuda::ptx::Instruction;
using emucuda::ptx::kSinkRegister;
using emucuda::ptx::Module;
using emucuda::ptx::Operand;
using emucuda::ptx::parse_module;
using emucuda::ptx::RegisterSlot;
using emucuda::ptx::SpecialRegister;
using emucuda::ptx::StateSpace;
using emucuda::ptx::Symbol;

constexpr std::string_view kHeader = ".version 8.5\n.target sm_80\n.address_size 64\n";

std::string module_text(std::string_view body) { return std::string(kHeader) + std::string(body); }

// The 1-based line of the first occurrence of `needle` in `text`.
uint32_t line_of(std::string_view text, std::string_view needle) {
  // Only the first occurrence counts, so a needle needs enough text to be unique up to the
  // intended line. Each newline before it adds one to the count.
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle;
  uint32_t line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return line;
}

// Each test parses one module and looks at its functions.
class PtxParser : public ::testing::Test {
 protected:
  // True if `text` parses; the failure names the error otherwise.
  bool parse(const std::string& text, const emucuda::ptx::VariableResolver& resolve = nullptr) {
    // A new parse replaces module_, so references and symbol pointers taken from an earlier one
    // become invalid.
    std::string error;
    module_ = parse_module(text, &error, resolve);
    // This expectation prints the parser's own message. Tests still wrap the call in ASSERT_TRUE,
    // because fn dereferences module_ and must not run after a failed parse.
    EXPECT_EQ(error, "");
    return module_ != nullptr;
  }

  // A missing name fails the test but still returns a valid reference, to an empty static
  // Function, so the calling expression stays well defined. Tests assert the body size before
  // indexing into it.
  const Function& fn(const std::string& name) const {
    auto it = module_->functions.find(name);
    if (it != module_->functions.end()) return *it->second;
    ADD_FAILURE() << "no function " << name;
    static const Function none;
    return none;
  }

  // Owns the functions, their symbols and the storage of module variables. Symbol addresses of
  // such variables point into that storage, so the module has to live as long as the checks.
  std::unique_ptr<Module> module_;
};

// The pointer refers into f.symbols. A missing name records a failure and returns null, so callers
// that go on to read several fields assert on it first.
const Symbol* symbol(const Function& f, std::string_view name) {
  for (const Symbol& s : f.symbols) {
    if (s.name == name) return &s;
  }
  ADD_FAILURE() << "no symbol " << name << " in " << f.name;
  return nullptr;
}

TEST_F(PtxParser, ModuleHeader) {
  ASSERT_TRUE(parse(module_text(".visible .entry k()\n{\n\tret;\n}\n")));
  // The version is held as one number: 8.5 becomes 85.
  EXPECT_EQ(module_->version, 85u);
  EXPECT_EQ(module_->target, "sm_80");
  const Function& k = fn("k");
  EXPECT_TRUE(k.is_entry);
  EXPECT_EQ(k.decode_error, "");
  ASSERT_EQ(k.body.size(), 1u);
  // A handler that is not null shows that the instruction was matched to an implementation, not
  // merely read as text.
  EXPECT_NE(k.body[0].handler, nullptr);
}

// Parameter offsets as the launch packs the arguments: a C++ struct of the same members gives
// the same layout (each member at its alignment, one after the other).
struct alignas(4) Bytes12 {
  unsigned char b[12];
};
struct alignas(8) Bytes24 {
  unsigned char b[24];
};
struct alignas(16) Bytes16 {
  unsigned char b[16];
};
// On a 64-bit host the members start at a 0, b 8, s 16, c 28, t 32, d 56, p 64, v 80, e 96 and f
// 100. The order mixes small and large alignments to force gaps: s ends at 28, where c fits at
// once, but t must wait for 32, and v moves from 72 to 80.
struct MixedArguments {
  uint8_t a;
  uint64_t b;
  Bytes12 s;
  uint16_t c;
  Bytes24 t;
  double d;
  const void* p;
  Bytes16 v;
  int32_t e;
  uint8_t f;
};

// The `.align 1` after `.ptr .global` on mixed_p describes the memory pointed at, so the parameter
// itself must still sit at an 8-byte boundary. The directives between the parameter list and the
// body must be accepted as well.
TEST_F(PtxParser, ParameterOffsetsFollowTheirAlignment) {
  const std::string text = module_text(R"(
.visible .entry mixed(
	.param .u8 mixed_a,
	.param .u64 mixed_b,
	.param .align 4 .b8 mixed_s[12],
	.param .u16 mixed_c,
	.param .align 8 .b8 mixed_t[24],
	.param .f64 mixed_d,
	.param .u64 .ptr .global .align 1 mixed_p,
	.param .align 16 .b8 mixed_v[16],
	.param .s32 mixed_e,
	.param .b8 mixed_f
)
.maxntid 256, 1, 1
.minnctapersm 2
{
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& f = fn("mixed");
  struct Case {
    const char* name;
    size_t offset;
    size_t size;
    size_t align;
  };
  // Offsets come from offsetof, so the host compiler works out the expected layout, while sizes
  // and alignments are written out by hand.
  const Case cases[] = {
      {"mixed_a", offsetof(MixedArguments, a), 1, 1},  {"mixed_b", offsetof(MixedArguments, b), 8, 8},
      {"mixed_s", offsetof(MixedArguments, s), 12, 4}, {"mixed_c", offsetof(MixedArguments, c), 2, 2},
      {"mixed_t", offsetof(MixedArguments, t), 24, 8},
      {"mixed_d", offsetof(MixedArguments, d), 8, 8},  {"mixed_p", offsetof(MixedArguments, p), 8, 8},
      {"mixed_v", offsetof(MixedArguments, v), 16, 16}, {"mixed_e", offsetof(MixedArguments, e), 4, 4},
      {"mixed_f", offsetof(MixedArguments, f), 1, 1},
  };
  // Fatal on a mismatch, because the loop indexes params by the case number.
  ASSERT_EQ(f.params.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.params[i].name, c.name);
    EXPECT_EQ(f.params[i].offset, c.offset);
    EXPECT_EQ(f.params[i].size, c.size);
    EXPECT_EQ(f.params[i].align, c.align);
    // Each parameter must also be found as a symbol whose address is its offset, since `[name]`
    // operands refer to parameters through symbols.
    const Symbol* s = symbol(f, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->space, StateSpace::param);
    EXPECT_EQ(s->address, c.offset);
    EXPECT_EQ(s->size, c.size);
  }
  // The total stops after the last parameter: f sits at 100, so 101 bytes. It has no tail padding,
  // unlike sizeof(MixedArguments), which rounds up to 112.
  EXPECT_EQ(f.param_bytes, offsetof(MixedArguments, f) + 1);
}

// The module declares %r and p more than once in nested and sibling scopes. An inner declaration
// must hide the outer one until its brace closes, and every declaration must get registers of its
// own.
TEST_F(PtxParser, RegistersGetSlotsPerDeclarationAndInnerScopesShadow) {
  const std::string text = module_text(R"(
.visible .entry k()
{
	.reg .b32 	%r<4>;
	.reg .pred 	%p<2>;
	.reg .b64 	%rd1;
	mov.u32 	%r0, 1;
	mov.u32 	%r3, 2;
	mov.b64 	%rd1, 3;
	{
	.reg .b32 %r<2>;
	mov.u32 %r1, %r3;
	{
	.reg .pred p;
	setp.eq.u32 p, %r1, 0;
	@p mov.u32 %r0, 1;
	}
	}
	{
	.reg .pred p;
	@!p mov.u32 %r0, 7;
	}
	mov.u32 	%r1, %r0;
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& k = fn("k");
  // Braces and .reg lines produce no instructions, so the indices are: 0 to 2 the outer moves, 3
  // the inner move, 4 setp, 5 and 6 the guarded moves, 7 the last move and 8 ret.
  ASSERT_EQ(k.body.size(), 9u);
  // 4 + 2 + 1 outer, 2 + 1 + 1 in the scopes.
  EXPECT_EQ(k.register_count, 11u);
  auto reg = [&](size_t instruction, int operand) { return k.body[instruction].op(operand).reg; };
  // Slots are read from the operands instead of being assumed, so the test does not depend on how
  // they are numbered. Instruction 5 writes %r0 inside the scope that declares %r<2>, and
  // instruction 6 writes %r0 after that scope has closed.
  const RegisterSlot outer_r0 = reg(0, 0), outer_r3 = reg(1, 0), rd1 = reg(2, 0);
  const RegisterSlot inner_r1 = reg(3, 0), inner_r0 = reg(5, 0), outer_r1 = reg(7, 0);
  // The guards of instructions 5 and 6 are both spelled p, but they come from two sibling scopes,
  // so they must be different slots.
  const RegisterSlot p_first = static_cast<RegisterSlot>(k.body[5].guard);
  const RegisterSlot p_second = static_cast<RegisterSlot>(k.body[6].guard);
  EXPECT_EQ(reg(3, 1), outer_r3) << "an outer register stays visible inside a scope";
  EXPECT_EQ(reg(4, 0), p_first);
  EXPECT_EQ(reg(4, 1), inner_r1);
  EXPECT_EQ(reg(6, 0), outer_r0) << "the scope that declared %r<2> has closed";
  EXPECT_EQ(reg(7, 1), outer_r0);
  EXPECT_FALSE(k.body[5].guard_negated);
  EXPECT_TRUE(k.body[6].guard_negated);
  // A set drops duplicates, so a size of 8 proves that no two of these share a slot. The other
  // three of the 11 slots are the outer %r2, %p0 and %p1, which no instruction names.
  const std::set<RegisterSlot> distinct = {outer_r0, outer_r3, rd1, inner_r1, inner_r0, outer_r1, p_first, p_second};
  EXPECT_EQ(distinct.size(), 8u) << "every declaration has slots of its own";
  // Slots index a range of register_count entries, so each must be below that count.
  for (RegisterSlot slot : distinct) EXPECT_LT(slot, k.register_count);
  // Each register operand carries its declared width.
  EXPECT_EQ(k.body[0].op(0).reg_bits, 32);
  EXPECT_EQ(k.body[2].op(0).reg_bits, 64);
  // Predicates count as one bit wide.
  EXPECT_EQ(k.body[4].op(0).reg_bits, 1);
  // The recorded line counts from the start of the module text, header included.
  EXPECT_EQ(k.body[4].line, line_of(text, "setp.eq.u32 p"));
}

// Labels are tried before and after their branches, two on one instruction, one at the very end of
// a scope, one with a space before its colon, and the same name in separate scopes.
TEST_F(PtxParser, LabelsResolveForwardBackwardAndPerScope) {
  const std::string text = module_text(R"(
.visible .entry k()
{
	.reg .pred 	%p<2>;
	.reg .b32 	%r<2>;
$L__BB0_1:
DONE:
	add.s32 	%r1, %r1, 1;
	@%p1 bra 	$L__BB0_3;
	bra.uni 	$L__BB0_1;
	{
	.reg .pred q;
	LOOP:
	setp.eq.u32 q, %r1, 0;
	@q bra LOOP;
	bra DONE;
	DONE:
	}
	{
	.reg .pred q;
	LOOP :
	setp.eq.u32 q, %r1, 1;
	@q bra LOOP;
	}
$L__BB0_3:
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& k = fn("k");
  ASSERT_EQ(k.body.size(), 9u);
  // The target is an index into the function's body: that of the instruction following the label.
  struct Case {
    size_t instruction;
    int32_t target;
  };
  // The inner `bra DONE` takes its own scope's DONE, though an outer one came first.
  const Case cases[] = {{1, 8}, {2, 0}, {4, 3}, {5, 6}, {7, 6}};
  // Instruction 1 jumps forward to ret at 8, and 2 jumps back to add at 0. Both LOOP labels are
  // used, giving 3 in the first scope and 6 in the second. The inner DONE stands last in its
  // scope, so its target is the next instruction after the brace, 6, whereas the outer DONE would
  // give 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    // Fatal, because target has a meaning only for a label operand.
    ASSERT_EQ(k.body[c.instruction].op(0).kind, Operand::Kind::label);
    EXPECT_EQ(k.body[c.instruction].op(0).target, c.target);
  }
}

// Immediates arrive as their bits (integers as 64-bit two's complement, 0f/0d floats as
// written), special registers as themselves.
TEST_F(PtxParser, SourceOperandsOfEveryForm) {
  // The defaults let an immediate's row give just text and bits. A special register's row sets its
  // bits to 0, which is not compared, just as `special` is not compared for immediates.
  struct Case {
    const char* source;
    uint64_t bits;  // an immediate's
    SpecialRegister special = SpecialRegister::tid_x;
    Operand::Kind kind = Operand::Kind::imm;
  };
  constexpr Operand::Kind kSpecial = Operand::Kind::special;
  // Negative integers are extended to 64 bits, so -2147483648 becomes 0xffffffff80000000. A
  // leading 0 means octal, so 017 is 8 + 7 = 15, and 0b1011 is 8 + 2 + 1 = 11. An 0f literal fills
  // only the low 32 bits, and 18446744073709551615 is 2^64 - 1, so all bits are set. WARP_SZ
  // arrives as the plain immediate 32, not as a special register.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-1", ~uint64_t{0}},
      {"-2147483648", 0xffffffff80000000ull},
      {"0x7fffffff", 0x7fffffff},
      {"0XFFFFFFFFFFFFFFFF", ~uint64_t{0}},
      {"-0x10", static_cast<uint64_t>(-16)},
      {"017", 15},
      {"0b1011", 11},
      {"42U", 42},
      {"18446744073709551615", ~uint64_t{0}},
      {"0f3F800000", 0x3f800000},
      {"0fBF800000", 0xbf800000},
      {"0F7FC00000", 0x7fc00000},
      {"0f00000001", 1},
      {"0d3FF0000000000000", 0x3ff0000000000000ull},
      {"0dFFF0000000000000", 0xfff0000000000000ull},
      {"WARP_SZ", 32},
      {"%tid.x", 0, SpecialRegister::tid_x, kSpecial},
      {"%tid.z", 0, SpecialRegister::tid_z, kSpecial},
      {"%ntid.y", 0, SpecialRegister::ntid_y, kSpecial},
      {"%ctaid.x", 0, SpecialRegister::ctaid_x, kSpecial},
      {"%ctaid.z", 0, SpecialRegister::ctaid_z, kSpecial},
      {"%nctaid.y", 0, SpecialRegister::nctaid_y, kSpecial},
      {"%laneid", 0, SpecialRegister::laneid, kSpecial},
      {"%warpid", 0, SpecialRegister::warpid, kSpecial},
      {"%nwarpid", 0, SpecialRegister::nwarpid, kSpecial},
      {"%lanemask_eq", 0, SpecialRegister::lanemask_eq, kSpecial},
      {"%lanemask_lt", 0, SpecialRegister::lanemask_lt, kSpecial},
      {"%lanemask_ge", 0, SpecialRegister::lanemask_ge, kSpecial},
      {"%smid", 0, SpecialRegister::smid, kSpecial},
      {"%nsmid", 0, SpecialRegister::nsmid, kSpecial},
      {"%gridid", 0, SpecialRegister::gridid, kSpecial},
      {"%dynamic_smem_size", 0, SpecialRegister::dynamic_smem_size, kSpecial},
      {"%total_smem_size", 0, SpecialRegister::total_smem_size, kSpecial},
  };
  std::string body = ".visible .entry k()\n{\n\t.reg .b64 %rd1;\n";
  // Writes one mov per row, so instruction i belongs to case i. The ret after them accounts for
  // the extra entry in the size check.
  for (const Case& c : cases) body += std::string("\tmov.b64 \t%rd1, ") + c.source + ";\n";
  body += "\tret;\n}\n";
  ASSERT_TRUE(parse(module_text(body)));
  const Function& k = fn("k");
  ASSERT_EQ(k.body.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.source);
    // Operand 0 is the destination %rd1, and operand 1 is the form being tested.
    const Operand& op = k.body[i].op(1);
    EXPECT_EQ(op.kind, c.kind);
    if (c.kind == Operand::Kind::imm) {
      EXPECT_EQ(op.imm, c.bits);
    } else {
      EXPECT_EQ(op.special, c.special);
    }
  }
}

// The offsets cover none, an explicit zero, plus, minus, `+-` and hexadecimal. The bases cover a
// parameter, registers of both widths, a module variable, and a bare number with no base at all.
TEST_F(PtxParser, AddressesWithOffsetsAndSymbolBases) {
  const std::string text = module_text(R"(
.global .align 4 .b8 table[64];
.visible .entry k(
	.param .u64 k_param_0,
	.param .u32 k_param_1
)
{
	.reg .b32 	%r<3>;
	.reg .b64 	%rd<2>;
	ld.param.u64 	%rd1, [k_param_0];
	ld.param.u32 	%r1, [k_param_1+0];
	ld.global.u32 	%r2, [%rd1];
	ld.global.u32 	%r2, [%rd1+16];
	ld.global.u32 	%r2, [%rd1+-16];
	ld.global.u32 	%r2, [%rd1-4];
	ld.shared.u32 	%r2, [%r1+0x20];
	ld.global.u32 	%r2, [table+8];
	ld.global.u32 	%r2, [64];
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& k = fn("k");
  // The two parameter loads write %rd1 and %r1, so their destinations give the slots that the
  // later address operands must name.
  const RegisterSlot rd1 = k.body[0].op(0).reg, r1 = k.body[1].op(0).reg;
  struct Case {
    size_t instruction;
    const char* base;  // a register, a symbol's name, or "" for none
    int64_t offset;
  };
  // Rows 4 and 5 show that `+-16` and `-4` both become negative offsets. Row 6 reads 0x20 as 32,
  // and row 8 keeps 64 as the offset with neither a register nor a symbol.
  const Case cases[] = {
      {0, "k_param_0", 0}, {1, "k_param_1", 0}, {2, "%rd1", 0}, {3, "%rd1", 16}, {4, "%rd1", -16},
      {5, "%rd1", -4},     {6, "%r1", 32},      {7, "table", 8}, {8, "", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    const Operand& op = k.body[c.instruction].op(1);
    ASSERT_EQ(op.kind, Operand::Kind::addr);
    EXPECT_EQ(op.offset, c.offset);
    const std::string_view base = c.base;
    // The first character of the expected base decides the kind: `%` means a register, other text
    // a symbol, and an empty string neither. The two flags are checked separately, so an operand
    // that set both would fail.
    EXPECT_EQ(op.has_reg, !base.empty() && base[0] == '%');
    EXPECT_EQ(op.has_symbol, !base.empty() && base[0] != '%');
    if (op.has_reg) {
      EXPECT_EQ(op.reg, base == "%rd1" ? rd1 : r1);
      // The width is that of the address register, not of the loaded value: these loads through
      // %rd1 are 32-bit but the register has 64 bits.
      EXPECT_EQ(op.reg_bits, base == "%rd1" ? 64 : 32);
    }
    if (op.has_symbol) {
      // Fatal, because the index is used on k.symbols right after.
      ASSERT_LT(op.symbol, k.symbols.size());
      EXPECT_EQ(k.symbols[op.symbol].name, base);
    }
  }
  // table is declared at module level, yet k reaches it through its own symbol list, with the
  // space of its declaration.
  EXPECT_EQ(k.symbols[k.body[7].op(1).symbol].space, StateSpace::global);
}

TEST_F(PtxParser, OtherOperandForms) {
  const std::string text = module_text(R"(
.visible .entry k()
{
	.reg .pred 	%p<3>;
	.reg .b32 	%r<6>;
	mov.u32 	%r1, %tid.x;
	shfl.sync.idx.b32 	%r2|%p1, %r1, 3, 31, -1;
	setp.ne.s32 	%p2, %r1, 0;
	selp.b32 	%r3, 1, 0, !%p2;
	ld.global.v4.u32 	{%r1, _, %r3, %r4}, [%r5];
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& k = fn("k");
  const Instruction& shfl = k.body[1];
  // The six are %r2, %p1, %r1, 3, 31 and -1. The pair on the left of the first comma takes two
  // places, so every later operand moves up by one, and the final -1 is operand 5.
  ASSERT_EQ(shfl.operand_count, 6) << "d|p arrives as two operands";
  EXPECT_EQ(shfl.op(0).kind, Operand::Kind::reg);
  EXPECT_EQ(shfl.op(1).kind, Operand::Kind::reg);
  // A declared range gets consecutive slots, so %p1 lies one below %p2, whose slot is taken from
  // the destination of setp.
  EXPECT_EQ(shfl.op(1).reg, k.body[2].op(0).reg - 1) << "%p1 and %p2 of one range";
  EXPECT_EQ(shfl.op(0).reg_bits, 32);
  EXPECT_EQ(shfl.op(1).reg_bits, 1);
  EXPECT_EQ(shfl.op(5).imm, ~uint64_t{0});
  // The `!` is kept as a flag on the operand. The register is still %p2 itself, so whoever reads
  // the operand has to apply the negation.
  const Operand& negated = k.body[3].op(3);
  EXPECT_EQ(negated.kind, Operand::Kind::reg);
  EXPECT_TRUE(negated.negated);
  EXPECT_EQ(negated.reg, k.body[2].op(0).reg);
  EXPECT_EQ(negated.reg_bits, 1);
  const Operand& vec = k.body[4].op(0);
  // The braces make a single operand of four registers, so the address that follows is operand 1.
  ASSERT_EQ(vec.kind, Operand::Kind::vec);
  ASSERT_EQ(vec.vec_len, 4);
  EXPECT_EQ(vec.vec_regs[0], k.body[0].op(0).reg);
  // The `_` drops that element, and the sink register holds its place so the later elements keep
  // their positions.
  EXPECT_EQ(vec.vec_regs[1], kSinkRegister);
  // %r3 is also the destination of selp, which gives its slot without knowing the numbering.
  EXPECT_EQ(vec.vec_regs[2], k.body[3].op(0).reg);
  EXPECT_EQ(vec.reg_bits, 32);
  EXPECT_EQ(k.body[4].op(1).reg_bits, 32) << "the address register";
}

// Static shared memory: the variables a function uses, at their alignment, in declaration order;
// dynamic shared memory starts after them at its own alignment.
TEST_F(PtxParser, SharedLayout) {
  const std::string text = module_text(R"(
.shared .align 4 .b8 module_shared[10];
.shared .align 8 .b8 other_shared[100];
.extern .shared .align 32 .b8 dynamic_shared[];

.visible .entry uses_all()
{
	.reg .b32 	%r<2>;
	.shared .align 16 .b8 uses_all_tile[20];
	.shared .align 2 .b8 uses_all_tail[3];
	mov.u32 	%r1, dynamic_shared;
	mov.u32 	%r1, uses_all_tail;
	mov.u32 	%r1, module_shared;
	ret;
}

.visible .entry uses_one()
{
	.reg .b32 	%r<2>;
	ld.shared.u32 	%r1, [other_shared+4];
	ret;
}
)");
  // uses_all names its variables in the reverse of their declaration order, so a layout made in
  // order of use would fail. No instruction mentions uses_all_tile, but being declared in the body
  // is enough to give it space. other_shared belongs to uses_one only and must not shift anything
  // in uses_all.
  ASSERT_TRUE(parse(text));
  struct Case {
    const char* function;
    const char* symbol;
    uint64_t address;
  };
  // uses_all: module_shared [0, 10), tile [16, 36), tail [36, 39), dynamic at 64 (align 32).
  const Case cases[] = {
      {"uses_all", "module_shared", 0}, {"uses_all", "uses_all_tile", 16}, {"uses_all", "uses_all_tail", 36},
      {"uses_all", "dynamic_shared", 64}, {"uses_one", "other_shared", 0},
  };
  // other_shared begins at 0 in uses_one although it is the second module variable: each function
  // has a layout of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.symbol);
    const Symbol* s = symbol(fn(c.function), c.symbol);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->space, StateSpace::shared);
    EXPECT_EQ(s->address, c.address);
  }
  // The total ends with the last static variable, 36 + 3 = 39, and does not include the gap up to
  // the dynamic block at 64.
  EXPECT_EQ(fn("uses_all").static_shared_bytes, 39u);
  EXPECT_EQ(fn("uses_all").dynamic_shared_align, 32u);
  EXPECT_EQ(fn("uses_one").static_shared_bytes, 100u);
  // A function that does not use a dynamic variable reports 16 as the alignment.
  EXPECT_EQ(fn("uses_one").dynamic_shared_align, 16u);
}

TEST_F(PtxParser, LocalDepot) {
  const std::string text = module_text(R"(
.visible .entry k()
{
	.local .align 16 .b8 	__local_depot0[80];
	.local .align 8 .b8 	spill[12];
	.reg .b64 	%SPL;
	mov.u64 	%SPL, spill;
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& k = fn("k");
  // The depot takes [0, 80), and 80 is already a multiple of 8, so spill follows directly and ends
  // at 80 + 12 = 92. The total is not rounded up.
  EXPECT_EQ(k.local_bytes, 92u);
  const Symbol* spill = symbol(k, "spill");
  ASSERT_NE(spill, nullptr);
  EXPECT_EQ(spill->space, StateSpace::local);
  // A local symbol's address is an offset within the function's local memory, unlike the host
  // addresses given to module variables.
  EXPECT_EQ(spill->address, 80u);
  EXPECT_EQ(k.body[0].op(1).kind, Operand::Kind::symbol);
  // Comparing addresses shows that the operand's index leads to the very entry found by name, not
  // to a second symbol with the same name.
  EXPECT_EQ(&k.symbols[k.body[0].op(1).symbol], spill);
}

// Copies the value as it lies in host memory, so T must be trivially copyable. An array is taken
// by reference and keeps its full size: two floats give 8 bytes.
template <typename T>
std::vector<unsigned char> bytes_of(const T& value) {
  std::vector<unsigned char> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Module .global/.const variables own their storage and hold their initializer (zero beyond it).
TEST_F(PtxParser, ModuleVariableInitializers) {
  // The variables cover scalars, lists shorter than their array, nested lists, an array sized by
  // its list, one with no initializer, and initializers made from another variable's address. k
  // names each of them, and the checks find them through its symbols.
  const std::string text = module_text(R"(
.global .align 4 .u32 scalar = 5;
.const .align 4 .b8 bytes[8] = {1, 2, 255};
.global .align 8 .f64 exact = 0d3FF8000000000000;
.global .align 4 .f32 decimal[2] = {1.5, -0.25};
.global .align 2 .u16 halves[4] = {1, -1, 0x10};
.global .align 4 .s32 matrix[2][2] = {{1, 2}, {3, 4}};
.global .align 1 .b8 unsized[] = {7, 8, 9};
.global .align 64 .b8 aligned[3];
.global .align 8 .u64 pointer = generic(scalar);
.global .align 1 .u8 address_bytes[2] = {0xFF(generic(scalar)), 0xFF00(generic(scalar))};

.visible .entry k()
{
	.reg .b64 	%rd1;
	mov.u64 	%rd1, scalar;
	mov.u64 	%rd1, bytes;
	mov.u64 	%rd1, exact;
	mov.u64 	%rd1, decimal;
	mov.u64 	%rd1, halves;
	mov.u64 	%rd1, matrix;
	mov.u64 	%rd1, unsized;
	mov.u64 	%rd1, aligned;
	mov.u64 	%rd1, pointer;
	mov.u64 	%rd1, address_bytes;
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& k = fn("k");
  // This is looked up before the table is built, because the address is known only after parsing
  // and the expected bytes of pointer and address_bytes depend on it.
  const Symbol* scalar = symbol(k, "scalar");
  ASSERT_NE(scalar, nullptr);
  const uint64_t scalar_address = scalar->address;
  const float decimal[2] = {1.5f, -0.25f};
  // -1 in a 16-bit element keeps its low 16 bits, 0xffff, and the fourth element is zero because
  // the list has only three.
  const uint16_t halves[4] = {1, 0xffff, 0x10, 0};
  // Nested lists are stored row by row, so {{1, 2}, {3, 4}} is laid out like a flat array of four.
  const int32_t matrix[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    StateSpace space;
    std::vector<unsigned char> bytes;
  };
  // unsized takes its length of 3 from its list. The masks in address_bytes each pick one byte of
  // the address and shift it down: were the address 0x1234, 0xFF would give 0x34 and 0xFF00 would
  // give 0x12.
  const Case cases[] = {
      {"scalar", StateSpace::global, bytes_of(uint32_t{5})},
      {"bytes", StateSpace::const_, {1, 2, 255, 0, 0, 0, 0, 0}},
      {"exact", StateSpace::global, bytes_of(1.5)},
      {"decimal", StateSpace::global, bytes_of(decimal)},
      {"halves", StateSpace::global, bytes_of(halves)},
      {"matrix", StateSpace::global, bytes_of(matrix)},
      {"unsized", StateSpace::global, {7, 8, 9}},
      {"aligned", StateSpace::global, {0, 0, 0}},
      {"pointer", StateSpace::global, bytes_of(scalar_address)},
      {"address_bytes", StateSpace::global,
       {static_cast<unsigned char>(scalar_address), static_cast<unsigned char>(scalar_address >> 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Symbol* s = symbol(k, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->space, c.space);
    // The size and the address must both hold before the bytes are read through a raw pointer, so
    // these two checks are fatal.
    ASSERT_EQ(s->size, c.bytes.size());
    ASSERT_NE(s->address, 0u);
    // For a module variable the symbol's address is a real host address, so it can be read
    // directly.
    const auto* stored = reinterpret_cast<const unsigned char*>(s->address);
    EXPECT_EQ(std::vector<unsigned char>(stored, stored + s->size), c.bytes);
  }
  // Three bytes would not need 64-byte alignment by themselves, so this checks that the declared
  // alignment reaches the allocation.
  EXPECT_EQ(symbol(k, "aligned")->address % 64, 0u);
  // No resolver was passed, so the module has to own one block for each variable in the table.
  EXPECT_EQ(module_->variable_storage.size(), std::size(cases));
}

// A variable nvcc registered lives in its host shadow, which takes its initial image when the
// module is read (nvcc's shadow is zero); one without an initializer is left alone.
TEST_F(PtxParser, ResolvedVariablesUseTheHostShadow) {
  const std::string text = module_text(R"(
.global .align 4 .u32 initialised[3] = {11, 12};
.global .align 4 .u32 written[2];
.const .align 4 .u32 owned = 13;

.visible .entry k()
{
	.reg .b32 	%r1;
	ld.global.u32 	%r1, [initialised+4];
	ld.global.u32 	%r1, [written];
	ld.const.u32 	%r1, [owned];
	ret;
}
)");
  // The arrays start with values that differ from the expected ones, so both an untouched element
  // and a cleared one can be told apart. The last element of initialised must go from 3 to 0,
  // while written must keep both of its values.
  uint32_t initialised[3] = {1, 2, 3};
  uint32_t written[2] = {0xdead, 0xbeef};
  // Records every call to the resolver, so the test can check names, sizes, order and that no
  // variable is asked for twice.
  std::vector<std::pair<std::string, uint64_t>> asked;
  // A null address tells the parser that the variable has no host home. That is the answer for
  // owned, which must then get storage inside the module.
  auto resolve = [&](std::string_view name, uint64_t size) {
    asked.emplace_back(std::string(name), size);
    return emucuda::ptx::VariableHome{
        name == "initialised" ? static_cast<void*>(initialised) : name == "written" ? written : nullptr, true};
  };
  ASSERT_TRUE(parse(text, resolve));
  const Function& k = fn("k");
  // Sizes are in bytes for the whole variable: three 4-byte elements give 12, two give 8 and a
  // scalar 4. The calls follow the order of declaration.
  const std::vector<std::pair<std::string, uint64_t>> expected = {{"initialised", 12}, {"written", 8}, {"owned", 4}};
  EXPECT_EQ(asked, expected);
  // The symbol has to hold the shadow's own address, so kernel and host code work on the same
  // memory.
  EXPECT_EQ(symbol(k, "initialised")->address, reinterpret_cast<uint64_t>(initialised));
  EXPECT_EQ(symbol(k, "written")->address, reinterpret_cast<uint64_t>(written));
  EXPECT_EQ(initialised[0], 11u);
  EXPECT_EQ(initialised[1], 12u);
  EXPECT_EQ(initialised[2], 0u) << "the initial image is zero after the initializer";
  EXPECT_EQ(written[0], 0xdeadu);
  EXPECT_EQ(written[1], 0xbeefu);
  // Only owned needs a block in the module; the other two live in the arrays above.
  ASSERT_EQ(module_->variable_storage.size(), 1u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(symbol(k, "owned")->address), 13u);
}

TEST_F(PtxParser, FunctionsPrototypesAndAddresses) {
  const std::string text = module_text(R"(
.func  (.param .b32 func_retval0) helper
(
	.param .b32 helper_param_0
)
;
.extern .func elsewhere();
.visible .global .align 8 .u64 pointer_to_helper = helper;

.visible .func  (.param .b32 func_retval0) helper(
	.param .b32 helper_param_0
)
.noreturn
{
	.reg .b32 	%r<2>;
	ld.param.u32 	%r1, [helper_param_0];
	st.param.b32 	[func_retval0+0], %r1;
	ret;
}

.visible .entry k()
.reqntid 128
.maxnreg 64
{
	.reg .b64 	%rd1;
	.pragma "nounroll";
	mov.u64 	%rd1, helper;
	ret;
}
)");
  ASSERT_TRUE(parse(text));
  const Function& helper = fn("helper");
  EXPECT_FALSE(helper.is_entry);
  EXPECT_EQ(helper.decode_error, "");
  ASSERT_EQ(helper.params.size(), 1u);
  // Only the parameter counts here, 4 bytes for one .b32; the return value is not included.
  EXPECT_EQ(helper.param_bytes, 4u);
  const Symbol* retval = symbol(helper, "func_retval0");
  ASSERT_NE(retval, nullptr);
  EXPECT_EQ(retval->space, StateSpace::param);
  // The parameter takes [0, 4), so the return value, which is in the same space, has to start at 4
  // or later. Otherwise st.param would overwrite the argument.
  EXPECT_GE(retval->address, helper.param_bytes) << "return values do not overlap the parameters";
  const Function& k = fn("k");
  const Symbol* address = symbol(k, "helper");
  ASSERT_NE(address, nullptr);
  // A function named as an operand becomes a symbol with an address, and that address must not be
  // null.
  EXPECT_NE(address->address, 0u);
  // A prototype without a body does not fail the parse. It stays in the module as a function that
  // carries this error.
  EXPECT_EQ(fn("elsewhere").decode_error, "'elsewhere' is declared but not defined in this module");
  EXPECT_EQ(k.max_registers, 64u);
  // Without .maxnreg the value is 0, the same "no limit" that the occupancy code relies on.
  EXPECT_EQ(helper.max_registers, 0u);
}

// What no family implements fails its function, naming line and instruction; the module and its
// other functions stay usable.
TEST_F(PtxParser, UndecodableInstructionsFailOnlyTheirFunction) {
  const std::string text = module_text(R"(
.global .align 8 .u64 g;
.visible .entry good(
	.param .u64 good_param_0
)
{
	.reg .b32 	%r<3>;
	.reg .b64 	%rd<2>;
	mov.u32 	%r1, %tid.x;
	add.s32 	%r2, %r1, 1;
	ld.param.u64 	%rd1, [good_param_0];
	st.global.u32 	[%rd1], %r2;
	ret;
}

.visible .entry unknown_opcode()
{
	.reg .b32 	%r<5>;
	vabsdiff4.u32.u32.u32.add 	%r1,  %r2, %r3,
		%r4;
	ret;
}

.func  (.param .b32 func_retval0) callee(
	.param .b32 callee_param_0
)
{
	ret;
}

.visible .entry calls()
{
	.reg .b32 	%r<2>;
	{ // callseq 0, 0
	.reg .b32 temp_param_reg;
	.param .b32 param0;
	.param .b32 retval0;
	call.uni (retval0), 
	callee, 
	(
	param0
	);
	ld.param.b32 	%r1, [retval0+0];
	} // callseq 0
	ret;
}

.visible .entry timer()
{
	.reg .b64 	%rd<2>;
	mov.u64 	%rd1, %globaltimer;
	ret;
}
)");
  // The parse as a whole must succeed although three of the kernels cannot be decoded.
  ASSERT_TRUE(parse(text));
  struct Case {
    const char* function;
    std::string error;
  };
  // The message repeats the instruction on one line with its white space collapsed, even where the
  // source spreads it over several lines. The line number is that of the opcode, where the
  // instruction starts. An empty string means that the function decoded completely.
  const Case cases[] = {
      {"good", ""},
      {"unknown_opcode", "line " + std::to_string(line_of(text, "vabsdiff4")) +
                             ": vabsdiff4.u32.u32.u32.add %r1, %r2, %r3, %r4: no family implements 'vabsdiff4'"},
      {"calls", "line " + std::to_string(line_of(text, "call.uni")) +
                    ": call.uni (retval0), callee, ( param0 ): calls are not supported"},
      {"timer", "line " + std::to_string(line_of(text, "mov.u64 \t%rd1, %globaltimer")) +
                    ": mov.u64 %rd1, %globaltimer: special register '%globaltimer' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(fn(c.function).decode_error, c.error);
  }
  const Function& good = fn("good");
  ASSERT_EQ(good.body.size(), 5u);
  // Broken neighbours must not affect good: each of its five instructions still needs a handler.
  for (const Instruction& in : good.body) EXPECT_NE(in.handler, nullptr) << in.opcode;
}

// A syntax error fails the whole module and names its line.
TEST_F(PtxParser, SyntaxErrorsNameTheLine) {
  // Each row pairs a faulty body with some text that identifies the line to be blamed, so the
  // numbers do not have to be counted by hand.
  struct Case {
    const char* name;
    std::string body;
    const char* at;       // text on the offending line
    const char* message;  // after "line N: "
  };
  const Case cases[] = {
      {"unknown directive", ".visible .entry k()\n{\n\t.frobnicate 3;\n\tret;\n}\n", ".frobnicate",
       "unknown directive '.frobnicate'"},
      {"unknown module directive", ".texture .u64 t;\n", ".texture", "unknown directive '.texture'"},
      {"unknown register", ".visible .entry k()\n{\n\t.reg .b32 %r<4>;\n\tmov.u32 %r4, 1;\n\tret;\n}\n",
       "mov.u32 %r4", "unknown register '%r4'"},
      {"register out of scope",
       ".visible .entry k()\n{\n\t{\n\t.reg .pred p;\n\t}\n\t@p ret;\n}\n", "@p ret", "unknown register 'p'"},
      {"malformed operand", ".visible .entry k()\n{\n\t.reg .b32 %r<4>;\n\tmov.u32 %r1, #3;\n\tret;\n}\n",
       "#3", "malformed operand, found '#3;'"},
      {"malformed number", ".visible .entry k()\n{\n\t.reg .b32 %r<4>;\n\tmov.u32 %r1, 12ab;\n\tret;\n}\n",
       "12ab", "malformed number '12ab'"},
      {"unknown label", ".visible .entry k()\n{\n\tbra $L__missing;\n\tret;\n}\n", "bra $L__missing",
       "unknown label or symbol '$L__missing'"},
      {"label out of scope", ".visible .entry k()\n{\n\t{\n\tinner:\n\t}\n\tbra inner;\n\tret;\n}\n",
       "bra inner", "unknown label or symbol 'inner'"},
      {"unknown symbol in address",
       ".visible .entry k()\n{\n\t.reg .b32 %r1;\n\t/* a comment\n\tover lines */ ld.global.u32 %r1, [nowhere];\n\tret;\n}\n",
       "[nowhere]", "unknown symbol 'nowhere'"},
      {"missing semicolon", ".visible .entry k()\n{\n\t.reg .b32 %r<4>;\n\tmov.u32 %r1, %r2\n\tret;\n}\n",
       "\tret;", "expected ';', found 'ret;'"},
      {"unclosed body", ".visible .entry k()\n{\n\tret;\n", ".entry k", "the body of 'k' is not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = module_text(c.body);
    std::string error;
    // Calls the parser directly, since the fixture's parse expects an empty error. A failed parse
    // must return null as well as fill in the message.
    EXPECT_EQ(parse_module(text, &error), nullptr);
    // Compares the whole string, so a change to the wording of a parser message has to be made
    // here too.
    EXPECT_EQ(error, "line " + std::to_string(line_of(text, c.at)) + ": " + c.message);
  }
}

}  // namespace
