// The SSE2 row kernels: two cells of a build and two pixels of a frame per step, each lane's
// arithmetic exactly that of the plain rows beside them (effect/particle_field.cpp,
// effect/composition.cpp, effect/build_rows.h, effect/compose_rows.h), so that every result is
// the same bits. Chosen when a field object is set up, where the compiler targets SSE2 (every
// x86 build of the plug-in: SSE2 is the 32-bit target's baseline) and the field asks for the
// fastest rows.
#include "effect/x86/rows_sse2.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace x86 {

using namespace build_rows;
using namespace compose_rows;

namespace {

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
    // Streaming stores need 16-byte alignment. A cell is 24 bytes and a row starts on an 8-byte
    // boundary, so a row that starts 8 bytes past a 16-byte one begins with a cell of its own,
    // however few cells it has: the pairs after it are aligned.
    if (kStream && kRelease != Release::General && i < end &&
        (reinterpret_cast<std::uintptr_t>(row.cells + i) & 15u) != 0) {
        FillCell<kRelease>(row, i, state, &least);
        ++i;
    }
    std::uint32_t s = *state;
    const Direction* const direction = row.direction;
    const double* const speed_for_draw = row.speed_for_draw;
    if (kRelease != Release::General && end - i >= 2) {
        // Two pixels per step. One direction entry is the pair (cos, sin), so one multiply by
        // the broadcast speed gives (vel_x, vel_y); sqrt and division are the IEEE operations.
        const double dy = RoundedDouble(row.dy);
        const __m128d dy_squared = _mm_set1_pd(dy * dy);
        const __m128d spread_speed = _mm_set1_pd(row.spread_speed);
        const __m128d two = _mm_set1_pd(2.0);
        const double dx0 = RoundedDouble(row.dx0 + i);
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

} // namespace

BuildKernels Sse2BuildKernels() { return BuildKernels{FillRow<false>, FillRow<true>}; }

int FillSpeedTableSse2(const DrawTables& tables, double lower, double span, double* speed_for_draw,
                       double* max_speed_out, bool* nan_speed_out)
{
    int k = 0;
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
    const double max_speed = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
    const bool nan_speed = _mm_movemask_pd(nan2) != 0;
    *max_speed_out = max_speed;
    *nan_speed_out = nan_speed;
    return k;
}

// How far ahead the decide kernel fetches cells: 2 KiB, about 85 cells.
constexpr std::uintptr_t kCellPrefetchBytes = 2048;

int DecideSse2(const Flight& f, int y, int x_begin, int x_end, Landing* out)
{
    int x = x_begin;
    const double* cells = &f.field[static_cast<std::ptrdiff_t>(y) * f.field_stride].release_time;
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
    // Landing positions of the pairs, masked to 0.0 where a pixel does not land.
    __m128d landing_x[kDecideChunk / 2];
    __m128d landing_y[kDecideChunk / 2];
    int land_bits[kDecideChunk / 2];
    int landing_pairs[kDecideChunk / 2]; // pairs with at least one landing pixel
    int pairs = 0;
    const int pair_count = (x_end - x_begin) / 2;
    // Two pixels per step, the arithmetic of both lanes exactly that of the plain pass.
    for (int j = 0; j < pair_count; ++j) {
        const double* c = cells + 3 * static_cast<std::ptrdiff_t>(x + 2 * j);
        // The cells are read well ahead: the hardware's own fetching falls behind here.
        // (An address, not a pointer: near the end of the field it lies past the block, which
        // a fetch hint may name but pointer arithmetic may not.)
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(c) + kCellPrefetchBytes),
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
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(accel_y, t), t), _mm_mul_pd(t, vel_y)), row), half);
        column = _mm_add_pd(column, two);
        const __m128d lands = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(px, zero), _mm_cmplt_pd(px, width)),
                                         _mm_and_pd(_mm_cmpge_pd(py, zero), _mm_cmplt_pd(py, height)));
        landing_x[j] = _mm_and_pd(px, lands);
        landing_y[j] = _mm_and_pd(py, lands);
        land_bits[j] = _mm_movemask_pd(lands);
        landing_pairs[pairs] = j; // listed without a branch
        pairs += land_bits[j] != 0 ? 1 : 0;
    }
    // Only the pairs with a landing pixel are converted; each entry is written without a branch
    // and counts only if its pixel lands.
    int landed = 0;
    for (int p = 0; p < pairs; ++p) {
        const int j = landing_pairs[p];
        const __m128i tx = _mm_cvttpd_epi32(landing_x[j]);
        const __m128i ty = _mm_cvttpd_epi32(landing_y[j]);
        const int bits = land_bits[j];
        out[landed] = Landing{x + 2 * j, _mm_cvtsi128_si32(tx), _mm_cvtsi128_si32(ty)};
        landed += bits & 1;
        out[landed] = Landing{x + 2 * j + 1, _mm_cvtsi128_si32(_mm_shuffle_epi32(tx, 1)),
                              _mm_cvtsi128_si32(_mm_shuffle_epi32(ty, 1))};
        landed += bits >> 1;
    }
    // An odd last column, as the plain pass reads.
    return landed + DecidePlain(f, y, x + 2 * pair_count, x_end, out + landed);
}

} // namespace x86

#endif
