#pragma once

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalzen {

/// Element type of a weight-only quantized matrix.
enum class QuantType : int32_t {
  Int8WeightOnly = 0,        ///< one signed 8-bit value per byte
  PackedInt4WeightOnly = 1,  ///< two signed 4-bit values per byte, the even element in bits 0-3
};

/// Which re-layout steps one GPU generation needs for one quantization type.
struct LayoutDetails {
  int32_t b_layout;           ///< 1: row-major (k rows kept), 2: column-major (each column's k values contiguous)
  int32_t rows_per_tile;      ///< k extent of one tile of the column interleave
  int32_t column_interleave;  ///< neighbouring columns interleaved tile by tile; 1 means none
  bool permute_rows;          ///< whether rows are permuted within groups first
};

/// 8 or 4 for the valid types, -1 for any other value.
int get_bits_in_quant_type(QuantType quant_type);

LayoutDetails getLayoutDetailsForTransform(QuantType quant_type, int sm_version);

/// Reorders the k rows of a row-major {k, n} matrix in groups so that each 32-bit word
/// of the later column-major copy holds the rows the kernels convert together.
void permute_B_rows_for_mixed_gemm(int8_t* permuted_quantized_tensor, const int8_t* quantized_tensor,
                                   const std::vector<size_t>& shape, QuantType quant_type, int64_t sm_version);

template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                            const std::vector<size_t>& shape);

/// Row-major {k, n} to column-major, for bytes and for nibbles.
void subbyte_transpose(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                       const std::vector<size_t>& shape, QuantType quant_type);

/// Interleaves `column_interleave` neighbouring columns of a column-major matrix in tiles
/// of `rows_per_tile` rows.
void interleave_column_major_tensor(int8_t* interleaved_quantized_tensor, const int8_t* quantized_tensor,
                                    const std::vector<size_t>& shape, QuantType quant_type, LayoutDetails details);

/// Adds the storage bias (128 or 8) and puts the even elements of every 32-bit word in
/// its low half, the odd ones in its high half.
void add_bias_and_interleave_int8s_inplace(int8_t* int8_tensor, size_t num_elts);
void add_bias_and_interleave_int4s_inplace(int8_t* packed_int4_tensor, size_t num_elts);
void add_bias_and_interleave_quantized_tensor_inplace(int8_t* tensor, size_t num_elts, QuantType quant_type);

/// Device-ready copy of a row-major quantized {k, n} weight for one GPU generation.
/// The destination is written only once every check has passed; it may alias the source.
void preprocess_weights_for_mixed_gemm(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight,
                                       const std::vector<size_t>& shape, QuantType quant_type, int sm_version);

void preprocess_weights(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight, size_t rows,
                        size_t cols, bool is_int4, int sm_version);

/// Per-column symmetric quantization of a {k, n} or {experts, k, n} weight, followed by the
/// device-ready rearrangement for the current device. `unprocessed_quantized_weight` may be
/// null. Instances: <__half, __half>, <float, float>, <__half, float> (scale type first).
template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed_quantized_weight, int8_t* unprocessed_quantized_weight,
                        ComputeType* scale_ptr, const WeightType* input_weight_ptr, const std::vector<size_t>& shape,
                        QuantType quant_type);

template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed_quantized_weight, ComputeType* scale_ptr, const WeightType* input_weight_ptr,
                        const std::vector<size_t>& shape, QuantType quant_type);

#define KZ_DECLARE_SYMMETRIC_QUANTIZE(ComputeType, WeightType)                                                        \
  extern template void symmetric_quantize<ComputeType, WeightType>(int8_t*, int8_t*, ComputeType*, const WeightType*, \
                                                                   const std::vector<size_t>&, QuantType);            \
  extern template void symmetric_quantize<ComputeType, WeightType>(int8_t*, ComputeType*, const WeightType*,          \
                                                                   const std::vector<size_t>&, QuantType);
KZ_DECLARE_SYMMETRIC_QUANTIZE(__half, __half)
KZ_DECLARE_SYMMETRIC_QUANTIZE(float, float)
KZ_DECLARE_SYMMETRIC_QUANTIZE(__half, float)
#undef KZ_DECLARE_SYMMETRIC_QUANTIZE

extern template void subbyte_transpose_impl<QuantType::Int8WeightOnly>(int8_t*, const int8_t*,
                                                                       const std::vector<size_t>&);
extern template void subbyte_transpose_impl<QuantType::PackedInt4WeightOnly>(int8_t*, const int8_t*,
                                                                             const std::vector<size_t>&);

}  // namespace kalzen
