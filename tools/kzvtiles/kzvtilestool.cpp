// kzvtilestool.cpp - options, checks, the run and its summary.
#include "kzvtilestool.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

namespace kzv::tilestool {
namespace {

namespace kt = kzv::tiles;
namespace fs = std::filesystem;

std::string number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc{} ? std::string(buf, r.ptr) : std::string("?");
}

// 12345678 as "12 345 678".
std::string grouped(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string inQuotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::string optionName(std::string_view key, Spelling spelling) {
  if (spelling == Spelling::Python) return std::string(key);
  std::string s = "--";
  for (const char c : key) s += c == '_' ? '-' : c;
  return s;
}

void check(const Settings& s, Spelling sp) {
  const kt::Options& o = s.options;
  const auto name = [sp](std::string_view key) { return optionName(key, sp); };
  if (s.src.empty()) throw Failure("the source is an empty name");
  if (s.out.empty()) throw Failure("the output is an empty name");
  for (const auto& [key, z] : {std::pair<const char*, int>{"minzoom", o.minzoom}, {"maxzoom", o.maxzoom}}) {
    if (z < 0) throw Failure(name(key) + " " + std::to_string(z) + " is below 0, the lowest zoom");
    if (z > kt::kMaxZoom)
      throw Failure(name(key) + " " + std::to_string(z) + " is above " + std::to_string(kt::kMaxZoom) +
                    ", the highest zoom");
  }
  if (o.minzoom > o.maxzoom)
    throw Failure(name("minzoom") + " " + std::to_string(o.minzoom) + " is above " + name("maxzoom") + " " +
                  std::to_string(o.maxzoom));
  for (const auto& [key, v] : {std::pair<const char*, double>{"buffer", o.buffer}, {"simplify", o.simplify},
                               {"min_area", o.min_area}}) {
    if (!std::isfinite(v)) throw Failure(name(key) + " " + number(v) + " is not a finite number");
    if (v < 0) throw Failure(name(key) + " " + number(v) + " is negative");
  }
  if (o.buffer > 256)
    throw Failure(name("buffer") + " " + number(o.buffer) + " is above 256 pixels, the side of a tile");
}

uint64_t parseBytes(std::string_view text, const std::string& option) {
  const auto refuse = [&]() -> Failure {
    return Failure(option + " " + inQuotes(text) + " is not a number of bytes (such as 1048576, 512M or 2G)");
  };
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (r.ec != std::errc{} || text.empty() || text[0] == '-' || text[0] == '+') throw refuse();
  std::string suffix(r.ptr, text.data() + text.size());
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (suffix.size() > 1 && (suffix.ends_with("IB") || suffix.ends_with("B")))
    suffix.resize(suffix.size() - (suffix.ends_with("IB") ? 2 : 1));
  else if (suffix == "B")
    suffix.clear();
  double scale = 1;
  if (suffix == "K") scale = 1024.0;
  else if (suffix == "M") scale = 1024.0 * 1024;
  else if (suffix == "G") scale = 1024.0 * 1024 * 1024;
  else if (suffix == "T") scale = 1024.0 * 1024 * 1024 * 1024;
  else if (!suffix.empty()) throw refuse();
  const double bytes = std::floor(value * scale);
  if (!std::isfinite(bytes) || bytes < 0) throw refuse();
  if (bytes >= 18446744073709551616.0) throw Failure(option + " " + inQuotes(text) + " is beyond 2^64 bytes");
  return static_cast<uint64_t>(bytes);
}

// ---------------------------------------------------------------------------
// The command line

const char* const kHelp =
    "Usage: kzvtiles [OPTIONS] SRC OUT\n"
    "Cuts the GIS vector dataset SRC (anything GDAL reads) into a pyramid of KZV\n"
    "tiles on Web Mercator (EPSG:3857, the web's z/x/y scheme) whose shared\n"
    "borders match across neighbouring tiles and zoom levels. OUT ending in\n"
    ".pmtiles is a PMTiles v3 archive, ending in .mbtiles an MBTiles database,\n"
    "anything else a folder of z/x/y.kzv files with metadata.json.\n"
    "\n"
    "Options:\n"
    "  --minzoom Z          lowest zoom (default 0)\n"
    "  --maxzoom Z          highest zoom, at most 22 (default 8)\n"
    "  --layer NAME         read this layer of SRC (repeat for more; default all)\n"
    "  --select FIELD       keep this field (repeat for more; default all)\n"
    "  --buffer PX          margin around each tile, in pixels of a 256-pixel\n"
    "                       tile (default 8)\n"
    "  --simplify PX        simplification tolerance in pixels (default 1)\n"
    "  --min-area PX2       polygon parts below this area in square pixels are\n"
    "                       left out, or merged into their neighbour when they\n"
    "                       share a border (default 1)\n"
    "  --max-tile-bytes N   reduce a whole zoom level until its tiles fit N bytes\n"
    "                       (default 500000; 0: no limit)\n"
    "  --threads N          threads to render with (default 0: every core)\n"
    "  --memory BYTES       memory for intermediate data, such as 512M or 4G,\n"
    "                       beyond which it goes to temporary files (default a\n"
    "                       quarter of the machine's memory)\n"
    "  --temp-dir DIR       folder for those temporary files (default beside OUT)\n"
    "  --name TEXT          name in the metadata (default SRC's file name)\n"
    "  --description TEXT   description in the metadata\n"
    "  --no-compress        tiles not gzip-compressed\n"
    "  --force              replace an existing OUT\n"
    "  --quiet              no progress line and no summary\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "OUT is written beside itself and renamed at the end: on a failure nothing\n"
    "is left under its name. The bytes of OUT are the same for any --threads and\n"
    "any --memory.\n"
    "\n"
    "Exit status:\n"
    "  0      the pyramid is written\n"
    "  1      the source could not be read or the pyramid not written\n"
    "  2      usage error\n"
    "  128+N  interrupted by signal N (130: Ctrl-C, 143: SIGTERM); what the\n"
    "         run wrote is removed\n";

namespace {

int parseZoom(const std::string& option, const std::string& v) {
  int z = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), z);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || v.empty())
    throw UsageError(option + " " + inQuotes(v) + " is not a zoom (a whole number from 0 to " +
                     std::to_string(kt::kMaxZoom) + ")");
  return z;
}

double parsePixels(const std::string& option, const std::string& v) {
  double d = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || v.empty())
    throw UsageError(option + " " + inQuotes(v) + " is not a number");
  return d;
}

uint64_t parseCount(const std::string& option, const std::string& v) {
  uint64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || v.empty())
    throw UsageError(option + " " + inQuotes(v) + " is not a whole number of 0 or more");
  return n;
}

}  // namespace

Command parseArguments(std::span<const std::string> args) {
  Command c;
  Settings& s = c.settings;
  kt::Options& o = s.options;
  std::vector<std::string> operands;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (options_end || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      has_value = true;
    }
    const auto flag = [&]() {
      if (has_value) throw UsageError("option " + a + " takes no value");
    };
    const auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) throw UsageError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      flag();
      c.action = Action::Help;
      return c;
    } else if (a == "--version") {
      flag();
      c.action = Action::Version;
      return c;
    } else if (a == "--minzoom") {
      o.minzoom = parseZoom(a, take());
    } else if (a == "--maxzoom") {
      o.maxzoom = parseZoom(a, take());
    } else if (a == "--layer") {
      s.selection.layers.push_back(take());
    } else if (a == "--select") {
      s.selection.fields.push_back(take());
    } else if (a == "--buffer") {
      o.buffer = parsePixels(a, take());
    } else if (a == "--simplify") {
      o.simplify = parsePixels(a, take());
    } else if (a == "--min-area") {
      o.min_area = parsePixels(a, take());
    } else if (a == "--threads") {
      const uint64_t n = parseCount(a, take());
      if (n > 4096) throw UsageError(a + " " + std::to_string(n) + " is above 4096");
      o.threads = static_cast<unsigned>(n);
    } else if (a == "--max-tile-bytes") {
      o.max_tile_bytes = parseCount(a, take());
    } else if (a == "--memory") {
      try {
        o.memory = parseBytes(take(), a);
      } catch (const Failure& e) {
        throw UsageError(e.what());
      }
    } else if (a == "--temp-dir") {
      o.temp_dir = take();
    } else if (a == "--name") {
      o.name = take();
    } else if (a == "--description") {
      o.description = take();
    } else if (a == "--no-compress") {
      flag();
      o.compress = false;
    } else if (a == "--force") {
      flag();
      s.force = true;
    } else if (a == "--quiet") {
      flag();
      s.quiet = true;
    } else {
      throw UsageError("unknown option " + inQuotes(a));
    }
  }
  if (operands.size() < 2)
    throw UsageError(operands.empty() ? "no source and no output given" : "no output given");
  if (operands.size() > 2) throw UsageError("more than a source and an output given: " + inQuotes(operands[2]));
  s.src = operands[0];
  s.out = operands[1];
  try {
    check(s, Spelling::Cli);
  } catch (const Failure& e) {
    throw UsageError(e.what());
  }
  return c;
}

// ---------------------------------------------------------------------------
// Running

void checkTarget(const Settings& s, Spelling sp) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(s.out, ec);
  if (!s.force && fs::exists(st))
    throw Failure(s.out + " exists (" + (sp == Spelling::Cli ? "--force" : "force=True") + " replaces it)");
}

namespace {

// KZV_TILES_TRACE in the environment: the time of each step on stderr.
void trace(const char* step, std::chrono::steady_clock::time_point since) {
  if (std::getenv("KZV_TILES_TRACE"))
    std::fprintf(stderr, "kzvtiles: %s %.3f s\n", step,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
}

class PyramidSink final : public FeatureSink {
 public:
  explicit PyramidSink(kt::Pyramid& pyramid) : pyramid_(pyramid) {}
  uint32_t addLayer(kt::Layer layer) override { return pyramid_.addLayer(std::move(layer)); }
  void add(uint32_t layer, kt::Feature&& feature) override { pyramid_.add(layer, std::move(feature)); }

 private:
  kt::Pyramid& pyramid_;
};

// The source read into a pyramid, not prepared yet. The options' name
// defaults to the source's file name without its extension.
kt::Pyramid readPyramid(const Settings& s, const Warn& warn, const Reading& reading, SourceStats& stats) {
  kt::Options o = s.options;
  if (o.name.empty()) o.name = fs::path(s.src).stem().string();
  kt::Pyramid pyramid(std::move(o));
  PyramidSink sink(pyramid);
  const auto t0 = std::chrono::steady_clock::now();
  stats = readSource(s.src, s.selection, sink, warn, reading);
  trace("read", t0);
  return pyramid;
}

}  // namespace

kt::Pyramid readAndPrepare(const Settings& s, const Warn& warn, SourceStats& stats) {
  Reading reading;
  reading.threads = s.options.threads;
  kt::Pyramid pyramid = readPyramid(s, warn, reading, stats);
  pyramid.prepare();
  return pyramid;
}

std::vector<std::string> reportWarnings(const kt::Report& report, uint64_t max_tile_bytes, Spelling sp) {
  std::vector<std::string> out;
  for (const uint64_t id : report.oversized) {
    const kt::TileKey k = kt::tileKey(id);
    out.push_back("tile " + std::to_string(k.z) + "/" + std::to_string(k.x) + "/" + std::to_string(k.y) +
                  " is above " + optionName("max_tile_bytes", sp) + " " + std::to_string(max_tile_bytes) +
                  " even after the reduction of its zoom level; written anyway");
  }
  return out;
}

uint64_t archiveBytes(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return fs::file_size(path, ec);
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

Outcome build(const Settings& s, Spelling sp, const Hooks& hooks) {
  check(s, sp);
  checkTarget(s, sp);
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  outcome.out = s.out;
  const auto step = [&hooks](Step st) {
    if (hooks.step) hooks.step(st);
  };
  const auto poll = [&hooks] {
    if (hooks.stop && hooks.stop()) throw Interrupted();
  };
  try {
    // An OUT that exists, or a folder beside it that cannot be written, is
    // refused before the source is read; the archive itself is begun once
    // the pyramid is prepared, so that until then nothing is on disk.
    kt::ArchiveWriter::create(s.out, s.force, s.options.memory, s.options.temp_dir).reset();
    step(Step::Read);
    Reading reading;
    reading.threads = s.options.threads;
    reading.stop = hooks.stop;
    kt::Pyramid pyramid = readPyramid(s, hooks.warn, reading, outcome.source);
    poll();
    step(Step::Prepare);
    pyramid.prepare();
    step(Step::Write);
    poll();
    std::unique_ptr<kt::ArchiveWriter> archive =
        kt::ArchiveWriter::create(s.out, s.force, s.options.memory, s.options.temp_dir);
    // Rendering calls the progress a few times a second on this thread: the
    // request to stop is polled there, and an exception stops the renderer's
    // threads.
    std::function<void(const kt::Progress&)> progress;
    if (hooks.progress || hooks.stop)
      progress = [&hooks, &poll](const kt::Progress& p) {
        poll();
        if (hooks.progress) hooks.progress(p);
      };
    auto t = std::chrono::steady_clock::now();
    pyramid.render(*archive, progress);
    trace("render", t);
    poll();
    outcome.report = pyramid.report();
    if (hooks.warn)
      for (const std::string& w : reportWarnings(outcome.report, s.options.max_tile_bytes, sp)) hooks.warn(w);
    t = std::chrono::steady_clock::now();
    archive->commit(pyramid.metadata());
    trace("commit", t);
    outcome.format = archive->format();
    outcome.tiles = archive->tiles();
  } catch (const Failure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Failure("out of memory");
  } catch (const std::exception& e) {
    throw Failure(e.what());
  }
  outcome.bytes = archiveBytes(s.out);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

std::string summary(const Outcome& o) {
  char line[160];
  std::string out;
  std::snprintf(line, sizeof line, "%s tiles, %s bytes (%.1f MiB) in %.2f s: %s\n", grouped(o.tiles).c_str(),
                grouped(o.bytes).c_str(), double(o.bytes) / (1024.0 * 1024.0), o.seconds, o.out.c_str());
  out += line;
  out += "  zoom      tiles          bytes    largest  left out  dissolved  min area\n";
  uint64_t dropped = 0, dissolved = 0, filled = 0;
  for (const kt::ZoomReport& z : o.report.zooms) {
    std::snprintf(line, sizeof line, "  %4d %10s %14s %10s %9s %10s %9s\n", z.zoom, grouped(z.tiles).c_str(),
                  grouped(z.bytes).c_str(), grouped(z.largest).c_str(), grouped(z.dropped).c_str(),
                  grouped(z.dissolved).c_str(), number(z.min_area).c_str());
    out += line;
    dropped += z.dropped;
    dissolved += z.dissolved;
    filled += z.filled;
  }
  const SourceStats& st = o.source;
  const auto plural = [](uint64_t n, const char* one, const char* many) {
    return grouped(n) + " " + (n == 1 ? one : many);
  };
  out += "  read: " + plural(st.features, "feature", "features") + " of " + plural(st.layers, "layer", "layers") +
         ", " + plural(st.vertices, "vertex", "vertices") + "\n";
  out += "  left out: " + plural(dropped, "polygon part", "polygon parts") +
         " below the minimum area, over all zooms (" + grouped(dissolved) + " more merged into a neighbour)\n";
  if (filled > 0)
    out += "  filled: " + plural(filled, "hole", "holes") + " below the minimum area, over all zooms\n";
  if (const uint64_t skipped = st.skipped + o.report.skipped; skipped > 0)
    out += "  skipped: " + plural(skipped, "feature", "features") +
           " with NaN, infinite or unprojectable coordinates\n";
  if (st.empty > 0) out += "  without geometry: " + plural(st.empty, "feature", "features") + "\n";
  if (st.clamped > 0 || o.report.clamped)
    out += "  clamped to Web Mercator's range: " + plural(st.clamped, "feature", "features") + "\n";
  if (!o.report.oversized.empty())
    out += "  above the tile size limit, written anyway: " +
           plural(o.report.oversized.size(), "tile", "tiles") + "\n";
  return out;
}

std::string progressLine(const kt::Progress& p, int minzoom) {
  uint64_t done = 0, planned = 0;
  std::string zooms;
  for (size_t i = 0; i < p.planned.size(); ++i) {
    const uint64_t d = i < p.done.size() ? p.done[i] : 0;
    done += d;
    planned += p.planned[i];
    zooms += " z" + std::to_string(minzoom + static_cast<int>(i)) + " " + std::to_string(d) + "/" +
             std::to_string(p.planned[i]);
  }
  return std::to_string(done) + " of " + std::to_string(planned) + " tiles:" + zooms;
}

}  // namespace kzv::tilestool
