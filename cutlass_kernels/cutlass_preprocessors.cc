#include "cutlass_kernels/cutlass_preprocessors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "cutlass_kernels/parallel_for.h"
#include "utils/cuda_utils.h"

// The loops over weights get an AVX2 clone beside the baseline one where the loader can pick
// between them; both compute the same IEEE operations, so results do not depend on the pick.
#if defined(__x86_64__) && defined(__ELF__)
#define KZ_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KZ_VECTOR_CLONES
#endif

// The in-word reorder works on 32-bit words loaded from memory as they lie.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the re-layout reads 32-bit words little-endian");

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
// Below this much data a range is not worth a thread of its own.
constexpr size_t kParallelGrainBytes = size_t{256} << 10;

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

// Units of `unit_bytes` bytes each that make one range worth a thread.
size_t grain_for(size_t unit_bytes) {
  return std::max<size_t>(1, kParallelGrainBytes / std::max<size_t>(unit_bytes, 1));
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

// Adding the bias modulo the element width flips each element's sign bit.
template <int bits>
constexpr uint32_t kSignBits = bits == 8 ? 0x80808080u : 0x88888888u;

// Biases a word and puts its even elements in order in the low half, its odd elements in
// the high half: bytes [e0 e1 e2 e3] become [e0 e2 e1 e3]; nibbles e0..e7 from bit 0 become
// e0 e2 e4 e6 e1 e3 e5 e7.
template <int bits>
uint32_t bias_and_reorder_word(uint32_t word) {
  const uint32_t w = word ^ kSignBits<bits>;
  if constexpr (bits == 8) {
    return (w & 0xFF0000FFu) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u);
  } else {
    return (w & 0xF000000Fu) | ((w >> 4) & 0x000000F0u) | ((w >> 8) & 0x00000F00u) | ((w >> 12) & 0x0000F000u) |
           ((w << 12) & 0x000F0000u) | ((w << 8) & 0x00F00000u) | ((w << 4) & 0x0F000000u);
  }
}

// Words [begin, end) of `src` biased and reordered into `dst`, which may be `src`.
template <int bits>
void bias_and_reorder_words(uint8_t* dst, const uint8_t* src, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    uint32_t word;
    std::memcpy(&word, src + i * sizeof(uint32_t), sizeof(uint32_t));
    word = bias_and_reorder_word<bits>(word);
    std::memcpy(dst + i * sizeof(uint32_t), &word, sizeof(uint32_t));
  }
}

template <int bits>
void bias_and_reorder_all_words(uint8_t* dst, const uint8_t* src, size_t num_words) {
  parallel_for(num_words, grain_for(sizeof(uint32_t)),
               [&](size_t begin, size_t end) { bias_and_reorder_words<bits>(dst, src, begin, end); });
}

// The bias alone, for a buffer that the reorder then refuses.
void flip_sign_bits(uint8_t* bytes, size_t num_bytes, uint8_t sign_bits) {
  parallel_for(num_bytes, grain_for(1), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      bytes[i] ^= sign_bits;
    }
  });
}

// Tile row order of one column in the device-ready copy for 7.5 to 8.9: slot u of a
// 64-row tile holds tile row order[u], the row permutation and the in-word reorder combined.
static_assert(kTransposeTileElts == static_cast<size_t>(kRowsPerTile), "a transpose tile is one interleave tile");

template <int bits>
std::array<uint8_t, kTransposeTileElts> device_row_order() {
  constexpr size_t group_rows = 8 * (16 / bits);
  constexpr size_t words_per_group_row = group_rows / 8;
  std::array<uint8_t, kTransposeTileElts> order{};
  for (size_t r = 0; r < kTransposeTileElts; ++r) {
    const size_t s = r % group_rows;
    order[r - s + words_per_group_row * (s % 8) + s / 8] = static_cast<uint8_t>(r);
  }
  return order;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

template <typename Word>
void store_word(uint8_t* p, Word value) {
  std::memcpy(p, &value, sizeof(value));
}

// Transposes an 8 x 8 block of bytes held as eight little-endian rows (byte j of row i goes
// to byte i of row j) in three rounds of swapping the off-diagonal halves of 2 x 2 blocks of
// 4, 2 and 1 bytes, in registers instead of byte by byte.
void transpose_8x8_bytes(uint64_t (&rows)[8]) {
  constexpr uint64_t kLowHalves[] = {0x00000000FFFFFFFFull, 0x0000FFFF0000FFFFull, 0x00FF00FF00FF00FFull};
  for (size_t round = 0; round < 3; ++round) {
    const size_t block = size_t{4} >> round;
    const unsigned shift = static_cast<unsigned>(8 * block);
    for (size_t i = 0; i < 8; ++i) {
      if ((i & block) == 0) {
        const uint64_t swapped = ((rows[i] >> shift) ^ rows[i + block]) & kLowHalves[round];
        rows[i + block] ^= swapped;
        rows[i] ^= swapped << shift;
      }
    }
  }
}

// The low nibbles (or, with `high`, the high nibbles) of the eight bytes of `word`, packed two
// per byte in order: byte v holds those of bytes 2v and 2v + 1.
uint32_t pack_nibbles(uint64_t word, bool high) {
  constexpr uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0Full;
  const uint64_t nibbles = (high ? word >> 4 : word) & kLowNibbles;
  uint64_t packed = (nibbles | (nibbles >> 4)) & 0x00FF00FF00FF00FFull;
  packed = (packed | (packed >> 8)) & 0x0000FFFF0000FFFFull;
  return static_cast<uint32_t>(packed | (packed >> 16));
}

// One 64 x 64-element tile of a row-major weight in its device-ready place for 7.5 to 8.9.
// The rows are gathered in device order into a local tile, transposed 8 x 8 bytes at a time
// in registers into a second one (nibbles as bytes, column pairs then split), biased, and each
// column's 64 slots written out in one run: strided rows and stripes would share few cache
// sets if they were read and written piecewise.
template <int bits>
void place_device_tile(uint8_t* dst, const uint8_t* src, size_t rows, size_t cols, size_t row0, size_t col0,
                       size_t interleave, const std::array<uint8_t, kTransposeTileElts>& row_order) {
  constexpr size_t tile_row_bytes = kTransposeTileElts * bits / 8;
  std::array<uint8_t, kTransposeTileElts * tile_row_bytes> tile;
  std::array<uint8_t, kTransposeTileElts * tile_row_bytes> transposed;
  const size_t row_bytes = bytes_for_elts(cols, bits);
  const uint8_t* tile_src = src + bytes_for_elts(col0, bits);
  for (size_t u = 0; u < kTransposeTileElts; ++u) {
    std::memcpy(tile.data() + u * tile_row_bytes, tile_src + (row0 + row_order[u]) * row_bytes, tile_row_bytes);
  }
  for (size_t u0 = 0; u0 < kTransposeTileElts; u0 += 8) {
    for (size_t b0 = 0; b0 < tile_row_bytes; b0 += 8) {
      uint64_t block[8];
      for (size_t i = 0; i < 8; ++i) {
        block[i] = load_u64(tile.data() + (u0 + i) * tile_row_bytes + b0);
      }
      transpose_8x8_bytes(block);
      for (size_t b = 0; b < 8; ++b) {
        if constexpr (bits == 8) {
          store_word(transposed.data() + (b0 + b) * tile_row_bytes + u0, block[b] ^ 0x8080808080808080ull);
        } else {
          uint8_t* even_column = transposed.data() + 2 * (b0 + b) * tile_row_bytes + u0 / 2;
          store_word(even_column, pack_nibbles(block[b], false) ^ kSignBits<4>);
          store_word(even_column + tile_row_bytes, pack_nibbles(block[b], true) ^ kSignBits<4>);
        }
      }
    }
  }
  for (size_t j = 0; j < kTransposeTileElts; ++j) {
    const size_t col = col0 + j;
    const size_t slot =
        (col / interleave) * (rows * interleave) + row0 * interleave + (col % interleave) * kTransposeTileElts;
    std::memcpy(dst + bytes_for_elts(slot, bits), transposed.data() + j * tile_row_bytes, tile_row_bytes);
  }
}

// Tiles are visited in panels this many tiles wide and all rows tall, row by row inside a panel:
// the rows are then read in runs of several cache lines and each column stripe is written
// from top to bottom.
constexpr size_t kPanelTiles = 4;

// Row tile and column tile of the t-th tile in panel order; the last panel may be narrower.
std::pair<size_t, size_t> tile_in_panel_order(size_t t, size_t row_tiles, size_t col_tiles) {
  const size_t full_panel_tiles = col_tiles / kPanelTiles * kPanelTiles * row_tiles;
  if (t < full_panel_tiles) {
    const size_t in_panel = t % (kPanelTiles * row_tiles);
    return {in_panel / kPanelTiles, t / (kPanelTiles * row_tiles) * kPanelTiles + in_panel % kPanelTiles};
  }
  const size_t last_width = col_tiles % kPanelTiles;
  const size_t in_panel = t - full_panel_tiles;
  return {in_panel / last_width, col_tiles - last_width + in_panel % last_width};
}

// The whole device-ready copy for 7.5 to 8.9 from a row-major weight whose k and n are
// multiples of 64, the tiles spread over the threads in panel order.
template <int bits>
void place_device_ready(uint8_t* dst, const uint8_t* src, size_t rows, size_t cols, const LayoutDetails& details) {
  const std::array<uint8_t, kTransposeTileElts> row_order = device_row_order<bits>();
  const size_t interleave = static_cast<size_t>(details.column_interleave);
  const size_t row_tiles = rows / kTransposeTileElts;
  const size_t col_tiles = cols / kTransposeTileElts;
  parallel_for(row_tiles * col_tiles, grain_for(kTransposeTileElts * kTransposeTileElts * bits / 8),
               [&](size_t begin, size_t end) {
                 for (size_t t = begin; t < end; ++t) {
                   const auto [tile_row, tile_col] = tile_in_panel_order(t, row_tiles, col_tiles);
                   place_device_tile<bits>(dst, src, rows, cols, tile_row * kTransposeTileElts,
                                           tile_col * kTransposeTileElts, interleave, row_order);
                 }
               });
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
  const size_t group_bytes = rows_per_group * row_bytes;
  parallel_for(rows / rows_per_group, grain_for(group_bytes), [&](size_t first_group, size_t end_group) {
    for (size_t group = first_group * rows_per_group; group < end_group * rows_per_group; group += rows_per_group) {
      for (size_t t = 0; t < rows_per_group; ++t) {
        std::memcpy(permuted_quantized_tensor + (group + t) * row_bytes,
                    quantized_tensor + (group + source_of[t]) * row_bytes, row_bytes);
      }
    }
  });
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
  const size_t row_tiles = (rows + kTransposeTileElts - 1) / kTransposeTileElts;
  // Row tiles write disjoint row ranges of every destination column.
  parallel_for(row_tiles, grain_for(kTransposeTileElts * num_col_bytes), [&](size_t first_tile, size_t end_tile) {
    std::array<uint8_t, kTransposeTileElts * tile_row_bytes> tile{};
    std::array<uint8_t, kTransposeTileElts * tile_row_bytes> transposed{};
    for (size_t row0 = first_tile * kTransposeTileElts; row0 < std::min(rows, end_tile * kTransposeTileElts);
         row0 += kTransposeTileElts) {
      const size_t tile_rows = std::min(kTransposeTileElts, rows - row0);
      const size_t row0_bytes = bytes_for_elts(row0, bits);
      for (size_t col0 = 0; col0 < cols; col0 += kTransposeTileElts) {
        const size_t tile_cols = std::min(kTransposeTileElts, cols - col0);
        const size_t col0_bytes = bytes_for_elts(col0, bits);
        for (size_t i = 0; i < tile_rows; ++i) {
          copy_runs(tile.data() + i * tile_row_bytes, src + (row0 + i) * num_col_bytes + col0_bytes,
                    runs_per_tile_row, col0_bytes, num_col_bytes);
        }
        transpose_tile<bits>(transposed.data(), tile.data());
        // Transposed row i holds column col0 + i.
        for (size_t i = 0; i < tile_cols; ++i) {
          copy_runs(dst + (col0 + i) * num_rows_bytes + row0_bytes, transposed.data() + i * tile_row_bytes,
                    runs_per_tile_row, row0_bytes, num_rows_bytes);
        }
      }
    }
  });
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
  parallel_for(cols, grain_for(words_per_col * sizeof(uint32_t)), [&](size_t first_col, size_t end_col) {
    for (size_t col = first_col; col < end_col; ++col) {
      const size_t group_base = (col / interleave) * words_per_col * interleave + (col % interleave) * words_per_tile;
      for (size_t word = 0; word < words_per_col; word += words_per_tile) {
        std::memcpy(interleaved_quantized_tensor + (group_base + word * interleave) * sizeof(uint32_t),
                    quantized_tensor + (col * words_per_col + word) * sizeof(uint32_t), run_bytes);
      }
    }
  });
}

// A size the reorder refuses is biased all the same before the refusal; otherwise bias and
// reorder are one pass.
void add_bias_and_interleave_int8s_inplace(int8_t* int8_tensor, size_t num_elts) {
  auto* bytes = reinterpret_cast<uint8_t*>(int8_tensor);
  if (num_elts % 4 != 0) {
    flip_sign_bits(bytes, num_elts, 0x80);
    check_int8_relayout_size(num_elts);
  }
  bias_and_reorder_all_words<8>(bytes, bytes, num_elts / 4);
}

void add_bias_and_interleave_int4s_inplace(int8_t* packed_int4_tensor, size_t num_elts) {
  auto* bytes = reinterpret_cast<uint8_t*>(packed_int4_tensor);
  const size_t num_bytes = num_elts / 2;
  if (num_bytes % 4 != 0) {
    flip_sign_bits(bytes, num_bytes, 0x88);
    check_int4_relayout_size(num_elts);
  }
  bias_and_reorder_all_words<4>(bytes, bytes, num_bytes / 4);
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

  const int bits = get_bits_in_quant_type(quant_type);
  const size_t num_bytes = bytes_for_elts(num_elts, bits);
  if (num_bytes == 0) {
    return;  // nothing to place; the buffers may be null
  }
  // Every check has passed, so no step can refuse any more: the steps run fused, as one pass
  // from the source into the destination.
  const auto* src = reinterpret_cast<const uint8_t*>(row_major_quantized_weight);
  auto* dst = reinterpret_cast<uint8_t*>(preprocessed_quantized_weight);
  // Word by word (no transpose) the destination may be the source itself; any other overlap,
  // and any overlap for a tiled pass, which reads rows from all over the source, is written
  // through one scratch copy.
  const auto address = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
  const bool overlaps = address(dst) < address(src) + num_bytes && address(src) < address(dst) + num_bytes &&
                        (transpose || dst != src);
  std::unique_ptr<uint8_t[]> scratch(overlaps ? new uint8_t[num_bytes] : nullptr);
  uint8_t* out = overlaps ? scratch.get() : dst;
  if (!transpose) {
    // Only the bias and reorder remain.
    if (bits == 8) {
      bias_and_reorder_all_words<8>(out, src, num_bytes / sizeof(uint32_t));
    } else {
      bias_and_reorder_all_words<4>(out, src, num_bytes / sizeof(uint32_t));
    }
  } else if (bits == 8) {
    // The generations that transpose also permute and interleave.
    place_device_ready<8>(out, src, shape[0], shape[1], details);
  } else {
    place_device_ready<4>(out, src, shape[0], shape[1], details);
  }
  if (overlaps) {
    parallel_for(num_bytes, grain_for(1),
                 [&](size_t begin, size_t end) { std::memcpy(dst + begin, out + begin, end - begin); });
  }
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
  // Truncating x + 0.5 (with x's sign) rounds half away from zero for |x| >= 0.5; below,
  // the sum can round up to 1 (0.49999997f), so those values are zero explicitly.
  const float shifted = x + std::copysign(0.5f, x);
  // A NaN fails every comparison: the upper bound turns it into kMax, and for 4 bits the
  // test for small values into 0, with no select of its own.
  float bounded = shifted < kMax ? shifted : kMax;
  bounded = bounded > kMin ? bounded : kMin;
  const bool to_zero = bits == 8 ? std::fabs(x) < 0.5f : !(std::fabs(x) >= 0.5f);
  return static_cast<int8_t>(static_cast<int32_t>(to_zero ? 0.0f : bounded));
}

template <int bits, typename WeightType>
KZ_VECTOR_CLONES void quantize_row(int8_t* out, const WeightType* row, const float* scales, size_t cols) {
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

// The magnitude maxima of the columns of `rows` rows.
template <typename WeightType>
KZ_VECTOR_CLONES void column_maxima(float* maxima, const WeightType* weights, size_t rows, size_t cols) {
  std::fill(maxima, maxima + cols, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    const WeightType* row = weights + r * cols;
    for (size_t c = 0; c < cols; ++c) {
      const float magnitude = std::fabs(widen(row[c]));
      // Strict, so a NaN never becomes the maximum; a select keeps the loop vectorizable.
      maxima[c] = magnitude > maxima[c] ? magnitude : maxima[c];
    }
  }
}

// Row blocks of the maxima pass at the most: 60 splits evenly over most thread counts; and
// at the most as many as keep their partial maxima within a bound.
constexpr size_t kMaxRowBlocks = 60;
constexpr size_t kPartialMaximaBytes = size_t{16} << 20;

// Folds `count` further sets of column maxima, `cols` apart, into `maxima` for columns [begin, end).
KZ_VECTOR_CLONES void merge_column_maxima(float* maxima, const float* partial, size_t count, size_t cols,
                                          size_t begin, size_t end) {
  for (size_t p = 0; p < count; ++p) {
    const float* other = partial + p * cols;
    for (size_t c = begin; c < end; ++c) {
      maxima[c] = other[c] > maxima[c] ? other[c] : maxima[c];
    }
  }
}

// Column maxima of a k x n matrix: each block of rows gathers its own, read row after row, and
// the blocks are merged after; a maximum does not depend on the order it is taken in.
template <typename WeightType>
void matrix_column_maxima(float* maxima, const WeightType* weights, size_t rows, size_t cols) {
  const size_t kept_blocks = 1 + kPartialMaximaBytes / (std::max<size_t>(cols, 1) * sizeof(float));
  const size_t blocks = std::max<size_t>(
      1, std::min({rows * cols * sizeof(WeightType) / kParallelGrainBytes, rows, kMaxRowBlocks, kept_blocks}));
  // The first block writes the result itself. The others' maxima are kept per calling thread
  // from call to call, so that their pages are not faulted in afresh each time.
  thread_local std::vector<float> kept;
  kept.resize(std::max(kept.size(), (blocks - 1) * cols));
  float* const partial = kept.data();  // the workers see their own thread_local, not this one
  parallel_for(blocks, 1, [&](size_t first_block, size_t end_block) {
    for (size_t block = first_block; block < end_block; ++block) {
      const size_t row0 = block * rows / blocks;
      float* out = block == 0 ? maxima : partial + (block - 1) * cols;
      column_maxima(out, weights + row0 * cols, (block + 1) * rows / blocks - row0, cols);
    }
  });
  if (blocks > 1) {
    parallel_for(cols, grain_for(blocks * sizeof(float)), [&](size_t begin, size_t end) {
      merge_column_maxima(maxima, partial, blocks - 1, cols, begin, end);
    });
  }
}

// Two passes over one k x n matrix: column maxima, then the quantized rows.
template <int bits, typename ComputeType, typename WeightType>
void quantize_matrix(int8_t* quantized, ComputeType* scales_out, const WeightType* weights, size_t rows, size_t cols,
                     std::vector<float>& column_scales) {
  float* maxima = column_scales.data();
  matrix_column_maxima(maxima, weights, rows, cols);
  constexpr float kReciprocal = 1.0f / static_cast<float>(1 << (bits - 1));
  for (size_t c = 0; c < cols; ++c) {
    column_scales[c] *= kReciprocal;
    store_scale(scales_out + c, column_scales[c]);
  }
  const size_t bytes_per_row = bytes_for_elts(cols, bits);
  parallel_for(rows, grain_for(cols * sizeof(WeightType)), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      quantize_row<bits>(quantized + r * bytes_per_row, weights + r * cols, maxima, cols);
    }
  });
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
  // The quantization writes every byte of it, so the internal buffer needs no zero fill, and
  // its pages are first touched by the threads that write them.
  std::unique_ptr<int8_t[]> internal_quantized;
  if (unprocessed_quantized_weight == nullptr && experts * expert_bytes != 0) {
    internal_quantized.reset(new int8_t[experts * expert_bytes]);
    unprocessed_quantized_weight = internal_quantized.get();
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
