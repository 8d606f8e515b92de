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

#include <stddef.h>

#include "kzvdefs.h"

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
 *  Drawing is held until KZV_close appends it: its first 64 KiB in memory,
 *  and beyond them in a temporary file, made fresh and owner-only in
 *  $TMPDIR (or the system's temporary folder) when the drawing first needs
 *  it. A temporary file that cannot be made then fails that drawing call
 *  ("I/O error", class KZV_ERR_SYSTEM), as a full disk does.
 *  Returns NULL on any failure, having released whatever it acquired;
 *  errno is then EINVAL for options that cannot
 *  be mapped (a world window of zero, negative or non-finite width or
 *  height, so a mirrored window too; or, when quantizing, a resolution below
 *  1; checked before FILENAME is touched) and ENOMEM when memory ran out. */
KZV_API KZV_File *KZV_create(const char *filename, const KZV_FileOptions *opt) KZV_NOEXCEPT;

/** As KZV_create, writing into memory instead of a file: the bytes are those
 *  that KZV_create would write for the same options and calls, and no file,
 *  temporary or not, is ever made (the whole drawing stays in memory until
 *  the close). KZV_closeMemory completes it and hands the bytes out (a
 *  KZV_close completes it and drops them). NULL on failure, errno as for
 *  KZV_create. */
KZV_API KZV_File *KZV_createMemory(const KZV_FileOptions *opt) KZV_NOEXCEPT;

/** Completes a file made by KZV_createMemory as KZV_close does, and stores
 *  its bytes in *DATA and their count in *SIZE. *DATA is freed with
 *  KZV_freeMemory; it is not NULL on success, even for no bytes. Returns 0
 *  and releases FL; on failure returns -1 with *DATA NULL and *SIZE 0, FL
 *  staying allocated as after a failed KZV_close. For a file made by
 *  KZV_create, -1 ("Function is invalid for a file not written to memory",
 *  KZV_ERR_CONTEXT) and nothing else happens. */
KZV_API int KZV_closeMemory(KZV_File *fl, void **data, size_t *size) KZV_NOEXCEPT;

/** Frees the bytes of KZV_closeMemory (NULL is accepted). */
KZV_API void KZV_freeMemory(void *data) KZV_NOEXCEPT;

/** Completes the file: writes the closing size records (and, where the main
 *  stream left another palette in force, the default palette that the
 *  drawing before the first layer selects from), appends the drawing,
 *  closes the output file (a failure to get the last bytes to disk counts),
 *  removes the temporary file and releases FL. Path, edge and face
 *  definitions still open are dropped without being written; a shape
 *  definition still open is ended first, as by KZV_endSetShape.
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
 *  nothing is left to draw (the path is closed). A path begun with a TYPE
 *  outside KZV_BEGIN_TYPE is closed without a record and fails with -1
 *  ("Incorrect primitive definition type for function"). */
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

/* ---- Shapes ----
 * A shape is a group of records defined once in the main stream and placed
 * any number of times. Between KZV_beginSetShape and KZV_endSetShape every
 * drawing, reference and attribute call becomes part of the shape; the
 * attributes in force inside start as those of the main stream (not of the
 * current layer), stay in force on the main stream afterwards, and leave the
 * layer's attributes as they were. Refused inside a definition ("Function is
 * invalid inside shape definition", KZV_ERR_CONTEXT): KZV_shape,
 * KZV_stampShape, KZV_beginLayer, KZV_beginObject, KZV_endObject,
 * KZV_setImage and the begin and end of edge and face definitions.
 * KZV_close ends a definition still open before it completes the file. */

/** Opens the definition of the next shape. Its box is centred on the file's
 *  origin (the centre of the world window) and has its upper-right corner at
 *  the world point (W, H); draw the content around that centre, which every
 *  placement puts at the point it is given. Stores the shape's identifier
 *  (0, 1, 2, ... in definition order) in *ID.
 *  -1 for a nested definition ("Shapes cannot be nested"), beyond the
 *  identifier 0x3FFFFF ("Too many defined shapes", KZV_ERR_LIMITS) or for a
 *  corner that maps to a coordinate of 0 or below ("Invalid bounding box
 *  dimensions"); nothing is opened then and no identifier is used. */
KZV_API int KZV_beginSetShape(KZV_File *fl, double w, double h, uint32_t *id) KZV_NOEXCEPT;
/** Closes the open shape definition. -1 when none is open ("Function is
 *  invalid outside shape definition"). */
KZV_API int KZV_endSetShape(KZV_File *fl) KZV_NOEXCEPT;
/** Places shape ID centred on (X, Y), scaled to the width W and height H
 *  (world units) and rotated by ROTATION degrees. -2 when the box rounds to
 *  zero width or height; -1 for an identifier not handed out yet ("Invalid
 *  shape identifier", KZV_ERR_PARAM) or a negative W or H. */
KZV_API int KZV_shape(KZV_File *fl, uint32_t id, double x, double y, double rotation, double w,
                      double h) KZV_NOEXCEPT;
/** Places shape ID at (X, Y) at its defined size, unrotated. Placing the
 *  shape that the previous KZV_shape or KZV_stampShape of the same layer
 *  placed is written as a shorter repeat record. Identifier check as for
 *  KZV_shape. */
KZV_API int KZV_stampShape(KZV_File *fl, uint32_t id, double x, double y) KZV_NOEXCEPT;

/* ---- Images ----
 * Images are defined once in the main stream and drawn by reference, whole
 * or in part, into a destination rectangle: lower-left corner (X, Y), width
 * W and height H in world units. The library keeps neither the size nor the
 * pixels of an image, so source rectangles are not checked against it. */

/** Defines the next image: W x H pixels COLORS (W x H values, passed through
 *  in their order) at the current colour size; in an index colour size they
 *  index the current palette, which goes to the main stream with the image
 *  when the main stream holds another one. Stores the identifier (0, 1, 2,
 *  ...) in *ID. -1 inside a shape definition, beyond the identifier 0x3FFFFF
 *  ("Too many defined images", KZV_ERR_LIMITS), or for a pixel the colour
 *  size cannot hold; no identifier is used then. */
KZV_API int KZV_setImage(KZV_File *fl, uint16_t w, uint16_t h, const KZV_Color *colors,
                         uint32_t *id) KZV_NOEXCEPT;
/** Draws the whole of image ID into the destination. -2 when the destination
 *  rounds to zero width or height; -1 for an identifier not defined yet
 *  ("Invalid image identifier") or W or H not above 0 ("Invalid destination
 *  rectangle dimensions"), both KZV_ERR_PARAM. */
KZV_API int KZV_image(KZV_File *fl, uint32_t id, double x, double y, double w, double h) KZV_NOEXCEPT;
/** Draws the part of image ID with the lower-left pixel (SUB_X, SUB_Y) and
 *  SUB_W x SUB_H pixels (taken modulo 65536) into the destination. As
 *  KZV_image, and -1 when SUB_W or SUB_H is 0 modulo 65536 ("Invalid sub-image
 *  rectangle dimensions"). */
KZV_API int KZV_subImage(KZV_File *fl, uint32_t id, uint16_t sub_x, uint16_t sub_y, int sub_w,
                         int sub_h, double x, double y, double w, double h) KZV_NOEXCEPT;

/* ---- Edges ----
 * An edge is a polyline defined once in the main stream, drawn by reference
 * and used as part of face boundaries. Edges are numbered 1, 2, 3, ... in
 * the order of KZV_beginSetEdge, up to 0x1FFFFE; an identifier is valid from
 * its begin on. */

/** Opens the definition of the next edge at the first vertex (X, Y) and
 *  stores its identifier in *EDGE_ID. Writes nothing. -1 inside a shape
 *  definition, while an edge is open ("Edges cannot be nested", the open
 *  edge goes on), or beyond the last identifier ("Too many defined edges",
 *  KZV_ERR_LIMITS). */
KZV_API int KZV_beginSetEdge(KZV_File *fl, int32_t *edge_id, double x, double y) KZV_NOEXCEPT;
/** Adds the vertex (X, Y) to the open edge. -2 when it rounds to the last
 *  vertex (dropped); -1 when no edge is open ("Function is invalid outside
 *  edge definition"). */
KZV_API int KZV_vertexSetEdge(KZV_File *fl, double x, double y) KZV_NOEXCEPT;
/** Writes the open edge, its steps grouped into runs of one size chosen to
 *  make the record small, and closes it. -2 when no vertex besides the first
 *  was added: the edge is then written as its first vertex with one zero
 *  step, so that the numbering of later edges stays that of the definitions
 *  in the file. -1 when no edge is open, inside a shape definition (the edge
 *  stays open, to be ended after the shape), or when the record fails (the
 *  edge is closed all the same). */
KZV_API int KZV_endSetEdge(KZV_File *fl) KZV_NOEXCEPT;
/** Draws edge EDGE_ID. -1 for an identifier below 1 or not handed out yet
 *  ("Invalid edge identifier", KZV_ERR_PARAM). */
KZV_API int KZV_edge(KZV_File *fl, int32_t edge_id) KZV_NOEXCEPT;
/** Draws the edges from E1 to E2 (either order; edges 1 to 32767 only).
 *  Both identifiers are checked as by KZV_edge. */
KZV_API int KZV_edgeRange(KZV_File *fl, int16_t e1, int16_t e2) KZV_NOEXCEPT;

/* ---- Faces ----
 * A face is an area bounded by defined edges, each used forwards or in
 * reverse, with earlier faces taken out as holes. Faces are numbered 0, 1,
 * 2, ... in the order of KZV_beginSetFace, up to 0x3FFFFF. The geometry is
 * not checked: edges need not join, and edges and holes may repeat. */

/** Opens the definition of the next face and stores its identifier in
 *  *FACE_ID. Writes nothing. -1 inside a shape definition, while a face is
 *  open ("Faces cannot be nested") or beyond the last identifier ("Too many
 *  defined faces", KZV_ERR_LIMITS). */
KZV_API int KZV_beginSetFace(KZV_File *fl, uint32_t *face_id) KZV_NOEXCEPT;
/** Appends edge EDGE_ID to the open face's boundary, in reverse when
 *  REVERSED is non-zero. -1 when no face is open ("Function is invalid
 *  outside face definition") or for an invalid edge identifier. */
KZV_API int KZV_edgeSetFace(KZV_File *fl, int32_t edge_id, int reversed) KZV_NOEXCEPT;
/** Takes face HOLE_ID, which must have been begun before the open face, out
 *  of the open face. -1 when no face is open, or for the open face itself or
 *  a later one ("Invalid face identifier", KZV_ERR_PARAM). */
KZV_API int KZV_holeSetFace(KZV_File *fl, uint32_t hole_id) KZV_NOEXCEPT;
/** Writes the open face and closes it. -1 when no face is open, inside a
 *  shape definition (the face stays open), or when the record fails (the
 *  face is closed all the same). */
KZV_API int KZV_endSetFace(KZV_File *fl) KZV_NOEXCEPT;
/** Fills face FACE_ID. -1 for an identifier not handed out yet ("Invalid
 *  face identifier"). */
KZV_API int KZV_face(KZV_File *fl, uint32_t face_id) KZV_NOEXCEPT;

/* ---- Drawing attributes ----
 * Each setter writes one attribute record (after the size records its
 * points need) at once to the current stream: the layer stream, or the
 * shape being defined. Nothing is compared or deferred: setting a value
 * already in force writes another record. Every KZV_beginLayer returns the
 * attributes to their defaults, so a layer's attributes are set after it
 * begins. The getters report the current stream's attributes (inside a
 * shape definition those of the shape); every getter out-pointer may be
 * NULL. Setters return 0, or -1 with the record writer's report for a value
 * out of range. Colour getters report the colour a reader uses: in an index
 * colour size the palette entry and the palette's colour size. */

/** Colour size of later colours (KZV_COLOR_MODE). */
KZV_API int32_t KZV_setColorSize(KZV_File *fl, uint8_t mode) KZV_NOEXCEPT;
KZV_API uint8_t KZV_getColorSize(const KZV_File *fl) KZV_NOEXCEPT;
/** Blend mode (KZV_BLEND_MODE). */
KZV_API int32_t KZV_setBlendMode(KZV_File *fl, uint8_t mode) KZV_NOEXCEPT;
KZV_API uint8_t KZV_getBlendMode(const KZV_File *fl) KZV_NOEXCEPT;
/** Line colour: a colour of the current colour size, or a palette index. */
KZV_API int32_t KZV_setLineColor(KZV_File *fl, KZV_Color color) KZV_NOEXCEPT;
KZV_API void KZV_getLineColor(const KZV_File *fl, KZV_Color *color, uint8_t *color_size) KZV_NOEXCEPT;
/** Dash pattern: 16 bits, the most significant first. */
KZV_API int32_t KZV_setLineDashes(KZV_File *fl, uint16_t dash) KZV_NOEXCEPT;
KZV_API uint16_t KZV_getLineDashes(const KZV_File *fl) KZV_NOEXCEPT;
/** Line joint (KZV_JOINT_STYLE), decorations at the start and the end
 *  (KZV_LINE_DECORATION_STYLE) and the weight in world units. The weight is
 *  written in file units, truncated; widths of 255 file units and more are
 *  written as 255. */
KZV_API int32_t KZV_setLineStyle(KZV_File *fl, int32_t joint, int32_t begin, int32_t end,
                                 uint8_t weight) KZV_NOEXCEPT;
/** The weight is reported in file units, as written. */
KZV_API void KZV_getLineStyle(const KZV_File *fl, int32_t *joint, int32_t *begin, int32_t *end,
                              uint8_t *weight) KZV_NOEXCEPT;
/** Mark colour. */
KZV_API int32_t KZV_setMarkColor(KZV_File *fl, KZV_Color color) KZV_NOEXCEPT;
KZV_API void KZV_getMarkColor(const KZV_File *fl, KZV_Color *color, uint8_t *color_size) KZV_NOEXCEPT;
/** Mark symbol (KZV_MARK_TYPE) and size (up to 0x3FFFFF, passed unchanged). */
KZV_API int32_t KZV_setMarkStyle(KZV_File *fl, int32_t type, uint32_t size) KZV_NOEXCEPT;
KZV_API void KZV_getMarkStyle(const KZV_File *fl, int32_t *type, uint32_t *size) KZV_NOEXCEPT;
/** Plain colour fill. */
KZV_API int32_t KZV_setFillColor(KZV_File *fl, KZV_Color color) KZV_NOEXCEPT;
KZV_API void KZV_getFillColor(const KZV_File *fl, KZV_Color *color, uint8_t *color_size) KZV_NOEXCEPT;
/** Linear gradient fill from colour C1 at the world point (X1, Y1) to C2 at
 *  (X2, Y2). In an index colour size the two indices are kept as given. */
KZV_API int32_t KZV_setGradientFill(KZV_File *fl, double x1, double y1, KZV_Color c1, double x2,
                                    double y2, KZV_Color c2) KZV_NOEXCEPT;
/** The gradient's points in world units (as rounded into the file), its
 *  colours and their colour size. */
KZV_API void KZV_getGradientFill(const KZV_File *fl, double *x1, double *y1, KZV_Color *c1,
                                 double *x2, double *y2, KZV_Color *c2,
                                 uint8_t *color_size) KZV_NOEXCEPT;
/** Fill tiled with image ID from the lower-left corner (X, Y). -1 for an
 *  image not defined yet ("Invalid image identifier"); nothing is written. */
KZV_API int32_t KZV_setTextureFill(KZV_File *fl, double x, double y, uint32_t id) KZV_NOEXCEPT;
KZV_API void KZV_getTextureFill(const KZV_File *fl, double *x, double *y,
                                uint32_t *image_id) KZV_NOEXCEPT;
/** Fill with image ID stretched over the rectangle with the lower-left
 *  corner (X, Y), width W and height H (world units). -1 for an image not
 *  defined yet, or W or H not above 0 ("Invalid destination rectangle
 *  dimensions"); nothing is written. A rectangle that rounds to zero width
 *  or height keeps its unrounded extent. */
KZV_API int32_t KZV_setStretchedTextureFill(KZV_File *fl, double x, double y, double w, double h,
                                            uint32_t id) KZV_NOEXCEPT;
/** The stretched texture's rectangle in world units, as rounded into the
 *  file, and its image. */
KZV_API void KZV_getStretchedTextureFill(const KZV_File *fl, double *x, double *y, double *w,
                                         double *h, uint32_t *image_id) KZV_NOEXCEPT;
/** How images are resampled (KZV_STRETCH_TYPE). */
KZV_API int32_t KZV_setImageStretchMode(KZV_File *fl, uint8_t mode) KZV_NOEXCEPT;
KZV_API uint8_t KZV_getImageStretchMode(const KZV_File *fl) KZV_NOEXCEPT;
/** Text colour. */
KZV_API int32_t KZV_setTextColor(KZV_File *fl, KZV_Color color) KZV_NOEXCEPT;
KZV_API void KZV_getTextColor(const KZV_File *fl, KZV_Color *color, uint8_t *color_size) KZV_NOEXCEPT;
/** Font family (KZV_FONT_TYPEFACE), style (KZV_FONT_STYLE) and size in
 *  world units. The size is written in file units, truncated; -1 when that
 *  is above 0x3FFFFF ("Font size too big", KZV_ERR_PARAM; nothing written). */
KZV_API int32_t KZV_setFont(KZV_File *fl, uint8_t typeface, uint8_t style, uint32_t size) KZV_NOEXCEPT;
/** Reports the font size in file units, of which only the low 8 bits fit
 *  *SIZE. */
KZV_API void KZV_getFont(const KZV_File *fl, uint8_t *typeface, uint8_t *style,
                         uint8_t *size) KZV_NOEXCEPT;
/** Reference point of texts (KZV_TEXT_ALIGNMENT) and their direction in
 *  degrees. */
KZV_API int32_t KZV_setTextAlignment(KZV_File *fl, uint8_t alignment, double direction) KZV_NOEXCEPT;
KZV_API void KZV_getTextAlignment(const KZV_File *fl, uint8_t *alignment,
                                  double *direction) KZV_NOEXCEPT;
/** Palette of NCOLORS (1 to 256) entries COLORS (not NULL). In an index
 *  colour size the entries are indices that select from the current
 *  palette. */
KZV_API int32_t KZV_setPalette(KZV_File *fl, int32_t ncolors, const KZV_Color *colors) KZV_NOEXCEPT;
/** The palette's length, its entries (COLORS needs room for 256) and their
 *  colour size. */
KZV_API void KZV_getPalette(const KZV_File *fl, int32_t *ncolors, KZV_Color *colors,
                            uint8_t *color_size) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZVWRITER_H */
