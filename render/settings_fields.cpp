/*
 * Gives the rest of the renderer access to a settings block through the kSettings field table.
 * ReadField and WriteField hand the block's bytes and a field to ReadSetting and WriteSetting.
 * DescribeSettings and SettingsWarnings walk every field in table order, producing a listing and
 * warnings about values the configuration window cannot show faithfully. The file functions move a
 * block as exactly one block's worth of bytes. Writing goes through an OutputTarget, which is
 * committed only after every byte has been written and the file closed.
 */
#include "render/settings_fields.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "render/output_target.h"
#include "render/render_error.h"

namespace qvrender {
namespace {

// The shortest text that reads back as the same double.
std::string Exact(double v)
{
    // 15 significant digits read back exactly for most values (0.1 gives "0.1"). Otherwise 17
    // digits, which always read back as the same double.
    char text[40];
    std::snprintf(text, sizeof(text), "%.15g", v);
    if (std::strtod(text, nullptr) != v) std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
}

} // namespace

// count must point to writable storage; it receives the number of fields.
const SettingField* SettingFields(std::size_t* count)
{
    *count = kSettingCount;
    return kSettings;
}

const SettingField* FindSettingField(const std::string& option)
{
    // A linear search for an exact match of the option name. An unknown option gives nullptr.
    for (const SettingField& f : kSettings)
        if (option == f.option) return &f;
    return nullptr;
}

double ReadField(const qvsim::SettingsBlock& block, const SettingField& field)
{
    return ReadSetting(block.data(), field);
}

void WriteField(qvsim::SettingsBlock* block, const SettingField& field, double value)
{
    // Callers pass values the field can hold (checked when the options are read).
    WriteSetting(block->data(), field, value);
}

std::string DescribeSettings(const qvsim::SettingsBlock& block)
{
    std::string text;
    for (const SettingField& f : kSettings) {
        char name[24];
        // The option name is padded to 13 columns, so the values in the listing line up.
        std::snprintf(name, sizeof(name), "%-13s ", f.option);
        text += name + Exact(ReadField(block, f)) + "\n";
    }
    return text;
}

std::vector<std::string> SettingsWarnings(const qvsim::SettingsBlock& block)
{
    std::vector<std::string> lines;
    for (const SettingField& f : kSettings) {
        const double v = ReadField(block, f);
        const std::string name = std::string(f.key) + " (--" + f.option + ")";
        // NaN is tested first because every comparison with NaN is false, so it would slip past
        // the range test below.
        if (std::isnan(v) || std::isinf(v)) {
            lines.push_back(name + " holds " +
                            (std::isnan(v) ? "NaN"
                             : v > 0       ? "+infinity"
                                           : "-infinity") +
                            ", which the configuration window cannot show");
        } else if (v < f.min_value() || v > f.max_value()) {
            lines.push_back(name + " holds " + Exact(v) + ", beyond the configuration window's range " +
                            Exact(f.min_value()) + " to " + Exact(f.max_value()));
        } else if (!f.is_whole()) {
            char shown[40];
            // For fractional fields, a warning is given when the two-decimal text the window shows
            // does not read back as the stored value. For example, 0.333 is shown as "0.33".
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
    std::error_code ec;
    // A directory gets its own message. If the check itself fails, ec absorbs the error and fopen
    // reports the problem instead.
    if (std::filesystem::is_directory(path, ec))
        throw RenderError(kExitInput, "cannot read settings file '" + path + "': it is a directory");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw RenderError(kExitInput, "cannot read settings file '" + path + "': " + std::strerror(errno));
    qvsim::SettingsBlock block{};
    const std::size_t got = std::fread(block.data(), 1, block.size(), file);
    // Trying to read one more byte tells an oversized file apart from one of exactly the right
    // size.
    const bool more = std::fgetc(file) != EOF;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        throw RenderError(kExitInput, "cannot read settings file '" + path + "': " + std::strerror(errno));
    // Both short and long files are rejected, so a block is never partly filled.
    if (got != block.size() || more)
        throw RenderError(kExitInput, "settings file '" + path + "' is not a 63-byte settings block");
    return block;
}

void WriteSettingsFile(const std::string& path, const qvsim::SettingsBlock& block)
{
    // The bytes go to the target's temporary path. If any step throws, Commit is never reached.
    OutputTarget target(path, OutputTarget::Kind::File);
    target.Create();
    std::FILE* file = std::fopen(target.temp_path().c_str(), "wb");
    if (file == nullptr)
        throw RenderError(kExitOutput, "cannot write settings file '" + path + "': " + std::strerror(errno));
    // The first errno is kept, because fclose may overwrite errno after a failed write.
    int reason = 0;
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fflush(file) != 0)
        reason = errno;
    if (std::fclose(file) != 0 && reason == 0) reason = errno;
    if (reason != 0)
        throw RenderError(kExitOutput, "cannot write settings file '" + path + "': " + std::strerror(reason));
    target.Commit();
}

} // namespace qvrender
