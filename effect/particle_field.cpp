#include "effect/particle_field.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "effect/build_rows.h"
#include "effect/exact_conversions.h"
#include "effect/random.h"
#include "effect/rounded_trig.h"
#include "effect/x86/rows_avx2.h"
#include "effect/x86/rows_avx512.h"
#include "effect/x86/rows_sse2.h"

// The plain formulas, per pixel (x, y), with r1 and r2 the pixel's two draws:
//   speed        = lower + (r1 / 32767.0) × span
//   angle        = (atan(1.0) × 4.0 × 2.0) × (r2 / 32767.0)
//   release_time = spread_speed == 0.0 ? 0.0 : sqrt(dx × dx + dy × dy) / spread_speed
//   vel_x        = cos(angle) × speed,  vel_y = sin(angle) × speed
// The plain rows below evaluate them one cell at a time; the SSE2 rows (effect/x86/) evaluate
// exactly these operations in the same order, two cells at a time. What depends only on a
// 15-bit draw comes from tables filled once with the very same expressions.

namespace {

using namespace build_rows;

// The speed table at the start of a field's block; the cells follow it, as aligned as the
// block itself.
constexpr std::size_t kSpeedTableBytes = kDrawValues * sizeof(double);
static_assert(kSpeedTableBytes % alignof(std::max_align_t) == 0);

// Bytes of the cells for the geometry, or false when they cannot be held with the speed table
// before them: a negative stride, a width wider than the stride, or a byte size beyond what the
// address space can express. A negative height is a frame without rows. At least one cell is
// allocated so that an empty frame still has a field.
bool FieldBytes(const FieldShape& s, std::size_t* bytes)
{
    if (s.stride < 0 || s.width > s.stride) return false;
    const std::uint64_t rows = s.height < 0 ? 0u : static_cast<std::uint64_t>(s.height);
    const std::uint64_t count = static_cast<std::uint64_t>(s.stride) * rows;
    if (count > (SIZE_MAX - kSpeedTableBytes) / sizeof(ParticleCell)) return false;
    *bytes = (count == 0 ? 1 : static_cast<std::size_t>(count)) * sizeof(ParticleCell);
    return true;
}

// The plain row kernel: one cell at a time, as the formulas read.
template <Release kRelease>
double FillCellsPlain(const Row& row, int begin, int end, std::uint32_t* state, double least)
{
    for (int i = begin; i < end; ++i) FillCell<kRelease>(row, i, state, &least);
    return least;
}

double FillRowPlain(Release mode, const Row& row, int begin, int end, std::uint32_t* state, double least)
{
    switch (mode) {
    case Release::Zero: return FillCellsPlain<Release::Zero>(row, begin, end, state, least);
    case Release::Exact: return FillCellsPlain<Release::Exact>(row, begin, end, state, least);
    case Release::General: break;
    }
    return FillCellsPlain<Release::General>(row, begin, end, state, least);
}

// The row kernels of a build: the plain one, replaced by the SSE2 ones where the compiler
// targets SSE2 and the field does not ask for the plain rows, and by the AVX2 ones where the
// field asks for the fastest and the processor has them (FFmpeg's ff_*_init, then
// ff_*_init_x86).
BuildKernels InitBuildKernels(RowKernels choice)
{
    BuildKernels kernels{FillRowPlain, FillRowPlain};
#if defined(__SSE2__)
    if (choice != RowKernels::Plain) kernels = x86::Sse2BuildKernels();
#endif
#if QV_AVX2_ROWS
    if (x86::Avx2RowsFor(choice)) kernels = x86::Avx2BuildKernels();
#endif
    (void)choice;
    return kernels;
}

} // namespace

const char* RowKernelsInstructionSet(RowKernels choice)
{
#if QV_AVX2_ROWS
    if (choice == RowKernels::Fastest && x86::Avx512Usable()) return "AVX-512";
    if (x86::Avx2RowsFor(choice)) return "AVX2";
#endif
#if defined(__SSE2__)
    if (choice != RowKernels::Plain) return "SSE2";
#endif
    (void)choice;
    return "plain";
}

namespace {

// Row y of a field of `shape` whose column 0 is `cells`, and how its release times are formed.
Row MakeRow(const ReleaseShape& shape, const DrawTables& tables, const double* speed_for_draw,
            ParticleCell* cells, std::int32_t y, Release* mode)
{
    const std::int64_t trigger_x = shape.trigger_x;
    const std::uint64_t max_dx =
        std::max(Magnitude(0 - trigger_x), Magnitude(static_cast<std::int64_t>(shape.width) - 1 - trigger_x));
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 26; // squares ≤ 2^52, sum ≤ 2^53
    Row row{};
    row.dy = static_cast<std::int64_t>(y) - shape.trigger_y;
    row.spread_speed = shape.spread_speed;
    row.cells = cells;
    row.direction = tables.direction;
    row.speed_for_draw = speed_for_draw;
    row.dx0 = 0 - trigger_x;
    *mode = shape.spread_speed == 0.0                                     ? Release::Zero
            : (max_dx <= kExactLimit && Magnitude(row.dy) <= kExactLimit) ? Release::Exact
                                                                          : Release::General;
    return row;
}

} // namespace

void FillDrawTables(DrawTables& tables)
{
    const double full_turn = kFullTurn;
    for (int k = 0; k < kDrawValues; ++k) {
        const double g = k / 32767.0;
        const double angle = full_turn * g;
        tables.draw_fraction[k] = g;
        tables.direction[k].cos_angle = RoundedCos(angle);
        tables.direction[k].sin_angle = RoundedSin(angle);
    }
}

bool PrepareParticleField(ParticleField& pf, const DrawTables& tables, const FieldShape& shape)
{
    const FieldShape s = shape;

    std::size_t bytes = 0;
    if (!FieldBytes(s, &bytes)) {
        FreeParticleField(pf);
        return false;
    }
    // A field of the very same size is rebuilt in place: releasing and allocating it again
    // would only hand back fresh pages to fault in, at a cost larger than the build itself.
    if (pf.cells == nullptr || pf.bytes != bytes) {
        FreeParticleField(pf);
        auto* block = static_cast<unsigned char*>(std::malloc(kSpeedTableBytes + bytes));
        if (block == nullptr) return false;
        pf.speed_for_draw = reinterpret_cast<double*>(block);
        pf.cells = reinterpret_cast<ParticleCell*>(block + kSpeedTableBytes);
        pf.bytes = bytes;
    }
    double* const speed_for_draw = pf.speed_for_draw;
    pf.min_release = std::numeric_limits<double>::infinity();
    pf.max_speed = std::numeric_limits<double>::infinity();
    pf.shape = ReleaseShape{s.width < 0 ? 0 : s.width, s.trigger_x, s.trigger_y, s.spread_speed};
    pf.height = s.height < 0 ? 0 : s.height;
    pf.stride = s.stride;

    if (s.width > 0 && s.height > 0) {
        const double half = s.speed_range / 2.0;
        const double upper = s.speed_mean + half;
        const double lower = s.speed_mean - half;
        const double span = upper - lower;
        double max_speed = 0.0;
        bool nan_speed = false;
        int k = 0;
#if QV_AVX2_ROWS
        if (x86::Avx2RowsFor(pf.kernels))
            k = x86::FillSpeedTableAvx2(tables, lower, span, speed_for_draw, &max_speed, &nan_speed);
#endif
#if defined(__SSE2__)
        if (k == 0 && pf.kernels != RowKernels::Plain)
            k = x86::FillSpeedTableSse2(tables, lower, span, speed_for_draw, &max_speed, &nan_speed);
#endif
        for (; k < kDrawValues; ++k) {
            const double speed = lower + tables.draw_fraction[k] * span;
            speed_for_draw[k] = speed;
            if (std::isnan(speed))
                nan_speed = true;
            else if (AbsoluteValue(speed) > max_speed)
                max_speed = AbsoluteValue(speed);
        }
        pf.max_speed = nan_speed ? std::numeric_limits<double>::infinity() : max_speed;
    }
    return true;
}

double FillParticleRows(const ParticleField& pf, const DrawTables& tables, std::int32_t y_begin,
                        std::int32_t y_end, std::uint32_t& random_state)
{
    const std::int32_t width = pf.shape.width;
    double least = std::numeric_limits<double>::infinity();
    if (width <= 0 || y_begin >= y_end) return least;
    // A field larger than the caches goes to memory anyway: written with streaming stores it
    // needs no reads of the lines it fills. A smaller one is written through the cache, where
    // the first frame finds it. The whole field decides, whichever rows are filled.
    const bool stream =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(pf.height) * sizeof(ParticleCell) >=
        kStreamingBuildBytes;
    const BuildKernels kernels = InitBuildKernels(pf.kernels);
    const FillRowKernel fill_row = stream ? kernels.streaming : kernels.cached;
    std::uint32_t state = random_state;
    for (std::int32_t y = y_begin; y < y_end; ++y) {
        ParticleCell* cells = pf.cells + static_cast<std::size_t>(y) * static_cast<std::size_t>(pf.stride);
        Release mode = Release::General;
        const Row row = MakeRow(pf.shape, tables, pf.speed_for_draw, cells, y, &mode);
        least = fill_row(mode, row, 0, width, &state, least);
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();
#endif
    random_state = state;
    return least;
}

void BuildParticleField(ParticleField& pf, const DrawTables& tables, const FieldShape& shape,
                        std::uint32_t& random_state)
{
    if (!PrepareParticleField(pf, tables, shape)) return;
    if (shape.width > 0 && shape.height > 0)
        pf.min_release = FillParticleRows(pf, tables, 0, shape.height, random_state);
}

void FreeParticleField(ParticleField& pf)
{
    std::free(pf.speed_for_draw); // the start of the block
    pf.speed_for_draw = nullptr;
    pf.cells = nullptr;
    pf.bytes = 0;
    pf.height = 0;
    pf.stride = 0;
    pf.min_release = std::numeric_limits<double>::infinity();
}

const ParticleCell* CurrentParticleField(const ParticleField& pf) { return pf.cells; }

double ParticleFieldMinReleaseTime(const ParticleField& pf) { return pf.min_release; }

double ParticleFieldMaxSpeed(const ParticleField& pf) { return pf.max_speed; }

double CellReleaseTime(const ParticleField& pf, std::int32_t x, std::int32_t y)
{
    const ReleaseShape& f = pf.shape;
    if (f.spread_speed == 0.0) return 0.0;
    return std::sqrt(SquaredDistance(x - f.trigger_x, y - f.trigger_y)) / f.spread_speed;
}

ReleasedSpan ReleasedColumns(const ParticleField& pf, std::int32_t y, double t0)
{
    const ReleaseShape& f = pf.shape;
    const std::int64_t dy = static_cast<std::int64_t>(y) - f.trigger_y;
    // The cell's own release time for a column |dx| away from the trigger, the same
    // operations as the build (the squared distance is exact either way).
    auto released = [&](std::int64_t a) {
        const double release_time =
            f.spread_speed == 0.0 ? 0.0 : std::sqrt(SquaredDistance(a, dy)) / f.spread_speed;
        return t0 - release_time > 0.0;
    };
    const std::int64_t w = f.width;
    const std::int64_t tx = f.trigger_x;
    if (w <= 0) return ReleasedSpan{0, 0, false};
    const std::int64_t nearest = tx < 0 ? -tx : (tx > w - 1 ? tx - (w - 1) : 0);
    const std::int64_t farthest = std::max(tx < 0 ? -tx : tx, (w - 1 - tx) < 0 ? tx - (w - 1) : w - 1 - tx);
    const bool near_released = released(nearest);
    const bool far_released = released(farthest);
    const auto clamp = [&](std::int64_t x) {
        return static_cast<std::int32_t>(std::min(std::max(x, std::int64_t{0}), w));
    };
    if (near_released == far_released) {
        return near_released ? ReleasedSpan{0, static_cast<std::int32_t>(w), false}
                             : ReleasedSpan{0, 0, false};
    }
    // release_time is monotonic in the distance (sqrt and a division by one value are), and so
    // is t0 − release_time: one boundary distance splits the row.
    std::int64_t lo = nearest;  // released(lo) == near_released
    std::int64_t hi = farthest; // released(hi) == far_released
    // The boundary lies near the distance at which sqrt(a² + dy²) = t0 × spread_speed: tried
    // first, and taken when the two distances around it hold the two states (then it is the
    // boundary the search below would find, there being only one); else the search.
    // (Conversions of 32-bit ints only, and RoundedDouble: the 32-bit target would give 64-bit
    // ones to the x87 unit.)
    const double reach = t0 * f.spread_speed;
    const double across = RoundedDouble(dy);
    const double squared = reach * reach - across * across;
    if (squared >= 0.0 && squared < 1e30) {
        const double guess = std::sqrt(squared);
        if (guess >= RoundedDouble(lo) && guess < RoundedDouble(hi) && guess < 2147483647.0) {
            const std::int64_t g = static_cast<std::int32_t>(guess);
            if (g >= lo && g < hi && released(g) == near_released && released(g + 1) != near_released) {
                lo = g;
                hi = g + 1;
            }
        }
    }
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (released(mid) == near_released)
            lo = mid;
        else
            hi = mid;
    }
    if (near_released) {
        // Released up to distance lo from the trigger column.
        return ReleasedSpan{clamp(tx - lo), clamp(tx + lo + 1), false};
    }
    // Released from distance hi on: the columns closer than hi stay.
    return ReleasedSpan{clamp(tx - hi + 1), clamp(tx + hi), true};
}

double FillParticleColumns(const ParticleField& pf, const DrawTables& tables, ParticleCell* row_cells,
                           std::int32_t y, std::int32_t begin, std::int32_t end, bool stream,
                           std::uint32_t& random_state, double least)
{
    const BuildKernels kernels = InitBuildKernels(pf.kernels);
    Release mode = Release::General;
    const Row row = MakeRow(pf.shape, tables, pf.speed_for_draw, row_cells, y, &mode);
    std::uint32_t state = random_state;
    least = (stream ? kernels.streaming : kernels.cached)(mode, row, begin, end, &state, least);
#if defined(__SSE2__)
    if (stream) _mm_sfence();
#endif
    random_state = state;
    return least;
}
