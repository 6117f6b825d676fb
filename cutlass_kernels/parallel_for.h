#pragma once

#include <cstddef>
#include <functional>

namespace kalzen {

/// Work on the indices [begin, end) of a range; must not throw.
using RangeBody = std::function<void(size_t begin, size_t end)>;

/// Runs `body` on disjoint ranges covering [0, count), none shorter than `grain` but the last,
/// and returns when all are done.
using ParallelRunner = std::function<void(size_t count, size_t grain, const RangeBody& body)>;

/// Splits [0, count) over the calling thread's runner: by default one range per hardware
/// thread, each on its own std::thread, so native callers use every core.
void parallel_for(size_t count, size_t grain, const RangeBody& body);

/// While alive, parallel_for on the constructing thread runs on `runner` (for example a
/// tensor library's own pool, so its thread setting holds); the previous runner comes back after.
class ParallelRunnerScope {
 public:
  explicit ParallelRunnerScope(ParallelRunner runner);
  ~ParallelRunnerScope();
  ParallelRunnerScope(const ParallelRunnerScope&) = delete;
  ParallelRunnerScope& operator=(const ParallelRunnerScope&) = delete;

 private:
  ParallelRunner previous_;
};

}  // namespace kalzen
