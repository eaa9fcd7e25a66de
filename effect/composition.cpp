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
#include "effect/x86/rows_avx2.h"
#include "effect/x86/rows_avx512.h"
#include "effect/x86/rows_sse2.h"

// The pixel pass, for every (x, y) in traversal order, S the source pixel, C its cell:
//   not released (t0 − C.release_time > 0 fails):  scratch(x, y) = S
//   released: S at its position on its path when that lies in the frame (compose_rows.h,
//   DecidePlain, gives the formula)
// over a scratch filled first with what lies behind where pixels are released.

using namespace compose_rows;

template <typename Pixel>
void FillBackground(Pixel* buffer, int width, int height, std::ptrdiff_t stride, Pixel pixel)
{
    if (width <= 0 || height <= 0) return;
    const BackgroundPattern<Pixel> pattern(pixel);
    for (int y = 0; y < height; ++y)
        FillColumns(buffer + static_cast<std::ptrdiff_t>(y) * stride, 0, width, pattern);
}

namespace {

// The writes of a released run, straight into the frame as each chunk is decided, in traversal
// order. (Fetching a chunk's targets ahead while the chunk before was written cost more than it
// saved with the AVX2 and AVX-512 kernels: a second pass over the landings, and fetches that
// queue behind the misses of the stores themselves.)
template <typename Pixel>
struct WriteLandings {
    const Frame<Pixel>& f;
    const Pixel* source; // the row being decided

    void Take(const Landing* landings, int count) const
    {
        Pixel* const scratch = f.scratch;
        const std::ptrdiff_t stride = f.scratch_stride;
        for (int k = 0; k < count; ++k)
            scratch[static_cast<std::ptrdiff_t>(landings[k].ty) * stride + landings[k].tx] =
                source[landings[k].x];
    }
};

template <typename Pixel>
void ComposeReleasedRun(const Frame<Pixel>& f, DecideKernel decide, bool skip, int y, int x_begin, int x_end)
{
#if QV_AVX2_ROWS
    if (decide == x86::DecideAvx512) {
        // The AVX-512 kernel's own form: a window's targets and columns in two arrays, copied
        // from at once (see DecideTargetsAvx512); the same windows are passed over unread.
        static_assert(kSkipWindow <= x86::kTargetColumns);
        const Pixel* const source = f.image + static_cast<std::ptrdiff_t>(y) * f.image_stride;
        Pixel* const scratch = f.scratch;
        std::int64_t targets[x86::kTargetColumns];
        std::int32_t columns[x86::kTargetColumns];
        int x = x_begin;
        while (x_end - x > 0) {
            const int window_end = x_end - x > kSkipWindow ? x + kSkipWindow : x_end;
            if (!(skip && WindowLeavesFrame(f, y, x, window_end))) {
                const int count =
                    x86::DecideTargetsAvx512(f, y, x, window_end, f.scratch_stride, targets, columns);
                // Four pixels read, then written in traversal order: at 640×360 about a tenth
                // faster than each read right behind the write before it (the input is only
                // read, so reading ahead of the writes changes nothing).
                int k = 0;
                for (; count - k >= 4; k += 4) {
                    const Pixel p0 = source[columns[k]];
                    const Pixel p1 = source[columns[k + 1]];
                    const Pixel p2 = source[columns[k + 2]];
                    const Pixel p3 = source[columns[k + 3]];
                    scratch[targets[k]] = p0;
                    scratch[targets[k + 1]] = p1;
                    scratch[targets[k + 2]] = p2;
                    scratch[targets[k + 3]] = p3;
                }
                for (; k < count; ++k) scratch[targets[k]] = source[columns[k]];
            }
            x = window_end;
        }
        return;
    }
#endif
    WriteLandings<Pixel> sink{f, f.image + static_cast<std::ptrdiff_t>(y) * f.image_stride};
    DecideReleasedRun(f, decide, skip, y, x_begin, x_end, sink);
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
    // The first rows' released columns are kept from the fill for the pixel pass (each costs a
    // few square roots and divisions, which weigh at the small sizes). A row as far below the
    // trigger row as a kept one lies above it has the same columns (they depend on the distance
    // only) and takes them from there.
    constexpr int kKeptSpans = 512;
    ReleasedSpan kept[kKeptSpans];
    // (Only with the trigger row in the frame: otherwise no row has a mirror in it.)
    const std::int64_t trigger_y = particles.shape.trigger_y;
    const bool mirrored = trigger_y >= 0 && trigger_y < f.height;
    for (int y = 0; y < f.height; ++y) {
        const std::int64_t mirror = mirrored ? 2 * trigger_y - y : -1;
        const ReleasedSpan span = mirrored && mirror >= 0 && mirror < y && mirror < kKeptSpans
                                      ? kept[mirror]
                                      : ReleasedColumns(particles, y, f.t0);
        if (y < kKeptSpans) kept[y] = span;
        ForEachReleasedRun(span, f.width, [&](int b, int e) { behind.Fill(f, y, b, e); });
    }
    const DecideKernel decide = ChooseDecideKernel(particles.kernels);
    const bool skip = particles.kernels != RowKernels::Plain;
    for (int y = 0; y < f.height; ++y) {
        const ReleasedSpan span = y < kKeptSpans ? kept[y] : ReleasedColumns(particles, y, f.t0);
        if (span.outside) {
            ComposeReleasedRun(f, decide, skip, y, 0, span.begin);
            CopyRun(f, y, span.begin, span.end);
            ComposeReleasedRun(f, decide, skip, y, span.end, f.width);
        } else {
            CopyRun(f, y, 0, span.begin);
            ComposeReleasedRun(f, decide, skip, y, span.begin, span.end);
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

    ComposeOver(particles, MakeFrame(particles, buffers, motion, span, progress),
                PictureBehind<Pixel>{buffers.to, buffers.to_stride});
    return true;
}

template <typename Pixel>
void ComposeReleasedColumns(const ParticleField& particles, const FrameBuffers<Pixel>& frame,
                            const FrameMotion& motion, Pixel background, std::int32_t y, std::int32_t x_begin,
                            std::int32_t x_end)
{
    const Frame<Pixel> f = MakeFrame(particles, frame, motion);
    ColourBehind<Pixel>{BackgroundPattern<Pixel>(background)}.Fill(f, y, x_begin, x_end);
    ComposeReleasedRun(f, ChooseDecideKernel(particles.kernels), particles.kernels != RowKernels::Plain, y,
                       x_begin, x_end);
}

namespace compose_rows {

DecideKernel ChooseDecideKernel(RowKernels choice)
{
#if QV_AVX2_ROWS
    if (choice == RowKernels::Fastest && x86::Avx512Usable()) return x86::DecideAvx512;
    if (x86::Avx2RowsFor(choice)) return x86::DecideAvx2;
#endif
#if defined(__SSE2__)
    if (choice != RowKernels::Plain) return x86::DecideSse2;
#endif
    (void)choice;
    return DecidePlain;
}

} // namespace compose_rows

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
