#include "cutlass_kernels/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kalzen {

namespace {

// Set on the pool's workers for good and on a caller while its job runs: a parallel_for from
// inside a job runs on its own thread rather than waiting for the pool it occupies.
thread_local bool inside_job = false;

// One worker per hardware thread but the caller's, started on first use and kept: threads
// started and ended on every call would cost each call their stacks' mapping and unmapping.
class HardwarePool {
 public:
  HardwarePool() {
    const size_t workers = std::max<size_t>(std::thread::hardware_concurrency(), 1) - 1;
    for (size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }

  ~HardwarePool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
      worker.join();
    }
  }

  HardwarePool(const HardwarePool&) = delete;
  HardwarePool& operator=(const HardwarePool&) = delete;

  size_t threads() const { return workers_.size() + 1; }

  // Runs task(i) for every i < count on the workers and the calling thread; one job at a time.
  void run(size_t count, const std::function<void(size_t)>& task) {
    const std::lock_guard<std::mutex> one_job(job_mutex_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      count_ = count;
      next_.store(0);
      busy_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    inside_job = true;
    take_tasks(task, count);
    inside_job = false;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void take_tasks(const std::function<void(size_t)>& task, size_t count) {
    for (size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) {
      task(i);
    }
  }

  // Every worker takes part in every job, so a job cannot start before each has left the last.
  void work() {
    inside_job = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) {
        return;
      }
      seen = generation_;
      const std::function<void(size_t)>* task = task_;
      const size_t count = count_;
      lock.unlock();
      take_tasks(*task, count);
      lock.lock();
      if (--busy_ == 0) {
        done_.notify_one();
      }
    }
  }

  std::mutex job_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// One range per hardware thread, the first on the calling thread.
void run_on_hardware_threads(size_t count, size_t grain, const RangeBody& body) {
  static HardwarePool pool;
  const size_t ranges = std::min(pool.threads(), (count + grain - 1) / grain);
  if (ranges <= 1 || inside_job) {
    body(0, count);
    return;
  }
  const size_t length = (count + ranges - 1) / ranges;
  pool.run(ranges, [&](size_t range) {
    const size_t begin = range * length;
    if (begin < count) {
      body(begin, std::min(count, begin + length));
    }
  });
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
