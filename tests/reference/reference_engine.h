// The literal reference of the effect engine: the particle field, the random generator and the
// frame composition written as plainly as the formulas read, one operation at a time, for the
// engine's tests and fuzzers to compare the optimised engine against byte for byte.
//
// API (namespace `reference`, header-only, no state of its own):
//   std::uint32_t state = 1;               // a generator state; 1 on a thread never seeded
//   int r = NextRandom(state);             // advances `state`, returns 0..32767
//   bool FieldHoldable(width, height, stride)
//                                          // false for geometry that gets no field: a negative
//                                          // stride, a width wider than the stride, or a byte
//                                          // size the address space cannot express
//   Field field = BuildField(settings, state);
//                                          // draws 2 × width × height values from `state`;
//                                          // field.present is false (no draw) when unholdable
//   BuildFieldInto(settings, state, field)  // the same into an existing field, reusing its
//                                          // storage
//   field.At(x, y)                         // the cell of column x, row y (0 ≤ x < width)
//   ComposeFrame(field, settings, frame_offset, image, scratch, background)
//                                          // fills `scratch` (width × height of the field's
//                                          // geometry) and draws every pixel; elements beyond
//                                          // the width of each row are left as they were
//   ComposeFrameStrided(field, settings, frame_offset, image, image_stride, scratch,
//                       scratch_stride, background)
//                                          // the same with a stride of its own for each buffer;
//                                          // both take any pixel type copied whole
//   ComposeOverPicture(field, accel_x, accel_y, t0, image, image_stride, behind, behind_stride,
//                      scratch, scratch_stride)
//                                          // a transition frame: `behind` (picture B) instead of
//                                          // the background colour, at effect time t0 (a double)
//   TransitionFrame(field, accel_x, accel_y, progress, time, image, image_stride, behind,
//                   behind_stride, scratch, scratch_stride)
//                                          // A for progress ≤ 0 or NaN, B for progress ≥ 1, else
//                                          // ComposeOverPicture at `time`
//   bool ProcessFrame(settings, geometry, frame_offset, image, background, scratch, state)
//                                          // one whole frame from a fresh field: true when the
//                                          // host's buffers are exchanged (the frame was composed
//                                          // into `scratch`, or has no pixels: width or height
//                                          // ≤ 0, whatever the stride), false when a frame of
//                                          // pixels has no field and passes through unchanged
//                                          // (`scratch` untouched, no draw made)
// Only frame_width/height/stride, trigger_x/y and the three speeds of `settings` shape the
// field; background pixel, accel_x and accel_y are used by the composition. `geometry`
// overrides the settings' frame_* fields, as the processing callback does.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "effect/rounded_trig.h" // cos and sin rounded once, as in every build
#include "host/boundary.h"

namespace reference {

struct Cell {
    double release_time = 0.0;
    double vel_x = 0.0;
    double vel_y = 0.0;
};

struct Geometry {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
};

// The field is kept compact (width × height cells): the cells from width to stride − 1 of
// each row are never written nor read, so storing them would add nothing but memory.
struct Field {
    bool present = false;
    Geometry geometry;
    std::vector<Cell> cells;

    const Cell& At(std::int32_t x, std::int32_t y) const
    {
        return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(geometry.width) +
                     static_cast<std::size_t>(x)];
    }
};

// state ← state × 214013 + 2531011 mod 2^32; the result is bits 16 to 30 of the new state.
inline int NextRandom(std::uint32_t& state)
{
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7fffu);
}

// Written apart from the engine's own rules, so that the comparison can catch a divergence in
// them: exact 128-bit integers instead of the engine's 64-bit arithmetic with a carry.
__extension__ typedef unsigned __int128 Wide;

// A field is held for a frame whose lines are not negative and not narrower than the frame,
// when 24 bytes for each cell of `stride` × rows (a negative height has no rows) is a size the
// address space can express.
inline bool FieldHoldable(std::int32_t width, std::int32_t height, std::int32_t stride)
{
    if (stride < 0) return false;
    if (width > stride) return false;
    const Wide rows = height > 0 ? static_cast<Wide>(height) : 0;
    const Wide bytes = rows * static_cast<Wide>(stride) * 24u;
    return bytes <= static_cast<Wide>(SIZE_MAX);
}

// dx × dx + dy × dy as the exact integer it is (below 2^65), rounded once to double by the
// compiler's own conversion.
inline double SquaredDistance(std::int64_t dx, std::int64_t dy)
{
    const Wide x = static_cast<Wide>(dx < 0 ? -dx : dx);
    const Wide y = static_cast<Wide>(dy < 0 ? -dy : dy);
    return static_cast<double>(x * x + y * y);
}

// Builds into `field`, reusing the storage of its cells (no allocation when they are as many
// as before).
inline void BuildFieldInto(const SettingsRecord& settings, std::uint32_t& state, Field& field)
{
    const SettingsRecord s = settings;
    field.present = false;
    field.geometry = Geometry{s.frame_width, s.frame_height, s.frame_stride};
    if (!FieldHoldable(s.frame_width, s.frame_height, s.frame_stride)) {
        field.cells.clear();
        return;
    }
    field.present = true;
    const std::int32_t width = s.frame_width < 0 ? 0 : s.frame_width;
    const std::int32_t height = s.frame_height < 0 ? 0 : s.frame_height;
    field.geometry.width = width;
    field.geometry.height = height;
    try {
        field.cells.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (const std::exception&) { // bad_alloc, or length_error beyond max_size()
        // A field that cannot be allocated is no field, as in the engine.
        field = Field{};
        field.geometry = Geometry{s.frame_width, s.frame_height, s.frame_stride};
        return;
    }

    const double half = s.speed_range / 2.0;
    const double upper = s.speed_mean + half;
    const double lower = s.speed_mean - half;
    const double span = upper - lower;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const int r1 = NextRandom(state);
            const int r2 = NextRandom(state);
            const double f = r1 / 32767.0;
            const double g = r2 / 32767.0;
            const double speed = lower + f * span;
            const double angle = (std::atan(1.0) * 4.0 * 2.0) * g;
            const std::int64_t dx = static_cast<std::int64_t>(x) - s.trigger_x;
            const std::int64_t dy = static_cast<std::int64_t>(y) - s.trigger_y;
            const double distance = std::sqrt(SquaredDistance(dx, dy));
            Cell& cell = field.cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(x)];
            if (s.spread_speed == 0.0) {
                cell.release_time = 0.0;
            } else {
                cell.release_time = distance / s.spread_speed;
            }
            cell.vel_x = RoundedCos(angle) * speed;
            cell.vel_y = RoundedSin(angle) * speed;
        }
    }
}

inline Field BuildField(const SettingsRecord& settings, std::uint32_t& state)
{
    Field field;
    BuildFieldInto(settings, state, field);
    return field;
}

// Floor of a position as the frame test sees it: false when the floor is NaN or lies outside
// the 32-bit range (then it is outside every frame), else the integer in *out.
inline bool FloorToInt(double p, std::int32_t* out)
{
    const double f = std::floor(p);
    if (!(f >= -2147483648.0 && f <= 2147483647.0)) return false;
    *out = static_cast<std::int32_t>(f);
    return true;
}

// Checks that a buffer of `stride` holds the field's width × height.
template <typename Pixel>
void CheckBuffer(const Field& field, const std::vector<Pixel>& buffer, std::size_t stride)
{
    const std::size_t width = static_cast<std::size_t>(field.geometry.width);
    const std::size_t rows = static_cast<std::size_t>(field.geometry.height) - 1;
    if (stride < width || buffer.size() < rows * stride + width)
        throw std::invalid_argument("reference::ComposeFrame: buffers smaller than the frame");
}

// The pixel pass at effect time t0 into `scratch`, which already shows what lies behind.
template <typename Pixel>
void DrawPixels(const Field& field, double accel_x, double accel_y, double t0,
                const std::vector<Pixel>& image, std::size_t image_stride, std::vector<Pixel>& scratch,
                std::size_t scratch_stride)
{
    const std::int32_t width = field.geometry.width;
    const std::int32_t height = field.geometry.height;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const Pixel source =
                image[static_cast<std::size_t>(y) * image_stride + static_cast<std::size_t>(x)];
            const Cell& cell = field.At(x, y);
            const double t = t0 - cell.release_time;
            if (!(t > 0.0)) {
                scratch[static_cast<std::size_t>(y) * scratch_stride + static_cast<std::size_t>(x)] = source;
                continue;
            }
            const double px = (((accel_x * t) * t + t * cell.vel_x) + x) + 0.5;
            std::int32_t target_x = 0;
            const bool x_ok = FloorToInt(px, &target_x);
            const double py = (((accel_y * t) * t + t * cell.vel_y) + y) + 0.5;
            std::int32_t target_y = 0;
            const bool y_ok = FloorToInt(py, &target_y);
            if (x_ok && y_ok && 0 <= target_x && target_x < width && 0 <= target_y && target_y < height) {
                scratch[static_cast<std::size_t>(target_y) * scratch_stride +
                        static_cast<std::size_t>(target_x)] = source;
            }
        }
    }
}

// Composes into `scratch` with the field's width and height; row y of `image` starts at
// element y × image_stride, row y of `scratch` at y × scratch_stride. Any pixel type that is
// copied whole.
template <typename Pixel>
void ComposeFrameStrided(const Field& field, const SettingsRecord& settings, std::int32_t frame_offset,
                         const std::vector<Pixel>& image, std::size_t image_stride,
                         std::vector<Pixel>& scratch, std::size_t scratch_stride, Pixel background)
{
    const std::int32_t width = field.geometry.width;
    const std::int32_t height = field.geometry.height;
    if (width <= 0 || height <= 0) return;
    CheckBuffer(field, image, image_stride);
    CheckBuffer(field, scratch, scratch_stride);

    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            scratch[static_cast<std::size_t>(y) * scratch_stride + static_cast<std::size_t>(x)] = background;

    DrawPixels(field, settings.accel_x, settings.accel_y, static_cast<double>(frame_offset), image,
               image_stride, scratch, scratch_stride);
}

// A transition frame: picture A (`image`) breaks apart over picture B (`behind`), which shows
// wherever no pixel of A lands, at effect time t0; each buffer with its own stride.
template <typename Pixel>
void ComposeOverPicture(const Field& field, double accel_x, double accel_y, double t0,
                        const std::vector<Pixel>& image, std::size_t image_stride,
                        const std::vector<Pixel>& behind, std::size_t behind_stride,
                        std::vector<Pixel>& scratch, std::size_t scratch_stride)
{
    const std::int32_t width = field.geometry.width;
    const std::int32_t height = field.geometry.height;
    if (width <= 0 || height <= 0) return;
    CheckBuffer(field, image, image_stride);
    CheckBuffer(field, behind, behind_stride);
    CheckBuffer(field, scratch, scratch_stride);

    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            scratch[static_cast<std::size_t>(y) * scratch_stride + static_cast<std::size_t>(x)] =
                behind[static_cast<std::size_t>(y) * behind_stride + static_cast<std::size_t>(x)];

    DrawPixels(field, accel_x, accel_y, t0, image, image_stride, scratch, scratch_stride);
}

// A transition frame at progress p: A exactly for p ≤ 0 or NaN, B exactly for p ≥ 1, else A
// over B at effect time `time`.
template <typename Pixel>
void TransitionFrame(const Field& field, double accel_x, double accel_y, double progress, double time,
                     const std::vector<Pixel>& image, std::size_t image_stride,
                     const std::vector<Pixel>& behind, std::size_t behind_stride, std::vector<Pixel>& scratch,
                     std::size_t scratch_stride)
{
    const std::int32_t width = field.geometry.width;
    const std::int32_t height = field.geometry.height;
    if (progress > 0.0 && progress < 1.0) {
        ComposeOverPicture(field, accel_x, accel_y, time, image, image_stride, behind, behind_stride, scratch,
                           scratch_stride);
        return;
    }
    const bool to_b = progress >= 1.0;
    const std::vector<Pixel>& from = to_b ? behind : image;
    const std::size_t from_stride = to_b ? behind_stride : image_stride;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            scratch[static_cast<std::size_t>(y) * scratch_stride + static_cast<std::size_t>(x)] =
                from[static_cast<std::size_t>(y) * from_stride + static_cast<std::size_t>(x)];
}

// Composes into `scratch` with the field's geometry; `image` and `scratch` hold height rows
// of stride pixels.
template <typename Pixel>
void ComposeFrame(const Field& field, const SettingsRecord& settings, std::int32_t frame_offset,
                  const std::vector<Pixel>& image, std::vector<Pixel>& scratch, Pixel background)
{
    const std::size_t stride =
        field.geometry.stride < 0 ? 0 : static_cast<std::size_t>(field.geometry.stride);
    ComposeFrameStrided(field, settings, frame_offset, image, stride, scratch, stride, background);
}

inline bool ProcessFrame(const SettingsRecord& settings, Geometry geometry, std::int32_t frame_offset,
                         const std::vector<YcPixel>& image, YcPixel background, std::vector<YcPixel>& scratch,
                         std::uint32_t& state)
{
    SettingsRecord s = settings;
    s.frame_width = geometry.width;
    s.frame_height = geometry.height;
    s.frame_stride = geometry.stride;
    const Field field = BuildField(s, state);
    if (!field.present) return geometry.width <= 0 || geometry.height <= 0;
    ComposeFrame(field, s, frame_offset, image, scratch, background);
    return true;
}

} // namespace reference
