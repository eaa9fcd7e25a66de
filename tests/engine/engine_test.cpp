// The effect engine as the host drives it: GetFilterTable, our own host services, ProcessFrame
// with a ProcInfo record, checked byte for byte against the literal reference.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <thread>
#endif

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "effect/random.h"
#include "host/boundary.h"
#include "host/engine_settings.h"
#include "host/plugin.h"
#include "host/plugin_field.h"
#include "host/settings.h"
#include "tests/reference/reference_engine.h"

#if defined(__SANITIZE_ADDRESS__)
// The failed-allocation case asks for petabytes: under AddressSanitizer that must come back as
// a null pointer, as from any allocator, rather than end the program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
const std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// ---- The fake host -----------------------------------------------------------------------

int fake_first_frame = 0;
void* fake_seen_handle = nullptr;
int fake_colour_calls = 0;
std::uint8_t fake_seen_colour[3] = {};

int QV_CDECL FakeQuerySelection(void* edit_handle, int* first, int* last)
{
    fake_seen_handle = edit_handle;
    *first = fake_first_frame;
    *last = fake_first_frame + 5; // a short selection: frames after it must keep moving
    return 1;
}

// Any fixed mapping serves: the plug-in copies pixels whole.
YcPixel BackgroundFor(const std::uint8_t bgr[3])
{
    return YcPixel{static_cast<std::int16_t>(bgr[0] * 100 + 7), static_cast<std::int16_t>(-bgr[1]),
                   static_cast<std::int16_t>(bgr[2] + 3000)};
}

int QV_CDECL FakeColourToYc(YcPixel* out, const std::uint8_t* bgr, int count)
{
    ++fake_colour_calls;
    std::memcpy(fake_seen_colour, bgr, 3);
    if (count == 1) *out = BackgroundFor(bgr);
    return 1;
}

HostServices fake_services{};

// A plug-in as a host starts it. GetFilterTable releases any field left from an earlier test.
FilterDescriptor* StartPlugin()
{
    FilterDescriptor* filter = GetFilterTable();
    fake_services.query_selection = &FakeQuerySelection;
    fake_services.colour_to_yc = &FakeColourToYc;
    filter->services = &fake_services;
    fake_first_frame = 1000;
    fake_colour_calls = 0;
    return filter;
}

// ---- Buffers -----------------------------------------------------------------------------

bool SamePixel(const YcPixel& a, const YcPixel& b) { return a.y == b.y && a.cb == b.cb && a.cr == b.cr; }

bool SamePixels(const std::vector<YcPixel>& a, const std::vector<YcPixel>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SamePixel(a[i], b[i])) return false;
    return true;
}

// A picture in which every pixel differs from its neighbours, so a misplaced pixel shows.
std::vector<YcPixel> Picture(std::size_t count, int salt)
{
    std::vector<YcPixel> pixels(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(i) * 2654435761u + static_cast<std::uint32_t>(salt);
        pixels[i] = YcPixel{static_cast<std::int16_t>(v & 0x7fff), static_cast<std::int16_t>(i % 30000),
                            static_cast<std::int16_t>(-static_cast<int>((v >> 17) & 0x3fff))};
    }
    return pixels;
}

std::vector<YcPixel> Garbage(std::size_t count)
{
    std::vector<YcPixel> pixels(count);
    for (auto& p : pixels) p = YcPixel{-12345, 23456, -32000};
    for (std::size_t i = 0; i < count; i += 7) pixels[i] = YcPixel{31000, -1, 77};
    return pixels;
}

std::size_t BufferSize(reference::Geometry g)
{
    // Geometry that gets no field still needs a buffer to hand over; it must stay untouched.
    if (!reference::FieldHoldable(g.width, g.height, g.stride) || g.stride <= 0 || g.height <= 0) return 64;
    return static_cast<std::size_t>(g.stride) * static_cast<std::size_t>(g.height);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- One processing call through the descriptor ------------------------------------------

struct FrameRun {
    int result = 0;
    bool exchanged = false;
    bool unexchanged = false;
    std::vector<YcPixel> image;   // the buffer handed in as `image`, after the call
    std::vector<YcPixel> scratch; // the buffer handed in as `scratch`, after the call
};

int handle_word = 0;

FrameRun RunFrame(FilterDescriptor* filter, reference::Geometry g, std::int32_t frame_offset,
                  const std::vector<YcPixel>& picture, const std::vector<YcPixel>& garbage)
{
    FrameRun run;
    run.image = picture;
    run.scratch = garbage;
    ProcInfo info{};
    info.image = run.image.data();
    info.scratch = run.scratch.data();
    info.width = g.width;
    info.height = g.height;
    info.stride = g.stride;
    info.frame_number = static_cast<std::int32_t>(static_cast<std::uint32_t>(fake_first_frame) +
                                                  static_cast<std::uint32_t>(frame_offset));
    info.edit_handle = &handle_word;
    fake_seen_handle = nullptr;
    run.result = filter->process_callback(filter, &info);
    run.exchanged = info.image == run.scratch.data() && info.scratch == run.image.data();
    run.unexchanged = info.image == run.image.data() && info.scratch == run.scratch.data();
    EXPECT_EQ(fake_seen_handle, &handle_word);
    return run;
}

// ---- The table of cases ------------------------------------------------------------------

struct EngineCase {
    const char* name;
    reference::Geometry geometry;
    void (*edit)(SettingsRecord&);
    std::vector<std::int32_t> offsets; // frames processed in turn on one field
};

// gtest prints the case by its name rather than as raw bytes.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

void Defaults(SettingsRecord&) {}

// The least height at which a field of `width` columns is built with streaming stores.
constexpr std::int32_t StreamingHeight(std::int32_t width)
{
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * sizeof(ParticleCell);
    return static_cast<std::int32_t>((kStreamingBuildBytes + row_bytes - 1) / row_bytes);
}

const EngineCase kEngineCases[] = {
    {"defaults", {37, 23, 37}, Defaults, {-3, 0, 1, 4, 9, 30, 200}},
    {"stride wider than width", {29, 17, 35}, Defaults, {0, 2, 6, 15, 70}},
    {"trigger inside",
     {40, 30, 44},
     [](SettingsRecord& s) {
         s.trigger_x = 17;
         s.trigger_y = 11;
     },
     {0, 1, 3, 8, 20, 60}},
    {"trigger outside",
     {33, 21, 33},
     [](SettingsRecord& s) {
         s.trigger_x = -40;
         s.trigger_y = 50;
     },
     {0, 14, 20, 30, 45}},
    {"trigger far outside, lowest",
     {19, 13, 21},
     [](SettingsRecord& s) {
         s.trigger_x = kIntMin;
         s.trigger_y = kIntMin;
         s.spread_speed = 1e9;
     },
     {0, 3, 4, 5, 100}},
    {"trigger far outside, highest",
     {19, 13, 19},
     [](SettingsRecord& s) {
         s.trigger_x = kIntMax;
         s.trigger_y = kIntMax;
         s.spread_speed = 2e9;
     },
     {0, 1, 2, 3}},
    {"trigger far outside, mixed",
     {16, 16, 16},
     [](SettingsRecord& s) {
         s.trigger_x = kIntMax;
         s.trigger_y = kIntMin;
         s.spread_speed = 1e8;
     },
     {30, 31, 32, 40}},
    {"spread speed 0", {31, 19, 31}, [](SettingsRecord& s) { s.spread_speed = 0.0; }, {-1, 0, 1, 5}},
    {"spread speed -0.0", {31, 19, 32}, [](SettingsRecord& s) { s.spread_speed = -0.0; }, {0, 1, 7}},
    {"spread speed negative",
     {30, 20, 30},
     [](SettingsRecord& s) {
         s.spread_speed = -2.5;
         s.trigger_x = 10;
         s.trigger_y = 5;
     },
     {-9, -4, -1, 0, 1, 6}},
    {"spread speed NaN", {25, 15, 25}, [](SettingsRecord& s) { s.spread_speed = kNaN; }, {0, 1, 50}},
    {"spread speed infinite", {25, 15, 25}, [](SettingsRecord& s) { s.spread_speed = kInf; }, {0, 1, 3}},
    {"spread speed tiny", {25, 15, 25}, [](SettingsRecord& s) { s.spread_speed = 1e-300; }, {0, 1, kIntMax}},
    {"speed range 0", {27, 18, 27}, [](SettingsRecord& s) { s.speed_range = 0.0; }, {2, 9, 25}},
    {"speed range negative", {27, 18, 30}, [](SettingsRecord& s) { s.speed_range = -8.0; }, {2, 9, 25}},
    {"speed mean below half the range",
     {27, 18, 27},
     [](SettingsRecord& s) {
         s.speed_mean = 1.0;
         s.speed_range = 9.0;
         s.trigger_x = 13;
     },
     {1, 5, 12, 40}},
    {"speed mean NaN", {21, 11, 21}, [](SettingsRecord& s) { s.speed_mean = kNaN; }, {0, 3, 10}},
    {"accelerations 0",
     {26, 26, 26},
     [](SettingsRecord& s) {
         s.accel_x = 0.0;
         s.accel_y = 0.0;
         s.speed_mean = 0.5;
         s.speed_range = 1.0;
     },
     {1, 4, 10, 30}},
    {"accelerations negative",
     {26, 22, 28},
     [](SettingsRecord& s) {
         s.accel_x = -0.07;
         s.accel_y = -0.2;
         s.trigger_x = 25;
         s.trigger_y = 21;
     },
     {1, 4, 10, 30}},
    {"accelerations huge",
     {24, 20, 24},
     [](SettingsRecord& s) {
         s.accel_x = 1e300;
         s.accel_y = -1e308;
     },
     {0, 1, 2, 9, 1000}},
    {"accelerations NaN",
     {24, 20, 24},
     [](SettingsRecord& s) {
         s.accel_x = kNaN;
         s.accel_y = 0.3;
     },
     {0, 1, 5}},
    {"acceleration infinite",
     {24, 20, 24},
     [](SettingsRecord& s) {
         s.accel_y = -kInf;
         s.spread_speed = 0.5;
     },
     {0, 1, 5}},
    // Wide rows whose pixels leave over every edge, and some rise and fall back in: the windows
    // of columns that the composition rules out without reading their cells border on others.
    {"leaving over every edge",
     {700, 90, 704},
     [](SettingsRecord& s) {
         s.trigger_x = 350;
         s.trigger_y = 45;
         s.spread_speed = 6.0;
         s.speed_mean = 4.0;
         s.speed_range = 6.0;
         s.accel_x = 0.03;
         s.accel_y = -0.05;
     },
     {10, 25, 40, 60, 80, 110, 160}},
    {"rising and falling back",
     {600, 80, 600},
     [](SettingsRecord& s) {
         s.trigger_x = -100;
         s.trigger_y = 200;
         s.spread_speed = 12.0;
         s.speed_mean = 9.0;
         s.speed_range = 2.0;
         s.accel_x = -0.02;
         s.accel_y = 0.3;
     },
     {25, 30, 45, 60, 75, 100}},
    {"frame offsets huge and negative",
     {23, 14, 23},
     Defaults,
     {kIntMin, -100000, -1, 0, 1, 2, 100000, kIntMax}},
    {"width 0", {0, 12, 5}, Defaults, {0, 5}},
    {"height 0", {12, 0, 12}, Defaults, {0, 5}},
    {"width and height 0, stride 0", {0, 0, 0}, Defaults, {3}},
    {"single pixel", {1, 1, 1}, Defaults, {0, 1, 2}},
    {"single column, wide stride", {1, 40, 9}, Defaults, {0, 3, 12}},
    {"one row", {64, 1, 70}, [](SettingsRecord& s) { s.trigger_x = 30; }, {0, 2, 5, 9}},
    {"wide rows, odd width",
     {301, 40, 310},
     [](SettingsRecord& s) {
         s.trigger_x = 150;
         s.trigger_y = 20;
         s.spread_speed = 7.0;
     },
     {0, 9, 30}},
    {"wide rows, trigger far outside",
     {517, 9, 517},
     [](SettingsRecord& s) {
         s.trigger_x = kIntMin + 3;
         s.trigger_y = 100;
         s.spread_speed = 1e7;
     },
     {214, 215, 300}},
    // 600 000 pixels draw every one of the 32768 values many times, for speed and angle alike.
    {"large frame, every draw value",
     {1000, 600, 1003},
     [](SettingsRecord& s) {
         s.trigger_x = 400;
         s.trigger_y = 250;
         s.accel_y = 0.02;
     },
     {0, 60, 250}},
    // Fields past the size at which the build turns to streaming stores, every width from 1 to
    // 8, each with an odd stride: every other row starts 8 bytes off a 16-byte boundary, rows
    // of one and two cells among them (width 2, stride 3 ended in a fault at a streaming store).
    {"streaming, width 1", {1, StreamingHeight(1), 3}, Defaults, {0, 2}},
    {"streaming, width 2", {2, StreamingHeight(2), 3}, Defaults, {0, 2}},
    {"streaming, width 2, spread 0",
     {2, StreamingHeight(2), 3},
     [](SettingsRecord& s) { s.spread_speed = 0.0; },
     {1}},
    {"streaming, width 3", {3, StreamingHeight(3), 5}, Defaults, {0, 2}},
    {"streaming, width 4", {4, StreamingHeight(4), 5}, Defaults, {0, 2}},
    {"streaming, width 5", {5, StreamingHeight(5), 7}, Defaults, {0, 2}},
    {"streaming, width 6", {6, StreamingHeight(6), 7}, Defaults, {0, 2}},
    {"streaming, width 7", {7, StreamingHeight(7), 7}, Defaults, {0, 2}},
    {"streaming, width 8", {8, StreamingHeight(8), 9}, Defaults, {0, 2}},
    // Geometry the host never sends.
    {"negative width", {-5, 8, 8}, Defaults, {0, 4}},
    {"negative height", {8, -5, 8}, Defaults, {0, 4}},
    {"width wider than stride", {12, 6, 10}, Defaults, {0, 4}},
    {"negative stride", {4, 6, -8}, Defaults, {0, 4}},
    {"negative width and stride", {-4, 6, -2}, Defaults, {1}},
    {"height 0, width beyond the stride", {10, 0, 5}, Defaults, {0, 2}},
    {"width 0, negative stride", {0, 3, -1}, Defaults, {0, 2}},
    {"size beyond the address space", {kIntMax, kIntMax, kIntMax}, Defaults, {1}},
};

class EngineMatchesReference : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineMatchesReference, ByteForByte)
{
    const EngineCase& c = GetParam();
    FilterDescriptor* filter = StartPlugin();
    SettingsRecord& live = *filter->settings_data;
    live.background[BackgroundBlueByte] = 12;
    live.background[BackgroundGreenByte] = 200;
    live.background[BackgroundRedByte] = 77;
    c.edit(live);
    const std::uint8_t background_bytes[3] = {12, 200, 77};
    const YcPixel background = BackgroundFor(background_bytes);

    const std::uint32_t seed = 0x9e3779b9u;
    SeedRandom(seed);
    std::uint32_t ref_state = seed;
    SettingsRecord ref_settings = live;
    ref_settings.frame_width = c.geometry.width;
    ref_settings.frame_height = c.geometry.height;
    ref_settings.frame_stride = c.geometry.stride;
    reference::Field field = reference::BuildField(ref_settings, ref_state);
    // A NaN speed never compares equal to the snapshot: every frame rebuilds, with new draws.
    const bool rebuilds_every_frame = std::isnan(ref_settings.spread_speed) ||
                                      std::isnan(ref_settings.speed_mean) ||
                                      std::isnan(ref_settings.speed_range);

    const std::size_t size = BufferSize(c.geometry);
    const std::vector<YcPixel> picture = Picture(size, 11);
    const std::vector<YcPixel> garbage = Garbage(size);

    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
        const std::int32_t offset = c.offsets[i];
        SCOPED_TRACE("frame offset " + std::to_string(offset));
        if (i > 0 && rebuilds_every_frame) field = reference::BuildField(ref_settings, ref_state);
        const FrameRun run = RunFrame(filter, c.geometry, offset, picture, garbage);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(LoadRandomState(), ref_state) << "draws differ from the reference's";
        EXPECT_TRUE(SamePixels(run.image, picture)) << "the input buffer was written";
        if (!field.present) {
            // A frame without pixels is exchanged whatever its stride; one with pixels passes
            // through.
            const bool empty = c.geometry.width <= 0 || c.geometry.height <= 0;
            EXPECT_EQ(run.exchanged, empty);
            EXPECT_EQ(run.unexchanged, !empty);
            EXPECT_TRUE(SamePixels(run.scratch, garbage)) << "a frame without a field was written";
            EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
            continue;
        }
        EXPECT_TRUE(run.exchanged);
        std::vector<YcPixel> expected = garbage;
        reference::ComposeFrame(field, ref_settings, offset, picture, expected, background);
        EXPECT_TRUE(SamePixels(run.scratch, expected)) << "composed frame differs";
        EXPECT_EQ(fake_colour_calls, static_cast<int>(i + 1));
        EXPECT_EQ(std::memcmp(fake_seen_colour, background_bytes, 3), 0);

        const ParticleCell* cells = CurrentParticleField(plugin_field);
        ASSERT_NE(cells, nullptr);
        if (i > 0 && !rebuilds_every_frame) continue;
        int mismatches = 0;
        for (std::int32_t y = 0; y < field.geometry.height; ++y) {
            for (std::int32_t x = 0; x < field.geometry.width; ++x) {
                const ParticleCell& got = cells[static_cast<std::size_t>(y) * c.geometry.stride + x];
                const reference::Cell& want = field.At(x, y);
                if (!SameBits(got.release_time, want.release_time) || !SameBits(got.vel_x, want.vel_x) ||
                    !SameBits(got.vel_y, want.vel_y)) {
                    if (++mismatches <= 3) ADD_FAILURE() << "cell (" << x << ", " << y << ") differs";
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineMatchesReference, ::testing::ValuesIn(kEngineCases),
                         [](const ::testing::TestParamInfo<EngineCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- The worked example ------------------------------------------------------------------

int fresh_thread_draw = -1;

#if defined(_WIN32)
DWORD WINAPI DrawOnFreshThread(LPVOID)
{
    fresh_thread_draw = NextRandom();
    return 0;
}
#endif

int FirstDrawOnFreshThread()
{
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, 0, &DrawOnFreshThread, nullptr, 0, nullptr);
    if (thread == nullptr) return -2;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    std::thread([] { fresh_thread_draw = NextRandom(); }).join();
#endif
    return fresh_thread_draw;
}

TEST(WorkedExample, FirstDraws)
{
    SeedRandom(0);
    EXPECT_EQ(NextRandom(), 38);
    EXPECT_EQ(FirstDrawOnFreshThread(), 41);
    // The other thread's draw left this thread's sequence alone: 38 was followed by these.
    std::uint32_t state = 0;
    reference::NextRandom(state);
    EXPECT_EQ(NextRandom(), reference::NextRandom(state));
}

TEST(WorkedExample, FirstTwoPixelsAfterSeedZero)
{
    FilterDescriptor* filter = StartPlugin();
    SeedRandom(0);
    const std::vector<YcPixel> picture = Picture(4, 3);
    const FrameRun run = RunFrame(filter, {2, 1, 2}, 0, picture, Garbage(4));
    ASSERT_EQ(run.result, 1);
    const ParticleCell* cells = CurrentParticleField(plugin_field);
    ASSERT_NE(cells, nullptr);

    EXPECT_EQ(cells[0].release_time, 0.0);
    EXPECT_NEAR(cells[0].vel_x, 0.227, 0.0005);
    EXPECT_NEAR(cells[0].vel_y, 2.496, 0.0005);
    EXPECT_NEAR(std::hypot(cells[0].vel_x, cells[0].vel_y), 2.506, 0.0005);
    EXPECT_NEAR(std::atan2(cells[0].vel_y, cells[0].vel_x), 1.480, 0.0005);

    EXPECT_EQ(cells[1].release_time, 1.0 / 3.0);
    EXPECT_NEAR(cells[1].vel_x, 5.125, 0.0005);
    EXPECT_NEAR(cells[1].vel_y, 2.586, 0.0005);
    EXPECT_NEAR(std::hypot(cells[1].vel_x, cells[1].vel_y), 5.741, 0.0005);
    EXPECT_NEAR(std::atan2(cells[1].vel_y, cells[1].vel_x), 0.467, 0.0005);

    // At offset 0 nothing has left yet.
    EXPECT_TRUE(SamePixel(run.scratch[0], picture[0]));
    EXPECT_TRUE(SamePixel(run.scratch[1], picture[1]));
}

// ---- Composition semantics, on fields whose paths are known exactly -----------------------

// A field with every velocity 0 and the given release pattern; the accelerations then move
// every released pixel by exactly accel × t².
struct Scene {
    FilterDescriptor* filter;
    reference::Geometry geometry;
    std::vector<YcPixel> picture;
    std::vector<YcPixel> garbage;
    YcPixel background;
};

Scene StillScene(reference::Geometry g, double spread_speed, std::int32_t trigger_x, double accel_x,
                 double accel_y)
{
    Scene scene{StartPlugin(),
                g,
                Picture(static_cast<std::size_t>(g.stride) * g.height, 5),
                Garbage(static_cast<std::size_t>(g.stride) * g.height),
                {}};
    SettingsRecord& s = *scene.filter->settings_data;
    s.speed_mean = 0.0;
    s.speed_range = 0.0;
    s.spread_speed = spread_speed;
    s.trigger_x = trigger_x;
    s.accel_x = accel_x;
    s.accel_y = accel_y;
    s.background[BackgroundRedByte] = 9;
    const std::uint8_t bytes[3] = {0, 0, 9};
    scene.background = BackgroundFor(bytes);
    return scene;
}

// Expected scratch: source column/row per position, -1 for background; beyond the width the
// garbage stays.
std::vector<YcPixel> Expected(const Scene& scene, const std::vector<int>& source_index)
{
    std::vector<YcPixel> out = scene.garbage;
    const reference::Geometry g = scene.geometry;
    for (std::int32_t y = 0; y < g.height; ++y) {
        for (std::int32_t x = 0; x < g.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * g.stride + x;
            const int from = source_index[static_cast<std::size_t>(y) * g.width + x];
            out[at] = from < 0 ? scene.background : scene.picture[static_cast<std::size_t>(from)];
        }
    }
    return out;
}

struct RoundingCase {
    double accel_x;
    std::vector<int> sources; // by column of a 6 × 1 frame with stride 8
};

TEST(Composition, RoundsHalvesTowardsPlusInfinity)
{
    // t = 1, so pixel x sits at exactly x + accel_x.
    const RoundingCase cases[] = {
        {-2.5, {2, 3, 4, 5, -1, -1}}, // x − 2.5 → x − 2: pixels 0 and 1 leave, 2 lands on 0
        {-0.5, {0, 1, 2, 3, 4, 5}},   // x − 0.5 → x: −0.5 gives 0
        {2.5, {-1, -1, -1, 0, 1, 2}}, // x + 2.5 → x + 3
        {0.49999999999999994, {-1, 0, 1, 2, 3, 4}}, // 0.49999999999999994 + 0.5 is 1.0
        {-1.5, {1, 2, 3, 4, 5, -1}},                // x − 1.5 → x − 1
    };
    for (const RoundingCase& c : cases) {
        SCOPED_TRACE(c.accel_x);
        Scene scene = StillScene({6, 1, 8}, 0.0, 0, c.accel_x, 0.0);
        const FrameRun run = RunFrame(scene.filter, scene.geometry, 1, scene.picture, scene.garbage);
        EXPECT_TRUE(run.exchanged);
        EXPECT_TRUE(SamePixels(run.scratch, Expected(scene, c.sources)));
    }
}

TEST(Composition, AccelerationIsAccelTimesTSquared)
{
    // accel_y 0.1 at t = 10 moves each pixel exactly 10 rows down, not 5.
    Scene scene = StillScene({3, 12, 4}, 0.0, 0, 0.0, 0.1);
    const FrameRun run = RunFrame(scene.filter, scene.geometry, 10, scene.picture, scene.garbage);
    std::vector<int> sources(3 * 12, -1);
    for (int x = 0; x < 3; ++x) {
        sources[10 * 3 + x] = 0 * 4 + x;
        sources[11 * 3 + x] = 1 * 4 + x;
    }
    EXPECT_TRUE(SamePixels(run.scratch, Expected(scene, sources)));
}

struct OverlapCase {
    const char* what;
    reference::Geometry geometry;
    double spread_speed;
    std::int32_t trigger_x;
    double accel_x;
    double accel_y;
    std::vector<int> sources; // by position, as in Expected
};

TEST(Composition, LastWriteInTraversalOrderWins)
{
    // Release time = |x − trigger| / spread speed; at offset 1 the released pixels have t = 1
    // and sit at exactly their position plus the accelerations.
    const OverlapCase cases[] = {
        // Released pixel 0 moves onto column 1; unreleased pixel 1 is written later and wins.
        {"unreleased pixel written later", {4, 1, 6}, 1.0, 0, 1.0, 0.0, {-1, 1, 2, 3}},
        // Released pixel 3 moves onto column 2 after unreleased pixel 2 was written: it wins.
        {"released pixel written later", {4, 1, 6}, 1.0, 3, -1.0, 0.0, {0, 1, 3, -1}},
        // Two rows all released, moving one row up: row 1 lands on row 0 after row 0 left.
        {"later row onto an earlier one", {3, 2, 3}, 0.0, 0, 0.0, -1.0, {3, 4, 5, -1, -1, -1}},
    };
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene = StillScene(c.geometry, c.spread_speed, c.trigger_x, c.accel_x, c.accel_y);
        const FrameRun run = RunFrame(scene.filter, scene.geometry, 1, scene.picture, scene.garbage);
        EXPECT_TRUE(SamePixels(run.scratch, Expected(scene, c.sources)));
    }
}

TEST(Composition, BackgroundOnlyWhereNothingLands)
{
    // Every pixel gone: the whole frame is background, the columns beyond the width untouched.
    Scene scene = StillScene({5, 4, 7}, 0.0, 0, 1e6, 0.0);
    const FrameRun run = RunFrame(scene.filter, scene.geometry, 3, scene.picture, scene.garbage);
    EXPECT_TRUE(SamePixels(run.scratch, Expected(scene, std::vector<int>(20, -1))));
    // Nothing released: the frame is the input, no background left.
    const FrameRun still = RunFrame(scene.filter, scene.geometry, 0, scene.picture, scene.garbage);
    std::vector<int> own(20);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) own[static_cast<std::size_t>(y * 5 + x)] = y * 7 + x;
    EXPECT_TRUE(SamePixels(still.scratch, Expected(scene, own)));
}

TEST(Composition, FramesAfterTheSelectionKeepMoving)
{
    // The selection is frames 1000 to 1005; frame 1020 still moves: 0.01 × 20² = 4 rows.
    Scene scene = StillScene({2, 6, 2}, 0.0, 0, 0.0, 0.01);
    const FrameRun run = RunFrame(scene.filter, scene.geometry, 20, scene.picture, scene.garbage);
    EXPECT_TRUE(SamePixels(run.scratch, Expected(scene, {-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3})));
}

TEST(Composition, OnlyBackgroundAndAccelerationsChangeWithoutRebuild)
{
    FilterDescriptor* filter = StartPlugin();
    SettingsRecord& live = *filter->settings_data;
    const reference::Geometry g{21, 13, 24};
    const std::vector<YcPixel> picture = Picture(24 * 13, 8);
    const std::vector<YcPixel> garbage = Garbage(24 * 13);
    SeedRandom(77);
    std::uint32_t ref_state = 77;
    SettingsRecord ref = live;
    ref.frame_width = g.width;
    ref.frame_height = g.height;
    ref.frame_stride = g.stride;
    const reference::Field field = reference::BuildField(ref, ref_state);
    RunFrame(filter, g, 6, picture, garbage);
    ASSERT_EQ(LoadRandomState(), ref_state);

    struct Edit {
        const char* what;
        void (*apply)(SettingsRecord&);
        bool rebuilds;
    };
    const Edit edits[] = {
        {"background", [](SettingsRecord& s) { s.background[BackgroundGreenByte] = 99; }, false},
        {"accel_x", [](SettingsRecord& s) { s.accel_x = -0.4; }, false},
        {"accel_y", [](SettingsRecord& s) { s.accel_y = 0.9; }, false},
        {"trigger_x", [](SettingsRecord& s) { s.trigger_x = 4; }, true},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        e.apply(live);
        e.apply(ref);
        const std::uint32_t before = LoadRandomState();
        const FrameRun run = RunFrame(filter, g, 6, picture, garbage);
        if (e.rebuilds) {
            EXPECT_NE(LoadRandomState(), before);
            continue;
        }
        EXPECT_EQ(LoadRandomState(), before) << "rebuilt the field";
        std::vector<YcPixel> expected = garbage;
        const std::uint8_t bytes[3] = {ref.background[0], ref.background[1], ref.background[2]};
        reference::ComposeFrame(field, ref, 6, picture, expected, BackgroundFor(bytes));
        EXPECT_TRUE(SamePixels(run.scratch, expected));
    }
}

// ---- Frames without a field ----------------------------------------------------------------

TEST(NoField, FailedAllocationPassesThroughAndTheNextFrameTriesAgain)
{
    FilterDescriptor* filter = StartPlugin();
    // Representable as a size, far beyond any memory: the allocation fails.
    const reference::Geometry huge{1, 1 << 20, 1 << 28};
    const std::vector<YcPixel> picture = Picture(64, 2);
    const std::vector<YcPixel> garbage = Garbage(64);
    SeedRandom(5);
    const FrameRun run = RunFrame(filter, huge, 3, picture, garbage);
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(run.unexchanged);
    EXPECT_TRUE(SamePixels(run.image, picture));
    EXPECT_TRUE(SamePixels(run.scratch, garbage));
    EXPECT_EQ(CurrentParticleField(plugin_field), nullptr);
    EXPECT_EQ(LoadRandomState(), 5u) << "draws made without a field";

    // Same settings, a frame that fits: built now, although the settings did not change.
    const FrameRun next = RunFrame(filter, {4, 4, 4}, 3, Picture(16, 2), Garbage(16));
    EXPECT_TRUE(next.exchanged);
    EXPECT_NE(CurrentParticleField(plugin_field), nullptr);
}

} // namespace

// ---- Released columns, as the composition's fast path reads them --------------------------

TEST(ReleasedColumns, MatchTheCellsOfEveryRowAtEveryTime)
{
    struct Shape {
        std::int32_t width, height, trigger_x, trigger_y;
        double spread_speed;
    };
    const Shape shapes[] = {
        {40, 9, 17, 4, 3.0},      {40, 9, 17, 4, -2.5},   {33, 7, -20, 40, 1.5},
        {33, 7, 90, -3, -0.75},   {25, 5, 0, 0, 0.0},     {25, 5, 3, 2, kNaN},
        {25, 5, 3, 2, kInf},      {25, 5, 3, 2, -kInf},   {21, 6, kIntMin, kIntMax, 1e9},
        {21, 6, kIntMax, 2, 7e8}, {64, 3, 31, 1, 1e-300}, {1, 4, 0, 9, 2.0},
    };
    const auto field = std::make_unique<ParticleField>();
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.spread_speed);
        SettingsRecord s{};
        InitDefaultSettings(&s);
        s.frame_width = shape.width;
        s.frame_height = shape.height;
        s.frame_stride = shape.width + 3;
        s.trigger_x = shape.trigger_x;
        s.trigger_y = shape.trigger_y;
        s.spread_speed = shape.spread_speed;
        std::uint32_t state = 1;
        BuildParticleField(*field, PluginDrawTables(), s, state);
        const ParticleCell* cells = CurrentParticleField(*field);
        ASSERT_NE(cells, nullptr);
        // Every release time, and the integers around it, as frame times.
        std::vector<double> times = {-3.0, 0.0, 1.0, 1e12};
        for (std::int32_t i = 0; i < shape.height * s.frame_stride; i += 1) {
            const double r = cells[i].release_time;
            if (i % s.frame_stride >= shape.width || !std::isfinite(r) || std::fabs(r) > 1e15) continue;
            times.push_back(std::floor(r));
            times.push_back(std::floor(r) + 1.0);
            times.push_back(std::floor(r) - 1.0);
        }
        int mismatches = 0;
        for (double t0 : times) {
            for (std::int32_t y = 0; y < shape.height; ++y) {
                const ReleasedSpan span = ReleasedColumns(*field, y, t0);
                for (std::int32_t x = 0; x < shape.width; ++x) {
                    const bool expected =
                        t0 - cells[static_cast<std::size_t>(y) * s.frame_stride + x].release_time > 0.0;
                    const bool got = (span.begin <= x && x < span.end) != span.outside;
                    if (expected != got && ++mismatches <= 3)
                        ADD_FAILURE() << "t0 " << t0 << " row " << y << " column " << x;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
    FreeParticleField(*field);
}
