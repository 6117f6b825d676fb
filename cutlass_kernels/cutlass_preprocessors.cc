#include "cutlass_kernels/cutlass_preprocessors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "utils/cuda_utils.h"

namespace kalzen {

namespace {

constexpr int32_t kRowMajorLayout = 1;
constexpr int32_t kColumnMajorLayout = 2;
// The k extent of one thread-block tile of the GEMM kernels on Turing and Ampere.
constexpr int32_t kRowsPerTile = 64;
// The permutation moves whole 32-bit words and asks for 8-column multiples at both widths.
constexpr size_t kPermutedColumnMultiple = 8;
// The transpose moves data in runs of this many bytes.
constexpr size_t kTransposeRunBytes = 32;
constexpr size_t kTransposeTileElts = 64;

constexpr const char* kShape2DMessage = "Shape must be 2-D";
constexpr const char* kUnsupportedQuantTypeMessage = "Unsupported quantization type";
constexpr const char* kRowsMultipleFormat = "The number of rows must be a multiple of %d but the number of rows is %d.";

bool is_valid_quant_type(QuantType quant_type) {
  // Compared as unsigned so that negative values are refused as well.
  return static_cast<uint32_t>(quant_type) <= static_cast<uint32_t>(QuantType::PackedInt4WeightOnly);
}

// Element slots per 32-bit word (4 bytes or 8 nibbles); valid types only.
size_t elts_per_word(QuantType quant_type) { return static_cast<size_t>(32 / get_bits_in_quant_type(quant_type)); }

// Bytes taken by num_elts slots of `bits` bits, rounded down like bits * num_elts / 8
// but without the multiplication that could overflow.
size_t bytes_for_elts(size_t num_elts, int bits) { return num_elts / static_cast<size_t>(8 / bits); }

// Rows per permutation group: 16 for 8-bit and 32 for 4-bit elements.
size_t permutation_group_rows(QuantType quant_type) { return 4 * elts_per_word(quant_type); }

// Permutation and transpose read the first two entries; fewer cannot describe a matrix.
std::pair<size_t, size_t> matrix_extent(const std::vector<size_t>& shape) {
  if (shape.size() < 2) {
    KZ_THROW(kShape2DMessage);
  }
  return {shape[0], shape[1]};
}

void check_permutation_shape(const std::vector<size_t>& shape, QuantType quant_type, int64_t sm_version) {
  if (sm_version < 75) {
    KZ_THROW("Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta.");
  }
  if (!is_valid_quant_type(quant_type)) {
    KZ_THROW(kUnsupportedQuantTypeMessage);
  }
  const auto [rows, cols] = matrix_extent(shape);
  const size_t rows_per_group = permutation_group_rows(quant_type);
  if (rows % rows_per_group != 0) {
    KZ_THROW(format_message(
        "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of %d",
        static_cast<int>(rows_per_group)));
  }
  if (cols % kPermutedColumnMultiple != 0) {
    KZ_THROW(format_message(
        "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple of %d.",
        static_cast<int>(kPermutedColumnMultiple)));
  }
}

void check_transpose_shape(const std::vector<size_t>& shape, int bits) {
  const auto [rows, cols] = matrix_extent(shape);
  const size_t num_rows_bytes = bytes_for_elts(rows, bits);
  const size_t num_col_bytes = bytes_for_elts(cols, bits);
  if (num_rows_bytes % kTransposeRunBytes != 0 || num_col_bytes % kTransposeRunBytes != 0) {
    KZ_THROW(format_message(
        "Number of bytes for rows and cols must be a multiple of %d. However, num_rows_bytes = %ld and "
        "num_col_bytes = %d.",
        static_cast<int>(kTransposeRunBytes), static_cast<long>(num_rows_bytes), static_cast<int>(num_col_bytes)));
  }
}

void check_interleave_shape(const std::vector<size_t>& shape, QuantType quant_type, const LayoutDetails& details) {
  if (!is_valid_quant_type(quant_type)) {
    KZ_THROW("");
  }
  if (shape.size() != 2) {
    KZ_THROW(kShape2DMessage);
  }
  const size_t rows = shape[0];
  const size_t cols = shape[1];
  const int32_t elts_in_word = static_cast<int32_t>(elts_per_word(quant_type));
  if (rows % static_cast<size_t>(elts_in_word) != 0) {
    KZ_THROW(format_message(kRowsMultipleFormat, elts_in_word, static_cast<int>(rows)));
  }
  // Tiles are whole words and every column group fits whole tiles, or the word
  // arithmetic below divides by zero or leaves the destination.
  const int32_t rows_per_tile = details.rows_per_tile;
  const int32_t interleave = details.column_interleave;
  if (rows_per_tile <= 0 || rows_per_tile % elts_in_word != 0 || interleave <= 0 || rows_per_tile % interleave != 0) {
    KZ_THROW(format_message(
        "Invalid layout details for column interleave. rows_per_tile must be a positive multiple of %d and "
        "column_interleave a positive divisor of it, but rows_per_tile = %d and column_interleave = %d.",
        elts_in_word, rows_per_tile, interleave));
  }
  if (cols % static_cast<size_t>(rows_per_tile) != 0) {
    KZ_THROW(format_message("The number of columns must be a multiple of %d but the number of columns is %ld",
                            rows_per_tile, static_cast<long>(cols)));
  }
  // A partial row tile would be placed past its column group.
  if (rows % static_cast<size_t>(rows_per_tile) != 0) {
    KZ_THROW(format_message(kRowsMultipleFormat, rows_per_tile, static_cast<int>(rows)));
  }
}

void check_int8_relayout_size(size_t num_elts) {
  if (num_elts % 4 != 0) {
    KZ_THROW("Dimensions of int8 tensor must be a multiple of 4 for register relayout");
  }
}

void check_int4_relayout_size(size_t num_elts) {
  if ((num_elts / 2) % 4 != 0) {
    KZ_THROW("Dimensions of int4 tensor must be a multiple of 8 for register relayout");
  }
}

// The bias step's size rule for a valid type.
void check_relayout_size(size_t num_elts, QuantType quant_type) {
  if (quant_type == QuantType::Int8WeightOnly) {
    check_int8_relayout_size(num_elts);
  } else {
    check_int4_relayout_size(num_elts);
  }
}

template <QuantType quant_type>
constexpr int kBitsOf = quant_type == QuantType::Int8WeightOnly ? 8 : 4;

// Transposes a 64 x 64-element tile into a second tile, so that every output byte is
// written once instead of being swapped (and, for nibbles, merged) in place.
template <int bits>
void transpose_tile(uint8_t* transposed, const uint8_t* tile) {
  if constexpr (bits == 8) {
    for (size_t i = 0; i < kTransposeTileElts; ++i) {
      for (size_t j = 0; j < kTransposeTileElts; ++j) {
        transposed[j * kTransposeTileElts + i] = tile[i * kTransposeTileElts + j];
      }
    }
  } else {
    // Output byte (j, i / 2) packs column j of tile rows i and i + 1.
    constexpr size_t row_bytes = kTransposeTileElts / 2;
    for (size_t i = 0; i < kTransposeTileElts; i += 2) {
      for (size_t j = 0; j < kTransposeTileElts; ++j) {
        const unsigned shift = static_cast<unsigned>(j % 2) * 4;
        const unsigned low = (tile[i * row_bytes + j / 2] >> shift) & 0xFu;
        const unsigned high = (tile[(i + 1) * row_bytes + j / 2] >> shift) & 0xFu;
        transposed[j * row_bytes + i / 2] = static_cast<uint8_t>(low | (high << 4));
      }
    }
  }
}

// Copies the 32-byte runs of one tile row that start before `limit` bytes of the row.
void copy_runs(uint8_t* dst, const uint8_t* src, size_t runs, size_t first_byte, size_t limit) {
  for (size_t run = 0; run < runs; ++run) {
    if (first_byte + run * kTransposeRunBytes < limit) {
      std::memcpy(dst + run * kTransposeRunBytes, src + run * kTransposeRunBytes, kTransposeRunBytes);
    }
  }
}

// Word order inside a 32-bit word after the bias step: even elements low, odd elements high.
void reorder_int8_word(uint8_t* word) { std::swap(word[1], word[2]); }

void reorder_int4_word(uint8_t* word) {
  const uint8_t b0 = word[0];
  const uint8_t b1 = word[1];
  const uint8_t b2 = word[2];
  const uint8_t b3 = word[3];
  word[0] = static_cast<uint8_t>((b0 & 0x0F) | ((b1 & 0x0F) << 4));  // e0, e2
  word[1] = static_cast<uint8_t>((b2 & 0x0F) | ((b3 & 0x0F) << 4));  // e4, e6
  word[2] = static_cast<uint8_t>((b0 >> 4) | (b1 & 0xF0));           // e1, e3
  word[3] = static_cast<uint8_t>((b2 >> 4) | (b3 & 0xF0));           // e5, e7
}

}  // namespace

int get_bits_in_quant_type(QuantType quant_type) {
  switch (quant_type) {
    case QuantType::Int8WeightOnly:
      return 8;
    case QuantType::PackedInt4WeightOnly:
      return 4;
  }
  return -1;
}

LayoutDetails getLayoutDetailsForTransform(QuantType quant_type, int sm_version) {
  const bool volta = sm_version >= 70 && sm_version < 75;
  const bool turing_or_ampere = sm_version >= 75 && sm_version < 90;
  if (!volta && !turing_or_ampere) {
    KZ_THROW("Unsupported Arch");
  }
  if (!is_valid_quant_type(quant_type)) {
    KZ_THROW(kUnsupportedQuantTypeMessage);
  }
  if (volta) {
    return {kRowMajorLayout, 1, 1, false};
  }
  const int32_t interleave = quant_type == QuantType::Int8WeightOnly ? 2 : 4;
  return {kColumnMajorLayout, kRowsPerTile, interleave, true};
}

void permute_B_rows_for_mixed_gemm(int8_t* permuted_quantized_tensor, const int8_t* quantized_tensor,
                                   const std::vector<size_t>& shape, QuantType quant_type, int64_t sm_version) {
  check_permutation_shape(shape, quant_type, sm_version);
  const size_t rows = shape[0];
  const size_t cols = shape[1];
  const size_t elts_in_word = elts_per_word(quant_type);
  const size_t rows_per_group = permutation_group_rows(quant_type);
  // Destination row t of a group comes from source row source_of[t].
  std::array<size_t, 32> source_of{};
  for (size_t t = 0; t < rows_per_group; ++t) {
    source_of[t] = (t % 2) + 2 * (t / elts_in_word) + 8 * ((t % elts_in_word) / 2);
  }
  const size_t row_bytes = cols / elts_in_word * sizeof(uint32_t);
  if (row_bytes == 0) {
    return;  // empty rows; the buffers may be null
  }
  for (size_t group = 0; group < rows; group += rows_per_group) {
    for (size_t t = 0; t < rows_per_group; ++t) {
      std::memcpy(permuted_quantized_tensor + (group + t) * row_bytes,
                  quantized_tensor + (group + source_of[t]) * row_bytes, row_bytes);
    }
  }
}

template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                            const std::vector<size_t>& shape) {
  constexpr int bits = kBitsOf<quant_type>;
  constexpr size_t tile_row_bytes = kTransposeTileElts * bits / 8;
  constexpr size_t runs_per_tile_row = tile_row_bytes / kTransposeRunBytes;
  check_transpose_shape(shape, bits);
  const size_t rows = shape[0];
  const size_t cols = shape[1];
  const size_t num_rows_bytes = bytes_for_elts(rows, bits);
  const size_t num_col_bytes = bytes_for_elts(cols, bits);
  if (rows == 0 || num_col_bytes == 0) {
    return;
  }
  const auto* src = reinterpret_cast<const uint8_t*>(quantized_tensor);
  auto* dst = reinterpret_cast<uint8_t*>(transposed_quantized_tensor);
  std::array<uint8_t, kTransposeTileElts * tile_row_bytes> tile{};
  std::array<uint8_t, kTransposeTileElts * tile_row_bytes> transposed{};
  for (size_t row0 = 0; row0 < rows; row0 += kTransposeTileElts) {
    const size_t tile_rows = std::min(kTransposeTileElts, rows - row0);
    const size_t row0_bytes = bytes_for_elts(row0, bits);
    for (size_t col0 = 0; col0 < cols; col0 += kTransposeTileElts) {
      const size_t tile_cols = std::min(kTransposeTileElts, cols - col0);
      const size_t col0_bytes = bytes_for_elts(col0, bits);
      for (size_t i = 0; i < tile_rows; ++i) {
        copy_runs(tile.data() + i * tile_row_bytes, src + (row0 + i) * num_col_bytes + col0_bytes, runs_per_tile_row,
                  col0_bytes, num_col_bytes);
      }
      transpose_tile<bits>(transposed.data(), tile.data());
      // Transposed row i holds column col0 + i.
      for (size_t i = 0; i < tile_cols; ++i) {
        copy_runs(dst + (col0 + i) * num_rows_bytes + row0_bytes, transposed.data() + i * tile_row_bytes,
                  runs_per_tile_row, row0_bytes, num_rows_bytes);
      }
    }
  }
}

template void subbyte_transpose_impl<QuantType::Int8WeightOnly>(int8_t*, const int8_t*, const std::vector<size_t>&);
template void subbyte_transpose_impl<QuantType::PackedInt4WeightOnly>(int8_t*, const int8_t*,
                                                                      const std::vector<size_t>&);

void subbyte_transpose(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                       const std::vector<size_t>& shape, QuantType quant_type) {
  switch (quant_type) {
    case QuantType::Int8WeightOnly:
      subbyte_transpose_impl<QuantType::Int8WeightOnly>(transposed_quantized_tensor, quantized_tensor, shape);
      return;
    case QuantType::PackedInt4WeightOnly:
      subbyte_transpose_impl<QuantType::PackedInt4WeightOnly>(transposed_quantized_tensor, quantized_tensor, shape);
      return;
  }
  KZ_THROW("Invalid quant_tye");
}

void interleave_column_major_tensor(int8_t* interleaved_quantized_tensor, const int8_t* quantized_tensor,
                                    const std::vector<size_t>& shape, QuantType quant_type, LayoutDetails details) {
  check_interleave_shape(shape, quant_type, details);
  const size_t rows = shape[0];
  const size_t cols = shape[1];
  const size_t elts_in_word = elts_per_word(quant_type);
  const size_t words_per_col = rows / elts_in_word;
  const size_t words_per_tile = static_cast<size_t>(details.rows_per_tile) / elts_in_word;
  const size_t interleave = static_cast<size_t>(details.column_interleave);
  const size_t run_bytes = words_per_tile * sizeof(uint32_t);
  for (size_t col = 0; col < cols; ++col) {
    const size_t group_base = (col / interleave) * words_per_col * interleave + (col % interleave) * words_per_tile;
    for (size_t word = 0; word < words_per_col; word += words_per_tile) {
      std::memcpy(interleaved_quantized_tensor + (group_base + word * interleave) * sizeof(uint32_t),
                  quantized_tensor + (col * words_per_col + word) * sizeof(uint32_t), run_bytes);
    }
  }
}

void add_bias_and_interleave_int8s_inplace(int8_t* int8_tensor, size_t num_elts) {
  auto* bytes = reinterpret_cast<uint8_t*>(int8_tensor);
  // Adding 128 modulo 256 flips the sign bit.
  for (size_t i = 0; i < num_elts; ++i) {
    bytes[i] ^= 0x80;
  }
  check_int8_relayout_size(num_elts);
  for (size_t i = 0; i < num_elts; i += 4) {
    reorder_int8_word(bytes + i);
  }
}

void add_bias_and_interleave_int4s_inplace(int8_t* packed_int4_tensor, size_t num_elts) {
  auto* bytes = reinterpret_cast<uint8_t*>(packed_int4_tensor);
  const size_t num_bytes = num_elts / 2;
  // Adding 8 to each signed nibble flips its sign bit.
  for (size_t i = 0; i < num_bytes; ++i) {
    bytes[i] ^= 0x88;
  }
  check_int4_relayout_size(num_elts);
  for (size_t i = 0; i < num_bytes; i += 4) {
    reorder_int4_word(bytes + i);
  }
}

void add_bias_and_interleave_quantized_tensor_inplace(int8_t* tensor, size_t num_elts, QuantType quant_type) {
  switch (quant_type) {
    case QuantType::Int8WeightOnly:
      add_bias_and_interleave_int8s_inplace(tensor, num_elts);
      return;
    case QuantType::PackedInt4WeightOnly:
      add_bias_and_interleave_int4s_inplace(tensor, num_elts);
      return;
  }
  KZ_THROW("Invalid quantization type for interleaving.");
}

void preprocess_weights_for_mixed_gemm(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight,
                                       const std::vector<size_t>& shape, QuantType quant_type, int sm_version) {
  const LayoutDetails details = getLayoutDetailsForTransform(quant_type, sm_version);
  if (shape.size() != 2) {
    KZ_THROW(kShape2DMessage);
  }
  const bool permute = details.permute_rows;
  const bool transpose = details.b_layout == kColumnMajorLayout;
  const bool interleave = details.column_interleave > 1;
  const size_t num_elts = shape[0] * shape[1];
  // Every step's shape rule is checked in step order before any work, so that a refused
  // shape never reaches a step that cannot place it.
  if (permute) {
    check_permutation_shape(shape, quant_type, sm_version);
  }
  if (transpose) {
    check_transpose_shape(shape, get_bits_in_quant_type(quant_type));
  }
  if (interleave) {
    check_interleave_shape(shape, quant_type, details);
  }
  check_relayout_size(num_elts, quant_type);

  const size_t num_bytes = bytes_for_elts(num_elts, get_bits_in_quant_type(quant_type));
  if (num_bytes == 0) {
    return;  // nothing to place; the buffers may be null
  }
  // Every check has passed, so the steps can no longer refuse: the last re-layout writes the
  // destination directly unless it reads it. The first step reads the source, which aliasing
  // the destination allows, as nothing is written there before the last step. Each step
  // writes every byte of its output, so scratch needs no zero fill.
  std::array<std::unique_ptr<int8_t[]>, 2> scratch;
  size_t next = 0;
  size_t steps_left = static_cast<size_t>(permute) + static_cast<size_t>(transpose) + static_cast<size_t>(interleave);
  const int8_t* current = row_major_quantized_weight;
  const auto run_step = [&](const auto& step) {
    int8_t* out = preprocessed_quantized_weight;
    if (--steps_left != 0 || current == preprocessed_quantized_weight) {
      if (!scratch[next]) {
        scratch[next].reset(new int8_t[num_bytes]);
      }
      out = scratch[next].get();
      next ^= 1;
    }
    step(out, current);
    current = out;
  };
  if (permute) {
    run_step(
        [&](int8_t* out, const int8_t* in) { permute_B_rows_for_mixed_gemm(out, in, shape, quant_type, sm_version); });
  }
  if (transpose) {
    run_step([&](int8_t* out, const int8_t* in) { subbyte_transpose(out, in, shape, quant_type); });
  }
  if (interleave) {
    run_step(
        [&](int8_t* out, const int8_t* in) { interleave_column_major_tensor(out, in, shape, quant_type, details); });
  }
  if (current != preprocessed_quantized_weight) {
    std::memmove(preprocessed_quantized_weight, current, num_bytes);
  }
  add_bias_and_interleave_quantized_tensor_inplace(preprocessed_quantized_weight, num_elts, quant_type);
}

void preprocess_weights(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight, size_t rows,
                        size_t cols, bool is_int4, int sm_version) {
  const std::vector<size_t> shape{rows, cols};
  const QuantType quant_type = is_int4 ? QuantType::PackedInt4WeightOnly : QuantType::Int8WeightOnly;
  preprocess_weights_for_mixed_gemm(preprocessed_quantized_weight, row_major_quantized_weight, shape, quant_type,
                                    sm_version);
}

namespace {

template <typename To, typename From>
To bit_cast(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "bit_cast needs equal sizes");
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

float widen(float value) { return value; }

// Exact fp16 widening without branches or selects on floats, so that the loops over
// weights vectorize: exponent and mantissa moved into a float's fields are off by 2^112
// for normal and subnormal values alike; infinities and NaNs get the all-ones exponent.
float widen(__half value) {
  const auto half_bits = bit_cast<uint16_t>(value);
  const uint32_t sign = static_cast<uint32_t>(half_bits & 0x8000u) << 16;
  const uint32_t magnitude = static_cast<uint32_t>(half_bits & 0x7FFFu) << 13;
  const uint32_t special = magnitude >= (0x7C00u << 13) ? 0x7F800000u : 0u;
  return bit_cast<float>(bit_cast<uint32_t>(bit_cast<float>(magnitude) * 0x1p112f) | special | sign);
}

void store_scale(float* scale, float value) { *scale = value; }
void store_scale(__half* scale, float value) { *scale = __float2half_rn(value); }

// Rounds half away from zero and saturates to the signed range of `bits` bits; a NaN
// becomes the largest value for 8 bits and 0 for 4 bits. All arithmetic comes before the
// selects, so that the loops over a row vectorize.
template <int bits>
int8_t quantize_value(float x) {
  constexpr float kMax = static_cast<float>((1 << (bits - 1)) - 1);
  constexpr float kMin = static_cast<float>(-(1 << (bits - 1)));
  constexpr float kNanValue = bits == 8 ? kMax : 0.0f;
  // Truncating x + 0.5 (with x's sign) rounds half away from zero for |x| >= 0.5; below,
  // the sum can round up to 1 (0.49999997f), so those values are zero explicitly.
  const float shifted = x + std::copysign(0.5f, x);
  float bounded = shifted < kMin ? kMin : shifted;
  bounded = bounded > kMax ? kMax : bounded;
  bounded = std::fabs(x) < 0.5f ? 0.0f : bounded;
  bounded = std::isnan(x) ? kNanValue : bounded;
  return static_cast<int8_t>(static_cast<int32_t>(bounded));
}

template <int bits, typename WeightType>
void quantize_row(int8_t* out, const WeightType* row, const float* scales, size_t cols) {
  if constexpr (bits == 8) {
    for (size_t c = 0; c < cols; ++c) {
      out[c] = quantize_value<8>(widen(row[c]) / scales[c]);
    }
  } else {
    for (size_t b = 0; b < cols / 2; ++b) {
      const int32_t low = quantize_value<4>(widen(row[2 * b]) / scales[2 * b]);
      const int32_t high = quantize_value<4>(widen(row[2 * b + 1]) / scales[2 * b + 1]);
      out[b] = static_cast<int8_t>((low & 0xF) | ((high & 0xF) << 4));
    }
  }
}

// Two passes over one k x n matrix: column maxima, then the quantized rows.
template <int bits, typename ComputeType, typename WeightType>
void quantize_matrix(int8_t* quantized, ComputeType* scales_out, const WeightType* weights, size_t rows, size_t cols,
                     std::vector<float>& column_scales) {
  std::fill(column_scales.begin(), column_scales.end(), 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    const WeightType* row = weights + r * cols;
    for (size_t c = 0; c < cols; ++c) {
      const float magnitude = std::fabs(widen(row[c]));
      // Strict, so a NaN never becomes the maximum; a select keeps the loop vectorizable.
      column_scales[c] = magnitude > column_scales[c] ? magnitude : column_scales[c];
    }
  }
  constexpr float kReciprocal = 1.0f / static_cast<float>(1 << (bits - 1));
  for (size_t c = 0; c < cols; ++c) {
    column_scales[c] *= kReciprocal;
    store_scale(scales_out + c, column_scales[c]);
  }
  const size_t bytes_per_row = bytes_for_elts(cols, bits);
  for (size_t r = 0; r < rows; ++r) {
    quantize_row<bits>(quantized + r * bytes_per_row, weights + r * cols, column_scales.data(), cols);
  }
}

}  // namespace

template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed_quantized_weight, int8_t* unprocessed_quantized_weight,
                        ComputeType* scale_ptr, const WeightType* input_weight_ptr, const std::vector<size_t>& shape,
                        QuantType quant_type) {
  if (processed_quantized_weight == nullptr) {
    KZ_THROW("Processed quantized tensor is NULL");
  }
  if (scale_ptr == nullptr) {
    KZ_THROW("Scale output pointer is NULL");
  }
  if (input_weight_ptr == nullptr) {
    KZ_THROW("Input weight pointer is NULL");
  }
  if (shape.size() != 2 && shape.size() != 3) {
    KZ_THROW("Shape must be 2-D or 3-D");
  }
  if (!is_valid_quant_type(quant_type)) {
    KZ_THROW(kUnsupportedQuantTypeMessage);
  }
  const bool stacked = shape.size() == 3;
  const size_t experts = stacked ? shape[0] : 1;
  const size_t rows = shape[shape.size() - 2];
  const size_t cols = shape[shape.size() - 1];
  const bool int4 = quant_type == QuantType::PackedInt4WeightOnly;
  // A packed row holds whole bytes; an odd last column would have no slot.
  if (int4 && cols % 2 != 0) {
    KZ_THROW(format_message(
        "The number of columns of a packed int4 weight must be a multiple of 2 but the number of columns is %ld",
        static_cast<long>(cols)));
  }
  const int bits = get_bits_in_quant_type(quant_type);
  const size_t expert_bytes = rows * bytes_for_elts(cols, bits);
  std::vector<int8_t> internal_quantized;
  if (unprocessed_quantized_weight == nullptr) {
    internal_quantized.resize(experts * expert_bytes);
    unprocessed_quantized_weight = internal_quantized.data();
  }

  std::vector<float> column_scales(cols);
  for (size_t e = 0; e < experts; ++e) {
    int8_t* quantized = unprocessed_quantized_weight + e * expert_bytes;
    ComputeType* scales = scale_ptr + e * cols;
    const WeightType* weights = input_weight_ptr + e * rows * cols;
    if (int4) {
      quantize_matrix<4>(quantized, scales, weights, rows, cols, column_scales);
    } else {
      quantize_matrix<8>(quantized, scales, weights, rows, cols, column_scales);
    }
  }

  const int sm_version = query_sm_version();
  if (!stacked) {
    preprocess_weights_for_mixed_gemm(processed_quantized_weight, unprocessed_quantized_weight, shape, quant_type,
                                      sm_version);
    return;
  }
  // Each expert's device-ready copy fills its own slice; an empty stack is still checked
  // against the device.
  getLayoutDetailsForTransform(quant_type, sm_version);
  const std::vector<size_t> expert_shape{rows, cols};
  for (size_t e = 0; e < experts; ++e) {
    preprocess_weights_for_mixed_gemm(processed_quantized_weight + e * expert_bytes,
                                      unprocessed_quantized_weight + e * expert_bytes, expert_shape, quant_type,
                                      sm_version);
  }
}

template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed_quantized_weight, ComputeType* scale_ptr, const WeightType* input_weight_ptr,
                        const std::vector<size_t>& shape, QuantType quant_type) {
  symmetric_quantize<ComputeType, WeightType>(processed_quantized_weight, nullptr, scale_ptr, input_weight_ptr, shape,
                                              quant_type);
}

#define KZ_INSTANTIATE_SYMMETRIC_QUANTIZE(ComputeType, WeightType)                                             \
  template void symmetric_quantize<ComputeType, WeightType>(int8_t*, int8_t*, ComputeType*, const WeightType*, \
                                                            const std::vector<size_t>&, QuantType);            \
  template void symmetric_quantize<ComputeType, WeightType>(int8_t*, ComputeType*, const WeightType*,          \
                                                            const std::vector<size_t>&, QuantType);
KZ_INSTANTIATE_SYMMETRIC_QUANTIZE(__half, __half)
KZ_INSTANTIATE_SYMMETRIC_QUANTIZE(float, float)
KZ_INSTANTIATE_SYMMETRIC_QUANTIZE(__half, float)
#undef KZ_INSTANTIATE_SYMMETRIC_QUANTIZE

}  // namespace kalzen
