// kzv2svg - renders a KZV file as an SVG 1.1 document. See --help.
#include <cstdio>
#include <exception>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"
#include "svg/svgrender.hpp"

#ifndef KZV_VERSION_STRING
#define KZV_VERSION_STRING "unknown"
#endif

namespace {

namespace kd = kzv::decode;

// kUnreadable also covers output that cannot be written, and main returns kMalformed for
// exceptions that run does not handle, including memory exhaustion.
enum Exit { kOk = 0, kMalformed = 1, kUsage = 2, kUnreadable = 3 };

constexpr const char* kHelp =
    "Usage: kzv2svg [OPTIONS] FILE [-o OUT.svg]\n"
    "Renders the KZV file FILE (plain or gzip-compressed) as a standalone SVG 1.1\n"
    "document, written to OUT.svg or to standard output. The file's box becomes the\n"
    "viewBox and its physical size the width and height in millimetres.\n"
    "\n"
    "Options:\n"
    "  -o OUT     write the SVG document to OUT instead of standard output\n"
    "  --strict   also reject what kzvdump --strict rejects (non-zero padding,\n"
    "             references to definitions that do not precede them, ...)\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the file was rendered\n"
    "  1  the file is malformed or truncated; the message names the byte offset\n"
    "     and what was expected there\n"
    "  2  usage error\n"
    "  3  the file cannot be read, or the output cannot be written\n";

// Returns the exit code so that a parsing branch can report and leave in one statement.
int usage(const std::string& why) {
  std::fprintf(stderr, "kzv2svg: %s\nTry 'kzv2svg --help'.\n", why.c_str());
  return kUsage;
}

// Parses all arguments, then reads, renders and writes; the first stage that fails sets the exit
// code, and later stages do not run.
int run(int argc, char** argv) {
  std::vector<std::string> files;
  std::string output;
  bool have_output = false, strict = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" has size 1 and so counts as a file name. After "--" everything does, so "--
    // -x.kzv" names the file "-x.kzv".
    if (!options_done && a.size() > 1 && a[0] == '-') {
      if (a == "--") options_done = true;
      else if (a == "--help" || a == "-h") { std::fputs(kHelp, stdout); return kOk; }
      else if (a == "--version") { std::printf("kzv2svg %s\n", KZV_VERSION_STRING); return kOk; }
      else if (a == "--strict") strict = true;
      else if (a == "-o") {
        if (i + 1 >= argc) return usage("-o needs a file name");
        if (have_output) return usage("more than one -o given");
        // The next argument is taken as it stands, even with a leading dash: "-o --strict" names
        // the output "--strict" and leaves strict mode off.
        output = argv[++i];
        have_output = true;
      } else return usage("unknown option '" + a + "'");
    } else {
      files.push_back(a);
    }
  }
  // Checked after the loop, so "a b --help" still prints the help instead of an error.
  if (files.size() != 1) return usage(files.empty() ? "no file given" : "more than one file given");
  const std::string& file = files[0];

  std::vector<uint8_t> data;
  try {
    data = kd::readFile(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzv2svg: cannot read %s\n", e.what());
    return kUnreadable;
  }

  kzv::svg::RenderOptions opt;
  opt.strict = strict;
  std::string svg;
  try {
    // Only DecodeError is handled here; anything else, such as bad_alloc, passes up to main.
    svg = kzv::svg::renderSvg(data, opt);
  } catch (const kd::DecodeError& e) {
    std::fprintf(stderr, "kzv2svg: %s: %s\n", file.c_str(), e.what());
    return kMalformed;
  }

  // Nothing is written unless the whole drawing rendered.
  if (!have_output || output == "-") {
    // The flush brings out errors on data still held in the stdio buffer, such as a full disk,
    // before success is returned.
    if (std::fwrite(svg.data(), 1, svg.size(), stdout) != svg.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "kzv2svg: cannot write the output\n");
      return kUnreadable;
    }
    return kOk;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
  out.close();
  // A failed open, write or close leaves the stream in a failed state, so this one test after
  // close covers all three.
  if (!out) {
    std::fprintf(stderr, "kzv2svg: cannot write %s\n", output.c_str());
    return kUnreadable;
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // bad_alloc derives from std::exception, so its handler must come first to be reached.
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kzv2svg: out of memory\n");
    return kMalformed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzv2svg: %s\n", e.what());
    return kMalformed;
  }
}
