// kzv_diffrun: random call sequences with awkward values, for comparing the
// output of two builds of the library byte for byte.
//
//   kzv_diffrun SEQUENCES DIR
//
// writes DIR/f<seed>.kzv for seeds 0 .. SEQUENCES - 1 (plain files) and
// prints one line per sequence with the result of closing it and a hash of
// every call's result and error code. Run it against two builds (with
// LD_LIBRARY_PATH pointing at each library) and compare the lines and the
// files: scripts/compare-builds.sh does that. The sequences mix paths,
// cubic paths and edges with steps at the size limits, halves, -0, values
// just below zero, huge and non-finite coordinates, in raw and quantized
// files with several world windows, so that a speed-up which changes a
// single byte or result shows.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "kzvwriter.h"

namespace {

class Sequence {
public:
    explicit Sequence(uint64_t seed) : rng_(seed) {}

    // Writes the sequence to NAME; the result of closing it, and the hash.
    int write(const std::string& name, uint64_t& hash) {
        KZV_FileOptions* o = KZV_newFileOptions();
        if (!o) return -3;
        KZV_setQuantizationFileOption(o, below(5) == 0 ? 0 : 1);
        KZV_setCompressionFileOption(o, 0);
        switch (below(4)) {
        case 1:
            world_ = 1;
            KZV_setWorldFileOption(o, -1, 1, -1, 1);
            KZV_setResolutionFileOption(o, 65536, 65536);
            break;
        case 2:
            world_ = 1e6;
            KZV_setWorldFileOption(o, -1e6, 1e6, -5e5, 5e5);
            KZV_setResolutionFileOption(o, 1 << 20, 1 << 19);
            break;
        case 3:
            world_ = 10;
            KZV_setWorldFileOption(o, -10, 10, -10, 10);
            KZV_setResolutionFileOption(o, 100, 100);
            break;
        default: break;
        }
        fl_ = KZV_create(name.c_str(), o);
        KZV_deleteFileOptions(o);
        if (!fl_) return -3;
        unit_ = 2 * world_ / 4096;
        KZV_beginLayer(fl_, "L", 1, 0);
        for (int op = 0; op < 400; ++op) step();
        KZV_cancel(fl_);
        KZV_endSetEdge(fl_);
        const int r = KZV_close(fl_);
        if (r != 0) KZV_discard(fl_);
        hash = hash_;
        return r;
    }

private:
    uint64_t below(uint64_t n) { return rng_() % n; }

    void mix(int r) {
        hash_ = hash_ * 1000003u + static_cast<uint64_t>(r + 3) +
                7u * static_cast<uint64_t>(KZV_getErrorCode(fl_));
    }

    // A coordinate after LAST: mostly small steps in file units, now and
    // then a value that takes a slow or an odd path.
    double value(double last) {
        switch (below(24)) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return -1e-9;
        case 3: return std::numeric_limits<double>::quiet_NaN();
        case 4: return below(2) ? HUGE_VAL : -HUGE_VAL;
        case 5: return below(2) ? 1e300 : -1e300;
        case 6: return std::ldexp(1.0, 40 + static_cast<int>(below(16))) * (below(2) ? unit_ : -unit_);
        case 7:
            return last + (below(2) ? 32767.0 : -32767.0) * unit_ *
                              (1 + 1e-12 * static_cast<double>(below(3)));
        case 8: return last + (below(2) ? 32768.0 : -32768.0) * unit_;
        case 9: return last + (static_cast<double>(below(4096)) - 2048) * unit_;
        case 10: return last + (static_cast<double>(below(256)) - 128) * unit_;
        case 11: return last + 0.5 * unit_ * (static_cast<double>(below(5)) - 2);
        case 12: return std::uniform_real_distribution<double>(-2 * world_, 2 * world_)(rng_);
        default:
            return last + (static_cast<double>(below(3)) - 1) * unit_ * (below(8) == 0 ? 0.5 : 1.0);
        }
    }

    void next() {
        x_ = value(x_);
        y_ = value(y_);
    }

    void step() {
        switch (below(12)) {
        case 0: {
            const int type = below(8) == 0 ? 7 : static_cast<int>(below(3));
            next();
            mix(KZV_begin(fl_, type, x_, y_));
            break;
        }
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            for (uint64_t i = 0, n = 1 + below(30); i < n; ++i) {
                next();
                mix(KZV_vertex(fl_, x_, y_));
            }
            break;
        case 6: {
            const double a = value(x_), b = value(y_), c = value(a), d = value(b);
            x_ = value(c);
            y_ = value(d);
            mix(KZV_cubic(fl_, a, b, c, d, x_, y_));
            break;
        }
        case 7: mix(KZV_end(fl_)); break;
        case 8: mix(below(4) == 0 ? KZV_cancel(fl_) : KZV_setFill(fl_, static_cast<int>(below(2)))); break;
        case 9: {
            int32_t id = 0;
            next();
            mix(KZV_beginSetEdge(fl_, &id, x_, y_));
            break;
        }
        case 10:
            for (uint64_t i = 0, n = 1 + below(40); i < n; ++i) {
                next();
                mix(KZV_vertexSetEdge(fl_, x_, y_));
            }
            break;
        default: mix(KZV_endSetEdge(fl_)); break;
        }
    }

    std::mt19937_64 rng_;
    KZV_File* fl_ = nullptr;
    double world_ = 100;
    double unit_ = 0;
    double x_ = 0;
    double y_ = 0;
    uint64_t hash_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kzv_diffrun SEQUENCES DIR\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const std::string dir = argv[2];
    for (long seed = 0; seed < count; ++seed) {
        uint64_t hash = 0;
        const int r = Sequence(static_cast<uint64_t>(seed)).write(dir + "/f" + std::to_string(seed) + ".kzv", hash);
        std::printf("%ld %d %llx\n", seed, r, static_cast<unsigned long long>(hash));
    }
    return 0;
}
