// The text of the std::runtime_error a call throws: what the tests compare a refusal by.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace testing_errors {

/// Empty when the call throws nothing.
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

}  // namespace testing_errors
