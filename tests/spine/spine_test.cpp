// The descriptor, the settings record and the change test, as the host meets them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "host/boundary.h"
#include "host/settings.h"
#include "tests/spine/independent_text.h"

namespace {

// Byte image of the default record, put together field by field from the documented layout.
std::vector<std::uint8_t> DefaultRecordBytes()
{
    std::vector<std::uint8_t> bytes(63, 0);
    auto put_int = [&](std::size_t at, std::int32_t v) { std::memcpy(&bytes[at], &v, 4); };
    auto put_double = [&](std::size_t at, double v) { std::memcpy(&bytes[at], &v, 8); };
    put_int(0x00, 1);
    put_int(0x04, 1);
    put_int(0x08, 1);
    put_double(0x17, 3.0);
    put_double(0x1F, 5.0);
    put_double(0x27, 5.0);
    put_double(0x2F, 0.0);
    put_double(0x37, 0.1);
    return bytes;
}

std::vector<std::uint8_t> BytesOf(const SettingsRecord& record)
{
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

TEST(Settings, DefaultsOverwriteEveryByte)
{
    SettingsRecord record;
    std::memset(&record, 0xFF, sizeof record);
    InitDefaultSettings(&record);
    EXPECT_EQ(BytesOf(record), DefaultRecordBytes());
}

struct ChangeCase {
    const char* name;
    void (*edit)(SettingsRecord&);
    int expected;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const ChangeCase kChangeCases[] = {
    {"nothing", [](SettingsRecord&) {}, 0},
    {"frame_width", [](SettingsRecord& s) { s.frame_width = 640; }, 1},
    {"frame_height", [](SettingsRecord& s) { s.frame_height = 480; }, 1},
    {"frame_stride only", [](SettingsRecord& s) { s.frame_stride = 2; }, 1},
    {"trigger_x", [](SettingsRecord& s) { s.trigger_x = -1; }, 1},
    {"trigger_y", [](SettingsRecord& s) { s.trigger_y = 7; }, 1},
    {"spread_speed", [](SettingsRecord& s) { s.spread_speed = 3.0000000000000004; }, 1},
    {"speed_mean", [](SettingsRecord& s) { s.speed_mean = 4.0; }, 1},
    {"speed_range", [](SettingsRecord& s) { s.speed_range = 0.0; }, 1},
    {"speed_mean NaN", [](SettingsRecord& s) { s.speed_mean = kNaN; }, 1},
    {"background", [](SettingsRecord& s) { s.background[BackgroundRedByte] = 255; }, 0},
    {"accel_x", [](SettingsRecord& s) { s.accel_x = -3.5; }, 0},
    {"accel_y", [](SettingsRecord& s) { s.accel_y = kNaN; }, 0},
};

TEST(Settings, ChangeTestComparesTheFieldShapingValuesOnly)
{
    for (const ChangeCase& c : kChangeCases) {
        SCOPED_TRACE(c.name);
        SettingsRecord base{};
        InitDefaultSettings(&base);
        CopySettingsToSnapshot(&base);
        SettingsRecord live = base;
        c.edit(live);
        EXPECT_EQ(SettingsChanged(&live), c.expected);
    }
}

TEST(Settings, ZeroSignsAreEqualAndNaNNeverIs)
{
    SettingsRecord record{};
    InitDefaultSettings(&record);
    record.spread_speed = 0.0;
    CopySettingsToSnapshot(&record);
    record.spread_speed = -0.0;
    EXPECT_EQ(SettingsChanged(&record), 0);

    // The very same NaN bits on both sides still count as a change.
    record.speed_range = kNaN;
    CopySettingsToSnapshot(&record);
    EXPECT_EQ(SettingsChanged(&record), 1);
}

TEST(Descriptor, HoldsTheFixedValuesAndZeroElsewhere)
{
    FilterDescriptor* d = GetFilterTable();
    EXPECT_EQ(d->flags, 0x00084400u);
    EXPECT_EQ(d->window_width, 320);
    EXPECT_EQ(d->window_height, 276);
    EXPECT_EQ(std::string(d->display_name), ShiftJis("クオルベフィルタ"));
    EXPECT_EQ(std::string(d->info_text), ShiftJis("Ver 0.1.0 by ネボリ"));
    EXPECT_NE(d->process_callback, nullptr);
#if defined(_WIN32)
    EXPECT_NE(d->window_callback, nullptr);
#else
    EXPECT_EQ(d->window_callback, nullptr); // no configuration window off Windows
#endif
    EXPECT_EQ(d->settings_data, &live_settings);
    EXPECT_EQ(d->settings_size, 63);
    EXPECT_EQ(d->services, nullptr);
    EXPECT_EQ(d->module_instance, nullptr);

    auto all_zero = [](const auto& words) {
        for (auto w : words)
            if (w != 0) return false;
        return true;
    };
    EXPECT_TRUE(all_zero(d->zero_10));
    EXPECT_TRUE(all_zero(d->zero_34));
    EXPECT_TRUE(all_zero(d->zero_44));
    EXPECT_TRUE(all_zero(d->zero_58));
    EXPECT_EQ(d->zero_64, 0u);
    EXPECT_TRUE(all_zero(d->zero_6c));
}

// A host of the simplest kind: selection from frame 0, a fixed background pixel.
int QV_CDECL SelectionFromZero(void*, int* first, int* last)
{
    *first = 0;
    *last = 0;
    return 1;
}
int QV_CDECL GreyPixel(YcPixel* out, const std::uint8_t*, int)
{
    *out = YcPixel{2048, 0, 0};
    return 1;
}

struct Frame {
    int width, height, stride;
    std::vector<YcPixel> image, scratch;
    ProcInfo info{};

    Frame(int w, int h, int s) : width(w), height(h), stride(s), image(s * h), scratch(s * h)
    {
        info.image = image.data();
        info.scratch = scratch.data();
        info.width = w;
        info.height = h;
        info.stride = s;
    }
};

class HostCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        filter = GetFilterTable();
        services.query_selection = &SelectionFromZero;
        services.colour_to_yc = &GreyPixel;
        filter->services = &services;
    }
    void TearDown() override
    {
        FreeParticleField(plugin_field);
        filter->services = nullptr;
    }
    int Process(Frame& frame) { return filter->process_callback(filter, &frame.info); }

    FilterDescriptor* filter = nullptr;
    HostServices services{};
};

TEST_F(HostCalls, SecondGetFilterTableResetsRecordAndLeavesNoField)
{
    Frame frame(4, 3, 4);
    live_settings.trigger_x = 9;
    ASSERT_EQ(Process(frame), 1);
    ASSERT_NE(CurrentParticleField(plugin_field), nullptr);

    // The field found is released (LeakSanitizer would report it otherwise), not just forgotten.
    FilterDescriptor* again = GetFilterTable();
    EXPECT_EQ(again, filter);
    EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
    SettingsRecord defaults;
    InitDefaultSettings(&defaults);
    EXPECT_EQ(BytesOf(live_settings), BytesOf(defaults));
    EXPECT_EQ(BytesOf(settings_snapshot), BytesOf(defaults));
}

TEST_F(HostCalls, FirstFrameBuildsWhetherOrNotTheGeometryChanged)
{
    struct Case {
        int w, h, s;
        int changed;
    } cases[] = {{640, 480, 640, 1}, {1, 1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        GetFilterTable();
        live_settings.frame_width = c.w;
        live_settings.frame_height = c.h;
        live_settings.frame_stride = c.s;
        EXPECT_EQ(SettingsChanged(&live_settings), c.changed);
        Frame frame(c.w, c.h, c.s);
        Process(frame);
        EXPECT_NE(CurrentParticleField(plugin_field), nullptr);
        EXPECT_EQ(BytesOf(settings_snapshot), BytesOf(live_settings));
        FreeParticleField(plugin_field);
    }
}

TEST_F(HostCalls, TriggerEditedAndRestoredBetweenFramesRebuildsOnlyIfAFrameSawIt)
{
    Frame frame(3, 2, 3);
    live_settings.trigger_x = 5;
    Process(frame);

    live_settings.trigger_x = 6;
    live_settings.trigger_x = 5;
    EXPECT_EQ(SettingsChanged(&live_settings), 0);

    live_settings.trigger_x = 6;
    EXPECT_EQ(SettingsChanged(&live_settings), 1);
    Process(frame);
    live_settings.trigger_x = 5;
    EXPECT_EQ(SettingsChanged(&live_settings), 1);
}

TEST_F(HostCalls, ExitReleasesTheFieldOnceAndTheNextFrameBuildsAgain)
{
    Frame frame(3, 3, 3);
    Process(frame);
    ASSERT_NE(CurrentParticleField(plugin_field), nullptr);
    FreeParticleField(plugin_field);
    EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
    FreeParticleField(plugin_field); // nothing left to release
    EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
    Process(frame);
    EXPECT_NE(CurrentParticleField(plugin_field), nullptr);
}

TEST_F(HostCalls, GeometryIsCopiedFromEveryFrame)
{
    Frame frame(5, 4, 8);
    live_settings.frame_width = 77; // whatever the host left here is overwritten
    Process(frame);
    EXPECT_EQ(live_settings.frame_width, 5);
    EXPECT_EQ(live_settings.frame_height, 4);
    EXPECT_EQ(live_settings.frame_stride, 8);
}

TEST_F(HostCalls, NaNSpeedRebuildsOnEveryFrame)
{
    Frame frame(2, 2, 2);
    live_settings.speed_mean = kNaN;
    Process(frame);
    EXPECT_EQ(SettingsChanged(&live_settings), 1);
    Process(frame);
    EXPECT_EQ(SettingsChanged(&live_settings), 1);
}

} // namespace
