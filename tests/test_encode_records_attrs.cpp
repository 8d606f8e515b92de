// Attribute and size records: their bytes, the values they leave in the
// state, and the records they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "encode_sink.h"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "test_encode_records.h"

namespace kzvtest {
namespace {

// Calls the record writers on states bound to in-memory sinks, then compares the bytes produced,
// the state fields left behind and the error reported. Tables of cases go to the shared runners;
// checks on state and on order of calls are written out by hand, since there one record depends on
// what an earlier one stored. The thread through them is the pair of colour size and palette: a
// colour is read by the size in force when its record is written, so that size has to be set
// first. Refused records must change nothing, whereas records broken off by the stream keep their
// new values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows without a colour size at the end run at RGB, so a colour takes three bytes. Sizes grow with
// their value: the mark size 300 is 0x12C and goes out as 0x81 0x2C, that is 0x8000 + 0x12C. A
// direction goes out as a point, so 90 degrees becomes 0x00 0x7F at point size 16.
TEST(AttributeRecords, Bytes) {
    // The arrays are static so that the lambdas below can use them without a capture. A palette's
    // count byte holds the length less one: two colours give 0x01, three give 0x02.
    static const KZV_Color two_rgb[] = {0xFF0000, 0x0000FF};
    static const KZV_Color select[] = {1, 1, 0};
    // The bits 1 and 0 share one byte: 10 filled up with zeros is 0x80.
    static const KZV_Color bits[] = {1, 0};
    // The two numbers after a row's name are the point size and the relative point size. The
    // stretched texture needs 32 for its corner, as 1000 is 0x03E8 and takes two bytes, while its
    // extent of 30 by 20 still fits the one-byte coordinates of relative size 16.
    runCases(
        {
            {"blend mode", 16, 16, [](KZVF_State* st) { return KZVF_SetBlendMode(st, 7); }, B({0x5E, 0x07})},
            {"line colour", 16, 16, [](KZVF_State* st) { return KZVF_SetLineColor(st, 0x123456); },
             B({0x5F, 0x12, 0x34, 0x56})},
            {"line colour as an index", 16, 16, [](KZVF_State* st) { return KZVF_SetLineColor(st, 1); },
             B({0x5F, 0x01}), KZV_COLOR_INDEX8},
            {"dashes", 16, 16, [](KZVF_State* st) { return KZVF_SetLineDashes(st, 0xF0F0); },
             B({0x60, 0xF0, 0xF0})},
            {"line style", 16, 16, [](KZVF_State* st) { return KZVF_SetLineStyle(st, 1, 2, 3, 200); },
             B({0x61, 0x01, 0x02, 0x03, 0xC8})},
            {"mark colour in grey", 16, 16, [](KZVF_State* st) { return KZVF_SetMarkColor(st, 0x7F); },
             B({0x62, 0x7F}), KZV_COLOR_GRAY8},
            {"mark style", 16, 16, [](KZVF_State* st) { return KZVF_SetMarkStyle(st, 8, 300); },
             B({0x63, 0x08, 0x81, 0x2C})},
            {"fill colour with alpha", 16, 16, [](KZVF_State* st) { return KZVF_SetFillColor(st, 0x11223344); },
             B({0x64, 0x11, 0x22, 0x33, 0x44}), KZV_COLOR_RGBA},
            {"gradient", 16, 16,
             [](KZVF_State* st) { return KZVF_SetGradientFill(st, 1, 2, 0xAABBCC, 3, 4, 0x112233); },
             B({0x65, 0x01, 0x02, 0xAA, 0xBB, 0xCC, 0x03, 0x04, 0x11, 0x22, 0x33})},
            // 12-bit grey colours are packed; the second point aligns.
            {"gradient in 12-bit grey", 16, 16,
             [](KZVF_State* st) { return KZVF_SetGradientFill(st, 1, 2, 0xABC, 3, 4, 0xDEF); },
             B({0x65, 0x01, 0x02, 0xAB, 0xC0, 0x03, 0x04, 0xDE, 0xF0}), KZV_COLOR_GRAY12},
            {"texture", 16, 16, [](KZVF_State* st) { return KZVF_SetTextureFill(st, 5, 6, 9); },
             B({0x66, 0x05, 0x06, 0x09})},
            {"stretched texture", 32, 16,
             [](KZVF_State* st) { return KZVF_SetStretchedTextureFill(st, 1000, 1000, 30, 20, 9); },
             B({0x67, 0x03, 0xE8, 0x03, 0xE8, 0x1E, 0x14, 0x09})},
            {"image stretch mode", 16, 16, [](KZVF_State* st) { return KZVF_SetImageStretchMode(st, 1); },
             B({0x68, 0x01})},
            {"text colour in 16-bit grey", 16, 16, [](KZVF_State* st) { return KZVF_SetTextColor(st, 0xBEEF); },
             B({0x69, 0xBE, 0xEF}), KZV_COLOR_GRAY16},
            // One packed bit, completed by the next code byte.
            {"text colour as a one-bit index", 16, 16, [](KZVF_State* st) { return KZVF_SetTextColor(st, 1); },
             B({0x69, 0x80}), KZV_COLOR_INDEX1},
            {"font", 16, 16, [](KZVF_State* st) { return KZVF_SetFont(st, 3, 3, 12); },
             B({0x6A, 0x03, 0x03, 0x0C})},
            {"alignment", 16, 16, [](KZVF_State* st) { return KZVF_SetTextAlignment(st, 11, 90); },
             B({0x6B, 0x0B, 0x00, 0x7F})},
            {"palette in RGB", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 2, two_rgb); },
             B({0x6C, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF})},
            {"palette of indices", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 3, select); },
             B({0x6C, 0x02, 0x01, 0x01, 0x00}), KZV_COLOR_INDEX8},
            {"palette of one-bit indices", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 2, bits); },
             B({0x6C, 0x01, 0x80}), KZV_COLOR_INDEX1},
        },
        false);
}

// Point sizes and relative point sizes have no operand: the size is part of the code itself. The
// colour size has one code, 0x5D, followed by the mode.
TEST(SizeRecords, Bytes) {
    std::vector<Case> cases;
    // The order is part of the expectation, because the index is added to the first code: 64
    // stands at index 3 and must give 0x53.
    const int point_sizes[] = {16, 24, 32, 64, 128};
    for (int i = 0; i < 5; ++i) {
        // A copy for the lambda to capture by value. The cases run after the loop has ended, when
        // a reference to a loop variable would dangle.
        const int size = point_sizes[i];
        cases.push_back({"point size", 16, 16, [size](KZVF_State* st) { return KZVF_SetPointSize(st, size); },
                         B({0x50 + i})});
    }
    // These codes follow straight on from the five above: 3 gives 0x55, 24 at index 4 gives 0x59
    // and 128 gives 0x5C, just below the colour size code.
    const int rel_sizes[] = {3, 6, 8, 16, 24, 32, 64, 128};
    for (int i = 0; i < 8; ++i) {
        const int size = rel_sizes[i];
        cases.push_back({"relative point size", 16, 16,
                         [size](KZVF_State* st) { return KZVF_SetRelPointSize(st, size); }, B({0x55 + i})});
    }
    // The lambda takes its own copy of mode, which has moved on to 8 by the time the cases run.
    for (int mode = 0; mode < 8; ++mode)
        cases.push_back({"colour size", 16, 16,
                         [mode](KZVF_State* st) { return KZVF_SetColorSize(st, static_cast<uint8_t>(mode)); },
                         B({0x5D, mode})});
    // The code completes three pending bits 101 first.
    cases.push_back({"point size after pending bits", 16, 16,
                     [](KZVF_State* st) {
                         // 101 filled up with five zeros is 1010 0000, the 0xA0 expected before
                         // the code 0x50.
                         KZVT_Bit(st, 1);
                         KZVT_Bit(st, 0);
                         KZVT_Bit(st, 1);
                         return KZVF_SetPointSize(st, 16);
                     },
                     B({0xA0, 0x50})});
    runCases(cases, false);
}

// A held colour carries the size it was written with. The line colour is therefore set first, at
// RGB, and the change to 8-bit grey comes after it: if that change converted or relabelled held
// colours, the last three checks would show it.
TEST(SizeRecords, StoreTheSizeAndLeaveHeldColoursAlone) {
    ByteSink sink(16, 16);
    KZVF_State* st = sink.state();
    ASSERT_EQ(KZVF_SetLineColor(st, 0x102030), 0);
    ASSERT_EQ(KZVF_SetPointSize(st, 64), 0);
    ASSERT_EQ(KZVF_SetRelPointSize(st, 3), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_GRAY8), 0);
    EXPECT_EQ(st->point_size, 64);
    EXPECT_EQ(st->rel_point_size, 3);
    EXPECT_EQ(st->color_size, KZV_COLOR_GRAY8);
    // 0x102030 would not fit 8-bit grey, so value and size have to stay together for the colour to
    // keep its meaning.
    EXPECT_EQ(st->line.color, 0x102030u);
    EXPECT_EQ(st->line.color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->palette.color_size, KZV_COLOR_RGB);
}

// Every accepted size is the one in force afterwards, whatever was before.
TEST(SizeRecords, EveryAcceptedSizeIsTheOneInForce) {
    ByteSink sink(128, 128);
    KZVF_State* st = sink.state();
    // Set in the field and not by a record, so the loop over the colour sizes starts from a known
    // size other than the first one it selects.
    st->color_size = KZV_COLOR_RGBA;
    // The closing 24 comes after the largest size, so going back down is covered as well as going
    // up. The list of relative sizes ends with a 3 for the same reason.
    for (int size : {16, 24, 32, 64, 128, 24}) {
        ASSERT_EQ(KZVF_SetPointSize(st, size), 0);
        EXPECT_EQ(st->point_size, size);
    }
    for (int size : {3, 6, 8, 16, 24, 32, 64, 128, 3}) {
        ASSERT_EQ(KZVF_SetRelPointSize(st, size), 0);
        EXPECT_EQ(st->rel_point_size, size);
    }
    // Mode 7 is the last one accepted; the refusals below cover 8.
    for (uint8_t mode = 0; mode < 8; ++mode) {
        ASSERT_EQ(KZVF_SetColorSize(st, mode), 0);
        EXPECT_EQ(st->color_size, mode);
    }
    EXPECT_TRUE(sink.clear());
}

// Neighbouring arguments get different values wherever a mix-up could go unnoticed, and several
// sit at the top of their range, where the next value up is refused.
TEST(AttributeRecords, PlainRecordsStoreTheirValues) {
    ByteSink sink(16, 16);
    KZVF_State* st = sink.state();
    ASSERT_EQ(KZVF_SetBlendMode(st, 7), 0);
    ASSERT_EQ(KZVF_SetLineDashes(st, 0xF0F0), 0);
    // Joint, begin, end and weight all differ, so two swapped fields would fail. Joint 3 and begin
    // 5 are the highest accepted, since 4 and 6 are refused.
    ASSERT_EQ(KZVF_SetLineStyle(st, 3, 5, 4, 200), 0);
    // 0x3FFFFF is the largest size a record can carry; 0x400000 is refused by the type limit.
    ASSERT_EQ(KZVF_SetMarkStyle(st, 8, 0x3FFFFF), 0);
    ASSERT_EQ(KZVF_SetImageStretchMode(st, 1), 0);
    ASSERT_EQ(KZVF_SetFont(st, 3, 2, 12), 0);
    ASSERT_EQ(KZVF_SetTextAlignment(st, 11, -45.5), 0);
    EXPECT_EQ(st->blend_mode, 7);
    EXPECT_EQ(st->line.dashes, 0xF0F0);
    EXPECT_EQ(st->line.joint, 3);
    EXPECT_EQ(st->line.begin, 5);
    EXPECT_EQ(st->line.end, 4);
    EXPECT_EQ(st->line.weight, 200);
    EXPECT_EQ(st->mark.type, 8);
    EXPECT_EQ(st->mark.size, 0x3FFFFFu);
    EXPECT_EQ(st->image_stretch_mode, 1);
    EXPECT_EQ(st->text.font_typeface, 3);
    EXPECT_EQ(st->text.font_style, 2);
    EXPECT_EQ(st->text.font_size, 12u);
    EXPECT_EQ(st->text.alignment, 11);
    EXPECT_EQ(st->text.direction, -45.5);  // as passed, not reduced
}

// In an index size the state holds the palette entry and the palette's
// colour size, the colour a reader will draw with.
TEST(AttributeRecords, SolidColoursHoldTheColourTheReaderUses) {
    ByteSink sink(16, 16);
    KZVF_State* st = sink.state();
    // Three distinct entries, so each expected colour below points to exactly one index.
    const KZV_Color ga[] = {0x11112222, 0x33334444, 0x55556666};
    // The colour size has to come before the palette, which takes over the size in force.
    // Reversed, the palette would be labelled RGB and the values would be checked as RGB colours.
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_GA), 0);
    ASSERT_EQ(KZVF_SetPalette(st, 3, ga), 0);
    // Puts the fill into gradient mode first, so that FILL_COLOR further down can come only from
    // the solid fill record. At this size the 1 and 2 are plain colour values, not indices.
    ASSERT_EQ(KZVF_SetGradientFill(st, 0, 0, 1, 1, 1, 2), 0);
    // From here on the colour arguments are palette indices. The palette itself keeps its entries
    // and their GA size.
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX8), 0);

    // Index 2 is looked up when the record is written: the state receives 0x55556666, not 2.
    ASSERT_EQ(KZVF_SetLineColor(st, 2), 0);
    ASSERT_EQ(KZVF_SetMarkColor(st, 1), 0);
    ASSERT_EQ(KZVF_SetFillColor(st, 0), 0);
    ASSERT_EQ(KZVF_SetTextColor(st, 2), 0);
    EXPECT_EQ(st->line.color, 0x55556666u);
    EXPECT_EQ(st->mark.color, 0x33334444u);
    EXPECT_EQ(st->fill.color, 0x11112222u);
    EXPECT_EQ(st->text.color, 0x55556666u);
    // The size stored beside each colour is the palette's and not INDEX8. With INDEX8 a later
    // reader of the state would take 0x55556666 for an index.
    for (uint8_t size : {st->line.color_size, st->mark.color_size, st->fill.color_size, st->text.color_size})
        EXPECT_EQ(size, KZV_COLOR_GA);
    EXPECT_EQ(st->fill.mode, FILL_COLOR);

    // At a plain size the value itself, with that size.
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_GRAY12), 0);
    // 0xABC uses all 12 bits, and no palette lookup takes place.
    ASSERT_EQ(KZVF_SetTextColor(st, 0xABC), 0);
    EXPECT_EQ(st->text.color, 0xABCu);
    EXPECT_EQ(st->text.color_size, KZV_COLOR_GRAY12);
    // The line colour was resolved earlier, so neither the new colour size nor the new text colour
    // touches it.
    EXPECT_EQ(st->line.color, 0x55556666u);

    // The default palette: white, black. Index 1 is black at RGB.
    ByteSink plain(16, 16);
    plain.state()->color_size = KZV_COLOR_INDEX8;
    // A marker value: the 0 expected below must then have been stored by the record and cannot be
    // left over from the defaults.
    plain.state()->line.color = 0x777777;
    ASSERT_EQ(KZVF_SetLineColor(plain.state(), 1), 0);
    EXPECT_EQ(plain.state()->line.color, 0u);
    EXPECT_EQ(plain.state()->line.color_size, KZV_COLOR_RGB);
}

// Unlike a solid colour, a gradient colour is not looked up. The state keeps the index together
// with gradient_color_size, and code that draws from the state has to resolve it against the
// palette itself.
TEST(AttributeRecords, GradientKeepsIndicesAsWritten) {
    ByteSink sink(16, 16);
    KZVF_State* st = sink.state();
    st->color_size = KZV_COLOR_INDEX1;
    // The two colours differ, and so do all four coordinates, which makes exchanged end points or
    // axes visible.
    ASSERT_EQ(KZVF_SetGradientFill(st, -1, 2, 1, 3, -4, 0), 0);
    EXPECT_EQ(st->fill.mode, FILL_GRADIENT);
    EXPECT_EQ(st->fill.gradient_color_size, KZV_COLOR_INDEX1);
    EXPECT_EQ(st->fill.gradient_c0, 1u);
    EXPECT_EQ(st->fill.gradient_c1, 0u);
    EXPECT_EQ(st->fill.gradient_p0_x, -1.0);
    EXPECT_EQ(st->fill.gradient_p0_y, 2.0);
    EXPECT_EQ(st->fill.gradient_p1_x, 3.0);
    EXPECT_EQ(st->fill.gradient_p1_y, -4.0);
    // The one-bit colours: each followed by a point that aligns first.
    EXPECT_EQ(hex(flushedBytes(sink)), hex(B({0x65, 0xFF, 0x02, 0x80, 0x03, 0xFC, 0x00})));
}

// The stretched record is given a corner and an extent, but the state holds two corners. The
// upper-right one is the sum: 1000 + 30 = 1030 and 1000 + 20 = 1020.
TEST(AttributeRecords, TexturesKeepBothCornersInFileCoordinates) {
    // Point size 32 is needed for the corner at 1000; at 16 a coordinate stops at 127.
    ByteSink sink(32, 16);
    KZVF_State* st = sink.state();
    ASSERT_EQ(KZVF_SetStretchedTextureFill(st, 1000, 1000, 30, 20, 4), 0);
    EXPECT_EQ(st->fill.mode, FILL_STRETCHED_TEXTURE);
    EXPECT_EQ(st->fill.texture_ll_x, 1000.0);
    EXPECT_EQ(st->fill.texture_ll_y, 1000.0);
    EXPECT_EQ(st->fill.texture_ur_x, 1030.0);
    EXPECT_EQ(st->fill.texture_ur_y, 1020.0);
    EXPECT_EQ(st->fill.texture_id, 4u);
    // The tiled texture keeps the stretched one's upper-right corner.
    ASSERT_EQ(KZVF_SetTextureFill(st, -5, 6, 7), 0);
    EXPECT_EQ(st->fill.mode, FILL_TEXTURE);
    EXPECT_EQ(st->fill.texture_ll_x, -5.0);
    EXPECT_EQ(st->fill.texture_ll_y, 6.0);
    // A plain texture has no extent to store, so these two fields mean something only while the
    // mode is FILL_STRETCHED_TEXTURE.
    EXPECT_EQ(st->fill.texture_ur_x, 1030.0);
    EXPECT_EQ(st->fill.texture_ur_y, 1020.0);
    EXPECT_EQ(st->fill.texture_id, 7u);
    // Selecting another fill keeps the texture's values.
    ASSERT_EQ(KZVF_SetFillColor(st, 0), 0);
    EXPECT_EQ(st->fill.mode, FILL_COLOR);
    EXPECT_EQ(st->fill.texture_id, 7u);
}

// Each block starts with a fresh sink, because a palette record depends on the palette left by the
// one before it.
TEST(AttributeRecords, PaletteRules) {
    // A copy at a plain size, with that size.
    {
        ByteSink sink(16, 16);
        KZVF_State* st = sink.state();
        const KZV_Color two[] = {0xFF0000, 0x0000FF};
        ASSERT_EQ(KZVF_SetPalette(st, 2, two), 0);
        EXPECT_EQ(st->palette.length, 2);
        EXPECT_EQ(st->palette.color_size, KZV_COLOR_RGB);
        EXPECT_EQ(st->palette.colors[0], 0xFF0000u);
        EXPECT_EQ(st->palette.colors[1], 0x0000FFu);
        std::vector<KZV_Color> full(256);
        // Entry i repeats i in three bytes, so entry 255 is 0xFFFFFF and the check on the last
        // entry also proves that the copy runs to the end.
        for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<KZV_Color>(i * 0x010101);
        // Written to the field directly. A colour size record would add two bytes to the stream
        // and move the offsets checked below.
        st->color_size = KZV_COLOR_RGBA;
        ASSERT_EQ(KZVF_SetPalette(st, 256, full.data()), 0);
        EXPECT_EQ(st->palette.length, 256);
        EXPECT_EQ(st->palette.color_size, KZV_COLOR_RGBA);
        EXPECT_EQ(st->palette.colors[255], 0xFFFFFFu);
        const Bytes out = flushedBytes(sink);
        // The first record takes 8 bytes: code, count and two colours of three bytes. The second
        // takes code, count and 256 colours of four bytes, which makes 1034 in all. This is an
        // ASSERT because the next lines index into the bytes.
        ASSERT_EQ(out.size(), 8u + 2u + 256u * 4u);
        EXPECT_EQ(out[8], 0x6C);
        // The count byte is the length less one, which is how 256 fits into a byte.
        EXPECT_EQ(out[9], 0xFF);
    }
    // At an index size the entries select, and may reorder, the palette in
    // force; its colour size stays.
    {
        ByteSink sink(16, 16);
        KZVF_State* st = sink.state();
        st->color_size = KZV_COLOR_INDEX8;
        // The default palette is white, black, so selecting 1, 1, 0 gives black, black, white.
        const KZV_Color select[] = {1, 1, 0};
        ASSERT_EQ(KZVF_SetPalette(st, 3, select), 0);
        EXPECT_EQ(st->palette.length, 3);
        EXPECT_EQ(st->palette.color_size, KZV_COLOR_RGB);
        EXPECT_EQ(st->palette.colors[0], 0u);
        EXPECT_EQ(st->palette.colors[1], 0u);
        EXPECT_EQ(st->palette.colors[2], 0x00FFFFFFu);
        // Each new entry reads an old one that may already have been replaced. Copied in place,
        // entry 0 would become white and entry 1 would then pick up that white instead of the old
        // black. The writer has to read from the palette as it was.
        const KZV_Color rotate[] = {2, 0, 1};
        // Entries 0 and 1 are both black at this point. Changing one makes all three distinct, so
        // every move of the rotation can be seen.
        st->palette.colors[1] = 0x123456;
        ASSERT_EQ(KZVF_SetPalette(st, 3, rotate), 0);
        EXPECT_EQ(st->palette.colors[0], 0x00FFFFFFu);
        EXPECT_EQ(st->palette.colors[1], 0u);
        EXPECT_EQ(st->palette.colors[2], 0x123456u);
    }
    // A shorter palette may select entries beyond its own length: the
    // indices refer to the palette in force before the record.
    {
        ByteSink sink(16, 16);
        KZVF_State* st = sink.state();
        const KZV_Color three[] = {0x111111, 0x222222, 0x333333};
        ASSERT_EQ(KZVF_SetPalette(st, 3, three), 0);
        ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX8), 0);
        // Index 2 is valid against the old length 3 but not against the new length 1. The check
        // therefore has to be made before the length is replaced.
        const KZV_Color last[] = {2};
        ASSERT_EQ(KZVF_SetPalette(st, 1, last), 0);
        EXPECT_TRUE(sink.clear());
        EXPECT_EQ(st->palette.length, 1);
        EXPECT_EQ(st->palette.colors[0], 0x333333u);
        // The last record carries the index 2 itself; the colour 0x333333 is resolved in the state
        // and not in the stream.
        EXPECT_EQ(hex(flushedBytes(sink)), hex(B({0x6C, 0x02, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33,
                                                  0x5D, 0x01, 0x6C, 0x00, 0x02})));
    }
    // Nothing rolled back: a record the stream cuts short leaves the new
    // palette in force.
    {
        // Two bytes are accepted, the code and the count, so the write fails at the first index.
        FailingSink sink(2);
        KZVF_State* st = sink.state();
        st->color_size = KZV_COLOR_INDEX8;
        const KZV_Color swap[] = {1, 0};
        EXPECT_EQ(KZVF_SetPalette(st, 2, swap), -1);
        expectIoError(sink.error());
        EXPECT_EQ(st->palette.colors[0], 0u);
        EXPECT_EQ(st->palette.colors[1], 0x00FFFFFFu);
    }
}

// Every row must fail. Rows with KZV_ERR_NONE and null pointers expect a failure without any
// report, which is what a point that does not fit its size gives; the other rows name the error,
// its message and where it is reported from.
TEST(AttributeRecords, Refusals) {
    // The bad colour, one above 0xFFFFFF, comes last, so a scan that stops early would let it
    // pass.
    static const KZV_Color three_ok_one_bad[] = {0, 1, 2, 0x01000000};
    // One array for two limits: 2 is beyond the default palette of two entries, and it is also
    // more than one bit can hold.
    static const KZV_Color index_two[] = {0, 2};
    static const KZV_Color one[] = {0};
    // All 257 colours are valid by themselves, so the count is the only reason to refuse them.
    static const std::vector<KZV_Color> too_many(257, 0);
    // Where several arguments are bad, the message fixes the order of the checks: joint, then
    // begin, then end; typeface before style and size. NaN is neither above nor below 0, so an
    // extent must be tested for being above 0. The sizes 272 and 259 are 16 + 256 and 3 + 256: cut
    // down to eight bits before the check, they would look valid.
    std::vector<Refusal> cases = {
        {"blend mode 8", 16, 16, [](KZVF_State* st) { return KZVF_SetBlendMode(st, 8); }, KZV_ERR_PARAM,
         "Invalid blend mode", kFn},
        {"joint first", 16, 16, [](KZVF_State* st) { return KZVF_SetLineStyle(st, 4, 6, 6, 1); }, KZV_ERR_PARAM,
         "Invalid line joint style", kFn},
        {"begin before end", 16, 16, [](KZVF_State* st) { return KZVF_SetLineStyle(st, 3, 6, 6, 1); },
         KZV_ERR_PARAM, "Invalid line begin decoration style", kFn},
        {"end", 16, 16, [](KZVF_State* st) { return KZVF_SetLineStyle(st, 0, 5, 255, 1); }, KZV_ERR_PARAM,
         "Invalid line end decoration style", kFn},
        {"mark style 9", 16, 16, [](KZVF_State* st) { return KZVF_SetMarkStyle(st, 9, 1); }, KZV_ERR_PARAM,
         "Invalid mark style", kFn},
        {"mark size above the limit", 16, 16, [](KZVF_State* st) { return KZVF_SetMarkStyle(st, 1, 0x400000); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"stretch mode 2", 16, 16, [](KZVF_State* st) { return KZVF_SetImageStretchMode(st, 2); }, KZV_ERR_PARAM,
         "Invalid image stretch mode", kFn},
        {"typeface first", 16, 16, [](KZVF_State* st) { return KZVF_SetFont(st, 4, 4, 0x400000); }, KZV_ERR_PARAM,
         "Invalid font typeface", kFn},
        {"font style", 16, 16, [](KZVF_State* st) { return KZVF_SetFont(st, 3, 4, 1); }, KZV_ERR_PARAM,
         "Invalid font style", kFn},
        {"font size above the limit", 16, 16, [](KZVF_State* st) { return KZVF_SetFont(st, 3, 3, 0x400000); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"alignment 12", 16, 16, [](KZVF_State* st) { return KZVF_SetTextAlignment(st, 12, 0); }, KZV_ERR_PARAM,
         "Invalid text alignment reference point", kFn},
        {"alignment on a state with no point size", 0, 16,
         [](KZVF_State* st) { return KZVF_SetTextAlignment(st, 1, 0); }, KZV_ERR_NONE, nullptr, nullptr},
        // Stretched textures: the extent above 0, whatever the corner.
        {"stretched texture of zero width", 32, 16,
         [](KZVF_State* st) { return KZVF_SetStretchedTextureFill(st, 1000, 1000, 0, 20, 1); }, KZV_ERR_PARAM,
         "Invalid bounding box dimensions", kFn},
        {"stretched texture of negative height", 32, 16,
         [](KZVF_State* st) { return KZVF_SetStretchedTextureFill(st, -5, -5, 30, -20, 1); }, KZV_ERR_PARAM,
         "Invalid bounding box dimensions", kFn},
        {"stretched texture NaN", 32, 16,
         [](KZVF_State* st) { return KZVF_SetStretchedTextureFill(st, 0, 0, 30, kNaN, 1); }, KZV_ERR_PARAM,
         "Invalid bounding box dimensions", kFn},
        {"stretched texture identifier", 32, 16,
         [](KZVF_State* st) { return KZVF_SetStretchedTextureFill(st, 0, 0, 30, 20, 0x400000); }, KZV_ERR_LIMITS,
         "Identifier KZV type limit exceeded", kTy},
        {"stretched texture extent beyond the relative point size", 32, 8,
         [](KZVF_State* st) { return KZVF_SetStretchedTextureFill(st, 0, 0, 30, 20, 1); }, KZV_ERR_NONE, nullptr,
         nullptr},
        {"texture identifier", 16, 16, [](KZVF_State* st) { return KZVF_SetTextureFill(st, 0, 0, 0x400000); },
         KZV_ERR_LIMITS, "Identifier KZV type limit exceeded", kTy},
        {"texture corner beyond the point size", 16, 16,
         [](KZVF_State* st) { return KZVF_SetTextureFill(st, 0, 128, 1); }, KZV_ERR_NONE, nullptr, nullptr},
        {"gradient point beyond the point size", 16, 16,
         [](KZVF_State* st) { return KZVF_SetGradientFill(st, 0, 0, 1, 0, 200, 2); }, KZV_ERR_NONE, nullptr,
         nullptr},
        {"gradient colour beyond RGB", 16, 16,
         [](KZVF_State* st) { return KZVF_SetGradientFill(st, 0, 0, 1, 0, 0, 0x01000000); }, KZV_ERR_LIMITS,
         "Color KZV type invalid for current color size", kTy},
        {"gradient index beyond the palette", 16, 16,
         [](KZVF_State* st) { return KZVF_SetGradientFill(st, 0, 0, 2, 0, 0, 0); }, KZV_ERR_LIMITS,
         "Color KZV type invalid for current color size", kTy, KZV_COLOR_INDEX8},
        // Palettes.
        {"palette colour beyond RGB", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 4, three_ok_one_bad); },
         KZV_ERR_LIMITS, "Color KZV type invalid for current color size", kTy},
        {"palette index beyond the palette", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 2, index_two); },
         KZV_ERR_LIMITS, "Color KZV type invalid for current color size", kTy, KZV_COLOR_INDEX8},
        {"palette index above one bit", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 2, index_two); },
         KZV_ERR_LIMITS, "Color KZV type invalid for current color size", kTy, KZV_COLOR_INDEX1},
        {"palette of no colour", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 0, one); },
         KZV_ERR_LIMITS, "ColorArray size exceeded", kTy},
        {"palette of 257 colours", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 257, too_many.data()); },
         KZV_ERR_LIMITS, "ColorArray size exceeded", kTy},
        {"palette of a negative count", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, -1, one); },
         KZV_ERR_LIMITS, "ColorArray size exceeded", kTy},
        {"palette without colours", 16, 16, [](KZVF_State* st) { return KZVF_SetPalette(st, 1, nullptr); },
         KZV_ERR_PARAM, "Unexpected NULL pointer", kTy},
        // Sizes.
        {"point size 20", 16, 16, [](KZVF_State* st) { return KZVF_SetPointSize(st, 20); }, KZV_ERR_PARAM,
         "Invalid point size", kFn},
        {"point size 16 + 256", 16, 16, [](KZVF_State* st) { return KZVF_SetPointSize(st, 272); }, KZV_ERR_PARAM,
         "Invalid point size", kFn},
        {"point size 0", 16, 16, [](KZVF_State* st) { return KZVF_SetPointSize(st, 0); }, KZV_ERR_PARAM,
         "Invalid point size", kFn},
        {"relative point size 12", 16, 16, [](KZVF_State* st) { return KZVF_SetRelPointSize(st, 12); },
         KZV_ERR_PARAM, "Invalid relative point size", kFn},
        {"relative point size 3 + 256", 16, 16, [](KZVF_State* st) { return KZVF_SetRelPointSize(st, 259); },
         KZV_ERR_PARAM, "Invalid relative point size", kFn},
        {"relative point size -3", 16, 16, [](KZVF_State* st) { return KZVF_SetRelPointSize(st, -3); },
         KZV_ERR_PARAM, "Invalid relative point size", kFn},
        {"colour size 8", 16, 16, [](KZVF_State* st) { return KZVF_SetColorSize(st, 8); }, KZV_ERR_PARAM,
         "Invalid color size", kFn},
    };
    // Solid colours: beyond the size in force, or an index beyond the palette.
    const Writer solid[] = {
        [](KZVF_State* st) { return KZVF_SetLineColor(st, st->color_size == KZV_COLOR_RGB ? 0x01000000 : 2); },
        [](KZVF_State* st) { return KZVF_SetMarkColor(st, st->color_size == KZV_COLOR_RGB ? 0x01000000 : 2); },
        [](KZVF_State* st) { return KZVF_SetFillColor(st, st->color_size == KZV_COLOR_RGB ? 0x01000000 : 2); },
        [](KZVF_State* st) { return KZVF_SetTextColor(st, st->color_size == KZV_COLOR_RGB ? 0x01000000 : 2); },
    };
    // Four writers at three sizes make twelve cases. Each lambda picks its bad value from the size
    // in force: 0x01000000 at RGB, otherwise 2, which exceeds the default palette at INDEX8 and
    // the single bit at INDEX1.
    for (const Writer& w : solid)
        for (uint8_t size : {KZV_COLOR_RGB, KZV_COLOR_INDEX8, KZV_COLOR_INDEX1})
            cases.push_back({"solid colour", 16, 16, w, KZV_ERR_LIMITS,
                             "Color KZV type invalid for current color size", kTy, size});
    // 0x100 is the first value above the 0xFF that 8-bit grey can hold.
    cases.push_back({"grey above 8 bits", 16, 16, [](KZVF_State* st) { return KZVF_SetFillColor(st, 0x100); },
                     KZV_ERR_LIMITS, "Color KZV type invalid for current color size", kTy, KZV_COLOR_GRAY8});
    runRefusals(cases);
}

// The colour arrays of the palette and image records are scanned before the
// code byte with the colour encoder's own rule: a palette length the state
// never holds (here negative) admits no index at all, so both records are
// refused whole instead of failing in the colour encoder after their code.
TEST(AttributeRecords, ColourArrayScansAdmitWhatTheColourEncoderAdmits) {
    // Index 0 would be accepted with the default palette, so the refusal can come only from the
    // palette length.
    static const KZV_Color zero[] = {0};
    const Writer writers[] = {
        [](KZVF_State* st) { return KZVF_SetPalette(st, 1, zero); },
        [](KZVF_State* st) { return KZVF_SetImage(st, 1, 1, zero); },
    };
    for (uint8_t size : {KZV_COLOR_INDEX1, KZV_COLOR_INDEX8}) {
        for (const Writer& write : writers) {
            // As an int the size is printed as a number; a uint8_t would be printed as a
            // character.
            SCOPED_TRACE(int{size});
            ByteSink sink(16, 16);
            KZVF_State* st = sink.state();
            st->color_size = size;
            // Has to be written to the field, since KZVF_SetPalette refuses a negative count.
            st->palette.length = -1;
            // One bit is left pending, so that a code byte written too early would show: it would
            // complete this byte and follow it.
            ASSERT_EQ(KZVT_Bit(st, 1), 0);
            // Taken after the setup, so the comparison covers just what the refused record does.
            const StateSnapshot before(st);
            EXPECT_EQ(write(st), -1);
            EXPECT_TRUE(before.same(st));
            expectReportFrom(sink.error(), KZV_ERR_LIMITS, "Color KZV type invalid for current color size", kTy);
            // The pending 1 filled up with seven zeros by the flush, with no 0x6C or 0x6D behind
            // it.
            EXPECT_EQ(hex(flushedBytes(sink)), "80");
        }
    }
}

// Nothing is rolled back: a record cut short by the stream leaves the new
// values in the state.
TEST(AttributeRecords, StreamFailureKeepsTheNewValues) {
    {
        // Code and joint are accepted and the begin style fails. The weight, last in the record,
        // is nevertheless 4 afterwards: the state is filled in before the operands go out.
        FailingSink sink(2);
        EXPECT_EQ(KZVF_SetLineStyle(sink.state(), 1, 2, 3, 4), -1);
        expectIoError(sink.error());
        EXPECT_EQ(sink.state()->line.joint, 1);
        EXPECT_EQ(sink.state()->line.weight, 4);
    }
    {
        // Not even the code byte is accepted, yet the new point size is in force.
        FailingSink sink(0);
        EXPECT_EQ(KZVF_SetPointSize(sink.state(), 128), -1);
        expectIoError(sink.error());
        EXPECT_EQ(sink.state()->point_size, 128);
    }
    {
        FailingSink sink(1);
        sink.state()->color_size = KZV_COLOR_INDEX8;
        // The entry and the palette's size are changed by hand, so the colour and size checked
        // below can come only from a lookup of index 1 and not from the defaults.
        sink.state()->palette.colors[1] = 0x445566;
        sink.state()->palette.color_size = KZV_COLOR_GA;
        // The code goes out and the index byte fails. The colour has been resolved by then, so the
        // state holds 0x445566 and not the index.
        EXPECT_EQ(KZVF_SetFillColor(sink.state(), 1), -1);
        expectIoError(sink.error());
        EXPECT_EQ(sink.state()->fill.color, 0x445566u);
        EXPECT_EQ(sink.state()->fill.color_size, KZV_COLOR_GA);
    }
}

}  // namespace
}  // namespace kzvtest
