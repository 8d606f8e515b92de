// Colour check, colour encoder and colour array encoder at every colour size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzvtype.h"

namespace {

using kzvtest::ByteSink;
using kzvtest::Bytes;
using kzvtest::expectReport;

// Checks which colours each colour size accepts and how they are laid out, singly and in arrays.
// ColorSink puts the size and palette length straight into the encoder state; the tests then call
// the encoders and compare flushed() with expected hex. The verifier, the single-colour encoder
// and the array encoder are expected to refuse a colour with the same report. A refused single
// colour leaves the stream alone, while an array keeps the count and the colours written before
// the failure.
std::string hex(const Bytes& b) {
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// A stream at colour size SIZE with a palette of LENGTH entries.
struct ColorSink : ByteSink {
    // Plain assignments let a test pose states such as an unknown size or a palette length of -1.
    // Only the length is set, not the palette entries.
    ColorSink(uint8_t size, int32_t length = 256) {
        state()->color_size = size;
        state()->palette.length = length;
    }
    // One-bit and 12-bit colours can end inside a byte, so the bytes are complete only after this
    // flush. It does write to the stream, so pending bits have to be examined before the call.
    std::string flushed() {
        EXPECT_EQ(KZVT_Flush(state()), 0);
        return hex(bytes());
    }
};

// The one-bit and 12-bit sizes continue right behind a pending bit; the others first pad it into a
// byte of its own, 80. A pending 1 followed by 0xABC is 1 1010 1011 1100, which is D5 E0 after
// padding.
TEST(Colors, EachSizeWritesItsSignificantBitsMostSignificantFirst) {
    struct Case {
        uint8_t size;
        KZV_Color color;
        const char* aligned;     // on an aligned stream, then a flush
        const char* after_bit;   // after one pending 1 bit, then a flush
    } const cases[] = {
        {KZV_COLOR_INDEX1, 1, "80", "C0"},            // one bit, bit-packed
        {KZV_COLOR_INDEX1, 0, "00", "80"},
        {KZV_COLOR_INDEX8, 0xFF, "FF", "80 FF"},
        {KZV_COLOR_GRAY8, 0x7E, "7E", "80 7E"},
        {KZV_COLOR_GRAY12, 0xABC, "AB C0", "D5 E0"},  // 12 bits, bit-packed
        {KZV_COLOR_GRAY16, 0x1234, "12 34", "80 12 34"},
        {KZV_COLOR_GA, 0xAAAABBBB, "AA AA BB BB", "80 AA AA BB BB"},
        {KZV_COLOR_RGB, 0x00123456, "12 34 56", "80 12 34 56"},
        {KZV_COLOR_RGBA, 0x12345678, "12 34 56 78", "80 12 34 56 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << int{c.size} << " colour " << std::hex << c.color);
        {
            ColorSink sink(c.size);
            EXPECT_EQ(KZVT_Color(sink.state(), c.color), 0);
            EXPECT_EQ(sink.flushed(), c.aligned);
        }
        {
            ColorSink sink(c.size);
            ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
            EXPECT_EQ(KZVT_Color(sink.state(), c.color), 0);
            EXPECT_TRUE(sink.clear());
            EXPECT_EQ(sink.flushed(), c.after_bit);
        }
    }
}

TEST(Colors, Gray12FieldsFollowEachOtherAcrossBytes) {
    // Two 12-bit colours fill three bytes exactly, so no bits are pending after the second. The
    // third leaves its last four, which the flush pads to F0.
    ColorSink sink(KZV_COLOR_GRAY12);
    ASSERT_EQ(KZVT_Byte(sink.state(), 0x00), 0);
    EXPECT_EQ(KZVT_Color(sink.state(), 0xABC), 0);
    EXPECT_EQ(KZVT_Color(sink.state(), 0x123), 0);
    EXPECT_EQ(sink.state()->bit, 0);
    EXPECT_EQ(KZVT_Color(sink.state(), 0xFFF), 0);
    EXPECT_EQ(sink.state()->bit, 4);
    EXPECT_EQ(sink.flushed(), "00 AB C1 23 FF F0");
}

// An indexed colour must lie below the palette length and also fit its size: index 2 fails at one
// bit although the palette has 256 entries. The other sizes ignore the palette and are limited by
// their width alone, so at RGB a value with anything in the top byte is refused.
TEST(Colors, ValidityByColorSizeAndPalette) {
    struct Case {
        uint8_t size;
        int32_t palette_length;
        KZV_Color color;
        bool valid;
    } const cases[] = {
        {KZV_COLOR_INDEX1, 1, 0, true},      {KZV_COLOR_INDEX1, 1, 1, false},
        {KZV_COLOR_INDEX1, 2, 1, true},      {KZV_COLOR_INDEX1, 256, 2, false},
        {KZV_COLOR_INDEX1, 0, 0, false},     {KZV_COLOR_INDEX8, 256, 255, true},
        {KZV_COLOR_INDEX8, 256, 256, false}, {KZV_COLOR_INDEX8, 2, 1, true},
        {KZV_COLOR_INDEX8, 2, 2, false},     {KZV_COLOR_INDEX8, 0, 0, false},
        {KZV_COLOR_INDEX8, -1, 0, false},    // never stored; admits nothing rather than everything
        {KZV_COLOR_GRAY8, 0, 255, true},     {KZV_COLOR_GRAY8, 0, 256, false},
        {KZV_COLOR_GRAY12, 0, 4095, true},   {KZV_COLOR_GRAY12, 0, 4096, false},
        {KZV_COLOR_GRAY16, 0, 65535, true},  {KZV_COLOR_GRAY16, 0, 65536, false},
        {KZV_COLOR_GA, 0, 0xFFFFFFFF, true}, {KZV_COLOR_RGB, 0, 0x00FFFFFF, true},
        {KZV_COLOR_RGB, 0, 0x01000000, false}, {KZV_COLOR_RGB, 0, 0x80000000, false},
        {KZV_COLOR_RGBA, 0, 0xFFFFFFFF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << int{c.size} << " palette " << c.palette_length << " colour "
                                        << c.color);
        ColorSink sink(c.size, c.palette_length);
        EXPECT_EQ(KZVT_VerifyColor(sink.state(), c.color), c.valid ? 0 : -1);
        // clear() returns true when nothing was reported, so a valid colour must be silent and an
        // invalid one must not.
        EXPECT_EQ(sink.clear(), c.valid);
        if (!c.valid) {
            expectReport(sink.error(), KZV_ERR_LIMITS, "Color KZV type invalid for current color size");
            // The encoder refuses it the same way and leaves a pending bit alone.
            ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
            // Had the encoder written or aligned before verifying, the pending count below would
            // not still be 1.
            EXPECT_EQ(KZVT_Color(sink.state(), c.color), -1);
            EXPECT_EQ(sink.state()->bit, 1);
            EXPECT_EQ(sink.flushed(), "80");
        }
    }
}

TEST(Colors, InvalidColorSizeInStateIsAnInternalError) {
    for (uint8_t size : {8, 9, 255}) {
        ColorSink sink(size);
        EXPECT_EQ(KZVT_VerifyColor(sink.state(), 0), -1);
        expectReport(sink.error(), KZV_ERR_INTERNAL, "Invalid color size found in state");
        EXPECT_EQ(KZVT_Color(sink.state(), 0), -1);
        const KZV_Color colors[] = {0};
        EXPECT_EQ(KZVT_ColorArray(sink.state(), colors, 1), -1);
        expectReport(sink.error(), KZV_ERR_INTERNAL, "Invalid color size found in state");
        // The array encoder writes its count less one, here 00, before it looks at the first
        // colour. The single-colour call before it added nothing.
        EXPECT_EQ(sink.flushed(), "00") << "only the array's count byte";
    }
}

// Storing the count less one lets a single byte cover 1 to 256 colours: three are announced as 02
// and 256 as FF. The count is byte-aligned, so a bit pending before the array is padded, but the
// colours behind it follow the packing of their size. Three 12-bit colours take 36 bits and end in
// half a byte.
TEST(ColorArrays, CountLessOneThenTheColorsBackToBack) {
    {
        ColorSink sink(KZV_COLOR_INDEX1, 2);
        const KZV_Color colors[] = {1, 0, 1};
        EXPECT_EQ(KZVT_ColorArray(sink.state(), colors, 3), 0);
        EXPECT_EQ(sink.state()->bit, 3) << "the colour bits stay pending";
        EXPECT_EQ(sink.flushed(), "02 A0");
    }
    {
        ColorSink sink(KZV_COLOR_GRAY12);
        const KZV_Color colors[] = {0xABC, 0x123, 0x456};
        ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
        EXPECT_EQ(KZVT_ColorArray(sink.state(), colors, 3), 0);
        EXPECT_EQ(sink.flushed(), "80 02 AB C1 23 45 60");
    }
    {
        ColorSink sink(KZV_COLOR_RGB);
        const KZV_Color colors[] = {0x00010203, 0x00A0B0C0};
        EXPECT_EQ(KZVT_ColorArray(sink.state(), colors, 2), 0);
        EXPECT_EQ(sink.flushed(), "01 01 02 03 A0 B0 C0");
    }
    {
        ColorSink sink(KZV_COLOR_GRAY8);
        std::vector<KZV_Color> colors(256);
        for (size_t i = 0; i < colors.size(); ++i) colors[i] = static_cast<KZV_Color>(i);
        EXPECT_EQ(KZVT_ColorArray(sink.state(), colors.data(), 256), 0);
        const Bytes b = sink.bytes();
        // One count byte and 256 one-byte colours; the checks below look at the count and at both
        // ends of the run.
        ASSERT_EQ(b.size(), 257u);
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[256], 0xFF);
        EXPECT_EQ(b[1], 0x00);
    }
}

TEST(ColorArrays, FailuresAndTheirOrder) {
    // The count is checked before the pointer.
    for (unsigned n : {0u, 257u, 100000u}) {
        ColorSink sink(KZV_COLOR_RGB);
        ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
        EXPECT_EQ(KZVT_ColorArray(sink.state(), nullptr, n), -1);
        expectReport(sink.error(), KZV_ERR_LIMITS, "ColorArray size exceeded");
        EXPECT_EQ(sink.flushed(), "80");
    }
    {
        ColorSink sink(KZV_COLOR_RGB);
        // The pending bit shows that both checks run before the array is aligned: it still flushes
        // to 80.
        ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
        EXPECT_EQ(KZVT_ColorArray(sink.state(), nullptr, 1), -1);
        expectReport(sink.error(), KZV_ERR_PARAM, "Unexpected NULL pointer");
        EXPECT_EQ(sink.flushed(), "80");
    }
    {
        // A bad colour ends the array; the count and the colours before it stay.
        ColorSink sink(KZV_COLOR_RGB);
        // The second colour is one above the RGB maximum. The count 02 already announces three
        // colours, yet only the first one follows.
        const KZV_Color colors[] = {0x00112233, 0x01000000, 0x00445566};
        EXPECT_EQ(KZVT_ColorArray(sink.state(), colors, 3), -1);
        expectReport(sink.error(), KZV_ERR_LIMITS, "Color KZV type invalid for current color size");
        EXPECT_EQ(sink.flushed(), "02 11 22 33");
    }
}

TEST(IoFailure, ColorsReportIoErrorOnAFullDisk) {
    for (uint8_t size : {KZV_COLOR_INDEX1, KZV_COLOR_GRAY12, KZV_COLOR_GA, KZV_COLOR_RGBA}) {
        SCOPED_TRACE(int{size});
        ByteSink sink(32, 32, "/dev/full");
        sink.state()->color_size = size;
        // Colour 1 needs a palette of at least two entries at the one-bit size; otherwise the loop
        // would end on a limit report and never reach the device.
        sink.state()->palette.length = 2;
        int rc = 0;
        // A million one-bit colours are 125000 bytes, meant to overflow the stream's buffer and
        // bring the device error to light.
        for (int i = 0; i < 1000000 && rc == 0; ++i) rc = KZVT_Color(sink.state(), 1);
        EXPECT_EQ(rc, -1);
        expectReport(sink.error(), KZV_ERR_SYSTEM, "I/O error");
    }
}

}  // namespace
