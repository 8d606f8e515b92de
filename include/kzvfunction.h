/*
 * kzvfunction.h - the encoder state of one KZV output stream, and the record
 * writers that write one record each into a state's stream.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVFUNCTION_H
#define KZVFUNCTION_H

#include "kzvdefs.h"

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
  KZV_Color color;    /**< the colour the reader uses (palette entry for index sizes) */
  uint8_t color_size; /**< colour size of color */
  uint8_t type;  /**< KZV_MARK_TYPE */
  uint32_t size;      /**< mark size */
} KZVF_MarkAttr;

/** Fill attributes; mode says which group is in force. */
typedef struct KZVF_FillAttr {
  KZVF_FILL_MODE mode;         /**< the fill in force */
  KZV_Color color;             /**< plain fill colour (palette entry for index sizes) */
  uint8_t color_size;          /**< colour size of color */
  uint8_t gradient_color_size; /**< colour size of both gradient colours */
  double gradient_p0_x;        /**< gradient start point, file units */
  double gradient_p0_y;        /**< gradient start point, file units */
  KZV_Color gradient_c0;       /**< colour at the start point */
  double gradient_p1_x;        /**< gradient end point, file units */
  double gradient_p1_y;        /**< gradient end point, file units */
  KZV_Color gradient_c1;       /**< colour at the end point */
  double texture_ll_x;         /**< texture lower-left corner, file units */
  double texture_ll_y;         /**< texture lower-left corner, file units */
  uint32_t texture_id;        /**< image identifier of the texture */
  double texture_ur_x;         /**< stretched texture upper-right corner, file units */
  double texture_ur_y;         /**< stretched texture upper-right corner, file units */
} KZVF_FillAttr;

/** Text attributes. */
typedef struct KZVF_TextAttr {
  KZV_Color color;       /**< the colour the reader uses (palette entry for index sizes) */
  uint8_t color_size;    /**< colour size of color */
  uint8_t font_typeface; /**< KZV_FONT_TYPEFACE */
  uint8_t font_style;    /**< KZV_FONT_STYLE */
  uint32_t font_size;    /**< in file units */
  uint8_t alignment;     /**< KZV_TEXT_ALIGNMENT */
  double direction;      /**< angle in degrees */
} KZVF_TextAttr;

/** Colour palette. */
typedef struct KZVF_Palette {
  KZV_Color colors[256]; /**< the entries; the first length are valid */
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
  KZVF_LineAttr line;     /**< line attributes */
  KZVF_MarkAttr mark;     /**< mark attributes */
  KZVF_FillAttr fill;     /**< fill attributes */
  uint8_t image_stretch_mode; /**< KZV_STRETCH_TYPE */
  KZVF_TextAttr text;     /**< text attributes */
  KZVF_Palette palette;   /**< the palette in force */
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

/*
 * One writer per record kind, named after its record. Each takes the state
 * ST (not NULL) first and returns 0 when the whole record was written, -1
 * otherwise. Coordinates are file coordinates, already quantized by the
 * caller; absolute points are written at ST's point_size and relative points
 * at its rel_point_size, which the caller sets first (size records below).
 * Point arrays are runs of doubles x0, y0, x1, y1, ...; counts count pairs.
 *
 * Every writer checks its operands before it writes its code byte: its own
 * checks (class KZV_ERR_PARAM, module "kzvfunction"), then every value that
 * an encoder would refuse (a count, length, radius or size above 0x3FFFFF, an
 * identifier beyond its limit, a colour the colour size in force cannot
 * hold), which is reported with the encoder's own class and message, and
 * every single point or relative point that does not fit the size in force,
 * which fails with -1 and no report. A refused record writes nothing and
 * leaves the state as it was. Relative point arrays are not scanned: their
 * fit is the caller's obligation (the size it tracked while collecting
 * them). Only an I/O failure ("I/O error", KZV_ERR_SYSTEM) can leave a record
 * written in part.
 */

/* Structure records */

/** Extension: PARAMETER (not NULL, not empty) and VALUE (NULL is written as
 *  an empty text). */
KZV_API int32_t KZVF_Extension(KZVF_State *st, const char *parameter, const char *value) KZV_NOEXCEPT;
/** Layer: the flags VIS and DETECT (KZV_TRUE or KZV_FALSE) packed into one
 *  byte, then NAME (not NULL, not empty). */
KZV_API int32_t KZVF_Layer(KZVF_State *st, uint8_t vis, uint8_t detect, const char *name) KZV_NOEXCEPT;
/** Object: NAME (not NULL; may be empty). */
KZV_API int32_t KZVF_Object(KZVF_State *st, const char *name) KZV_NOEXCEPT;

/* Path records: the start point, then NRELPOINTS relative points (not NULL,
 * at least one), each from the vertex before it. */

KZV_API int32_t KZVF_Polyline(KZVF_State *st, double start_x, double start_y,
                              const double *relpoints, uint32_t nrelpoints) KZV_NOEXCEPT;
KZV_API int32_t KZVF_DrawPolygon(KZVF_State *st, double start_x, double start_y,
                                 const double *relpoints, uint32_t nrelpoints) KZV_NOEXCEPT;
KZV_API int32_t KZVF_FillPolygon(KZVF_State *st, double start_x, double start_y,
                                 const double *relpoints, uint32_t nrelpoints) KZV_NOEXCEPT;
/** NSEGS (at least one) cubic segments after the start point: REST holds
 *  3 x NSEGS relative points (first control point, second control point, end
 *  point of each segment, each from the point before it). */
KZV_API int32_t KZVF_DrawCubicBezier(KZVF_State *st, double start_x, double start_y,
                                     const double *rest, uint32_t nsegs) KZV_NOEXCEPT;
/** As KZVF_DrawCubicBezier, but the last end point of REST is left out: the
 *  outline of a filled path returns to its start point. */
KZV_API int32_t KZVF_FillCubicBezier(KZVF_State *st, double start_x, double start_y,
                                     const double *rest, uint32_t nsegs) KZV_NOEXCEPT;

/* Arc records: the centre, the two radii as the relative point
 * (BBOX_UR_X, BBOX_UR_Y), both above 0, and the start and end angles in
 * degrees. */

KZV_API int32_t KZVF_DrawArc(KZVF_State *st, double center_x, double center_y, double bbox_ur_x,
                             double bbox_ur_y, double start, double end) KZV_NOEXCEPT;
KZV_API int32_t KZVF_FillArc(KZVF_State *st, double center_x, double center_y, double bbox_ur_x,
                             double bbox_ur_y, double start, double end) KZV_NOEXCEPT;

/** Text: the reference point, then TEXT (zero-terminated; empty allowed). */
KZV_API int32_t KZVF_Text(KZVF_State *st, double ref_point_x, double ref_point_y,
                          const char *text) KZV_NOEXCEPT;

/* Fixed-form drawing records. The second point of a line or box is relative
 * to the first; the ellipse radii are a relative point, both above 0. */

KZV_API int32_t KZVF_Mark(KZVF_State *st, double x, double y) KZV_NOEXCEPT;
KZV_API int32_t KZVF_Line(KZVF_State *st, double p0_x, double p0_y, double p1_x, double p1_y) KZV_NOEXCEPT;
KZV_API int32_t KZVF_DrawBox(KZVF_State *st, double ll_x, double ll_y, double ur_x, double ur_y) KZV_NOEXCEPT;
KZV_API int32_t KZVF_FillBox(KZVF_State *st, double ll_x, double ll_y, double ur_x, double ur_y) KZV_NOEXCEPT;
KZV_API int32_t KZVF_DrawCircle(KZVF_State *st, double center_x, double center_y, uint32_t radius) KZV_NOEXCEPT;
KZV_API int32_t KZVF_FillCircle(KZVF_State *st, double center_x, double center_y, uint32_t radius) KZV_NOEXCEPT;
KZV_API int32_t KZVF_DrawEllipse(KZVF_State *st, double center_x, double center_y, double bbox_ur_x,
                                 double bbox_ur_y) KZV_NOEXCEPT;
KZV_API int32_t KZVF_FillEllipse(KZVF_State *st, double center_x, double center_y, double bbox_ur_x,
                                 double bbox_ur_y) KZV_NOEXCEPT;

/* Definition and reference records. Images, faces and shapes are numbered
 * from 0, edges from 1, in definition order; edge identifiers are signed, a
 * negated one naming the edge in reverse. */

/** Shape: places shape SHAPE_ID centred at the point, rotated by ROTATION
 *  degrees, with the half extents (BBOX_UR_X, BBOX_UR_Y), both above 0,
 *  written as an absolute point. Sets shape_last_id. */
KZV_API int32_t KZVF_Shape(KZVF_State *st, uint32_t shape_id, double center_x, double center_y,
                           double rotation, double bbox_ur_x, double bbox_ur_y) KZV_NOEXCEPT;
/** Image: the source rectangle of image IMAGE_ID in pixels, its upper-right
 *  corner (written as a relative point, unchanged) above the lower-left one
 *  on both axes; then the destination's lower-left corner and its extent,
 *  both above 0. */
KZV_API int32_t KZVF_Image(KZVF_State *st, uint32_t image_id, double src_ll_x, double src_ll_y,
                           double src_ur_x, double src_ur_y, double dst_ll_x, double dst_ll_y,
                           double dst_ur_x, double dst_ur_y) KZV_NOEXCEPT;
/** StampShape: shape SHAPE_ID at the point, unscaled and unrotated. Sets
 *  shape_last_id. */
KZV_API int32_t KZVF_StampShape(KZVF_State *st, uint32_t shape_id, double x, double y) KZV_NOEXCEPT;
/** RepeatShape: the shape last placed on this stream, at the point
 *  (KZV_ERR_CONTEXT when none was placed since the last reset). */
KZV_API int32_t KZVF_RepeatShape(KZVF_State *st, double x, double y) KZV_NOEXCEPT;
/** FullImage: image IMAGE_ID over the destination's lower-left corner and
 *  its extent, both above 0. */
KZV_API int32_t KZVF_FullImage(KZVF_State *st, uint32_t image_id, double dst_ll_x, double dst_ll_y,
                               double dst_ur_x, double dst_ur_y) KZV_NOEXCEPT;
/** SetEdge: the first vertex, then NSEGS (at least one) segments; segment i
 *  holds SEGSIZES[i] (at least one) relative points of RELPOINTS written at
 *  the size SEGMODES[i] (3, 6, 8, 16, 24, 32, 64 or 128 bits), which must
 *  hold each of them. rel_point_size is the same after the call as before. */
KZV_API int32_t KZVF_SetEdge(KZVF_State *st, double p0_x, double p0_y, const double *relpoints,
                             uint32_t nsegs, const uint8_t *segmodes,
                             const uint32_t *segsizes) KZV_NOEXCEPT;
/** SetFace: NEDGES edge identifiers (the boundary in order), then NHOLES
 *  identifiers of earlier faces cut out as holes. Both arrays must be valid
 *  pointers, also when their count is 0. */
KZV_API int32_t KZVF_SetFace(KZVF_State *st, uint32_t nedges, const int32_t *edge_ids,
                             uint32_t nholes, const uint32_t *hole_ids) KZV_NOEXCEPT;
KZV_API int32_t KZVF_DrawEdge(KZVF_State *st, int32_t edge_id) KZV_NOEXCEPT;
KZV_API int32_t KZVF_DrawEdgeRange(KZVF_State *st, int32_t edge_id_start, int32_t edge_id_end) KZV_NOEXCEPT;
KZV_API int32_t KZVF_FillFace(KZVF_State *st, uint32_t face_id) KZV_NOEXCEPT;
/** SetImage: W x H pixels of COLORS (W x H values) at the colour size in
 *  force. */
KZV_API int32_t KZVF_SetImage(KZVF_State *st, uint16_t w, uint16_t h, const KZV_Color *colors) KZV_NOEXCEPT;
/** BeginSetShape: opens a shape definition with the box corner
 *  (BBOX_UR_X, BBOX_UR_Y), both above 0. */
KZV_API int32_t KZVF_BeginSetShape(KZVF_State *st, double bbox_ur_x, double bbox_ur_y) KZV_NOEXCEPT;
/** EndSetShape: closes the shape definition. */
KZV_API int32_t KZVF_EndSetShape(KZVF_State *st) KZV_NOEXCEPT;

/* Attribute records. Each stores its values in ST, then writes the record.
 * In the index colour sizes a solid colour is a palette index: ST then holds
 * the palette entry and the palette's colour size. */

/** MODE 0 to 7 (KZV_BLEND_MODE). */
KZV_API int32_t KZVF_SetBlendMode(KZVF_State *st, uint8_t mode) KZV_NOEXCEPT;
KZV_API int32_t KZVF_SetLineColor(KZVF_State *st, KZV_Color color) KZV_NOEXCEPT;
/** The 16-bit dash pattern, high byte first. */
KZV_API int32_t KZVF_SetLineDashes(KZVF_State *st, uint16_t dash) KZV_NOEXCEPT;
/** JOINT 0 to 3, BEGIN and END 0 to 5, WEIGHT any (file units). */
KZV_API int32_t KZVF_SetLineStyle(KZVF_State *st, uint8_t joint, uint8_t begin, uint8_t end,
                                  uint8_t weight) KZV_NOEXCEPT;
KZV_API int32_t KZVF_SetMarkColor(KZVF_State *st, KZV_Color color) KZV_NOEXCEPT;
/** TYPE 0 to 8 (KZV_MARK_TYPE), SIZE up to 0x3FFFFF. */
KZV_API int32_t KZVF_SetMarkStyle(KZVF_State *st, uint8_t type, uint32_t size) KZV_NOEXCEPT;
/** Also selects the plain colour fill. */
KZV_API int32_t KZVF_SetFillColor(KZVF_State *st, KZV_Color color) KZV_NOEXCEPT;
/** A linear gradient from colour C0 at P0 to C1 at P1. The colours are
 *  stored as given, with the colour size in force, also in the index sizes. */
KZV_API int32_t KZVF_SetGradientFill(KZVF_State *st, double p0_x, double p0_y, KZV_Color c0,
                                     double p1_x, double p1_y, KZV_Color c1) KZV_NOEXCEPT;
/** Image IMAGE_ID tiled from the lower-left corner P_LL. */
KZV_API int32_t KZVF_SetTextureFill(KZVF_State *st, double p_ll_x, double p_ll_y,
                                    uint32_t image_id) KZV_NOEXCEPT;
/** Image IMAGE_ID stretched over the rectangle with lower-left corner P_LL
 *  and the extent (P_UR_X, P_UR_Y), both above 0, written as a relative
 *  point. ST keeps both corners in file coordinates. */
KZV_API int32_t KZVF_SetStretchedTextureFill(KZVF_State *st, double p_ll_x, double p_ll_y,
                                             double p_ur_x, double p_ur_y,
                                             uint32_t image_id) KZV_NOEXCEPT;
/** IMAGE_MODE 0 or 1 (KZV_STRETCH_TYPE). */
KZV_API int32_t KZVF_SetImageStretchMode(KZVF_State *st, uint8_t image_mode) KZV_NOEXCEPT;
KZV_API int32_t KZVF_SetTextColor(KZVF_State *st, KZV_Color color) KZV_NOEXCEPT;
/** TYPEFACE 0 to 3, STYLE 0 to 3, SIZE up to 0x3FFFFF file units. */
KZV_API int32_t KZVF_SetFont(KZVF_State *st, uint8_t typeface, uint8_t style, uint32_t size) KZV_NOEXCEPT;
/** ALIGNMENT 0 to 11 (KZV_TEXT_ALIGNMENT), DIRECTION in degrees. */
KZV_API int32_t KZVF_SetTextAlignment(KZVF_State *st, uint8_t alignment, double direction) KZV_NOEXCEPT;
/** NCOLORS (1 to 256) colours at the colour size in force. In an index size
 *  they are indices into the palette in force before the record (any of its
 *  entries, also beyond the new length), and the new palette is made of the
 *  entries they select, keeping their colour size. */
KZV_API int32_t KZVF_SetPalette(KZVF_State *st, int32_t ncolors, const KZV_Color *colors) KZV_NOEXCEPT;

/* Size records: they name the size in which later values are written. */

/** SIZE 16, 24, 32, 64 or 128. */
KZV_API int32_t KZVF_SetPointSize(KZVF_State *st, int32_t size) KZV_NOEXCEPT;
/** SIZE 3, 6, 8, 16, 24, 32, 64 or 128. */
KZV_API int32_t KZVF_SetRelPointSize(KZVF_State *st, int32_t size) KZV_NOEXCEPT;
/** MODE 0 to 7 (KZV_COLOR_MODE). */
KZV_API int32_t KZVF_SetColorSize(KZVF_State *st, uint8_t mode) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZVFUNCTION_H */
