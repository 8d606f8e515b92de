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
        Error error = error_of(fl, "KZV_close");
        KZV_discard(fl);
        throw error;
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
    ErrorCode error_code() const noexcept { return static_cast<ErrorCode>(KZV_getErrorCode(fl_)); }
    /** The message of the file's most recent failure, empty when nothing failed. */
    std::string_view error_message() const noexcept {
        const char* msg = KZV_getErrorDescription(fl_);
        return msg ? msg : "";
    }

    /* ---- Layers, objects and extensions ---- */

    /** Starts a layer; every attribute returns to its default. */
    void begin_layer(std::string_view name, bool visible = true, bool detectable = true) {
        check(KZV_beginLayer(fl_, c_str(name).c_str(), visible ? KZV_TRUE : KZV_FALSE,
                             detectable ? KZV_TRUE : KZV_FALSE),
              "KZV_beginLayer");
    }
    /** Starts a named object. */
    void begin_object(std::string_view name) { check(KZV_beginObject(fl_, c_str(name).c_str()), "KZV_beginObject"); }
    /** Ends the current object. */
    void end_object() { check(KZV_endObject(fl_), "KZV_endObject"); }
    /** A named parameter and its value for readers that understand it. */
    void extension(std::string_view parameter, std::string_view value) {
        check(KZV_extension(fl_, c_str(parameter).c_str(), c_str(value).c_str()), "KZV_extension");
    }

    /* ---- Paths, point by point ---- */

    /** Opens a path of KIND at START. */
    void begin(PathKind kind, Point start) {
        check(KZV_begin(fl_, static_cast<int>(kind), start.x, start.y), "KZV_begin");
    }
    /** Adds a vertex to an open polyline or polygon; false when it repeats
     *  the last point and was dropped. */
    bool vertex(Point p) { return drawn(KZV_vertex(fl_, p.x, p.y), "KZV_vertex"); }
    /** Adds a Bezier segment to an open cubic path; false when all three
     *  points repeat the last point. */
    bool cubic(const Bezier& s) {
        return drawn(KZV_cubic(fl_, s.ctrl1.x, s.ctrl1.y, s.ctrl2.x, s.ctrl2.y, s.end.x, s.end.y),
                     "KZV_cubic");
    }
    /** Writes the open path; false when nothing was left to draw. When too
     *  few points were given the path stays open and Error is thrown. */
    bool end() { return drawn(KZV_end(fl_), "KZV_end"); }
    /** Closes the open path without writing it. */
    void cancel() { check(KZV_cancel(fl_), "KZV_cancel"); }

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
    bool line(Point a, Point b) { return drawn(KZV_line(fl_, a.x, a.y, b.x, b.y), "KZV_line"); }
    /** A box with the corner C and the size (W, H); false when it rounds to
     *  zero width or height. */
    bool box(Point c, double w, double h) { return drawn(KZV_box(fl_, c.x, c.y, w, h), "KZV_box"); }
    /** An ellipse centred on C with full width W and height H. */
    void ellipse(Point c, double w, double h) { check(KZV_ellipse(fl_, c.x, c.y, w, h), "KZV_ellipse"); }
    /** A circle centred on C. */
    void circle(Point c, double radius) { check(KZV_circle(fl_, c.x, c.y, radius), "KZV_circle"); }
    /** An elliptic arc centred on C from START to END degrees; false when a
     *  half extent rounds to 0. */
    bool arc(Point c, double w, double h, double start, double end) {
        return drawn(KZV_arc(fl_, c.x, c.y, w, h, start, end), "KZV_arc");
    }
    /** A mark at P with the mark attributes in force. */
    void mark(Point p) { check(KZV_mark(fl_, p.x, p.y), "KZV_mark"); }
    /** TEXT at the reference point P; an empty text writes nothing. */
    void text(Point p, std::string_view text) { check(KZV_text(fl_, p.x, p.y, c_str(text).c_str()), "KZV_text"); }

    /* ---- Fill switch ---- */

    /** Sets the fill switch and returns its previous value. */
    bool set_fill(bool enabled) noexcept { return KZV_setFill(fl_, enabled ? 1 : 0) != 0; }
    /** The fill switch. */
    bool fill() const noexcept { return KZV_getFill(fl_) != 0; }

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
