// Colour packing functions for clients: channel scaling, clamping, layouts,
// and decoding with its range results and optional outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kzvwriter.h"

namespace {

// Checks the colour encoders and decoders of the C interface as plain functions, with no file
// open. The encoders are compared with literal packed values, the decoders with channel fractions
// and a result of 0 or -1, and the last test chains the two. The two constants supply levels that
// are not finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Channels are scaled and truncated, never rounded to nearest; values outside
// 0 to 1 (and NaN, which is no level at all) are clamped.
TEST(ColorPacking, GrayChannelsTruncateAndClamp) {
    // For 0.999 the products are 254.745, 4090.905 and about 65469.47, so truncation gives 254,
    // 4090 and 65469, where rounding would give 255 and 4091 for the first two.
    struct Case {
        double gray;
        KZV_Color g8, g12, g16;
    } const cases[] = {
        {0.0, 0, 0, 0},
        {0.5, 127, 2047, 32767},
        {0.999, 254, 4090, 65469},
        {1.0, 255, 4095, 65535},
        {-0.5, 0, 0, 0},
        {-0.0, 0, 0, 0},
        {1.5, 255, 4095, 65535},
        {kInf, 255, 4095, 65535},
        {-kInf, 0, 0, 0},
        {kNaN, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gray);
        EXPECT_EQ(KZV_encodeG8Color(c.gray), c.g8);
        EXPECT_EQ(KZV_encodeG12Color(c.gray), c.g12);
        EXPECT_EQ(KZV_encodeG16Color(c.gray), c.g16);
    }
}

TEST(ColorPacking, Layouts) {
    EXPECT_EQ(KZV_encodeGAColor(1.0, 0.0), 0xFFFF0000u);
    // Gray fills the high 16 bits and alpha the low 16: 0.5 * 65535 = 32767.5 becomes 0x7FFF, and
    // 0.25 * 65535 = 16383.75 becomes 0x3FFF.
    EXPECT_EQ(KZV_encodeGAColor(0.5, 0.25), 0x7FFF3FFFu);
    EXPECT_EQ(KZV_encodeGAColor(kNaN, 2.0), 0x0000FFFFu);
    EXPECT_EQ(KZV_encodeRGBAColor(0x12, 0x34, 0x56, 0.5), 0x1234567Fu);
    EXPECT_EQ(KZV_encodeRGBAColor(0x12, 0x34, 0x56, 1.0), 0x123456FFu);
    EXPECT_EQ(KZV_encodeRGBAColor(0x12, 0x34, 0x56, 0.0), 0x12345600u);
    // A negative alpha must end as 0 in the lowest byte without disturbing the blue byte above it.
    EXPECT_EQ(KZV_encodeRGBAColor(0xFF, 0xFF, 0xFF, -1.0), 0xFFFFFF00u);
    EXPECT_EQ(KZV_encodeRGBColor(0x12, 0x34, 0x56), 0x00123456u);
    EXPECT_EQ(KZV_encodeRGBColor(0xFF, 0xFF, 0xFF), 0x00FFFFFFu);
}

TEST(ColorPacking, DecodingSplitsTheChannelsAndFlagsHighBits) {
    uint8_t r = 0, g = 0, b = 0;
    // No decoded level can be -1, so a decoder that stored nothing would show up.
    double a = -1, gray = -1;

    EXPECT_EQ(KZV_decodeRGBAColor(0x123456FF, &r, &g, &b, &a), 0);
    EXPECT_EQ(r, 0x12);
    EXPECT_EQ(g, 0x34);
    EXPECT_EQ(b, 0x56);
    EXPECT_EQ(a, 1.0);
    EXPECT_EQ(KZV_decodeRGBAColor(0x00000033, &r, &g, &b, &a), 0);
    EXPECT_DOUBLE_EQ(a, 0x33 / 255.0);

    EXPECT_EQ(KZV_decodeRGBColor(0x00ABCDEF, &r, &g, &b), 0);
    EXPECT_EQ(r, 0xAB);
    EXPECT_EQ(g, 0xCD);
    EXPECT_EQ(b, 0xEF);
    // Bits above the channels: -1, the channels are stored all the same.
    EXPECT_EQ(KZV_decodeRGBColor(0x01123456, &r, &g, &b), -1);
    EXPECT_EQ(r, 0x12);
    EXPECT_EQ(g, 0x34);
    EXPECT_EQ(b, 0x56);

    EXPECT_EQ(KZV_decodeGAColor(0xFFFF0000, &gray, &a), 0);
    EXPECT_EQ(gray, 1.0);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(KZV_decodeGAColor(0x7FFF3FFF, &gray, &a), 0);
    EXPECT_DOUBLE_EQ(gray, 32767 / 65535.0);
    EXPECT_DOUBLE_EQ(a, 16383 / 65535.0);

    struct Case {
        // The three gray decoders share this signature, so one table drives them. Out-of-range
        // rows keep the low bits: 0x1800 in 12 bits leaves 0x800, which is 2048 / 4095.
        int (*decode)(KZV_Color, double*);
        KZV_Color color;
        int result;
        double gray;
    } const cases[] = {
        {KZV_decodeG8Color, 0xFF, 0, 1.0},        {KZV_decodeG8Color, 0x1FF, -1, 1.0},
        {KZV_decodeG8Color, 0x100, -1, 0.0},      {KZV_decodeG8Color, 0x33, 0, 0x33 / 255.0},
        {KZV_decodeG12Color, 0xFFF, 0, 1.0},      {KZV_decodeG12Color, 0x1800, -1, 2048 / 4095.0},
        {KZV_decodeG12Color, 0x7FF, 0, 2047 / 4095.0},
        {KZV_decodeG16Color, 0xFFFF, 0, 1.0},     {KZV_decodeG16Color, 0x10000, -1, 0.0},
        {KZV_decodeG16Color, 0xFFFFFFFF, -1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        double out = -1;
        EXPECT_EQ(c.decode(c.color, &out), c.result);
        EXPECT_DOUBLE_EQ(out, c.gray);
        EXPECT_EQ(c.decode(c.color, nullptr), c.result) << "a null output is allowed";
    }
}

TEST(ColorPacking, NullOutputsAreSkipped) {
    EXPECT_EQ(KZV_decodeRGBAColor(0x12345678, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(KZV_decodeRGBColor(0x01000000, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KZV_decodeGAColor(0x12345678, nullptr, nullptr), 0);
    uint8_t g = 0;
    double a = -1;
    // Outputs are optional one by one: green is stored although its neighbours are null.
    EXPECT_EQ(KZV_decodeRGBAColor(0x12345678, nullptr, &g, nullptr, nullptr), 0);
    EXPECT_EQ(g, 0x34);
    EXPECT_EQ(KZV_decodeGAColor(0x12345678, nullptr, &a), 0);
    EXPECT_DOUBLE_EQ(a, 0x5678 / 65535.0);
}

// Packing then unpacking gives back the levels for every 8-bit value.
TEST(ColorPacking, EightBitLevelsSurviveARoundTrip) {
    // Since the encoder truncates, a product that fell just below v would lose a whole level, so
    // all 256 values are tried.
    for (int v = 0; v <= 255; ++v) {
        double gray = -1;
        ASSERT_EQ(KZV_decodeG8Color(static_cast<KZV_Color>(v), &gray), 0);
        EXPECT_EQ(KZV_encodeG8Color(gray), static_cast<KZV_Color>(v)) << v;
        // These start uninitialised, so the decode below is an ASSERT that stops before they are
        // read.
        uint8_t r, g, b;
        double a;
        ASSERT_EQ(KZV_decodeRGBAColor(KZV_encodeRGBAColor(static_cast<uint8_t>(v), 1, 2, v / 255.0), &r, &g, &b, &a), 0);
        EXPECT_EQ(r, v);
        // Rounding here absorbs any floating-point error in a * 255.0.
        EXPECT_EQ(std::lround(a * 255.0), v);
    }
}

}  // namespace
