// The effect's settings as the renderer's options name them: the rows of the table of settings
// (effect/settings_table.h), which gives each option's name, its place in the 63-byte block, the
// configuration window's range and the line of --help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/settings_table.h"
#include "sim/plugin_module.h"

namespace qvrender {

using SettingField = SettingInfo;

// The ten fields, in the window's order: red, green, blue, trigger x and y, spread speed,
// speed mean and range, acceleration x and y.
const SettingField* SettingFields(std::size_t* count);
const SettingField* FindSettingField(const std::string& option);

// Values are stored little-endian, as the host stores the block.
double ReadField(const qvsim::SettingsBlock& block, const SettingField& field);
// `value` must be one the field can hold: 0 to 255 for a colour byte, a whole number in the
// signed 32-bit range for a trigger coordinate, any double for the others.
void WriteField(qvsim::SettingsBlock* block, const SettingField& field, double value);

// "name = value" lines for every field, in the window's order.
std::string DescribeSettings(const qvsim::SettingsBlock& block);

// One line for each field whose value the configuration window cannot show as it is: NaN, an
// infinity, a value beyond the window's range, or one with more than the two decimals a
// scaled field shows. The render uses such values as they are.
std::vector<std::string> SettingsWarnings(const qvsim::SettingsBlock& block);

// Reads a settings file: exactly 63 bytes. Throws RenderError (input) otherwise.
qvsim::SettingsBlock ReadSettingsFile(const std::string& path);
// Writes the block to `path` through a temporary name. Throws RenderError (output) with the
// reason.
void WriteSettingsFile(const std::string& path, const qvsim::SettingsBlock& block);

} // namespace qvrender
