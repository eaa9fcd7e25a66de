// The ten settings of the effect as OBS sees them: the keys, labels, ranges, steps and
// defaults of the properties, and the settings record a frame is composed with.
//
// Every fact of a field comes from the project's settings table; this file only says how OBS
// shows it. Integer fields (the colour bytes, the trigger point) are int properties with the
// window's range and step 1; scaled fields are float properties in the window's shown units,
// step 0.01.
//
// Values are used as they come, like a stored settings block: a double may be NaN, infinite or
// beyond the window's range and goes into the record unchanged (the engine treats it as it
// treats such a block); an int saturates at the limits of its field in the record (0..255 for a
// colour byte, the 32-bit range for a trigger coordinate), since the record cannot hold more.
#pragma once

#include <obs-module.h>

#include <cstdint>

#include "host/pixel_settings.h"

namespace qvobs {

inline constexpr int kSettingCount = 10;

// How OBS shows one field.
struct SettingView {
    const char* key;   // the obs_data key, also the locale key of its label
    const char* label; // English label (the locale file holds the same text)
    const char* unit;  // suffix of the property, "" for none
    bool is_integer;   // int property (value = position), else float (value = position / 100)
    double lower;      // the window's range, in shown units
    double upper;
    double step;          // 1 for integers, 0.01 for scaled fields
    double default_value; // in shown units
};

const SettingView& Setting(int index);

// Writes the defaults of the ten settings into `data`.
void SetDefaults(obs_data_t* data);

// Adds the ten settings to `props`, in the window's order, labels through the locale.
void AddProperties(obs_properties_t* props);

// The settings record of `data` for a frame of width × height (stride = width).
SettingsRecord ReadSettings(obs_data_t* data, std::int32_t width, std::int32_t height);

// The same settings for another geometry.
SettingsRecord WithGeometry(SettingsRecord settings, std::int32_t width, std::int32_t height);

// The settings a field is built from are the same bit for bit: geometry, trigger and the three
// speeds. A NaN equals the same NaN here, so a stored NaN builds once and not on every frame
// (every build starts from the same generator state, so it would build the same field again).
bool SameFieldShape(const SettingsRecord& a, const SettingsRecord& b);

} // namespace qvobs
