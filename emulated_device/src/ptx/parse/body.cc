/*
 * Turns the text of one PTX function body into decoded instructions, symbols and register slots on
 * a Function. The entry point loops over the input one item at a time, and the first character
 * decides whether it is a block, a directive or a statement. Names go through the shared scope
 * object, which hands out registers, symbols and label targets. Malformed text goes to
 * syntax_error, whereas an instruction that cannot be decoded only leaves a message on the
 * function, so parsing carries on.
 */
#include "ptx/parse/body.h"

#include <limits>
#include <utility>

#include "ptx/opcodes.h"
#include "ptx/parse/declarations.h"

namespace emucuda::ptx::parse {
namespace {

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

}  // namespace

// Needs `f.param_bytes` to be final, because call-sequence parameters are placed after it.
void BodyParser::read(Function& f, uint32_t line) {
  f.body.clear();
  f.decode_error.clear();
  f.local_bytes = 0;
  scope_.start_body();
  call_params_ = f.param_bytes;
  scope_.open();
  for (;;) {
    const char c = in_.peek();
    if (c == '\0') syntax_error(line, "the body of " + quoted(f.name) + " is not closed");
    if (c == '}') {
      in_.expect('}');
      scope_.close(f);
      // A nested block brings the depth back to something above 1, so only the brace that ends the
      // body itself stops the loop. The scope still open then is closed below.
      if (scope_.depth() == 1) break;
    } else if (c == '{') {
      in_.expect('{');
      scope_.open();
    } else if (c == '.') {
      directive(f, in_.directive());
    } else {
      statement(f);
    }
  }
  scope_.close(f);
  // Shared variables get their place only now, when every one of the body has been collected;
  // local and param variables had theirs at declaration.
  scope_.layout_shared(f, in_.line());
  f.register_count = scope_.register_count();
}

void BodyParser::directive(Function& f, std::string_view directive) {
  const uint32_t line = in_.line();
  if (directive == "reg") return register_declaration();
  if (directive == "local") return variable(f, StateSpace::local, false);
  if (directive == "shared") return variable(f, StateSpace::shared, false);
  if (directive == "param") return variable(f, StateSpace::param, false);
  if (directive == "extern") {
    if (in_.directive() != "shared") syntax_error(line, "only .extern .shared is supported in a function");
    return variable(f, StateSpace::shared, true);
  }
  // These run to a semicolon, while .loc and .file below end with their line.
  if (directive == "pragma" || directive == "callprototype") {
    in_.skip_past(';');
    return;
  }
  if (directive == "loc" || directive == "file") return in_.skip_line();
  syntax_error(line, "unknown directive " + quoted("." + std::string(directive)));
}

// `.reg .type name, name<N>, ...;`: each declaration gets slots of its own.
void BodyParser::register_declaration() {
  const uint32_t line = in_.line();
  const std::string_view type = in_.directive();
  if (type == "v2" || type == "v4" || type == "v8") syntax_error(line, "vector registers are not supported");
  const ScalarType scalar = scalar_type(type);
  if (scalar == ScalarType::none) syntax_error(line, "expected a register type" + in_.found());
  const uint8_t bits = static_cast<uint8_t>(bit_width(scalar));
  do {
    const std::string_view name = in_.expect_name("a register name");
    if (in_.accept('<')) {
      scope_.add_registers(name, bits, in_.unsigned_integer("a register count"), line);
      in_.expect('>');
    } else {
      scope_.add_register(name, bits, line);
    }
  } while (in_.accept(','));
  in_.expect(';');
}

// `.local`, `.shared` and call-sequence `.param` variables of a function.
void BodyParser::variable(Function& f, StateSpace space, bool dynamic) {
  const Declared d = declared(in_, false);
  do {
    const auto [name, line, count, unsized] = declarator(in_, "a variable name");
    // Works both ways: an unsized variable needs .extern, and an .extern one must not give a size.
    if (unsized != dynamic) syntax_error(line, "only .extern .shared variables may have no size");
    if (in_.peek() == '=') syntax_error(line, "function-scope variables cannot be initialised");
    const uint64_t size = unsized ? 0 : count * d.element_bytes();
    if (space == StateSpace::local) {
      // With 6 bytes used, an 8-byte variable aligned to 4 lands at 8 and leaves local_bytes at
      // 16. Sibling blocks do not share space, since the total only grows.
      const uint64_t address = align_up(f.local_bytes, d.align);
      if (address + size > std::numeric_limits<uint32_t>::max()) syntax_error(line, "local variables too large");
      f.local_bytes = static_cast<uint32_t>(address + size);
      scope_.add_symbol(f, name, space, address, size);
    } else if (space == StateSpace::param) {
      // Starts from the function's own parameter bytes: after 20 of them, an 8-byte variable
      // aligned to 8 sits at 24 and the next free byte is 32.
      call_params_ = align_up(call_params_, d.align);
      scope_.add_symbol(f, name, space, call_params_, size);
      call_params_ += size;
    } else {
      scope_.add_shared(f, name, size, d.align, dynamic);
    }
  } while (in_.accept(','));
  in_.expect(';');
}

// A label, or an instruction: guard, opcode and operands, decoded by its family.
void BodyParser::statement(Function& f) {
  const uint32_t line = in_.line();
  const char* begin = in_.position();
  Instruction in;
  in.line = line;
  if (in_.accept('@')) {
    in.guard_negated = in_.accept('!');
    in.guard = static_cast<int32_t>(scope_.register_slot(in_.expect_name("a guard predicate"), line));
  }
  const std::string_view word = in_.word();
  // A guarded word, or one with a dot or "::", is an opcode, so a colon after it is not consumed
  // here.
  const bool may_be_label = in.guard < 0 && !word.empty() && !is_digit(word[0]) &&
                            word.find('.') == std::string_view::npos && word.find("::") == std::string_view::npos;
  if (may_be_label && in_.accept(':')) {
    // A label such as `$L__BB0_3:`.
    scope_.define_label(word, static_cast<int32_t>(f.body.size()), line);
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
  operands_.read(f, in);
  // Steps back over the last character read, so the quoted text stops before it.
  const char* end = in_.position() - 1;
  std::string why = operands_.why();
  // An operand failure is reported first and skips decoding; a decoder that refuses without a
  // reason still yields a non-empty message.
  if (why.empty() && !decode_instruction(in, &why) && why.empty()) why = "not implemented";
  if (!why.empty()) record_decode_error(f, line, begin, end, why);
  // Pushed even when decoding failed; the recorded error is what keeps the function from
  // launching.
  f.body.push_back(std::move(in));
}

void BodyParser::record_decode_error(Function& f, uint32_t line, const char* begin, const char* end,
                                     const std::string& why) {
  // The first failure wins; later ones in the same body are dropped.
  if (!f.decode_error.empty()) return;
  f.decode_error = "line " + std::to_string(line) + ": " +
                   collapse_blanks(std::string_view(begin, static_cast<size_t>(end - begin))) + ": " + why;
}

}  // namespace emucuda::ptx::parse
