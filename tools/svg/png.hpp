// png.hpp - the small PNG codec the SVG renderer embeds images with.
//
// Images are written as 8-bit RGBA, non-interlaced, one IDAT chunk deflated
// with zlib, which the project links already; no PNG library is needed for
// that little. The reader understands what the writer and common renderers
// produce (8-bit gray, gray+alpha, RGB and RGBA, every filter type, no
// interlacing) and is what the renderer's tests read rendered pictures with.
#ifndef KZV_SVG_PNG_HPP
#define KZV_SVG_PNG_HPP

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kzv::svg {

// An 8-bit RGBA raster, rows from the top, four bytes per pixel.
struct Raster {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  // The pixel at column x, row y (from the top) as 0xRRGGBBAA.
  uint32_t at(uint32_t x, uint32_t y) const;
};

class PngError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encodes `rgba` (width x height x 4 bytes, rows from the top).
// Throws PngError when the sizes do not match or are zero.
std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// Decodes a PNG file; throws PngError on anything it does not understand.
Raster decodePng(std::span<const uint8_t> png);

// Standard base64 with padding, for data URIs.
std::string base64(std::span<const uint8_t> bytes);

}  // namespace kzv::svg

#endif  // KZV_SVG_PNG_HPP
