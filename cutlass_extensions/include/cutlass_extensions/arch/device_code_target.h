// The generation a unit's device code is for, as a value of __CUDA_ARCH__ (KZ_DEVICE_CODE_ARCH,
// defined in device code only). A toolkit that cannot target 7.0 can still build 7.0 device
// code for a target it has: the build then defines KZ_DEVICE_CODE_FOR_SM70, and the code takes
// its 7.0 paths whatever target compiled it.
#pragma once

#if defined(__CUDA_ARCH__)
#if defined(KZ_DEVICE_CODE_FOR_SM70)
#define KZ_DEVICE_CODE_ARCH 700
#else
#define KZ_DEVICE_CODE_ARCH __CUDA_ARCH__
#endif
#endif
