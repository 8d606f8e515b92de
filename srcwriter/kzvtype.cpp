// kzvtype module: the value encoders. Bits go out most significant first;
// every completed byte is handed to the stream at once.
#include "kzvtype.h"

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "kzverror.h"
#include "yio.h"

// Fixed when the library is built, so it needs no one-time initialisation
// shared between threads. (The header's declaration carries the export.)
extern "C" const int KZV_ENDIAN = std::endian::native == std::endian::big ? 1 : 0;

namespace {

constexpr const char* kModule = "kzvtype";

enum Err {
    ERR_IO,
    ERR_BIT,
    ERR_NULLPTR,
    ERR_SIZELIMIT,
    ERR_IDENTIFIERLIMIT,
    ERR_SIDENTIFIERLIMIT,
    ERR_COLOR,
    ERR_COLORARRAY,
    ERR_COLORSIZE,
    ERR_COUNT
};

constexpr std::array<const char*, ERR_COUNT> errstr{
    "I/O error",
    "Bit value must equal KZV_TRUE or KZV_FALSE",
    "Unexpected NULL pointer",
    "Size KZV type limit exceeded",
    "Identifier KZV type limit exceeded",
    "SIdentifier KZV type limit exceeded",
    "Color KZV type invalid for current color size",
    "ColorArray size exceeded",
    "Invalid color size found in state",
};

int report(const KZVF_State* st, int cls, Err e, int line) noexcept {
    KZVE__setContextDescription(st->error, cls, errstr[e], kModule, line);
    return -1;
}

#define REPORT(st, cls, e) report((st), (cls), (e), __LINE__)

constexpr uint32_t kSizeMax = 0x3FFFFF;
constexpr int32_t kSIdMin = -0x200000;
constexpr int32_t kSIdMax = 0x1FFFFF;

// Places the low N bits of V (N <= 56), most significant first. The pending
// bits are widened into a 64-bit register so a whole field goes in with one
// shift; with at most 7 bits pending, 56-bit fields never overflow it. A
// failed byte ends the call with -1 after the I/O report; the later bits of
// the field are not placed and the pending byte is left as it was.
int putBits(KZVF_State* st, uint64_t v, unsigned n) noexcept {
    assert(n <= 56 && st->bit >= 0 && st->bit < 8);
    const unsigned pending = static_cast<unsigned>(st->bit);
    unsigned count = pending + n;
    const uint64_t mask = (uint64_t{1} << n) - 1;
    const uint64_t acc = ((uint64_t{st->current} >> (8 - pending)) << n) | (v & mask);
    while (count >= 8) {
        count -= 8;
        if (YIO_putc(st->file, static_cast<unsigned char>(acc >> count)) == -1)
            return REPORT(st, KZV_ERR_SYSTEM, ERR_IO);
    }
    st->bit = static_cast<int32_t>(count);
    st->current = count == 0 ? 0 : static_cast<uint8_t>(acc << (8 - count));  // the rest at the top
    return 0;
}

// The format's bit placement primitive: the NBITS (0 to 8) low bits of BYTE.
[[maybe_unused]] int writeBits(KZVF_State* st, uint8_t byte, int nbits) noexcept {
    return putBits(st, byte, static_cast<unsigned>(nbits));
}

// One whole byte on an aligned stream.
int putByte(KZVF_State* st, uint8_t b) noexcept {
    if (YIO_putc(st->file, b) == -1) return REPORT(st, KZV_ERR_SYSTEM, ERR_IO);
    return 0;
}

// The N low bytes of V, most significant first, on an aligned stream.
int putBytes(KZVF_State* st, uint64_t v, unsigned n) noexcept {
    while (n-- > 0)
        if (putByte(st, static_cast<uint8_t>(v >> (8 * n))) != 0) return -1;
    return 0;
}

int flush(KZVF_State* st) noexcept {
    if (st->bit == 0) return 0;
    return putBits(st, 0, 8 - static_cast<unsigned>(st->bit));
}

// A size or identifier already checked against kSizeMax, after a flush.
int putSize(KZVF_State* st, uint32_t v) noexcept {
    if (v <= 0x7F) return putByte(st, static_cast<uint8_t>(v));
    if (v <= 0x3FFF) return putBytes(st, 0x8000u | v, 2);
    return putBytes(st, 0xC00000u | v, 3);
}

bool bothWithin(double x, double y, double lo, double hi) noexcept {
    return x >= lo && x <= hi && y >= lo && y <= hi;  // false for NaN
}

// The point and relative point sizes are chosen for every vertex, so the
// integer sizes share one test: inside the widest integer range, -32768 ...
// 32767, a coordinate is integral when it survives the round trip through
// int32 (NaN fails the range). Stores the integers in ix and iy.
bool smallIntegers(double x, double y, int32_t& ix, int32_t& iy) noexcept {
    if (!bothWithin(x, y, -32768.0, 32767.0)) return false;
    ix = static_cast<int32_t>(x);   // in range: defined
    iy = static_cast<int32_t>(y);
    return static_cast<double>(ix) == x && static_cast<double>(iy) == y;
}

// The larger of the two counted in two's complement, v or -v - 1 below 0:
// the size follows from it, as -128 and 127 both need 8 bits.
int32_t magnitude(int32_t ix, int32_t iy) noexcept {
    const int32_t mx = ix < 0 ? -(ix + 1) : ix;
    const int32_t my = iy < 0 ? -(iy + 1) : iy;
    return mx > my ? mx : my;
}

bool validPointSize(uint8_t ps) noexcept { return ps == 16 || ps == 24 || ps == 32 || ps == 64 || ps == 128; }

// A floating coordinate's IEEE bits, most significant byte first on every
// host. Shifting the value out of an integer makes the host order irrelevant,
// so no byte swapping is needed and KZV_ENDIAN is only informative.
int writePointEndian(KZVF_State* st, uint64_t bits, uint8_t indmax) noexcept {
    return putBytes(st, bits, indmax);
}

// Writes the pair at one of the point sizes 16 to 128 on an aligned stream.
// The caller has checked the fit, so the integer conversions are exact.
int writePair(KZVF_State* st, uint8_t size, double x, double y) noexcept {
    switch (size) {
    case 16: {
        const auto ix = static_cast<uint32_t>(static_cast<int32_t>(x)) & 0xFF;
        const auto iy = static_cast<uint32_t>(static_cast<int32_t>(y)) & 0xFF;
        return putBytes(st, (ix << 8) | iy, 2);
    }
    case 24: {
        const auto ix = static_cast<uint32_t>(static_cast<int32_t>(x)) & 0xFFF;
        const auto iy = static_cast<uint32_t>(static_cast<int32_t>(y)) & 0xFFF;
        return putBytes(st, (ix << 12) | iy, 3);
    }
    case 32: {
        const auto ix = static_cast<uint32_t>(static_cast<int32_t>(x)) & 0xFFFF;
        const auto iy = static_cast<uint32_t>(static_cast<int32_t>(y)) & 0xFFFF;
        return putBytes(st, (ix << 16) | iy, 4);
    }
    case 64:
        // The fit check keeps both within +-1e37, inside the float range.
        if (writePointEndian(st, std::bit_cast<uint32_t>(static_cast<float>(x)), 4) != 0) return -1;
        return writePointEndian(st, std::bit_cast<uint32_t>(static_cast<float>(y)), 4);
    case 128:
        if (writePointEndian(st, std::bit_cast<uint64_t>(x), 8) != 0) return -1;
        return writePointEndian(st, std::bit_cast<uint64_t>(y), 8);
    default:
        return -1;
    }
}

// Compass codes indexed [dx + 1][dy + 1]; (0, 0) has no code.
constexpr uint8_t COMPASS_DIRECTIONS[3][3] = {{5, 4, 3}, {6, 255, 2}, {7, 0, 1}};

bool validRelPointSize(uint8_t rps) noexcept {
    return rps == 3 || rps == 6 || rps == 8 || rps == 16 || rps == 24 || rps == 32 || rps == 64 || rps == 128;
}

// The bit-packed field of a fitting step at size 3 or 6.
uint64_t smallStepBits(uint8_t rps, double x, double y) noexcept {
    const auto ix = static_cast<int32_t>(x);
    const auto iy = static_cast<int32_t>(y);
    if (rps == 3) return COMPASS_DIRECTIONS[ix + 1][iy + 1];
    return ((static_cast<uint32_t>(ix) & 7u) << 3) | (static_cast<uint32_t>(iy) & 7u);
}

}  // namespace

// ---- Bit stream and scalar types ----

extern "C" int KZVT_Flush(KZVF_State* st) noexcept { return flush(st); }

extern "C" int KZVT_Bit(KZVF_State* st, int bit) noexcept {
    if (bit != KZV_TRUE && bit != KZV_FALSE) return REPORT(st, KZV_ERR_PARAM, ERR_BIT);
    return putBits(st, static_cast<uint64_t>(bit), 1);
}

extern "C" int KZVT_Byte(KZVF_State* st, uint8_t byte) noexcept {
    if (flush(st) != 0) return -1;
    return putByte(st, byte);
}

extern "C" int KZVT_Uint16s(KZVF_State* st, const uint16_t* uints, uint32_t nuints) noexcept {
    if (!uints) return REPORT(st, KZV_ERR_PARAM, ERR_NULLPTR);
    if (flush(st) != 0) return -1;
    for (uint32_t i = 0; i < nuints; ++i)
        if (putBytes(st, uints[i], 2) != 0) return -1;
    return 0;
}

extern "C" int KZVT_Size(KZVF_State* st, uint32_t size) noexcept {
    if (size > kSizeMax) return REPORT(st, KZV_ERR_LIMITS, ERR_SIZELIMIT);
    if (flush(st) != 0) return -1;
    return putSize(st, size);
}

extern "C" int KZVT_Identifier(KZVF_State* st, uint32_t id) noexcept {
    if (id > kSizeMax) return REPORT(st, KZV_ERR_LIMITS, ERR_IDENTIFIERLIMIT);
    if (flush(st) != 0) return -1;
    return putSize(st, id);
}

extern "C" int KZVT_Identifiers(KZVF_State* st, const uint32_t* ids, uint32_t nids) noexcept {
    if (!ids) return REPORT(st, KZV_ERR_PARAM, ERR_NULLPTR);
    if (flush(st) != 0) return -1;
    for (uint32_t i = 0; i < nids; ++i)
        if (KZVT_Identifier(st, ids[i]) != 0) return -1;
    return 0;
}

extern "C" int KZVT_SIdentifier(KZVF_State* st, int32_t id) noexcept {
    if (id < kSIdMin || id > kSIdMax) return REPORT(st, KZV_ERR_LIMITS, ERR_SIDENTIFIERLIMIT);
    if (flush(st) != 0) return -1;
    const auto u = static_cast<uint32_t>(id);  // two's complement: mask unsigned, never shift a negative
    if (id >= -64 && id <= 63) return putByte(st, static_cast<uint8_t>(u & 0x7F));
    if (id >= -8192 && id <= 8191) return putBytes(st, 0x8000u | (u & 0x3FFF), 2);
    return putBytes(st, 0xC00000u | (u & 0x3FFFFF), 3);
}

extern "C" int KZVT_SIdentifiers(KZVF_State* st, const int32_t* ids, uint32_t nids) noexcept {
    if (!ids) return REPORT(st, KZV_ERR_PARAM, ERR_NULLPTR);
    if (flush(st) != 0) return -1;
    for (uint32_t i = 0; i < nids; ++i)
        if (KZVT_SIdentifier(st, ids[i]) != 0) return -1;
    return 0;
}

extern "C" int KZVT_Text(KZVF_State* st, const char* text, uint32_t size) noexcept {
    if (!text) return REPORT(st, KZV_ERR_PARAM, ERR_NULLPTR);
    if (KZVT_Size(st, size) != 0) return -1;
    if (size == 0) return 0;
    if (YIO_write(st->file, text, size) != size) return REPORT(st, KZV_ERR_SYSTEM, ERR_IO);
    return 0;
}

extern "C" int KZVT_Angle(KZVF_State* st, double angle) noexcept {
    // A NaN or infinite angle has no direction; it is written as 0 degrees so
    // that the record around it stays whole.
    if (!std::isfinite(angle)) angle = 0.0;
    // The remainder is exact, and equals repeated subtraction (or addition) of
    // 360 for every finite angle, but ends at once for huge ones.
    if (angle >= 360.0 || angle < 0.0) {
        angle = std::fmod(angle, 360.0);
        if (angle < 0.0) angle += 360.0;
    }
    const double r = ((angle / 360.0) * 2.0) * std::numbers::pi;
    const double s = std::sin(r);
    const double c = std::cos(r);
    double k;
    switch (st->point_size) {
    case 16: k = 127.0; break;
    case 24: k = 2047.0; break;
    case 32: k = 32767.0; break;
    case 64:
    case 128: return KZVT_Point(st, c, s);
    default: return -1;
    }
    return KZVT_Point(st, std::floor(c * k), std::floor(s * k));
}

// ---- Colours ----

extern "C" int KZVT_VerifyColor(const KZVF_State* st, KZV_Color color) noexcept {
    // Unsigned comparison: a palette of length 0 admits no index. A negative
    // length (never stored by the palette record) admits none either, rather
    // than wrapping round to admit every index.
    const uint32_t length = st->palette.length > 0 ? static_cast<uint32_t>(st->palette.length) : 0;
    bool ok;
    switch (st->color_size) {
    case KZV_COLOR_INDEX1: ok = color < length && color <= 1; break;
    case KZV_COLOR_INDEX8: ok = color < length; break;
    case KZV_COLOR_GRAY8: ok = color <= 0xFF; break;
    case KZV_COLOR_GRAY12: ok = color <= 0xFFF; break;
    case KZV_COLOR_GRAY16: ok = color <= 0xFFFF; break;
    case KZV_COLOR_GA: ok = true; break;
    case KZV_COLOR_RGB: ok = (color & 0xFF000000u) == 0; break;
    case KZV_COLOR_RGBA: ok = true; break;
    default: return REPORT(st, KZV_ERR_INTERNAL, ERR_COLORSIZE);
    }
    if (!ok) return REPORT(st, KZV_ERR_LIMITS, ERR_COLOR);
    return 0;
}

extern "C" int KZVT_Color(KZVF_State* st, KZV_Color color) noexcept {
    if (KZVT_VerifyColor(st, color) != 0) return -1;
    switch (st->color_size) {
    case KZV_COLOR_INDEX1: return putBits(st, color & 1u, 1);
    case KZV_COLOR_INDEX8:
    case KZV_COLOR_GRAY8: return KZVT_Byte(st, static_cast<uint8_t>(color));
    case KZV_COLOR_GRAY12: return putBits(st, color & 0xFFFu, 12);
    default: break;
    }
    if (flush(st) != 0) return -1;
    switch (st->color_size) {
    case KZV_COLOR_GRAY16: return putBytes(st, color & 0xFFFFu, 2);
    case KZV_COLOR_RGB: return putBytes(st, color & 0xFFFFFFu, 3);
    default: return putBytes(st, color, 4);  // GA: gray then alpha halves; RGBA
    }
}

extern "C" int KZVT_ColorArray(KZVF_State* st, const KZV_Color* colors, unsigned int ncolors) noexcept {
    if (ncolors == 0 || ncolors > 256) return REPORT(st, KZV_ERR_LIMITS, ERR_COLORARRAY);
    if (!colors) return REPORT(st, KZV_ERR_PARAM, ERR_NULLPTR);
    if (KZVT_Byte(st, static_cast<uint8_t>(ncolors - 1)) != 0) return -1;
    for (unsigned int i = 0; i < ncolors; ++i)
        if (KZVT_Color(st, colors[i]) != 0) return -1;
    return 0;
}

// ---- Absolute points and the file header ----

extern "C" uint8_t KZVT_MinPointSize(double x, double y) noexcept {
    if (int32_t ix = 0, iy = 0; smallIntegers(x, y, ix, iy)) {
        const int32_t m = magnitude(ix, iy);
        if (m <= 127) return 16;
        if (m <= 2047) return 24;
        return 32;
    }
    if (bothWithin(x, y, -1e37, 1e37)) return 64;
    return 128;
}

extern "C" int KZVT_VerifyPoint(const KZVF_State* st, double x, double y) noexcept {
    return KZVT_MinPointSize(x, y) <= st->point_size ? 0 : -1;
}

extern "C" int KZVT_Point(KZVF_State* st, double x, double y) noexcept {
    // Both silent failures come before the flush: the stream stays untouched.
    if (KZVT_VerifyPoint(st, x, y) != 0 || !validPointSize(st->point_size)) return -1;
    if (flush(st) != 0) return -1;
    return writePair(st, st->point_size, x, y);
}

extern "C" int KZVT_PointArray(KZVF_State* st, const double* points, uint32_t npoints) noexcept {
    if (!points || npoints == 0) return -1;
    if (KZVT_Size(st, npoints) != 0) return -1;
    for (uint32_t i = 0; i < npoints; ++i)
        if (KZVT_Point(st, points[2 * size_t{i}], points[2 * size_t{i} + 1]) != 0) return -1;
    return 0;
}

extern "C" int KZVT_Header(KZVF_State* st, double WHres_x, double WHres_y, double XYll_x, double XYll_y,
                           double XYur_x, double XYur_y, double XYmm_x, double XYmm_y,
                           KZV_Color background) noexcept {
    const uint8_t lead[] = {0x4B, 0x5A, 0x56, 0x98, 0xE1, 0x00, 0x00, 0x04, st->point_size, st->rel_point_size};
    for (uint8_t b : lead)
        if (KZVT_Byte(st, b) != 0) return -1;
    if (KZVT_Point(st, WHres_x, WHres_y) != 0) return -1;
    if (KZVT_Point(st, XYll_x, XYll_y) != 0) return -1;
    if (KZVT_Point(st, XYur_x, XYur_y) != 0) return -1;
    if (KZVT_Point(st, XYmm_x, XYmm_y) != 0) return -1;
    return KZVT_Color(st, background);
}

// ---- Relative points ----

namespace {

// The smallest relative point size of (dx, dy). The encoders below call it
// directly, not through the exported name, so that it inlines into the
// per-point loops.
uint8_t minRelPointSize(double dx, double dy) noexcept {
    if (int32_t ix = 0, iy = 0; smallIntegers(dx, dy, ix, iy)) {
        // The compass code holds the eight unit steps, not the zero step.
        if (ix >= -1 && ix <= 1 && iy >= -1 && iy <= 1) return (ix | iy) != 0 ? 3 : 6;
        const int32_t m = magnitude(ix, iy);
        if (m <= 3) return 6;
        if (m <= 7) return 8;
        if (m <= 127) return 16;
        if (m <= 2047) return 24;
        return 32;
    }
    if (bothWithin(dx, dy, -1e37, 1e37)) return 64;
    return 128;
}

bool fitsRelPoint(const KZVF_State* st, double x, double y) noexcept {
    return minRelPointSize(x, y) <= st->rel_point_size;
}

}  // namespace

extern "C" uint8_t KZVT_MinRelPointSize(double dx, double dy) noexcept { return minRelPointSize(dx, dy); }

extern "C" int KZVT_VerifyRelPoint(const KZVF_State* st, double x, double y) noexcept {
    return fitsRelPoint(st, x, y) ? 0 : -1;
}

namespace {

int relPoint(KZVF_State* st, double x, double y) noexcept {
    const uint8_t rps = st->rel_point_size;
    if (!fitsRelPoint(st, x, y) || !validRelPointSize(rps)) return -1;
    switch (rps) {
    case 3: return putBits(st, smallStepBits(3, x, y), 3);
    case 6: return putBits(st, smallStepBits(6, x, y), 6);
    case 8: {
        if (flush(st) != 0) return -1;
        const auto ix = static_cast<uint32_t>(static_cast<int32_t>(x)) & 0xF;
        const auto iy = static_cast<uint32_t>(static_cast<int32_t>(y)) & 0xF;
        return putByte(st, static_cast<uint8_t>((ix << 4) | iy));
    }
    default:
        if (flush(st) != 0) return -1;
        return writePair(st, rps, x, y);
    }
}

}  // namespace

extern "C" int KZVT_RelPoint(KZVF_State* st, double x, double y) noexcept { return relPoint(st, x, y); }

extern "C" int KZVT_RelPointArray(KZVF_State* st, const double* relpoints, uint32_t nrelpoints) noexcept {
    if (!relpoints || nrelpoints == 0) return -1;
    if (KZVT_Size(st, nrelpoints) != 0) return -1;
    const uint8_t rps = st->rel_point_size;
    if (rps != 3 && rps != 6) {
        for (uint32_t i = 0; i < nrelpoints; ++i)
            if (relPoint(st, relpoints[2 * size_t{i}], relpoints[2 * size_t{i} + 1]) != 0) return -1;
        return 0;
    }
    // Bit-packed sizes: gather up to 54 bits of fields (18 compass codes or
    // 9 six-bit steps) and place them with one call. A step that does not fit
    // ends the array after the steps before it are placed.
    const unsigned width = rps;
    const unsigned perBatch = 54 / width;
    uint64_t batch = 0;
    unsigned inBatch = 0;
    for (uint32_t i = 0; i < nrelpoints; ++i) {
        const double x = relpoints[2 * size_t{i}];
        const double y = relpoints[2 * size_t{i} + 1];
        if (!fitsRelPoint(st, x, y)) {
            if (inBatch != 0 && putBits(st, batch, inBatch * width) != 0) return -1;
            return -1;
        }
        batch = (batch << width) | smallStepBits(rps, x, y);
        if (++inBatch == perBatch) {
            if (putBits(st, batch, inBatch * width) != 0) return -1;
            batch = 0;
            inBatch = 0;
        }
    }
    if (inBatch != 0) return putBits(st, batch, inBatch * width);
    return 0;
}
