// Host cost of one GEMM request on the emulated device: the runner, the occupancy pass over
// every candidate, the heuristic, the dispatch and the launch, with the kernel's own execution
// switched off so that only the host side is timed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "emucuda/control.h"

namespace {

struct Problem {
  const char* arch;
  int m;
  int n;
  int k;
};

double microseconds_per_request(const Problem& problem, int requests) {
  std::vector<cutlass::half_t> a(static_cast<size_t>(problem.m) * problem.k);
  std::vector<unsigned char> b(static_cast<size_t>(problem.k) * problem.n);
  std::vector<cutlass::half_t> scales(problem.n);
  std::vector<cutlass::half_t> c(static_cast<size_t>(problem.m) * problem.n);
  auto request = [&] {
    kalzen::gemm_fp16_int(a.data(), b.data(), scales.data(), c.data(), problem.m, problem.n, problem.k, nullptr, 0,
                          nullptr);
  };
  request();  // the adapter's per-thread device properties are read once
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    request();
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / requests;
}

// The logger reads KZ_LOG_LEVEL when a thread first logs: each level gets a fresh thread.
double on_fresh_thread(const char* log_level, const Problem& problem, int requests) {
  if (log_level != nullptr) {
    setenv("KZ_LOG_LEVEL", log_level, 1);
  } else {
    unsetenv("KZ_LOG_LEVEL");
  }
  setenv("EMUCUDA_ARCH", problem.arch, 1);
  double result = 0.0;
  std::thread([&] { result = microseconds_per_request(problem, requests); }).join();
  return result;
}

}  // namespace

int main() {
  emucuda::set_kernel_execution(false);
  const Problem problems[] = {{"80", 16, 4096, 4096}, {"75", 16, 4096, 4096}, {"80", 4096, 14336, 4096}};
  const int requests = 2000;
  std::printf("host cost of one gemm_fp16_int request (kernel not run), mean of %d requests\n", requests);
  std::printf("%-6s %-18s %14s %14s\n", "arch", "m x n x k", "INFO [us]", "DEBUG [us]");
  for (const Problem& problem : problems) {
    const double info = on_fresh_thread(nullptr, problem, requests);
    // The DEBUG lines are written, to /dev/null, as part of the cost.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    const double debug = on_fresh_thread("DEBUG", problem, requests);
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(null_fd);
    close(saved_stdout);
    char shape[32];
    std::snprintf(shape, sizeof(shape), "%d x %d x %d", problem.m, problem.n, problem.k);
    std::printf("sm%-4s %-18s %14.2f %14.2f\n", problem.arch, shape, info, debug);
  }
  return 0;
}
