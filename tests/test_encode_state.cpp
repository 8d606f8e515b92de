// The encoder state: defaults, reset, copies and the palette comparison.
#include <gtest/gtest.h>

#include <cstdint>

#include "encode_sink.h"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "test_encode_records.h"

namespace kzvtest {
namespace {

void expectDefaults(const KZVF_State* st) {
    EXPECT_EQ(st->color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->blend_mode, KZV_BLEND_SOURCE_OVER_DEST);
    EXPECT_EQ(st->line.color, 0u);
    EXPECT_EQ(st->line.color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->line.dashes, 0xFFFF);
    EXPECT_EQ(st->line.joint, KZV_JOINT_DEFAULT);
    EXPECT_EQ(st->line.begin, KZV_NO_ARROW);
    EXPECT_EQ(st->line.end, KZV_NO_ARROW);
    EXPECT_EQ(st->line.weight, 1);
    EXPECT_EQ(st->fill.mode, FILL_COLOR);
    EXPECT_EQ(st->fill.color, 0u);
    EXPECT_EQ(st->fill.color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->fill.gradient_color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->fill.gradient_p0_x, 0.0);
    EXPECT_EQ(st->fill.gradient_p0_y, 0.0);
    EXPECT_EQ(st->fill.gradient_p1_x, 0.0);
    EXPECT_EQ(st->fill.gradient_p1_y, 0.0);
    EXPECT_EQ(st->fill.gradient_c0, 0u);
    EXPECT_EQ(st->fill.gradient_c1, 0u);
    EXPECT_EQ(st->fill.texture_ll_x, 0.0);
    EXPECT_EQ(st->fill.texture_ll_y, 0.0);
    EXPECT_EQ(st->fill.texture_ur_x, 0.0);
    EXPECT_EQ(st->fill.texture_ur_y, 0.0);
    EXPECT_EQ(st->fill.texture_id, 0u);
    EXPECT_EQ(st->image_stretch_mode, KZV_STRETCH_NEAREST);
    EXPECT_EQ(st->text.color, 0u);
    EXPECT_EQ(st->text.color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->text.font_typeface, KZV_FONT_DEFAULT);
    EXPECT_EQ(st->text.font_style, KZV_FONT_PLAIN);
    EXPECT_EQ(st->text.font_size, 1u);
    EXPECT_EQ(st->text.alignment, KZV_TEXT_BASECENTER);
    EXPECT_EQ(st->text.direction, 0.0);
    EXPECT_EQ(st->palette.length, 2);
    EXPECT_EQ(st->palette.color_size, KZV_COLOR_RGB);
    EXPECT_EQ(st->palette.colors[0], 0x00FFFFFFu);
    for (int i = 1; i < 256; ++i) EXPECT_EQ(st->palette.colors[i], 0u) << "entry " << i;
    EXPECT_EQ(st->shape_last_id, 0x400000u);
}

// Moves every modal attribute away from its default, through the records.
void changeEverything(KZVF_State* st) {
    ASSERT_EQ(KZVF_SetBlendMode(st, 5), 0);
    ASSERT_EQ(KZVF_SetLineColor(st, 0x123456), 0);
    ASSERT_EQ(KZVF_SetLineDashes(st, 0xF0F0), 0);
    ASSERT_EQ(KZVF_SetLineStyle(st, 1, 2, 3, 9), 0);
    ASSERT_EQ(KZVF_SetMarkColor(st, 0x654321), 0);
    ASSERT_EQ(KZVF_SetMarkStyle(st, 4, 77), 0);
    ASSERT_EQ(KZVF_SetGradientFill(st, 1, 2, 0x111111, 3, 4, 0x222222), 0);
    ASSERT_EQ(KZVF_SetStretchedTextureFill(st, 5, 6, 7, 6, 9), 0);
    ASSERT_EQ(KZVF_SetImageStretchMode(st, 1), 0);
    ASSERT_EQ(KZVF_SetTextColor(st, 0xABCDEF), 0);
    ASSERT_EQ(KZVF_SetFont(st, 2, 3, 40), 0);
    ASSERT_EQ(KZVF_SetTextAlignment(st, 4, 90.0), 0);
    const KZV_Color pal[3] = {1, 2, 3};
    ASSERT_EQ(KZVF_SetPalette(st, 3, pal), 0);
    ASSERT_EQ(KZVF_StampShape(st, 12, 0, 0), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_GRAY16), 0);
}

TEST(EncoderState, CreatedStateHoldsTheDefaultsAndNothingPending) {
    ByteSink sink;
    KZVE_Context* err = KZVE_createContext("x");
    KZVF_State* st = KZVF_CreateState(sink.state()->file, err);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->file, sink.state()->file);
    EXPECT_EQ(st->error, err);
    EXPECT_EQ(st->current, 0);
    EXPECT_EQ(st->bit, 0);
    // Neither point size nor the mark fields get a value of their own.
    EXPECT_EQ(st->point_size, 0);
    EXPECT_EQ(st->rel_point_size, 0);
    EXPECT_EQ(st->mark.color, 0u);
    EXPECT_EQ(st->mark.color_size, 0);
    EXPECT_EQ(st->mark.type, 0);
    EXPECT_EQ(st->mark.size, 0u);
    expectDefaults(st);
    KZVF_DestroyState(st);
    KZVE_destroyContext(err);
}

TEST(EncoderState, ResetRestoresDefaultsButKeepsSizesStreamAndMark) {
    ByteSink sink(32, 8);
    KZVF_State* st = sink.state();
    changeEverything(st);
    ASSERT_EQ(KZVT_Bit(st, 1), 0);
    ASSERT_EQ(KZVT_Bit(st, 0), 0);
    ASSERT_EQ(KZVT_Bit(st, 1), 0);
    const KZVF_MarkAttr mark = st->mark;
    YIO_File* const file = st->file;
    KZVE_Context* const err = st->error;

    KZVF_ResetStateDefaults(st);
    expectDefaults(st);
    EXPECT_EQ(st->point_size, 32);
    EXPECT_EQ(st->rel_point_size, 8);
    EXPECT_EQ(st->bit, 3);
    EXPECT_EQ(st->current, 0xA0);
    EXPECT_EQ(st->file, file);
    EXPECT_EQ(st->error, err);
    EXPECT_EQ(st->mark.color, mark.color);
    EXPECT_EQ(st->mark.color_size, mark.color_size);
    EXPECT_EQ(st->mark.type, mark.type);
    EXPECT_EQ(st->mark.size, mark.size);
    EXPECT_EQ(st->mark.color, 0x654321u);
    EXPECT_EQ(st->mark.size, 77u);
}

TEST(EncoderState, CopyStatesContinuesThePendingByteOfTheSource) {
    ByteSink sink(16, 16);
    KZVF_State* from = sink.state();
    changeEverything(from);
    ASSERT_EQ(KZVF_SetPointSize(from, 16), 0);
    ASSERT_EQ(KZVF_SetRelPointSize(from, 3), 0);
    // Two compass codes pending after the count: 000 010.
    const double steps[] = {1, 0, 0, 1};
    ASSERT_EQ(KZVF_Polyline(from, 0, 0, steps, 2), 0);
    ASSERT_EQ(from->bit, 6);

    ByteSink other;
    KZVF_State* to = other.state();
    to->shape_last_id = 3;
    ASSERT_EQ(KZVF_CopyStates(to, from), 0);
    EXPECT_EQ(to->file, from->file);
    EXPECT_EQ(to->error, from->error);
    EXPECT_EQ(to->current, from->current);
    EXPECT_EQ(to->bit, 6);
    EXPECT_EQ(to->shape_last_id, 3u);  // not copied
    EXPECT_EQ(to->blend_mode, 5);
    EXPECT_EQ(to->fill.texture_ur_x, 12.0);
    EXPECT_EQ(to->palette.length, 3);
    EXPECT_EQ(to->color_size, KZV_COLOR_GRAY16);
    EXPECT_EQ(to->point_size, 16);
    EXPECT_EQ(to->rel_point_size, 3);

    // One more step (0, 1) through the copy fills the same byte:
    // 000 010 01|0, then the padding.
    ASSERT_EQ(KZVT_RelPoint(to, 0, 1), 0);
    ASSERT_EQ(KZVT_Flush(to), 0);
    const Bytes out = sink.bytes();
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(Bytes(out.end() - 6, out.end()), B({0x10, 0x00, 0x00, 0x02, 0x09, 0x00}));
    EXPECT_TRUE(other.bytes().empty());
}

TEST(EncoderState, CopyStateVarsCopiesAttributesOnly) {
    ByteSink src(24, 16);
    changeEverything(src.state());
    ByteSink dst(16, 8);
    KZVF_State* to = dst.state();
    ASSERT_EQ(KZVT_Bit(to, 1), 0);
    to->shape_last_id = 9;
    YIO_File* const file = to->file;
    KZVE_Context* const err = to->error;

    ASSERT_EQ(KZVF_CopyStateVars(to, src.state()), 0);
    const KZVF_State* from = src.state();
    EXPECT_EQ(to->file, file);
    EXPECT_EQ(to->error, err);
    EXPECT_EQ(to->bit, 1);
    EXPECT_EQ(to->current, 0x80);
    EXPECT_EQ(to->shape_last_id, 9u);
    EXPECT_EQ(to->point_size, 24);
    EXPECT_EQ(to->rel_point_size, 16);
    EXPECT_EQ(to->color_size, from->color_size);
    EXPECT_EQ(to->blend_mode, from->blend_mode);
    EXPECT_EQ(to->line.color, 0x123456u);
    EXPECT_EQ(to->line.dashes, 0xF0F0);
    EXPECT_EQ(to->line.weight, 9);
    EXPECT_EQ(to->mark.type, 4);
    EXPECT_EQ(to->mark.color, 0x654321u);
    EXPECT_EQ(to->fill.mode, FILL_STRETCHED_TEXTURE);
    EXPECT_EQ(to->fill.gradient_c1, 0x222222u);
    EXPECT_EQ(to->fill.texture_id, 9u);
    EXPECT_EQ(to->image_stretch_mode, 1);
    EXPECT_EQ(to->text.font_size, 40u);
    EXPECT_EQ(to->text.direction, 90.0);
    EXPECT_EQ(to->text.color, 0xABCDEFu);
    EXPECT_EQ(KZVF_ComparePalette(to, from), 0);
    EXPECT_EQ(to->palette.colors[2], 3u);
}

TEST(EncoderState, ComparePalette) {
    ByteSink a;
    ByteSink b;
    KZVF_State* s1 = a.state();
    KZVF_State* s2 = b.state();
    EXPECT_EQ(KZVF_ComparePalette(s1, s1), 0);
    EXPECT_EQ(KZVF_ComparePalette(s1, s2), 0);

    // Entries at or beyond the length never count.
    s1->palette.colors[2] = 0x123456;
    s2->palette.colors[255] = 7;
    EXPECT_EQ(KZVF_ComparePalette(s1, s2), 0);

    // Colour size alone makes them differ.
    s2->palette.color_size = KZV_COLOR_RGBA;
    EXPECT_EQ(KZVF_ComparePalette(s1, s2), KZV_COLOR_RGB - KZV_COLOR_RGBA);
    s2->palette.color_size = KZV_COLOR_RGB;

    // Length comes first, then the first unequal entry.
    s2->palette.length = 3;
    s2->palette.colors[1] = 5;
    EXPECT_EQ(KZVF_ComparePalette(s1, s2), -1);
    s2->palette.length = 2;
    EXPECT_EQ(KZVF_ComparePalette(s1, s2), -5);
    EXPECT_EQ(KZVF_ComparePalette(s2, s1), 5);

    // Differences in 32-bit arithmetic, whatever the magnitudes.
    s2->palette.colors[1] = 0;
    s1->palette.colors[0] = 0xFFFFFFFF;
    s2->palette.colors[0] = 0;
    EXPECT_NE(KZVF_ComparePalette(s1, s2), 0);
    EXPECT_EQ(KZVF_ComparePalette(s1, s2), -1);
}

// The library never clears an error context: neither records that succeed
// nor the silent refusals of points that do not fit touch the last report.
TEST(EncoderState, LaterCallsLeaveTheLastReportInPlace) {
    ByteSink sink(24, 6);
    KZVF_State* st = sink.state();
    ASSERT_EQ(KZVF_SetPointSize(st, 20), -1);
    const KZVE_Context first = *sink.error();
    expectReportFrom(&first, KZV_ERR_PARAM, "Invalid point size", "kzvfunction");

    const double steps[] = {1, 0, -4, 3};
    ASSERT_EQ(KZVF_Polyline(st, 0, 0, steps, 2), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_GRAY8), 0);
    ASSERT_EQ(KZVT_Point(st, 100, -2048), 0);
    EXPECT_EQ(KZVT_Point(st, 100, 3000), -1);     // does not fit 24 bits
    EXPECT_EQ(KZVT_RelPoint(st, 4, 0), -1);       // does not fit 6 bits
    EXPECT_EQ(KZVF_Mark(st, 0.5, 0), -1);         // not integral
    EXPECT_EQ(KZVT_Angle(st, 30), 0);
    ASSERT_EQ(KZVT_Flush(st), 0);

    const KZVE_Context* now = sink.error();
    EXPECT_EQ(now->code, first.code);
    EXPECT_EQ(now->description, first.description);
    EXPECT_EQ(now->srcfile, first.srcfile);
    EXPECT_EQ(now->srcline, first.srcline);
}

// The module's test of a relative point size shows through the edge record.
TEST(EncoderState, OnlyTheEightRelativePointSizesAreValidSegmentSizes) {
    const double step[] = {1, 0};
    const uint32_t one[] = {1};
    for (int rps : {3, 6, 8, 16, 24, 32, 64, 128}) {
        ByteSink sink(16, 16);
        const uint8_t mode[] = {static_cast<uint8_t>(rps)};
        EXPECT_EQ(KZVF_SetEdge(sink.state(), 0, 0, step, 1, mode, one), 0) << rps;
    }
    for (int rps : {0, 1, 2, 4, 5, 7, 12, 255}) {
        ByteSink sink(16, 16);
        const uint8_t mode[] = {static_cast<uint8_t>(rps)};
        EXPECT_EQ(KZVF_SetEdge(sink.state(), 0, 0, step, 1, mode, one), -1) << rps;
        expectReportFrom(sink.error(), KZV_ERR_PARAM, "Invalid relative point size in edge segment",
                         "kzvfunction");
        EXPECT_TRUE(sink.bytes().empty());
    }
}

}  // namespace
}  // namespace kzvtest
