// Lists every instruction form in the PTX of built objects and fails if the executor cannot
// run one: reads the fat binaries and the embedded 7.0 stand-in PTX of ELF files (objects,
// libraries, executables) or PTX text files, parses every PTX image, prints each distinct form
// with its count, then every function that did not decode and every image that could not be
// read.
//
// Usage: ptx_forms FILE...   (exit 0: everything decodes; 1: something does not; 2: usage)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fatbin.h"
#include "ptx/module.h"

namespace {

using emucuda::detail::FatbinImage;
using emucuda::detail::ImageKind;
using emucuda::ptx::Instruction;
using emucuda::ptx::Operand;

struct Findings {
  std::map<std::string, uint64_t> forms;
  std::vector<std::string> failures;
  uint64_t images = 0;
  uint64_t functions = 0;
};

template <typename T>
T field(std::string_view bytes, size_t offset) {
  T value{};
  if (offset <= bytes.size() && sizeof value <= bytes.size() - offset) {
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  }
  return value;
}

// The contents of the ELF64 section `name`, or empty.
std::string_view elf_section(std::string_view elf, std::string_view name) {
  uint64_t const section_headers = field<uint64_t>(elf, 0x28);
  uint16_t const entry_size = field<uint16_t>(elf, 0x3a);
  uint16_t const count = field<uint16_t>(elf, 0x3c);
  uint16_t const names_index = field<uint16_t>(elf, 0x3e);
  auto header = [&](uint32_t index) { return section_headers + uint64_t{index} * entry_size; };
  uint64_t const names = field<uint64_t>(elf, header(names_index) + 0x18);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t const offset = field<uint64_t>(elf, header(i) + 0x18);
    uint64_t const size = field<uint64_t>(elf, header(i) + 0x20);
    uint64_t const name_at = names + field<uint32_t>(elf, header(i));
    bool const named = name_at < elf.size() && elf.substr(name_at, name.size()) == name &&
                       field<char>(elf, name_at + name.size()) == '\0';
    if (named && offset <= elf.size() && size <= elf.size() - offset) {
      return elf.substr(offset, size);
    }
  }
  return {};
}

// The form of an instruction: its opcode and the kinds of its operands, no register numbers.
std::string form_of(const Instruction& in) {
  std::string form = in.opcode;
  for (int i = 0; i < in.operand_count; ++i) {
    const Operand& op = in.op(i);
    form += i == 0 ? " " : ", ";
    switch (op.kind) {
      case Operand::Kind::reg: form += op.negated ? "!%r" : "%r"; break;
      case Operand::Kind::imm: form += "imm"; break;
      case Operand::Kind::special: form += "%sreg"; break;
      case Operand::Kind::symbol: form += "symbol"; break;
      case Operand::Kind::vec: form += "{" + std::to_string(op.vec_len) + " x %r}"; break;
      case Operand::Kind::addr:
        form += op.has_symbol ? "[symbol" : op.has_reg ? "[%r" : "[";
        form += op.offset != 0 ? "+imm]" : "]";
        break;
      case Operand::Kind::label: form += "label"; break;
      case Operand::Kind::none: form += "?"; break;
    }
  }
  return form;
}

void check_ptx(std::string_view text, const std::string& where, Findings* findings) {
  ++findings->images;
  std::string error;
  std::unique_ptr<emucuda::ptx::Module> module = emucuda::ptx::parse_module(text, &error);
  if (module == nullptr) {
    findings->failures.push_back(where + ": does not parse: " + error);
    return;
  }
  for (const auto& [name, function] : module->functions) {
    ++findings->functions;
    for (const Instruction& in : function->body) {
      ++findings->forms[form_of(in)];
    }
    if (!function->decode_error.empty()) {
      findings->failures.push_back(where + " " + name + ": " + function->decode_error);
    }
  }
}

// Every fat binary of the section, laid end to end with padding between them.
void check_fatbins(std::string_view section, const std::string& file, Findings* findings) {
  constexpr uint32_t kFatbinMagic = 0xba55ed50u;
  for (size_t offset = 0; offset + sizeof(uint32_t) <= section.size();) {
    if (field<uint32_t>(section, offset) != kFatbinMagic) {
      offset += sizeof(uint32_t);
      continue;
    }
    std::vector<FatbinImage> images;
    size_t size = 0;
    std::string error;
    if (!emucuda::detail::read_fatbin(section.substr(offset), &images, &size, &error)) {
      findings->failures.push_back(file + ": fat binary at " + std::to_string(offset) + ": " + error);
      return;
    }
    for (const FatbinImage& image : images) {
      std::string const where = file + " (compute_" + std::to_string(image.arch) + ")";
      if (image.kind != ImageKind::ptx) {
        findings->failures.push_back(where + ": machine code, which the emulated device cannot run");
      } else if (image.compressed) {
        findings->failures.push_back(where + ": compressed PTX (build with nvcc --no-compress)");
      } else {
        check_ptx(image.payload, where, findings);
      }
    }
    offset += size;
  }
}

// The stand-in texts the build embeds, NUL-terminated one after another (cmake/KzSm70Standin.cmake).
void check_standins(std::string_view section, const std::string& file, Findings* findings) {
  for (size_t offset = 0; offset < section.size();) {
    size_t const end = std::min(section.find('\0', offset), section.size());
    if (end > offset) {
      check_ptx(section.substr(offset, end - offset), file + " (sm_70 stand-in)", findings);
    }
    offset = end + 1;
  }
}

bool check_file(const std::string& file, Findings* findings) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ptx_forms: cannot read %s\n", file.c_str());
    return false;
  }
  std::stringstream contents;
  contents << in.rdbuf();
  std::string const bytes = contents.str();
  if (bytes.compare(0, 4, "\x7f" "ELF") != 0) {
    check_ptx(bytes, file, findings);
    return true;
  }
  std::string_view const fatbins = elf_section(bytes, ".nv_fatbin");
  std::string_view const standins = elf_section(bytes, ".emucuda_standin");
  if (fatbins.empty() && standins.empty()) {
    // A file given to the check is expected to carry device code.
    findings->failures.push_back(file + ": no device code (no readable .nv_fatbin or .emucuda_standin section)");
  }
  check_fatbins(fatbins, file, findings);
  check_standins(standins, file, findings);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ptx_forms FILE...\n");
    return 2;
  }
  Findings findings;
  for (int i = 1; i < argc; ++i) {
    if (!check_file(argv[i], &findings)) {
      return 2;
    }
  }
  uint64_t instructions = 0;
  for (const auto& [form, count] : findings.forms) {
    std::printf("%10llu  %s\n", static_cast<unsigned long long>(count), form.c_str());
    instructions += count;
  }
  std::printf("%zu forms, %llu instructions in %llu functions of %llu PTX images\n", findings.forms.size(),
              static_cast<unsigned long long>(instructions), static_cast<unsigned long long>(findings.functions),
              static_cast<unsigned long long>(findings.images));
  for (const std::string& failure : findings.failures) {
    std::printf("not supported: %s\n", failure.c_str());
  }
  return findings.failures.empty() ? 0 : 1;
}
