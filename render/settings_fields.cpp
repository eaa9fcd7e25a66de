#include "render/settings_fields.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "render/output_target.h"
#include "render/render_error.h"

namespace qvrender {
namespace {

const SettingField kFields[] = {
    {"red", 0x0E, SettingField::Byte, 0, 255, "background red"},
    {"green", 0x0D, SettingField::Byte, 0, 255, "background green"},
    {"blue", 0x0C, SettingField::Byte, 0, 255, "background blue"},
    {"trigger-x", 0x0F, SettingField::Int32, -1000, 3000, "trigger point column"},
    {"trigger-y", 0x13, SettingField::Int32, -1000, 3000, "trigger point row"},
    {"spread-speed", 0x17, SettingField::Double, 0, 2000, "break-away front, pixels per frame"},
    {"speed-mean", 0x1F, SettingField::Double, 0, 200, "mean initial speed, pixels per frame"},
    {"speed-range", 0x27, SettingField::Double, 0, 200, "range of initial speeds, pixels per frame"},
    {"accel-x", 0x2F, SettingField::Double, -100, 100, "acceleration along rows, pixels per frame^2"},
    {"accel-y", 0x37, SettingField::Double, -100, 100, "acceleration across rows, pixels per frame^2"},
};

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
    switch (field.kind) {
    case SettingField::Byte:
        return block[field.offset];
    case SettingField::Int32:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLe(block, field.offset, 4)));
    case SettingField::Double: {
        const std::uint64_t bits = LoadLe(block, field.offset, 8);
        double v = 0;
        std::memcpy(&v, &bits, sizeof(v));
        return v;
    }
    }
    return 0;
}

void WriteField(qvsim::SettingsBlock* block, const SettingField& field, double value)
{
    // Callers pass values already checked against the field's range.
    switch (field.kind) {
    case SettingField::Byte:
        (*block)[field.offset] = static_cast<std::uint8_t>(value);
        break;
    case SettingField::Int32:
        StoreLe(block, field.offset, 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
        break;
    case SettingField::Double: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        StoreLe(block, field.offset, 8, bits);
        break;
    }
    }
}

std::string DescribeSettings(const qvsim::SettingsBlock& block)
{
    std::string text;
    char line[160];
    for (const SettingField& f : kFields) {
        const double v = ReadField(block, f);
        if (f.kind == SettingField::Double) std::snprintf(line, sizeof(line), "%-13s %.17g\n", f.option, v);
        else std::snprintf(line, sizeof(line), "%-13s %.0f\n", f.option, v);
        text += line;
    }
    return text;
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
    const bool ok = std::fwrite(block.data(), 1, block.size(), file) == block.size();
    const bool closed = std::fclose(file) == 0;
    if (!ok || !closed) throw RenderError(kExitOutput, "cannot write settings file '" + path + "'");
    target.Commit();
}

} // namespace qvrender
