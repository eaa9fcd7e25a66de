#include "render/settings_fields.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "render/output_target.h"
#include "render/render_error.h"

namespace qvrender {
namespace {

const SettingField kFields[] = {
    {"red", &kSettingsFields[0], "background red"},
    {"green", &kSettingsFields[1], "background green"},
    {"blue", &kSettingsFields[2], "background blue"},
    {"trigger-x", &kSettingsFields[3], "trigger point column"},
    {"trigger-y", &kSettingsFields[4], "trigger point row"},
    {"spread-speed", &kSettingsFields[5], "break-away front, pixels per frame"},
    {"speed-mean", &kSettingsFields[6], "mean initial speed, pixels per frame"},
    {"speed-range", &kSettingsFields[7], "range of initial speeds, pixels per frame"},
    {"accel-x", &kSettingsFields[8], "acceleration along rows, pixels per frame^2"},
    {"accel-y", &kSettingsFields[9], "acceleration across rows, pixels per frame^2"},
};
static_assert(sizeof(kFields) / sizeof(kFields[0]) == kSettingsFieldCount);

// The shortest text that reads back as the same double.
std::string Exact(double v)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.15g", v);
    if (std::strtod(text, nullptr) != v) std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
}

std::uint64_t LoadLe(const qvsim::SettingsBlock& block, std::size_t offset, std::size_t size)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{block[offset + i]} << (8 * i);
    return v;
}

void StoreLe(qvsim::SettingsBlock* block, std::size_t offset, std::size_t size, std::uint64_t v)
{
    for (std::size_t i = 0; i < size; ++i) (*block)[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

const SettingField* SettingFields(std::size_t* count)
{
    *count = sizeof(kFields) / sizeof(kFields[0]);
    return kFields;
}

const SettingField* FindSettingField(const std::string& option)
{
    for (const SettingField& f : kFields)
        if (option == f.option) return &f;
    return nullptr;
}

double ReadField(const qvsim::SettingsBlock& block, const SettingField& field)
{
    const std::size_t offset = field.field->offset;
    switch (field.field->type) {
    case SettingsFieldType::Byte: return block[offset];
    case SettingsFieldType::Int32:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe(block, offset, 4)));
    case SettingsFieldType::Double: {
        const std::uint64_t bits = LoadLe(block, offset, 8);
        double v = 0;
        std::memcpy(&v, &bits, sizeof(v));
        return v;
    }
    }
    return 0;
}

void WriteField(qvsim::SettingsBlock* block, const SettingField& field, double value)
{
    // Callers pass values the field can hold (checked when the options are read).
    const std::size_t offset = field.field->offset;
    switch (field.field->type) {
    case SettingsFieldType::Byte: (*block)[offset] = static_cast<std::uint8_t>(value); break;
    case SettingsFieldType::Int32:
        StoreLe(block, offset, 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
        break;
    case SettingsFieldType::Double: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        StoreLe(block, offset, 8, bits);
        break;
    }
    }
}

std::string DescribeSettings(const qvsim::SettingsBlock& block)
{
    std::string text;
    for (const SettingField& f : kFields) {
        char name[24];
        std::snprintf(name, sizeof(name), "%-13s ", f.option);
        text += name + Exact(ReadField(block, f)) + "\n";
    }
    return text;
}

std::vector<std::string> SettingsWarnings(const qvsim::SettingsBlock& block)
{
    std::vector<std::string> lines;
    for (const SettingField& f : kFields) {
        const double v = ReadField(block, f);
        const std::string name = std::string(f.field->name) + " (--" + f.option + ")";
        if (std::isnan(v) || std::isinf(v)) {
            lines.push_back(name + " holds " +
                            (std::isnan(v) ? "NaN"
                             : v > 0       ? "+infinity"
                                           : "-infinity") +
                            ", which the configuration window cannot show");
        } else if (v < f.window_min() || v > f.window_max()) {
            lines.push_back(name + " holds " + Exact(v) + ", beyond the configuration window's range " +
                            Exact(f.window_min()) + " to " + Exact(f.window_max()));
        } else if (f.field->scale != 1) {
            char shown[40];
            std::snprintf(shown, sizeof(shown), "%.2f", v);
            if (std::strtod(shown, nullptr) != v)
                lines.push_back(name + " holds " + Exact(v) + ", which the configuration window shows as " +
                                shown);
        }
    }
    return lines;
}

qvsim::SettingsBlock ReadSettingsFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw RenderError(kExitInput, "cannot read settings file '" + path + "': " + std::strerror(errno));
    qvsim::SettingsBlock block{};
    const std::size_t got = std::fread(block.data(), 1, block.size(), file);
    const bool more = std::fgetc(file) != EOF;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) throw RenderError(kExitInput, "cannot read settings file '" + path + "'");
    if (got != block.size() || more)
        throw RenderError(kExitInput, "settings file '" + path + "' is not a 63-byte settings block");
    return block;
}

void WriteSettingsFile(const std::string& path, const qvsim::SettingsBlock& block)
{
    OutputTarget target(path, OutputTarget::Kind::File);
    target.Create();
    std::FILE* file = std::fopen(target.temp_path().c_str(), "wb");
    if (file == nullptr)
        throw RenderError(kExitOutput, "cannot write settings file '" + path + "': " + std::strerror(errno));
    int reason = 0;
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fflush(file) != 0)
        reason = errno;
    if (std::fclose(file) != 0 && reason == 0) reason = errno;
    if (reason != 0)
        throw RenderError(kExitOutput, "cannot write settings file '" + path + "': " + std::strerror(reason));
    target.Commit();
}

} // namespace qvrender
