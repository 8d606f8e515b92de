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
#include "kzvdefs.h"
#include "kzvstyle.hpp"
#include "svg/png.hpp"

namespace kzv::svg {

namespace kd = kzv::decode;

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
    const auto b = static_cast<uint8_t>(s[i]);
    uint32_t c = 0;
    size_t n = 0;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; n = 4; }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    if (ok && ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) ||
               (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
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

uint8_t channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

std::string hex(uint8_t r, uint8_t g, uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

using kd::Rgba;
using kd::rgbaOf;

// The colour a reader uses for a value written at an index size: the entry
// of the palette in force; an index past its end is black.
kd::Color throughPalette(kd::Color c, const kd::State& st) {
  if (c.size > KZV_COLOR_INDEX8) return c;
  if (c.value >= st.palette_length || c.value >= st.palette.size()) return {0, KZV_COLOR_RGB};
  return {st.palette[c.value], st.palette_color_size};
}

// ---------------------------------------------------------------------------
// Modal attributes, as a reader keeps them

enum class FillMode { Color, Gradient, Texture, StretchedTexture };

struct Attributes {
  kd::Color line_color{0, KZV_COLOR_RGB};
  uint16_t dashes = 0xFFFF;
  uint8_t joint = KZV_JOINT_DEFAULT, begin = KZV_NO_ARROW, end = KZV_NO_ARROW, weight = 1;
  FillMode fill_mode = FillMode::Color;
  kd::Color fill_color{0, KZV_COLOR_RGB};
  std::string fill_paint;  // url(#...) of the gradient or texture in force
  kd::Color text_color{0, KZV_COLOR_RGB};
  uint8_t typeface = KZV_FONT_DEFAULT, style = KZV_FONT_PLAIN;
  uint32_t font_size = 1;
  uint8_t alignment = KZV_TEXT_BASECENTER;
  double direction = 0.0;
  uint8_t blend = KZV_BLEND_SOURCE_OVER_DEST;
  uint8_t stretch = KZV_STRETCH_NEAREST;
};

// Mark attributes are not part of the layer defaults; they last until the
// next mark attribute record.
struct MarkAttributes {
  kd::Color color{0, KZV_COLOR_RGB};
  uint8_t type = KZV_MARK_PLUS;
  uint32_t size = 0;
};

struct ImageDef {
  uint32_t width = 0, height = 0;
  bool embedded = false;       // false: empty or too large, drawn as a placeholder
  std::vector<uint8_t> rgba;   // kept until both embeddings exist
  std::string smooth, nearest;  // ids of the embedded forms, once made
};

// ---------------------------------------------------------------------------

class Renderer {
 public:
  Renderer(const kd::Header& h, kd::Budget& budget, const RenderOptions& opt)
      : h_(h), opt_(opt), budget_(budget), geo_(h, budget) {
    x0_ = std::min(h.box_ll.x, h.box_ur.x);
    x1_ = std::max(h.box_ll.x, h.box_ur.x);
    y0_ = std::min(h.box_ll.y, h.box_ur.y);
    y1_ = std::max(h.box_ll.y, h.box_ur.y);
    if (!std::isfinite(x0_) || !std::isfinite(x1_) || !(x1_ > x0_)) { x0_ = 0; x1_ = 1; }
    if (!std::isfinite(y0_) || !std::isfinite(y1_) || !(y1_ > y0_)) { y0_ = 0; y1_ = 1; }
    side_ = std::max(x1_ - x0_, y1_ - y0_);
  }

  void record(const kd::Record& rec, const kd::State& st) {
    offset_ = rec.offset;
    geo_.add(rec);
    std::visit([&](const auto& body) { on(rec, body, st); }, rec.body);
  }

  std::string finish() {
    endShape();
    endLayer();
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "version=\"1.1\"";
    const double wmm = h_.size_mm.x, hmm = h_.size_mm.y;
    if (std::isfinite(wmm) && std::isfinite(hmm) && wmm > 0 && hmm > 0)
      s += " width=\"" + num(wmm) + "mm\" height=\"" + num(hmm) + "mm\"";
    // The box spans the physical size exactly, even where their aspect
    // ratios differ.
    s += " viewBox=\"" + num(x0_) + ' ' + num(-y1_) + ' ' + num(x1_ - x0_) + ' ' + num(y1_ - y0_) +
         "\" preserveAspectRatio=\"none\">\n";
    if (!defs_.empty()) s += "<defs>\n" + defs_ + "</defs>\n";
    const Rgba bg = rgbaOf({h_.background, KZV_COLOR_RGB});
    if (background_)
      s += "<rect class=\"background\" x=\"" + num(x0_) + "\" y=\"" + num(-y1_) + "\" width=\"" +
           num(x1_ - x0_) + "\" height=\"" + num(y1_ - y0_) + "\" fill=\"" + hex(bg.r, bg.g, bg.b) + "\"/>\n";
    s += "<g transform=\"scale(1 -1)\">\n" + body_ + "</g>\n</svg>\n";
    return s;
  }

 private:
  // ---- output targets and groups

  std::string& out() { return shape_ ? symbol_ : body_; }

  void endObject() {
    bool& open = shape_ ? shape_object_ : object_;
    if (open) out() += "</g>\n";
    open = false;
  }
  void endLayer() {
    endObject();
    if (layer_) body_ += "</g>\n";
    layer_ = false;
  }
  void endShape() {
    if (!shape_) return;
    endObject();
    symbol_ += "</symbol>\n";
    // What a viewer draws for one placement: the symbol and, expanded, every
    // shape it places.
    shape_cost_[*shape_] = saturatingAdd(symbol_.size() / 16 + 1, uses_cost_);
    uses_cost_ = 0;
    defs_ += symbol_;
    symbol_.clear();
    shape_.reset();
  }

  std::string newId(const char* prefix) { return prefix + std::to_string(next_id_++); }

  // ---- attributes of emitted elements

  double lineWidth() const { return std::max<double>(a_.weight, 1.0); }

  std::string blendAttr() const {
    switch (a_.blend) {
      case KZV_BLEND_DEST_OVER_SOURCE:
      case KZV_BLEND_DEST_HELD_SOURCE: return " opacity=\"0\"";
      case KZV_BLEND_CLEAR: return " class=\"blend-clear\"";
      case KZV_BLEND_SOURCE_OUT_DEST: return " class=\"blend-source-out\"";
      default: return "";
    }
  }

  static std::string colorAttr(const char* what, kd::Color c) {
    const Rgba p = rgbaOf(c);
    std::string s = std::string(" ") + what + "=\"" + hex(p.r, p.g, p.b) + '"';
    if (p.a < 1.0) s += std::string(" ") + what + "-opacity=\"" + num(p.a) + '"';
    return s;
  }

  std::string marker(uint8_t style, bool start) {
    const double w = lineWidth();
    const double len = std::max(5.0 * w, side_ / 100.0);
    const Rgba p = rgbaOf(a_.line_color);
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

  // Outline attributes; `open` paths also carry the line's decorations.
  std::string strokeAttrs(bool open) {
    std::string s = " fill=\"none\"";
    const double w = lineWidth();
    const std::string dash = dashArray(a_.dashes, kzv::style::dashBitLength(a_.weight, side_));
    if (dash.empty()) return s + " stroke=\"none\"" + blendAttr();
    s += colorAttr("stroke", a_.line_color);
    s += " stroke-width=\"" + num(w) + '"';
    if (dash != "none") s += " stroke-dasharray=\"" + dash + '"';
    switch (a_.joint) {
      case KZV_JOINT_MITER: s += " stroke-linejoin=\"miter\""; break;
      case KZV_JOINT_ROUND: s += " stroke-linejoin=\"round\""; break;
      case KZV_JOINT_BEVEL: s += " stroke-linejoin=\"bevel\""; break;
      default: break;
    }
    if (open && a_.begin != KZV_NO_ARROW && a_.begin <= KZV_OVAL_ARROW)
      s += " marker-start=\"url(#" + marker(a_.begin, true) + ")\"";
    if (open && a_.end != KZV_NO_ARROW && a_.end <= KZV_OVAL_ARROW)
      s += " marker-end=\"url(#" + marker(a_.end, false) + ")\"";
    return s + blendAttr();
  }

  std::string fillAttrs() const {
    std::string s;
    if (a_.fill_mode != FillMode::Color && !a_.fill_paint.empty()) s = " fill=\"" + a_.fill_paint + '"';
    else s = colorAttr("fill", a_.fill_color);
    return s + " stroke=\"none\"" + blendAttr();
  }

  std::string imageRendering() const {
    return a_.stretch == KZV_STRETCH_BILINEAR ? " image-rendering=\"optimizeQuality\""
                                              : " image-rendering=\"optimizeSpeed\" style=\"image-rendering:pixelated\"";
  }

  // ---- geometry

  static std::string polyPath(const std::vector<kd::Point>& p, bool close) {
    std::string d;
    for (size_t i = 0; i < p.size(); ++i) {
      d += i == 0 ? "M " : " L ";
      d += pt(p[i]);
    }
    if (close) d += " Z";
    return d;
  }

  // Paths carry what references multiply (edges, faces): each is charged to
  // the budget as a record, and its text at 16 bytes a value.
  void path(const std::string& d, const std::string& attrs) {
    budget_.spend(kd::kValuesPerRecord + (d.size() + attrs.size()) / 16, offset_);
    out() += "<path d=\"" + d + '"' + attrs + "/>\n";
  }

  static kd::Point onEllipse(kd::Point c, kd::Point r, double deg) {
    const double t = deg * std::numbers::pi / 180.0;
    return {c.x + r.x * std::cos(t), c.y + r.y * std::sin(t)};
  }

  // The arc from `a0` counterclockwise to `a1`, starting with a move (or a
  // line, for pie slices) to its first point.
  static std::string arcPath(const kd::Arc& a, bool pie) {
    const kd::Point r{std::fabs(a.radii.x), std::fabs(a.radii.y)};
    double sweep = std::fmod(a.end.degrees - a.start.degrees, 360.0);
    if (sweep < 0) sweep += 360.0;
    const bool full = !(sweep > 1e-9);
    const std::string rad = num(r.x) + ' ' + num(r.y) + " 0 ";
    const kd::Point p0 = onEllipse(a.center, r, a.start.degrees);
    std::string d = pie && !full ? "M " + pt(a.center) + " L " + pt(p0) : "M " + pt(p0);
    if (full) {
      const kd::Point mid = onEllipse(a.center, r, a.start.degrees + 180.0);
      d += " A " + rad + "0 1 " + pt(mid) + " A " + rad + "0 1 " + pt(p0);
      if (pie) d += " Z";
      return d;
    }
    d += " A " + rad + (sweep > 180.0 ? "1" : "0") + " 1 " + pt(onEllipse(a.center, r, a.end.degrees));
    if (pie) d += " Z";
    return d;
  }

  // ---- records

  template <class T>
  void on(const kd::Record&, const T&, const kd::State&) {}  // size records and the like

  void on(const kd::Record&, const kd::Extension& e, const kd::State&) {
    out() += "<desc class=\"extension\">" + text(e.parameter) + '=' + text(e.value) + "</desc>\n";
    if (!seen_layer_ && !shape_ && e.parameter == kd::kBackgroundParameter && e.value == kd::kNoBackground)
      background_ = false;
  }

  void on(const kd::Record&, const kd::Layer& l, const kd::State&) {
    endShape();
    endLayer();
    const MarkAttributes keep = m_;
    a_ = Attributes{};
    m_ = keep;
    body_ += "<g class=\"layer\" id=\"" + newId("layer") + '"' + (l.visible ? "" : " display=\"none\"") +
             ">\n<title>" + text(l.name) + "</title>\n";
    layer_ = true;
    seen_layer_ = true;
  }

  void on(const kd::Record&, const kd::Object& o, const kd::State&) {
    endObject();
    if (o.name.empty()) return;
    out() += "<g class=\"object\">\n<title>" + text(o.name) + "</title>\n";
    (shape_ ? shape_object_ : object_) = true;
  }

  void on(const kd::Record& rec, const kd::Path& p, const kd::State&) {
    switch (rec.kind) {
      case kd::Kind::Polyline: path(polyPath(p.points, false), strokeAttrs(true)); break;
      case kd::Kind::DrawPolygon: path(polyPath(p.points, true), strokeAttrs(false)); break;
      default: path(polyPath(p.points, true), fillAttrs()); break;
    }
  }

  void on(const kd::Record& rec, const kd::Cubic& c, const kd::State&) {
    const bool fill = rec.kind == kd::Kind::FillCubicBezier;
    const auto& p = c.points;
    if (p.empty()) return;
    std::string d = "M " + pt(p[0]);
    for (size_t k = 0; k < c.nsegs; ++k) {
      const size_t i = 3 * k + 1;
      if (i + 1 >= p.size()) break;
      const kd::Point e = i + 2 < p.size() ? p[i + 2] : p[0];  // the filled form ends at its start
      d += " C " + pt(p[i]) + ' ' + pt(p[i + 1]) + ' ' + pt(e);
    }
    if (fill) path(d + " Z", fillAttrs());
    else path(d, strokeAttrs(true));
  }

  void on(const kd::Record& rec, const kd::Arc& a, const kd::State&) {
    if (rec.kind == kd::Kind::FillArc) path(arcPath(a, true), fillAttrs());
    else path(arcPath(a, false), strokeAttrs(true));
  }

  void on(const kd::Record&, const kd::Text& t, const kd::State&) {
    static constexpr const char* kFamily[] = {"sans-serif", "serif", "monospace", "sans-serif"};
    static constexpr const char* kAnchor[] = {"start", "middle", "end"};
    // Baseline offset of each row, in font sizes: top, centre, bottom, baseline.
    static constexpr double kRow[] = {0.8, 0.3, -0.2, 0.0};
    const unsigned al = a_.alignment < 12 ? a_.alignment : unsigned{KZV_TEXT_BASECENTER};
    const double size = a_.font_size;
    std::string s = "<text xml:space=\"preserve\" transform=\"translate(" + pt(t.at) + ") scale(1 -1)";
    if (a_.direction != 0.0) s += " rotate(" + num(-a_.direction) + ')';
    s += "\" x=\"0\" y=\"" + num(kRow[al / 3] * size) + "\" font-family=\"" + kFamily[a_.typeface & 3] +
         "\" font-size=\"" + num(size) + '"';
    if (a_.style & KZV_FONT_BOLD) s += " font-weight=\"bold\"";
    if (a_.style & KZV_FONT_ITALIC) s += " font-style=\"italic\"";
    s += std::string(" text-anchor=\"") + kAnchor[al % 3] + '"' + colorAttr("fill", a_.text_color) + blendAttr();
    out() += s + '>' + text(t.text) + "</text>\n";
  }

  void on(const kd::Record&, const kd::Mark& mk, const kd::State&) {
    const double size = m_.size > 0 ? m_.size : side_ / 100.0;
    const double h = size / 2, sw = size / 8;
    const double x = mk.at.x, y = mk.at.y;
    const std::string stroke = " fill=\"none\"" + colorAttr("stroke", m_.color) + " stroke-width=\"" + num(sw) +
                               '"' + blendAttr();
    const std::string fill = colorAttr("fill", m_.color) + blendAttr();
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
    switch (m_.type) {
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

  void on(const kd::Record&, const kd::Line& l, const kd::State&) {
    path("M " + pt(l.p0) + " L " + pt(l.p1), strokeAttrs(true));
  }

  void on(const kd::Record& rec, const kd::Box& b, const kd::State&) {
    const double x = std::min(b.ll.x, b.ll.x + b.extent.x), y = std::min(b.ll.y, b.ll.y + b.extent.y);
    out() += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::fabs(b.extent.x)) +
             "\" height=\"" + num(std::fabs(b.extent.y)) + '"' +
             (rec.kind == kd::Kind::FillBox ? fillAttrs() : strokeAttrs(false)) + "/>\n";
  }

  void on(const kd::Record& rec, const kd::Circle& c, const kd::State&) {
    out() += "<circle cx=\"" + num(c.center.x) + "\" cy=\"" + num(c.center.y) + "\" r=\"" + num(c.radius) + '"' +
             (rec.kind == kd::Kind::FillCircle ? fillAttrs() : strokeAttrs(false)) + "/>\n";
  }

  void on(const kd::Record& rec, const kd::Ellipse& e, const kd::State&) {
    out() += "<ellipse cx=\"" + num(e.center.x) + "\" cy=\"" + num(e.center.y) + "\" rx=\"" +
             num(std::fabs(e.radii.x)) + "\" ry=\"" + num(std::fabs(e.radii.y)) + '"' +
             (rec.kind == kd::Kind::FillEllipse ? fillAttrs() : strokeAttrs(false)) + "/>\n";
  }

  // ---- shapes

  void on(const kd::Record&, const kd::BeginSetShape& b, const kd::State&) {
    endShape();
    shapes_[b.shape_id] = b.bbox_ur;
    shape_ = b.shape_id;
    symbol_ = "<symbol id=\"shape" + std::to_string(b.shape_id) + "\" overflow=\"visible\">\n";
  }

  void on(const kd::Record&, const kd::EndSetShape&, const kd::State&) { endShape(); }

  // A placement of a defined shape; the shape being defined cannot place itself.
  bool placeable(uint32_t id) const { return shapes_.contains(id) && shape_ != id; }

  static uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
  }

  // A placement costs what it makes a viewer draw: charged where it is drawn,
  // added to the cost of the shape being defined otherwise. Shapes that place
  // shapes that place shapes cannot make a small file a huge picture.
  void use(uint32_t id, const std::string& transform) {
    const auto it = shape_cost_.find(id);
    const uint64_t cost = it == shape_cost_.end() ? 1 : it->second;
    if (shape_) uses_cost_ = saturatingAdd(uses_cost_, cost);
    else budget_.spend(cost, offset_);
    out() += "<use xlink:href=\"#shape" + std::to_string(id) + "\" transform=\"" + transform + '"' +
             blendAttr() + "/>\n";
  }

  void on(const kd::Record&, const kd::Shape& s, const kd::State&) {
    if (!placeable(s.shape_id)) return;
    const kd::Point box = shapes_.at(s.shape_id);
    const double sx = box.x > 0 ? s.half_extent.x / box.x : 1.0;
    const double sy = box.y > 0 ? s.half_extent.y / box.y : 1.0;
    std::string t = "translate(" + pt(s.center) + ')';
    if (s.rotation.degrees != 0.0) t += " rotate(" + num(s.rotation.degrees) + ')';
    use(s.shape_id, t + " scale(" + num(sx) + ' ' + num(sy) + ')');
  }

  void on(const kd::Record&, const kd::StampShape& s, const kd::State&) {
    if (placeable(s.shape_id)) use(s.shape_id, "translate(" + pt(s.at) + ')');
  }

  void on(const kd::Record&, const kd::RepeatShape& s, const kd::State&) {
    if (placeable(s.shape_id)) use(s.shape_id, "translate(" + pt(s.at) + ')');
  }

  // ---- images

  void on(const kd::Record&, const kd::SetImage& im, const kd::State& st) {
    ImageDef def{im.width, im.height, false, {}, {}, {}};
    const uint64_t n = uint64_t{im.width} * im.height;
    if (n > 0 && n <= opt_.max_image_pixels && im.pixels.size() == n) {
      def.rgba.resize(static_cast<size_t>(n * 4));
      for (size_t i = 0; i < n; ++i) {
        const Rgba p = rgbaOf(throughPalette({im.pixels[i], im.color_size}, st));
        def.rgba[4 * i] = p.r;
        def.rgba[4 * i + 1] = p.g;
        def.rgba[4 * i + 2] = p.b;
        def.rgba[4 * i + 3] = channel(p.a);
      }
      def.embedded = true;
    }
    images_[im.image_id] = std::move(def);
  }

  // The id of the embedded image for the stretch mode in force, embedding it
  // on first use. Renderers resample images smoothly whatever image-rendering
  // asks for, so the nearest-neighbour form is embedded with every pixel
  // repeated k x k times (up to about 1024 pixels across): smoothing then
  // blurs only a sliver of each pixel's border. Both forms are drawn over the
  // image's size in pixels.
  std::string imageRef(uint32_t image_id, ImageDef& im) {
    uint64_t k = 1;
    if (a_.stretch == KZV_STRETCH_NEAREST) {
      const uint64_t longer = std::max(im.width, im.height);
      k = std::max<uint64_t>(1, 1024 / longer);
      while (k > 1 && uint64_t{im.width} * im.height * k * k > (uint64_t{1} << 22)) --k;
    }
    std::string& ref = k > 1 ? im.nearest : im.smooth;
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
             std::to_string(im.height) + "\" preserveAspectRatio=\"none\"" + imageRendering() +
             " xlink:href=\"data:image/png;base64," + base64(png) + "\"/>\n";
    if (!im.smooth.empty() && !im.nearest.empty()) std::vector<uint8_t>().swap(im.rgba);
    return ref;
  }

  // A grey box where an image cannot be shown.
  void placeholder(kd::Point ll, kd::Point ext) {
    out() += "<rect class=\"image-placeholder\" x=\"" + num(ll.x) + "\" y=\"" + num(ll.y) + "\" width=\"" +
             num(ext.x) + "\" height=\"" + num(ext.y) + "\" fill=\"#808080\"/>\n";
  }

  void on(const kd::Record&, const kd::FullImage& f, const kd::State&) {
    const auto it = images_.find(f.image_id);
    if (it == images_.end() || !(f.dst_extent.x > 0) || !(f.dst_extent.y > 0)) return;
    ImageDef& im = it->second;
    if (!im.embedded) return placeholder(f.dst_ll, f.dst_extent);
    // Image pixel (u, v), v down from the top row, lands in the destination.
    out() += "<use xlink:href=\"#" + imageRef(f.image_id, im) + "\" transform=\"matrix(" +
             num(f.dst_extent.x / im.width) + " 0 0 " + num(-f.dst_extent.y / im.height) + ' ' +
             num(f.dst_ll.x) + ' ' + num(f.dst_ll.y + f.dst_extent.y) + ")\"" + blendAttr() +
             "/>\n";
  }

  void on(const kd::Record&, const kd::Image& i, const kd::State&) {
    const auto it = images_.find(i.image_id);
    if (it == images_.end() || !(i.dst_extent.x > 0) || !(i.dst_extent.y > 0)) return;
    ImageDef& im = it->second;
    const double sw = i.src_ur.x - i.src_ll.x, sh = i.src_ur.y - i.src_ll.y;
    if (!im.embedded || !(sw > 0) || !(sh > 0)) return placeholder(i.dst_ll, i.dst_extent);
    // The source rectangle, y up from the bottom row, in the image's top-down pixels.
    const double top = im.height - i.src_ur.y;
    out() += "<g transform=\"matrix(1 0 0 -1 " + num(i.dst_ll.x) + ' ' + num(i.dst_ll.y + i.dst_extent.y) +
             ")\"" + blendAttr() + "><svg x=\"0\" y=\"0\" width=\"" + num(i.dst_extent.x) + "\" height=\"" +
             num(i.dst_extent.y) + "\" viewBox=\"" + num(i.src_ll.x) + ' ' + num(top) + ' ' + num(sw) + ' ' +
             num(sh) + "\" preserveAspectRatio=\"none\" overflow=\"hidden\"><use xlink:href=\"#" +
             imageRef(i.image_id, im) + "\"/></svg></g>\n";
  }

  // ---- edges and faces

  // Edges and faces are kept by the geometry (add, in record()).

  void drawEdge(int32_t id) {
    const std::vector<kd::Point> p = geo_.edgePoints(id);
    if (p.size() < 2) return;
    path(polyPath(p, false), strokeAttrs(true));
  }

  void on(const kd::Record&, const kd::DrawEdge& d, const kd::State&) { drawEdge(d.edge_id); }

  void on(const kd::Record&, const kd::DrawEdgeRange& d, const kd::State&) {
    for (const int32_t id : geo_.rangeEdges(d.first, d.last)) drawEdge(id);
  }

  // Each ring of the face and of its holes is one closed subpath; the
  // even-odd rule takes the holes out.
  void on(const kd::Record&, const kd::FillFace& f, const kd::State&) {
    std::string d;
    for (const kd::FaceRing& ring : geo_.faceRings(f.face_id)) {
      if (!d.empty()) d += ' ';
      d += "M " + pt(ring.points.front());
      for (size_t i = 1; i < ring.points.size(); ++i) d += " L " + pt(ring.points[i]);
      d += " Z";
    }
    if (d.empty()) return;
    path(d, " fill-rule=\"evenodd\"" + fillAttrs());
  }

  // ---- attributes

  void on(const kd::Record& rec, const kd::SolidColor& c, const kd::State& st) {
    const kd::Color col = throughPalette(c.resolved, st);
    switch (rec.kind) {
      case kd::Kind::SetLineColor: a_.line_color = col; break;
      case kd::Kind::SetMarkColor: m_.color = col; break;
      case kd::Kind::SetTextColor: a_.text_color = col; break;
      default:
        a_.fill_color = col;
        a_.fill_mode = FillMode::Color;
        break;
    }
  }

  void on(const kd::Record&, const kd::SetBlendMode& b, const kd::State&) { a_.blend = b.mode; }
  void on(const kd::Record&, const kd::SetLineDashes& d, const kd::State&) { a_.dashes = d.dashes; }
  void on(const kd::Record&, const kd::SetLineStyle& s, const kd::State&) {
    a_.joint = s.joint;
    a_.begin = s.begin;
    a_.end = s.end;
    a_.weight = s.weight;
  }
  void on(const kd::Record&, const kd::SetMarkStyle& s, const kd::State&) {
    m_.type = s.type;
    m_.size = s.size;
  }
  void on(const kd::Record&, const kd::SetImageStretchMode& s, const kd::State&) { a_.stretch = s.mode; }
  void on(const kd::Record&, const kd::SetFont& f, const kd::State&) {
    a_.typeface = f.typeface;
    a_.style = f.style;
    a_.font_size = f.size;
  }
  void on(const kd::Record&, const kd::SetTextAlignment& t, const kd::State&) {
    a_.alignment = t.alignment;
    a_.direction = t.direction.degrees;
  }

  void on(const kd::Record&, const kd::SetGradientFill& g, const kd::State& st) {
    // The two colours are written as they are, so at the index sizes they are
    // looked up in the palette in force here.
    const std::string id = newId("gradient");
    auto stop = [&](const char* offset, kd::Color c) {
      const Rgba p = rgbaOf(throughPalette(c, st));
      return std::string("<stop offset=\"") + offset + "\" stop-color=\"" + hex(p.r, p.g, p.b) +
             "\" stop-opacity=\"" + num(p.a) + "\"/>";
    };
    defs_ += "<linearGradient id=\"" + id + "\" gradientUnits=\"userSpaceOnUse\" x1=\"" + num(g.p0.x) +
             "\" y1=\"" + num(g.p0.y) + "\" x2=\"" + num(g.p1.x) + "\" y2=\"" + num(g.p1.y) + "\">" +
             stop("0", g.c0) + stop("1", g.c1) + "</linearGradient>\n";
    a_.fill_mode = FillMode::Gradient;
    a_.fill_paint = "url(#" + id + ")";
  }

  // A texture pattern: one tile of `tile` file units from `ll`, holding the
  // whole image.
  void texture(FillMode mode, kd::Point ll, kd::Point tile, uint32_t image_id) {
    a_.fill_mode = mode;
    a_.fill_paint.clear();
    const auto it = images_.find(image_id);
    if (it == images_.end() || !it->second.embedded || !(tile.x > 0) || !(tile.y > 0)) return;
    ImageDef& im = it->second;
    const std::string ref = imageRef(image_id, im);
    const std::string id = newId("texture");
    defs_ += "<pattern id=\"" + id + "\" patternUnits=\"userSpaceOnUse\" x=\"" + num(ll.x) + "\" y=\"" +
             num(ll.y) + "\" width=\"" + num(tile.x) + "\" height=\"" + num(tile.y) +
             "\"><use xlink:href=\"#" + ref + "\" transform=\"matrix(" + num(tile.x / im.width) + " 0 0 " +
             num(-tile.y / im.height) + " 0 " + num(tile.y) + ")\"/></pattern>\n";
    a_.fill_paint = "url(#" + id + ")";
  }

  void on(const kd::Record&, const kd::SetTextureFill& t, const kd::State&) {
    // One image pixel per file unit.
    const auto it = images_.find(t.image_id);
    const kd::Point tile = it == images_.end() ? kd::Point{}
                                               : kd::Point{double(it->second.width), double(it->second.height)};
    texture(FillMode::Texture, t.ll, tile, t.image_id);
  }

  void on(const kd::Record&, const kd::SetStretchedTextureFill& t, const kd::State&) {
    texture(FillMode::StretchedTexture, t.ll, t.extent, t.image_id);
  }

  kd::Header h_;
  RenderOptions opt_;
  double x0_ = 0, x1_ = 1, y0_ = 0, y1_ = 1, side_ = 1;
  std::string defs_, body_, symbol_;
  std::optional<uint32_t> shape_;  // the shape being defined
  bool layer_ = false, object_ = false, shape_object_ = false;
  bool seen_layer_ = false;  // a Layer record came
  bool background_ = true;   // the header's background colour is painted
  Attributes a_;
  MarkAttributes m_;
  std::map<uint32_t, ImageDef> images_;
  kd::Budget& budget_;
  kd::Geometry geo_;
  std::map<uint32_t, uint64_t> shape_cost_;  // of each defined shape, in values
  uint64_t uses_cost_ = 0;                   // placements in the shape being defined
  uint64_t offset_ = 0;  // of the record being drawn
  std::map<uint32_t, kd::Point> shapes_;
  std::map<std::string, std::string> markers_;
  unsigned next_id_ = 0;
};

}  // namespace

std::string dashArray(uint16_t pattern, double unit) {
  if (pattern == 0xFFFF) return "none";
  if (pattern == 0) return "";
  std::vector<int> runs = kzv::style::dashRunsOfMask(pattern);  // dash, gap, dash, gap, ...
  // An odd list would swap dashes and gaps on every other repetition.
  if (runs.size() % 2 != 0) runs.push_back(0);
  std::string s;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) s += ',';
    s += num(runs[i] * unit);
  }
  return s;
}

Paint paintOf(kd::Color c) {
  const Rgba p = rgbaOf(c);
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
