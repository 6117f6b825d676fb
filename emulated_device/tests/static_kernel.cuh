// A kernel with internal linkage, as CUTLASS declares its entries: every unit that includes
// this header has a host stub of its own for the same device function.
#pragma once

static __global__ void static_stamp(int* out) { out[blockIdx.x] = 7; }

// Launches static_stamp through the stub of another unit.
void launch_static_stamp_from_another_unit(int* out, int blocks);
