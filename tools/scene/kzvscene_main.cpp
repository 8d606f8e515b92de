// kzvscene - prints the viewer's scene of a KZV file as JSON, or times it.
//
//   kzvscene FILE                 the scene (docs/scene.md) as JSON
//   kzvscene --bench N FILE       decodes N times; prints the times as JSON
//
// A file that does not decode prints {"error": {"offset": N, "message": ...}}
// and exits with status 1; a file that cannot be read exits with status 2.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "scene/kzvflat.hpp"

namespace {

std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + '"';
}

int usage() {
  std::fputs("usage: kzvscene [--bench N] FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int bench = 0;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--bench" && i + 1 < argc) {
      bench = std::atoi(argv[++i]);
      if (bench < 1) return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (path.empty()) {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  std::vector<uint8_t> bytes;
  try {
    bytes = kzv::decode::readFile(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzvscene: %s\n", e.what());
    return 2;
  }
  try {
    if (bench == 0) {
      const std::string json = kzv::scene::flat::toJson(kzv::scene::flat::decodeScene(bytes));
      std::fwrite(json.data(), 1, json.size(), stdout);
      return 0;
    }
    std::vector<double> ms;
    uint64_t points = 0, records = 0;
    for (int i = 0; i < bench; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto scene = kzv::scene::flat::decodeScene(bytes);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      points = scene.points;
      records = scene.records;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("{\"file\":%s,\"bytes\":%zu,\"records\":%llu,\"points\":%llu,\"runs\":%d,\"best_ms\":%.3f,"
                "\"median_ms\":%.3f}\n",
                jsonText(path).c_str(), bytes.size(), static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(points), bench, ms.front(), ms[ms.size() / 2]);
    return 0;
  } catch (const kzv::decode::DecodeError& e) {
    const std::string json = kzv::scene::flat::errorJson(static_cast<double>(e.offset()), e.what());
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 1;
  }
}
