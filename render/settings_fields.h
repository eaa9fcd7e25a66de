// The effect's settings as the renderer's options name them, with the configuration window's
// ranges, and how each is stored in the 63-byte settings block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/plugin_module.h"

namespace qvrender {

struct SettingField {
    const char* option;  // without the leading "--"
    std::size_t offset;  // byte offset in the settings block
    enum Kind { Byte, Int32, Double } kind;
    double min;
    double max;
    const char* meaning;
};

// The ten fields, in the window's order: red, green, blue, trigger x and y, spread speed,
// speed mean and range, acceleration x and y.
const SettingField* SettingFields(std::size_t* count);
const SettingField* FindSettingField(const std::string& option);

// Values are stored little-endian, as the host stores the block.
double ReadField(const qvsim::SettingsBlock& block, const SettingField& field);
void WriteField(qvsim::SettingsBlock* block, const SettingField& field, double value);

// "name = value" lines for every field, in the window's order.
std::string DescribeSettings(const qvsim::SettingsBlock& block);

// Reads a settings file: exactly 63 bytes. Throws RenderError (input) otherwise.
qvsim::SettingsBlock ReadSettingsFile(const std::string& path);
// Writes the block to `path` through a temporary name. Throws RenderError (output).
void WriteSettingsFile(const std::string& path, const qvsim::SettingsBlock& block);

} // namespace qvrender
