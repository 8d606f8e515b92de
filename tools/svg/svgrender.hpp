// svgrender.hpp - renders a KZV drawing as a standalone SVG 1.1 document.
//
// The renderer reads the file with kzvdecode and draws the items of the scene
// builder (tools/scene), which keeps the modal attributes a reader keeps
// (line, mark, fill and text attributes, blend and stretch modes; the
// decoder tracks the sizes and the palette), so every drawing record is
// drawn with the attributes in force where it stands in the stream, and the
// browser viewer draws the same geometry and style.
//
// Geometry is emitted in file coordinates inside one group that turns the y
// axis upwards; the header's box becomes the viewBox and its physical size the
// width and height in millimetres. Definitions become SVG definitions: images
// are embedded once as PNG data URIs, shapes are <symbol>s placed with <use>,
// edges and faces are paths built from the edges' vertices.
#ifndef KZV_SVG_SVGRENDER_HPP
#define KZV_SVG_SVGRENDER_HPP

#include <cstdint>
#include <span>
#include <string>

#include "kzvdecode/kzvdecode.hpp"

namespace kzv::svg {

struct RenderOptions {
  // Decode strictly (see kzv::decode::Options::strict).
  bool strict = false;
  // Images with more pixels than this are drawn as a grey placeholder box
  // instead of being embedded.
  uint64_t max_image_pixels = uint64_t{1} << 24;
};

// Renders the KZV file held in `bytes` (plain or gzip). Throws
// kzv::decode::DecodeError for malformed input, for a file that needs more
// than the budget its size allows (kzv::decode::Budget), and when memory runs
// out.
std::string renderSvg(std::span<const uint8_t> bytes, const RenderOptions& opt = {});

// Reads and renders a file; throws std::runtime_error naming the file when it
// cannot be read, kzv::decode::DecodeError when it is malformed.
std::string renderSvgFile(const std::string& path, const RenderOptions& opt = {});

// The dash array of a 16-bit dash pattern, most significant bit first, each
// bit `unit` long: "none" for a solid pattern (all bits set), "" for an empty
// one (no bit set, nothing is drawn), else alternate dash and gap lengths
// beginning with a dash (a pattern that begins with a gap gets a dash of 0).
std::string dashArray(uint16_t pattern, double unit);

// "#rrggbb" and the opacity of a colour at a direct colour size (2-7).
struct Paint {
  std::string rgb;
  double opacity = 1.0;
};
Paint paintOf(kzv::decode::Color c);

}  // namespace kzv::svg

#endif  // KZV_SVG_SVGRENDER_HPP
