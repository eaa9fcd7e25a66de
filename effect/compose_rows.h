// The composition's row kernels, shared by the plain rows (effect/composition.cpp) and the
// SSE2 ones (effect/x86/rows_sse2.cpp): a frame's values, the plain pixel pass over part of a
// row, and the test that a run of columns lands nowhere. Internal to the engine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "effect/composition.h"
#include "effect/exact_conversions.h"
#include "effect/particle_field.h"

namespace compose_rows {

template <typename Pixel>
struct Frame {
    const ParticleField* particles;
    const ParticleCell* field;
    std::ptrdiff_t field_stride;
    const Pixel* image;
    std::ptrdiff_t image_stride;
    Pixel* scratch;
    std::ptrdiff_t scratch_stride;
    int width;
    int height;
    double t0;
    double accel_x;
    double accel_y;
    bool bounds_usable; // accelerations and speeds small enough for ChunkLeavesFrame
    double max_speed;
    std::int64_t trigger_x;
};

// Lowest value of a × t² + b × t for t in [lo, hi].
inline double QuadraticMin(double a, double b, double lo, double hi)
{
    const double at_lo = a * lo * lo + b * lo;
    const double at_hi = a * hi * hi + b * hi;
    double least = at_lo < at_hi ? at_lo : at_hi;
    if (a > 0.0) {
        const double vertex = -b / (2.0 * a);
        if (vertex > lo && vertex < hi) {
            const double at_vertex = a * vertex * vertex + b * vertex;
            if (at_vertex < least) least = at_vertex;
        }
    }
    return least;
}

// True when every pixel of columns x_begin .. x_end − 1 of row y certainly lands outside the
// frame, for any time in [t_lo, t_hi] and any velocity within ±max_speed: the exact position
// a × t² + v × t + x + 0.5 is then more than a margin beyond one edge, and the margin (a pixel,
// plus a billionth of the magnitudes involved) is far wider than the rounding of the double
// operations, so the plain pass would drop every one of them as well.
template <typename Pixel>
bool ChunkLeavesFrame(const Frame<Pixel>& f, int y, int x_begin, int x_end, double t_lo, double t_hi)
{
    if (!f.bounds_usable || !(t_lo > 0.0) || !(t_hi <= 1e7)) return false;
    const double s = f.max_speed;
    const double magnitude = (AbsoluteValue(f.accel_x) + AbsoluteValue(f.accel_y)) * t_hi * t_hi + s * t_hi +
                             static_cast<double>(f.width) + static_cast<double>(f.height) + 2.0;
    const double margin = 1.0 + magnitude * 1e-9;
    if (QuadraticMin(f.accel_y, -s, t_lo, t_hi) + y + 0.5 > f.height + margin) return true;
    if (-QuadraticMin(-f.accel_y, -s, t_lo, t_hi) + y + 0.5 < -margin) return true;
    if (QuadraticMin(f.accel_x, -s, t_lo, t_hi) + x_begin + 0.5 > f.width + margin) return true;
    if (-QuadraticMin(-f.accel_x, -s, t_lo, t_hi) + (x_end - 1) + 0.5 < -margin) return true;
    return false;
}

// The times t = t0 − release_time of columns x_begin .. x_end − 1 of row y lie in [*lo, *hi]:
// release times are monotonic in the distance from the trigger column, so the ends of the
// columns and the trigger column (when among them) bound them.
template <typename Pixel>
void TimeRange(const Frame<Pixel>& f, int y, int x_begin, int x_end, std::int64_t trigger_x, double* lo,
               double* hi)
{
    double a = CellReleaseTime(*f.particles, x_begin, y);
    double b = CellReleaseTime(*f.particles, x_end - 1, y);
    double least = a < b ? a : b;
    double most = a < b ? b : a;
    if (trigger_x > x_begin && trigger_x < x_end - 1) {
        const double c = CellReleaseTime(*f.particles, static_cast<std::int32_t>(trigger_x), y);
        if (c < least) least = c;
        if (c > most) most = c;
    }
    *lo = f.t0 - most;
    *hi = f.t0 - least;
}

// Pixels x0 .. x_end − 1 of row y, one at a time, as the plain pass reads: the plain row
// kernel, and the end of a row for the SSE2 one.
template <typename Pixel>
void ComposeRowTail(const Frame<Pixel>& f, int y, int x0, int x_end)
{
    const ParticleCell* const cells = f.field + static_cast<std::ptrdiff_t>(y) * f.field_stride;
    const Pixel* const sources = f.image + static_cast<std::ptrdiff_t>(y) * f.image_stride;
    Pixel* const own = f.scratch + static_cast<std::ptrdiff_t>(y) * f.scratch_stride;
    const double width = f.width;
    const double height = f.height;
    for (int x = x0; x < x_end; ++x) {
        const ParticleCell& cell = cells[x];
        const Pixel source = sources[x];
        const double t = f.t0 - cell.release_time;
        if (!(t > 0.0)) {
            own[x] = source;
            continue;
        }
        const double px = (((f.accel_x * t) * t + t * cell.vel_x) + x) + 0.5;
        const double py = (((f.accel_y * t) * t + t * cell.vel_y) + y) + 0.5;
        if (px >= 0.0 && px < width && py >= 0.0 && py < height) {
            f.scratch[static_cast<std::ptrdiff_t>(static_cast<int>(py)) * f.scratch_stride +
                      static_cast<int>(px)] = source;
        }
    }
}

} // namespace compose_rows
