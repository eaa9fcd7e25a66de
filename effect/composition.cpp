#include "effect/composition.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "effect/particle_field.h"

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
double QuadraticMin(double a, double b, double lo, double hi)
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
    const double magnitude = (std::fabs(f.accel_x) + std::fabs(f.accel_y)) * t_hi * t_hi + s * t_hi +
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

// Pixels decided per pass: the targets of the pixels that land are gathered first (and their
// lines fetched), then written in traversal order, so the scattered writes find their lines on
// the way instead of waiting for each in turn.
constexpr int kComposeChunk = 64;
// Columns whose landing is ruled out, or not, by one test of ChunkLeavesFrame.
constexpr int kSkipWindow = 256;
// How far ahead the pixel pass fetches cells: 2 KiB, about 85 cells.
constexpr std::uintptr_t kCellPrefetchBytes = 2048;

// Pixels x_begin .. x_end − 1 of row y, every one of them released (ReleasedColumns).
template <typename Pixel>
void ComposeReleasedRun(const Frame<Pixel>& f, int y, int x_begin, int x_end)
{
    int x = x_begin;
#if defined(__SSE2__)
    // Two pixels per step, the arithmetic of both lanes exactly that of the plain pass.
    struct Landing {
        std::ptrdiff_t target; // index into scratch
        int source;            // column of the source pixel
    };
    // Two chunks in flight: the landings of one chunk are written while the next is decided,
    // which gives the fetches of their lines a chunk's worth of time. Order is kept, since a
    // chunk's writes all come before those of the chunk after it.
    Landing landings[2][kComposeChunk];
    int pending = 0; // landings of the previous chunk, in landings[1 - current]
    int current = 0;
    const double* cells = &f.field[static_cast<std::ptrdiff_t>(y) * f.field_stride].release_time;
    const Pixel* source = f.image + static_cast<std::ptrdiff_t>(y) * f.image_stride;
    const __m128d zero = _mm_setzero_pd();
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d two = _mm_set1_pd(2.0);
    const __m128d t0 = _mm_set1_pd(f.t0);
    const __m128d accel_x = _mm_set1_pd(f.accel_x);
    const __m128d accel_y = _mm_set1_pd(f.accel_y);
    const __m128d width = _mm_set1_pd(static_cast<double>(f.width));
    const __m128d height = _mm_set1_pd(static_cast<double>(f.height));
    const __m128d row = _mm_set1_pd(static_cast<double>(y));
    __m128d column = _mm_set_pd(x + 1.0, static_cast<double>(x));
    // Landing positions of a chunk, masked to 0.0 where a pixel does not land.
    __m128d landing_x[kComposeChunk / 2];
    __m128d landing_y[kComposeChunk / 2];
    int land_bits[kComposeChunk / 2];
    int landing_pairs[kComposeChunk / 2]; // pairs of the chunk with at least one landing pixel
    int tested_end = x;                   // columns before this one were tested and may land
    // The bound as a difference: x + 2 would overflow next to the end of the int range.
    while (x_end - x >= 2) {
        const int count = std::min(kComposeChunk, (x_end - x) & ~1);
        if (f.bounds_usable && x >= tested_end) {
            // Columns are tested in windows of several chunks, to keep the test cheap.
            const int window_end = x_end - x > kSkipWindow ? x + kSkipWindow : x_end;
            double t_lo = 0.0;
            double t_hi = 0.0;
            TimeRange(f, y, x, window_end, f.trigger_x, &t_lo, &t_hi);
            if (ChunkLeavesFrame(f, y, x, window_end, t_lo, t_hi)) {
                // Nothing of this window lands: not even its cells need reading.
                x = window_end;
                column = _mm_set_pd(x + 1.0, static_cast<double>(x));
                continue;
            }
            tested_end = window_end;
        }
        int pairs = 0;
        for (int j = 0; j < count / 2; ++j) {
            const double* c = cells + 3 * static_cast<std::ptrdiff_t>(x + 2 * j);
            // The cells are read well ahead: the hardware's own fetching falls behind here.
            // (An address, not a pointer: near the end of the field it lies past the block, which
            // a fetch hint may name but pointer arithmetic may not.)
            _mm_prefetch(
                reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(c) + kCellPrefetchBytes),
                _MM_HINT_T0);
            const __m128d a = _mm_loadu_pd(c);     // release_time 0, vel_x 0
            const __m128d b = _mm_loadu_pd(c + 2); // vel_y 0, release_time 1
            const __m128d d = _mm_loadu_pd(c + 4); // vel_x 1, vel_y 1
            const __m128d release_time = _mm_shuffle_pd(a, b, 2);
            const __m128d vel_x = _mm_shuffle_pd(a, d, 1);
            const __m128d vel_y = _mm_shuffle_pd(b, d, 2);
            const __m128d t = _mm_sub_pd(t0, release_time);
            const __m128d px = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(accel_x, t), t), _mm_mul_pd(t, vel_x)), column),
                half);
            const __m128d py = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(accel_y, t), t), _mm_mul_pd(t, vel_y)), row),
                half);
            column = _mm_add_pd(column, two);
            const __m128d lands = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(px, zero), _mm_cmplt_pd(px, width)),
                                             _mm_and_pd(_mm_cmpge_pd(py, zero), _mm_cmplt_pd(py, height)));
            landing_x[j] = _mm_and_pd(px, lands);
            landing_y[j] = _mm_and_pd(py, lands);
            land_bits[j] = _mm_movemask_pd(lands);
            landing_pairs[pairs] = j; // listed without a branch
            pairs += land_bits[j] != 0 ? 1 : 0;
        }
        // Only the pairs with a landing pixel are converted.
        int landed = 0;
        for (int p = 0; p < pairs; ++p) {
            const int j = landing_pairs[p];
            {
                const __m128i tx = _mm_cvttpd_epi32(landing_x[j]);
                const __m128i ty = _mm_cvttpd_epi32(landing_y[j]);
                const std::ptrdiff_t target0 =
                    static_cast<std::ptrdiff_t>(_mm_cvtsi128_si32(ty)) * f.scratch_stride +
                    _mm_cvtsi128_si32(tx);
                const std::ptrdiff_t target1 =
                    static_cast<std::ptrdiff_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(ty, 1))) *
                        f.scratch_stride +
                    _mm_cvtsi128_si32(_mm_shuffle_epi32(tx, 1));
                _mm_prefetch(reinterpret_cast<const char*>(f.scratch + target0), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(f.scratch + target1), _MM_HINT_T0);
                // Appended without a branch: an entry counts only if its pixel lands.
                const int bits = land_bits[j];
                landings[current][landed] = Landing{target0, x + 2 * j};
                landed += bits & 1;
                landings[current][landed] = Landing{target1, x + 2 * j + 1};
                landed += bits >> 1;
            }
        }
        const Landing* previous = landings[1 - current];
        for (int k = 0; k < pending; ++k) f.scratch[previous[k].target] = source[previous[k].source];
        pending = landed;
        current = 1 - current;
        x += count;
    }
    const Landing* last = landings[1 - current];
    for (int k = 0; k < pending; ++k) f.scratch[last[k].target] = source[last[k].source];
#endif
    ComposeRowTail(f, y, x, x_end);
}

// The row kernel for released runs: the plain one, replaced by the SSE2 one where the compiler
// targets SSE2 and the field asks for the fastest. Both write the same pixels in the same order.
template <typename Pixel>
using ReleasedRunKernel = void (*)(const Frame<Pixel>& f, int y, int x_begin, int x_end);

template <typename Pixel>
ReleasedRunKernel<Pixel> InitReleasedRunKernel(RowKernels choice)
{
    ReleasedRunKernel<Pixel> kernel = ComposeRowTail<Pixel>;
#if defined(__SSE2__)
    if (choice == RowKernels::Fastest) kernel = ComposeReleasedRun<Pixel>;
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

template <typename Pixel>
Frame<Pixel> MakeFrame(const ParticleField& particles, const FrameBuffers<Pixel>& frame,
                       const FrameMotion& motion)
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
    f.t0 = static_cast<double>(motion.frame_offset);
    f.accel_x = motion.accel_x;
    f.accel_y = motion.accel_y;
    f.max_speed = ParticleFieldMaxSpeed(particles);
    f.trigger_x = particles.shape.trigger_x;
    f.bounds_usable = std::fabs(f.accel_x) <= 1e6 && std::fabs(f.accel_y) <= 1e6 && f.max_speed <= 1e6;
    return f;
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

    const Frame<Pixel> f = MakeFrame(particles, frame, motion);
    const BackgroundPattern<Pixel> pattern(background);

    if (!(f.t0 > ParticleFieldMinReleaseTime(particles))) {
        // No t = t0 − release_time is above 0: every pixel stays where it is and covers the
        // background, so the frame is the input.
        for (int y = 0; y < f.height; ++y) CopyRun(f, y, 0, f.width);
        return true;
    }
    // Row by row the released columns are known from the trigger and the spread speed
    // (ReleasedColumns), which splits each row into runs:
    // - an unreleased pixel writes itself at its own position, in traversal order, and so
    //   covers whatever was there, the background included: its position needs no fill and
    //   its run is a copy of the input that reads no cell;
    // - released runs are filled with the background first, for the whole frame, since a
    //   released pixel of any row may land on them; then they go through the pixel pass.
    for (int y = 0; y < f.height; ++y) {
        const ReleasedSpan span = ReleasedColumns(particles, y, f.t0);
        if (span.outside) {
            FillRun(f, y, 0, span.begin, pattern);
            FillRun(f, y, span.end, f.width, pattern);
        } else {
            FillRun(f, y, span.begin, span.end, pattern);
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
template void ComposeReleasedColumns<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                              const FrameMotion&, YcPixel, std::int32_t, std::int32_t,
                                              std::int32_t);
template void ComposeReleasedColumns<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&,
                                            const FrameMotion&, Rgba8, std::int32_t, std::int32_t,
                                            std::int32_t);
