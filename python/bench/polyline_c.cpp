// polyline_c.cpp - the C side of bench_polyline.py: writes the vertices of a
// file of float64 pairs as one polyline through KZV_begin, KZV_vertex and
// KZV_end, RUNS times into one file, and prints the best time of one
// polyline in seconds.
//
//   kzv_bench_polyline_c VERTICES.f64 OUT.kzv XMIN YMIN XMAX YMAX RUNS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "kzvwriter.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s VERTICES.f64 OUT.kzv XMIN YMIN XMAX YMAX RUNS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<double> xy(static_cast<size_t>(in.tellg()) / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(xy.data()), static_cast<std::streamsize>(xy.size() * sizeof(double)));
  const size_t n = xy.size() / 2;
  KZV_FileOptions* opt = KZV_newFileOptions();
  KZV_setWorldFileOption(opt, std::atof(argv[3]), std::atof(argv[5]), std::atof(argv[4]), std::atof(argv[6]));
  KZV_setCompressionFileOption(opt, 0);
  KZV_File* fl = KZV_create(argv[2], opt);
  KZV_deleteFileOptions(opt);
  if (!fl || n < 2) return 1;
  KZV_beginLayer(fl, "a", KZV_TRUE, KZV_TRUE);
  double best = 1e30;
  for (int run = 0; run < std::atoi(argv[7]); ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    KZV_begin(fl, KZV_BEGIN_POLYLINE, xy[0], xy[1]);
    for (size_t i = 1; i < n; ++i) KZV_vertex(fl, xy[2 * i], xy[2 * i + 1]);
    if (KZV_end(fl) == -1) return 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  if (KZV_close(fl) != 0) return 1;
  std::printf("%.6f\n", best);
  return 0;
}
