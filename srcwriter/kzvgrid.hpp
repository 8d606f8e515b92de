// The file grid: the aspect correction of the world window and the rounding
// of file coordinates, shared by the writer and the topology builder, which
// must put every vertex where the writer does. Header-only, C++ only, never
// installed, and needing nothing but the standard library.
#ifndef KZVGRID_HPP
#define KZVGRID_HPP

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kzv::grid {

// Widens WORLD about its centre to the aspect ratio of the file box BOX
// (both with xmin, xmax, ymin and ymax) and returns the scale, the smaller of
// the two axis scales. Scales that agree to 0.001 keep the window as given.
// The difference must also be small relative to the scales: for worlds of
// small units per file unit (scales well below 1) an absolute 0.001 would
// leave a drawing stretched by many percent. For scales of 1 and more the
// relative test is implied by the absolute one.
template <class Window, class Box>
double correctAspect(Window& world, const Box& box) noexcept {
    const double scx = (box.xmax - box.xmin) / (world.xmax - world.xmin);
    const double scy = (box.ymax - box.ymin) / (world.ymax - world.ymin);
    const double scale = scx <= scy ? scx : scy;
    const double diff = std::fabs(scx - scy);
    const double smaller = std::fmin(std::fabs(scx), std::fabs(scy));
    if (diff < 0.001 && diff < 0.001 * smaller) return scale;
    double ww = world.xmax - world.xmin;
    double wh = world.ymax - world.ymin;
    const double wx = world.xmin + ww * 0.5;
    const double wy = world.ymin + wh * 0.5;
    ww = (box.xmax - box.xmin) / scale;
    wh = (box.ymax - box.ymin) / scale;
    world.xmin = wx - ww * 0.5;
    world.xmax = wx + ww * 0.5;
    world.ymin = wy - wh * 0.5;
    world.ymax = wy + wh * 0.5;
    return scale;
}

// roundHalfUp beyond 2^52 and for NaN and the infinities.
inline double roundHalfUpWide(double v) noexcept {
    // Beyond 2^52 every finite double is integral; NaN and the infinities
    // take the two library calls.
    const double f = std::floor(v);
    if (v == f) return f;
    const double c = std::ceil(v);
    const uint64_t down = uint64_t{0} - uint64_t{std::fabs(v - f) < 0.5};
    return std::bit_cast<double>((std::bit_cast<uint64_t>(f) & down) |
                                 (std::bit_cast<uint64_t>(c) & ~down));
}

// Rounds to an integer, halves upwards (towards positive infinity): 2.5 -> 3,
// -2.5 -> -2, and -0.3 -> -0. A value on the grid already is its own result
// (a prediction that holds for whole runs of such input, and keeps the
// conversions off the critical path). Other fractions fall on either side of
// one half at random, so nothing else branches on the value: floor comes
// from the exact conversion through int64 (no library call), the half from
// one comparison, both as masks, and the sign of V is put back on the
// result, which has it already except for the -0 of [-0.5, 0).
inline double roundHalfUp(double v) noexcept {
    if (std::fabs(v) < 0x1p52) [[likely]] {
        const double t = static_cast<double>(static_cast<int64_t>(v));  // towards zero
        if (t == v) return v;
#if defined(__SSE2__)
        // The masks stay in the vector registers: no round trip through
        // the integer unit on the value's critical path.
        const __m128d vv = _mm_set_sd(v);
        const __m128d one = _mm_set_sd(1.0);
        const __m128d tv = _mm_set_sd(t);
        const __m128d f = _mm_sub_sd(tv, _mm_and_pd(_mm_cmpgt_sd(tv, vv), one));   // floor
        const __m128d up = _mm_cmpge_sd(_mm_sub_sd(vv, f), _mm_set_sd(0.5));     // exact difference
        const __m128d r = _mm_add_sd(f, _mm_and_pd(up, one));
        return _mm_cvtsd_f64(_mm_or_pd(r, _mm_and_pd(vv, _mm_set_sd(-0.0))));
#else
        const double f = t - static_cast<double>(t > v);                        // floor
        return std::copysign(f + static_cast<double>(v - f >= 0.5), v);
#endif
    }
    return roundHalfUpWide(v);
}

}  // namespace kzv::grid

#endif  // KZVGRID_HPP
