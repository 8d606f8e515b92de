// kzvtilestool.hpp - the run of kzvtiles: its options, their checks and
// messages, reading the source, rendering and the summary. The program and
// the Python package (kzvwriter.tiles.build) both run this code.
#ifndef KZVTILESTOOL_HPP
#define KZVTILESTOOL_HPP

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kzvarchive.hpp"
#include "kzvtiles.hpp"
#include "kzvtilessource.hpp"

namespace kzv::tilestool {

struct Settings {
  std::string src, out;
  kzv::tiles::Options options;
  Selection selection;
  bool force = false;  // replace an existing OUT
  bool quiet = false;  // no progress line, no summary
};

// How messages spell an option: "--max-tile-bytes" for the program,
// "max_tile_bytes" for Python's keyword arguments.
enum class Spelling { Cli, Python };

// The option KEY (as Python spells it) in SPELLING.
std::string optionName(std::string_view key, Spelling spelling);

// Refuses (Failure, naming the option) options out of range: a zoom above
// kzv::tiles::kMaxZoom or below 0, minzoom above maxzoom, a negative or
// non-finite buffer, tolerance or area, an empty SRC or OUT.
void check(const Settings& settings, Spelling spelling);

// A number of bytes with an optional binary suffix: 1048576, 1024K, 1M,
// 1.5G, 2T (K, M, G, T, with or without "B" or "iB"). Throws Failure naming
// OPTION.
uint64_t parseBytes(std::string_view text, const std::string& option);

// ---------------------------------------------------------------------------
// The command line

// A command line that cannot be run: the program prints it with a hint to
// --help and exits with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Action { Run, Help, Version };

struct Command {
  Action action = Action::Run;
  Settings settings;
};

// The arguments after the program's name. Throws UsageError for an unknown
// option, a missing value or operand, and (after check) an option out of
// range.
Command parseArguments(std::span<const std::string> args);

// The text of --help.
extern const char* const kHelp;

// ---------------------------------------------------------------------------
// Running

// The steps of a run, in order.
enum class Step {
  Read,     // the source is open and read
  Prepare,  // the source is closed and nothing is written: ending the
            // process now leaves nothing behind
  Write,    // the tiles are rendered into the archive beside OUT and it is
            // renamed to OUT
};

// What the run reports as it goes: warnings (one line each, without the
// program's name), each step as it begins and the progress of rendering;
// and what it asks: whether to stop, polled between features and during
// rendering (a few times a second), which ends the run with Interrupted.
// Every hook is called from the thread of the run.
struct Hooks {
  Warn warn;
  std::function<void(Step)> step;
  std::function<void(const kzv::tiles::Progress&)> progress;
  std::function<bool()> stop;
};

struct Outcome {
  std::string out;
  kzv::tiles::Format format = kzv::tiles::Format::Folder;
  SourceStats source;
  kzv::tiles::Report report;
  uint64_t tiles = 0;  // tiles in the archive
  uint64_t bytes = 0;  // bytes of the archive (a folder: its files)
  double seconds = 0;  // wall time from the start of reading to the commit
};

// Refuses an existing OUT unless settings.force (Failure), before the source
// is read.
void checkTarget(const Settings& settings, Spelling spelling);

// Reads the source into a pyramid and prepares it: the first half of a run,
// which on a cluster the client does alone. The options' name defaults to
// the source's file name without its extension.
kzv::tiles::Pyramid readAndPrepare(const Settings& settings, const Warn& warn, SourceStats& stats);

// The whole run of kzvtiles: check, checkTarget, readAndPrepare, rendering on
// settings.options.threads threads into the archive, the warnings for tiles
// above max_tile_bytes, and the commit. Throws Failure, or Interrupted when
// hooks.stop asks it to (nothing is left under OUT or beside it).
Outcome build(const Settings& settings, Spelling spelling, const Hooks& hooks);

// The warnings of a finished run that the report holds: tiles that stayed
// above max_tile_bytes, named z/x/y.
std::vector<std::string> reportWarnings(const kzv::tiles::Report& report, uint64_t max_tile_bytes,
                                        Spelling spelling);

// The bytes of the archive at PATH (a folder: of the files in it).
uint64_t archiveBytes(const std::string& path);

// The summary printed at the end of a run: tiles, bytes and time, a line per
// zoom, and what was left out.
std::string summary(const Outcome& outcome);

// The progress line: tiles done of planned, in all and per zoom.
std::string progressLine(const kzv::tiles::Progress& progress, int minzoom);

}  // namespace kzv::tilestool

#endif  // KZVTILESTOOL_HPP
