#include "obs/settings.h"

#include <cstring>
#include <string>

#include "effect/settings_table.h"

namespace qvobs {

namespace {

static_assert(kSettingCount == ::kSettingCount);

const SettingView* Views()
{
    static const auto* const views = [] {
        static std::string units[kSettingCount];
        static SettingView table[kSettingCount];
        for (int i = 0; i < kSettingCount; ++i) {
            const SettingInfo& f = kSettings[i];
            units[i] = f.unit[0] == '\0' ? std::string() : std::string(" ") + f.unit;
            table[i] = SettingView{f.key,         f.label,       units[i].c_str(), f.is_whole(),
                                   f.min_value(), f.max_value(), f.step(),         f.default_value};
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
    auto* block = reinterpret_cast<unsigned char*>(&r);
    for (const SettingInfo& f : kSettings) {
        switch (f.type) {
        case SettingType::Byte: WriteSettingInt(block, f, SaturateByte(obs_data_get_int(data, f.key))); break;
        case SettingType::Int32:
            WriteSettingInt(block, f, SaturateInt32(obs_data_get_int(data, f.key)));
            break;
        case SettingType::Double: WriteSetting(block, f, obs_data_get_double(data, f.key)); break;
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
