// The weight converters: every stored int8 byte and int4 nibble value, in every position of
// its 32-bit word, becomes the exact fp16 (or fp32) value of the signed weight, in logical
// element order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "cutlass/array.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace {

using cutlass::half_t;

// The in-word reorder of the device-ready layout puts logical element j of a word of E
// elements at position (j mod 2) * (E / 2) + floor(j / 2).
int stored_position(int element, int per_word) { return element % 2 * (per_word / 2) + element / 2; }

// The stored value at `position` of `word`, `bits` wide, minus the storage bias.
int signed_value(uint32_t word, int position, int bits) {
  uint32_t const mask = (1u << bits) - 1u;
  int const stored = int((word >> (position * bits)) & mask);
  return stored - (1 << (bits - 1));
}

template <typename Converter>
typename Converter::result_type convert_words(uint32_t const* words) {
  typename Converter::source_type source;
  std::memcpy(static_cast<void*>(&source), words, sizeof(source));
  return Converter::convert(source);
}

uint16_t bits_of(half_t value) { return value.raw(); }

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Checks the converted elements of `words` bit for bit against the result type made from the
// signed value.
template <typename Converter>
void expect_exact(uint32_t const* words, int bits) {
  using Element = typename Converter::result_type::Element;
  int const per_word = 32 / bits;
  typename Converter::result_type const result = convert_words<Converter>(words);
  for (int i = 0; i < int(Converter::result_type::kElements); ++i) {
    uint32_t const word = words[i / per_word];
    int const expected = signed_value(word, stored_position(i % per_word, per_word), bits);
    SCOPED_TRACE(testing::Message() << "element " << i << " of word 0x" << std::hex << word);
    EXPECT_EQ(bits_of(Element(result[i])), bits_of(Element(float(expected))));
  }
}

template <typename T, typename S, int N>
using Converter = cutlass::FastInterleavedAndBiasedNumericArrayConverter<T, S, N>;

struct Case {
  const char* name;
  int bits;
};

class ConverterTest : public testing::TestWithParam<Case> {};

// Every value in every position, the other positions filled with random values.
TEST_P(ConverterTest, EveryStoredValueInEveryPosition) {
  Case const c = GetParam();
  int const per_word = 32 / c.bits;
  uint32_t const mask = (1u << c.bits) - 1u;
  std::mt19937 engine(7);
  for (int position = 0; position < per_word; ++position) {
    for (uint32_t value = 0; value <= mask; ++value) {
      uint32_t word = engine();
      word = (word & ~(mask << (position * c.bits))) | (value << (position * c.bits));
      SCOPED_TRACE(testing::Message() << "position " << position << " value " << value);
      if (c.bits == 8) {
        expect_exact<Converter<half_t, uint8_t, 4>>(&word, c.bits);
        expect_exact<Converter<float, uint8_t, 4>>(&word, c.bits);
      } else {
        expect_exact<Converter<half_t, cutlass::uint4b_t, 8>>(&word, c.bits);
        expect_exact<Converter<float, cutlass::uint4b_t, 8>>(&word, c.bits);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, ConverterTest, testing::Values(Case{"int8", 8}, Case{"int4", 4}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The fragment sizes of the kernels convert word after word, keeping the words' order.
TEST(ConverterArrays, FragmentsConvertWordByWordInOrder) {
  std::mt19937 engine(11);
  uint32_t words[16];
  for (uint32_t& w : words) {
    w = engine();
  }
  {
    SCOPED_TRACE("int8 x 16");
    expect_exact<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 16>>(words, 8);
  }
  {
    SCOPED_TRACE("int8 x 64");
    expect_exact<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 64>>(words, 8);
  }
  {
    SCOPED_TRACE("int4 x 32");
    expect_exact<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, cutlass::uint4b_t, 32>>(words, 4);
  }
  {
    SCOPED_TRACE("int4 x 64");
    expect_exact<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, cutlass::uint4b_t, 64>>(words, 4);
  }
  {
    SCOPED_TRACE("int8 x 16 to fp32");
    expect_exact<Converter<float, uint8_t, 16>>(words, 8);
  }
  {
    SCOPED_TRACE("int4 x 32 to fp32");
    expect_exact<Converter<float, cutlass::uint4b_t, 32>>(words, 4);
  }
}

// The extremes of the ranges: stored 0 and 255 (int8), 0 and 15 (int4).
TEST(ConverterArrays, RangeEnds) {
  uint32_t const int8_word = 0xFF00FF00u;  // e0 = 0, e2 = 255, e1 = 0, e3 = 255
  auto const bytes = convert_words<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 4>>(&int8_word);
  EXPECT_EQ(float(bytes[0]), -128.0f);
  EXPECT_EQ(float(bytes[1]), -128.0f);
  EXPECT_EQ(float(bytes[2]), 127.0f);
  EXPECT_EQ(float(bytes[3]), 127.0f);
  uint32_t const int4_word = 0xF0F0F0F0u;  // e0 e2 e4 e6 = 0, 15, 0, 15; e1 e3 e5 e7 likewise
  auto const nibbles =
      convert_words<cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, cutlass::uint4b_t, 8>>(&int4_word);
  float const expected[8] = {-8, -8, 7, 7, -8, -8, 7, 7};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(float(nibbles[i]), expected[i]) << "element " << i;
  }
}

}  // namespace
