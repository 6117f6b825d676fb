#include "ptx/types.h"

#include <iterator>

namespace emucuda::ptx {
namespace {

struct TypeInfo {
  std::string_view name;
  uint32_t bits;
  bool is_signed;
  bool is_float;
};

// Indexed by ScalarType, in the enum's order.
constexpr TypeInfo kTypes[] = {
    {"none", 0, false, false},   {"pred", 1, false, false},  {"b8", 8, false, false},
    {"b16", 16, false, false},   {"b32", 32, false, false},  {"b64", 64, false, false},
    {"b128", 128, false, false}, {"u8", 8, false, false},    {"u16", 16, false, false},
    {"u32", 32, false, false},   {"u64", 64, false, false},  {"s8", 8, true, false},
    {"s16", 16, true, false},    {"s32", 32, true, false},   {"s64", 64, true, false},
    {"f16", 16, false, true},    {"f16x2", 32, false, true}, {"bf16", 16, false, true},
    {"bf16x2", 32, false, true}, {"tf32", 32, false, true},  {"f32", 32, false, true},
    {"f64", 64, false, true},
};
static_assert(std::size(kTypes) == static_cast<size_t>(ScalarType::f64) + 1, "one entry per scalar type");

// Indexed by StateSpace, in the enum's order.
constexpr std::string_view kSpaces[] = {"generic", "reg", "sreg", "const", "global", "local", "param", "shared"};
static_assert(std::size(kSpaces) == static_cast<size_t>(StateSpace::shared) + 1, "one name per state space");

const TypeInfo& info(ScalarType type) { return kTypes[static_cast<size_t>(type)]; }

}  // namespace

ScalarType scalar_type(std::string_view token) {
  for (size_t i = 1; i < std::size(kTypes); ++i) {
    if (kTypes[i].name == token) return static_cast<ScalarType>(i);
  }
  return ScalarType::none;
}

bool state_space(std::string_view token, StateSpace* space) {
  // PTX ISA 5.1: `.shared::cta` is the CTA's window, `.param::entry` / `.param::func` the
  // kernel's and a function's parameters. `.shared::cluster` addresses other CTAs: not a window
  // the emulated device has, so it names none.
  if (token == "shared::cta") token = "shared";
  if (token == "param::entry" || token == "param::func") token = "param";
  if (token == "generic") return false;
  for (size_t i = 0; i < std::size(kSpaces); ++i) {
    if (kSpaces[i] == token) {
      *space = static_cast<StateSpace>(i);
      return true;
    }
  }
  return false;
}

uint32_t bit_width(ScalarType type) { return info(type).bits; }
bool is_signed(ScalarType type) { return info(type).is_signed; }
bool is_float(ScalarType type) { return info(type).is_float; }
std::string_view type_name(ScalarType type) { return info(type).name; }
std::string_view space_name(StateSpace space) { return kSpaces[static_cast<size_t>(space)]; }

}  // namespace emucuda::ptx
