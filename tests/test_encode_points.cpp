// Absolute points, the file header and relative points at every size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzvtype.h"

namespace {

using kzvtest::ByteSink;
using kzvtest::Bytes;
using kzvtest::expectReport;

// Checks how absolute and relative points and the file header are written, and which size the
// library picks for a pair. A ByteSink is built with a point size and a relative point size, an
// encoder is called, and the bytes are compared as hex, after flushed() where bits may be pending.
// Two slower references stand beside the tables: the rule functions restate the choice of size,
// and packBits() rebuilds long bit-packed runs. A pair that does not fit fails with -1 and no
// report, whereas excessive counts, bad colours and I/O errors are reported.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string hex(const Bytes& b) {
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        // A space, two digits and the terminator fill these four characters exactly; the first
        // byte is printed without the space.
        char buf[4];
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Relative points of 3 and 6 bits can end inside a byte, which appears among the bytes only after
// this flush. Calling it pads the stream, so the pending count has to be checked first.
std::string flushed(ByteSink& sink) {
    EXPECT_EQ(KZVT_Flush(sink.state()), 0);
    return hex(sink.bytes());
}

// Both coordinates must fit, so the larger demand decides. Sizes 16, 24 and 32 hold integers of 8,
// 12 and 16 bits each; a fraction such as 0.5 therefore goes straight to 64. Size 64 is chosen up
// to a magnitude of 1e37, and infinities, NaN and anything beyond take 128. Negative zero counts
// as the integer 0.
TEST(Points, SmallestPointSize) {
    struct Case {
        double x, y;
        int size;
    } const cases[] = {
        {0, 0, 16},         {127, -128, 16},      {-0.0, 0, 16},       {128, 0, 24},
        {-129, 0, 24},      {2047, -2048, 24},    {2048, 0, 32},       {0, -2049, 32},
        {32767, -32768, 32}, {32768, 0, 64},      {0, -32769, 64},     {0.5, 0, 64},
        {1e37, -1e37, 64},  {1.5e37, 0, 128},     {0, -1.5e37, 128},   {kNaN, 0, 128},
        {0, kNaN, 128},     {kInf, 0, 128},       {0, -kInf, 128},     {1e300, 1e300, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(KZVT_MinPointSize(c.x, c.y), c.size);
    }
}

// At size 24 the two 12-bit halves share the middle byte: -1 is FFF and 5 is 005, giving FF F0 05.
// Size 64 is a pair of floats, so 16777217, which has no exact float, comes out as 16777216. Size
// 128 keeps both doubles in full, including infinity and NaN.
TEST(Points, EachSizeWritesTheExpectedBytes) {
    struct Case {
        uint8_t size;
        double x, y;
        const char* bytes;
    } const cases[] = {
        {16, -1, 5, "FF 05"},
        {16, 127, -128, "7F 80"},
        {24, -1, 5, "FF F0 05"},
        {24, 2047, -2048, "7F F8 00"},
        {24, 0x123, 0x456, "12 34 56"},
        {32, -2048, 2048, "F8 00 08 00"},
        {32, 32767, -32768, "7F FF 80 00"},
        {64, 1.0, -2.5, "3F 80 00 00 C0 20 00 00"},
        {64, 0.1, 0, "3D CC CC CD 00 00 00 00"},
        {64, 16777217, 0, "4B 80 00 00 00 00 00 00"},  // rounded to the nearest float
        {128, 1.0, -2.5, "3F F0 00 00 00 00 00 00 C0 04 00 00 00 00 00 00"},
        {128, kInf, kNaN, "7F F0 00 00 00 00 00 00 7F F8 00 00 00 00 00 00"},
        // A small pair at a larger size is written at that size.
        {32, -1, 5, "FF FF 00 05"},
        {64, -1, 5, "BF 80 00 00 40 A0 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") at " << int{c.size});
        ByteSink sink(c.size);
        // The verifier must write nothing, or the bytes compared below would hold more than one
        // point.
        EXPECT_EQ(KZVT_VerifyPoint(sink.state(), c.x, c.y), 0);
        EXPECT_EQ(KZVT_Point(sink.state(), c.x, c.y), 0);
        EXPECT_EQ(sink.state()->bit, 0);
        EXPECT_EQ(hex(sink.bytes()), c.bytes);
    }
}

// The byte-order flag as a reader of memory sees it: the 16-bit value 1
// stored with its low byte first means a host that stores the least
// significant byte first (flag 0).
TEST(Points, EndianFlagNamesTheHostByteOrder) {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    EXPECT_EQ(KZV_ENDIAN, first == 1 ? 0 : 1);
}

TEST(Points, PendingBitsArePaddedFirst) {
    ByteSink sink(16);
    for (int b : {1, 1, 1}) ASSERT_EQ(KZVT_Bit(sink.state(), b), 0);
    EXPECT_EQ(KZVT_Point(sink.state(), 1, 2), 0);
    EXPECT_EQ(hex(sink.bytes()), "E0 01 02");
}

// A pair that does not fit, or a size the state never holds, fails without a
// report and leaves the stream untouched (the pending bit is still there).
TEST(Points, NoFitFailsSilently) {
    struct Case {
        uint8_t size;
        double x, y;
    } const cases[] = {
        {24, 100, 3000}, {16, 128, 0},  {16, 0.5, 0},  {32, 32768, 0}, {64, 1.5e37, 0},
        {64, kNaN, 0},   {64, 0, kInf}, {0, 0, 0},     {20, 1, 1},     {255, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") at " << int{c.size});
        ByteSink sink(c.size);
        ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
        EXPECT_EQ(KZVT_Point(sink.state(), c.x, c.y), -1);
        EXPECT_TRUE(sink.clear());
        // Points are byte-aligned, so an encoder that aligned before checking the fit would have
        // used up this bit.
        EXPECT_EQ(sink.state()->bit, 1);
        EXPECT_EQ(flushed(sink), "80");
    }
}

TEST(Points, PointArrayIsACountThenThePairs) {
    // The first two pairs fit size 16; 300 in the third is above 127.
    const double pts[] = {1, 2, -1, -2, 300, 0};
    {
        ByteSink sink(16);
        EXPECT_EQ(KZVT_PointArray(sink.state(), pts, 2), 0);
        // Unlike the count of a colour array, this one is stored as it is: two pairs give 02.
        EXPECT_EQ(hex(sink.bytes()), "02 01 02 FF FE");
    }
    {
        // The third pair does not fit: the count and the pairs before it stay.
        ByteSink sink(16);
        EXPECT_EQ(KZVT_PointArray(sink.state(), pts, 3), -1);
        EXPECT_TRUE(sink.clear());
        EXPECT_EQ(hex(sink.bytes()), "03 01 02 FF FE");
    }
    {
        ByteSink sink(16);
        EXPECT_EQ(KZVT_PointArray(sink.state(), nullptr, 2), -1);
        EXPECT_EQ(KZVT_PointArray(sink.state(), pts, 0), -1);
        EXPECT_TRUE(sink.clear());
        // The array holds three pairs, so the count has to be refused before any pair is read.
        // Contrary to the null and empty cases above, this failure is reported.
        EXPECT_EQ(KZVT_PointArray(sink.state(), pts, 4194304), -1);
        expectReport(sink.error(), KZV_ERR_LIMITS, "Size KZV type limit exceeded");
        EXPECT_EQ(hex(sink.bytes()), "");
    }
}

TEST(Header, DefaultOptionsGiveTheTwentyNineBytes) {
    ByteSink sink(32, 32);
    sink.state()->color_size = KZV_COLOR_RGB;
    EXPECT_EQ(KZVT_Header(sink.state(), 4096, 4096, -2048, -2048, 2048, 2048, 100, 100, 0x00FFFFFF), 0);
    // Eight fixed bytes come first, then the point size and relative point size, 20 20 for 32 and
    // 32. Four pairs of 16-bit coordinates follow in argument order, 4096 as 10 00 and -2048 as F8
    // 00, and three colour bytes end it: 8 + 2 + 16 + 3 = 29.
    EXPECT_EQ(hex(sink.bytes()),
              "4B 5A 56 98 E1 00 00 04 20 20 10 00 10 00 F8 00 F8 00 08 00 08 00 00 64 00 64 FF FF FF");
}

TEST(Header, SizesComeFromTheStateAndTheBackgroundIsChecked) {
    {
        ByteSink sink(16, 8);
        sink.state()->color_size = KZV_COLOR_GRAY8;
        EXPECT_EQ(KZVT_Header(sink.state(), 100, 100, -50, -50, 50, 50, 10, 20, 0x80), 0);
        // At size 16 each coordinate shrinks to one byte, such as CE for -50, and the gray
        // background to one, so the header takes 19 bytes.
        EXPECT_EQ(hex(sink.bytes()), "4B 5A 56 98 E1 00 00 04 10 08 64 64 CE CE 32 32 0A 14 80");
    }
    {
        ByteSink sink(32, 32);
        sink.state()->color_size = KZV_COLOR_RGB;
        EXPECT_EQ(KZVT_Header(sink.state(), 4096, 4096, -2048, -2048, 2048, 2048, 100, 100, 0x01000000), -1);
        expectReport(sink.error(), KZV_ERR_LIMITS, "Color KZV type invalid for current color size");
        // The background is the last field and is verified only when its turn comes, so 29 less
        // its three bytes are already out.
        EXPECT_EQ(sink.bytes().size(), 26u) << "the header up to the colour stays written";
    }
    {
        // A point that does not fit the state's size ends the header silently.
        ByteSink sink(16, 16);
        sink.state()->color_size = KZV_COLOR_RGB;
        // The first pair, 4096 by 4096, exceeds 127 and fails right after the two size bytes.
        EXPECT_EQ(KZVT_Header(sink.state(), 4096, 4096, -2048, -2048, 2048, 2048, 100, 100, 0), -1);
        EXPECT_TRUE(sink.clear());
        EXPECT_EQ(hex(sink.bytes()), "4B 5A 56 98 E1 00 00 04 10 10");
    }
}

// Size 3 holds only the eight unit steps, so a step of (0, 0) needs size 6, although both numbers
// are small. Sizes 6 and 8 give each coordinate 3 or 4 bits of two's complement, hence -4 to 3 and
// -8 to 7. From 16 upwards the limits are those of absolute points.
TEST(RelPoints, SmallestRelativePointSize) {
    struct Case {
        double dx, dy;
        int size;
    } const cases[] = {
        {1, 0, 3},      {1, 1, 3},       {-1, -1, 3},     {0, -1, 3},      {-0.0, 1, 3},
        {0, 0, 6},      {-0.0, -0.0, 6}, {2, 0, 6},       {3, -4, 6},      {4, 0, 8},
        {-5, 0, 8},     {7, -8, 8},      {8, 0, 16},      {-9, 0, 16},     {127, -128, 16},
        {128, 0, 24},   {2047, -2048, 24}, {2048, 0, 32}, {32767, -32768, 32}, {32768, 0, 64},
        {0.5, 0, 64},   {1.0, 0.5, 64},  {1e37, 0, 64},   {2e37, 0, 128},  {kNaN, 0, 128},
        {0, kInf, 128}, {-kInf, -kInf, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ")");
        EXPECT_EQ(KZVT_MinRelPointSize(c.dx, c.dy), c.size);
    }
}

// The size rules as they read, tried on every pair of boundary values: a
// guard for faster implementations of the two functions.
bool integralIn(double v, double lo, double hi) { return v - std::floor(v) == 0 && v >= lo && v <= hi; }
bool bothIntegralIn(double x, double y, double lo, double hi) { return integralIn(x, lo, hi) && integralIn(y, lo, hi); }
// Written as comparisons that must all hold, so a NaN in either coordinate gives false and the
// rules below end at 128.
bool bothIn(double x, double y, double lo, double hi) { return x >= lo && x <= hi && y >= lo && y <= hi; }

// The ranges lie inside one another, so the order from small to large makes the first match the
// smallest size.
int pointSizeRule(double x, double y) {
    if (bothIntegralIn(x, y, -128, 127)) return 16;
    if (bothIntegralIn(x, y, -2048, 2047)) return 24;
    if (bothIntegralIn(x, y, -32768, 32767)) return 32;
    return bothIn(x, y, -1e37, 1e37) ? 64 : 128;
}

int relPointSizeRule(double x, double y) {
    // Without the exclusion of (0, 0), a step that has no compass code would be given size 3.
    if (bothIntegralIn(x, y, -1, 1) && !(x == 0 && y == 0)) return 3;
    if (bothIntegralIn(x, y, -4, 3)) return 6;
    if (bothIntegralIn(x, y, -8, 7)) return 8;
    if (bothIntegralIn(x, y, -128, 127)) return 16;
    if (bothIntegralIn(x, y, -2048, 2047)) return 24;
    if (bothIntegralIn(x, y, -32768, 32767)) return 32;
    return bothIn(x, y, -1e37, 1e37) ? 64 : 128;
}

TEST(Points, SizesFollowTheRulesOnEveryBoundary) {
    // Besides fractions and extremes, the list holds values around 2 to the 31st and 32nd power.
    // An implementation that narrows to an integer too early could take 4294967296 for 0, as its
    // low 32 bits are all zero.
    std::vector<double> values{0.0, -0.0, 0.5, -0.5, 1.5, -1.25, 1e-300, -1e-300, 1e37, -1e37, 1.5e37, -1.5e37,
                               1e300, 2147483647.0, -2147483648.0, 2147483648.0, 4294967296.0, 1e10 + 0.5,
                               kInf, -kInf, kNaN};
    for (double b : {1.0, 2.0, 3.0, 4.0, 5.0, 7.0, 8.0, 9.0, 127.0, 128.0, 129.0, 2047.0, 2048.0, 2049.0, 32767.0,
                     32768.0, 32769.0, 65535.0, 65536.0}) {
        values.push_back(b);
        values.push_back(-b);
        // Half a unit inside each boundary lies in range but is not an integer: 126.5 must go to
        // 64, not to 16.
        values.push_back(b - 0.5);
        values.push_back(-b + 0.5);
    }
    for (double x : values) {
        for (double y : values) {
            SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
            // The 97 values make 9409 pairs, so the test stops at the first mismatch instead of
            // printing thousands.
            ASSERT_EQ(KZVT_MinPointSize(x, y), pointSizeRule(x, y));
            ASSERT_EQ(KZVT_MinRelPointSize(x, y), relPointSizeRule(x, y));
        }
    }
}

TEST(RelPoints, CompassCodesCountCounterclockwiseFromPositiveX) {
    // The position in this table is the expected code, so the order of the rows matters.
    const int steps[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (int code = 0; code < 8; ++code) {
        SCOPED_TRACE(code);
        ByteSink sink(32, 3);
        ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
        EXPECT_EQ(KZVT_RelPoint(sink.state(), steps[code][0], steps[code][1]), 0);
        // One pending bit and three bits of code: compass steps are packed, not aligned.
        EXPECT_EQ(sink.state()->bit, 4);
        const Bytes b = [&] {
            EXPECT_EQ(KZVT_Flush(sink.state()), 0);
            return sink.bytes();
        }();
        ASSERT_EQ(b.size(), 1u);
        // The earlier 1 is the top bit and the code takes the next three, so (1, 1) with code 1
        // gives 90.
        EXPECT_EQ(b[0], 0x80 | (code << 4));
    }
}

// At size 6 each coordinate takes three bits: -1 and 2 are 111 and 010, padded to E8. At size 8
// the two halves of a byte are the coordinates, so the same step is F2. From 16 upwards the
// layouts are those of absolute points.
TEST(RelPoints, EachSizeWritesTheExpectedBytes) {
    struct Case {
        uint8_t size;
        double dx, dy;
        const char* bytes;  // after a flush
    } const cases[] = {
        {6, -1, 2, "E8"},
        {6, -4, 3, "8C"},
        {8, -1, 2, "F2"},
        {8, 7, -8, "78"},
        {16, -1, 2, "FF 02"},
        {24, -1, 2, "FF F0 02"},
        {32, -1, 2, "FF FF 00 02"},
        {64, 0.5, -2.5, "3F 00 00 00 C0 20 00 00"},
        {128, 1.0, -2.5, "3F F0 00 00 00 00 00 00 C0 04 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ") at " << int{c.size});
        ByteSink sink(32, c.size);
        EXPECT_EQ(KZVT_VerifyRelPoint(sink.state(), c.dx, c.dy), 0);
        EXPECT_EQ(KZVT_RelPoint(sink.state(), c.dx, c.dy), 0);
        EXPECT_TRUE(sink.clear());
        EXPECT_EQ(flushed(sink), c.bytes);
    }
}

TEST(RelPoints, AlignmentOfTheByteSizes) {
    // At size 8, five pending bits are padded into a byte first.
    ByteSink sink(32, 8);
    for (int b : {1, 0, 1, 0, 1}) ASSERT_EQ(KZVT_Bit(sink.state(), b), 0);
    EXPECT_EQ(KZVT_RelPoint(sink.state(), 1, -1), 0);
    EXPECT_EQ(sink.state()->bit, 0);
    EXPECT_EQ(hex(sink.bytes()), "A8 1F");
    // At size 6 the field straddles the byte: 10101 then 001 111.
    ByteSink six(32, 6);
    for (int b : {1, 0, 1, 0, 1}) ASSERT_EQ(KZVT_Bit(six.state(), b), 0);
    EXPECT_EQ(KZVT_RelPoint(six.state(), 1, -1), 0);
    // Five pending bits and six new ones are eleven: one byte is out and three bits remain.
    EXPECT_EQ(six.state()->bit, 3);
    EXPECT_EQ(flushed(six), "A9 E0");
}

TEST(RelPoints, NoFitFailsSilently) {
    struct Case {
        uint8_t size;
        double dx, dy;
    } const cases[] = {
        {3, 0, 0},   {3, 2, 0},     {6, 4, 0},    {6, 0, -5},      {8, 8, 0},   {16, 0.5, 0},
        {32, 0.5, 0}, {32, 32768, 0}, {64, kNaN, 0}, {64, 2e37, 0}, {0, 0, 0},   {5, 1, 0},
        {200, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ") at " << int{c.size});
        ByteSink sink(32, c.size);
        ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
        EXPECT_EQ(KZVT_RelPoint(sink.state(), c.dx, c.dy), -1);
        const double pair[] = {c.dx, c.dy};
        // The single step above leaves the pending bit alone, but the array writes its count
        // before it looks at the step. That aligns the stream, giving 80, and adds 01.
        EXPECT_EQ(KZVT_RelPointArray(sink.state(), pair, 1), -1);
        EXPECT_TRUE(sink.clear());
        EXPECT_EQ(flushed(sink), "80 01") << "only the array's count";
    }
}

TEST(RelPointArrays, CompassStepsFollowTheCountAsABitString) {
    ByteSink sink(32, 3);
    const double steps[] = {1, 0, 0, 1, -1, -1};
    // The codes 0, 2 and 5 are 000 010 101, nine bits in a row: 0A and one bit that the flush pads
    // to 80.
    EXPECT_EQ(KZVT_RelPointArray(sink.state(), steps, 3), 0);
    EXPECT_EQ(sink.state()->bit, 1) << "the last bit stays pending";
    EXPECT_EQ(flushed(sink), "03 0A 80");
}

// Packs FIELDS of WIDTH bits most significant first, padding the last byte.
Bytes packBits(const std::vector<unsigned>& fields, unsigned width) {
    Bytes out;
    unsigned acc = 0, n = 0;
    for (unsigned f : fields) {
        for (int i = static_cast<int>(width) - 1; i >= 0; --i) {
            acc = (acc << 1) | ((f >> i) & 1u);
            // acc is emptied at every eighth bit, so it never holds more than one byte, whatever
            // the width of the fields.
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = n = 0;
            }
        }
    }
    // Moves the remaining bits to the top of the byte: three bits 101 shift by five and become A0.
    // Fields that end on a boundary add nothing.
    if (n) out.push_back(static_cast<uint8_t>(acc << (8 - n)));
    return out;
}

// Long runs at the bit-packed sizes, against a plain bit-by-bit packing of
// the codes: every phase of the fields against the byte boundaries.
TEST(RelPointArrays, LongBitPackedRunsMatchAPlainBitPacking) {
    // Indexed by dx + 1 and dy + 1, so the step (1, 0) finds 0 in the last row. The middle entry
    // is -1 because standing still has no code; the directions used below never reach it.
    const int compass[3][3] = {{5, 4, 3}, {6, -1, 2}, {7, 0, 1}};
    for (uint8_t size : {3, 6}) {
        for (uint32_t n : {1u, 7u, 8u, 17u, 18u, 19u, 40u, 1000u}) {
            SCOPED_TRACE(testing::Message() << n << " steps at " << int{size});
            std::vector<double> pts;
            std::vector<unsigned> fields;
            for (uint32_t i = 0; i < n; ++i) {
                int dx, dy;
                if (size == 3) {
                    const int k = static_cast<int>((i * 5 + i / 3) % 8);
                    const int dirs[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
                    dx = dirs[k][0];
                    dy = dirs[k][1];
                    fields.push_back(static_cast<unsigned>(compass[dx + 1][dy + 1]));
                } else {
                    // Multiplying by 3 and by 5 runs through all eight remainders, so both
                    // coordinates cover -4 to 3 and stay within size 6. For i = 1 the step is (-1,
                    // -2).
                    dx = static_cast<int>(i * 3 % 8) - 4;
                    dy = 3 - static_cast<int>(i * 5 % 8);
                    // The masks keep the low three bits of the two's complement: -1 and -2 become
                    // 111 and 110, the field 0x3E.
                    fields.push_back(((static_cast<unsigned>(dx) & 7u) << 3) | (static_cast<unsigned>(dy) & 7u));
                }
                pts.push_back(dx);
                pts.push_back(dy);
            }
            ByteSink sink(32, size);
            ASSERT_EQ(KZVT_Bit(sink.state(), 1), 0);
            EXPECT_EQ(KZVT_RelPointArray(sink.state(), pts.data(), n), 0);
            // The count realigns the stream, so only the steps decide what is pending: 7 steps at
            // size 3 are 21 bits and leave 5.
            EXPECT_EQ(sink.state()->bit, static_cast<int>(n * size % 8));
            ASSERT_EQ(KZVT_Flush(sink.state()), 0);
            // The bit placed before the array, padded by the aligned count.
            Bytes expected{0x80};
            const Bytes count = [&] {
                ByteSink c;
                // A separate sink encodes the count, as 1000 needs two bytes, 83 E8, while the
                // shorter runs need one.
                EXPECT_EQ(KZVT_Size(c.state(), n), 0);
                return c.bytes();
            }();
            expected.insert(expected.end(), count.begin(), count.end());
            const Bytes body = packBits(fields, size);
            expected.insert(expected.end(), body.begin(), body.end());
            EXPECT_EQ(hex(sink.bytes()), hex(expected));
        }
    }
}

TEST(RelPointArrays, AStepThatDoesNotFitEndsTheArrayAfterTheStepsBeforeIt) {
    for (uint8_t size : {3, 6, 16}) {
        SCOPED_TRACE(int{size});
        std::vector<double> pts;
        std::vector<unsigned> fields;
        for (int i = 0; i < 25; ++i) {
            pts.push_back(1);
            pts.push_back(0);
            // The step (1, 0) in each layout: compass code 0, then 001 000, then the bytes 01 00.
            fields.push_back(size == 3 ? 0u : size == 6 ? 0x08u : 0x0100u);
        }
        pts.push_back(1000);  // fits no small size
        pts.push_back(0);
        pts.push_back(1);
        pts.push_back(0);
        ByteSink sink(32, size);
        EXPECT_EQ(KZVT_RelPointArray(sink.state(), pts.data(), 27), -1);
        EXPECT_TRUE(sink.clear());
        ASSERT_EQ(KZVT_Flush(sink.state()), 0);
        // The count is written before the steps are tried, so it says 27 although only the 25 good
        // steps follow. The valid step after the bad one must not appear.
        Bytes expected{27};
        const Bytes body = packBits(fields, size);
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(hex(sink.bytes()), hex(expected));
    }
}

TEST(RelPointArrays, NullEmptyAndTooLong) {
    ByteSink sink(32, 3);
    const double pair[] = {1, 0};
    EXPECT_EQ(KZVT_RelPointArray(sink.state(), nullptr, 1), -1);
    EXPECT_EQ(KZVT_RelPointArray(sink.state(), pair, 0), -1);
    EXPECT_TRUE(sink.clear());
    // The array holds one step, so the count must be refused before the steps are read.
    EXPECT_EQ(KZVT_RelPointArray(sink.state(), pair, 4194304), -1);
    expectReport(sink.error(), KZV_ERR_LIMITS, "Size KZV type limit exceeded");
    EXPECT_EQ(hex(sink.bytes()), "");
}

TEST(IoFailure, PointsReportIoErrorOnAFullDisk) {
    struct Case {
        uint8_t size, rel_size;
        bool relative;
    } const cases[] = {{16, 3, false}, {24, 3, false}, {64, 3, false}, {128, 3, false},
                       {32, 3, true},  {32, 6, true},  {32, 8, true},  {32, 128, true}};
    std::vector<double> steps;
    for (int i = 0; i < 1000; ++i) {
        // The step (1, -1) is a compass direction and fits every size in the table, so only the
        // device can make a call fail.
        steps.push_back(1);
        steps.push_back(-1);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.size} << "/" << int{c.rel_size});
        ByteSink sink(c.size, c.rel_size, "/dev/full");
        int rc = 0;
        // The bound ends the loop if no error ever comes. Relative steps go out a thousand to a
        // call, so the packed sizes fill the stream's buffer in far fewer calls than single
        // points.
        for (int i = 0; i < 1000000 && rc == 0; ++i)
            rc = c.relative ? KZVT_RelPointArray(sink.state(), steps.data(), 1000) : KZVT_Point(sink.state(), 1, -1);
        EXPECT_EQ(rc, -1);
        expectReport(sink.error(), KZV_ERR_SYSTEM, "I/O error");
    }
}

}  // namespace
