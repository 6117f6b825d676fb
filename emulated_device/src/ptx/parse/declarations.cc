/*
 * Reads a declaration in two steps that share the cursor: declared() takes the dotted modifiers
 * and the type, then declarator() takes the name and its dimensions. The modifiers may come in any
 * order, and the first token without a dot ends them.
 */
#include "ptx/parse/declarations.h"

#include <string>

namespace emucuda::ptx::parse {

Declared declared(Cursor& in, bool allow_ptr) {
  Declared d;
  bool after_ptr = false;
  while (in.peek() == '.') {
    const uint32_t line = in.line();
    const std::string_view m = in.directive();
    if (m == "align") {
      const uint64_t a = in.unsigned_integer("an alignment");
      // a & (a - 1) is zero just for powers of two: 8 & 7 is 0, but 12 & 11 is 8.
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
      in.expect('(');
      in.skip_past(')');
    } else if (const ScalarType t = scalar_type(m); t != ScalarType::none && d.type == ScalarType::none) {
      d.type = t;
    } else {
      syntax_error(line, "unexpected " + quoted("." + std::string(m)) + " in a declaration");
    }
  }
  if (d.type == ScalarType::none) syntax_error(in.line(), "expected a type" + in.found());
  // This waits for the end of the loop because the default needs both type and vector length: `.v4
  // .f32` gives 4 * 4 = 16.
  if (d.align == 0) d.align = d.element_bytes();
  return d;
}

Declarator declarator(Cursor& in, const char* what) {
  const uint32_t line = in.line();
  Declarator d{in.expect_name(what), line, 1, false};
  uint64_t& count = d.count;
  bool first = true;
  while (in.peek() == '[') {
    in.expect('[');
    if (first && in.accept(']')) {
      // The count stays 1 here and later dimensions still multiply it, so `x[][4]` is unsized with
      // count 4, while `x[2][3]` has count 6.
      d.unsized = true;
    } else {
      const uint64_t n = in.unsigned_integer("an array size");
      if (n > (uint64_t{1} << 40) || __builtin_mul_overflow(count, n, &count)) {
        syntax_error(in.line(), "array too large");
      }
      in.expect(']');
    }
    first = false;
  }
  return d;
}

}  // namespace emucuda::ptx::parse
