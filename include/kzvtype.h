/*
 * kzvtype.h - the value encoders of the KZV format.
 *
 * Every encoder writes one value into the stream of a KZVF_State, packing
 * bits most significant first, and returns 0 on success or -1 on failure.
 * Failures are reported to the state's error context (module "kzvtype"),
 * except the silent ones: a point or relative point that does not fit the
 * size in force, an empty or NULL point array, and a point size the state
 * never holds. Checks come before anything is written; an I/O failure may
 * leave a value written in part.
 *
 * Bit-packed: bits, colours at sizes INDEX1 and GRAY12, relative points at
 * sizes 3 and 6. Everything else is byte-aligned: it first pads a partly
 * filled byte with zero bits.
 *
 * The client colour packing functions (KZV_encodeRGBAColor, ...) belong to
 * the writer interface, kzvwriter.h.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVTYPE_H
#define KZVTYPE_H

#include "kzvdefs.h"

#include "kzvfunction.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Host byte order for the floating point sizes: 1 when the most significant
 *  byte comes first in memory, 0 when it comes last. Fixed when the library
 *  is built. */
KZV_API extern const int KZV_ENDIAN;

/* ---- Bit stream and scalar types ---- */

/** Pads a partly filled byte with zero bits and writes it; nothing when aligned. */
KZV_API int KZVT_Flush(KZVF_State *st) KZV_NOEXCEPT;
/** One bit, KZV_TRUE or KZV_FALSE, bit-packed. */
KZV_API int KZVT_Bit(KZVF_State *st, int bit) KZV_NOEXCEPT;
/** Flush, then the byte. */
KZV_API int KZVT_Byte(KZVF_State *st, uint8_t byte) KZV_NOEXCEPT;
/** Flush, then each value high byte first; no count. */
KZV_API int KZVT_Uint16s(KZVF_State *st, const uint16_t *uints, uint32_t nuints) KZV_NOEXCEPT;
/** A size, 0 to 0x3FFFFF, in one to three bytes. */
KZV_API int KZVT_Size(KZVF_State *st, uint32_t size) KZV_NOEXCEPT;
/** An identifier, 0 to 0x3FFFFF, written as a size. */
KZV_API int KZVT_Identifier(KZVF_State *st, uint32_t id) KZV_NOEXCEPT;
/** Flush, then each identifier; no count. Stops at the first failure. */
KZV_API int KZVT_Identifiers(KZVF_State *st, const uint32_t *ids, uint32_t nids) KZV_NOEXCEPT;
/** A signed identifier, -0x200000 to 0x1FFFFF, in one to three bytes. */
KZV_API int KZVT_SIdentifier(KZVF_State *st, int32_t id) KZV_NOEXCEPT;
/** Flush, then each signed identifier; no count. Stops at the first failure. */
KZV_API int KZVT_SIdentifiers(KZVF_State *st, const int32_t *ids, uint32_t nids) KZV_NOEXCEPT;
/** SIZE as a size, then SIZE bytes of TEXT as they are. */
KZV_API int KZVT_Text(KZVF_State *st, const char *text, uint32_t size) KZV_NOEXCEPT;
/** An angle in degrees as its direction vector, one point at the state's
 *  point size. NaN and infinite angles are written as 0 degrees. */
KZV_API int KZVT_Angle(KZVF_State *st, double angle) KZV_NOEXCEPT;

/* ---- Colours ---- */

/** Checks COLOR against the state's colour size and palette; writes nothing. */
KZV_API int KZVT_VerifyColor(const KZVF_State *st, KZV_Color color) KZV_NOEXCEPT;
/** Checks, then writes COLOR at the state's colour size. */
KZV_API int KZVT_Color(KZVF_State *st, KZV_Color color) KZV_NOEXCEPT;
/** NCOLORS (1 to 256) less one as a byte, then each colour. */
KZV_API int KZVT_ColorArray(KZVF_State *st, const KZV_Color *colors, unsigned int ncolors) KZV_NOEXCEPT;

/* ---- Absolute points and the file header ---- */

/** The smallest point size (16, 24, 32, 64 or 128) that holds (X, Y). */
KZV_API uint8_t KZVT_MinPointSize(double x, double y) KZV_NOEXCEPT;
/** 0 when (X, Y) fits the state's point size, else -1; reports nothing. */
KZV_API int KZVT_VerifyPoint(const KZVF_State *st, double x, double y) KZV_NOEXCEPT;
/** Flush, then (X, Y) at the state's point size. -1 without a report when
 *  the pair does not fit. */
KZV_API int KZVT_Point(KZVF_State *st, double x, double y) KZV_NOEXCEPT;
/** NPOINTS as a size, then each pair of POINTS (x0, y0, x1, y1, ...). */
KZV_API int KZVT_PointArray(KZVF_State *st, const double *points, uint32_t npoints) KZV_NOEXCEPT;
/** The file header: magic and version bytes, the state's point size and
 *  relative point size, four points and the background colour. */
KZV_API int KZVT_Header(KZVF_State *st, double WHres_x, double WHres_y, double XYll_x,
                        double XYll_y, double XYur_x, double XYur_y, double XYmm_x,
                        double XYmm_y, KZV_Color background) KZV_NOEXCEPT;

/* ---- Relative points ---- */

/** The smallest relative point size (3, 6, 8, 16, 24, 32, 64 or 128) that
 *  holds the difference (DX, DY). */
KZV_API uint8_t KZVT_MinRelPointSize(double dx, double dy) KZV_NOEXCEPT;
/** 0 when (X, Y) fits the state's relative point size, else -1; reports nothing. */
KZV_API int KZVT_VerifyRelPoint(const KZVF_State *st, double x, double y) KZV_NOEXCEPT;
/** The difference (X, Y) at the state's relative point size. -1 without a
 *  report when it does not fit. */
KZV_API int KZVT_RelPoint(KZVF_State *st, double x, double y) KZV_NOEXCEPT;
/** NRELPOINTS as a size, then each pair of RELPOINTS (dx0, dy0, ...). At sizes
 *  3 and 6 the pairs follow back to back and the last bits stay pending. */
KZV_API int KZVT_RelPointArray(KZVF_State *st, const double *relpoints, uint32_t nrelpoints) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZVTYPE_H */
