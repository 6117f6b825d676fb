/*
 * Turns environment settings into the limits of an emulated GPU and answers capacity questions
 * about them. A generation row is found by its compute capability, joined with the multiprocessor
 * count and the values common to all generations, and returned by value in a DeviceModel; an
 * unusable setting leaves that model with no device. Attribute queries and the occupancy
 * arithmetic then work purely on the limits passed to them. The only state kept between calls is
 * the text of the last warning, guarded by a mutex.
 */
#include "device_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

namespace emucuda::detail {
namespace {

constexpr int32_t kKiB = 1024;

// The limits that differ between generations, from the compute-capability tables of the
// CUDA programming guide and the occupancy calculator.
struct Generation {
  // major*10+minor, the key of the table; limits_of splits it again, so 86 becomes major 8, minor
  // 6.
  int32_t compute_capability;
  int32_t smem_per_sm;
  // In bytes, and without the reserved share, which resident_blocks adds on top.
  int32_t smem_per_block_optin;
  int32_t reserved_smem_per_block;  // the driver's own share of every block's allocation
  int32_t smem_granularity;         // a block's shared memory is allocated in these units
  int32_t threads_per_sm;
  int32_t blocks_per_sm;
};

// In every row the opt-in limit plus the reserved share equals smem_per_sm (163 + 1 = 164 KiB for
// 80), so a block using the full opt-in amount still fits once. A new row must keep this, or
// resident_blocks gives 0 for such a block.
constexpr Generation kGenerations[] = {
    {70, 96 * kKiB, 96 * kKiB, 0, 256, 2048, 32},
    {72, 96 * kKiB, 96 * kKiB, 0, 256, 2048, 32},
    {75, 64 * kKiB, 64 * kKiB, 0, 256, 1024, 16},
    {80, 164 * kKiB, 163 * kKiB, kKiB, 128, 2048, 32},
    {86, 100 * kKiB, 99 * kKiB, kKiB, 128, 1536, 16},
    {87, 164 * kKiB, 163 * kKiB, kKiB, 128, 1536, 16},
    {89, 100 * kKiB, 99 * kKiB, kKiB, 128, 1536, 24},
    {90, 228 * kKiB, 227 * kKiB, kKiB, 128, 2048, 32},
};

constexpr int32_t kDefaultComputeCapability = 80;
constexpr int32_t kDefaultSmCount = 108;
constexpr int32_t kDefaultDeviceCount = 1;
constexpr int32_t kMaxSmCount = 1024;
constexpr int32_t kMaxDeviceCount = 64;
// Registers are handed to a warp in blocks of this many.
constexpr int64_t kRegisterGranularity = 256;

DeviceLimits limits_of(const Generation& gen, int32_t sm_count) {
  DeviceLimits limits{};
  limits.major = gen.compute_capability / 10;
  limits.minor = gen.compute_capability % 10;
  limits.multiprocessor_count = sm_count;
  limits.smem_per_sm = gen.smem_per_sm;
  // The default limit, the same for every generation; the larger per-generation maximum is kept
  // separately in smem_per_block_optin.
  limits.smem_per_block = kDefaultMaxDynamicSmem;
  limits.smem_per_block_optin = gen.smem_per_block_optin;
  limits.reserved_smem_per_block = gen.reserved_smem_per_block;
  limits.smem_granularity = gen.smem_granularity;
  limits.threads_per_sm = gen.threads_per_sm;
  limits.blocks_per_sm = gen.blocks_per_sm;
  // Counts registers, not bytes: kKiB serves here only as the factor 1024, giving 65536.
  limits.regs_per_sm = 64 * kKiB;
  limits.regs_per_block = 64 * kKiB;
  limits.threads_per_block = 1024;
  limits.block_dim_x = 1024;
  limits.block_dim_y = 1024;
  limits.block_dim_z = 64;
  limits.grid_dim_x = 2147483647;
  limits.grid_dim_y = 65535;
  limits.grid_dim_z = 65535;
  limits.warp_size = 32;
  return limits;
}

// A function-local static is built on first use, so the lock is ready even for a call made during
// static initialisation.
std::mutex& warning_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& last_warning() {
  static std::string text;
  return text;
}

// A malformed setting makes the run look like a machine without a GPU; say so once per
// setting rather than on every query.
void warn_malformed(const char* name, const char* value, const std::string& expected) {
  std::string text = std::string("emucuda: ") + name + "=" + value + " is not " + expected + "; emulating no device\n";
  // Held over the comparison, the print and the store, so threads hitting the same malformed
  // setting together print it once.
  std::lock_guard<std::mutex> lock(warning_mutex());
  if (text != last_warning()) {
    std::fputs(text.c_str(), stderr);
    last_warning() = text;
  }
}

bool parse_int(const char* text, int32_t min, int32_t max, int32_t* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // end == text means no digits were found, and a character left at end rejects input such as
  // "80x". The range is checked while the value is still a long long, so the narrowing below
  // cannot lose bits. On failure *out stays untouched.
  if (end == text || *end != '\0' || errno != 0 || value < min || value > max) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// An unset variable gives `fallback`; a malformed one is reported and gives false.
bool read_int(const char* name, int32_t min, int32_t max, int32_t fallback, int32_t* out) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    *out = fallback;
    return true;
  }
  if (parse_int(text, min, max, out)) {
    return true;
  }
  warn_malformed(name, text, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return false;
}

const Generation* find_generation(int32_t compute_capability) {
  auto it = std::find_if(std::begin(kGenerations), std::end(kGenerations),
                         [&](const Generation& gen) { return gen.compute_capability == compute_capability; });
  // Points into the constant table, so the result stays valid for the whole run.
  return it == std::end(kGenerations) ? nullptr : &*it;
}

std::string known_generations() {
  std::string text = "one of";
  for (const Generation& gen : kGenerations) {
    text += " " + std::to_string(gen.compute_capability);
  }
  return text + " or none";
}

// EMUCUDA_ARCH: major*10+minor of a known generation, or "none" (null). An unknown generation
// is treated like "none", with a warning: emulating limits we do not know would mislead.
const Generation* read_generation() {
  const char* text = std::getenv("EMUCUDA_ARCH");
  if (text == nullptr) {
    return find_generation(kDefaultComputeCapability);
  }
  if (std::string(text) == "none") {
    return nullptr;
  }
  int32_t compute_capability = 0;
  // The range 0 to 1000 only bounds the parse; the table decides. 85 parses but has no row, so it
  // ends up null and is reported just like text that is no number.
  const Generation* gen = parse_int(text, 0, 1000, &compute_capability) ? find_generation(compute_capability)
                                                                        : nullptr;
  if (gen == nullptr) {
    warn_malformed("EMUCUDA_ARCH", text, known_generations());
  }
  return gen;
}

// Pairs a CUDA attribute with the member holding its value, so supporting another attribute that
// DeviceLimits already stores takes just one more row.
struct AttributeField {
  cudaDeviceAttr attr;
  int32_t DeviceLimits::*field;
};

constexpr AttributeField kAttributes[] = {
    {cudaDevAttrMaxThreadsPerBlock, &DeviceLimits::threads_per_block},
    {cudaDevAttrMaxBlockDimX, &DeviceLimits::block_dim_x},
    {cudaDevAttrMaxBlockDimY, &DeviceLimits::block_dim_y},
    {cudaDevAttrMaxBlockDimZ, &DeviceLimits::block_dim_z},
    {cudaDevAttrMaxGridDimX, &DeviceLimits::grid_dim_x},
    {cudaDevAttrMaxGridDimY, &DeviceLimits::grid_dim_y},
    {cudaDevAttrMaxGridDimZ, &DeviceLimits::grid_dim_z},
    {cudaDevAttrMaxSharedMemoryPerBlock, &DeviceLimits::smem_per_block},
    {cudaDevAttrWarpSize, &DeviceLimits::warp_size},
    {cudaDevAttrMaxRegistersPerBlock, &DeviceLimits::regs_per_block},
    {cudaDevAttrMultiProcessorCount, &DeviceLimits::multiprocessor_count},
    {cudaDevAttrMaxThreadsPerMultiProcessor, &DeviceLimits::threads_per_sm},
    {cudaDevAttrComputeCapabilityMajor, &DeviceLimits::major},
    {cudaDevAttrComputeCapabilityMinor, &DeviceLimits::minor},
    {cudaDevAttrMaxSharedMemoryPerMultiprocessor, &DeviceLimits::smem_per_sm},
    {cudaDevAttrMaxRegistersPerMultiprocessor, &DeviceLimits::regs_per_sm},
    {cudaDevAttrMaxSharedMemoryPerBlockOptin, &DeviceLimits::smem_per_block_optin},
    {cudaDevAttrMaxBlocksPerMultiprocessor, &DeviceLimits::blocks_per_sm},
    {cudaDevAttrReservedSharedMemoryPerBlock, &DeviceLimits::reserved_smem_per_block},
};

// Rounds up for a non-negative value and a positive unit: 33 threads in warps of 32 give 2.
int64_t ceil_div(int64_t value, int64_t unit) { return (value + unit - 1) / unit; }

// Registers one warp of `registers_per_thread` takes from the register file.
int64_t registers_per_warp(const DeviceLimits& limits, int32_t registers_per_thread) {
  // With 100 registers per thread a warp needs 3200, which rounds up to 13 units of 256, or 3328.
  return ceil_div(int64_t{registers_per_thread} * limits.warp_size, kRegisterGranularity) *
         kRegisterGranularity;
}

}  // namespace

DeviceModel read_device_model() {
  // Value-initialised, so any failure below returns a device count of 0 and zeroed limits.
  DeviceModel model{};
  const Generation* gen = read_generation();
  int32_t sm_count = 0;
  int32_t device_count = 0;
  bool counts_ok = read_int("EMUCUDA_SM_COUNT", 1, kMaxSmCount, kDefaultSmCount, &sm_count);
  // read_int stands before && so that this variable is read, and reported if malformed, even when
  // the previous one failed. A count of 0 is accepted and still gets its limits filled in.
  counts_ok = read_int("EMUCUDA_DEVICE_COUNT", 0, kMaxDeviceCount, kDefaultDeviceCount, &device_count) && counts_ok;
  if (gen != nullptr && counts_ok) {
    model.device_count = device_count;
    model.limits = limits_of(*gen, sm_count);
  }
  return model;
}

void reset_device_model_warnings() {
  std::lock_guard<std::mutex> lock(warning_mutex());
  last_warning().clear();
}

bool device_attribute(const DeviceLimits& limits, cudaDeviceAttr attr, int32_t* value) {
  auto it = std::find_if(std::begin(kAttributes), std::end(kAttributes),
                         [&](const AttributeField& entry) { return entry.attr == attr; });
  if (it == std::end(kAttributes)) {
    return false;
  }
  *value = limits.*(it->field);
  return true;
}

int32_t max_threads_for_registers(const DeviceLimits& limits, int32_t registers_per_thread) {
  // Zero means no register limit, and would otherwise make the division below divide by zero.
  if (registers_per_thread == 0) {
    return limits.threads_per_block;
  }
  // Whole warps only: at 100 registers per thread, 65536 / 3328 gives 19 warps, so at most 608
  // threads.
  int64_t warps = limits.regs_per_block / registers_per_warp(limits, registers_per_thread);
  return static_cast<int32_t>(std::min<int64_t>(limits.threads_per_block, warps * limits.warp_size));
}

int32_t resident_blocks(const DeviceLimits& limits, int32_t block_threads, int64_t dynamic_smem,
                        int32_t registers_per_thread) {
  if (block_threads <= 0 || block_threads > max_threads_for_registers(limits, registers_per_thread)) {
    return 0;
  }
  int64_t warps = ceil_div(block_threads, limits.warp_size);
  // Warps are the unit of scheduling, so a partly filled warp takes a full slot. On 80, a block of
  // 256 threads is 8 warps, and 2048 / 32 / 8 leaves room for 8 blocks.
  int64_t blocks = std::min<int64_t>(limits.blocks_per_sm, limits.threads_per_sm / limits.warp_size / warps);
  // The reserved share counts against the multiprocessor but not against the opt-in limit.
  int64_t smem = ceil_div(dynamic_smem + limits.reserved_smem_per_block, limits.smem_granularity) *
                 limits.smem_granularity;
  // Generations with no reserved share reach 0 here when the launch uses no dynamic shared memory,
  // and must skip the division. On 80, 48 KiB plus the reserved 1 KiB is 50176 bytes, which cuts
  // the 8 blocks above to 3.
  if (smem > 0) {
    blocks = std::min<int64_t>(blocks, limits.smem_per_sm / smem);
  }
  if (registers_per_thread > 0) {
    // The divisor is the register use of a whole block: 3328 * 8 = 26624 in the same example, so 3
    // blocks drop to 2. The thread check at the top ensures that at least one block fits here.
    blocks = std::min<int64_t>(blocks,
                               limits.regs_per_sm / (registers_per_warp(limits, registers_per_thread) * warps));
  }
  return static_cast<int32_t>(blocks);
}

}  // namespace emucuda::detail
