// The PTX parser: one pass over the module's text, straight into the decoded form of module.h.
// Tokens are views of the text; every name is resolved while its statement is read, except
// branch targets, which are resolved when the scope that may define them closes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ptx/module.h"
#include "ptx/opcodes.h"

namespace emucuda::ptx {
namespace {

// Thrown for malformed text from the cursor and the parser alike, and caught in parse_module,
// which turns it into "line N: message". Unwinding destroys the half-built module, so a caller
// sees either a complete module or null. Instructions that parse but cannot be decoded do not take
// this path; they end up in Function::decode_error.
struct SyntaxError {
  uint32_t line;
  std::string message;
};

[[noreturn]] void syntax_error(uint32_t line, std::string message) { throw SyntaxError{line, std::move(message)}; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Larger module variables than a device's memory are a malformed module, not an allocation;
// likewise a register file no warp could hold.
constexpr uint64_t kMaxVariableBytes = uint64_t{1} << 32;
// 1 << 22 is 4194304 slots. With one 64-bit value for each of 32 lanes a slot takes 256 bytes, so
// a file at this limit would need 1 GiB per warp.
constexpr uint32_t kMaxRegisters = 1u << 22;

// Rounds up to a multiple of `align`: 5 with alignment 4 gives (5 + 3) / 4 * 4 = 8, and 8 stays 8.
// Alignments 0 and 1 return the value unchanged, which also avoids dividing by zero.
uint64_t align_up(uint64_t value, uint64_t align) { return align <= 1 ? value : (value + align - 1) / align * align; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters of PTX identifiers (PTX ISA 4.4), `%` included so register names read as one.
bool is_identifier_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$' || c == '%'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The value of a hexadecimal digit in either case, or -1. Callers use the negative result as the
// end of a digit run.
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A literal as written (PTX ISA 4.5): integers in any base, exact 0f/0d floats, decimal floats.
struct Literal {
  // The kind tells which field holds the result: `value` for decimal, `bits` for the other three.
  // Integers are stored as 64-bit two's complement, f32 bits in the low half of the word.
  enum class Kind : uint8_t { integer, f32_bits, f64_bits, decimal };
  Kind kind = Kind::integer;
  uint64_t bits = 0;
  double value = 0;  // decimal
};

// A reading position in the text plus its line number. The readers that begin a token call skip()
// first, while raw() and the skip_* scanners work from the exact character. Names come back as
// views, so the text must outlive whatever keeps them. Copying a cursor saves the position, which
// Parser::function() uses to read a return list late.
class Cursor {
 public:
  explicit Cursor(std::string_view text, uint32_t line = 1)
      : p_(text.data()), end_(text.data() + text.size()), line_(line) {}

  // Skips blanks and comments, counting lines.
  void skip() {
    // Each round consumes one blank, one newline or one whole comment, so mixed runs such as a
    // comment followed by more blanks are passed in a single call. The loop stops at the end or at
    // the first character of a token.
    while (p_ != end_) {
      const char c = *p_;
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (is_space(c)) {
        ++p_;
      } else if (c == '/' && p_ + 1 != end_ && p_[1] == '/') {
        while (p_ != end_ && *p_ != '\n') ++p_;
      } else if (c == '/' && p_ + 1 != end_ && p_[1] == '*') {
        // An unterminated comment is reported at the line where it opens, since by then line_ has
        // moved on to the last line of the text.
        const uint32_t start = line_;
        p_ += 2;
        while (p_ != end_ && !(*p_ == '*' && p_ + 1 != end_ && p_[1] == '/')) line_ += *p_++ == '\n';
        if (p_ == end_) syntax_error(start, "unterminated comment");
        p_ += 2;
      } else {
        return;
      }
    }
  }

  bool done() {
    skip();
    return p_ == end_;
  }
  // Leaves the position on the next token, so position() read straight afterwards points at its
  // first character. The end of the text reads as '\0'.
  char peek() {
    skip();
    return p_ == end_ ? '\0' : *p_;
  }
  // The next character itself, blanks included.
  char raw() const { return p_ == end_ ? '\0' : *p_; }
  // Consumes `c` if it is the next non-blank character. When it is not, the blanks before the
  // token have still been skipped, but the token itself stays unread.
  bool accept(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  void expect(char c) {
    if (!accept(c)) syntax_error(line_, std::string("expected '") + c + "'" + found());
  }
  // The line of the next token.
  uint32_t line() {
    // The skip comes first so that the number belongs to the token about to be read, not to the
    // line on which the previous one ended.
    skip();
    return line_;
  }
  // Does not skip blanks. Call line() or peek() beforehand to get the start of the next token;
  // straight after an accepted character it points just behind that character.
  const char* position() const { return p_; }

  // ", found 'xyz'" for a message about the next token.
  std::string found() {
    if (done()) return ", found the end of the text";
    // Quotes up to the next blank and at most 24 characters, which keeps a message short when the
    // text has no blanks. The position does not move past the token.
    const char* q = p_;
    while (q != end_ && !is_space(*q) && q - p_ < 24) ++q;
    return ", found " + quoted(std::string_view(p_, static_cast<size_t>(q - p_)));
  }

  // An identifier: [A-Za-z0-9_$%]+; empty if the next character starts none.
  std::string_view name() {
    skip();
    const char* start = p_;
    while (p_ != end_ && is_identifier_char(*p_)) ++p_;
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }
  std::string_view expect_name(const char* what) {
    const std::string_view n = name();
    // name() also takes runs that start with a digit, such as `128B`; here they are refused, so
    // callers may rely on a non-empty name whose first character is not a digit.
    if (n.empty() || is_digit(n[0])) syntax_error(line_, std::string("expected ") + what + found());
    return n;
  }
  // An opcode or label: identifier characters, dots and `::` (as in `L2::128B`).
  std::string_view word() {
    skip();
    const char* start = p_;
    while (p_ != end_) {
      if (is_identifier_char(*p_) || *p_ == '.') {
        ++p_;
      } else if (*p_ == ':' && p_ + 1 != end_ && p_[1] == ':') {
        // Both colons are taken together. A single `:` ends the word, which is what lets
        // statement() read `$L__BB0_3:` as the word `$L__BB0_3` followed by a separate colon.
        p_ += 2;
      } else {
        break;
      }
    }
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }
  // `.name` of a directive or modifier, without the dot; empty if the next character is no dot.
  std::string_view directive() {
    if (peek() != '.') return {};
    ++p_;
    const char* start = p_;
    // A second dot ends the name, so `.align` and `.b8` in a chain are read by separate calls. A
    // double colon is part of the name, a single one is not.
    while (p_ != end_ && (is_identifier_char(*p_) || (*p_ == ':' && p_ + 1 != end_ && p_[1] == ':'))) {
      p_ += *p_ == ':' ? 2 : 1;
    }
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  Literal literal();
  uint64_t unsigned_integer(const char* what) {
    const uint32_t at = line();
    // Checking for a digit first refuses a minus sign, which literal() would accept and turn into
    // a huge unsigned value.
    if (!is_digit(peek())) syntax_error(at, std::string("expected ") + what + found());
    const Literal l = literal();
    if (l.kind != Literal::Kind::integer) syntax_error(at, std::string("expected ") + what);
    return l.bits;
  }

  // Moves past the next `c`, counting lines; returns where `c` was.
  const char* skip_past(char c) {
    // Looks at raw characters, without regard to comments or nesting. If `c` does not occur in the
    // rest of the text, the error names the line where the search began.
    const uint32_t start = line_;
    while (p_ != end_ && *p_ != c) line_ += *p_++ == '\n';
    if (p_ == end_) syntax_error(start, std::string("missing '") + c + "'");
    return p_++;
  }
  void skip_line() {
    while (p_ != end_ && *p_ != '\n') ++p_;
  }
  // After a `{`: moves past its matching `}`.
  void skip_block() {
    const uint32_t start = line_;
    // The increment runs after the depth has been updated, so on the matching `}` the depth drops
    // to 0, the position moves past it and the loop ends. The end of the text is tested before the
    // character is read.
    for (int depth = 1; depth > 0; ++p_) {
      if (p_ == end_) syntax_error(start, "missing '}'");
      depth += *p_ == '{' ? 1 : *p_ == '}' ? -1 : 0;
      line_ += *p_ == '\n';
    }
  }

 private:
  const char* p_;
  const char* end_;
  uint32_t line_;
};

// Reads an optional minus, then picks the form by prefix: exact float bits, hexadecimal, binary,
// or digits that become a decimal float, an octal or a decimal integer. The position moves past
// the number before the shared suffix and trailing-character checks at the end.
Literal Cursor::literal() {
  skip();
  const uint32_t at = line_;
  Literal l;
  const bool negative = p_ != end_ && *p_ == '-';
  if (negative) ++p_;
  const char* start = p_;
  auto hex_run = [&](const char* from) {
    const char* q = from;
    while (q != end_ && hex_digit(*q) >= 0) ++q;
    return q;
  };
  // Reads as '\0' at the end of the text, so the tests below need no bounds check of their own.
  auto next = [&](const char* q) { return q != end_ ? *q : '\0'; };
  const char second = p_ + 1 != end_ ? p_[1] : '\0';
  // The run must have exactly 8 or 16 hex digits. `0f3F80` has 4, so it falls through to the digit
  // branch, is read as 0, and the remaining `f3F80` is refused by the trailing-character check.
  if (next(p_) == '0' && (second == 'f' || second == 'F' || second == 'd' || second == 'D') &&
      hex_run(p_ + 2) - (p_ + 2) == (second == 'f' || second == 'F' ? 8 : 16)) {
    // 0fXXXXXXXX / 0dXXXXXXXXXXXXXXXX: the IEEE bits, exactly.
    const bool single = second == 'f' || second == 'F';
    const char* q = p_ + 2;
    for (; q != end_ && hex_digit(*q) >= 0; ++q) l.bits = l.bits << 4 | static_cast<uint64_t>(hex_digit(*q));
    l.kind = single ? Literal::Kind::f32_bits : Literal::Kind::f64_bits;
    // Negation flips the IEEE sign bit and leaves the rest alone: `-0f3F800000` becomes BF800000,
    // which is -1.0.
    if (negative) l.bits ^= single ? uint64_t{1} << 31 : uint64_t{1} << 63;
    p_ = q;
  } else if (next(p_) == '0' && (second == 'x' || second == 'X')) {
    const char* q = p_ + 2;
    if (hex_digit(next(q)) < 0) syntax_error(at, "malformed hexadecimal literal");
    for (; q != end_ && hex_digit(*q) >= 0; ++q) {
      // The next shift would push out the top four bits, so they must be zero by now. Testing the
      // value and not the digit count lets extra leading zeros through.
      if (l.bits >> 60) syntax_error(at, "integer literal out of range");
      l.bits = l.bits << 4 | static_cast<uint64_t>(hex_digit(*q));
    }
    p_ = q;
  } else if (next(p_) == '0' && (second == 'b' || second == 'B')) {
    const char* q = p_ + 2;
    if (next(q) != '0' && next(q) != '1') syntax_error(at, "malformed binary literal");
    for (; q != end_ && (*q == '0' || *q == '1'); ++q) {
      // As for hexadecimal, but one bit at a time: a set top bit would be lost by the next shift.
      if (l.bits >> 63) syntax_error(at, "integer literal out of range");
      l.bits = l.bits << 1 | static_cast<uint64_t>(*q - '0');
    }
    p_ = q;
  } else if (is_digit(next(p_))) {
    const char* q = p_;
    while (q != end_ && is_digit(*q)) ++q;
    // A point or an exponent after the digits makes it a float, so `1e5` needs no point. A number
    // starting with the point itself does not get here, because a digit is required first.
    if (next(q) == '.' || next(q) == 'e' || next(q) == 'E') {
      // A decimal float: strtod needs a terminated copy.
      const char* e = q;
      if (next(e) == '.') ++e;
      while (e != end_ && is_digit(*e)) ++e;
      if (next(e) == 'e' || next(e) == 'E') {
        ++e;
        if (next(e) == '+' || next(e) == '-') ++e;
        if (!is_digit(next(e))) syntax_error(at, "malformed floating-point literal");
        while (e != end_ && is_digit(*e)) ++e;
      }
      const std::string copy(start, e);
      l.kind = Literal::Kind::decimal;
      l.value = std::strtod(copy.c_str(), nullptr);
      if (negative) l.value = -l.value;
      p_ = e;
    } else {
      // A leading zero with more digits after it means octal: `017` is 1 * 8 + 7 = 15. A lone `0`
      // counts as decimal, with the same value.
      const bool octal = *p_ == '0' && q - p_ > 1;
      const uint64_t base = octal ? 8 : 10;
      for (const char* d = p_; d != q; ++d) {
        const uint64_t digit = static_cast<uint64_t>(*d - '0');
        // Three ways to fail share one message: a digit 8 or 9 in an octal number, and overflow of
        // 64 bits in either the multiplication or the addition.
        if (digit >= base || __builtin_mul_overflow(l.bits, base, &l.bits) ||
            __builtin_add_overflow(l.bits, digit, &l.bits)) {
          syntax_error(at, "malformed integer literal " + quoted(std::string_view(start, q - start)));
        }
      }
      p_ = q;
    }
  } else {
    syntax_error(at, "expected a number" + found());
  }
  if (l.kind == Literal::Kind::integer) {
    // An upper-case `U` suffix is consumed and does not change the value. On a float it is left in
    // place and refused by the check below.
    if (next(p_) == 'U') ++p_;
    // Two's complement negation: -8 becomes FFFFFFFFFFFFFFF8, which address_operand() casts back
    // to a signed offset of -8.
    if (negative) l.bits = ~l.bits + 1;
  }
  // A number must end where its digits end. Without this, `12ab` would be read as 12 and the rest
  // taken for the next token, giving a misleading error later.
  if (is_identifier_char(next(p_)) || next(p_) == '.') {
    const char* q = p_;
    while (q != end_ && (is_identifier_char(*q) || *q == '.')) ++q;
    syntax_error(at, "malformed number " + quoted(std::string_view(start, static_cast<size_t>(q - start))));
  }
  return l;
}

// PTX ISA 10: the special registers a kernel may read, with their x/y/z components.
struct SpecialName {
  std::string_view name;
  // For a register with components this is the x entry; y and z are reached by adding 1 and 2, so
  // the three enumerators must stay consecutive in SpecialRegister.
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

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Performance-tuning directives between a kernel's parameters and its body: accepted, and
// without effect on the emulated device.
constexpr std::string_view kPerformanceDirectives[] = {
    "maxntid", "reqntid", "minnctapersm", "maxnctapersm", "maxnreg", "noreturn",
    "maxclusterrank", "reqnctapercluster", "explicitcluster",
};

// Puts a statement spread over several lines on one line for an error message: runs of blanks
// become one space, and blanks at both ends are dropped.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_space(c)) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A name bound in a scope: one register, a range `%r<N>` (names %r0 .. %r<N-1>), or a symbol.
struct Binding {
  // For a range, `name` is the part before the `<`, such as `%r`; the numbered names are not
  // stored but matched by lookup().
  enum class Kind : uint8_t { reg, range, symbol };
  std::string_view name;
  Kind kind;
  uint8_t bits;    // registers: the declared type's width
  // Register slots are unique within a function. When a scope closes its bindings go away but its
  // slots are not handed out again, so equal names in sibling scopes refer to different registers.
  uint32_t first;  // register slot or symbol index
  uint32_t count;  // registers of a range
};

struct LabelDefinition {
  std::string_view name;
  // The index in Function::body of the instruction that follows the label. For a label at the very
  // end of the body it equals the body's size.
  int32_t target;
};

struct LabelUse {
  std::string_view name;
  // Index of the instruction in Function::body and of the operand within it. Indices are kept and
  // not pointers, because the body vector reallocates as it grows.
  uint32_t instruction;
  uint32_t operand;
  uint32_t line;
};

// Where a `{ }` scope's bindings, labels and unresolved branch targets begin.
struct Scope {
  // Each field is the size of the matching vector when the scope opened, so entries from that
  // index on belong to this scope or to scopes nested in it. Closing cuts the vectors back.
  size_t bindings;
  size_t labels;
  size_t uses;
};

// A module-scope name: a variable, a shared variable (laid out per function) or a function.
struct ModuleSymbol {
  enum class Kind : uint8_t { variable, shared, dynamic_shared, function };
  std::string_view name;
  Kind kind;
  StateSpace space;
  // Shared variables keep 0 here, as their place depends on the function that uses them;
  // layout_shared() fills in the address in the function's own symbol.
  uint64_t address;  // variable: host address; function: its Function
  uint64_t size;
  uint32_t align;
  uint32_t order;  // declaration order, for the shared layout
};

// A shared variable a function uses, for its static layout.
struct SharedUse {
  uint32_t symbol;  // in Function::symbols
  uint32_t align;
  // Taken from the parser-wide counter, so module-scope and function-scope variables can be sorted
  // together by where they were declared.
  uint32_t order;
  bool dynamic;
};

// A declared name with its array size: `name`, `name[N][M]`, `name[]` (size from elsewhere).
struct Declarator {
  std::string_view name;
  uint32_t line;
  // The product of the given dimensions: `x[4][3]` gives 12, a plain name 1. An unsized first
  // dimension contributes nothing, and `unsized` tells callers to take the size from elsewhere.
  uint64_t count;
  bool unsized;
};

// The leading part of a variable or parameter declaration: `.align N`, `.vN`, the type.
struct Declared {
  uint32_t align = 0;
  uint32_t vec = 1;
  ScalarType type = ScalarType::none;
  // Bytes of one array element including its vector width: `.v4 .f32` is 32 / 8 * 4 = 16. A
  // predicate is counted as one byte, since its width of 1 bit divided by 8 would give 0.
  uint32_t element_bytes() const { return (type == ScalarType::pred ? 1 : bit_width(type) / 8) * vec; }
};

// Drives one pass over the text. run() reads module statements until the end; function() reads a
// header, then body() handles nested scopes, directives and statements. Each statement resolves
// its operands and is handed to decode_instruction() at once. The members below the cursor hold
// module-wide tables first, then state that is reset for each function. Names in these tables are
// views of the text, while what goes into the Module is copied, so the result does not depend on
// the text staying alive.
class Parser {
 public:
  Parser(std::string_view text, const VariableResolver& resolve) : in_(text), resolve_(resolve) {}

  std::unique_ptr<Module> run();

 private:
  // --- module scope ---
  void module_statement();
  void version();
  void skip_section();
  void module_variable(StateSpace space, bool is_extern);
  uint64_t variable_storage(std::string_view name, uint64_t size, uint32_t align,
                            const std::vector<unsigned char>& init);
  void initializer(const Declared& d, std::vector<unsigned char>* out, int depth = 0);
  uint64_t initializer_value(ScalarType type);
  uint64_t address_of(std::string_view name, uint32_t line);
  void function(bool is_entry);
  Function& declare_function(std::string_view name, bool is_entry, uint32_t line);

  // --- declarations shared by both scopes ---
  Declared declared(bool allow_ptr);
  Declarator declarator(const char* what);
  void parameter(Function& f, uint64_t* cursor);

  // --- function bodies ---
  void body(Function& f, uint32_t line);
  void body_directive(Function& f, std::string_view directive);
  void register_declaration();
  void function_variable(Function& f, StateSpace space, bool dynamic);
  void statement(Function& f);
  void operands(Function& f, Instruction& in);
  Operand operand(Function& f, int index);
  Operand identifier_operand(Function& f, std::string_view name, uint32_t line, int index);
  Operand address_operand(Function& f);
  Operand vector_operand();
  Operand immediate_operand();
  RegisterSlot register_slot(std::string_view name, uint32_t line, uint8_t* bits = nullptr);
  void record_decode_error(Function& f, uint32_t line, const char* begin, const char* end, const std::string& why);

  // --- names ---
  void open_scope() { scopes_.push_back({bindings_.size(), labels_.size(), uses_.size()}); }
  void close_scope(Function& f);
  const Binding* lookup(std::string_view name, uint32_t* slot) const;
  uint32_t add_symbol(Function& f, std::string_view name, StateSpace space, uint64_t address, uint64_t size);
  uint32_t module_symbol_in(Function& f, uint32_t module_index);
  void layout_shared(Function& f);

  Cursor in_;
  // A reference, not a copy: the resolver must live as long as the parser. parse_module's argument
  // does, because the parser is local to that call.
  const VariableResolver& resolve_;
  std::unique_ptr<Module> module_;
  // Maps a name to its index in module_symbols_. Variables and functions share this one table, so
  // a variable and a function with the same name are a duplicate declaration.
  std::unordered_map<std::string_view, uint32_t> module_names_;
  std::vector<ModuleSymbol> module_symbols_;
  // Tells a definition from a mere prototype; both have an entry in Module::functions, so that map
  // alone cannot.
  std::unordered_set<const Function*> defined_;  // functions with a body
  uint32_t order_ = 0;

  // The function being read.
  std::vector<Binding> bindings_;
  std::vector<LabelDefinition> labels_;
  std::vector<LabelUse> uses_;
  std::vector<Scope> scopes_;
  // One entry per module symbol, -1 until the current function first mentions it. This way a
  // symbol used many times in a body appears once in Function::symbols.
  std::vector<int32_t> module_symbol_index_;  // module symbol -> index in Function::symbols
  std::vector<SharedUse> shared_;
  // Slots given out so far in this function; stays at or below kMaxRegisters and becomes
  // Function::register_count.
  uint32_t registers_ = 0;
  uint64_t call_params_ = 0;  // where a call sequence's `.param` variables go
  // Empty means the operands are fine. The first reason found is kept, and statement() then skips
  // the decoder and records it.
  std::string why_;            // why the current instruction cannot be decoded, from its operands
};

std::unique_ptr<Module> Parser::run() {
  module_ = std::make_unique<Module>();
  while (!in_.done()) module_statement();
  for (auto& [name, f] : module_->functions) {
    // Must wait until the whole text is read, because a definition may follow its prototype. Such
    // a function stays in the module and carries the reason as its decode error, so the other
    // functions remain usable.
    if (defined_.count(f.get()) == 0 && f->decode_error.empty()) {
      f->decode_error = quoted(name) + " is declared but not defined in this module";
    }
  }
  return std::move(module_);
}

void Parser::module_statement() {
  const uint32_t line = in_.line();
  if (in_.peek() != '.') syntax_error(line, "expected a directive" + in_.found());
  bool is_extern = false;
  // Linkage words come before the directive they modify, so `.visible .entry` takes two rounds:
  // the first only continues, the second dispatches. `is_extern` carries over to the variable,
  // where it matters for unsized shared arrays.
  for (;;) {
    const std::string_view d = in_.directive();
    if (d == "version") return version();
    if (d == "target") {
      module_->target = std::string(in_.expect_name("a target"));
      while (in_.accept(',')) in_.expect_name("a target option");
      return;
    }
    if (d == "address_size") {
      if (in_.unsigned_integer("an address size") != 64) syntax_error(line, "only .address_size 64 is supported");
      return;
    }
    if (d == "file" || d == "loc") return in_.skip_line();
    if (d == "pragma") {
      in_.skip_past(';');
      return;
    }
    if (d == "section") return skip_section();
    if (d == "visible" || d == "weak" || d == "common") continue;
    if (d == "extern") {
      is_extern = true;
      continue;
    }
    if (d == "entry" || d == "func") return function(d == "entry");
    if (d == "global") return module_variable(StateSpace::global, is_extern);
    if (d == "const") return module_variable(StateSpace::const_, is_extern);
    if (d == "shared") return module_variable(StateSpace::shared, is_extern);
    syntax_error(line, "unknown directive " + quoted("." + std::string(d)));
  }
}

void Parser::version() {
  const uint32_t line = in_.line();
  const std::string_view text = in_.word();
  const size_t dot = text.find('.');
  // Accepts one or two digits, a dot and exactly one digit. The packed form major * 10 + minor
  // needs the single minor digit: 7.8 gives 78, while 7.10 would collide with 8.0.
  bool valid = dot != std::string_view::npos && dot > 0 && dot <= 2 && text.size() == dot + 2 && is_digit(text[dot + 1]);
  uint32_t major = 0;
  for (size_t i = 0; valid && i < dot; ++i) {
    valid = is_digit(text[i]);
    major = major * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (!valid) syntax_error(line, "expected a version 'major.minor', found " + quoted(text));
  module_->version = major * 10 + static_cast<uint32_t>(text[dot + 1] - '0');
}

// `.section .debug_xxx { ... }` (debug information): skipped with its braces.
void Parser::skip_section() {
  in_.skip_past('{');
  in_.skip_block();
}

Declared Parser::declared(bool allow_ptr) {
  Declared d;
  bool after_ptr = false;
  // Reads dotted words until something else follows, normally the name. The order of alignment,
  // vector width and type is free, but a second type falls through to the error.
  while (in_.peek() == '.') {
    const uint32_t line = in_.line();
    const std::string_view m = in_.directive();
    if (m == "align") {
      const uint64_t a = in_.unsigned_integer("an alignment");
      // `a & (a - 1)` clears the lowest set bit, so it is zero just for powers of two: 8 & 7 is 0,
      // 12 & 11 is 8. The upper limit is 65536.
      if (a == 0 || (a & (a - 1)) != 0 || a > (1u << 16)) syntax_error(line, "invalid alignment");
      // `.ptr .align N` is the alignment of what the pointer points to, not the parameter's.
      if (!after_ptr) d.align = static_cast<uint32_t>(a);
    } else if (m == "v2" || m == "v4" || m == "v8") {
      d.vec = static_cast<uint32_t>(m[1] - '0');
    } else if (m == "ptr" && allow_ptr) {
      after_ptr = true;
    } else if (StateSpace s; after_ptr && state_space(m, &s)) {
      // The space a pointer parameter points into.
    } else if (m == "attribute") {
      // `.attribute(.managed)`: managed memory is host memory here.
      in_.expect('(');
      in_.skip_past(')');
    } else if (const ScalarType t = scalar_type(m); t != ScalarType::none && d.type == ScalarType::none) {
      d.type = t;
    } else {
      syntax_error(line, "unexpected " + quoted("." + std::string(m)) + " in a declaration");
    }
  }
  if (d.type == ScalarType::none) syntax_error(in_.line(), "expected a type" + in_.found());
  // Without `.align` a variable gets its natural alignment, the size of one whole element: 4 for
  // `.f32`, 16 for `.v4 .f32`.
  if (d.align == 0) d.align = d.element_bytes();
  return d;
}

// `name[N][M]...`; `[]` (first dimension only) leaves the size to the initializer.
Declarator Parser::declarator(const char* what) {
  const uint32_t line = in_.line();
  Declarator d{in_.expect_name(what), line, 1, false};
  uint64_t& count = d.count;
  bool first = true;
  while (in_.peek() == '[') {
    in_.expect('[');
    if (first && in_.accept(']')) {
      d.unsized = true;
    } else {
      const uint64_t n = in_.unsigned_integer("an array size");
      // The bound applies to one dimension, the overflow check to the running product of the
      // dimensions, which `count` refers to.
      if (n > (uint64_t{1} << 40) || __builtin_mul_overflow(count, n, &count)) {
        syntax_error(in_.line(), "array too large");
      }
      in_.expect(']');
    }
    // Cleared after the first pair of brackets, so `x[][3]` is accepted and `x[3][]` fails for
    // lack of a number.
    first = false;
  }
  return d;
}

// One declaration may name several variables that share alignment and type. Each gets its size,
// then its storage unless it is shared, and last its entry in the name table. As the name is
// entered after its initializer was read, an initializer can refer only to names declared earlier.
void Parser::module_variable(StateSpace space, bool is_extern) {
  const Declared d = declared(false);
  do {
    const auto [name, line, count, unsized] = declarator("a variable name");
    std::vector<unsigned char> init;
    const bool has_init = in_.accept('=');
    if (has_init) {
      if (space == StateSpace::shared) syntax_error(line, "shared variables cannot be initialised");
      initializer(d, &init);
    }
    // For `x[] = {1, 2, 3}` of type `.u32` the initializer produced 12 bytes, and that is the
    // size. A sized array may have fewer initial bytes than its size, but not more.
    const uint64_t bytes = unsized ? init.size() : count * d.element_bytes();
    if (bytes > kMaxVariableBytes) syntax_error(line, quoted(name) + " is too large");
    if (init.size() > bytes) syntax_error(line, "too many initializers for " + quoted(name));
    ModuleSymbol symbol{name, ModuleSymbol::Kind::variable, space, 0, bytes, d.align, order_++};
    if (space == StateSpace::shared) {
      // `.extern .shared x[]` stands for the memory whose size is chosen at launch. It takes no
      // room in the static layout and is placed behind it by layout_shared().
      const bool dynamic = is_extern && unsized;
      symbol.kind = dynamic ? ModuleSymbol::Kind::dynamic_shared : ModuleSymbol::Kind::shared;
    } else {
      symbol.address = variable_storage(name, bytes, d.align, init);
    }
    if (!module_names_.emplace(name, static_cast<uint32_t>(module_symbols_.size())).second) {
      syntax_error(line, quoted(name) + " is declared twice");
    }
    module_symbols_.push_back(symbol);
  } while (in_.accept(','));
  in_.expect(';');
}

// The host shadow nvcc registered for the variable, or storage of the module's own. An
// initialised variable gets its initial image (the initializer, zero after it) now, unless its
// shadow already has it: reading the module is its load (nvcc's host shadow itself is zero).
// Others are left as they are.
uint64_t Parser::variable_storage(std::string_view name, uint64_t size, uint32_t align,
                                  const std::vector<unsigned char>& init) {
  // The resolver is asked first, and an empty one behaves like an answer of null. Only then does
  // the module allocate memory and keep ownership of it in variable_storage, so these addresses
  // are valid as long as the module lives.
  VariableHome home = resolve_ ? resolve_(name, size) : VariableHome{};
  if (home.address == nullptr) {
    // Over-allocated so the variable can start at its alignment; never empty, so every
    // variable has an address of its own.
    auto owned = std::unique_ptr<unsigned char[]>(new unsigned char[std::max<uint64_t>(size, 1) + align]());
    home = VariableHome{reinterpret_cast<void*>(align_up(reinterpret_cast<uint64_t>(owned.get()), align)), true};
    module_->variable_storage.push_back(std::move(owned));
  }
  if (!init.empty() && home.fresh) {
    std::memcpy(home.address, init.data(), init.size());
    // The caller has checked that the initializer is no longer than `size`, so this subtraction
    // cannot wrap. With 4 initial bytes in a 16-byte variable, the last 12 are zeroed.
    std::memset(static_cast<unsigned char*>(home.address) + init.size(), 0, size - init.size());
  }
  return reinterpret_cast<uint64_t>(home.address);
}

// `= value` or `= {v, v, {v, ...}}`: elements written one after another, little-endian.
void Parser::initializer(const Declared& d, std::vector<unsigned char>* out, int depth) {
  // The size of one scalar, not of the vector: the parts of a `.v4` element are written as
  // separate values.
  const uint32_t bytes = d.element_bytes() / d.vec;
  if (in_.accept('{')) {
    // One level per array dimension, and one for a vector.
    if (depth == 8) syntax_error(in_.line(), "initializer nested too deeply");
    if (!in_.accept('}')) {
      do {
        initializer(d, out, depth + 1);
      } while (in_.accept(','));
      in_.expect('}');
    }
    return;
  }
  const uint64_t value = initializer_value(d.type);
  // Lowest byte first: a `.u16` value 0x1234 is written as 34, 12. Higher bits of the value are
  // cut off, so -1 in a `.b8` becomes a single FF. Types wider than 8 bytes get zeros above the
  // value.
  for (uint32_t i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(i < 8 ? value >> (8 * i) : 0));
}

uint64_t Parser::initializer_value(ScalarType type) {
  const uint32_t line = in_.line();
  const char c = in_.peek();
  if (is_letter(c) || c == '_' || c == '$') {
    // `name`, `generic(name)`, optionally `+ offset`: an address.
    std::string_view name = in_.name();
    const bool generic = name == "generic" && in_.peek() == '(';
    if (generic) {
      in_.expect('(');
      name = in_.expect_name("a variable name");
    }
    uint64_t address = address_of(name, line);
    // An offset is accepted inside the parentheses of `generic(...)` and after them, and both are
    // added. `generic` itself changes nothing, because the symbol already carries a host address.
    if (in_.accept('+')) address += in_.literal().bits;
    if (generic) in_.expect(')');
    if (in_.accept('+')) address += in_.literal().bits;
    return address;
  }
  const Literal l = in_.literal();
  // raw() and not peek(): the parenthesis must follow the mask directly, without a blank.
  if (l.kind == Literal::Kind::integer && in_.raw() == '(') {
    // PTX ISA 5.4.4: `0xFF00(expr)` takes the byte the mask selects, shifted down.
    in_.expect('(');
    const uint64_t inner = initializer_value(ScalarType::u64);
    in_.expect(')');
    // With mask 0xFF00 and an inner value of 0x1234: 0x1234 & 0xFF00 is 0x1200, and shifting by
    // the mask's 8 trailing zeros gives 0x12. A zero mask is handled apart, as __builtin_ctzll is
    // undefined for 0.
    return l.bits == 0 ? 0 : (inner & l.bits) >> __builtin_ctzll(l.bits);
  }
  // For float variables each literal form goes through a double and is then stored in the
  // variable's width. So an integer counts as a number, not as bits: 1 in an `.f32` becomes
  // 3F800000.
  if (type == ScalarType::f32 || type == ScalarType::f64) {
    double value = 0;
    switch (l.kind) {
      case Literal::Kind::f32_bits: {
        float f;
        const uint32_t bits = static_cast<uint32_t>(l.bits);
        std::memcpy(&f, &bits, sizeof f);
        value = f;
        break;
      }
      case Literal::Kind::f64_bits:
        std::memcpy(&value, &l.bits, sizeof value);
        break;
      case Literal::Kind::decimal:
        value = l.value;
        break;
      case Literal::Kind::integer:
        value = static_cast<double>(static_cast<int64_t>(l.bits));
        break;
    }
    if (type == ScalarType::f64) {
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      return bits;
    }
    const float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
  }
  if (l.kind == Literal::Kind::decimal) {
    syntax_error(line, "a decimal floating-point initializer needs an .f32 or .f64 variable");
  }
  // The remaining types take the literal's bits as they are, including exact 0f/0d forms;
  // initializer() then keeps as many low bytes as the type has.
  return l.bits;
}

uint64_t Parser::address_of(std::string_view name, uint32_t line) {
  auto it = module_names_.find(name);
  if (it == module_names_.end()) syntax_error(line, "unknown symbol " + quoted(name));
  const ModuleSymbol& s = module_symbols_[it->second];
  if (s.kind == ModuleSymbol::Kind::shared || s.kind == ModuleSymbol::Kind::dynamic_shared) {
    // A shared address is an offset chosen per function by layout_shared(), so there is no single
    // value an initializer could store.
    syntax_error(line, "the address of shared variable " + quoted(name) + " is not known before a launch");
  }
  return s.address;
}

// Returns the entry for this name, creating it the first time. A prototype and the later
// definition get the same object, so references made in between stay correct.
Function& Parser::declare_function(std::string_view name, bool is_entry, uint32_t line) {
  auto [it, added] = module_->functions.try_emplace(std::string(name));
  if (added) {
    it->second = std::make_unique<Function>();
    it->second->name = std::string(name);
    // The Function's own address serves as the function's symbol address. It is stable because the
    // map holds unique_ptrs, so rehashing moves the pointers and not the objects.
    const uint64_t address = reinterpret_cast<uint64_t>(it->second.get());
    if (!module_names_.emplace(name, static_cast<uint32_t>(module_symbols_.size())).second) {
      syntax_error(line, quoted(name) + " is declared twice");
    }
    module_symbols_.push_back({name, ModuleSymbol::Kind::function, StateSpace::generic, address, 0, 1, order_++});
  }
  Function& f = *it->second;
  f.is_entry = is_entry;
  return f;
}

// `.entry name(params) directives { body }`, `.func (returns) name(params) ... { body }`, or a
// prototype ending in `;`.
void Parser::function(bool is_entry) {
  // The per-function state is reused from one function to the next; anything left here would leak
  // names, labels or register slots into this function.
  bindings_.clear();
  labels_.clear();
  uses_.clear();
  scopes_.clear();
  shared_.clear();
  registers_ = 0;
  why_.clear();
  // This outer scope holds the parameters. body() opens a second one for the braces, so parameter
  // names remain visible throughout the body.
  open_scope();

  // Return parameters come before the name; they are laid out after the parameters.
  std::string_view returns;
  const uint32_t returns_line = in_.line();
  if (!is_entry && in_.peek() == '(') {
    // The list is only delimited here and parsed later. peek() has just moved to the `(`, so the
    // saved view includes both parentheses.
    const char* begin = in_.position();
    in_.skip_past(')');
    returns = std::string_view(begin, static_cast<size_t>(in_.position() - begin));
  }
  const uint32_t line = in_.line();
  const std::string_view name = in_.expect_name("a function name");
  Function& declared_function = declare_function(name, is_entry, line);
  const bool defined_before = defined_.count(&declared_function) != 0;
  // A prototype after the definition is read but leaves the definition alone.
  Function prototype;
  Function& f = defined_before ? prototype : declared_function;
  // A definition after a prototype lists the parameters again, so what the prototype left must go
  // first or they would appear twice.
  f.params.clear();
  f.symbols.clear();
  f.max_registers = 0;
  uint64_t cursor = 0;
  if (in_.accept('(')) {
    if (!in_.accept(')')) {
      do {
        parameter(f, &cursor);
      } while (in_.accept(','));
      in_.expect(')');
    }
  }
  if (cursor > std::numeric_limits<uint32_t>::max()) syntax_error(line, "parameters too large");
  f.param_bytes = static_cast<uint32_t>(cursor);
  if (!returns.empty()) {
    // Read the return list now that the parameters' end is known.
    const Cursor resume = in_;
    // Reads the saved text with a temporary cursor that starts at its original line, so errors
    // inside it still name the right line. The main cursor is put back afterwards.
    in_ = Cursor(returns, returns_line);
    in_.expect('(');
    uint64_t returns_cursor = cursor;
    // parameter() appends to f.params, but return values are not launch parameters. The inputs are
    // set aside and restored, which leaves the returns with just a symbol and a binding.
    // param_bytes was set before and does not count them.
    std::vector<Parameter> inputs = std::move(f.params);
    if (!in_.accept(')')) {
      do {
        parameter(f, &returns_cursor);
      } while (in_.accept(','));
      in_.expect(')');
    }
    f.params = std::move(inputs);
    in_ = resume;
  }
  while (in_.peek() == '.') {
    const uint32_t at = in_.line();
    const std::string_view d = in_.directive();
    if (d == "pragma") {
      in_.skip_past(';');
      continue;
    }
    if (std::find(std::begin(kPerformanceDirectives), std::end(kPerformanceDirectives), d) ==
        std::end(kPerformanceDirectives)) {
      syntax_error(at, "unknown directive " + quoted("." + std::string(d)));
    }
    if (d == "noreturn" || d == "explicitcluster") continue;
    const uint64_t first = in_.unsigned_integer("a number");
    // Clamped to 65536 before narrowing, so a huge number cannot wrap to a small register count.
    // The numbers of the other directives are read and dropped, including further ones such as the
    // y and z of `.maxntid`.
    if (d == "maxnreg") f.max_registers = static_cast<uint32_t>(std::min<uint64_t>(first, 1u << 16));
    while (in_.accept(',')) in_.unsigned_integer("a number");
  }
  if (in_.accept(';')) return;
  if (defined_before) syntax_error(line, "function " + quoted(name) + " is defined twice");
  in_.expect('{');
  defined_.insert(&f);
  body(f, line);
}

// `.param [.align N] .type [.ptr [.space] [.align N]] name[count]`.
void Parser::parameter(Function& f, uint64_t* cursor) {
  const uint32_t line = in_.line();
  if (in_.directive() != "param") syntax_error(line, "expected '.param'" + in_.found());
  const Declared d = declared(true);
  const auto [name, name_line, count, unsized] = declarator("a parameter name");
  if (unsized) syntax_error(name_line, "parameter " + quoted(name) + " has no size");
  const uint64_t size = count * d.element_bytes();
  // With a `.u32` followed by a `.u64`, the first takes bytes 0 to 3; the cursor 4 is then rounded
  // up to 8, the second takes 8 to 15, and the block ends at 16.
  const uint64_t offset = align_up(*cursor, d.align);
  *cursor = offset + size;
  if (*cursor > std::numeric_limits<uint32_t>::max()) syntax_error(line, "parameters too large");
  f.params.push_back({std::string(name), static_cast<uint32_t>(offset), static_cast<uint32_t>(size), d.align});
  add_symbol(f, name, StateSpace::param, offset, size);
}

uint32_t Parser::add_symbol(Function& f, std::string_view name, StateSpace space, uint64_t address, uint64_t size) {
  // Symbols are addressed by index, since the vector may reallocate while the function is read.
  // The symbol stores a copy of the name; the binding keeps the view.
  const uint32_t index = static_cast<uint32_t>(f.symbols.size());
  f.symbols.push_back({std::string(name), space, address, size});
  bindings_.push_back({name, Binding::Kind::symbol, 0, index, 1});
  return index;
}

// --- function bodies -----------------------------------------------------------------------

void Parser::body(Function& f, uint32_t line) {
  f.body.clear();
  f.decode_error.clear();
  f.local_bytes = 0;
  // The function itself is already a module symbol at this point, and a body adds no others, so
  // indices from module_names_ stay within this table.
  module_symbol_index_.assign(module_symbols_.size(), -1);
  // Parameters of call sequences are placed behind the function's own inputs so that the two do
  // not overlap.
  call_params_ = f.param_bytes;
  open_scope();
  for (;;) {
    const char c = in_.peek();
    if (c == '\0') syntax_error(line, "the body of " + quoted(f.name) + " is not closed");
    if (c == '}') {
      in_.expect('}');
      close_scope(f);
      // Size 1 means that just the parameter scope is left, so the brace read now was the one
      // closing the body. Inner braces leave more scopes and the loop goes on.
      if (scopes_.size() == 1) break;
    } else if (c == '{') {
      in_.expect('{');
      open_scope();
    } else if (c == '.') {
      body_directive(f, in_.directive());
    } else {
      statement(f);
    }
  }
  // Closes the parameter scope. It is the last one, so a branch target still unresolved is
  // reported here.
  close_scope(f);
  // Has to wait for the end of the body, because a module-scope shared variable joins the layout
  // when an instruction first mentions it.
  layout_shared(f);
  f.register_count = registers_;
}

void Parser::body_directive(Function& f, std::string_view directive) {
  const uint32_t line = in_.line();
  if (directive == "reg") return register_declaration();
  if (directive == "local") return function_variable(f, StateSpace::local, false);
  if (directive == "shared") return function_variable(f, StateSpace::shared, false);
  if (directive == "param") return function_variable(f, StateSpace::param, false);
  if (directive == "extern") {
    if (in_.directive() != "shared") syntax_error(line, "only .extern .shared is supported in a function");
    return function_variable(f, StateSpace::shared, true);
  }
  if (directive == "pragma" || directive == "callprototype") {
    in_.skip_past(';');
    return;
  }
  if (directive == "loc" || directive == "file") return in_.skip_line();
  syntax_error(line, "unknown directive " + quoted("." + std::string(directive)));
}

// `.reg .type name, name<N>, ...;`: each declaration gets slots of its own.
void Parser::register_declaration() {
  const uint32_t line = in_.line();
  const std::string_view type = in_.directive();
  if (type == "v2" || type == "v4" || type == "v8") syntax_error(line, "vector registers are not supported");
  const ScalarType scalar = scalar_type(type);
  if (scalar == ScalarType::none) syntax_error(line, "expected a register type" + in_.found());
  const uint8_t bits = static_cast<uint8_t>(bit_width(scalar));
  do {
    const std::string_view name = in_.expect_name("a register name");
    if (in_.accept('<')) {
      const uint64_t n = in_.unsigned_integer("a register count");
      // registers_ does not exceed the limit, so the subtraction cannot wrap, whereas adding `n`
      // first could. A count of 0 is accepted and binds no register.
      if (n > kMaxRegisters - registers_) syntax_error(line, "too many registers");
      in_.expect('>');
      bindings_.push_back({name, Binding::Kind::range, bits, registers_, static_cast<uint32_t>(n)});
      registers_ += static_cast<uint32_t>(n);
    } else {
      if (registers_ == kMaxRegisters) syntax_error(line, "too many registers");
      bindings_.push_back({name, Binding::Kind::reg, bits, registers_++, 1});
    }
  } while (in_.accept(','));
  in_.expect(';');
}

// `.local`, `.shared` and call-sequence `.param` variables of a function.
void Parser::function_variable(Function& f, StateSpace space, bool dynamic) {
  const Declared d = declared(false);
  do {
    const auto [name, line, count, unsized] = declarator("a variable name");
    // The two flags must agree in both directions: `.extern .shared` needs `[]`, and other
    // function variables need a size.
    if (unsized != dynamic) syntax_error(line, "only .extern .shared variables may have no size");
    if (in_.peek() == '=') syntax_error(line, "function-scope variables cannot be initialised");
    const uint64_t size = unsized ? 0 : count * d.element_bytes();
    if (space == StateSpace::local) {
      // Local variables of nested or sibling scopes are laid out one after another; closing a
      // scope does not give its bytes back.
      const uint64_t address = align_up(f.local_bytes, d.align);
      if (address + size > std::numeric_limits<uint32_t>::max()) syntax_error(line, "local variables too large");
      f.local_bytes = static_cast<uint32_t>(address + size);
      add_symbol(f, name, space, address, size);
    } else if (space == StateSpace::param) {
      call_params_ = align_up(call_params_, d.align);
      add_symbol(f, name, space, call_params_, size);
      call_params_ += size;
    } else {
      // The address 0 is a placeholder, replaced by layout_shared() once the body has been read.
      shared_.push_back({add_symbol(f, name, space, 0, size), d.align, order_++, dynamic});
    }
  } while (in_.accept(','));
  in_.expect(';');
}

// Reads a label or one instruction with its optional guard. An instruction's operands are resolved
// first, since the family's decoder needs them in `in`. Failure to decode marks the function and
// does not stop the parse.
void Parser::statement(Function& f) {
  const uint32_t line = in_.line();
  const char* begin = in_.position();
  Instruction in;
  in.line = line;
  if (in_.accept('@')) {
    in.guard_negated = in_.accept('!');
    in.guard = static_cast<int32_t>(register_slot(in_.expect_name("a guard predicate"), line));
  }
  const std::string_view word = in_.word();
  // A guard, a dot or `::` rules a label out, as does a leading digit. The colon is tested last,
  // because accepting it consumes it.
  const bool may_be_label = in.guard < 0 && !word.empty() && !is_digit(word[0]) &&
                            word.find('.') == std::string_view::npos && word.find("::") == std::string_view::npos;
  if (may_be_label && in_.accept(':')) {
    // A label such as `$L__BB0_3:`.
    for (size_t i = scopes_.back().labels; i < labels_.size(); ++i) {
      if (labels_[i].name == word) syntax_error(line, "label " + quoted(word) + " is defined twice");
    }
    labels_.push_back({word, static_cast<int32_t>(f.body.size())});
    return;
  }
  if (word.empty() || !is_letter(word[0])) syntax_error(line, "expected an instruction" + in_.found());
  if (word == "call" || starts_with(word, "call.")) {
    // Calls are not executed: the function cannot be launched, the rest of the module can.
    const char* end = in_.skip_past(';');
    record_decode_error(f, line, begin, end, "calls are not supported");
    return;
  }
  in.opcode = std::string(word);
  why_.clear();
  operands(f, in);
  // operands() has just consumed the `;`, so one character back is the semicolon itself and the
  // quoted statement leaves it out.
  const char* end = in_.position() - 1;
  std::string why = why_;
  // The decoder runs only if the operands were acceptable. The last test fills in a general reason
  // when the decoder refuses without giving one, as an empty `why` would count as success.
  if (why.empty() && !decode_instruction(in, &why) && why.empty()) why = "not implemented";
  if (!why.empty()) record_decode_error(f, line, begin, end, why);
  // The instruction is added even when decoding failed. Label targets and noted branch uses are
  // indices into the body; leaving one out would make close_scope() patch the wrong instruction or
  // reach past the end.
  f.body.push_back(std::move(in));
}

void Parser::record_decode_error(Function& f, uint32_t line, const char* begin, const char* end,
                                 const std::string& why) {
  // Keeps the first failure of a function and ignores later ones.
  if (!f.decode_error.empty()) return;
  f.decode_error = "line " + std::to_string(line) + ": " +
                   collapse_blanks(std::string_view(begin, static_cast<size_t>(end - begin))) + ": " + why;
}

void Parser::operands(Function& f, Instruction& in) {
  if (in_.accept(';')) return;
  int count = 0;
  do {
    for (;;) {
      if (count == static_cast<int>(std::size(in.operands))) syntax_error(in.line, "too many operands");
      in.operands[count] = operand(f, count);
      ++count;
      // `d|p`: two destinations, given as two operands.
      if (!in_.accept('|')) break;
      // Tests the operand to the left of the bar, the one just stored. The one to the right is
      // read by the next round as an ordinary operand.
      if (in.operands[count - 1].kind != Operand::Kind::reg) syntax_error(in.line, "'|' must join two registers");
    }
  } while (in_.accept(','));
  in_.expect(';');
  in.operand_count = static_cast<uint8_t>(count);
}

Operand Parser::operand(Function& f, int index) {
  const uint32_t line = in_.line();
  const char c = in_.peek();
  if (c == '[') return address_operand(f);
  if (c == '{') return vector_operand();
  // The minus belongs to the literal here; literal() consumes it and applies it in the way the
  // number's form needs.
  if (c == '-' || is_digit(c)) return immediate_operand();
  if (c == '!') {
    in_.expect('!');
    Operand op;
    op.kind = Operand::Kind::reg;
    op.negated = true;
    op.reg = register_slot(in_.expect_name("a predicate"), line, &op.reg_bits);
    return op;
  }
  if (is_letter(c) || c == '_' || c == '$' || c == '%') return identifier_operand(f, in_.name(), line, index);
  syntax_error(line, "malformed operand" + in_.found());
}

Operand Parser::immediate_operand() {
  const Literal l = in_.literal();
  Operand op;
  op.kind = Operand::Kind::imm;
  op.imm = l.bits;
  if (l.kind == Literal::Kind::decimal && why_.empty()) {
    // PTX converts a decimal float to the instruction's type; the handlers take bits as given.
    why_ = "decimal floating-point immediates are not supported (write 0f/0d)";
  }
  return op;
}

Operand Parser::identifier_operand(Function& f, std::string_view name, uint32_t line, int index) {
  Operand op;
  if (name == "_") {
    op.kind = Operand::Kind::reg;
    op.reg = kSinkRegister;
    return op;
  }
  uint32_t value = 0;
  // Function-level names are tried before special registers and module symbols, so a parameter or
  // local variable hides a module variable of the same name.
  if (const Binding* b = lookup(name, &value)) {
    op.kind = b->kind == Binding::Kind::symbol ? Operand::Kind::symbol : Operand::Kind::reg;
    (op.kind == Operand::Kind::symbol ? op.symbol : op.reg) = value;
    op.reg_bits = b->bits;
    return op;
  }
  if (name[0] == '%') {
    for (const SpecialName& s : kSpecialRegisters) {
      if (s.name != name) continue;
      op.kind = Operand::Kind::special;
      op.special = s.first;
      if (s.has_components) {
        // A dot is not an identifier character, so `%tid.x` was read as `%tid` and the component
        // is still ahead. raw() demands that it follows without a blank.
        const std::string_view component = in_.raw() == '.' ? in_.directive() : std::string_view();
        const int axis = component == "x" ? 0 : component == "y" ? 1 : component == "z" ? 2 : -1;
        if (axis < 0) syntax_error(line, quoted(name) + " needs a component .x, .y or .z");
        // `%ntid.z` takes ntid_x and adds 2, which is ntid_z.
        op.special = static_cast<SpecialRegister>(static_cast<int>(s.first) + axis);
      }
      return op;
    }
    for (std::string_view prefix : kUnsupportedSpecialPrefixes) {
      if (!starts_with(name, prefix)) continue;
      // Consumes a component if there is one, so the parser finds the comma or semicolon next and
      // the statement can be read to its end. The immediate is just a filler, as the reason in
      // why_ keeps the decoder from running.
      if (in_.raw() == '.') in_.directive();
      if (why_.empty()) why_ = "special register " + quoted(name) + " is not supported";
      op.kind = Operand::Kind::imm;
      return op;
    }
    syntax_error(line, "unknown register " + quoted(name));
  }
  if (name == "WARP_SZ") {
    op.kind = Operand::Kind::imm;
    op.imm = kWarpSize;
    return op;
  }
  if (auto it = module_names_.find(name); it != module_names_.end()) {
    op.kind = Operand::Kind::symbol;
    op.symbol = module_symbol_in(f, it->second);
    return op;
  }
  // A branch target, resolved when its scope closes.
  op.kind = Operand::Kind::label;
  // The body's current size is the index this instruction will get when statement() appends it. A
  // misspelt variable name ends up here too, which is why the final error says "label or symbol".
  uses_.push_back({name, static_cast<uint32_t>(f.body.size()), static_cast<uint32_t>(index), line});
  return op;
}

// `[reg]`, `[reg+imm]`, `[reg+-imm]`, `[reg-imm]`, `[symbol+imm]`, `[imm]`.
Operand Parser::address_operand(Function& f) {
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
    if (const Binding* b = lookup(name, &value)) {
      op.has_reg = b->kind != Binding::Kind::symbol;
      op.has_symbol = !op.has_reg;
      (op.has_reg ? op.reg : op.symbol) = value;
      op.reg_bits = b->bits;
    } else if (auto it = module_names_.find(name); it != module_names_.end()) {
      op.has_symbol = true;
      op.symbol = module_symbol_in(f, it->second);
    } else {
      syntax_error(line, (name[0] == '%' ? "unknown register " : "unknown symbol ") + quoted(name));
    }
    const bool plus = in_.accept('+');
    // `+` is consumed but `-` is not, so literal() sees the sign: `[%rd1+-8]` and `[%rd1-8]` both
    // give an offset of -8. Without either sign the offset stays 0.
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
Operand Parser::vector_operand() {
  const uint32_t line = in_.line();
  in_.expect('{');
  Operand op;
  op.kind = Operand::Kind::vec;
  do {
    if (op.vec_len == std::size(op.vec_regs)) syntax_error(line, "a vector has at most 8 elements");
    const std::string_view name = in_.expect_name("a register");
    uint8_t bits = 0;
    op.vec_regs[op.vec_len++] = name == "_" ? kSinkRegister : register_slot(name, line, &bits);
    // Takes the width of the first element that is a real register. A leading `_` leaves `bits` at
    // 0, so the next element is tried; with nothing but `_` the width remains 0.
    if (op.reg_bits == 0) op.reg_bits = bits;
  } while (in_.accept(','));
  in_.expect('}');
  return op;
}

// For places where only a register will do. A parameter or variable of that name is refused just
// like an unknown name, and `bits` may be null when the width is of no interest.
RegisterSlot Parser::register_slot(std::string_view name, uint32_t line, uint8_t* bits) {
  uint32_t value = 0;
  const Binding* b = lookup(name, &value);
  if (b == nullptr || b->kind == Binding::Kind::symbol) syntax_error(line, "unknown register " + quoted(name));
  if (bits != nullptr) *bits = b->bits;
  return value;
}

// The innermost binding of `name`; `*value` is its register slot or symbol index.
const Binding* Parser::lookup(std::string_view name, uint32_t* value) const {
  // Splits trailing digits off: `%r7` becomes the prefix `%r` and the index 7. If the range
  // `%r<10>` starts at slot 4, the result is slot 11; `%r10` is outside it and the search goes on
  // outwards.
  size_t digits = name.size();
  while (digits > 0 && is_digit(name[digits - 1])) --digits;
  const std::string_view prefix = name.substr(0, digits);
  const size_t length = name.size() - digits;
  // %r0 .. %r<N-1>: no leading zeros, so %r01 is a name of its own.
  const bool indexed = length > 0 && length <= 9 && (length == 1 || name[digits] != '0');
  uint32_t index = 0;
  if (indexed) {
    for (size_t i = digits; i < name.size(); ++i) index = index * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  // Runs backwards because inner scopes append their bindings last, which makes the innermost
  // match win. The returned pointer goes into bindings_, so use it before another name is added.
  for (size_t i = bindings_.size(); i-- > 0;) {
    const Binding& b = bindings_[i];
    if (b.kind == Binding::Kind::range) {
      if (indexed && index < b.count && b.name == prefix) {
        *value = b.first + index;
        return &b;
      }
    } else if (b.name == name) {
      *value = b.first;
      return &b;
    }
  }
  return nullptr;
}

uint32_t Parser::module_symbol_in(Function& f, uint32_t module_index) {
  // A reference into the table, so assigning it below also remembers the index for the next
  // mention. The table does not change size while a body is read.
  int32_t& index = module_symbol_index_[module_index];
  if (index >= 0) return static_cast<uint32_t>(index);
  const ModuleSymbol& s = module_symbols_[module_index];
  index = static_cast<int32_t>(f.symbols.size());
  f.symbols.push_back({std::string(s.name), s.space, s.address, s.size});
  if (s.kind == ModuleSymbol::Kind::shared || s.kind == ModuleSymbol::Kind::dynamic_shared) {
    // From here on the variable counts towards this function's shared memory. Variables the
    // function does not mention take up no room in it.
    shared_.push_back({static_cast<uint32_t>(index), s.align, s.order, s.kind == ModuleSymbol::Kind::dynamic_shared});
  }
  return static_cast<uint32_t>(index);
}

// Resolves the branch targets used in the closing scope by the labels it defines; the rest
// are looked up in the enclosing scopes, and any left when the function closes are unknown.
void Parser::close_scope(Function& f) {
  const Scope scope = scopes_.back();
  scopes_.pop_back();
  // Compacts in place: unresolved uses are moved down over resolved ones. `kept` never passes `u`,
  // so no unread entry is overwritten.
  size_t kept = scope.uses;
  for (size_t u = scope.uses; u < uses_.size(); ++u) {
    const LabelUse& use = uses_[u];
    // Nested scopes have already removed their own labels, so what follows scope.labels was
    // defined directly in this scope. A branch therefore finds the nearest enclosing definition,
    // before or after it.
    auto label = std::find_if(labels_.begin() + static_cast<std::ptrdiff_t>(scope.labels), labels_.end(),
                              [&](const LabelDefinition& l) { return l.name == use.name; });
    if (label != labels_.end()) {
      f.body[use.instruction].operands[use.operand].target = label->target;
    } else {
      uses_[kept++] = use;
    }
  }
  uses_.resize(kept);
  labels_.resize(scope.labels);
  bindings_.resize(scope.bindings);
  if (scopes_.empty() && !uses_.empty()) {
    syntax_error(uses_.front().line, "unknown label or symbol " + quoted(uses_.front().name));
  }
}

// Static shared memory: the function's shared variables at their alignment, in the order they
// were declared; dynamic shared memory (`.extern .shared x[]`) starts after them.
void Parser::layout_shared(Function& f) {
  // Entries were added as they were first used, which may differ from the order of declaration.
  std::sort(shared_.begin(), shared_.end(), [](const SharedUse& a, const SharedUse& b) { return a.order < b.order; });
  uint64_t end = 0;
  uint32_t dynamic_align = 0;
  for (const SharedUse& use : shared_) {
    if (use.dynamic) {
      dynamic_align = std::max(dynamic_align, use.align);
      continue;
    }
    Symbol& s = f.symbols[use.symbol];
    // With 5 bytes at alignment 4 and then 8 bytes at alignment 8, the first starts at 0, the
    // second at 8, and the static part ends at 16.
    s.address = align_up(end, use.align);
    end = s.address + s.size;
  }
  if (end > std::numeric_limits<uint32_t>::max()) syntax_error(in_.line(), "shared variables too large");
  f.static_shared_bytes = static_cast<uint32_t>(end);
  // The strictest alignment among the dynamic variables in use replaces the default; without such
  // a variable the default of module.h stands.
  if (dynamic_align != 0) f.dynamic_shared_align = dynamic_align;
  for (const SharedUse& use : shared_) {
    // Needs the final end of the static part and the final alignment, hence a second loop. Dynamic
    // variables used by one function all receive this same address.
    if (use.dynamic) f.symbols[use.symbol].address = align_up(end, f.dynamic_shared_align);
  }
}

}  // namespace

std::unique_ptr<Module> parse_module(std::string_view text, std::string* error,
                                     const VariableResolver& resolve_variable) {
  // An image taken from a fat binary may carry the terminating zeros of its section.
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // Only SyntaxError is turned into a null result; other exceptions, such as a failed allocation,
  // pass through to the caller.
  try {
    Parser parser(text, resolve_variable);
    return parser.run();
  } catch (const SyntaxError& e) {
    if (error != nullptr) *error = "line " + std::to_string(e.line) + ": " + e.message;
    return nullptr;
  }
}

}  // namespace emucuda::ptx
