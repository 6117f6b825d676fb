// What the residual tests share: aligned stand-ins for device operands and what a launched
// kernel is.
#pragma once

#include <cstdlib>
#include <regex>
#include <string>

#include "cutlass/numeric_types.h"

namespace kalzen {
namespace testing_residual {

using half = cutlass::half_t;

/// With execution off no kernel reads or writes these; the checks see their alignment.
struct Operands {
  alignas(256) half a[64];
  alignas(256) unsigned char b[64];
  alignas(256) half scales[64];
  alignas(256) half bias[64];
  alignas(256) half residual[64];
  alignas(256) half c[64];
};

inline Operands& operands() {
  static Operands* storage = new Operands();
  return *storage;
}

/// What a launched residual kernel is, read from its mangled name (nvcc's names of these
/// kernels are too deep for the demangler): the output operation's functors as
/// "<activation> <binary op> <unary op>", the thread-block tile rows, the architecture tag.
/// SiLu, multiplies and ReLu are named in full inside the output operation's arguments; the
/// Identity and plus they stand against may be back-references there.
struct KernelName {
  std::string functors;
  int tile_rows = 0;
  std::string arch;
};

inline KernelName read_kernel_name(const std::string& mangled) {
  static const std::regex tile("GemmShapeILi([0-9]+)ELi128ELi64EEE");
  static const std::regex arch("(Sm[0-9]+)EEEEEvNT_6ParamsE$");
  KernelName name;
  const size_t begin = mangled.find("LinearCombinationResidualBlockI");
  const size_t end = mangled.find("6detail4NoOp", begin);
  if (begin != std::string::npos && end != std::string::npos) {
    const std::string op = mangled.substr(begin, end - begin);
    const auto has = [&op](const char* text) { return op.find(text) != std::string::npos; };
    name.functors = std::string(has("4SiLuE") ? "SiLu" : "Identity") + (has("10multipliesE") ? " multiplies" : " plus") +
                    (has("4ReLuE") ? " ReLu" : " Identity");
  }
  std::smatch match;
  if (std::regex_search(mangled, match, tile)) {
    name.tile_rows = std::stoi(match[1].str());
  }
  if (std::regex_search(mangled, match, arch)) {
    name.arch = match[1].str();
  }
  return name;
}

}  // namespace testing_residual
}  // namespace kalzen
