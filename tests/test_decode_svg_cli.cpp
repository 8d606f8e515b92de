// The kzv2svg command: its output file, its messages and exit statuses.
#include <gmock/gmock.h>

#include <sys/wait.h>

#include "test_decode_svg_util.h"

#ifndef KZV2SVG_EXE
#error "KZV2SVG_EXE names the kzv2svg executable under test"
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts the built command through the shell, and an Outcome carries the decoded exit status and
// the captured error text back to the test. Tests that need input build it with svgtest::Kzv,
// write it to the temporary directory and delete any earlier output before the run. The expected
// SVG comes from the renderer called in-process, so what is checked here is the command around it.
// Statuses 0, 1, 2 and 3 stand for success, malformed input, wrong usage and an unreadable file.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs kzv2svg with `args`, its standard error captured.
Outcome kzv2svg(const std::string& args, const std::string& name) {
  const std::string err = svgtest::tmpPath(name + ".err");
  const int rc = std::system((std::string(KZV2SVG_EXE) + ' ' + args + " 2>'" + err + "'").c_str());
  const std::vector<uint8_t> e = svgtest::readBytes(err);
  // -1 means the shell did not exit normally, so it cannot be mistaken for a status the command
  // returned.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, std::string(e.begin(), e.end())};
}

TEST(Kzv2svgCli, WritesTheDocumentToTheOutputFile) {
  svgtest::Kzv k;
  k.layer("L").fillBox(0, 0, 10, 10);
  const std::string in = svgtest::tmpPath("cli-ok.kzv"), out = svgtest::tmpPath("cli-ok.svg");
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the command starts.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(k.bytes().data()),
                                            std::streamsize(k.bytes().size()));
  std::remove(out.c_str());
  const Outcome r = kzv2svg("'" + in + "' -o '" + out + "'", "cli-ok");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> svg = svgtest::readBytes(out);
  EXPECT_EQ(std::string(svg.begin(), svg.end()), k.svg());
}

TEST(Kzv2svgCli, UnreadableFileFailsWithTheReason) {
  const Outcome r = kzv2svg("/nonexistent/drawing.kzv -o /dev/null", "cli-missing");
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("kzv2svg: cannot read /nonexistent/drawing.kzv: No such file or directory"));
}

TEST(Kzv2svgCli, MalformedFileFailsWithTheDecodersMessageAndWritesNothing) {
  svgtest::Kzv k;
  std::vector<uint8_t> bytes = k.bytes();
  // The whole header takes 29 bytes: ten fixed ones, four points of four bytes and a three-byte
  // colour. Twenty bytes end after the x of the third point.
  bytes.resize(20);  // the header cut short
  const std::string in = svgtest::tmpPath("cli-bad.kzv"), out = svgtest::tmpPath("cli-bad.svg");
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            std::streamsize(bytes.size()));
  std::remove(out.c_str());
  const Outcome r = kzv2svg("'" + in + "' -o '" + out + "'", "cli-bad");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("kzv2svg: " + in + ": byte "));
  EXPECT_THAT(r.err, HasSubstr("expected"));
  // readBytes gives an empty vector for a missing file as well as for an empty one, so either
  // passes.
  EXPECT_TRUE(svgtest::readBytes(out).empty()) << "no output for a malformed file";
}

TEST(Kzv2svgCli, UsageHelpAndVersion) {
  EXPECT_EQ(kzv2svg("", "cli-none").status, 2);
  EXPECT_EQ(kzv2svg("a.kzv b.kzv", "cli-two").status, 2);
  EXPECT_EQ(kzv2svg("a.kzv -o", "cli-o").status, 2);
  const Outcome bad = kzv2svg("--frobnicate a.kzv", "cli-opt");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("unknown option '--frobnicate'"));
  EXPECT_EQ(kzv2svg("--help >/dev/null", "cli-help").status, 0);
  EXPECT_EQ(kzv2svg("--version >/dev/null", "cli-version").status, 0);
}

}  // namespace
