/*
 * Turns the settings table into OBS defaults and properties, and turns OBS data into the settings
 * record the engine composes with. ReadSettings fills a block of kSettingsBlockSize bytes through
 * the table's writers and copies it into the record, so the record's layout is the block's.
 */
#include "obs/settings.h"

#include <cstring>
#include <string>

#include "effect/settings_table.h"

namespace qvobs {

namespace {

// The memcpy calls in ReadSettings and SameFieldShape copy whole records only while these two
// sizes agree.
static_assert(sizeof(SettingsRecord) == kSettingsBlockSize);

std::int32_t SaturateInt32(long long v)
{
    // Example: 3000000000 gives INT32_MAX and −3000000000 gives INT32_MIN.
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

} // namespace

void SetDefaults(obs_data_t* data)
{
    for (const SettingInfo& s : kSettings) {
        if (s.is_whole()) {
            obs_data_set_default_int(data, s.key, static_cast<long long>(s.default_value));
        } else {
            obs_data_set_default_double(data, s.key, s.default_value);
        }
    }
}

void AddProperties(obs_properties_t* props)
{
    obs_properties_t* groups[kSettingGroupCount] = {};
    for (int g = 0; g < kSettingGroupCount; ++g) {
        groups[g] = obs_properties_create();
        // One group is made for each entry of kSettingGroups and labelled through the locale by
        // its key; each setting is then added to the group its entry names.
        obs_properties_add_group(props, kSettingGroups[g].key, obs_module_text(kSettingGroups[g].key),
                                 OBS_GROUP_NORMAL, groups[g]);
    }
    for (const SettingInfo& s : kSettings) {
        obs_properties_t* group = groups[s.group];
        // A non-empty unit is shown after the value with a space before it; an empty unit gives no
        // suffix.
        const std::string suffix = s.unit[0] != '\0' ? std::string(" ") + s.unit : std::string();
        if (s.is_whole()) {
            obs_property_t* p =
                obs_properties_add_int(group, s.key, obs_module_text(s.key), s.lower, s.upper, 1);
            obs_property_int_set_suffix(p, suffix.c_str());
        } else {
            obs_property_t* p = obs_properties_add_float(group, s.key, obs_module_text(s.key), s.min_value(),
                                                         s.max_value(), s.step());
            obs_property_float_set_suffix(p, suffix.c_str());
        }
    }
}

SettingsRecord ReadSettings(obs_data_t* data, std::int32_t width, std::int32_t height)
{
    unsigned char block[kSettingsBlockSize] = {};
    // The defaults go in first, so bytes that no setting writes keep their default values.
    WriteDefaultSettings(block);
    for (const SettingInfo& s : kSettings) {
        switch (s.type) {
        case SettingType::Byte: {
            const long long v = obs_data_get_int(data, s.key);
            // Clamped to a byte: −5 gives 0 and 300 gives 255.
            WriteSettingInt(block, s, v < 0 ? 0 : v > 255 ? 255 : static_cast<std::int32_t>(v));
            break;
        }
        case SettingType::Int32:
            WriteSettingInt(block, s, SaturateInt32(obs_data_get_int(data, s.key)));
            break;
        case SettingType::Double: WriteSetting(block, s, obs_data_get_double(data, s.key)); break;
        }
    }
    SettingsRecord r{};
    std::memcpy(&r, block, sizeof r);
    // The geometry is written last, over whatever the block held at those offsets.
    return WithGeometry(r, width, height);
}

SettingsRecord WithGeometry(SettingsRecord settings, std::int32_t width, std::int32_t height)
{
    settings.frame_width = width;
    settings.frame_height = height;
    settings.frame_stride = width;
    return settings;
}

bool SameFieldShape(const SettingsRecord& a, const SettingsRecord& b)
{
    // Bit for bit over the geometry and the fields that shape the field.
    unsigned char x[kSettingsBlockSize];
    unsigned char y[kSettingsBlockSize];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    // Each geometry field is compared as four bytes at its offset, and settings not marked
    // shapes_field are skipped, so changing them does not rebuild the field.
    for (std::size_t offset : kFrameGeometryOffsets) {
        if (std::memcmp(x + offset, y + offset, 4) != 0) return false;
    }
    for (const SettingInfo& s : kSettings) {
        if (s.shapes_field && std::memcmp(x + s.offset, y + s.offset, SettingTypeSize(s.type)) != 0)
            return false;
    }
    return true;
}

} // namespace qvobs
