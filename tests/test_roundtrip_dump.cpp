// Seeded random drawings made through the public interface, decoded with
// kzvdecode: every record must be what the calls imply, with positions mapped
// and rounded, the smallest point and relative point sizes in force, and the
// results of the calls (0, -1, -2) as the calls' rules say. The expectations
// are computed here from the format and the interface's rules, independently
// of the library's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"
#include "kzvwriter.h"

namespace {

namespace kd = kzv::decode;
using kd::Kind;
using kd::Point;

// An empty KZV_TEST_TMPDIR counts as unset and falls back to /tmp. The directory is used as it is
// and not created here.
std::string tmpPath(const std::string& leaf) {
  const char* dir = std::getenv("KZV_TEST_TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/roundtrip_dump_" + leaf;
}

// ---------------------------------------------------------------------------
// The format's size rules.

bool integral(double v) { return v - std::floor(v) == 0.0; }

// Both ends belong to the range. A NaN fails both comparisons, so it falls through to the largest
// size in the functions below.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// The tests run from small to large and the first fit wins, so their order matters. One size
// serves both coordinates: (127,-128) gives 16, (128,0) gives 24, and (0.5,0) gives 64 because a
// fraction rules out the integer sizes.
unsigned minPointSize(Point p) {
  const bool i = integral(p.x) && integral(p.y);
  auto both = [&](double lo, double hi) { return within(p.x, lo, hi) && within(p.y, lo, hi); };
  if (i && both(-128, 127)) return 16;
  if (i && both(-2048, 2047)) return 24;
  if (i && both(-32768, 32767)) return 32;
  if (both(-1e37, 1e37)) return 64;
  return 128;
}

// Displacements have two smaller sizes and one special case: a step of (0,0) is excluded from 3
// bits and needs 6. So (1,-1) gives 3, (0,0) and (-4,3) give 6, and (4,0) gives 8.
unsigned minRelPointSize(Point d) {
  const bool i = integral(d.x) && integral(d.y);
  auto both = [&](double lo, double hi) { return within(d.x, lo, hi) && within(d.y, lo, hi); };
  if (i && both(-1, 1) && !(d.x == 0 && d.y == 0)) return 3;
  if (i && both(-4, 3)) return 6;
  if (i && both(-8, 7)) return 8;
  if (i && both(-128, 127)) return 16;
  if (i && both(-2048, 2047)) return 24;
  if (i && both(-32768, 32767)) return 32;
  if (both(-1e37, 1e37)) return 64;
  return 128;
}

// A value as it reads back at a size: single floats at 64 bits. The float
// goes through memory: GCC 12 at -O2 drops the narrowing of a cosine that
// sin and cos share (the value came back with all its double bits).
double stored(double v, unsigned size) {
  if (size != 64) return v;
  volatile float f = static_cast<float>(v);
  return f;
}
Point stored(Point p, unsigned size) { return {stored(p.x, size), stored(p.y, size)}; }

// The direction vector an angle is stored as at a point size.
Point angleVector(double deg, unsigned ps) {
  // Angles are reduced to one turn starting at 0 before the conversion: -90 becomes 270, and 630
  // becomes 270 too. A non-finite angle skips this and goes into cos and sin as it is.
  if (std::isfinite(deg)) {
    deg = std::fmod(deg, 360.0);
    if (deg < 0) deg += 360.0;
  }
  // The grouping is part of the expectation. Multiplying by pi before dividing, for instance,
  // could round differently in the last bit and move a value across a floor below.
  const double r = ((deg / 360.0) * 2.0) * 3.14159265358979323846;
  const double c = std::cos(r), s = std::sin(r);
  switch (ps) {
    // The scaled values go down, not to the nearest integer. At 270 degrees the computed cosine is
    // about -1.8e-16, so the vector is (-1,-127) and not (0,-127).
    case 16: return {std::floor(c * 127), std::floor(s * 127)};
    case 24: return {std::floor(c * 2047), std::floor(s * 2047)};
    case 32: return {std::floor(c * 32767), std::floor(s * 32767)};
    // Sizes 64 and 128 keep the unit vector unscaled, and 64 narrows it to single floats.
    default: return stored(Point{c, s}, ps);
  }
}

// ---------------------------------------------------------------------------
// The world-to-file mapping of the interface.

struct Mapping {
  // The world window. The constructor may widen it in one direction, so after construction it can
  // be larger than the window passed in.
  double wxmin, wxmax, wymin, wymax;
  // The matching box in file units, centred on the origin.
  double kxmin, kxmax, kymin, kymax;
  // File units per world unit, taken from the tighter of the two axes. The circle rule in Drawing
  // uses it to turn a radius into file units.
  double scale;
  bool raw;

  Mapping(double x0, double x1, double y0, double y1, int32_t wres, int32_t hres, bool raw_)
      : wxmin(x0), wxmax(x1), wymin(y0), wymax(y1), raw(raw_) {
    if (raw) {
      // A raw file keeps world lengths and moves the centre to zero: x from 0 to 1000 becomes -500
      // to 500. The resolution plays no part here.
      kxmin = -(x1 - x0) * 0.5, kymin = -(y1 - y0) * 0.5, kxmax = (x1 - x0) * 0.5, kymax = (y1 - y0) * 0.5;
    } else {
      // A quantized file spans the resolution: 4096 gives -2048 to 2048, and an odd 255 gives
      // -127.5 to 127.5.
      kxmin = -wres * 0.5, kymin = -hres * 0.5, kxmax = wres * 0.5, kymax = hres * 0.5;
    }
    const double scx = (kxmax - kxmin) / (wxmax - wxmin), scy = (kymax - kymin) / (wymax - wymin);
    // The smaller scale lets the whole window fit into the box without stretching it.
    scale = scx <= scy ? scx : scy;
    // Scales closer than 0.001 in absolute terms count as equal, and the window then stays exactly
    // as given.
    if (std::fabs(scx - scy) < 0.001) return;
    double ww = wxmax - wxmin, wh = wymax - wymin;
    const double wx = wxmin + ww * 0.5, wy = wymin + wh * 0.5;
    // The window grows around its centre until both axes have the chosen scale. With x 0 to 1000,
    // y -50 to 150 and a 200 by 200 resolution, the scales are 0.2 and 1, so 0.2 is taken and y
    // becomes -450 to 550.
    ww = (kxmax - kxmin) / scale;
    wh = (kymax - kymin) / scale;
    wxmin = wx - ww * 0.5, wxmax = wx + ww * 0.5, wymin = wy - wh * 0.5, wymax = wy + wh * 0.5;
  }

  // Rounds to the nearest integer with halves going up: 2.5 becomes 3 and -2.5 becomes -2. This
  // differs from std::round, which would give -3. Raw files keep the value.
  double quant(double v) const {
    if (raw) return v;
    const double f = std::floor(v);
    return std::fabs(v - f) < 0.5 ? f : std::ceil(v);
  }
  // The position is taken as a fraction of the window and then stretched over the box. Nothing is
  // clamped, so a point outside the window lands outside the box.
  Point unrounded(double x, double y) const {
    return {(x - wxmin) / (wxmax - wxmin) * (kxmax - kxmin) + kxmin,
            (y - wymin) / (wymax - wymin) * (kymax - kymin) + kymin};
  }
  Point map(double x, double y) const {
    const Point p = unrounded(x, y);
    return {quant(p.x), quant(p.y)};
  }
  // Lengths use the scale of their own axis and no offset, and they come back unrounded. The arc
  // rule rounds them itself.
  double lengthX(double w) const { return w * (kxmax - kxmin) / (wxmax - wxmin); }
  double lengthY(double h) const { return h * (kymax - kymin) / (wymax - wymin); }
};

Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// ---------------------------------------------------------------------------
// What one call must have written.

struct Expect {
  // A size left at 0 is skipped by compare, which suits records such as layers and colours that
  // have no size of their own to check.
  explicit Expect(Kind k, unsigned ps = 0, unsigned rs = 0) : kind(k), point_size(ps), rel_size(rs) {}
  Kind kind;
  unsigned point_size;      // 0: not checked
  unsigned rel_size;        // 0: not checked
  // For lines b is the displacement, for boxes the signed extent, and for ellipses and arcs the
  // half extents.
  Point a, b;               // the record's first point and its second point or extent
  // Each entry is a step from the point before it, not from the start.
  std::vector<Point> rel;   // relative points of a path
  uint32_t nsegs = 0;
  Point start_angle, end_angle;
  // Holds a circle's radius, and also the mode of a SetColorSize record.
  uint32_t radius = 0;
  // text is the name of a layer or object, an extension's parameter or the drawn string. text2 is
  // the extension's value.
  std::string text, text2;
  kd::Color colour, resolved;                    // a solid colour record
  // The first list holds the colours as passed to the call, the second what the library's getter
  // reports afterwards.
  std::vector<kd::Color> palette_written, palette;
  // Used for layers: flag1 is the visible flag and flag2 the detect flag.
  bool flag1 = false, flag2 = false;
  std::string where;        // the call, for messages
};

std::string str(Point p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }

void compare(const Expect& e, const kd::Record& r) {
  SCOPED_TRACE(e.where + " -> record at byte " + std::to_string(r.offset));
  // The kinds must agree before any r.as below picks a record type by kind, hence a fatal check.
  // It leaves only this function, so the caller has to look for the failure itself.
  ASSERT_EQ(kd::kindName(r.kind), kd::kindName(e.kind));
  if (e.point_size) {
    EXPECT_EQ(r.sizes.point_size, e.point_size);
  }
  if (e.rel_size) {
    EXPECT_EQ(r.sizes.rel_point_size, e.rel_size);
  }
  switch (r.kind) {
    case Kind::Layer: {
      const auto& l = r.as<kd::Layer>();
      EXPECT_EQ(l.name, e.text);
      EXPECT_EQ(l.visible, e.flag1);
      EXPECT_EQ(l.detect, e.flag2);
      break;
    }
    case Kind::Object: EXPECT_EQ(r.as<kd::Object>().name, e.text); break;
    case Kind::Extension:
      EXPECT_EQ(r.as<kd::Extension>().parameter, e.text);
      EXPECT_EQ(r.as<kd::Extension>().value, e.text2);
      break;
    case Kind::Polyline:
    case Kind::DrawPolygon:
    case Kind::FillPolygon:
      EXPECT_EQ(r.as<kd::Path>().start, e.a);
      EXPECT_EQ(r.as<kd::Path>().rel, e.rel);
      break;
    case Kind::DrawCubicBezier:
    case Kind::FillCubicBezier:
      EXPECT_EQ(r.as<kd::Cubic>().nsegs, e.nsegs);
      EXPECT_EQ(r.as<kd::Cubic>().start, e.a);
      EXPECT_EQ(r.as<kd::Cubic>().rel, e.rel);
      break;
    case Kind::Line:
      EXPECT_EQ(r.as<kd::Line>().p0, e.a);
      EXPECT_EQ(r.as<kd::Line>().delta, e.b);
      break;
    case Kind::DrawBox:
    case Kind::FillBox:
      EXPECT_EQ(r.as<kd::Box>().ll, e.a);
      EXPECT_EQ(r.as<kd::Box>().extent, e.b);
      break;
    case Kind::DrawEllipse:
    case Kind::FillEllipse:
      EXPECT_EQ(r.as<kd::Ellipse>().center, e.a);
      EXPECT_EQ(r.as<kd::Ellipse>().radii, e.b) << str(r.as<kd::Ellipse>().radii) << " vs " << str(e.b);
      break;
    case Kind::DrawCircle:
    case Kind::FillCircle:
      EXPECT_EQ(r.as<kd::Circle>().center, e.a);
      EXPECT_EQ(r.as<kd::Circle>().radius, e.radius);
      break;
    case Kind::DrawArc:
    case Kind::FillArc:
      EXPECT_EQ(r.as<kd::Arc>().center, e.a);
      EXPECT_EQ(r.as<kd::Arc>().radii, e.b);
      EXPECT_EQ(r.as<kd::Arc>().start.vector, e.start_angle);
      EXPECT_EQ(r.as<kd::Arc>().end.vector, e.end_angle);
      break;
    case Kind::Mark: EXPECT_EQ(r.as<kd::Mark>().at, e.a); break;
    case Kind::SetColorSize: EXPECT_EQ(r.as<kd::SetColorSize>().mode, e.radius); break;
    case Kind::SetLineColor:
    case Kind::SetMarkColor:
    case Kind::SetFillColor:
    case Kind::SetTextColor:
      EXPECT_EQ(r.as<kd::SolidColor>().written, e.colour);
      EXPECT_EQ(r.as<kd::SolidColor>().resolved, e.resolved)
          << r.as<kd::SolidColor>().resolved.value << " vs " << e.resolved.value;
      break;
    case Kind::SetPalette:
      EXPECT_EQ(r.as<kd::SetPalette>().written, e.palette_written);
      EXPECT_EQ(r.as<kd::SetPalette>().palette, e.palette);
      break;
    case Kind::Text:
      EXPECT_EQ(r.as<kd::Text>().at, e.a);
      EXPECT_EQ(r.as<kd::Text>().text, e.text);
      break;
    // Size records do not get here, because check skips them before it calls compare.
    default: ADD_FAILURE() << "unexpected record " << r.name();
  }
}

// ---------------------------------------------------------------------------
// A random drawing: the calls, the model of what they write, and the check.

class Drawing {
 public:
  Drawing(uint32_t seed, bool raw, bool comp) : gen_(seed), raw_(raw), comp_(comp), map_(pick()) {
    // Seed and mode letters make the name unique for a run: seed 5, raw and plain, ends in
    // 5rp.kzv.
    path_ = tmpPath(std::to_string(seed) + (raw ? "r" : "q") + (comp ? "z" : "p") + ".kzv");
  }

  void run(int ncalls) {
    KZV_FileOptions* opt = KZV_newFileOptions();
    ASSERT_NE(opt, nullptr);
    KZV_setWorldFileOption(opt, wx0_, wx1_, wy0_, wy1_);
    KZV_setResolutionFileOption(opt, wres_, hres_);
    KZV_setDimensionsFileOption(opt, wmm_, hmm_);
    KZV_setQuantizationFileOption(opt, raw_ ? 0 : 1);
    KZV_setCompressionFileOption(opt, comp_ ? 1 : 0);
    KZV_setBackgroundFileOption(opt, bg_);
    fl_ = KZV_create(path_.c_str(), opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(fl_, nullptr);
    // A fatal assertion inside step or its helpers returns from that helper alone, so the loop has
    // to test for it to stop.
    for (int i = 0; i < ncalls && !::testing::Test::HasFatalFailure(); ++i) step(i);
    ASSERT_EQ(KZV_close(fl_), 0);
    // The file is decoded after closing, when its content is complete.
    check();
    std::remove(path_.c_str());
  }

 private:
  // Called while the members are being initialised: it needs gen_ already seeded and raw_ set, and
  // it overwrites the window, resolution and size fields. The order of the draws is part of what a
  // seed means, so a new draw here changes the drawings of existing seeds.
  Mapping pick() {
    // World windows: the default, wide, tall and tiny ones; resolutions from
    // 200 to 65536, square or not; physical sizes whole or fractional.
    switch (gen_() % 4) {
      case 0: wx0_ = -100, wx1_ = 100, wy0_ = -100, wy1_ = 100; break;
      case 1: wx0_ = 0, wx1_ = 1000, wy0_ = -50, wy1_ = 150; break;
      case 2: wx0_ = -3, wx1_ = 2, wy0_ = 10, wy1_ = 40; break;
      default: wx0_ = 1e5, wx1_ = 1e5 + 0.5, wy0_ = -0.25, wy1_ = 0.25; break;
    }
    const int32_t res[] = {200, 255, 4096, 4097, 30000, 65536};
    wres_ = res[gen_() % 6];
    hres_ = gen_() % 2 ? wres_ : res[gen_() % 6];
    wmm_ = gen_() % 2 ? 100 : 210.5;
    hmm_ = gen_() % 2 ? 100 : 297;
    bg_ = gen_() & 0xFFFFFF;
    return Mapping(wx0_, wx1_, wy0_, wy1_, wres_, hres_, raw_);
  }

  // The generator's numbers are fixed by the C++ standard but the distribution's algorithm is not,
  // so a seed may give another drawing with another standard library.
  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  // Gives 0 to n-1, so n must be positive.
  int below(int n) { return int(gen_() % unsigned(n)); }

  // A world position: mostly inside the window, sometimes on a coarse grid
  // (repeats and unit steps), sometimes far outside it.
  Point worldPoint() {
    const double w = wx1_ - wx0_, h = wy1_ - wy0_;
    switch (below(8)) {
      // Up to 200 window widths from the centre. Even a quantized position then passes the 32-bit
      // range: 200 times 65536 is 13107200, which needs 64-bit points.
      case 0: return {wx0_ + w * 0.5 + uni(-200, 200) * w, wy0_ + h * 0.5 + uni(-200, 200) * h};
      case 1:
      case 2: {
        // The step is one to three widths of a horizontal resolution cell and serves both axes.
        // With a width of 200 and a resolution of 200 it is 1, 2 or 3, and the points lie 0 to 6
        // steps from the centre.
        const double step = w / std::max(1, wres_) * (below(3) + 1);
        return {wx0_ + w * 0.5 + below(7) * step, wy0_ + h * 0.5 + below(7) * step};
      }
      default: return {uni(wx0_, wx1_), uni(wy0_, wy1_)};
    }
  }
  // A next point near `last`: a unit step, a short step, or a random point.
  Point nextPoint(Point last_world) {
    // One horizontal resolution cell in world units. In a quantized file it maps to at most one
    // file unit, and to less when the vertical axis sets the scale, so some of these steps round
    // to a repeat.
    const double unit = (wx1_ - wx0_) / std::max(1, wres_);
    switch (below(5)) {
      case 0: return last_world;  // a repeat
      case 1: return {last_world.x + (below(3) - 1) * unit, last_world.y + (below(3) - 1) * unit};
      // Offsets of -7 to 7 cells aim at the 6-bit and 8-bit relative sizes, as the case above aims
      // at 3 bits.
      case 2: return {last_world.x + (below(15) - 7) * unit, last_world.y + (below(15) - 7) * unit};
      default: return worldPoint();
    }
  }
  // Heights are drawn from the window's width as well. The zero, negative and tiny results are
  // there to reach the -1 and -2 rules of the shapes.
  double worldLength() {
    const double w = wx1_ - wx0_;
    switch (below(6)) {
      case 0: return 0;
      case 1: return -uni(0, w);
      case 2: return w / std::max(1, wres_) * 0.3;  // rounds away
      default: return uni(0, w);
    }
  }

  void expectResult(int got, int want, const std::string& call) {
    EXPECT_EQ(got, want) << call;
    // Tests the actual result, not the wanted one, so an unexpected -1 is checked for its
    // description and class too.
    if (got == -1) {
      const char* d = KZV_getErrorDescription(fl_);
      EXPECT_TRUE(d && *d) << call;
      const int code = KZV_getErrorCode(fl_);
      EXPECT_TRUE(code >= KZV_ERR_SYSTEM && code <= KZV_ERR_INTERNAL) << call << " class " << code;
    }
  }

  // Call this only for a call that writes a record, and in call order: check walks the list
  // alongside the file.
  void add(Expect e, const std::string& call) {
    e.where = call;
    expect_.push_back(std::move(e));
  }

  // Makes one of 17 equally likely calls. Arguments are drawn first, the expected outcome is
  // worked out from the mapping and the model, and a record is added only where the rules say one
  // is written.
  void step(int i) {
    const std::string call = "call " + std::to_string(i) + " ";
    switch (below(17)) {
      case 0: {
        static const char* names[] = {"", "L", "layer with a longer name", "\xC3\xA9t\xC3\xA9"};
        const std::string name = names[below(4)];
        const uint8_t vis = uint8_t(below(2)), detect = uint8_t(below(2));
        const int rc = KZV_beginLayer(fl_, name.c_str(), vis, detect);
        // A refused layer writes nothing and leaves fill, colour size and palette in force, so the
        // model below is not reset.
        if (name.empty()) {
          expectResult(rc, -1, call + "KZV_beginLayer(\"\")");
          break;
        }
        expectResult(rc, 0, call + "KZV_beginLayer");
        Expect e{Kind::Layer};
        e.text = name, e.flag1 = vis, e.flag2 = detect;
        add(e, call + "KZV_beginLayer");
        // A new layer starts with fill off, RGB colours and a palette of two. Without this reset
        // the next shape's kind and the range used by colour would be wrong.
        fill_ = false;
        color_size_ = KZV_COLOR_RGB;
        palette_length_ = 2;
        break;
      }
      case 1: {
        // Ending an object writes an object record too, one with an empty name.
        const bool end = below(2);
        const std::string name = end ? "" : "obj" + std::to_string(i);
        expectResult(end ? KZV_endObject(fl_) : KZV_beginObject(fl_, name.c_str()), 0, call + "object");
        Expect e{Kind::Object};
        e.text = name;
        add(e, call + "object");
        break;
      }
      case 2: {
        const bool null_value = below(2);
        const std::string value = "v=" + std::to_string(i);
        expectResult(KZV_extension(fl_, "param", null_value ? nullptr : value.c_str()), 0, call + "KZV_extension");
        Expect e{Kind::Extension};
        // A null value must read back as an empty string.
        e.text = "param", e.text2 = null_value ? "" : value;
        add(e, call + "KZV_extension");
        break;
      }
      case 3: path(KZV_BEGIN_POLYLINE, call + "polyline"); break;
      case 4: path(KZV_BEGIN_POLYGON, call + "polygon"); break;
      case 5: cubic(call + "cubic"); break;
      case 6: {
        const Point w1 = worldPoint(), w2 = nextPoint(w1);
        // The displacement is taken between the two rounded ends. In file units, 0.4 to 1.6
        // becomes 0 to 2, a step of 2, although the length 1.2 would round to 1.
        const Point p = map_.map(w1.x, w1.y), d = map_.map(w2.x, w2.y) - p;
        const int rc = KZV_line(fl_, w1.x, w1.y, w2.x, w2.y);
        if (d.x == 0 && d.y == 0) {
          expectResult(rc, -2, call + "KZV_line");
          break;
        }
        expectResult(rc, 0, call + "KZV_line");
        Expect e{Kind::Line, minPointSize(p), minRelPointSize(d)};
        e.a = stored(p, e.point_size), e.b = stored(d, e.rel_size);
        add(e, call + "KZV_line");
        break;
      }
      case 7: {
        const Point w = worldPoint();
        const double bw = worldLength(), bh = worldLength();
        const Point p = map_.map(w.x, w.y), d = map_.map(w.x + bw, w.y + bh) - p;
        const int rc = KZV_box(fl_, w.x, w.y, bw, bh);
        // One collapsed direction is enough for -2. A negative extent is accepted and stored with
        // its sign, unlike in ellipses and arcs.
        if (d.x == 0 || d.y == 0) {
          expectResult(rc, -2, call + "KZV_box");
          break;
        }
        expectResult(rc, 0, call + "KZV_box");
        Expect e{fill_ ? Kind::FillBox : Kind::DrawBox, minPointSize(p), minRelPointSize(d)};
        e.a = stored(p, e.point_size), e.b = stored(d, e.rel_size);
        add(e, call + "KZV_box");
        break;
      }
      case 8: {
        const Point w = worldPoint();
        ellipse(w, worldLength(), worldLength(), call + "KZV_ellipse");
        break;
      }
      case 9: {
        const Point w = worldPoint();
        // Radii that give a whole number of file units, and others.
        double radius = worldLength();
        // Dividing by the scale aims at a whole radius of 1 to 2999 file units. The product below
        // may still miss the integer by a rounding error, which is why r is tested and not assumed
        // whole.
        if (below(2) && !raw_) radius = std::floor(uni(1, 3000)) / map_.scale;
        const Point p = map_.map(w.x, w.y);
        const double r = radius * map_.scale;
        if (r <= 0 || r != std::floor(r)) {
          // A radius that is not a positive whole number of file units follows the ellipse rule
          // with twice the radius as both extents. KZV_circle runs here as an argument, and its
          // result keeps ellipse from drawing a second time.
          ellipse(w, 2 * radius, 2 * radius, call + "KZV_circle as ellipse", KZV_circle(fl_, w.x, w.y, radius));
          break;
        }
        const int rc = KZV_circle(fl_, w.x, w.y, radius);
        // A whole radius of 4194304 or more is expected to be refused, not turned into an ellipse.
        if (r >= 0x400000) {
          expectResult(rc, -1, call + "KZV_circle too big");
          break;
        }
        expectResult(rc, 0, call + "KZV_circle");
        Expect e{fill_ ? Kind::FillCircle : Kind::DrawCircle, minPointSize(p)};
        e.a = stored(p, e.point_size), e.radius = uint32_t(r);
        add(e, call + "KZV_circle");
        break;
      }
      case 10: {
        const Point w = worldPoint();
        const double aw = worldLength(), ah = worldLength();
        // One end angle in four is a multiple of 90 from 0 to 630, where the sine or cosine is
        // near zero and the floor in angleVector decides the result.
        const double a0 = uni(-720, 720), a1 = below(4) ? uni(-720, 720) : 90.0 * below(8);
        const Point p = map_.map(w.x, w.y);
        // The full extent is rounded and then halved, so half units occur: a width of 5 units
        // gives 2.5, which needs 64-bit relative points. An ellipse rounds the half extent's
        // corner instead.
        const Point half{map_.quant(map_.lengthX(aw)) * 0.5, map_.quant(map_.lengthY(ah)) * 0.5};
        const int rc = KZV_arc(fl_, w.x, w.y, aw, ah, a0, a1);
        // Zero is tested before negative: a width of 0 with a negative height gives -2, not -1.
        if (half.x == 0 || half.y == 0) {
          expectResult(rc, -2, call + "KZV_arc");
          break;
        }
        if (half.x < 0 || half.y < 0) {
          expectResult(rc, -1, call + "KZV_arc negative");
          break;
        }
        expectResult(rc, 0, call + "KZV_arc");
        Expect e{fill_ ? Kind::FillArc : Kind::DrawArc, minPointSize(p), minRelPointSize(half)};
        e.a = stored(p, e.point_size), e.b = stored(half, e.rel_size);
        // The angles follow the point size of the centre, not the relative size used for the
        // radii.
        e.start_angle = angleVector(a0, e.point_size), e.end_angle = angleVector(a1, e.point_size);
        add(e, call + "KZV_arc");
        break;
      }
      case 11: {
        const Point w = worldPoint(), p = map_.map(w.x, w.y);
        expectResult(KZV_mark(fl_, w.x, w.y), 0, call + "KZV_mark");
        Expect e{Kind::Mark, minPointSize(p)};
        e.a = stored(p, e.point_size);
        add(e, call + "KZV_mark");
        break;
      }
      case 12: {
        const Point w = worldPoint(), p = map_.map(w.x, w.y);
        std::string text = below(4) ? "text " + std::to_string(i) : "";
        if (below(8) == 0) text = std::string(300, 'x');  // a two-byte length
        expectResult(KZV_text(fl_, w.x, w.y, text.c_str()), 0, call + "KZV_text");
        // An empty text succeeds but leaves no record.
        if (text.empty()) break;
        Expect e{Kind::Text, minPointSize(p)};
        e.a = stored(p, e.point_size), e.text = text;
        add(e, call + "KZV_text");
        break;
      }
      case 13: {
        const uint8_t mode = uint8_t(below(8));
        expectResult(KZV_setColorSize(fl_, mode), 0, call + "KZV_setColorSize");
        EXPECT_EQ(KZV_getColorSize(fl_), mode);
        Expect e{Kind::SetColorSize};
        e.radius = mode;
        add(e, call + "KZV_setColorSize");
        color_size_ = mode;
        break;
      }
      case 14: solidColour(call); break;
      case 15: palette(call); break;
      default: {
        const bool on = below(2);
        // KZV_setFill returns the previous state, and any nonzero argument such as 7 reads back as
        // 1. No record is expected; the setting shows in the kind of the shapes drawn later.
        EXPECT_EQ(KZV_setFill(fl_, on ? 7 : 0), fill_ ? 1 : 0);
        fill_ = on;
        EXPECT_EQ(KZV_getFill(fl_), on ? 1 : 0);
        break;
      }
    }
  }

  // The ellipse rule: half extents from the rounded corner, or exact ones
  // when rounding collapsed a direction. `rc` is the result when the call was
  // already made (a circle drawn as an ellipse).
  void ellipse(Point w, double ew, double eh, const std::string& call, std::optional<int> rc = {}) {
    const Point p = map_.map(w.x, w.y);
    Point half = map_.map(w.x + ew * 0.5, w.y + eh * 0.5) - p;
    // If either direction rounds to zero, both switch to exact values. Half extents of 0.3 and
    // 40.2 units whose width collapses are stored as 0.3 and 40.2, not 0.3 and 40.
    if (half.x == 0 || half.y == 0) half = map_.unrounded(w.x + ew * 0.5, w.y + eh * 0.5) - map_.unrounded(w.x, w.y);
    const int got = rc ? *rc : KZV_ellipse(fl_, w.x, w.y, ew, eh);
    // Zero and negative half extents are both errors here, where a box with a zero extent gives
    // -2.
    if (!(half.x > 0 && half.y > 0)) {
      expectResult(got, -1, call);
      return;
    }
    expectResult(got, 0, call);
    Expect e{fill_ ? Kind::FillEllipse : Kind::DrawEllipse, minPointSize(p), minRelPointSize(half)};
    e.a = stored(p, e.point_size), e.b = stored(half, e.rel_size);
    add(e, call);
  }

  // A colour for the colour size in force: valid, or (one time in eight) one
  // the size cannot hold.
  KZV_Color colour(bool* valid) {
    // The largest value for each colour size, indexed by the mode 0 to 7.
    static const uint32_t kMax[8] = {1, 255, 255, 4095, 65535, 0xFFFFFFFF, 0xFFFFFF, 0xFFFFFFFF};
    uint32_t limit = kMax[color_size_];
    // Modes 0 and 1 are also bounded by the palette in force: with two entries mode 1 allows 0 and
    // 1, and with a single entry both modes allow 0 alone.
    if (color_size_ <= 1) limit = std::min<uint32_t>(limit, uint32_t(palette_length_ - 1));
    *valid = true;
    // When the limit is the full 32 bits no invalid value exists, so a valid one is drawn. The
    // test also keeps limit + 1 from wrapping to 0.
    if (below(8) == 0 && limit != 0xFFFFFFFF) {
      *valid = false;
      return limit + 1 + uint32_t(below(3));
    }
    return uint32_t(std::uniform_int_distribution<uint64_t>(0, limit)(gen_));
  }

  // The four solid colour setters: the record holds the colour as passed,
  // and what it resolves to for a reader is what the getter reports.
  void solidColour(const std::string& call) {
    // The order must match the cases of the switch below, since both use the same index.
    static const Kind kinds[] = {Kind::SetLineColor, Kind::SetMarkColor, Kind::SetFillColor, Kind::SetTextColor};
    const int which = below(4);
    bool valid;
    const KZV_Color c = colour(&valid);
    int rc;
    KZV_Color got = 0;
    uint8_t got_size = 0;
    switch (which) {
      // rc takes the setter's result. The getter runs even after a refusal, but its values are
      // then unused.
      case 0: rc = KZV_setLineColor(fl_, c), KZV_getLineColor(fl_, &got, &got_size); break;
      case 1: rc = KZV_setMarkColor(fl_, c), KZV_getMarkColor(fl_, &got, &got_size); break;
      case 2: rc = KZV_setFillColor(fl_, c), KZV_getFillColor(fl_, &got, &got_size); break;
      default: rc = KZV_setTextColor(fl_, c), KZV_getTextColor(fl_, &got, &got_size); break;
    }
    const std::string name = call + std::string(kd::kindName(kinds[which])) + "(" + std::to_string(c) + ")";
    if (!valid) {
      expectResult(rc, -1, name);
      return;
    }
    expectResult(rc, 0, name);
    Expect e{kinds[which]};
    e.colour = {c, color_size_};
    e.resolved = {got, got_size};
    add(e, name);
  }

  void palette(const std::string& call) {
    // Three palettes in four have 1 to 8 entries, the rest 1 to 256.
    const int n = 1 + below(below(4) ? 8 : 256);
    std::vector<KZV_Color> colours(static_cast<size_t>(n));
    bool all_valid = true;
    for (KZV_Color& c : colours) {
      bool valid;
      c = colour(&valid);
      // One bad entry makes the whole palette refused. With eight entries, each valid seven times
      // in eight, about a third of the palettes pass.
      all_valid = all_valid && valid;
    }
    const int rc = KZV_setPalette(fl_, n, colours.data());
    if (!all_valid) {
      expectResult(rc, -1, call + "KZV_setPalette");
      return;
    }
    expectResult(rc, 0, call + "KZV_setPalette");
    int32_t len = 0;
    std::array<KZV_Color, 256> now{};
    uint8_t size = 0;
    KZV_getPalette(fl_, &len, now.data(), &size);
    EXPECT_EQ(len, n) << call;
    Expect e{Kind::SetPalette};
    for (int k = 0; k < n; ++k) {
      e.palette_written.push_back({colours[size_t(k)], color_size_});
      e.palette.push_back({now[size_t(k)], size});
    }
    add(e, call + "KZV_setPalette");
    // Updated after success only. The entries above were drawn against the old length, which is
    // the one in force during the call.
    palette_length_ = n;
  }

  void path(int type, const std::string& call) {
    const Point w0 = worldPoint();
    const Point start = map_.map(w0.x, w0.y);
    ASSERT_EQ(KZV_begin(fl_, type, w0.x, w0.y), 0) << call;
    std::vector<Point> rel;
    // One relative size serves the whole path, so it starts at the smallest and grows to the
    // largest that any step needs.
    unsigned rps = 3;
    Point last = start, wlast = w0;
    // One path in four gets 0 to 2 vertices, to reach the rules for short paths often.
    const int n = below(4) == 0 ? below(3) : below(40);
    for (int k = 0; k < n; ++k) {
      Point w = nextPoint(wlast);
      if (type == KZV_BEGIN_POLYGON && k == n - 1 && below(2)) w = w0;  // closing vertex
      const Point p = map_.map(w.x, w.y);
      const int rc = KZV_vertex(fl_, w.x, w.y);
      // A vertex that lands on the last accepted point is dropped and neither position advances,
      // so the next step is still measured from that accepted point.
      if (p.x == last.x && p.y == last.y) {
        expectResult(rc, -2, call + " vertex");
        continue;
      }
      expectResult(rc, 0, call + " vertex");
      rel.push_back(p - last);
      // The step of a closing vertex counts for the size as well, even if it is dropped from the
      // record further down.
      rps = std::max(rps, minRelPointSize(p - last));
      last = p;
      wlast = w;
    }
    const int rc = KZV_end(fl_);
    std::size_t count = rel.size();
    // Too few is judged by the vertices passed, nothing by those accepted. A polygon given three
    // repeats has n of 3 and count of 0, so it ends with -2 and not -1.
    bool too_few = n < (type == KZV_BEGIN_POLYLINE ? 1 : 2);
    bool nothing = !too_few && count < (type == KZV_BEGIN_POLYLINE ? 1u : 2u);
    // A last vertex on the start is left out of the record, and two others must remain. From A to
    // B and back to A gives two steps, one after the drop, so the end fails with -1.
    if (type == KZV_BEGIN_POLYGON && !too_few && !nothing && last.x == start.x && last.y == start.y) {
      --count;
      too_few = count < 2;
    }
    if (too_few) {
      expectResult(rc, -1, call + " end with too few points");
      // After -1 the path is still open and has to be cancelled before the next call. After -2 it
      // is already finished.
      EXPECT_EQ(KZV_cancel(fl_), 0);
      return;
    }
    if (nothing) {
      expectResult(rc, -2, call + " end with only repeats");
      return;
    }
    expectResult(rc, 0, call + " end");
    const Kind kind = type == KZV_BEGIN_POLYLINE ? Kind::Polyline : fill_ ? Kind::FillPolygon : Kind::DrawPolygon;
    Expect e{kind, minPointSize(start), rps};
    e.a = stored(start, e.point_size);
    for (std::size_t k = 0; k < count; ++k) e.rel.push_back(stored(rel[k], rps));
    add(e, call);
  }

  void cubic(const std::string& call) {
    const Point w0 = worldPoint();
    const Point start = map_.map(w0.x, w0.y);
    ASSERT_EQ(KZV_begin(fl_, KZV_BEGIN_CUBIC, w0.x, w0.y), 0) << call;
    // The refused vertex must leave the path untouched: the expectations below go on as if it had
    // not been made.
    EXPECT_EQ(KZV_vertex(fl_, w0.x, w0.y), -1) << call << ": a vertex on a cubic path";
    std::vector<Point> rel;
    unsigned rps = 3;
    Point last = start, wlast = w0;
    const int n = below(4) == 0 ? below(2) : below(12);
    for (int k = 0; k < n; ++k) {
      const Point c1 = nextPoint(wlast), c2 = nextPoint(c1), end = nextPoint(c2);
      const Point p1 = map_.map(c1.x, c1.y), p2 = map_.map(c2.x, c2.y), p3 = map_.map(end.x, end.y);
      const int rc = KZV_cubic(fl_, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
      auto same = [](Point a, Point b) { return a.x == b.x && a.y == b.y; };
      // A segment is dropped only if all three of its points fall on the last one. A kept segment
      // may therefore contain (0,0) steps, which raise the size to at least 6 bits.
      if (same(p1, last) && same(p2, last) && same(p3, last)) {
        expectResult(rc, -2, call + " segment");
        continue;
      }
      expectResult(rc, 0, call + " segment");
      // Each point is relative to the one before it, control points included, not to the start of
      // the segment.
      for (const Point d : {p1 - last, p2 - p1, p3 - p2}) {
        rel.push_back(d);
        rps = std::max(rps, minRelPointSize(d));
      }
      last = p3;
      wlast = end;
    }
    const int rc = KZV_end(fl_);
    if (n < 1) {
      expectResult(rc, -1, call + " end with too few points");
      EXPECT_EQ(KZV_cancel(fl_), 0);
      return;
    }
    if (rel.empty()) {
      expectResult(rc, -2, call + " end with only repeats");
      return;
    }
    expectResult(rc, 0, call + " end");
    Expect e{fill_ ? Kind::FillCubicBezier : Kind::DrawCubicBezier, minPointSize(start), rps};
    e.a = stored(start, e.point_size);
    e.nsegs = uint32_t(rel.size() / 3);
    // A filled curve is stored without its last displacement, though nsegs still counts that
    // segment: two segments give 6 steps when drawn and 5 when filled. The omitted step has
    // already counted towards rps.
    for (std::size_t k = 0; k < rel.size() - (fill_ ? 1 : 0); ++k) e.rel.push_back(stored(rel[k], rps));
    add(e, call);
  }

  void check() {
    const std::vector<uint8_t> bytes = kd::readFile(path_);
    kd::Drawing d;
    // A decoding error ends the check, since d would hold nothing to compare.
    ASSERT_NO_THROW(d = kd::decodeAll(bytes, {.strict = true})) << path_;
    EXPECT_EQ(d.compressed, comp_);
    // The header and the three closing size records of the main stream.
    const unsigned P = std::max({minPointSize({map_.kxmin, map_.kymin}), minPointSize({map_.kxmax, map_.kymax}),
                                 minPointSize({double(wres_), double(hres_)}), minPointSize({wmm_, hmm_})});
    EXPECT_EQ(d.header.point_size, P);
    EXPECT_EQ(d.header.rel_point_size, P);
    EXPECT_EQ(d.header.resolution, stored(Point{double(wres_), double(hres_)}, P));
    EXPECT_EQ(d.header.box_ll, stored(Point{map_.kxmin, map_.kymin}, P));
    EXPECT_EQ(d.header.box_ur, stored(Point{map_.kxmax, map_.kymax}, P));
    EXPECT_EQ(d.header.size_mm, stored(Point{wmm_, hmm_}, P));
    EXPECT_EQ(d.header.background, bg_);
    // Guards the three fixed indexes that follow.
    ASSERT_GE(d.records.size(), 3u);
    EXPECT_EQ(d.records[0].kind, Kind::SetColorSize);
    EXPECT_EQ(d.records[0].as<kd::SetColorSize>().mode, 6);
    EXPECT_EQ(d.records[1].as<kd::SetPointSize>().size, P);
    EXPECT_EQ(d.records[2].as<kd::SetRelPointSize>().size, P);
    // The layer stream: the expected records, with size records in between.
    std::size_t k = 0;
    for (std::size_t i = 3; i < d.records.size(); ++i) {
      const kd::Record& r = d.records[i];
      // Size records are not matched on their own. Their effect is checked through r.sizes, which
      // compare holds against the smallest size the record needs.
      if (r.kind == Kind::SetPointSize || r.kind == Kind::SetRelPointSize) continue;
      // Fatal because expect_[k] below would otherwise read past the end.
      ASSERT_LT(k, expect_.size()) << "an extra " << r.name() << " at byte " << r.offset;
      compare(expect_[k++], r);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Catches the opposite case, calls whose records are absent from the end of the file.
    EXPECT_EQ(k, expect_.size()) << "records missing from the file";
  }

  std::mt19937 gen_;
  bool raw_, comp_;
  double wx0_ = 0, wx1_ = 0, wy0_ = 0, wy1_ = 0, wmm_ = 100, hmm_ = 100;
  int32_t wres_ = 4096, hres_ = 4096;
  KZV_Color bg_ = 0xFFFFFF;
  // Must stay below the generator, the modes and the fields that pick writes. Members are
  // initialised in declaration order, so a field declared later would have its default written
  // over the picked value.
  Mapping map_;
  std::string path_;
  KZV_File* fl_ = nullptr;
  // Model of the writer's state in a new file; these values must match those set for a new layer
  // in step.
  bool fill_ = false;
  uint8_t color_size_ = KZV_COLOR_RGB;
  int palette_length_ = 2;
  std::vector<Expect> expect_;
};

// The parameter is a pair of flags: bit 0 selects raw, bit 1 compression.
class RoundTripDump : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripDump, RandomDrawingDecodesAsCalled) {
  const int variant = GetParam();
  for (uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Multiplying by 4 gives the variants separate seeds, 0 to 47 without overlap, so each mode
    // sees different drawings.
    Drawing d(seed * 4 + uint32_t(variant), variant & 1, variant & 2);
    d.run(300);
    // Stops at the first failing seed, also after non-fatal failures.
    if (HasFailure()) return;
  }
}

// Quantized and raw, plain and compressed.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTripDump, ::testing::Values(0, 1, 2, 3), [](const auto& info) {
  // Variant 3 becomes RawGzip. Test names must be unique and made of letters, digits and
  // underscores.
  return std::string(info.param & 1 ? "Raw" : "Quantized") + (info.param & 2 ? "Gzip" : "Plain");
});

TEST(RoundTripDump, EmptyFileIsTheFormatsEmptyDrawing) {
  const std::string path = tmpPath("empty.kzv");
  KZV_FileOptions* opt = KZV_newFileOptions();
  // Compression is off because the byte count below is that of the plain format.
  KZV_setCompressionFileOption(opt, 0);
  KZV_File* fl = KZV_create(path.c_str(), opt);
  KZV_deleteFileOptions(opt);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_close(fl), 0);
  const std::vector<uint8_t> bytes = kd::readFile(path);
  EXPECT_EQ(bytes.size(), 33u);
  const kd::Drawing d = kd::decodeAll(bytes, {.strict = true});
  // The same three opening records that check expects ahead of the drawn ones.
  EXPECT_EQ(d.records.size(), 3u);
  std::remove(path.c_str());
}

}  // namespace
