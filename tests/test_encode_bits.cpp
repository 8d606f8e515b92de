// Bit stream and scalar encoders: bit order, alignment, sizes, identifiers,
// texts, angles, every message of the kzvtype table, and I/O failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzvtype.h"

namespace {

using kzvtest::ByteSink;
using kzvtest::Bytes;
using kzvtest::expectReport;

// Feeds the bit and scalar encoders known values and compares the stream, spelled as spaced
// upper-case hex, with bytes written out by hand. encoded() is the usual path: it takes a fresh
// ByteSink, places optional pending bits, runs one Write callback, checks that nothing was
// reported, flushes, and passes the bytes to hex(). Tests that expect a failure or look at the
// pending-bit count in sink.state()->bit drive a sink themselves. Bits short of a full byte reach
// the output only through a flush or a byte-aligned encoder, so a test that may leave some has to
// flush before it reads.
std::string hex(const Bytes& b) {
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        // Room for the longest piece: a space, two digits and the terminator. The first byte has
        // no space, so 0A and FF give "0A FF" and no bytes give an empty string.
        char buf[4];
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

using Write = std::function<int(KZVF_State*)>;

// Runs WRITE on a fresh stream (optionally after placing the bits PREFIX of
// width PREFIXBITS), flushes and returns the bytes in hex.
std::string encoded(const Write& write, uint8_t prefix = 0, int prefixbits = 0, uint8_t point_size = 32) {
    ByteSink sink(point_size, 32);
    // Sends the low prefixbits bits of prefix, highest first: 0x7F with a width of 7 leaves seven
    // ones pending. A width of 0 skips the loop and the stream starts aligned.
    for (int i = prefixbits - 1; i >= 0; --i) EXPECT_EQ(KZVT_Bit(sink.state(), (prefix >> i) & 1), 0);
    EXPECT_EQ(write(sink.state()), 0);
    // Checked before the flush, so that a report raised by write is not confused with one raised
    // by the flush.
    EXPECT_TRUE(sink.clear());
    EXPECT_EQ(KZVT_Flush(sink.state()), 0);
    // A flush must leave the stream on a byte boundary, whatever the encoder left pending.
    EXPECT_EQ(sink.state()->bit, 0);
    return hex(sink.bytes());
}

TEST(BitStream, BitsArePlacedMostSignificantFirstAndShareBytes) {
    struct Case {
        std::vector<int> bits;
        const char* bytes;
    } const cases[] = {
        {{}, ""},                            // a flush with nothing pending writes nothing
        {{1, 0, 1}, "A0"},                   // three bits padded with zeros
        {{1, 0, 1, 1, 0, 0, 1, 1}, "B3"},    // a full byte goes out without padding
        {{1, 0, 1, 1, 0, 0, 1, 1, 1}, "B3 80"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "01"},
    };
    for (const auto& c : cases) {
        ByteSink sink;
        for (int b : c.bits) ASSERT_EQ(KZVT_Bit(sink.state(), b), 0);
        // Only the bits of the unfinished byte are counted: eight bits give 0 again and nine give
        // 1.
        EXPECT_EQ(sink.state()->bit, static_cast<int>(c.bits.size() % 8));
        ASSERT_EQ(KZVT_Flush(sink.state()), 0);
        ASSERT_EQ(KZVT_Flush(sink.state()), 0) << "a second flush writes nothing";
        EXPECT_EQ(hex(sink.bytes()), c.bytes);
    }
}

TEST(BitStream, ByteAlignedValuesPadThePendingByte) {
    // After a whole byte, bits 1 and 0, then a Size of 3.
    EXPECT_EQ(encoded([](KZVF_State* st) {
                  return KZVT_Byte(st, 0x55) | KZVT_Bit(st, 1) | KZVT_Bit(st, 0) | KZVT_Size(st, 3);
              }),
              "55 80 03");
    // Seven ones and one padding zero make FE; the byte then starts on the boundary.
    EXPECT_EQ(encoded([](KZVF_State* st) { return KZVT_Byte(st, 0xAB); }, 0x7F, 7), "FE AB");
    // Two values with different halves, so that a swapped byte order would show: 0x1234 must come
    // out as 12 34.
    const uint16_t u[] = {0x1234, 0x00FF};
    EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Uint16s(st, u, 2); }), "12 34 00 FF");
    EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Uint16s(st, u, 2); }, 1, 1), "80 12 34 00 FF");
    EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Uint16s(st, u, 0); }, 1, 1), "80") << "a count of 0 only flushes";
}

// One byte holds values below 128, two bytes marked by the top bits 10 hold 14 bits, and three
// bytes marked by 11 hold 22 bits. So 300, which is 0x012C, becomes 0x812C, and 4194303 is the
// largest value. The cases sit on both sides of each change of form.
TEST(Scalars, SizesUseTheShortestPrefixForm) {
    struct Case {
        uint32_t value;
        const char* bytes;
    } const cases[] = {
        {0, "00"},          {127, "7F"},          {128, "80 80"},       {300, "81 2C"},
        {16383, "BF FF"},   {16384, "C0 40 00"},  {0x123456, "D2 34 56"}, {4194303, "FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Size(st, c.value); }), c.bytes);
        // Identifiers share the form of sizes, so one column of expected bytes serves both.
        EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Identifier(st, c.value); }), c.bytes);
        // Byte-aligned: one pending bit is padded into its own byte first.
        EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Size(st, c.value); }, 1, 1), std::string("80 ") + c.bytes);
    }
}

// The forms carry 7, 14 or 22 bits of two's complement, so the shortest one ends at 63 and -64,
// not at 127. For example, -65 needs 14 bits: 16384 - 65 is 0x3FBF, and the prefix 10 turns it
// into BF BF.
TEST(Scalars, SignedIdentifiersAreTwosComplementBehindTheSizePrefix) {
    struct Case {
        int32_t value;
        const char* bytes;
    } const cases[] = {
        {0, "00"},           {-1, "7F"},          {63, "3F"},          {-64, "40"},
        {64, "80 40"},       {-65, "BF BF"},      {8191, "9F FF"},     {-8192, "A0 00"},
        {8192, "C0 20 00"},  {-8193, "FF DF FF"}, {2097151, "DF FF FF"}, {-2097152, "E0 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_SIdentifier(st, c.value); }), c.bytes);
    }
}

TEST(Scalars, IdentifierArraysStopAtTheFirstBadElement) {
    // The third element is one past the largest 22-bit value. The 5 behind it is valid, so its
    // absence from the output shows that the loop stopped.
    const uint32_t ids[] = {1, 200, 4194304, 5};
    // Here 100 takes two bytes, as it is above 63, and -2097153 is one below the lowest value.
    const int32_t sids[] = {-1, 100, -2097153, 5};
    {
        ByteSink sink;
        EXPECT_EQ(KZVT_Identifiers(sink.state(), ids, 2), 0);
        EXPECT_EQ(KZVT_SIdentifiers(sink.state(), sids, 2), 0);
        EXPECT_EQ(hex(sink.bytes()), "01 80 C8 7F 80 64");
    }
    {
        ByteSink sink;
        EXPECT_EQ(KZVT_Identifiers(sink.state(), ids, 4), -1);
        expectReport(sink.error(), KZV_ERR_LIMITS, "Identifier KZV type limit exceeded");
        // The array is not checked as a whole beforehand: elements ahead of the bad one are
        // already written and stay.
        EXPECT_EQ(hex(sink.bytes()), "01 80 C8");
    }
    {
        ByteSink sink;
        EXPECT_EQ(KZVT_SIdentifiers(sink.state(), sids, 4), -1);
        expectReport(sink.error(), KZV_ERR_LIMITS, "SIdentifier KZV type limit exceeded");
        EXPECT_EQ(hex(sink.bytes()), "7F 80 64");
    }
    // No elements: only the flush.
    EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Identifiers(st, ids, 0); }, 1, 1), "80");
    EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_SIdentifiers(st, sids, 0); }, 1, 1), "80");
}

TEST(Scalars, TextIsASizeThenTheBytesAsTheyAre) {
    EXPECT_EQ(encoded([](KZVF_State* st) { return KZVT_Text(st, "abc", 3); }), "03 61 62 63");
    EXPECT_EQ(encoded([](KZVF_State* st) { return KZVT_Text(st, "", 0); }), "00");
    // The length comes from the argument, not from a terminator, so the zero byte inside the text
    // is written like the others.
    EXPECT_EQ(encoded([](KZVF_State* st) { return KZVT_Text(st, "a\0b", 3); }, 1, 1), "80 03 61 00 62");
    const std::string long_text(200, 'x');
    const std::string bytes = encoded([&](KZVF_State* st) { return KZVT_Text(st, long_text.data(), 200); });
    // A length of 200 no longer fits 7 bits, so the text starts with the two-byte size 80 C8.
    EXPECT_EQ(bytes.substr(0, 6), "80 C8 ");
    // Two size bytes and 200 characters make 202 bytes, each three characters of hex except the
    // first, which lacks the space.
    EXPECT_EQ(bytes.size(), 3 * 202 - 1);
}

// Every failure of the checks reports its message and class and leaves the
// stream exactly as it was: three pending bits 101 still flush to A0.
TEST(Scalars, FailedChecksReportAndWriteNothingNotEvenTheFlush) {
    struct Case {
        const char* what;
        Write write;
        int code;
        const char* message;
    } const cases[] = {
        {"bit 2", [](KZVF_State* st) { return KZVT_Bit(st, 2); }, KZV_ERR_PARAM,
         "Bit value must equal KZV_TRUE or KZV_FALSE"},
        {"bit -1", [](KZVF_State* st) { return KZVT_Bit(st, -1); }, KZV_ERR_PARAM,
         "Bit value must equal KZV_TRUE or KZV_FALSE"},
        {"size", [](KZVF_State* st) { return KZVT_Size(st, 4194304); }, KZV_ERR_LIMITS, "Size KZV type limit exceeded"},
        {"size max", [](KZVF_State* st) { return KZVT_Size(st, UINT32_MAX); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded"},
        {"identifier", [](KZVF_State* st) { return KZVT_Identifier(st, 4194304); }, KZV_ERR_LIMITS,
         "Identifier KZV type limit exceeded"},
        {"sidentifier high", [](KZVF_State* st) { return KZVT_SIdentifier(st, 2097152); }, KZV_ERR_LIMITS,
         "SIdentifier KZV type limit exceeded"},
        {"sidentifier low", [](KZVF_State* st) { return KZVT_SIdentifier(st, -2097153); }, KZV_ERR_LIMITS,
         "SIdentifier KZV type limit exceeded"},
        {"sidentifier min", [](KZVF_State* st) { return KZVT_SIdentifier(st, INT32_MIN); }, KZV_ERR_LIMITS,
         "SIdentifier KZV type limit exceeded"},
        {"uint16s null", [](KZVF_State* st) { return KZVT_Uint16s(st, nullptr, 1); }, KZV_ERR_PARAM,
         "Unexpected NULL pointer"},
        {"identifiers null", [](KZVF_State* st) { return KZVT_Identifiers(st, nullptr, 0); }, KZV_ERR_PARAM,
         "Unexpected NULL pointer"},
        {"sidentifiers null", [](KZVF_State* st) { return KZVT_SIdentifiers(st, nullptr, 0); }, KZV_ERR_PARAM,
         "Unexpected NULL pointer"},
        {"text null", [](KZVF_State* st) { return KZVT_Text(st, nullptr, 0); }, KZV_ERR_PARAM,
         "Unexpected NULL pointer"},
        {"text too long", [](KZVF_State* st) { return KZVT_Text(st, "x", 4194304); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded"},
    };
    // The limits are tried at the first value outside: 4194304 needs 23 bits, and 2097152 is one
    // above the signed maximum. The overlong text passes a pointer to a single character, so its
    // length has to be refused before the text is read. A null array is an error even with a count
    // of 0, whereas a valid pointer with that count flushes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteSink sink;
        KZVF_State* st = sink.state();
        ASSERT_EQ(KZVT_Bit(st, 1) | KZVT_Bit(st, 0) | KZVT_Bit(st, 1), 0);
        EXPECT_EQ(c.write(st), -1);
        expectReport(sink.error(), c.code, c.message);
        // An encoder that aligned the stream before its checks would have brought this to 0 and
        // written a byte.
        EXPECT_EQ(st->bit, 3);
        ASSERT_EQ(KZVT_Flush(st), 0);
        EXPECT_EQ(hex(sink.bytes()), "A0");
    }
}

// The cosine and sine are multiplied by 127, 2047 or 32767 and rounded towards minus infinity. At
// size 16, 45 degrees gives 89.8, hence 89 or 0x59. At 270 degrees the computed cosine is a tiny
// negative number, so rounding down makes it -1, written FF. At size 128 the sine of 180 degrees
// likewise shows as a tiny nonzero double, since pi has no exact binary value.
TEST(Angles, DirectionVectorScaledAndRoundedDown) {
    struct Case {
        double degrees;
        uint8_t point_size;
        const char* bytes;
    } const cases[] = {
        {0, 16, "7F 00"},   {90, 16, "00 7F"},   {45, 16, "59 59"},     {30, 16, "6D 3F"},
        {180, 16, "81 00"}, {270, 16, "FF 81"},  {360, 16, "7F 00"},    {720, 16, "7F 00"},
        {-90, 16, "FF 81"}, {-360, 16, "7F 00"}, {3600000090.0, 16, "00 7F"},
        {0, 24, "7F F0 00"}, {90, 24, "00 07 FF"}, {180, 24, "80 10 00"},
        {0, 32, "7F FF 00 00"}, {90, 32, "00 00 7F FF"}, {180, 32, "80 01 00 00"},
        // Unscaled at the floating sizes: (1, 0) and (cos, sin) of 90 degrees.
        {0, 64, "3F 80 00 00 00 00 00 00"},
        {0, 128, "3F F0 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {180, 128, "BF F0 00 00 00 00 00 00 3C A1 A6 26 33 14 5C 07"},
    };
    for (const auto& c : cases) {
        // The braces widen the size to int; streamed as uint8_t it would print as a character.
        SCOPED_TRACE(testing::Message() << c.degrees << " at " << int{c.point_size});
        EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Angle(st, c.degrees); }, 0, 0, c.point_size), c.bytes);
    }
}

TEST(Angles, EveryAngleEndsAndNonFiniteOnesAreWrittenAsZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (uint8_t ps : {16, 24, 32, 64, 128}) {
        // The bytes of angle 0 at this size are the reference for the three non-finite angles.
        const std::string zero = encoded([](KZVF_State* st) { return KZVT_Angle(st, 0.0); }, 0, 0, ps);
        for (double a : {inf, -inf, nan}) {
            SCOPED_TRACE(testing::Message() << a << " at " << int{ps});
            EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Angle(st, a); }, 0, 0, ps), zero);
        }
        // Far beyond where subtracting 360 could change the value.
        for (double a : {1e300, -1e300, std::numeric_limits<double>::max(), -1e17 - 90}) {
            SCOPED_TRACE(testing::Message() << a << " at " << int{ps});
            // fmod computes the remainder exactly even at 1e300, where neighbouring doubles lie
            // much further apart than 360 and a loop of subtractions would never end. The result
            // keeps the sign of the angle, so a negative one is moved up by a turn: -90 becomes
            // 270.
            double r = std::fmod(a, 360.0);
            if (r < 0) r += 360.0;
            EXPECT_EQ(encoded([&](KZVF_State* st) { return KZVT_Angle(st, a); }, 0, 0, ps),
                      encoded([&](KZVF_State* st) { return KZVT_Angle(st, r); }, 0, 0, ps));
        }
    }
}

TEST(Angles, PointSizeTheStateNeverHoldsFailsSilently) {
    for (uint8_t ps : {0, 8, 48, 255}) {
        ByteSink sink(ps);
        EXPECT_EQ(KZVT_Angle(sink.state(), 45.0), -1);
        // Only the return value tells of this failure; no report may be left behind.
        EXPECT_TRUE(sink.clear());
        EXPECT_EQ(hex(sink.bytes()), "");
    }
}

// A stream on /dev/full: the stream layer buffers, so the failure shows when
// its buffer drains. Each encoder family must then report "I/O error".
TEST(IoFailure, EveryByteWriterReportsIoErrorOnAFullDisk) {
    const std::string big(200000, 'x');
    // The values 300 and -300 take the two-byte form, and 20000 below takes three bytes, so
    // multi-byte writes meet the full device too.
    const uint16_t u[] = {0x1234};
    const uint32_t ids[] = {300};
    const int32_t sids[] = {-300};
    struct Case {
        const char* what;
        Write write;
    } const cases[] = {
        {"bit", [](KZVF_State* st) { return KZVT_Bit(st, 1); }},
        {"byte", [](KZVF_State* st) { return KZVT_Byte(st, 7); }},
        {"uint16s", [&](KZVF_State* st) { return KZVT_Uint16s(st, u, 1); }},
        {"size", [](KZVF_State* st) { return KZVT_Size(st, 20000); }},
        {"identifiers", [&](KZVF_State* st) { return KZVT_Identifiers(st, ids, 1); }},
        {"sidentifiers", [&](KZVF_State* st) { return KZVT_SIdentifiers(st, sids, 1); }},
        {"text", [](KZVF_State* st) { return KZVT_Text(st, "abc", 3); }},
        {"angle", [](KZVF_State* st) { return KZVT_Angle(st, 30.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteSink sink(32, 32, "/dev/full");
        ASSERT_NE(sink.state()->file, nullptr);
        int rc = 0;
        // The bound makes an encoder that never fails end the test with rc 0 instead of hanging
        // it. It has to outlast the stream's buffer even for single bits, where a million calls
        // make 125000 bytes.
        for (int i = 0; i < 1000000 && rc == 0; ++i) rc = c.write(sink.state());
        EXPECT_EQ(rc, -1);
        expectReport(sink.error(), KZV_ERR_SYSTEM, "I/O error");
    }
    // One text longer than the stream's buffer fails in its one write.
    ByteSink sink(32, 32, "/dev/full");
    // Without a loop here, a short or failed bulk write has to be noticed by this very call.
    EXPECT_EQ(KZVT_Text(sink.state(), big.data(), static_cast<uint32_t>(big.size())), -1);
    expectReport(sink.error(), KZV_ERR_SYSTEM, "I/O error");
}

}  // namespace
