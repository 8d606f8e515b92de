/*
 * kzvwriter.h - the client interface of libkzvwriter.
 *
 * A client creates a file with KZV_create, draws into layers with the calls
 * below, and finishes it with KZV_close. Positions are world coordinates
 * (doubles in the client's units); the library maps the world window chosen
 * at creation onto the file's coordinate box and rounds every position to an
 * integer unless the file is raw.
 *
 * Results: 0 for success, -1 for failure, and for some drawing calls -2 when
 * the input is degenerate or repeated and nothing is drawn (not a failure,
 * nothing reported). After -1, KZV_getErrorCode and KZV_getErrorDescription
 * give the class and the message of the file's most recent failure; the
 * library never clears them.
 *
 * Preconditions (not reported): handles and texts passed in are not NULL
 * unless a call says otherwise; enumerated arguments lie in their ranges.
 *
 * One KZV_File is used by one thread at a time.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVWRITER_H
#define KZVWRITER_H

#include "kzvdefs.h"

/* C++ callers may rely on the library never throwing. */
#ifndef KZV_NOEXCEPT
#  ifdef __cplusplus
#    define KZV_NOEXCEPT noexcept
#  else
#    define KZV_NOEXCEPT
#  endif
#endif

/* KZV_VERSION_MAJOR, _MINOR, _PATCH and _STRING, from the project version. */
#include "kzvversion.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---- */

/** The version of the library linked at run time, which may be a later one
 *  of the same major version than the KZV_VERSION_ macros of the headers
 *  compiled against. Stores the three parts in *MAJOR, *MINOR and *PATCH
 *  (each pointer may be NULL) and returns the static text "MAJOR.MINOR.PATCH". */
KZV_API const char *KZV_getVersion(int *major, int *minor, int *patch) KZV_NOEXCEPT;

/** Creation options; filled only through the functions below. */
typedef struct KZV_FileOptions KZV_FileOptions;

/** An open KZV file. */
typedef struct KZV_File KZV_File;

/* ---- Creation options ----
 * Defaults: world window -100..100 on both axes, 100 by 100 millimetres,
 * resolution 4096 by 4096, quantized, white background 0x00FFFFFF,
 * compressed. KZV_create copies what it needs, so the options may be changed
 * or deleted once the file is created. */

/** New options holding the defaults; NULL when memory is exhausted. */
KZV_API KZV_FileOptions *KZV_newFileOptions(void) KZV_NOEXCEPT;
/** Releases OPT (NULL is accepted). */
KZV_API void KZV_deleteFileOptions(KZV_FileOptions *opt) KZV_NOEXCEPT;
/** The world window: the client coordinates that the file box spans. It is
 *  widened about its centre to the box's aspect ratio at creation. */
KZV_API void KZV_setWorldFileOption(KZV_FileOptions *opt, double xmin, double xmax,
                                    double ymin, double ymax) KZV_NOEXCEPT;
/** Physical width and height in millimetres (written to the header only). */
KZV_API void KZV_setDimensionsFileOption(KZV_FileOptions *opt, double w, double h) KZV_NOEXCEPT;
/** Width and height of the file box in file units when quantizing; in raw
 *  mode written to the header only. */
KZV_API void KZV_setResolutionFileOption(KZV_FileOptions *opt, int32_t w, int32_t h) KZV_NOEXCEPT;
/** ENABLED 0 makes the file raw: coordinates keep their fractions and the
 *  file box takes the size of the world window. Any other value quantizes. */
KZV_API void KZV_setQuantizationFileOption(KZV_FileOptions *opt, int enabled) KZV_NOEXCEPT;
/** Background colour, an RGB colour 0x00RRGGBB; bits 31 to 24 are cleared. */
KZV_API void KZV_setBackgroundFileOption(KZV_FileOptions *opt, KZV_Color color) KZV_NOEXCEPT;
/** COMP non-zero compresses the output file (gzip), 0 writes it plain. */
KZV_API void KZV_setCompressionFileOption(KZV_FileOptions *opt, int comp) KZV_NOEXCEPT;

/* ---- Files ---- */

/** Creates FILENAME and writes its header; OPT may be NULL for the defaults.
 *  Drawing goes to a temporary file, made fresh and owner-only in $TMPDIR
 *  (or the system's temporary folder), until KZV_close appends it.
 *  Returns NULL on any failure, having released whatever it acquired and
 *  removed the temporary file; errno is then EINVAL for options that cannot
 *  be mapped (a world window of zero or non-finite width or height, or, when
 *  quantizing, a resolution below 1; checked before FILENAME is touched) and
 *  ENOMEM when memory ran out. */
KZV_API KZV_File *KZV_create(const char *filename, const KZV_FileOptions *opt) KZV_NOEXCEPT;

/** Completes the file: writes the closing size records, appends the drawing,
 *  closes the output file (a failure to get the last bytes to disk counts),
 *  removes the temporary file and releases FL. Path, edge and face
 *  definitions still open are dropped without being written.
 *  Returns 0 when the file is complete and FL is released.
 *  Returns -1 on failure ("I/O error", class KZV_ERR_SYSTEM, or the report of
 *  a closing record); FL then stays allocated so that its error can be read,
 *  the output file is incomplete, and the only calls left on FL are the two
 *  error queries and KZV_discard, which releases it. A further KZV_close on
 *  such a handle writes nothing and returns -1. */
KZV_API int KZV_close(KZV_File *fl) KZV_NOEXCEPT;

/** Releases FL without completing the file: closes the output file as far as
 *  it was written, removes the temporary file and frees everything. For a
 *  handle whose KZV_close failed, or to abandon a file. NULL is accepted. */
KZV_API void KZV_discard(KZV_File *fl) KZV_NOEXCEPT;

/** The class of FL's most recent failure: a KZV_ERROR_CODE value,
 *  KZV_ERR_NONE when nothing failed. */
KZV_API int KZV_getErrorCode(const KZV_File *fl) KZV_NOEXCEPT;
/** The message of FL's most recent failure, NULL when nothing failed. The
 *  text is static. */
KZV_API const char *KZV_getErrorDescription(const KZV_File *fl) KZV_NOEXCEPT;

/* ---- Colour packing (no file needed) ----
 * Channels given as doubles are clamped to 0.0..1.0 (NaN counts as 0.0),
 * scaled to the channel's largest level (255, 4095 or 65535) and truncated.
 * Decoders divide by the largest level; every output pointer may be NULL. */

/** 0xRRGGBBAA, alpha at scale 255. */
KZV_API KZV_Color KZV_encodeRGBAColor(uint8_t r, uint8_t g, uint8_t b, double alpha) KZV_NOEXCEPT;
/** Always 0. */
KZV_API int KZV_decodeRGBAColor(KZV_Color color, uint8_t *r, uint8_t *g, uint8_t *b,
                                double *alpha) KZV_NOEXCEPT;
/** 0x00RRGGBB. */
KZV_API KZV_Color KZV_encodeRGBColor(uint8_t r, uint8_t g, uint8_t b) KZV_NOEXCEPT;
/** -1 when bits 31 to 24 are set (the components are stored anyway), else 0. */
KZV_API int KZV_decodeRGBColor(KZV_Color color, uint8_t *r, uint8_t *g, uint8_t *b) KZV_NOEXCEPT;
/** Gray in bits 31 to 16, alpha in bits 15 to 0, both at scale 65535. */
KZV_API KZV_Color KZV_encodeGAColor(double gray, double alpha) KZV_NOEXCEPT;
/** Always 0. */
KZV_API int KZV_decodeGAColor(KZV_Color color, double *gray, double *alpha) KZV_NOEXCEPT;
/** An 8-bit gray level. */
KZV_API KZV_Color KZV_encodeG8Color(double gray) KZV_NOEXCEPT;
/** -1 when COLOR is above 255 (the masked level is stored anyway), else 0. */
KZV_API int KZV_decodeG8Color(KZV_Color color, double *gray) KZV_NOEXCEPT;
/** A 12-bit gray level. */
KZV_API KZV_Color KZV_encodeG12Color(double gray) KZV_NOEXCEPT;
/** -1 when COLOR is above 4095 (the masked level is stored anyway), else 0. */
KZV_API int KZV_decodeG12Color(KZV_Color color, double *gray) KZV_NOEXCEPT;
/** A 16-bit gray level. */
KZV_API KZV_Color KZV_encodeG16Color(double gray) KZV_NOEXCEPT;
/** -1 when COLOR is above 65535 (the masked level is stored anyway), else 0. */
KZV_API int KZV_decodeG16Color(KZV_Color color, double *gray) KZV_NOEXCEPT;

/* ---- Layers, objects and extensions ---- */

/** Starts a layer named NAME (not empty) with the visibility and detect flags
 *  VIS and DETECT (KZV_TRUE or KZV_FALSE). Every drawing attribute returns to
 *  its default and the fill switch to 0. Refused inside a shape definition
 *  (KZV_ERR_CONTEXT). A rejected layer writes and changes nothing. */
KZV_API int KZV_beginLayer(KZV_File *fl, const char *name, uint8_t vis, uint8_t detect) KZV_NOEXCEPT;
/** Starts an object named NAME (not NULL; may be empty). Refused inside a
 *  shape definition. */
KZV_API int KZV_beginObject(KZV_File *fl, const char *name) KZV_NOEXCEPT;
/** Ends the current object (an object record with an empty name). Refused
 *  inside a shape definition. */
KZV_API int KZV_endObject(KZV_File *fl) KZV_NOEXCEPT;
/** A named parameter and its value for readers that understand it.
 *  PARAMETER must be a non-empty text; a NULL VALUE is written empty. */
KZV_API int KZV_extension(KZV_File *fl, const char *parameter, const char *value) KZV_NOEXCEPT;

/* ---- Paths ----
 * KZV_begin opens a polyline, polygon or cubic path (KZV_BEGIN_TYPE) at its
 * start point; KZV_vertex adds straight vertices, KZV_cubic Bezier segments;
 * KZV_end writes the path as one record. Polygons and cubic paths are filled
 * when the fill switch is set at KZV_end. Points that round to the last point
 * are dropped (-2), and a polygon's closing vertex equal to its start is left
 * out. Only another KZV_begin is refused while a path is open.
 *
 * A trap, and the way out: KZV_end reports "Insufficient number of points
 * for primitive" (-1) and leaves the path OPEN when fewer points were given
 * than the kind needs, or when a polygon closes on its start with fewer than
 * two sides left (vertices that round to A, B, A, common for small rings at a
 * coarse resolution). The client may add vertices and call KZV_end again;
 * to skip the path instead, call KZV_cancel. Until one of the two, every
 * KZV_begin is refused as nesting. */

/** Opens a path of TYPE at (X, Y). -1 ("Definitions cannot be nested") while
 *  a path is open. */
KZV_API int KZV_begin(KZV_File *fl, int type, double x, double y) KZV_NOEXCEPT;
/** Adds a vertex to an open polyline or polygon. -2 when it rounds to the
 *  last point. */
KZV_API int KZV_vertex(KZV_File *fl, double x, double y) KZV_NOEXCEPT;
/** Adds a Bezier segment (two control points and its end point) to an open
 *  cubic path. -2 when all three round to the last point. */
KZV_API int KZV_cubic(KZV_File *fl, double ctrl1_x, double ctrl1_y, double ctrl2_x,
                      double ctrl2_y, double end_x, double end_y) KZV_NOEXCEPT;
/** Writes the open path and closes it. -2 when every point was a repeat and
 *  nothing is left to draw (the path is closed). */
KZV_API int KZV_end(KZV_File *fl) KZV_NOEXCEPT;
/** Closes the open path without writing anything. 0; -1 ("Function is
 *  invalid outside primitive definition") when no path is open. */
KZV_API int KZV_cancel(KZV_File *fl) KZV_NOEXCEPT;

/* ---- Simple primitives ----
 * Boxes, ellipses, circles and arcs are filled when the fill switch is set.
 * None of these looks at an open path, edge or face definition. */

/** A segment from (X1, Y1) to (X2, Y2). -2 when its ends round together. */
KZV_API int KZV_line(KZV_File *fl, double x1, double y1, double x2, double y2) KZV_NOEXCEPT;
/** A box with the corner (X, Y) and the opposite corner (X + W, Y + H). -2
 *  when it rounds to zero width or height. */
KZV_API int KZV_box(KZV_File *fl, double x, double y, double w, double h) KZV_NOEXCEPT;
/** An ellipse centred on (X, Y) with full width W and height H (both > 0).
 *  An extent that rounds to zero is kept exact rather than dropped. */
KZV_API int KZV_ellipse(KZV_File *fl, double x, double y, double w, double h) KZV_NOEXCEPT;
/** A circle centred on (X, Y). A RADIUS that is not a whole number of file
 *  units, or is 0 or negative, is drawn as the ellipse of width and height
 *  2 x RADIUS (so 0 and negative radii fail with "Invalid bounding box
 *  dimensions"); one of 0x400000 file units or more fails with "Size KZV type
 *  limit exceeded". */
KZV_API int KZV_circle(KZV_File *fl, double x, double y, double radius) KZV_NOEXCEPT;
/** An elliptic arc centred on (X, Y), full width W and height H (both > 0),
 *  from angle START to END in degrees. -2 when a half extent rounds to 0. */
KZV_API int KZV_arc(KZV_File *fl, double x, double y, double w, double h, double start,
                    double end) KZV_NOEXCEPT;
/** A mark at (X, Y), drawn with the mark attributes in force. */
KZV_API int KZV_mark(KZV_File *fl, double x, double y) KZV_NOEXCEPT;
/** TEXT (not NULL) at the reference point (X, Y). An empty text writes
 *  nothing and returns 0. */
KZV_API int KZV_text(KZV_File *fl, double x, double y, const char *text) KZV_NOEXCEPT;

/* ---- Fill switch ---- */

/** Sets the fill switch (1 when ENABLED is non-zero, else 0) and returns its
 *  previous value. Writes nothing; cleared by every KZV_beginLayer. */
KZV_API int KZV_setFill(KZV_File *fl, int enabled) KZV_NOEXCEPT;
/** The fill switch, 0 or 1. */
KZV_API int KZV_getFill(const KZV_File *fl) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZVWRITER_H */
