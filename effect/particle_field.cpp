#include "effect/particle_field.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "effect/random.h"
#include "host/settings.h"

namespace {

ParticleCell* particle_field = nullptr;

// Cells for the geometry, or 0 when it cannot be held: negative sizes, a width wider than the
// stride, or a byte size beyond what the address space can express. At least one cell is
// allocated so that an empty frame still has a field.
bool FieldCellCount(const SettingsRecord& s, std::size_t* cells)
{
    if (s.frame_stride < 0 || s.frame_width > s.frame_stride) return false;
    // A negative height is a frame without rows, like height 0.
    const std::uint64_t rows = s.frame_height < 0 ? 0u : static_cast<std::uint64_t>(s.frame_height);
    const std::uint64_t count = static_cast<std::uint64_t>(s.frame_stride) * rows;
    if (count > SIZE_MAX / sizeof(ParticleCell)) return false;
    *cells = count == 0 ? 1 : static_cast<std::size_t>(count);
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

} // namespace

void BuildParticleField(const SettingsRecord* settings)
{
    const SettingsRecord s = *settings;
    FreeParticleField();

    std::size_t cells = 0;
    if (!FieldCellCount(s, &cells)) return;
    auto* field = static_cast<ParticleCell*>(std::malloc(cells * sizeof(ParticleCell)));
    if (field == nullptr) return;
    particle_field = field;

    const double half = s.speed_range / 2.0;
    const double upper = s.speed_mean + half;
    const double lower = s.speed_mean - half;
    const double span = upper - lower;
    const double full_turn = std::atan(1.0) * 4.0 * 2.0;
    const double spread_speed = s.spread_speed;

    for (std::int32_t y = 0; y < s.frame_height; ++y) {
        for (std::int32_t x = 0; x < s.frame_width; ++x) {
            const int r1 = NextRandom();
            const int r2 = NextRandom();
            const double f = r1 / 32767.0;
            const double g = r2 / 32767.0;
            const double speed = lower + f * span;
            const double angle = full_turn * g;
            const std::int64_t dx = static_cast<std::int64_t>(x) - s.trigger_x;
            const std::int64_t dy = static_cast<std::int64_t>(y) - s.trigger_y;
            const double distance = std::sqrt(SquaredDistance(dx, dy));
            ParticleCell& cell =
                field[static_cast<std::size_t>(y) * static_cast<std::size_t>(s.frame_stride) +
                      static_cast<std::size_t>(x)];
            cell.release_time = spread_speed == 0.0 ? 0.0 : distance / spread_speed;
            cell.vel_x = std::cos(angle) * speed;
            cell.vel_y = std::sin(angle) * speed;
        }
    }
    CopySettingsToSnapshot(settings);
}

void FreeParticleField()
{
    std::free(particle_field);
    particle_field = nullptr;
}

void ForgetParticleField() { particle_field = nullptr; }

const ParticleCell* CurrentParticleField() { return particle_field; }
