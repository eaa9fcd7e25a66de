// The descriptor, the settings record and the change test, as the host meets them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "effect/particle_field.h"
#include "host/boundary.h"
#include "host/plugin.h"
#include "host/plugin_field.h"
#include "host/settings.h"
#include "tests/spine/independent_text.h"

namespace {

// Byte image of the default record, put together field by field from the documented layout.
std::vector<std::uint8_t> DefaultRecordBytes()
{
    // 63 bytes with doubles at odd offsets such as 0x17, so the record is packed without alignment
    // padding; every byte not put below, including 0x0C to 0x16, must be zero.
    std::vector<std::uint8_t> bytes(63, 0);
    auto put_int = [&](std::size_t at, std::int32_t v) { std::memcpy(&bytes[at], &v, 4); };
    auto put_double = [&](std::size_t at, double v) { std::memcpy(&bytes[at], &v, 8); };
    put_int(0x00, 1);
    put_int(0x04, 1);
    put_int(0x08, 1);
    // Five doubles 8 bytes apart, from 0x17 to 0x37 + 8 = 0x3F, which is exactly 63.
    put_double(0x17, 3.0);
    put_double(0x1F, 5.0);
    put_double(0x27, 5.0);
    put_double(0x2F, 0.0);
    put_double(0x37, 0.1);
    return bytes;
}

// Copies raw bytes, so equality means every byte matches rather than every field.
std::vector<std::uint8_t> BytesOf(const SettingsRecord& record)
{
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

TEST(Settings, DefaultsOverwriteEveryByte)
{
    SettingsRecord record;
    // 0xFF everywhere first, so any byte the initialiser skips differs from the zero in the
    // expected image.
    std::memset(&record, 0xFF, sizeof record);
    InitDefaultSettings(&record);
    EXPECT_EQ(BytesOf(record), DefaultRecordBytes());
}

// One edit to the live record and what SettingsChanged must return for it against a snapshot of
// the defaults.
struct ChangeCase {
    const char* name;
    void (*edit)(SettingsRecord&);
    int expected;
};

// Setting accel_y to NaN and expecting 0 shows accel_y is not compared at all, since a compared
// NaN never equals anything.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Geometry, trigger and speed fields count as changes; background and accelerations do not.
// 3.0000000000000004 is the next double above the default 3.0, so the comparison has no tolerance.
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
        // The snapshot is the baseline SettingsChanged compares against; live starts equal to it
        // and differs only by the case's edit.
        CopySettingsToSnapshot(&base);
        SettingsRecord live = base;
        c.edit(live);
        EXPECT_EQ(SettingsChanged(&live), c.expected);
    }
}

TEST(Settings, ZeroSignsAreEqual)
{
    SettingsRecord record{};
    InitDefaultSettings(&record);
    record.spread_speed = 0.0;
    CopySettingsToSnapshot(&record);
    // -0.0 has different bits from 0.0 but compares equal as a double, so the result 0 shows a
    // comparison by value, not by bytes.
    record.spread_speed = -0.0;
    EXPECT_EQ(SettingsChanged(&record), 0);
}

TEST(Descriptor, HoldsTheFixedValuesAndZeroElsewhere)
{
    FilterDescriptor* d = GetFilterTable();
    EXPECT_EQ(d->flags, 0x00084400u);
    EXPECT_EQ(d->window_width, 320);
    EXPECT_EQ(d->window_height, 276);
    // Expected bytes come from the platform converter, so the descriptor's texts are checked
    // without the project's own conversion tables.
    EXPECT_EQ(std::string(d->display_name), ShiftJis("クオルベフィルタ"));
    EXPECT_EQ(std::string(d->info_text), ShiftJis("Ver 0.1.0 by ネボリ"));
    EXPECT_EQ(d->process_callback, &ProcessFrame);
    EXPECT_EQ(d->window_callback, &ConfigWindowProc);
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

// info is filled once; a Process call may swap info.image and info.scratch, and later calls on the
// same Frame reuse whatever pointers the previous call left.
struct Frame {
    int width, height, stride;
    std::vector<YcPixel> image, scratch;
    ProcInfo info{};

    // Buffers are stride × height, so whenever s exceeds w each row has padding beyond the width.
    Frame(int w, int h, int s)
        : width(w)
        , height(h)
        , stride(s)
        , image(s * h)
        , scratch(s * h)
    {
        info.image = image.data();
        info.scratch = scratch.data();
        info.width = w;
        info.height = h;
        info.stride = s;
    }
};

// Wires stub services into the one shared descriptor; TearDown releases any field the test built,
// so the next test starts with none.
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
        ReleasePluginField();
        filter->services = nullptr;
    }
    int Process(Frame& frame) { return filter->process_callback(filter, &frame.info); }
    // A message to the configuration window, as the host sends it.
    int Send(unsigned message) { return filter->window_callback(nullptr, message, 0, 0, nullptr, filter); }

    FilterDescriptor* filter = nullptr;
    HostServices services{};
};

TEST_F(HostCalls, SecondGetFilterTableResetsRecordAndLeavesNoField)
{
    Frame frame(4, 3, 4);
    // A non-default trigger, so the reset by the second GetFilterTable below is visible in both
    // records.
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
    } cases[] = {{640, 480, 640, 1}, {1, 1, 1, 0}, {5, 4, 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        // Resets both records to the defaults and releases any field, so each case starts with no
        // field.
        GetFilterTable();
        live_settings.frame_width = c.w;
        live_settings.frame_height = c.h;
        live_settings.frame_stride = c.s;
        EXPECT_EQ(SettingsChanged(&live_settings), c.changed);
        // Whatever the host left in the geometry fields is replaced by the frame's before the
        // change test and the build.
        live_settings.frame_width = 77;
        live_settings.frame_height = 78;
        live_settings.frame_stride = 79;
        Frame frame(c.w, c.h, c.s);
        Process(frame);
        ASSERT_NE(CurrentParticleField(plugin_field), nullptr);
        EXPECT_EQ(plugin_field.shape.width, c.w);
        EXPECT_EQ(plugin_field.height, c.h);
        EXPECT_EQ(plugin_field.stride, c.s);
        EXPECT_EQ(live_settings.frame_width, c.w);
        EXPECT_EQ(live_settings.frame_height, c.h);
        EXPECT_EQ(live_settings.frame_stride, c.s);
        // The snapshot was taken after the frame's geometry was written in, so it now matches live
        // byte for byte.
        EXPECT_EQ(BytesOf(settings_snapshot), BytesOf(live_settings));
        ReleasePluginField();
    }
}

TEST_F(HostCalls, TriggerEditedAndRestoredBetweenFramesRebuildsOnlyIfAFrameSawIt)
{
    Frame frame(3, 2, 3);
    live_settings.trigger_x = 5;
    Process(frame);

    live_settings.trigger_x = 6;
    // Edits between frames leave the snapshot alone: back at 5 before any frame, nothing counts as
    // changed.
    live_settings.trigger_x = 5;
    EXPECT_EQ(SettingsChanged(&live_settings), 0);

    live_settings.trigger_x = 6;
    EXPECT_EQ(SettingsChanged(&live_settings), 1);
    Process(frame);
    // The frame in between rebuilt with 6 and put 6 into the snapshot, so restoring 5 is now a
    // change.
    live_settings.trigger_x = 5;
    EXPECT_EQ(SettingsChanged(&live_settings), 1);
}

TEST_F(HostCalls, ExitMessageReleasesTheFieldOnceAndTheNextFrameBuildsAgain)
{
    Frame frame(3, 3, 3);
    Process(frame);
    ASSERT_NE(CurrentParticleField(plugin_field), nullptr);
    EXPECT_EQ(Send(kMsgHostExit), 0);
    EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
    EXPECT_EQ(Send(kMsgHostExit), 0); // nothing left to release
    EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
    Process(frame);
    EXPECT_NE(CurrentParticleField(plugin_field), nullptr);
}

TEST_F(HostCalls, InitMessageSeedsTheCallingThreadsGeneratorWithZero)
{
    // A non-zero seed first, so a state of 0 afterwards can only come from the init message.
    SeedRandom(12345);
    EXPECT_EQ(Send(kMsgHostInit), 0);
    EXPECT_EQ(LoadRandomState(), 0u);
    // The first build then starts from the seeded sequence: 2 × 3 pixels, 12 draws.
    Frame frame(3, 2, 3);
    Process(frame);
    std::uint32_t state = 0;
    // Each draw steps the state to state × 214013 + 2531011, wrapping modulo 2^32 through unsigned
    // arithmetic; twelve steps from 0 give the expected state.
    for (int k = 0; k < 12; ++k) state = state * 214013u + 2531011u;
    EXPECT_EQ(LoadRandomState(), state);
    Send(kMsgHostExit); // the Windows window deletes the fonts that 1127 made
}

#if !defined(_WIN32)
// Without a configuration window every other message is answered with 0 and changes nothing.
TEST_F(HostCalls, NativeWindowCallbackIgnoresOtherMessages)
{
    Frame frame(3, 2, 3);
    Process(frame);
    const std::vector<std::uint8_t> record = BytesOf(live_settings);
    const ParticleCell* cells = CurrentParticleField(plugin_field);
    // Any draw, and so any rebuild, would move the state away from 777.
    SeedRandom(777);
    for (unsigned message : {kMsgHostRefresh, 0x0111u, 0x004Eu, 0x0100u, 0u, 1126u, 1129u}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(filter->window_callback(nullptr, message, 0x02000000 | 1001, 0, nullptr, filter), 0);
    }
    EXPECT_EQ(BytesOf(live_settings), record);
    EXPECT_EQ(CurrentParticleField(plugin_field), cells);
    EXPECT_EQ(LoadRandomState(), 777u);
}
#endif

TEST_F(HostCalls, NaNSpeedRebuildsOnEveryFrame)
{
    // A NaN never compares equal, not even to the very same bits in the snapshot after a
    // build: every frame rebuilds, which shows in the generator's advance by two draws per
    // pixel on each frame.
    void (*const edits[])(SettingsRecord&) = {
        [](SettingsRecord& s) { s.spread_speed = kNaN; },
        [](SettingsRecord& s) { s.speed_mean = kNaN; },
        [](SettingsRecord& s) { s.speed_range = kNaN; },
    };
    // A 2 × 3 frame is 6 pixels, two draws each: 12 steps from seed 100 is where one build leaves
    // the generator.
    std::uint32_t advanced = 100;
    for (int k = 0; k < 2 * 2 * 3; ++k) advanced = advanced * 214013u + 2531011u;
    for (std::size_t e = 0; e < std::size(edits); ++e) {
        SCOPED_TRACE(e);
        // Resets the record so only this case's field holds NaN, and releases the field from the
        // previous case.
        GetFilterTable();
        edits[e](live_settings);
        Frame frame(2, 3, 2);
        for (int k = 0; k < 3; ++k) {
            // Reseeding before each frame makes each check measure that frame alone; a frame that
            // skipped the build would leave the state at 100.
            SeedRandom(100);
            Process(frame);
            EXPECT_EQ(LoadRandomState(), advanced) << "frame " << k << " did not rebuild";
        }
    }
}

} // namespace
