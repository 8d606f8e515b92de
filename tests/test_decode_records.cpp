// kzvdecode on hand-made byte sequences: every record kind, every point,
// relative point and colour size, the sizes and the palette a reader tracks,
// and gzip input. The fixtures are written from the file format, not by the
// writer library, so they check the decoder on its own.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kzvdecode/kzvbytes.hpp"
#include "kzvdecode/kzvdecode.hpp"

namespace {

namespace kd = kzv::decode;
using Bytes = std::vector<uint8_t>;

// The empty drawing of the default options followed by `body`.
Bytes withBody(const std::string& body_hex) {
  // The empty drawing is 33 bytes long, so the body starts at offset 33. Until the body changes
  // them, colours have 24 bits (mode 6) and points and relative points 32 bits.
  return kd::ByteBuilder().emptyFile().hex(body_hex).done();
}

// Records after the three closing size records of the main stream.
std::vector<kd::Record> bodyRecords(const Bytes& bytes, bool strict = true) {
  kd::Options opt;
  opt.strict = strict;
  kd::Drawing d = kd::decodeAll(bytes, opt);
  EXPECT_GE(d.records.size(), 3u);
  // Index 0 of the result is the first record of the body, but the offsets in the records still
  // count from the start of the stream.
  return {d.records.begin() + 3, d.records.end()};
}

// Compresses the whole input once per member and joins the results, so two members hold the input
// twice. Each round sets up and ends its own z_stream, which gives each member its own gzip header
// and trailer.
Bytes gzip(const Bytes& in, int members = 1) {
  Bytes out;
  for (int m = 0; m < members; ++m) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked for after deflateInit2 because it depends on the settings of the stream.
    // The buffer must take the whole member, since deflate is called only once.
    Bytes buf(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    // With all the input and enough room, Z_FINISH completes in one call; Z_OK here would mean
    // that the output did not fit.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out counts the bytes left over, so the difference is the length of the member. The
    // unused rest must stay out, or the next member would not follow directly.
    const std::size_t used = buf.size() - z.avail_out;
    deflateEnd(&z);
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(used));
  }
  return out;
}

// Gives a braced list its type, which EXPECT_EQ cannot deduce, while the parentheses of the call
// keep the commas from splitting the macro's arguments.
std::vector<kd::Point> pts(std::initializer_list<kd::Point> l) { return l; }

// Pins the layout that the other fixtures build on: a 29-byte header, two bytes of colour size at
// 29, one byte of point size at 31 and one of relative point size at 32, which ends the file at
// 33.
TEST(DecodeHeader, DefaultEmptyFile) {
  const Bytes file = kd::ByteBuilder().emptyFile().done();
  ASSERT_EQ(file.size(), 33u);
  const kd::Drawing d = kd::decodeAll(file, {.strict = true});
  EXPECT_FALSE(d.compressed);
  EXPECT_EQ(d.stream_bytes, 33u);
  EXPECT_EQ(d.header.point_size, 32);
  EXPECT_EQ(d.header.rel_point_size, 32);
  EXPECT_EQ(d.header.resolution, (kd::Point{4096, 4096}));
  EXPECT_EQ(d.header.box_ll, (kd::Point{-2048, -2048}));
  EXPECT_EQ(d.header.box_ur, (kd::Point{2048, 2048}));
  EXPECT_EQ(d.header.size_mm, (kd::Point{100, 100}));
  EXPECT_EQ(d.header.background, 0x00FFFFFFu);
  EXPECT_EQ(d.header.bytes, 29u);
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0].kind, kd::Kind::SetColorSize);
  EXPECT_EQ(d.records[0].offset, 29u);
  EXPECT_EQ(d.records[0].as<kd::SetColorSize>().mode, 6);
  EXPECT_EQ(d.records[1].kind, kd::Kind::SetPointSize);
  EXPECT_EQ(d.records[1].offset, 31u);
  EXPECT_EQ(d.records[2].kind, kd::Kind::SetRelPointSize);
  EXPECT_EQ(d.records[2].offset, 32u);
  EXPECT_EQ(d.records[2].bytes(), 1u);
}

// A point of P bits has two coordinates of P / 2 bits, so -50 is CE at 16, FCE at 24 and FFCE at
// 32. At 64 and 128 the coordinates are floating point numbers, which is why only those cases can
// have a size of 1.5 x 2.5 mm.
TEST(DecodeHeader, HeaderAtEveryPointSize) {
  // Resolution (100, 100), box (-50, -50)..(50, 50), 10 x 10 mm, black, at P = 16;
  // the same values at 24 and 32; fractional values at 64 and 128.
  struct Case { uint8_t p; std::string points; kd::Point mm; };
  const Case cases[] = {
      {16, "64 64 CE CE 32 32 0A 0A", {10, 10}},
      {24, "064 064 FCE FCE 032 032 00A 00A", {10, 10}},
      {32, "0064 0064 FFCE FFCE 0032 0032 000A 000A", {10, 10}},
      {64, "42C80000 42C80000 C2480000 C2480000 42480000 42480000 3FC00000 40200000", {1.5, 2.5}},
      {128, "4059000000000000 4059000000000000 C049000000000000 C049000000000000 "
            "4049000000000000 4049000000000000 3FF8000000000000 4004000000000000",
       {1.5, 2.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.p));
    kd::ByteBuilder b;
    // Both size bytes hold the number of bits itself, not a code for it. The last three bytes are
    // the background colour.
    b.hex("4B 5A 56 98 E1 00 00 04").byte(c.p).byte(c.p).hex(c.points).hex("00 00 00");
    const kd::Drawing d = kd::decodeAll(b.done(), {.strict = true});
    EXPECT_EQ(d.header.point_size, c.p);
    EXPECT_EQ(d.header.resolution, (kd::Point{100, 100}));
    EXPECT_EQ(d.header.box_ll, (kd::Point{-50, -50}));
    EXPECT_EQ(d.header.box_ur, (kd::Point{50, 50}));
    EXPECT_EQ(d.header.size_mm, c.mm);
    EXPECT_EQ(d.header.background, 0u);
    // Ten fixed bytes, four points of P / 8 bytes and three bytes of colour: 21 at P = 16, 29 at P
    // = 32 and 77 at P = 128.
    EXPECT_EQ(d.header.bytes, 10u + 4u * c.p / 8 + 3u);
    // The fixture stops right after the header, so strict decoding has to accept a stream without
    // the closing size records.
    EXPECT_TRUE(d.records.empty());
  }
}

TEST(DecodeHeader, GzipPlainAndMultiMember) {
  // One byte at offset 33 sets 16-bit points, then a mark at (1, 2) starts at 34.
  const Bytes plain = withBody("50 30 01 02");
  // A further gzip member continues the same stream.
  Bytes twice = plain;
  twice.insert(twice.end(), plain.begin(), plain.end());
  EXPECT_EQ(kd::inflateGzip(gzip(plain, 2), 1 << 20), twice);
  const kd::Drawing d = kd::decodeAll(gzip(plain), {.strict = true});
  ASSERT_EQ(d.records.size(), 5u);
  EXPECT_EQ(d.records[4].as<kd::Mark>().at, (kd::Point{1, 2}));
  EXPECT_EQ(d.records[4].offset, 34u);  // offsets count in the decompressed stream
}

// One record body after the empty drawing, and what it must decode to.
struct RecordCase {
  // The name also becomes the suffix of the test name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  std::string hex;
  std::function<void(const std::vector<kd::Record>&)> check;
  bool strict = true;  // off where the fixture refers to undefined edges
};

// Test names and failure messages show the case by its name.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class DecodeRecord : public ::testing::TestWithParam<RecordCase> {};

// Decodes one fixture, runs its own checks, then compares the end of the last record with the file
// size. That last step notices a record length or padding that the checks do not look at.
TEST_P(DecodeRecord, Decodes) {
  const RecordCase& c = GetParam();
  const Bytes file = withBody(c.hex);
  std::vector<kd::Record> recs;
  // The vector is declared outside the macro so that it outlives the statement. A decoding error
  // ends the test here, before the checks index into an empty vector.
  ASSERT_NO_THROW(recs = bodyRecords(file, c.strict)) << c.hex;
  // A failed ASSERT inside a check leaves only the lambda, so the comparison of the end still
  // runs.
  c.check(recs);
  // Every record is accounted for: the decoder ended exactly at the end.
  uint64_t end = recs.empty() ? 33 : recs.back().offset + recs.back().bytes();
  EXPECT_EQ(end, file.size());
}

// The checks are generic lambdas, so r has a dependent type and as needs the template keyword in
// front. Size records count in the indices: after 50 55 the shape under test is record 2.
const RecordCase kRecordCases[] = {
    {"Extension", "00 01 61 00",
     [](auto& r) {
       ASSERT_EQ(r.size(), 1u);
       EXPECT_EQ(r[0].template as<kd::Extension>().parameter, "a");
       EXPECT_EQ(r[0].template as<kd::Extension>().value, "");
     }},
    {"LayerFlagsShareAByte", "01 80 01 41 01 40 00",
     [](auto& r) {
       ASSERT_EQ(r.size(), 2u);
       const auto& a = r[0].template as<kd::Layer>();
       EXPECT_TRUE(a.visible);
       EXPECT_FALSE(a.detect);
       EXPECT_EQ(a.name, "A");
       // Code, flags, name length and one letter make four bytes. The flags are the top two bits
       // of their byte, 80 for visible and 40 for detect, and the other six bits are padding.
       EXPECT_EQ(r[0].bits, 32u);
       const auto& b = r[1].template as<kd::Layer>();
       EXPECT_FALSE(b.visible);
       EXPECT_TRUE(b.detect);
       EXPECT_EQ(b.name, "");
     }},
    {"ObjectEmptyName", "02 00",
     [](auto& r) { EXPECT_EQ(r.at(0).template as<kd::Object>().name, ""); }},
    {"PolylineCompassSteps", "50 55 10 00 00 03 0A 80",
     [](auto& r) {
       ASSERT_EQ(r.size(), 3u);
       const auto& p = r[2].template as<kd::Path>();
       // A record keeps the sizes in force when it was read: here 50 has set points to 16 bits and
       // 55 relative points to 3.
       EXPECT_EQ(r[2].sizes.point_size, 16);
       EXPECT_EQ(r[2].sizes.rel_point_size, 3);
       EXPECT_EQ(p.rel, pts({{1, 0}, {0, 1}, {-1, -1}}));
       EXPECT_EQ(p.points, pts({{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
       // Code, start point, count and three steps of 3 bits make 41 bits, so the record takes six
       // bytes and its last seven bits are padding.
       EXPECT_EQ(r[2].bits, 8u + 16 + 8 + 9);
     }},
    {"PolylineAllEightCompassCodes", "50 55 10 05 06 08 05 39 77",
     [](auto& r) {
       // Codes 0..7: 000 001 010 011 100 101 110 111.
       EXPECT_EQ(r.at(2).template as<kd::Path>().rel,
                 pts({{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}}));
       // The eight steps add up to zero, so the path ends at its start.
       EXPECT_EQ(r.at(2).template as<kd::Path>().points.back(), (kd::Point{5, 6}));
     }},
    {"RelPointSixBits", "50 56 11 00 00 02 E8 80",
     [](auto& r) {
       // (-1, 2) then (1, 0): 111 010 001 000.
       EXPECT_EQ(r.at(2).kind, kd::Kind::DrawPolygon);
       // Each coordinate is a signed 3-bit number, so 111 is -1 and 010 is 2.
       EXPECT_EQ(r.at(2).template as<kd::Path>().rel, pts({{-1, 2}, {1, 0}}));
     }},
    {"RelPointEachByteAlignedSize",
     "50 57 14 00 00 01 F2 "
     "58 14 00 00 01 FF 02 "
     "59 14 00 00 01 FF F0 02 "
     "5A 14 00 00 01 FF FF 00 02 "
     "5B 14 00 00 01 BF 80 00 00 40 20 00 00 "
     "5C 14 00 00 01 BF F0 00 00 00 00 00 00 40 04 00 00 00 00 00 00",
     [](auto& r) {
       // One point size record, then six pairs of a relative size record and a polygon.
       ASSERT_EQ(r.size(), 13u);
       const kd::Point want[] = {{-1, 2}, {-1, 2}, {-1, 2}, {-1, 2}, {-1, 2.5}, {-1, 2.5}};
       const uint8_t sizes[] = {8, 16, 24, 32, 64, 128};
       int k = 0;
       for (const auto& rec : r) {
         // Size records are skipped, so k counts polygons only and stays in step with the two
         // tables above.
         if (rec.kind != kd::Kind::FillPolygon) continue;
         EXPECT_EQ(rec.sizes.rel_point_size, sizes[k]);
         EXPECT_EQ(rec.template as<kd::Path>().rel, pts({want[k]}));
         ++k;
       }
       EXPECT_EQ(k, 6);
     }},
    {"PointSizes24And32And64", "51 30 FF F0 05 52 30 F8 00 08 00 53 30 3F 80 00 00 3D CC CC CD",
     [](auto& r) {
       // FF F0 05 splits into FFF and 005, two signed 12-bit coordinates in three bytes.
       EXPECT_EQ(r.at(1).template as<kd::Mark>().at, (kd::Point{-1, 5}));
       EXPECT_EQ(r.at(3).template as<kd::Mark>().at, (kd::Point{-2048, 2048}));
       // The file holds 0.1 as a 32-bit float. Widened to a double it differs slightly from 0.1,
       // so the expected value is converted in the same way.
       EXPECT_EQ(r.at(5).template as<kd::Mark>().at, (kd::Point{1.0, double(0.1f)}));
     }},
    {"CubicDrawAndFill", "50 58 12 01 00 00 01 00 02 00 03 00 15 01 00 00 01 00 02 00",
     [](auto& r) {
       const auto& d = r.at(2).template as<kd::Cubic>();
       EXPECT_EQ(d.nsegs, 1u);
       // Each offset counts from the point before it, control points included: steps of 1, 2 and 3
       // give x = 1, 3 and 6.
       EXPECT_EQ(d.points, pts({{0, 0}, {1, 0}, {3, 0}, {6, 0}}));
       const auto& f = r.at(3).template as<kd::Cubic>();
       EXPECT_EQ(f.rel, pts({{1, 0}, {2, 0}}));  // the last end point is the start
     }},
    {"ArcAnglesAsVectors", "50 58 13 00 00 14 14 7F 00 00 7F 16 00 00 0A 05 81 00 FF 81",
     [](auto& r) {
       const auto& a = r.at(2).template as<kd::Arc>();
       EXPECT_EQ(a.radii, (kd::Point{20, 20}));
       EXPECT_EQ(a.start.vector, (kd::Point{127, 0}));
       EXPECT_DOUBLE_EQ(a.start.degrees, 0.0);
       EXPECT_DOUBLE_EQ(a.end.degrees, 90.0);
       const auto& f = r.at(3).template as<kd::Arc>();
       EXPECT_EQ(r.at(3).kind, kd::Kind::FillArc);
       EXPECT_DOUBLE_EQ(f.start.degrees, 180.0);
       // The vector is about 0.45 degrees off the vertical, so the angle is near 269.55.
       // Directions below the x axis come out as positive angles, not as -90.45.
       EXPECT_NEAR(f.end.degrees, 270.0, 0.5);  // (-1, -127)
     }},
    {"TextAndMark", "50 17 00 00 02 48 69 30 7F 80",
     [](auto& r) {
       EXPECT_EQ(r.at(1).template as<kd::Text>().text, "Hi");
       EXPECT_EQ(r.at(2).template as<kd::Mark>().at, (kd::Point{127, -128}));
     }},
    {"LineBoxCircleEllipse", "50 58 31 00 00 14 00 32 01 02 14 14 35 00 00 EC 14 33 00 00 80 80 36 00 00 05 "
                             "34 00 00 14 14 37 00 00 01 01",
     [](auto& r) {
       const auto& l = r.at(2).template as<kd::Line>();
       EXPECT_EQ(l.p1, (kd::Point{20, 0}));
       EXPECT_EQ(r.at(3).template as<kd::Box>().ll, (kd::Point{1, 2}));
       EXPECT_EQ(r.at(3).template as<kd::Box>().extent, (kd::Point{20, 20}));
       EXPECT_EQ(r.at(4).kind, kd::Kind::FillBox);
       // EC is -20 as a signed byte. An extent keeps its sign; the box is not turned round to make
       // it positive.
       EXPECT_EQ(r.at(4).template as<kd::Box>().extent, (kd::Point{-20, 20}));
       // The one-byte form of an unsigned integer ends at 127. 80 80 is the two-byte form: the top
       // bits 10, then 14 bits of value.
       EXPECT_EQ(r.at(5).template as<kd::Circle>().radius, 128u);
       EXPECT_EQ(r.at(6).kind, kd::Kind::FillCircle);
       EXPECT_EQ(r.at(7).template as<kd::Ellipse>().radii, (kd::Point{20, 20}));
       EXPECT_EQ(r.at(8).kind, kd::Kind::FillEllipse);
     }},
    {"ImagesAndShapes",
     // An image of 2 x 1 RGB pixels, a 1-bit image of 3 x 3 pixels, a shape
     // with a mark in it, then every reference to them.
     "6D 00 02 00 01 11 22 33 44 55 66 "
     "5D 00 6D 00 03 00 03 AA 80 5D 06 "
     "50 58 6F 0A 14 30 00 00 70 "
     "19 01 00 00 01 01 0A 0A 05 05 3A 00 0A 0A 05 05 "
     "18 00 01 02 7F 00 05 05 38 00 03 04 39 05 06",
     [](auto& r) {
       const auto& im = r.at(0).template as<kd::SetImage>();
       EXPECT_EQ(im.image_id, 0u);
       EXPECT_EQ(im.pixels, (std::vector<uint32_t>{0x112233, 0x445566}));
       const auto& bw = r.at(2).template as<kd::SetImage>();
       // The file does not store this identifier; images are numbered from 0 in the order of their
       // definitions.
       EXPECT_EQ(bw.image_id, 1u);
       EXPECT_EQ(bw.color_size, 0);
       // Pixels run on from row to row without a gap: AA 80 starts with the nine bits 1010 1010 1,
       // and only the end of the image is padded to a byte.
       EXPECT_EQ(bw.pixels, (std::vector<uint32_t>{1, 0, 1, 0, 1, 0, 1, 0, 1}));
       EXPECT_EQ(r.at(6).template as<kd::BeginSetShape>().bbox_ur, (kd::Point{10, 20}));
       EXPECT_EQ(r.at(8).template as<kd::EndSetShape>().shape_id, 0u);
       const auto& part = r.at(9).template as<kd::Image>();
       EXPECT_EQ(part.image_id, 1u);
       EXPECT_EQ(part.src_ur, (kd::Point{1, 1}));
       EXPECT_EQ(part.dst_extent, (kd::Point{5, 5}));
       EXPECT_EQ(r.at(10).template as<kd::FullImage>().dst_ll, (kd::Point{10, 10}));
       const auto& sh = r.at(11).template as<kd::Shape>();
       EXPECT_EQ(sh.center, (kd::Point{1, 2}));
       EXPECT_DOUBLE_EQ(sh.rotation.degrees, 0.0);
       EXPECT_EQ(sh.half_extent, (kd::Point{5, 5}));
       EXPECT_EQ(r.at(12).template as<kd::StampShape>().at, (kd::Point{3, 4}));
       // 39 05 06 carries a point but no identifier, so the decoder has to remember the shape that
       // was stamped before.
       EXPECT_EQ(r.at(13).template as<kd::RepeatShape>().shape_id, 0u);
     }},
    {"EdgesAndFaces",
     "50 3B 0A 14 01 03 02 08 "
     "3B 00 00 02 03 01 00 10 01 64 00 "
     "3C 02 01 7E 00 3C 01 01 01 00 "
     "3D 02 3D 7E 3E 01 02 3F 01",
     [](auto& r) {
       const auto& e1 = r.at(1).template as<kd::SetEdge>();
       EXPECT_EQ(e1.edge_id, 1u);
       EXPECT_EQ(e1.segments, (std::vector<kd::EdgeSegment>{{3, 2}}));
       EXPECT_EQ(e1.points, pts({{10, 20}, {11, 20}, {11, 21}}));
       const auto& e2 = r.at(2).template as<kd::SetEdge>();
       EXPECT_EQ(e2.edge_id, 2u);
       EXPECT_EQ(e2.segments, (std::vector<kd::EdgeSegment>{{3, 1}, {16, 1}}));
       // Each segment is padded to a whole byte before the next one starts. The single 3-bit step
       // uses up the byte 00, then 10 01 announces one 16-bit step, 64 00, which leads from 1 to
       // 101.
       EXPECT_EQ(e2.points, pts({{0, 0}, {1, 0}, {101, 0}}));
       // The segment sizes do not change the size in force.
       EXPECT_EQ(r.at(3).sizes.rel_point_size, 32);
       // 7E is -2 in the signed one-byte form: the second edge, walked backwards.
       EXPECT_EQ(r.at(3).template as<kd::SetFace>().edges, (std::vector<int32_t>{1, -2}));
       EXPECT_EQ(r.at(4).template as<kd::SetFace>().face_id, 1u);
       EXPECT_EQ(r.at(4).template as<kd::SetFace>().holes, (std::vector<uint32_t>{0}));
       EXPECT_EQ(r.at(6).template as<kd::DrawEdge>().edge_id, -2);
       EXPECT_EQ(r.at(7).template as<kd::DrawEdgeRange>().last, 2);
       EXPECT_EQ(r.at(8).template as<kd::FillFace>().face_id, 1u);
     }},
    {"AttributeRecords", "5E 07 60 F0 F0 61 01 02 03 C8 63 08 81 2C 68 01 6A 03 03 C0 40 00 6B 0B 00 00 7F FF",
     [](auto& r) {
       EXPECT_EQ(r.at(0).template as<kd::SetBlendMode>().mode, 7);
       EXPECT_EQ(r.at(1).template as<kd::SetLineDashes>().dashes, 0xF0F0);
       const auto& ls = r.at(2).template as<kd::SetLineStyle>();
       EXPECT_EQ(ls.joint + ls.begin + ls.end, 6);
       EXPECT_EQ(ls.weight, 200);
       EXPECT_EQ(r.at(3).template as<kd::SetMarkStyle>().size, 300u);
       EXPECT_EQ(r.at(4).template as<kd::SetImageStretchMode>().mode, 1);
       EXPECT_EQ(r.at(5).template as<kd::SetFont>().size, 16384u);
       const auto& ta = r.at(6).template as<kd::SetTextAlignment>();
       EXPECT_EQ(ta.alignment, 11);
       // No size record comes before this one, so the vector is read at 32 bits, and 00 00 7F FF
       // is (0, 32767).
       EXPECT_DOUBLE_EQ(ta.direction.degrees, 90.0);
     }},
    {"FillsWithPointsAndImage", "50 58 6D 00 00 00 00 65 01 02 FF 00 00 03 04 00 00 FF 66 05 06 00 67 07 08 0A 0B 00",
     [](auto& r) {
       // The record before this one defines an empty image for the texture fills to refer to. Its
       // width and height take 16 bits each, although a coordinate of a point has only 8 here.
       const auto& g = r.at(3).template as<kd::SetGradientFill>();
       EXPECT_EQ(g.p1, (kd::Point{3, 4}));
       EXPECT_EQ(g.c0, (kd::Color{0xFF0000, 6}));
       EXPECT_EQ(g.c1, (kd::Color{0x0000FF, 6}));
       EXPECT_EQ(r.at(4).template as<kd::SetTextureFill>().ll, (kd::Point{5, 6}));
       EXPECT_EQ(r.at(5).template as<kd::SetStretchedTextureFill>().extent, (kd::Point{10, 11}));
     }},
    {"ColoursAtEverySize",
     "5D 02 64 7F 5D 03 6C 01 AB C1 23 5D 04 5F 12 34 5D 05 62 AA AA BB BB 5D 07 69 12 34 56 78",
     [](auto& r) {
       EXPECT_EQ(r.at(1).template as<kd::SolidColor>().written, (kd::Color{0x7F, 2}));
       const auto& pal = r.at(3).template as<kd::SetPalette>();
       // The count byte holds one less than the number of entries, so 01 announces two. At 12 bits
       // each they fill AB C1 23 exactly.
       EXPECT_EQ(pal.palette, (std::vector<kd::Color>{{0xABC, 3}, {0x123, 3}}));
       EXPECT_EQ(r.at(5).template as<kd::SolidColor>().written, (kd::Color{0x1234, 4}));
       EXPECT_EQ(r.at(7).template as<kd::SolidColor>().resolved, (kd::Color{0xAAAABBBB, 5}));
       EXPECT_EQ(r.at(9).template as<kd::SolidColor>().written, (kd::Color{0x12345678, 7}));
     }},
    {"IndexedColoursResolveThroughThePalette",
     // INDEX8 line colour 1 (black); a palette picked from the old one
     // (black, black, white); INDEX1 text colour 1 as one packed bit.
     "5D 01 5F 01 6C 02 01 01 00 64 02 5D 00 69 80",
     [](auto& r) {
       const auto& line = r.at(1).template as<kd::SolidColor>();
       EXPECT_EQ(line.written, (kd::Color{1, 1}));
       EXPECT_EQ(line.resolved, (kd::Color{0, 6}));
       // The indices 1, 1, 0 are looked up in the palette in force before this record, and the new
       // palette keeps the colours found, not the indices.
       EXPECT_EQ(r.at(2).template as<kd::SetPalette>().palette,
                 (std::vector<kd::Color>{{0, 6}, {0, 6}, {0xFFFFFF, 6}}));
       EXPECT_EQ(r.at(3).template as<kd::SolidColor>().resolved, (kd::Color{0xFFFFFF, 6}));
       const auto& text = r.at(5).template as<kd::SolidColor>();
       EXPECT_EQ(text.written, (kd::Color{1, 0}));
       EXPECT_EQ(text.resolved, (kd::Color{0, 6}));
       EXPECT_EQ(r.at(5).bits, 9u);
     }},
    {"LayerResetsSizesAndPalette",
     // Small sizes, a colour size and a one-entry palette, then a layer: after
     // it the sizes are RGB and both point sizes P = 32, and the default
     // palette (white, black) is back.
     "50 55 5D 02 6C 00 10 5D 01 01 C0 01 4C 30 00 00 00 01 5F 00 00 01 5D 01 5F 01",
     [](auto& r) {
       ASSERT_EQ(r.size(), 10u);
       // Record 4 is 5D 01 itself, yet its colour size is still 2, because the sizes are noted
       // before the record takes effect.
       EXPECT_EQ(r[4].sizes, (kd::Sizes{16, 3, 2}));
       EXPECT_EQ(r[5].kind, kd::Kind::Layer);
       EXPECT_TRUE(r[5].template as<kd::Layer>().detect);
       EXPECT_EQ(r[6].sizes, (kd::Sizes{32, 32, 6}));
       // Read with the old 16-bit points, the mark would be (0, 0), and its last two bytes would
       // start a new record.
       EXPECT_EQ(r[6].template as<kd::Mark>().at, (kd::Point{0, 1}));
       EXPECT_EQ(r[7].template as<kd::SolidColor>().written, (kd::Color{0x000001, 6}));
       // Index 1 is valid again, and black, in the default palette.
       EXPECT_EQ(r[9].template as<kd::SolidColor>().resolved, (kd::Color{0, 6}));
     }},
    {"SignedIdentifierForms", "3D 00 3D 7F 3D 3F 3D 40 3D 80 40 3D BF BF 3D 9F FF 3D A0 00 3D C0 20 00 3D FF DF FF "
                              "3D DF FF FF 3D E0 00 00",
     [](auto& r) {
       // One byte holds -64 to 63, two bytes -8192 to 8191 and three bytes -2097152 to 2097151.
       // The list takes the values on both sides of each limit.
       const int32_t want[] = {0, -1, 63, -64, 64, -65, 8191, -8192, 8192, -8193, 2097151, -2097152};
       ASSERT_EQ(r.size(), std::size(want));
       for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].template as<kd::DrawEdge>().edge_id, want[i]);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DecodeRecord, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeNames, EveryCodeHasOneKind) {
  int defined = 0;
  for (int c = 0; c < 256; ++c) {
    const auto k = kd::kindOfCode(uint8_t(c));
    if (!k) continue;
    ++defined;
    EXPECT_NE(kd::kindName(*k), "?");
  }
  // 48 kinds of one code each, five point sizes and eight relative point sizes.
  EXPECT_EQ(defined, 48 + 5 + 8);
  // The five point size codes share one kind and the eight relative ones another, which makes 48 +
  // 2.
  EXPECT_EQ(kd::allKinds().size(), 50u);
  // Several of these lie right beside defined codes, such as 0x2F before the mark at 0x30 and 0x71
  // after the end of a shape at 0x70.
  for (int c : {3, 15, 0x1A, 0x2F, 0x40, 0x4F, 0x6E, 0x71, 0xFF}) EXPECT_FALSE(kd::kindOfCode(uint8_t(c))) << c;
}

TEST(DecodeMillimetres, FromTheBoxAndThePhysicalSize) {
  kd::Header h;
  h.box_ll = {-2048, -2048};
  h.box_ur = {2048, 2048};
  h.size_mm = {100, 50};
  EXPECT_EQ(kd::toMillimetres(h, {-2048, -2048}), (kd::Point{0, 0}));
  // Each axis has its own scale and counts from the lower left corner: 2048 * 100 / 4096 = 50 in x
  // and 4096 * 50 / 4096 = 50 in y.
  EXPECT_EQ(kd::toMillimetres(h, {0, 2048}), (kd::Point{50, 50}));
  // An extent is scaled only, without subtracting the corner of the box: 409.6 * 100 / 4096 = 10.
  EXPECT_EQ(kd::extentToMillimetres(h, {409.6, 409.6}), (kd::Point{10, 5}));
}

}  // namespace
