#include "cutlass_kernels/parallel_for.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kalzen {

namespace {

// One range per hardware thread, the first on the calling thread. A thread that cannot be
// started leaves its range to the calling thread.
void run_on_hardware_threads(size_t count, size_t grain, const RangeBody& body) {
  const size_t hardware = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  const size_t ranges = std::min(hardware, (count + grain - 1) / grain);
  if (ranges <= 1) {
    body(0, count);
    return;
  }
  const size_t length = (count + ranges - 1) / ranges;
  std::vector<std::thread> workers;
  workers.reserve(ranges - 1);
  for (size_t begin = length; begin < count; begin += length) {
    const size_t end = std::min(count, begin + length);
    try {
      workers.emplace_back(body, begin, end);
    } catch (const std::system_error&) {
      body(begin, end);
    }
  }
  body(0, std::min(count, length));
  for (auto& worker : workers) {
    worker.join();
  }
}

ParallelRunner& current_runner() {
  thread_local ParallelRunner runner = run_on_hardware_threads;
  return runner;
}

}  // namespace

void parallel_for(size_t count, size_t grain, const RangeBody& body) {
  if (count == 0) {
    return;
  }
  current_runner()(count, std::max<size_t>(grain, 1), body);
}

ParallelRunnerScope::ParallelRunnerScope(ParallelRunner runner) : previous_(std::move(current_runner())) {
  current_runner() = std::move(runner);
}

ParallelRunnerScope::~ParallelRunnerScope() { current_runner() = std::move(previous_); }

}  // namespace kalzen
