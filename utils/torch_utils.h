#pragma once

#include <c10/core/ScalarType.h>

#include "cutlass_kernels/cutlass_preprocessors.h"

namespace kalzen {

/// The library's quantization type for an operator's `quant_type` argument.
QuantType get_kz_quant_type(c10::ScalarType quant_type);

}  // namespace kalzen
