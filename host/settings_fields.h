// The ten value fields of the settings record, in the configuration window's order: where each
// is stored in the 63-byte block, as what, and the range the window keeps it in. The window
// (its up-down ranges), the renderer (its options and the block it reads and writes) and the
// host simulator (the block's size) take the layout from here.
//
// Ranges are in up-down positions. An integer field's position is its value (scale 1); a
// scaled field's position is its value times 100 (scale 100), so the window shows the value
// with two decimals. These are the limits of what the window lets a user type or step to; a
// stored block may hold any value its fields can hold.
#pragma once

#include <cstddef>

#include "host/boundary.h"

enum class SettingsFieldType {
    Byte,
    Int32,
    Double
};

struct SettingsFieldInfo {
    const char* name;   // the record's field; each colour byte is named on its own
    std::size_t offset; // byte offset in the settings block
    SettingsFieldType type;
    int lower; // the window's range, in positions
    int upper;
    int scale; // positions per unit of the value: 1 or 100
};

inline constexpr int kSettingsFieldCount = 10;

inline constexpr SettingsFieldInfo kSettingsFields[kSettingsFieldCount] = {
    {"background_red", offsetof(SettingsRecord, background) + BackgroundRedByte, SettingsFieldType::Byte, 0,
     255, 1},
    {"background_green", offsetof(SettingsRecord, background) + BackgroundGreenByte, SettingsFieldType::Byte,
     0, 255, 1},
    {"background_blue", offsetof(SettingsRecord, background) + BackgroundBlueByte, SettingsFieldType::Byte, 0,
     255, 1},
    {"trigger_x", offsetof(SettingsRecord, trigger_x), SettingsFieldType::Int32, -1000, 3000, 1},
    {"trigger_y", offsetof(SettingsRecord, trigger_y), SettingsFieldType::Int32, -1000, 3000, 1},
    {"spread_speed", offsetof(SettingsRecord, spread_speed), SettingsFieldType::Double, 0, 200000, 100},
    {"speed_mean", offsetof(SettingsRecord, speed_mean), SettingsFieldType::Double, 0, 20000, 100},
    {"speed_range", offsetof(SettingsRecord, speed_range), SettingsFieldType::Double, 0, 20000, 100},
    {"accel_x", offsetof(SettingsRecord, accel_x), SettingsFieldType::Double, -10000, 10000, 100},
    {"accel_y", offsetof(SettingsRecord, accel_y), SettingsFieldType::Double, -10000, 10000, 100},
};

// Size in bytes of a field of the given type.
inline constexpr std::size_t SettingsFieldSize(SettingsFieldType type)
{
    return type == SettingsFieldType::Byte ? 1 : type == SettingsFieldType::Int32 ? 4 : 8;
}

inline constexpr bool SettingsFieldsFitTheRecord()
{
    for (const SettingsFieldInfo& f : kSettingsFields) {
        if (f.offset + SettingsFieldSize(f.type) > sizeof(SettingsRecord)) return false;
        if (f.lower > f.upper || (f.scale != 1 && f.scale != 100)) return false;
    }
    return true;
}
static_assert(SettingsFieldsFitTheRecord());
