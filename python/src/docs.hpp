// docs.hpp - the docstrings of the extension's functions and of the methods
// of kzvwriter.File.
#ifndef KZV_PYTHON_DOCS_HPP
#define KZV_PYTHON_DOCS_HPP

namespace kzvpy::doc {

inline constexpr const char* close =
    "close()\n\nCompletes the file: appends the drawing, closes it and releases the handle.\n"
    "Raises Error when the file cannot be completed (a full disk); the handle is\n"
    "released all the same and the incomplete file removed, as by\n"
    "discard(remove=True). Does nothing when already closed.";
inline constexpr const char* discard =
    "discard(*, remove=False)\n\nReleases the handle without completing the file, which keeps what was\n"
    "written so far. remove=True removes it as well, but only while its name, taken\n"
    "as absolute when the file was created (so wherever the program has moved\n"
    "since), still names the regular file this File created: a device, a pipe, a\n"
    "symbolic link or a file put in its place is left alone. A File used as a\n"
    "context manager does this when its block raises.";
inline constexpr const char* closed = "True once the file is closed or discarded.";
inline constexpr const char* path = "The path the file was created with.";
inline constexpr const char* error_code = "The class (ErrorCode) of the file's most recent failure.";
inline constexpr const char* error_message = "The message of the file's most recent failure, None when none.";

inline constexpr const char* begin_layer =
    "begin_layer(name, *, visible=True, detectable=True)\n\nStarts a layer named NAME (not empty).\n"
    "Every drawing attribute returns to its default, so set them after this call.\n"
    "Names and texts are str (stored as UTF-8; a 'surrogateescape' character, as\n"
    "kzvwriter.read hands out bytes that are not UTF-8, becomes its byte again) or\n"
    "bytes (stored as given); one holding NUL is refused.";
inline constexpr const char* begin_object =
    "begin_object(name)\n\nStarts an object named NAME (str or bytes, without NUL); what follows\n"
    "belongs to it.";
inline constexpr const char* end_object = "end_object()\n\nEnds the current object.";
inline constexpr const char* extension =
    "extension(parameter, value='')\n\nA named parameter (not empty) and its value for readers that\n"
    "understand it; str or bytes, without NUL.";

inline constexpr const char* begin =
    "begin(kind, x, y)\n\nOpens a path of KIND (PathKind) at (X, Y); add points with vertex() or\n"
    "cubic() and write it with end(). Refused while a path is open.";
inline constexpr const char* vertex =
    "vertex(x, y) -> bool\n\nAdds a vertex to the open polyline or polygon; False when it rounds to\n"
    "the last point and is dropped.";
inline constexpr const char* cubic =
    "cubic(x1, y1, x2, y2, x, y) -> bool\n\nAdds a Bezier segment (control points (X1, Y1), (X2, Y2), end\n"
    "point (X, Y)) to the open cubic path; False when all three repeat the last point.";
inline constexpr const char* end =
    "end() -> bool\n\nWrites the open path and closes it; False when nothing was left to draw.\n"
    "Raises Error, leaving the path open, when too few points were given.";
inline constexpr const char* cancel = "cancel()\n\nCloses the open path without writing anything.";
inline constexpr const char* polyline =
    "polyline(xy) -> bool\n\nA polyline through the rows of XY, an N x 2 array (N >= 2; converted to\n"
    "float64 once). False when every point rounds to the first. Writes nothing when\n"
    "refused; the GIL is released while it writes.";
inline constexpr const char* polygon =
    "polygon(xy) -> bool\n\nA polygon on the rows of XY (N >= 3), filled when the fill switch is set.\n"
    "A closing row equal to the first is left out. False when it rounds to fewer\n"
    "than two sides. The GIL is released while it writes.";
inline constexpr const char* cubic_path =
    "cubic_path(xy) -> bool\n\nA chain of Bezier segments: XY holds the start point and then, for each\n"
    "segment, its two control points and its end point (4, 7, 10, ... rows). Filled\n"
    "when the fill switch is set.";
inline constexpr const char* polylines =
    "polylines(xy, offsets) -> numpy.ndarray\n\nMany polylines at once: path i is xy[offsets[i]:offsets[i + 1]]\n"
    "(OFFSETS: M + 1 indices from 0 to len(xy), every path at least 2 points).\n"
    "Returns a bool array, False where a path rounded to nothing. Everything is\n"
    "checked before the first path is written.";
inline constexpr const char* polygons =
    "polygons(xy, offsets) -> numpy.ndarray\n\nMany polygons at once, as polylines() (every ring at least\n"
    "3 points); filled when the fill switch is set.";
inline constexpr const char* line =
    "line(x1, y1, x2, y2) -> bool\n\nA segment; False when its ends round together.";
inline constexpr const char* box =
    "box(x, y, w, h) -> bool\n\nA box with the corner (X, Y) and the size W x H; filled when the fill\n"
    "switch is set. False when it rounds to zero width or height.";
inline constexpr const char* ellipse =
    "ellipse(x, y, w, h)\n\nAn ellipse centred on (X, Y), full width W and height H (both > 0).";
inline constexpr const char* circle = "circle(x, y, radius)\n\nA circle centred on (X, Y); RADIUS > 0.";
inline constexpr const char* arc =
    "arc(x, y, w, h, start, end) -> bool\n\nAn elliptic arc centred on (X, Y) from START to END degrees;\n"
    "filled (a pie slice) when the fill switch is set.";
inline constexpr const char* mark = "mark(x, y)\n\nA mark at (X, Y) with the mark attributes in force.";
inline constexpr const char* marks = "marks(xy)\n\nA mark at each row of the N x 2 array XY; the GIL is released.";
inline constexpr const char* text =
    "text(x, y, text)\n\nTEXT (str or bytes, without NUL) at the reference point (X, Y), with the\n"
    "text colour, font and alignment in force. An empty text writes nothing.";
inline constexpr const char* set_fill =
    "set_fill(enabled) -> bool\n\nSets the fill switch (polygons, cubic paths, boxes, circles, ellipses\n"
    "and arcs are filled while it is set) and returns its previous value.";
inline constexpr const char* get_fill = "get_fill() -> bool\n\nThe fill switch.";
inline constexpr const char* begin_shape =
    "begin_shape(w, h) -> int\n\nOpens the definition of the next shape and returns its identifier.\n"
    "The shape's box is centred on the centre of the world window with its\n"
    "upper-right corner at (W, H); draw the content around that centre.";
inline constexpr const char* end_shape = "end_shape()\n\nCloses the open shape definition.";
inline constexpr const char* shape =
    "shape(shape, x, y, w, h, rotation=0.0) -> bool\n\nPlaces SHAPE centred on (X, Y), scaled to W x H\n"
    "and rotated by ROTATION degrees; False when it rounds to zero size.";
inline constexpr const char* stamp_shape = "stamp_shape(shape, x, y)\n\nPlaces SHAPE at (X, Y) at its defined size.";
inline constexpr const char* stamp_shapes =
    "stamp_shapes(shape, xy)\n\nPlaces SHAPE at each row of the N x 2 array XY; repeats are written\n"
    "as short repeat records. The GIL is released while it writes.";
inline constexpr const char* define_image =
    "define_image(pixels) -> int\n\nDefines the next image and returns its identifier. PIXELS is an\n"
    "H x W x 4 (RGBA, colour size RGBA) or H x W x 3 (RGB) array of uint8, top row\n"
    "first, or an H x W array of colour values of the colour size in force.";
inline constexpr const char* image =
    "image(image, x, y, w, h) -> bool\n\nDraws IMAGE into the rectangle with the lower-left corner (X, Y)\n"
    "and the size W x H; False when it rounds to zero size.";
inline constexpr const char* sub_image =
    "sub_image(image, sub_x, sub_y, sub_w, sub_h, x, y, w, h) -> bool\n\nDraws the SUB_W x SUB_H pixels of\n"
    "IMAGE from the pixel (SUB_X, SUB_Y), counted from the lower left, into the rectangle.";
inline constexpr const char* begin_edge =
    "begin_edge(x, y) -> int\n\nOpens the definition of the next edge at (X, Y) and returns its\n"
    "identifier (1, 2, 3, ...).";
inline constexpr const char* edge_vertex =
    "edge_vertex(x, y) -> bool\n\nAdds a vertex to the open edge; False when it repeats the last one.";
inline constexpr const char* end_edge =
    "end_edge() -> bool\n\nWrites the open edge; False when it had no vertex besides the first.";
inline constexpr const char* edge =
    "edge(xy) -> int\n\nDefines an edge through the rows of the N x 2 array XY and returns its\n"
    "identifier, for draw_edge() and face boundaries. The GIL is released.";
inline constexpr const char* draw_edge = "draw_edge(edge)\n\nDraws the defined EDGE (negative: in reverse).";
inline constexpr const char* draw_edge_range =
    "draw_edge_range(first, last)\n\nDraws the edges FIRST to LAST (1 to 32767, either order).";
inline constexpr const char* begin_face =
    "begin_face() -> int\n\nOpens the definition of the next face and returns its identifier.";
inline constexpr const char* face_edge =
    "face_edge(edge, reversed=False)\n\nAppends EDGE to the open face's boundary.";
inline constexpr const char* face_hole =
    "face_hole(hole)\n\nTakes the earlier face HOLE out of the open face.";
inline constexpr const char* end_face = "end_face()\n\nWrites the open face.";
inline constexpr const char* fill_face = "fill_face(face)\n\nFills FACE with the fill in force.";
inline constexpr const char* set_color_size =
    "set_color_size(mode)\n\nThe colour size (ColorMode) of later colours: RGBA to give them alpha.";
inline constexpr const char* get_color_size = "get_color_size() -> ColorMode\n\nThe colour size in force.";
inline constexpr const char* set_blend_mode = "set_blend_mode(mode)\n\nThe blend mode (BlendMode).";
inline constexpr const char* get_blend_mode = "get_blend_mode() -> BlendMode\n\nThe blend mode in force.";
// The four colour attributes share their wording.
#define KZV_COLOR_DOCS(what, text)                                                                    \
  inline constexpr const char* set_##what =                                                            \
      "set_" #what "(color)\n\nThe " text " colour: an int of the colour size in force (or a palette\n" \
      "index), \"#RRGGBB\", \"#RRGGBBAA\", (r, g, b) or (r, g, b, a) with r, g, b in 0..255 and a in\n"    \
      "0.0..1.0.";                                                                                     \
  inline constexpr const char* get_##what =                                                            \
      "get_" #what "() -> ColorInfo(color, mode)\n\nThe " text " colour as a reader uses it and its colour size."
KZV_COLOR_DOCS(line_color, "line");
KZV_COLOR_DOCS(mark_color, "mark");
KZV_COLOR_DOCS(fill_color, "fill");
KZV_COLOR_DOCS(text_color, "text");
#undef KZV_COLOR_DOCS
inline constexpr const char* set_line_dashes =
    "set_line_dashes(pattern)\n\nThe 16-bit dash pattern, most significant bit first (0xFFFF: solid).";
inline constexpr const char* get_line_dashes = "get_line_dashes() -> int\n\nThe dash pattern in force.";
inline constexpr const char* set_line_style =
    "set_line_style(*, joint=0, begin=0, end=0, weight=0)\n\nThe joint (Joint), the decorations at the\n"
    "start and the end (Arrow) and the line weight (0 to 255 world units, written in\n"
    "file units).";
inline constexpr const char* get_line_style =
    "get_line_style() -> LineStyle(joint, begin, end, weight)\n\nThe line style; the weight in file units.";
inline constexpr const char* set_mark_style =
    "set_mark_style(type, size)\n\nThe mark symbol (MarkType) and size (up to 0x3FFFFF).";
inline constexpr const char* get_mark_style = "get_mark_style() -> MarkStyle(type, size)\n\nThe mark style.";
inline constexpr const char* set_gradient_fill =
    "set_gradient_fill(x1, y1, color1, x2, y2, color2)\n\nA linear gradient fill from COLOR1 at\n"
    "(X1, Y1) to COLOR2 at (X2, Y2).";
inline constexpr const char* get_gradient_fill =
    "get_gradient_fill() -> Gradient(x1, y1, color1, x2, y2, color2, mode)\n\nThe gradient fill; its points in world units, as rounded into the file.";
inline constexpr const char* set_texture_fill =
    "set_texture_fill(x, y, image)\n\nFill tiled with IMAGE from the lower-left corner (X, Y).";
inline constexpr const char* get_texture_fill = "get_texture_fill() -> Texture(x, y, image)\n\nThe tiled texture fill; the corner in world units.";
inline constexpr const char* set_stretched_texture_fill =
    "set_stretched_texture_fill(x, y, w, h, image)\n\nFill with IMAGE stretched over the rectangle.";
inline constexpr const char* get_stretched_texture_fill = "get_stretched_texture_fill() -> StretchedTexture(x, y, w, h, image)\n\nThe stretched texture fill; the rectangle in world units.";
inline constexpr const char* set_image_stretch_mode =
    "set_image_stretch_mode(mode)\n\nHow images are resampled (Stretch).";
inline constexpr const char* get_image_stretch_mode = "get_image_stretch_mode() -> Stretch\n\nHow images are resampled.";
inline constexpr const char* set_font =
    "set_font(size, *, typeface=0, style=0)\n\nThe font: SIZE in world units (written in file units),\n"
    "TYPEFACE (Typeface) and STYLE (FontStyle).";
inline constexpr const char* get_font =
    "get_font() -> Font(typeface, style, size)\n\nThe font; of the size in file units only the low 8 bits.";
inline constexpr const char* set_text_alignment =
    "set_text_alignment(alignment, direction=0.0)\n\nThe reference point of texts (TextAlign) and their\n"
    "direction in degrees, counterclockwise.";
inline constexpr const char* get_text_alignment = "get_text_alignment() -> TextAlignment(alignment, direction)\n\nThe reference point and direction of texts.";
inline constexpr const char* set_palette =
    "set_palette(colors)\n\nA palette of 1 to 256 colours of the colour size in force.";
inline constexpr const char* get_palette = "get_palette() -> Palette(colors, mode)\n\nThe palette and its colour size.";

inline constexpr const char* reader = "A KZV file being read; see kzvwriter.read.";
inline constexpr const char* render_svg = "render_svg(path, *, strict=False) -> str\n\nThe SVG document of a KZV file.";

}  // namespace kzvpy::doc

#endif  // KZV_PYTHON_DOCS_HPP
