// What variable and parameter declarations share in both scopes: the leading modifiers and
// type, and the declared name with its array size.
#pragma once

#include <cstdint>
#include <string_view>

#include "ptx/parse/cursor.h"
#include "ptx/types.h"

namespace emucuda::ptx::parse {

inline uint64_t align_up(uint64_t value, uint64_t align) {
  return align <= 1 ? value : (value + align - 1) / align * align;
}

// The leading part of a variable or parameter declaration: `.align N`, `.vN`, the type.
struct Declared {
  uint32_t align = 0;
  uint32_t vec = 1;
  ScalarType type = ScalarType::none;
  uint32_t element_bytes() const { return (type == ScalarType::pred ? 1 : bit_width(type) / 8) * vec; }
};

// A declared name with its array size: `name`, `name[N][M]`, `name[]` (size from elsewhere).
struct Declarator {
  std::string_view name;
  uint32_t line;
  uint64_t count;
  bool unsized;
};

// `[.align N] [.vN] .type`; for a parameter (`allow_ptr`) also `.ptr [.space] [.align N]`.
Declared declared(Cursor& in, bool allow_ptr);

// `name[N][M]...`; `[]` (first dimension only) leaves the size to the initializer.
Declarator declarator(Cursor& in, const char* what);

}  // namespace emucuda::ptx::parse
