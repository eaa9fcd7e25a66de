#include "obs/settings.h"

#include <cstring>

#include "host/settings_fields.h"

namespace qvobs {

namespace {

// Labels, units and defaults beside the keys and ranges of host/settings_fields.h, in the same
// order.
struct ViewFacts {
    const char* label;
    const char* unit;
    double default_value;
};
constexpr ViewFacts kFacts[kSettingCount] = {
    {"Background red", "", 0.0},
    {"Background green", "", 0.0},
    {"Background blue", "", 0.0},
    {"Trigger column (X)", " px", 0.0},
    {"Trigger row (Y)", " px", 0.0},
    {"Spread speed", " px/frame", 3.0},
    {"Initial speed: mean", " px/frame", 5.0},
    {"Initial speed: range", " px/frame", 5.0},
    {"Acceleration along rows (X)", " px/frame²", 0.0},
    {"Acceleration across rows (Y)", " px/frame²", 0.1},
};
static_assert(kSettingsFieldCount == kSettingCount);

const SettingView* Views()
{
    static const auto* const views = [] {
        static SettingView table[kSettingCount];
        for (int i = 0; i < kSettingCount; ++i) {
            const SettingsFieldInfo& f = kSettingsFields[i];
            const double scale = f.scale;
            table[i] = SettingView{f.name,          kFacts[i].label, kFacts[i].unit, f.scale == 1,
                                   f.lower / scale, f.upper / scale, 1.0 / scale,    kFacts[i].default_value};
        }
        return table;
    }();
    return views;
}

std::int32_t SaturateInt32(long long v)
{
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

std::uint8_t SaturateByte(long long v)
{
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<std::uint8_t>(v);
}

} // namespace

const SettingView& Setting(int index) { return Views()[index]; }

void SetDefaults(obs_data_t* data)
{
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingView& s = Setting(i);
        if (s.is_integer) {
            obs_data_set_default_int(data, s.key, static_cast<long long>(s.default_value));
        } else {
            obs_data_set_default_double(data, s.key, s.default_value);
        }
    }
}

void AddProperties(obs_properties_t* props)
{
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingView& s = Setting(i);
        obs_property_t* p = nullptr;
        if (s.is_integer) {
            p = obs_properties_add_int(props, s.key, obs_module_text(s.key), static_cast<int>(s.lower),
                                       static_cast<int>(s.upper), 1);
            obs_property_int_set_suffix(p, s.unit);
        } else {
            p = obs_properties_add_float(props, s.key, obs_module_text(s.key), s.lower, s.upper, s.step);
            obs_property_float_set_suffix(p, s.unit);
        }
    }
}

SettingsRecord ReadSettings(obs_data_t* data, std::int32_t width, std::int32_t height)
{
    SettingsRecord r{};
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(&r);
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingsFieldInfo& f = kSettingsFields[i];
        switch (f.type) {
        case SettingsFieldType::Byte: block[f.offset] = SaturateByte(obs_data_get_int(data, f.name)); break;
        case SettingsFieldType::Int32: {
            const std::int32_t v = SaturateInt32(obs_data_get_int(data, f.name));
            std::memcpy(block + f.offset, &v, sizeof v);
            break;
        }
        case SettingsFieldType::Double: {
            const double v = obs_data_get_double(data, f.name);
            std::memcpy(block + f.offset, &v, sizeof v);
            break;
        }
        }
    }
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
    const auto same_bits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return a.frame_width == b.frame_width && a.frame_height == b.frame_height &&
           a.frame_stride == b.frame_stride && a.trigger_x == b.trigger_x && a.trigger_y == b.trigger_y &&
           same_bits(a.spread_speed, b.spread_speed) && same_bits(a.speed_mean, b.speed_mean) &&
           same_bits(a.speed_range, b.speed_range);
}

} // namespace qvobs
