#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "utils/cuda_utils.h"

namespace kalzen {

/// The calling thread's line logger, configured from KZ_LOG_LEVEL and KZ_LOG_FIRST_RANK_ONLY
/// when the thread first asks for it.
class Logger {
 public:
  enum Level : int32_t {
    TRACE = 0,
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
  };

  /// The calling thread's logger, made by the thread's first call.
  static Logger& getLogger();

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Messages below this level print nothing; sites test it before building a long text.
  Level getLevel() const { return current_level; }

  /// Prints one "[KZ][LEVEL] ..." line; `format` is a printf format even without arguments.
  template <typename... Args>
  void log(Level level, std::string format, const Args&... args);

 private:
  std::string prefix;
  std::map<Level, std::string> level_names;
  Level default_level;
  Level current_level;
};

template <typename... Args>
void Logger::log(Level level, std::string format, const Args&... args) {
  if (level < current_level) {
    return;
  }
  const std::string line_format = prefix + "[" + level_names.at(level) + "] " + format + "\n";
  // The stream follows the logger's level, not the message's: a quiet logger keeps stdout clean.
  std::FILE* const stream = current_level < WARNING ? stdout : stderr;
  std::fprintf(stream, "%s", format_message(line_format.c_str(), args...).c_str());
}

}  // namespace kalzen

/// Logs through the calling thread's logger; the message arguments are evaluated only when the
/// line will print, so a long signature text costs nothing at a quieter level.
#define KZ_LOG(level, ...)                                        \
  do {                                                            \
    ::kalzen::Logger& kz_logger_ = ::kalzen::Logger::getLogger(); \
    if (kz_logger_.getLevel() <= (level)) {                       \
      kz_logger_.log((level), __VA_ARGS__);                       \
    }                                                             \
  } while (0)
