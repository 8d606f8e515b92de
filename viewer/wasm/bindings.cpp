// bindings.cpp - the viewer's decoder as a WebAssembly module: a KZV stream
// in, the flat scene of docs/scene.md out, as JavaScript objects and typed
// arrays (copied out of the module's memory, so that they can be transferred
// to the page).
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "scene/kzvflat.hpp"

namespace {

using emscripten::val;
namespace kf = kzv::scene::flat;

template <class T>
val typedArray(const char* type, const std::vector<T>& v) {
  val out = val::global(type).new_(v.size());
  if (!v.empty()) out.call<void>("set", val(emscripten::typed_memory_view(v.size(), v.data())));
  return out;
}

val str(const std::string& s) { return val(s); }

val orNull(const std::optional<std::string>& s) { return s ? str(*s) : val::null(); }

val numbers(const double* v, size_t n) {
  val out = val::array();
  for (size_t i = 0; i < n; ++i) out.call<void>("push", v[i]);
  return out;
}

val value(const kf::Value& v) {
  switch (v.kind) {
    case kf::Value::Number: return val(v.number);
    case kf::Value::String: return str(v.text);
    case kf::Value::Array: {
      val out = val::array();
      for (const auto& e : v.list) out.call<void>("push", value(e));
      return out;
    }
  }
  return val::null();
}

val list(const kf::List& l) {
  val out = val::object();
  out.set("items", typedArray("Int32Array", l.items));
  out.set("ops", typedArray("Uint8Array", l.ops));
  out.set("coords", typedArray("Float64Array", l.coords));
  val texts = val::array();
  for (const auto& t : l.texts) {
    val o = val::object();
    o.set("text", str(t.text));
    o.set("x", t.x);
    o.set("y", t.y);
    o.set("size", t.size);
    o.set("family", str(t.family));
    o.set("bold", t.bold);
    o.set("italic", t.italic);
    o.set("align", str(t.align));
    o.set("dy", t.dy);
    o.set("angle", t.angle);
    o.set("color", str(t.color));
    texts.call<void>("push", o);
  }
  out.set("texts", texts);
  val images = val::array();
  for (const auto& p : l.images) {
    val o = val::object();
    o.set("image", p.image);
    o.set("x", p.x);
    o.set("y", p.y);
    o.set("w", p.w);
    o.set("h", p.h);
    o.set("sx", p.sx);
    o.set("sy", p.sy);
    o.set("sw", p.sw);
    o.set("sh", p.sh);
    o.set("smooth", p.smooth);
    o.set("blend", str(p.blend));
    images.call<void>("push", o);
  }
  out.set("images", images);
  val uses = val::array();
  for (const auto& u : l.uses) {
    val o = val::object();
    o.set("shape", u.shape);
    o.set("matrix", numbers(u.matrix, 6));
    o.set("blend", str(u.blend));
    uses.call<void>("push", o);
  }
  out.set("uses", uses);
  return out;
}

val scene(const kf::Scene& s) {
  val out = val::object();
  out.set("version", kf::kVersion);
  out.set("box", numbers(s.box, 4));
  if (s.size_mm) {
    const double mm[2] = {s.size_mm->first, s.size_mm->second};
    out.set("sizeMm", numbers(mm, 2));
  } else {
    out.set("sizeMm", val::null());
  }
  if (s.background) {
    const double bg[4] = {double(s.background->r), double(s.background->g), double(s.background->b),
                          s.background->a};
    out.set("background", numbers(bg, 4));
  } else {
    out.set("background", val::null());
  }
  if (s.world) {
    val w = val::object();
    w.set("xmin", s.world->xmin);
    w.set("xmax", s.world->xmax);
    w.set("ymin", s.world->ymin);
    w.set("ymax", s.world->ymax);
    out.set("world", w);
  } else {
    out.set("world", val::null());
  }
  out.set("crs", orNull(s.crs));
  val layers = val::array();
  for (const auto& l : s.layers) {
    val o = val::object();
    o.set("name", str(l.name));
    o.set("visible", l.visible);
    layers.call<void>("push", o);
  }
  out.set("layers", layers);
  val objects = val::array();
  for (const auto& ob : s.objects) {
    val o = val::object();
    o.set("name", str(ob.name));
    o.set("layer", ob.layer);
    if (ob.has_attributes) {
      val a = val::object();
      for (const auto& [k, v] : ob.attributes) a.set(k, value(v));
      o.set("attributes", a);
    } else {
      o.set("attributes", val::null());
    }
    o.set("bbox", ob.has_bbox ? numbers(ob.bbox, 4) : val::null());
    objects.call<void>("push", o);
  }
  out.set("objects", objects);
  val styles = val::array();
  for (const auto& st : s.styles) {
    val o = val::object();
    o.set("stroke", orNull(st.stroke));
    o.set("width", st.width);
    o.set("dash", numbers(st.dash.data(), st.dash.size()));
    o.set("join", str(st.join));
    o.set("miterLimit", st.miter_limit);
    o.set("cap", str(st.cap));
    o.set("arrowStart", st.arrow_start);
    o.set("arrowEnd", st.arrow_end);
    o.set("arrowLength", st.arrow_length);
    o.set("fill", orNull(st.fill));
    o.set("paint", st.paint);
    o.set("blend", str(st.blend));
    styles.call<void>("push", o);
  }
  out.set("styles", styles);
  val paints = val::array();
  for (const auto& p : s.paints) {
    val o = val::object();
    o.set("type", str(p.type));
    if (p.type == "linear") {
      o.set("x0", p.x0);
      o.set("y0", p.y0);
      o.set("x1", p.x1);
      o.set("y1", p.y1);
      o.set("color0", str(p.color0));
      o.set("color1", str(p.color1));
    } else {
      o.set("image", p.image);
      o.set("x", p.x);
      o.set("y", p.y);
      o.set("w", p.w);
      o.set("h", p.h);
      o.set("smooth", p.smooth);
    }
    paints.call<void>("push", o);
  }
  out.set("paints", paints);
  val images = val::array();
  for (const auto& im : s.images) {
    val o = val::object();
    o.set("width", im.width);
    o.set("height", im.height);
    o.set("rgba", im.shown ? typedArray("Uint8ClampedArray", im.rgba) : val::null());
    images.call<void>("push", o);
  }
  out.set("images", images);
  val shapes = val::array();
  for (const auto& sh : s.shapes) {
    if (!sh) {
      shapes.call<void>("push", val::null());
      continue;
    }
    val o = val::object();
    o.set("id", sh->id);
    o.set("halfSize", numbers(sh->half, 2));
    o.set("list", list(sh->list));
    shapes.call<void>("push", o);
  }
  out.set("shapes", shapes);
  out.set("list", list(s.list));
  val stats = val::object();
  stats.set("records", double(s.records));
  stats.set("items", double(s.items));
  stats.set("points", double(s.points));
  out.set("stats", stats);
  return out;
}

val error(double offset, const std::string& message) {
  val e = val::object();
  e.set("offset", offset);
  e.set("message", str(message));
  val out = val::object();
  out.set("error", e);
  return out;
}

// Decodes a plain (not gzip) stream; `given_bytes` is the size of the file as
// given when the stream was inflated from it (0: as given).
val decodeSized(val input, double given_bytes) {
  try {
    const auto n = input["length"].as<size_t>();
    std::vector<uint8_t> bytes(n);
    if (n) val(emscripten::typed_memory_view(n, bytes.data())).call<void>("set", input);
    const uint64_t given = given_bytes > 0 && given_bytes < 9.0e15 ? static_cast<uint64_t>(given_bytes) : 0;
    return scene(kf::decodeScene(bytes, given));
  } catch (const kzv::decode::DecodeError& e) {
    return error(static_cast<double>(e.offset()), e.what());
  } catch (const std::bad_alloc&) {
    return error(0, "byte 0: expected memory for the scene, found none left (allocation failed)");
  } catch (const std::exception& e) {
    return error(-1, e.what());
  }
}

// The most a gzip file of `input_bytes` bytes may inflate to.
double inflateLimit(double input_bytes) {
  const uint64_t n = input_bytes > 0 && input_bytes < 9.0e15 ? static_cast<uint64_t>(input_bytes) : 0;
  return static_cast<double>(kzv::decode::Options{}.maxInflated(n));
}

}  // namespace

EMSCRIPTEN_BINDINGS(kzvdecoder) {
  emscripten::function("decodeSized", &decodeSized);
  emscripten::function("inflateLimit", &inflateLimit);
}
