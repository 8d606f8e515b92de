/*
 * kzvdefs.h - enumerations, flag values and basic types shared by every
 * layer of libkzvwriter and by readers of KZV files.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVDEFS_H
#define KZVDEFS_H

#include <stdint.h>

#ifndef KZV_API
#  if defined(__GNUC__) || defined(__clang__)
#    define KZV_API __attribute__((visibility("default")))
#  else
#    define KZV_API
#  endif
#endif

/* Every function of the library is declared with KZV_NOEXCEPT: C++ callers
 * may rely on it never throwing. */
#ifndef KZV_NOEXCEPT
#  ifdef __cplusplus
#    define KZV_NOEXCEPT noexcept
#  else
#    define KZV_NOEXCEPT
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The library's flag values. */
#define KZV_TRUE 1
#define KZV_FALSE 0

/** Number of relative point sizes (3, 6, 8, 16, 24, 32, 64, 128 bits per pair). */
#define KZV_NUM_RELPOINTS 8

/** A colour; its layout depends on the colour size (see KZV_COLOR_MODE).
 *  The index sizes hold a palette index. */
typedef uint32_t KZV_Color;

/** Classes of failure reported through a file's error context. */
typedef enum KZV_ERROR_CODE {
  KZV_ERR_NONE = 0,     /**< no error recorded */
  KZV_ERR_SYSTEM = 1,   /**< the stream layer refused an operation, or memory ran out */
  KZV_ERR_LIMITS = 2,   /**< a value does not fit its file encoding, or a table is full */
  KZV_ERR_CONTEXT = 3,  /**< the call is not valid in the current definition state */
  KZV_ERR_PARAM = 4,    /**< an argument value is invalid */
  KZV_ERR_INTERNAL = 5  /**< an internal consistency check failed */
} KZV_ERROR_CODE;

/** Colour sizes: how a KZV_Color is laid out and written. */
typedef enum KZV_COLOR_MODE {
  KZV_COLOR_INDEX1 = 0, /**< 1-bit palette index */
  KZV_COLOR_INDEX8 = 1, /**< 8-bit palette index */
  KZV_COLOR_GRAY8 = 2,  /**< 8-bit grey level */
  KZV_COLOR_GRAY12 = 3, /**< 12-bit grey level */
  KZV_COLOR_GRAY16 = 4, /**< 16-bit grey level */
  KZV_COLOR_GA = 5,     /**< 16-bit grey and 16-bit alpha */
  KZV_COLOR_RGB = 6,    /**< 8 bits each of red, green, blue */
  KZV_COLOR_RGBA = 7    /**< 8 bits each of red, green, blue, alpha */
} KZV_COLOR_MODE;

/** Blend modes: the Porter-Duff compositing operators, source being what is
 *  drawn and destination what is already there. */
typedef enum KZV_BLEND_MODE {
  KZV_BLEND_CLEAR = 0,               /**< neither: the area becomes transparent */
  KZV_BLEND_SOURCE = 1,              /**< source replaces destination */
  KZV_BLEND_SOURCE_OVER_DEST = 2,    /**< source over destination (the default) */
  KZV_BLEND_SOURCE_HELD_DEST = 3,    /**< source in destination */
  KZV_BLEND_SOURCE_OUT_DEST = 4,     /**< source out of destination */
  KZV_BLEND_SOURCE_ATOP_DEST = 5,    /**< source atop destination */
  KZV_BLEND_DEST_OVER_SOURCE = 6,    /**< destination over source */
  KZV_BLEND_DEST_HELD_SOURCE = 7     /**< destination in source */
} KZV_BLEND_MODE;

/** How line segments are joined. */
typedef enum KZV_JOINT_STYLE {
  KZV_JOINT_DEFAULT = 0, /**< the reader's default joint */
  KZV_JOINT_MITER = 1,   /**< sharp, mitred corners */
  KZV_JOINT_ROUND = 2,   /**< rounded corners */
  KZV_JOINT_BEVEL = 3    /**< cut-off corners */
} KZV_JOINT_STYLE;

/** Decoration at the start or end of a line. */
typedef enum KZV_LINE_DECORATION_STYLE {
  KZV_NO_ARROW = 0,      /**< plain line end */
  KZV_LINE_ARROW = 1,    /**< open arrowhead of two strokes */
  KZV_HOLLOW_ARROW = 2,  /**< closed, unfilled triangle */
  KZV_FILLED_ARROW = 3,  /**< closed, filled triangle */
  KZV_SQUARE_ARROW = 4,  /**< filled square */
  KZV_OVAL_ARROW = 5     /**< filled circle */
} KZV_LINE_DECORATION_STYLE;

/** Mark symbols. */
typedef enum KZV_MARK_TYPE {
  KZV_MARK_PLUS = 0,           /**< + */
  KZV_MARK_CROSS = 1,          /**< x */
  KZV_MARK_STAR = 2,           /**< * (plus and cross together) */
  KZV_MARK_CIRCLE = 3,         /**< filled circle */
  KZV_MARK_HOLLOW_CIRCLE = 4,  /**< circle outline */
  KZV_MARK_SQUARE = 5,         /**< filled square */
  KZV_MARK_HOLLOW_SQUARE = 6,  /**< square outline */
  KZV_MARK_DIAMOND = 7,        /**< filled diamond */
  KZV_MARK_HOLLOW_DIAMOND = 8  /**< diamond outline */
} KZV_MARK_TYPE;

/** Font families. */
typedef enum KZV_FONT_TYPEFACE {
  KZV_FONT_DEFAULT = 0,    /**< the reader's default font */
  KZV_FONT_SERIF = 1,      /**< a serif family */
  KZV_FONT_MONOSPACE = 2,  /**< a fixed-width family */
  KZV_FONT_SANS_SERIF = 3  /**< a sans-serif family */
} KZV_FONT_TYPEFACE;

/** Font styles. */
typedef enum KZV_FONT_STYLE {
  KZV_FONT_PLAIN = 0,
  KZV_FONT_BOLD = 1,
  KZV_FONT_ITALIC = 2,
  KZV_FONT_BOLD_ITALIC = 3
} KZV_FONT_STYLE;

/** The reference point of a text: rows top, centre, bottom and baseline,
 *  each by columns left, centre and right. */
typedef enum KZV_TEXT_ALIGNMENT {
  KZV_TEXT_TOPLEFT = 0,
  KZV_TEXT_TOPCENTER = 1,
  KZV_TEXT_TOPRIGHT = 2,
  KZV_TEXT_CENTERLEFT = 3,
  KZV_TEXT_CENTER = 4,
  KZV_TEXT_CENTERRIGHT = 5,
  KZV_TEXT_BOTTOMLEFT = 6,
  KZV_TEXT_BOTTOMCENTER = 7,
  KZV_TEXT_BOTTOMRIGHT = 8,
  KZV_TEXT_BASELEFT = 9,
  KZV_TEXT_BASECENTER = 10,  /**< the default */
  KZV_TEXT_BASERIGHT = 11
} KZV_TEXT_ALIGNMENT;

/** How images are resampled when drawn at another size. */
typedef enum KZV_STRETCH_TYPE {
  KZV_STRETCH_NEAREST = 0,  /**< nearest neighbour */
  KZV_STRETCH_BILINEAR = 1  /**< bilinear interpolation */
} KZV_STRETCH_TYPE;

/** Kinds of path opened by KZV_begin. */
typedef enum KZV_BEGIN_TYPE {
  KZV_BEGIN_POLYLINE = 0,
  KZV_BEGIN_POLYGON = 1,
  KZV_BEGIN_CUBIC = 2
} KZV_BEGIN_TYPE;

#ifdef __cplusplus
}
#endif

#endif /* KZVDEFS_H */
