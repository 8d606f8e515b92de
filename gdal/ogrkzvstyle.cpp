// ogrkzvstyle.cpp - OGR feature style strings to KZV drawing attributes and back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <memory>
#include <numbers>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"
#include "kzvdefs.h"
#include "kzvstyle.hpp"
#include "ogr_featurestyle.h"
#include "ogrkzv.h"

namespace kzv::ogr {

namespace {

// A colour parameter ("#RRGGBB" or "#RRGGBBAA") as 0xRRGGBB; nullopt when it
// is not one. `transparent` is set when its alpha is 0.
std::optional<uint32_t> colorOf(const char* value, bool& transparent) {
  bool has_alpha = false;
  const auto v = value ? style::parseHexColor(value, &has_alpha) : std::nullopt;
  if (!v) return std::nullopt;
  transparent = has_alpha && (*v & 0xFF) == 0;
  return has_alpha ? *v >> 8 : *v;
}

// A length of the style syntax ("4px", "2mm", "1.5pt", "3") in millimetres,
// converted as OGR converts a pen width; nullopt when it is not one.
std::optional<double> lengthMm(const char* token) {
  if (!token || !*token) return std::nullopt;
  for (const char* c = token; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-' && *c != '+') return std::nullopt;
  OGRStyleMgr mgr;
  if (!mgr.InitStyleString(CPLSPrintf("PEN(w:%s)", token)) || mgr.GetPartCount() != 1) return std::nullopt;
  std::unique_ptr<OGRStyleTool> tool(mgr.GetPart(0));
  if (!tool || tool->GetType() != OGRSTCPen) return std::nullopt;
  tool->SetUnit(OGRSTUMM);
  GBool dflt = TRUE;
  const double mm = static_cast<OGRStylePen&>(*tool).Width(dflt);
  if (dflt || !std::isfinite(mm) || mm < 0.0) return std::nullopt;
  return mm;
}

// The OGR predefined pens.
std::optional<uint16_t> dashesOfPenId(const char* id, bool& none) {
  if (!id) return std::nullopt;
  if (std::strstr(id, "ogr-pen-1")) { none = true; return std::nullopt; }
  static const struct { const char* id; uint16_t dashes; } pens[] = {
      {"ogr-pen-0", 0xFFFF}, {"ogr-pen-2", 0xFF00}, {"ogr-pen-3", 0xF0F0}, {"ogr-pen-4", 0xFFF0},
      {"ogr-pen-5", 0xCCCC}, {"ogr-pen-6", 0xFF18}, {"ogr-pen-7", 0xFCCC}};
  for (const auto& p : pens)
    if (std::strstr(id, p.id)) return p.dashes;
  return std::nullopt;
}

int markTypeOfSymbolId(const char* id) {
  // ogr-sym-0 cross, 1 diagonal cross, 2/3 circle, 4/5 square, 6/7 triangle,
  // 8/9 star: the nearest KZV marks.
  static const int map[] = {KZV_MARK_PLUS,           KZV_MARK_CROSS,  KZV_MARK_HOLLOW_CIRCLE,
                            KZV_MARK_CIRCLE,         KZV_MARK_HOLLOW_SQUARE, KZV_MARK_SQUARE,
                            KZV_MARK_HOLLOW_DIAMOND, KZV_MARK_DIAMOND, KZV_MARK_STAR, KZV_MARK_STAR};
  const char* p = id ? std::strstr(id, "ogr-sym-") : nullptr;
  if (!p) return KZV_MARK_PLUS;
  const int n = std::atoi(p + 8);
  return n >= 0 && n < 10 ? map[n] : KZV_MARK_PLUS;
}

int typefaceOfFont(const char* font) {
  if (!font || !*font) return KZV_FONT_DEFAULT;
  std::string f(font);
  std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (f.find("mono") != std::string::npos || f.find("courier") != std::string::npos) return KZV_FONT_MONOSPACE;
  if (f.find("sans") != std::string::npos || f.find("arial") != std::string::npos ||
      f.find("helvetica") != std::string::npos)
    return KZV_FONT_SANS_SERIF;
  if (f.find("serif") != std::string::npos || f.find("times") != std::string::npos) return KZV_FONT_SERIF;
  return KZV_FONT_DEFAULT;
}

// A length in millimetres; nullopt when unset or not positive (0 is the
// parser's value for an absent width). `is_default` is the flag that the
// getter set: the getter is called first, then the flag read.
std::optional<double> mm(double v, GBool is_default) {
  if (is_default || !std::isfinite(v) || !(v > 0.0)) return std::nullopt;
  return v;
}

}  // namespace

bool parseStyle(const char* text, Style& out) {
  if (!text || !*text) return true;
  OGRStyleMgr mgr;
  if (!mgr.InitStyleString(text)) return false;
  const int parts = mgr.GetPartCount();
  for (int i = 0; i < parts; ++i) {
    std::unique_ptr<OGRStyleTool> tool(mgr.GetPart(i));
    if (!tool) continue;
    tool->SetUnit(OGRSTUMM);
    GBool dflt = TRUE;
    switch (tool->GetType()) {
      case OGRSTCPen: {
        auto& pen = static_cast<OGRStylePen&>(*tool);
        out.has_pen = true;
        const char* id = pen.Id(dflt);
        bool none = false;
        if (!dflt) {
          if (auto d = dashesOfPenId(id, none)) out.pen_dashes = d;
        }
        const char* c = pen.Color(dflt);
        if (!dflt && c) {
          bool transparent = false;
          if (auto rgb = colorOf(c, transparent)) out.pen_color = rgb;
          none = none || transparent;
        }
        out.pen_none = none;
        const double width = pen.Width(dflt);
        if (auto w = mm(width, dflt)) out.pen_width_mm = w;
        const char* pattern = pen.Pattern(dflt);
        if (!dflt && pattern && *pattern) {
          // Where the width is given, the lengths are made a pattern in the
          // file they are drawn in (penDashes); without it only their
          // proportions are known.
          std::vector<double> lengths;
          const CPLStringList tokens(CSLTokenizeString2(pattern, " ", 0));
          bool valid = true;
          for (int k = 0; k < tokens.size() && valid; ++k) {
            const auto l = lengthMm(tokens[k]);
            valid = l.has_value();
            if (valid) lengths.push_back(*l);
          }
          if (valid && out.pen_width_mm) {
            out.pen_dash_mm = std::move(lengths);
            out.pen_dashes.reset();
          } else if (valid) {
            out.pen_dashes = style::dashMaskFromLengths(lengths, 0.0);
            out.pen_dash_mm.clear();
          }
        }
        break;
      }
      case OGRSTCBrush: {
        auto& brush = static_cast<OGRStyleBrush&>(*tool);
        out.has_brush = true;
        const char* id = brush.Id(dflt);
        bool none = !dflt && id && std::strstr(id, "ogr-brush-1") != nullptr;
        const char* c = brush.ForeColor(dflt);
        if (!dflt && c) {
          bool transparent = false;
          if (auto rgb = colorOf(c, transparent)) out.brush_color = rgb;
          none = none || transparent;
        }
        out.brush_none = none;
        break;
      }
      case OGRSTCSymbol: {
        auto& sym = static_cast<OGRStyleSymbol&>(*tool);
        out.has_symbol = true;
        const char* id = sym.Id(dflt);
        if (!dflt) out.mark_type = markTypeOfSymbolId(id);
        const char* c = sym.Color(dflt);
        bool transparent = false;
        if (!dflt && c)
          if (auto rgb = colorOf(c, transparent)) out.mark_color = rgb;
        const double size = sym.Size(dflt);
        if (auto s = mm(size, dflt)) out.mark_size_mm = s;
        break;
      }
      case OGRSTCLabel: {
        auto& label = static_cast<OGRStyleLabel&>(*tool);
        out.has_label = true;
        const char* t = label.TextString(dflt);
        if (!dflt && t) out.label_text = std::string(t);
        const double size = label.Size(dflt);
        if (auto s = mm(size, dflt)) out.label_size_mm = s;
        const char* c = label.ForeColor(dflt);
        bool transparent = false;
        if (!dflt && c)
          if (auto rgb = colorOf(c, transparent)) out.label_color = rgb;
        const double a = label.Angle(dflt);
        if (!dflt && std::isfinite(a)) out.label_angle = a;
        const int anchor = label.Anchor(dflt);
        if (!dflt) out.label_alignment = ogrAnchorToAlignment(anchor);
        const char* font = label.FontName(dflt);
        if (!dflt) out.label_typeface = typefaceOfFont(font);
        GBool d_bold = TRUE, d_italic = TRUE;
        const bool bold = label.Bold(d_bold) != 0;
        const bool italic = label.Italic(d_italic) != 0;
        if (!d_bold || !d_italic)
          out.label_font_style = (bold ? KZV_FONT_BOLD : 0) | (italic ? KZV_FONT_ITALIC : 0);
        break;
      }
      default:
        break;
    }
  }
  return true;
}

Style mergeStyle(const Style& base, const Style& over) {
  Style s = base;
  auto take = [](auto& to, const auto& from) {
    if (from) to = from;
  };
  if (over.has_pen) {
    s.has_pen = true;
    s.pen_none = over.pen_none;
    take(s.pen_color, over.pen_color);
    take(s.pen_width_mm, over.pen_width_mm);
    if (over.pen_dashes || !over.pen_dash_mm.empty()) {
      s.pen_dashes = over.pen_dashes;
      s.pen_dash_mm = over.pen_dash_mm;
    }
  }
  if (over.has_brush) {
    s.has_brush = true;
    s.brush_none = over.brush_none;
    take(s.brush_color, over.brush_color);
  }
  if (over.has_symbol) {
    s.has_symbol = true;
    take(s.mark_type, over.mark_type);
    take(s.mark_color, over.mark_color);
    take(s.mark_size_mm, over.mark_size_mm);
  }
  if (over.has_label) {
    s.has_label = true;
    take(s.label_text, over.label_text);
    take(s.label_size_mm, over.label_size_mm);
    take(s.label_color, over.label_color);
    take(s.label_angle, over.label_angle);
    take(s.label_alignment, over.label_alignment);
    take(s.label_typeface, over.label_typeface);
    take(s.label_font_style, over.label_font_style);
  }
  return s;
}

uint16_t penDashes(const Style& s, uint32_t weight, double units_per_mm, double box_side) {
  if (s.pen_dash_mm.empty()) return s.pen_dashes.value_or(0xFFFF);
  std::vector<double> units;
  units.reserve(s.pen_dash_mm.size());
  for (double mm : s.pen_dash_mm) units.push_back(mm * units_per_mm);
  return style::dashMaskFromLengths(units, style::dashBitLength(weight, box_side));
}

std::string colorString(uint32_t rgb) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  return buf;
}

std::string dashString(uint16_t dashes, double bit_mm) {
  // One period of the pattern, from its first dash, each bit `bit_mm` long.
  std::string out;
  for (int n : style::dashLengthsOfMask(dashes)) {
    if (!out.empty()) out += ' ';
    out += CPLSPrintf("%.6gmm", n * bit_mm);
  }
  return out;
}

std::string mmString(uint32_t units, double mm_per_unit) {
  const double mm = units * mm_per_unit;
  std::string s = CPLSPrintf("%.6g", mm);
  if (std::round(CPLAtof(s.c_str()) / mm_per_unit) != units) s = CPLSPrintf("%.17g", mm);
  return s + "mm";
}

std::string penString(uint32_t rgb, uint32_t weight, uint16_t dashes, double mm_per_unit, double box_side) {
  std::string s = "PEN(c:" + colorString(rgb) + ",w:" + mmString(weight, mm_per_unit);
  if (dashes == 0) return s + ",id:\"ogr-pen-1\")";
  if (dashes != 0xFFFF) s += ",p:\"" + dashString(dashes, style::dashBitLength(weight, box_side) * mm_per_unit) + "\"";
  return s + ")";
}

bool writesDirection(double degrees, const kzv::decode::Angle& a, unsigned point_size) {
  double deg = std::fmod(degrees, 360.0);
  if (deg < 0) deg += 360.0;
  const double r = ((deg / 360) * 2) * std::numbers::pi;
  const double c = std::cos(r), s = std::sin(r);
  const double k = point_size == 16 ? 127 : point_size == 24 ? 2047 : point_size == 32 ? 32767 : 0;
  if (k > 0) return std::floor(c * k) == a.vector.x && std::floor(s * k) == a.vector.y;
  if (point_size == 64) return static_cast<float>(c) == a.vector.x && static_cast<float>(s) == a.vector.y;
  return c == a.vector.x && s == a.vector.y;
}

std::string degreesString(const kzv::decode::Angle& a, unsigned point_size) {
  std::string s;
  for (int digits : {6, 9, 12, 15, 17}) {
    s = CPLSPrintf("%.*g", digits, a.degrees);
    if (writesDirection(CPLAtof(s.c_str()), a, point_size)) break;
  }
  return s;
}

const char* typefaceName(int typeface) {
  static const char* const names[] = {"Serif", "Monospace", "Sans"};
  return typeface >= KZV_FONT_SERIF && typeface <= KZV_FONT_SANS_SERIF ? names[typeface - KZV_FONT_SERIF] : nullptr;
}

int markTypeToOgrSymbol(int mark_type) {
  static const int map[] = {0, 1, 8, 3, 2, 5, 4, 7, 6};
  return mark_type >= 0 && mark_type <= 8 ? map[mark_type] : 0;
}

int ogrAnchorToAlignment(int anchor) {
  static const int map[] = {KZV_TEXT_BASELEFT,   KZV_TEXT_BASECENTER,   KZV_TEXT_BASERIGHT,
                            KZV_TEXT_CENTERLEFT, KZV_TEXT_CENTER,       KZV_TEXT_CENTERRIGHT,
                            KZV_TEXT_TOPLEFT,    KZV_TEXT_TOPCENTER,    KZV_TEXT_TOPRIGHT,
                            KZV_TEXT_BOTTOMLEFT, KZV_TEXT_BOTTOMCENTER, KZV_TEXT_BOTTOMRIGHT};
  return anchor >= 1 && anchor <= 12 ? map[anchor - 1] : KZV_TEXT_BASECENTER;
}

int alignmentToOgrAnchor(int alignment) {
  for (int a = 1; a <= 12; ++a)
    if (ogrAnchorToAlignment(a) == alignment) return a;
  return 2;
}

}  // namespace kzv::ogr
