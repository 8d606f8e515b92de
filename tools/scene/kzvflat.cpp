// kzvflat.cpp - the flat scene of the browser viewer.
#include "scene/kzvflat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <tuple>
#include <new>
#include <numbers>
#include <variant>

#include "kzvdefs.h"

namespace kzv::scene::flat {

namespace sc = kzv::scene;
namespace ka = kzv::attributes;

namespace {

// ---------------------------------------------------------------------------
// Text

// `s` with invalid UTF-8 (and overlong forms and surrogates) replaced by
// U+FFFD, so that every consumer reads the same characters.
std::string validUtf8(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto [c, n, ok] = kzv::scene::utf8At(s, i);
    if (!ok || c > 0x10FFFF) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string fmt(const char* f, double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

constexpr std::string_view kBlendNames[] = {"normal", "hidden", "clear", "source-out"};

const char* blendName(sc::Blend b) {
  switch (b) {
    case sc::Blend::Hidden: return "hidden";
    case sc::Blend::Clear: return "clear";
    case sc::Blend::SourceOut: return "source-out";
    default: return "normal";
  }
}

// ---------------------------------------------------------------------------
// Attribute values

Value number(double v) {
  Value out;
  if (std::isfinite(v)) {
    out.kind = Value::Number;
    out.number = v;
  } else {
    out.text = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
  }
  return out;
}

Value integer(int64_t v) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (v >= -kExact && v <= kExact) return number(static_cast<double>(v));
  Value out;
  out.text = std::to_string(v);
  return out;
}

Value text(std::string_view s) {
  Value out;
  out.text = validUtf8(s);
  return out;
}

// The last two decimal digits of |v|.
std::string two(int32_t v) {
  const int d = v % 100 < 0 ? -(v % 100) : v % 100;
  return {static_cast<char>('0' + d / 10), static_cast<char>('0' + d % 10)};
}

std::string isoDateTime(const ka::DateTime& d, ka::FieldType type) {
  std::string date, time;
  {
    // The year at least four digits wide, as ISO 8601 writes it.
    const int64_t y = d.year;
    std::string year = std::to_string(y < 0 ? -y : y);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    date = (y < 0 ? "-" : "") + year + '-' + two(d.month) + '-' + two(d.day);
  }
  {
    const double sec = std::isfinite(d.second) && d.second >= 0 && d.second < 62 ? d.second : 0.0;
    const auto whole = static_cast<int>(sec);
    const auto ms = static_cast<int>(std::lround((sec - whole) * 1000.0));
    time = two(d.hour) + ':' + two(d.minute) + ':' + two(whole);
    if (ms > 0 && ms < 1000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, ".%03d", ms);
      time += buf;
    }
  }
  std::string tz;
  if (d.tz == 100) {
    tz = "Z";
  } else if (d.tz > 1) {
    const int q = d.tz - 100;
    const int a = q < 0 ? -q : q;
    tz = std::string(q < 0 ? "-" : "+") + two(a / 4) + ':' + two((a % 4) * 15);
  }
  if (type == ka::FieldType::Date) return date;
  if (type == ka::FieldType::Time) return time;
  return date + 'T' + time + tz;
}

std::optional<Value> valueOf(const ka::Value& v, ka::FieldType type) {
  return std::visit(
      [&](const auto& x) -> std::optional<Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ka::Null>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text(x);
        } else if constexpr (std::is_same_v<T, ka::DateTime>) {
          return text(isoDateTime(x, type));
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          static constexpr char kHex[] = "0123456789abcdef";
          Value out;
          for (const uint8_t b : x) {
            out.text += kHex[b >> 4];
            out.text += kHex[b & 15];
          }
          return out;
        } else {
          Value out;
          out.kind = Value::Array;
          for (const auto& e : x) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, int64_t>) out.list.push_back(integer(e));
            else if constexpr (std::is_same_v<E, double>) out.list.push_back(number(e));
            else out.list.push_back(text(e));
          }
          return out;
        }
      },
      v);
}

// ---------------------------------------------------------------------------
// Flattening

struct BBox {
  bool any = false;
  double v[4] = {0, 0, 0, 0};
  void add(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    if (!any) {
      v[0] = v[2] = x;
      v[1] = v[3] = y;
      any = true;
      return;
    }
    v[0] = std::min(v[0], x);
    v[1] = std::min(v[1], y);
    v[2] = std::max(v[2], x);
    v[3] = std::max(v[3], y);
  }
  void add(const BBox& b) {
    if (!b.any) return;
    add(b.v[0], b.v[1]);
    add(b.v[2], b.v[3]);
  }
};

class Flattener {
 public:
  explicit Flattener(sc::Scene& s) : s_(s) {}
  Flattener(const Flattener&) = delete;
  Flattener& operator=(const Flattener&) = delete;

  // The items built so far, in order; the builder may go on after them.
  void feed(std::vector<sc::Item>& items) {
    for (auto& item : items) step(item);
  }

  // The flat scene, once every item was fed: the header, layers, objects
  // (with their boxes), images and paints of the scene.
  Scene finish() {
    Scene& out = out_;
    out.box[0] = s_.x0;
    out.box[1] = s_.y0;
    out.box[2] = s_.x1;
    out.box[3] = s_.y1;
    const auto& h = s_.header;
    if (std::isfinite(h.size_mm.x) && std::isfinite(h.size_mm.y) && h.size_mm.x > 0 && h.size_mm.y > 0)
      out.size_mm = std::make_pair(h.size_mm.x, h.size_mm.y);
    if (s_.background) out.background = s_.background_color;
    if (s_.world.georeferenced()) out.world = s_.world.window();
    if (s_.crs) out.crs = validUtf8(*s_.crs);
    for (const auto& l : s_.layers) out.layers.push_back(Layer{validUtf8(l.name), l.visible});
    bboxes_.resize(s_.objects.size());
    for (size_t k = 0; k < s_.objects.size(); ++k) {
      const auto& o = s_.objects[k];
      Object fo;
      fo.name = validUtf8(o.name);
      fo.layer = o.layer;
      if (o.layer >= 0 && !o.values.empty()) {
        const auto& fields = s_.layers[static_cast<size_t>(o.layer)].fields;
        fo.has_attributes = true;
        for (size_t i = 0; i < o.values.size() && i < fields.size(); ++i)
          if (auto v = valueOf(o.values[i], fields[i].type)) fo.attributes.emplace_back(validUtf8(fields[i].name), *v);
      }
      if (bboxes_[k].any) {
        fo.has_bbox = true;
        std::memcpy(fo.bbox, bboxes_[k].v, sizeof bboxes_[k].v);
      }
      out.objects.push_back(std::move(fo));
    }
    for (auto& im : s_.images) out.images.push_back(Image{im.width, im.height, im.shown, std::move(im.rgba)});
    for (const auto& p : s_.paints) out.paints.push_back(paintOf(p));
    out.records = s_.records;
    auto count = [&](const List& l) {
      out.items += l.items.size() / kItemStride;
      out.points += l.coords.size() / 2;
    };
    count(out.list);
    for (const auto& sh : out.shapes)
      if (sh) count(sh->list);
    return std::move(out);
  }

 private:
  struct Context {
    List* list = nullptr;
    int32_t layer = -1, object = -1;
  };

  void step(sc::Item& item) {
    ctx_ = Context{list_, shape_box_ ? -1 : layer_, shape_box_ ? shape_object_ : main_object_};
    if (auto* lb = std::get_if<sc::LayerBegin>(&item)) {
      layer_ = static_cast<int32_t>(lb->layer);
      return;
    }
    if (std::holds_alternative<sc::LayerEnd>(item)) {
      layer_ = -1;
      return;
    }
    if (auto* ob = std::get_if<sc::ObjectBegin>(&item)) {
      (shape_box_ ? shape_object_ : main_object_) = static_cast<int32_t>(ob->object);
      return;
    }
    if (std::holds_alternative<sc::ObjectEnd>(item)) {
      (shape_box_ ? shape_object_ : main_object_) = -1;
      return;
    }
    if (auto* sb = std::get_if<sc::ShapeBegin>(&item)) {
      if (sb->shape >= out_.shapes.size()) out_.shapes.resize(size_t{sb->shape} + 1);
      Shape sh;
      sh.id = static_cast<int32_t>(sb->shape);
      sh.half[0] = sb->half_size.x;
      sh.half[1] = sb->half_size.y;
      out_.shapes[sb->shape] = std::move(sh);
      list_ = &out_.shapes[sb->shape]->list;
      shape_bbox_ = BBox{};
      shape_box_ = &shape_bbox_;
      shape_object_ = -1;
      return;
    }
    if (auto* se = std::get_if<sc::ShapeEnd>(&item)) {
      shape_bboxes_[se->shape] = shape_bbox_;
      shape_box_ = nullptr;
      list_ = &out_.list;
      return;
    }
    BBox b;
    std::visit([&](auto& it) { on(it, b); }, item);
    if (shape_box_) shape_box_->add(b);
    if (ctx_.object >= 0) {
      const auto k = static_cast<size_t>(ctx_.object);
      if (k >= bboxes_.size()) bboxes_.resize(k + 1);
      bboxes_[k].add(b);
    }
  }

  static Paint paintOf(const sc::PaintDefinition& p) {
    Paint out;
    if (const auto* g = std::get_if<sc::Gradient>(&p)) {
      out.type = "linear";
      out.x0 = g->p0.x;
      out.y0 = g->p0.y;
      out.x1 = g->p1.x;
      out.y1 = g->p1.y;
      out.color0 = cssColor(g->c0);
      out.color1 = cssColor(g->c1);
      return out;
    }
    const auto& t = std::get<sc::Texture>(p);
    out.type = "texture";
    out.image = static_cast<int32_t>(t.image);
    out.x = t.ll.x;
    out.y = t.ll.y;
    out.w = t.tile.x;
    out.h = t.tile.y;
    out.smooth = t.smooth;
    return out;
  }

  // A style's index in the table, added when new: found by its fields,
  // compared exactly (the table is small; items are many).
  int32_t style(Style&& st) {
    auto key = std::make_tuple(st.stroke, st.fill, st.width, st.join, st.arrow_start, st.arrow_end, st.arrow_length,
                               st.paint, st.blend, st.dash);
    const auto [it, added] = style_index_.try_emplace(std::move(key), static_cast<int32_t>(out_.styles.size()));
    if (added) out_.styles.push_back(std::move(st));
    return it->second;
  }

  static bool same(const Rgba& a, const Rgba& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
  static bool same(const sc::Style& a, const sc::Style& b) {
    return a.stroked == b.stroked && a.blend == b.blend && a.stroke.none == b.stroke.none &&
           same(a.stroke.color, b.stroke.color) && a.stroke.width == b.stroke.width && a.stroke.dash == b.stroke.dash &&
           a.stroke.joint == b.stroke.joint && a.stroke.arrow_begin == b.stroke.arrow_begin &&
           a.stroke.arrow_end == b.stroke.arrow_end && a.stroke.arrow_length == b.stroke.arrow_length &&
           same(a.fill.color, b.fill.color) && a.fill.paint == b.fill.paint && a.fill.evenodd == b.fill.evenodd;
  }

  // Items in a row mostly share their style: the last one is remembered.
  int32_t style(const sc::Style& s) {
    if (last_style_ >= 0 && same(s, last_in_)) return last_style_;
    last_in_ = s;
    last_style_ = styleOf(s);
    return last_style_;
  }

  int32_t styleOf(const sc::Style& s) {
    Style st;
    st.blend = blendName(s.blend);
    if (s.stroked) {
      if (!s.stroke.none) st.stroke = cssColor(s.stroke.color);
      st.width = s.stroke.width;
      st.dash = s.stroke.dash;
      st.join = s.stroke.joint == KZV_JOINT_ROUND ? "round" : s.stroke.joint == KZV_JOINT_BEVEL ? "bevel" : "miter";
      st.arrow_start = s.stroke.arrow_begin;
      st.arrow_end = s.stroke.arrow_end;
      if (st.arrow_start || st.arrow_end) st.arrow_length = s.stroke.arrow_length;
    } else {
      st.fill = cssColor(s.fill.color);
      st.paint = s.fill.paint;
    }
    return style(std::move(st));
  }

  int32_t markStyle(const sc::MarkItem& m, bool stroked) {
    Style st;
    st.blend = blendName(m.blend);
    if (stroked) {
      st.stroke = cssColor(m.color);
      st.width = m.stroke_width;
    } else {
      st.fill = cssColor(m.color);
    }
    return style(std::move(st));
  }

  void item(int32_t kind, int32_t style, int32_t a, int32_t b, int32_t c, int32_t flags) {
    List& l = *ctx_.list;
    const int32_t row[kItemStride] = {kind, style, ctx_.layer, ctx_.object, a, b, c, flags};
    l.items.insert(l.items.end(), row, row + kItemStride);
  }

  // A path item over the ops and coordinates appended since (op0, c0).
  void pathItem(int32_t style, bool stroked, bool evenodd, size_t op0, size_t c0, BBox& b) {
    List& l = *ctx_.list;
    if (l.ops.size() == op0) return;
    item(kPath, style, static_cast<int32_t>(op0), static_cast<int32_t>(l.ops.size() - op0), static_cast<int32_t>(c0),
         (stroked ? kStroke : kFill) | (evenodd ? kEvenOdd : 0));
    // Points of ops other than ELLIPSE and RECT, and the boxes of those two.
    size_t k = c0;
    for (size_t i = op0; i < l.ops.size(); ++i) {
      switch (l.ops[i]) {
        case kMove:
        case kLine: b.add(l.coords[k], l.coords[k + 1]); k += 2; break;
        case kCubic:
          for (int j = 0; j < 3; ++j) b.add(l.coords[k + 2 * j], l.coords[k + 2 * j + 1]);
          k += 6;
          break;
        case kEllipse:
          b.add(l.coords[k] - l.coords[k + 2], l.coords[k + 1] - l.coords[k + 3]);
          b.add(l.coords[k] + l.coords[k + 2], l.coords[k + 1] + l.coords[k + 3]);
          k += 6;
          break;
        case kRect:
          b.add(l.coords[k], l.coords[k + 1]);
          b.add(l.coords[k] + l.coords[k + 2], l.coords[k + 1] + l.coords[k + 3]);
          k += 4;
          break;
        default: break;
      }
    }
  }

  void op(uint8_t o, std::initializer_list<double> c) {
    List& l = *ctx_.list;
    l.ops.push_back(o);
    l.coords.insert(l.coords.end(), c);
  }

  template <class T>
  void on(T&, BBox&) {}  // notes, paint definitions

  void on(sc::PathItem& p, BBox& b) {
    List& l = *ctx_.list;
    const size_t op0 = l.ops.size(), c0 = l.coords.size();
    for (const sc::Op o : p.path.ops) l.ops.push_back(static_cast<uint8_t>(o));
    for (const Point& q : p.path.points) {
      l.coords.push_back(q.x);
      l.coords.push_back(q.y);
    }
    pathItem(style(p.style), p.style.stroked, p.style.fill.evenodd, op0, c0, b);
  }

  void on(sc::RectItem& r, BBox& b) {
    List& l = *ctx_.list;
    const size_t op0 = l.ops.size(), c0 = l.coords.size();
    op(kRect, {r.ll.x, r.ll.y, r.size.x, r.size.y});
    pathItem(style(r.style), r.style.stroked, false, op0, c0, b);
  }

  void ellipse(Point c, Point r, int32_t st, bool stroked, BBox& b) {
    List& l = *ctx_.list;
    const size_t op0 = l.ops.size(), c0 = l.coords.size();
    op(kEllipse, {c.x, c.y, r.x, r.y, 0.0, 2 * std::numbers::pi});
    op(kClose, {});
    pathItem(st, stroked, false, op0, c0, b);
  }

  void on(sc::CircleItem& c, BBox& b) { ellipse(c.center, {c.radius, c.radius}, style(c.style), c.style.stroked, b); }
  void on(sc::EllipseItem& e, BBox& b) { ellipse(e.center, e.radii, style(e.style), e.style.stroked, b); }

  void on(sc::ArcItem& a, BBox& b) {
    List& l = *ctx_.list;
    const size_t op0 = l.ops.size(), c0 = l.coords.size();
    const double a0 = a.start_deg * std::numbers::pi / 180.0;
    const double a1 = a0 + a.sweep_deg * std::numbers::pi / 180.0;
    if (a.pie && !a.full) {
      op(kMove, {a.center.x, a.center.y});
      op(kLine, {a.p0.x, a.p0.y});
    }
    op(kEllipse, {a.center.x, a.center.y, a.radii.x, a.radii.y, a0, a1});
    if (a.pie) op(kClose, {});
    pathItem(style(a.style), a.style.stroked, false, op0, c0, b);
  }

  // Marks as kzv2svg draws them: outline forms stroked 1/8 of the size wide.
  void on(sc::MarkItem& m, BBox& b) {
    List& l = *ctx_.list;
    const double x = m.at.x, y = m.at.y, h = m.half, sw = m.stroke_width;
    const double c = h * std::numbers::sqrt2 / 2;
    const size_t op0 = l.ops.size(), c0 = l.coords.size();
    auto plus = [&] {
      op(kMove, {x - h, y});
      op(kLine, {x + h, y});
      op(kMove, {x, y - h});
      op(kLine, {x, y + h});
    };
    auto cross = [&] {
      op(kMove, {x - c, y - c});
      op(kLine, {x + c, y + c});
      op(kMove, {x - c, y + c});
      op(kLine, {x + c, y - c});
    };
    auto diamond = [&] {
      op(kMove, {x, y - h});
      op(kLine, {x + h, y});
      op(kLine, {x, y + h});
      op(kLine, {x - h, y});
      op(kClose, {});
    };
    bool stroked = true;
    switch (m.type) {
      case KZV_MARK_CROSS: cross(); break;
      case KZV_MARK_STAR: plus(); cross(); break;
      case KZV_MARK_CIRCLE:
        stroked = false;
        op(kEllipse, {x, y, h, h, 0.0, 2 * std::numbers::pi});
        op(kClose, {});
        break;
      case KZV_MARK_HOLLOW_CIRCLE:
        op(kEllipse, {x, y, h - sw / 2, h - sw / 2, 0.0, 2 * std::numbers::pi});
        op(kClose, {});
        break;
      case KZV_MARK_SQUARE: stroked = false; op(kRect, {x - h, y - h, m.size, m.size}); break;
      case KZV_MARK_HOLLOW_SQUARE: op(kRect, {x - h, y - h, m.size, m.size}); break;
      case KZV_MARK_DIAMOND: stroked = false; diamond(); break;
      case KZV_MARK_HOLLOW_DIAMOND: diamond(); break;
      default: plus(); break;
    }
    pathItem(markStyle(m, stroked), stroked, false, op0, c0, b);
  }

  void on(sc::TextItem& t, BBox& b) {
    static constexpr const char* kFamily[] = {"sans-serif", "serif", "monospace"};
    static constexpr const char* kAlign[] = {"start", "center", "end"};
    List& l = *ctx_.list;
    Text ft;
    ft.text = validUtf8(t.text);
    ft.family = kFamily[t.family < 3 ? t.family : 0];
    ft.align = kAlign[t.anchor < 3 ? t.anchor : 1];
    ft.color = cssColor(t.color);
    ft.x = t.at.x;
    ft.y = t.at.y;
    ft.size = t.size;
    ft.dy = t.dy;
    ft.angle = t.angle_deg;
    ft.bold = t.bold;
    ft.italic = t.italic;
    Style st;
    st.fill = ft.color;
    st.blend = blendName(t.blend);
    const int32_t si = style(std::move(st));
    l.texts.push_back(std::move(ft));
    item(kText, si, static_cast<int32_t>(l.texts.size() - 1), 0, 0, 0);
    b.add(t.at.x, t.at.y);
  }

  void on(sc::ImageItem& i, BBox& b) {
    List& l = *ctx_.list;
    const sc::ImageDef& im = s_.images[i.image];
    Placement p;
    p.image = static_cast<int32_t>(i.image);
    p.x = i.dst_ll.x;
    p.y = i.dst_ll.y;
    p.w = i.dst_size.x;
    p.h = i.dst_size.y;
    if (i.part) {
      p.sx = i.src_ll.x;
      p.sy = im.height - i.src_ur.y;
      p.sw = i.src_ur.x - i.src_ll.x;
      p.sh = i.src_ur.y - i.src_ll.y;
    } else {
      p.sw = im.width;
      p.sh = im.height;
    }
    p.smooth = i.smooth;
    p.blend = blendName(i.blend);
    b.add(p.x, p.y);
    b.add(p.x + p.w, p.y + p.h);
    l.images.push_back(std::move(p));
    item(kImage, -1, static_cast<int32_t>(l.images.size() - 1), 0, 0, 0);
  }

  void on(sc::PlaceholderItem& ph, BBox& b) {
    List& l = *ctx_.list;
    Placement p;
    p.x = ph.ll.x;
    p.y = ph.ll.y;
    p.w = ph.size.x;
    p.h = ph.size.y;
    b.add(p.x, p.y);
    b.add(p.x + p.w, p.y + p.h);
    l.images.push_back(std::move(p));
    item(kImage, -1, static_cast<int32_t>(l.images.size() - 1), 0, 0, 0);
  }

  void on(sc::UseItem& u, BBox& b) {
    List& l = *ctx_.list;
    Use fu;
    fu.shape = static_cast<int32_t>(u.shape);
    if (u.scaled) {
      const double t = u.rotation_deg * std::numbers::pi / 180.0;
      const double cs = u.rotation_deg != 0.0 ? std::cos(t) : 1.0, sn = u.rotation_deg != 0.0 ? std::sin(t) : 0.0;
      fu.matrix[0] = cs * u.sx;
      fu.matrix[1] = sn * u.sx;
      fu.matrix[2] = -sn * u.sy;
      fu.matrix[3] = cs * u.sy;
    }
    fu.matrix[4] = u.at.x;
    fu.matrix[5] = u.at.y;
    fu.blend = blendName(u.blend);
    if (const auto it = shape_bboxes_.find(u.shape); it != shape_bboxes_.end() && it->second.any) {
      const double* v = it->second.v;
      const double* m = fu.matrix;
      for (const double x : {v[0], v[2]})
        for (const double y : {v[1], v[3]}) b.add(m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]);
    } else {
      b.add(u.at.x, u.at.y);
    }
    l.uses.push_back(fu);
    item(kUse, -1, static_cast<int32_t>(l.uses.size() - 1), 0, 0, 0);
  }

  sc::Scene& s_;
  Scene out_;
  Context ctx_;
  List* list_ = &out_.list;  // the list items go to: the main one or a shape's
  BBox* shape_box_ = nullptr;  // the box of the shape being defined, when one is
  BBox shape_bbox_;
  int32_t layer_ = -1, main_object_ = -1, shape_object_ = -1;
  std::map<std::tuple<std::optional<std::string>, std::optional<std::string>, double, std::string, int32_t, int32_t,
                      double, int32_t, std::string, std::vector<double>>,
           int32_t>
      style_index_;
  sc::Style last_in_;
  int32_t last_style_ = -1;
  std::vector<BBox> bboxes_;
  std::map<uint32_t, BBox> shape_bboxes_;
};

// ---------------------------------------------------------------------------
// JSON

class Json {
 public:
  std::string out;
  // Written to instead of `out` when set (toTape).
  Tape* tape = nullptr;

  void str(std::string_view s) {
    out += '"';
    size_t run = 0;  // characters that stand for themselves, appended at once
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
  }
  void num(double v) {
    if (!std::isfinite(v)) {
      out += "null";
    } else if (v == std::trunc(v) && std::fabs(v) < 9.0e15 && !(v == 0 && std::signbit(v))) {
      // Whole numbers, the most common, without printf.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
      out.append(buf, r.ptr);
    } else {
      out += fmt("%.17g", v);
    }
  }
  void key(std::string_view k) {
    if (tape) {
      tape->nums.push_back(stringIndex(k));
      return;
    }
    comma();
    str(k);
    out += ':';
    after_key_ = true;
  }
  // The separator before an element: none after a key or first in its container.
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out += ',';
    first_ = false;
  }
  void open(char c) {
    if (tape) {
      tape->tags.push_back(c == '{' ? Tape::kObject : Tape::kArray);
      return;
    }
    comma();
    out += c;
    first_ = true;
  }
  void close(char c) {
    if (tape) {
      tape->tags.push_back(Tape::kEnd);
      return;
    }
    out += c;
    first_ = false;
  }
  void n(double v) {
    if (tape) {
      if (!std::isfinite(v)) return null();
      tape->tags.push_back(Tape::kNumber);
      tape->nums.push_back(v);
      return;
    }
    comma();
    num(v);
  }
  void s(std::string_view v) {
    if (tape) {
      tape->tags.push_back(Tape::kString);
      tape->nums.push_back(stringIndex(v, false));
      return;
    }
    comma();
    str(v);
  }
  void b(bool v) {
    if (tape) return tape->tags.push_back(v ? Tape::kTrue : Tape::kFalse);
    comma();
    out += v ? "true" : "false";
  }
  void null() {
    if (tape) return tape->tags.push_back(Tape::kNull);
    comma();
    out += "null";
  }
  // A placement array (list()'s "uses") by its index in `arrays`.
  void uses(size_t k) {
    if (tape) {
      tape->tags.push_back(Tape::kUses);
      tape->nums.push_back(static_cast<double>(k));
      return;
    }
    open('{');
    key("$uses");
    n(static_cast<double>(k));
    close('}');
  }
  void os(const std::optional<std::string>& v) { v ? s(*v) : null(); }

  std::vector<ArrayRef>* arrays = nullptr;

  template <class T>
  void typed(const char* type, const std::vector<T>& v) {
    if (tape) {
      tape->tags.push_back(Tape::kTyped);
      tape->nums.push_back(static_cast<double>(arrays->size()));
      arrays->push_back({type, v.data(), v.size(), {}});
      return;
    }
    if (arrays) {
      open('{');
      key("$a");
      n(static_cast<double>(arrays->size()));
      close('}');
      arrays->push_back({type, v.data(), v.size(), {}});
      return;
    }
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    open('{');
    key("type");
    s(type);
    key("base64");
    comma();
    out += '"';
    // Little-endian bytes (the hosts this runs on are little-endian).
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    const size_t size = v.size() * sizeof(T);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
      const uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
      for (int k = 18; k >= 0; k -= 6) out += kB64[(w >> k) & 63];
    }
    if (size - i == 1) {
      const uint32_t w = uint32_t{p[i]} << 16;
      out += kB64[(w >> 18) & 63];
      out += kB64[(w >> 12) & 63];
      out += "==";
    } else if (size - i == 2) {
      const uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
      out += kB64[(w >> 18) & 63];
      out += kB64[(w >> 12) & 63];
      out += kB64[(w >> 6) & 63];
      out += '=';
    }
    out += '"';
    close('}');
  }

 private:
  // A string's index in the tape, added when new; without `shared` (values:
  // names and attributes, mostly each different) added without looking
  // for it among the strings so far (keys: a few, each many times).
  double stringIndex(std::string_view v, bool shared = true) {
    const auto index = static_cast<int32_t>(tape->lengths.size());
    if (shared) {
      const auto [it, added] = strings_.try_emplace(v, index);
      if (!added) return it->second;
    }
    tape->text.append(v);
    // UTF-16 code units of valid UTF-8: one per lead byte, two for a
    // four-byte sequence.
    int32_t units = 0;
    for (const char ch : v) {
      const auto c = static_cast<unsigned char>(ch);
      units += (c & 0xC0) != 0x80 ? 1 : 0;
      units += c >= 0xF0 ? 1 : 0;
    }
    tape->lengths.push_back(units);
    return index;
  }

  bool first_ = true, after_key_ = false;
  std::unordered_map<std::string_view, int32_t> strings_;
};

void value(Json& j, const Value& v) {
  switch (v.kind) {
    case Value::Number: j.n(v.number); break;
    case Value::String: j.s(v.text); break;
    case Value::Array:
      j.open('[');
      for (const auto& e : v.list) value(j, e);
      j.close(']');
      break;
  }
}

void list(Json& j, const List& l) {
  j.open('{');
  j.key("items");
  j.typed("Int32Array", l.items);
  j.key("ops");
  j.typed("Uint8Array", l.ops);
  j.key("coords");
  j.typed("Float64Array", l.coords);
  j.key("texts");
  j.open('[');
  for (const auto& t : l.texts) {
    j.open('{');
    j.key("text"); j.s(t.text);
    j.key("x"); j.n(t.x);
    j.key("y"); j.n(t.y);
    j.key("size"); j.n(t.size);
    j.key("family"); j.s(t.family);
    j.key("bold"); j.b(t.bold);
    j.key("italic"); j.b(t.italic);
    j.key("align"); j.s(t.align);
    j.key("dy"); j.n(t.dy);
    j.key("angle"); j.n(t.angle);
    j.key("color"); j.s(t.color);
    j.close('}');
  }
  j.close(']');
  j.key("images");
  j.open('[');
  for (const auto& p : l.images) {
    j.open('{');
    j.key("image"); j.n(p.image);
    j.key("x"); j.n(p.x);
    j.key("y"); j.n(p.y);
    j.key("w"); j.n(p.w);
    j.key("h"); j.n(p.h);
    j.key("sx"); j.n(p.sx);
    j.key("sy"); j.n(p.sy);
    j.key("sw"); j.n(p.sw);
    j.key("sh"); j.n(p.sh);
    j.key("smooth"); j.b(p.smooth);
    j.key("blend"); j.s(p.blend);
    j.close('}');
  }
  j.close(']');
  j.key("uses");
  if (j.arrays) {
    // Placements are many (every marker of a scatter plot): eight numbers
    // each, shape, matrix and blend (its index in kBlendNames).
    ArrayRef packed{"Float64Array", nullptr, l.uses.size() * 8, {}};
    packed.owned.reserve(packed.count);
    for (const auto& u : l.uses) {
      packed.owned.push_back(u.shape);
      packed.owned.insert(packed.owned.end(), u.matrix, u.matrix + 6);
      const auto b = std::find(std::begin(kBlendNames), std::end(kBlendNames), u.blend);
      packed.owned.push_back(static_cast<double>(b - std::begin(kBlendNames)));
    }
    j.uses(j.arrays->size());
    j.arrays->push_back(std::move(packed));
    j.arrays->back().data = j.arrays->back().owned.data();
    j.close('}');
    return;
  }
  j.open('[');
  for (const auto& u : l.uses) {
    j.open('{');
    j.key("shape"); j.n(u.shape);
    j.key("matrix");
    j.open('[');
    for (const double m : u.matrix) j.n(m);
    j.close(']');
    j.key("blend"); j.s(u.blend);
    j.close('}');
  }
  j.close(']');
  j.close('}');
}

}  // namespace

std::string cssColor(const Rgba& c) {
  return "rgba(" + std::to_string(c.r) + ',' + std::to_string(c.g) + ',' + std::to_string(c.b) + ',' +
         fmt("%.10g", c.a) + ')';
}

std::string errorJson(double offset, std::string_view message) {
  Json j;
  j.open('{');
  j.key("error");
  j.open('{');
  j.key("offset");
  j.n(offset);
  j.key("message");
  j.s(validUtf8(message));
  j.close('}');
  j.close('}');
  j.out += '\n';
  return j.out;
}

Scene flatten(sc::Scene&& scene) {
  Flattener f(scene);
  f.feed(scene.items);
  return f.finish();
}

Scene decodeScene(std::span<const uint8_t> bytes, uint64_t given_bytes) {
  kzv::decode::Options dopt;
  if (given_bytes > 0) {
    dopt.values_allowance = kzv::decode::Options{}.valueBudget(given_bytes);
    dopt.values_per_byte = 0;
  }
  sc::Options opt;
  opt.charge_items = true;
  opt.attributes = true;
  try {
    // The items are flattened record by record, not kept.
    kzv::decode::Decoder dec(bytes, dopt);
    sc::Builder b(dec.header(), dec.budget(), opt);
    Flattener f(b.scene());
    kzv::decode::Record rec;
    while (dec.next(rec)) {
      b.record(rec, dec.state());
      f.feed(b.scene().items);
      b.scene().items.clear();
    }
    b.finish();
    f.feed(b.scene().items);
    b.scene().items.clear();
    return f.finish();
  } catch (const std::bad_alloc&) {
    throw kzv::decode::DecodeError(0, "memory for the scene, found none left (allocation failed)");
  }
}

namespace {
void write(Json& j, const Scene& s);
}  // namespace

std::string toJson(const Scene& s, std::vector<ArrayRef>* arrays) {
  Json j;
  j.arrays = arrays;
  write(j, s);
  j.out += '\n';
  return j.out;
}

void toTape(const Scene& s, Tape& tape) {
  Json j;
  j.tape = &tape;
  j.arrays = &tape.arrays;
  write(j, s);
}

namespace {
void write(Json& j, const Scene& s) {
  j.open('{');
  j.key("version"); j.n(kVersion);
  j.key("box");
  j.open('[');
  for (const double v : s.box) j.n(v);
  j.close(']');
  j.key("sizeMm");
  if (s.size_mm) {
    j.open('[');
    j.n(s.size_mm->first);
    j.n(s.size_mm->second);
    j.close(']');
  } else {
    j.null();
  }
  j.key("background");
  if (s.background) {
    j.open('[');
    j.n(s.background->r);
    j.n(s.background->g);
    j.n(s.background->b);
    j.n(s.background->a);
    j.close(']');
  } else {
    j.null();
  }
  j.key("world");
  if (s.world) {
    j.open('{');
    j.key("xmin"); j.n(s.world->xmin);
    j.key("xmax"); j.n(s.world->xmax);
    j.key("ymin"); j.n(s.world->ymin);
    j.key("ymax"); j.n(s.world->ymax);
    j.close('}');
  } else {
    j.null();
  }
  j.key("crs"); j.os(s.crs);
  j.key("layers");
  j.open('[');
  for (const auto& l : s.layers) {
    j.open('{');
    j.key("name"); j.s(l.name);
    j.key("visible"); j.b(l.visible);
    j.close('}');
  }
  j.close(']');
  j.key("objects");
  j.open('[');
  for (const auto& o : s.objects) {
    j.open('{');
    j.key("name"); j.s(o.name);
    j.key("layer"); j.n(o.layer);
    j.key("attributes");
    if (o.has_attributes) {
      j.open('{');
      for (const auto& [k, v] : o.attributes) {
        j.key(k);
        value(j, v);
      }
      j.close('}');
    } else {
      j.null();
    }
    j.key("bbox");
    if (o.has_bbox) {
      j.open('[');
      for (const double v : o.bbox) j.n(v);
      j.close(']');
    } else {
      j.null();
    }
    j.close('}');
  }
  j.close(']');
  j.key("styles");
  j.open('[');
  for (const auto& st : s.styles) {
    j.open('{');
    j.key("stroke"); j.os(st.stroke);
    j.key("width"); j.n(st.width);
    j.key("dash");
    j.open('[');
    for (const double d : st.dash) j.n(d);
    j.close(']');
    j.key("join"); j.s(st.join);
    j.key("miterLimit"); j.n(st.miter_limit);
    j.key("cap"); j.s(st.cap);
    j.key("arrowStart"); j.n(st.arrow_start);
    j.key("arrowEnd"); j.n(st.arrow_end);
    j.key("arrowLength"); j.n(st.arrow_length);
    j.key("fill"); j.os(st.fill);
    j.key("paint"); j.n(st.paint);
    j.key("blend"); j.s(st.blend);
    j.close('}');
  }
  j.close(']');
  j.key("paints");
  j.open('[');
  for (const auto& p : s.paints) {
    j.open('{');
    j.key("type"); j.s(p.type);
    if (p.type == "linear") {
      j.key("x0"); j.n(p.x0);
      j.key("y0"); j.n(p.y0);
      j.key("x1"); j.n(p.x1);
      j.key("y1"); j.n(p.y1);
      j.key("color0"); j.s(p.color0);
      j.key("color1"); j.s(p.color1);
    } else {
      j.key("image"); j.n(p.image);
      j.key("x"); j.n(p.x);
      j.key("y"); j.n(p.y);
      j.key("w"); j.n(p.w);
      j.key("h"); j.n(p.h);
      j.key("smooth"); j.b(p.smooth);
    }
    j.close('}');
  }
  j.close(']');
  j.key("images");
  j.open('[');
  for (const auto& im : s.images) {
    j.open('{');
    j.key("width"); j.n(im.width);
    j.key("height"); j.n(im.height);
    j.key("rgba");
    if (im.shown) j.typed("Uint8ClampedArray", im.rgba);
    else j.null();
    j.close('}');
  }
  j.close(']');
  j.key("shapes");
  j.open('[');
  for (const auto& sh : s.shapes) {
    if (!sh) {
      j.null();
      continue;
    }
    j.open('{');
    j.key("id"); j.n(sh->id);
    j.key("halfSize");
    j.open('[');
    j.n(sh->half[0]);
    j.n(sh->half[1]);
    j.close(']');
    j.key("list");
    list(j, sh->list);
    j.close('}');
  }
  j.close(']');
  j.key("list");
  list(j, s.list);
  j.key("stats");
  j.open('{');
  j.key("records"); j.n(static_cast<double>(s.records));
  j.key("items"); j.n(static_cast<double>(s.items));
  j.key("points"); j.n(static_cast<double>(s.points));
  j.close('}');
  j.close('}');
}
}  // namespace


}  // namespace kzv::scene::flat
