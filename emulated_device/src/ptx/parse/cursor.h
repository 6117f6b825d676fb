// The parser's lexer: a cursor over the module's text that skips blanks and comments, counts
// lines and reads PTX's tokens (names, opcodes, directives, literals) as views of the text.
// Every error it or the parser raises is a SyntaxError naming the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace emucuda::ptx::parse {

struct SyntaxError {
  uint32_t line;
  std::string message;
};

[[noreturn]] void syntax_error(uint32_t line, std::string message);

std::string quoted(std::string_view text);

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters of PTX identifiers (PTX ISA 4.4), `%` included so register names read as one.
inline bool is_identifier_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$' || c == '%'; }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A literal as written (PTX ISA 4.5): integers in any base, exact 0f/0d floats, decimal floats.
struct Literal {
  enum class Kind : uint8_t { integer, f32_bits, f64_bits, decimal };
  Kind kind = Kind::integer;
  uint64_t bits = 0;
  double value = 0;  // decimal
};

class Cursor {
 public:
  explicit Cursor(std::string_view text, uint32_t line = 1)
      : p_(text.data()), end_(text.data() + text.size()), line_(line) {}

  // Skips blanks and comments, counting lines.
  void skip() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (is_space(c)) {
        ++p_;
      } else if (c == '/' && p_ + 1 != end_ && (p_[1] == '/' || p_[1] == '*')) {
        skip_comment();
      } else {
        return;
      }
    }
  }

  bool done() {
    skip();
    return p_ == end_;
  }
  char peek() {
    skip();
    return p_ == end_ ? '\0' : *p_;
  }
  // The next character itself, blanks included.
  char raw() const { return p_ == end_ ? '\0' : *p_; }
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
    skip();
    return line_;
  }
  const char* position() const { return p_; }

  // ", found 'xyz'" for a message about the next token.
  std::string found();

  // An identifier: [A-Za-z0-9_$%]+; empty if the next character starts none.
  std::string_view name() {
    skip();
    const char* start = p_;
    while (p_ != end_ && is_identifier_char(*p_)) ++p_;
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }
  std::string_view expect_name(const char* what) {
    const std::string_view n = name();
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
    while (p_ != end_ && (is_identifier_char(*p_) || (*p_ == ':' && p_ + 1 != end_ && p_[1] == ':'))) {
      p_ += *p_ == ':' ? 2 : 1;
    }
    return std::string_view(start, static_cast<size_t>(p_ - start));
  }

  Literal literal();
  uint64_t unsigned_integer(const char* what);

  // Moves past the next `c`, counting lines; returns where `c` was.
  const char* skip_past(char c);
  void skip_line() {
    while (p_ != end_ && *p_ != '\n') ++p_;
  }
  // After a `{`: moves past its matching `}`.
  void skip_block();

 private:
  // At `//` or `/*`: moves past the comment.
  void skip_comment();

  const char* p_;
  const char* end_;
  uint32_t line_;
};

}  // namespace emucuda::ptx::parse
