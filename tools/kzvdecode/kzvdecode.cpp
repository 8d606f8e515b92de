// kzvdecode.cpp - the KZV reader: bit reader, value decoders, record decoders.
#include "kzvdecode/kzvdecode.hpp"
#include "kzvdefs.h"

// A build for a host that inflates gzip itself (the browser viewer's
// WebAssembly module) defines KZV_DECODE_NO_ZLIB and reads plain streams.
#ifndef KZV_DECODE_NO_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

namespace kzv::decode {

// ---------------------------------------------------------------------------
// Names and codes

namespace {

struct KindInfo {
  Kind kind;
  std::string_view name;
};

constexpr KindInfo kKinds[] = {
    {Kind::Extension, "Extension"},
    {Kind::Layer, "Layer"},
    {Kind::Object, "Object"},
    {Kind::Polyline, "Polyline"},
    {Kind::DrawPolygon, "DrawPolygon"},
    {Kind::DrawCubicBezier, "DrawCubicBezier"},
    {Kind::DrawArc, "DrawArc"},
    {Kind::FillPolygon, "FillPolygon"},
    {Kind::FillCubicBezier, "FillCubicBezier"},
    {Kind::FillArc, "FillArc"},
    {Kind::Text, "Text"},
    {Kind::Shape, "Shape"},
    {Kind::Image, "Image"},
    {Kind::Mark, "Mark"},
    {Kind::Line, "Line"},
    {Kind::DrawBox, "DrawBox"},
    {Kind::DrawCircle, "DrawCircle"},
    {Kind::DrawEllipse, "DrawEllipse"},
    {Kind::FillBox, "FillBox"},
    {Kind::FillCircle, "FillCircle"},
    {Kind::FillEllipse, "FillEllipse"},
    {Kind::StampShape, "StampShape"},
    {Kind::RepeatShape, "RepeatShape"},
    {Kind::FullImage, "FullImage"},
    {Kind::SetEdge, "SetEdge"},
    {Kind::SetFace, "SetFace"},
    {Kind::DrawEdge, "DrawEdge"},
    {Kind::DrawEdgeRange, "DrawEdgeRange"},
    {Kind::FillFace, "FillFace"},
    {Kind::SetPointSize, "SetPointSize"},
    {Kind::SetRelPointSize, "SetRelPointSize"},
    {Kind::SetColorSize, "SetColorSize"},
    {Kind::SetBlendMode, "SetBlendMode"},
    {Kind::SetLineColor, "SetLineColor"},
    {Kind::SetLineDashes, "SetLineDashes"},
    {Kind::SetLineStyle, "SetLineStyle"},
    {Kind::SetMarkColor, "SetMarkColor"},
    {Kind::SetMarkStyle, "SetMarkStyle"},
    {Kind::SetFillColor, "SetFillColor"},
    {Kind::SetGradientFill, "SetGradientFill"},
    {Kind::SetTextureFill, "SetTextureFill"},
    {Kind::SetStretchedTextureFill, "SetStretchedTextureFill"},
    {Kind::SetImageStretchMode, "SetImageStretchMode"},
    {Kind::SetTextColor, "SetTextColor"},
    {Kind::SetFont, "SetFont"},
    {Kind::SetTextAlignment, "SetTextAlignment"},
    {Kind::SetPalette, "SetPalette"},
    {Kind::SetImage, "SetImage"},
    {Kind::BeginSetShape, "BeginSetShape"},
    {Kind::EndSetShape, "EndSetShape"},
};

constexpr auto kKindList = [] {
  std::array<Kind, std::size(kKinds)> list{};
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = kKinds[i].kind;
  return list;
}();

// Code byte -> index into kKinds, or -1.
constexpr auto kCodeTable = [] {
  std::array<int8_t, 256> t{};
  for (auto& e : t) e = -1;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) t[static_cast<uint8_t>(kKinds[i].kind)] = int8_t(i);
  const auto sp = static_cast<uint8_t>(Kind::SetPointSize);
  for (int c = 0; c < 5; ++c) t[sp + c] = t[sp];
  const auto srp = static_cast<uint8_t>(Kind::SetRelPointSize);
  for (int c = 0; c < 8; ++c) t[srp + c] = t[srp];
  return t;
}();

constexpr uint8_t kPointSizes[] = {16, 24, 32, 64, 128};
constexpr uint8_t kRelPointSizes[] = {3, 6, 8, 16, 24, 32, 64, 128};

bool isPointSize(unsigned s) noexcept {
  return std::find(std::begin(kPointSizes), std::end(kPointSizes), s) != std::end(kPointSizes);
}
bool isRelPointSize(unsigned s) noexcept {
  return std::find(std::begin(kRelPointSizes), std::end(kRelPointSizes), s) !=
         std::end(kRelPointSizes);
}

// Bits of one colour at each colour size.
constexpr unsigned kColorBits[8] = {1, 8, 8, 12, 16, 32, 24, 32};

// Compass code -> (dx, dy): code k is the step k x 45 degrees counterclockwise.
constexpr int kCompass[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};

std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

// Sign-extends the low n bits of v (1 <= n <= 32).
int32_t signExtend(uint64_t v, unsigned n) noexcept {
  const uint64_t m = uint64_t{1} << (n - 1);
  const uint64_t x = v & ((m << 1) - 1);
  return static_cast<int32_t>(static_cast<int64_t>(x ^ m) - static_cast<int64_t>(m));
}

}  // namespace

std::string_view kindName(Kind k) noexcept {
  const int i = kCodeTable[static_cast<uint8_t>(k)];
  return i < 0 ? std::string_view{"?"} : kKinds[i].name;
}

std::optional<Kind> kindOfCode(uint8_t code) noexcept {
  const int i = kCodeTable[code];
  if (i < 0) return std::nullopt;
  return kKinds[i].kind;
}

std::span<const Kind> allKinds() noexcept { return kKindList; }

namespace {
uint8_t channel(double v) noexcept { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }
}  // namespace

Rgba rgbaOf(Color c) noexcept {
  const uint32_t v = c.value;
  switch (c.size) {
    case KZV_COLOR_GRAY8: { const auto g = static_cast<uint8_t>(v & 0xFF); return {g, g, g, 1.0}; }
    case KZV_COLOR_GRAY12: { const auto g = channel((v & 0xFFF) / 4095.0); return {g, g, g, 1.0}; }
    case KZV_COLOR_GRAY16: { const auto g = channel((v & 0xFFFF) / 65535.0); return {g, g, g, 1.0}; }
    case KZV_COLOR_GA: {
      const auto g = channel((v >> 16) / 65535.0);
      return {g, g, g, (v & 0xFFFF) / 65535.0};
    }
    case KZV_COLOR_RGBA:
      return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
              (v & 0xFF) / 255.0};
    case KZV_COLOR_RGB:
    default:  // the index sizes are resolved before they get here
      return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 1.0};
  }
}

Point toMillimetres(const Header& h, Point p) noexcept {
  const double w = h.box_ur.x - h.box_ll.x, ht = h.box_ur.y - h.box_ll.y;
  return {(p.x - h.box_ll.x) / w * h.size_mm.x, (p.y - h.box_ll.y) / ht * h.size_mm.y};
}

Point extentToMillimetres(const Header& h, Point d) noexcept {
  const double w = h.box_ur.x - h.box_ll.x, ht = h.box_ur.y - h.box_ll.y;
  return {d.x / w * h.size_mm.x, d.y / ht * h.size_mm.y};
}

DecodeError::DecodeError(uint64_t offset, const std::string& expected)
    : std::runtime_error("byte " + std::to_string(offset) + ": expected " + expected),
      offset_(offset),
      expected_(expected) {}

namespace {
// a * b + c, saturating at the largest value instead of wrapping.
uint64_t mulAdd(uint64_t a, uint64_t b, uint64_t c) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (b != 0 && a > kMax / b) return kMax;
  const uint64_t ab = a * b;
  return ab > kMax - c ? kMax : ab + c;
}
}  // namespace

uint64_t Options::maxInflated(uint64_t input_bytes) const noexcept {
  return std::min(max_inflated_bytes, mulAdd(input_bytes, inflate_ratio, inflate_allowance));
}

uint64_t Options::valueBudget(uint64_t input_bytes) const noexcept {
  return mulAdd(input_bytes, values_per_byte, values_allowance);
}

void Budget::spend(uint64_t n, uint64_t offset) {
  if (n > left_) {
    left_ = 0;
    throw DecodeError(offset, "at most " + std::to_string(limit_) +
                                  " values in all for a file of this size, found more (limit of the reader)");
  }
  left_ -= n;
}

// ---------------------------------------------------------------------------
// Bit reader

uint64_t BitReader::read(unsigned n, std::string_view what) {
  if (n == 0) return 0;
  if (n > bitsLeft())
    throw DecodeError(byteOffset(), std::string(what) + " (" + std::to_string(n) +
                                        " bits), found the end of the file");
  if (n > 56) {  // the window below holds 57 usable bits at most
    const uint64_t hi = read(n - 32, what);
    return (hi << 32) | read(32, what);
  }
  const std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
  const unsigned shift = static_cast<unsigned>(pos_ & 7);
  uint64_t w = 0;
  if (byte + 8 <= data_.size()) {
    for (int i = 0; i < 8; ++i) w = (w << 8) | data_[byte + i];
  } else {
    for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < data_.size() ? data_[byte + i] : 0u);
  }
  pos_ += n;
  return (w << shift) >> (64 - n);
}

uint32_t BitReader::align(unsigned* skipped) noexcept {
  const unsigned used = static_cast<unsigned>(pos_ & 7);
  if (used == 0) {
    if (skipped) *skipped = 0;
    return 0;
  }
  const unsigned n = 8 - used;
  const uint8_t b = data_[static_cast<std::size_t>(pos_ >> 3)];
  pos_ += n;
  if (skipped) *skipped = n;
  return b & ((1u << n) - 1);
}

// ---------------------------------------------------------------------------
// gzip

bool isGzip(std::span<const uint8_t> bytes) noexcept {
  return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

#ifndef KZV_DECODE_NO_ZLIB
namespace {
struct InflateGuard {
  z_stream* z;
  ~InflateGuard() { inflateEnd(z); }
};
}  // namespace

std::vector<uint8_t> inflateGzip(std::span<const uint8_t> bytes, uint64_t max_bytes) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  InflateGuard guard{&z};
  std::size_t in_pos = 0;
  uint8_t buf[1 << 16];
  while (true) {
    // zlib counts in uInt; feed the input in pieces it can hold.
    if (z.avail_in == 0) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size() - in_pos, 1u << 30);
      z.next_in = const_cast<Bytef*>(bytes.data() + in_pos);
      z.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - z.avail_out;
    const uint64_t consumed = in_pos - z.avail_in;
    if (produced > max_bytes - out.size())
      throw DecodeError(consumed, "at most " + std::to_string(max_bytes) + " decompressed bytes for " +
                                      std::to_string(bytes.size()) +
                                      " bytes of gzip input, found more (limit of the reader)");
    out.insert(out.end(), buf, buf + produced);
    if (rc == Z_STREAM_END) {
      // Further gzip members are part of the same file; anything else is not.
      const std::span<const uint8_t> rest = bytes.subspan(static_cast<std::size_t>(consumed));
      if (rest.empty()) return out;
      if (!isGzip(rest))
        throw DecodeError(consumed, "the end of the file after the gzip stream, found " +
                                        std::to_string(rest.size()) + " more bytes");
      if (inflateReset(&z) != Z_OK) throw std::bad_alloc();
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_pos == bytes.size())
      throw DecodeError(consumed, "more gzip data, found the end of the file (truncated)");
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_BUF_ERROR) continue;  // output buffer full with no progress: drain and retry
    throw DecodeError(consumed, std::string("a valid gzip stream (") + (z.msg ? z.msg : "corrupt data") + ")");
  }
}
#else
std::vector<uint8_t> inflateGzip(std::span<const uint8_t>, uint64_t) {
  throw DecodeError(0, "a plain stream, found gzip input (this reader is built without zlib; inflate it first)");
}
#endif

// ---------------------------------------------------------------------------
// The decoder proper

namespace {

// What an operand is, for messages: "operand of Record" and a suffix, put
// together only when a message needs them (records are many, errors few).
// It refers to the texts it is made of, which must outlive it.
class What {
 public:
  What(const char* s) noexcept : a_(s) {}
  What(std::string_view s) noexcept : a_(s) {}
  What(const std::string& s) noexcept : a_(s) {}
  What(std::string_view operand, std::string_view record) noexcept : a_(operand), of_(record) {}
  What with(std::string_view suffix) const noexcept {
    What w = *this;
    w.suffix_ = suffix;
    return w;
  }
  std::string str() const {
    std::string s(a_);
    if (!of_.empty()) {
      s += " of ";
      s += of_;
    }
    s += suffix_;
    return s;
  }

 private:
  std::string_view a_, of_, suffix_;
};

// Value decoders over one bit reader, with the strictness of the decoder.
class Reader {
 public:
  Reader(BitReader& br, bool strict_padding, uint64_t max_values, Budget& budget, uint64_t record)
      : br_(br), strict_(strict_padding), max_values_(max_values), budget_(budget), record_(record) {}

  [[noreturn]] void fail(uint64_t offset, const std::string& expected) const {
    throw DecodeError(offset, expected);
  }

  void align() {
    const uint64_t at = br_.byteOffset();
    const uint32_t pad = br_.align();
    if (strict_ && pad != 0)
      fail(at, "zero padding bits to the byte boundary, found bits " + hex2(pad));
  }

  // n bits; the description of what they are is made only for a message.
  uint64_t rd(unsigned n, const What& what) {
    if (n > br_.bitsLeft())
      throw DecodeError(br_.byteOffset(), what.str() + " (" + std::to_string(n) + " bits), found the end of the file");
    return br_.read(n, {});
  }

  uint64_t bits(unsigned n, const What& what) { return rd(n, what); }

  uint8_t byte(const What& what) {
    align();
    return static_cast<uint8_t>(rd(8, what));
  }

  uint16_t u16(const What& what) {
    align();
    return static_cast<uint16_t>(rd(16, what));
  }

  // Size and Identifier: one to three bytes with a prefix code.
  uint32_t size(const What& what) {
    align();
    const uint32_t b0 = static_cast<uint32_t>(rd(8, what));
    if ((b0 & 0x80) == 0) return b0;
    if ((b0 & 0x40) == 0) return ((b0 & 0x3F) << 8) | static_cast<uint32_t>(rd(8, what));
    return ((b0 & 0x3F) << 16) | static_cast<uint32_t>(rd(16, what));
  }

  int32_t sidentifier(const What& what) {
    align();
    const uint32_t b0 = static_cast<uint32_t>(rd(8, what));
    if ((b0 & 0x80) == 0) return signExtend(b0, 7);
    if ((b0 & 0x40) == 0) return signExtend(((b0 & 0x3F) << 8) | rd(8, what), 14);
    return signExtend(((b0 & 0x3F) << 16) | rd(16, what), 22);
  }

  std::string text(const What& what) {
    const uint32_t n = size(what);
    if (uint64_t{n} * 8 > br_.bitsLeft())
      fail(br_.byteOffset(), std::to_string(n) + " bytes of " + what.str() + ", found " +
                                 std::to_string(br_.bitsLeft() / 8) + " before the end of the file");
    charge(n / 16);
    std::string s(n, '\0');
    if (n > 0) std::memcpy(s.data(), br_.data().data() + br_.byteOffset(), n);
    skipBytes(n);
    return s;
  }

  // One coordinate pair of an absolute or a byte-aligned relative size.
  Point pair(unsigned size, const What& what) {
    switch (size) {
      case 16: {
        const uint64_t v = rd(16, what);
        return {double(signExtend(v >> 8, 8)), double(signExtend(v, 8))};
      }
      case 24: {
        const uint64_t v = rd(24, what);
        return {double(signExtend(v >> 12, 12)), double(signExtend(v, 12))};
      }
      case 32: {
        const uint64_t v = rd(32, what);
        return {double(signExtend(v >> 16, 16)), double(signExtend(v, 16))};
      }
      case 64: {
        const uint64_t v = rd(64, what);
        return {double(std::bit_cast<float>(static_cast<uint32_t>(v >> 32))),
                double(std::bit_cast<float>(static_cast<uint32_t>(v)))};
      }
      default: {  // 128; the callers admit no other size
        const uint64_t x = rd(64, what);
        const uint64_t y = rd(64, what);
        return {std::bit_cast<double>(x), std::bit_cast<double>(y)};
      }
    }
  }

  Point point(unsigned point_size, const What& what) {
    align();
    return pair(point_size, what);
  }

  Point relPoint(unsigned rel_size, const What& what) {
    switch (rel_size) {
      case 3: {
        const auto c = rd(3, what);
        return {double(kCompass[c][0]), double(kCompass[c][1])};
      }
      case 6: {
        const uint64_t v = rd(6, what);
        return {double(signExtend(v >> 3, 3)), double(signExtend(v, 3))};
      }
      case 8: {
        align();
        const uint64_t v = rd(8, what);
        return {double(signExtend(v >> 4, 4)), double(signExtend(v, 4))};
      }
      default:
        align();
        return pair(rel_size, what);
    }
  }

  // A Size count followed by that many relative points; the count is checked
  // against the bits left before anything is allocated.
  uint32_t relPointArray(unsigned rel_size, const What& what, Point start,
                         std::vector<Point>& rel, std::vector<Point>& points) {
    const uint32_t n = size(what.with(" count"));
    relPoints(n, rel_size, what, start, rel, points);
    return n;
  }

  void relPoints(uint64_t n, unsigned rel_size, const What& what, Point start,
                 std::vector<Point>& rel, std::vector<Point>& points) {
    // Points of 8 bits or more start on a byte boundary; after the aligned
    // count they follow one another without padding, so n x size is exact.
    // At 3 and 6 bits they may start inside a byte, n x size is a lower bound.
    const uint64_t need = n * rel_size;
    if (need > br_.bitsLeft())
      fail(br_.byteOffset(), std::to_string(n) + " relative points of " + std::to_string(rel_size) +
                                 " bits in " + what.str() + ", found " +
                                 std::to_string(br_.bitsLeft()) + " bits before the end of the file");
    checkValues(rel.size() + n, what);
    charge(2 * n);  // the displacements and the vertices
    // An edge appends one segment after another: grow geometrically, so that
    // many short segments do not reallocate the whole point list each time.
    const auto room = [n](std::vector<Point>& v) {
      const std::size_t want = v.size() + static_cast<std::size_t>(n);
      if (want > v.capacity()) v.reserve(std::max(want, 2 * v.capacity()));
    };
    room(rel);
    room(points);
    Point p = points.empty() ? start : points.back();
    for (uint64_t i = 0; i < n; ++i) {
      const Point d = relPoint(rel_size, what);
      rel.push_back(d);
      p = {p.x + d.x, p.y + d.y};
      points.push_back(p);
    }
  }

  uint32_t color(uint8_t color_size, uint32_t palette_length, const What& what) {
    uint64_t v = 0;
    const uint64_t at = br_.byteOffset();
    switch (color_size) {
      case 0: v = rd(1, what); break;
      case 3: v = rd(12, what); break;
      default: align(); v = rd(kColorBits[color_size], what); break;
    }
    if (color_size <= 1 && v >= palette_length)
      fail(at, "a palette index below the palette length " + std::to_string(palette_length) +
                   " in " + what.str() + ", found " + std::to_string(v));
    return static_cast<uint32_t>(v);
  }

  Angle angle(unsigned point_size, const What& what) {
    Angle a;
    a.vector = point(point_size, what);
    double deg = std::atan2(a.vector.y, a.vector.x) * (180.0 / 3.14159265358979323846);
    if (deg < 0) deg += 360.0;
    if (deg >= 360.0) deg -= 360.0;
    a.degrees = deg;
    return a;
  }

  void skipBytes(uint64_t n) {
    while (n > 0) {
      const unsigned step = n >= 7 ? 56u : unsigned(n * 8);
      br_.read(step, "bytes");
      n -= step / 8;
    }
  }

  // Refuses a record that would hold more than the reader's limit of values
  // (`total` counts the values of the record so far, this count included).
  void checkValues(uint64_t total, const What& what) const {
    if (total > max_values_)
      fail(br_.byteOffset(), "at most " + std::to_string(max_values_) + " values in " + what.str() +
                                 ", found " + std::to_string(total) + " (limit of the reader)");
  }

  // Takes n values of the file's budget, before they are allocated.
  void charge(uint64_t n) { budget_.spend(n, record_); }

  BitReader& bits() { return br_; }

 private:
  BitReader& br_;
  bool strict_;
  uint64_t max_values_;
  Budget& budget_;
  uint64_t record_;  // offset of the record being decoded
};

}  // namespace

namespace {
constexpr uint8_t kMagic[8] = {0x4B, 0x5A, 0x56, 0x98, 0xE1, 0x00, 0x00, 0x04};

// Inflates a gzip file within the bound its size allows; allocation failures
// become DecodeErrors.
std::vector<uint8_t> inflateBounded(std::span<const uint8_t> bytes, const Options& opt) {
  try {
    return inflateGzip(bytes, opt.maxInflated(bytes.size()));
  } catch (const std::bad_alloc&) {
    throw DecodeError(0, "memory to inflate " + std::to_string(bytes.size()) +
                             " bytes of gzip input, found none left (allocation failed)");
  }
}
}  // namespace

Decoder::Decoder(std::span<const uint8_t> bytes, const Options& opt)
    : budget_(std::make_unique<Budget>(opt.valueBudget(bytes.size()))), bits_(bytes), opt_(opt) {
  if (isGzip(bytes)) {
    owned_ = inflateBounded(bytes, opt_);
    bits_ = BitReader(owned_);
    compressed_ = true;
  }
  start();
}

Decoder::Decoder(std::vector<uint8_t>&& bytes, const Options& opt)
    : budget_(std::make_unique<Budget>(opt.valueBudget(bytes.size()))), bits_({}), opt_(opt) {
  if (isGzip(bytes)) {
    owned_ = inflateBounded(bytes, opt_);
    compressed_ = true;
  } else {
    owned_ = std::move(bytes);
  }
  bits_ = BitReader(owned_);
  start();
}

namespace {

void resetPalette(State& s) {
  s.palette.fill(0);
  s.palette[0] = 0x00FFFFFF;
  s.palette_length = 2;
  s.palette_color_size = 6;
}
}  // namespace

void Decoder::start() {
  Reader r(bits_, opt_.strict || opt_.strict_padding, opt_.max_record_values, *budget_, 0);
  for (std::size_t i = 0; i < sizeof kMagic; ++i) {
    const uint64_t at = bits_.byteOffset();
    const auto b = static_cast<uint8_t>(bits_.read(8, "the KZV signature 4B 5A 56 98 E1 00 00 04"));
    if (b != kMagic[i])
      throw DecodeError(at, "the KZV signature byte " + hex2(kMagic[i]) + ", found " + hex2(b));
  }
  uint64_t at = bits_.byteOffset();
  header_.point_size = r.byte("the header's point size");
  if (!isPointSize(header_.point_size))
    throw DecodeError(at, "a point size (16, 24, 32, 64 or 128) in the header, found " +
                              std::to_string(header_.point_size));
  at = bits_.byteOffset();
  header_.rel_point_size = r.byte("the header's relative point size");
  if (!isRelPointSize(header_.rel_point_size))
    throw DecodeError(at, "a relative point size (3, 6, 8, 16, 24, 32, 64 or 128) in the header, found " +
                              std::to_string(header_.rel_point_size));
  const unsigned p = header_.point_size;
  header_.resolution = r.point(p, "the header's resolution point");
  header_.box_ll = r.point(p, "the header's lower-left box corner");
  header_.box_ur = r.point(p, "the header's upper-right box corner");
  header_.size_mm = r.point(p, "the header's size in millimetres");
  header_.background = r.color(6, 0, "the header's background colour");
  header_.bytes = bits_.byteOffset();
  state_.sizes = {header_.point_size, header_.rel_point_size, 6};
  resetPalette(state_);
}

bool Decoder::next(Record& out) {
  const uint64_t from = bits_.bitOffset();
  try {
    return decodeRecord(out);
  } catch (const std::bad_alloc&) {
    throw DecodeError((from + 7) / 8, "memory for the record here, found none left (allocation failed)");
  }
}

bool Decoder::decodeRecord(Record& out) {
  Reader r(bits_, opt_.strict || opt_.strict_padding, opt_.max_record_values, *budget_,
           (bits_.bitOffset() + 7) / 8);
  r.align();
  if (bits_.atEnd()) {
    if (opt_.strict && state_.open_shape)
      throw DecodeError(bits_.byteOffset(), "EndSetShape of shape " + std::to_string(*state_.open_shape) +
                                                " before the end of the file");
    return false;
  }
  const uint64_t at = bits_.byteOffset();
  const auto code = static_cast<uint8_t>(bits_.read(8, "a function code"));
  const auto kind = kindOfCode(code);
  if (!kind) throw DecodeError(at, "a function code, found the undefined code " + hex2(code));
  r.charge(kValuesPerRecord);

  out.offset = at;
  out.code = code;
  out.kind = *kind;
  out.sizes = state_.sizes;
  State& st = state_;
  const bool strict = opt_.strict;
  const unsigned ps = st.sizes.point_size, rps = st.sizes.rel_point_size;
  const uint8_t cs = st.sizes.color_size;
  const std::string_view nm = kindName(*kind);  // a text of its own only in a message
  auto what = [&](const char* operand) { return What(operand, nm); };
  // Checks a value read at `pos` against an inclusive upper bound.
  auto limit = [&](uint64_t pos, uint64_t v, uint64_t max, const char* operand) {
    if (v > max)
      throw DecodeError(pos, what(operand).str() + " at most " + std::to_string(max) + ", found " +
                                 std::to_string(v));
  };
  auto checkImage = [&](uint64_t pos, uint32_t id) {
    if (strict && id >= st.images)
      throw DecodeError(pos, "an image identifier below " + std::to_string(st.images) +
                                 " (images defined so far) in " + std::string(nm) + ", found " + std::to_string(id));
  };
  auto checkFace = [&](uint64_t pos, uint32_t id, const char* role) {
    if (strict && id >= st.faces)
      throw DecodeError(pos, std::string("a ") + role + " below " + std::to_string(st.faces) +
                                 " (faces defined so far) in " + std::string(nm) + ", found " + std::to_string(id));
  };
  auto checkEdge = [&](uint64_t pos, int32_t id) {
    const int64_t mag = id < 0 ? -int64_t{id} : int64_t{id};
    if (strict && (mag == 0 || mag > st.edges))
      throw DecodeError(pos, "an edge identifier from 1 to " + std::to_string(st.edges) +
                                 " (edges defined so far) or its negation in " + std::string(nm) + ", found " +
                                 std::to_string(id));
  };
  auto checkShape = [&](uint64_t pos, uint32_t id) {
    if (strict && (id >= st.shapes || (st.open_shape && *st.open_shape == id)))
      throw DecodeError(pos, "the identifier of a shape defined earlier (below " +
                                 std::to_string(st.open_shape ? *st.open_shape : st.shapes) + ") in " +
                                 std::string(nm) + ", found " + std::to_string(id));
  };
  auto readPoint = [&](const char* operand) { return r.point(ps, what(operand)); };
  auto readRel = [&](const char* operand) { return r.relPoint(rps, what(operand)); };
  auto readEnum = [&](const char* operand, unsigned count) {
    const uint64_t pos = bits_.byteOffset();
    const uint8_t v = r.byte(what(operand));
    limit(pos, v, count - 1, operand);
    return v;
  };
  auto readColor = [&](const char* operand) { return r.color(cs, st.palette_length, what(operand)); };
  auto resolve = [&](uint32_t v) -> Color {
    if (cs <= 1) return {st.palette[v], st.palette_color_size};
    return {v, cs};
  };

  switch (*kind) {
    case Kind::Extension: {
      Extension e;
      e.parameter = r.text(what("parameter"));
      e.value = r.text(what("value"));
      out.body = std::move(e);
      break;
    }
    case Kind::Layer: {
      Layer l;
      l.visible = r.bits(1, what("visibility bit")) != 0;
      l.detect = r.bits(1, what("detect bit")) != 0;
      l.name = r.text(what("name"));
      out.body = std::move(l);
      // A layer starts from the defaults and the layer sizes.
      st.sizes = {header_.point_size, header_.point_size, 6};
      resetPalette(st);
      st.last_shape = kNoShape;
      break;
    }
    case Kind::Object: {
      Object o;
      o.name = r.text(what("name"));
      out.body = std::move(o);
      break;
    }
    case Kind::Polyline:
    case Kind::DrawPolygon:
    case Kind::FillPolygon: {
      Path p;
      p.start = readPoint("start point");
      p.points.push_back(p.start);
      r.relPointArray(rps, what("relative points"), p.start, p.rel, p.points);
      out.body = std::move(p);
      break;
    }
    case Kind::DrawCubicBezier:
    case Kind::FillCubicBezier: {
      Cubic c;
      const uint64_t pos = bits_.byteOffset();
      c.nsegs = r.size(what("segment count"));
      if (c.nsegs == 0) throw DecodeError(pos, what("segment count").str() + " of at least 1, found 0");
      c.start = readPoint("start point");
      c.points.push_back(c.start);
      const uint64_t n = uint64_t{c.nsegs} * 3 - (*kind == Kind::FillCubicBezier ? 1 : 0);
      r.relPoints(n, rps, what("control points"), c.start, c.rel, c.points);
      out.body = std::move(c);
      break;
    }
    case Kind::DrawArc:
    case Kind::FillArc: {
      Arc a;
      a.center = readPoint("centre");
      a.radii = readRel("radii");
      a.start = r.angle(ps, what("start angle"));
      a.end = r.angle(ps, what("end angle"));
      out.body = a;
      break;
    }
    case Kind::Text: {
      Text t;
      t.at = readPoint("reference point");
      t.text = r.text(what("text"));
      out.body = std::move(t);
      break;
    }
    case Kind::Shape: {
      Shape s;
      const uint64_t pos = bits_.byteOffset();
      s.shape_id = r.size(what("shape identifier"));
      checkShape(pos, s.shape_id);
      s.center = readPoint("centre");
      s.rotation = r.angle(ps, what("rotation"));
      s.half_extent = readPoint("half extent");
      st.last_shape = s.shape_id;
      out.body = s;
      break;
    }
    case Kind::Image: {
      Image im;
      const uint64_t pos = bits_.byteOffset();
      im.image_id = r.size(what("image identifier"));
      checkImage(pos, im.image_id);
      im.src_ll = readPoint("source lower-left corner");
      im.src_ur = readRel("source upper-right corner");
      im.dst_ll = readPoint("destination lower-left corner");
      im.dst_extent = readRel("destination extent");
      out.body = im;
      break;
    }
    case Kind::Mark:
      out.body = Mark{readPoint("position")};
      break;
    case Kind::Line: {
      Line l;
      l.p0 = readPoint("first end point");
      l.delta = readRel("second end point");
      l.p1 = {l.p0.x + l.delta.x, l.p0.y + l.delta.y};
      out.body = l;
      break;
    }
    case Kind::DrawBox:
    case Kind::FillBox: {
      Box b;
      b.ll = readPoint("lower-left corner");
      b.extent = readRel("upper-right corner");
      out.body = b;
      break;
    }
    case Kind::DrawCircle:
    case Kind::FillCircle: {
      Circle c;
      c.center = readPoint("centre");
      c.radius = r.size(what("radius"));
      out.body = c;
      break;
    }
    case Kind::DrawEllipse:
    case Kind::FillEllipse: {
      Ellipse e;
      e.center = readPoint("centre");
      e.radii = readRel("radii");
      out.body = e;
      break;
    }
    case Kind::StampShape: {
      StampShape s;
      const uint64_t pos = bits_.byteOffset();
      s.shape_id = r.size(what("shape identifier"));
      checkShape(pos, s.shape_id);
      s.at = readPoint("position");
      st.last_shape = s.shape_id;
      out.body = s;
      break;
    }
    case Kind::RepeatShape: {
      RepeatShape s;
      if (strict && st.last_shape == kNoShape)
        throw DecodeError(at, "a Shape or StampShape earlier in the layer before RepeatShape");
      s.shape_id = st.last_shape;
      s.at = readPoint("position");
      out.body = s;
      break;
    }
    case Kind::FullImage: {
      FullImage f;
      const uint64_t pos = bits_.byteOffset();
      f.image_id = r.size(what("image identifier"));
      checkImage(pos, f.image_id);
      f.dst_ll = readPoint("destination lower-left corner");
      f.dst_extent = readRel("destination extent");
      out.body = f;
      break;
    }
    case Kind::SetEdge: {
      SetEdge e;
      e.edge_id = st.edges + 1;
      e.start = readPoint("first vertex");
      e.points.push_back(e.start);
      const uint32_t nsegs = r.size(what("segment count"));
      // Each segment takes at least its size byte and a one-byte count.
      if (uint64_t{nsegs} * 16 > bits_.bitsLeft())
        throw DecodeError(bits_.byteOffset(), std::to_string(nsegs) + " segments of " + std::string(nm) + ", found " +
                                                  std::to_string(bits_.bitsLeft() / 8) +
                                                  " bytes before the end of the file");
      r.checkValues(nsegs, nm);
      r.charge(nsegs);
      e.segments.reserve(nsegs);
      for (uint32_t i = 0; i < nsegs; ++i) {
        const uint64_t pos = bits_.byteOffset();
        const uint8_t sz = r.byte(what("segment's relative point size"));
        if (!isRelPointSize(sz))
          throw DecodeError(pos, "a relative point size (3, 6, 8, 16, 24, 32, 64 or 128) for segment " +
                                     std::to_string(i) + " of " + std::string(nm) + ", found " + std::to_string(sz));
        const uint32_t count = r.relPointArray(sz, what("segment's relative points"), e.start, e.rel, e.points);
        e.segments.push_back({sz, count});
      }
      st.edges += 1;
      out.body = std::move(e);
      break;
    }
    case Kind::SetFace: {
      SetFace f;
      f.face_id = st.faces;
      const uint32_t ne = r.size(what("edge count"));
      if (uint64_t{ne} * 8 > bits_.bitsLeft())
        throw DecodeError(bits_.byteOffset(), std::to_string(ne) + " edge identifiers of " + std::string(nm) + ", found " +
                                                  std::to_string(bits_.bitsLeft() / 8) +
                                                  " bytes before the end of the file");
      r.checkValues(ne, nm);
      r.charge(ne);
      f.edges.reserve(ne);
      for (uint32_t i = 0; i < ne; ++i) {
        const uint64_t pos = bits_.byteOffset();
        f.edges.push_back(r.sidentifier(what("edge identifier")));
        checkEdge(pos, f.edges.back());
      }
      const uint32_t nh = r.size(what("hole count"));
      if (uint64_t{nh} * 8 > bits_.bitsLeft())
        throw DecodeError(bits_.byteOffset(), std::to_string(nh) + " hole identifiers of " + std::string(nm) + ", found " +
                                                  std::to_string(bits_.bitsLeft() / 8) +
                                                  " bytes before the end of the file");
      r.checkValues(uint64_t{ne} + nh, nm);
      r.charge(nh);
      f.holes.reserve(nh);
      for (uint32_t i = 0; i < nh; ++i) {
        const uint64_t pos = bits_.byteOffset();
        f.holes.push_back(r.size(what("hole face identifier")));
        checkFace(pos, f.holes.back(), "hole face identifier");
      }
      st.faces += 1;
      out.body = std::move(f);
      break;
    }
    case Kind::DrawEdge: {
      const uint64_t pos = bits_.byteOffset();
      DrawEdge d{r.sidentifier(what("edge identifier"))};
      checkEdge(pos, d.edge_id);
      out.body = d;
      break;
    }
    case Kind::DrawEdgeRange: {
      DrawEdgeRange d;
      uint64_t pos = bits_.byteOffset();
      d.first = r.sidentifier(what("first edge identifier"));
      checkEdge(pos, d.first);
      pos = bits_.byteOffset();
      d.last = r.sidentifier(what("last edge identifier"));
      checkEdge(pos, d.last);
      out.body = d;
      break;
    }
    case Kind::FillFace: {
      const uint64_t pos = bits_.byteOffset();
      FillFace f{r.size(what("face identifier"))};
      checkFace(pos, f.face_id, "face identifier");
      out.body = f;
      break;
    }
    case Kind::SetPointSize:
      st.sizes.point_size = kPointSizes[code - 0x50];
      out.body = SetPointSize{st.sizes.point_size};
      break;
    case Kind::SetRelPointSize:
      st.sizes.rel_point_size = kRelPointSizes[code - 0x55];
      out.body = SetRelPointSize{st.sizes.rel_point_size};
      break;
    case Kind::SetColorSize:
      st.sizes.color_size = readEnum("colour size", 8);
      out.body = SetColorSize{st.sizes.color_size};
      break;
    case Kind::SetBlendMode:
      out.body = SetBlendMode{readEnum("blend mode", 8)};
      break;
    case Kind::SetLineColor:
    case Kind::SetMarkColor:
    case Kind::SetFillColor:
    case Kind::SetTextColor: {
      const uint32_t v = readColor("colour");
      out.body = SolidColor{{v, cs}, resolve(v)};
      break;
    }
    case Kind::SetLineDashes:
      out.body = SetLineDashes{r.u16(what("dash pattern"))};
      break;
    case Kind::SetLineStyle: {
      SetLineStyle s;
      s.joint = readEnum("joint style", 4);
      s.begin = readEnum("begin decoration", 6);
      s.end = readEnum("end decoration", 6);
      s.weight = r.byte(what("weight"));
      out.body = s;
      break;
    }
    case Kind::SetMarkStyle: {
      SetMarkStyle s;
      s.type = readEnum("mark type", 9);
      s.size = r.size(what("mark size"));
      out.body = s;
      break;
    }
    case Kind::SetGradientFill: {
      SetGradientFill g;
      g.p0 = readPoint("first point");
      g.c0 = {readColor("first colour"), cs};
      g.p1 = readPoint("second point");
      g.c1 = {readColor("second colour"), cs};
      out.body = g;
      break;
    }
    case Kind::SetTextureFill: {
      SetTextureFill t;
      t.ll = readPoint("lower-left corner");
      const uint64_t pos = bits_.byteOffset();
      t.image_id = r.size(what("image identifier"));
      checkImage(pos, t.image_id);
      out.body = t;
      break;
    }
    case Kind::SetStretchedTextureFill: {
      SetStretchedTextureFill t;
      t.ll = readPoint("lower-left corner");
      t.extent = readRel("extent");
      const uint64_t pos = bits_.byteOffset();
      t.image_id = r.size(what("image identifier"));
      checkImage(pos, t.image_id);
      out.body = t;
      break;
    }
    case Kind::SetImageStretchMode:
      out.body = SetImageStretchMode{readEnum("stretch mode", 2)};
      break;
    case Kind::SetFont: {
      SetFont f;
      f.typeface = readEnum("typeface", 4);
      f.style = readEnum("font style", 4);
      f.size = r.size(what("font size"));
      out.body = f;
      break;
    }
    case Kind::SetTextAlignment: {
      SetTextAlignment t;
      t.alignment = readEnum("alignment", 12);
      t.direction = r.angle(ps, what("direction"));
      out.body = t;
      break;
    }
    case Kind::SetPalette: {
      SetPalette p;
      const unsigned n = unsigned{r.byte(what("colour count"))} + 1;
      r.charge(2 * uint64_t{n});
      p.written.reserve(n);
      std::array<uint32_t, 256> next{};
      for (unsigned i = 0; i < n; ++i) {
        const uint32_t v = readColor("palette entry");
        p.written.push_back({v, cs});
        next[i] = cs <= 1 ? st.palette[v] : v;
      }
      // At the index sizes the new palette picks entries of the old one and
      // keeps its colour size; otherwise it takes the colours and the size in force.
      st.palette = next;
      st.palette_length = n;
      if (cs > 1) st.palette_color_size = cs;
      p.palette.reserve(n);
      for (unsigned i = 0; i < n; ++i) p.palette.push_back({st.palette[i], st.palette_color_size});
      out.body = std::move(p);
      break;
    }
    case Kind::SetImage: {
      SetImage im;
      im.image_id = st.images;
      im.width = r.u16(what("width"));
      im.height = r.u16(what("height"));
      im.color_size = cs;
      const uint64_t n = uint64_t{im.width} * im.height;
      if (n * kColorBits[cs] > bits_.bitsLeft())
        throw DecodeError(bits_.byteOffset(), std::to_string(n) + " pixels of " + std::to_string(kColorBits[cs]) +
                                                  " bits in " + std::string(nm) + ", found " + std::to_string(bits_.bitsLeft()) +
                                                  " bits before the end of the file");
      r.checkValues(n, nm);
      r.charge(n);
      im.pixels.reserve(static_cast<std::size_t>(n));
      for (uint64_t i = 0; i < n; ++i) im.pixels.push_back(readColor("pixel"));
      st.images += 1;
      out.body = std::move(im);
      break;
    }
    case Kind::BeginSetShape: {
      if (strict && st.open_shape)
        throw DecodeError(at, "EndSetShape of shape " + std::to_string(*st.open_shape) +
                                  " before another BeginSetShape");
      BeginSetShape b;
      b.shape_id = st.shapes;
      b.bbox_ur = readPoint("upper-right corner");
      st.open_shape = st.shapes;
      st.shapes += 1;
      out.body = b;
      break;
    }
    case Kind::EndSetShape: {
      if (strict && !st.open_shape) throw DecodeError(at, "a BeginSetShape before EndSetShape");
      out.body = EndSetShape{st.open_shape.value_or(kNoShape)};
      st.open_shape.reset();
      break;
    }
  }
  out.bits = bits_.bitOffset() - at * 8;
  return true;
}

// ---------------------------------------------------------------------------
// Convenience forms

Drawing decodeAll(std::span<const uint8_t> bytes, const Options& opt) {
  Decoder d(bytes, opt);
  Drawing dr;
  dr.header = d.header();
  dr.compressed = d.compressed();
  dr.stream_bytes = d.stream().size();
  Record rec;
  try {
    while (d.next(rec)) dr.records.push_back(std::move(rec));
  } catch (const std::bad_alloc&) {
    throw DecodeError(d.byteOffset(), "memory for the records so far, found none left (allocation failed)");
  }
  dr.budget = d.budget();
  return dr;
}

void decode(std::span<const uint8_t> bytes, const std::function<void(const Header&)>& on_header,
            const std::function<void(const Record&)>& on_record, const Options& opt) {
  Decoder d(bytes, opt);
  if (on_header) on_header(d.header());
  Record rec;
  while (d.next(rec))
    if (on_record) on_record(rec);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error(path + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  const bool bad = std::ferror(f) != 0;
  const int saved = errno;
  std::fclose(f);
  if (bad) throw std::runtime_error(path + ": " + std::strerror(saved));
  return data;
}

Drawing decodeFile(const std::string& path, const Options& opt) {
  const std::vector<uint8_t> data = readFile(path);
  return decodeAll(data, opt);
}

}  // namespace kzv::decode
