// kzvdecode.hpp - a reader of KZV files, written from the file format alone.
//
// It shares nothing with the writer library but the public enumerations of
// kzvdefs.h, so that tests which decode what the writer produced compare the
// writer against an independent reading of the format.
//
// A KZV stream is a header followed by records; each record is a code byte and
// operands whose widths depend on the point, relative point and colour sizes in
// force. The decoder tracks those sizes exactly as a reader must: size records
// change them, SetEdge switches the relative point size per segment, and every
// Layer record brings them back to colour size RGB and both point sizes equal to
// the header's point size P. It also tracks the palette (length, colour size and
// entries), the definitions seen so far and the last shape placed.
//
// Everything in the file is untrusted: counts are checked against the bits left
// before anything is allocated, every loop consumes input, and malformed input
// ends in a DecodeError naming the byte offset and what was expected there.
#ifndef KZVDECODE_HPP
#define KZVDECODE_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace kzv::decode {

// ---------------------------------------------------------------------------
// Values

// A position or displacement in file units (pixels for an Image's source).
struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A colour as the file holds it: the value (a palette index at the index sizes
// 0 and 1) and the colour size (a KZV_COLOR_MODE value) it was written at.
struct Color {
  uint32_t value = 0;
  uint8_t size = 6;
  friend bool operator==(const Color&, const Color&) = default;
};

// A colour as a reader shows it: 8-bit red, green and blue and an alpha from 0
// to 1. Grey levels and alpha wider than 8 bits are scaled by their largest
// level and rounded to the nearest 8-bit level. The index sizes must be
// resolved through the palette first; a value still at one reads as RGB.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0;
  double a = 1.0;
};
Rgba rgbaOf(Color c) noexcept;

// An angle is stored as its direction vector: scaled to 127, 2047 or 32767 and
// rounded down at the integer point sizes, unscaled cosine and sine at the
// floating ones. `degrees` is the direction of that vector, in [0, 360).
struct Angle {
  Point vector;
  double degrees = 0.0;
};

// The sizes in force: point size (16, 24, 32, 64, 128 bits per pair), relative
// point size (3, 6, 8, 16, 24, 32, 64, 128) and colour size (0-7).
struct Sizes {
  uint8_t point_size = 32;
  uint8_t rel_point_size = 32;
  uint8_t color_size = 6;
  friend bool operator==(const Sizes&, const Sizes&) = default;
};

// The file header.
struct Header {
  uint8_t point_size = 0;      // P: the size of the four header points
  uint8_t rel_point_size = 0;  // relative point size in force after the header
  Point resolution;            // width and height resolution
  Point box_ll;                // lower-left corner of the file coordinate box
  Point box_ur;                // upper-right corner of the file coordinate box
  Point size_mm;               // physical width and height in millimetres
  uint32_t background = 0;     // RGB colour 0x00RRGGBB
  uint64_t bytes = 0;          // length of the header in bytes
};

// Millimetre positions from the header's box and physical size (x and y grow
// to the right and upwards from the box's lower-left corner). The client's
// world window is not in the file and cannot be recovered.
Point toMillimetres(const Header& h, Point p) noexcept;
// Extents and displacements: scaled, not shifted.
Point extentToMillimetres(const Header& h, Point d) noexcept;

// ---------------------------------------------------------------------------
// Records

// Record kinds; the value is the record's (first) function code. The five
// SetPointSize codes 0x50-0x54 and the eight SetRelPointSize codes 0x55-0x5C
// are one kind each.
enum class Kind : uint8_t {
  Extension = 0x00,
  Layer = 0x01,
  Object = 0x02,
  Polyline = 0x10,
  DrawPolygon = 0x11,
  DrawCubicBezier = 0x12,
  DrawArc = 0x13,
  FillPolygon = 0x14,
  FillCubicBezier = 0x15,
  FillArc = 0x16,
  Text = 0x17,
  Shape = 0x18,
  Image = 0x19,
  Mark = 0x30,
  Line = 0x31,
  DrawBox = 0x32,
  DrawCircle = 0x33,
  DrawEllipse = 0x34,
  FillBox = 0x35,
  FillCircle = 0x36,
  FillEllipse = 0x37,
  StampShape = 0x38,
  RepeatShape = 0x39,
  FullImage = 0x3A,
  SetEdge = 0x3B,
  SetFace = 0x3C,
  DrawEdge = 0x3D,
  DrawEdgeRange = 0x3E,
  FillFace = 0x3F,
  SetPointSize = 0x50,
  SetRelPointSize = 0x55,
  SetColorSize = 0x5D,
  SetBlendMode = 0x5E,
  SetLineColor = 0x5F,
  SetLineDashes = 0x60,
  SetLineStyle = 0x61,
  SetMarkColor = 0x62,
  SetMarkStyle = 0x63,
  SetFillColor = 0x64,
  SetGradientFill = 0x65,
  SetTextureFill = 0x66,
  SetStretchedTextureFill = 0x67,
  SetImageStretchMode = 0x68,
  SetTextColor = 0x69,
  SetFont = 0x6A,
  SetTextAlignment = 0x6B,
  SetPalette = 0x6C,
  SetImage = 0x6D,
  BeginSetShape = 0x6F,
  EndSetShape = 0x70,
};

// The record name of a kind ("Polyline", "SetPointSize", ...).
std::string_view kindName(Kind k) noexcept;
// The kind of a function code; nullopt for a code the format does not define.
std::optional<Kind> kindOfCode(uint8_t code) noexcept;
// Every kind, in code order (for tables and statistics).
std::span<const Kind> allKinds() noexcept;

// Operands of each record kind. Positions are in file units; relative operands
// are given both as written (`rel`) and summed onto the start point (`points`).

struct Extension { std::string parameter, value; };
struct Layer { bool visible = false, detect = false; std::string name; };
struct Object { std::string name; };  // an empty name ends the current object

// Polyline, DrawPolygon, FillPolygon. points = start, then every vertex.
struct Path {
  Point start;
  std::vector<Point> rel;
  std::vector<Point> points;
};
// DrawCubicBezier (3 x nsegs relative points) and FillCubicBezier (3 x nsegs - 1:
// the last end point is the start point and is not stored). points = start,
// then each control and end point of the chain in order.
struct Cubic {
  uint32_t nsegs = 0;
  Point start;
  std::vector<Point> rel;
  std::vector<Point> points;
};
// DrawArc, FillArc. radii = upper-right corner of the bounding box relative to
// the centre.
struct Arc { Point center, radii; Angle start, end; };
struct Text { Point at; std::string text; };
struct Shape { uint32_t shape_id = 0; Point center; Angle rotation; Point half_extent; };
// src_ur is the source rectangle's upper-right corner in pixels, as written.
struct Image { uint32_t image_id = 0; Point src_ll, src_ur, dst_ll, dst_extent; };
struct Mark { Point at; };
struct Line { Point p0, delta, p1; };  // p1 = p0 + delta
struct Box { Point ll, extent; };      // DrawBox, FillBox
struct Circle { Point center; uint32_t radius = 0; };  // DrawCircle, FillCircle
struct Ellipse { Point center, radii; };               // DrawEllipse, FillEllipse
struct StampShape { uint32_t shape_id = 0; Point at; };
// shape_id: the shape placed by the last Shape or StampShape of this stream
// (since the last Layer record), kNoShape when there was none.
inline constexpr uint32_t kNoShape = 0x400000;
struct RepeatShape { Point at; uint32_t shape_id = kNoShape; };
struct FullImage { uint32_t image_id = 0; Point dst_ll, dst_extent; };
struct EdgeSegment {
  uint8_t rel_point_size = 0;  // bits per relative point in this segment
  uint32_t count = 0;          // relative points in this segment
  friend bool operator==(const EdgeSegment&, const EdgeSegment&) = default;
};
// edge_id: the number a reader gives the edge by counting SetEdge records from 1.
struct SetEdge {
  uint32_t edge_id = 0;
  Point start;
  std::vector<EdgeSegment> segments;
  std::vector<Point> rel;     // all segments' relative points, in order
  std::vector<Point> points;  // start, then every vertex
};
// face_id: counted from 0. edges: negative for an edge used in reverse.
struct SetFace { uint32_t face_id = 0; std::vector<int32_t> edges; std::vector<uint32_t> holes; };
struct DrawEdge { int32_t edge_id = 0; };
struct DrawEdgeRange { int32_t first = 0, last = 0; };
struct FillFace { uint32_t face_id = 0; };
struct SetPointSize { uint8_t size = 0; };
struct SetRelPointSize { uint8_t size = 0; };
struct SetColorSize { uint8_t mode = 0; };
struct SetBlendMode { uint8_t mode = 0; };
// SetLineColor, SetMarkColor, SetFillColor, SetTextColor. `resolved` is the
// colour a reader uses: at the index sizes the palette entry (with the
// palette's colour size), otherwise the written colour itself.
struct SolidColor { Color written, resolved; };
struct SetLineDashes { uint16_t dashes = 0; };
struct SetLineStyle { uint8_t joint = 0, begin = 0, end = 0, weight = 0; };
struct SetMarkStyle { uint8_t type = 0; uint32_t size = 0; };
// Gradient colours are used as written, also at the index sizes.
struct SetGradientFill { Point p0; Color c0; Point p1; Color c1; };
struct SetTextureFill { Point ll; uint32_t image_id = 0; };
struct SetStretchedTextureFill { Point ll, extent; uint32_t image_id = 0; };
struct SetImageStretchMode { uint8_t mode = 0; };
struct SetFont { uint8_t typeface = 0, style = 0; uint32_t size = 0; };
struct SetTextAlignment { uint8_t alignment = 0; Angle direction; };
// written: the values as stored at the colour size in force (indices into the
// previous palette at the index sizes); palette: the palette now in force.
struct SetPalette { std::vector<Color> written; std::vector<Color> palette; };
// image_id: counted from 0. pixels: width x height values, row by row as
// written, at color_size (palette indices at the index sizes).
struct SetImage {
  uint32_t image_id = 0;
  uint16_t width = 0, height = 0;
  uint8_t color_size = 0;
  std::vector<uint32_t> pixels;
};
// shape_id: counted from 0.
struct BeginSetShape { uint32_t shape_id = 0; Point bbox_ur; };
struct EndSetShape { uint32_t shape_id = 0; };

using Body = std::variant<std::monostate, Extension, Layer, Object, Path, Cubic, Arc, Text, Shape,
                          Image, Mark, Line, Box, Circle, Ellipse, StampShape, RepeatShape,
                          FullImage, SetEdge, SetFace, DrawEdge, DrawEdgeRange, FillFace,
                          SetPointSize, SetRelPointSize, SetColorSize, SetBlendMode, SolidColor,
                          SetLineDashes, SetLineStyle, SetMarkStyle, SetGradientFill,
                          SetTextureFill, SetStretchedTextureFill, SetImageStretchMode, SetFont,
                          SetTextAlignment, SetPalette, SetImage, BeginSetShape, EndSetShape>;

struct Record {
  uint64_t offset = 0;  // byte offset of the code byte in the (decompressed) stream
  uint64_t bits = 0;    // bits from the code to the last operand bit, padding excluded
  uint8_t code = 0;     // the function code as read
  Kind kind = Kind::Extension;
  Sizes sizes;          // sizes in force when the record began
  Body body;

  std::string_view name() const noexcept { return kindName(kind); }
  // Bytes the record occupies, its final padding included.
  uint64_t bytes() const noexcept { return (bits + 7) / 8; }
  template <class T> const T& as() const { return std::get<T>(body); }
};

// ---------------------------------------------------------------------------
// Errors and options

// Thrown for malformed, truncated or hostile input. what() reads
// "byte N: expected ...".
class DecodeError : public std::runtime_error {
 public:
  DecodeError(uint64_t offset, const std::string& expected);
  uint64_t offset() const noexcept { return offset_; }
  const std::string& expected() const noexcept { return expected_; }

 private:
  uint64_t offset_;
  std::string expected_;
};

struct Options {
  // Also reject non-zero padding bits, references to definitions that do not
  // precede them, placements of a shape with none to repeat, and shape
  // brackets that do not match.
  bool strict = false;
  // Reject non-zero padding bits only (implied by strict). Files whose
  // references may legitimately point forward are still checked bit-exactly.
  bool strict_padding = false;
  // Upper bound on the decompressed size of gzip input; larger input is
  // rejected rather than inflated without bound.
  uint64_t max_inflated_bytes = uint64_t{1} << 30;
  // gzip input may inflate to at most inflate_ratio times its own size plus
  // inflate_allowance bytes (and never beyond max_inflated_bytes): a small
  // file cannot expand to a large stream. Inflation stops at the bound.
  uint64_t inflate_ratio = 64;
  uint64_t inflate_allowance = uint64_t{1} << 24;
  // Upper bound on the values one record may carry (pixels of an image,
  // relative points of a path or an edge, identifiers of a face). Counts are
  // first checked against the bits left; this bounds what a small compressed
  // file can make the reader allocate.
  uint64_t max_record_values = uint64_t{1} << 24;
  // The budget of a file (see Budget): values_per_byte values for each byte
  // of the file as given (compressed or not), plus values_allowance.
  uint64_t values_per_byte = 64;
  uint64_t values_allowance = uint64_t{1} << 21;

  // The decompressed size a gzip file of input_bytes bytes may reach.
  uint64_t maxInflated(uint64_t input_bytes) const noexcept;
  // The budget of values of a file of input_bytes bytes.
  uint64_t valueBudget(uint64_t input_bytes) const noexcept;
};

// What one file may make its readers build, counted in values: a point, a
// pixel, a colour, an identifier or 16 bytes of text is one value, and every
// record is kValuesPerRecord more. The decoder charges what it decodes,
// before it allocates it; a Geometry charges what it keeps and every point it
// resolves; renderers charge what they output. Readers of one file share one
// budget (Decoder::budget()), fixed from the size of the file itself, so that
// a small file cannot make them build much, whatever it references.
class Budget {
 public:
  explicit Budget(uint64_t values) noexcept : limit_(values), left_(values) {}
  // Takes n values; throws DecodeError at `offset` when fewer are left (and
  // then keeps refusing).
  void spend(uint64_t n, uint64_t offset);
  uint64_t limit() const noexcept { return limit_; }
  uint64_t left() const noexcept { return left_; }

 private:
  uint64_t limit_;
  uint64_t left_;
};

// The cost of a record itself, about its size in memory in values.
inline constexpr uint64_t kValuesPerRecord = 8;

// ---------------------------------------------------------------------------
// Bit reader: most significant bit first, as the format packs its bits.

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) noexcept : data_(data) {}
  // Reads n bits (0-64), the first read bit becoming the most significant.
  // Throws DecodeError naming `what` when fewer than n bits are left.
  uint64_t read(unsigned n, std::string_view what);
  // Moves to the next byte boundary and returns the bits skipped (0 on an
  // aligned reader); *skipped receives their number when given.
  uint32_t align(unsigned* skipped = nullptr) noexcept;
  uint64_t bitOffset() const noexcept { return pos_; }
  uint64_t byteOffset() const noexcept { return pos_ / 8; }
  uint64_t bitsLeft() const noexcept { return uint64_t{data_.size()} * 8 - pos_; }
  bool aligned() const noexcept { return (pos_ & 7) == 0; }
  bool atEnd() const noexcept { return bitsLeft() == 0; }
  std::span<const uint8_t> data() const noexcept { return data_; }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;  // in bits
};

// ---------------------------------------------------------------------------
// Reader state visible between records.

struct State {
  Sizes sizes;
  uint8_t palette_color_size = 6;
  uint32_t palette_length = 2;
  std::array<uint32_t, 256> palette{};  // entries 0..palette_length-1 are valid
  uint32_t images = 0;   // SetImage records so far
  uint32_t edges = 0;    // SetEdge records so far (the last edge's number)
  uint32_t faces = 0;    // SetFace records so far
  uint32_t shapes = 0;   // BeginSetShape records so far
  uint32_t last_shape = kNoShape;     // for RepeatShape
  std::optional<uint32_t> open_shape;  // shape being defined
};

// ---------------------------------------------------------------------------
// Decoding

// Streaming decoder. The header is decoded by the constructor; each next()
// decodes one record. Input starting with the gzip magic 1F 8B is inflated
// first (into a buffer owned by the decoder); plain input is read in place,
// so the bytes must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> bytes, const Options& opt = {});
  explicit Decoder(std::vector<uint8_t>&& bytes, const Options& opt = {});
  Decoder(const Decoder&) = delete;  // the reader points into the owned buffer
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;

  const Header& header() const noexcept { return header_; }
  // Decodes the next record into `out`; false at the end of the file. Throws
  // DecodeError on malformed input (the decoder is then unusable).
  bool next(Record& out);
  const State& state() const noexcept { return state_; }
  bool compressed() const noexcept { return compressed_; }
  // The budget of this file, charged by the decoder for every record; hand it
  // to whatever builds on the records (a Geometry, a renderer).
  Budget& budget() noexcept { return *budget_; }
  // The decoded stream: the input, or its inflated content.
  std::span<const uint8_t> stream() const noexcept { return bits_.data(); }
  uint64_t byteOffset() const noexcept { return bits_.byteOffset(); }

 private:
  void start();
  bool decodeRecord(Record& out);
  std::unique_ptr<Budget> budget_;  // stays put when the decoder moves
  std::vector<uint8_t> owned_;
  BitReader bits_;
  Options opt_;
  Header header_;
  State state_;
  bool compressed_ = false;
  // Bodies of the kinds that own vectors or strings, kept from earlier
  // records: a record of such a kind is read into the storage of the last
  // one instead of allocating anew (files mix kinds, so the body the caller
  // hands back seldom has the kind of the next record).
  std::tuple<Extension, Layer, Object, Path, Cubic, Text, SetEdge, SetFace> spares_;
};

// A whole file at once.
struct Drawing {
  Header header;
  std::vector<Record> records;
  bool compressed = false;
  uint64_t stream_bytes = 0;  // size of the decoded (decompressed) stream
  Budget budget{0};           // what decoding left of the file's budget
};

Drawing decodeAll(std::span<const uint8_t> bytes, const Options& opt = {});
// Callback form: on_header once, then on_record for each record in order.
void decode(std::span<const uint8_t> bytes, const std::function<void(const Header&)>& on_header,
            const std::function<void(const Record&)>& on_record, const Options& opt = {});

// Reads a whole file; throws std::runtime_error naming the file when it cannot.
std::vector<uint8_t> readFile(const std::string& path);
Drawing decodeFile(const std::string& path, const Options& opt = {});

// True when bytes start with the gzip magic 1F 8B.
bool isGzip(std::span<const uint8_t> bytes) noexcept;
// Inflates every gzip member of `bytes`; throws DecodeError (offsets in the
// compressed input) on corrupt data or as soon as more than max_bytes would
// result.
std::vector<uint8_t> inflateGzip(std::span<const uint8_t> bytes, uint64_t max_bytes);

}  // namespace kzv::decode

#endif  // KZVDECODE_HPP
