/*
 * kzv.hpp - a C++20 interface to libkzvwriter, header-only, over the C calls
 * of kzvwriter.h.
 *
 * Every member function makes the C call of the same family with the same
 * arguments, in the same order, so a file written through this interface
 * holds exactly the bytes that the C calls would write. What it adds is
 * ownership and types:
 *
 * - kzv::File owns an open KZV_File: it is move-only and completes the file
 *   on destruction. A destructor cannot throw, so a failure to complete the
 *   file there is handed to the file's close-error handler (by default a
 *   line on std::cerr); call close() to get it as an exception instead.
 * - kzv::Options is a builder for the creation options.
 * - Enumerations are enum classes whose values are those of kzvdefs.h.
 * - Texts are std::string_view (copied to a terminated string for the C
 *   call; a text ends at its first NUL character). Whole polylines,
 *   polygons, Bezier paths, edges and faces are std::span arguments.
 *
 * Results. A failure (-1 from the C call) throws kzv::Error carrying the
 * class (kzv::ErrorCode) and the library's message, read from the file's
 * error context right after the failing call. Calls whose C form may return
 * -2 (degenerate or repeated input, nothing drawn, not a failure) return
 * bool: true when something was written, false for -2. Exceptions rather
 * than an expected-style result, because creation happens in a constructor,
 * because C++20 has no std::expected, and because every failure of the
 * library is a programming or I/O error that the caller rarely handles at
 * the call itself; the degenerate case, which callers do meet in normal
 * data, is a plain return value instead.
 * Drawing on a File that is closed or was moved from throws kzv::Error
 * (class context, "The file is closed") instead of handing the library a
 * null handle.
 *
 *   #include <kzvwriter/kzv.hpp>
 *   kzv::File out("roads.kzv", kzv::Options().world(0, 100, 0, 100));
 *   out.begin_layer("roads");
 *   const kzv::Point road[] = {{10, 10}, {40, 20}, {90, 80}};
 *   out.polyline(road);
 *   out.close();
 */
#ifndef KZV_HPP
#define KZV_HPP

#include "kzvwriter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kzv {

/** A colour; its layout depends on the colour size in force (ColorMode). */
using Color = KZV_Color;

/** Identifier of a defined image, shape or face (0, 1, 2, ...). */
using ImageId = std::uint32_t;
using ShapeId = std::uint32_t;
using FaceId = std::uint32_t;
/** Identifier of a defined edge (1, 2, 3, ...). */
using EdgeId = std::int32_t;

/** A position or a vector in world coordinates. */
struct Point {
    double x;  ///< horizontal coordinate
    double y;  ///< vertical coordinate
};

/** One cubic Bezier segment: two control points and the end point; it starts
 *  where the previous segment (or the path) ended. */
struct Bezier {
    Point ctrl1;  ///< first control point
    Point ctrl2;  ///< second control point
    Point end;    ///< end point of the segment
};

/** Classes of failure (KZV_ERROR_CODE). */
enum class ErrorCode : int {
    none = KZV_ERR_NONE,
    system = KZV_ERR_SYSTEM,
    limits = KZV_ERR_LIMITS,
    context = KZV_ERR_CONTEXT,
    param = KZV_ERR_PARAM,
    internal = KZV_ERR_INTERNAL,
};

/** Colour sizes (KZV_COLOR_MODE). */
enum class ColorMode : std::uint8_t {
    index1 = KZV_COLOR_INDEX1,
    index8 = KZV_COLOR_INDEX8,
    gray8 = KZV_COLOR_GRAY8,
    gray12 = KZV_COLOR_GRAY12,
    gray16 = KZV_COLOR_GRAY16,
    ga = KZV_COLOR_GA,
    rgb = KZV_COLOR_RGB,
    rgba = KZV_COLOR_RGBA,
};

/** Porter-Duff blend modes (KZV_BLEND_MODE). */
enum class BlendMode : std::uint8_t {
    clear = KZV_BLEND_CLEAR,
    source = KZV_BLEND_SOURCE,
    source_over_dest = KZV_BLEND_SOURCE_OVER_DEST,
    source_held_dest = KZV_BLEND_SOURCE_HELD_DEST,
    source_out_dest = KZV_BLEND_SOURCE_OUT_DEST,
    source_atop_dest = KZV_BLEND_SOURCE_ATOP_DEST,
    dest_over_source = KZV_BLEND_DEST_OVER_SOURCE,
    dest_held_source = KZV_BLEND_DEST_HELD_SOURCE,
};

/** How line segments are joined (KZV_JOINT_STYLE). */
enum class Joint : std::int32_t {
    reader_default = KZV_JOINT_DEFAULT,
    miter = KZV_JOINT_MITER,
    round = KZV_JOINT_ROUND,
    bevel = KZV_JOINT_BEVEL,
};

/** Decoration at the start or end of a line (KZV_LINE_DECORATION_STYLE). */
enum class Arrow : std::int32_t {
    none = KZV_NO_ARROW,
    line = KZV_LINE_ARROW,
    hollow = KZV_HOLLOW_ARROW,
    filled = KZV_FILLED_ARROW,
    square = KZV_SQUARE_ARROW,
    oval = KZV_OVAL_ARROW,
};

/** Mark symbols (KZV_MARK_TYPE). */
enum class MarkType : std::int32_t {
    plus = KZV_MARK_PLUS,
    cross = KZV_MARK_CROSS,
    star = KZV_MARK_STAR,
    circle = KZV_MARK_CIRCLE,
    hollow_circle = KZV_MARK_HOLLOW_CIRCLE,
    square = KZV_MARK_SQUARE,
    hollow_square = KZV_MARK_HOLLOW_SQUARE,
    diamond = KZV_MARK_DIAMOND,
    hollow_diamond = KZV_MARK_HOLLOW_DIAMOND,
};

/** Font families (KZV_FONT_TYPEFACE). */
enum class Typeface : std::uint8_t {
    reader_default = KZV_FONT_DEFAULT,
    serif = KZV_FONT_SERIF,
    monospace = KZV_FONT_MONOSPACE,
    sans_serif = KZV_FONT_SANS_SERIF,
};

/** Font styles (KZV_FONT_STYLE). */
enum class FontStyle : std::uint8_t {
    plain = KZV_FONT_PLAIN,
    bold = KZV_FONT_BOLD,
    italic = KZV_FONT_ITALIC,
    bold_italic = KZV_FONT_BOLD_ITALIC,
};

/** The reference point of a text (KZV_TEXT_ALIGNMENT). */
enum class TextAlign : std::uint8_t {
    top_left = KZV_TEXT_TOPLEFT,
    top_center = KZV_TEXT_TOPCENTER,
    top_right = KZV_TEXT_TOPRIGHT,
    center_left = KZV_TEXT_CENTERLEFT,
    center = KZV_TEXT_CENTER,
    center_right = KZV_TEXT_CENTERRIGHT,
    bottom_left = KZV_TEXT_BOTTOMLEFT,
    bottom_center = KZV_TEXT_BOTTOMCENTER,
    bottom_right = KZV_TEXT_BOTTOMRIGHT,
    base_left = KZV_TEXT_BASELEFT,
    base_center = KZV_TEXT_BASECENTER,
    base_right = KZV_TEXT_BASERIGHT,
};

/** Image resampling (KZV_STRETCH_TYPE). */
enum class Stretch : std::uint8_t {
    nearest = KZV_STRETCH_NEAREST,
    bilinear = KZV_STRETCH_BILINEAR,
};

/** Kinds of path (KZV_BEGIN_TYPE). */
enum class PathKind : int {
    polyline = KZV_BEGIN_POLYLINE,
    polygon = KZV_BEGIN_POLYGON,
    cubic = KZV_BEGIN_CUBIC,
};

/** A failure reported by the library: class, message and the C call that
 *  failed. what() is the library's message. */
class Error : public std::runtime_error {
public:
    /** A failure of class CODE with MESSAGE, reported by the C call OPERATION. */
    Error(ErrorCode code, const std::string& message, const char* operation)
        : std::runtime_error(message), code_(code), operation_(operation) {}
    /** The class of the failure. */
    ErrorCode code() const noexcept { return code_; }
    /** The name of the C call that failed, such as "KZV_end". */
    const char* operation() const noexcept { return operation_; }

private:
    ErrorCode code_;
    const char* operation_;
};

/** The version of the library loaded at run time, "MAJOR.MINOR.PATCH". */
inline std::string_view version() noexcept { return KZV_getVersion(nullptr, nullptr, nullptr); }

/* ---- Colour packing: the C packers, unchanged ---- */

/** 0x00RRGGBB. */
inline Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return KZV_encodeRGBColor(r, g, b);
}
/** 0xRRGGBBAA; ALPHA in 0.0..1.0. */
inline Color rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, double alpha) noexcept {
    return KZV_encodeRGBAColor(r, g, b, alpha);
}
/** Gray and alpha in 0.0..1.0, 16 bits each. */
inline Color gray_alpha(double gray, double alpha) noexcept { return KZV_encodeGAColor(gray, alpha); }
/** An 8-bit gray level from 0.0..1.0. */
inline Color gray8(double gray) noexcept { return KZV_encodeG8Color(gray); }
/** A 12-bit gray level from 0.0..1.0. */
inline Color gray12(double gray) noexcept { return KZV_encodeG12Color(gray); }
/** A 16-bit gray level from 0.0..1.0. */
inline Color gray16(double gray) noexcept { return KZV_encodeG16Color(gray); }

/** Red, green and blue levels and an alpha in 0.0..1.0. */
struct Rgba {
    std::uint8_t r;  ///< red, 0 to 255
    std::uint8_t g;  ///< green, 0 to 255
    std::uint8_t b;  ///< blue, 0 to 255
    double alpha;    ///< opacity, 0.0 to 1.0
};

/** Gray and alpha, both in 0.0..1.0. */
struct GrayAlpha {
    double gray;   ///< gray level
    double alpha;  ///< opacity
};

namespace detail {
inline void check_color(int result, const char* operation) {
    if (result != 0) throw Error(ErrorCode::param, "Colour does not fit the colour size", operation);
}
}  // namespace detail

/** The channels of an 0xRRGGBBAA colour. */
inline Rgba decode_rgba(Color color) noexcept {
    Rgba c{};
    KZV_decodeRGBAColor(color, &c.r, &c.g, &c.b, &c.alpha);
    return c;
}
/** The channels of an 0x00RRGGBB colour (alpha 1.0). Throws Error (class
 *  param) when bits 31 to 24 are set. */
inline Rgba decode_rgb(Color color) {
    Rgba c{0, 0, 0, 1.0};
    detail::check_color(KZV_decodeRGBColor(color, &c.r, &c.g, &c.b), "KZV_decodeRGBColor");
    return c;
}
/** Gray and alpha of a gray-alpha colour. */
inline GrayAlpha decode_gray_alpha(Color color) noexcept {
    GrayAlpha c{};
    KZV_decodeGAColor(color, &c.gray, &c.alpha);
    return c;
}
/** The gray level of an 8-bit gray colour; throws Error (class param) above 255. */
inline double decode_gray8(Color color) {
    double gray = 0.0;
    detail::check_color(KZV_decodeG8Color(color, &gray), "KZV_decodeG8Color");
    return gray;
}
/** The gray level of a 12-bit gray colour; throws Error (class param) above 4095. */
inline double decode_gray12(Color color) {
    double gray = 0.0;
    detail::check_color(KZV_decodeG12Color(color, &gray), "KZV_decodeG12Color");
    return gray;
}
/** The gray level of a 16-bit gray colour; throws Error (class param) above 65535. */
inline double decode_gray16(Color color) {
    double gray = 0.0;
    detail::check_color(KZV_decodeG16Color(color, &gray), "KZV_decodeG16Color");
    return gray;
}

/** Creation options, a builder over KZV_FileOptions: each setter returns the
 *  options, so calls chain. Move-only. */
class Options {
public:
    /** The defaults (see kzvwriter.h). Throws std::bad_alloc when memory is
     *  exhausted. */
    Options() : opt_(KZV_newFileOptions()) {
        if (!opt_) throw std::bad_alloc();
    }

    /** The world window in client units. */
    Options& world(double xmin, double xmax, double ymin, double ymax) & {
        KZV_setWorldFileOption(opt_.get(), xmin, xmax, ymin, ymax);
        return *this;
    }
    /** The same, on a temporary, so that a chain can initialise a variable. */
    Options&& world(double xmin, double xmax, double ymin, double ymax) && {
        return std::move(world(xmin, xmax, ymin, ymax));
    }
    /** Physical width and height in millimetres. */
    Options& dimensions(double w_mm, double h_mm) & {
        KZV_setDimensionsFileOption(opt_.get(), w_mm, h_mm);
        return *this;
    }
    /** The same, on a temporary, so that a chain can initialise a variable. */
    Options&& dimensions(double w_mm, double h_mm) && { return std::move(dimensions(w_mm, h_mm)); }
    /** Width and height of the file box in file units. */
    Options& resolution(std::int32_t w, std::int32_t h) & {
        KZV_setResolutionFileOption(opt_.get(), w, h);
        return *this;
    }
    /** The same, on a temporary, so that a chain can initialise a variable. */
    Options&& resolution(std::int32_t w, std::int32_t h) && { return std::move(resolution(w, h)); }
    /** false makes the file raw: coordinates keep their fractions. */
    Options& quantization(bool enabled) & {
        KZV_setQuantizationFileOption(opt_.get(), enabled ? 1 : 0);
        return *this;
    }
    /** The same, on a temporary, so that a chain can initialise a variable. */
    Options&& quantization(bool enabled) && { return std::move(quantization(enabled)); }
    /** Background colour 0x00RRGGBB. */
    Options& background(Color color) & {
        KZV_setBackgroundFileOption(opt_.get(), color);
        return *this;
    }
    /** The same, on a temporary, so that a chain can initialise a variable. */
    Options&& background(Color color) && { return std::move(background(color)); }
    /** true compresses the output file, false writes it plain. */
    Options& compression(bool enabled) & {
        KZV_setCompressionFileOption(opt_.get(), enabled ? 1 : 0);
        return *this;
    }
    /** The same, on a temporary, so that a chain can initialise a variable. */
    Options&& compression(bool enabled) && { return std::move(compression(enabled)); }

    /** The C record, for KZV_create. */
    const KZV_FileOptions* get() const noexcept { return opt_.get(); }

private:
    struct Deleter {
        void operator()(KZV_FileOptions* opt) const noexcept { KZV_deleteFileOptions(opt); }
    };
    std::unique_ptr<KZV_FileOptions, Deleter> opt_;
};

/** A colour attribute as the reader will use it, with its colour size. */
struct ColorInfo {
    Color color;     ///< the colour
    ColorMode mode;  ///< the colour size it is laid out in
};

/** The line style attributes; the weight in file units. */
struct LineStyle {
    Joint joint;          ///< how segments are joined
    Arrow begin;          ///< decoration at the start
    Arrow end;            ///< decoration at the end
    std::uint8_t weight;  ///< line weight in file units
};

/** The mark style attributes. */
struct MarkStyle {
    MarkType type;       ///< the symbol
    std::uint32_t size;  ///< its size
};

/** The text alignment attributes; the direction in degrees. */
struct TextAlignment {
    TextAlign alignment;  ///< the reference point of the text
    double direction;     ///< writing direction in degrees
};

/** A linear gradient fill as recorded: points in world units. */
struct Gradient {
    Point from;        ///< where the first colour lies
    Color from_color;  ///< the first colour
    Point to;          ///< where the second colour lies
    Color to_color;    ///< the second colour
    ColorMode mode;    ///< the colour size of the two colours
};

/** A tiled texture fill as recorded. */
struct Texture {
    Point corner;   ///< lower-left corner of a tile, world units
    ImageId image;  ///< the image tiled
};

/** A stretched texture fill as recorded. */
struct StretchedTexture {
    Point corner;   ///< lower-left corner, world units
    double w;       ///< width, world units
    double h;       ///< height, world units
    ImageId image;  ///< the image stretched
};

/** The font attributes. */
struct Font {
    Typeface typeface;  ///< the family
    FontStyle style;    ///< the style
    std::uint8_t size;  ///< low 8 bits of the size in file units
};

/** The palette and the colour size of its entries. */
struct Palette {
    std::vector<Color> colors;  ///< the entries, 1 to 256
    ColorMode mode;             ///< their colour size
};

/** One edge of a face boundary, used forwards or in reverse. */
struct FaceEdge {
    EdgeId id;              ///< the edge
    bool reversed = false;  ///< true to walk it from its end to its start
};

/** An open KZV file. Move-only; completes the file when destroyed. */
class File {
public:
    /** Called by the destructor (and by move assignment) when completing the
     *  file fails; it must not throw. */
    using CloseErrorHandler = std::function<void(const File&, const Error&)>;

    /** Creates PATH and writes its header. Throws Error when the file cannot
     *  be created: class param for options that cannot be mapped, system
     *  otherwise, with the system's message. */
    explicit File(std::string_view path, const Options& options) : path_(path) {
        open(options.get());
    }
    /** Creates PATH with the default options. */
    explicit File(std::string_view path) : path_(path) { open(nullptr); }

    /** Takes over OTHER's open file; OTHER is left closed. */
    File(File&& other) noexcept
        : fl_(std::exchange(other.fl_, nullptr)),
          path_(std::move(other.path_)),
          on_close_error_(std::move(other.on_close_error_)) {}
    /** Completes the file held (as the destructor does), then takes over
     *  OTHER's. */
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close_quietly();
            fl_ = std::exchange(other.fl_, nullptr);
            path_ = std::move(other.path_);
            on_close_error_ = std::move(other.on_close_error_);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /** Completes the file if it is still open; a failure goes to the
     *  close-error handler, never out of the destructor. */
    ~File() { close_quietly(); }

    /** Completes the file (KZV_close) and releases the handle. On failure the
     *  handle is released all the same (KZV_discard) and Error is thrown; the
     *  output file is then incomplete. Does nothing when already closed. */
    void close() {
        if (!fl_) return;
        KZV_File* fl = std::exchange(fl_, nullptr);
        if (KZV_close(fl) == 0) return;
        // The failed handle is released however the report below ends.
        const std::unique_ptr<KZV_File, Discard> failed(fl);
        throw error_of(fl, "KZV_close");
    }
    /** Abandons the file without completing it (KZV_discard). */
    void discard() noexcept { KZV_discard(std::exchange(fl_, nullptr)); }

    /** Replaces the handler the destructor calls when completing fails. */
    void on_close_error(CloseErrorHandler handler) { on_close_error_ = std::move(handler); }

    /** true while the file is open. */
    bool is_open() const noexcept { return fl_ != nullptr; }
    /** true while the file is open. */
    explicit operator bool() const noexcept { return is_open(); }
    /** The C handle, for calls this interface does not wrap; still owned. */
    KZV_File* handle() const noexcept { return fl_; }
    /** The name the file was created with. */
    const std::string& path() const noexcept { return path_; }

    /** The class of the file's most recent failure (none when nothing failed). */
    ErrorCode error_code() const noexcept {
        return fl_ ? static_cast<ErrorCode>(KZV_getErrorCode(fl_)) : ErrorCode::none;
    }
    /** The message of the file's most recent failure, empty when nothing failed. */
    std::string_view error_message() const noexcept {
        const char* msg = fl_ ? KZV_getErrorDescription(fl_) : nullptr;
        return msg ? msg : "";
    }

    /* ---- Layers, objects and extensions ---- */

    /** Starts a layer; every attribute returns to its default. */
    void begin_layer(std::string_view name, bool visible = true, bool detectable = true) {
        check(KZV_beginLayer(live(), c_str(name).c_str(), visible ? KZV_TRUE : KZV_FALSE,
                             detectable ? KZV_TRUE : KZV_FALSE),
              "KZV_beginLayer");
    }
    /** Starts a named object. */
    void begin_object(std::string_view name) { check(KZV_beginObject(live(), c_str(name).c_str()), "KZV_beginObject"); }
    /** Ends the current object. */
    void end_object() { check(KZV_endObject(live()), "KZV_endObject"); }
    /** A named parameter and its value for readers that understand it. */
    void extension(std::string_view parameter, std::string_view value) {
        check(KZV_extension(live(), c_str(parameter).c_str(), c_str(value).c_str()), "KZV_extension");
    }

    /* ---- Paths, point by point ---- */

    /** Opens a path of KIND at START. */
    void begin(PathKind kind, Point start) {
        check(KZV_begin(live(), static_cast<int>(kind), start.x, start.y), "KZV_begin");
    }
    /** Adds a vertex to an open polyline or polygon; false when it repeats
     *  the last point and was dropped. */
    bool vertex(Point p) { return drawn(KZV_vertex(live(), p.x, p.y), "KZV_vertex"); }
    /** Adds a Bezier segment to an open cubic path; false when all three
     *  points repeat the last point. */
    bool cubic(const Bezier& s) {
        return drawn(KZV_cubic(live(), s.ctrl1.x, s.ctrl1.y, s.ctrl2.x, s.ctrl2.y, s.end.x, s.end.y),
                     "KZV_cubic");
    }
    /** Writes the open path; false when nothing was left to draw. When too
     *  few points were given the path stays open and Error is thrown. */
    bool end() { return drawn(KZV_end(live()), "KZV_end"); }
    /** Closes the open path without writing it. */
    void cancel() { check(KZV_cancel(live()), "KZV_cancel"); }

    /* ---- Whole paths ----
     * Each makes the calls above for its points. On a failure the path is
     * cancelled (which writes nothing) before Error is thrown, so the file
     * stays usable. An empty span draws nothing and returns false. */

    /** A polyline through POINTS (at least two distinct points). */
    bool polyline(std::span<const Point> points) { return path(PathKind::polyline, points); }
    /** A polygon on POINTS, filled when the fill switch is set. */
    bool polygon(std::span<const Point> points) { return path(PathKind::polygon, points); }
    /** A chain of Bezier SEGMENTS from START, filled when the fill switch is
     *  set. */
    bool cubic_path(Point start, std::span<const Bezier> segments) {
        begin(PathKind::cubic, start);
        return finish_path([&] {
            for (const Bezier& s : segments) cubic(s);
        });
    }

    /* ---- Simple primitives ---- */

    /** A segment from A to B; false when its ends round together. */
    bool line(Point a, Point b) { return drawn(KZV_line(live(), a.x, a.y, b.x, b.y), "KZV_line"); }
    /** A box with the corner C and the size (W, H); false when it rounds to
     *  zero width or height. */
    bool box(Point c, double w, double h) { return drawn(KZV_box(live(), c.x, c.y, w, h), "KZV_box"); }
    /** An ellipse centred on C with full width W and height H. */
    void ellipse(Point c, double w, double h) { check(KZV_ellipse(live(), c.x, c.y, w, h), "KZV_ellipse"); }
    /** A circle centred on C. */
    void circle(Point c, double radius) { check(KZV_circle(live(), c.x, c.y, radius), "KZV_circle"); }
    /** An elliptic arc centred on C from START to END degrees; false when a
     *  half extent rounds to 0. */
    bool arc(Point c, double w, double h, double start, double end) {
        return drawn(KZV_arc(live(), c.x, c.y, w, h, start, end), "KZV_arc");
    }
    /** A mark at P with the mark attributes in force. */
    void mark(Point p) { check(KZV_mark(live(), p.x, p.y), "KZV_mark"); }
    /** TEXT at the reference point P; an empty text writes nothing. */
    void text(Point p, std::string_view text) { check(KZV_text(live(), p.x, p.y, c_str(text).c_str()), "KZV_text"); }

    /* ---- Fill switch ---- */

    /** Sets the fill switch and returns its previous value. */
    bool set_fill(bool enabled) { return KZV_setFill(live(), enabled ? 1 : 0) != 0; }
    /** The fill switch. */
    bool fill() const { return KZV_getFill(live()) != 0; }

    /* ---- Shapes ---- */

    /** Opens the definition of the next shape, whose box has its upper-right
     *  corner at the world point (W, H), and returns its identifier. Drawing
     *  and attribute calls until end_shape() become part of the shape. */
    ShapeId begin_shape(double w, double h) {
        ShapeId id = 0;
        check(KZV_beginSetShape(live(), w, h, &id), "KZV_beginSetShape");
        return id;
    }
    /** Closes the open shape definition. */
    void end_shape() { check(KZV_endSetShape(live()), "KZV_endSetShape"); }
    /** Defines a shape with the box corner (W, H), drawn by DRAW(File&),
     *  and returns its identifier. When DRAW throws, the definition is
     *  closed (the shape holds what was drawn) and the exception goes on. */
    template <class Draw>
    ShapeId define_shape(double w, double h, Draw&& draw) {
        const ShapeId id = begin_shape(w, h);
        try {
            std::forward<Draw>(draw)(*this);
        } catch (...) {
            KZV_endSetShape(live());
            throw;
        }
        end_shape();
        return id;
    }
    /** Places shape ID centred on C, ROTATION degrees, scaled to W x H world
     *  units; false when the box rounds to zero width or height. */
    bool shape(ShapeId id, Point c, double rotation, double w, double h) {
        return drawn(KZV_shape(live(), id, c.x, c.y, rotation, w, h), "KZV_shape");
    }
    /** Places shape ID at P at its defined size, unrotated. */
    void stamp_shape(ShapeId id, Point p) { check(KZV_stampShape(live(), id, p.x, p.y), "KZV_stampShape"); }

    /* ---- Images ---- */

    /** Defines the next image of W x H PIXELS (row after row, as the C call
     *  takes them, at the current colour size) and returns its identifier.
     *  PIXELS must hold exactly W x H colours; otherwise Error (class param)
     *  is thrown and nothing is written. */
    ImageId define_image(std::uint16_t w, std::uint16_t h, std::span<const Color> pixels) {
        if (pixels.size() != std::size_t{w} * h)
            throw Error(ErrorCode::param, "Pixel count does not match the image size", "KZV_setImage");
        ImageId id = 0;
        check(KZV_setImage(live(), w, h, pixels.data(), &id), "KZV_setImage");
        return id;
    }
    /** Draws image ID into the rectangle with the lower-left corner LL and
     *  the size W x H (world units); false when it rounds to zero size. */
    bool image(ImageId id, Point ll, double w, double h) {
        return drawn(KZV_image(live(), id, ll.x, ll.y, w, h), "KZV_image");
    }
    /** Draws the SUB_W x SUB_H pixels of image ID from pixel (SUB_X, SUB_Y)
     *  into the rectangle LL, W x H; false when it rounds to zero size. */
    bool sub_image(ImageId id, std::uint16_t sub_x, std::uint16_t sub_y, int sub_w, int sub_h, Point ll,
                   double w, double h) {
        return drawn(KZV_subImage(live(), id, sub_x, sub_y, sub_w, sub_h, ll.x, ll.y, w, h), "KZV_subImage");
    }

    /* ---- Edges ---- */

    /** Opens the definition of the next edge at its FIRST vertex and returns
     *  its identifier. */
    EdgeId begin_edge(Point first) {
        EdgeId id = 0;
        check(KZV_beginSetEdge(live(), &id, first.x, first.y), "KZV_beginSetEdge");
        return id;
    }
    /** Adds a vertex to the open edge; false when it repeats the last one. */
    bool edge_vertex(Point p) { return drawn(KZV_vertexSetEdge(live(), p.x, p.y), "KZV_vertexSetEdge"); }
    /** Writes the open edge; false when it had no vertex besides the first
     *  (it is then written as a single point). */
    bool end_edge() { return drawn(KZV_endSetEdge(live()), "KZV_endSetEdge"); }
    /** Defines an edge through VERTICES (at least one) and returns its
     *  identifier. An empty span throws Error (class param), writing nothing. */
    EdgeId define_edge(std::span<const Point> vertices) {
        if (vertices.empty()) throw Error(ErrorCode::param, "An edge needs a first vertex", "KZV_beginSetEdge");
        const EdgeId id = begin_edge(vertices.front());
        for (const Point& p : vertices.subspan(1)) edge_vertex(p);
        end_edge();
        return id;
    }
    /** Draws edge ID. */
    void edge(EdgeId id) { check(KZV_edge(live(), id), "KZV_edge"); }
    /** Draws the edges from E1 to E2 (1 to 32767, either order). */
    void edge_range(std::int16_t e1, std::int16_t e2) { check(KZV_edgeRange(live(), e1, e2), "KZV_edgeRange"); }

    /* ---- Faces ---- */

    /** Opens the definition of the next face and returns its identifier. */
    FaceId begin_face() {
        FaceId id = 0;
        check(KZV_beginSetFace(live(), &id), "KZV_beginSetFace");
        return id;
    }
    /** Appends edge E to the open face's boundary. */
    void face_edge(FaceEdge e) { check(KZV_edgeSetFace(live(), e.id, e.reversed ? 1 : 0), "KZV_edgeSetFace"); }
    /** Takes the earlier face HOLE out of the open face. */
    void face_hole(FaceId hole) { check(KZV_holeSetFace(live(), hole), "KZV_holeSetFace"); }
    /** Writes the open face. */
    void end_face() { check(KZV_endSetFace(live()), "KZV_endSetFace"); }
    /** Defines a face bounded by BOUNDARY with the earlier faces HOLES taken
     *  out, and returns its identifier. When an edge or a hole is refused
     *  the face stays open, as with the C calls: fix the cause and call
     *  face_edge(), face_hole() and end_face() to finish it. */
    FaceId define_face(std::span<const FaceEdge> boundary, std::span<const FaceId> holes = {}) {
        const FaceId id = begin_face();
        for (const FaceEdge& e : boundary) face_edge(e);
        for (const FaceId hole : holes) face_hole(hole);
        end_face();
        return id;
    }
    /** Fills face ID. */
    void face(FaceId id) { check(KZV_face(live(), id), "KZV_face"); }

    /* ---- Drawing attributes ----
     * Each setter writes one attribute record at once to the current stream
     * (the layer stream, or the shape being defined); every begin_layer()
     * returns them to their defaults. Getters report the current stream's
     * attributes. */

    /** Colour size of later colours. */
    void set_color_size(ColorMode mode) {
        check(KZV_setColorSize(live(), static_cast<std::uint8_t>(mode)), "KZV_setColorSize");
    }
    /** The colour size in force. */
    ColorMode color_size() const { return static_cast<ColorMode>(KZV_getColorSize(live())); }
    /** Blend mode. */
    void set_blend_mode(BlendMode mode) {
        check(KZV_setBlendMode(live(), static_cast<std::uint8_t>(mode)), "KZV_setBlendMode");
    }
    /** The blend mode in force. */
    BlendMode blend_mode() const { return static_cast<BlendMode>(KZV_getBlendMode(live())); }
    /** Line colour (a palette index in an index colour size). */
    void set_line_color(Color color) { check(KZV_setLineColor(live(), color), "KZV_setLineColor"); }
    /** The line colour as a reader uses it. */
    ColorInfo line_color() const { return color_of(KZV_getLineColor); }
    /** Dash pattern, 16 bits, the most significant first. */
    void set_line_dashes(std::uint16_t dashes) { check(KZV_setLineDashes(live(), dashes), "KZV_setLineDashes"); }
    /** The dash pattern in force. */
    std::uint16_t line_dashes() const { return KZV_getLineDashes(live()); }
    /** Joint, decorations at the start and the end, and the weight in world
     *  units (written in file units). */
    void set_line_style(Joint joint, Arrow begin, Arrow end, std::uint8_t weight) {
        check(KZV_setLineStyle(live(), static_cast<std::int32_t>(joint), static_cast<std::int32_t>(begin),
                               static_cast<std::int32_t>(end), weight),
              "KZV_setLineStyle");
    }
    /** The line style, the weight in file units. */
    LineStyle line_style() const {
        std::int32_t joint = 0, begin = 0, end = 0;
        std::uint8_t weight = 0;
        KZV_getLineStyle(live(), &joint, &begin, &end, &weight);
        return {static_cast<Joint>(joint), static_cast<Arrow>(begin), static_cast<Arrow>(end), weight};
    }
    /** Mark colour. */
    void set_mark_color(Color color) { check(KZV_setMarkColor(live(), color), "KZV_setMarkColor"); }
    /** The mark colour as a reader uses it. */
    ColorInfo mark_color() const { return color_of(KZV_getMarkColor); }
    /** Mark symbol and size. */
    void set_mark_style(MarkType type, std::uint32_t size) {
        check(KZV_setMarkStyle(live(), static_cast<std::int32_t>(type), size), "KZV_setMarkStyle");
    }
    /** The mark symbol and size in force. */
    MarkStyle mark_style() const {
        std::int32_t type = 0;
        std::uint32_t size = 0;
        KZV_getMarkStyle(live(), &type, &size);
        return {static_cast<MarkType>(type), size};
    }
    /** Plain colour fill. */
    void set_fill_color(Color color) { check(KZV_setFillColor(live(), color), "KZV_setFillColor"); }
    /** The fill colour as a reader uses it. */
    ColorInfo fill_color() const { return color_of(KZV_getFillColor); }
    /** Linear gradient fill from FROM_COLOR at FROM to TO_COLOR at TO. */
    void set_gradient_fill(Point from, Color from_color, Point to, Color to_color) {
        check(KZV_setGradientFill(live(), from.x, from.y, from_color, to.x, to.y, to_color), "KZV_setGradientFill");
    }
    /** The gradient fill as recorded, points in world units. */
    Gradient gradient_fill() const {
        Gradient g{};
        std::uint8_t mode = 0;
        KZV_getGradientFill(live(), &g.from.x, &g.from.y, &g.from_color, &g.to.x, &g.to.y, &g.to_color, &mode);
        g.mode = static_cast<ColorMode>(mode);
        return g;
    }
    /** Fill tiled with image ID from the corner LL. */
    void set_texture_fill(Point ll, ImageId id) {
        check(KZV_setTextureFill(live(), ll.x, ll.y, id), "KZV_setTextureFill");
    }
    /** The tiled texture fill as recorded. */
    Texture texture_fill() const {
        Texture t{};
        KZV_getTextureFill(live(), &t.corner.x, &t.corner.y, &t.image);
        return t;
    }
    /** Fill with image ID stretched over the rectangle LL, W x H. */
    void set_stretched_texture_fill(Point ll, double w, double h, ImageId id) {
        check(KZV_setStretchedTextureFill(live(), ll.x, ll.y, w, h, id), "KZV_setStretchedTextureFill");
    }
    /** The stretched texture fill as recorded, in world units. */
    StretchedTexture stretched_texture_fill() const {
        StretchedTexture t{};
        KZV_getStretchedTextureFill(live(), &t.corner.x, &t.corner.y, &t.w, &t.h, &t.image);
        return t;
    }
    /** How images are resampled. */
    void set_image_stretch_mode(Stretch mode) {
        check(KZV_setImageStretchMode(live(), static_cast<std::uint8_t>(mode)), "KZV_setImageStretchMode");
    }
    /** The image resampling in force. */
    Stretch image_stretch_mode() const { return static_cast<Stretch>(KZV_getImageStretchMode(live())); }
    /** Text colour. */
    void set_text_color(Color color) { check(KZV_setTextColor(live(), color), "KZV_setTextColor"); }
    /** The text colour as a reader uses it. */
    ColorInfo text_color() const { return color_of(KZV_getTextColor); }
    /** Font family, style and size in world units (written in file units). */
    void set_font(Typeface typeface, FontStyle style, std::uint32_t size) {
        check(KZV_setFont(live(), static_cast<std::uint8_t>(typeface), static_cast<std::uint8_t>(style), size),
              "KZV_setFont");
    }
    /** The font in force, its size in file units. */
    Font font() const {
        std::uint8_t typeface = 0, style = 0, size = 0;
        KZV_getFont(live(), &typeface, &style, &size);
        return {static_cast<Typeface>(typeface), static_cast<FontStyle>(style), size};
    }
    /** Reference point of texts and their direction in degrees. */
    void set_text_alignment(TextAlign alignment, double direction = 0.0) {
        check(KZV_setTextAlignment(live(), static_cast<std::uint8_t>(alignment), direction), "KZV_setTextAlignment");
    }
    /** The text alignment and direction in force. */
    TextAlignment text_alignment() const {
        std::uint8_t alignment = 0;
        double direction = 0.0;
        KZV_getTextAlignment(live(), &alignment, &direction);
        return {static_cast<TextAlign>(alignment), direction};
    }
    /** Palette of 1 to 256 COLORS; another count throws Error (class param)
     *  and writes nothing. */
    void set_palette(std::span<const Color> colors) {
        if (colors.empty() || colors.size() > 256)
            throw Error(ErrorCode::param, "A palette holds 1 to 256 colours", "KZV_setPalette");
        check(KZV_setPalette(live(), static_cast<std::int32_t>(colors.size()), colors.data()), "KZV_setPalette");
    }
    /** The palette and the colour size of its entries. */
    Palette palette() const {
        Palette p{std::vector<Color>(256), ColorMode::rgb};
        std::int32_t n = 0;
        std::uint8_t mode = 0;
        KZV_getPalette(live(), &n, p.colors.data(), &mode);
        p.colors.resize(n > 0 && n <= 256 ? static_cast<std::size_t>(n) : 0);
        p.mode = static_cast<ColorMode>(mode);
        return p;
    }

private:
    void open(const KZV_FileOptions* options) {
        errno = 0;
        fl_ = KZV_create(path_.c_str(), options);
        if (!fl_) {
            const int err = errno;
            std::string msg = "Cannot create " + path_;
            if (err != 0) msg += std::string(": ") + std::strerror(err);
            throw Error(err == EINVAL ? ErrorCode::param : ErrorCode::system, msg, "KZV_create");
        }
    }

    void close_quietly() noexcept {
        if (!fl_) return;
        KZV_File* fl = fl_;
        if (KZV_close(fl) != 0) {
            try {
                const Error error = error_of(fl, "KZV_close");
                if (on_close_error_) {
                    on_close_error_(*this, error);
                } else {
                    std::cerr << "kzv: " << path_ << " is incomplete: " << error.what() << '\n';
                }
            } catch (...) {
                // Nothing leaves a destructor; the handle is released below.
            }
            KZV_discard(fl);
        }
        fl_ = nullptr;
    }

    struct Discard {
        void operator()(KZV_File* fl) const noexcept { KZV_discard(fl); }
    };

    // The open handle; a call on a closed or moved-from File throws instead
    // of passing the library a null handle.
    KZV_File* live() const {
        if (!fl_) throw Error(ErrorCode::context, "The file is closed", "kzv::File");
        return fl_;
    }
    static Error error_of(const KZV_File* fl, const char* operation) {
        const char* msg = KZV_getErrorDescription(fl);
        return Error(static_cast<ErrorCode>(KZV_getErrorCode(fl)),
                     msg ? msg : "Failure without a report", operation);
    }
    int check(int result, const char* operation) const {
        if (result < 0 && result != -2) throw error_of(fl_, operation);
        return result;
    }
    bool drawn(int result, const char* operation) const { return check(result, operation) != -2; }
    static std::string c_str(std::string_view text) { return std::string(text); }
    template <class Getter>
    ColorInfo color_of(Getter get) const {
        Color color = 0;
        std::uint8_t mode = 0;
        get(live(), &color, &mode);
        return {color, static_cast<ColorMode>(mode)};
    }

    bool path(PathKind kind, std::span<const Point> points) {
        if (points.empty()) return false;
        begin(kind, points.front());
        return finish_path([&] {
            for (const Point& p : points.subspan(1)) vertex(p);
        });
    }
    template <class AddPoints>
    bool finish_path(AddPoints&& add_points) {
        try {
            add_points();
            return end();
        } catch (...) {
            KZV_cancel(fl_);
            throw;
        }
    }

    KZV_File* fl_ = nullptr;
    std::string path_;
    CloseErrorHandler on_close_error_;
};

}  // namespace kzv

#endif /* KZV_HPP */
