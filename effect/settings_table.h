// The one table of the effect's settings: every fact about each of the ten value fields is
// written here and nowhere else. The plug-in's defaults and rebuild rule, its configuration
// window (ranges, stores, refresh), the renderer's options and --help, the frei0r parameters
// and every other host's controls are read from it. Adding a field takes one row here, plus the
// code of what the field does.
//
// The settings block is the plug-in's 63-byte record, as the host stores it: little-endian, no
// padding. The table gives each field's place in it as a plain number; host/settings.cpp checks
// every offset against the record's declaration at compile time. This header includes only the
// standard library and the engine's settings types, so every host may use it.
//
// Values and positions. The configuration window keeps each field in a range of up-down
// positions; a field's value is position ÷ scale. A scale of 1 is a whole-number field (the
// colour bytes, the trigger point), a scale of 100 a field shown with two decimals (speeds and
// accelerations, steps of 0.01). The range limits what a user can set through a control; a
// stored block may hold any value its type can hold, and the effect uses it as it comes.
//
// The background colour is three rows, one per stored byte, in the window's order red, green,
// blue (the block stores them blue, green, red). A host that shows one colour control names it
// with kBackgroundColour and writes the three rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "effect/field_settings.h"

inline constexpr std::size_t kSettingsBlockSize = 63;

// The frame geometry at the start of the block: what the plug-in last processed, written by it
// before every frame (no user setting). Signed 32-bit each.
inline constexpr std::size_t kFrameWidthOffset = 0x00;
inline constexpr std::size_t kFrameHeightOffset = 0x04;
inline constexpr std::size_t kFrameStrideOffset = 0x08;
inline constexpr std::size_t kFrameGeometryOffsets[3] = {kFrameWidthOffset, kFrameHeightOffset,
                                                         kFrameStrideOffset};
// Width, height and stride of a fresh block: a 1 × 1 frame, so the first real frame rebuilds.
inline constexpr std::int32_t kDefaultFrameGeometry = 1;

enum class SettingType : std::uint8_t {
    Byte,  // unsigned 8-bit
    Int32, // signed 32-bit
    Double // IEEE binary64
};

// Size in bytes of a value of the type.
inline constexpr std::size_t SettingTypeSize(SettingType type)
{
    return type == SettingType::Byte ? 1 : type == SettingType::Int32 ? 4 : 8;
}

// The rows, in the configuration window's order (which is also the order of its controls'
// creation, identifiers and refresh).
enum class SettingId : int {
    BackgroundRed,
    BackgroundGreen,
    BackgroundBlue,
    TriggerX,
    TriggerY,
    SpreadSpeed,
    SpeedMean,
    SpeedRange,
    AccelX,
    AccelY,
};
inline constexpr int kSettingCount = 10;

// The window's five groups of fields, for hosts that group their controls the same way.
struct SettingGroup {
    const char* key;
    const char* label;
};
inline constexpr int kSettingGroupCount = 5;
inline constexpr SettingGroup kSettingGroups[kSettingGroupCount] = {
    {"background", "Background colour"}, {"trigger", "Trigger point"},     {"spread", "Spread"},
    {"initial_speed", "Initial speed"},  {"acceleration", "Acceleration"},
};

struct SettingInfo {
    const char* key;         // every host's name for it: lower case with underscores
    const char* label;       // short name for a user interface, English
    const char* unit;        // UTF-8 unit for a user interface; empty for a colour component
    const char* description; // one lower-case line for help texts and tool tips
    SettingType type;
    std::size_t offset; // byte offset in the settings block
    int lower;          // the configuration window's range, in positions
    int upper;
    int scale;            // positions per unit of the value: 1 or 100
    double default_value; // of a fresh block, and every host's default
    bool shapes_field;    // a change rebuilds the particle field (otherwise it shows on the next frame)
    int group;            // index into kSettingGroups
    const char* option;   // the renderer's command-line option, without "--"

    constexpr bool is_whole() const { return scale == 1; }
    // The window's range as values, and the value of one position.
    constexpr double min_value() const { return static_cast<double>(lower) / scale; }
    constexpr double max_value() const { return static_cast<double>(upper) / scale; }
    constexpr double step() const { return 1.0 / scale; }
    // Decimals a user interface shows: 0 or 2.
    constexpr int decimals() const { return scale == 1 ? 0 : 2; }
};

inline constexpr SettingInfo kSettings[kSettingCount] = {
    // key, label, unit, description,
    // type, offset, lower, upper, scale, default, shapes the field, group, option
    {"background_red", "Background red", "", "background red", //
     SettingType::Byte, 0x0E, 0, 255, 1, 0.0, false, 0, "red"},
    {"background_green", "Background green", "", "background green", //
     SettingType::Byte, 0x0D, 0, 255, 1, 0.0, false, 0, "green"},
    {"background_blue", "Background blue", "", "background blue", //
     SettingType::Byte, 0x0C, 0, 255, 1, 0.0, false, 0, "blue"},
    {"trigger_x", "Trigger column (X)", "px", "trigger point column", //
     SettingType::Int32, 0x0F, -1000, 3000, 1, 0.0, true, 1, "trigger-x"},
    {"trigger_y", "Trigger row (Y)", "px", "trigger point row", //
     SettingType::Int32, 0x13, -1000, 3000, 1, 0.0, true, 1, "trigger-y"},
    {"spread_speed", "Spread speed", "px/frame", "break-away front, pixels per frame", //
     SettingType::Double, 0x17, 0, 200000, 100, 3.0, true, 2, "spread-speed"},
    {"speed_mean", "Initial speed: mean", "px/frame", "mean initial speed, pixels per frame", //
     SettingType::Double, 0x1F, 0, 20000, 100, 5.0, true, 3, "speed-mean"},
    {"speed_range", "Initial speed: range", "px/frame", "range of initial speeds, pixels per frame", //
     SettingType::Double, 0x27, 0, 20000, 100, 5.0, true, 3, "speed-range"},
    {"accel_x", "Acceleration along rows (X)", "px/frame\xc2\xb2",
     "acceleration along rows, pixels per frame^2", //
     SettingType::Double, 0x2F, -10000, 10000, 100, 0.0, false, 4, "accel-x"},
    {"accel_y", "Acceleration across rows (Y)", "px/frame\xc2\xb2",
     "acceleration across rows, pixels per frame^2", //
     SettingType::Double, 0x37, -10000, 10000, 100, 0.1, false, 4, "accel-y"},
};

inline constexpr const SettingInfo& Setting(SettingId id) { return kSettings[static_cast<int>(id)]; }

// The background colour as one control: its key, label and the rows of its red, green and blue.
struct ColourSetting {
    const char* key;
    const char* label;
    SettingId red;
    SettingId green;
    SettingId blue;
};
inline constexpr ColourSetting kBackgroundColour = {"background", "Background colour",
                                                    SettingId::BackgroundRed, SettingId::BackgroundGreen,
                                                    SettingId::BackgroundBlue};

// The row of a key, or null.
inline const SettingInfo* FindSetting(const char* key)
{
    for (const SettingInfo& s : kSettings)
        if (std::strcmp(s.key, key) == 0) return &s;
    return nullptr;
}

inline constexpr bool SettingsTableIsSound()
{
    std::size_t covered = kFrameStrideOffset + 4;
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingInfo& s = kSettings[i];
        if (s.offset < kFrameStrideOffset + 4 || s.offset + SettingTypeSize(s.type) > kSettingsBlockSize)
            return false;
        if (s.lower > s.upper || (s.scale != 1 && s.scale != 100)) return false;
        if (s.type != SettingType::Double && s.scale != 1) return false;
        if (s.type == SettingType::Byte && (s.lower < 0 || s.upper > 255)) return false;
        if (s.group < 0 || s.group >= kSettingGroupCount) return false;
        // The default lies on one of the window's positions.
        const double position = s.default_value * s.scale;
        if (position < s.lower || position > s.upper ||
            position != static_cast<double>(static_cast<int>(position)))
            return false;
        // No two fields share a byte.
        for (int j = 0; j < i; ++j) {
            const SettingInfo& t = kSettings[j];
            if (s.offset < t.offset + SettingTypeSize(t.type) &&
                t.offset < s.offset + SettingTypeSize(s.type))
                return false;
        }
        covered += SettingTypeSize(s.type);
    }
    // With no overlap, the geometry and the fields fill the block to its last byte.
    return covered == kSettingsBlockSize;
}
static_assert(SettingsTableIsSound());

// Reading and writing a field of a settings block (kSettingsBlockSize bytes, little-endian),
// whatever the byte order of the machine.
namespace settings_block_detail {
inline std::uint64_t Load(const unsigned char* block, std::size_t offset, std::size_t size)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{block[offset + i]} << (8 * i);
    return v;
}
inline void Store(unsigned char* block, std::size_t offset, std::size_t size, std::uint64_t v)
{
    for (std::size_t i = 0; i < size; ++i) block[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}
} // namespace settings_block_detail

// The field's value as a double (exact for every type).
inline double ReadSetting(const unsigned char* block, const SettingInfo& s)
{
    using namespace settings_block_detail;
    switch (s.type) {
    case SettingType::Byte: return block[s.offset];
    case SettingType::Int32:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(Load(block, s.offset, 4)));
    case SettingType::Double: break;
    }
    const std::uint64_t bits = Load(block, s.offset, 8);
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A whole-number field's value as an int (a Double field's value truncated is not asked for).
inline std::int32_t ReadSettingInt(const unsigned char* block, const SettingInfo& s)
{
    using namespace settings_block_detail;
    if (s.type == SettingType::Byte) return block[s.offset];
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(Load(block, s.offset, 4)));
}

// Stores a whole number: a Byte field keeps its low 8 bits, an Int32 field the number, a Double
// field the number as a double.
inline void WriteSettingInt(unsigned char* block, const SettingInfo& s, std::int32_t value)
{
    using namespace settings_block_detail;
    switch (s.type) {
    case SettingType::Byte: block[s.offset] = static_cast<unsigned char>(value & 0xFF); return;
    case SettingType::Int32: Store(block, s.offset, 4, static_cast<std::uint32_t>(value)); return;
    case SettingType::Double: break;
    }
    const double v = value;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    Store(block, s.offset, 8, bits);
}

// Stores a value. For a Double field any double, its bits kept; for a whole-number field the
// value must be one the field can hold (0 to 255 for a Byte, an integer in the signed 32-bit
// range for an Int32).
inline void WriteSetting(unsigned char* block, const SettingInfo& s, double value)
{
    using namespace settings_block_detail;
    if (s.type != SettingType::Double) {
        WriteSettingInt(block, s, static_cast<std::int32_t>(value));
        return;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    Store(block, s.offset, 8, bits);
}

// The shape and motion a settings block holds.
inline FieldShape ReadFieldShape(const unsigned char* block)
{
    const auto geometry = [block](std::size_t offset) {
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(settings_block_detail::Load(block, offset, 4)));
    };
    FieldShape shape;
    shape.width = geometry(kFrameWidthOffset);
    shape.height = geometry(kFrameHeightOffset);
    shape.stride = geometry(kFrameStrideOffset);
    shape.trigger_x = ReadSettingInt(block, Setting(SettingId::TriggerX));
    shape.trigger_y = ReadSettingInt(block, Setting(SettingId::TriggerY));
    shape.spread_speed = ReadSetting(block, Setting(SettingId::SpreadSpeed));
    shape.speed_mean = ReadSetting(block, Setting(SettingId::SpeedMean));
    shape.speed_range = ReadSetting(block, Setting(SettingId::SpeedRange));
    return shape;
}

inline PixelMotion ReadPixelMotion(const unsigned char* block)
{
    PixelMotion motion;
    motion.accel_x = ReadSetting(block, Setting(SettingId::AccelX));
    motion.accel_y = ReadSetting(block, Setting(SettingId::AccelY));
    motion.background.red = static_cast<std::uint8_t>(ReadSettingInt(block, Setting(kBackgroundColour.red)));
    motion.background.green =
        static_cast<std::uint8_t>(ReadSettingInt(block, Setting(kBackgroundColour.green)));
    motion.background.blue =
        static_cast<std::uint8_t>(ReadSettingInt(block, Setting(kBackgroundColour.blue)));
    return motion;
}

// The rebuild rule over two blocks: FieldMustBeRebuilt on the shapes they hold. The rows marked
// shapes_field are exactly the fields of FieldShape (a test changes each row alone).
inline bool FieldShapeDiffers(const unsigned char* a, const unsigned char* b)
{
    return FieldMustBeRebuilt(ReadFieldShape(a), ReadFieldShape(b));
}

// Writes the default geometry and the default of every field into a block; other bytes (none
// in the plug-in's block) are left as they are.
inline void WriteDefaultSettings(unsigned char* block)
{
    using namespace settings_block_detail;
    for (std::size_t offset : kFrameGeometryOffsets)
        Store(block, offset, 4, static_cast<std::uint32_t>(kDefaultFrameGeometry));
    for (const SettingInfo& s : kSettings) WriteSetting(block, s, s.default_value);
}
