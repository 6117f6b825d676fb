/*
 * Reads an instruction's operand list up to its semicolon, choosing the form of each operand by
 * its first character. Names are resolved at once through the function's scope or the module,
 * except branch targets, which are left with the scope until a label is found. Two kinds of
 * failure are kept apart: malformed text throws a SyntaxError, while a well-formed operand that
 * the device cannot handle goes to cannot_decode() and reading continues, so the cursor still
 * reaches the end of the statement.
 */
#include "ptx/parse/operands.h"

#include <iterator>

namespace emucuda::ptx::parse {
namespace {

// PTX ISA 10: the special registers a kernel may read, with their x/y/z components.
struct SpecialName {
  std::string_view name;
  // For a register with components this is the x value. The y and z enumerators must follow it
  // directly, because special_register() adds 0, 1 or 2 to it.
  SpecialRegister first;
  bool has_components;
};
constexpr SpecialName kSpecialRegisters[] = {
    {"%tid", SpecialRegister::tid_x, true},
    {"%ntid", SpecialRegister::ntid_x, true},
    {"%ctaid", SpecialRegister::ctaid_x, true},
    {"%nctaid", SpecialRegister::nctaid_x, true},
    {"%laneid", SpecialRegister::laneid, false},
    {"%warpid", SpecialRegister::warpid, false},
    {"%nwarpid", SpecialRegister::nwarpid, false},
    {"%lanemask_eq", SpecialRegister::lanemask_eq, false},
    {"%lanemask_le", SpecialRegister::lanemask_le, false},
    {"%lanemask_lt", SpecialRegister::lanemask_lt, false},
    {"%lanemask_ge", SpecialRegister::lanemask_ge, false},
    {"%lanemask_gt", SpecialRegister::lanemask_gt, false},
    {"%smid", SpecialRegister::smid, false},
    {"%nsmid", SpecialRegister::nsmid, false},
    {"%gridid", SpecialRegister::gridid, false},
    {"%dynamic_smem_size", SpecialRegister::dynamic_smem_size, false},
    {"%total_smem_size", SpecialRegister::total_smem_size, false},
};

// Special registers of the ISA the emulated device has no value for (clocks, timers,
// performance monitors, clusters): an instruction reading one cannot be decoded.
constexpr std::string_view kUnsupportedSpecialPrefixes[] = {
    "%clock", "%globaltimer", "%envreg", "%pm", "%cluster", "%nclusterid", "%is_explicit_cluster",
    "%aggr_smem_size", "%reserved_smem", "%current_graph_exec", "%ctarank", "%nctarank",
};

}  // namespace

void OperandParser::read(Function& f, Instruction& in) {
  // Cleared before the early return too, so an instruction without operands does not keep the
  // reason of the one before it.
  why_.clear();
  if (in_.accept(';')) return;
  int count = 0;
  do {
    for (;;) {
      // Checked before the operand is read, so the array is never written past its end.
      if (count == static_cast<int>(std::size(in.operands))) syntax_error(in.line, "too many operands");
      in.operands[count] = operand(f, count);
      ++count;
      // `d|p`: two destinations, given as two operands.
      if (!in_.accept('|')) break;
      // count has already moved on, so this looks at the operand to the left of the bar.
      if (in.operands[count - 1].kind != Operand::Kind::reg) syntax_error(in.line, "'|' must join two registers");
    }
  } while (in_.accept(','));
  in_.expect(';');
  in.operand_count = static_cast<uint8_t>(count);
}

Operand OperandParser::operand(Function& f, int index) {
  // line() also skips blanks, so the line is that of the operand itself, even if it starts on a
  // later line than the opcode.
  const uint32_t line = in_.line();
  const char c = in_.peek();
  if (c == '[') return address(f);
  if (c == '{') return vector();
  if (c == '-' || is_digit(c)) return immediate();
  if (c == '!') {
    in_.expect('!');
    Operand op;
    op.kind = Operand::Kind::reg;
    op.negated = true;
    // A negated operand has to be a register: register_slot() throws for a symbol or an unknown
    // name.
    op.reg = scope_.register_slot(in_.expect_name("a predicate"), line, &op.reg_bits);
    return op;
  }
  if (is_letter(c) || c == '_' || c == '$' || c == '%') return identifier(f, in_.name(), line, index);
  syntax_error(line, "malformed operand" + in_.found());
}

Operand OperandParser::immediate() {
  const Literal l = in_.literal();
  Operand op;
  op.kind = Operand::Kind::imm;
  // For a decimal float these bits are still 0, since literal() puts its result in value.
  op.imm = l.bits;
  if (l.kind == Literal::Kind::decimal) {
    // PTX converts a decimal float to the instruction's type; the handlers take bits as given.
    cannot_decode("decimal floating-point immediates are not supported (write 0f/0d)");
  }
  return op;
}

// The order of the tests decides what a name means: the function's own names hide special
// registers, WARP_SZ and module names. What matches nothing is taken for a label, so a misspelled
// variable is reported only when the function's outermost scope closes.
Operand OperandParser::identifier(Function& f, std::string_view name, uint32_t line, int index) {
  Operand op;
  if (name == "_") {
    op.kind = Operand::Kind::reg;
    op.reg = kSinkRegister;
    return op;
  }
  uint32_t value = 0;
  if (const Binding* b = scope_.lookup(name, &value)) {
    op.kind = b->kind == Binding::Kind::symbol ? Operand::Kind::symbol : Operand::Kind::reg;
    (op.kind == Operand::Kind::symbol ? op.symbol : op.reg) = value;
    // Symbols are bound with a width of 0, so reg_bits is nonzero only for registers.
    op.reg_bits = b->bits;
    return op;
  }
  if (name[0] == '%') return special_register(name, line);
  if (name == "WARP_SZ") {
    op.kind = Operand::Kind::imm;
    op.imm = kWarpSize;
    return op;
  }
  if (const int32_t symbol = module_.find(name); symbol >= 0) {
    op.kind = Operand::Kind::symbol;
    op.symbol = scope_.module_symbol(f, static_cast<uint32_t>(symbol));
    return op;
  }
  // A branch target, resolved when its scope closes.
  op.kind = Operand::Kind::label;
  // f.body.size() is this instruction's index only if it is appended to f.body next, after its
  // operands are read. close() uses that index to write the target.
  scope_.use_label(name, static_cast<uint32_t>(f.body.size()), static_cast<uint32_t>(index), line);
  return op;
}

// A `%name` that is no register of the function.
Operand OperandParser::special_register(std::string_view name, uint32_t line) {
  Operand op;
  for (const SpecialName& s : kSpecialRegisters) {
    if (s.name != name) continue;
    op.kind = Operand::Kind::special;
    op.special = s.first;
    if (s.has_components) {
      // raw() does not skip blanks, so the component must touch the name: `%tid.x` is read, `%tid
      // .x` is an error.
      const std::string_view component = in_.raw() == '.' ? in_.directive() : std::string_view();
      const int axis = component == "x" ? 0 : component == "y" ? 1 : component == "z" ? 2 : -1;
      if (axis < 0) syntax_error(line, quoted(name) + " needs a component .x, .y or .z");
      // For %ctaid.y the axis is 1, which selects the enumerator after ctaid_x.
      op.special = static_cast<SpecialRegister>(static_cast<int>(s.first) + axis);
    }
    return op;
  }
  // Matching by prefix also covers longer names, such as %clock64 under %clock. The supported
  // names were tried first, so a prefix cannot take one of them.
  for (std::string_view prefix : kUnsupportedSpecialPrefixes) {
    if (!starts_with(name, prefix)) continue;
    // A component is consumed as well. Left in place, its dot would make read() fail on the
    // missing comma or semicolon.
    if (in_.raw() == '.') in_.directive();
    cannot_decode("special register " + quoted(name) + " is not supported");
    op.kind = Operand::Kind::imm;
    return op;
  }
  syntax_error(line, "unknown register " + quoted(name));
}

// `[reg]`, `[reg+imm]`, `[reg+-imm]`, `[reg-imm]`, `[symbol+imm]`, `[imm]`.
Operand OperandParser::address(Function& f) {
  const uint32_t line = in_.line();
  in_.expect('[');
  Operand op;
  op.kind = Operand::Kind::addr;
  const char c = in_.peek();
  if (c == '-' || is_digit(c)) {
    op.offset = static_cast<int64_t>(in_.literal().bits);
  } else {
    const std::string_view name = in_.expect_name("an address");
    uint32_t value = 0;
    if (const Binding* b = scope_.lookup(name, &value)) {
      // A binding is either a register or a symbol, so just one of the two flags is set.
      op.has_reg = b->kind != Binding::Kind::symbol;
      op.has_symbol = !op.has_reg;
      (op.has_reg ? op.reg : op.symbol) = value;
      op.reg_bits = b->bits;
    } else if (const int32_t symbol = module_.find(name); symbol >= 0) {
      op.has_symbol = true;
      op.symbol = scope_.module_symbol(f, static_cast<uint32_t>(symbol));
    } else {
      // Unlike in identifier(), an unknown name fails here at once, because a label cannot serve
      // as an address.
      syntax_error(line, (name[0] == '%' ? "unknown register " : "unknown symbol ") + quoted(name));
    }
    const bool plus = in_.accept('+');
    // A minus is only peeked at, so that literal() reads it as the sign. `[%r1-8]` and `[%r1+-8]`
    // both give the offset -8, as the cast turns the wrapped 64-bit value back into a signed one.
    if (plus || in_.peek() == '-') {
      const Literal l = in_.literal();
      if (l.kind != Literal::Kind::integer) syntax_error(line, "an address offset must be an integer");
      op.offset = static_cast<int64_t>(l.bits);
    }
  }
  in_.expect(']');
  return op;
}

// `{a, b, _, ...}`: registers, `_` for an element whose value is discarded.
Operand OperandParser::vector() {
  const uint32_t line = in_.line();
  in_.expect('{');
  Operand op;
  op.kind = Operand::Kind::vec;
  do {
    // Tested before the store below, so a ninth element is refused before it is written.
    if (op.vec_len == std::size(op.vec_regs)) syntax_error(line, "a vector has at most 8 elements");
    const std::string_view name = in_.expect_name("a register");
    uint8_t bits = 0;
    op.vec_regs[op.vec_len++] = name == "_" ? kSinkRegister : scope_.register_slot(name, line, &bits);
    // The width comes from the first element that is not `_`: in `{_, %r1}` the sink leaves bits
    // at 0 and %r1 supplies it.
    if (op.reg_bits == 0) op.reg_bits = bits;
  } while (in_.accept(','));
  in_.expect('}');
  return op;
}

}  // namespace emucuda::ptx::parse
