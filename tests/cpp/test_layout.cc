// Weight re-layout: layout details, row permutation, transpose, column interleave, bias
// and in-word reorder, and the whole pipeline against the device-ready layout formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "tests/cpp/parallel_runners.h"

namespace {

using kalzen::LayoutDetails;
using kalzen::QuantType;

// The two enum values are also reached as the integers 0 and 1 through `invalid_type`; tables that
// mix valid and invalid types use the integers.
constexpr QuantType kInt8 = QuantType::Int8WeightOnly;
constexpr QuantType kInt4 = QuantType::PackedInt4WeightOnly;
// The pattern is not zero, so a stray write of zeros shows up as clearly as a write of weight
// data.
constexpr int8_t kSentinel = 0x5A;
// The guard bounds what an overrun check can see: a write more than 64 bytes past the end of the
// destination lands outside the buffer and is not compared.
constexpr size_t kGuardBytes = 64;

// Tables with an integer type column pass valid values through here as well: 0 gives the 8-bit
// type and 1 the 4-bit type.
QuantType invalid_type(int32_t value) { return static_cast<QuantType>(value); }

// Anything other than the 8-bit type counts as 4 bits, so call this with one of the two valid
// types and not with a value that a refusal test made up.
int bits_of(QuantType type) { return type == kInt8 ? 8 : 4; }

// The bit count is formed before the division, so a size is exact whenever the whole matrix fills
// bytes: 5 x 8 at 4 bits gives 160 / 8 = 20. An odd number of 4-bit elements rounds down and loses
// its last nibble.
size_t bytes_of(size_t rows, size_t cols, QuantType type) { return rows * cols * bits_of(type) / 8; }

// Expects `call` to throw the subsystem's runtime error for `info`, whole text compared;
// the line is read from the message, the file must be exactly the preprocessors' source.
template <typename Call>
void expect_refusal(const Call& call, const std::string& info) {
  // Other exception types are not caught here; they leave the helper and fail the test through
  // gtest itself.
  try {
    call();
  } catch (const std::runtime_error& error) {
    // The match object holds iterators into this string, so it must be a named copy that outlives
    // `match`.
    const std::string what = error.what();
    // The pattern is tied to the end of the text and wants a line number without a leading zero.
    // It is compiled once for all calls because it is static.
    static const std::regex site(R"(cutlass_kernels/cutlass_preprocessors\.cc:([1-9][0-9]*) \n$)");
    std::smatch match;
    // A fatal check, because the capture group read below is meaningful only after a successful
    // match.
    ASSERT_TRUE(std::regex_search(what, match, site)) << what;
    // Rebuilding the full text around the captured number lets lines move in the source without
    // breaking the tests, while a change in wording, prefix or spacing still fails. For an empty
    // `info` two spaces remain between the prefix and "Assertion".
    EXPECT_EQ(what, "[KZ][ERROR] " + info +
                        " Assertion fail: cutlass_kernels/cutlass_preprocessors.cc:" + match[1].str() + " \n");
    // Leaving here keeps a proper refusal away from the failure below, which is reached when the
    // call returns normally.
    return;
  }
  ADD_FAILURE() << "no refusal, expected: " << info;
}

// A fixed seed makes a failing case repeatable. The standard leaves the mapping from engine to
// range open, so expected bytes are computed from the input and never written down as literals.
std::vector<int8_t> random_bytes(size_t count, uint32_t seed) {
  std::mt19937 engine(seed);
  // The distribution is over int because the standard does not define it for character-sized
  // types; the cast below then keeps the low eight bits.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<int8_t> bytes(count);
  for (auto& b : bytes) {
    b = static_cast<int8_t>(byte(engine));
  }
  return bytes;
}

// A destination of `bytes` bytes followed by guard bytes, all holding the sentinel.
std::vector<int8_t> guarded_buffer(size_t bytes) { return std::vector<int8_t>(bytes + kGuardBytes, kSentinel); }

// `from` is the number of bytes the call was allowed to write; 0 means the buffer must be
// untouched. The fatal check ends this helper at the first bad byte, but the calling test goes on.
void expect_all_sentinel(const std::vector<int8_t>& buffer, size_t from) {
  for (size_t i = from; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kSentinel) << "byte " << i << " written";
  }
}

// Element slot s: byte s for 8-bit values, nibble s (even slot in bits 0-3) for 4-bit values.
uint8_t slot(const std::vector<int8_t>& buffer, size_t s, int bits) {
  // Two 4-bit slots share byte s / 2. For a byte 0x21, slot 0 reads 1 and slot 1 reads 2.
  const auto byte = static_cast<uint8_t>(buffer[bits == 8 ? s : s / 2]);
  return bits == 8 ? byte : static_cast<uint8_t>((byte >> (4 * (s % 2))) & 0xF);
}

// A 4-bit write reads the byte, replaces one nibble and keeps its neighbour, so slots can be
// filled in any order. Bits of `value` above the element width are dropped.
void set_slot(std::vector<int8_t>& buffer, size_t s, int bits, uint8_t value) {
  if (bits == 8) {
    buffer[s] = static_cast<int8_t>(value);
    return;
  }
  auto byte = static_cast<uint8_t>(buffer[s / 2]);
  const int shift = 4 * static_cast<int>(s % 2);
  // For byte 0xAB, an odd slot and value 3, the mask leaves 0x0B and the OR gives 0x3B.
  byte = static_cast<uint8_t>((byte & ~(0xF << shift)) | ((value & 0xF) << shift));
  buffer[s / 2] = static_cast<int8_t>(byte);
}

// Stored value of a signed element after the bias: the sign bit inverted.
uint8_t biased(uint8_t raw, int bits) { return static_cast<uint8_t>(raw ^ (bits == 8 ? 0x80 : 0x8)); }

// Device-ready slot of element (r, c) of a k x n weight.
size_t device_ready_slot(size_t r, size_t c, size_t k, size_t n, int bits, int sm_version) {
  const size_t elts_per_word = 32 / static_cast<size_t>(bits);
  // Below 75 elements stay in row-major order and move just inside their own 32-bit word.
  if (sm_version < 75) {
    const size_t flat = r * n + c;
    const size_t j = flat % elts_per_word;
    // Even positions fill the low half of the word and odd ones the high half. With 8 bits,
    // positions 0, 1, 2, 3 go to 0, 2, 1, 3; with 4 bits, 0 to 7 go to 0, 4, 1, 5, 2, 6, 3, 7.
    return flat - j + (j % 2) * (elts_per_word / 2) + j / 2;
  }
  // Rows are shuffled inside groups of 16 (8-bit) or 32 (4-bit), and `g`, 2 or 4, is how many
  // 8-row blocks a group has.
  const size_t group = bits == 8 ? 16 : 32;
  const size_t g = group / 8;
  const size_t il = bits == 8 ? 2 : 4;
  const size_t s = r % group;
  // `u` folds the row permutation and the in-word reorder into one step. For 8 bits, row 8 is
  // moved to row 2 by the permutation and to byte 1 of its word by the reorder; directly, 0 + 2 *
  // 0 + 1 = 1. Likewise row 5 gives 2 * 5 + 0 = 10.
  const size_t u = r - s + g * (s % 8) + s / 8;
  // The terms select the column group, the 64-row tile in it, the column in the tile and the row
  // in that column. For 8 bits with k = 128, element (64, 0) has u = 64 and lands at 0 + 128 + 0 +
  // 0 = 128, while (0, 2) starts the next column group at 256.
  return (c / il) * (k * il) + (u / 64) * (64 * il) + (c % il) * 64 + (u % 64);
}

// The expected bytes come from the closed formula, without calling the library, so an error in one
// of its steps cannot cancel out here. The formula needs shapes that fill whole words below 75,
// and whole 64-row tiles and column groups from 75 on.
std::vector<int8_t> device_ready_reference(const std::vector<int8_t>& q, size_t k, size_t n, int bits, int sm) {
  std::vector<int8_t> expected(q.size(), 0);
  for (size_t r = 0; r < k; ++r) {
    for (size_t c = 0; c < n; ++c) {
      set_slot(expected, device_ready_slot(r, c, k, n, bits, sm), bits, biased(slot(q, r * n + c, bits), bits));
    }
  }
  return expected;
}

// ---------------------------------------------------------------- types and details

TEST(LayoutDetailsTest, BitsPerQuantType) {
  struct Case {
    // An unknown type is reported as -1 by this function, not by an exception, unlike the layout
    // lookup tested below.
    int32_t type;
    int bits;
  } const cases[] = {{0, 8}, {1, 4}, {2, -1}, {7, -1}, {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(kalzen::get_bits_in_quant_type(invalid_type(c.type)), c.bits);
  }
}

// Generations below 75 get identity details for both types. From 75 on the interleave is 2 columns
// for 8 bits and 4 for 4 bits, so a 64-row tile takes 128 bytes either way: 64 * 2 * 1 or 64 * 4 /
// 2.
TEST(LayoutDetailsTest, DetailsPerGeneration) {
  struct Case {
    int sm;
    int32_t type;
    LayoutDetails details;
  } const cases[] = {
      {70, 0, {1, 1, 1, false}}, {70, 1, {1, 1, 1, false}}, {74, 0, {1, 1, 1, false}}, {72, 1, {1, 1, 1, false}},
      {75, 0, {2, 64, 2, true}}, {75, 1, {2, 64, 4, true}}, {80, 0, {2, 64, 2, true}}, {86, 1, {2, 64, 4, true}},
      {89, 0, {2, 64, 2, true}}, {89, 1, {2, 64, 4, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " type " << c.type);
    const LayoutDetails d = kalzen::getLayoutDetailsForTransform(invalid_type(c.type), c.sm);
    EXPECT_EQ(d.b_layout, c.details.b_layout);
    EXPECT_EQ(d.rows_per_tile, c.details.rows_per_tile);
    EXPECT_EQ(d.column_interleave, c.details.column_interleave);
    EXPECT_EQ(d.permute_rows, c.details.permute_rows);
  }
}

// The pairs 69/70 and 89/90 fix both ends of the accepted range across this test and the one
// above. Cases {95, 2} and {0, -1} are wrong in both arguments, and the architecture message must
// win.
TEST(LayoutDetailsTest, RefusesUnsupportedArchBeforeType) {
  struct Case {
    int sm;
    int32_t type;
    const char* message;
  } const cases[] = {
      {69, 0, "Unsupported Arch"},
      {90, 0, "Unsupported Arch"},
      {95, 2, "Unsupported Arch"},
      {0, -1, "Unsupported Arch"},
      {72, 2, "Unsupported quantization type"},
      {86, 2, "Unsupported quantization type"},
      {70, -1, "Unsupported quantization type"},
      {80, -1, "Unsupported quantization type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " type " << c.type);
    expect_refusal([&] { kalzen::getLayoutDetailsForTransform(invalid_type(c.type), c.sm); }, c.message);
  }
}

// ---------------------------------------------------------------- row permutation

TEST(RowPermutationTest, RowsFollowTheGroupTable) {
  // Entry d names the source row for destination row d, which is the inverse direction of
  // `device_ready_slot`. Rows travel in pairs: with p = d / 2, the 8-bit entry is 8 * (p % 2) + 2
  // * (p / 2) + d % 2, so d = 2 gives 8 and d = 4 gives 2. The 4-bit table uses 4 in place of the
  // two divisors of p.
  const std::vector<size_t> table8 = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  const std::vector<size_t> table4 = {0, 1, 8,  9,  16, 17, 24, 25, 2, 3, 10, 11, 18, 19, 26, 27,
                                      4, 5, 12, 13, 20, 21, 28, 29, 6, 7, 14, 15, 22, 23, 30, 31};
  struct Case {
    QuantType type;
    const std::vector<size_t>* source_row_of;
    size_t n;
    int64_t sm;
  } const cases[] = {
      {kInt8, &table8, 16, 75}, {kInt8, &table8, 40, 89}, {kInt4, &table4, 16, 80}, {kInt4, &table4, 24, 86}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << bits_of(c.type) << " n " << c.n);
    const size_t group = c.source_row_of->size();
    // Three groups show that the table restarts in each group and that no row crosses a group
    // border.
    const size_t k = 3 * group;
    const size_t row_bytes = bytes_of(1, c.n, c.type);
    const auto src = random_bytes(k * row_bytes, 7);
    auto dst = guarded_buffer(k * row_bytes);
    kalzen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {k, c.n}, c.type, c.sm);
    for (size_t row = 0; row < k; ++row) {
      // With groups of 16, row 18 has offset 2 and base 16, so it must hold source row 16 + 8 =
      // 24.
      const size_t source_row = row - row % group + (*c.source_row_of)[row % group];
      for (size_t b = 0; b < row_bytes; ++b) {
        ASSERT_EQ(dst[row * row_bytes + b], src[source_row * row_bytes + b]) << "row " << row << " byte " << b;
      }
    }
    expect_all_sentinel(dst, k * row_bytes);
  }
}

// Shape {8, 4} breaks both the row rule and the column rule and must report the rows. The row
// multiple follows the group size, so {16, 8} is refused for 4 bits while the 8-bit permutation
// takes it.
TEST(RowPermutationTest, RefusesBeforeWriting) {
  struct Case {
    std::vector<size_t> shape;
    int32_t type;
    int64_t sm;
    const char* message;
  } const cases[] = {
      {{16, 8}, 0, 74, "Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta."},
      {{16, 8}, 0, 70, "Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta."},
      {{8, 8},
       0,
       80,
       "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 16"},
      {{16, 8},
       1,
       80,
       "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 32"},
      {{8, 4},
       0,
       80,
       "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 16"},
      {{16, 4},
       0,
       80,
       "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple of 8."},
      {{32, 12},
       1,
       86,
       "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple of 8."},
      {{16, 8}, 2, 80, "Unsupported quantization type"},
      {{16}, 0, 80, "Shape must be 2-D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto src = random_bytes(256, 1);
    // A destination of zero bytes is guard bytes throughout, so a refusal that comes after even
    // one write near the start is noticed.
    auto dst = guarded_buffer(0);
    expect_refusal(
        [&] { kalzen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), c.shape, invalid_type(c.type), c.sm); },
        c.message);
    expect_all_sentinel(dst, 0);
  }
}

// Zero is a multiple of 16 and of 32, so an empty weight passes the shape checks and must then
// return without touching the destination.
TEST(RowPermutationTest, EmptyAndSmallestShapes) {
  const auto src = random_bytes(128, 3);
  auto dst = guarded_buffer(0);
  kalzen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {0, 8}, kInt8, 80);
  kalzen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {0, 64}, kInt4, 80);
  expect_all_sentinel(dst, 0);

  // 8-bit {16, 8} is accepted by the permutation although the transpose refuses it.
  auto small = guarded_buffer(128);
  kalzen::permute_B_rows_for_mixed_gemm(small.data(), src.data(), {16, 8}, kInt8, 80);
  // With one group of 8-byte rows, destination row 2 starts at byte 16 and takes source row 8,
  // which starts at byte 64.
  EXPECT_EQ(small[2 * 8], src[8 * 8]);
  expect_all_sentinel(small, 128);
}

// ---------------------------------------------------------------- transpose

TEST(SubbyteTransposeTest, MatchesSlotFormula) {
  struct Case {
    QuantType type;
    size_t k;
    size_t n;
  } const cases[] = {
      {kInt8, 32, 32},  {kInt8, 96, 32}, {kInt8, 64, 96},   {kInt8, 96, 160},
      {kInt8, 160, 96}, {kInt4, 64, 64}, {kInt4, 128, 192}, {kInt4, 192, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << bits_of(c.type) << " k " << c.k << " n " << c.n);
    const int bits = bits_of(c.type);
    const size_t bytes = bytes_of(c.k, c.n, c.type);
    // The seed depends on the shape, so cases of different shape run on different data.
    const auto src = random_bytes(bytes, static_cast<uint32_t>(c.k * 1000 + c.n));
    auto dst = guarded_buffer(bytes);
    kalzen::subbyte_transpose(dst.data(), src.data(), {c.k, c.n}, c.type);
    for (size_t r = 0; r < c.k; ++r) {
      for (size_t col = 0; col < c.n; ++col) {
        // The source is row-major and the result column-major. For k = 96 and n = 160, element (1,
        // 2) moves from slot 1 * 160 + 2 = 162 to slot 2 * 96 + 1 = 193.
        ASSERT_EQ(slot(dst, col * c.k + r, bits), slot(src, r * c.n + col, bits)) << "(" << r << ", " << col << ")";
      }
    }
    expect_all_sentinel(dst, bytes);
  }
}

// Rows 0 and 1 of a column are neighbours after the transpose and must share a byte, the lower row
// in the low nibble: values 1 and 2 make 0x21. Column 1 starts at slot 64, which is byte 32, and
// holds 3 and 4 as 0x43. This catches a transpose that moves whole bytes and leaves nibble pairs
// together.
TEST(SubbyteTransposeTest, Int4NibblesOfOneColumnShareBytes) {
  std::vector<int8_t> src(64 * 32, 0);
  set_slot(src, 0 * 64 + 0, 4, 0x1);
  set_slot(src, 1 * 64 + 0, 4, 0x2);
  set_slot(src, 0 * 64 + 1, 4, 0x3);
  set_slot(src, 1 * 64 + 1, 4, 0x4);
  std::vector<int8_t> dst(src.size(), kSentinel);
  kalzen::subbyte_transpose_impl<kInt4>(dst.data(), src.data(), {64, 64});
  EXPECT_EQ(static_cast<uint8_t>(dst[0]), 0x21);
  EXPECT_EQ(static_cast<uint8_t>(dst[32]), 0x43);
}

// The rule is on bytes, so 32 rows of 4-bit values count as 16 and fail while 64 rows pass. The
// byte count is an integer division: 33 columns at 4 bits are reported as 16.
TEST(SubbyteTransposeTest, RefusesBeforeWriting) {
  struct Case {
    std::vector<size_t> shape;
    int32_t type;
    const char* message;
  } const cases[] = {
      {{64, 64}, 5, "Invalid quant_tye"},
      {{64, 64}, -1, "Invalid quant_tye"},
      {{16, 8},
       0,
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 16 and "
       "num_col_bytes = 8."},
      {{48, 64},
       0,
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 48 and "
       "num_col_bytes = 64."},
      {{32, 64},
       1,
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 16 and "
       "num_col_bytes = 32."},
      {{64, 33},
       1,
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 32 and "
       "num_col_bytes = 16."},
      {{64}, 0, "Shape must be 2-D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto src = random_bytes(8192, 2);
    auto dst = guarded_buffer(0);
    expect_refusal([&] { kalzen::subbyte_transpose(dst.data(), src.data(), c.shape, invalid_type(c.type)); },
                   c.message);
    expect_all_sentinel(dst, 0);
  }
}

// Either dimension may be zero: the multiple-of-32 rule holds for 0 and there is nothing to move.
TEST(SubbyteTransposeTest, EmptyMatrixWritesNothing) {
  const auto src = random_bytes(64, 4);
  auto dst = guarded_buffer(0);
  kalzen::subbyte_transpose(dst.data(), src.data(), {0, 64}, kInt8);
  kalzen::subbyte_transpose(dst.data(), src.data(), {64, 0}, kInt4);
  expect_all_sentinel(dst, 0);
}

// ---------------------------------------------------------------- column interleave

TEST(ColumnInterleaveTest, MatchesSlotFormula) {
  struct Case {
    QuantType type;
    size_t k;
    size_t n;
    // Details are passed in directly, which allows combinations the lookup does not yield in its
    // test, such as an interleave of 1 or tiles of 32 rows. With an interleave of 1 the formula
    // reduces to col * k + r, a plain copy.
    LayoutDetails details;
  } const cases[] = {
      {kInt8, 64, 64, {2, 64, 2, true}},  {kInt8, 128, 128, {2, 64, 2, true}}, {kInt8, 192, 64, {2, 64, 2, true}},
      {kInt4, 64, 64, {2, 64, 4, true}},  {kInt4, 128, 128, {2, 64, 4, true}}, {kInt4, 192, 192, {2, 64, 4, true}},
      {kInt8, 64, 128, {2, 64, 1, true}}, {kInt8, 32, 64, {2, 32, 4, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << bits_of(c.type) << " k " << c.k << " n " << c.n << " il "
                                    << c.details.column_interleave << " rpt " << c.details.rows_per_tile);
    const int bits = bits_of(c.type);
    const size_t bytes = bytes_of(c.k, c.n, c.type);
    const auto src = random_bytes(bytes, static_cast<uint32_t>(c.k + c.n));
    auto dst = guarded_buffer(bytes);
    kalzen::interleave_column_major_tensor(dst.data(), src.data(), {c.k, c.n}, c.type, c.details);
    const size_t rpt = static_cast<size_t>(c.details.rows_per_tile);
    const size_t il = static_cast<size_t>(c.details.column_interleave);
    for (size_t col = 0; col < c.n; ++col) {
      for (size_t r = 0; r < c.k; ++r) {
        // The source is column-major here, as the transpose leaves it. For k = 64, 64-row tiles
        // and an interleave of 2, element (5, 2) goes to 1 * 128 + 0 + 0 + 5 = 133.
        const size_t target = (col / il) * (c.k * il) + (r / rpt) * (rpt * il) + (col % il) * rpt + (r % rpt);
        ASSERT_EQ(slot(dst, target, bits), slot(src, col * c.k + r, bits)) << "(" << r << ", " << col << ")";
      }
    }
    expect_all_sentinel(dst, bytes);
  }
}

// One marked element in a zero matrix is looked up at a position worked out by hand, which also
// guards against a mistake in the general formula above. For 4 bits, (3, 5) lies in column group 1
// (256 slots on), second column (64) and row 3.
TEST(ColumnInterleaveTest, WorkedExamples) {
  struct Case {
    QuantType type;
    size_t k;
    size_t r;
    size_t c;
    size_t target;
  } const cases[] = {
      {kInt8, 64, 0, 1, 64},  {kInt8, 64, 5, 2, 133},          {kInt8, 128, 64, 0, 128},
      {kInt8, 128, 0, 1, 64}, {kInt4, 64, 3, 5, 256 + 64 + 3}, {kInt4, 64, 63, 63, 15 * 256 + 3 * 64 + 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.r << ", " << c.c << ")");
    const int bits = bits_of(c.type);
    const size_t n = 64;
    std::vector<int8_t> src(bytes_of(c.k, n, c.type), 0);
    // The marker 0x9 fits in a nibble and differs from the zero background, so it serves both
    // widths.
    set_slot(src, c.c * c.k + c.r, bits, 0x9);
    std::vector<int8_t> dst(src.size(), 0);
    const LayoutDetails details{2, 64, c.type == kInt8 ? 2 : 4, true};
    kalzen::interleave_column_major_tensor(dst.data(), src.data(), {c.k, n}, c.type, details);
    EXPECT_EQ(slot(dst, c.target, bits), 0x9);
  }
}

// The order of checks is fixed by shapes that break two rules: {6, 32} reports the word multiple
// of the rows, and {96, 32} the columns before the tile rule. The tile rule matters because with k
// = 96 and an interleave of 2, element (95, 1) would go to slot 128 + 64 + 31 = 223, past the 192
// slots of its column group.
TEST(ColumnInterleaveTest, RefusesBeforeWriting) {
  const LayoutDetails il2{2, 64, 2, true};
  const LayoutDetails il4{2, 64, 4, true};
  // The prefix is for 8-bit cases, where a tile must be a multiple of 4 rows. The 4-bit case
  // spells out its own text because its multiple is 8, the number of elements in a 32-bit word.
  const std::string bad_details =
      "Invalid layout details for column interleave. rows_per_tile must be a positive multiple of 4 and "
      "column_interleave a positive divisor of it, but rows_per_tile = ";
  struct Case {
    std::vector<size_t> shape;
    int32_t type;
    LayoutDetails details;
    std::string message;
  } const cases[] = {
      {{64, 64}, 3, il2, ""},
      {{64, 64}, -2, il2, ""},
      {{64, 64, 1}, 0, il2, "Shape must be 2-D"},
      {{64}, 1, il4, "Shape must be 2-D"},
      {{6, 64}, 0, il2, "The number of rows must be a multiple of 4 but the number of rows is 6."},
      {{12, 64}, 1, il4, "The number of rows must be a multiple of 8 but the number of rows is 12."},
      {{64, 32}, 0, il2, "The number of columns must be a multiple of 64 but the number of columns is 32"},
      {{6, 32}, 0, il2, "The number of rows must be a multiple of 4 but the number of rows is 6."},
      // A partial last row tile would land past its column group.
      {{96, 64}, 0, il2, "The number of rows must be a multiple of 64 but the number of rows is 96."},
      {{32, 64}, 0, il2, "The number of rows must be a multiple of 64 but the number of rows is 32."},
      {{96, 32}, 0, il2, "The number of columns must be a multiple of 64 but the number of columns is 32"},
      {{64, 64}, 0, {1, 1, 1, false}, bad_details + "1 and column_interleave = 1."},
      {{64, 64}, 0, {2, 0, 2, true}, bad_details + "0 and column_interleave = 2."},
      {{64, 64}, 0, {2, -64, 2, true}, bad_details + "-64 and column_interleave = 2."},
      {{64, 64}, 0, {2, 64, 0, true}, bad_details + "64 and column_interleave = 0."},
      {{64, 64}, 0, {2, 64, 3, true}, bad_details + "64 and column_interleave = 3."},
      {{64, 64},
       1,
       {2, 4, 1, true},
       "Invalid layout details for column interleave. rows_per_tile must be a positive multiple of 8 and "
       "column_interleave a positive divisor of it, but rows_per_tile = 4 and column_interleave = 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto src = random_bytes(16384, 5);
    auto dst = guarded_buffer(0);
    expect_refusal(
        [&] {
          kalzen::interleave_column_major_tensor(dst.data(), src.data(), c.shape, invalid_type(c.type), c.details);
        },
        c.message);
    expect_all_sentinel(dst, 0);
  }
}

// Zero rows or zero columns satisfy the multiples and leave the loops with nothing to copy.
TEST(ColumnInterleaveTest, EmptyMatrixWritesNothing) {
  const auto src = random_bytes(64, 6);
  auto dst = guarded_buffer(0);
  kalzen::interleave_column_major_tensor(dst.data(), src.data(), {64, 0}, kInt8, {2, 64, 2, true});
  kalzen::interleave_column_major_tensor(dst.data(), src.data(), {0, 64}, kInt4, {2, 64, 4, true});
  expect_all_sentinel(dst, 0);
}

// ---------------------------------------------------------------- bias and in-word reorder

std::vector<int8_t> from_hex(std::initializer_list<unsigned> bytes) {
  std::vector<int8_t> out;
  for (unsigned b : bytes) {
    // The explicit cast is needed for values above 0x7F, which would be a narrowing error when
    // listed directly in a vector of int8_t.
    out.push_back(static_cast<int8_t>(b));
  }
  return out;
}

// The bias comes first and then the reorder. Bytes 00 01 7F 80 become 80 81 FF 00, and swapping
// the middle two gives 80 FF 81 00. Nibbles 0 to 7 become 8 to F, then the even positions 8 A C E
// fill the low half as A8 EC and the odd ones the high half as B9 FD.
TEST(BiasAndReorderTest, WorkedExamples) {
  struct Case {
    QuantType type;
    std::vector<int8_t> input;
    std::vector<int8_t> expected;
  } const cases[] = {
      {kInt8, from_hex({0x00, 0x01, 0x7F, 0x80}), from_hex({0x80, 0xFF, 0x81, 0x00})},
      {kInt4, from_hex({0x10, 0x32, 0x54, 0x76}), from_hex({0xA8, 0xEC, 0xB9, 0xFD})},
      {kInt4, from_hex({0x98, 0xBA, 0xDC, 0xFE}), from_hex({0x20, 0x64, 0x31, 0x75})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bits_of(c.type));
    auto tensor = c.input;
    // The library takes a count of elements, not bytes, so the 4-byte inputs count as 4 or 8.
    const size_t elements = tensor.size() * 8 / static_cast<size_t>(bits_of(c.type));
    kalzen::add_bias_and_interleave_quantized_tensor_inplace(tensor.data(), elements, c.type);
    EXPECT_EQ(tensor, c.expected);
  }
}

// The last case passes 17 elements at 4 bits, which is 68 / 8 = 8 whole bytes. It must be handled
// as 16 elements and not refused, with the byte after them left alone.
TEST(BiasAndReorderTest, MatchesElementFormula) {
  struct Case {
    QuantType type;
    size_t elements;
  } const cases[] = {{kInt8, 0}, {kInt8, 4}, {kInt8, 4096}, {kInt4, 0}, {kInt4, 8}, {kInt4, 4096}, {kInt4, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << bits_of(c.type) << " elements " << c.elements);
    const int bits = bits_of(c.type);
    const size_t per_word = 32 / static_cast<size_t>(bits);
    const size_t bytes = c.elements * static_cast<size_t>(bits) / 8;
    const auto input = random_bytes(bytes, static_cast<uint32_t>(c.elements));
    std::vector<int8_t> expected = input;
    // The loop bound is taken from the bytes, not from `elements`, so that a count of 17 yields
    // the 16 slots that exist.
    for (size_t e = 0; e < bytes * 8 / static_cast<size_t>(bits); ++e) {
      const size_t j = e % per_word;
      // For 4 bits, e = 11 has j = 3 and goes to 8 + 1 * 4 + 1 = 13.
      const size_t target = e - j + (j % 2) * (per_word / 2) + j / 2;
      set_slot(expected, target, bits, biased(slot(input, e, bits), bits));
    }
    auto tensor = input;
    // The function works in place, so the guard bytes are appended to the input copy itself.
    tensor.resize(bytes + kGuardBytes, kSentinel);
    // The per-width functions are called directly here; the worked examples above go through the
    // entry that picks one by type.
    if (c.type == kInt8) {
      kalzen::add_bias_and_interleave_int8s_inplace(tensor.data(), c.elements);
    } else {
      kalzen::add_bias_and_interleave_int4s_inplace(tensor.data(), c.elements);
    }
    EXPECT_EQ(std::vector<int8_t>(tensor.begin(), tensor.begin() + static_cast<std::ptrdiff_t>(bytes)), expected);
    expect_all_sentinel(tensor, bytes);
  }
}

// The word-size check comes after the bias, so a refused tensor has its sign bits flipped but its
// elements still in their old order. A caller that catches the error must not reuse the tensor as
// the original values.
TEST(BiasAndReorderTest, OddSizesAreBiasedThenRefused) {
  struct Case {
    QuantType type;
    size_t elements;
    const char* message;
  } const cases[] = {
      {kInt8, 6, "Dimensions of int8 tensor must be a multiple of 4 for register relayout"},
      {kInt8, 1, "Dimensions of int8 tensor must be a multiple of 4 for register relayout"},
      {kInt4, 12, "Dimensions of int4 tensor must be a multiple of 8 for register relayout"},
      {kInt4, 4, "Dimensions of int4 tensor must be a multiple of 8 for register relayout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << bits_of(c.type) << " elements " << c.elements);
    const size_t bytes = c.elements * static_cast<size_t>(bits_of(c.type)) / 8;
    const auto input = random_bytes(bytes, 9);
    auto tensor = input;
    tensor.resize(bytes + kGuardBytes, kSentinel);
    expect_refusal([&] { kalzen::add_bias_and_interleave_quantized_tensor_inplace(tensor.data(), c.elements, c.type); },
                   c.message);
    for (size_t i = 0; i < bytes; ++i) {
      // One byte holds two 4-bit elements, so both of their sign bits flip: 0x88.
      const unsigned sign_bits = c.type == kInt8 ? 0x80 : 0x88;
      // The input goes through uint8_t first, since a negative int8_t would be sign-extended and
      // could not equal an 8-bit value.
      EXPECT_EQ(static_cast<uint8_t>(tensor[i]), static_cast<uint8_t>(input[i]) ^ sign_bits)
          << "byte " << i << " not biased in place";
    }
    expect_all_sentinel(tensor, bytes);
  }
}

// A wrong type is refused before the bias, so here, unlike with an odd size, the tensor stays as
// it was.
TEST(BiasAndReorderTest, RefusesInvalidType) {
  auto tensor = from_hex({0x01, 0x02, 0x03, 0x04});
  const auto before = tensor;
  expect_refusal([&] { kalzen::add_bias_and_interleave_quantized_tensor_inplace(tensor.data(), 4, invalid_type(3)); },
                 "Invalid quantization type for interleaving.");
  EXPECT_EQ(tensor, before);
}

// ---------------------------------------------------------------- pipeline

TEST(PreprocessPipelineTest, MatchesDeviceReadyLayout) {
  // Below 75 the element count just has to fill 32-bit words, so shapes such as 4 x 3 or 5 x 8
  // work. From 75 on the cases keep k and n at multiples of 64, which satisfies the permutation,
  // the transpose and the interleave together.
  struct Case {
    int sm;
    QuantType type;
    size_t k;
    size_t n;
  } const cases[] = {
      {70, kInt8, 4, 3},   {70, kInt8, 64, 64},   {74, kInt8, 3, 20},   {70, kInt4, 4, 4},     {72, kInt4, 5, 8},
      {74, kInt4, 64, 64}, {75, kInt8, 64, 64},   {80, kInt8, 128, 64}, {86, kInt8, 192, 256}, {89, kInt8, 64, 128},
      {75, kInt4, 64, 64}, {80, kInt4, 128, 128}, {86, kInt4, 64, 192}, {89, kInt4, 192, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " bits " << bits_of(c.type) << " k " << c.k << " n " << c.n);
    const size_t bytes = bytes_of(c.k, c.n, c.type);
    const auto q = random_bytes(bytes, static_cast<uint32_t>(c.sm * 7 + c.k + c.n));
    auto dst = guarded_buffer(bytes);
    kalzen::preprocess_weights_for_mixed_gemm(dst.data(), q.data(), {c.k, c.n}, c.type, c.sm);
    const auto expected = device_ready_reference(q, c.k, c.n, bits_of(c.type), c.sm);
    EXPECT_EQ(std::vector<int8_t>(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(bytes)), expected);
    expect_all_sentinel(dst, bytes);
  }
}

TEST(PreprocessPipelineTest, WorkedExamplePositions) {
  // One element set to q = -3 in a zero 128 x 64 weight: it is stored as 125 (8-bit) or 5
  // (4-bit) in the listed slot, every other slot holds the bias of zero.
  struct Case {
    int sm;
    QuantType type;
    size_t r;
    size_t c;
    // Positions are written as a byte plus a nibble flag; the flag has no meaning for 8-bit cases.
    size_t byte;
    bool high_nibble;
  } const cases[] = {
      {80, kInt8, 0, 0, 0, false},       {80, kInt8, 8, 0, 1, false},      {80, kInt8, 1, 0, 2, false},
      {80, kInt8, 9, 0, 3, false},       {80, kInt8, 16, 0, 16, false},    {80, kInt8, 24, 0, 17, false},
      {80, kInt8, 63, 0, 63, false},     {80, kInt8, 64, 0, 128, false},   {80, kInt8, 0, 1, 64, false},
      {80, kInt8, 5, 1, 74, false},      {80, kInt8, 0, 2, 256, false},    {80, kInt8, 0, 4, 512, false},
      {80, kInt8, 127, 63, 8191, false}, {80, kInt4, 0, 0, 0, false},      {80, kInt4, 8, 0, 0, true},
      {80, kInt4, 1, 0, 2, false},       {80, kInt4, 9, 0, 2, true},       {80, kInt4, 16, 0, 1, false},
      {80, kInt4, 24, 0, 1, true},       {80, kInt4, 63, 0, 31, true},     {80, kInt4, 64, 0, 128, false},
      {80, kInt4, 0, 1, 32, false},      {80, kInt4, 5, 1, 42, false},     {80, kInt4, 0, 2, 64, false},
      {80, kInt4, 0, 4, 256, false},     {80, kInt4, 127, 63, 4095, true}, {70, kInt8, 0, 1, 2, false},
      {70, kInt8, 0, 2, 1, false},       {70, kInt8, 0, 3, 3, false},      {70, kInt8, 1, 0, 64, false},
      {70, kInt8, 5, 1, 322, false},     {70, kInt4, 0, 1, 2, false},      {70, kInt4, 0, 2, 0, true},
      {70, kInt4, 0, 4, 1, false},       {70, kInt4, 1, 0, 32, false},
  };
  const size_t k = 128;
  const size_t n = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " bits " << bits_of(c.type) << " (" << c.r << ", " << c.c
                                    << ")");
    const int bits = bits_of(c.type);
    std::vector<int8_t> q(bytes_of(k, n, c.type), 0);
    // In two's complement -3 is 0xFD or 0xD; flipping the sign bit gives 0x7D = 125 or 0x5 = 5.
    set_slot(q, c.r * n + c.c, bits, bits == 8 ? 0xFD : 0xD);
    std::vector<int8_t> dst(q.size(), kSentinel);
    kalzen::preprocess_weights_for_mixed_gemm(dst.data(), q.data(), {k, n}, c.type, c.sm);
    // For 4 bits, byte 2 with the high nibble is slot 5, the place of row 9 in column 0: 4 * (9 %
    // 8) + 9 / 8.
    const size_t target = bits == 8 ? c.byte : 2 * c.byte + (c.high_nibble ? 1 : 0);
    // Checking all slots, not just the target, shows that the element was moved and not also
    // copied elsewhere.
    for (size_t s = 0; s < k * n; ++s) {
      const uint8_t expected = s == target ? (bits == 8 ? 125 : 5) : (bits == 8 ? 128 : 8);
      ASSERT_EQ(slot(dst, s, bits), expected) << "slot " << s;
    }
  }
}

// With equal elements throughout, the reordering has no visible effect and the bias stands alone:
// -128 and -8 map to 0, 127 to 255 and 7 to 15. The stored range is therefore unsigned and keeps
// the numeric order.
TEST(PreprocessPipelineTest, ExtremeValues) {
  struct Case {
    QuantType type;
    uint8_t raw;
    uint8_t stored;
  } const cases[] = {{kInt8, 0x80, 0}, {kInt8, 0x7F, 255}, {kInt4, 0x8, 0}, {kInt4, 0x7, 15}};
  // One generation is taken from each side of 75, to cover both paths.
  for (const int sm : {70, 80}) {
    for (const auto& c : cases) {
      // The braces turn the byte into an int, which prints as a number and not as a character.
      SCOPED_TRACE(testing::Message() << "sm " << sm << " raw " << int{c.raw});
      const int bits = bits_of(c.type);
      std::vector<int8_t> q(bytes_of(64, 64, c.type));
      for (size_t s = 0; s < 64 * 64; ++s) {
        set_slot(q, s, bits, c.raw);
      }
      std::vector<int8_t> dst(q.size());
      kalzen::preprocess_weights_for_mixed_gemm(dst.data(), q.data(), {64, 64}, c.type, sm);
      for (size_t s = 0; s < 64 * 64; ++s) {
        ASSERT_EQ(slot(dst, s, bits), c.stored);
      }
    }
  }
}

TEST(PreprocessPipelineTest, InPlaceAndFlagEntryGiveSameBytes) {
  struct Case {
    int sm;
    QuantType type;
    size_t k;
    size_t n;
  } const cases[] = {{75, kInt8, 128, 128}, {80, kInt4, 128, 128}, {70, kInt8, 8, 8}, {72, kInt4, 8, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " bits " << bits_of(c.type));
    const auto q = random_bytes(bytes_of(c.k, c.n, c.type), 11);
    const auto expected = device_ready_reference(q, c.k, c.n, bits_of(c.type), c.sm);
    auto in_place = q;
    // Source and destination are the same pointer, so the result is right only if no input byte is
    // overwritten before it has been read or saved.
    kalzen::preprocess_weights_for_mixed_gemm(in_place.data(), in_place.data(), {c.k, c.n}, c.type, c.sm);
    EXPECT_EQ(in_place, expected);
    std::vector<int8_t> by_flag(q.size());
    // This entry takes k and n separately and a flag that is true for 4-bit weights; it must agree
    // with the entry that takes a type and a shape.
    kalzen::preprocess_weights(by_flag.data(), q.data(), c.k, c.n, c.type == kInt4, c.sm);
    EXPECT_EQ(by_flag, expected);
  }
}

// Source and destination that overlap without being the same buffer, either way round.
TEST(PreprocessPipelineTest, OverlappingBuffersGiveTheBytesOfSeparateOnes) {
  struct Case {
    int sm;
    QuantType type;
    size_t k;
    size_t n;
    // With the destination a few bytes above the source, a simple forward pass would overwrite
    // input it has not read yet; with the destination below, a backward pass would. Both
    // directions are therefore listed for the path below 75 and for the one above.
    size_t source_offset;
    size_t destination_offset;
  } const cases[] = {
      {70, kInt8, 12, 20, 0, 4}, {70, kInt8, 12, 20, 5, 0},  {72, kInt4, 9, 16, 0, 4},
      {80, kInt8, 64, 64, 0, 64}, {86, kInt4, 64, 128, 96, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " bits " << bits_of(c.type) << " source at "
                                    << c.source_offset << " destination at " << c.destination_offset);
    const size_t bytes = bytes_of(c.k, c.n, c.type);
    const auto q = random_bytes(bytes, static_cast<uint32_t>(c.k + c.n + c.source_offset));
    std::vector<int8_t> expected(bytes);
    // The reference is the library's own result for separate buffers, so this test is about
    // overlap alone.
    kalzen::preprocess_weights_for_mixed_gemm(expected.data(), q.data(), {c.k, c.n}, c.type, c.sm);
    // One of the two offsets is zero in each case, so the larger one is all the extra room that
    // both ranges need.
    std::vector<int8_t> buffer(bytes + std::max(c.source_offset, c.destination_offset));
    std::copy(q.begin(), q.end(), buffer.begin() + static_cast<std::ptrdiff_t>(c.source_offset));
    kalzen::preprocess_weights_for_mixed_gemm(buffer.data() + c.destination_offset, buffer.data() + c.source_offset,
                                              {c.k, c.n}, c.type, c.sm);
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(c.destination_offset);
    EXPECT_EQ(std::vector<int8_t>(first, first + static_cast<std::ptrdiff_t>(bytes)), expected);
  }
}

// Checks run in the order architecture, type, number of dimensions, permutation, transpose,
// interleave, and below 75 the word-size check. Shapes are chosen to pass the earlier steps and
// fail at one: 8-bit {16, 8} passes the permutation and stops at the transpose, and {64, 32}
// passes both and stops at the column rule. The destination must stay untouched even for a late
// failure, so partial results may not be written there.
TEST(PreprocessPipelineTest, RefusesInStepOrderWithoutWriting) {
  struct Case {
    int sm;
    int32_t type;
    std::vector<size_t> shape;
    const char* message;
  } const cases[] = {
      {90, 0, {64, 64, 64}, "Unsupported Arch"},
      {90, 2, {}, "Unsupported Arch"},
      {69, 0, {64, 64}, "Unsupported Arch"},
      {80, 2, {64, 64, 64}, "Unsupported quantization type"},
      {80, 0, {64, 64, 64}, "Shape must be 2-D"},
      {70, 1, {64}, "Shape must be 2-D"},
      {80,
       0,
       {8, 4},
       "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 16"},
      {80,
       1,
       {16, 64},
       "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 32"},
      {80,
       0,
       {16, 4},
       "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple of 8."},
      {80,
       0,
       {48, 64},
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 48 and "
       "num_col_bytes = 64."},
      {75,
       1,
       {64, 32},
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 32 and "
       "num_col_bytes = 16."},
      {80,
       0,
       {16, 8},
       "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 16 and "
       "num_col_bytes = 8."},
      {80, 0, {64, 32}, "The number of columns must be a multiple of 64 but the number of columns is 32"},
      {89, 0, {96, 32}, "The number of columns must be a multiple of 64 but the number of columns is 32"},
      // 8-bit weights whose k is an odd multiple of 32 pass the permutation and the
      // transpose but cannot fill the 64-row tiles.
      {80, 0, {96, 64}, "The number of rows must be a multiple of 64 but the number of rows is 96."},
      {75, 0, {32, 128}, "The number of rows must be a multiple of 64 but the number of rows is 32."},
      {89, 0, {160, 192}, "The number of rows must be a multiple of 64 but the number of rows is 160."},
      {70, 1, {2, 2}, "Dimensions of int4 tensor must be a multiple of 8 for register relayout"},
      {74, 1, {3, 5}, "Dimensions of int4 tensor must be a multiple of 8 for register relayout"},
      {70, 0, {1, 3}, "Dimensions of int8 tensor must be a multiple of 4 for register relayout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " " << c.message);
    // The size covers the largest two-dimensional case, 160 x 192 at 8 bits.
    const auto q = random_bytes(160 * 192, 13);
    auto source = q;
    auto dst = guarded_buffer(0);
    expect_refusal(
        [&] {
          kalzen::preprocess_weights_for_mixed_gemm(dst.data(), source.data(), c.shape, invalid_type(c.type), c.sm);
        },
        c.message);
    expect_all_sentinel(dst, 0);
    // The source must survive too. This matters most for the word-size refusals, where the
    // in-place step alone flips sign bits before it throws.
    EXPECT_EQ(source, q);
  }
}

// With zero rows the source may be a null pointer, so it must not be dereferenced before the empty
// case is handled.
TEST(PreprocessPipelineTest, EmptyWeightWritesNothing) {
  for (const int sm : {70, 80}) {
    SCOPED_TRACE(sm);
    auto dst = guarded_buffer(0);
    const int8_t source = 1;
    kalzen::preprocess_weights_for_mixed_gemm(dst.data(), &source, {0, 64}, kInt8, sm);
    kalzen::preprocess_weights_for_mixed_gemm(dst.data(), nullptr, {0, 64}, kInt4, sm);
    expect_all_sentinel(dst, 0);
  }
}


// ---------------------------------------------------------------- threads

enum class Step { kPermute, kTranspose, kInterleave, kBias, kPipeline, kPipelineInPlace };

// `name` appears in the failure trace and does not affect the run. `sm` matters to the permutation
// and the pipeline; the transpose, interleave and bias steps ignore it.
struct ThreadCase {
  const char* name;
  Step step;
  int sm;
  QuantType type;
  size_t k;
  size_t n;
};

// The bytes one step or the pipeline leaves in a guarded destination, under `runner`.
std::vector<int8_t> run_step(const ThreadCase& c, const std::vector<int8_t>& q, kz_test::Runner runner) {
  // The scope object is a named local so that it lives through the step below; an unnamed
  // temporary would be destroyed at the end of this line.
  const kz_test::RunnerScope scope(runner);
  const std::vector<size_t> shape{c.k, c.n};
  // These are the details the lookup gives from 75 on, built by hand so that the interleave step
  // can run on its own.
  const LayoutDetails details{2, 64, c.type == kInt8 ? 2 : 4, true};
  auto dst = guarded_buffer(q.size());
  switch (c.step) {
    case Step::kPermute:
      kalzen::permute_B_rows_for_mixed_gemm(dst.data(), q.data(), shape, c.type, c.sm);
      break;
    case Step::kTranspose:
      kalzen::subbyte_transpose(dst.data(), q.data(), shape, c.type);
      break;
    case Step::kInterleave:
      kalzen::interleave_column_major_tensor(dst.data(), q.data(), shape, c.type, details);
      break;
    case Step::kBias:
      // The bias step works in place, so the input is copied into the guarded destination first
      // and `q` stays unchanged for the next runner.
      std::copy(q.begin(), q.end(), dst.begin());
      kalzen::add_bias_and_interleave_quantized_tensor_inplace(dst.data(), c.k * c.n, c.type);
      break;
    case Step::kPipeline:
      kalzen::preprocess_weights_for_mixed_gemm(dst.data(), q.data(), shape, c.type, c.sm);
      break;
    case Step::kPipelineInPlace:
      std::copy(q.begin(), q.end(), dst.begin());
      // The same buffer is passed as source and destination, with the guard bytes still behind it.
      kalzen::preprocess_weights_for_mixed_gemm(dst.data(), dst.data(), shape, c.type, c.sm);
      break;
  }
  expect_all_sentinel(dst, q.size());
  // The guard bytes are part of the result, so comparing two runs compares them as well.
  return dst;
}

// Tiles, row groups, columns and words that do not split evenly over the threads, and
// transposes with partial edge tiles; the large case spreads over the native threads.
TEST(ThreadedLayoutTest, ManyThreadsGiveTheBytesOfOne) {
  // The shapes leave uneven shares: 48 rows are three groups of 16, 96 rows are three groups of
  // 32, and the bias cases have 1000 / 4 = 250 and 136 / 8 = 17 words. The large cases are 2 MiB
  // of weight each.
  const ThreadCase cases[] = {
      {"permute", Step::kPermute, 80, kInt8, 48, 40},
      {"permute", Step::kPermute, 86, kInt4, 96, 24},
      {"transpose, partial tiles", Step::kTranspose, 80, kInt8, 96, 160},
      {"transpose", Step::kTranspose, 80, kInt4, 192, 128},
      {"interleave", Step::kInterleave, 80, kInt8, 192, 320},
      {"interleave", Step::kInterleave, 80, kInt4, 128, 192},
      {"bias", Step::kBias, 80, kInt8, 10, 100},
      {"bias", Step::kBias, 80, kInt4, 17, 8},
      {"pipeline", Step::kPipeline, 80, kInt8, 192, 320},
      {"pipeline", Step::kPipeline, 86, kInt4, 128, 192},
      {"pipeline", Step::kPipeline, 70, kInt8, 12, 20},
      {"pipeline", Step::kPipeline, 72, kInt4, 9, 16},
      {"pipeline in place", Step::kPipelineInPlace, 75, kInt8, 192, 320},
      {"pipeline in place", Step::kPipelineInPlace, 74, kInt4, 9, 16},
      {"pipeline, large", Step::kPipeline, 80, kInt8, 1024, 2048},
      {"pipeline, large", Step::kPipeline, 89, kInt4, 1024, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " sm " << c.sm << " bits " << bits_of(c.type) << " k " << c.k
                                    << " n " << c.n);
    const auto q = random_bytes(bytes_of(c.k, c.n, c.type), static_cast<uint32_t>(c.k * 31 + c.n));
    // The run on the calling thread is the reference; both runs get the same `q`, so a difference
    // can come only from how the work is divided.
    const auto one = run_step(c, q, kz_test::Runner::kCallingThread);
    for (const auto runner : kz_test::kManyThreadRunners) {
      SCOPED_TRACE(kz_test::runner_name(runner));
      EXPECT_EQ(run_step(c, q, runner), one);
    }
  }
}

}  // namespace
