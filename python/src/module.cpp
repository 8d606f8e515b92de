// module.cpp - kzvwriter._kzvwriter: the writer calls of libkzvwriter for
// Python.
//
// One class, _File, owns a KZV_File and has one method per C call family;
// the package's File (kzvwriter/__init__.py) adds the context manager on
// top. Every argument is checked before the C call is made, so that a
// refused call writes nothing: coordinates must be finite, enumerations in
// their ranges, colours of the form the colour size in force can hold.
// The bulk calls take numpy arrays and release the GIL while they write;
// a File is used by one thread at a time, and a call made while another
// thread's bulk call runs on the same File is refused rather than racing it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common.hpp"
#include "docs.hpp"
#include "kzvstyle.hpp"
#include "kzvwriter.h"
#include "mplpath.hpp"

namespace kzvpy {

py::object package_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

namespace {

using Coords = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr char kPointsMessage[] = "Insufficient number of points for primitive";

// ---------------------------------------------------------------------------
// Argument checks

// V as Python writes it; a whole number of file units without the ".0".
std::string num(double v) { return py::str(py::float_(v)).cast<std::string>(); }
std::string units(double v) {
  if (std::isfinite(v) && std::fabs(v) < 0x1p53 && v == std::floor(v)) return std::to_string(static_cast<long long>(v));
  return num(v);
}

double finite(const char* name, double v) {
  if (!std::isfinite(v)) argument_error(std::string(name) + " must be finite, not " + num(v));
  return v;
}

double positive(const char* name, double v) {
  finite(name, v);
  if (!(v > 0)) argument_error(std::string(name) + " must be above 0, not " + num(v));
  return v;
}

// A physical size for the header: positive, and no smaller than the
// smallest normal 32-bit float, which the header would hold as 0.
double header_size(const char* name, double v) {
  positive(name, v);
  if (v < std::numeric_limits<float>::min())
    argument_error(std::string(name) + " of " + num(v) + " is too small: the header would hold it as 0");
  return v;
}

// The largest resolution: the header holds the resolution and the file box
// (half of it either side of 0) as 32-bit floats beyond 32767, exact up to
// 2^24 and rounded beyond.
constexpr int32_t kMaxResolution = 1 << 24;

// Refuses a world window (X0, Y0)-(X1, Y1) whose mapping onto the file box
// (RW x RH file units when quantizing, the window's own size otherwise)
// cannot be computed: a width or height that overflows, a scale that
// overflows or vanishes (a window too small or too large for the box), or
// a window that overflows when it is widened about its centre to the
// aspect ratio of the box, as the writer does.
void check_mapping(double x0, double y0, double x1, double y1, double rw, double rh, bool quantize) {
  const double ww = x1 - x0, wh = y1 - y0;
  if (!std::isfinite(ww))
    argument_error("world: the width xmax - xmin of " + num(x0) + " to " + num(x1) + " overflows");
  if (!std::isfinite(wh))
    argument_error("world: the height ymax - ymin of " + num(y0) + " to " + num(y1) + " overflows");
  const double bw = quantize ? rw : ww, bh = quantize ? rh : wh;
  const double scx = bw / ww, scy = bh / wh;
  const auto unmappable = [](const char* side, double size, double scale, double box) {
    argument_error(std::string("world: a ") + side + " of " + num(size) + " cannot be mapped onto " + units(box) +
                   " file units (the scale " + (scale == 0 ? "vanishes" : "overflows") + ")");
  };
  if (!std::isfinite(scx) || scx == 0) unmappable("width", ww, scx, bw);
  if (!std::isfinite(scy) || scy == 0) unmappable("height", wh, scy, bh);
  // Unquantized, the box is the window's size; a half below the smallest
  // normal 32-bit float would be written as 0 or a subnormal.
  if (!quantize && (ww * 0.5 < std::numeric_limits<float>::min() || wh * 0.5 < std::numeric_limits<float>::min()))
    argument_error("world: a window of " + num(ww) + " x " + num(wh) +
                   " is too small for quantize=False: its file box would be written as 0");
  const double scale = std::min(scx, scy);
  const double hw = bw / scale * 0.5, hh = bh / scale * 0.5;
  const double cx = x0 + ww * 0.5, cy = y0 + wh * 0.5;
  if (!std::isfinite(hw) || !std::isfinite(hh) || !std::isfinite(cx - hw) || !std::isfinite(cx + hw) ||
      !std::isfinite(cy - hh) || !std::isfinite(cy + hh))
    argument_error("world: widened to the aspect ratio of the resolution " + units(rw) + " x " + units(rh) +
                   ", the window of " + num(ww) + " x " + num(wh) + " overflows");
}

template <class T>
T ranged(const char* name, long long v, long long lo, long long hi) {
  if (v < lo || v > hi)
    argument_error(std::string(name) + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi) + ", not " +
                   std::to_string(v));
  return static_cast<T>(v);
}

// An integer argument of any integral Python type (int, numpy integers,
// IntEnum members); bool and float are refused.
long long integer(const char* name, py::handle obj) {
  if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
    throw py::type_error(std::string(name) + " must be an integer, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  int overflow = 0;
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) argument_error(std::string(name) + " is out of range");
  return v;
}

const char* color_size_name(int size) {
  static constexpr const char* kNames[] = {"INDEX1", "INDEX8", "GRAY8", "GRAY12", "GRAY16", "GA", "RGB", "RGBA"};
  return size >= 0 && size < 8 ? kNames[size] : "?";
}

// A text argument: a str, stored as UTF-8 (a character escaped with
// 'surrogateescape', as kzvwriter.read hands out undecodable bytes, becomes
// its byte again), or bytes, stored as given. A NUL would end the text early
// in the file, so it is refused, as is an empty text when `allow_empty` is
// false.
std::string text_arg(const char* name, py::handle obj, bool allow_empty) {
  std::string s;
  if (PyUnicode_Check(obj.ptr())) {
    const py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogateescape"));
    if (!b) {
      PyErr_Clear();
      argument_error(std::string(name) + " holds a character that has no UTF-8 form");
    }
    s.assign(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
  } else if (PyBytes_Check(obj.ptr())) {
    s.assign(PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr())));
  } else {
    throw py::type_error(std::string(name) + " must be a str or bytes, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  }
  if (s.find('\0') != std::string::npos) argument_error(std::string(name) + " must not hold a NUL character");
  if (!allow_empty && s.empty()) argument_error(std::string(name) + " must not be empty");
  return s;
}

// A colour argument for a file whose colour size is `size`: an int passes
// unchanged (a colour value of that size, or a palette index); "#RRGGBB",
// "#RRGGBBAA", (r, g, b) and (r, g, b, a) with r, g, b in 0..255 and a in
// 0.0..1.0 are packed for the sizes RGB (opaque only) and RGBA.
KZV_Color color_arg(const char* name, py::handle obj, int size) {
  if (PyIndex_Check(obj.ptr()) && !PyBool_Check(obj.ptr()))
    return ranged<KZV_Color>(name, integer(name, obj), 0, 0xFFFFFFFFLL);
  uint8_t c[3] = {0, 0, 0};
  std::optional<uint8_t> alpha8;
  std::optional<double> alpha;
  if (py::isinstance<py::str>(obj)) {
    const std::string s = text_arg(name, obj, true);
    bool has_alpha = false;
    const std::optional<uint32_t> v = kzv::style::parseHexColor(s, &has_alpha);
    if (!v) argument_error(std::string(name) + ": \"" + s + "\" is not a colour \"#RRGGBB\" or \"#RRGGBBAA\"");
    const uint32_t rgb = has_alpha ? *v >> 8 : *v;
    for (int i = 0; i < 3; ++i) c[i] = static_cast<uint8_t>(rgb >> (16 - 8 * i));
    if (has_alpha) alpha8 = static_cast<uint8_t>(*v);
  } else if (py::isinstance<py::tuple>(obj) || py::isinstance<py::list>(obj)) {
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    if (seq.size() != 3 && seq.size() != 4)
      argument_error(std::string(name) + " must be (r, g, b) or (r, g, b, a), not " + std::to_string(seq.size()) + " values");
    static constexpr const char* kChannel[] = {"red", "green", "blue"};
    for (size_t i = 0; i < 3; ++i)
      c[i] = ranged<uint8_t>((std::string(name) + " " + kChannel[i]).c_str(),
                             integer((std::string(name) + " " + kChannel[i]).c_str(), seq[i]), 0, 255);
    if (seq.size() == 4) {
      const py::object a = seq[3];
      if (PyBool_Check(a.ptr()) || !PyNumber_Check(a.ptr()))
        throw py::type_error(std::string(name) + " alpha must be a number in 0.0..1.0");
      const double v = py::float_(py::reinterpret_borrow<py::object>(a)).cast<double>();
      if (!(v >= 0.0 && v <= 1.0))
        argument_error(std::string(name) + " alpha must lie in 0.0..1.0, not " + py::str(a).cast<std::string>());
      alpha = v;
    }
  } else {
    throw py::type_error(std::string(name) + " must be an int, a \"#RRGGBB\" string or an (r, g, b[, a]) tuple, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  }
  if (size == KZV_COLOR_RGBA) {
    if (alpha) return KZV_encodeRGBAColor(c[0], c[1], c[2], *alpha);
    return (KZV_Color{c[0]} << 24) | (KZV_Color{c[1]} << 16) | (KZV_Color{c[2]} << 8) | alpha8.value_or(255);
  }
  if (size == KZV_COLOR_RGB) {
    if ((alpha && *alpha != 1.0) || (alpha8 && *alpha8 != 255))
      argument_error(std::string(name) + ": the colour size RGB holds no alpha; set_color_size(ColorMode.RGBA) first");
    return KZV_encodeRGBColor(c[0], c[1], c[2]);
  }
  argument_error(std::string(name) + ": an (r, g, b) colour needs the colour size RGB or RGBA, not " +
                 color_size_name(size) + "; give the colour value as an int");
}

// True when none of the N values is NaN or infinite: a test of the exponent
// bits without a branch, which the compiler vectorises, so that the check
// costs little beside the writing.
bool all_finite(const double* p, size_t n) {
  constexpr uint64_t kExponent = 0x7FF0000000000000ULL;
  uint64_t bad = 0;
  for (size_t i = 0; i < n; ++i) bad |= static_cast<uint64_t>((std::bit_cast<uint64_t>(p[i]) & kExponent) == kExponent);
  return bad == 0;
}

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

}  // namespace

Coords points_arg(const char* name, py::handle obj, py::ssize_t min_rows) {
  // The shape is checked on the array as given (an array is taken as it is,
  // a sequence converted as numpy does): a view of many rows, even one that
  // repeats a row with a stride of 0, is refused before it is copied. Numbers
  // may also come as Python objects (ints beyond 64 bits, Decimal) in N x 2
  // rows, converted as numpy converts them; any other object is no array.
  const py::array given = py::array::ensure(obj);
  const char kind = given ? given.dtype().kind() : 'O';
  if (!given || !(std::strchr("biuf", kind) != nullptr || (kind == 'O' && given.ndim() == 2))) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be an N x 2 array of numbers");
  }
  if (given.ndim() != 2 || given.shape(1) != 2)
    argument_error(std::string(name) + " must be an N x 2 array of coordinates, not of shape " + shape_text(given));
  if (given.shape(0) < min_rows)
    argument_error(std::string(name) + " needs at least " + std::to_string(min_rows) + " points, not " +
                   std::to_string(given.shape(0)));
  if (given.shape(0) > 0x3FFFFF)
    argument_error(std::string(name) + " holds " + std::to_string(given.shape(0)) +
                   " points, more than 4194303, the most one record holds");
  Coords a = Coords::ensure(given);
  if (!a) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be an N x 2 array of numbers");
  }
  const double* p = a.data();
  if (all_finite(p, static_cast<size_t>(a.shape(0)) * 2)) return a;
  for (py::ssize_t i = 0; i < a.shape(0) * 2; ++i)
    if (!std::isfinite(p[i]))
      argument_error(std::string(name) + " must be finite: row " + std::to_string(i / 2) + " holds " +
                     py::str(py::float_(p[i])).cast<std::string>());
  return a;
}

namespace {

// The path offsets of a ragged array: M + 1 non-decreasing indices from 0 to
// N, every path at least `min_points` long.
py::array_t<int64_t, py::array::c_style | py::array::forcecast> offsets_arg(py::handle obj, py::ssize_t n,
                                                                            py::ssize_t min_points) {
  const py::array given = py::array::ensure(obj);
  if (!given || (given.size() > 0 && given.dtype().kind() != 'i' && given.dtype().kind() != 'u')) {
    PyErr_Clear();
    throw py::type_error("offsets must be a 1-D array of integers");
  }
  // Shape first: at most one path a point, so no more than N + 1 offsets
  // are ever converted.
  if (given.ndim() != 1 || given.shape(0) < 1 || given.shape(0) > n + 1)
    argument_error("offsets must be a 1-D array of M + 1 indices, M at most the number of points, not of shape " +
                   shape_text(given));
  auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
  if (!a) {
    PyErr_Clear();
    throw py::type_error("offsets must be a 1-D array of integers");
  }
  const int64_t* o = a.data();
  if (o[0] != 0) argument_error("offsets must begin with 0");
  if (o[a.shape(0) - 1] != n)
    argument_error("offsets must end with the number of points, " + std::to_string(n) + ", not " +
                   std::to_string(o[a.shape(0) - 1]));
  for (py::ssize_t i = 1; i < a.shape(0); ++i)
    if (o[i] - o[i - 1] < min_points)
      argument_error("offsets: path " + std::to_string(i - 1) + " has " + std::to_string(o[i] - o[i - 1]) +
                     " points, fewer than " + std::to_string(min_points));
  return a;
}

// ---------------------------------------------------------------------------
// The file

class File {
 public:
  File(const std::filesystem::path& path, std::optional<std::tuple<double, double, double, double>> world,
       std::optional<std::variant<long long, std::tuple<long long, long long>>> resolution,
       std::optional<std::tuple<double, double>> size_mm, bool quantize, bool compress, py::object background)
      : path_(path) {
    struct Options {
      KZV_FileOptions* p = KZV_newFileOptions();
      ~Options() { KZV_deleteFileOptions(p); }
    } opt;
    if (!opt.p) throw std::bad_alloc();
    // The library's defaults, for the check of the mapping.
    double x0 = -100, y0 = -100, x1 = 100, y1 = 100;
    int32_t rw = 4096, rh = 4096;
    if (world) {
      std::tie(x0, y0, x1, y1) = *world;
      finite("world xmin", x0), finite("world ymin", y0), finite("world xmax", x1), finite("world ymax", y1);
      if (!(x1 > x0) || !(y1 > y0)) argument_error("world must be (xmin, ymin, xmax, ymax) with xmax > xmin and ymax > ymin");
      KZV_setWorldFileOption(opt.p, x0, x1, y0, y1);
    }
    if (resolution) {
      // One number is the width and the height, as GDAL's RESOLUTION option takes it.
      const auto [w, h] = std::holds_alternative<long long>(*resolution)
                              ? std::tuple<long long, long long>{std::get<long long>(*resolution), std::get<long long>(*resolution)}
                              : std::get<std::tuple<long long, long long>>(*resolution);
      rw = ranged<int32_t>("resolution width", w, 1, kMaxResolution);
      rh = ranged<int32_t>("resolution height", h, 1, kMaxResolution);
      KZV_setResolutionFileOption(opt.p, rw, rh);
    }
    check_mapping(x0, y0, x1, y1, rw, rh, quantize);
    if (size_mm) {
      auto [w, h] = *size_mm;
      KZV_setDimensionsFileOption(opt.p, header_size("size_mm width", w), header_size("size_mm height", h));
    }
    KZV_setQuantizationFileOption(opt.p, quantize ? 1 : 0);
    KZV_setCompressionFileOption(opt.p, compress ? 1 : 0);
    if (!background.is_none()) KZV_setBackgroundFileOption(opt.p, color_arg("background", background, KZV_COLOR_RGB));
    // The file is found again by its absolute name, wherever the program
    // moves to meanwhile.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
    errno = 0;
    fl_ = KZV_create(path_.c_str(), opt.p);
    if (!fl_) {
      const int e = errno;
      if (e == ENOMEM) throw std::bad_alloc();
      throw Failure{e == EINVAL ? KZV_ERR_PARAM : KZV_ERR_SYSTEM,
                    "Cannot create " + path_.string() + ": " + (e ? std::strerror(e) : "unknown failure")};
    }
    // Only a regular file under the name itself is ever removed: never a
    // device, a pipe or what a symbolic link points to.
    struct stat st{};
    if (!ec && ::lstat(absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      created_ = Created{std::move(absolute), st.st_dev, st.st_ino};
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // A file still open when the object goes is completed; a failure there
  // cannot be raised: the handle is released all the same, the incomplete
  // file removed (when it is the one this File created) and the failure
  // said as a RuntimeWarning.
  ~File() {
    if (!fl_ || KZV_close(fl_) == 0) return;
    const char* msg = KZV_getErrorDescription(fl_);
    const std::string reason = msg ? msg : "Unknown failure";
    KZV_discard(fl_);
    const bool removed = remove_created();
    const std::string text =
        path_.string() + (removed ? " could not be completed and was removed: " : " could not be completed: ") + reason;
    // Any exception in flight stays as it was.
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    const py::error_scope pending;
    try {
      const py::str warning = message_text(text);
      if (PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(warning.ptr()), 1) != 0) PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      PyErr_Clear();
    }
  }

  // Marks the file busy for the length of one call.
  class Use {
   public:
    explicit Use(File& f) : f_(f) {
      if (!f.fl_) throw Failure{KZV_ERR_CONTEXT, "The file is closed"};
      if (f.busy_.exchange(true)) throw Failure{KZV_ERR_CONTEXT, "The file is in use by another thread"};
    }
    ~Use() { f_.busy_ = false; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    KZV_File* fl() const { return f_.fl_; }

   private:
    File& f_;
  };

  [[noreturn]] static void raise(KZV_File* fl) {
    const char* msg = KZV_getErrorDescription(fl);
    throw Failure{KZV_getErrorCode(fl), msg ? msg : "Unknown failure"};
  }
  static void check(KZV_File* fl, int rc) {
    if (rc == -1) raise(fl);
  }
  static bool drawn(KZV_File* fl, int rc) {
    check(fl, rc);
    return rc == 0;
  }

  void close() {
    if (!fl_) return;
    if (busy_) throw Failure{KZV_ERR_CONTEXT, "The file is in use by another thread"};
    KZV_File* fl = fl_;
    fl_ = nullptr;
    if (KZV_close(fl) == 0) {
      created_.reset();
      return;
    }
    const int code = KZV_getErrorCode(fl);
    const char* msg = KZV_getErrorDescription(fl);
    Failure f{code, msg ? msg : "Unknown failure"};
    KZV_discard(fl);
    remove_created();
    throw f;
  }
  void discard(bool remove) {
    if (busy_) throw Failure{KZV_ERR_CONTEXT, "The file is in use by another thread"};
    KZV_discard(fl_);
    fl_ = nullptr;
    if (remove) remove_created();
  }
  bool closed() const { return fl_ == nullptr; }
  const std::filesystem::path& path() const { return path_; }
  int error_code() const { return fl_ ? KZV_getErrorCode(fl_) : KZV_ERR_NONE; }
  std::optional<std::string> error_message() const {
    const char* m = fl_ ? KZV_getErrorDescription(fl_) : nullptr;
    if (!m) return std::nullopt;
    return std::string(m);
  }

  int color_size(KZV_File* fl) const { return KZV_getColorSize(fl); }
  KZV_Color color(KZV_File* fl, const char* name, py::handle c) const { return color_arg(name, c, color_size(fl)); }

  // ---- layers, objects and extensions
  void begin_layer(py::handle name_arg, bool visible, bool detectable) {
    Use u(*this);
    const std::string name = text_arg("name", name_arg, false);
    check(u.fl(), KZV_beginLayer(u.fl(), name.c_str(), visible ? KZV_TRUE : KZV_FALSE, detectable ? KZV_TRUE : KZV_FALSE));
  }
  void begin_object(py::handle name_arg) {
    Use u(*this);
    const std::string name = text_arg("name", name_arg, true);
    check(u.fl(), KZV_beginObject(u.fl(), name.c_str()));
  }
  void end_object() {
    Use u(*this);
    check(u.fl(), KZV_endObject(u.fl()));
  }
  void extension(py::handle parameter_arg, py::handle value_arg) {
    Use u(*this);
    const std::string parameter = text_arg("parameter", parameter_arg, false);
    const std::string value = text_arg("value", value_arg, true);
    check(u.fl(), KZV_extension(u.fl(), parameter.c_str(), value.c_str()));
  }

  // ---- paths, point by point
  void begin(long long kind, double x, double y) {
    Use u(*this);
    check(u.fl(), KZV_begin(u.fl(), ranged<int>("kind", kind, KZV_BEGIN_POLYLINE, KZV_BEGIN_CUBIC), finite("x", x), finite("y", y)));
  }
  bool vertex(double x, double y) {
    Use u(*this);
    return drawn(u.fl(), KZV_vertex(u.fl(), finite("x", x), finite("y", y)));
  }
  bool cubic(double x1, double y1, double x2, double y2, double x, double y) {
    Use u(*this);
    return drawn(u.fl(), KZV_cubic(u.fl(), finite("x1", x1), finite("y1", y1), finite("x2", x2), finite("y2", y2),
                                   finite("x", x), finite("y", y)));
  }
  bool end() {
    Use u(*this);
    return drawn(u.fl(), KZV_end(u.fl()));
  }
  void cancel() {
    Use u(*this);
    check(u.fl(), KZV_cancel(u.fl()));
  }

  // ---- whole paths
  // Writes one path of `kind` from `n` points at `p` (the cubic kind: the
  // start and then three points a segment). 0 when written, -2 when nothing
  // was left to draw, -1 on failure with the error in the file's context;
  // a path that fails is cancelled, so nothing of it stays open. A polygon
  // that rounds to fewer than two sides counts as nothing to draw. Runs
  // without the GIL.
  static int write_path(KZV_File* fl, int kind, const double* p, size_t n) {
    if (KZV_begin(fl, kind, p[0], p[1]) != 0) return -1;
    if (kind == KZV_BEGIN_CUBIC) {
      for (size_t i = 1; i + 2 < n; i += 3) {
        const double* q = p + 2 * i;
        if (KZV_cubic(fl, q[0], q[1], q[2], q[3], q[4], q[5]) == -1) return cancelled(fl, -1);
      }
    } else {
      for (size_t i = 1; i < n; ++i)
        if (KZV_vertex(fl, p[2 * i], p[2 * i + 1]) == -1) return cancelled(fl, -1);
    }
    const int rc = KZV_end(fl);
    if (rc == -1) {
      const char* m = KZV_getErrorDescription(fl);
      if (m && std::strcmp(m, kPointsMessage) == 0) {
        // The counts were checked before: only a polygon that closes on its
        // start after rounding gets here. Its ring is empty at this
        // resolution: nothing to draw, as for any other degenerate path.
        KZV_cancel(fl);
        return -2;
      }
    }
    return rc;
  }
  // Cancels the open path, keeping the report of the failure that led here.
  static int cancelled(KZV_File* fl, int rc) {
    KZV_cancel(fl);
    return rc;
  }
  bool one_path(int kind, py::handle xy, py::ssize_t min_points) {
    Use u(*this);
    const Coords a = points_arg("xy", xy, min_points);
    int rc = 0;
    {
      py::gil_scoped_release nogil;
      rc = write_path(u.fl(), kind, a.data(), static_cast<size_t>(a.shape(0)));
    }
    return drawn(u.fl(), rc);
  }
  bool polyline(py::handle xy) { return one_path(KZV_BEGIN_POLYLINE, xy, 2); }
  bool polygon(py::handle xy) { return one_path(KZV_BEGIN_POLYGON, xy, 3); }
  bool cubic_path(py::handle xy) {
    const py::ssize_t n = py::len(xy);
    if (n < 4 || (n - 1) % 3 != 0)
      argument_error("xy must hold a start point and three points for each segment (4, 7, 10, ... rows), not " +
                     std::to_string(n));
    return one_path(KZV_BEGIN_CUBIC, xy, 4);
  }
  py::array_t<bool> paths(int kind, py::handle xy, py::handle offsets, py::ssize_t min_points) {
    Use u(*this);
    const Coords a = points_arg("xy", xy, 0);
    const auto off = offsets_arg(offsets, a.shape(0), min_points);
    const size_t m = static_cast<size_t>(off.shape(0) - 1);
    py::array_t<bool> result(static_cast<py::ssize_t>(m));
    bool* out = result.mutable_data();
    int rc = 0;
    {
      py::gil_scoped_release nogil;
      const double* p = a.data();
      const int64_t* o = off.data();
      for (size_t i = 0; i < m; ++i) {
        rc = write_path(u.fl(), kind, p + 2 * o[i], static_cast<size_t>(o[i + 1] - o[i]));
        if (rc == -1) break;
        out[i] = rc == 0;
      }
    }
    check(u.fl(), rc);
    return result;
  }
  py::array_t<bool> polylines(py::handle xy, py::handle offsets) { return paths(KZV_BEGIN_POLYLINE, xy, offsets, 2); }
  py::array_t<bool> polygons(py::handle xy, py::handle offsets) { return paths(KZV_BEGIN_POLYGON, xy, offsets, 3); }

  // ---- simple primitives
  bool line(double x1, double y1, double x2, double y2) {
    Use u(*this);
    return drawn(u.fl(), KZV_line(u.fl(), finite("x1", x1), finite("y1", y1), finite("x2", x2), finite("y2", y2)));
  }
  bool box(double x, double y, double w, double h) {
    Use u(*this);
    return drawn(u.fl(), KZV_box(u.fl(), finite("x", x), finite("y", y), finite("w", w), finite("h", h)));
  }
  void ellipse(double x, double y, double w, double h) {
    Use u(*this);
    check(u.fl(), KZV_ellipse(u.fl(), finite("x", x), finite("y", y), positive("w", w), positive("h", h)));
  }
  void circle(double x, double y, double radius) {
    Use u(*this);
    check(u.fl(), KZV_circle(u.fl(), finite("x", x), finite("y", y), positive("radius", radius)));
  }
  bool arc(double x, double y, double w, double h, double start, double end) {
    Use u(*this);
    return drawn(u.fl(), KZV_arc(u.fl(), finite("x", x), finite("y", y), positive("w", w), positive("h", h),
                                 finite("start", start), finite("end", end)));
  }
  void mark(double x, double y) {
    Use u(*this);
    check(u.fl(), KZV_mark(u.fl(), finite("x", x), finite("y", y)));
  }
  void marks(py::handle xy) {
    Use u(*this);
    const Coords a = points_arg("xy", xy, 0);
    each_point(u.fl(), a, [](KZV_File* fl, double x, double y) { return KZV_mark(fl, x, y); });
  }
  void text(double x, double y, py::handle text_obj) {
    Use u(*this);
    const std::string text = text_arg("text", text_obj, true);
    check(u.fl(), KZV_text(u.fl(), finite("x", x), finite("y", y), text.c_str()));
  }

  // One call a point, without the GIL; stops at the first failure.
  template <class Call>
  static void each_point(KZV_File* fl, const Coords& a, Call call) {
    int rc = 0;
    {
      py::gil_scoped_release nogil;
      const double* p = a.data();
      for (py::ssize_t i = 0; i < a.shape(0); ++i)
        if ((rc = call(fl, p[2 * i], p[2 * i + 1])) == -1) break;
    }
    check(fl, rc);
  }

  // ---- fill switch
  bool set_fill(bool enabled) {
    Use u(*this);
    return KZV_setFill(u.fl(), enabled ? 1 : 0) != 0;
  }
  bool get_fill() {
    Use u(*this);
    return KZV_getFill(u.fl()) != 0;
  }

  // ---- shapes
  uint32_t begin_shape(double w, double h) {
    Use u(*this);
    uint32_t id = 0;
    check(u.fl(), KZV_beginSetShape(u.fl(), finite("w", w), finite("h", h), &id));
    return id;
  }
  void end_shape() {
    Use u(*this);
    check(u.fl(), KZV_endSetShape(u.fl()));
  }
  bool shape(long long id, double x, double y, double w, double h, double rotation) {
    Use u(*this);
    return drawn(u.fl(), KZV_shape(u.fl(), ranged<uint32_t>("shape", id, 0, 0x3FFFFF), finite("x", x), finite("y", y),
                                   finite("rotation", rotation), finite("w", w), finite("h", h)));
  }
  void stamp_shape(long long id, double x, double y) {
    Use u(*this);
    check(u.fl(), KZV_stampShape(u.fl(), ranged<uint32_t>("shape", id, 0, 0x3FFFFF), finite("x", x), finite("y", y)));
  }
  void stamp_shapes(long long id, py::handle xy) {
    Use u(*this);
    const uint32_t sid = ranged<uint32_t>("shape", id, 0, 0x3FFFFF);
    const Coords a = points_arg("xy", xy, 0);
    each_point(u.fl(), a, [sid](KZV_File* fl, double x, double y) { return KZV_stampShape(fl, sid, x, y); });
  }

  // ---- images
  uint32_t define_image(py::handle pixels) {
    Use u(*this);
    const int size = color_size(u.fl());
    py::array a = py::array::ensure(pixels);
    if (!a) {
      PyErr_Clear();
      throw py::type_error("pixels must be an array");
    }
    if (a.ndim() != 2 && a.ndim() != 3)
      argument_error("pixels must be an H x W array of colour values or an H x W x 3 or 4 array of uint8 channels, not of shape " +
                     shape_text(a));
    const py::ssize_t h = a.shape(0), w = a.shape(1);
    if (h < 1 || w < 1 || h > 65535 || w > 65535)
      argument_error("pixels must be 1 to 65535 pixels wide and high, not of shape " + shape_text(a));
    std::vector<KZV_Color> colors(static_cast<size_t>(w * h));
    if (a.ndim() == 2) {
      if (a.dtype().kind() != 'u' && a.dtype().kind() != 'i')
        throw py::type_error("pixels: an H x W array must hold integer colour values");
      auto v = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
      const int64_t* p = v.data();
      for (size_t i = 0; i < colors.size(); ++i) {
        if (p[i] < 0 || p[i] > 0xFFFFFFFFLL) argument_error("pixels: value " + std::to_string(p[i]) + " is not a colour");
        colors[i] = static_cast<KZV_Color>(p[i]);
      }
    } else {
      const py::ssize_t ch = a.shape(2);
      if (ch != 3 && ch != 4) argument_error("pixels must have 3 (RGB) or 4 (RGBA) channels, not " + std::to_string(ch));
      if (!a.dtype().is(py::dtype::of<uint8_t>())) throw py::type_error("pixels: channels must be uint8");
      if (size != KZV_COLOR_RGBA && !(size == KZV_COLOR_RGB && ch == 3))
        argument_error(std::string("pixels: ") + (ch == 4 ? "RGBA pixels need the colour size RGBA" : "RGB pixels need the colour size RGB or RGBA") +
                       ", not " + color_size_name(size));
      auto v = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(a);
      const uint8_t* p = v.data();
      for (size_t i = 0; i < colors.size(); ++i, p += ch) {
        const KZV_Color rgb = (KZV_Color{p[0]} << 16) | (KZV_Color{p[1]} << 8) | p[2];
        colors[i] = size == KZV_COLOR_RGB ? rgb : (rgb << 8) | (ch == 4 ? p[3] : 255u);
      }
    }
    uint32_t id = 0;
    int rc = 0;
    {
      py::gil_scoped_release nogil;
      rc = KZV_setImage(u.fl(), static_cast<uint16_t>(w), static_cast<uint16_t>(h), colors.data(), &id);
    }
    check(u.fl(), rc);
    return id;
  }
  bool image(long long id, double x, double y, double w, double h) {
    Use u(*this);
    return drawn(u.fl(), KZV_image(u.fl(), ranged<uint32_t>("image", id, 0, 0x3FFFFF), finite("x", x), finite("y", y),
                                   positive("w", w), positive("h", h)));
  }
  bool sub_image(long long id, long long sx, long long sy, long long sw, long long sh, double x, double y, double w,
                 double h) {
    Use u(*this);
    return drawn(u.fl(), KZV_subImage(u.fl(), ranged<uint32_t>("image", id, 0, 0x3FFFFF), ranged<uint16_t>("sub_x", sx, 0, 65535),
                                      ranged<uint16_t>("sub_y", sy, 0, 65535), ranged<int>("sub_w", sw, 1, 65535),
                                      ranged<int>("sub_h", sh, 1, 65535), finite("x", x), finite("y", y), positive("w", w),
                                      positive("h", h)));
  }

  // ---- edges
  int32_t begin_edge(double x, double y) {
    Use u(*this);
    int32_t id = 0;
    check(u.fl(), KZV_beginSetEdge(u.fl(), &id, finite("x", x), finite("y", y)));
    return id;
  }
  bool edge_vertex(double x, double y) {
    Use u(*this);
    return drawn(u.fl(), KZV_vertexSetEdge(u.fl(), finite("x", x), finite("y", y)));
  }
  bool end_edge() {
    Use u(*this);
    return drawn(u.fl(), KZV_endSetEdge(u.fl()));
  }
  int32_t edge(py::handle xy) {
    Use u(*this);
    const Coords a = points_arg("xy", xy, 1);
    int32_t id = 0;
    int rc = 0;
    {
      py::gil_scoped_release nogil;
      const double* p = a.data();
      rc = KZV_beginSetEdge(u.fl(), &id, p[0], p[1]);
      for (py::ssize_t i = 1; rc != -1 && i < a.shape(0); ++i)
        if (KZV_vertexSetEdge(u.fl(), p[2 * i], p[2 * i + 1]) == -1) rc = -1;
      if (rc != -1) rc = KZV_endSetEdge(u.fl());
    }
    check(u.fl(), rc);
    return id;
  }
  void draw_edge(long long id) {
    Use u(*this);
    check(u.fl(), KZV_edge(u.fl(), ranged<int32_t>("edge", id, INT32_MIN, INT32_MAX)));
  }
  void draw_edge_range(long long first, long long last) {
    Use u(*this);
    check(u.fl(), KZV_edgeRange(u.fl(), ranged<int16_t>("first", first, 1, 32767), ranged<int16_t>("last", last, 1, 32767)));
  }

  // ---- faces
  uint32_t begin_face() {
    Use u(*this);
    uint32_t id = 0;
    check(u.fl(), KZV_beginSetFace(u.fl(), &id));
    return id;
  }
  void face_edge(long long edge, bool reversed) {
    Use u(*this);
    check(u.fl(), KZV_edgeSetFace(u.fl(), ranged<int32_t>("edge", edge, INT32_MIN, INT32_MAX), reversed ? 1 : 0));
  }
  void face_hole(long long hole) {
    Use u(*this);
    check(u.fl(), KZV_holeSetFace(u.fl(), ranged<uint32_t>("hole", hole, 0, 0xFFFFFFFFLL)));
  }
  void end_face() {
    Use u(*this);
    check(u.fl(), KZV_endSetFace(u.fl()));
  }
  void fill_face(long long id) {
    Use u(*this);
    check(u.fl(), KZV_face(u.fl(), ranged<uint32_t>("face", id, 0, 0xFFFFFFFFLL)));
  }

  // ---- attributes
  // An attribute of one value in the range LO..HI, and its getter.
  template <class T>
  void set_value(int32_t (*set)(KZV_File*, T), const char* name, long long v, long long lo, long long hi) {
    Use u(*this);
    check(u.fl(), set(u.fl(), ranged<T>(name, v, lo, hi)));
  }
  template <class T>
  int get_value(T (*get)(const KZV_File*)) {
    Use u(*this);
    return get(u.fl());
  }
  using ColorGetter = void (*)(const KZV_File*, KZV_Color*, uint8_t*);
  using ColorSetter = int32_t (*)(KZV_File*, KZV_Color);
  void set_color(ColorSetter set, py::handle c) {
    Use u(*this);
    check(u.fl(), set(u.fl(), color(u.fl(), "color", c)));
  }
  std::tuple<KZV_Color, int> get_color(ColorGetter get) {
    Use u(*this);
    KZV_Color c = 0;
    uint8_t size = 0;
    get(u.fl(), &c, &size);
    return {c, size};
  }
  void set_line_style(long long joint, long long begin, long long end, long long weight) {
    Use u(*this);
    check(u.fl(), KZV_setLineStyle(u.fl(), ranged<int32_t>("joint", joint, KZV_JOINT_DEFAULT, KZV_JOINT_BEVEL),
                                   ranged<int32_t>("begin", begin, KZV_NO_ARROW, KZV_OVAL_ARROW),
                                   ranged<int32_t>("end", end, KZV_NO_ARROW, KZV_OVAL_ARROW),
                                   ranged<uint8_t>("weight", weight, 0, 255)));
  }
  std::tuple<int, int, int, int> get_line_style() {
    Use u(*this);
    int32_t j = 0, b = 0, e = 0;
    uint8_t w = 0;
    KZV_getLineStyle(u.fl(), &j, &b, &e, &w);
    return {j, b, e, w};
  }
  void set_mark_style(long long type, long long size) {
    Use u(*this);
    check(u.fl(), KZV_setMarkStyle(u.fl(), ranged<int32_t>("type", type, KZV_MARK_PLUS, KZV_MARK_HOLLOW_DIAMOND),
                                   ranged<uint32_t>("size", size, 0, 0x3FFFFF)));
  }
  std::tuple<int, uint32_t> get_mark_style() {
    Use u(*this);
    int32_t t = 0;
    uint32_t s = 0;
    KZV_getMarkStyle(u.fl(), &t, &s);
    return {t, s};
  }
  void set_gradient_fill(double x1, double y1, py::handle c1, double x2, double y2, py::handle c2) {
    Use u(*this);
    check(u.fl(), KZV_setGradientFill(u.fl(), finite("x1", x1), finite("y1", y1), color(u.fl(), "color1", c1),
                                      finite("x2", x2), finite("y2", y2), color(u.fl(), "color2", c2)));
  }
  std::tuple<double, double, KZV_Color, double, double, KZV_Color, int> get_gradient_fill() {
    Use u(*this);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    KZV_Color c1 = 0, c2 = 0;
    uint8_t size = 0;
    KZV_getGradientFill(u.fl(), &x1, &y1, &c1, &x2, &y2, &c2, &size);
    return {x1, y1, c1, x2, y2, c2, size};
  }
  void set_texture_fill(double x, double y, long long id) {
    Use u(*this);
    check(u.fl(), KZV_setTextureFill(u.fl(), finite("x", x), finite("y", y), ranged<uint32_t>("image", id, 0, 0xFFFFFFFFLL)));
  }
  std::tuple<double, double, uint32_t> get_texture_fill() {
    Use u(*this);
    double x = 0, y = 0;
    uint32_t id = 0;
    KZV_getTextureFill(u.fl(), &x, &y, &id);
    return {x, y, id};
  }
  void set_stretched_texture_fill(double x, double y, double w, double h, long long id) {
    Use u(*this);
    check(u.fl(), KZV_setStretchedTextureFill(u.fl(), finite("x", x), finite("y", y), positive("w", w), positive("h", h),
                                              ranged<uint32_t>("image", id, 0, 0xFFFFFFFFLL)));
  }
  std::tuple<double, double, double, double, uint32_t> get_stretched_texture_fill() {
    Use u(*this);
    double x = 0, y = 0, w = 0, h = 0;
    uint32_t id = 0;
    KZV_getStretchedTextureFill(u.fl(), &x, &y, &w, &h, &id);
    return {x, y, w, h, id};
  }
  void set_font(long long typeface, long long style, long long size) {
    Use u(*this);
    check(u.fl(), KZV_setFont(u.fl(), ranged<uint8_t>("typeface", typeface, KZV_FONT_DEFAULT, KZV_FONT_SANS_SERIF),
                              ranged<uint8_t>("style", style, KZV_FONT_PLAIN, KZV_FONT_BOLD_ITALIC),
                              ranged<uint32_t>("size", size, 0, 0xFFFFFFFFLL)));
  }
  std::tuple<int, int, int> get_font() {
    Use u(*this);
    uint8_t t = 0, s = 0, z = 0;
    KZV_getFont(u.fl(), &t, &s, &z);
    return {t, s, z};
  }
  void set_text_alignment(long long alignment, double direction) {
    Use u(*this);
    check(u.fl(), KZV_setTextAlignment(u.fl(), ranged<uint8_t>("alignment", alignment, KZV_TEXT_TOPLEFT, KZV_TEXT_BASERIGHT),
                                       finite("direction", direction)));
  }
  std::tuple<int, double> get_text_alignment() {
    Use u(*this);
    uint8_t a = 0;
    double d = 0;
    KZV_getTextAlignment(u.fl(), &a, &d);
    return {a, d};
  }
  void set_palette(py::sequence colors) {
    Use u(*this);
    const int size = color_size(u.fl());
    if (colors.size() < 1 || colors.size() > 256)
      argument_error("colors must hold 1 to 256 entries, not " + std::to_string(colors.size()));
    std::vector<KZV_Color> v;
    v.reserve(colors.size());
    for (size_t i = 0; i < colors.size(); ++i)
      v.push_back(color_arg(("colors[" + std::to_string(i) + "]").c_str(), colors[i], size));
    check(u.fl(), KZV_setPalette(u.fl(), static_cast<int32_t>(v.size()), v.data()));
  }
  std::tuple<std::vector<KZV_Color>, int> get_palette() {
    Use u(*this);
    int32_t n = 0;
    std::vector<KZV_Color> c(256);
    uint8_t size = 0;
    KZV_getPalette(u.fl(), &n, c.data(), &size);
    c.resize(static_cast<size_t>(n < 0 ? 0 : n));
    return {c, size};
  }

 private:
  // The regular file KZV_create made: its absolute name and identity.
  struct Created {
    std::filesystem::path absolute;
    dev_t dev;
    ino_t ino;
  };

  // Removes the incomplete file, when its name still names the regular file
  // this File created (not one put in its place since), and forgets it.
  // True when the file was removed.
  bool remove_created() noexcept {
    if (!created_) return false;
    struct stat st{};
    const bool removed = ::lstat(created_->absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         st.st_dev == created_->dev && st.st_ino == created_->ino &&
                         ::unlink(created_->absolute.c_str()) == 0;
    created_.reset();
    return removed;
  }

  KZV_File* fl_ = nullptr;
  std::filesystem::path path_;
  std::optional<Created> created_;
  std::atomic<bool> busy_{false};
};

// Raises a Failure as the package's exception classes.
void translate(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const Failure& f) {
    const py::object cls = package_attr("kzvwriter._errors", f.argument ? "ArgumentError" : "Error");
    const py::object err = cls(message_text(f.message), f.code);
    PyErr_SetObject(cls.ptr(), err.ptr());
  } catch (const Malformed& m) {
    const py::object cls = package_attr("kzvwriter._errors", "DecodeError");
    const py::object err = cls(message_text(m.message), m.offset);
    PyErr_SetObject(cls.ptr(), err.ptr());
  }
}

// ---------------------------------------------------------------------------
// The dashes of a line, for the matplotlib backend's patterns no mask holds

// The dashes of the polyline VERTS (N x 2, finite) with the on/off lengths
// PATTERN (an odd count repeated once) started OFFSET into it, as Agg draws
// them: their points in one array, and where each begins and the last ends.
// A dash of length 0 (a dot) is one point. A line of more than MAX_DASHES
// dashes, or a pattern of no length, is the line itself, whole.
py::tuple dash_runs(const Coords& verts, const std::vector<double>& pattern_in, double offset, long long max_dashes) {
  if (verts.ndim() != 2 || verts.shape(1) != 2) argument_error("verts must be an N x 2 array");
  const double* p = verts.data();
  std::vector<double> v;  // without repeated points
  for (py::ssize_t k = 0; k < verts.shape(0); ++k) {
    if (!std::isfinite(p[2 * k]) || !std::isfinite(p[2 * k + 1])) argument_error("verts must be finite");
    if (v.empty() || p[2 * k] != v[v.size() - 2] || p[2 * k + 1] != v[v.size() - 1]) {
      v.push_back(p[2 * k]);
      v.push_back(p[2 * k + 1]);
    }
  }
  std::vector<double> pattern = pattern_in;
  if (pattern.size() % 2 != 0) pattern.insert(pattern.end(), pattern_in.begin(), pattern_in.end());
  double period = 0;
  for (double d : pattern) {
    if (!std::isfinite(d) || d < 0) argument_error("pattern must hold lengths of 0 or more");
    period += d;
  }
  if (!std::isfinite(offset)) argument_error("offset must be finite");
  const size_t n = v.size() / 2;
  std::vector<double> cum(std::max<size_t>(n, 1), 0.0);
  for (size_t k = 1; k < n; ++k) cum[k] = cum[k - 1] + std::hypot(v[2 * k] - v[2 * k - 2], v[2 * k + 1] - v[2 * k - 1]);
  const double total = cum.back();
  std::vector<double> pts;
  std::vector<int64_t> offsets{0};
  auto done = [&]() {
    py::array_t<double> out({static_cast<py::ssize_t>(pts.size() / 2), py::ssize_t{2}});
    std::copy(pts.begin(), pts.end(), out.mutable_data());
    return py::make_tuple(out, py::array_t<int64_t>(static_cast<py::ssize_t>(offsets.size()), offsets.data()));
  };
  if (n < 2) return done();
  const double dashes = period > 0 ? total / period * static_cast<double>(pattern.size()) : 0.0;
  if (!(period > 0) || !std::isfinite(dashes) || dashes > static_cast<double>(max_dashes)) {
    pts = v;
    offsets.push_back(static_cast<int64_t>(n));
    return done();
  }
  double shift = std::fmod(offset, period);
  if (shift < 0) shift += period;
  // The point at T along the line, on the segment that holds it.
  auto at = [&](double t) {
    const size_t up = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), t) - cum.begin());
    const size_t i = std::min(up == 0 ? 0 : up - 1, n - 2);
    const double f = (t - cum[i]) / (cum[i + 1] - cum[i]);
    pts.push_back(v[2 * i] + (v[2 * i + 2] - v[2 * i]) * f);
    pts.push_back(v[2 * i + 1] + (v[2 * i + 3] - v[2 * i + 1]) * f);
  };
  const auto reps = static_cast<size_t>(std::ceil((total + shift) / period)) + 1;
  for (size_t r = 0; r < reps; ++r) {
    double start = static_cast<double>(r) * period - shift;
    for (size_t k = 0; k < pattern.size(); start += pattern[k] + pattern[k + 1], k += 2) {
      double a = start, b = start + pattern[k];
      const bool dot = b == a && a >= 0 && a <= total;
      a = std::clamp(a, 0.0, total);
      b = std::clamp(b, 0.0, total);
      if (!(b > a) && !dot) continue;
      at(a);
      if (b > a) {
        const auto first = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), a) - cum.begin());
        const auto last = static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), b) - cum.begin());
        for (size_t i = first; i < last; ++i) {
          pts.push_back(v[2 * i]);
          pts.push_back(v[2 * i + 1]);
        }
        at(b);
      }
      offsets.push_back(static_cast<int64_t>(pts.size() / 2));
    }
  }
  return done();
}

// ---------------------------------------------------------------------------
// The crossings of many segments, for the matplotlib backend's non-zero fill

// The pairs (i, j), i < j, of the segments A[k]-B[k] (N x 2 coordinates,
// finite) that cross each other properly - at a point inside both, not in
// line - and where along each they cross: (i, j, ti, tj) as arrays, in order
// of i then j. The segments are sorted into a grid of about one cell for
// each and compared with those of the cells their boxes share. None when
// more than MAX_PAIRS pairs would be compared.
py::object segment_crossings(const Coords& a, const Coords& b, long long max_pairs) {
  if (a.ndim() != 2 || a.shape(1) != 2 || b.ndim() != 2 || b.shape(1) != 2 || a.shape(0) != b.shape(0))
    argument_error("a and b must be N x 2 arrays of the same shape");
  const size_t n = static_cast<size_t>(a.shape(0));
  const double* pa = a.data();
  const double* pb = b.data();
  for (size_t k = 0; k < 2 * n; ++k)
    if (!std::isfinite(pa[k]) || !std::isfinite(pb[k])) argument_error("a and b must be finite");
  std::vector<int64_t> ri, rj;
  std::vector<double> rti, rtj;
  auto result = [&]() -> py::object {
    return py::make_tuple(py::array_t<int64_t>(static_cast<py::ssize_t>(ri.size()), ri.data()),
                          py::array_t<int64_t>(static_cast<py::ssize_t>(rj.size()), rj.data()),
                          py::array_t<double>(static_cast<py::ssize_t>(rti.size()), rti.data()),
                          py::array_t<double>(static_cast<py::ssize_t>(rtj.size()), rtj.data()));
  };
  if (n < 2) return result();
  double x0 = pa[0], y0 = pa[1], x1 = pa[0], y1 = pa[1];
  for (size_t k = 0; k < n; ++k) {
    x0 = std::min({x0, pa[2 * k], pb[2 * k]});
    x1 = std::max({x1, pa[2 * k], pb[2 * k]});
    y0 = std::min({y0, pa[2 * k + 1], pb[2 * k + 1]});
    y1 = std::max({y1, pa[2 * k + 1], pb[2 * k + 1]});
  }
  const auto g = static_cast<uint64_t>(std::max(1.0, std::floor(std::sqrt(static_cast<double>(n)))));
  const double gd = static_cast<double>(g);
  const double sx = x1 > x0 ? gd / (x1 - x0) : 0.0, sy = y1 > y0 ? gd / (y1 - y0) : 0.0;
  // The cell of a coordinate, clamped in double so that it converts.
  auto cell = [&](double v, double lo, double scale) {
    const double c = std::floor((v - lo) * scale);
    return static_cast<uint64_t>(std::clamp(std::isfinite(c) ? c : 0.0, 0.0, gd - 1));
  };
  const uint64_t limit = max_pairs > 0 ? static_cast<uint64_t>(max_pairs) : 0;
  std::vector<std::pair<uint64_t, uint32_t>> entries;
  entries.reserve(n);
  if (n > 0xFFFFFFFFu) return py::none();
  for (size_t k = 0; k < n; ++k) {
    const uint64_t cx0 = cell(std::min(pa[2 * k], pb[2 * k]), x0, sx), cx1 = cell(std::max(pa[2 * k], pb[2 * k]), x0, sx);
    const uint64_t cy0 = cell(std::min(pa[2 * k + 1], pb[2 * k + 1]), y0, sy),
                   cy1 = cell(std::max(pa[2 * k + 1], pb[2 * k + 1]), y0, sy);
    if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) + entries.size() > limit) return py::none();
    for (uint64_t cx = cx0; cx <= cx1; ++cx)
      for (uint64_t cy = cy0; cy <= cy1; ++cy) entries.emplace_back(cx * g + cy, static_cast<uint32_t>(k));
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::tuple<int64_t, int64_t, double, double>> found;
  uint64_t compared = 0;
  for (size_t s = 0; s < entries.size();) {
    size_t e = s;
    while (e < entries.size() && entries[e].first == entries[s].first) ++e;
    compared += (e - s) * (e - s - 1) / 2;
    if (compared > limit) return py::none();
    for (size_t p = s; p < e; ++p)
      for (size_t q = p + 1; q < e; ++q) {
        const size_t i = std::min(entries[p].second, entries[q].second);
        const size_t j = std::max(entries[p].second, entries[q].second);
        const double ax = pa[2 * i], ay = pa[2 * i + 1], bx = pb[2 * i], by = pb[2 * i + 1];
        const double cx = pa[2 * j], cy = pa[2 * j + 1], dx = pb[2 * j], dy = pb[2 * j + 1];
        if (std::max(ax, bx) < std::min(cx, dx) || std::max(cx, dx) < std::min(ax, bx) ||
            std::max(ay, by) < std::min(cy, dy) || std::max(cy, dy) < std::min(ay, by))
          continue;
        // The sides of each segment the other's ends lie on, as the
        // backend's own formulas give them.
        const double ux = bx - ax, uy = by - ay, vx = dx - cx, vy = dy - cy;
        const double o1 = ux * (cy - ay) - uy * (cx - ax), o2 = ux * (dy - ay) - uy * (dx - ax);
        const double o3 = vx * (ay - cy) - vy * (ax - cx), o4 = vx * (by - cy) - vy * (bx - cx);
        if (o1 * o2 < 0 && o3 * o4 < 0)
          found.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(j), o3 / (o3 - o4), o1 / (o1 - o2));
      }
    s = e;
  }
  // A pair that shares several cells once.
  std::sort(found.begin(), found.end());
  for (size_t k = 0; k < found.size(); ++k) {
    if (k > 0 && std::get<0>(found[k]) == std::get<0>(found[k - 1]) && std::get<1>(found[k]) == std::get<1>(found[k - 1]))
      continue;
    ri.push_back(std::get<0>(found[k]));
    rj.push_back(std::get<1>(found[k]));
    rti.push_back(std::get<2>(found[k]));
    rtj.push_back(std::get<3>(found[k]));
  }
  return result();
}

// ---------------------------------------------------------------------------
// Calls whose arguments pybind11 cannot match to a method's parameters: a
// message that names the argument and what it takes, in place of pybind11's
// listing of signatures.

struct Parameter {
  std::string name, type;
  bool keyword_only = false, has_default = false;
};

// The parameters (after self) of the signature pybind11 made for a method,
// "(self: T, x1: float, *, weight: int = 0) -> None".
std::vector<Parameter> parse_parameters(std::string_view sig) {
  std::vector<Parameter> out;
  const size_t open = sig.find('(');
  if (open == std::string_view::npos) return out;
  // The items between the parentheses, split at the commas outside brackets.
  std::vector<std::string_view> items;
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = start; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth == 0 && (c == ',' || c == ')')) {
      items.push_back(sig.substr(start, i - start));
      start = i + 1;
      if (c == ')') break;
    }
  }
  bool keyword_only = false;
  for (size_t k = 0; k < items.size(); ++k) {
    std::string_view item = items[k];
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    const size_t colon = item.find(": ");
    if (colon == std::string_view::npos) continue;
    Parameter p;
    p.name = std::string(item.substr(0, colon));
    std::string_view type = item.substr(colon + 2);
    const size_t eq = type.find(" = ");
    p.has_default = eq != std::string_view::npos;
    p.type = std::string(type.substr(0, eq));
    p.keyword_only = keyword_only;
    if (k == 0 && p.name == "self") continue;
    out.push_back(std::move(p));
  }
  return out;
}

// The types of "A, B[C, D], E": A, B[C, D] and E.
std::vector<std::string_view> split_types(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] == '[') ++depth;
    if (i < list.size() && list[i] == ']') --depth;
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      std::string_view part = list.substr(start, i - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

// What a parameter of pybind11's TYPE takes, in words.
std::string takes(std::string_view type) {
  if (type.starts_with("Optional[") && type.ends_with("]"))
    return takes(type.substr(9, type.size() - 10)) + " or None";
  if (type.starts_with("Union[") && type.ends_with("]")) {
    std::string s;
    for (std::string_view alt : split_types(type.substr(6, type.size() - 7))) s += (s.empty() ? "" : " or ") + takes(alt);
    return s;
  }
  if (type == "float") return "a number";
  if (type == "int") return "an integer";
  if (type == "bool") return "True or False";
  if (type == "str") return "a str";
  if (type == "os.PathLike") return "a path (a str, bytes or os.PathLike)";
  if (type.starts_with("Tuple[") || type.starts_with("List[")) {
    const bool list = type.starts_with("List[");
    const std::string_view inner = type.substr(list ? 5 : 6, type.size() - (list ? 6 : 7));
    const size_t n = split_types(inner).size();
    const std::string what = inner.starts_with("float") ? "numbers" : inner.starts_with("int") ? "integers" : "values";
    return list ? "a sequence of " + what : "a sequence of " + std::to_string(n) + " " + what;
  }
  if (type.starts_with("numpy.ndarray")) return "an array of numbers";
  return "";  // anything: nothing to say of it
}

// ARG converted to what a parameter of pybind11's TYPE takes with
// conversions, or nullopt when it cannot be.
std::optional<py::object> converted(std::string_view type, py::handle arg) {
  if (type.starts_with("Optional[") && type.ends_with("]")) {
    if (arg.is_none()) return py::reinterpret_borrow<py::object>(arg);
    return converted(type.substr(9, type.size() - 10), arg);
  }
  const bool text = PyUnicode_Check(arg.ptr()) || PyBytes_Check(arg.ptr());
  if (type == "float") {
    if (text || !PyNumber_Check(arg.ptr())) return std::nullopt;
    PyObject* f = PyNumber_Float(arg.ptr());
    if (!f) {
      PyErr_Clear();
      return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(f);
  }
  if (type == "int") {
    if (text || PyFloat_Check(arg.ptr()) || !PyNumber_Check(arg.ptr())) return std::nullopt;
    PyObject* i = PyNumber_Index(arg.ptr());
    if (!i) {
      PyErr_Clear();
      i = PyNumber_Long(arg.ptr());
    }
    if (!i) {
      PyErr_Clear();
      return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(i);
  }
  if (type == "bool") {
    // As pybind11 converts: None is False, and so is anything whose truth is 0.
    if (PyBool_Check(arg.ptr())) return py::reinterpret_borrow<py::object>(arg);
    if (arg.is_none()) return py::bool_(false);
    PyNumberMethods* number = Py_TYPE(arg.ptr())->tp_as_number;
    if (!number || !number->nb_bool) return std::nullopt;
    const int truth = number->nb_bool(arg.ptr());
    if (truth != 0 && truth != 1) {
      PyErr_Clear();
      return std::nullopt;
    }
    return py::bool_(truth == 1);
  }
  if (type == "str") {
    if (!text && !PyByteArray_Check(arg.ptr())) return std::nullopt;
    return py::reinterpret_borrow<py::object>(arg);
  }
  if (type == "os.PathLike") {
    if (text || PyObject_HasAttrString(arg.ptr(), "__fspath__")) return py::reinterpret_borrow<py::object>(arg);
    return std::nullopt;
  }
  if (type.starts_with("Union[") && type.ends_with("]")) {
    for (std::string_view alt : split_types(type.substr(6, type.size() - 7)))
      if (std::optional<py::object> v = converted(alt, arg)) return v;
    return std::nullopt;
  }
  if (type.starts_with("Tuple[") && type.ends_with("]")) {
    const std::vector<std::string_view> parts = split_types(type.substr(6, type.size() - 7));
    if (text || !PySequence_Check(arg.ptr())) return std::nullopt;
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(arg);
    if (seq.size() != parts.size()) return std::nullopt;
    py::tuple out(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      std::optional<py::object> v = converted(parts[i], seq[i]);
      if (!v) return std::nullopt;
      out[i] = *v;
    }
    return py::object(std::move(out));
  }
  return py::reinterpret_borrow<py::object>(arg);
}

// OBJ as a message shows it: its repr when that is short, else its type.
std::string shown(py::handle obj) {
  const std::string type = Py_TYPE(obj.ptr())->tp_name;
  PyObject* r = PyObject_Repr(obj.ptr());
  if (!r) {
    PyErr_Clear();
    return type;
  }
  const std::string text = py::reinterpret_steal<py::str>(r).cast<std::string>();
  return text.size() <= 40 ? type + " " + text : type;
}

// The names of PARAMS, those passed by keyword only when KEYWORD.
std::string names(const std::vector<Parameter>& params, bool keyword) {
  std::string s;
  for (const Parameter& p : params)
    if (p.keyword_only == keyword) s += (s.empty() ? "" : ", ") + p.name;
  return s;
}

std::string names(const std::vector<Parameter>& params) {
  std::string s = names(params, false);
  const std::string kw = names(params, true);
  if (!kw.empty()) s += (s.empty() ? "" : "; ") + std::string("by keyword: ") + kw;
  return s.empty() ? "no arguments" : s;
}

thread_local bool retrying_call = false;

// The fallback of method NAME with the parameters PARAMS: binds the
// arguments pybind11 could not match as Python would, converts each to what
// its parameter takes, and calls the method again; an argument that cannot
// be converted, a missing or unknown one, raises TypeError naming it.
// OWNER is the module of a function, or None for a method, whose first
// argument is then the object it is called on.
py::object explain_call(const std::string& name, const std::vector<Parameter>& params, py::handle owner,
                        py::args args, py::kwargs kwargs) {
  const size_t first = owner.is_none() ? 1 : 0;  // the first argument that is not self
  const std::string call =
      (name == "__init__" && args.size() > 0 ? std::string(Py_TYPE(args[0].ptr())->tp_name) : name) + "()";
  if (retrying_call || args.size() < first)
    throw py::type_error(call + ": the arguments do not match its parameters: " + names(params));
  std::vector<py::object> bound(params.size());
  size_t positional = 0;
  for (const Parameter& p : params) positional += p.keyword_only ? 0 : 1;
  if (args.size() - first > positional)
    throw py::type_error(call + " takes " + std::to_string(positional) + " positional argument" +
                         (positional == 1 ? "" : "s") + ", not " + std::to_string(args.size() - first) + ": " +
                         names(params));
  for (size_t i = first; i < args.size(); ++i) bound[i - first] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto [key, value] : kwargs) {
    const std::string k = py::str(key).cast<std::string>();
    auto it = std::find_if(params.begin(), params.end(), [&](const Parameter& p) { return p.name == k; });
    if (it == params.end()) throw py::type_error(call + " has no argument '" + k + "': it takes " + names(params));
    const size_t at = static_cast<size_t>(it - params.begin());
    if (bound[at]) throw py::type_error(call + " got the argument '" + k + "' twice");
    bound[at] = py::reinterpret_borrow<py::object>(value);
  }
  py::list pos;
  py::dict kw;
  for (size_t i = 0; i < params.size(); ++i) {
    const Parameter& p = params[i];
    if (!bound[i]) {
      if (!p.has_default) throw py::type_error(call + " needs the argument '" + p.name + "'");
      continue;
    }
    std::optional<py::object> v = converted(p.type, bound[i]);
    if (!v) {
      const std::string what = takes(p.type);
      throw py::type_error(call + ": " + p.name + " must be " + (what.empty() ? p.type : what) + ", not " +
                           shown(bound[i]));
    }
    if (p.keyword_only)
      kw[py::str(p.name)] = *v;
    else
      pos.append(*v);
  }
  retrying_call = true;
  struct Reset {
    ~Reset() { retrying_call = false; }
  } reset;
  return (owner.is_none() ? args[0] : owner).attr(name.c_str())(*pos, **kw);
}

// The parameters of the pybind11 function VALUE (a function or a method),
// or nullopt for anything else or an overloaded one.
std::optional<std::vector<Parameter>> parameters_of(py::handle value) {
  const py::handle fn = py::detail::get_function(value);
  if (!fn || !PyCFunction_Check(fn.ptr())) return std::nullopt;
  const py::handle self = PyCFunction_GET_SELF(fn.ptr());
  if (!self || !PyCapsule_CheckExact(self.ptr())) return std::nullopt;
  const auto* rec = py::reinterpret_borrow<py::capsule>(self).get_pointer<py::detail::function_record>();
  if (!rec || rec->next || !rec->signature) return std::nullopt;
  return parse_parameters(rec->signature);
}

// Gives every public function of the module M the fallback explain_call.
void explain_argument_errors(py::module_& m) {
  std::vector<std::pair<std::string, std::vector<Parameter>>> functions;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    const std::string name = py::str(key).cast<std::string>();
    if (name.starts_with("_")) continue;
    if (std::optional<std::vector<Parameter>> params = parameters_of(value)) functions.emplace_back(name, *params);
  }
  for (auto& [name, params] : functions)
    m.def(name.c_str(), [name = name, params = params, owner = py::handle(m)](py::args args, py::kwargs kwargs) {
      return explain_call(name, params, owner, std::move(args), std::move(kwargs));
    });
}

// Gives every method of CLS but its special ones the fallback explain_call,
// made from the signature pybind11 made for it.
// Gives every method of the class CLS but its special ones the fallback
// explain_call, made from the signature pybind11 made for it.
void explain_method_errors(py::handle cls) {
  const py::dict attrs = py::reinterpret_borrow<py::dict>(py::handle(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict));
  std::vector<std::pair<std::string, std::vector<Parameter>>> methods;
  for (auto [key, value] : attrs) {
    const std::string name = py::str(key).cast<std::string>();
    if (name.starts_with("_") && name != "__init__") continue;
    if (std::optional<std::vector<Parameter>> params = parameters_of(value)) methods.emplace_back(name, *params);
  }
  for (auto& [name, params] : methods) {
    py::cpp_function fallback(
        [name = name, params = params](py::args args, py::kwargs kwargs) {
          return explain_call(name, params, py::none(), std::move(args), std::move(kwargs));
        },
        py::name(name.c_str()), py::is_method(cls), py::sibling(py::getattr(cls, name.c_str(), py::none())));
    py::setattr(cls, name.c_str(), fallback);
  }
}

}  // namespace

}  // namespace kzvpy

PYBIND11_MODULE(_kzvwriter, m) {
  using namespace kzvpy;
  using F = File;
  namespace py = pybind11;
  using py::arg;
  m.doc() = "The compiled core of the kzvwriter package; use the package kzvwriter instead.";
  py::register_exception_translator(&translate);
  // Every docstring begins with its own signature, in Python's terms.
  py::options options;
  options.disable_function_signatures();

  m.def("version", [] { return std::string(KZV_getVersion(nullptr, nullptr, nullptr)); },
        "version() -> str\n\nThe version of libkzvwriter in use, \"MAJOR.MINOR.PATCH\".");

  // The library's enumerators, by name, for the package's IntEnum classes.
  py::dict c;
#define KZV_CONST(name) c[#name] = static_cast<int>(KZV_##name)
  KZV_CONST(ERR_NONE), KZV_CONST(ERR_SYSTEM), KZV_CONST(ERR_LIMITS), KZV_CONST(ERR_CONTEXT), KZV_CONST(ERR_PARAM),
      KZV_CONST(ERR_INTERNAL);
  KZV_CONST(COLOR_INDEX1), KZV_CONST(COLOR_INDEX8), KZV_CONST(COLOR_GRAY8), KZV_CONST(COLOR_GRAY12),
      KZV_CONST(COLOR_GRAY16), KZV_CONST(COLOR_GA), KZV_CONST(COLOR_RGB), KZV_CONST(COLOR_RGBA);
  KZV_CONST(BLEND_CLEAR), KZV_CONST(BLEND_SOURCE), KZV_CONST(BLEND_SOURCE_OVER_DEST), KZV_CONST(BLEND_SOURCE_HELD_DEST),
      KZV_CONST(BLEND_SOURCE_OUT_DEST), KZV_CONST(BLEND_SOURCE_ATOP_DEST), KZV_CONST(BLEND_DEST_OVER_SOURCE),
      KZV_CONST(BLEND_DEST_HELD_SOURCE);
  KZV_CONST(JOINT_DEFAULT), KZV_CONST(JOINT_MITER), KZV_CONST(JOINT_ROUND), KZV_CONST(JOINT_BEVEL);
  KZV_CONST(NO_ARROW), KZV_CONST(LINE_ARROW), KZV_CONST(HOLLOW_ARROW), KZV_CONST(FILLED_ARROW), KZV_CONST(SQUARE_ARROW),
      KZV_CONST(OVAL_ARROW);
  KZV_CONST(MARK_PLUS), KZV_CONST(MARK_CROSS), KZV_CONST(MARK_STAR), KZV_CONST(MARK_CIRCLE), KZV_CONST(MARK_HOLLOW_CIRCLE),
      KZV_CONST(MARK_SQUARE), KZV_CONST(MARK_HOLLOW_SQUARE), KZV_CONST(MARK_DIAMOND), KZV_CONST(MARK_HOLLOW_DIAMOND);
  KZV_CONST(FONT_DEFAULT), KZV_CONST(FONT_SERIF), KZV_CONST(FONT_MONOSPACE), KZV_CONST(FONT_SANS_SERIF);
  KZV_CONST(FONT_PLAIN), KZV_CONST(FONT_BOLD), KZV_CONST(FONT_ITALIC), KZV_CONST(FONT_BOLD_ITALIC);
  KZV_CONST(TEXT_TOPLEFT), KZV_CONST(TEXT_TOPCENTER), KZV_CONST(TEXT_TOPRIGHT), KZV_CONST(TEXT_CENTERLEFT),
      KZV_CONST(TEXT_CENTER), KZV_CONST(TEXT_CENTERRIGHT), KZV_CONST(TEXT_BOTTOMLEFT), KZV_CONST(TEXT_BOTTOMCENTER),
      KZV_CONST(TEXT_BOTTOMRIGHT), KZV_CONST(TEXT_BASELEFT), KZV_CONST(TEXT_BASECENTER), KZV_CONST(TEXT_BASERIGHT);
  KZV_CONST(STRETCH_NEAREST), KZV_CONST(STRETCH_BILINEAR);
  KZV_CONST(BEGIN_POLYLINE), KZV_CONST(BEGIN_POLYGON), KZV_CONST(BEGIN_CUBIC);
#undef KZV_CONST
  m.attr("constants") = c;

  // ---- colour packing
  m.def("encode_rgb", [](long long r, long long g, long long b) {
    return KZV_encodeRGBColor(ranged<uint8_t>("r", r, 0, 255), ranged<uint8_t>("g", g, 0, 255), ranged<uint8_t>("b", b, 0, 255));
  }, arg("r"), arg("g"), arg("b"), "encode_rgb(r, g, b) -> int\n\n0x00RRGGBB of the levels R, G, B (0 to 255).");
  m.def("encode_rgba", [](long long r, long long g, long long b, double alpha) {
    return KZV_encodeRGBAColor(ranged<uint8_t>("r", r, 0, 255), ranged<uint8_t>("g", g, 0, 255), ranged<uint8_t>("b", b, 0, 255), alpha);
  }, arg("r"), arg("g"), arg("b"), arg("alpha") = 1.0,
        "encode_rgba(r, g, b, alpha=1.0) -> int\n\n0xRRGGBBAA; ALPHA in 0.0..1.0 (clamped, scaled to 255 and truncated).");
  m.def("encode_gray_alpha", &KZV_encodeGAColor, arg("gray"), arg("alpha") = 1.0,
        "encode_gray_alpha(gray, alpha=1.0) -> int\n\nGray in bits 31 to 16, alpha in bits 15 to 0, both from 0.0..1.0.");
  m.def("encode_gray8", &KZV_encodeG8Color, arg("gray"), "encode_gray8(gray) -> int\n\nAn 8-bit gray level from 0.0..1.0.");
  m.def("encode_gray12", &KZV_encodeG12Color, arg("gray"), "encode_gray12(gray) -> int\n\nA 12-bit gray level from 0.0..1.0.");
  m.def("encode_gray16", &KZV_encodeG16Color, arg("gray"), "encode_gray16(gray) -> int\n\nA 16-bit gray level from 0.0..1.0.");
  auto color_value = [](long long v) { return ranged<KZV_Color>("color", v, 0, 0xFFFFFFFFLL); };
  m.def("decode_rgba", [color_value](long long color) {
    uint8_t r = 0, g = 0, b = 0;
    double a = 0;
    KZV_decodeRGBAColor(color_value(color), &r, &g, &b, &a);
    return std::make_tuple(int{r}, int{g}, int{b}, a);
  }, arg("color"), "decode_rgba(color) -> (r, g, b, alpha)\n\nThe channels of an 0xRRGGBBAA colour.");
  m.def("decode_rgb", [color_value](long long color) {
    uint8_t r = 0, g = 0, b = 0;
    if (KZV_decodeRGBColor(color_value(color), &r, &g, &b) != 0) argument_error("color: bits 31 to 24 are set in an RGB colour");
    return std::make_tuple(int{r}, int{g}, int{b});
  }, arg("color"), "decode_rgb(color) -> (r, g, b)\n\nThe channels of an 0x00RRGGBB colour; ArgumentError when bits 31 to 24 are set.");
  m.def("decode_gray_alpha", [color_value](long long color) {
    double g = 0, a = 0;
    KZV_decodeGAColor(color_value(color), &g, &a);
    return std::make_tuple(g, a);
  }, arg("color"), "decode_gray_alpha(color) -> (gray, alpha)\n\nGray and alpha of a gray-alpha colour.");
  using GrayDecoder = int (*)(KZV_Color, double*);
  auto gray = [color_value](GrayDecoder decode, const char* what) {
    return [=](long long color) {
      double g = 0;
      if (decode(color_value(color), &g) != 0) argument_error(std::string("color is above the largest ") + what + " level");
      return g;
    };
  };
  m.def("decode_gray8", gray(&KZV_decodeG8Color, "8-bit"), arg("color"), "decode_gray8(color) -> float\n\nThe level of an 8-bit gray colour.");
  m.def("decode_gray12", gray(&KZV_decodeG12Color, "12-bit"), arg("color"), "decode_gray12(color) -> float\n\nThe level of a 12-bit gray colour.");
  m.def("decode_gray16", gray(&KZV_decodeG16Color, "16-bit"), arg("color"), "decode_gray16(color) -> float\n\nThe level of a 16-bit gray colour.");

  // ---- the style conversions the matplotlib backend shares with the driver
  m.def("_dash_mask", [](const std::vector<double>& lengths, double unit) {
    return kzv::style::dashMaskFromLengths(lengths, unit);
  }, arg("lengths"), arg("unit"),
        "_dash_mask(lengths, unit) -> int\n\nThe 16-bit dash pattern of the alternating dash and gap LENGTHS (dash\n"
        "first), each bit UNIT long, as the GDAL driver converts them; 0xFFFF for a solid line.");
  m.def("_dash_mask_exact", [](const std::vector<double>& lengths, double unit, double offset) {
    return kzv::style::dashMaskExact(lengths, unit, offset);
  }, arg("lengths"), arg("unit"), arg("offset") = 0.0,
        "_dash_mask_exact(lengths, unit, offset=0) -> int | None\n\nThe 16-bit dash pattern that holds the alternating dash and\n"
        "gap LENGTHS and the OFFSET into them exactly, each bit UNIT long (every length and the offset\n"
        "a whole number of bits, the lengths a period that divides 16 bits); None when no pattern does.");
  m.def("_dash_runs", &dash_runs, arg("verts"), arg("pattern"), arg("offset"), arg("max_dashes"),
        "_dash_runs(verts, pattern, offset, max_dashes) -> (points, offsets)\n\nThe dashes of the polyline VERTS with the\n"
        "on/off lengths PATTERN started OFFSET into it, as Agg draws them: their points in one array and\n"
        "where each begins and the last ends; a dot is one point.");
  m.def("_segment_crossings", &segment_crossings, arg("a"), arg("b"), arg("max_pairs"),
        "_segment_crossings(a, b, max_pairs) -> (i, j, ti, tj) | None\n\nThe pairs of the segments A[k]-B[k] that cross\n"
        "each other properly, and where along each they cross; None past MAX_PAIRS compared pairs.");
  m.def("_dash_bit_length", &kzv::style::dashBitLength, arg("line_width"), arg("box_side"),
        "_dash_bit_length(line_width, box_side) -> float\n\nThe length in file units that readers draw one bit of a dash\n"
        "pattern with, for a line LINE_WIDTH file units wide in a file box whose larger side is BOX_SIDE\n"
        "file units: the line width, at least 1, and at least 1/256 of the side.");

  // ---- the file; the package's File documents every method
  py::class_<F> file_class(m, "_File");
  file_class
      .def(py::init<const std::filesystem::path&, std::optional<std::tuple<double, double, double, double>>,
                    std::optional<std::variant<long long, std::tuple<long long, long long>>>,
                    std::optional<std::tuple<double, double>>, bool, bool,
                    py::object>(),
           arg("path"), py::kw_only(), arg("world") = py::none(), arg("resolution") = py::none(),
           arg("size_mm") = py::none(), arg("quantize") = true, arg("compress") = true, arg("background") = py::none())
      .def("close", &F::close, doc::close)
      .def("discard", &F::discard, py::kw_only(), arg("remove") = false, doc::discard)
      .def_property_readonly("closed", &F::closed, doc::closed)
      .def_property_readonly("path", &F::path, doc::path)
      .def_property_readonly("error_code", &F::error_code, doc::error_code)
      .def_property_readonly("error_message", &F::error_message, doc::error_message)
      .def("begin_layer", &F::begin_layer, arg("name"), py::kw_only(), arg("visible") = true, arg("detectable") = true, doc::begin_layer)
      .def("begin_object", &F::begin_object, arg("name"), doc::begin_object)
      .def("end_object", &F::end_object, doc::end_object)
      .def("extension", &F::extension, arg("parameter"), arg("value") = "", doc::extension)
      .def("begin", &F::begin, arg("kind"), arg("x"), arg("y"), doc::begin)
      .def("vertex", &F::vertex, arg("x"), arg("y"), doc::vertex)
      .def("cubic", &F::cubic, arg("x1"), arg("y1"), arg("x2"), arg("y2"), arg("x"), arg("y"), doc::cubic)
      .def("end", &F::end, doc::end)
      .def("cancel", &F::cancel, doc::cancel)
      .def("polyline", &F::polyline, arg("xy"), doc::polyline)
      .def("polygon", &F::polygon, arg("xy"), doc::polygon)
      .def("cubic_path", &F::cubic_path, arg("xy"), doc::cubic_path)
      .def("polylines", &F::polylines, arg("xy"), arg("offsets"), doc::polylines)
      .def("polygons", &F::polygons, arg("xy"), arg("offsets"), doc::polygons)
      .def("line", &F::line, arg("x1"), arg("y1"), arg("x2"), arg("y2"), doc::line)
      .def("box", &F::box, arg("x"), arg("y"), arg("w"), arg("h"), doc::box)
      .def("ellipse", &F::ellipse, arg("x"), arg("y"), arg("w"), arg("h"), doc::ellipse)
      .def("circle", &F::circle, arg("x"), arg("y"), arg("radius"), doc::circle)
      .def("arc", &F::arc, arg("x"), arg("y"), arg("w"), arg("h"), arg("start"), arg("end"), doc::arc)
      .def("mark", &F::mark, arg("x"), arg("y"), doc::mark)
      .def("marks", &F::marks, arg("xy"), doc::marks)
      .def("text", &F::text, arg("x"), arg("y"), arg("text"), doc::text)
      .def("set_fill", &F::set_fill, arg("enabled"), doc::set_fill)
      .def("get_fill", &F::get_fill, doc::get_fill)
      .def("begin_shape", &F::begin_shape, arg("w"), arg("h"), doc::begin_shape)
      .def("end_shape", &F::end_shape, doc::end_shape)
      .def("shape", &F::shape, arg("shape"), arg("x"), arg("y"), arg("w"), arg("h"), arg("rotation") = 0.0, doc::shape)
      .def("stamp_shape", &F::stamp_shape, arg("shape"), arg("x"), arg("y"), doc::stamp_shape)
      .def("stamp_shapes", &F::stamp_shapes, arg("shape"), arg("xy"), doc::stamp_shapes)
      .def("define_image", &F::define_image, arg("pixels"), doc::define_image)
      .def("image", &F::image, arg("image"), arg("x"), arg("y"), arg("w"), arg("h"), doc::image)
      .def("sub_image", &F::sub_image, arg("image"), arg("sub_x"), arg("sub_y"), arg("sub_w"), arg("sub_h"), arg("x"),
           arg("y"), arg("w"), arg("h"), doc::sub_image)
      .def("begin_edge", &F::begin_edge, arg("x"), arg("y"), doc::begin_edge)
      .def("edge_vertex", &F::edge_vertex, arg("x"), arg("y"), doc::edge_vertex)
      .def("end_edge", &F::end_edge, doc::end_edge)
      .def("edge", &F::edge, arg("xy"), doc::edge)
      .def("draw_edge", &F::draw_edge, arg("edge"), doc::draw_edge)
      .def("draw_edge_range", &F::draw_edge_range, arg("first"), arg("last"), doc::draw_edge_range)
      .def("begin_face", &F::begin_face, doc::begin_face)
      .def("face_edge", &F::face_edge, arg("edge"), arg("reversed") = false, doc::face_edge)
      .def("face_hole", &F::face_hole, arg("hole"), doc::face_hole)
      .def("end_face", &F::end_face, doc::end_face)
      .def("fill_face", &F::fill_face, arg("face"), doc::fill_face)
      .def("set_color_size", [](F& f, long long mode) { f.set_value<uint8_t>(&KZV_setColorSize, "mode", mode, KZV_COLOR_INDEX1, KZV_COLOR_RGBA); }, arg("mode"),
           doc::set_color_size)
      .def("get_color_size", [](F& f) { return f.get_value(&KZV_getColorSize); }, doc::get_color_size)
      .def("set_blend_mode", [](F& f, long long mode) { f.set_value<uint8_t>(&KZV_setBlendMode, "mode", mode, KZV_BLEND_CLEAR, KZV_BLEND_DEST_HELD_SOURCE); }, arg("mode"),
           doc::set_blend_mode)
      .def("get_blend_mode", [](F& f) { return f.get_value(&KZV_getBlendMode); }, doc::get_blend_mode)
      .def("set_line_color", [](F& f, py::handle c) { f.set_color(&KZV_setLineColor, c); }, arg("color"), doc::set_line_color)
      .def("get_line_color", [](F& f) { return f.get_color(&KZV_getLineColor); }, doc::get_line_color)
      .def("set_mark_color", [](F& f, py::handle c) { f.set_color(&KZV_setMarkColor, c); }, arg("color"), doc::set_mark_color)
      .def("get_mark_color", [](F& f) { return f.get_color(&KZV_getMarkColor); }, doc::get_mark_color)
      .def("set_fill_color", [](F& f, py::handle c) { f.set_color(&KZV_setFillColor, c); }, arg("color"), doc::set_fill_color)
      .def("get_fill_color", [](F& f) { return f.get_color(&KZV_getFillColor); }, doc::get_fill_color)
      .def("set_text_color", [](F& f, py::handle c) { f.set_color(&KZV_setTextColor, c); }, arg("color"), doc::set_text_color)
      .def("get_text_color", [](F& f) { return f.get_color(&KZV_getTextColor); }, doc::get_text_color)
      .def("set_line_dashes", [](F& f, long long p) { f.set_value<uint16_t>(&KZV_setLineDashes, "pattern", p, 0, 0xFFFF); },
           arg("pattern"), doc::set_line_dashes)
      .def("get_line_dashes", [](F& f) { return f.get_value(&KZV_getLineDashes); }, doc::get_line_dashes)
      .def("set_line_style", &F::set_line_style, py::kw_only(), arg("joint") = 0, arg("begin") = 0, arg("end") = 0,
           arg("weight") = 0, doc::set_line_style)
      .def("get_line_style", &F::get_line_style, doc::get_line_style)
      .def("set_mark_style", &F::set_mark_style, arg("type"), arg("size"), doc::set_mark_style)
      .def("get_mark_style", &F::get_mark_style, doc::get_mark_style)
      .def("set_gradient_fill", &F::set_gradient_fill, arg("x1"), arg("y1"), arg("color1"), arg("x2"), arg("y2"),
           arg("color2"), doc::set_gradient_fill)
      .def("get_gradient_fill", &F::get_gradient_fill, doc::get_gradient_fill)
      .def("set_texture_fill", &F::set_texture_fill, arg("x"), arg("y"), arg("image"), doc::set_texture_fill)
      .def("get_texture_fill", &F::get_texture_fill, doc::get_texture_fill)
      .def("set_stretched_texture_fill", &F::set_stretched_texture_fill, arg("x"), arg("y"), arg("w"), arg("h"),
           arg("image"), doc::set_stretched_texture_fill)
      .def("get_stretched_texture_fill", &F::get_stretched_texture_fill, doc::get_stretched_texture_fill)
      .def("set_image_stretch_mode", [](F& f, long long mode) { f.set_value<uint8_t>(&KZV_setImageStretchMode, "mode", mode, KZV_STRETCH_NEAREST, KZV_STRETCH_BILINEAR); }, arg("mode"),
           doc::set_image_stretch_mode)
      .def("get_image_stretch_mode", [](F& f) { return f.get_value(&KZV_getImageStretchMode); }, doc::get_image_stretch_mode)
      .def("set_font", [](F& f, long long size, long long typeface, long long style) { f.set_font(typeface, style, size); },
           arg("size"), py::kw_only(), arg("typeface") = 0, arg("style") = 0, doc::set_font)
      .def("get_font", &F::get_font, doc::get_font)
      .def("set_text_alignment", &F::set_text_alignment, arg("alignment"), arg("direction") = 0.0, doc::set_text_alignment)
      .def("get_text_alignment", &F::get_text_alignment, doc::get_text_alignment)
      .def("set_palette", &F::set_palette, arg("colors"), doc::set_palette)
      .def("get_palette", &F::get_palette, doc::get_palette);
  explain_method_errors(file_class);

  bind_reader(m);
  bind_mplpath(m);
  bind_tiles(m);
  explain_method_errors(m.attr("_Reader"));
  explain_argument_errors(m);
}
