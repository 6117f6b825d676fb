// The decoded form of a PTX module: what the parser makes once and the executor runs.
// Nothing here is looked up by name while a kernel runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ptx/types.h"

namespace emucuda::ptx {

class Warp;
struct Instruction;

using LaneMask = uint32_t;
inline constexpr int kWarpSize = 32;
inline constexpr LaneMask kFullMask = 0xffffffffu;

// A register slot: index into the warp's register file (one 64-bit value per lane).
using RegisterSlot = uint32_t;
// A vector element written as `_`: its value is discarded.
inline constexpr RegisterSlot kSinkRegister = 0xffffffffu;

// PTX ISA 10 (special registers) as far as kernels read them.
enum class SpecialRegister : uint8_t {
  tid_x, tid_y, tid_z,
  ntid_x, ntid_y, ntid_z,
  ctaid_x, ctaid_y, ctaid_z,
  nctaid_x, nctaid_y, nctaid_z,
  laneid, warpid, nwarpid,
  lanemask_eq, lanemask_le, lanemask_lt, lanemask_ge, lanemask_gt,
  smid, nsmid, gridid,
  dynamic_smem_size, total_smem_size,
};

struct Operand {
  enum class Kind : uint8_t {
    none,
    reg,      // a register: `reg`
    imm,      // an immediate: `imm` holds the literal's bits (0f/0d floats as written, integers
              // as 64-bit two's complement)
    special,  // a special register: `special`
    symbol,   // a variable's or parameter's name used as a value: its address in its space
    vec,      // `{a, b, ...}`: `vec_regs[0..vec_len)`, kSinkRegister for `_`
    addr,     // `[base + offset]`: base is `reg`, or `symbol` if has_symbol, or none; + offset
    label,    // a branch target: `target` is the instruction index
  };
  Kind kind = Kind::none;
  bool negated = false;    // `!%p` as a predicate source
  bool has_symbol = false;  // addr: base is a symbol
  bool has_reg = false;     // addr: base is a register
  uint8_t vec_len = 0;
  // reg, vec, addr with a register base: the width in bits of the register's declared type
  // (1 for .pred); vector elements share one type.
  uint8_t reg_bits = 0;
  SpecialRegister special = SpecialRegister::tid_x;
  RegisterSlot reg = 0;
  uint32_t symbol = 0;  // index into Function::symbols
  int32_t target = -1;
  uint64_t imm = 0;
  int64_t offset = 0;
  RegisterSlot vec_regs[8] = {};
};

// Counter classes of executed thread-instructions.
enum class InstructionClass : uint8_t { memory, mma, conversion, integer, floating, control, kCount };

// Runs one instruction for the lanes of `mask` (guard already applied). The executor has set
// every lane's next instruction to the following one before the call; control handlers change it.
using Handler = void (*)(const Instruction& in, Warp& warp, LaneMask mask);

struct Instruction {
  Handler handler = nullptr;
  InstructionClass klass = InstructionClass::integer;
  // `@%p` / `@!%p`; guard < 0: none.
  int32_t guard = -1;
  bool guard_negated = false;
  // Warp-collective: runs only when every lane the instruction names has reached it.
  bool collective = false;
  // Family-specific decoded modifiers, filled by the family's decoder.
  ScalarType type[4] = {};  // the types the opcode names, in the order written
  StateSpace space = StateSpace::generic;
  uint8_t vec = 1;  // .v2 / .v4
  uint16_t mode = 0;
  uint32_t flags = 0;
  uint8_t operand_count = 0;
  Operand operands[8];
  uint32_t line = 0;     // line in the PTX text
  std::string opcode;    // as written, e.g. "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32"

  const Operand& op(int i) const { return operands[i]; }
};

// A named address: a kernel parameter, a module variable or a function-scope variable.
struct Symbol {
  std::string name;
  StateSpace space = StateSpace::global;
  // param, shared, local: the offset in that space's window; global, const: a host address.
  uint64_t address = 0;
  uint64_t size = 0;
};

struct Parameter {
  std::string name;
  uint32_t offset = 0;  // in the parameter block
  uint32_t size = 0;
  uint32_t align = 0;
};

struct Function {
  std::string name;  // the mangled name, as nvcc registers it
  bool is_entry = false;
  std::vector<Parameter> params;
  uint32_t param_bytes = 0;
  std::vector<Symbol> symbols;
  uint32_t register_count = 0;     // slots in the register file
  uint32_t static_shared_bytes = 0;  // dynamic shared memory starts here
  uint32_t dynamic_shared_align = 16;
  uint32_t local_bytes = 0;  // per thread
  // `.maxnreg`: the register allocation the occupancy model assumes; 0 when not given (PTX
  // registers are virtual, so nothing else tells).
  uint32_t max_registers = 0;
  std::vector<Instruction> body;
  // Set when an instruction of the body could not be decoded (an instruction, modifier or
  // state space no family implements): the message names the instruction, and every launch
  // of the function fails with it.
  std::string decode_error;
};

struct Module {
  std::string target;  // `.target`, e.g. "sm_80"
  uint32_t version = 0;  // `.version` as major * 10 + minor
  std::unordered_map<std::string, std::unique_ptr<Function>> functions;
  // Storage of module-scope .global and .const variables, whose host addresses symbols carry.
  std::vector<std::unique_ptr<unsigned char[]>> variable_storage;
};

// Where a module-scope .global or .const variable lives: the host shadow nvcc registered
// for it (so host code and kernels share it), or null to let the module allocate it. A shadow
// gets the variable's initial image only while `fresh`: the images of a module share their
// shadows, and a second image read must not undo what host or kernels wrote since the first.
struct VariableHome {
  void* address = nullptr;
  bool fresh = true;
};
using VariableResolver = std::function<VariableHome(std::string_view name, uint64_t size)>;

// Parses and decodes `text`. On a syntax error returns null and says why in `error`, naming
// the line. An instruction no family implements does not fail the module: its function
// carries the reason in `decode_error`.
std::unique_ptr<Module> parse_module(std::string_view text, std::string* error,
                                     const VariableResolver& resolve_variable = nullptr);

}  // namespace emucuda::ptx
