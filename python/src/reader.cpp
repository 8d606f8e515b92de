// reader.cpp - kzvwriter.read and kzvwriter.to_svg: KZV files read back
// through the project's decoder (kzvdecode) and rendered by its SVG renderer
// (kzvsvg).
//
// Records are handed out one at a time as the decoder reads them; each
// becomes a kzvwriter.Record of its kind, byte offset and operands (a dict).
// Positions are in file units: single points as (x, y) tuples, point lists
// as N x 2 float64 arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common.hpp"
#include "docs.hpp"
#include "kzvdecode/kzvdecode.hpp"
#include "svg/svgrender.hpp"

namespace kzvpy {

namespace {

namespace kd = kzv::decode;

py::tuple pt(const kd::Point& p) { return py::make_tuple(p.x, p.y); }

py::array_t<double> pts(const std::vector<kd::Point>& v) {
  py::array_t<double> a({static_cast<py::ssize_t>(v.size()), py::ssize_t{2}});
  double* out = a.mutable_data();
  for (const kd::Point& p : v) *out++ = p.x, *out++ = p.y;
  return a;
}

py::tuple color(const kd::Color& c) { return py::make_tuple(c.value, int{c.size}); }

// A name or a text of the file as str: UTF-8, and any byte that is not part
// of valid UTF-8 as a lone surrogate ('surrogateescape'), so that
// s.encode("utf-8", "surrogateescape") gives the bytes of the file back.
py::str text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// The operands of one record as a dict.
struct Operands {
  py::dict d;
  void operator()(const std::monostate&) {}
  void operator()(const kd::Extension& e) { d["parameter"] = text(e.parameter), d["value"] = text(e.value); }
  void operator()(const kd::Layer& l) { d["visible"] = l.visible, d["detect"] = l.detect, d["name"] = text(l.name); }
  void operator()(const kd::Object& o) { d["name"] = text(o.name); }
  void operator()(const kd::Path& p) { d["start"] = pt(p.start), d["rel"] = pts(p.rel), d["points"] = pts(p.points); }
  void operator()(const kd::Cubic& c) {
    d["nsegs"] = c.nsegs, d["start"] = pt(c.start), d["rel"] = pts(c.rel), d["points"] = pts(c.points);
  }
  void operator()(const kd::Arc& a) {
    d["center"] = pt(a.center), d["radii"] = pt(a.radii), d["start"] = a.start.degrees, d["end"] = a.end.degrees;
  }
  void operator()(const kd::Text& t) {
    d["at"] = pt(t.at);
    d["text"] = text(t.text);
  }
  void operator()(const kd::Shape& s) {
    d["shape"] = s.shape_id, d["center"] = pt(s.center), d["rotation"] = s.rotation.degrees,
    d["half_extent"] = pt(s.half_extent);
  }
  void operator()(const kd::Image& i) {
    d["image"] = i.image_id, d["src_ll"] = pt(i.src_ll), d["src_ur"] = pt(i.src_ur), d["dst_ll"] = pt(i.dst_ll),
    d["dst_extent"] = pt(i.dst_extent);
  }
  void operator()(const kd::Mark& m) { d["at"] = pt(m.at); }
  void operator()(const kd::Line& l) { d["p0"] = pt(l.p0), d["p1"] = pt(l.p1); }
  void operator()(const kd::Box& b) { d["ll"] = pt(b.ll), d["extent"] = pt(b.extent); }
  void operator()(const kd::Circle& c) { d["center"] = pt(c.center), d["radius"] = c.radius; }
  void operator()(const kd::Ellipse& e) { d["center"] = pt(e.center), d["radii"] = pt(e.radii); }
  void operator()(const kd::StampShape& s) { d["shape"] = s.shape_id, d["at"] = pt(s.at); }
  void operator()(const kd::RepeatShape& r) {
    d["at"] = pt(r.at);
    d["shape"] = r.shape_id == kd::kNoShape ? py::object(py::none()) : py::object(py::int_(r.shape_id));
  }
  void operator()(const kd::FullImage& i) { d["image"] = i.image_id, d["dst_ll"] = pt(i.dst_ll), d["dst_extent"] = pt(i.dst_extent); }
  void operator()(const kd::SetEdge& e) {
    py::list segs;
    for (const kd::EdgeSegment& s : e.segments) segs.append(py::make_tuple(int{s.rel_point_size}, s.count));
    d["edge"] = e.edge_id, d["start"] = pt(e.start), d["segments"] = segs, d["rel"] = pts(e.rel),
    d["points"] = pts(e.points);
  }
  void operator()(const kd::SetFace& f) { d["face"] = f.face_id, d["edges"] = f.edges, d["holes"] = f.holes; }
  void operator()(const kd::DrawEdge& e) { d["edge"] = e.edge_id; }
  void operator()(const kd::DrawEdgeRange& e) { d["first"] = e.first, d["last"] = e.last; }
  void operator()(const kd::FillFace& f) { d["face"] = f.face_id; }
  void operator()(const kd::SetPointSize& s) { d["size"] = int{s.size}; }
  void operator()(const kd::SetRelPointSize& s) { d["size"] = int{s.size}; }
  void operator()(const kd::SetColorSize& s) { d["mode"] = int{s.mode}; }
  void operator()(const kd::SetBlendMode& s) { d["mode"] = int{s.mode}; }
  void operator()(const kd::SolidColor& c) { d["color"] = color(c.written), d["resolved"] = color(c.resolved); }
  void operator()(const kd::SetLineDashes& s) { d["pattern"] = s.dashes; }
  void operator()(const kd::SetLineStyle& s) {
    d["joint"] = int{s.joint}, d["begin"] = int{s.begin}, d["end"] = int{s.end}, d["weight"] = int{s.weight};
  }
  void operator()(const kd::SetMarkStyle& s) { d["type"] = int{s.type}, d["size"] = s.size; }
  void operator()(const kd::SetGradientFill& g) {
    d["p0"] = pt(g.p0), d["color0"] = color(g.c0), d["p1"] = pt(g.p1), d["color1"] = color(g.c1);
  }
  void operator()(const kd::SetTextureFill& t) { d["ll"] = pt(t.ll), d["image"] = t.image_id; }
  void operator()(const kd::SetStretchedTextureFill& t) { d["ll"] = pt(t.ll), d["extent"] = pt(t.extent), d["image"] = t.image_id; }
  void operator()(const kd::SetImageStretchMode& s) { d["mode"] = int{s.mode}; }
  void operator()(const kd::SetFont& f) { d["typeface"] = int{f.typeface}, d["style"] = int{f.style}, d["size"] = f.size; }
  void operator()(const kd::SetTextAlignment& t) { d["alignment"] = int{t.alignment}, d["direction"] = t.direction.degrees; }
  void operator()(const kd::SetPalette& p) {
    py::list written, palette;
    for (const kd::Color& c : p.written) written.append(color(c));
    for (const kd::Color& c : p.palette) palette.append(color(c));
    d["colors"] = written, d["palette"] = palette;
  }
  void operator()(const kd::SetImage& i) {
    py::array_t<uint32_t> px({static_cast<py::ssize_t>(i.height), static_cast<py::ssize_t>(i.width)});
    std::copy(i.pixels.begin(), i.pixels.end(), px.mutable_data());
    d["image"] = i.image_id, d["width"] = i.width, d["height"] = i.height, d["color_size"] = int{i.color_size},
    d["pixels"] = px;
  }
  void operator()(const kd::BeginSetShape& s) { d["shape"] = s.shape_id, d["bbox_ur"] = pt(s.bbox_ur); }
  void operator()(const kd::EndSetShape& s) { d["shape"] = s.shape_id; }
};

// Runs F, turning the decoder's and the renderer's exceptions into the
// package's.
template <class F>
auto decoding(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kd::DecodeError& e) {
    throw Malformed{e.what(), e.offset()};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::runtime_error& e) {
    PyErr_SetObject(PyExc_ValueError, message_text(e.what()).ptr());
    throw py::error_already_set();
  }
}

// The whole of the file at PATH; raises FileNotFoundError when there is none
// and OSError when it cannot be read.
std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    errno = ENOENT;
    PyErr_SetFromErrnoWithFilename(PyExc_FileNotFoundError, path.string().c_str());
    throw py::error_already_set();
  }
  try {
    return kd::readFile(path.string());
  } catch (const std::runtime_error& e) {
    PyErr_SetString(PyExc_OSError, e.what());
    throw py::error_already_set();
  }
}

class Reader {
 public:
  Reader(const std::filesystem::path& path, bool strict) {
    std::vector<uint8_t> bytes = read_bytes(path);
    kd::Options opt;
    opt.strict = strict;
    decoder_ = decoding([&] { return std::make_unique<kd::Decoder>(std::move(bytes), opt); });
    const kd::Header& h = decoder_->header();
    header_ = package_attr("kzvwriter._reading", "Header")(h.point_size, h.rel_point_size, pt(h.resolution), pt(h.box_ll),
                                                           pt(h.box_ur), pt(h.size_mm), h.background, h.bytes);
  }

  py::object header() const { return header_; }
  bool compressed() const { return decoder_->compressed(); }

  py::object next() {
    if (done_) throw py::stop_iteration();
    kd::Record rec;
    const bool more = decoding([&] {
      try {
        return decoder_->next(rec);
      } catch (...) {
        done_ = true;
        throw;
      }
    });
    if (!more) {
      done_ = true;
      throw py::stop_iteration();
    }
    Operands ops;
    std::visit(ops, rec.body);
    return record_(kind_(static_cast<int>(rec.kind)), rec.offset, ops.d);
  }

 private:
  std::unique_ptr<kd::Decoder> decoder_;
  py::object header_;
  py::object record_ = package_attr("kzvwriter._reading", "Record");
  py::object kind_ = package_attr("kzvwriter._reading", "RecordKind");
  bool done_ = false;
};

}  // namespace

void bind_reader(py::module_& m) {
  py::class_<Reader>(m, "_Reader", doc::reader)
      .def(py::init<const std::filesystem::path&, bool>(), py::arg("path"), py::kw_only(), py::arg("strict") = false)
      .def_property_readonly("header", &Reader::header)
      .def_property_readonly("compressed", &Reader::compressed)
      .def("__iter__", [](Reader& r) -> Reader& { return r; })
      .def("__next__", &Reader::next);

  m.def("render_svg", [](const std::filesystem::path& path, bool strict) {
    kzv::svg::RenderOptions opt;
    opt.strict = strict;
    const std::vector<uint8_t> bytes = read_bytes(path);
    return decoding([&] { return kzv::svg::renderSvg(bytes, opt); });
  }, py::arg("path"), py::kw_only(), py::arg("strict") = false, doc::render_svg);

  py::list kinds;
  for (kd::Kind k : kd::allKinds()) kinds.append(py::make_tuple(std::string(kd::kindName(k)), static_cast<int>(k)));
  m.attr("record_kinds") = kinds;
}

}  // namespace kzvpy
