#include "utils/logger.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdlib>

namespace kalzen {

namespace {

bool first_rank_only() {
  const char* const value = std::getenv("KZ_LOG_FIRST_RANK_ONLY");
  return value != nullptr && std::string(value) == "ON";
}

// A failed device query counts as device 0, the runtime's own default device: a process that
// cannot see its device still keeps the lines that explain why.
int current_device() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    device = 0;
  }
  return device;
}

}  // namespace

Logger& Logger::getLogger() {
  // A constructor that throws leaves nothing recorded; the thread's next call tries again.
  thread_local Logger logger;
  return logger;
}

Logger::Logger()
    : prefix("[KZ]"),
      level_names{{TRACE, "TRACE"}, {DEBUG, "DEBUG"}, {INFO, "INFO"}, {WARNING, "WARNING"}, {ERROR, "ERROR"}},
      default_level(INFO),
      current_level(INFO) {
  const bool only_first_rank = first_rank_only();
  const int device = current_device();
  const char* const level_env = std::getenv("KZ_LOG_LEVEL");
  if (level_env == nullptr) {
    return;
  }
  // Other ranks keep only errors, whatever they were asked for.
  const std::string name = only_first_rank && device != 0 ? "ERROR" : level_env;
  const auto found = std::find_if(level_names.begin(), level_names.end(),
                                  [&name](const auto& entry) { return entry.second == name; });
  if (found == level_names.end()) {
    std::fprintf(stderr,
                 "[KZ][WARNING] Invalid logger level KZ_LOG_LEVEL=%s. Ignore the environment variable and use a "
                 "default logging level.\n",
                 level_env);
    return;
  }
  current_level = found->first;
  log(INFO, "Set logger level by %s", found->second.c_str());
}

Logger::~Logger() = default;

}  // namespace kalzen
