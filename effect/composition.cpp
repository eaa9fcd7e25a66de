#include "effect/composition.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "effect/compose_rows.h"
#include "effect/exact_conversions.h"
#include "effect/particle_field.h"
#include "effect/transition.h"
#include "effect/x86/rows_sse2.h"

// The plain pixel pass, for every (x, y) in traversal order, S the source pixel, C its cell:
//   t = t0 − C.release_time
//   not (t > 0.0):  scratch(x, y) = S
//   otherwise:      px = (((accel_x × t) × t + t × C.vel_x) + x) + 0.5,  X = floor(px)
//                   py = (((accel_y × t) × t + t × C.vel_y) + y) + 0.5,  Y = floor(py)
//                   scratch(X, Y) = S when 0 ≤ X < width and 0 ≤ Y < height
// The target test is decided on px and py themselves, which gives the same answer without a
// floor: floor(p) ≥ 0 exactly when p ≥ 0 (−0.0 included), and floor(p) < n for an integer n
// exactly when p < n; a NaN fails every comparison. Only a position that passed the test is
// converted, and for p ≥ 0 truncation is the floor.

namespace {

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

} // namespace

template <typename Pixel>
void FillBackground(Pixel* buffer, int width, int height, std::ptrdiff_t stride, Pixel pixel)
{
    if (width <= 0 || height <= 0) return;
    const BackgroundPattern<Pixel> pattern(pixel);
    for (int y = 0; y < height; ++y)
        FillColumns(buffer + static_cast<std::ptrdiff_t>(y) * stride, 0, width, pattern);
}

namespace {

using namespace compose_rows;

// The row kernel for released runs: the plain one, replaced by the SSE2 one where the compiler
// targets SSE2 and the field asks for the fastest. Both write the same pixels in the same order.
template <typename Pixel>
using ReleasedRunKernel = void (*)(const Frame<Pixel>& f, int y, int x_begin, int x_end);

template <typename Pixel>
ReleasedRunKernel<Pixel> InitReleasedRunKernel(RowKernels choice)
{
    ReleasedRunKernel<Pixel> kernel = ComposeRowTail<Pixel>;
#if defined(__SSE2__)
    if (choice == RowKernels::Fastest) kernel = x86::ComposeReleasedRunSse2<Pixel>;
#else
    (void)choice;
#endif
    return kernel;
}

template <typename Pixel>
void CopyRun(const Frame<Pixel>& f, int y, int x_begin, int x_end)
{
    if (x_end <= x_begin) return;
    std::memcpy(f.scratch + static_cast<std::ptrdiff_t>(y) * f.scratch_stride + x_begin,
                f.image + static_cast<std::ptrdiff_t>(y) * f.image_stride + x_begin,
                static_cast<std::size_t>(x_end - x_begin) * sizeof(Pixel));
}

template <typename Pixel>
void FillRun(const Frame<Pixel>& f, int y, int x_begin, int x_end, const BackgroundPattern<Pixel>& pattern)
{
    if (x_end <= x_begin) return;
    FillColumns(f.scratch + static_cast<std::ptrdiff_t>(y) * f.scratch_stride, x_begin, x_end, pattern);
}

// What shows where no pixel lands: the background colour (the effect), or a second picture of
// the frame's size with a stride of its own (a transition).
template <typename Pixel>
struct ColourBehind {
    BackgroundPattern<Pixel> pattern;
    void Fill(const Frame<Pixel>& f, int y, int x_begin, int x_end) const
    {
        FillRun(f, y, x_begin, x_end, pattern);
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

template <typename Pixel>
Frame<Pixel> MakeFrame(const ParticleField& particles, const FrameBuffers<Pixel>& frame, double t0,
                       double accel_x, double accel_y)
{
    Frame<Pixel> f{};
    f.particles = &particles;
    f.field = particles.cells;
    f.field_stride = particles.stride;
    f.image = frame.image;
    f.image_stride = frame.image_stride;
    f.scratch = frame.scratch;
    f.scratch_stride = frame.scratch_stride;
    f.width = frame.width;
    f.height = frame.height;
    f.t0 = t0;
    f.accel_x = accel_x;
    f.accel_y = accel_y;
    f.max_speed = ParticleFieldMaxSpeed(particles);
    f.trigger_x = particles.shape.trigger_x;
    f.bounds_usable =
        AbsoluteValue(f.accel_x) <= 1e6 && AbsoluteValue(f.accel_y) <= 1e6 && f.max_speed <= 1e6;
    return f;
}

template <typename Pixel>
Frame<Pixel> MakeFrame(const ParticleField& particles, const FrameBuffers<Pixel>& frame,
                       const FrameMotion& motion)
{
    return MakeFrame(particles, frame, static_cast<double>(motion.frame_offset), motion.accel_x,
                     motion.accel_y);
}

// The frame at effect time f.t0 over what lies behind (a frame of pixels, with the field built
// for its width and height).
template <typename Pixel, typename Behind>
void ComposeOver(const ParticleField& particles, const Frame<Pixel>& f, const Behind& behind)
{
    if (!(f.t0 > ParticleFieldMinReleaseTime(particles))) {
        // No t = t0 − release_time is above 0: every pixel stays where it is and covers what
        // lies behind, so the frame is the input.
        for (int y = 0; y < f.height; ++y) CopyRun(f, y, 0, f.width);
        return;
    }
    // Row by row the released columns are known from the trigger and the spread speed
    // (ReleasedColumns), which splits each row into runs:
    // - an unreleased pixel writes itself at its own position, in traversal order, and so
    //   covers whatever was there, the background included: its position needs no fill and
    //   its run is a copy of the input that reads no cell;
    // - released runs are filled with what lies behind first, for the whole frame, since a
    //   released pixel of any row may land on them; then they go through the pixel pass.
    for (int y = 0; y < f.height; ++y) {
        const ReleasedSpan span = ReleasedColumns(particles, y, f.t0);
        if (span.outside) {
            behind.Fill(f, y, 0, span.begin);
            behind.Fill(f, y, span.end, f.width);
        } else {
            behind.Fill(f, y, span.begin, span.end);
        }
    }
    const ReleasedRunKernel<Pixel> compose_released = InitReleasedRunKernel<Pixel>(particles.kernels);
    for (int y = 0; y < f.height; ++y) {
        const ReleasedSpan span = ReleasedColumns(particles, y, f.t0);
        if (span.outside) {
            compose_released(f, y, 0, span.begin);
            CopyRun(f, y, span.begin, span.end);
            compose_released(f, y, span.end, f.width);
        } else {
            CopyRun(f, y, 0, span.begin);
            compose_released(f, y, span.begin, span.end);
            CopyRun(f, y, span.end, f.width);
        }
    }
}

// Rows of a picture copied whole into another.
template <typename Pixel>
void CopyPicture(const Pixel* from, std::ptrdiff_t from_stride, Pixel* to, std::ptrdiff_t to_stride,
                 int width, int height)
{
    for (int y = 0; y < height; ++y)
        std::memmove(to + static_cast<std::ptrdiff_t>(y) * to_stride,
                     from + static_cast<std::ptrdiff_t>(y) * from_stride,
                     static_cast<std::size_t>(width) * sizeof(Pixel));
}

} // namespace

template <typename Pixel>
bool ComposeFrame(const ParticleField& particles, const FrameBuffers<Pixel>& frame, const FrameMotion& motion,
                  Pixel background)
{
    if (frame.width <= 0 || frame.height <= 0) return true;
    if (particles.cells == nullptr || particles.shape.width != frame.width ||
        particles.height != frame.height)
        return false;

    ComposeOver(particles, MakeFrame(particles, frame, motion),
                ColourBehind<Pixel>{BackgroundPattern<Pixel>(background)});
    return true;
}

template <typename Pixel>
bool ComposeTransition(const ParticleField& particles, const TransitionBuffers<Pixel>& buffers,
                       const PixelMotion& motion, const TransitionSpan& span, double progress)
{
    const int width = buffers.width;
    const int height = buffers.height;
    if (width <= 0 || height <= 0) return true;
    // The ends, whatever the settings and without the field: A exactly, then B exactly.
    if (!(progress > 0.0)) {
        CopyPicture(buffers.from, buffers.from_stride, buffers.out, buffers.out_stride, width, height);
        return true;
    }
    if (!(progress < 1.0)) {
        CopyPicture(buffers.to, buffers.to_stride, buffers.out, buffers.out_stride, width, height);
        return true;
    }
    if (particles.cells == nullptr || particles.shape.width != width || particles.height != height)
        return false;

    FrameBuffers<Pixel> frame;
    frame.image = buffers.from;
    frame.image_stride = buffers.from_stride;
    frame.scratch = buffers.out;
    frame.scratch_stride = buffers.out_stride;
    frame.width = width;
    frame.height = height;
    const Frame<Pixel> f =
        MakeFrame(particles, frame, TransitionTime(span, progress), motion.accel_x, motion.accel_y);
    ComposeOver(particles, f, PictureBehind<Pixel>{buffers.to, buffers.to_stride});
    return true;
}

template <typename Pixel>
void ComposeReleasedColumns(const ParticleField& particles, const FrameBuffers<Pixel>& frame,
                            const FrameMotion& motion, Pixel background, std::int32_t y, std::int32_t x_begin,
                            std::int32_t x_end)
{
    const Frame<Pixel> f = MakeFrame(particles, frame, motion);
    FillRun(f, y, x_begin, x_end, BackgroundPattern<Pixel>(background));
    InitReleasedRunKernel<Pixel>(particles.kernels)(f, y, x_begin, x_end);
}

template void FillBackground<YcPixel>(YcPixel*, int, int, std::ptrdiff_t, YcPixel);
template void FillBackground<Rgba8>(Rgba8*, int, int, std::ptrdiff_t, Rgba8);
template bool ComposeFrame<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&, const FrameMotion&,
                                    YcPixel);
template bool ComposeFrame<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&, const FrameMotion&,
                                  Rgba8);
template bool ComposeTransition<YcPixel>(const ParticleField&, const TransitionBuffers<YcPixel>&,
                                         const PixelMotion&, const TransitionSpan&, double);
template bool ComposeTransition<Rgba8>(const ParticleField&, const TransitionBuffers<Rgba8>&,
                                       const PixelMotion&, const TransitionSpan&, double);
template void ComposeReleasedColumns<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                              const FrameMotion&, YcPixel, std::int32_t, std::int32_t,
                                              std::int32_t);
template void ComposeReleasedColumns<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&,
                                            const FrameMotion&, Rgba8, std::int32_t, std::int32_t,
                                            std::int32_t);
