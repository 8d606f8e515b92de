// kzvdecode on truncated, corrupted and hostile input: every failure is a
// DecodeError naming a byte offset inside the input and what was expected,
// counts are bounded by the input before anything is allocated, and the
// strict checks (padding, references, shape brackets) hold.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kzvdecode/kzvbytes.hpp"
#include "kzvdecode/kzvdecode.hpp"

namespace {

namespace kd = kzv::decode;
using Bytes = std::vector<uint8_t>;

Bytes withBody(const std::string& body_hex) { return kd::ByteBuilder().emptyFile().hex(body_hex).done(); }

// A small drawing with a record of most kinds, bit-packed and byte-aligned.
const char* const kSample =
    "6D 00 02 00 01 11 22 33 44 55 66 "           // SetImage 2 x 1
    "50 55 3B 0A 14 01 03 02 08 "                 // SetEdge with a 3-bit segment
    "3C 01 01 00 "                                // SetFace
    "6F 0A 14 30 00 00 70 "                       // a shape holding a mark
    "01 80 01 41 "                                // Layer "A"
    "50 55 10 00 00 03 0A 80 "                    // Polyline of compass steps
    "56 11 00 00 02 E8 80 "                       // DrawPolygon at 6 bits
    "58 12 01 00 00 01 00 02 00 03 00 "           // DrawCubicBezier
    "13 00 00 14 14 7F 00 00 7F "                 // DrawArc
    "17 00 00 02 48 69 "                          // Text
    "5D 03 6C 01 AB C1 23 5D 00 69 80 5D 06 "     // GRAY12 palette, INDEX1 colour
    "19 00 00 00 01 01 0A 0A 05 05 "              // Image
    "38 00 03 04 39 05 06 "                       // StampShape, RepeatShape
    "3D 01 3E 01 7F 3F 00 "                       // DrawEdge, DrawEdgeRange, FillFace
    "61 01 02 03 C8 63 08 81 2C 6B 0B 7F 00 "     // line style, mark style, text alignment
    "00 01 61 01 62 02 00";                       // Extension, Object

// Decodes to the end; returns the byte offset of the error, or -1.
int64_t errorOffset(const Bytes& b, kd::Options opt = {}, std::string* what = nullptr) {
  try {
    kd::Decoder d(b, opt);
    kd::Record r;
    while (d.next(r)) {
    }
    return -1;
  } catch (const kd::DecodeError& e) {
    if (what) *what = e.what();
    return int64_t(e.offset());
  }
}

TEST(DecodeHostile, SampleDecodesStrictly) {
  const Bytes b = withBody(kSample);
  kd::Drawing d;
  ASSERT_NO_THROW(d = kd::decodeAll(b, {.strict = true}));
  EXPECT_EQ(d.records.size(), 37u);
}

TEST(DecodeHostile, CutAtEveryOffset) {
  // A prefix decodes exactly when it ends where a record ends; every other
  // cut is an error at an offset inside the prefix that says what it lacked.
  const Bytes full = withBody(kSample);
  const kd::Drawing d = kd::decodeAll(full);
  std::set<uint64_t> ends{d.header.bytes};
  for (const kd::Record& r : d.records) ends.insert(r.offset + r.bytes());
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n));
    std::string what;
    const int64_t at = errorOffset(cut, {}, &what);
    if (ends.count(n)) {
      EXPECT_EQ(at, -1) << what;
    } else {
      ASSERT_GE(at, 0);
      EXPECT_LE(uint64_t(at), n);
      EXPECT_NE(what.find("byte " + std::to_string(at) + ": expected "), std::string::npos) << what;
    }
  }
}

TEST(DecodeHostile, CutGzipAtEveryOffset) {
  const Bytes plain = withBody(kSample);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes gz(deflateBound(&z, plain.size()) + 64);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = uInt(plain.size());
  z.next_out = gz.data();
  z.avail_out = uInt(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(gz.size() - z.avail_out);
  deflateEnd(&z);
  EXPECT_EQ(errorOffset(gz), -1);
  for (std::size_t n = 2; n < gz.size(); ++n) {
    const Bytes cut(gz.begin(), gz.begin() + std::ptrdiff_t(n));
    const int64_t at = errorOffset(cut);
    EXPECT_GE(at, 0) << n;
    EXPECT_LE(at, int64_t(n)) << n;
  }
  // Trailing bytes that are not another gzip member.
  Bytes tail = gz;
  tail.push_back(0);
  EXPECT_EQ(errorOffset(tail), int64_t(gz.size()));
  // Corrupt compressed data.
  Bytes bad = gz;
  bad[12] ^= 0xFF;
  bad[13] ^= 0xFF;
  EXPECT_GE(errorOffset(bad), 0);
}

TEST(DecodeHostile, EveryValueOfEveryCodeByte) {
  // Replacing a record's code by any byte either decodes or fails cleanly.
  const Bytes full = withBody(kSample);
  const kd::Drawing d = kd::decodeAll(full);
  int failures = 0;
  for (const kd::Record& r : d.records) {
    for (int v = 0; v < 256; ++v) {
      Bytes b = full;
      b[r.offset] = uint8_t(v);
      std::string what;
      const int64_t at = errorOffset(b, {}, &what);
      if (at >= 0) {
        ++failures;
        EXPECT_LE(uint64_t(at), b.size()) << what;
        if (!kd::kindOfCode(uint8_t(v))) {
          EXPECT_NE(what.find("undefined code"), std::string::npos) << what;
        }
      }
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(DecodeHostile, RandomBytesAfterAHeader) {
  std::mt19937 gen(20261222);
  for (int i = 0; i < 3000; ++i) {
    kd::ByteBuilder b;
    b.defaultHeader();
    const int n = int(gen() % 64);
    for (int k = 0; k < n; ++k) b.bits(gen() & 0xFF, 8);
    const Bytes bytes = b.done();
    for (bool strict : {false, true}) {
      std::string what;
      const int64_t at = errorOffset(bytes, {.strict = strict}, &what);
      if (at >= 0) {
        EXPECT_LE(uint64_t(at), bytes.size()) << what;
      }
    }
  }
}

struct HostileCase {
  const char* name;
  std::string hex;      // the body after the empty drawing
  uint64_t offset;      // where the error is reported
  const char* phrase;   // part of what was expected
};

// Test names and failure messages show the case by its name.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class DecodeHostileCount : public ::testing::TestWithParam<HostileCase> {};

TEST_P(DecodeHostileCount, IsBoundedByTheInput) {
  const HostileCase& c = GetParam();
  std::string what;
  EXPECT_EQ(errorOffset(withBody(c.hex), {}, &what), int64_t(c.offset)) << what;
  EXPECT_NE(what.find(c.phrase), std::string::npos) << what;
}

// Offsets count from the start of the file; the body starts at byte 33.
const HostileCase kHostileCounts[] = {
    {"PolylineHugeCount", "50 55 10 00 00 FF FF FF 00", 41, "4194303 relative points of 3 bits"},
    {"CubicHugeSegments", "12 FF FF FF 00 00 00 00 00", 41, "12582909 relative points"},
    {"CubicZeroSegments", "12 00 00 00 00 00", 34, "at least 1"},
    {"TextHugeLength", "17 00 00 00 00 FF FF FF 41", 41, "4194303 bytes of text"},
    {"ExtensionHugeLength", "00 BF FF 61", 36, "16383 bytes"},
    {"ImageHugeSize", "6D FF FF FF FF 00", 38, "4294836225 pixels"},
    {"EdgeHugeSegments", "3B 00 00 00 00 FF FF FF 03", 41, "4194303 segments"},
    {"EdgeHugeSegmentCount", "3B 00 00 00 00 01 03 FF FF FF", 43, "relative points of 3 bits"},
    {"EdgeBadSegmentSize", "3B 00 00 00 00 01 05 01 00", 39, "relative point size"},
    {"FaceHugeEdges", "3C FF FF FF 01", 37, "4194303 edge identifiers"},
    {"FaceHugeHoles", "3C 00 FF FF FF 01", 38, "4194303 hole identifiers"},
    {"UndefinedCode", "6E", 33, "undefined code 0x6E"},
    {"ColorSizeOutOfRange", "5D 08", 34, "at most 7, found 8"},
    {"BlendModeOutOfRange", "5E 08", 34, "blend mode"},
    {"LineJointOutOfRange", "61 04 00 00 01", 34, "joint style"},
    {"MarkTypeOutOfRange", "63 09 01", 34, "mark type"},
    {"StretchModeOutOfRange", "68 02", 34, "stretch mode"},
    {"TypefaceOutOfRange", "6A 04 00 01", 34, "typeface"},
    {"AlignmentOutOfRange", "6B 0C 00 00 00 00", 34, "alignment"},
    {"IndexBeyondPalette", "5D 01 5F 02", 36, "below the palette length 2"},
    {"PaletteIndexBeyondPalette", "5D 01 6C 01 00 05", 38, "below the palette length 2"},
    {"TruncatedPoint", "30 00 00", 34, "position of Mark (32 bits)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeHostileCount, ::testing::ValuesIn(kHostileCounts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeHostile, ValuesPerRecordAreLimited) {
  // 200 compass steps are fine by default and refused under a limit of 100.
  kd::ByteBuilder b;
  b.emptyFile().hex("50 55 10 00 00 80 C8");
  for (int i = 0; i < 200; ++i) b.bits(0, 3);
  const Bytes bytes = b.done();
  EXPECT_EQ(errorOffset(bytes), -1);
  std::string what;
  kd::Options opt;
  opt.max_record_values = 100;
  EXPECT_EQ(errorOffset(bytes, opt, &what), 40);
  EXPECT_NE(what.find("limit of the reader"), std::string::npos) << what;
}

TEST(DecodeHostile, InflatedSizeIsLimited) {
  // 1 MB of zeros compresses to about a kilobyte.
  Bytes zeros(1 << 20, 0);
  uLongf n = compressBound(zeros.size());
  Bytes gz(n + 64);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = zeros.data();
  z.avail_in = uInt(zeros.size());
  z.next_out = gz.data();
  z.avail_out = uInt(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(gz.size() - z.avail_out);
  deflateEnd(&z);
  kd::Options opt;
  opt.max_inflated_bytes = 1 << 16;
  std::string what;
  EXPECT_GE(errorOffset(gz, opt, &what), 0);
  EXPECT_NE(what.find("decompressed bytes"), std::string::npos) << what;
  // Within the limit the zeros are inflated and fail as a bad signature.
  EXPECT_EQ(errorOffset(gz, {}, &what), 0);
  EXPECT_NE(what.find("signature"), std::string::npos) << what;
}

TEST(DecodeHostile, BadHeaders) {
  struct Case { std::string hex; uint64_t offset; const char* phrase; };
  const Case cases[] = {
      {"", 0, "signature"},
      {"4B 5A 56 98 E1 00 00 05", 7, "signature byte 0x04, found 0x05"},
      {"4B 5A 56 98 E1 00 00 04 14 20", 8, "point size"},
      {"4B 5A 56 98 E1 00 00 04 20 07", 9, "relative point size"},
      {"4B 5A 56 98 E1 00 00 04 20 20 10 00 10", 10, "resolution"},
      {"4B 5A 56 98 E1 00 00 04 20 20 10 00 10 00 F8 00 F8 00 08 00 08 00 00 64 00 64 FF FF", 26, "background"},
  };
  for (const Case& c : cases) {
    std::string what;
    EXPECT_EQ(errorOffset(kd::ByteBuilder().hex(c.hex).done(), {}, &what), int64_t(c.offset)) << c.hex;
    EXPECT_NE(what.find(c.phrase), std::string::npos) << what;
  }
}

struct StrictCase {
  const char* name;
  std::string hex;
  uint64_t offset;
  bool padding;  // a padding fault (also found with strict_padding alone)
};

// Test names and failure messages show the case by its name.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class DecodeStrict : public ::testing::TestWithParam<StrictCase> {};

TEST_P(DecodeStrict, OnlyStrictRejects) {
  const StrictCase& c = GetParam();
  const Bytes b = withBody(c.hex);
  EXPECT_EQ(errorOffset(b), -1);
  std::string what;
  EXPECT_EQ(errorOffset(b, {.strict = true}, &what), int64_t(c.offset)) << what;
  kd::Options pad;
  pad.strict_padding = true;
  EXPECT_EQ(errorOffset(b, pad), c.padding ? int64_t(c.offset) : -1);
}

const StrictCase kStrictCases[] = {
    {"LayerFlagPadding", "01 81 01 41", 34, true},
    {"PolylinePadding", "50 55 10 00 00 01 01", 39, true},
    {"IndexColourPadding", "5D 00 69 C0", 36, true},
    {"FinalPadding", "50 55 10 00 00 01 1F", 39, true},
    {"ImageNotDefined", "3A 00 00 00 00 00 01 01 00 00", 34, false},
    {"TextureNotDefined", "66 00 00 00 00 00", 38, false},
    {"EdgeNotDefined", "3D 01", 34, false},
    {"ReversedEdgeNotDefined", "3D 7F", 34, false},
    {"EdgeZero", "3D 00", 34, false},
    {"FaceEdgeNotDefined", "3C 01 02 00", 35, false},
    {"HoleNotDefined", "3C 00 01 00", 36, false},
    {"FaceNotDefined", "3F 00", 34, false},
    {"ShapeNotDefined", "38 00 00 00 00 00", 34, false},
    {"ShapeInsideItself", "50 6F 01 01 38 00 00 00 70", 38, false},
    {"RepeatWithoutShape", "39 00 00 00 00", 33, false},
    {"EndWithoutBegin", "70", 33, false},
    {"BeginInsideBegin", "50 6F 01 01 6F 01 01 70", 37, false},
    {"BeginWithoutEnd", "50 6F 01 01", 37, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeStrict, ::testing::ValuesIn(kStrictCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
