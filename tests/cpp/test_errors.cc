#include "utils/cuda_utils.h"

#include <cuda_runtime_api.h>
#include <emucuda/control.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

// The message of the std::runtime_error (not a subclass) that `raise` throws.
std::string runtime_error_message(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const std::runtime_error& e) {
    // The handler also catches subclasses such as std::system_error. Because `e` is a reference to
    // a polymorphic type, typeid yields the thrown type, so a subclass fails here. EXPECT is
    // needed because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(typeid(e), typeid(std::runtime_error));
    return e.what();
  }
  // Reached only when `raise` returned normally. An exception of another type is not caught here
  // and ends the calling test.
  ADD_FAILURE() << "no std::runtime_error thrown";
  return "";
}

TEST(ThrowRuntimeError, NamesInfoFileAndLine) {
  struct Case {
    const char* name;
    const char* file;
    int line;
    std::string info;
    std::string message;
  };
  // The blank and the newline that end each message are part of the comparison.
  const Case cases[] = {
      {"plain", "cutlass_kernels/cutlass_preprocessors.cc", 120, "Invalid quant_tye",
       "[KZ][ERROR] Invalid quant_tye Assertion fail: cutlass_kernels/cutlass_preprocessors.cc:120 \n"},
      {"empty info leaves two blanks", "a.cc", 7, "", "[KZ][ERROR]  Assertion fail: a.cc:7 \n"},
      {"info is not a format", "a.cc", 0, "rows %d, 100%", "[KZ][ERROR] rows %d, 100% Assertion fail: a.cc:0 \n"},
      {"negative line", "a.cc", -12, "x", "[KZ][ERROR] x Assertion fail: a.cc:-12 \n"},
      {"largest line", "a.cc", 2147483647, "x", "[KZ][ERROR] x Assertion fail: a.cc:2147483647 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_error_message([&c] { kalzen::throwRuntimeError(c.file, c.line, c.info); }), c.message);
  }
}

TEST(ThrowRuntimeError, MacroNamesCallingSite) {
  // The throw must stay on the very next line, since the expected text is built from this number.
  const int line = __LINE__ + 1;
  const std::string message = runtime_error_message([] { KZ_THROW("site check"); });
  EXPECT_EQ(message, "[KZ][ERROR] site check Assertion fail: tests/cpp/test_errors.cc:" + std::to_string(line) + " \n");
}

TEST(CudaCheck, SuccessReturns) { EXPECT_NO_THROW(kalzen::check(cudaSuccess, "cudaGetDevice(&device)", "a.cc", 1)); }

// Every failing status reads the same: the status itself and the call text are not reported.
TEST(CudaCheck, EveryFailureReadsTheSame) {
  struct Case {
    cudaError status;
    const char* func;
    const char* file;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {cudaErrorInvalidValue, "cudaGetDevice(&device)", "utils/cuda_utils.cc", 21,
       "[KZ][ERROR] CUDA runtime error: <unknown> utils/cuda_utils.cc:21 \n"},
      {cudaErrorMemoryAllocation, "", "b.cc", 0, "[KZ][ERROR] CUDA runtime error: <unknown> b.cc:0 \n"},
      {cudaErrorInvalidDevice, "f()", "c.h", 394, "[KZ][ERROR] CUDA runtime error: <unknown> c.h:394 \n"},
      {cudaErrorNoDevice, "f()", "c.h", 45, "[KZ][ERROR] CUDA runtime error: <unknown> c.h:45 \n"},
      {cudaErrorUnknown, "f()", "c.h", 41, "[KZ][ERROR] CUDA runtime error: <unknown> c.h:41 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    EXPECT_EQ(runtime_error_message([&c] { kalzen::check(c.status, c.func, c.file, c.line); }), c.message);
  }
}

// The check reports where a call failed and leaves the runtime's pending error to the caller.
TEST(CudaCheck, MacroNamesCallingSiteAndKeepsPendingError) {
  // A pending error left by an earlier test would otherwise be mixed up with the one read below.
  emucuda::reset();
  const int line = __LINE__ + 1;
  const std::string message = runtime_error_message([] { KZ_CUDA_CHECK(cudaSetDevice(-1)); });
  EXPECT_EQ(message, "[KZ][ERROR] CUDA runtime error: <unknown> tests/cpp/test_errors.cc:" + std::to_string(line) + " \n");
  // cudaGetLastError returns the pending error and clears it. The first read would already give
  // cudaSuccess if the check had consumed the error, and the second read shows that exactly one
  // was pending.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

class QuerySmVersion : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a generation chosen by one test does not carry over to
  // later tests in the process.
  void TearDown() override {
    unsetenv("EMUCUDA_ARCH");
    emucuda::reset();
  }
};

// Read afresh on every call: each case sees the generation just selected.
TEST_F(QuerySmVersion, ReturnsMajorTimesTenPlusMinor) {
  struct Case {
    const char* arch;
    int sm;
  };
  const Case cases[] = {{"70", 70}, {"75", 75}, {"80", 80}, {"86", 86}, {"89", 89}, {"90", 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    // The last argument allows overwriting. With 0 the variable would stay at "70" and the second
    // case would fail.
    setenv("EMUCUDA_ARCH", c.arch, 1);
    EXPECT_EQ(kalzen::query_sm_version(), c.sm);
  }
}

// Without a device the caller gets the device query's failure, never a capability of 0; the line is
// the checking site's own.
TEST_F(QuerySmVersion, NoDeviceThrowsCheckMessage) {
  setenv("EMUCUDA_ARCH", "none", 1);
  const std::string message = runtime_error_message([] { kalzen::query_sm_version(); });
  EXPECT_TRUE(std::regex_match(message, std::regex(R"(\[KZ\]\[ERROR\] CUDA runtime error: <unknown> )"
                                                   R"(utils/cuda_utils\.cc:[1-9][0-9]* \n)")))
      << message;
  // The failure is the library's own report: nothing is left for the caller's next launch check.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The library's own checks take their failure off the last-error record; a success leaves a
// failure of the caller's pending.
TEST(CudaCheckAndClear, ClearsOnlyWhatItsOwnFailureRecorded) {
  emucuda::reset();
  const int line = __LINE__ + 1;
  const std::string message = runtime_error_message([] { KZ_CUDA_CHECK_AND_CLEAR(cudaSetDevice(-1)); });
  EXPECT_EQ(message, "[KZ][ERROR] CUDA runtime error: <unknown> tests/cpp/test_errors.cc:" + std::to_string(line) + " \n");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  KZ_CUDA_CHECK_AND_CLEAR(cudaSetDevice(0));
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(FormatMessage, FormatsToExactLength) {
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const std::string long_text(5000, 'a');
  // The calls run while the table is built, so a throw in one of them ends the test before the
  // first comparison. The last expected value passes its length of 3, as a plain literal would
  // stop at the terminator and give "a".
  const Case cases[] = {
      {"empty format", kalzen::format_message(""), ""},
      {"empty argument", kalzen::format_message("%s", ""), ""},
      {"no argument", kalzen::format_message("plain"), "plain"},
      {"escaped percent", kalzen::format_message("100%%"), "100%"},
      {"numbers", kalzen::format_message("%d %d %u %lld", 64, -7, 4294967295U, -9223372036854775807LL - 1),
       "64 -7 4294967295 -9223372036854775808"},
      {"message with numbers",
       kalzen::format_message("The number of rows must be a multiple of %d but the number of rows is %d.", 64, 100),
       "The number of rows must be a multiple of 64 but the number of rows is 100."},
      {"floating point", kalzen::format_message("%.3f|%g|%e", 0.5, -2.0, 1e10), "0.500|-2|1.000000e+10"},
      {"long result", kalzen::format_message("<%s>", long_text.c_str()), "<" + long_text + ">"},
      {"embedded terminator", kalzen::format_message("a%cb", '\0'), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// A wide character the C locale cannot encode makes the size probe fail.
TEST(FormatMessage, FailedProbeThrows) {
  // Holds as long as the process stays in the startup "C" locale. In a UTF-8 locale the character
  // would encode as two bytes and nothing would be thrown.
  EXPECT_EQ(runtime_error_message([] { kalzen::format_message("%ls", L"\u00e9"); }), "Error during formatting.");
}

}  // namespace
