// The ten settings of the effect as OBS shows them, and the settings record a frame is composed
// with. Every fact of a field (key, label, unit, range, step, default, group) comes from the
// settings table, effect/settings_table.h; the locale file translates the labels, keyed by the
// fields' keys and the groups' keys.
//
// Whole-number fields (the colour bytes, the trigger point) are int properties; the others are
// float properties in the window's shown units. Values are used as they come, like a stored
// settings block: a double may be NaN, infinite or beyond the window's range and goes into the
// record unchanged (the engine treats it as it treats such a block); a whole number saturates
// at the limits of its field in the record (0..255 for a colour byte, the 32-bit range for a
// trigger coordinate), since the record cannot hold more.
#pragma once

#include <obs-module.h>

#include <cstdint>

#include "host/pixel_settings.h"

namespace qvobs {

// Writes the defaults of the ten settings into `data`.
void SetDefaults(obs_data_t* data);

// Adds the ten settings to `props` in the window's groups and order, labels through the locale.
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
