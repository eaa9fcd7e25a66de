#include "effect/particle_field.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "effect/random.h"
#include "effect/rounded_trig.h"

// The plain formulas, per pixel (x, y), with r1 and r2 the pixel's two draws:
//   speed        = lower + (r1 / 32767.0) × span
//   angle        = (atan(1.0) × 4.0 × 2.0) × (r2 / 32767.0)
//   release_time = spread_speed == 0.0 ? 0.0 : sqrt(dx × dx + dy × dy) / spread_speed
//   vel_x        = cos(angle) × speed,  vel_y = sin(angle) × speed
// The fast build below evaluates exactly these operations in the same order; what depends
// only on a 15-bit draw comes from tables filled once with the very same expressions.

namespace {

// Bytes for the geometry, or false when it cannot be held: a negative stride, a width wider
// than the stride, or a byte size beyond what the address space can express. A negative height
// is a frame without rows. At least one cell is allocated so that an empty frame still has a
// field.
bool FieldBytes(const SettingsRecord& s, std::size_t* bytes)
{
    if (s.frame_stride < 0 || s.frame_width > s.frame_stride) return false;
    const std::uint64_t rows = s.frame_height < 0 ? 0u : static_cast<std::uint64_t>(s.frame_height);
    const std::uint64_t count = static_cast<std::uint64_t>(s.frame_stride) * rows;
    if (count > SIZE_MAX / sizeof(ParticleCell)) return false;
    *bytes = (count == 0 ? 1 : static_cast<std::size_t>(count)) * sizeof(ParticleCell);
    return true;
}

// dx × dx + dy × dy as a double, exact for any trigger point a project restores: each square
// of a difference of two 32-bit values is below 2^64, and a sum that carries past 2^64 is
// rounded once, as the 65-bit integer it is.
double SquaredDistance(std::int64_t dx, std::int64_t dy)
{
    const std::uint64_t ax = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
    const std::uint64_t ay = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
    const std::uint64_t sx = ax * ax;
    const std::uint64_t sum = sx + ay * ay;
    if (sum >= sx) return static_cast<double>(sum);
    const std::uint64_t half = (sum >> 1) | (sum & 1u) | (std::uint64_t{1} << 63);
    return static_cast<double>(half) * 2.0;
}

std::uint64_t Magnitude(std::int64_t v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); }

// Advancing the generator by 1 to 4 steps at once: state × A + C, composed. A pair of pixels
// takes four draws, each from the pair's starting state, so the only chain from pair to pair
// is one multiply-add.
constexpr std::uint32_t kA1 = 214013u;
constexpr std::uint32_t kC1 = 2531011u;
constexpr std::uint32_t kA2 = kA1 * kA1;
constexpr std::uint32_t kC2 = kC1 * kA1 + kC1;
constexpr std::uint32_t kA3 = kA2 * kA1;
constexpr std::uint32_t kC3 = kC2 * kA1 + kC1;
constexpr std::uint32_t kA4 = kA3 * kA1;
constexpr std::uint32_t kC4 = kC3 * kA1 + kC1;
static_assert(AdvanceRandomState(AdvanceRandomState(AdvanceRandomState(AdvanceRandomState(12345u)))) ==
              12345u * kA4 + kC4);
static_assert(AdvanceRandomState(AdvanceRandomState(AdvanceRandomState(777u))) == 777u * kA3 + kC3);

// How release_time is formed for a row.
enum class Release {
    Zero,    // spread_speed == 0.0
    Exact,   // every dx × dx + dy × dy of the row is an integer of at most 2^53: exact in double
    General, // anything else: the squared distance in 64-bit integers
};

struct Row {
    ParticleCell* cells;          // column 0 of the row
    const Direction* direction;   // by draw value
    const double* speed_for_draw; // by draw value
    std::int64_t dx0;             // 0 − trigger_x
    std::int64_t dy;              // y − trigger_y
    double spread_speed;
};

inline void StoreCell(ParticleCell* cell, double release_time, double speed, const Direction& d)
{
    cell->release_time = release_time;
    cell->vel_x = d.cos_angle * speed;
    cell->vel_y = d.sin_angle * speed;
}

template <Release kRelease>
double ReleaseTime(const Row& row, int i)
{
    if (kRelease == Release::Zero) return 0.0;
    if (kRelease == Release::Exact) {
        const double dx = static_cast<double>(row.dx0 + i);
        const double dy = static_cast<double>(row.dy);
        return std::sqrt(dx * dx + dy * dy) / row.spread_speed;
    }
    return std::sqrt(SquaredDistance(row.dx0 + i, row.dy)) / row.spread_speed;
}

// One cell, the plain way: the cells of a row around its pairs.
template <Release kRelease>
inline void FillCell(const Row& row, int i, std::uint32_t* state, double* least)
{
    const double release_time = ReleaseTime<kRelease>(row, i);
    if (release_time < *least) *least = release_time;
    const std::uint32_t s = *state;
    const int speed_draw = RandomFromState(s * kA1 + kC1);
    const int angle_draw = RandomFromState(s * kA2 + kC2);
    *state = s * kA2 + kC2;
    StoreCell(row.cells + i, release_time, row.speed_for_draw[speed_draw], row.direction[angle_draw]);
}

// Writes the cells of columns begin .. end − 1 of one row (0 ≤ begin ≤ end), drawing two
// values per pixel from *state, and returns the least release time written (NaN left out), or
// `least` if smaller. With kStream the pairs go to memory through streaming stores, which
// neither read the lines first nor push other data out of the cache; the caller fences them.
// Every bound is tested as a difference (end − i ≥ 2, never i + 2 ≤ end), which cannot overflow
// for any int columns.
template <Release kRelease, bool kStream>
double FillCells(const Row& row, int begin, int end, std::uint32_t* state, double least)
{
    int i = begin;
#if defined(__SSE2__)
    // Streaming stores need 16-byte alignment. A cell is 24 bytes and a row starts on an 8-byte
    // boundary, so a row that starts 8 bytes past a 16-byte one begins with a cell of its own,
    // however few cells it has: the pairs after it are aligned.
    if (kStream && kRelease != Release::General && i < end &&
        (reinterpret_cast<std::uintptr_t>(row.cells + i) & 15u) != 0) {
        FillCell<kRelease>(row, i, state, &least);
        ++i;
    }
#endif
    std::uint32_t s = *state;
    const Direction* const direction = row.direction;
    const double* const speed_for_draw = row.speed_for_draw;
#if defined(__SSE2__)
    if (kRelease != Release::General && end - i >= 2) {
        // Two pixels per step. One direction entry is the pair (cos, sin), so one multiply by
        // the broadcast speed gives (vel_x, vel_y); sqrt and division are the IEEE operations.
        const double dy = static_cast<double>(row.dy);
        const __m128d dy_squared = _mm_set1_pd(dy * dy);
        const __m128d spread_speed = _mm_set1_pd(row.spread_speed);
        const __m128d two = _mm_set1_pd(2.0);
        const double dx0 = static_cast<double>(row.dx0 + i);
        __m128d dx = _mm_set_pd(dx0 + 1.0, dx0);
        __m128d least2 = _mm_set1_pd(least);
        for (; end - i >= 2; i += 2) {
            __m128d release_time = _mm_setzero_pd();
            if (kRelease == Release::Exact) {
                const __m128d squared = _mm_add_pd(_mm_mul_pd(dx, dx), dy_squared);
                release_time = _mm_div_pd(_mm_sqrt_pd(squared), spread_speed);
                dx = _mm_add_pd(dx, two);
            }
            least2 = _mm_min_pd(release_time, least2); // a NaN release time keeps the minimum
            const int speed0 = RandomFromState(s * kA1 + kC1);
            const int angle0 = RandomFromState(s * kA2 + kC2);
            const int speed1 = RandomFromState(s * kA3 + kC3);
            const int angle1 = RandomFromState(s * kA4 + kC4);
            s = s * kA4 + kC4;
            const __m128d v0 =
                _mm_mul_pd(_mm_load_pd(&direction[angle0].cos_angle), _mm_set1_pd(speed_for_draw[speed0]));
            const __m128d v1 =
                _mm_mul_pd(_mm_load_pd(&direction[angle1].cos_angle), _mm_set1_pd(speed_for_draw[speed1]));
            double* c = &row.cells[i].release_time;
            const __m128d first = _mm_unpacklo_pd(release_time, v0);    // release 0, vel_x 0
            const __m128d second = _mm_shuffle_pd(v0, release_time, 3); // vel_y 0, release 1
            if (kStream) {
                _mm_stream_pd(c, first);
                _mm_stream_pd(c + 2, second);
                _mm_stream_pd(c + 4, v1); // vel_x 1, vel_y 1
            } else {
                _mm_storeu_pd(c, first);
                _mm_storeu_pd(c + 2, second);
                _mm_storeu_pd(c + 4, v1);
            }
        }
        double lanes[2];
        _mm_storeu_pd(lanes, least2);
        if (lanes[0] < least) least = lanes[0];
        if (lanes[1] < least) least = lanes[1];
    }
#endif
    *state = s;
    for (; i < end; ++i) FillCell<kRelease>(row, i, state, &least);
    return least;
}

template <bool kStream>
double FillRow(Release mode, const Row& row, int begin, int end, std::uint32_t* state, double least)
{
    switch (mode) {
    case Release::Zero: return FillCells<Release::Zero, kStream>(row, begin, end, state, least);
    case Release::Exact: return FillCells<Release::Exact, kStream>(row, begin, end, state, least);
    case Release::General: break;
    }
    return FillCells<Release::General, kStream>(row, begin, end, state, least);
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
// targets SSE2 and the field asks for the fastest (FFmpeg's ff_*_init, then ff_*_init_x86).
using FillRowKernel = double (*)(Release mode, const Row& row, int begin, int end, std::uint32_t* state,
                                 double least);
struct BuildKernels {
    FillRowKernel cached;    // writes through the cache
    FillRowKernel streaming; // for fields of at least kStreamingBuildBytes; the caller fences
};

BuildKernels InitBuildKernels(RowKernels choice)
{
    BuildKernels kernels{FillRowPlain, FillRowPlain};
#if defined(__SSE2__)
    if (choice == RowKernels::Fastest) kernels = BuildKernels{FillRow<false>, FillRow<true>};
#else
    (void)choice;
#endif
    return kernels;
}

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

void BuildParticleField(ParticleField& pf, const DrawTables& tables, const SettingsRecord& settings,
                        std::uint32_t& random_state)
{
    const SettingsRecord s = settings;

    std::size_t bytes = 0;
    if (!FieldBytes(s, &bytes)) {
        FreeParticleField(pf);
        return;
    }
    // A field of the very same size is rebuilt in place: releasing and allocating it again
    // would only hand back fresh pages to fault in, at a cost larger than the build itself.
    if (pf.cells == nullptr || pf.bytes != bytes) {
        FreeParticleField(pf);
        auto* field = static_cast<ParticleCell*>(std::malloc(bytes));
        if (field == nullptr) return;
        pf.cells = field;
        pf.bytes = bytes;
    }
    ParticleCell* const field = pf.cells;
    double* const speed_for_draw = pf.speed_for_draw;
    pf.min_release = std::numeric_limits<double>::infinity();
    pf.max_speed = std::numeric_limits<double>::infinity();
    pf.shape = ReleaseShape{s.frame_width < 0 ? 0 : s.frame_width, s.trigger_x, s.trigger_y, s.spread_speed};
    pf.height = s.frame_height < 0 ? 0 : s.frame_height;
    pf.stride = s.frame_stride;

    const std::int32_t width = s.frame_width;
    const std::int32_t height = s.frame_height;
    if (width > 0 && height > 0) {
        const double half = s.speed_range / 2.0;
        const double upper = s.speed_mean + half;
        const double lower = s.speed_mean - half;
        const double span = upper - lower;
        double max_speed = 0.0;
        bool nan_speed = false;
        int k = 0;
#if defined(__SSE2__)
        if (pf.kernels == RowKernels::Fastest) {
            // Eight entries per step, without branches: the same multiply and add per entry; the
            // largest |speed| of the entries that are not NaN (_mm_max_pd keeps its second
            // operand when the first is NaN), and whether any is NaN. Four running maxima, so
            // that each step does not wait for the previous one's.
            const __m128d lower2 = _mm_set1_pd(lower);
            const __m128d span2 = _mm_set1_pd(span);
            const __m128d sign = _mm_set1_pd(-0.0);
            __m128d max2[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
            __m128d nan2 = _mm_setzero_pd();
            for (; kDrawValues - k >= 8; k += 8) {
                for (int j = 0; j < 4; ++j) {
                    const __m128d fraction = _mm_loadu_pd(&tables.draw_fraction[k + 2 * j]);
                    const __m128d speed = _mm_add_pd(lower2, _mm_mul_pd(fraction, span2));
                    _mm_storeu_pd(&speed_for_draw[k + 2 * j], speed);
                    nan2 = _mm_or_pd(nan2, _mm_cmpunord_pd(speed, speed));
                    max2[j] = _mm_max_pd(_mm_andnot_pd(sign, speed), max2[j]);
                }
            }
            // Every lane is a |speed| that is not NaN, or 0: the order of these maxima is free.
            const __m128d max_all = _mm_max_pd(_mm_max_pd(max2[0], max2[1]), _mm_max_pd(max2[2], max2[3]));
            double lanes[2];
            _mm_storeu_pd(lanes, max_all);
            max_speed = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
            nan_speed = _mm_movemask_pd(nan2) != 0;
        }
#endif
        for (; k < kDrawValues; ++k) {
            const double speed = lower + tables.draw_fraction[k] * span;
            speed_for_draw[k] = speed;
            if (std::isnan(speed))
                nan_speed = true;
            else if (std::fabs(speed) > max_speed)
                max_speed = std::fabs(speed);
        }
        pf.max_speed = nan_speed ? std::numeric_limits<double>::infinity() : max_speed;

        // A field larger than the caches goes to memory anyway: written with streaming stores
        // it needs no reads of the lines it fills. A smaller one is written through the cache,
        // where the first frame finds it.
        const bool stream =
            static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * sizeof(ParticleCell) >=
            kStreamingBuildBytes;
        const BuildKernels kernels = InitBuildKernels(pf.kernels);
        const FillRowKernel fill_row = stream ? kernels.streaming : kernels.cached;
        std::uint32_t state = random_state;
        double least = std::numeric_limits<double>::infinity();
        for (std::int32_t y = 0; y < height; ++y) {
            ParticleCell* cells =
                field + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.frame_stride);
            Release mode = Release::General;
            const Row row = MakeRow(pf.shape, tables, speed_for_draw, cells, y, &mode);
            least = fill_row(mode, row, 0, width, &state, least);
        }
#if defined(__SSE2__)
        if (stream) _mm_sfence();
#endif
        random_state = state;
        pf.min_release = least;
    }
}

void FreeParticleField(ParticleField& pf)
{
    std::free(pf.cells);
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
