#pragma once
// Runners that spread the weight passes differently, so results on one thread and on many
// can be compared.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "cutlass_kernels/parallel_for.h"

namespace kz_test {

inline void run_on_calling_thread(size_t count, size_t /*grain*/, const kalzen::RangeBody& body) { body(0, count); }

// Seven ranges of growing length, the grain ignored, each on a thread of its own.
inline void run_on_uneven_threads(size_t count, size_t /*grain*/, const kalzen::RangeBody& body) {
  constexpr size_t kRanges = 7;
  std::vector<std::thread> threads;
  size_t begin = 0;
  for (size_t i = 1; i <= kRanges; ++i) {
    const size_t end = count * i * i / (kRanges * kRanges);
    if (end > begin) {
      threads.emplace_back(body, begin, end);
      begin = end;
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

enum class Runner { kCallingThread, kUnevenThreads, kNativeDefault };

inline const char* runner_name(Runner runner) {
  switch (runner) {
    case Runner::kCallingThread:
      return "calling thread";
    case Runner::kUnevenThreads:
      return "uneven threads";
    case Runner::kNativeDefault:
      return "native default";
  }
  return "?";
}

// Installs the runner for the scope's lifetime; the native default needs nothing installed.
class RunnerScope {
 public:
  explicit RunnerScope(Runner runner) {
    if (runner == Runner::kCallingThread) {
      scope_.emplace(run_on_calling_thread);
    } else if (runner == Runner::kUnevenThreads) {
      scope_.emplace(run_on_uneven_threads);
    }
  }

 private:
  std::optional<kalzen::ParallelRunnerScope> scope_;
};

constexpr Runner kManyThreadRunners[] = {Runner::kUnevenThreads, Runner::kNativeDefault};

}  // namespace kz_test
