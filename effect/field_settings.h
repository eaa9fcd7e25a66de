// What the engine takes from a host's settings, in its own types: what shapes a particle field
// (a change rebuilds it, with fresh random values) and what only moves the pixels (it shows on
// the next frame, with the same field). Every host fills these from its own parameters: the
// plug-in from its settings record (host/engine_settings.h), a host that keeps a settings block
// through the table of settings (ReadFieldShape and ReadPixelMotion in effect/settings_table.h).
#pragma once

#include <cstdint>

// What a particle field is built from: the frame's geometry, the trigger point and the three
// speeds. The field holds `height` rows of `stride` cells and writes columns 0 to width − 1;
// a host passes its buffers' stride or, having none, the width.
struct FieldShape {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;    // cells per row, at least `width`
    std::int32_t trigger_x = 0; // column and row of the trigger point; may lie outside the frame
    std::int32_t trigger_y = 0;
    double spread_speed = 0.0; // pixels per frame the break-away front advances
    double speed_mean = 0.0;   // mean initial speed, pixels per frame
    double speed_range = 0.0;  // width of the range of initial speeds around the mean
};

// A colour of three bytes.
struct Colour8 {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// What moves the pixels of a built field, read afresh for every frame.
struct PixelMotion {
    double accel_x = 0.0; // pixels per frame², applied as accel × t² (no factor ½)
    double accel_y = 0.0;
    Colour8 background; // shown wherever no pixel lands (a host converts it to its pixel)
};

// True when a field built for `built` cannot serve `wanted`: they differ in the geometry, the
// trigger point or a speed. Speeds compare as doubles, so a NaN on either side is always a
// change (even the very same bits) and +0.0 equals −0.0; a host that keeps a NaN speed rebuilds
// on every frame, as the plug-in does.
inline bool FieldMustBeRebuilt(const FieldShape& built, const FieldShape& wanted)
{
    return built.width != wanted.width || built.height != wanted.height || built.stride != wanted.stride ||
           built.trigger_x != wanted.trigger_x || built.trigger_y != wanted.trigger_y ||
           !(built.spread_speed == wanted.spread_speed) || !(built.speed_mean == wanted.speed_mean) ||
           !(built.speed_range == wanted.speed_range);
}
