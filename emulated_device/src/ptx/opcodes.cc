#include "ptx/opcodes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace emucuda::ptx {
namespace {

using OpcodeIndex = std::unordered_map<std::string_view, const OpcodeEntry*>;

// Every family's table in one index, built once, on first use: not at static initialisation,
// since a family's table may itself be initialised then. A base name listed by two families
// would make one of them unreachable, so it stops the program at once.
const OpcodeIndex& opcode_index() {
  static const OpcodeIndex index = [] {
    const OpcodeTable tables[] = {integer_opcodes(), bitwise_opcodes(), float16_opcodes(),
                                  float32_opcodes(), convert_opcodes(), memory_opcodes(),
                                  warp_opcodes(),    mma_opcodes(),     control_opcodes()};
    OpcodeIndex built;
    for (const OpcodeTable& table : tables) {
      for (size_t i = 0; i < table.size; ++i) {
        const OpcodeEntry& entry = table.entries[i];
        if (!built.emplace(entry.name, &entry).second) {
          std::fprintf(stderr, "emucuda: PTX opcode '%.*s' is listed by two instruction families\n",
                       static_cast<int>(entry.name.size()), entry.name.data());
          std::abort();
        }
      }
    }
    return built;
  }();
  return index;
}

}  // namespace

const OpcodeEntry* find_opcode(std::string_view name) {
  const OpcodeIndex& index = opcode_index();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::vector<std::string_view> implemented_opcodes() {
  std::vector<std::string_view> names;
  for (const auto& [name, entry] : opcode_index()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool decode_instruction(Instruction& in, std::string* why) {
  // Reused between calls: decoding a large module makes no allocation per instruction here.
  thread_local Tokens tokens;
  tokens.clear();
  const std::string_view opcode = in.opcode;
  for (size_t begin = 0;;) {
    const size_t dot = opcode.find('.', begin);
    tokens.push_back(opcode.substr(begin, dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  const OpcodeEntry* entry = find_opcode(tokens[0]);
  if (entry == nullptr) {
    *why = "no family implements '" + std::string(tokens[0]) + "'";
    return false;
  }
  if (!entry->decode(tokens, in, why)) return false;
  if (in.handler == nullptr) {
    *why = "the decoder of '" + std::string(tokens[0]) + "' chose no handler";
    return false;
  }
  return true;
}

}  // namespace emucuda::ptx
