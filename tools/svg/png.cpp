// png.cpp - PNG writing and reading on zlib.
#include "svg/png.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>

namespace kzv::svg {

namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Decoded rasters larger than this are refused rather than allocated.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

void chunk(std::vector<uint8_t>& out, const char type[4], std::span<const uint8_t> data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

std::vector<uint8_t> inflateAll(std::span<const uint8_t> in, uint64_t expected) {
  std::vector<uint8_t> out(static_cast<size_t>(expected));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw PngError("PNG: zlib cannot start");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != expected) throw PngError("PNG: corrupt image data");
  return out;
}

}  // namespace

uint32_t Raster::at(uint32_t x, uint32_t y) const {
  if (x >= width || y >= height) throw PngError("PNG: pixel outside the raster");
  const size_t i = (size_t{y} * width + x) * 4;
  return (uint32_t{rgba[i]} << 24) | (uint32_t{rgba[i + 1]} << 16) | (uint32_t{rgba[i + 2]} << 8) |
         uint32_t{rgba[i + 3]};
}

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    throw PngError("PNG: empty or oversized image");
  const uint64_t row = uint64_t{width} * 4;
  if (rgba.size() != row * height) throw PngError("PNG: pixel data does not match the size");
  // Filter type 0 (none) on every row.
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>((row + 1) * height));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto* p = rgba.data() + y * row;
    raw.insert(raw.end(), p, p + row);
  }
  if (raw.size() > std::numeric_limits<uLong>::max()) throw PngError("PNG: image too large");
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw PngError("PNG: zlib cannot compress");
  z.resize(zlen);

  std::vector<uint8_t> out(kSignature.begin(), kSignature.end());
  std::vector<uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

Raster decodePng(std::span<const uint8_t> png) {
  if (png.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), png.begin()))
    throw PngError("PNG: no PNG signature");
  size_t at = 8;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, type = 0, interlace = 0;
  bool header = false;
  std::vector<uint8_t> idat;
  for (;;) {
    if (png.size() - at < 12) throw PngError("PNG: truncated chunk");
    const uint32_t len = get32(png, at);
    if (len > png.size() - at - 12) throw PngError("PNG: chunk longer than the file");
    const std::string type4(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    const auto data = png.subspan(at + 8, len);
    if (type4 == "IHDR") {
      if (len != 13) throw PngError("PNG: bad IHDR");
      width = get32(data, 0);
      height = get32(data, 4);
      depth = data[8];
      type = data[9];
      interlace = data[12];
      header = true;
    } else if (type4 == "IDAT") {
      idat.insert(idat.end(), data.begin(), data.end());
    } else if (type4 == "IEND") {
      break;
    }
    at += 12 + size_t{len};
  }
  if (!header || width == 0 || height == 0) throw PngError("PNG: no image header");
  if (depth != 8 || interlace != 0) throw PngError("PNG: only 8-bit non-interlaced images are read");
  unsigned channels = 0;
  switch (type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: throw PngError("PNG: unsupported colour type");
  }
  if (uint64_t{width} * height > kMaxPixels) throw PngError("PNG: image too large");
  const uint64_t stride = uint64_t{width} * channels;
  std::vector<uint8_t> raw = inflateAll(idat, (stride + 1) * height);

  // Undo the filters in place, row by row.
  std::vector<uint8_t> prev(static_cast<size_t>(stride), 0);
  Raster r{width, height, std::vector<uint8_t>(static_cast<size_t>(uint64_t{width} * height * 4))};
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* line = raw.data() + y * (stride + 1);
    const uint8_t filter = line[0];
    uint8_t* cur = line + 1;
    for (uint64_t i = 0; i < stride; ++i) {
      const int a = i >= channels ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= channels ? prev[i - channels] : 0;
      int v = cur[i];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += paeth(a, b, c); break;
        default: throw PngError("PNG: unknown filter type");
      }
      cur[i] = static_cast<uint8_t>(v & 0xFF);
    }
    std::memcpy(prev.data(), cur, static_cast<size_t>(stride));
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* s = cur + size_t{x} * channels;
      uint8_t* d = r.rgba.data() + (size_t{y} * width + x) * 4;
      switch (channels) {
        case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
        case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
        case 3: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
        default: std::memcpy(d, s, 4); break;
      }
    }
  }
  return r;
}

std::string base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kzv::svg
