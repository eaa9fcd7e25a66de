/*
 * Ties the host's settings record to the engine's table of settings and holds the two copies of
 * the record the plug-in keeps. Compile-time checks prove that every setting in the table sits at
 * the record's own offset, with the record's own size and type. Because of that proof, defaults
 * can be written and shapes read through the record's raw bytes. The live record is compared with
 * the snapshot to decide a rebuild, and copied over it once a field is built.
 */
#include "host/settings.h"

#include <cstddef>
#include <cstring>

#include "effect/settings_table.h"
#include "host/engine_settings.h"

// The table of settings gives every field's place in the block as a plain number; these are the
// record's own offsets and sizes.
static_assert(sizeof(SettingsRecord) == kSettingsBlockSize);
static_assert(offsetof(SettingsRecord, frame_width) == kFrameWidthOffset);
static_assert(offsetof(SettingsRecord, frame_height) == kFrameHeightOffset);
static_assert(offsetof(SettingsRecord, frame_stride) == kFrameStrideOffset);

namespace {

struct RecordField {
    std::size_t offset;
    std::size_t size;
    bool is_double;
};

// Maps each setting to where the record stores it. The three colours are single bytes inside the
// background array, for example the green one at the array's offset plus BackgroundGreenByte, with
// size 1.
constexpr RecordField RecordFieldOf(SettingId id)
{
    switch (id) {
    case SettingId::BackgroundRed:
        return {offsetof(SettingsRecord, background) + BackgroundRedByte,
                sizeof(SettingsRecord::background[0]), false};
    case SettingId::BackgroundGreen:
        return {offsetof(SettingsRecord, background) + BackgroundGreenByte,
                sizeof(SettingsRecord::background[0]), false};
    case SettingId::BackgroundBlue:
        return {offsetof(SettingsRecord, background) + BackgroundBlueByte,
                sizeof(SettingsRecord::background[0]), false};
    case SettingId::TriggerX:
        return {offsetof(SettingsRecord, trigger_x), sizeof(SettingsRecord::trigger_x), false};
    case SettingId::TriggerY:
        return {offsetof(SettingsRecord, trigger_y), sizeof(SettingsRecord::trigger_y), false};
    case SettingId::SpreadSpeed:
        return {offsetof(SettingsRecord, spread_speed), sizeof(SettingsRecord::spread_speed), true};
    case SettingId::SpeedMean:
        return {offsetof(SettingsRecord, speed_mean), sizeof(SettingsRecord::speed_mean), true};
    case SettingId::SpeedRange:
        return {offsetof(SettingsRecord, speed_range), sizeof(SettingsRecord::speed_range), true};
    case SettingId::AccelX: return {offsetof(SettingsRecord, accel_x), sizeof(SettingsRecord::accel_x), true};
    case SettingId::AccelY: return {offsetof(SettingsRecord, accel_y), sizeof(SettingsRecord::accel_y), true};
    }
    return {0, 0, false};
}

constexpr bool TableMatchesTheRecord()
{
    // Entry i of the table is checked against setting i, so the table must list the settings in
    // SettingId order. Any mismatch of offset, size or double-ness stops the build.
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingInfo& s = kSettings[i];
        const RecordField f = RecordFieldOf(static_cast<SettingId>(i));
        if (s.offset != f.offset || SettingTypeSize(s.type) != f.size ||
            (s.type == SettingType::Double) != f.is_double)
            return false;
    }
    return true;
}
static_assert(TableMatchesTheRecord());

} // namespace

SettingsRecord live_settings{};
SettingsRecord settings_snapshot{};

void InitDefaultSettings(SettingsRecord* settings)
{
    // Writes through a byte pointer, which the layout checks above make valid for this record.
    WriteDefaultSettings(reinterpret_cast<unsigned char*>(settings));
}

int SettingsChanged(const SettingsRecord* settings)
{
    // Compares the shapes the two records give rather than their bytes, so fields outside the
    // shape never count as a change.
    return FieldMustBeRebuilt(ShapeOf(settings_snapshot), ShapeOf(*settings)) ? 1 : 0;
}

void CopySettingsToSnapshot(const SettingsRecord* settings)
{
    std::memcpy(&settings_snapshot, settings, sizeof(SettingsRecord));
}
