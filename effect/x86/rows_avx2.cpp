// The AVX2 row kernels: four cells of a build and four pixels of a frame per step, each lane's
// arithmetic exactly that of the plain rows (effect/build_rows.h, effect/compose_rows.h) and of
// the SSE2 rows beside them (effect/x86/rows_sse2.cpp): the same IEEE double operations in the
// same order per pixel, sqrt and division correctly rounded in either width, and no multiply
// and add fused into one rounding (the target names avx2 alone, not fma, and the engine is
// built with -ffp-contract=off). Only the functions marked QV_AVX2_TARGET use AVX2; the rest of
// this file, the processor test included, is baseline code.
#include "effect/x86/rows_avx2.h"

#if QV_AVX2_ROWS

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>

#include "effect/x86/cpu_features.h"
#include "effect/x86/rows_sse2.h"

#define QV_AVX2_TARGET __attribute__((target("avx2")))

namespace x86 {

using namespace build_rows;
using compose_rows::DecidePlain;
using compose_rows::Flight;
using compose_rows::kDecideChunk;
using compose_rows::Landing;

namespace {

bool DetectAvx2()
{
    // XCR0: the XMM (bit 1) and YMM (bit 2) registers.
    constexpr unsigned int kAvx = 1u << 28;
    constexpr unsigned int kAvx2 = 1u << 5;
    return ProcessorOffers(kAvx, 6u, kAvx2);
}

bool Avx2Wanted()
{
    const char* const no_avx2 = std::getenv("QUORVEL_NO_AVX2");
    return no_avx2 == nullptr || no_avx2[0] == '\0';
}

// The generator advanced by 5 to 8 steps: a quad of pixels takes eight draws, each from the
// quad's starting state.
constexpr std::uint32_t kA5 = kA4 * kA1;
constexpr std::uint32_t kC5 = kC4 * kA1 + kC1;
constexpr std::uint32_t kA6 = kA5 * kA1;
constexpr std::uint32_t kC6 = kC5 * kA1 + kC1;
constexpr std::uint32_t kA7 = kA6 * kA1;
constexpr std::uint32_t kC7 = kC6 * kA1 + kC1;
constexpr std::uint32_t kA8 = kA7 * kA1;
constexpr std::uint32_t kC8 = kC7 * kA1 + kC1;
static_assert(AdvanceRandomState(AdvanceRandomState(
                  AdvanceRandomState(AdvanceRandomState(12345u * kA4 + kC4)))) == 12345u * kA8 + kC8);

// One cell's velocity, (cos × speed, sin × speed): one direction entry is the pair, found by
// its byte offset into the table, as the speed is.
QV_AVX2_TARGET inline __m128d VelocityAt(const unsigned char* direction, const unsigned char* speed_for_draw,
                                         std::uint32_t angle_offset, std::uint32_t speed_offset)
{
    return _mm_mul_pd(_mm_load_pd(reinterpret_cast<const double*>(direction + angle_offset)),
                      _mm_set1_pd(*reinterpret_cast<const double*>(speed_for_draw + speed_offset)));
}

// Two cells from their release times (r0, r1) and velocities: 48 bytes at c.
template <bool kStream>
QV_AVX2_TARGET inline void StorePair(double* c, __m128d release_time, __m128d v0, __m128d v1)
{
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

// FillCells of the SSE2 rows, four pixels per step: the four release times in one register
// (the squares, their sum, sqrt and the division, each a single IEEE operation per lane), the
// eight draws from the quad's starting state in another (eight 32-bit lanes), and the cells
// stored in pairs, so that streaming stores need only the 16-byte alignment of the SSE2 rows.
// Release::General rows are the SSE2 rows' own.
template <Release kRelease, bool kStream>
QV_AVX2_TARGET double FillCells(const Row& row, int begin, int end, std::uint32_t* state, double least)
{
    int i = begin;
    // A cell is 24 bytes and a row starts on an 8-byte boundary: a row that starts 8 bytes past
    // a 16-byte one begins with a cell of its own, and the pairs after it are aligned.
    if (kStream && i < end && (reinterpret_cast<std::uintptr_t>(row.cells + i) & 15u) != 0) {
        FillCell<kRelease>(row, i, state, &least);
        ++i;
    }
    std::uint32_t s = *state;
    const Direction* const direction = row.direction;
    const double* const speed_for_draw = row.speed_for_draw;
    // Every bound is a difference (end − i ≥ 4, never i + 4 ≤ end), which cannot overflow.
    if (end - i >= 4) {
        const double dy = RoundedDouble(row.dy);
        const __m256d dy_squared = _mm256_set1_pd(dy * dy);
        const __m256d spread_speed = _mm256_set1_pd(row.spread_speed);
        const __m256d four = _mm256_set1_pd(4.0);
        // Integers of at most 2^26 in magnitude for Release::Exact: every sum below is exact.
        const double dx0 = RoundedDouble(row.dx0 + i);
        __m256d dx = _mm256_set_pd(dx0 + 3.0, dx0 + 2.0, dx0 + 1.0, dx0);
        __m256d least4 = _mm256_set1_pd(least);
        const __m256i steps_a = _mm256_setr_epi32(
            static_cast<int>(kA1), static_cast<int>(kA2), static_cast<int>(kA3), static_cast<int>(kA4),
            static_cast<int>(kA5), static_cast<int>(kA6), static_cast<int>(kA7), static_cast<int>(kA8));
        const __m256i steps_c = _mm256_setr_epi32(
            static_cast<int>(kC1), static_cast<int>(kC2), static_cast<int>(kC3), static_cast<int>(kC4),
            static_cast<int>(kC5), static_cast<int>(kC6), static_cast<int>(kC7), static_cast<int>(kC8));
        const __m256i draw_mask = _mm256_set1_epi32(0x7fff);
        const __m256i table_shift = _mm256_setr_epi32(3, 4, 3, 4, 3, 4, 3, 4);
        const unsigned char* const direction_bytes = reinterpret_cast<const unsigned char*>(direction);
        const unsigned char* const speed_bytes = reinterpret_cast<const unsigned char*>(speed_for_draw);
        for (; end - i >= 4; i += 4) {
            __m256d release_time = _mm256_setzero_pd();
            if (kRelease == Release::Exact) {
                const __m256d squared = _mm256_add_pd(_mm256_mul_pd(dx, dx), dy_squared);
                release_time = _mm256_div_pd(_mm256_sqrt_pd(squared), spread_speed);
                dx = _mm256_add_pd(dx, four);
            }
            least4 = _mm256_min_pd(release_time, least4); // a NaN release time keeps the minimum
            // The eight draws in one register: lane k − 1 is the state after k steps, its bits
            // 16 to 30 the draw, shifted to a byte offset into its table (8 bytes a speed, 16 a
            // direction); read back through the first cache.
            const __m256i states = _mm256_add_epi32(
                _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(s)), steps_a), steps_c);
            const __m256i offsets =
                _mm256_sllv_epi32(_mm256_and_si256(_mm256_srli_epi32(states, 16), draw_mask), table_shift);
            alignas(32) std::uint32_t offset[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(offset), offsets);
            const __m128d v0 = VelocityAt(direction_bytes, speed_bytes, offset[1], offset[0]);
            const __m128d v1 = VelocityAt(direction_bytes, speed_bytes, offset[3], offset[2]);
            const __m128d v2 = VelocityAt(direction_bytes, speed_bytes, offset[5], offset[4]);
            const __m128d v3 = VelocityAt(direction_bytes, speed_bytes, offset[7], offset[6]);
            s = s * kA8 + kC8;
            double* const c = &row.cells[i].release_time;
            StorePair<kStream>(c, _mm256_castpd256_pd128(release_time), v0, v1);
            StorePair<kStream>(c + 6, _mm256_extractf128_pd(release_time, 1), v2, v3);
        }
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, least4);
        for (const double lane : lanes)
            if (lane < least) least = lane;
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
    // The squared distance in 64-bit integers, a cell at a time: nothing for wider registers.
    const BuildKernels sse2 = Sse2BuildKernels();
    return (kStream ? sse2.streaming : sse2.cached)(mode, row, begin, end, state, least);
}

QV_AVX2_TARGET int FillSpeedTable(const DrawTables& tables, double lower, double span, double* speed_for_draw,
                                  double* max_speed_out, bool* nan_speed_out)
{
    int k = 0;
    // As the SSE2 table: the same multiply and add per entry, four running maxima of |speed|
    // over the entries that are not NaN (_mm256_max_pd keeps its second operand when the first
    // is NaN), and whether any is NaN.
    const __m256d lower4 = _mm256_set1_pd(lower);
    const __m256d span4 = _mm256_set1_pd(span);
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d max4[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    __m256d nan4 = _mm256_setzero_pd();
    for (; kDrawValues - k >= 16; k += 16) {
        for (int j = 0; j < 4; ++j) {
            const __m256d fraction = _mm256_loadu_pd(&tables.draw_fraction[k + 4 * j]);
            const __m256d speed = _mm256_add_pd(lower4, _mm256_mul_pd(fraction, span4));
            _mm256_storeu_pd(&speed_for_draw[k + 4 * j], speed);
            nan4 = _mm256_or_pd(nan4, _mm256_cmp_pd(speed, speed, _CMP_UNORD_Q));
            max4[j] = _mm256_max_pd(_mm256_andnot_pd(sign, speed), max4[j]);
        }
    }
    // Every lane is a |speed| that is not NaN, or 0: the order of these maxima is free.
    const __m256d max_all = _mm256_max_pd(_mm256_max_pd(max4[0], max4[1]), _mm256_max_pd(max4[2], max4[3]));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, max_all);
    double max_speed = 0.0;
    for (const double lane : lanes)
        if (lane > max_speed) max_speed = lane;
    *max_speed_out = max_speed;
    *nan_speed_out = _mm256_movemask_pd(nan4) != 0;
    return k;
}

// How far ahead the decide kernel fetches cells: 2 KiB, about 85 cells, as the SSE2 kernel.
constexpr std::uintptr_t kCellPrefetchBytes = 2048;

// Two cells' 48 bytes as the SSE2 kernel loads them, cells 0 and 1 of a quad in the low half of
// each register and cells 2 and 3 in the high half.
QV_AVX2_TARGET inline __m256d LoadHalves(const double* low, const double* high)
{
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high), 1);
}

QV_AVX2_TARGET int Decide(const Flight& f, int y, int x_begin, int x_end, Landing* out)
{
    const int x = x_begin;
    const double* const cells = &f.field[static_cast<std::ptrdiff_t>(y) * f.field_stride].release_time;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d four = _mm256_set1_pd(4.0);
    const __m256d t0 = _mm256_set1_pd(f.t0);
    const __m256d accel_x = _mm256_set1_pd(f.accel_x);
    const __m256d accel_y = _mm256_set1_pd(f.accel_y);
    const __m256d width = _mm256_set1_pd(static_cast<double>(f.width));
    const __m256d height = _mm256_set1_pd(static_cast<double>(f.height));
    const __m256d row = _mm256_set1_pd(static_cast<double>(y));
    // Columns x .. x + 3: exact, since every column is an int.
    const double first = static_cast<double>(x);
    __m256d column = _mm256_set_pd(first + 3.0, first + 2.0, first + 1.0, first);
    // Landing positions of the quads, masked to 0.0 where a pixel does not land.
    __m256d landing_x[kDecideChunk / 4];
    __m256d landing_y[kDecideChunk / 4];
    int land_bits[kDecideChunk / 4];
    int landing_quads[kDecideChunk / 4]; // quads with at least one landing pixel
    int quads = 0;
    const int quad_count = (x_end - x_begin) / 4;
    // Four pixels per step, the arithmetic of every lane exactly that of the plain pass; the
    // comparisons are those of the SSE2 kernel (ordered: a NaN fails each).
    for (int j = 0; j < quad_count; ++j) {
        const double* const c = cells + 3 * static_cast<std::ptrdiff_t>(x + 4 * j);
        // A quad's cells span 96 bytes: two fetches, well ahead (addresses, not pointers: near
        // the end of the field they lie past the block).
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(c) + kCellPrefetchBytes;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
        const __m256d a = LoadHalves(c, c + 6);      // release_time 0, vel_x 0 | release_time 2, vel_x 2
        const __m256d b = LoadHalves(c + 2, c + 8);  // vel_y 0, release_time 1 | vel_y 2, release_time 3
        const __m256d d = LoadHalves(c + 4, c + 10); // vel_x 1, vel_y 1 | vel_x 3, vel_y 3
        const __m256d release_time = _mm256_shuffle_pd(a, b, 10);
        const __m256d vel_x = _mm256_shuffle_pd(a, d, 5);
        const __m256d vel_y = _mm256_shuffle_pd(b, d, 10);
        const __m256d t = _mm256_sub_pd(t0, release_time);
        const __m256d px = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(accel_x, t), t), _mm256_mul_pd(t, vel_x)),
                          column),
            half);
        const __m256d py = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(accel_y, t), t), _mm256_mul_pd(t, vel_y)),
                          row),
            half);
        column = _mm256_add_pd(column, four);
        const __m256d lands = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(px, zero, _CMP_GE_OS), _mm256_cmp_pd(px, width, _CMP_LT_OS)),
            _mm256_and_pd(_mm256_cmp_pd(py, zero, _CMP_GE_OS), _mm256_cmp_pd(py, height, _CMP_LT_OS)));
        landing_x[j] = _mm256_and_pd(px, lands);
        landing_y[j] = _mm256_and_pd(py, lands);
        land_bits[j] = _mm256_movemask_pd(lands);
        landing_quads[quads] = j; // listed without a branch
        quads += land_bits[j] != 0 ? 1 : 0;
    }
    // Only the quads with a landing pixel are converted; each entry is written without a branch
    // and counts only if its pixel lands (an entry never lies past the quad's own columns).
    int landed = 0;
    for (int q = 0; q < quads; ++q) {
        const int j = landing_quads[q];
        alignas(16) std::int32_t tx[4];
        alignas(16) std::int32_t ty[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(tx), _mm256_cvttpd_epi32(landing_x[j]));
        _mm_store_si128(reinterpret_cast<__m128i*>(ty), _mm256_cvttpd_epi32(landing_y[j]));
        const int bits = land_bits[j];
        const std::int32_t sx = x + 4 * j;
        for (int k = 0; k < 4; ++k) {
            out[landed] = Landing{sx + k, tx[k], ty[k]};
            landed += (bits >> k) & 1;
        }
    }
    // The last columns of a chunk that is not a whole number of quads, as the plain pass reads.
    return landed + DecidePlain(f, y, x + 4 * quad_count, x_end, out + landed);
}

} // namespace

bool Avx2Usable()
{
    static const bool usable = DetectAvx2() && Avx2Wanted();
    return usable;
}

BuildKernels Avx2BuildKernels() { return BuildKernels{FillRow<false>, FillRow<true>}; }

int FillSpeedTableAvx2(const DrawTables& tables, double lower, double span, double* speed_for_draw,
                       double* max_speed, bool* nan_speed)
{
    return FillSpeedTable(tables, lower, span, speed_for_draw, max_speed, nan_speed);
}

int DecideAvx2(const Flight& f, int y, int x_begin, int x_end, Landing* out)
{
    return Decide(f, y, x_begin, x_end, out);
}

} // namespace x86

#endif
