// The composition's row pieces, shared by the single-thread composition (effect/composition.cpp),
// the threaded one (effect/parallel.cpp) and the per-instruction-set kernels (effect/x86/):
// a frame's values, the decide kernels that work out where released pixels land, the bound that
// rules out windows of columns landing nowhere, the run that drives a kernel over a row, and
// what lies behind the pixels. Internal to the engine.
//
// Deciding is apart from writing: a decide kernel only lists the landings of a chunk of a row in
// traversal order, and a sink does the writes, straight into the frame (one thread) or into
// lists by destination band (several threads). So every path runs the same kernel and the same
// bound, and a kernel for another instruction set slots in behind ChooseDecideKernel.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "effect/composition.h"
#include "effect/exact_conversions.h"
#include "effect/particle_field.h"
#include "effect/transition.h"

namespace compose_rows {

// What decides where the pixels of a frame land: no pixel of any buffer.
struct Flight {
    const ParticleField* particles;
    const ParticleCell* field;
    std::ptrdiff_t field_stride;
    int width;
    int height;
    double t0;
    double accel_x;
    double accel_y;
    bool bounds_usable; // accelerations and speeds small enough for WindowLeavesFrame
    double max_speed;
    std::int64_t trigger_x;
};

template <typename Pixel>
struct Frame : Flight {
    const Pixel* image;
    std::ptrdiff_t image_stride;
    Pixel* scratch;
    std::ptrdiff_t scratch_stride;
};

inline Flight MakeFlight(const ParticleField& particles, int width, int height, double t0, double accel_x,
                         double accel_y)
{
    Flight f{};
    f.particles = &particles;
    f.field = particles.cells;
    f.field_stride = particles.stride;
    f.width = width;
    f.height = height;
    f.t0 = t0;
    f.accel_x = accel_x;
    f.accel_y = accel_y;
    f.max_speed = ParticleFieldMaxSpeed(particles);
    f.trigger_x = particles.shape.trigger_x;
    f.bounds_usable =
        AbsoluteValue(f.accel_x) <= 1e6 && AbsoluteValue(f.accel_y) <= 1e6 && f.max_speed <= 1e6;
    return f;
}

// The values of a frame of `frame`'s buffers at effect time t0.
template <typename Pixel>
Frame<Pixel> MakeFrame(const ParticleField& particles, const FrameBuffers<Pixel>& frame, double t0,
                       double accel_x, double accel_y)
{
    Frame<Pixel> f{};
    static_cast<Flight&>(f) = MakeFlight(particles, frame.width, frame.height, t0, accel_x, accel_y);
    f.image = frame.image;
    f.image_stride = frame.image_stride;
    f.scratch = frame.scratch;
    f.scratch_stride = frame.scratch_stride;
    return f;
}

template <typename Pixel>
Frame<Pixel> MakeFrame(const ParticleField& particles, const FrameBuffers<Pixel>& frame,
                       const FrameMotion& motion)
{
    return MakeFrame(particles, frame, static_cast<double>(motion.frame_offset), motion.accel_x,
                     motion.accel_y);
}

// The values of a transition frame strictly between its ends (0 < progress < 1): picture A at
// the effect time of `progress`, composed into the output.
template <typename Pixel>
Frame<Pixel> MakeFrame(const ParticleField& particles, const TransitionBuffers<Pixel>& buffers,
                       const PixelMotion& motion, const TransitionSpan& span, double progress)
{
    const FrameBuffers<Pixel> frame{buffers.from,       buffers.from_stride, buffers.out,
                                    buffers.out_stride, buffers.width,       buffers.height};
    return MakeFrame(particles, frame, TransitionTime(span, progress), motion.accel_x, motion.accel_y);
}

// ---- Deciding ------------------------------------------------------------------------------

// The pixel of column x of the row being decided lands on (tx, ty), inside the frame.
struct Landing {
    std::int32_t x;
    std::int32_t tx;
    std::int32_t ty;
};

// Columns a decide kernel is given at most in one call.
inline constexpr int kDecideChunk = 64;

// A decide kernel: columns x_begin .. x_end − 1 of row y (x_end − x_begin ≤ kDecideChunk), every
// one of them released (ReleasedColumns), decided as the plain pass decides them; the pixels
// that land inside the frame are written to out[0 ..] in traversal order and counted in the
// result. `out` has room for kDecideChunk landings, and entries past the count may be written
// too (a kernel stores whole groups of lanes); nothing outside `out` is written.
using DecideKernel = int (*)(const Flight& f, int y, int x_begin, int x_end, Landing* out);

// The plain decide kernel: the pixel pass's formula, one pixel at a time, for S the source
// pixel of (x, y) and C its cell, released (t > 0):
//   t = t0 − C.release_time
//   px = (((accel_x × t) × t + t × C.vel_x) + x) + 0.5,  X = floor(px)
//   py = (((accel_y × t) × t + t × C.vel_y) + y) + 0.5,  Y = floor(py)
//   scratch(X, Y) = S when 0 ≤ X < width and 0 ≤ Y < height
// The target test is decided on px and py themselves, which gives the same answer without a
// floor: floor(p) ≥ 0 exactly when p ≥ 0 (−0.0 included), and floor(p) < n for an integer n
// exactly when p < n; a NaN fails every comparison. Only a position that passed the test is
// converted, and for p ≥ 0 truncation is the floor. The other kernels give the same landings.
inline int DecidePlain(const Flight& f, int y, int x_begin, int x_end, Landing* out)
{
    const ParticleCell* const cells = f.field + static_cast<std::ptrdiff_t>(y) * f.field_stride;
    const double width = f.width;
    const double height = f.height;
    int landed = 0;
    for (int x = x_begin; x < x_end; ++x) {
        const ParticleCell& cell = cells[x];
        const double t = f.t0 - cell.release_time;
        const double px = (((f.accel_x * t) * t + t * cell.vel_x) + x) + 0.5;
        const double py = (((f.accel_y * t) * t + t * cell.vel_y) + y) + 0.5;
        if (px >= 0.0 && px < width && py >= 0.0 && py < height)
            out[landed++] = Landing{x, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
    }
    return landed;
}

// The kernel for a field's choice of rows: the plain one, or the fastest the processor runs.
DecideKernel ChooseDecideKernel(RowKernels choice);

// ---- The bound for skipping windows ----------------------------------------------------------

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

// Columns ruled out, or not, by one test of WindowLeavesFrame.
inline constexpr int kSkipWindow = 256;

// True when every pixel of columns x_begin .. x_end − 1 of row y, all released, certainly lands
// outside the frame. Their times t = t0 − release_time lie in [t_lo, t_hi]: release times are
// monotonic in the distance from the trigger column, so the ends of the columns and the trigger
// column (when among them) bound them. With every velocity within ±max_speed, the exact
// position a × t² + v × t + x + 0.5 then lies more than a margin beyond one edge, and the
// margin (a pixel, plus a billionth of the magnitudes involved) is far wider than the rounding
// of the double operations, so the plain pass would drop every one of them as well.
// The release times are those the cells hold (the build wrote CellReleaseTime's values there):
// two or three loads of cells among the columns, where working them out again took a square
// root and a division each.
inline bool WindowLeavesFrame(const Flight& f, int y, int x_begin, int x_end)
{
    if (!f.bounds_usable) return false;
    const ParticleCell* const cells = f.field + static_cast<std::ptrdiff_t>(y) * f.field_stride;
    const double a = cells[x_begin].release_time;
    const double b = cells[x_end - 1].release_time;
    double least = a < b ? a : b;
    double most = a < b ? b : a;
    if (f.trigger_x > x_begin && f.trigger_x < x_end - 1) {
        const double c = cells[f.trigger_x].release_time;
        if (c < least) least = c;
        if (c > most) most = c;
    }
    const double t_lo = f.t0 - most;
    const double t_hi = f.t0 - least;
    if (!(t_lo > 0.0) || !(t_hi <= 1e7)) return false;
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

// ---- A released run --------------------------------------------------------------------------

// Columns x_begin .. x_end − 1 of row y, every one of them released, decided by `decide` a chunk
// at a time, the chunks in traversal order; with `skip`, windows of kSkipWindow columns that
// WindowLeavesFrame rules out are passed over unread. Each chunk's landings go to
// sink.Take(landings, count), which has them until it returns. Every bound is a difference,
// which cannot overflow next to the end of the int range.
template <typename Sink>
void DecideReleasedRun(const Flight& f, DecideKernel decide, bool skip, int y, int x_begin, int x_end,
                       Sink& sink)
{
    Landing landings[kDecideChunk];
    int x = x_begin;
    while (x_end - x > 0) {
        const int window_end = x_end - x > kSkipWindow ? x + kSkipWindow : x_end;
        if (skip && WindowLeavesFrame(f, y, x, window_end)) {
            x = window_end; // nothing of this window lands: its other cells need no reading
            continue;
        }
        while (window_end - x > 0) {
            const int chunk_end = window_end - x > kDecideChunk ? x + kDecideChunk : window_end;
            sink.Take(landings, decide(f, y, x, chunk_end, landings));
            x = chunk_end;
        }
    }
}

// ---- What lies behind ------------------------------------------------------------------------

// A background pixel, and eight of them in a row: 48 bytes (YcPixel) or 32 (Rgba8), whole
// 16-byte stores for the bulk of each row.
template <typename Pixel>
struct BackgroundPattern {
    explicit BackgroundPattern(Pixel p)
        : pixel(p)
    {
        for (int k = 0; k < 8; ++k) std::memcpy(eight + k * sizeof(Pixel), &pixel, sizeof(Pixel));
    }
    Pixel pixel;
    unsigned char eight[8 * sizeof(Pixel)];
};

// Columns x_begin .. x_end − 1 of a row (0 ≤ x_begin ≤ x_end). The bound is tested as a
// difference, which cannot overflow for any int columns.
template <typename Pixel>
void FillColumns(Pixel* row, int x_begin, int x_end, const BackgroundPattern<Pixel>& pattern)
{
    int x = x_begin;
    for (; x_end - x >= 8; x += 8) std::memcpy(row + x, pattern.eight, sizeof pattern.eight);
    for (; x < x_end; ++x) row[x] = pattern.pixel;
}

// Columns x_begin .. x_end − 1 of row y of the input, into the same columns of the scratch.
template <typename Pixel>
void CopyRun(const Frame<Pixel>& f, int y, int x_begin, int x_end)
{
    if (x_end <= x_begin) return;
    std::memcpy(f.scratch + static_cast<std::ptrdiff_t>(y) * f.scratch_stride + x_begin,
                f.image + static_cast<std::ptrdiff_t>(y) * f.image_stride + x_begin,
                static_cast<std::size_t>(x_end - x_begin) * sizeof(Pixel));
}

// What shows where no pixel lands: the background colour (the effect), or a second picture of
// the frame's size with a stride of its own (a transition).
template <typename Pixel>
struct ColourBehind {
    BackgroundPattern<Pixel> pattern;
    void Fill(const Frame<Pixel>& f, int y, int x_begin, int x_end) const
    {
        if (x_end <= x_begin) return;
        FillColumns(f.scratch + static_cast<std::ptrdiff_t>(y) * f.scratch_stride, x_begin, x_end, pattern);
    }
};

template <typename Pixel>
struct PictureBehind {
    const Pixel* picture;
    std::ptrdiff_t stride;
    void Fill(const Frame<Pixel>& f, int y, int x_begin, int x_end) const
    {
        if (x_end <= x_begin) return;
        std::memcpy(f.scratch + static_cast<std::ptrdiff_t>(y) * f.scratch_stride + x_begin,
                    picture + static_cast<std::ptrdiff_t>(y) * stride + x_begin,
                    static_cast<std::size_t>(x_end - x_begin) * sizeof(Pixel));
    }
};

// Row y's released columns filled with what lies behind, its unreleased ones with their own
// pixels (an unreleased pixel writes itself at its own position, in traversal order, and so
// covers whatever lies there).
template <typename Pixel, typename Behind>
void FillReleasedCopyOthers(const Frame<Pixel>& f, int y, const ReleasedSpan& span, const Behind& behind)
{
    if (span.outside) {
        behind.Fill(f, y, 0, span.begin);
        CopyRun(f, y, span.begin, span.end);
        behind.Fill(f, y, span.end, f.width);
    } else {
        CopyRun(f, y, 0, span.begin);
        behind.Fill(f, y, span.begin, span.end);
        CopyRun(f, y, span.end, f.width);
    }
}

// The released runs of row y, in traversal order: run(x_begin, x_end) for each.
template <typename Run>
void ForEachReleasedRun(const ReleasedSpan& span, int width, Run run)
{
    if (span.outside) {
        run(0, span.begin);
        run(span.end, width);
    } else {
        run(span.begin, span.end);
    }
}

} // namespace compose_rows
