/*
 * Maps Char to 8-bit and QUInt4x2 to packed 4-bit weight-only quantization; any other scalar type
 * raises c10::Error.
 */
#include "utils/torch_utils.h"

#include <c10/util/Exception.h>

namespace kalzen {

QuantType get_kz_quant_type(c10::ScalarType quant_type) {
  switch (quant_type) {
    case c10::ScalarType::Char:
      return QuantType::Int8WeightOnly;
    case c10::ScalarType::QUInt4x2:
      return QuantType::PackedInt4WeightOnly;
    default:
      TORCH_CHECK(false, "Invalid quantization type");
  }
}

}  // namespace kalzen
