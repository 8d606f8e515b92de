// kzvscene.cpp - KZV records to a display list.
#include "scene/kzvscene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "kzvdefs.h"
#include "kzvstyle.hpp"

namespace kzv::scene {

namespace kd = kzv::decode;
namespace ka = kzv::attributes;

namespace {

uint8_t channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// The colour a reader uses for a value written at an index size: the entry
// of the palette in force; an index past its end is black.
kd::Color throughPalette(kd::Color c, const kd::State& st) {
  if (c.size > KZV_COLOR_INDEX8) return c;
  if (c.value >= st.palette_length || c.value >= st.palette.size()) return {0, KZV_COLOR_RGB};
  return {st.palette[c.value], st.palette_color_size};
}

enum class FillMode { Color, Gradient, Texture, StretchedTexture };

// The modal attributes, as a reader keeps them; a Layer record restores them.
struct Attributes {
  kd::Color line_color{0, KZV_COLOR_RGB};
  uint16_t dashes = 0xFFFF;
  uint8_t joint = KZV_JOINT_DEFAULT, begin = KZV_NO_ARROW, end = KZV_NO_ARROW, weight = 1;
  FillMode fill_mode = FillMode::Color;
  kd::Color fill_color{0, KZV_COLOR_RGB};
  int32_t fill_paint = -1;  // the gradient or texture in force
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

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

kd::Point onEllipse(kd::Point c, kd::Point r, double deg) {
  const double t = deg * std::numbers::pi / 180.0;
  return {c.x + r.x * std::cos(t), c.y + r.y * std::sin(t)};
}

}  // namespace

std::vector<double> dashLengths(uint16_t pattern, double unit) {
  if (pattern == 0xFFFF || pattern == 0) return {};
  std::vector<int> runs = kzv::style::dashRunsOfMask(pattern);  // dash, gap, dash, gap, ...
  // An odd list would swap dashes and gaps on every other repetition.
  if (runs.size() % 2 != 0) runs.push_back(0);
  std::vector<double> out;
  out.reserve(runs.size());
  for (const int r : runs) out.push_back(r * unit);
  return out;
}

struct Builder::Impl {
  Impl(const kd::Header& h, kd::Budget& budget, const Options& opt) : opt_(opt), budget_(budget), geo_(h, budget) {
    Scene& s = scene_;
    s.header = h;
    s.x0 = std::min(h.box_ll.x, h.box_ur.x);
    s.x1 = std::max(h.box_ll.x, h.box_ur.x);
    s.y0 = std::min(h.box_ll.y, h.box_ur.y);
    s.y1 = std::max(h.box_ll.y, h.box_ur.y);
    if (!std::isfinite(s.x0) || !std::isfinite(s.x1) || !(s.x1 > s.x0)) { s.x0 = 0; s.x1 = 1; }
    if (!std::isfinite(s.y0) || !std::isfinite(s.y1) || !(s.y1 > s.y0)) { s.y0 = 0; s.y1 = 1; }
    s.side = std::max(s.x1 - s.x0, s.y1 - s.y0);
    s.background_color = kd::rgbaOf({h.background, KZV_COLOR_RGB});
  }

  void record(const kd::Record& rec, const kd::State& st) {
    offset_ = rec.offset;
    ++scene_.records;
    geo_.add(rec);
    std::visit([&](const auto& body) { on(rec, body, st); }, rec.body);
    // What an Object or Layer record is followed by (its values, its schema).
    after_object_ = rec.kind == kd::Kind::Object ? pending_object_ : -1;
    after_layer_ = rec.kind == kd::Kind::Layer;
    pending_object_ = -1;
    scene_.world = geo_.world();
  }

  void finish() {
    endShape();
    endLayer();
  }

  // ---- structure

  void emit(Item&& item) { scene_.items.push_back(std::move(item)); }

  // Drawing items are charged, when asked, by their points.
  void draw(Item&& item, uint64_t points) {
    if (opt_.charge_items) {
      const uint64_t cost = kd::kValuesPerRecord + points;
      if (shape_) shape_items_ = saturatingAdd(shape_items_, cost);
      else budget_.spend(cost, offset_);
    }
    emit(std::move(item));
  }

  void endObject() {
    bool& open = shape_ ? shape_object_ : object_;
    if (open) emit(ObjectEnd{});
    open = false;
  }
  void endLayer() {
    endObject();
    if (layer_) emit(LayerEnd{});
    layer_ = false;
  }
  void endShape() {
    if (!shape_) return;
    endObject();
    emit(ShapeEnd{*shape_});
    // What a viewer draws for one placement: the shape's items and,
    // expanded, every shape it places.
    shape_cost_[*shape_] = saturatingAdd(shape_items_ + 1, uses_cost_);
    uses_cost_ = 0;
    shape_items_ = 0;
    shape_.reset();
  }

  // ---- style

  Blend blend() const {
    switch (a_.blend) {
      case KZV_BLEND_DEST_OVER_SOURCE:
      case KZV_BLEND_DEST_HELD_SOURCE: return Blend::Hidden;
      case KZV_BLEND_CLEAR: return Blend::Clear;
      case KZV_BLEND_SOURCE_OUT_DEST: return Blend::SourceOut;
      default: return Blend::Normal;
    }
  }

  // Outlines; `open` paths also carry the line's decorations.
  Style strokeStyle(bool open) const {
    Style s;
    s.stroked = true;
    s.blend = blend();
    if (a_.dashes == 0) {
      s.stroke.none = true;
      return s;
    }
    s.stroke.color = kd::rgbaOf(a_.line_color);
    s.stroke.width = std::max<double>(a_.weight, 1.0);
    s.stroke.dash = dashLengths(a_.dashes, kzv::style::dashBitLength(a_.weight, scene_.side));
    s.stroke.joint = a_.joint;
    if (open && a_.begin != KZV_NO_ARROW && a_.begin <= KZV_OVAL_ARROW) s.stroke.arrow_begin = a_.begin;
    if (open && a_.end != KZV_NO_ARROW && a_.end <= KZV_OVAL_ARROW) s.stroke.arrow_end = a_.end;
    s.stroke.arrow_length = std::max(5.0 * s.stroke.width, scene_.side / 100.0);
    return s;
  }

  Style fillStyle(bool evenodd = false) const {
    Style s;
    s.blend = blend();
    s.fill.color = kd::rgbaOf(a_.fill_color);
    if (a_.fill_mode != FillMode::Color) s.fill.paint = a_.fill_paint;
    s.fill.evenodd = evenodd;
    return s;
  }

  void path(Path&& p, Style&& style, bool open) {
    const uint64_t n = p.points.size();
    draw(PathItem{std::move(p), std::move(style), open}, n);
  }

  static Path polyPath(const std::vector<kd::Point>& pts, bool close) {
    Path p;
    p.ops.reserve(pts.size() + 1);
    p.points.reserve(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
      if (i == 0) p.moveTo(pts[i]);
      else p.lineTo(pts[i]);
    }
    if (close) p.close();
    return p;
  }

  // ---- records

  template <class T>
  void on(const kd::Record&, const T&, const kd::State&) {}  // size records and the like

  void on(const kd::Record&, const kd::Extension& e, const kd::State&) {
    const bool main_header = !seen_layer_ && !shape_;
    if (main_header && e.parameter == kd::kBackgroundParameter && e.value == kd::kNoBackground)
      scene_.background = false;
    if (main_header && e.parameter == kd::kCrsParameter && !scene_.crs) scene_.crs = e.value;
    if (opt_.attributes && after_layer_ && !scene_.layers.empty() && e.parameter == ka::kSchemaParameter) {
      LayerInfo& l = scene_.layers.back();
      try {
        l.fields = ka::decodeSchema(e.value);
        budget_.spend(l.fields.size(), offset_);
        has_schema_ = true;
      } catch (const ka::Error&) {
        l.fields.clear();  // not a schema: the layer's values are not read
      }
    }
    if (opt_.attributes && after_object_ >= 0 && has_schema_ && e.parameter == ka::kValuesParameter) {
      ObjectInfo& o = scene_.objects[static_cast<size_t>(after_object_)];
      try {
        o.values = ka::decodeValues(scene_.layers.back().fields, e.value);
        budget_.spend(o.values.size(), offset_);
      } catch (const ka::Error&) {
        o.values.clear();  // not valid: the fields are left null
      }
    }
    emit(Note{e.parameter, e.value});
  }

  void on(const kd::Record&, const kd::Layer& l, const kd::State&) {
    endShape();
    endLayer();
    const MarkAttributes keep = m_;
    a_ = Attributes{};
    m_ = keep;
    scene_.layers.push_back(LayerInfo{l.name, l.visible, {}});
    has_schema_ = false;
    emit(LayerBegin{static_cast<uint32_t>(scene_.layers.size() - 1)});
    layer_ = true;
    seen_layer_ = true;
  }

  void on(const kd::Record&, const kd::Object& o, const kd::State&) {
    endObject();
    if (o.name.empty()) return;
    const int32_t layer = shape_ || scene_.layers.empty() ? -1 : static_cast<int32_t>(scene_.layers.size() - 1);
    scene_.objects.push_back(ObjectInfo{o.name, layer, {}});
    const auto index = static_cast<uint32_t>(scene_.objects.size() - 1);
    if (layer >= 0) pending_object_ = static_cast<int32_t>(index);
    emit(ObjectBegin{index});
    (shape_ ? shape_object_ : object_) = true;
  }

  void on(const kd::Record& rec, const kd::Path& p, const kd::State&) {
    switch (rec.kind) {
      case kd::Kind::Polyline: path(polyPath(p.points, false), strokeStyle(true), true); break;
      case kd::Kind::DrawPolygon: path(polyPath(p.points, true), strokeStyle(false), false); break;
      default: path(polyPath(p.points, true), fillStyle(), false); break;
    }
  }

  void on(const kd::Record& rec, const kd::Cubic& c, const kd::State&) {
    const bool fill = rec.kind == kd::Kind::FillCubicBezier;
    const auto& p = c.points;
    if (p.empty()) return;
    Path d;
    d.moveTo(p[0]);
    for (size_t k = 0; k < c.nsegs; ++k) {
      const size_t i = 3 * k + 1;
      if (i + 1 >= p.size()) break;
      const kd::Point e = i + 2 < p.size() ? p[i + 2] : p[0];  // the filled form ends at its start
      d.cubicTo(p[i], p[i + 1], e);
    }
    if (fill) {
      d.close();
      path(std::move(d), fillStyle(), false);
    } else {
      path(std::move(d), strokeStyle(true), true);
    }
  }

  void on(const kd::Record& rec, const kd::Arc& a, const kd::State&) {
    const bool pie = rec.kind == kd::Kind::FillArc;
    ArcItem it;
    it.center = a.center;
    it.radii = {std::fabs(a.radii.x), std::fabs(a.radii.y)};
    double sweep = std::fmod(a.end.degrees - a.start.degrees, 360.0);
    if (sweep < 0) sweep += 360.0;
    it.full = !(sweep > 1e-9);
    it.sweep_deg = it.full ? 360.0 : sweep;
    it.start_deg = a.start.degrees;
    it.pie = pie;
    it.p0 = onEllipse(a.center, it.radii, a.start.degrees);
    it.p1 = it.full ? it.p0 : onEllipse(a.center, it.radii, a.end.degrees);
    it.mid = onEllipse(a.center, it.radii, a.start.degrees + 180.0);
    it.style = pie ? fillStyle() : strokeStyle(true);
    draw(std::move(it), 4);
  }

  void on(const kd::Record&, const kd::Text& t, const kd::State&) {
    // Baseline offset of each row, in font sizes: top, centre, bottom, baseline.
    static constexpr double kRow[] = {0.8, 0.3, -0.2, 0.0};
    static constexpr uint8_t kFamily[] = {0, 1, 2, 0};
    const unsigned al = a_.alignment < 12 ? a_.alignment : unsigned{KZV_TEXT_BASECENTER};
    TextItem it;
    it.at = t.at;
    it.text = t.text;
    it.family = kFamily[a_.typeface & 3];
    it.size = a_.font_size;
    it.bold = (a_.style & KZV_FONT_BOLD) != 0;
    it.italic = (a_.style & KZV_FONT_ITALIC) != 0;
    it.anchor = static_cast<uint8_t>(al % 3);
    it.dy = kRow[al / 3] * it.size;
    it.angle_deg = a_.direction;
    it.color = kd::rgbaOf(a_.text_color);
    it.blend = blend();
    const uint64_t n = 1 + t.text.size() / 16;
    draw(std::move(it), n);
  }

  void on(const kd::Record&, const kd::Mark& mk, const kd::State&) {
    MarkItem it;
    it.type = m_.type;
    it.at = mk.at;
    it.size = m_.size > 0 ? m_.size : scene_.side / 100.0;
    it.half = it.size / 2;
    it.stroke_width = it.size / 8;
    it.color = kd::rgbaOf(m_.color);
    it.blend = blend();
    draw(std::move(it), 8);
  }

  void on(const kd::Record&, const kd::Line& l, const kd::State&) {
    Path p;
    p.moveTo(l.p0);
    p.lineTo(l.p1);
    path(std::move(p), strokeStyle(true), true);
  }

  void on(const kd::Record& rec, const kd::Box& b, const kd::State&) {
    RectItem it;
    it.ll = {std::min(b.ll.x, b.ll.x + b.extent.x), std::min(b.ll.y, b.ll.y + b.extent.y)};
    it.size = {std::fabs(b.extent.x), std::fabs(b.extent.y)};
    it.style = rec.kind == kd::Kind::FillBox ? fillStyle() : strokeStyle(false);
    draw(std::move(it), 2);
  }

  void on(const kd::Record& rec, const kd::Circle& c, const kd::State&) {
    CircleItem it{c.center, static_cast<double>(c.radius),
                  rec.kind == kd::Kind::FillCircle ? fillStyle() : strokeStyle(false)};
    draw(std::move(it), 2);
  }

  void on(const kd::Record& rec, const kd::Ellipse& e, const kd::State&) {
    EllipseItem it{e.center, {std::fabs(e.radii.x), std::fabs(e.radii.y)},
                   rec.kind == kd::Kind::FillEllipse ? fillStyle() : strokeStyle(false)};
    draw(std::move(it), 2);
  }

  // ---- shapes

  void on(const kd::Record&, const kd::BeginSetShape& b, const kd::State&) {
    endShape();
    scene_.shapes[b.shape_id] = b.bbox_ur;
    shape_ = b.shape_id;
    emit(ShapeBegin{b.shape_id, b.bbox_ur});
  }

  void on(const kd::Record&, const kd::EndSetShape&, const kd::State&) { endShape(); }

  // A placement of a defined shape; the shape being defined cannot place itself.
  bool placeable(uint32_t id) const { return scene_.shapes.contains(id) && shape_ != id; }

  void use(UseItem&& u) {
    if (opt_.charge_items) {
      // A placement costs what it makes a viewer draw: charged where it is
      // drawn, added to the cost of the shape being defined otherwise.
      const auto it = shape_cost_.find(u.shape);
      const uint64_t cost = it == shape_cost_.end() ? 1 : it->second;
      if (shape_) uses_cost_ = saturatingAdd(uses_cost_, cost);
      else budget_.spend(cost, offset_);
    }
    u.blend = blend();
    emit(std::move(u));
  }

  void on(const kd::Record&, const kd::Shape& s, const kd::State&) {
    if (!placeable(s.shape_id)) return;
    const kd::Point box = scene_.shapes.at(s.shape_id);
    UseItem u;
    u.shape = s.shape_id;
    u.at = s.center;
    u.scaled = true;
    u.rotation_deg = s.rotation.degrees;
    u.sx = box.x > 0 ? s.half_extent.x / box.x : 1.0;
    u.sy = box.y > 0 ? s.half_extent.y / box.y : 1.0;
    use(std::move(u));
  }

  void on(const kd::Record&, const kd::StampShape& s, const kd::State&) {
    if (!placeable(s.shape_id)) return;
    UseItem u;
    u.shape = s.shape_id;
    u.at = s.at;
    use(std::move(u));
  }

  void on(const kd::Record&, const kd::RepeatShape& s, const kd::State&) {
    if (!placeable(s.shape_id)) return;
    UseItem u;
    u.shape = s.shape_id;
    u.at = s.at;
    use(std::move(u));
  }

  // ---- images

  void on(const kd::Record&, const kd::SetImage& im, const kd::State& st) {
    ImageDef def{im.width, im.height, false, {}};
    const uint64_t n = uint64_t{im.width} * im.height;
    if (n > 0 && n <= opt_.max_image_pixels && im.pixels.size() == n) {
      def.rgba.resize(static_cast<size_t>(n * 4));
      for (size_t i = 0; i < n; ++i) {
        const Rgba p = kd::rgbaOf(throughPalette({im.pixels[i], im.color_size}, st));
        def.rgba[4 * i] = p.r;
        def.rgba[4 * i + 1] = p.g;
        def.rgba[4 * i + 2] = p.b;
        def.rgba[4 * i + 3] = channel(p.a);
      }
      def.shown = true;
    }
    // Images are numbered in order; the decoder counts them.
    if (im.image_id >= scene_.images.size()) scene_.images.resize(size_t{im.image_id} + 1);
    scene_.images[im.image_id] = std::move(def);
    defined_images_.insert_or_assign(im.image_id, true);
  }

  const ImageDef* image(uint32_t id) const {
    return defined_images_.contains(id) ? &scene_.images[id] : nullptr;
  }

  void placeholder(kd::Point ll, kd::Point size) { draw(PlaceholderItem{ll, size}, 2); }

  void on(const kd::Record&, const kd::FullImage& f, const kd::State&) {
    const ImageDef* im = image(f.image_id);
    if (!im || !(f.dst_extent.x > 0) || !(f.dst_extent.y > 0)) return;
    if (!im->shown) return placeholder(f.dst_ll, f.dst_extent);
    ImageItem it;
    it.image = f.image_id;
    it.dst_ll = f.dst_ll;
    it.dst_size = f.dst_extent;
    it.smooth = a_.stretch == KZV_STRETCH_BILINEAR;
    it.blend = blend();
    draw(std::move(it), 4);
  }

  void on(const kd::Record&, const kd::Image& i, const kd::State&) {
    const ImageDef* im = image(i.image_id);
    if (!im || !(i.dst_extent.x > 0) || !(i.dst_extent.y > 0)) return;
    const double sw = i.src_ur.x - i.src_ll.x, sh = i.src_ur.y - i.src_ll.y;
    if (!im->shown || !(sw > 0) || !(sh > 0)) return placeholder(i.dst_ll, i.dst_extent);
    ImageItem it;
    it.image = i.image_id;
    it.part = true;
    it.src_ll = i.src_ll;
    it.src_ur = i.src_ur;
    it.dst_ll = i.dst_ll;
    it.dst_size = i.dst_extent;
    it.smooth = a_.stretch == KZV_STRETCH_BILINEAR;
    it.blend = blend();
    draw(std::move(it), 6);
  }

  // ---- edges and faces

  void drawEdge(int32_t id) {
    const std::vector<kd::Point> p = geo_.edgePoints(id);
    if (p.size() < 2) return;
    path(polyPath(p, false), strokeStyle(true), true);
  }

  void on(const kd::Record&, const kd::DrawEdge& d, const kd::State&) { drawEdge(d.edge_id); }

  void on(const kd::Record&, const kd::DrawEdgeRange& d, const kd::State&) {
    for (const int32_t id : geo_.rangeEdges(d.first, d.last)) drawEdge(id);
  }

  // Each ring of the face and of its holes is one closed subpath; the
  // even-odd rule takes the holes out.
  void on(const kd::Record&, const kd::FillFace& f, const kd::State&) {
    Path d;
    for (const kd::FaceRing& ring : geo_.faceRings(f.face_id)) {
      if (ring.points.empty()) continue;
      d.moveTo(ring.points.front());
      for (size_t i = 1; i < ring.points.size(); ++i) d.lineTo(ring.points[i]);
      d.close();
    }
    if (d.ops.empty()) return;
    path(std::move(d), fillStyle(true), false);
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

  void definePaint(PaintDefinition&& p) {
    scene_.paints.push_back(std::move(p));
    a_.fill_paint = static_cast<int32_t>(scene_.paints.size() - 1);
    emit(PaintDef{static_cast<uint32_t>(scene_.paints.size() - 1)});
  }

  void on(const kd::Record&, const kd::SetGradientFill& g, const kd::State& st) {
    // The two colours are written as they are, so at the index sizes they are
    // looked up in the palette in force here.
    a_.fill_mode = FillMode::Gradient;
    definePaint(Gradient{g.p0, g.p1, kd::rgbaOf(throughPalette(g.c0, st)), kd::rgbaOf(throughPalette(g.c1, st))});
  }

  // A texture: one tile of `tile` file units from `ll`, holding the whole
  // image. One that cannot be shown leaves the fill colour in force.
  void texture(FillMode mode, kd::Point ll, kd::Point tile, uint32_t image_id) {
    a_.fill_mode = mode;
    a_.fill_paint = -1;
    const ImageDef* im = image(image_id);
    if (!im || !im->shown || !(tile.x > 0) || !(tile.y > 0)) return;
    definePaint(Texture{image_id, ll, tile, a_.stretch == KZV_STRETCH_BILINEAR});
  }

  void on(const kd::Record&, const kd::SetTextureFill& t, const kd::State&) {
    // One image pixel per file unit.
    const ImageDef* im = image(t.image_id);
    const kd::Point tile = im ? kd::Point{double(im->width), double(im->height)} : kd::Point{};
    texture(FillMode::Texture, t.ll, tile, t.image_id);
  }

  void on(const kd::Record&, const kd::SetStretchedTextureFill& t, const kd::State&) {
    texture(FillMode::StretchedTexture, t.ll, t.extent, t.image_id);
  }

  Options opt_;
  kd::Budget& budget_;
  kd::Geometry geo_;
  Scene scene_;
  uint64_t offset_ = 0;
  Attributes a_;
  MarkAttributes m_;
  std::optional<uint32_t> shape_;  // the shape being defined
  bool layer_ = false, object_ = false, shape_object_ = false;
  bool seen_layer_ = false;
  bool after_layer_ = false;   // the last record was a Layer record
  bool has_schema_ = false;    // the current layer has fields
  int32_t pending_object_ = -1, after_object_ = -1;
  std::map<uint32_t, bool> defined_images_;
  std::map<uint32_t, uint64_t> shape_cost_;  // of each defined shape
  uint64_t uses_cost_ = 0, shape_items_ = 0;  // of the shape being defined
};

Builder::Builder(const kd::Header& h, kd::Budget& budget, const Options& opt)
    : impl_(std::make_unique<Impl>(h, budget, opt)) {}
Builder::~Builder() = default;

void Builder::record(const kd::Record& rec, const kd::State& st) { impl_->record(rec, st); }
void Builder::finish() { impl_->finish(); }
Scene& Builder::scene() noexcept { return impl_->scene_; }

std::vector<Item> Builder::drain() {
  std::vector<Item> out;
  out.swap(impl_->scene_.items);
  return out;
}

Scene buildScene(std::span<const uint8_t> bytes, const Options& opt, const kd::Options& dopt) {
  kd::Decoder dec(bytes, dopt);
  Builder b(dec.header(), dec.budget(), opt);
  kd::Record rec;
  try {
    while (dec.next(rec)) b.record(rec, dec.state());
    b.finish();
  } catch (const std::bad_alloc&) {
    throw kd::DecodeError(rec.offset, "memory for the picture so far, found none left (allocation failed)");
  }
  return std::move(b.scene());
}

}  // namespace kzv::scene
