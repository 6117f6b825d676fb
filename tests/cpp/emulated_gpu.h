// Selects the emulated device's generation (and multiprocessor count) for one test and
// restores the defaults after it.
#pragma once

#include <emucuda/control.h>

#include <cstdlib>
#include <string>

namespace testing_emulated {

class EmulatedGpu {
 public:
  explicit EmulatedGpu(const std::string& arch, int sm_count = 108) {
    setenv("EMUCUDA_ARCH", arch.c_str(), 1);
    setenv("EMUCUDA_SM_COUNT", std::to_string(sm_count).c_str(), 1);
    emucuda::reset();
  }
  explicit EmulatedGpu(int sm_version, int sm_count = 108) : EmulatedGpu(std::to_string(sm_version), sm_count) {}
  ~EmulatedGpu() {
    unsetenv("EMUCUDA_ARCH");
    unsetenv("EMUCUDA_SM_COUNT");
    emucuda::reset();
  }
  EmulatedGpu(const EmulatedGpu&) = delete;
  EmulatedGpu& operator=(const EmulatedGpu&) = delete;
};

}  // namespace testing_emulated
