#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace kalzen {

/// Throws std::runtime_error "[KZ][ERROR] <info> Assertion fail: <file>:<line> \n".
[[noreturn]] void throwRuntimeError(const char* file, int line, const std::string& info);

/// CUDA status check: returns on success, otherwise throws the runtime-error message
/// "[KZ][ERROR] CUDA runtime error: <unknown> <file>:<line> \n". The runtime's last-error
/// state is left as the failed call left it.
template <typename T>
void check(T result, const char* func, const char* file, int line);

extern template void check<cudaError>(cudaError result, const char* func, const char* file, int line);

/// The status check for a call the library makes and reports itself: a failure is first taken
/// off the runtime's last-error record, so that the caller's next CUDA call (or the next
/// kernel launch check) reports only its own failures.
void check_and_clear(cudaError_t result, const char* func, const char* file, int line);

/// Compute capability of the calling thread's current device, major * 10 + minor.
int query_sm_version();

/// printf-style formatting into a string of exactly the needed length.
template <typename... Args>
std::string format_message(const char* format, const Args&... args) {
// The library's formats are printf formats even when no argument follows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Counted in 64 bits: a count of INT_MAX must fail the size test, not overflow it.
  const int64_t size = int64_t{std::snprintf(nullptr, 0, format, args...)} + 1;
  if (size <= 0 || size > std::numeric_limits<int>::max()) {
    throw std::runtime_error("Error during formatting.");
  }
  const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]());
  std::snprintf(buffer.get(), static_cast<size_t>(size), format, args...);
#pragma GCC diagnostic pop
  return std::string(buffer.get(), buffer.get() + size - 1);
}

}  // namespace kalzen

/// Guards one CUDA runtime call; the message names the calling file and line.
#define KZ_CUDA_CHECK(call) ::kalzen::check((call), #call, __FILE__, __LINE__)

/// Guards one of the library's own CUDA calls and clears what its failure recorded.
#define KZ_CUDA_CHECK_AND_CLEAR(call) ::kalzen::check_and_clear((call), #call, __FILE__, __LINE__)

/// Raises an internal-check failure at the calling site.
#define KZ_THROW(info) ::kalzen::throwRuntimeError(__FILE__, __LINE__, (info))
