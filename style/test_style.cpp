// test_style.cpp - colours and dash patterns.
#include "kzvstyle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ks = kzv::style;

namespace {

struct ColorCase {
  const char* name;
  const char* text;
  std::optional<uint32_t> value;
  bool alpha;
};
// The case's name in the test output, not its bytes.
void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

const ColorCase kColors[] = {
    {"rgb", "#1A2b3C", 0x1A2B3Cu, false},
    {"rgba", "#1a2B3c4D", 0x1A2B3C4Du, true},
    {"black", "#000000", 0u, false},
    {"white_transparent", "#FFFFFF00", 0xFFFFFF00u, true},
    {"no_hash", "1A2B3C", std::nullopt, false},
    {"short", "#FFF", std::nullopt, false},
    {"seven_digits", "#1234567", std::nullopt, false},
    {"nine_digits", "#123456789", std::nullopt, false},
    {"not_hex", "#12345G", std::nullopt, false},
    {"space", "#12345 ", std::nullopt, false},
    {"sign", "#+12345", std::nullopt, false},
    {"empty", "", std::nullopt, false},
};

class HexColor : public testing::TestWithParam<ColorCase> {};

TEST_P(HexColor, Parses) {
  const ColorCase& c = GetParam();
  bool alpha = !c.alpha;
  EXPECT_EQ(ks::parseHexColor(c.text, &alpha), c.value);
  if (c.value) {
    EXPECT_EQ(alpha, c.alpha);
  }
  // The six-digit form only.
  EXPECT_EQ(ks::parseHexRgb(c.text), c.alpha ? std::nullopt : c.value);
}

INSTANTIATE_TEST_SUITE_P(Style, HexColor, testing::ValuesIn(kColors),
                         [](const auto& info) { return std::string(info.param.name); });

struct DashCase {
  const char* name;
  std::vector<double> lengths;
  double unit;
  uint16_t mask;
};
void PrintTo(const DashCase& c, std::ostream* os) { *os << c.name; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const DashCase kDashes[] = {
    // Sums of 2, 4, 8 or 16 bits repeat exactly.
    {"half_and_half", {8, 8}, 1, 0xFF00},
    {"four_four", {4, 4}, 1, 0xF0F0},
    {"in_millimetres", {2, 2}, 0.5, 0xF0F0},
    {"dots", {1, 1}, 1, 0xAAAA},
    {"dash_dot", {8, 3, 2, 3}, 1, 0xFF18},
    {"long_dash", {12, 4}, 1, 0xFFF0},
    // A dot (length 0) and short lengths get one bit each.
    {"zero_dash_is_a_dot", {0, 1}, 1, 0xAAAA},
    {"short_gap", {3, 0.2}, 1, 0xEEEE},
    // Other sums: scaled to the nearest period that divides 16.
    {"five_to_four", {3, 2}, 1, 0xCCCC},
    {"six_to_eight", {4, 2}, 1, 0xF8F8},
    {"twelve_to_sixteen", {6, 6}, 1, 0xFF00},
    {"three_to_four", {2, 1}, 1, 0xEEEE},
    // Odd counts repeat once, so that dashes and gaps alternate.
    {"odd_count", {2}, 1, 0xCCCC},
    {"odd_three", {1, 1, 2}, 1, 0xB4B4},
    // Over 16 bits, or proportions only: spread over the 16 bits.
    {"too_long", {30, 10}, 1, 0xFFF0},
    {"proportions_only", {3, 1}, 0, 0xFFF0},
    {"unit_nan", {1, 1}, kNaN, 0xFF00},
    {"unit_infinite", {1, 3}, kInf, 0xF000},
    {"min_bit_when_spread", {100, 1}, 1, 0xFFFE},
    {"too_many_lengths", std::vector<double>(20, 1.0), 1, 0xAAAA},
    {"huge_lengths", {1e308, 1e308}, 1e-308, 0xFF00},
    // Solid.
    {"none", {}, 1, 0xFFFF},
    {"all_zero", {0, 0}, 1, 0xFFFF},
    {"negative", {4, -4}, 1, 0xFFFF},
    {"nan_length", {4, kNaN}, 1, 0xFFFF},
    {"infinite_length", {kInf, 4}, 1, 0xFFFF},
};

class DashMask : public testing::TestWithParam<DashCase> {};

TEST_P(DashMask, FromLengths) {
  const DashCase& c = GetParam();
  EXPECT_EQ(ks::dashMaskFromLengths(c.lengths, c.unit), c.mask)
      << std::hex << ks::dashMaskFromLengths(c.lengths, c.unit);
}

INSTANTIATE_TEST_SUITE_P(Style, DashMask, testing::ValuesIn(kDashes),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExactCase {
  const char* name;
  std::vector<double> lengths;
  double unit, offset;
  std::optional<uint16_t> mask;
};
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

const ExactCase kExact[] = {
    // Whole bits summing to a period of 16: the pattern, started the offset in.
    {"four_four", {4, 4}, 1, 0, 0xF0F0},
    {"in_pixels", {5, 5}, 1.25, 0, 0xF0F0},
    {"offset_one_bit", {4, 4}, 1, 1, 0xE1E1},
    {"offset_a_period_later", {4, 4}, 1, 9, 0xE1E1},
    {"negative_offset", {4, 4}, 1, -1, 0x7878},
    {"dash_dot_offset", {8, 3, 2, 3}, 1, 8, 0x18FF},
    {"near_whole", {2.004, 1.996}, 1, 0.003, 0xCCCC},
    {"odd_count", {2}, 1, 0, 0xCCCC},
    // Anything else the mask cannot hold exactly.
    {"between_bits", {1.5, 1.5}, 1, 0, std::nullopt},
    {"dot", {0, 2}, 1, 0, std::nullopt},
    {"period_of_three", {2, 1}, 1, 0, std::nullopt},
    {"period_of_twelve", {6, 6}, 1, 0, std::nullopt},
    {"over_sixteen", {16, 16}, 1, 0, std::nullopt},
    {"offset_between_bits", {4, 4}, 1, 0.5, std::nullopt},
    {"no_unit", {4, 4}, 0, 0, std::nullopt},
    {"offset_nan", {4, 4}, 1, kNaN, std::nullopt},
    {"length_infinite", {kInf, 4}, 1, 0, std::nullopt},
    {"none", {}, 1, 0, std::nullopt},
};

class DashExact : public testing::TestWithParam<ExactCase> {};

TEST_P(DashExact, MaskAndOffset) {
  const ExactCase& c = GetParam();
  EXPECT_EQ(ks::dashMaskExact(c.lengths, c.unit, c.offset), c.mask);
}

INSTANTIATE_TEST_SUITE_P(Style, DashExact, testing::ValuesIn(kExact),
                         [](const auto& info) { return std::string(info.param.name); });

struct BitCase {
  const char* name;
  double width, side, bit;
};

const BitCase kBits[] = {
    {"line_width", 200, 32766, 200},
    {"box_side_for_a_hairline", 2, 32766, 32766 / 256.0},
    {"at_least_one_unit", 0, 100, 1},
    {"the_larger_of_width_and_side", 129, 32768, 129},
    {"width_not_a_number", std::numeric_limits<double>::quiet_NaN(), 512, 2},
    {"side_infinite", 3, std::numeric_limits<double>::infinity(), 3},
    {"negative", -5, -1e6, 1},
};

class DashBit : public testing::TestWithParam<BitCase> {};

TEST_P(DashBit, Length) { EXPECT_EQ(ks::dashBitLength(GetParam().width, GetParam().side), GetParam().bit); }

INSTANTIATE_TEST_SUITE_P(Style, DashBit, testing::ValuesIn(kBits),
                         [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
  const char* name;
  uint16_t mask;
  std::vector<int> lengths;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

const MaskCase kMasks[] = {
    {"solid", 0xFFFF, {}},
    {"nothing", 0x0000, {0, 16}},
    {"half", 0xFF00, {8, 8}},
    {"period_eight", 0xF0F0, {4, 4}},
    {"period_two", 0xAAAA, {1, 1}},
    {"dash_dot", 0xFF18, {8, 3, 2, 3}},
    {"starts_with_gap", 0x0FF0, {8, 8}},
    {"wraps_around", 0xC003, {4, 12}},
    {"single_bit", 0x0001, {1, 15}},
    {"single_gap", 0xFFFE, {15, 1}},
};

class MaskLengths : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskLengths, OfMask) { EXPECT_EQ(ks::dashLengthsOfMask(GetParam().mask), GetParam().lengths); }

INSTANTIATE_TEST_SUITE_P(Style, MaskLengths, testing::ValuesIn(kMasks),
                         [](const auto& info) { return std::string(info.param.name); });

// Every pattern's lengths, one bit each, give the same pattern back, or the
// same one shifted when it does not begin with a dash.
TEST(DashRoundTrip, EveryMask) {
  for (unsigned m = 0; m <= 0xFFFF; ++m) {
    const auto mask = static_cast<uint16_t>(m);
    const std::vector<int> runs = ks::dashLengthsOfMask(mask);
    if (mask == 0xFFFF || mask == 0) continue;
    const std::vector<double> lengths(runs.begin(), runs.end());
    const uint16_t back = ks::dashMaskFromLengths(lengths, 1.0);
    bool shifted = false;
    for (int r = 0; r < 16 && !shifted; ++r)
      shifted = static_cast<uint16_t>(((m << r) | (m >> (16 - r))) & 0xFFFFu) == back;
    ASSERT_TRUE(shifted) << std::hex << m << " -> " << back;
    if ((m & 0x8000u) && !(m & 1u)) {
      ASSERT_EQ(back, mask) << std::hex << m;
    }
  }
}

}  // namespace
