/*
 * Turns failed CUDA calls and internal checks into std::runtime_error, and uses that checking to
 * read the current device's compute capability.
 */
#include "utils/cuda_utils.h"

namespace kalzen {

void throwRuntimeError(const char* file, int line, const std::string& info) {
  throw std::runtime_error("[KZ][ERROR] " + info + " Assertion fail: " + file + ":" + std::to_string(line) +
                           " \n");
}

template <typename T>
void check(T result, const char* /*func*/, const char* file, int line) {
  if (result) {
    throw std::runtime_error(std::string("[KZ][ERROR] CUDA runtime error: ") + "<unknown>" + " " + file + ":" +
                             std::to_string(line) + " \n");
  }
}

// Matches the header's extern template declaration; without it, other units would not link.
template void check<cudaError>(cudaError result, const char* func, const char* file, int line);

void check_and_clear(cudaError_t result, const char* func, const char* file, int line) {
  if (result != cudaSuccess) {
    (void)cudaGetLastError();
  }
  // Comes after the clearing because it throws on failure, and nothing below it would run.
  check(result, func, file, line);
}

int query_sm_version() {
  int device = -1;
  KZ_CUDA_CHECK_AND_CLEAR(cudaGetDevice(&device));
  int major = 0;
  KZ_CUDA_CHECK_AND_CLEAR(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device));
  int minor = 0;
  KZ_CUDA_CHECK_AND_CLEAR(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device));
  // Major 8 and minor 6 give 86.
  return major * 10 + minor;
}

}  // namespace kalzen
