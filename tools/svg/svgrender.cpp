// svgrender.cpp - KZV to SVG 1.1.
//
// Conventions of the rendering, where the format leaves the reader a choice:
// - The header's box is the viewBox and the canvas is filled with the
//   background colour, unless an extension record "background" of value
//   "none" before the first layer leaves it transparent; drawing happens in file coordinates inside a group with
//   the transform scale(1 -1), so the y axis grows upwards. Texts and images
//   turn it back locally so that they are not mirrored.
// - Line widths, font sizes and mark sizes are in file units. A line weight of
//   0 is drawn one unit wide. A mark size of 0 (no mark style set) draws marks
//   at 1/100 of the box's larger side.
// - A dash pattern repeats its 16 bits, most significant first; each bit is
//   one line width long but at least 1/256 of the box's larger side, so that
//   default hairlines still show their pattern (kzv::style::dashBitLength,
//   the rule the OGR driver and the matplotlib backend use too).
// - Arcs run counterclockwise from the start to the end angle over the
//   ellipse x = rx cos t, y = ry sin t; equal angles give the whole ellipse.
//   A filled arc is the pie slice with the centre.
// - Image pixels are stored row by row from the top row down; source pixel
//   rectangles of partial images count from the lower-left pixel, y upwards,
//   like every other position in the format.
// - Edges, edge ranges and faces are resolved by kzv::decode::Geometry
//   (kzvdecode/kzvresolve.hpp), as every other reader of the project
//   resolves them: a range covers the identifiers between its operands in
//   increasing order, a negative one drawing its edge reversed.
// - Faces are filled with the even-odd rule: a hole is taken out of its face
//   whatever the direction of its edges, and a hole's own holes are filled
//   again, which is what removing a face that has holes means.
// - What the output holds is charged to the file's budget (see
//   kzv::decode::Budget): resolved edges and faces, enlarged images, and each
//   placement of a shape by what it makes a viewer draw. A file that needs
//   more than its size allows is refused with a DecodeError.
// - A shape's box is centred on the origin; its definition gives the
//   upper-right corner, that is the box's half width and half height. Every
//   placement puts the origin at its point: a Shape record scales the box to
//   its half extent and turns it counterclockwise about that point, while
//   StampShape and RepeatShape keep the defined size.
// - Blend modes: the canvas is opaque (the background), so source over
//   destination and source atop destination look the same and are drawn
//   normally; destination over source leaves the canvas unchanged, and so
//   does destination in source for an opaque source: those records are kept
//   with opacity 0. Source and source in destination are drawn normally, which
//   is exact for opaque colours. Clear and source out of destination knock out
//   what lies beneath, which SVG 1.1 cannot express (mix-blend-mode has
//   only separable colour blends, no Porter-Duff operator): they are drawn
//   normally and marked with a class naming the mode.
#include "svg/svgrender.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <numbers>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "kzvdecode/kzvresolve.hpp"
#include "scene/kzvscene.hpp"
#include "kzvdefs.h"
#include "kzvstyle.hpp"
#include "svg/png.hpp"

namespace kzv::svg {

namespace kd = kzv::decode;
namespace sc = kzv::scene;

namespace {

// ---------------------------------------------------------------------------
// Text output

std::string num(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  std::string s(buf);
  if (s == "-0") s = "0";
  return s;
}

std::string pt(kd::Point p) { return num(p.x) + ' ' + num(p.y); }

// Appends `s` as XML character data: markup characters escaped, invalid UTF-8
// and characters XML 1.0 does not allow replaced by U+FFFD.
void appendText(std::string& out, std::string_view s) {
  auto allowed = [](uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto [c, n, ok] = kzv::scene::utf8At(s, i);
    if (!ok || !allowed(c)) {
      out += "\xEF\xBF\xBD";
      i += ok ? n : 1;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
}

std::string text(std::string_view s) {
  std::string out;
  appendText(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Colours

std::string hex(uint8_t r, uint8_t g, uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

using kd::Rgba;

// Ids of the two embedded forms of an image, once made.
struct ImageRefs {
  std::string smooth, nearest;
};

// ---------------------------------------------------------------------------

// Writes the items of the scene builder as SVG, record by record, so that
// what it outputs is charged to the budget as it goes.
class Renderer {
 public:
  Renderer(const kd::Header& h, kd::Budget& budget, const RenderOptions& opt)
      : budget_(budget), builder_(h, budget, sceneOptions(opt)), s_(builder_.scene()) {}

  void record(const kd::Record& rec, const kd::State& st) {
    offset_ = rec.offset;
    builder_.record(rec, st);
    write();
  }

  std::string finish() {
    builder_.finish();
    write();
    const kd::Header& h = s_.header;
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "version=\"1.1\"";
    const double wmm = h.size_mm.x, hmm = h.size_mm.y;
    if (std::isfinite(wmm) && std::isfinite(hmm) && wmm > 0 && hmm > 0)
      s += " width=\"" + num(wmm) + "mm\" height=\"" + num(hmm) + "mm\"";
    // The box spans the physical size exactly, even where their aspect
    // ratios differ.
    s += " viewBox=\"" + num(s_.x0) + ' ' + num(-s_.y1) + ' ' + num(s_.x1 - s_.x0) + ' ' + num(s_.y1 - s_.y0) +
         "\" preserveAspectRatio=\"none\">\n";
    if (!defs_.empty()) s += "<defs>\n" + defs_ + "</defs>\n";
    const Rgba bg = s_.background_color;
    if (s_.background)
      s += "<rect class=\"background\" x=\"" + num(s_.x0) + "\" y=\"" + num(-s_.y1) + "\" width=\"" +
           num(s_.x1 - s_.x0) + "\" height=\"" + num(s_.y1 - s_.y0) + "\" fill=\"" + hex(bg.r, bg.g, bg.b) +
           "\"/>\n";
    s += "<g transform=\"scale(1 -1)\">\n" + body_ + "</g>\n</svg>\n";
    return s;
  }

 private:
  static sc::Options sceneOptions(const RenderOptions& opt) {
    sc::Options o;
    o.max_image_pixels = opt.max_image_pixels;
    o.charge_items = false;  // the text written is charged instead
    o.attributes = false;
    return o;
  }

  void write() {
    for (sc::Item& item : builder_.drain()) std::visit([&](auto& it) { on(it); }, item);
  }

  // ---- output targets and groups

  std::string& out() { return shape_ ? symbol_ : body_; }

  std::string newId(const char* prefix) { return prefix + std::to_string(next_id_++); }

  static uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
  }

  void on(const sc::LayerBegin& l) {
    const sc::LayerInfo& info = s_.layers[l.layer];
    body_ += "<g class=\"layer\" id=\"" + newId("layer") + '"' + (info.visible ? "" : " display=\"none\"") +
             ">\n<title>" + text(info.name) + "</title>\n";
  }
  void on(const sc::LayerEnd&) { body_ += "</g>\n"; }
  void on(const sc::ObjectBegin& o) {
    out() += "<g class=\"object\">\n<title>" + text(s_.objects[o.object].name) + "</title>\n";
  }
  void on(const sc::ObjectEnd&) { out() += "</g>\n"; }
  void on(const sc::ShapeBegin& b) {
    shape_ = b.shape;
    symbol_ = "<symbol id=\"shape" + std::to_string(b.shape) + "\" overflow=\"visible\">\n";
  }
  void on(const sc::ShapeEnd& e) {
    symbol_ += "</symbol>\n";
    // What a viewer draws for one placement: the symbol and, expanded, every
    // shape it places.
    shape_cost_[e.shape] = saturatingAdd(symbol_.size() / 16 + 1, uses_cost_);
    uses_cost_ = 0;
    defs_ += symbol_;
    symbol_.clear();
    shape_.reset();
  }
  void on(const sc::Note& n) {
    out() += "<desc class=\"extension\">" + text(n.parameter) + '=' + text(n.value) + "</desc>\n";
  }

  // ---- attributes of emitted elements

  static std::string blendAttr(sc::Blend b) {
    switch (b) {
      case sc::Blend::Hidden: return " opacity=\"0\"";
      case sc::Blend::Clear: return " class=\"blend-clear\"";
      case sc::Blend::SourceOut: return " class=\"blend-source-out\"";
      default: return "";
    }
  }

  static std::string colorAttr(const char* what, const Rgba& p) {
    std::string s = std::string(" ") + what + "=\"" + hex(p.r, p.g, p.b) + '"';
    if (p.a < 1.0) s += std::string(" ") + what + "-opacity=\"" + num(p.a) + '"';
    return s;
  }

  std::string marker(const sc::Stroke& st, uint8_t style, bool start) {
    const double w = st.width;
    const double len = st.arrow_length;
    const Rgba& p = st.color;
    const std::string key = std::to_string(style) + (start ? "s" : "e") + hex(p.r, p.g, p.b) + num(p.a) +
                            '/' + num(len) + '/' + num(w);
    if (auto it = markers_.find(key); it != markers_.end()) return it->second;
    const std::string id = newId("arrow");
    const std::string c = hex(p.r, p.g, p.b);
    const std::string op = p.a < 1.0 ? " opacity=\"" + num(p.a) + '"' : "";
    const double hw = len * 0.45;
    // The tip stands a little beyond the end of the line, so that the arrow
    // covers the line's square end.
    const double tip = 1.2 * w, back = tip - len;
    std::string shape;
    const std::string tri = "M " + num(tip) + " 0 L " + num(back) + ' ' + num(hw) + " L " + num(back) + ' ' + num(-hw);
    switch (style) {
      case KZV_LINE_ARROW:
        shape = "<path d=\"M " + num(back) + ' ' + num(hw) + " L " + num(tip) + " 0 L " + num(back) + ' ' + num(-hw) +
                "\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"" + num(w) + "\"/>";
        break;
      case KZV_HOLLOW_ARROW:
        shape = "<path d=\"" + tri + " Z\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"" + num(w) + "\"/>";
        break;
      case KZV_FILLED_ARROW: shape = "<path d=\"" + tri + " Z\" fill=\"" + c + "\"/>"; break;
      case KZV_SQUARE_ARROW: {
        const double s = len * 0.6;
        shape = "<rect x=\"" + num(-s / 2) + "\" y=\"" + num(-s / 2) + "\" width=\"" + num(s) + "\" height=\"" +
                num(s) + "\" fill=\"" + c + "\"/>";
        break;
      }
      default: shape = "<circle r=\"" + num(len * 0.35) + "\" fill=\"" + c + "\"/>"; break;
    }
    // A start decoration points backwards along the line.
    if (start || !op.empty())
      shape = "<g" + std::string(start ? " transform=\"scale(-1 1)\"" : "") + op + ">" + shape + "</g>";
    defs_ += "<marker id=\"" + id + "\" markerUnits=\"userSpaceOnUse\" orient=\"auto\" markerWidth=\"" +
             num(2 * len) + "\" markerHeight=\"" + num(2 * len) + "\" viewBox=\"" + num(-len) + ' ' + num(-len) +
             ' ' + num(2 * len) + ' ' + num(2 * len) + "\" refX=\"0\" refY=\"0\">" + shape +
             "</marker>\n";
    markers_.emplace(key, id);
    return id;
  }

  static std::string dashText(const std::vector<double>& dash) {
    std::string s;
    for (size_t i = 0; i < dash.size(); ++i) {
      if (i) s += ',';
      s += num(dash[i]);
    }
    return s;
  }

  std::string strokeAttrs(const sc::Style& style) {
    const sc::Stroke& st = style.stroke;
    std::string s = " fill=\"none\"";
    if (st.none) return s + " stroke=\"none\"" + blendAttr(style.blend);
    s += colorAttr("stroke", st.color);
    s += " stroke-width=\"" + num(st.width) + '"';
    if (!st.dash.empty()) s += " stroke-dasharray=\"" + dashText(st.dash) + '"';
    switch (st.joint) {
      case KZV_JOINT_MITER: s += " stroke-linejoin=\"miter\""; break;
      case KZV_JOINT_ROUND: s += " stroke-linejoin=\"round\""; break;
      case KZV_JOINT_BEVEL: s += " stroke-linejoin=\"bevel\""; break;
      default: break;
    }
    if (st.arrow_begin) s += " marker-start=\"url(#" + marker(st, st.arrow_begin, true) + ")\"";
    if (st.arrow_end) s += " marker-end=\"url(#" + marker(st, st.arrow_end, false) + ")\"";
    return s + blendAttr(style.blend);
  }

  std::string fillAttrs(const sc::Style& style) const {
    std::string s;
    if (style.fill.paint >= 0) s = " fill=\"url(#" + paint_ids_.at(static_cast<uint32_t>(style.fill.paint)) + ")\"";
    else s = colorAttr("fill", style.fill.color);
    return s + " stroke=\"none\"" + blendAttr(style.blend);
  }

  std::string attrs(const sc::Style& style) { return style.stroked ? strokeAttrs(style) : fillAttrs(style); }

  static std::string imageRendering(bool smooth) {
    return smooth ? " image-rendering=\"optimizeQuality\""
                  : " image-rendering=\"optimizeSpeed\" style=\"image-rendering:pixelated\"";
  }

  // ---- geometry

  static std::string pathText(const sc::Path& p) {
    std::string d;
    size_t k = 0;
    for (const sc::Op op : p.ops) {
      if (!d.empty()) d += ' ';
      switch (op) {
        case sc::Op::Move: d += "M " + pt(p.points[k++]); break;
        case sc::Op::Line: d += "L " + pt(p.points[k++]); break;
        case sc::Op::Cubic:
          d += "C " + pt(p.points[k]) + ' ' + pt(p.points[k + 1]) + ' ' + pt(p.points[k + 2]);
          k += 3;
          break;
        case sc::Op::Close: d += 'Z'; break;
      }
    }
    return d;
  }

  // Paths carry what references multiply (edges, faces): each is charged to
  // the budget as a record, and its text at 16 bytes a value.
  void path(const std::string& d, const std::string& attrs) {
    budget_.spend(kd::kValuesPerRecord + (d.size() + attrs.size()) / 16, offset_);
    out() += "<path d=\"" + d + '"' + attrs + "/>\n";
  }

  void on(const sc::PathItem& p) {
    const std::string d = pathText(p.path);
    path(d, (p.style.fill.evenodd ? " fill-rule=\"evenodd\"" : "") + attrs(p.style));
  }

  // The arc from its start counterclockwise to its end, starting with a move
  // (or a line, for pie slices) to its first point.
  void on(const sc::ArcItem& a) {
    const std::string rad = num(a.radii.x) + ' ' + num(a.radii.y) + " 0 ";
    std::string d = a.pie && !a.full ? "M " + pt(a.center) + " L " + pt(a.p0) : "M " + pt(a.p0);
    if (a.full) {
      d += " A " + rad + "0 1 " + pt(a.mid) + " A " + rad + "0 1 " + pt(a.p0);
    } else {
      d += " A " + rad + (a.sweep_deg > 180.0 ? "1" : "0") + " 1 " + pt(a.p1);
    }
    if (a.pie) d += " Z";
    path(d, attrs(a.style));
  }

  void on(const sc::TextItem& t) {
    static constexpr const char* kFamily[] = {"sans-serif", "serif", "monospace"};
    static constexpr const char* kAnchor[] = {"start", "middle", "end"};
    std::string s = "<text xml:space=\"preserve\" transform=\"translate(" + pt(t.at) + ") scale(1 -1)";
    if (t.angle_deg != 0.0) s += " rotate(" + num(-t.angle_deg) + ')';
    s += "\" x=\"0\" y=\"" + num(t.dy) + "\" font-family=\"" + kFamily[t.family] + "\" font-size=\"" +
         num(t.size) + '"';
    if (t.bold) s += " font-weight=\"bold\"";
    if (t.italic) s += " font-style=\"italic\"";
    s += std::string(" text-anchor=\"") + kAnchor[t.anchor] + '"' + colorAttr("fill", t.color) + blendAttr(t.blend);
    out() += s + '>' + text(t.text) + "</text>\n";
  }

  void on(const sc::MarkItem& mk) {
    const double size = mk.size;
    const double h = mk.half, sw = mk.stroke_width;
    const double x = mk.at.x, y = mk.at.y;
    const std::string stroke = " fill=\"none\"" + colorAttr("stroke", mk.color) + " stroke-width=\"" + num(sw) +
                               '"' + blendAttr(mk.blend);
    const std::string fill = colorAttr("fill", mk.color) + blendAttr(mk.blend);
    const std::string plus = "M " + num(x - h) + ' ' + num(y) + " H " + num(x + h) + " M " + num(x) + ' ' +
                             num(y - h) + " V " + num(y + h);
    const double c = h * std::numbers::sqrt2 / 2;
    const std::string cross = "M " + num(x - c) + ' ' + num(y - c) + " L " + num(x + c) + ' ' + num(y + c) +
                              " M " + num(x - c) + ' ' + num(y + c) + " L " + num(x + c) + ' ' + num(y - c);
    const std::string diamond = "M " + num(x) + ' ' + num(y - h) + " L " + num(x + h) + ' ' + num(y) + " L " +
                                num(x) + ' ' + num(y + h) + " L " + num(x - h) + ' ' + num(y) + " Z";
    const std::string square = "<rect x=\"" + num(x - h) + "\" y=\"" + num(y - h) + "\" width=\"" + num(size) +
                               "\" height=\"" + num(size) + '"';
    const std::string circle = "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"";
    switch (mk.type) {
      case KZV_MARK_CROSS: path(cross, stroke); break;
      case KZV_MARK_STAR: path(plus + ' ' + cross, stroke); break;
      case KZV_MARK_CIRCLE: out() += circle + num(h) + '"' + fill + "/>\n"; break;
      case KZV_MARK_HOLLOW_CIRCLE: out() += circle + num(h - sw / 2) + '"' + stroke + "/>\n"; break;
      case KZV_MARK_SQUARE: out() += square + fill + "/>\n"; break;
      case KZV_MARK_HOLLOW_SQUARE: out() += square + stroke + "/>\n"; break;
      case KZV_MARK_DIAMOND: path(diamond, fill); break;
      case KZV_MARK_HOLLOW_DIAMOND: path(diamond, stroke); break;
      default: path(plus, stroke); break;
    }
  }

  void on(const sc::RectItem& r) {
    out() += "<rect x=\"" + num(r.ll.x) + "\" y=\"" + num(r.ll.y) + "\" width=\"" + num(r.size.x) +
             "\" height=\"" + num(r.size.y) + '"' + attrs(r.style) + "/>\n";
  }

  void on(const sc::CircleItem& c) {
    out() += "<circle cx=\"" + num(c.center.x) + "\" cy=\"" + num(c.center.y) + "\" r=\"" + num(c.radius) + '"' +
             attrs(c.style) + "/>\n";
  }

  void on(const sc::EllipseItem& e) {
    out() += "<ellipse cx=\"" + num(e.center.x) + "\" cy=\"" + num(e.center.y) + "\" rx=\"" + num(e.radii.x) +
             "\" ry=\"" + num(e.radii.y) + '"' + attrs(e.style) + "/>\n";
  }

  // ---- shapes

  // A placement costs what it makes a viewer draw: charged where it is drawn,
  // added to the cost of the shape being defined otherwise. Shapes that place
  // shapes that place shapes cannot make a small file a huge picture.
  void on(const sc::UseItem& u) {
    const auto it = shape_cost_.find(u.shape);
    const uint64_t cost = it == shape_cost_.end() ? 1 : it->second;
    if (shape_) uses_cost_ = saturatingAdd(uses_cost_, cost);
    else budget_.spend(cost, offset_);
    std::string t = "translate(" + pt(u.at) + ')';
    if (u.scaled) {
      if (u.rotation_deg != 0.0) t += " rotate(" + num(u.rotation_deg) + ')';
      t += " scale(" + num(u.sx) + ' ' + num(u.sy) + ')';
    }
    out() += "<use xlink:href=\"#shape" + std::to_string(u.shape) + "\" transform=\"" + t + '"' +
             blendAttr(u.blend) + "/>\n";
  }

  // ---- images

  // The id of the embedded image for the stretch mode in force, embedding it
  // on first use. Renderers resample images smoothly whatever image-rendering
  // asks for, so the nearest-neighbour form is embedded with every pixel
  // repeated k x k times (up to about 1024 pixels across): smoothing then
  // blurs only a sliver of each pixel's border. Both forms are drawn over the
  // image's size in pixels.
  std::string imageRef(uint32_t image_id, bool smooth) {
    sc::ImageDef& im = s_.images[image_id];
    ImageRefs& refs = image_refs_[image_id];
    uint64_t k = 1;
    if (!smooth) {
      const uint64_t longer = std::max(im.width, im.height);
      k = std::max<uint64_t>(1, 1024 / longer);
      while (k > 1 && uint64_t{im.width} * im.height * k * k > (uint64_t{1} << 22)) --k;
    }
    std::string& ref = k > 1 ? refs.nearest : refs.smooth;
    if (!ref.empty()) return ref;
    ref = "image" + std::to_string(image_id) + (k > 1 ? "n" : "");
    std::vector<uint8_t> png;
    if (k == 1) {
      png = encodePng(im.width, im.height, im.rgba);
    } else {
      const uint64_t w = im.width * k, h = im.height * k;
      budget_.spend(w * h / 16, offset_);  // the enlarged pixels, 64 bytes a value
      std::vector<uint8_t> big(static_cast<size_t>(w * h * 4));
      for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
          std::memcpy(&big[static_cast<size_t>((y * w + x) * 4)],
                      &im.rgba[static_cast<size_t>(((y / k) * im.width + x / k) * 4)], 4);
      png = encodePng(static_cast<uint32_t>(w), static_cast<uint32_t>(h), big);
    }
    defs_ += "<image id=\"" + ref + "\" width=\"" + std::to_string(im.width) + "\" height=\"" +
             std::to_string(im.height) + "\" preserveAspectRatio=\"none\"" + imageRendering(smooth) +
             " xlink:href=\"data:image/png;base64," + base64(png) + "\"/>\n";
    if (!refs.smooth.empty() && !refs.nearest.empty()) std::vector<uint8_t>().swap(im.rgba);
    return ref;
  }

  // A grey box where an image cannot be shown.
  void on(const sc::PlaceholderItem& p) {
    out() += "<rect class=\"image-placeholder\" x=\"" + num(p.ll.x) + "\" y=\"" + num(p.ll.y) + "\" width=\"" +
             num(p.size.x) + "\" height=\"" + num(p.size.y) + "\" fill=\"#808080\"/>\n";
  }

  void on(const sc::ImageItem& i) {
    const sc::ImageDef& im = s_.images[i.image];
    if (!i.part) {
      // Image pixel (u, v), v down from the top row, lands in the destination.
      out() += "<use xlink:href=\"#" + imageRef(i.image, i.smooth) + "\" transform=\"matrix(" +
               num(i.dst_size.x / im.width) + " 0 0 " + num(-i.dst_size.y / im.height) + ' ' + num(i.dst_ll.x) +
               ' ' + num(i.dst_ll.y + i.dst_size.y) + ")\"" + blendAttr(i.blend) + "/>\n";
      return;
    }
    const double sw = i.src_ur.x - i.src_ll.x, sh = i.src_ur.y - i.src_ll.y;
    // The source rectangle, y up from the bottom row, in the image's top-down pixels.
    const double top = im.height - i.src_ur.y;
    out() += "<g transform=\"matrix(1 0 0 -1 " + num(i.dst_ll.x) + ' ' + num(i.dst_ll.y + i.dst_size.y) + ")\"" +
             blendAttr(i.blend) + "><svg x=\"0\" y=\"0\" width=\"" + num(i.dst_size.x) + "\" height=\"" +
             num(i.dst_size.y) + "\" viewBox=\"" + num(i.src_ll.x) + ' ' + num(top) + ' ' + num(sw) + ' ' + num(sh) +
             "\" preserveAspectRatio=\"none\" overflow=\"hidden\"><use xlink:href=\"#" + imageRef(i.image, i.smooth) +
             "\"/></svg></g>\n";
  }

  // ---- paints

  void on(const sc::PaintDef& d) {
    const sc::PaintDefinition& p = s_.paints[d.paint];
    if (const auto* g = std::get_if<sc::Gradient>(&p)) {
      const std::string id = newId("gradient");
      auto stop = [&](const char* offset, const Rgba& c) {
        return std::string("<stop offset=\"") + offset + "\" stop-color=\"" + hex(c.r, c.g, c.b) +
               "\" stop-opacity=\"" + num(c.a) + "\"/>";
      };
      defs_ += "<linearGradient id=\"" + id + "\" gradientUnits=\"userSpaceOnUse\" x1=\"" + num(g->p0.x) +
               "\" y1=\"" + num(g->p0.y) + "\" x2=\"" + num(g->p1.x) + "\" y2=\"" + num(g->p1.y) + "\">" +
               stop("0", g->c0) + stop("1", g->c1) + "</linearGradient>\n";
      paint_ids_[d.paint] = id;
      return;
    }
    // A texture pattern: one tile of `tile` file units from `ll`, holding the
    // whole image.
    const auto& t = std::get<sc::Texture>(p);
    const sc::ImageDef& im = s_.images[t.image];
    const std::string ref = imageRef(t.image, t.smooth);
    const std::string id = newId("texture");
    defs_ += "<pattern id=\"" + id + "\" patternUnits=\"userSpaceOnUse\" x=\"" + num(t.ll.x) + "\" y=\"" +
             num(t.ll.y) + "\" width=\"" + num(t.tile.x) + "\" height=\"" + num(t.tile.y) +
             "\"><use xlink:href=\"#" + ref + "\" transform=\"matrix(" + num(t.tile.x / im.width) + " 0 0 " +
             num(-t.tile.y / im.height) + " 0 " + num(t.tile.y) + ")\"/></pattern>\n";
    paint_ids_[d.paint] = id;
  }

  kd::Budget& budget_;
  sc::Builder builder_;
  sc::Scene& s_;
  std::string defs_, body_, symbol_;
  std::optional<uint32_t> shape_;  // the shape being defined
  std::map<uint32_t, uint64_t> shape_cost_;  // of each defined shape, in values
  uint64_t uses_cost_ = 0;                   // placements in the shape being defined
  uint64_t offset_ = 0;  // of the record being drawn
  std::map<std::string, std::string> markers_;
  std::map<uint32_t, ImageRefs> image_refs_;
  std::map<uint32_t, std::string> paint_ids_;
  unsigned next_id_ = 0;
};

}  // namespace

std::string dashArray(uint16_t pattern, double unit) {
  if (pattern == 0xFFFF) return "none";
  if (pattern == 0) return "";
  std::string s;
  for (const double len : sc::dashLengths(pattern, unit)) {
    if (!s.empty()) s += ',';
    s += num(len);
  }
  return s;
}

Paint paintOf(kd::Color c) {
  const Rgba p = kd::rgbaOf(c);
  return {hex(p.r, p.g, p.b), p.a};
}

std::string renderSvg(std::span<const uint8_t> bytes, const RenderOptions& opt) {
  kd::Options dopt;
  dopt.strict = opt.strict;
  kd::Decoder dec(bytes, dopt);
  Renderer r(dec.header(), dec.budget(), opt);
  kd::Record rec;
  try {
    while (dec.next(rec)) r.record(rec, dec.state());
    return r.finish();
  } catch (const std::bad_alloc&) {
    throw kd::DecodeError(rec.offset, "memory for the picture so far, found none left (allocation failed)");
  }
}

std::string renderSvgFile(const std::string& path, const RenderOptions& opt) {
  const std::vector<uint8_t> bytes = kd::readFile(path);
  return renderSvg(bytes, opt);
}

}  // namespace kzv::svg
