// test_decode_svg_util.h - hand-made KZV streams and rendering through rsvg-convert
// for the SVG renderer's tests.
#ifndef KZV_TESTS_SVG_TEST_UTIL_H
#define KZV_TESTS_SVG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kzvdefs.h"
#include "svg/png.hpp"
#include "svg/svgrender.hpp"

namespace svgtest {

// A KZV stream written byte by byte: the header at point size 32 (both point
// sizes 32, colour size RGB), the box from (-50, -50) to (50, 50) and a
// physical size of 100 by 100 mm, so that a 100-pixel rendering shows one
// file unit per pixel: file (x, y) is pixel column x + 50, row 50 - y.
class Kzv {
 public:
  explicit Kzv(uint32_t background = 0xFFFFFF) {
    bytes_ = {0x4B, 0x5A, 0x56, 0x98, 0xE1, 0x00, 0x00, 0x04, 0x20, 0x20};
    point(100, 100);
    point(-50, -50);
    point(50, 50);
    point(100, 100);
    rgb(background);
  }

  Kzv& code(uint8_t c) { bytes_.push_back(c); return *this; }
  Kzv& byte(uint8_t b) { bytes_.push_back(b); return *this; }
  Kzv& u16(uint16_t v) { byte(uint8_t(v >> 8)); return byte(uint8_t(v)); }
  // A point or a relative point at size 32: two 16-bit integers.
  Kzv& point(int x, int y) { u16(uint16_t(int16_t(x))); return u16(uint16_t(int16_t(y))); }
  Kzv& size(uint32_t n) {
    if (n < 128) return byte(uint8_t(n));
    return byte(uint8_t(0x80 | (n >> 8))).byte(uint8_t(n));
  }
  Kzv& sid(int v) { return byte(uint8_t(v & 0x7F)); }  // -64 to 63
  Kzv& text(const std::string& s) {
    size(uint32_t(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Kzv& rgb(uint32_t c) { return byte(uint8_t(c >> 16)).byte(uint8_t(c >> 8)).byte(uint8_t(c)); }

  // Records used often.
  Kzv& layer(const std::string& name, bool visible = true) {
    return code(0x01).byte(visible ? 0x80 : 0x00).text(name);
  }
  Kzv& fillColor(uint32_t c) { return code(0x64).rgb(c); }
  Kzv& lineColor(uint32_t c) { return code(0x5F).rgb(c); }
  Kzv& lineStyle(uint8_t joint, uint8_t begin, uint8_t end, uint8_t weight) {
    return code(0x61).byte(joint).byte(begin).byte(end).byte(weight);
  }
  Kzv& fillBox(int x, int y, int w, int h) { return code(0x35).point(x, y).point(w, h); }
  Kzv& polyline(std::initializer_list<std::pair<int, int>> pts) {
    code(0x10);
    auto it = pts.begin();
    point(it->first, it->second);
    size(uint32_t(pts.size() - 1));
    for (auto prev = it++; it != pts.end(); prev = it++) point(it->first - prev->first, it->second - prev->second);
    return *this;
  }
  // An edge of one 32-bit segment through the given vertices.
  Kzv& setEdge(std::initializer_list<std::pair<int, int>> pts) {
    code(0x3B);
    auto it = pts.begin();
    point(it->first, it->second);
    size(1).byte(32).size(uint32_t(pts.size() - 1));
    for (auto prev = it++; it != pts.end(); prev = it++) point(it->first - prev->first, it->second - prev->second);
    return *this;
  }
  Kzv& setFace(std::initializer_list<int> edges, std::initializer_list<int> holes) {
    code(0x3C).size(uint32_t(edges.size()));
    for (int e : edges) sid(e);
    size(uint32_t(holes.size()));
    for (int h : holes) size(uint32_t(h));
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string svg() const { return kzv::svg::renderSvg(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::string tmpPath(const std::string& name) {
  const char* dir = std::getenv("KZV_TEST_TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

inline void writeText(const std::string& path, const std::string& s) {
  std::ofstream f(path, std::ios::binary);
  f << s;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline bool haveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Renders `svg` with rsvg-convert at 100 x 100 pixels; nullopt when the
// conversion fails (the test then fails with the command's output).
inline std::optional<kzv::svg::Raster> rasterize(const std::string& svg, const std::string& name) {
  const std::string in = tmpPath(name + ".svg"), out = tmpPath(name + ".png");
  writeText(in, svg);
  std::remove(out.c_str());
  const std::string cmd = "rsvg-convert -w 100 -h 100 -o '" + out + "' '" + in + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return kzv::svg::decodePng(readBytes(out));
}

// The pixel showing file position (x, y) in a 100 x 100 rendering, 0xRRGGBB.
inline uint32_t colorAt(const kzv::svg::Raster& r, int x, int y) {
  return r.at(uint32_t(x + 50), uint32_t(50 - y)) >> 8;
}

}  // namespace svgtest

#define SKIP_WITHOUT_RSVG()                                                              \
  do {                                                                                   \
    if (!svgtest::haveTool("rsvg-convert"))                                              \
      GTEST_SKIP() << "rsvg-convert is not installed (Debian package librsvg2-bin)";     \
  } while (0)

#endif  // KZV_TESTS_SVG_TEST_UTIL_H
