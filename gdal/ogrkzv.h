// ogrkzv.h - the KZV vector driver for GDAL/OGR: shared declarations.
//
// Writing spools every feature compactly, one spill stream per layer (in
// memory up to a bound, then in a temporary file), and writes the KZV file
// when the dataset closes, because the world window is fixed when the file is
// created and the shared borders of a polygon layer need every ring. Reading
// decodes the file with the project's decoder and serves the features from
// memory; updating keeps them in memory and writes the file again only when
// they changed.
#ifndef OGRKZV_H
#define OGRKZV_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gdal_priv.h"
#include "ogrsf_frmts.h"

namespace kzv::decode {
struct Angle;
struct Header;
struct Drawing;
}

namespace kzv::ogr {

// The drawing attributes that OGR feature style strings carry, in file-neutral
// units (millimetres, degrees, 0xRRGGBB colours). Each part is optional, and a
// feature's own parts take precedence over the layer's defaults part by part.
struct Style {
  bool has_pen = false;
  bool pen_none = false;  // "ogr-pen-1" or a fully transparent colour
  std::optional<uint32_t> pen_color;
  std::optional<double> pen_width_mm;
  // The 16-bit on/off pattern of a pen id, or of `p:` lengths without a
  // width (only their proportions known).
  std::optional<uint16_t> pen_dashes;
  // The `p:` lengths in millimetres of a pen that gives its width: made a
  // pattern with the bit length of the file they are drawn in (penDashes).
  std::vector<double> pen_dash_mm;

  bool has_brush = false;
  bool brush_none = false;
  std::optional<uint32_t> brush_color;

  bool has_symbol = false;
  std::optional<int> mark_type;  // KZV_MARK_TYPE
  std::optional<uint32_t> mark_color;
  std::optional<double> mark_size_mm;

  bool has_label = false;
  std::optional<std::string> label_text;
  std::optional<double> label_size_mm;
  std::optional<uint32_t> label_color;
  std::optional<double> label_angle;
  std::optional<int> label_alignment;  // KZV_TEXT_ALIGNMENT
  std::optional<int> label_typeface;   // KZV_FONT_TYPEFACE
  std::optional<int> label_font_style; // KZV_FONT_STYLE
};

// Parses an OGR style string; unknown tools and parameters are ignored.
// Returns false (with the style left as parsed so far) when the string is not
// a style string at all.
bool parseStyle(const char* text, Style& out);
// The parts of `over` that are set, on top of `base`.
Style mergeStyle(const Style& base, const Style& over);
// The dash pattern of the pen of `s`, drawn `weight` file units wide in a file
// of `units_per_mm` file units a millimetre whose box's larger side is
// `box_side` file units: each bit kzv::style::dashBitLength() long, as every
// reader draws it. 0xFFFF for a solid line.
uint16_t penDashes(const Style& s, uint32_t weight, double units_per_mm, double box_side);

// Style string pieces for reading.
std::string colorString(uint32_t rgb);
// The dash and gap lengths of a pattern in millimetres, each bit `bit_mm` long
// ("" for a solid line).
std::string dashString(uint16_t dashes, double bit_mm);
// A size of `units` (whole) file units of `mm_per_unit` millimetres as a
// style string gives it ("2.5mm"): six significant digits, more where six
// would not convert back to the same number of file units.
std::string mmString(uint32_t units, double mm_per_unit);
// The PEN of a file's line attributes, as the reader gives it and the update
// check expects it back: colour, `weight` file units of `mm_per_unit`
// millimetres, and the dash pattern with each bit as long as every reader
// draws it in a file whose box's larger side is `box_side` file units (a
// pattern without a dash draws nothing: "ogr-pen-1").
std::string penString(uint32_t rgb, uint32_t weight, uint16_t dashes, double mm_per_unit, double box_side);
// Whether an angle of `degrees` is written, at the point size `point_size`,
// as the direction `a` holds (the library's encoding of a text direction).
bool writesDirection(double degrees, const kzv::decode::Angle& a, unsigned point_size);
// The direction `a`, read at `point_size`, in degrees as a style string
// gives it: six significant digits, more where six would not be written as
// the same direction again.
std::string degreesString(const kzv::decode::Angle& a, unsigned point_size);
// The font name of a KZV_FONT_TYPEFACE in a LABEL (nullptr for the default).
const char* typefaceName(int typeface);
int markTypeToOgrSymbol(int mark_type);
int ogrAnchorToAlignment(int anchor);
int alignmentToOgrAnchor(int alignment);

// Open a KZV file for reading (GDAL's Open entry point). When `header` or
// `compressed` is given, the file's header and whether it is gzip-compressed
// are stored there as well. `inspect`, when given, sees the decoded drawing
// before its features are made; when it returns false the file is not
// opened (and `inspect` has said why).
GDALDataset* openDataset(GDALOpenInfo* info, kzv::decode::Header* header = nullptr, bool* compressed = nullptr,
                         const std::function<bool(const kzv::decode::Drawing&)>& inspect = nullptr);
// Open a KZV file for update: its features are kept in memory, and the file
// is written again at close only when something changed. Files whose drawing
// the driver cannot write back as it is are not opened for update
// (CPLE_OpenFailed), so that they are opened read-only.
GDALDataset* updateDataset(GDALOpenInfo* info);
// Create a KZV file for writing (GDAL's Create entry point).
GDALDataset* createDataset(const char* name, char** options);

// The creation options as GDAL lists them, from the driver's one table of
// options (the checks and defaults come from the same table).
std::string datasetCreationOptionList();
std::string layerCreationOptionList();

}  // namespace kzv::ogr

extern "C" __attribute__((visibility("default"))) void GDALRegister_KZV();

#endif  // OGRKZV_H
