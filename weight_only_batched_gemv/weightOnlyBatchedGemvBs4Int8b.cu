// The launchers and kernels of 4 activation row(s) and 8-bit weights.
#include "weight_only_batched_gemv/launcher.h"

KZ_GEMV_UNIT(WeightOnlyQuantType::Int8b, 4)
