#include "static_kernel.cuh"

void launch_static_stamp_from_another_unit(int* out, int blocks) { static_stamp<<<blocks, 32>>>(out); }
