// Common code of the writer tests of shapes, images, edges, faces and drawing
// attributes: a plain (uncompressed) KZV file in the scratch folder, its bytes
// after the header as hex, and checks of the file's error context.
#ifndef DEFINITIONS_TEST_UTIL_H
#define DEFINITIONS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzvwriter.h"
#include "kzvwriter_internal.h"

namespace kzvtest {

inline std::string toHex(const std::vector<uint8_t>& bytes, size_t from = 0) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = from; i < bytes.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

inline std::string scratchPath(const char* tag) {
  const char* dir = std::getenv("KZV_TEST_TMPDIR");
  std::string base = dir ? dir : "/tmp";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "kzv";
  for (char& c : name)
    if (c == '/') c = '_';
  return base + "/" + name + "_" + tag + ".kzv";
}

// World window, resolution and mode of a test file. Compression is off
// unless asked for, so that the bytes on disk are the bytes of the format.
struct FileSetup {
  double xmin = -100, xmax = 100, ymin = -100, ymax = 100;
  int32_t res = 4096;
  bool raw = false;         // coordinates keep their fractions
  bool compressed = false;  // closeAndBody needs a plain file
};

// An open plain KZV file that is closed (if still open) and removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const FileSetup& setup = {}, const char* tag = "out")
      : path_(scratchPath(tag)) {
    KZV_FileOptions* opt = KZV_newFileOptions();
    KZV_setWorldFileOption(opt, setup.xmin, setup.xmax, setup.ymin, setup.ymax);
    KZV_setResolutionFileOption(opt, setup.res, setup.res);
    KZV_setQuantizationFileOption(opt, setup.raw ? 0 : 1);
    KZV_setCompressionFileOption(opt, setup.compressed ? 1 : 0);
    fl_ = KZV_create(path_.c_str(), opt);
    KZV_deleteFileOptions(opt);
  }
  ~ScratchFile() {
    if (fl_) KZV_close(fl_);
    std::remove(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  KZV_File* fl() const { return fl_; }
  const std::string& path() const { return path_; }

  // Closes the file; its bytes stay on disk until the end of the test.
  void close() {
    EXPECT_EQ(KZV_close(fl_), 0);
    fl_ = nullptr;
  }

  // Closes the file and returns every byte after the header (main stream,
  // closing size records, layer stream) as hex.
  std::string closeAndBody() {
    EXPECT_EQ(KZV_close(fl_), 0);
    fl_ = nullptr;
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() < 9) {
      ADD_FAILURE() << "file too short";
      return {};
    }
    // 10 fixed bytes, four points of P bits, an RGB background colour.
    const size_t header = 10 + 4 * (bytes[8] / 8) + 3;
    return toHex(bytes, header);
  }

 private:
  std::string path_;
  KZV_File* fl_ = nullptr;
};

// The main stream is followed by these closing records when P is 32.
inline const char* const kClose32 = "5D 06 52 5A";

// The palette record that ends a main stream which left another palette in
// force than the default one (white, black) that the layer stream starts with.
inline const char* const kRestorePalette = "6C 01 FF FF FF 00 00 00";

inline std::string body(const std::string& main, const std::string& layers = "") {
  std::string out = main;
  if (!out.empty()) out += ' ';
  out += kClose32;
  if (!layers.empty()) out += ' ' + layers;
  return out;
}

inline void expectError(KZV_File* fl, int cls, const char* message) {
  EXPECT_EQ(static_cast<int>(KZV_getErrorCode(fl)), cls);
  const char* got = KZV_getErrorDescription(fl);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, message);
}

inline void expectNoError(KZV_File* fl) {
  EXPECT_EQ(static_cast<int>(KZV_getErrorCode(fl)), KZV_ERR_NONE);
  EXPECT_EQ(KZV_getErrorDescription(fl), nullptr);
}

constexpr const char* kInShape = "Function is invalid inside shape definition";

}  // namespace kzvtest

#endif  // DEFINITIONS_TEST_UTIL_H
