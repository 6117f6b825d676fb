/*
 * Turns the module's text into numbers and skips the parts that hold no tokens. The text need not
 * end in a zero byte, so the loops compare with end_ before they read a character, and those that
 * can cross a newline keep line_ in step. A failure throws a SyntaxError that carries the line
 * where the literal, comment or block began, not the line where the scan stopped.
 */
#include "ptx/parse/cursor.h"

#include <cstdlib>
#include <utility>

namespace emucuda::ptx::parse {
namespace {

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void syntax_error(uint32_t line, std::string message) { throw SyntaxError{line, std::move(message)}; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

void Cursor::skip_comment() {
  // Only skip() calls this, after checking that a second character exists, so p_[1] lies inside
  // the text.
  if (p_[1] == '/') {
    while (p_ != end_ && *p_ != '\n') ++p_;
    // The newline stays unread so that skip() counts it.
    return;
  }
  const uint32_t start = line_;
  p_ += 2;
  while (p_ != end_ && !(*p_ == '*' && p_ + 1 != end_ && p_[1] == '/')) line_ += *p_++ == '\n';
  if (p_ == end_) syntax_error(start, "unterminated comment");
  p_ += 2;
}

std::string Cursor::found() {
  if (done()) return ", found the end of the text";
  const char* q = p_;
  while (q != end_ && !is_space(*q) && q - p_ < 24) ++q;
  return ", found " + quoted(std::string_view(p_, static_cast<size_t>(q - p_)));
}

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
  auto next = [&](const char* q) { return q != end_ ? *q : '\0'; };
  const char second = p_ + 1 != end_ ? p_[1] : '\0';
  // The digit count must match exactly. 0f3F800000 is a float, while 0f3F80 fails this test, is
  // read as the integer 0 and is then rejected for the `f` that follows it.
  if (next(p_) == '0' && (second == 'f' || second == 'F' || second == 'd' || second == 'D') &&
      hex_run(p_ + 2) - (p_ + 2) == (second == 'f' || second == 'F' ? 8 : 16)) {
    // 0fXXXXXXXX / 0dXXXXXXXXXXXXXXXX: the IEEE bits, exactly.
    const bool single = second == 'f' || second == 'F';
    const char* q = p_ + 2;
    for (; q != end_ && hex_digit(*q) >= 0; ++q) l.bits = l.bits << 4 | static_cast<uint64_t>(hex_digit(*q));
    l.kind = single ? Literal::Kind::f32_bits : Literal::Kind::f64_bits;
    // Flips the IEEE sign bit, so -0f3F800000 (minus 1.0) gives the bits BF800000.
    if (negative) l.bits ^= single ? uint64_t{1} << 31 : uint64_t{1} << 63;
    p_ = q;
  } else if (next(p_) == '0' && (second == 'x' || second == 'X')) {
    const char* q = p_ + 2;
    if (hex_digit(next(q)) < 0) syntax_error(at, "malformed hexadecimal literal");
    for (; q != end_ && hex_digit(*q) >= 0; ++q) {
      // Once the top four bits are in use, another digit would shift them out. Leading zeros do
      // not count towards the limit of 16 digits.
      if (l.bits >> 60) syntax_error(at, "integer literal out of range");
      l.bits = l.bits << 4 | static_cast<uint64_t>(hex_digit(*q));
    }
    p_ = q;
  } else if (next(p_) == '0' && (second == 'b' || second == 'B')) {
    const char* q = p_ + 2;
    if (next(q) != '0' && next(q) != '1') syntax_error(at, "malformed binary literal");
    for (; q != end_ && (*q == '0' || *q == '1'); ++q) {
      if (l.bits >> 63) syntax_error(at, "integer literal out of range");
      l.bits = l.bits << 1 | static_cast<uint64_t>(*q - '0');
    }
    p_ = q;
  } else if (is_digit(next(p_))) {
    const char* q = p_;
    while (q != end_ && is_digit(*q)) ++q;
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
      const bool octal = *p_ == '0' && q - p_ > 1;
      const uint64_t base = octal ? 8 : 10;
      // 017 goes 0, 1, 1 * 8 + 7 = 15, and 08 fails because 8 is no octal digit. The builtins
      // catch values above 2^64 - 1.
      for (const char* d = p_; d != q; ++d) {
        const uint64_t digit = static_cast<uint64_t>(*d - '0');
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
    if (next(p_) == 'U') ++p_;
    // Two's complement in 64 bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
    if (negative) l.bits = ~l.bits + 1;
  }
  // A number must not run into a name or another dot, so 12ab and 1.5.2 are errors instead of two
  // tokens each.
  if (is_identifier_char(next(p_)) || next(p_) == '.') {
    const char* q = p_;
    while (q != end_ && (is_identifier_char(*q) || *q == '.')) ++q;
    syntax_error(at, "malformed number " + quoted(std::string_view(start, static_cast<size_t>(q - start))));
  }
  return l;
}

uint64_t Cursor::unsigned_integer(const char* what) {
  const uint32_t at = line();
  // Checking for a digit first refuses a minus sign, which literal() would accept and wrap to a
  // huge unsigned value.
  if (!is_digit(peek())) syntax_error(at, std::string("expected ") + what + found());
  const Literal l = literal();
  if (l.kind != Literal::Kind::integer) syntax_error(at, std::string("expected ") + what);
  return l.bits;
}

const char* Cursor::skip_past(char c) {
  const uint32_t start = line_;
  while (p_ != end_ && *p_ != c) line_ += *p_++ == '\n';
  if (p_ == end_) syntax_error(start, std::string("missing '") + c + "'");
  return p_++;
}

void Cursor::skip_block() {
  const uint32_t start = line_;
  // The depth starts at 1 for the brace the caller has consumed. For `a { b } }` it goes 1, 2, 1,
  // 0, and the last ++p_ leaves the cursor after the closing brace.
  for (int depth = 1; depth > 0; ++p_) {
    if (p_ == end_) syntax_error(start, "missing '}'");
    depth += *p_ == '{' ? 1 : *p_ == '}' ? -1 : 0;
    line_ += *p_ == '\n';
  }
}

}  // namespace emucuda::ptx::parse
