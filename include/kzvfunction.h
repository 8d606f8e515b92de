/*
 * kzvfunction.h - the encoder state of one KZV output stream, and the record
 * writers that write one record each into a state's stream.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVFUNCTION_H
#define KZVFUNCTION_H

#include "kzvdefs.h"

/* C++ callers may rely on the library never throwing. */
#ifndef KZV_NOEXCEPT
#  ifdef __cplusplus
#    define KZV_NOEXCEPT noexcept
#  else
#    define KZV_NOEXCEPT
#  endif
#endif
#include "kzverror.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stream layer's handle (yio.h); states only borrow it. */
struct YIO_File;

/** Which fill is in force. */
typedef enum KZVF_FILL_MODE {
  FILL_COLOR = 0,             /**< plain colour */
  FILL_GRADIENT = 1,          /**< linear gradient between two points */
  FILL_TEXTURE = 2,           /**< tiled image */
  FILL_STRETCHED_TEXTURE = 3  /**< image stretched over a rectangle */
} KZVF_FILL_MODE;

/** Line attributes. */
typedef struct KZVF_LineAttr {
  KZV_Color color;    /**< the colour the reader uses (palette entry for index sizes) */
  uint8_t color_size; /**< colour size of color */
  uint16_t dashes;    /**< 16-bit dash pattern */
  uint8_t joint;      /**< KZV_JOINT_STYLE */
  uint8_t begin;      /**< KZV_LINE_DECORATION_STYLE at the start */
  uint8_t end;        /**< KZV_LINE_DECORATION_STYLE at the end */
  uint8_t weight;     /**< line width in file units */
} KZVF_LineAttr;

/** Mark attributes. */
typedef struct KZVF_MarkAttr {
  KZV_Color color;
  uint8_t color_size;
  uint8_t type;  /**< KZV_MARK_TYPE */
  uint32_t size;
} KZVF_MarkAttr;

/** Fill attributes; mode says which group is in force. */
typedef struct KZVF_FillAttr {
  KZVF_FILL_MODE mode;
  KZV_Color color;
  uint8_t color_size;
  uint8_t gradient_color_size; /**< colour size of both gradient colours */
  double gradient_p0_x;
  double gradient_p0_y;
  KZV_Color gradient_c0;
  double gradient_p1_x;
  double gradient_p1_y;
  KZV_Color gradient_c1;
  double texture_ll_x;
  double texture_ll_y;
  uint32_t texture_id;        /**< image identifier of the texture */
  double texture_ur_x;
  double texture_ur_y;
} KZVF_FillAttr;

/** Text attributes. */
typedef struct KZVF_TextAttr {
  KZV_Color color;
  uint8_t color_size;
  uint8_t font_typeface; /**< KZV_FONT_TYPEFACE */
  uint8_t font_style;    /**< KZV_FONT_STYLE */
  uint32_t font_size;    /**< in file units */
  uint8_t alignment;     /**< KZV_TEXT_ALIGNMENT */
  double direction;      /**< angle in degrees */
} KZVF_TextAttr;

/** Colour palette. */
typedef struct KZVF_Palette {
  KZV_Color colors[256];
  int32_t length;     /**< number of valid entries, 1 to 256 */
  uint8_t color_size; /**< colour size of the entries */
} KZVF_Palette;

/** Encoder state of one output stream: the stream, the byte being filled bit
 *  by bit, the error context, and the modal attributes in force at the
 *  stream's end. */
typedef struct KZVF_State {
  struct YIO_File *file;  /**< stream written to; not owned */
  uint8_t current;        /**< byte being filled, most significant bit first */
  int32_t bit;            /**< bits of current already placed, 0 to 7 */
  KZVE_Context *error;    /**< where failures are reported; not owned */
  uint8_t point_size;     /**< 16, 24, 32, 64 or 128 */
  uint8_t rel_point_size; /**< 3, 6, 8, 16, 24, 32, 64 or 128 */
  uint8_t color_size;     /**< KZV_COLOR_MODE */
  uint8_t blend_mode;     /**< KZV_BLEND_MODE */
  KZVF_LineAttr line;
  KZVF_MarkAttr mark;
  KZVF_FillAttr fill;
  uint8_t image_stretch_mode; /**< KZV_STRETCH_TYPE */
  KZVF_TextAttr text;
  KZVF_Palette palette;
  uint32_t shape_last_id; /**< last shape placed; 0x400000 when none */
} KZVF_State;

/** A new state on FILE reporting into ERROR (neither NULL; both borrowed),
 *  nothing pending, attributes at their defaults; point_size and
 *  rel_point_size are 0 until the caller sets them. NULL, with nothing
 *  reported, when memory is exhausted. */
KZV_API KZVF_State *KZVF_CreateState(struct YIO_File *file, KZVE_Context *error) KZV_NOEXCEPT;

/** Releases ST; the stream and the error context are left alone. */
KZV_API void KZVF_DestroyState(KZVF_State *st) KZV_NOEXCEPT;

/** Sets the modal attributes to their defaults. Leaves file, current, bit,
 *  error, point_size, rel_point_size and the mark fields as they are. */
KZV_API void KZVF_ResetStateDefaults(KZVF_State *st) KZV_NOEXCEPT;

/** Copies every modal attribute (sizes, blend mode, line, mark, fill, image
 *  stretch mode, text, whole palette) from FROM to TO. Not shape_last_id, not
 *  the stream fields. Returns 0. */
KZV_API int KZVF_CopyStateVars(KZVF_State *to, const KZVF_State *from) KZV_NOEXCEPT;

/** KZVF_CopyStateVars, then error, file, current and bit: TO continues FROM's
 *  stream and pending byte. TO's shape_last_id is kept. Returns 0. */
KZV_API int KZVF_CopyStates(KZVF_State *to, const KZVF_State *from) KZV_NOEXCEPT;

/** 0 when ST1 and ST2 are the same state or their palettes are equal,
 *  otherwise the first difference of: length, color_size, the entries below
 *  length (32-bit arithmetic). */
KZV_API int32_t KZVF_ComparePalette(const KZVF_State *st1, const KZVF_State *st2) KZV_NOEXCEPT;

/* ---- Record writers ---- */

#ifdef __cplusplus
}
#endif

#endif /* KZVFUNCTION_H */
