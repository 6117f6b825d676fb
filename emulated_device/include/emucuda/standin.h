// Stand-in device code: what a unit's device code would be for a generation the toolkit cannot
// target (7.0 and 7.2 for CUDA 13), built instead as PTX of a target it has with the unit's
// code for that generation switched on. The build embeds each such image and registers it from
// generated code; nothing else calls this.
#pragma once

#include <cstddef>

namespace emucuda {

// Registers the PTX text `ptx` (`bytes` long, kept by reference: it lives as long as the
// process) as the code of the kernels it defines for devices from compute capability `sm`
// (major*10+minor) up to the oldest target the toolkit has. A device of those generations
// launching one of these kernels runs it from here; its other kernels, and every newer device,
// take the images nvcc built. Safe during static initialisation.
void register_standin_image(int sm, const char* ptx, size_t bytes);

}  // namespace emucuda
