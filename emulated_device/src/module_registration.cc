// nvcc's device-code registration hooks: every translation unit with device code calls them
// from its static initialisers.
#include <cstdint>

#include "nvcc_abi.h"
#include "runtime_state.h"

extern "C" {

// Device code is never loaded: one handle stands for every module.
void** __cudaRegisterFatBinary(void*) {
  static void* handle = nullptr;
  return &handle;
}

void __cudaRegisterFatBinaryEnd(void**) {}

// Called at exit; registrations simply end with the process.
void __cudaUnregisterFatBinary(void**) {}

void __cudaRegisterFunction(void**, const char* hostFun, char*, const char* deviceName, int, uint3*, uint3*, dim3*,
                            dim3*, int*) {
  emucuda::detail::add_function(hostFun, deviceName);
}

// Host implementations use the host shadow of a device variable directly.
void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int) {}

// Only managed variables need module initialisation, and there are none to set up.
char __cudaInitModule(void**) { return 1; }

}  // extern "C"
