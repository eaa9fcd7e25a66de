// The host's pixel (the engine's YcPixel) and the settings block. Everything else the host and
// the plug-in exchange is in host/boundary.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/pixels.h"

#pragma pack(push, 1)
// The 63-byte settings block the host stores with its project and may write back whole.
// Little-endian, no padding; the trigger ints and every double lie at odd offsets, so fields
// are only ever read and written by value, never through a pointer to the member.
struct SettingsRecord {
    std::int32_t frame_width; // geometry of the frame last seen by ProcessFrame
    std::int32_t frame_height;
    std::int32_t frame_stride;  // pixels per buffer line
    std::uint8_t background[3]; // blue, green, red
    std::int32_t trigger_x;
    std::int32_t trigger_y;
    double spread_speed; // pixels per frame the break-away front advances
    double speed_mean;   // mean initial speed, pixels per frame
    double speed_range;  // width of the initial speed range around the mean
    double accel_x;      // pixels per frame², applied as accel × t²
    double accel_y;
};
#pragma pack(pop)
static_assert(sizeof(SettingsRecord) == 63);
static_assert(offsetof(SettingsRecord, frame_width) == 0x00);
static_assert(offsetof(SettingsRecord, frame_height) == 0x04);
static_assert(offsetof(SettingsRecord, frame_stride) == 0x08);
static_assert(offsetof(SettingsRecord, background) == 0x0C);
static_assert(offsetof(SettingsRecord, trigger_x) == 0x0F);
static_assert(offsetof(SettingsRecord, trigger_y) == 0x13);
static_assert(offsetof(SettingsRecord, spread_speed) == 0x17);
static_assert(offsetof(SettingsRecord, speed_mean) == 0x1F);
static_assert(offsetof(SettingsRecord, speed_range) == 0x27);
static_assert(offsetof(SettingsRecord, accel_x) == 0x2F);
static_assert(offsetof(SettingsRecord, accel_y) == 0x37);

// Indices into SettingsRecord::background.
enum BackgroundByte : int {
    BackgroundBlueByte = 0,
    BackgroundGreenByte = 1,
    BackgroundRedByte = 2
};
