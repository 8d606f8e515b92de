// kzvfunction module: the encoder state of one output stream, and the record
// writers, one per record kind.

#include "kzvfunction.h"
#include "kzvfunction_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "kzvtype.h"
#include "yio.h"

static_assert(std::is_standard_layout_v<KZVF_State> && std::is_trivially_copyable_v<KZVF_State>,
              "shared with C callers");

namespace {

// shape_last_id when no shape has been placed: one above the largest identifier.
constexpr uint32_t kNoShape = 0x400000;

// The eight relative point sizes, in bits per pair.
constexpr auto kIsRelPointSize = [] {
    std::array<uint8_t, 256> t{};
    for (const unsigned rps : {3, 6, 8, 16, 24, 32, 64, 128}) t[rps] = 1;
    return t;
}();

int isValidRelPointSize(uint8_t rps) noexcept { return kIsRelPointSize[rps]; }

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

    st->shape_last_id = kNoShape;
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

namespace {

constexpr const char* kModule = "kzvfunction";

enum Err {
    ERR_NOPREVIOUSSHAPE,
    ERR_NULLSTR,
    ERR_EMPTYSTR,
    ERR_BOOL,
    ERR_NULLRELPTARRAY,
    ERR_EMPTYRELPTARRAY,
    ERR_BBOX,
    ERR_SRCBBOX,
    ERR_DSTBBOX,
    ERR_EDGESEGSIZE,
    ERR_ZEROSEGS,
    ERR_PTSIZE,
    ERR_RELPTSIZE,
    ERR_COLORSIZE,
    ERR_BLENDMODE,
    ERR_LINEJOINT,
    ERR_LINEBEGIN,
    ERR_LINEEND,
    ERR_MARKSTYLE,
    ERR_IMAGEMODE,
    ERR_FONTFACE,
    ERR_FONTSTYLE,
    ERR_TEXTALIGNMENT,
    ERR_COUNT
};

struct Message {
    int cls;
    const char* text;
};

// Every failure of this module is a bad argument, except a repeat with no
// shape to repeat, which depends on what the stream holds.
constexpr std::array<Message, ERR_COUNT> errstr{{
    {KZV_ERR_CONTEXT, "No previous shape to repeat"},
    {KZV_ERR_PARAM, "String is NULL"},
    {KZV_ERR_PARAM, "String has zero length"},
    {KZV_ERR_PARAM, "KZV_TRUE or KZV_FALSE expected"},
    {KZV_ERR_PARAM, "Relative point array is NULL"},
    {KZV_ERR_PARAM, "Relative point array has zero length"},
    {KZV_ERR_PARAM, "Invalid bounding box dimensions"},
    {KZV_ERR_PARAM, "Invalid source bounding box dimensions"},
    {KZV_ERR_PARAM, "Invalid destination bounding box dimensions"},
    {KZV_ERR_PARAM, "Invalid relative point size in edge segment"},
    {KZV_ERR_PARAM, "Segment count is zero"},
    {KZV_ERR_PARAM, "Invalid point size"},
    {KZV_ERR_PARAM, "Invalid relative point size"},
    {KZV_ERR_PARAM, "Invalid color size"},
    {KZV_ERR_PARAM, "Invalid blend mode"},
    {KZV_ERR_PARAM, "Invalid line joint style"},
    {KZV_ERR_PARAM, "Invalid line begin decoration style"},
    {KZV_ERR_PARAM, "Invalid line end decoration style"},
    {KZV_ERR_PARAM, "Invalid mark style"},
    {KZV_ERR_PARAM, "Invalid image stretch mode"},
    {KZV_ERR_PARAM, "Invalid font typeface"},
    {KZV_ERR_PARAM, "Invalid font style"},
    {KZV_ERR_PARAM, "Invalid text alignment reference point"},
}};

int report(const KZVF_State* st, Err e, int line) noexcept {
    KZVE__setContextDescription(st->error, errstr[e].cls, errstr[e].text, kModule, line);
    return -1;
}

#define REPORT(st, e) report((st), (e), __LINE__)

// Function codes of the records, by record.
enum class Code : uint8_t {
    Extension = 0x00,
    Layer = 0x01,
    Object = 0x02,
    Polyline = 0x10,
    DrawPolygon = 0x11,
    DrawCubicBezier = 0x12,
    DrawArc = 0x13,
    FillPolygon = 0x14,
    FillCubicBezier = 0x15,
    FillArc = 0x16,
    Text = 0x17,
    Shape = 0x18,
    Image = 0x19,
    Mark = 0x30,
    Line = 0x31,
    DrawBox = 0x32,
    DrawCircle = 0x33,
    DrawEllipse = 0x34,
    FillBox = 0x35,
    FillCircle = 0x36,
    FillEllipse = 0x37,
    StampShape = 0x38,
    RepeatShape = 0x39,
    FullImage = 0x3A,
    SetEdge = 0x3B,
    SetFace = 0x3C,
    DrawEdge = 0x3D,
    DrawEdgeRange = 0x3E,
    FillFace = 0x3F,
    SetPointSize = 0x50,     // 0x50 to 0x54: the code names the size, kPointSizes order
    SetRelPointSize = 0x55,  // 0x55 to 0x5C: kRelPointSizes order
    SetColorSize = 0x5D,
    SetBlendMode = 0x5E,
    SetLineColor = 0x5F,
    SetLineDashes = 0x60,
    SetLineStyle = 0x61,
    SetMarkColor = 0x62,
    SetMarkStyle = 0x63,
    SetFillColor = 0x64,
    SetGradientFill = 0x65,
    SetTextureFill = 0x66,
    SetStretchedTextureFill = 0x67,
    SetImageStretchMode = 0x68,
    SetTextColor = 0x69,
    SetFont = 0x6A,
    SetTextAlignment = 0x6B,
    SetPalette = 0x6C,
    SetImage = 0x6D,
    BeginSetShape = 0x6F,
    EndSetShape = 0x70,
};

constexpr std::array<int32_t, 5> kPointSizes{16, 24, 32, 64, 128};
constexpr std::array<int32_t, KZV_NUM_RELPOINTS> kRelPointSizes{3, 6, 8, 16, 24, 32, 64, 128};

// Encoding limits of the scalar types.
constexpr uint32_t kMaxSize = 0x3FFFFF;
constexpr uint32_t kMaxIdentifier = 0x3FFFFF;
constexpr int32_t kMinSIdentifier = -0x200000;
constexpr int32_t kMaxSIdentifier = 0x1FFFFF;

// Value counts of the enumerated operands.
constexpr unsigned kBlendModes = 8;
constexpr unsigned kJointStyles = 4;
constexpr unsigned kDecorationStyles = 6;
constexpr unsigned kMarkTypes = 9;
constexpr unsigned kStretchTypes = 2;
constexpr unsigned kTypefaces = 4;
constexpr unsigned kFontStyles = 4;
constexpr unsigned kTextAlignments = 12;
constexpr unsigned kColorSizes = 8;

int putCode(KZVF_State* st, Code c) noexcept { return KZVT_Byte(st, static_cast<uint8_t>(c)); }

// The result of a writer whose checks passed: only an encoder (I/O) failure,
// already reported, can make WRITTEN false.
constexpr int32_t result(bool written) noexcept { return written ? 0 : -1; }

int sizeIndex(const int32_t* sizes, size_t n, int32_t size) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (sizes[i] == size) return static_cast<int>(i);
    return -1;
}

bool isIndexColorSize(uint8_t color_size) noexcept {
    return color_size == KZV_COLOR_INDEX1 || color_size == KZV_COLOR_INDEX8;
}

// ---- Operand checks made before a record's code byte ----
//
// The encoders find some bad operands only when their turn comes, after the
// record's code and earlier operands went out; a record cut short there would
// make a reader misread every later record. So each writer checks every
// operand before its code byte. A value beyond an encoding limit is handed to
// its own encoder, which refuses it before writing anything: the report is
// then exactly the encoder's (class, message and module). Single points and
// relative points are tested with the encoders' own fit tests and, like the
// encoders, fail silently.
//
// Relative point arrays (paths, cubic chains, edge segments) are not scanned
// here: their callers choose the size from every point as they collect them
// (the path's running relative point size, the edge optimizer's segment
// sizes), so a second pass per vertex would only repeat that work. Their fit
// is the caller's obligation. Colour arrays are scanned (images, palettes),
// because no caller tracks them.

int checkSize(KZVF_State* st, uint64_t n) noexcept {
    if (n <= kMaxSize) return 0;
    KZVT_Size(st, kMaxSize + 1);
    return -1;
}

int checkIdentifier(KZVF_State* st, uint32_t id) noexcept {
    if (id <= kMaxIdentifier) return 0;
    KZVT_Identifier(st, id);
    return -1;
}

int checkSIdentifier(KZVF_State* st, int32_t id) noexcept {
    if (id >= kMinSIdentifier && id <= kMaxSIdentifier) return 0;
    KZVT_SIdentifier(st, id);
    return -1;
}

// A text's length, or -1 (reported) when it is above the Size limit.
int64_t textLength(KZVF_State* st, const char* text) noexcept {
    const size_t n = std::strlen(text);
    if (checkSize(st, n) != 0) return -1;
    return static_cast<int64_t>(n);
}

bool isValidPointSize(uint8_t ps) noexcept {
    return sizeIndex(kPointSizes.data(), kPointSizes.size(), ps) >= 0;
}

// A state whose size field holds no valid size makes the point encoders fail
// silently, so that is refused here as well.
bool pointFits(const KZVF_State* st, double x, double y) noexcept {
    return isValidPointSize(st->point_size) && KZVT_VerifyPoint(st, x, y) == 0;
}

bool relPointFits(const KZVF_State* st, double x, double y) noexcept {
    return isValidRelPointSize(st->rel_point_size) && KZVT_VerifyRelPoint(st, x, y) == 0;
}

// Angles are direction vectors that fit every valid point size.
bool anglesFit(const KZVF_State* st) noexcept { return isValidPointSize(st->point_size); }

// A relative point array can go out at all: the state holds a valid size.
// Whether each of its points fits is the caller's obligation (above).
bool relPointArrayFits(const KZVF_State* st) noexcept {
    return isValidRelPointSize(st->rel_point_size) != 0;
}

// Whether every colour up to C is valid at the state's colour size. Each
// size admits exactly the values from 0 up to a limit, so the largest colour
// of an array decides for all of them. This only speeds up the common case;
// the colour encoder's own check decides whenever it says no.
bool admitsUpTo(const KZVF_State* st, KZV_Color c) noexcept {
    // As in the colour check: a negative length admits no index.
    const uint32_t length = st->palette.length > 0 ? static_cast<uint32_t>(st->palette.length) : 0;
    switch (st->color_size) {
    case KZV_COLOR_INDEX1: return c <= 1 && c < length;
    case KZV_COLOR_INDEX8: return c < length;
    case KZV_COLOR_GRAY8: return c <= 0xFF;
    case KZV_COLOR_GRAY12: return c <= 0xFFF;
    case KZV_COLOR_GRAY16: return c <= 0xFFFF;
    case KZV_COLOR_GA: return true;
    case KZV_COLOR_RGB: return c <= 0xFFFFFF;
    case KZV_COLOR_RGBA: return true;
    default: return false;
    }
}

// 0 when every one of the N colours suits the state's colour size; otherwise
// -1 with the encoder's report of the first one that does not.
int checkColors(const KZVF_State* st, const KZV_Color* colors, size_t n) noexcept {
    if (n == 0) return 0;
    KZV_Color largest = 0;
    for (size_t i = 0; i < n; ++i) largest = std::max(largest, colors[i]);
    if (admitsUpTo(st, largest)) return 0;
    for (size_t i = 0; i < n; ++i)
        if (KZVT_VerifyColor(st, colors[i]) != 0) return -1;
    return 0;
}

// ---- Relative point arrays ----
//
// Paths and edges spend their time here, so the points of an array are packed
// into a local block and handed to the stream a block at a time, instead of
// one encoder call per point and one stream call per byte. The bytes are
// exactly those of KZVT_RelPointArray, and so is every outcome: a point that
// does not fit the size in force ends the array, silently, after the points
// before it went out (the callers' obligation, see above), with the bits of
// a packed size left pending as the encoder leaves them.

constexpr uint8_t COMPASS_DIRECTIONS[3][3] = {{5, 4, 3}, {6, 255, 2}, {7, 0, 1}};

// Collects the bits and bytes of a run of operands in a local block. It takes
// over the state's pending bits and gives back those left at its end.
class PointPacker {
public:
    explicit PointPacker(KZVF_State* st) noexcept
        : st_(st), acc_(st->bit > 0 ? uint32_t{st->current} >> (8 - st->bit) : 0),
          nacc_(static_cast<unsigned>(st->bit)) {
        // The bits are the packer's now: a byte handed to the byte encoder
        // must not flush them a second time.
        st->current = 0;
        st->bit = 0;
    }
    PointPacker(const PointPacker&) = delete;
    PointPacker& operator=(const PointPacker&) = delete;

    // V's low N bits (N from 1 to 56), most significant first, without a
    // branch: the whole bytes go out as one eight-byte store (room() keeps
    // that much space free).
    void wideBits(uint64_t v, unsigned n) noexcept {
        const uint64_t acc = (uint64_t{acc_} << n) | v;
        const unsigned count = nacc_ + n;   // 1 to 63
        uint64_t be = acc << (64 - count);
        if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
        std::memcpy(block_.data() + len_, &be, sizeof be);
        len_ += count / 8;
        nacc_ = count % 8;
        acc_ = static_cast<uint32_t>(acc & ((uint64_t{1} << nacc_) - 1));
    }
    // Completes a partly filled byte with zero bits, as every byte-aligned
    // value does first.
    void align() noexcept {
        if (nacc_ > 0) {
            block_[len_++] = static_cast<uint8_t>(acc_ << (8 - nacc_));
            acc_ = 0;
            nacc_ = 0;
        }
    }
    // The N (1 to 8) low bytes of V, most significant first; only when
    // aligned. One store of eight bytes, of which the first N count (room()
    // keeps that much space free).
    void bytes(uint64_t v, unsigned n) noexcept {
        uint64_t be = v << (64 - 8 * n);
        if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
        std::memcpy(block_.data() + len_, &be, sizeof be);
        len_ += n;
    }
    // A Size already checked against the limit: one to three bytes.
    void size(uint32_t v) noexcept {
        align();
        if (v <= 0x7F)
            bytes(v, 1);
        else if (v <= 0x3FFF)
            bytes(0x8000u | v, 2);
        else
            bytes(0xC00000u | v, 3);
    }
    // Bytes free in the block.
    size_t free() const noexcept { return block_.size() - len_; }
    // Room for the next value: at most 16 bytes and a pending byte, written
    // as whole eight-byte stores.
    bool room() noexcept { return len_ + 24 <= block_.size() || drain() == 0; }
    // Hands the whole bytes to the stream and leaves the rest pending in the
    // state.
    int finish() noexcept {
        if (drain() != 0) return -1;
        st_->current = static_cast<uint8_t>((acc_ << (8 - nacc_)) & 0xFF);
        st_->bit = static_cast<int32_t>(nacc_);
        return 0;
    }

private:
    // A stream that takes less than all gets the rest byte by byte through
    // the byte encoder, which reports the failure.
    int drain() noexcept {
        const size_t done = len_ == 0 ? 0 : YIO_write(st_->file, block_.data(), len_);
        for (size_t i = done; i < len_; ++i) {
            if (KZVT_Byte(st_, block_[i]) != 0) {
                len_ = 0;
                return -1;
            }
        }
        len_ = 0;
        return 0;
    }

    KZVF_State* st_;
    std::array<uint8_t, 4096> block_;
    size_t len_ = 0;
    uint32_t acc_;
    unsigned nacc_;
};

// Both coordinates integral and within [LO, HI]; false for NaN and infinities.
bool integralWithin(double x, double y, double lo, double hi) noexcept {
    if (!(x >= lo && x <= hi && y >= lo && y <= hi)) return false;
    // In range, so the conversions are exact whenever the values are integral.
    return static_cast<double>(static_cast<int32_t>(x)) == x &&
           static_cast<double>(static_cast<int32_t>(y)) == y;
}

uint32_t low(double v, unsigned nbits) noexcept {
    return static_cast<uint32_t>(static_cast<int32_t>(v)) & ((uint32_t{1} << nbits) - 1);
}

// Packs the N points of REL at the size RPS; -1 at the first one that does
// not fit (what went before is packed). The fit tests are those of
// KZVT_VerifyRelPoint: every size holds what the smaller sizes hold.
// The packed sizes: the fields of up to 54 bits' worth of points (18 compass
// codes or 9 six-bit steps) are gathered in a register and placed at once.
template <unsigned RPS, bool Checked>
int packSmallSteps(PointPacker& out, const double* rel, uint32_t n) noexcept {
    constexpr unsigned kPerBatch = 54 / RPS;
    uint64_t batch = 0;
    unsigned inBatch = 0;
    int rc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = rel[2 * size_t{i}];
        const double y = rel[2 * size_t{i} + 1];
        uint32_t field;
        if constexpr (RPS == 3) {
            // -1, 0 or 1 each (false for NaN), and not both 0, which is the
            // table's one value that is no code. One range test and two exact
            // conversions, not three compares per coordinate: on a walk in
            // random directions those compares branch unpredictably.
            if (Checked && !integralWithin(x, y, -1, 1)) {
                rc = -1;
                break;
            }
            field = COMPASS_DIRECTIONS[static_cast<int>(x) + 1][static_cast<int>(y) + 1];
            if (Checked && field == 255) {
                rc = -1;
                break;
            }
        } else {
            static_assert(RPS == 6);
            if (Checked && !integralWithin(x, y, -4, 3)) {
                rc = -1;
                break;
            }
            field = (low(x, 3) << 3) | low(y, 3);
        }
        batch = (batch << RPS) | field;
        if (++inBatch == kPerBatch) {
            if (!out.room()) return -1;
            out.wideBits(batch, inBatch * RPS);
            batch = 0;
            inBatch = 0;
        }
    }
    if (inBatch > 0) {
        if (!out.room()) return -1;
        out.wideBits(batch, inBatch * RPS);
    }
    return rc;
}

// The byte-aligned sizes, one point after the other.
template <unsigned RPS, bool Checked>
int packPoints(PointPacker& out, const double* rel, uint32_t n) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        const double x = rel[2 * size_t{i}];
        const double y = rel[2 * size_t{i} + 1];
        if (!out.room()) return -1;
        if constexpr (RPS == 8) {
            if (Checked && !integralWithin(x, y, -8, 7)) return -1;
            out.bytes((low(x, 4) << 4) | low(y, 4), 1);
        } else if constexpr (RPS == 16) {
            if (Checked && !integralWithin(x, y, -128, 127)) return -1;
            out.bytes((low(x, 8) << 8) | low(y, 8), 2);
        } else if constexpr (RPS == 24) {
            if (Checked && !integralWithin(x, y, -2048, 2047)) return -1;
            out.bytes((low(x, 12) << 12) | low(y, 12), 3);
        } else if constexpr (RPS == 32) {
            if (Checked && !integralWithin(x, y, -32768, 32767)) return -1;
            out.bytes((low(x, 16) << 16) | low(y, 16), 4);
        } else if constexpr (RPS == 64) {
            if (Checked && !(x >= -1e37 && x <= 1e37 && y >= -1e37 && y <= 1e37)) return -1;
            out.bytes((uint64_t{std::bit_cast<uint32_t>(static_cast<float>(x))} << 32) |
                          std::bit_cast<uint32_t>(static_cast<float>(y)),
                      8);
        } else {
            static_assert(RPS == 128);
            out.bytes(std::bit_cast<uint64_t>(x), 8);
            out.bytes(std::bit_cast<uint64_t>(y), 8);
        }
    }
    return 0;
}

// The N relative points of REL at the size RPS, with no count. CHECKED
// false leaves out the fit tests, for a caller that has made sure every
// point fits RPS.
template <bool Checked = true>
int packRun(PointPacker& out, uint8_t rps, const double* rel, uint32_t n) noexcept {
    switch (rps) {
    case 3: return packSmallSteps<3, Checked>(out, rel, n);
    case 6: return packSmallSteps<6, Checked>(out, rel, n);
    case 8: return packPoints<8, Checked>(out, rel, n);
    case 16: return packPoints<16, Checked>(out, rel, n);
    case 24: return packPoints<24, Checked>(out, rel, n);
    case 32: return packPoints<32, Checked>(out, rel, n);
    case 64: return packPoints<64, Checked>(out, rel, n);
    case 128: return packPoints<128, Checked>(out, rel, n);
    default: return -1;
    }
}

// The Size N (at most the Size limit), then the N relative points of REL at
// the size RPS.
template <bool Checked = true>
int packRelPointArray(PointPacker& out, uint8_t rps, const double* rel, uint32_t n) noexcept {
    if (!rel || n == 0 || !out.room()) return -1;
    out.size(n);
    return packRun<Checked>(out, rps, rel, n);
}

// A whole RelPointArray operand at the state's size.
template <bool Checked = true>
int writeRelPointArray(KZVF_State* st, const double* rel, uint32_t n) noexcept {
    if (n > kMaxSize) return KZVT_Size(st, n);  // the encoder's report
    PointPacker out(st);
    const int rc = packRelPointArray<Checked>(out, st->rel_point_size, rel, n);
    if (out.finish() != 0) return -1;
    return rc;
}

// ---- Shared record bodies ----

// The pair (X, Y) in a field of PS bits (6 to 32, even), each coordinate
// integral and in range in half of it: what the point encoder writes at the
// integer point sizes, and the relative points of 6 to 32 bits.
uint32_t integerPair(uint8_t ps, double x, double y) noexcept {
    const unsigned half = ps / 2;
    const uint32_t mask = (uint32_t{1} << half) - 1;
    const auto ix = static_cast<uint32_t>(static_cast<int32_t>(x)) & mask;
    const auto iy = static_cast<uint32_t>(static_cast<int32_t>(y)) & mask;
    return (ix << half) | iy;
}

// Polyline, DrawPolygon, FillPolygon. CHECKED false is for a caller whose
// sizes hold the start point and every relative point: then a record at an
// integer point size is packed whole in one block, the bytes and outcomes
// of the encoders one by one.
template <bool Checked = true>
int32_t pathRecord(KZVF_State* st, Code code, double start_x, double start_y,
                   const double* relpoints, uint32_t nrelpoints) noexcept {
    if (!relpoints) return REPORT(st, ERR_NULLRELPTARRAY);
    if (nrelpoints == 0) return REPORT(st, ERR_EMPTYRELPTARRAY);
    if ((Checked && !pointFits(st, start_x, start_y)) || (!Checked && !isValidPointSize(st->point_size)) ||
        checkSize(st, nrelpoints) != 0 || !relPointArrayFits(st))
        return -1;
    if constexpr (!Checked) {
        const uint8_t ps = st->point_size;
        if (ps == 16 || ps == 24 || ps == 32) {
            PointPacker out(st);
            out.align();   // as the code byte's own flush
            out.bytes(static_cast<uint8_t>(code), 1);
            out.bytes(integerPair(ps, start_x, start_y), ps / 8u);
            out.size(nrelpoints);
            const int rc = packRun<false>(out, st->rel_point_size, relpoints, nrelpoints);
            if (out.finish() != 0) return -1;
            return rc;
        }
    }
    return result(putCode(st, code) == 0 && KZVT_Point(st, start_x, start_y) == 0 &&
                  writeRelPointArray<Checked>(st, relpoints, nrelpoints) == 0);
}

// DrawCubicBezier writes all 3 x NSEGS relative points; FillCubicBezier
// leaves out the last one, the end point that closes the outline.
int32_t cubicRecord(KZVF_State* st, Code code, double start_x, double start_y,
                    const double* rest, uint32_t nsegs, bool closed) noexcept {
    if (!rest) return REPORT(st, ERR_NULLRELPTARRAY);
    if (nsegs == 0) return REPORT(st, ERR_EMPTYRELPTARRAY);
    if (checkSize(st, nsegs) != 0 || !pointFits(st, start_x, start_y) || !relPointArrayFits(st))
        return -1;
    if (putCode(st, code) != 0 || KZVT_Size(st, nsegs) != 0 ||
        KZVT_Point(st, start_x, start_y) != 0)
        return -1;
    // nsegs is at most 0x3FFFFF here, so the count cannot overflow.
    const uint32_t n = 3 * nsegs - (closed ? 1 : 0);
    PointPacker out(st);
    const int rc = packRun(out, st->rel_point_size, rest, n);
    if (out.finish() != 0) return -1;
    return rc;
}

// DrawArc, FillArc.
int32_t arcRecord(KZVF_State* st, Code code, double center_x, double center_y, double bbox_ur_x,
                  double bbox_ur_y, double start, double end) noexcept {
    // Written as "not greater than 0" so that a NaN radius is refused too.
    if (!(bbox_ur_x > 0) || !(bbox_ur_y > 0)) return REPORT(st, ERR_BBOX);
    if (!pointFits(st, center_x, center_y) || !relPointFits(st, bbox_ur_x, bbox_ur_y) ||
        !anglesFit(st))
        return -1;
    return result(putCode(st, code) == 0 && KZVT_Point(st, center_x, center_y) == 0 &&
                  KZVT_RelPoint(st, bbox_ur_x, bbox_ur_y) == 0 && KZVT_Angle(st, start) == 0 &&
                  KZVT_Angle(st, end) == 0);
}

// Line, DrawBox, FillBox, DrawEllipse, FillEllipse: a point and a relative point.
int32_t twoPointRecord(KZVF_State* st, Code code, double x, double y, double dx,
                       double dy) noexcept {
    if (!pointFits(st, x, y) || !relPointFits(st, dx, dy)) return -1;
    return result(putCode(st, code) == 0 && KZVT_Point(st, x, y) == 0 &&
                  KZVT_RelPoint(st, dx, dy) == 0);
}

int32_t ellipseRecord(KZVF_State* st, Code code, double center_x, double center_y,
                      double bbox_ur_x, double bbox_ur_y) noexcept {
    if (!(bbox_ur_x > 0) || !(bbox_ur_y > 0)) return REPORT(st, ERR_BBOX);
    return twoPointRecord(st, code, center_x, center_y, bbox_ur_x, bbox_ur_y);
}

int32_t circleRecord(KZVF_State* st, Code code, double center_x, double center_y,
                     uint32_t radius) noexcept {
    if (!pointFits(st, center_x, center_y) || checkSize(st, radius) != 0) return -1;
    return result(putCode(st, code) == 0 && KZVT_Point(st, center_x, center_y) == 0 &&
                  KZVT_Size(st, radius) == 0);
}

// SetLineColor, SetMarkColor, SetFillColor, SetTextColor. In an index size
// COLOR is a palette index and the state keeps the entry it selects, with
// the palette's colour size: what the reader will draw with.
int32_t solidColorRecord(KZVF_State* st, Code code, KZV_Color color, KZV_Color* target,
                         uint8_t* target_size, bool selects_fill = false) noexcept {
    if (KZVT_VerifyColor(st, color) != 0) return -1;
    if (selects_fill) st->fill.mode = FILL_COLOR;
    if (isIndexColorSize(st->color_size)) {
        *target = st->palette.colors[color];  // verified: below the palette's length
        *target_size = st->palette.color_size;
    } else {
        *target = color;
        *target_size = st->color_size;
    }
    return result(putCode(st, code) == 0 && KZVT_Color(st, color) == 0);
}

}  // namespace

// ---- Structure records ----

extern "C" int32_t KZVF_Extension(KZVF_State* st, const char* parameter, const char* value) noexcept {
    if (!parameter) return REPORT(st, ERR_NULLSTR);
    if (parameter[0] == '\0') return REPORT(st, ERR_EMPTYSTR);
    if (!value) value = "";
    const int64_t plen = textLength(st, parameter);
    if (plen < 0) return -1;
    const int64_t vlen = textLength(st, value);
    if (vlen < 0) return -1;
    return result(putCode(st, Code::Extension) == 0 &&
                  KZVT_Text(st, parameter, static_cast<uint32_t>(plen)) == 0 &&
                  KZVT_Text(st, value, static_cast<uint32_t>(vlen)) == 0);
}

extern "C" int32_t KZVF_Layer(KZVF_State* st, uint8_t vis, uint8_t detect, const char* name) noexcept {
    if (!name) return REPORT(st, ERR_NULLSTR);
    if (vis > KZV_TRUE) return REPORT(st, ERR_BOOL);
    if (detect > KZV_TRUE) return REPORT(st, ERR_BOOL);
    if (name[0] == '\0') return REPORT(st, ERR_EMPTYSTR);
    const int64_t len = textLength(st, name);
    if (len < 0) return -1;
    // The two flags share the byte after the code; the name's Size pads it.
    return result(putCode(st, Code::Layer) == 0 && KZVT_Bit(st, vis) == 0 &&
                  KZVT_Bit(st, detect) == 0 &&
                  KZVT_Text(st, name, static_cast<uint32_t>(len)) == 0);
}

extern "C" int32_t KZVF_Object(KZVF_State* st, const char* name) noexcept {
    if (!name) return REPORT(st, ERR_NULLSTR);
    const int64_t len = textLength(st, name);
    if (len < 0) return -1;
    return result(putCode(st, Code::Object) == 0 &&
                  KZVT_Text(st, name, static_cast<uint32_t>(len)) == 0);
}

// ---- Path, arc and text records ----

extern "C" int32_t KZVF_Polyline(KZVF_State* st, double start_x, double start_y,
                                 const double* relpoints, uint32_t nrelpoints) noexcept {
    return pathRecord(st, Code::Polyline, start_x, start_y, relpoints, nrelpoints);
}

extern "C" int32_t KZVF_DrawPolygon(KZVF_State* st, double start_x, double start_y,
                                    const double* relpoints, uint32_t nrelpoints) noexcept {
    return pathRecord(st, Code::DrawPolygon, start_x, start_y, relpoints, nrelpoints);
}

extern "C" int32_t KZVF_FillPolygon(KZVF_State* st, double start_x, double start_y,
                                    const double* relpoints, uint32_t nrelpoints) noexcept {
    return pathRecord(st, Code::FillPolygon, start_x, start_y, relpoints, nrelpoints);
}

namespace kzvf {

int32_t trackedPath(KZVF_State* st, TrackedPath kind, double start_x, double start_y,
                    const double* relpoints, uint32_t nrelpoints) noexcept {
    switch (kind) {
    case TrackedPath::Polyline:
        return pathRecord<false>(st, Code::Polyline, start_x, start_y, relpoints, nrelpoints);
    case TrackedPath::DrawPolygon:
        return pathRecord<false>(st, Code::DrawPolygon, start_x, start_y, relpoints, nrelpoints);
    case TrackedPath::FillPolygon:
        return pathRecord<false>(st, Code::FillPolygon, start_x, start_y, relpoints, nrelpoints);
    }
    return -1;
}

}  // namespace kzvf

extern "C" int32_t KZVF_DrawCubicBezier(KZVF_State* st, double start_x, double start_y,
                                        const double* rest, uint32_t nsegs) noexcept {
    return cubicRecord(st, Code::DrawCubicBezier, start_x, start_y, rest, nsegs, false);
}

extern "C" int32_t KZVF_FillCubicBezier(KZVF_State* st, double start_x, double start_y,
                                        const double* rest, uint32_t nsegs) noexcept {
    return cubicRecord(st, Code::FillCubicBezier, start_x, start_y, rest, nsegs, true);
}

extern "C" int32_t KZVF_DrawArc(KZVF_State* st, double center_x, double center_y, double bbox_ur_x,
                                double bbox_ur_y, double start, double end) noexcept {
    return arcRecord(st, Code::DrawArc, center_x, center_y, bbox_ur_x, bbox_ur_y, start, end);
}

extern "C" int32_t KZVF_FillArc(KZVF_State* st, double center_x, double center_y, double bbox_ur_x,
                                double bbox_ur_y, double start, double end) noexcept {
    return arcRecord(st, Code::FillArc, center_x, center_y, bbox_ur_x, bbox_ur_y, start, end);
}

extern "C" int32_t KZVF_Text(KZVF_State* st, double ref_point_x, double ref_point_y,
                             const char* text) noexcept {
    // A NULL text breaks the caller's contract; the text encoder reports it
    // without writing anything.
    if (!text) {
        KZVT_Text(st, nullptr, 0);
        return -1;
    }
    if (!pointFits(st, ref_point_x, ref_point_y)) return -1;
    const int64_t len = textLength(st, text);
    if (len < 0) return -1;
    return result(putCode(st, Code::Text) == 0 && KZVT_Point(st, ref_point_x, ref_point_y) == 0 &&
                  KZVT_Text(st, text, static_cast<uint32_t>(len)) == 0);
}

// ---- Fixed-form drawing records ----

extern "C" int32_t KZVF_Mark(KZVF_State* st, double x, double y) noexcept {
    if (!pointFits(st, x, y)) return -1;
    return result(putCode(st, Code::Mark) == 0 && KZVT_Point(st, x, y) == 0);
}

extern "C" int32_t KZVF_Line(KZVF_State* st, double p0_x, double p0_y, double p1_x,
                             double p1_y) noexcept {
    return twoPointRecord(st, Code::Line, p0_x, p0_y, p1_x, p1_y);
}

extern "C" int32_t KZVF_DrawBox(KZVF_State* st, double ll_x, double ll_y, double ur_x,
                                double ur_y) noexcept {
    return twoPointRecord(st, Code::DrawBox, ll_x, ll_y, ur_x, ur_y);
}

extern "C" int32_t KZVF_FillBox(KZVF_State* st, double ll_x, double ll_y, double ur_x,
                                double ur_y) noexcept {
    return twoPointRecord(st, Code::FillBox, ll_x, ll_y, ur_x, ur_y);
}

extern "C" int32_t KZVF_DrawCircle(KZVF_State* st, double center_x, double center_y,
                                   uint32_t radius) noexcept {
    return circleRecord(st, Code::DrawCircle, center_x, center_y, radius);
}

extern "C" int32_t KZVF_FillCircle(KZVF_State* st, double center_x, double center_y,
                                   uint32_t radius) noexcept {
    return circleRecord(st, Code::FillCircle, center_x, center_y, radius);
}

extern "C" int32_t KZVF_DrawEllipse(KZVF_State* st, double center_x, double center_y,
                                    double bbox_ur_x, double bbox_ur_y) noexcept {
    return ellipseRecord(st, Code::DrawEllipse, center_x, center_y, bbox_ur_x, bbox_ur_y);
}

extern "C" int32_t KZVF_FillEllipse(KZVF_State* st, double center_x, double center_y,
                                    double bbox_ur_x, double bbox_ur_y) noexcept {
    return ellipseRecord(st, Code::FillEllipse, center_x, center_y, bbox_ur_x, bbox_ur_y);
}

// ---- Definition and reference records ----

extern "C" int32_t KZVF_Shape(KZVF_State* st, uint32_t shape_id, double center_x, double center_y,
                              double rotation, double bbox_ur_x, double bbox_ur_y) noexcept {
    if (!(bbox_ur_x > 0) || !(bbox_ur_y > 0)) return REPORT(st, ERR_BBOX);
    if (checkIdentifier(st, shape_id) != 0 || !pointFits(st, center_x, center_y) ||
        !anglesFit(st) || !pointFits(st, bbox_ur_x, bbox_ur_y))
        return -1;
    st->shape_last_id = shape_id;
    // The half extents are an absolute point, not a relative one.
    return result(putCode(st, Code::Shape) == 0 && KZVT_Identifier(st, shape_id) == 0 &&
                  KZVT_Point(st, center_x, center_y) == 0 && KZVT_Angle(st, rotation) == 0 &&
                  KZVT_Point(st, bbox_ur_x, bbox_ur_y) == 0);
}

extern "C" int32_t KZVF_Image(KZVF_State* st, uint32_t image_id, double src_ll_x, double src_ll_y,
                              double src_ur_x, double src_ur_y, double dst_ll_x, double dst_ll_y,
                              double dst_ur_x, double dst_ur_y) noexcept {
    if (!(src_ur_x > src_ll_x) || !(src_ur_y > src_ll_y)) return REPORT(st, ERR_SRCBBOX);
    if (!(dst_ur_x > 0) || !(dst_ur_y > 0)) return REPORT(st, ERR_DSTBBOX);
    if (checkIdentifier(st, image_id) != 0 || !pointFits(st, src_ll_x, src_ll_y) ||
        !relPointFits(st, src_ur_x, src_ur_y) || !pointFits(st, dst_ll_x, dst_ll_y) ||
        !relPointFits(st, dst_ur_x, dst_ur_y))
        return -1;
    // The source's upper-right corner goes out as pixel coordinates, not as
    // an offset from its lower-left corner.
    return result(putCode(st, Code::Image) == 0 && KZVT_Identifier(st, image_id) == 0 &&
                  KZVT_Point(st, src_ll_x, src_ll_y) == 0 &&
                  KZVT_RelPoint(st, src_ur_x, src_ur_y) == 0 &&
                  KZVT_Point(st, dst_ll_x, dst_ll_y) == 0 &&
                  KZVT_RelPoint(st, dst_ur_x, dst_ur_y) == 0);
}

extern "C" int32_t KZVF_StampShape(KZVF_State* st, uint32_t shape_id, double x, double y) noexcept {
    if (checkIdentifier(st, shape_id) != 0 || !pointFits(st, x, y)) return -1;
    st->shape_last_id = shape_id;
    return result(putCode(st, Code::StampShape) == 0 && KZVT_Identifier(st, shape_id) == 0 &&
                  KZVT_Point(st, x, y) == 0);
}

extern "C" int32_t KZVF_RepeatShape(KZVF_State* st, double x, double y) noexcept {
    if (st->shape_last_id > kMaxIdentifier) return REPORT(st, ERR_NOPREVIOUSSHAPE);
    if (!pointFits(st, x, y)) return -1;
    return result(putCode(st, Code::RepeatShape) == 0 && KZVT_Point(st, x, y) == 0);
}

extern "C" int32_t KZVF_FullImage(KZVF_State* st, uint32_t image_id, double dst_ll_x,
                                  double dst_ll_y, double dst_ur_x, double dst_ur_y) noexcept {
    if (!(dst_ur_x > 0) || !(dst_ur_y > 0)) return REPORT(st, ERR_BBOX);
    if (checkIdentifier(st, image_id) != 0 || !pointFits(st, dst_ll_x, dst_ll_y) ||
        !relPointFits(st, dst_ur_x, dst_ur_y))
        return -1;
    return result(putCode(st, Code::FullImage) == 0 && KZVT_Identifier(st, image_id) == 0 &&
                  KZVT_Point(st, dst_ll_x, dst_ll_y) == 0 &&
                  KZVT_RelPoint(st, dst_ur_x, dst_ur_y) == 0);
}

namespace {

// The NSEGS segments of an edge, each at its own size (its size byte, count
// and points) with no size record: the size in force stays as it was.
template <bool Checked>
int packSegments(PointPacker& out, const double* relpoints, uint32_t nsegs,
                 const uint8_t* segmodes, const uint32_t* segsizes) noexcept {
    const double* seg = relpoints;
    for (uint32_t i = 0; i < nsegs; ++i) {
        // The segment's size as a Byte, completing the bits before it.
        out.align();
        if (!out.room()) return -1;
        out.bytes(segmodes[i], 1);
        if (packRelPointArray<Checked>(out, segmodes[i], seg, segsizes[i]) != 0) return -1;
        seg += 2 * size_t{segsizes[i]};
    }
    return 0;
}

// A short edge's segments: fewer than kShortEdge points in all, none wider
// than 32 bits. Their counts take one byte each, the whole record fits the
// packer's block, and every point is the same few operations whatever its
// segment's size: no branch on a size, and no room test.
constexpr uint64_t kShortEdge = 128;
constexpr size_t kShortEdgeRoom = 1024;   // the head, 3 bytes per segment, 4 per point
static_assert(kShortEdge * (3 + 4) + 16 + 8 <= kShortEdgeRoom);

// COMPASS_DIRECTIONS by the low two bits of each coordinate: -1, 0, 1 are
// 3, 0, 1 there.
constexpr auto kCompassByLowBits = [] {
    std::array<uint8_t, 16> t{};
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            t[((x & 3) << 2) | (y & 3)] = COMPASS_DIRECTIONS[x + 1][y + 1];
    return t;
}();

void packShortSegments(PointPacker& out, const double* relpoints, uint32_t nsegs,
                       const uint8_t* segmodes, const uint32_t* segsizes) noexcept {
    const double* p = relpoints;
    for (uint32_t i = 0; i < nsegs; ++i) {
        const unsigned rps = segmodes[i];
        const uint32_t n = segsizes[i];
        out.align();
        out.bytes((uint32_t{segmodes[i]} << 8) | n, 2);   // the size and the one-byte count
        // The pair's compass code, or each coordinate in half the field.
        const bool compass = rps == 3;
        for (const double* end = p + 2 * size_t{n}; p != end; p += 2) {
            const auto ix = static_cast<uint32_t>(static_cast<int32_t>(p[0]));
            const auto iy = static_cast<uint32_t>(static_cast<int32_t>(p[1]));
            const uint32_t code = kCompassByLowBits[((ix & 3) << 2) | (iy & 3)];
            out.wideBits(compass ? code : integerPair(static_cast<uint8_t>(rps), p[0], p[1]), rps);
        }
    }
}

template <bool Checked>
int32_t setEdgeRecord(KZVF_State* st, double p0_x, double p0_y, const double* relpoints,
                      uint32_t nsegs, const uint8_t* segmodes, const uint32_t* segsizes) noexcept {
    if (!relpoints) return REPORT(st, ERR_NULLRELPTARRAY);
    if (nsegs == 0) return REPORT(st, ERR_ZEROSEGS);
    uint8_t widest = 0;
    for (uint32_t i = 0; i < nsegs; ++i) {
        if (!isValidRelPointSize(segmodes[i])) return REPORT(st, ERR_EDGESEGSIZE);
        widest = std::max(widest, segmodes[i]);
    }
    if ((Checked && !pointFits(st, p0_x, p0_y)) || (!Checked && !isValidPointSize(st->point_size)) ||
        checkSize(st, nsegs) != 0)
        return -1;
    uint64_t npoints = 0;
    for (uint32_t i = 0; i < nsegs; ++i) {
        if (checkSize(st, segsizes[i]) != 0) return -1;
        // The array encoder would refuse an empty segment without a report
        // (it leaves that to the record), after the record's code.
        if (segsizes[i] == 0) return REPORT(st, ERR_EMPTYRELPTARRAY);
        npoints += segsizes[i];
    }
    if constexpr (!Checked) {
        // At an integer point size the head is whole bytes: the record is
        // packed in one block, as the path records are.
        const uint8_t ps = st->point_size;
        if (ps == 16 || ps == 24 || ps == 32) {
            PointPacker out(st);
            out.align();   // as the code byte's own flush
            out.bytes(static_cast<uint8_t>(Code::SetEdge), 1);
            out.bytes(integerPair(ps, p0_x, p0_y), ps / 8u);
            out.size(nsegs);
            int rc = 0;
            if (npoints < kShortEdge && widest <= 32 && out.free() >= kShortEdgeRoom)
                packShortSegments(out, relpoints, nsegs, segmodes, segsizes);
            else
                rc = packSegments<false>(out, relpoints, nsegs, segmodes, segsizes);
            if (out.finish() != 0) return -1;
            return rc;
        }
    }
    if (putCode(st, Code::SetEdge) != 0 || KZVT_Point(st, p0_x, p0_y) != 0 ||
        KZVT_Size(st, nsegs) != 0)
        return -1;
    PointPacker out(st);
    const int rc = packSegments<Checked>(out, relpoints, nsegs, segmodes, segsizes);
    if (out.finish() != 0) return -1;
    return rc;
}

}  // namespace

extern "C" int32_t KZVF_SetEdge(KZVF_State* st, double p0_x, double p0_y, const double* relpoints,
                                uint32_t nsegs, const uint8_t* segmodes,
                                const uint32_t* segsizes) noexcept {
    return setEdgeRecord<true>(st, p0_x, p0_y, relpoints, nsegs, segmodes, segsizes);
}

namespace kzvf {

int32_t trackedEdge(KZVF_State* st, double p0_x, double p0_y, const double* relpoints,
                    uint32_t nsegs, const uint8_t* segmodes, const uint32_t* segsizes) noexcept {
    return setEdgeRecord<false>(st, p0_x, p0_y, relpoints, nsegs, segmodes, segsizes);
}

}  // namespace kzvf

extern "C" int32_t KZVF_SetFace(KZVF_State* st, uint32_t nedges, const int32_t* edge_ids,
                                uint32_t nholes, const uint32_t* hole_ids) noexcept {
    // In the order the encoders meet the operands. The identifier array
    // encoders refuse a NULL array without writing.
    if (checkSize(st, nedges) != 0) return -1;
    if (!edge_ids) {
        KZVT_SIdentifiers(st, nullptr, 0);
        return -1;
    }
    for (uint32_t i = 0; i < nedges; ++i)
        if (checkSIdentifier(st, edge_ids[i]) != 0) return -1;
    if (checkSize(st, nholes) != 0) return -1;
    if (!hole_ids) {
        KZVT_Identifiers(st, nullptr, 0);
        return -1;
    }
    for (uint32_t i = 0; i < nholes; ++i)
        if (checkIdentifier(st, hole_ids[i]) != 0) return -1;
    return result(putCode(st, Code::SetFace) == 0 && KZVT_Size(st, nedges) == 0 &&
                  KZVT_SIdentifiers(st, edge_ids, nedges) == 0 && KZVT_Size(st, nholes) == 0 &&
                  KZVT_Identifiers(st, hole_ids, nholes) == 0);
}

extern "C" int32_t KZVF_DrawEdge(KZVF_State* st, int32_t edge_id) noexcept {
    if (checkSIdentifier(st, edge_id) != 0) return -1;
    return result(putCode(st, Code::DrawEdge) == 0 && KZVT_SIdentifier(st, edge_id) == 0);
}

extern "C" int32_t KZVF_DrawEdgeRange(KZVF_State* st, int32_t edge_id_start,
                                      int32_t edge_id_end) noexcept {
    if (checkSIdentifier(st, edge_id_start) != 0 || checkSIdentifier(st, edge_id_end) != 0)
        return -1;
    return result(putCode(st, Code::DrawEdgeRange) == 0 &&
                  KZVT_SIdentifier(st, edge_id_start) == 0 &&
                  KZVT_SIdentifier(st, edge_id_end) == 0);
}

extern "C" int32_t KZVF_FillFace(KZVF_State* st, uint32_t face_id) noexcept {
    if (checkIdentifier(st, face_id) != 0) return -1;
    return result(putCode(st, Code::FillFace) == 0 && KZVT_Identifier(st, face_id) == 0);
}

extern "C" int32_t KZVF_SetImage(KZVF_State* st, uint16_t w, uint16_t h,
                                 const KZV_Color* colors) noexcept {
    // At most 65535 x 65535: formed in 64 bits, it cannot overflow.
    const size_t npixels = size_t{w} * size_t{h};
    if (checkColors(st, colors, npixels) != 0) return -1;
    const uint16_t dims[2] = {w, h};
    if (putCode(st, Code::SetImage) != 0 || KZVT_Uint16s(st, dims, 2) != 0) return -1;
    for (size_t i = 0; i < npixels; ++i)
        if (KZVT_Color(st, colors[i]) != 0) return -1;
    return 0;
}

extern "C" int32_t KZVF_BeginSetShape(KZVF_State* st, double bbox_ur_x, double bbox_ur_y) noexcept {
    if (!(bbox_ur_x > 0) || !(bbox_ur_y > 0)) return REPORT(st, ERR_BBOX);
    if (!pointFits(st, bbox_ur_x, bbox_ur_y)) return -1;
    return result(putCode(st, Code::BeginSetShape) == 0 && KZVT_Point(st, bbox_ur_x, bbox_ur_y) == 0);
}

extern "C" int32_t KZVF_EndSetShape(KZVF_State* st) noexcept {
    return result(putCode(st, Code::EndSetShape) == 0);
}

// ---- Attribute records ----

extern "C" int32_t KZVF_SetBlendMode(KZVF_State* st, uint8_t mode) noexcept {
    if (mode >= kBlendModes) return REPORT(st, ERR_BLENDMODE);
    st->blend_mode = mode;
    return result(putCode(st, Code::SetBlendMode) == 0 && KZVT_Byte(st, mode) == 0);
}

extern "C" int32_t KZVF_SetLineColor(KZVF_State* st, KZV_Color color) noexcept {
    return solidColorRecord(st, Code::SetLineColor, color, &st->line.color, &st->line.color_size);
}

extern "C" int32_t KZVF_SetLineDashes(KZVF_State* st, uint16_t dash) noexcept {
    st->line.dashes = dash;
    return result(putCode(st, Code::SetLineDashes) == 0 && KZVT_Uint16s(st, &dash, 1) == 0);
}

extern "C" int32_t KZVF_SetLineStyle(KZVF_State* st, uint8_t joint, uint8_t begin, uint8_t end,
                                     uint8_t weight) noexcept {
    if (joint >= kJointStyles) return REPORT(st, ERR_LINEJOINT);
    if (begin >= kDecorationStyles) return REPORT(st, ERR_LINEBEGIN);
    if (end >= kDecorationStyles) return REPORT(st, ERR_LINEEND);
    st->line.joint = joint;
    st->line.begin = begin;
    st->line.end = end;
    st->line.weight = weight;
    return result(putCode(st, Code::SetLineStyle) == 0 && KZVT_Byte(st, joint) == 0 &&
                  KZVT_Byte(st, begin) == 0 && KZVT_Byte(st, end) == 0 &&
                  KZVT_Byte(st, weight) == 0);
}

extern "C" int32_t KZVF_SetMarkColor(KZVF_State* st, KZV_Color color) noexcept {
    return solidColorRecord(st, Code::SetMarkColor, color, &st->mark.color, &st->mark.color_size);
}

extern "C" int32_t KZVF_SetMarkStyle(KZVF_State* st, uint8_t type, uint32_t size) noexcept {
    if (type >= kMarkTypes) return REPORT(st, ERR_MARKSTYLE);
    if (checkSize(st, size) != 0) return -1;
    st->mark.type = type;
    st->mark.size = size;
    return result(putCode(st, Code::SetMarkStyle) == 0 && KZVT_Byte(st, type) == 0 &&
                  KZVT_Size(st, size) == 0);
}

extern "C" int32_t KZVF_SetFillColor(KZVF_State* st, KZV_Color color) noexcept {
    return solidColorRecord(st, Code::SetFillColor, color, &st->fill.color, &st->fill.color_size,
                            true);
}

extern "C" int32_t KZVF_SetGradientFill(KZVF_State* st, double p0_x, double p0_y, KZV_Color c0,
                                        double p1_x, double p1_y, KZV_Color c1) noexcept {
    if (!pointFits(st, p0_x, p0_y) || KZVT_VerifyColor(st, c0) != 0 ||
        !pointFits(st, p1_x, p1_y) || KZVT_VerifyColor(st, c1) != 0)
        return -1;
    // The colours are kept as written, indices included: the state records
    // their colour size rather than looking them up.
    KZVF_FillAttr& f = st->fill;
    f.mode = FILL_GRADIENT;
    f.gradient_color_size = st->color_size;
    f.gradient_p0_x = p0_x;
    f.gradient_p0_y = p0_y;
    f.gradient_c0 = c0;
    f.gradient_p1_x = p1_x;
    f.gradient_p1_y = p1_y;
    f.gradient_c1 = c1;
    return result(putCode(st, Code::SetGradientFill) == 0 && KZVT_Point(st, p0_x, p0_y) == 0 &&
                  KZVT_Color(st, c0) == 0 && KZVT_Point(st, p1_x, p1_y) == 0 &&
                  KZVT_Color(st, c1) == 0);
}

extern "C" int32_t KZVF_SetTextureFill(KZVF_State* st, double p_ll_x, double p_ll_y,
                                       uint32_t image_id) noexcept {
    if (!pointFits(st, p_ll_x, p_ll_y) || checkIdentifier(st, image_id) != 0) return -1;
    // The upper-right corner of an earlier stretched texture stays as it was.
    st->fill.mode = FILL_TEXTURE;
    st->fill.texture_ll_x = p_ll_x;
    st->fill.texture_ll_y = p_ll_y;
    st->fill.texture_id = image_id;
    return result(putCode(st, Code::SetTextureFill) == 0 && KZVT_Point(st, p_ll_x, p_ll_y) == 0 &&
                  KZVT_Identifier(st, image_id) == 0);
}

extern "C" int32_t KZVF_SetStretchedTextureFill(KZVF_State* st, double p_ll_x, double p_ll_y,
                                                double p_ur_x, double p_ur_y,
                                                uint32_t image_id) noexcept {
    if (!(p_ur_x > 0) || !(p_ur_y > 0)) return REPORT(st, ERR_BBOX);
    if (!pointFits(st, p_ll_x, p_ll_y) || !relPointFits(st, p_ur_x, p_ur_y) ||
        checkIdentifier(st, image_id) != 0)
        return -1;
    // The record carries the extent; the state keeps both corners.
    st->fill.mode = FILL_STRETCHED_TEXTURE;
    st->fill.texture_ll_x = p_ll_x;
    st->fill.texture_ll_y = p_ll_y;
    st->fill.texture_ur_x = p_ll_x + p_ur_x;
    st->fill.texture_ur_y = p_ll_y + p_ur_y;
    st->fill.texture_id = image_id;
    return result(putCode(st, Code::SetStretchedTextureFill) == 0 &&
                  KZVT_Point(st, p_ll_x, p_ll_y) == 0 && KZVT_RelPoint(st, p_ur_x, p_ur_y) == 0 &&
                  KZVT_Identifier(st, image_id) == 0);
}

extern "C" int32_t KZVF_SetImageStretchMode(KZVF_State* st, uint8_t image_mode) noexcept {
    if (image_mode >= kStretchTypes) return REPORT(st, ERR_IMAGEMODE);
    st->image_stretch_mode = image_mode;
    return result(putCode(st, Code::SetImageStretchMode) == 0 && KZVT_Byte(st, image_mode) == 0);
}

extern "C" int32_t KZVF_SetTextColor(KZVF_State* st, KZV_Color color) noexcept {
    return solidColorRecord(st, Code::SetTextColor, color, &st->text.color, &st->text.color_size);
}

extern "C" int32_t KZVF_SetFont(KZVF_State* st, uint8_t typeface, uint8_t style,
                                uint32_t size) noexcept {
    if (typeface >= kTypefaces) return REPORT(st, ERR_FONTFACE);
    if (style >= kFontStyles) return REPORT(st, ERR_FONTSTYLE);
    if (checkSize(st, size) != 0) return -1;
    st->text.font_typeface = typeface;
    st->text.font_style = style;
    st->text.font_size = size;
    return result(putCode(st, Code::SetFont) == 0 && KZVT_Byte(st, typeface) == 0 &&
                  KZVT_Byte(st, style) == 0 && KZVT_Size(st, size) == 0);
}

extern "C" int32_t KZVF_SetTextAlignment(KZVF_State* st, uint8_t alignment,
                                         double direction) noexcept {
    if (alignment >= kTextAlignments) return REPORT(st, ERR_TEXTALIGNMENT);
    if (!anglesFit(st)) return -1;
    st->text.alignment = alignment;
    st->text.direction = direction;
    return result(putCode(st, Code::SetTextAlignment) == 0 && KZVT_Byte(st, alignment) == 0 &&
                  KZVT_Angle(st, direction) == 0);
}

extern "C" int32_t KZVF_SetPalette(KZVF_State* st, int32_t ncolors, const KZV_Color* colors) noexcept {
    // A count outside 1 to 256 or a NULL array breaks the caller's contract;
    // the colour array encoder refuses both without writing anything.
    if (ncolors < 1 || ncolors > 256 || !colors) {
        KZVT_ColorArray(st, colors, ncolors < 1 ? 0U : static_cast<unsigned>(ncolors));
        return -1;
    }
    const auto n = static_cast<size_t>(ncolors);
    if (checkColors(st, colors, n) != 0) return -1;
    KZVF_Palette next = st->palette;
    if (isIndexColorSize(st->color_size)) {
        // Indices into the palette in force: the new palette selects (and
        // may reorder) its entries and keeps their colour size.
        for (size_t i = 0; i < n; ++i) next.colors[i] = st->palette.colors[colors[i]];
    } else {
        std::copy_n(colors, n, next.colors);
        next.color_size = st->color_size;
    }
    next.length = ncolors;
    // The colour encoder checks an index against the palette in the state,
    // and the indices of this record select from the palette in force before
    // it: a shorter new palette would refuse a valid index halfway through
    // the record. So the operands go out first, and the state takes the new
    // palette whatever the stream did, as if it had been stored before.
    const int32_t rc = result(putCode(st, Code::SetPalette) == 0 &&
                              KZVT_ColorArray(st, colors, static_cast<unsigned>(ncolors)) == 0);
    st->palette = next;
    return rc;
}

// ---- Size records ----

extern "C" int32_t KZVF_SetPointSize(KZVF_State* st, int32_t size) noexcept {
    const int index = sizeIndex(kPointSizes.data(), kPointSizes.size(), size);
    if (index < 0) return REPORT(st, ERR_PTSIZE);
    st->point_size = static_cast<uint8_t>(size);
    return result(KZVT_Byte(st, static_cast<uint8_t>(static_cast<int>(Code::SetPointSize) + index)) == 0);
}

extern "C" int32_t KZVF_SetRelPointSize(KZVF_State* st, int32_t size) noexcept {
    const int index = sizeIndex(kRelPointSizes.data(), kRelPointSizes.size(), size);
    if (index < 0) return REPORT(st, ERR_RELPTSIZE);
    st->rel_point_size = static_cast<uint8_t>(size);
    return result(KZVT_Byte(st, static_cast<uint8_t>(static_cast<int>(Code::SetRelPointSize) + index)) == 0);
}

extern "C" int32_t KZVF_SetColorSize(KZVF_State* st, uint8_t mode) noexcept {
    if (mode >= kColorSizes) return REPORT(st, ERR_COLORSIZE);
    st->color_size = mode;
    return result(putCode(st, Code::SetColorSize) == 0 && KZVT_Byte(st, mode) == 0);
}
