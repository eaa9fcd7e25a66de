// The plug-in under the floating-point states a host may leave (tests/reference/host_float_state.h),
// with settings a stored block can hold: every entry (GetFilterTable, the window callback,
// ProcessFrame) runs without a trap, the frames are those of the default state pixel for pixel,
// and the host finds its MXCSR as it left it, control bits and sticky flags alike.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "host/plugin.h"
#include "host/settings.h"
#include "tests/reference/host_float_state.h"

namespace {

using hoststate::CallUnder;
using hoststate::kHostStates;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// The fake host: integers only, so that nothing of it depends on the state it runs in.
int QV_CDECL QuerySelection(void*, int* first, int* last)
{
    *first = 100;
    *last = 200;
    return 1;
}

int QV_CDECL ColourToYc(YcPixel* out, const std::uint8_t* bgr, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = YcPixel{static_cast<std::int16_t>(bgr[0] * 3), static_cast<std::int16_t>(bgr[1] - 99),
                         static_cast<std::int16_t>(bgr[2] + 7)};
    return 1;
}

HostServices services{};

struct StoredSettings {
    const char* name;
    void (*edit)(SettingsRecord&);
};

// gtest prints the case by its name rather than as raw bytes.
void PrintTo(const StoredSettings& s, std::ostream* os) { *os << s.name; }

// Values a stored block can hold, whatever the window would let a user type.
const StoredSettings kSettings[] = {
    {"defaults", [](SettingsRecord&) {}},
    {"NaN spread", [](SettingsRecord& s) { s.spread_speed = kNaN; }},
    {"NaN mean", [](SettingsRecord& s) { s.speed_mean = kNaN; }},
    {"NaN range", [](SettingsRecord& s) { s.speed_range = kNaN; }},
    {"NaN accelerations", [](SettingsRecord& s) { s.accel_x = s.accel_y = kNaN; }},
    {"speeds plus inf", [](SettingsRecord& s) { s.speed_mean = s.speed_range = kInf; }},
    {"speeds minus inf", [](SettingsRecord& s) { s.speed_mean = s.speed_range = -kInf; }},
    {"spread plus inf", [](SettingsRecord& s) { s.spread_speed = kInf; }},
    {"spread minus inf", [](SettingsRecord& s) { s.spread_speed = -kInf; }},
    {"acceleration 1e300", [](SettingsRecord& s) { s.accel_x = s.accel_y = 1e300; }},
    {"speeds 1e300",
     [](SettingsRecord& s) {
         s.speed_mean = 1e300;
         s.speed_range = -1e300;
     }},
    {"spread 1e300", [](SettingsRecord& s) { s.spread_speed = 1e300; }},
    // inf − inf is NaN in round to nearest (the pixel is dropped), but the largest double less
    // itself, 0, in round toward zero.
    {"accelerations 1e300, speeds -1e300",
     [](SettingsRecord& s) {
         s.accel_x = s.accel_y = 1e300;
         s.speed_mean = -1e300;
         s.speed_range = 0.0;
     }},
    {"spread subnormal", [](SettingsRecord& s) { s.spread_speed = 1e-310; }},
    {"subnormal speeds and accelerations",
     [](SettingsRecord& s) {
         s.speed_mean = 4.9e-324;
         s.speed_range = -1e-310;
         s.accel_x = 1e-310;
         s.accel_y = -4.9e-324;
     }},
    {"triggers at INT_MIN",
     [](SettingsRecord& s) {
         s.trigger_x = s.trigger_y = kIntMin;
         s.spread_speed = 2.0;
     }},
    {"triggers at INT_MAX",
     [](SettingsRecord& s) {
         s.trigger_x = s.trigger_y = kIntMax;
         s.spread_speed = 2.0;
     }},
    {"triggers at INT_MIN and INT_MAX, spread 1e-9",
     [](SettingsRecord& s) {
         s.trigger_x = kIntMin;
         s.trigger_y = kIntMax;
         s.spread_speed = 1e-9;
     }},
};

constexpr std::int32_t kWidth = 23;
constexpr std::int32_t kHeight = 13;
constexpr std::int32_t kStride = 26;
const std::int32_t kFrames[] = {100, 101, 103, 112, 150, kIntMin, kIntMax};

struct PluginRun {
    std::vector<std::vector<YcPixel>> frames; // the composed buffer of every frame
    std::vector<std::string> state_changes;   // entries that left MXCSR other than they found it
};

std::vector<YcPixel> Picture(std::uint32_t salt)
{
    std::vector<YcPixel> pixels(static_cast<std::size_t>(kStride) * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(i) * 2654435761u + salt;
        pixels[i] = YcPixel{static_cast<std::int16_t>(v & 0x7fff), static_cast<std::int16_t>(i),
                            static_cast<std::int16_t>(v >> 20)};
    }
    return pixels;
}

// GetFilterTable, the window's initialisation, every frame and the window's exit, each entry
// under `mxcsr`.
PluginRun RunPlugin(const StoredSettings& settings, std::uint32_t mxcsr)
{
    PluginRun run;
    auto expect_kept = [&](const char* entry, std::uint32_t after) {
        if (after != mxcsr) {
            char text[96];
            std::snprintf(text, sizeof text, "%s left MXCSR 0x%04X, found 0x%04X", entry, after, mxcsr);
            run.state_changes.push_back(text);
        }
    };
    FilterDescriptor* filter = nullptr;
    expect_kept("GetFilterTable", CallUnder(mxcsr, [&] { filter = GetFilterTable(); }));
    services.query_selection = &QuerySelection;
    services.colour_to_yc = &ColourToYc;
    filter->services = &services;
    SeedRandom(0);
#if !defined(_WIN32)
    // The Windows window needs a window of the host's; the emulated host drives it under these
    // states.
    expect_kept("the window's initialisation", CallUnder(mxcsr, [&] {
                    filter->window_callback(nullptr, kMsgHostInit, 0, 0, nullptr, filter);
                }));
#endif
    settings.edit(*filter->settings_data);
    for (const std::int32_t frame : kFrames) {
        std::vector<YcPixel> image = Picture(7);
        std::vector<YcPixel> scratch = Picture(frame == kIntMin ? 1u : 2u);
        ProcInfo info{};
        info.image = image.data();
        info.scratch = scratch.data();
        info.width = kWidth;
        info.height = kHeight;
        info.stride = kStride;
        info.frame_number = frame;
        int result = 0;
        expect_kept("ProcessFrame",
                    CallUnder(mxcsr, [&] { result = filter->process_callback(filter, &info); }));
        EXPECT_EQ(result, 1);
        run.frames.push_back(info.image == image.data() ? image : scratch);
    }
#if !defined(_WIN32)
    expect_kept("the window's exit", CallUnder(mxcsr, [&] {
                    filter->window_callback(nullptr, kMsgHostExit, 0, 0, nullptr, filter);
                }));
#endif
    return run;
}

bool SamePixels(const std::vector<YcPixel>& a, const std::vector<YcPixel>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(YcPixel)) == 0;
}

class HostFloatState : public ::testing::TestWithParam<StoredSettings> {};

TEST_P(HostFloatState, EveryEntryComputesInItsOwnStateAndKeepsTheHosts)
{
    const StoredSettings& settings = GetParam();
    const PluginRun want = RunPlugin(settings, hoststate::kDefaultMxcsr);
    for (const auto& state : kHostStates) {
        SCOPED_TRACE(state.name);
        const PluginRun got = RunPlugin(settings, state.mxcsr);
        for (const std::string& change : got.state_changes) ADD_FAILURE() << change;
        ASSERT_EQ(got.frames.size(), want.frames.size());
        for (std::size_t i = 0; i < want.frames.size(); ++i)
            EXPECT_TRUE(SamePixels(got.frames[i], want.frames[i])) << "frame " << kFrames[i] << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(StoredSettings, HostFloatState, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<StoredSettings>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
