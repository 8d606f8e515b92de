// kzvfunction module: the encoder state of one output stream, and the record
// writers, one per record kind.

#include "kzvfunction.h"

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

static_assert(std::is_standard_layout_v<KZVF_State> && std::is_trivially_copyable_v<KZVF_State>,
              "shared with C callers");

namespace {

// The eight relative point sizes, in bits per pair.
[[maybe_unused]] int isValidRelPointSize(uint8_t rps) noexcept {
    switch (rps) {
    case 3: case 6: case 8: case 16: case 24: case 32: case 64: case 128:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// ---- Encoder state ----

extern "C" KZVF_State* KZVF_CreateState(YIO_File* file, KZVE_Context* error) noexcept {
    // Value-initialised: the sizes and the mark fields start at zero.
    std::unique_ptr<KZVF_State> st{new (std::nothrow) KZVF_State{}};
    if (!st) return nullptr;
    st->file = file;
    st->current = 0;
    st->bit = 0;
    st->error = error;
    KZVF_ResetStateDefaults(st.get());
    return st.release();
}

extern "C" void KZVF_DestroyState(KZVF_State* st) noexcept {
    std::unique_ptr<KZVF_State> owned{st};
}

extern "C" void KZVF_ResetStateDefaults(KZVF_State* st) noexcept {
    st->color_size = KZV_COLOR_RGB;
    st->blend_mode = KZV_BLEND_SOURCE_OVER_DEST;

    st->line.color = 0;
    st->line.color_size = KZV_COLOR_RGB;
    st->line.dashes = 0xFFFF;
    st->line.joint = KZV_JOINT_DEFAULT;
    st->line.begin = KZV_NO_ARROW;
    st->line.end = KZV_NO_ARROW;
    st->line.weight = 1;

    st->fill.mode = FILL_COLOR;
    st->fill.color = 0;
    st->fill.color_size = KZV_COLOR_RGB;
    st->fill.gradient_color_size = KZV_COLOR_RGB;
    st->fill.gradient_p0_x = 0.0;
    st->fill.gradient_p0_y = 0.0;
    st->fill.gradient_c0 = 0;
    st->fill.gradient_p1_x = 0.0;
    st->fill.gradient_p1_y = 0.0;
    st->fill.gradient_c1 = 0;
    st->fill.texture_ll_x = 0.0;
    st->fill.texture_ll_y = 0.0;
    st->fill.texture_id = 0;
    st->fill.texture_ur_x = 0.0;
    st->fill.texture_ur_y = 0.0;

    st->image_stretch_mode = KZV_STRETCH_NEAREST;

    st->text.color = 0;
    st->text.color_size = KZV_COLOR_RGB;
    st->text.font_typeface = KZV_FONT_DEFAULT;
    st->text.font_style = KZV_FONT_PLAIN;
    st->text.font_size = 1;
    st->text.alignment = KZV_TEXT_BASECENTER;
    st->text.direction = 0.0;

    // Entry 0 is white, entry 1 (and every other) black.
    for (KZV_Color& c : st->palette.colors) c = 0;
    st->palette.colors[0] = 0x00FFFFFF;
    st->palette.length = 2;
    st->palette.color_size = KZV_COLOR_RGB;

    st->shape_last_id = 0x400000;
}

extern "C" int KZVF_CopyStateVars(KZVF_State* to, const KZVF_State* from) noexcept {
    to->point_size = from->point_size;
    to->rel_point_size = from->rel_point_size;
    to->color_size = from->color_size;
    to->blend_mode = from->blend_mode;
    to->line = from->line;
    to->mark = from->mark;
    to->fill = from->fill;
    to->image_stretch_mode = from->image_stretch_mode;
    to->text = from->text;
    to->palette = from->palette;
    return 0;
}

extern "C" int KZVF_CopyStates(KZVF_State* to, const KZVF_State* from) noexcept {
    KZVF_CopyStateVars(to, from);
    to->error = from->error;
    to->file = from->file;
    to->current = from->current;
    to->bit = from->bit;
    return 0;
}

extern "C" int32_t KZVF_ComparePalette(const KZVF_State* st1, const KZVF_State* st2) noexcept {
    if (st1 == st2) return 0;
    const KZVF_Palette& p1 = st1->palette;
    const KZVF_Palette& p2 = st2->palette;
    if (p1.length != p2.length) {
        // Lengths are 1 to 256, but compute in 64 bits so no value can overflow.
        return static_cast<int32_t>(int64_t{p1.length} - int64_t{p2.length});
    }
    if (p1.color_size != p2.color_size) return int32_t{p1.color_size} - int32_t{p2.color_size};
    const int32_t n = p1.length < 0 ? 0 : (p1.length > 256 ? 256 : p1.length);
    for (int32_t i = 0; i < n; ++i) {
        if (p1.colors[i] != p2.colors[i]) {
            // Difference in 32-bit wrap-around arithmetic, done unsigned to avoid overflow.
            return static_cast<int32_t>(p1.colors[i] - p2.colors[i]);
        }
    }
    return 0;
}

// ---- Record writers ----
