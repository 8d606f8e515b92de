// Small files that ask for much: references that multiply an edge, ranges over
// every edge, faces of big edges, holes of holes, shapes that place shapes,
// gzip bombs. The decoder and the renderer refuse them with one DecodeError
// within the budget their size allows, and kzvdump and kzv2svg finish quickly
// under a memory limit with one line on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"
#include "kzvdecode/kzvresolve.hpp"
#include "svg/svgrender.hpp"
#include "test_decode_svg_util.h"

namespace {

namespace kd = kzv::decode;
using Bytes = std::vector<uint8_t>;
using svgtest::Kzv;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Building the files

// Size and SIdentifier of any width the format has (the test builder writes
// only the short forms).
void size3(Kzv& k, uint32_t n) {
  if (n < 0x4000) {
    k.size(n);
    return;
  }
  k.byte(uint8_t(0xC0 | (n >> 16))).byte(uint8_t(n >> 8)).byte(uint8_t(n));
}
void sid3(Kzv& k, int32_t v) {
  const auto u = static_cast<uint32_t>(v) & 0x3FFFFF;
  k.byte(uint8_t(0xC0 | (u >> 16))).byte(uint8_t(u >> 8)).byte(uint8_t(u));
}

// An edge of n 3-bit steps to the east, from (0, 0): n / 8 * 3 bytes.
void longEdge(Kzv& k, uint32_t n) {
  k.code(0x3B).point(0, 0).size(1).byte(3);
  size3(k, n);
  for (uint32_t i = 0; i < (3 * n + 7) / 8; ++i) k.byte(0);
}

Bytes gzip(const Bytes& in) {
  Bytes out(compressBound(uLong(in.size())) + 64);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.erase(out.begin() + std::ptrdiff_t(z.total_out), out.end());  // shrinking only
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : Bytes{};
}

// What kzvdump makes of a file: every record listed, or the file refused.
enum class Dump { Listed, Refused };

struct Hostile {
  const char* name;
  std::function<Bytes()> make;
  Dump dump;
};

// Cases print as their names.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

const std::vector<Hostile>& hostileFiles() {
  static const std::vector<Hostile> files = {
      // One edge of 16,000 vertices drawn 2,500 times: 11 KB, 40 million vertices.
      {"repeated_edge_refs",
       [] {
         Kzv k;
         longEdge(k, 16000);
         k.layer("L");
         for (int i = 0; i < 2500; ++i) k.code(0x3D).sid(1);
         return k.bytes();
       },
       Dump::Listed},
      // 1,000 edges and 5,000 ranges over the widest identifiers, every
      // other one of both signs: each covers every edge once or twice.
      {"wide_edge_ranges",
       [] {
         Kzv k;
         for (int i = 0; i < 1000; ++i) k.setEdge({{i, 0}, {i, 1}});
         k.layer("L");
         for (int i = 0; i < 5000; ++i) {
           k.code(0x3E);
           sid3(k, i % 2 ? -0x200000 : 1);
           sid3(k, 0x1FFFFF);
         }
         return k.bytes();
       },
       Dump::Listed},
      // A face of 4,000 uses of a 16,000-vertex edge, filled 500 times.
      {"face_of_big_edges",
       [] {
         Kzv k;
         longEdge(k, 16000);
         k.code(0x3C).size(4000);
         for (int i = 0; i < 4000; ++i) k.sid(i % 2 ? -1 : 1);
         k.size(0).layer("L");
         for (int i = 0; i < 500; ++i) k.code(0x3F).size(0);
         return k.bytes();
       },
       Dump::Listed},
      // Face k has face k - 1 as a hole twice: 2^60 rings.
      {"holes_of_holes",
       [] {
         Kzv k;
         k.setEdge({{0, 0}, {10, 0}, {10, 10}, {0, 0}}).setFace({1}, {});
         for (int f = 1; f <= 60; ++f) k.setFace({}, {f - 1, f - 1});
         k.layer("L").code(0x3F).size(60);
         return k.bytes();
       },
       Dump::Listed},
      // Shape k places shape k - 1 twice: one placement of shape 60 is 2^60 boxes.
      {"shapes_of_shapes",
       [] {
         Kzv k;
         k.code(0x6F).point(5, 5).fillBox(0, 0, 1, 1).code(0x70);
         for (int s = 1; s <= 60; ++s) k.code(0x6F).point(5, 5).code(0x38).size(s - 1).point(0, 0).code(0x39).point(1, 1).code(0x70);
         k.layer("L").code(0x38).size(60).point(0, 0);
         return k.bytes();
       },
       Dump::Listed},
      // 2,000 one-pixel images, each drawn: every drawing enlarges its image.
      {"tiny_images",
       [] {
         Kzv k;
         for (int i = 0; i < 2000; ++i) k.code(0x6D).u16(1).u16(1).rgb(0x102030);
         k.layer("L");
         for (int i = 0; i < 2000; ++i) k.code(0x3A).size(i).point(0, 0).point(1, 1);
         return k.bytes();
       },
       Dump::Listed},
      // 64 MiB of zeros in 64 KB of gzip.
      {"gzip_zeros", [] { return gzip(Bytes(64u << 20, 0)); }, Dump::Refused},
      // A header and 64 MiB of zeros, that is 22 million empty Extension records.
      {"gzip_extensions",
       [] {
         Bytes b = Kzv().bytes();
         b.resize(b.size() + (64u << 20), 0);
         return gzip(b);
       },
       Dump::Refused},
  };
  return files;
}

std::string tmpPath(const std::string& name) { return svgtest::tmpPath("budget-" + name); }

void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class HostileFile : public ::testing::TestWithParam<Hostile> {};

std::string caseName(const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Through the library

// Everything a reader keeps from the file: the decoder's records one at a
// time, and the renderer's whole picture.
TEST_P(HostileFile, TheRendererRefusesItWithOneDecodeError) {
  const Bytes bytes = GetParam().make();
  ASSERT_FALSE(bytes.empty());
  try {
    kzv::svg::renderSvg(bytes);
    FAIL() << "rendered";
  } catch (const kd::DecodeError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("\n")));
    EXPECT_THAT(e.what(), HasSubstr("limit of the reader"));
  }
}

TEST_P(HostileFile, TheDecoderListsOrRefusesItWithinItsBudget) {
  const Bytes bytes = GetParam().make();
  const kd::Options opt;
  bool refused = false;
  try {
    kd::Decoder dec(bytes, opt);
    EXPECT_LE(dec.stream().size(), opt.maxInflated(bytes.size()));
    kd::Record rec;
    while (dec.next(rec)) {
    }
  } catch (const kd::DecodeError& e) {
    refused = true;
    EXPECT_THAT(e.what(), HasSubstr("limit of the reader"));
  }
  EXPECT_EQ(refused, GetParam().dump == Dump::Refused);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(hostileFiles()), caseName);

// The bounds grow with the file: the same references in a file that carries
// the vertices it draws are drawn whole.
TEST(Budget, ReferencesWithinTheFilesSizeAreDrawnWhole) {
  Kzv k;
  longEdge(k, 16000);
  k.layer("L");
  for (int i = 0; i < 40; ++i) k.code(0x3D).sid(1);
  const std::string svg = kzv::svg::renderSvg(k.bytes());
  size_t paths = 0;
  for (size_t at = svg.find("<path d=\"M 0 0 L 1 0"); at != std::string::npos; at = svg.find("<path d=\"M 0 0 L 1 0", at + 1))
    ++paths;
  EXPECT_EQ(paths, 40u);
}

TEST(Budget, BoundsAreAFixedMultipleOfTheInputPlusAConstant) {
  const kd::Options opt;
  EXPECT_EQ(opt.maxInflated(0), opt.inflate_allowance);
  EXPECT_EQ(opt.maxInflated(1000), 1000 * opt.inflate_ratio + opt.inflate_allowance);
  EXPECT_EQ(opt.maxInflated(uint64_t{1} << 40), opt.max_inflated_bytes);
  EXPECT_EQ(opt.valueBudget(1000), 1000 * opt.values_per_byte + opt.values_allowance);
  EXPECT_EQ(opt.valueBudget(~uint64_t{0}), ~uint64_t{0});  // saturates, never wraps
  kd::Budget b(10);
  b.spend(10, 0);
  EXPECT_THROW(b.spend(1, 7), kd::DecodeError);
  EXPECT_EQ(b.left(), 0u);
}

// ---------------------------------------------------------------------------
// Through the tools, under a memory limit

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// With the budget lifted, memory runs out instead: the first allocation that
// fails ends the resolution with one DecodeError (in a child process limited
// to 512 MiB of address space).
// Resolves the faces of `bytes` with the budget lifted, in at most 512 MiB of
// address space; exits 3 after printing the DecodeError, 0 without one.
[[noreturn]] void resolveWithoutBudget(const Bytes& bytes) {
  const rlimit limit{rlim_t{512} << 20, rlim_t{512} << 20};
  setrlimit(RLIMIT_AS, &limit);
  kd::Options opt;
  opt.values_allowance = ~uint64_t{0};
  try {
    kd::Decoder dec(bytes, opt);
    kd::Geometry geo(dec.header(), dec.budget());
    kd::Record rec;
    while (dec.next(rec)) {
      geo.add(rec);
      if (rec.kind == kd::Kind::FillFace) geo.faceRings(0);
    }
  } catch (const kd::DecodeError& e) {
    std::fputs(e.what(), stderr);
    std::exit(3);
  }
  std::exit(0);
}

TEST(Budget, AnAllocationFailureIsOneDecodeError) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need more address space than the limit";
  const auto& files = hostileFiles();
  const auto face = std::find_if(files.begin(), files.end(),
                                 [](const Hostile& h) { return std::string(h.name) == "face_of_big_edges"; });
  ASSERT_NE(face, files.end());
  const Bytes bytes = face->make();
  EXPECT_EXIT(resolveWithoutBudget(bytes), ::testing::ExitedWithCode(3),
              "byte [0-9]+: expected memory for the rings of face 0, found none left \\(allocation failed\\)");
}

struct ToolRun {
  int status = -1;  // exit status, or -1 when the program did not exit
  std::string err;
};

// Runs `tool file` with at most 1 GiB of address space (not under the
// sanitizers, which reserve far more) and a hang guard of 20 s.
ToolRun runTool(const std::string& tool, const std::string& file, const std::string& tag) {
  const std::string err = tmpPath(tag + ".err");
  const std::string limit = kSanitized ? "" : "ulimit -v 1048576; ";
  const std::string cmd = "bash -c '" + limit + "exec timeout 20 \"" + tool + "\" \"" + file + "\"' >/dev/null 2>'" + err + "'";
  const int rc = std::system(cmd.c_str());
  ToolRun r;
  if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  r.err = readText(err);
  return r;
}

TEST_P(HostileFile, ToolsFinishUnderAMemoryLimitWithOneLine) {
  const Hostile& h = GetParam();
  const std::string file = tmpPath(std::string(h.name) + ".kzv");
  writeBytes(file, h.make());

  const ToolRun svg = runTool(KZV2SVG_EXE, file, std::string(h.name) + "-svg");
  EXPECT_NE(svg.status, 124) << "kzv2svg did not finish within 20 s";
  EXPECT_EQ(svg.status, 1) << svg.err;
  EXPECT_THAT(svg.err, ::testing::StartsWith("kzv2svg: " + file + ": byte "));
  EXPECT_THAT(svg.err, HasSubstr("limit of the reader"));
  EXPECT_EQ(std::count(svg.err.begin(), svg.err.end(), '\n'), 1) << svg.err;

  const ToolRun dump = runTool(KZVDUMP_EXE, file, std::string(h.name) + "-dump");
  EXPECT_NE(dump.status, 124) << "kzvdump did not finish within 20 s";
  if (h.dump == Dump::Listed) {
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
  } else {
    EXPECT_EQ(dump.status, 1) << dump.err;
    EXPECT_THAT(dump.err, ::testing::StartsWith("kzvdump: " + file + ": byte "));
    EXPECT_EQ(std::count(dump.err.begin(), dump.err.end(), '\n'), 1) << dump.err;
  }
}

}  // namespace
