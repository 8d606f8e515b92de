// kzvtiles - cuts a GIS vector dataset into a pyramid of KZV tiles. See
// --help for the options and the exit status.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "kzvtilestool.hpp"
#include "tsan_gdal.h"  // GDAL under ThreadSanitizer: no lock-order analysis

#ifndef KZV_VERSION_STRING
#define KZV_VERSION_STRING "unknown"
#endif

namespace {

namespace kt = kzv::tiles;
namespace tt = kzv::tilestool;

enum Exit { kOk = 0, kFailed = 1, kUsage = 2 };

// SIGINT, SIGTERM and SIGHUP end the run with the status 128 + the signal's
// number, having removed what it wrote. The handler only stores the signal,
// which the run polls between features and while it renders; while the
// pyramid is prepared (the source closed, nothing written yet) there is
// nothing to remove and the handler ends the process at once.
constexpr char kInterrupted[] = "kzvtiles: interrupted\n";
std::atomic<int> caught{0};
std::atomic<bool> end_at_once{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void onSignal(int signo) {
  if (end_at_once.load()) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kInterrupted, sizeof kInterrupted - 1);
    ::_exit(128 + signo);
  }
  caught.store(signo);
}

void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &sa, nullptr);
}

// The progress line on a terminal: rewritten in place at most ten times a
// second, cleared before any other message.
class ProgressLine {
 public:
  explicit ProgressLine(int minzoom) : minzoom_(minzoom) {}

  void show(const kt::Progress& p) {
    const auto now = std::chrono::steady_clock::now();
    uint64_t done = 0, planned = 0;
    for (const uint64_t d : p.done) done += d;
    for (const uint64_t n : p.planned) planned += n;
    if (shown_ && done != planned && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::fprintf(stderr, "\r\033[Kkzvtiles: %s", tt::progressLine(p, minzoom_).c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  int minzoom_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int main(int argc, char** argv) {
  tt::Command command;
  try {
    command = tt::parseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const tt::UsageError& e) {
    std::fprintf(stderr, "kzvtiles: %s\nTry 'kzvtiles --help'.\n", e.what());
    return kUsage;
  }
  if (command.action == tt::Action::Help) {
    std::fputs(tt::kHelp, stdout);
    return kOk;
  }
  if (command.action == tt::Action::Version) {
    std::printf("kzvtiles %s\n", KZV_VERSION_STRING);
    return kOk;
  }
  const tt::Settings& settings = command.settings;
  ProgressLine line(settings.options.minzoom);
  tt::Hooks hooks;
  hooks.warn = [&line](const std::string& message) {
    line.clear();
    std::fprintf(stderr, "kzvtiles: warning: %s\n", message.c_str());
  };
  if (!settings.quiet && isatty(STDERR_FILENO)) hooks.progress = [&line](const kt::Progress& p) { line.show(p); };
  hooks.stop = [] { return caught.load() != 0; };
  hooks.step = [](tt::Step step) {
    end_at_once.store(step == tt::Step::Prepare);
    // A signal caught after the last poll.
    if (step == tt::Step::Prepare && caught.load() != 0) throw tt::Interrupted();
  };
  catchSignals();
  try {
    const tt::Outcome outcome = tt::build(settings, tt::Spelling::Cli, hooks);
    line.clear();
    if (!settings.quiet) std::fprintf(stderr, "kzvtiles: %s", tt::summary(outcome).c_str());
    return kOk;
  } catch (const tt::Interrupted&) {
    line.clear();
    std::fputs(kInterrupted, stderr);
    return 128 + caught.load();
  } catch (const std::bad_alloc&) {
    line.clear();
    std::fprintf(stderr, "kzvtiles: out of memory\n");
  } catch (const std::exception& e) {
    line.clear();
    std::fprintf(stderr, "kzvtiles: %s\n", e.what());
  }
  return kFailed;
}
