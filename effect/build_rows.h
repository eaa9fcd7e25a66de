// The particle field's row kernels, shared by the plain rows (effect/particle_field.cpp) and
// the SSE2 ones (effect/x86/rows_sse2.cpp): one row's geometry, the plain formula of one cell
// and the kernels' signature. Internal to the engine.
#pragma once

#include <cmath>
#include <cstdint>

#include "effect/exact_conversions.h"
#include "effect/particle_field.h"
#include "effect/random.h"

namespace build_rows {

// dx × dx + dy × dy as a double, exact for any trigger point a project restores: each square
// of a difference of two 32-bit values is below 2^64, and a sum that carries past 2^64 is
// rounded once, as the 65-bit integer it is.
inline double SquaredDistance(std::int64_t dx, std::int64_t dy)
{
    const std::uint64_t ax = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
    const std::uint64_t ay = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
    const std::uint64_t sx = ax * ax;
    const std::uint64_t sum = sx + ay * ay;
    if (sum >= sx) return RoundedDouble(sum);
    const std::uint64_t half = (sum >> 1) | (sum & 1u) | (std::uint64_t{1} << 63);
    return RoundedDouble(half) * 2.0;
}

inline std::uint64_t Magnitude(std::int64_t v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); }

// Advancing the generator by 1 to 4 steps at once: state × A + C, composed. A pair of pixels
// takes four draws, each from the pair's starting state, so the only chain from pair to pair
// is one multiply-add.
inline constexpr std::uint32_t kA1 = 214013u;
inline constexpr std::uint32_t kC1 = 2531011u;
inline constexpr std::uint32_t kA2 = kA1 * kA1;
inline constexpr std::uint32_t kC2 = kC1 * kA1 + kC1;
inline constexpr std::uint32_t kA3 = kA2 * kA1;
inline constexpr std::uint32_t kC3 = kC2 * kA1 + kC1;
inline constexpr std::uint32_t kA4 = kA3 * kA1;
inline constexpr std::uint32_t kC4 = kC3 * kA1 + kC1;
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
inline double ReleaseTime(const Row& row, int i)
{
    if (kRelease == Release::Zero) return 0.0;
    if (kRelease == Release::Exact) {
        const double dx = RoundedDouble(row.dx0 + i);
        const double dy = RoundedDouble(row.dy);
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

// A row kernel of a build: columns begin .. end − 1 of a row, two draws per cell from *state;
// returns the least release time written (NaN left out), or `least` if smaller.
using FillRowKernel = double (*)(Release mode, const Row& row, int begin, int end, std::uint32_t* state,
                                 double least);
struct BuildKernels {
    FillRowKernel cached;    // writes through the cache
    FillRowKernel streaming; // for fields of at least kStreamingBuildBytes; the caller fences
};

} // namespace build_rows
