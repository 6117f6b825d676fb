// The launchers and kernels of 3 activation row(s) and 4-bit weights.
#include "weight_only_batched_gemv/launcher.h"

KZ_GEMV_UNIT(WeightOnlyQuantType::Int4b, 3)
