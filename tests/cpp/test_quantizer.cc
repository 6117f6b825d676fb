// Symmetric per-column quantizer: float64 reference, worked examples, special values,
// stacks of experts, argument refusals and failures after quantization.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "tests/cpp/parallel_runners.h"

namespace {

using kalzen::QuantType;

constexpr QuantType kInt8 = QuantType::Int8WeightOnly;
constexpr QuantType kInt4 = QuantType::PackedInt4WeightOnly;
// As a number this is 90, which an 8-bit result can also be. Finding it therefore proves an
// unwritten byte only where the whole buffer is expected to be untouched.
constexpr int8_t kSentinel = 0x5A;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The variable stays set after a test ends, so each test selects its own device before it
// quantizes. A failed assertion leaves only this helper, not the calling test.
void select_device(const char* arch) { ASSERT_EQ(setenv("EMUCUDA_ARCH", arch, 1), 0); }

// Every type other than kInt8 counts as 4 bits, so this must not be asked about the invalid types
// used in the refusal cases.
int bits_of(QuantType type) { return type == kInt8 ? 8 : 4; }

constexpr const char* kPreprocessorsFile = "cutlass_kernels/cutlass_preprocessors.cc";

// Expects `call` to throw exactly `head` + file + ":" + line + " \n", the line read from the message.
template <typename Call>
void expect_error(const Call& call, const std::string& head, const std::string& file) {
  // Only std::runtime_error is handled here; an exception of another type escapes to gtest, which
  // reports the test as failed.
  try {
    call();
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    // Taking the line number from the message lets the source move without breaking tests. A
    // message ending in ":57 \n" yields 57, and the whole text is then rebuilt around it, so head
    // and file must still match exactly.
    static const std::regex line(R"(:([1-9][0-9]*) \n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(what, match, line)) << what;
    EXPECT_EQ(what, head + file + ":" + match[1].str() + " \n");
    return;
  }
  ADD_FAILURE() << "no error, expected: " << head;
}

// The subsystem's refusal "[KZ][ERROR] <info> Assertion fail: <file>:<line> \n".
template <typename Call>
void expect_refusal(const Call& call, const std::string& info) {
  expect_error(call, "[KZ][ERROR] " + info + " Assertion fail: ", kPreprocessorsFile);
}

// Every fp32 and fp16 number is also a double, so both overloads are exact and comparing widened
// values compares the stored ones.
double widened(float value) { return value; }
double widened(__half value) { return __half2float(value); }

// Declared without a general body, so a weight type that has no specialization below fails to
// build.
template <typename Weight>
Weight narrowed(float value);
template <>
float narrowed<float>(float value) {
  return value;
}
template <>
__half narrowed<__half>(float value) {
  return __float2half_rn(value);
}

// Round to the nearest fp16 value, ties to even, overflowing to infinity.
double round_to_fp16(double x) {
  const double magnitude = std::fabs(x);
  // 65520 lies halfway between the largest fp16 value, 65504, and the next step, 65536. The tie
  // goes up to the even neighbour, so infinity begins at 65520 itself.
  if (magnitude >= 65520.0) {
    return std::copysign(std::numeric_limits<double>::infinity(), x);
  }
  int exponent = 0;
  std::frexp(magnitude, &exponent);
  // frexp yields a fraction in [0.5, 1), so exponent - 1 is the power of the leading bit, and ten
  // fraction bits follow it. For 1.0 the spacing is 2^-10. The bound of -14 fixes the spacing of
  // subnormals at 2^-24, so 3 * 2^-27 is 0.375 steps and rounds to 0.
  const double quantum = std::ldexp(1.0, std::max(exponent - 1, -14) - 10);
  // nearbyint follows the current rounding mode and gives ties to even only in the default one;
  // std::round would send ties away from zero. copysign restores the sign, also for a result of
  // zero.
  return std::copysign(std::nearbyint(magnitude / quantum) * quantum, x);
}

template <typename Scale>
double stored_scale(float scale) {
  // The scale is computed as a float and rounded a second time only when it is stored as fp16, so
  // the expectation rounds in the same two steps.
  return std::is_same_v<Scale, float> ? scale : round_to_fp16(scale);
}

struct Reference {
  std::vector<float> scales;      // float scale per expert and column
  std::vector<int8_t> quantized;  // unprocessed bytes
};

// Float64 model of the quantizer; float results are the correctly rounded float64 ones.
template <typename Weight>
Reference reference_quantize(const std::vector<Weight>& weights, size_t experts, size_t k, size_t n, int bits) {
  Reference ref;
  // This is the size of the most negative value, so the column's largest magnitude maps to -128 or
  // -8 exactly when it is negative. When it is positive it lands one past the top and is clamped:
  // with a maximum of 1.0, the weight 1.0 gives 128 and becomes 127.
  const double levels = bits == 8 ? 128.0 : 8.0;
  // For 4 bits the division is exact only with an even number of columns, which the quantizer
  // demands of its callers too.
  const size_t bytes_per_row = n * static_cast<size_t>(bits) / 8;
  ref.scales.resize(experts * n);
  // The zero fill is needed for 4 bits, where each value is ORed into a byte that its neighbour
  // shares.
  ref.quantized.assign(experts * k * bytes_per_row, 0);
  for (size_t e = 0; e < experts; ++e) {
    for (size_t c = 0; c < n; ++c) {
      double maximum = 0.0;
      for (size_t r = 0; r < k; ++r) {
        const double magnitude = std::fabs(widened(weights[(e * k + r) * n + c]));
        // A comparison with NaN is false, so NaN weights leave the maximum alone. An infinity does
        // become the maximum and makes the scale infinite.
        if (magnitude > maximum) {
          maximum = magnitude;
        }
      }
      const float scale = static_cast<float>(maximum / levels);
      ref.scales[e * n + c] = scale;
      for (size_t r = 0; r < k; ++r) {
        // An all-zero column divides 0 by 0 and gives NaN. Under an infinite scale, finite weights
        // give 0 and the infinite ones give NaN.
        const double x = static_cast<float>(widened(weights[(e * k + r) * n + c]) / static_cast<double>(scale));
        int q = 0;
        if (bits == 8) {
          const double rounded = std::round(x);
          // The negated comparison is also true for NaN, which therefore becomes 127. The cast is
          // reached only by values strictly between -128 and 127, so it cannot overflow.
          q = !(rounded < 127.0) ? 127 : rounded <= -128.0 ? -128 : static_cast<int>(rounded);
        } else if (!std::isnan(x)) {
          // std::round takes halves away from zero, so 6.5 becomes 7 and -7.5 becomes -8. NaN does
          // not get here and keeps the 0 from above, unlike the 127 of the 8-bit branch.
          q = static_cast<int>(std::min(7.0, std::max(-8.0, std::round(x))));
        }
        // With 4 bits, columns 2 and 3 both give offset 1, since 2 * 4 / 8 and 3 * 4 / 8 round
        // down to the same byte.
        int8_t& byte = ref.quantized[(e * k + r) * bytes_per_row + c * static_cast<size_t>(bits) / 8];
        if (bits == 8) {
          byte = static_cast<int8_t>(q);
        } else {
          // Masking keeps the low four bits of the two's complement form, so -1 becomes 0xF; a 3
          // in the odd column beside it completes the byte 0x3F.
          byte = static_cast<int8_t>(byte | ((q & 0xF) << (c % 2 == 0 ? 0 : 4)));
        }
      }
    }
  }
  return ref;
}

template <typename Scale>
struct Outputs {
  std::vector<int8_t> processed;
  std::vector<int8_t> unprocessed;
  std::vector<Scale> scales;
};

// Scales are filled with -1, which cannot be a result because a scale comes from the largest
// magnitude and is not negative.
template <typename Scale>
Outputs<Scale> sentinel_outputs(size_t bytes, size_t scales) {
  return {std::vector<int8_t>(bytes, kSentinel), std::vector<int8_t>(bytes, kSentinel),
          std::vector<Scale>(scales, narrowed<Scale>(-1.0f))};
}

void expect_untouched(const std::vector<int8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], kSentinel) << "byte " << i << " written";
  }
}

template <typename Scale>
void expect_scales(const std::vector<Scale>& scales, const std::vector<float>& reference) {
  // The sizes must agree before the loop, which uses one index for both vectors.
  ASSERT_EQ(scales.size(), reference.size());
  for (size_t i = 0; i < scales.size(); ++i) {
    EXPECT_EQ(widened(scales[i]), stored_scale<Scale>(reference[i])) << "scale " << i;
  }
}

// The device-ready copy of each expert's reference values, expert after expert.
std::vector<int8_t> processed_reference(const std::vector<int8_t>& quantized, size_t experts, size_t k, size_t n,
                                        QuantType type, int sm) {
  std::vector<int8_t> processed(quantized.size());
  const size_t expert_bytes = k * n * static_cast<size_t>(bits_of(type)) / 8;
  for (size_t e = 0; e < experts; ++e) {
    // Each expert is laid out as a matrix of its own. Since the library's own 2-D routine builds
    // the expected bytes, the comparison checks which values and slices reach it, not the device
    // layout itself.
    kalzen::preprocess_weights_for_mixed_gemm(processed.data() + e * expert_bytes, quantized.data() + e * expert_bytes,
                                              {k, n}, type, sm);
  }
  return processed;
}

// NaN, infinities, subnormals (of fp16 and of fp32), the fp16 maximum and a negative zero.
const float kSpecialWeights[] = {kNaN, kInf, -kInf, 0x1p-24f, -0x1.8p-19f, 65504.0f, -0.0f, 1e-40f};

// Random values whose range differs per column; with `specials`, a sparse sprinkling of
// special values.
template <typename Weight>
std::vector<Weight> random_weights(size_t count, size_t n, uint32_t seed, bool specials = false) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::uniform_real_distribution<float> column_range(-6.0f, 6.0f);
  std::vector<float> ranges(n);
  for (auto& range : ranges) {
    // Ranges run from 1/64 to 64, so scaling a column by its neighbour's maximum would change its
    // values clearly.
    range = std::exp2(column_range(engine));
  }
  std::vector<Weight> weights(count);
  for (size_t i = 0; i < count; ++i) {
    // Weights are stored row by row, so i % n is the column, and a column keeps its range through
    // all rows and experts.
    weights[i] = narrowed<Weight>(value(engine) * ranges[i % n]);
  }
  constexpr size_t kSpacing = 1009;
  // The first special value sits at index 7, so a shorter weight gets none. The step of 1009
  // shifts them across the columns, and i / kSpacing counts 0, 1, 2 and so on to walk through the
  // list in turn.
  for (size_t i = 7; specials && i < count; i += kSpacing) {
    weights[i] = narrowed<Weight>(kSpecialWeights[(i / kSpacing) % std::size(kSpecialWeights)]);
  }
  return weights;
}

// stacked tells a stack of one expert from a plain matrix: the same numbers are passed as three
// dimensions or as two. Without it, experts must be 1, because dims() drops that number.
struct Shape {
  size_t experts;
  size_t k;
  size_t n;
  bool stacked;

  std::vector<size_t> dims() const { return stacked ? std::vector<size_t>{experts, k, n} : std::vector<size_t>{k, n}; }
};

// The quantizer is not told the architecture but finds it from the device, so sm must equal the
// number last given to select_device; otherwise the processed bytes are compared with another
// layout.
template <typename Scale, typename Weight>
void expect_matches_reference(const std::vector<Weight>& weights, const Shape& shape, QuantType type, int sm) {
  const int bits = bits_of(type);
  const size_t bytes = shape.experts * shape.k * shape.n * static_cast<size_t>(bits) / 8;
  auto out = sentinel_outputs<Scale>(bytes, shape.experts * shape.n);
  kalzen::symmetric_quantize<Scale, Weight>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                            weights.data(), shape.dims(), type);
  const Reference ref = reference_quantize(weights, shape.experts, shape.k, shape.n, bits);
  expect_scales(out.scales, ref.scales);
  EXPECT_EQ(out.unprocessed, ref.quantized);
  EXPECT_EQ(out.processed, processed_reference(ref.quantized, shape.experts, shape.k, shape.n, type, sm));
}

// sm is text because it goes into an environment variable; the reference check turns it into a
// number with atoi.
struct ReferenceCase {
  const char* sm;
  QuantType type;
  Shape shape;
  bool specials;
};

// The 5 x 8 shapes stay with 70 and 72, since 80 refuses int8 rows that are not a multiple of 64.
// A 128 x 128 weight receives 17 special values, two full rounds of the eight.
const ReferenceCase kReferenceCases[] = {
    {"80", kInt8, {1, 64, 128, false}, false}, {"75", kInt4, {1, 128, 64, false}, false},
    {"89", kInt8, {1, 192, 64, false}, false}, {"70", kInt8, {1, 5, 8, false}, false},
    {"72", kInt4, {1, 5, 8, false}, false},    {"86", kInt8, {3, 64, 64, true}, false},
    {"80", kInt4, {2, 128, 128, true}, false}, {"70", kInt4, {3, 4, 8, true}, false},
    {"86", kInt8, {1, 64, 64, true}, false},   {"80", kInt8, {1, 128, 128, false}, true},
    {"80", kInt4, {2, 128, 128, true}, true},
};

template <typename Scale, typename Weight>
void check_reference_cases() {
  for (const auto& c : kReferenceCases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " bits " << bits_of(c.type) << " shape " << c.shape.experts
                                    << " x " << c.shape.k << " x " << c.shape.n << (c.specials ? " specials" : ""));
    select_device(c.sm);
    const size_t count = c.shape.experts * c.shape.k * c.shape.n;
    // The weight count doubles as the seed, so a failing case meets the same values when it is run
    // again.
    const auto weights = random_weights<Weight>(count, c.shape.n, static_cast<uint32_t>(count), c.specials);
    expect_matches_reference<Scale, Weight>(weights, c.shape, c.type, std::atoi(c.sm));
  }
}

TEST(SymmetricQuantizeTest, HalfMatchesFloat64Reference) { check_reference_cases<__half, __half>(); }
TEST(SymmetricQuantizeTest, FloatMatchesFloat64Reference) { check_reference_cases<float, float>(); }
// Here fp32 weights meet fp16 scales, so the rounding of the stored scale can be told apart from
// the division that produces the values.
TEST(SymmetricQuantizeTest, FloatWithHalfScalesMatchesFloat64Reference) { check_reference_cases<__half, float>(); }

// One example column, repeated over all 64 columns of a 64-row weight padded with zeros.
struct ColumnCase {
  const char* name;
  QuantType type;
  std::vector<float> column;
  float scale;
  std::vector<int> values;
  // The zero rows below the column normally give 0. In an 8-bit column of zeros only, they give
  // 127, because 0 / 0 is NaN.
  int padding_value;
};

TEST(SymmetricQuantizeTest, WorkedColumns) {
  // A maximum of 128 for 8 bits or 8 for 4 bits makes the scale 1, so the weights themselves show
  // the rounding. 0x1.fffffep-2 is the largest float below 0.5: adding 0.5 in float would round up
  // to 1 and give a wrong 1 where 0 is expected. The 4-bit example divides 0.3 by 0.125, which is
  // 2.4 and becomes 2.
  const ColumnCase cases[] = {
      {"8-bit mixed", kInt8, {0.5f, -1.0f, 0.25f}, 0.0078125f, {64, -128, 32}, 0},
      {"8-bit largest positive", kInt8, {1.0f, -0.5f}, 0.0078125f, {127, -64}, 0},
      {"8-bit halfway", kInt8, {128.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f}, 1.0f, {127, 3, -3, 1, -1, 2}, 0},
      {"8-bit just below a half",
       kInt8,
       {128.0f, 0x1.fffffep-2f, -0x1.fffffep-2f, 1.4999999f},
       1.0f,
       {127, 0, 0, 1},
       0},
      {"4-bit", kInt4, {1.0f, -1.0f, 0.3f}, 0.125f, {7, -8, 2}, 0},
      {"4-bit just below a half", kInt4, {-8.0f, 0x1.fffffep-2f, -0x1.fffffep-2f}, 1.0f, {-8, 0, 0}, 0},
      {"4-bit halfway", kInt4, {8.0f, 6.5f, -7.5f, 0.5f, -2.5f}, 1.0f, {7, 7, -8, 1, -3}, 0},
      {"8-bit all zero", kInt8, {0.0f, -0.0f}, 0.0f, {127, 127}, 127},
      {"4-bit all zero", kInt4, {0.0f}, 0.0f, {0}, 0},
      {"8-bit NaN first", kInt8, {kNaN, 1.0f, -0.5f}, 0.0078125f, {127, 127, -64}, 0},
      {"8-bit NaN last", kInt8, {1.0f, -0.5f, kNaN}, 0.0078125f, {127, -64, 127}, 0},
      {"4-bit NaN last", kInt4, {1.0f, -0.5f, kNaN}, 0.125f, {7, -4, 0}, 0},
      {"8-bit infinity", kInt8, {1.0f, kInf, -2.0f}, kInf, {0, 127, 0}, 0},
      {"8-bit negative infinity", kInt8, {-kInf, 3.0f}, kInf, {127, 0}, 0},
      {"4-bit infinity", kInt4, {1.0f, -kInf, -2.0f}, kInf, {0, 0, 0}, 0},
  };
  select_device("80");
  const size_t k = 64;
  const size_t n = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int bits = bits_of(c.type);
    std::vector<float> weights(k * n, 0.0f);
    // Each entry of the column fills a whole row, so all 64 columns must give the same scale and
    // values, wherever a column falls in the quantizer's work.
    for (size_t r = 0; r < c.column.size(); ++r) {
      std::fill(weights.begin() + static_cast<std::ptrdiff_t>(r * n),
                weights.begin() + static_cast<std::ptrdiff_t>((r + 1) * n), c.column[r]);
    }
    auto out = sentinel_outputs<float>(k * n * static_cast<size_t>(bits) / 8, n);
    kalzen::symmetric_quantize<float, float>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                             weights.data(), {k, n}, c.type);
    for (size_t col = 0; col < n; ++col) {
      ASSERT_EQ(out.scales[col], c.scale) << "column " << col;
    }
    for (size_t r = 0; r < k; ++r) {
      const int expected = r < c.values.size() ? c.values[r] : c.padding_value;
      for (size_t col = 0; col < n; ++col) {
        const auto byte = static_cast<uint8_t>(out.unprocessed[(r * n + col) * static_cast<size_t>(bits) / 8]);
        // A nibble is read as 0 to 15 and loses 16 when its top bit, bit 3 or bit 7 of the byte,
        // is set: 0x8 gives 8 - 16 = -8 and 0xF gives -1.
        const int value = bits == 8
                              ? static_cast<int8_t>(byte)
                              : ((byte >> (col % 2 == 0 ? 0 : 4)) & 0xF) - ((byte >> (col % 2 == 0 ? 3 : 7)) & 1) * 16;
        // An assertion ends the test at the first wrong value, where an expectation could report
        // up to 4096 of them.
        ASSERT_EQ(value, expected) << "(" << r << ", " << col << ")";
      }
    }
  }
}

TEST(SymmetricQuantizeTest, PacksEvenColumnInLowNibble) {
  select_device("70");
  // Column maxima 8 give scale 1: row 0 quantizes to -1 and 3.
  const std::vector<float> weights = {-1.0f, 3.0f, 8.0f, 8.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  auto out = sentinel_outputs<float>(4, 2);
  kalzen::symmetric_quantize<float, float>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                           weights.data(), {4, 2}, kInt4);
  EXPECT_EQ(static_cast<uint8_t>(out.unprocessed[0]), 0x3F);
  // Row 1 holds 8 and 8, which exceed the 4-bit maximum at scale 1 and are both clamped to 7.
  EXPECT_EQ(static_cast<uint8_t>(out.unprocessed[1]), 0x77);
  EXPECT_EQ(out.scales, (std::vector<float>{1.0f, 1.0f}));
}

TEST(SymmetricQuantizeTest, DividesByTheFloatScaleNotTheStoredOne) {
  select_device("70");
  // The first weight is 1 + 2^-11, so the float scale lies halfway between two fp16 values and is
  // stored as 0.0078125. The second weight divided by that stored scale is 100.5, which would
  // round to 101; divided by the float scale it is about 100.45 and gives 100.
  const std::vector<float> weights = {1.00048828125f, 0.78515625f, 0.0f, 0.0f};
  auto out = sentinel_outputs<__half>(4, 1);
  kalzen::symmetric_quantize<__half, float>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                            weights.data(), {4, 1}, kInt8);
  EXPECT_EQ(widened(out.scales[0]), 0.0078125);
  EXPECT_EQ(out.unprocessed[0], 127);
  EXPECT_EQ(out.unprocessed[1], 100);
}

TEST(SymmetricQuantizeTest, HalfSubnormalWeightsWidenExactly) {
  select_device("70");
  // Column 0 holds fp16 subnormals, column 1 only zeros.
  const std::vector<__half> weights = {
      narrowed<__half>(-0x1.8p-19f), narrowed<__half>(0.0f), narrowed<__half>(0x1p-24f), narrowed<__half>(-0.0f),
      narrowed<__half>(0.0f),        narrowed<__half>(0.0f), narrowed<__half>(-0.0f),    narrowed<__half>(-0.0f)};
  auto out = sentinel_outputs<__half>(8, 2);
  kalzen::symmetric_quantize<__half, __half>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                             weights.data(), {4, 2}, kInt8);
  // The float scale 3 * 2^-27 is below half the smallest fp16 subnormal.
  EXPECT_EQ(widened(out.scales[0]), 0.0);
  EXPECT_EQ(widened(out.scales[1]), 0.0);
  // Column 0 has the maximum 3 * 2^-20, so 2^-24 divided by the scale is 8/3 and rounds to 3.
  // Treating subnormal weights as zero would turn this column into 127s, as in column 1, where 0 /
  // 0 is NaN.
  EXPECT_EQ(out.unprocessed, (std::vector<int8_t>{-128, 127, 3, 127, 0, 127, 0, 127}));
}

TEST(SymmetricQuantizeTest, HalfScaleOverflowsToInfinity) {
  select_device("70");
  // 1e7 / 128 lies beyond the fp16 range; the values still divide by the finite float scale.
  const std::vector<float> weights = {1e7f, -5e6f, 0.0f, 0.0f};
  auto out = sentinel_outputs<__half>(4, 1);
  kalzen::symmetric_quantize<__half, float>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                            weights.data(), {4, 1}, kInt8);
  EXPECT_EQ(widened(out.scales[0]), std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.unprocessed[0], 127);
  // The float scale is 78125, and -5e6 / 78125 is -64. Dividing by the stored infinity would give
  // 0 here.
  EXPECT_EQ(out.unprocessed[1], -64);
}

TEST(SymmetricQuantizeTest, FiveArgumentFormMatchesSixArgumentForm) {
  struct Case {
    QuantType type;
    Shape shape;
  } const cases[] = {{kInt8, {1, 128, 64, false}}, {kInt4, {1, 64, 128, false}}, {kInt4, {2, 64, 64, true}}};
  select_device("86");
  for (const auto& c : cases) {
    SCOPED_TRACE(bits_of(c.type));
    const size_t count = c.shape.experts * c.shape.k * c.shape.n;
    const auto weights = random_weights<__half>(count, c.shape.n, 3);
    const size_t bytes = count * static_cast<size_t>(bits_of(c.type)) / 8;
    auto six = sentinel_outputs<__half>(bytes, c.shape.experts * c.shape.n);
    auto five = sentinel_outputs<__half>(bytes, c.shape.experts * c.shape.n);
    kalzen::symmetric_quantize<__half, __half>(six.processed.data(), six.unprocessed.data(), six.scales.data(),
                                               weights.data(), c.shape.dims(), c.type);
    // This form takes no pointer for the unprocessed values, yet the processed bytes and the
    // scales must be the same as with it.
    kalzen::symmetric_quantize<__half, __half>(five.processed.data(), five.scales.data(), weights.data(),
                                               c.shape.dims(), c.type);
    EXPECT_EQ(five.processed, six.processed);
    ASSERT_EQ(five.scales.size(), six.scales.size());
    for (size_t i = 0; i < six.scales.size(); ++i) {
      EXPECT_EQ(widened(five.scales[i]), widened(six.scales[i]));
    }
  }
}

TEST(SymmetricQuantizeTest, ExpertsFillTheirOwnSlices) {
  // Experts with very different ranges: every slice must use its own expert's scales.
  select_device("80");
  const size_t k = 64;
  const size_t n = 64;
  std::vector<float> weights(3 * k * n);
  for (size_t i = 0; i < weights.size(); ++i) {
    // The shift by 0, 4 and 8 gives the experts ranges of 1, 16 and 256. With the second expert's
    // scale, a weight of 1.0 in the first would quantize to 8 in place of 127.
    const float expert_range = static_cast<float>(1u << (4 * (i / (k * n))));
    // i % 97 - 48 runs from -48 to 48, so the weights cover the expert's range in both signs. 97
    // shares no factor with the 64 columns, so the pattern shifts from row to row.
    weights[i] = expert_range * static_cast<float>(static_cast<int>(i % 97) - 48) / 48.0f;
  }
  for (const QuantType type : {kInt8, kInt4}) {
    SCOPED_TRACE(bits_of(type));
    expect_matches_reference<float, float>(weights, {3, k, n, true}, type, 80);
  }
}

TEST(SymmetricQuantizeTest, RefusesArgumentsBeforeWriting) {
  struct Case {
    bool processed;
    bool scales;
    bool weights;
    std::vector<size_t> shape;
    // Kept as an integer so that a case can hold numbers such as 5 or -1, which are cast only in
    // the call.
    int32_t type;
    const char* message;
  } const cases[] = {
      {false, false, true, {4, 4}, 0, "Processed quantized tensor is NULL"},
      {false, true, false, {4}, 5, "Processed quantized tensor is NULL"},
      {true, false, true, {4, 4}, 0, "Scale output pointer is NULL"},
      {true, false, false, {4, 4}, 0, "Scale output pointer is NULL"},
      {true, true, false, {4}, 0, "Input weight pointer is NULL"},
      {true, true, true, {16}, 0, "Shape must be 2-D or 3-D"},
      {true, true, true, {}, 1, "Shape must be 2-D or 3-D"},
      {true, true, true, {1, 2, 2, 4}, 2, "Shape must be 2-D or 3-D"},
      {true, true, true, {4, 4}, 2, "Unsupported quantization type"},
      {true, true, true, {4, 4}, -1, "Unsupported quantization type"},
      {true,
       true,
       true,
       {4, 3},
       1,
       "The number of columns of a packed int4 weight must be a multiple of 2 but the number of columns is 3"},
      {true,
       true,
       true,
       {2, 2, 1},
       1,
       "The number of columns of a packed int4 weight must be a multiple of 2 but the number of columns is 1"},
  };
  select_device("80");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<float> weights(16, 1.0f);
    // Sixteen bytes hold the result of the largest shape used here, so even a call that failed to
    // refuse would stay inside the buffers.
    auto out = sentinel_outputs<float>(16, 16);
    expect_refusal(
        [&] {
          kalzen::symmetric_quantize<float, float>(c.processed ? out.processed.data() : nullptr, out.unprocessed.data(),
                                                   c.scales ? out.scales.data() : nullptr,
                                                   c.weights ? weights.data() : nullptr, c.shape,
                                                   static_cast<QuantType>(c.type));
        },
        c.message);
    // A refusal must leave all three outputs as they were, including the unprocessed one, although
    // its pointer is valid in every case.
    expect_untouched(out.processed);
    expect_untouched(out.unprocessed);
    EXPECT_EQ(out.scales, std::vector<float>(16, -1.0f));
  }
}

// These errors belong to making the processed copy, which comes after quantization. The scales and
// the unprocessed values must therefore be complete, while no processed byte is written, not even
// for the first expert of a stack.
TEST(SymmetricQuantizeTest, LaterRefusalsKeepScalesAndValues) {
  const std::string refusal = "[KZ][ERROR] ";
  const std::string site = " Assertion fail: ";
  struct Case {
    const char* sm;
    QuantType type;
    Shape shape;
    std::string head;
    const char* file;
  } const cases[] = {
      {"90", kInt8, {1, 64, 64, false}, refusal + "Unsupported Arch" + site, kPreprocessorsFile},
      {"90", kInt4, {2, 64, 64, true}, refusal + "Unsupported Arch" + site, kPreprocessorsFile},
      {"80",
       kInt8,
       {1, 96, 64, false},
       refusal + "The number of rows must be a multiple of 64 but the number of rows is 96." + site,
       kPreprocessorsFile},
      {"75",
       kInt4,
       {2, 32, 64, true},
       refusal +
           "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 16 and "
           "num_col_bytes = 32." +
           site,
       kPreprocessorsFile},
      {"70",
       kInt8,
       {1, 3, 5, false},
       refusal + "Dimensions of int8 tensor must be a multiple of 4 for register relayout" + site,
       kPreprocessorsFile},
      {"none", kInt8, {1, 64, 64, false}, "[KZ][ERROR] CUDA runtime error: <unknown> ", "utils/cuda_utils.cc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    select_device(c.sm);
    const size_t count = c.shape.experts * c.shape.k * c.shape.n;
    const auto weights = random_weights<float>(count, c.shape.n, 5);
    auto out = sentinel_outputs<float>(count * static_cast<size_t>(bits_of(c.type)) / 8, c.shape.experts * c.shape.n);
    expect_error(
        [&] {
          kalzen::symmetric_quantize<float, float>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                                   weights.data(), c.shape.dims(), c.type);
        },
        c.head, c.file);
    // The model needs no device, so it still gives the expected values for architectures that the
    // library refuses.
    const Reference ref = reference_quantize(weights, c.shape.experts, c.shape.k, c.shape.n, bits_of(c.type));
    expect_scales(out.scales, ref.scales);
    EXPECT_EQ(out.unprocessed, ref.quantized);
    expect_untouched(out.processed);
  }
}

TEST(SymmetricQuantizeTest, EmptyStackIsStillCheckedAgainstTheDevice) {
  // One element each is enough: the pointers must not be null, or the argument checks would refuse
  // them first, and a write to the first processed byte would replace the sentinel.
  std::vector<int8_t> processed(1, kSentinel);
  std::vector<float> scales(1, -1.0f);
  const float weight = 1.0f;
  select_device("80");
  kalzen::symmetric_quantize<float, float>(processed.data(), scales.data(), &weight, {0, 64, 64}, kInt8);
  // Zero columns count as a multiple of 2, so the packed int4 check lets this shape through.
  kalzen::symmetric_quantize<float, float>(processed.data(), scales.data(), &weight, {64, 0}, kInt4);
  select_device("90");
  expect_refusal(
      [&] {
        kalzen::symmetric_quantize<float, float>(processed.data(), scales.data(), &weight, {0, 64, 64}, kInt8);
      },
      "Unsupported Arch");
  EXPECT_EQ(processed[0], kSentinel);
}

// ---------------------------------------------------------------- threads

// The outputs' bytes under `runner`; scales compared as their bits.
template <typename Scale, typename Weight>
std::vector<int8_t> threaded_outputs(const std::vector<Weight>& weights, const Shape& shape, QuantType type,
                                     kz_test::Runner runner) {
  // Held in a named variable so that it lasts until the function returns and covers the quantize
  // call below.
  const kz_test::RunnerScope scope(runner);
  const size_t bytes = shape.experts * shape.k * shape.n * static_cast<size_t>(bits_of(type)) / 8;
  auto out = sentinel_outputs<Scale>(bytes, shape.experts * shape.n);
  kalzen::symmetric_quantize<Scale, Weight>(out.processed.data(), out.unprocessed.data(), out.scales.data(),
                                            weights.data(), shape.dims(), type);
  std::vector<int8_t> all = out.processed;
  all.insert(all.end(), out.unprocessed.begin(), out.unprocessed.end());
  // Bits are stricter than numbers: 0.0 equals -0.0 as a number, but their bytes differ.
  const auto* scale_bytes = reinterpret_cast<const int8_t*>(out.scales.data());
  all.insert(all.end(), scale_bytes, scale_bytes + out.scales.size() * sizeof(Scale));
  return all;
}

// The calling thread's result is the baseline, so these cases show that the thread count does not
// matter; whether the values are right is left to the float64 reference tests.
template <typename Scale, typename Weight>
void check_threaded_cases() {
  // Rows and columns that do not split evenly, special values, a stack, and shapes large
  // enough for the native default to use several threads.
  const ReferenceCase cases[] = {
      {"70", kInt8, {1, 37, 92, false}, true},    {"72", kInt4, {1, 37, 96, false}, true},
      {"80", kInt8, {3, 128, 192, true}, false},  {"86", kInt4, {1, 192, 128, false}, true},
      {"80", kInt8, {1, 512, 1024, false}, true}, {"89", kInt4, {1, 1024, 512, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sm " << c.sm << " bits " << bits_of(c.type) << " shape " << c.shape.experts
                                    << " x " << c.shape.k << " x " << c.shape.n);
    select_device(c.sm);
    const size_t count = c.shape.experts * c.shape.k * c.shape.n;
    // The same weights go to every runner, so a difference in the bytes can come only from how the
    // work was run.
    const auto weights = random_weights<Weight>(count, c.shape.n, static_cast<uint32_t>(count + 1), c.specials);
    const auto one = threaded_outputs<Scale, Weight>(weights, c.shape, c.type, kz_test::Runner::kCallingThread);
    for (const auto runner : kz_test::kManyThreadRunners) {
      SCOPED_TRACE(kz_test::runner_name(runner));
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's first argument in two.
      EXPECT_EQ((threaded_outputs<Scale, Weight>(weights, c.shape, c.type, runner)), one);
    }
  }
}

TEST(ThreadedQuantizeTest, HalfManyThreadsGiveTheBytesOfOne) { check_threaded_cases<__half, __half>(); }
TEST(ThreadedQuantizeTest, FloatManyThreadsGiveTheBytesOfOne) { check_threaded_cases<float, float>(); }

}  // namespace
