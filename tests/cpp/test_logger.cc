/*
 * Runs the per-thread logger under chosen environments and compares the level it settles on, and
 * the text on both streams, with fixed expectations. A test hands a LoggerEnv, a device number and
 * optionally a body to run_on_fresh_thread, which returns a ThreadRun to check. Variables and
 * stream capture have to be in place before the thread asks for its logger, because that first
 * request reads the variables and may already print. The environment, the captured streams and
 * build_count belong to the whole process, so runs follow one another and are not made in
 * parallel.
 */
#include "utils/logger.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using kalzen::Logger;

// Device number meaning "no usable device": the emulated device then fails every query.
constexpr int kNoDevice = -1;

// The logger's environment; nullptr leaves a variable unset.
struct LoggerEnv {
  const char* level;
  const char* first_rank_only;
};

struct ThreadRun {
  Logger::Level level;
  std::string out;
  std::string err;
};

void set_env(const char* name, const char* value) {
  // A null value has to remove what an earlier run left behind, since the environment outlives the
  // thread that used it.
  if (value == nullptr) {
    unsetenv(name);
  } else {
    // The final 1 makes setenv replace an existing value; with 0, a second case would keep the
    // level of the first.
    setenv(name, value, 1);
  }
}

// The value goes in verbatim, so a level of %s%n must come back as those four characters.
std::string invalid_level_warning(const std::string& value) {
  return "[KZ][WARNING] Invalid logger level KZ_LOG_LEVEL=" + value +
         ". Ignore the environment variable and use a default logging level.\n";
}

// The logger is per thread and reads the environment when the thread first asks for it, so each
// run gets a fresh thread; both streams are captured from before the logger is made.
class LoggerTest : public testing::Test {
 protected:
  // Several cases select device 1 to act as the other rank, so the emulation has to offer devices
  // 0 and 1.
  void SetUp() override { setenv("EMUCUDA_DEVICE_COUNT", "2", 1); }

  void TearDown() override {
    for (const char* name : {"KZ_LOG_LEVEL", "KZ_LOG_FIRST_RANK_ONLY", "EMUCUDA_DEVICE_COUNT", "EMUCUDA_ARCH"}) {
      unsetenv(name);
    }
  }

  static ThreadRun run_on_fresh_thread(const LoggerEnv& env, int device,
                                       const std::function<void(Logger&)>& body = [](Logger&) {}) {
    set_env("KZ_LOG_LEVEL", env.level);
    set_env("KZ_LOG_FIRST_RANK_ONLY", env.first_rank_only);
    // A usable device clears the variable again, so a kNoDevice run does not spoil the runs after
    // it.
    set_env("EMUCUDA_ARCH", device == kNoDevice ? "none" : nullptr);
    ThreadRun run{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Joining in the same statement keeps the captured references valid and completes the output
    // before it is read. An exception leaving the body would end the process, so bodies catch what
    // they provoke.
    std::thread([&] {
      // CUDA's current device is a per-thread setting, so it is selected here, and before
      // getLogger, whose level can depend on the rank.
      if (device != kNoDevice) {
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
      }
      Logger& logger = Logger::getLogger();
      run.level = logger.getLevel();
      body(logger);
    }).join();
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
  }
};

// The acknowledgement of a level is itself an INFO line, which is why the WARNING and ERROR cases
// expect no output.
TEST_F(LoggerTest, EnvironmentSelectsLevel) {
  struct Case {
    const char* name;
    LoggerEnv env;
    int device;
    Logger::Level level;
    std::string out;
    std::string err;
  };
  // On device 1 with the flag ON, even a bogus level gives ERROR and no warning, so the rank
  // counts ahead of the level's name.
  const Case cases[] = {
      {"nothing set", {nullptr, nullptr}, 0, Logger::INFO, "", ""},
      {"first rank only needs a level", {nullptr, "ON"}, 1, Logger::INFO, "", ""},
      {"TRACE", {"TRACE", nullptr}, 0, Logger::TRACE, "[KZ][INFO] Set logger level by TRACE\n", ""},
      {"DEBUG", {"DEBUG", nullptr}, 0, Logger::DEBUG, "[KZ][INFO] Set logger level by DEBUG\n", ""},
      {"INFO", {"INFO", nullptr}, 0, Logger::INFO, "[KZ][INFO] Set logger level by INFO\n", ""},
      {"WARNING reports nothing", {"WARNING", nullptr}, 0, Logger::WARNING, "", ""},
      {"ERROR reports nothing", {"ERROR", nullptr}, 0, Logger::ERROR, "", ""},
      {"lower-case name", {"debug", nullptr}, 0, Logger::INFO, "", invalid_level_warning("debug")},
      {"empty value", {"", nullptr}, 0, Logger::INFO, "", invalid_level_warning("")},
      {"padded name", {" INFO", nullptr}, 0, Logger::INFO, "", invalid_level_warning(" INFO")},
      {"value is not a format", {"%s%n", nullptr}, 0, Logger::INFO, "", invalid_level_warning("%s%n")},
      {"first rank keeps its level", {"DEBUG", "ON"}, 0, Logger::DEBUG, "[KZ][INFO] Set logger level by DEBUG\n", ""},
      {"other rank logs errors only", {"DEBUG", "ON"}, 1, Logger::ERROR, "", ""},
      {"other rank ignores an invalid level", {"bogus", "ON"}, 1, Logger::ERROR, "", ""},
      {"flag is case-sensitive", {"DEBUG", "on"}, 1, Logger::DEBUG, "[KZ][INFO] Set logger level by DEBUG\n", ""},
      {"flag must be exact", {"DEBUG", "ON "}, 1, Logger::DEBUG, "[KZ][INFO] Set logger level by DEBUG\n", ""},
      {"no usable device counts as first rank", {"DEBUG", "ON"}, kNoDevice, Logger::DEBUG,
       "[KZ][INFO] Set logger level by DEBUG\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadRun run = run_on_fresh_thread(c.env, c.device);
    EXPECT_EQ(run.level, c.level);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// The stream is chosen by the logger's level: below WARNING everything printed goes to stdout.
TEST_F(LoggerTest, LevelFiltersLinesAndPicksStream) {
  struct Case {
    const char* level;
    std::string out;
    std::string err;
  };
  // With nothing set the level is INFO, so even the error line lands on stdout; at WARNING it
  // moves to stderr.
  const Case cases[] = {
      {nullptr, "[KZ][INFO] info 20\n[KZ][WARNING] warning 30\n[KZ][ERROR] error 40\n", ""},
      {"TRACE",
       "[KZ][INFO] Set logger level by TRACE\n[KZ][TRACE] trace 0\n[KZ][DEBUG] debug 10\n[KZ][INFO] info 20\n"
       "[KZ][WARNING] warning 30\n[KZ][ERROR] error 40\n",
       ""},
      {"DEBUG",
       "[KZ][INFO] Set logger level by DEBUG\n[KZ][DEBUG] debug 10\n[KZ][INFO] info 20\n"
       "[KZ][WARNING] warning 30\n[KZ][ERROR] error 40\n",
       ""},
      {"WARNING", "", "[KZ][WARNING] warning 30\n[KZ][ERROR] error 40\n"},
      {"ERROR", "", "[KZ][ERROR] error 40\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level == nullptr ? "unset" : c.level);
    const ThreadRun run = run_on_fresh_thread({c.level, nullptr}, 0, [](Logger& logger) {
      logger.log(Logger::TRACE, "trace %d", 0);
      logger.log(Logger::DEBUG, "debug %d", 10);
      logger.log(Logger::INFO, "info %d", 20);
      logger.log(Logger::WARNING, "warning %d", 30);
      logger.log(Logger::ERROR, "error %d", 40);
    });
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(LoggerTest, TextIsAPrintfFormat) {
  const ThreadRun run = run_on_fresh_thread({nullptr, nullptr}, 0, [](Logger& logger) {
    logger.log(Logger::INFO, "plain text");
    logger.log(Logger::INFO, "");
    // Text without arguments is formatted as well, so the doubled percent sign comes out as one.
    logger.log(Logger::INFO, "100%%");
    // The last argument is 2^64 - 1; the braces stop compilation where size_t is too narrow to
    // hold it.
    logger.log(Logger::INFO, "%s|%d|%.2f|%c|%zu", "text", -3, 1.5, 'x', size_t{18446744073709551615U});
    // The %d arrives inside an argument; formatting the finished text again would look for a value
    // that was not passed.
    logger.log(Logger::INFO, "%s", "arguments are not formats: %d");
  });
  EXPECT_EQ(run.out,
            "[KZ][INFO] plain text\n"
            "[KZ][INFO] \n"
            "[KZ][INFO] 100%\n"
            "[KZ][INFO] text|-3|1.50|x|18446744073709551615\n"
            "[KZ][INFO] arguments are not formats: %d\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(LoggerTest, FailuresWriteNothing) {
  const ThreadRun run = run_on_fresh_thread({nullptr, nullptr}, 0, [](Logger& logger) {
    // A level without a name fails only when it would print.
    EXPECT_NO_THROW(logger.log(static_cast<Logger::Level>(5), "below"));
    try {
      // Level 25 passes the INFO threshold, so its name is looked up. The expected text is
      // libstdc++'s wording for a missing map key.
      logger.log(static_cast<Logger::Level>(25), "unnamed");
      ADD_FAILURE() << "no exception for an unnamed level";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "map::at");
    }
    // A wide character the C locale cannot encode makes the size probe fail.
    try {
      // This relies on the process still using the C locale; a UTF-8 locale could encode the
      // character and the line would print.
      logger.log(Logger::ERROR, "%ls", L"\u00e9");
      ADD_FAILURE() << "no exception for a failed format";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error during formatting.");
    }
  });
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// A thread's logger is made once: a later change of the environment does not reach it.
TEST_F(LoggerTest, ThreadKeepsItsFirstLogger) {
  const ThreadRun first = run_on_fresh_thread({"DEBUG", nullptr}, 0, [](Logger& logger) {
    // Changed from inside the thread once its logger exists; asking again must give the same
    // object, still at DEBUG.
    setenv("KZ_LOG_LEVEL", "ERROR", 1);
    Logger& again = Logger::getLogger();
    EXPECT_EQ(&again, &logger);
    EXPECT_EQ(again.getLevel(), Logger::DEBUG);
  });
  EXPECT_EQ(first.out, "[KZ][INFO] Set logger level by DEBUG\n");
  EXPECT_EQ(first.err, "");
}

// Written by the run's thread and read by the test's thread; the join between them makes a plain
// int enough.
int build_count = 0;

std::string counted_text() {
  ++build_count;
  return "signature";
}

// Logging sites build their text only when the line will print.
TEST_F(LoggerTest, SiteBuildsTextOnlyWhenPrinted) {
  struct Case {
    const char* name;
    const char* env_level;
    Logger::Level message_level;
    int builds;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"debug line at INFO", nullptr, Logger::DEBUG, 0, "", ""},
      {"debug line at DEBUG", "DEBUG", Logger::DEBUG, 1,
       "[KZ][INFO] Set logger level by DEBUG\n[KZ][DEBUG] signature\n", ""},
      {"warning at INFO", nullptr, Logger::WARNING, 1, "[KZ][WARNING] signature\n", ""},
      {"warning at WARNING", "WARNING", Logger::WARNING, 1, "", "[KZ][WARNING] signature\n"},
      {"warning at ERROR", "ERROR", Logger::WARNING, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the third case would see 2 builds in place of 1.
    build_count = 0;
    // An ordinary function call would evaluate counted_text() before any level check, so a count
    // of 0 shows that KZ_LOG checks first.
    const ThreadRun run =
        run_on_fresh_thread({c.env_level, nullptr}, 0, [&c](Logger&) { KZ_LOG(c.message_level, counted_text()); });
    EXPECT_EQ(build_count, c.builds);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
