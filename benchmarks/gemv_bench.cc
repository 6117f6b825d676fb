// The batched GEMV on the emulated 8.0 device:
//   1. the host cost of one request (entry, route, launch) with the kernel's execution off;
//   2. each kernel run once with the emulated device's counters, for 1 to 4 rows and weights of
//      4096 x 4096 and 4096 x 14336 (k x n), int8 and int4: distinct DRAM bytes read against
//      the ideal (weight, scales and activations once), thread-instructions per weight byte,
//      and the roofline estimate of an 8.0 GPU (1.5 TB/s, 19.5 T thread-instructions/s) as a
//      fraction of its bandwidth.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "emucuda/control.h"
#include "weight_only_batched_gemv/kernelLauncher.h"

namespace {

using morvex::kernels::WeightOnlyParams;
using morvex::kernels::WeightOnlyQuantType;

// Their ratio is the break-even of the roofline: 19.5e12 / 1.5e12 = 13 thread-instructions per
// DRAM byte. A kernel that spends more than that is limited by instructions, one that spends less
// by memory.
constexpr double kDramBytesPerSecond = 1.5e12;
constexpr double kThreadInstructionsPerSecond = 19.5e12;

// Owns the storage behind a request. The params built from it hold raw pointers into these
// vectors, so it must outlive every launch that uses them and its vectors must not be resized in
// between.
struct Operands {
  std::vector<uint8_t> weight;
  std::vector<__half> scales, input, output;
};

Operands make_operands(WeightOnlyQuantType quant_type, int m, int n, int k) {
  const bool int4 = quant_type == WeightOnlyQuantType::Int4b;
  // Two int4 weights share a byte, so 4096 x 4096 takes 16777216 bytes as int8 and 8388608 as
  // int4.
  std::vector<int8_t> packed(size_t(k) * n / (int4 ? 2 : 1));
  // The fixed seed gives the same weights on every run, which keeps the counters comparable
  // between runs.
  std::mt19937 random(1);
  for (int8_t& byte : packed) {
    byte = static_cast<int8_t>(random());
  }
  std::vector<int8_t> prepared(packed.size());
  // The layout is prepared for generation 80 and has to agree with the EMUCUDA_ARCH value that
  // main sets.
  kalzen::preprocess_weights_for_mixed_gemm(
      prepared.data(), packed.data(), {size_t(k), size_t(n)},
      int4 ? kalzen::QuantType::PackedInt4WeightOnly : kalzen::QuantType::Int8WeightOnly, 80);
  Operands operands;
  operands.weight.assign(prepared.begin(), prepared.end());
  operands.scales.assign(n, __float2half(0.01f));
  operands.input.assign(size_t(m) * k, __float2half(0.5f));
  operands.output.assign(size_t(m) * n, __float2half(0.f));
  return operands;
}

WeightOnlyParams per_channel_request(Operands& operands, WeightOnlyQuantType quant_type, int m, int n, int k) {
  return WeightOnlyParams{operands.weight.data(), operands.scales.data(), nullptr, operands.input.data(), nullptr,
                          nullptr, operands.output.data(), m, n, k, 0, static_cast<int32_t>(quant_type), 0, 2, 0};
}

// Expects the caller to have switched kernel execution off. The timed loop then covers only the
// host path, and a small k of 64 is enough.
double microseconds_per_request(int m) {
  Operands operands = make_operands(WeightOnlyQuantType::Int8b, m, 4096, 64);
  const WeightOnlyParams params = per_channel_request(operands, WeightOnlyQuantType::Int8b, m, 4096, 64);
  morvex::kernels::weight_only_batched_gemv_launcher(params, nullptr);  // the module is loaded once
  const int requests = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    morvex::kernels::weight_only_batched_gemv_launcher(params, nullptr);
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / requests;
}

/// The counters line the emulated device writes to stderr for one launch, as key=value pairs.
std::map<std::string, std::string> counted_launch(const WeightOnlyParams& params) {
  // A writable array, because mkstemp replaces the X characters in place with the name it picked.
  char path[] = "/tmp/kz_gemv_counters.XXXXXX";
  const int file = mkstemp(path);
  // Anything still buffered has to reach the real stderr before descriptor 2 is pointed at the
  // file.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  // Set around this single launch only, so other launches do not ask for counters.
  setenv("EMUCUDA_COUNTERS", "1", 1);
  morvex::kernels::weight_only_batched_gemv_launcher(params, nullptr);
  unsetenv("EMUCUDA_COUNTERS");
  // Flushed while descriptor 2 still refers to the file; text flushed after the restore would miss
  // it.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::map<std::string, std::string> values;
  std::ifstream lines(path);
  for (std::string line; std::getline(lines, line);) {
    // Other stderr output of the launch is dropped here and goes away with the file.
    if (line.rfind("emucuda: counters ", 0) != 0) {
      continue;
    }
    // 18 is the length of the prefix matched above. A field such as "memory=12" is then split at
    // its first '='; if a key comes twice, the later value wins.
    std::istringstream fields(line.substr(18));
    for (std::string field; fields >> field;) {
      const size_t equals = field.find('=');
      if (equals != std::string::npos) {
        values[field.substr(0, equals)] = field.substr(equals + 1);
      }
    }
  }
  unlink(path);
  return values;
}

// A counter that was not reported reads as 0 instead of stopping the run; a value that is not
// numeric makes std::stod throw.
double number(const std::map<std::string, std::string>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? 0.0 : std::stod(it->second);
}

void report_counters(WeightOnlyQuantType quant_type, int m, int n, int k) {
  Operands operands = make_operands(quant_type, m, n, k);
  const std::map<std::string, std::string> values =
      counted_launch(per_channel_request(operands, quant_type, m, n, k));
  const double weight_bytes = double(operands.weight.size());
  // Scales and activations are fp16, two bytes each. For int8 with m=1 and n=k=4096 this is
  // 16777216 + 8192 + 8192 = 16793600 bytes.
  const double ideal = weight_bytes + 2.0 * n + 2.0 * m * k;
  // A sector is 32 bytes, and counting distinct ones leaves repeated reads of the same sector out.
  const double dram = number(values, "sectors_read_distinct") * 32.0;
  const double instructions = number(values, "instructions");
  // The slower of the two limits sets the time. With DRAM reads equal to the ideal, 26
  // thread-instructions per DRAM byte take twice the memory time, and the last printed column
  // becomes 0.500.
  const double time = std::max(dram / kDramBytesPerSecond, instructions / kThreadInstructionsPerSecond);
  std::printf("%-5s m=%d %5d x %-5d  DRAM/ideal %.4f  instr/weight byte %6.2f  (memory %.2f, floating %.2f, "
              "conversion %.2f, integer %.2f)  roofline %.3f of bandwidth\n",
              quant_type == WeightOnlyQuantType::Int8b ? "int8" : "int4", m, k, n, dram / ideal,
              instructions / weight_bytes, number(values, "memory") / weight_bytes,
              number(values, "floating") / weight_bytes, number(values, "conversion") / weight_bytes,
              number(values, "integer") / weight_bytes, (ideal / kDramBytesPerSecond) / time);
}

}  // namespace

// Only the first argument is looked at: "--counters" skips the host timing, "--host-only" stops
// after it, and anything else runs both parts.
int main(int argc, char** argv) {
  setenv("EMUCUDA_ARCH", "80", 1);
  const bool counters_only = argc > 1 && std::string(argv[1]) == "--counters";
  if (!counters_only) {
    emucuda::set_kernel_execution(false);
    for (int m = 1; m <= 4; ++m) {
      std::printf("host cost of one GEMV request, int8 per channel, m=%d: %.3f us\n", m, microseconds_per_request(m));
    }
    // The counter runs below need the kernel bodies to execute, so the switch must be undone
    // before them.
    emucuda::set_kernel_execution(true);
  }
  if (argc > 1 && std::string(argv[1]) == "--host-only") {
    return 0;
  }
  for (int n : {4096, 14336}) {
    for (auto quant_type : {WeightOnlyQuantType::Int8b, WeightOnlyQuantType::Int4b}) {
      for (int m = 1; m <= 4; ++m) {
        report_counters(quant_type, m, n, 4096);
      }
    }
  }
  return 0;
}
