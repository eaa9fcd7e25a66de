// The frei0r module loaded the way a host loads it (dlopen, then the f0r_* entries): what it
// says about itself, parameter set/get, the mapping of the parameters onto the window's values
// and of the host's time onto frame offsets, and frames compared with the literal reference
// engine, alpha included, for ordinary and broken parameter values, on several threads.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "effect/settings_table.h"
#include "frei0r/parameters.h"
#include "host/settings.h"
#include "tests/frei0r/reference_frame.h"
#include "tests/reference/host_float_state.h"

// Every malloc, calloc and realloc of the process is counted while `counting` is set, the
// module's included (operator new and the thread library allocate through them). The
// sanitizers' runtimes intercept these functions themselves, so under one the test that counts
// is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_SANITIZER_MALLOC 1
#endif
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

#if !defined(QV_SANITIZER_MALLOC) && defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* p, std::size_t bytes);

void* malloc(std::size_t bytes)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return __libc_malloc(bytes);
}
void* calloc(std::size_t count, std::size_t bytes)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return __libc_calloc(count, bytes);
}
void* realloc(void* p, std::size_t bytes)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return __libc_realloc(p, bytes);
}
}
#define QV_COUNTS_MALLOC 1
#endif

namespace {

using qvfrei0r::ParameterValues;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The module's entries, looked up by name as hosts do.
struct Module {
    void* handle = nullptr;
    decltype(&f0r_init) init = nullptr;
    decltype(&f0r_deinit) deinit = nullptr;
    decltype(&f0r_get_plugin_info) get_plugin_info = nullptr;
    decltype(&f0r_get_param_info) get_param_info = nullptr;
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) set_param = nullptr;
    decltype(&f0r_get_param_value) get_param = nullptr;
    decltype(&f0r_update) update = nullptr;
};

template <typename F>
void Resolve(void* handle, const char* name, F* out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(*out, nullptr) << name;
}

Module& LoadedModule()
{
    static Module m = [] {
        Module loaded;
        loaded.handle = dlopen(QV_FREI0R_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (loaded.handle == nullptr) return loaded;
        Resolve(loaded.handle, "f0r_init", &loaded.init);
        Resolve(loaded.handle, "f0r_deinit", &loaded.deinit);
        Resolve(loaded.handle, "f0r_get_plugin_info", &loaded.get_plugin_info);
        Resolve(loaded.handle, "f0r_get_param_info", &loaded.get_param_info);
        Resolve(loaded.handle, "f0r_construct", &loaded.construct);
        Resolve(loaded.handle, "f0r_destruct", &loaded.destruct);
        Resolve(loaded.handle, "f0r_set_param_value", &loaded.set_param);
        Resolve(loaded.handle, "f0r_get_param_value", &loaded.get_param);
        Resolve(loaded.handle, "f0r_update", &loaded.update);
        loaded.init();
        return loaded;
    }();
    return m;
}

class Frei0rModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = &LoadedModule();
        ASSERT_NE(m->handle, nullptr) << dlerror();
    }
    Module* m = nullptr;
};

bool SameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST_F(Frei0rModule, DescribesItselfAsAnRgbaFilterWithTheWindowsSettings)
{
    f0r_plugin_info_t info{};
    m->get_plugin_info(&info);
    EXPECT_STREQ(info.name, "quorvel");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, 12);
    ASSERT_NE(info.explanation, nullptr);

    struct Expected {
        const char* name;
        int type;
    };
    const Expected expected[] = {
        {"background", F0R_PARAM_COLOR},  {"trigger_x", F0R_PARAM_DOUBLE},
        {"trigger_y", F0R_PARAM_DOUBLE},  {"spread_speed", F0R_PARAM_DOUBLE},
        {"speed_mean", F0R_PARAM_DOUBLE}, {"speed_range", F0R_PARAM_DOUBLE},
        {"accel_x", F0R_PARAM_DOUBLE},    {"accel_y", F0R_PARAM_DOUBLE},
        {"frame_rate", F0R_PARAM_DOUBLE}, {"start_frame", F0R_PARAM_DOUBLE},
        {"time_in_ms", F0R_PARAM_BOOL},   {"frame", F0R_PARAM_DOUBLE},
    };
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t p{};
        m->get_param_info(&p, i);
        SCOPED_TRACE(i);
        EXPECT_STREQ(p.name, expected[i].name);
        EXPECT_EQ(p.type, expected[i].type);
        ASSERT_NE(p.explanation, nullptr);
        // Every setting's explanation ends with an example, "(parameter is value)", that a user
        // may take at its word: the module must map the parameter onto that value.
        if (i < qvfrei0r::TriggerX || i > qvfrei0r::AccelY) continue;
        const char* example = std::strrchr(p.explanation, '(');
        ASSERT_NE(example, nullptr) << p.explanation;
        double parameter = kNaN;
        double value = kNaN;
        ASSERT_EQ(std::sscanf(example, "(%lf is %lf)", &parameter, &value), 2) << p.explanation;
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        values.number[i] = parameter;
        const SettingsRecord s = qvfrei0r::MakeSettings(values, 1, 1, 1);
        const SettingInfo* field = FindSetting(p.name);
        ASSERT_NE(field, nullptr) << p.name;
        EXPECT_EQ(ReadSetting(reinterpret_cast<const unsigned char*>(&s), *field), value) << p.explanation;
    }
    // An index the module does not have leaves the record alone.
    for (int bad : {-1, 12, 1000}) {
        f0r_param_info_t p{"untouched", 99, nullptr};
        m->get_param_info(&p, bad);
        EXPECT_STREQ(p.name, "untouched");
        EXPECT_EQ(p.type, 99);
    }
}

TEST_F(Frei0rModule, GetReturnsExactlyWhatSetStored)
{
    f0r_instance_t inst = m->construct(16, 8);
    ASSERT_NE(inst, nullptr);
    const double values[] = {0.0,
                             1.0,
                             0.25,
                             0.0015,
                             -2.5,
                             7.0,
                             1e300,
                             -0.0,
                             5e-324,
                             kInf,
                             -kInf,
                             kNaN,
                             std::bit_cast<double>(UINT64_C(0x7ff4000000000123))};
    for (int index = 1; index < qvfrei0r::ParameterCount; ++index) {
        for (double v : values) {
            m->set_param(inst, &v, index);
            double back = 0.5;
            m->get_param(inst, &back, index);
            EXPECT_TRUE(SameBits(back, v)) << "parameter " << index << " value " << v;
        }
    }
    const f0r_param_color_t colours[] = {{0.2f, 0.4f, 0.6f},
                                         {-1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()},
                                         {1.0f, 0.0f, std::numeric_limits<float>::infinity()}};
    for (const f0r_param_color_t& c : colours) {
        m->set_param(inst, const_cast<f0r_param_color_t*>(&c), qvfrei0r::Background);
        f0r_param_color_t back{};
        m->get_param(inst, &back, qvfrei0r::Background);
        EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
    }
    // Indices the module does not have are ignored, in both directions.
    double untouched = 0.75;
    m->set_param(inst, &untouched, 12);
    m->set_param(inst, &untouched, -1);
    m->get_param(inst, &untouched, 12);
    EXPECT_EQ(untouched, 0.75);
    m->destruct(inst);
}

TEST_F(Frei0rModule, DefaultsAreThePlugInsDefaultSettings)
{
    f0r_instance_t inst = m->construct(8, 8);
    ASSERT_NE(inst, nullptr);
    const ParameterValues defaults = qvfrei0r::DefaultParameterValues();
    // The values the README and saved projects give for the defaults, bit for bit.
    const double documented[qvfrei0r::ParameterCount] = {0.0, 0.0,   0.0,   0.0003, 0.005, 0.005,
                                                         0.0, 0.001, 0.025, 0.0,    0.0,   -1.0};
    for (int index = 1; index < qvfrei0r::ParameterCount; ++index) {
        double v = kNaN;
        m->get_param(inst, &v, index);
        EXPECT_TRUE(SameBits(v, defaults.number[index])) << index;
        EXPECT_TRUE(SameBits(v, documented[index])) << index;
    }
    m->destruct(inst);

    SettingsRecord expected{};
    InitDefaultSettings(&expected);
    expected.frame_width = 8;
    expected.frame_height = 8;
    expected.frame_stride = 8;
    const SettingsRecord made = qvfrei0r::MakeSettings(defaults, 8, 8, 8);
    EXPECT_EQ(std::memcmp(&made, &expected, sizeof made), 0);
    EXPECT_EQ(qvfrei0r::FrameOffset(defaults, 1.0), 25);
}

// Every value each field of the window can hold comes out of exactly the parameter value the
// README gives for it: value / factor, the window's value with the decimal point moved.
TEST(Frei0rParameters, EveryValueOfTheWindowIsReachable)
{
    struct Field {
        int index;
        int low_position;
        int high_position;
        double factor; // the window's value over the parameter's
    };
    const Field fields[] = {
        {qvfrei0r::TriggerX, -1000, 3000, 10000.0},  {qvfrei0r::TriggerY, -1000, 3000, 10000.0},
        {qvfrei0r::SpreadSpeed, 0, 200000, 10000.0}, {qvfrei0r::SpeedMean, 0, 20000, 1000.0},
        {qvfrei0r::SpeedRange, 0, 20000, 1000.0},    {qvfrei0r::AccelX, -10000, 10000, 100.0},
        {qvfrei0r::AccelY, -10000, 10000, 100.0},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(qvfrei0r::ParameterFactor(f.index), f.factor) << f.index;
        const bool whole = f.index == qvfrei0r::TriggerX || f.index == qvfrei0r::TriggerY;
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        int wrong = 0;
        for (int k = f.low_position; k <= f.high_position; ++k) {
            // As a host writes it: the window's value, then divided by the factor.
            values.number[f.index] = (whole ? k : k / 100.0) / f.factor;
            const SettingsRecord s = qvfrei0r::MakeSettings(values, 1, 1, 1);
            double got = 0.0;
            double want = k / 100.0; // the window's position ÷ 100.0
            switch (f.index) {
            case qvfrei0r::TriggerX:
                got = s.trigger_x;
                want = k;
                break;
            case qvfrei0r::TriggerY:
                got = s.trigger_y;
                want = k;
                break;
            case qvfrei0r::SpreadSpeed: got = s.spread_speed; break;
            case qvfrei0r::SpeedMean: got = s.speed_mean; break;
            case qvfrei0r::SpeedRange: got = s.speed_range; break;
            case qvfrei0r::AccelX: got = s.accel_x; break;
            case qvfrei0r::AccelY: got = s.accel_y; break;
            }
            if (!SameBits(got, want) && !(got == 0.0 && want == 0.0) && ++wrong <= 3) {
                ADD_FAILURE() << "parameter " << f.index << " position " << k << " gives " << got;
            }
        }
        EXPECT_EQ(wrong, 0) << "parameter " << f.index;
    }
    ParameterValues values = qvfrei0r::DefaultParameterValues();
    for (int k = 0; k <= 255; ++k) {
        const float c = static_cast<float>(k / 255.0);
        values.background = qvfrei0r::Colour{c, c, c};
        const SettingsRecord s = qvfrei0r::MakeSettings(values, 1, 1, 1);
        ASSERT_EQ(s.background[BackgroundRedByte], k);
        ASSERT_EQ(s.background[BackgroundGreenByte], k);
        ASSERT_EQ(s.background[BackgroundBlueByte], k);
    }
}

// Values beyond 0..1 continue the lines; what an int cannot hold saturates, NaN reads as 0, and
// the doubles of the record take NaN and infinities as they come.
TEST(Frei0rParameters, ValuesBeyondTheRangeGiveTheRecordsValues)
{
    struct Case {
        int index;
        double value;
        double expected;
    };
    const Case cases[] = {
        {qvfrei0r::TriggerX, 2.0, 20000.0},       {qvfrei0r::TriggerX, -1.0, -10000.0},
        {qvfrei0r::TriggerX, 1e30, 2147483647.0}, {qvfrei0r::TriggerY, -kInf, -2147483648.0},
        {qvfrei0r::TriggerY, kNaN, 0.0},          {qvfrei0r::SpreadSpeed, -0.001, -10.0},
        {qvfrei0r::SpreadSpeed, kNaN, kNaN},      {qvfrei0r::SpreadSpeed, kInf, kInf},
        {qvfrei0r::SpeedMean, -1.0, -1000.0},     {qvfrei0r::SpeedRange, 1e306, kInf},
        {qvfrei0r::AccelX, -kInf, -kInf},         {qvfrei0r::AccelY, 1.5, 150.0},
    };
    for (const Case& c : cases) {
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        values.number[c.index] = c.value;
        const SettingsRecord s = qvfrei0r::MakeSettings(values, 1, 1, 1);
        const double fields[] = {0.0,
                                 static_cast<double>(s.trigger_x),
                                 static_cast<double>(s.trigger_y),
                                 s.spread_speed,
                                 s.speed_mean,
                                 s.speed_range,
                                 s.accel_x,
                                 s.accel_y};
        const double got = fields[c.index];
        EXPECT_TRUE(SameBits(got, c.expected) || (std::isnan(got) && std::isnan(c.expected)))
            << "parameter " << c.index << " value " << c.value << " gives " << got;
    }
    struct ColourCase {
        float component;
        int byte;
    };
    const ColourCase colours[] = {{-0.5f, 0},
                                  {2.0f, 255},
                                  {std::numeric_limits<float>::quiet_NaN(), 0},
                                  {std::numeric_limits<float>::infinity(), 255},
                                  {0.5f, 128}};
    for (const ColourCase& c : colours) {
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        values.background = qvfrei0r::Colour{c.component, 0.0f, 0.0f};
        EXPECT_EQ(qvfrei0r::MakeSettings(values, 1, 1, 1).background[BackgroundRedByte], c.byte)
            << c.component;
    }
}

// The hosts' own formulas for the time of frame n, in double: MLT hands n / fps in seconds,
// ffmpeg's frei0r filter n × (den / num) × 1000 in milliseconds. Each must give frame offset
// n − start for every n.
TEST(Frei0rParameters, HostTimesGiveWholeFrames)
{
    struct Rate {
        int num;
        int den;
    };
    const Rate rates[] = {{25, 1}, {30000, 1001}, {24000, 1001}, {60000, 1001}, {50, 1}, {24, 1}, {15, 1}};
    for (const Rate& r : rates) {
        const double fps = static_cast<double>(r.num) / r.den;
        for (int start : {0, 7, 100000}) {
            ParameterValues mlt = qvfrei0r::DefaultParameterValues();
            mlt.number[qvfrei0r::FrameRate] = fps / 1000.0;
            mlt.number[qvfrei0r::StartFrame] = start / 1000000.0;
            ParameterValues ffmpeg = mlt;
            ffmpeg.number[qvfrei0r::TimeInMs] = 1.0;
            const double time_base = static_cast<double>(r.den) / r.num; // av_q2d of 1/fps
            int wrong = 0;
            for (std::int64_t n = 0; n <= 400000; ++n) {
                const double mlt_time = static_cast<double>(n) / fps;
                const double ffmpeg_time = static_cast<double>(n) * time_base * 1000;
                const std::int32_t want = static_cast<std::int32_t>(n - start);
                if ((qvfrei0r::FrameOffset(mlt, mlt_time) != want ||
                     qvfrei0r::FrameOffset(ffmpeg, ffmpeg_time) != want) &&
                    ++wrong <= 3) {
                    ADD_FAILURE() << r.num << "/" << r.den << " start " << start << " frame " << n;
                }
            }
        }
    }
}

// The frame the editors' descriptions hand: MLT interpolates the animation 0=0;10000000=1 to
// 0 + (1 − 0) × (n / 10000000.0) at frame n. It gives frame offset n − start whatever the time
// and the frame rate say; unset (below 0), the time decides again.
TEST(Frei0rParameters, TheHostsFrameReplacesTheTime)
{
    for (int start : {0, 7, 100000}) {
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        values.number[qvfrei0r::StartFrame] = start / 1000000.0;
        values.number[qvfrei0r::FrameRate] = kNaN;
        int wrong = 0;
        for (std::int64_t n = 0; n <= 2000000; ++n) {
            values.number[qvfrei0r::Frame] = 0.0 + (1.0 - 0.0) * (static_cast<double>(n) / 10000000.0);
            if (qvfrei0r::FrameOffset(values, kNaN) != n - start && ++wrong <= 3)
                ADD_FAILURE() << "start " << start << " frame " << n;
        }
    }
    ParameterValues values = qvfrei0r::DefaultParameterValues();
    values.number[qvfrei0r::Frame] = -1.0;
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 2.0), 50);
    values.number[qvfrei0r::Frame] = kNaN; // not a number: unset as well
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 2.0), 50);
}

TEST(Frei0rParameters, TimesWithoutAFrameGiveZeroOrTheLimits)
{
    ParameterValues values = qvfrei0r::DefaultParameterValues();
    EXPECT_EQ(qvfrei0r::FrameOffset(values, kNaN), 0);
    EXPECT_EQ(qvfrei0r::FrameOffset(values, kInf), INT32_MAX);
    EXPECT_EQ(qvfrei0r::FrameOffset(values, -kInf), INT32_MIN);
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 1e300), INT32_MAX);
    EXPECT_EQ(qvfrei0r::FrameOffset(values, -0.02), 0); // −0.5 rounds up to 0
    EXPECT_EQ(qvfrei0r::FrameOffset(values, -0.021), -1);
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 0.02), 1); // 0.5 rounds up to 1
    values.number[qvfrei0r::FrameRate] = 0.0;
    EXPECT_EQ(qvfrei0r::FrameOffset(values, kInf), 0); // 0 × ∞
    values.number[qvfrei0r::FrameRate] = kNaN;
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 1.0), 0);
    values = qvfrei0r::DefaultParameterValues();
    values.number[qvfrei0r::StartFrame] = kInf;
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 1.0), INT32_MIN);
    values.number[qvfrei0r::StartFrame] = -1.0; // starts a million frames before time 0
    EXPECT_EQ(qvfrei0r::FrameOffset(values, 0.0), 1000000);
}

// ffmpeg's frei0r filter (5.1) hands a frame whose lines it copied the time of the copy's
// missing timestamp: INT64_MIN × time base × 1000 milliseconds.
double FfmpegMissingTime(double time_base) { return static_cast<double>(INT64_MIN) * time_base * 1000; }

// A time before −2^31 seconds is missing: with `frame` unset, the instance's count of frames
// stands for the frame; any other time, or `frame` set, decides as before.
TEST(Frei0rParameters, AMissingTimeTakesTheCountedFrame)
{
    struct Case {
        const char* what;
        bool in_ms;
        double time;
        double frame; // the `frame` parameter
        int start;
        std::uint64_t frames_before;
        std::int32_t want;
    };
    const Case cases[] = {
        {"ffmpeg 1/25, first frame", true, FfmpegMissingTime(1.0 / 25), -1.0, 0, 0, 0},
        {"ffmpeg 1/25", true, FfmpegMissingTime(1.0 / 25), -1.0, 0, 29, 29},
        {"ffmpeg 1001/30000, late start", true, FfmpegMissingTime(1001.0 / 30000), -1.0, 4, 2, -2},
        {"ffmpeg 1/90000", true, FfmpegMissingTime(1.0 / 90000), -1.0, 0, 7, 7},
        {"ffmpeg 1/1000000", true, FfmpegMissingTime(1.0 / 1000000), -1.0, 0, 7, 7},
        {"minus infinity", false, -kInf, -1.0, 0, 3, 3},
        {"just before -2^31 s", false, -2147483648.5, -1.0, 0, 5, 5},
        {"count beyond the int range", true, -kInf, -1.0, 0, 5000000000u, INT32_MAX},
        {"-2^31 s is a time", false, -2147483648.0, -1.0, 0, 5, INT32_MIN},
        {"-3e9 ms is after -2^31 s: a time", true, -3e9, -1.0, 0, 5, -75000000},
        {"an ordinary time", true, 400.0, -1.0, 0, 99, 10},
        {"NaN is no count", false, kNaN, -1.0, 0, 6, 0},
        {"the host's frame wins", true, FfmpegMissingTime(1.0 / 25), 0.0000012, 2, 30, 10},
    };
    for (const Case& c : cases) {
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        values.number[qvfrei0r::TimeInMs] = c.in_ms ? 1.0 : 0.0;
        values.number[qvfrei0r::Frame] = c.frame;
        values.number[qvfrei0r::StartFrame] = c.start / 1000000.0;
        EXPECT_EQ(qvfrei0r::UpdateFrameOffset(values, c.time, c.frames_before), c.want) << c.what;
    }
}

// ---- Frames against the reference engine ----

struct FrameCase {
    const char* name;
    std::vector<std::pair<int, double>> numbers; // parameter index, value
    f0r_param_color_t background;
};

// RGBA pixels that differ in every byte, alpha included.
std::vector<std::uint32_t> Picture(unsigned width, unsigned height, std::uint32_t salt)
{
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    std::mt19937 gen(salt);
    for (std::uint32_t& p : pixels) p = static_cast<std::uint32_t>(gen());
    return pixels;
}

using qvfrei0r_test::ReferenceFrame;

const FrameCase kFrameCases[] = {
    {"defaults", {}, {0.0f, 0.0f, 0.0f}},
    {"trigger_inside_coloured_background", {{1, 0.001}, {2, 0.0006}, {7, 0.02}}, {0.2f, 0.4f, 0.6f}},
    {"trigger_outside_negative_accel",
     {{1, 0.1}, {2, -0.14}, {3, 0.0001}, {6, -0.02}, {7, -0.1}},
     {1.0f, 0.0f, 0.5f}},
    {"spread_zero_fast", {{3, 0.0}, {4, 0.04}, {5, 0.002}}, {0.0f, 1.0f, 0.0f}},
    {"start_frame_later", {{9, 0.000004}, {8, 0.03}}, {0.0f, 0.0f, 0.0f}},
    {"frame_from_the_host", {{11, 0.0000003}, {8, kNaN}, {9, 0.000001}}, {0.0f, 0.0f, 0.0f}},
    {"negative_spread_and_speeds", {{3, -0.002}, {4, -0.02}, {5, -0.04}}, {0.5f, 0.5f, 0.5f}},
    {"nan_spread_speed", {{3, kNaN}}, {0.1f, 0.1f, 0.1f}},
    {"nan_speeds_and_accels", {{4, kNaN}, {5, kNaN}, {6, kNaN}, {7, kNaN}}, {0.0f, 0.0f, 0.0f}},
    {"infinite_values",
     {{1, kInf}, {2, -kInf}, {3, kInf}, {4, kInf}, {6, -kInf}, {7, kInf}},
     {0.0f, 0.0f, 0.0f}},
    {"huge_values",
     {{1, 1e300}, {2, -1e300}, {3, 1e300}, {4, -1e300}, {5, 1e300}, {6, 1e300}, {7, -1e300}},
     {0.0f, 0.0f, 0.0f}},
    {"huge_accel_far_trigger", {{1, -120.0}, {2, 50.0}, {3, 0.1}, {6, 1e9}, {7, -1e9}}, {0.0f, 0.0f, 0.0f}},
    {"bad_time_parameters",
     {{8, kNaN}, {9, -kInf}, {10, kNaN}},
     {2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}},
};

class Frei0rFrames : public Frei0rModule, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frei0rFrames, EqualTheReferenceEngineAlphaIncluded)
{
    const FrameCase& c = GetParam();
    struct Size {
        unsigned width;
        unsigned height;
    };
    for (const Size size : {Size{48, 32}, Size{13, 7}, Size{1, 1}}) {
        f0r_instance_t inst = m->construct(size.width, size.height);
        ASSERT_NE(inst, nullptr);
        ParameterValues values = qvfrei0r::DefaultParameterValues();
        for (const auto& [index, value] : c.numbers) {
            double v = value;
            m->set_param(inst, &v, index);
            values.number[index] = value;
        }
        m->set_param(inst, const_cast<f0r_param_color_t*>(&c.background), qvfrei0r::Background);
        values.background = qvfrei0r::Colour{c.background.r, c.background.g, c.background.b};

        const std::vector<std::uint32_t> in = Picture(size.width, size.height, size.width);
        // Frames out of order, and the same frame twice.
        for (double time : {0.2, -0.04, 0.0, 2.0, 0.04, 0.2, 1e9, kNaN}) {
            std::vector<std::uint32_t> out(in.size(), 0xdeadbeefu);
            m->update(inst, time, in.data(), out.data());
            const std::vector<std::uint32_t> want = ReferenceFrame(values, size.width, size.height, time, in);
            ASSERT_EQ(out, want) << size.width << "x" << size.height << " time " << time;
        }
        m->destruct(inst);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Frei0rFrames, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

// ffmpeg's frames with the missing time (a picture 52 pixels wide, the time in milliseconds):
// the instance's n-th frame is the reference's frame n, from the picture untouched at frame 0
// to a hole that grows.
TEST_F(Frei0rModule, FramesWithoutATimeAreCountedFromTheFirst)
{
    constexpr unsigned kWidth = 52;
    constexpr unsigned kHeight = 30;
    f0r_instance_t inst = m->construct(kWidth, kHeight);
    ASSERT_NE(inst, nullptr);
    ParameterValues values = qvfrei0r::DefaultParameterValues();
    const std::pair<int, double> numbers[] = {
        {qvfrei0r::TriggerX, 0.0026}, {qvfrei0r::TriggerY, 0.0015}, {qvfrei0r::TimeInMs, 1.0}};
    for (const auto& [index, value] : numbers) {
        double v = value;
        m->set_param(inst, &v, index);
        values.number[index] = value;
    }
    const std::vector<std::uint32_t> in(kWidth * kHeight, 0xff0000ffu); // opaque red
    std::vector<std::vector<std::uint32_t>> frames;
    for (int n = 0; n < 30; ++n) {
        std::vector<std::uint32_t> out(in.size(), 0xdeadbeefu);
        m->update(inst, FfmpegMissingTime(1.0 / 25), in.data(), out.data());
        ASSERT_EQ(out, ReferenceFrame(values, kWidth, kHeight, n * 40.0, in)) << "frame " << n;
        frames.push_back(std::move(out));
    }
    EXPECT_EQ(frames[0], in);
    EXPECT_NE(frames[10], frames[0]);
    EXPECT_NE(frames[29], frames[10]);
    m->destruct(inst);
}

// Instances with their own settings and sizes render on threads of their own, each frame order
// different; every frame equals the one made alone.
TEST_F(Frei0rModule, InstancesOnSeveralThreadsGiveTheFramesMadeAlone)
{
    struct Job {
        unsigned width;
        unsigned height;
        double trigger_x;
        std::vector<std::uint32_t> in;
        std::vector<std::vector<std::uint32_t>> out;
    };
    std::vector<Job> jobs;
    for (unsigned k = 0; k < 4; ++k) {
        Job j{40 + 8 * k, 24 + 8 * (k % 2), 0.25 + 0.001 * k, {}, {}};
        j.in = Picture(j.width, j.height, 77 + k);
        jobs.push_back(std::move(j));
    }
    constexpr int kFrames = 12;
    const auto render = [&](Job& j, bool reversed) {
        f0r_instance_t inst = m->construct(j.width, j.height);
        double v = j.trigger_x;
        m->set_param(inst, &v, qvfrei0r::TriggerX);
        j.out.assign(kFrames, std::vector<std::uint32_t>(j.in.size()));
        for (int i = 0; i < kFrames; ++i) {
            const int n = reversed ? kFrames - 1 - i : i;
            m->update(inst, n / 25.0, j.in.data(), j.out[n].data());
        }
        m->destruct(inst);
    };
    std::vector<std::vector<std::vector<std::uint32_t>>> alone;
    for (Job& j : jobs) {
        render(j, false);
        alone.push_back(j.out);
    }
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < jobs.size(); ++k) threads.emplace_back(render, std::ref(jobs[k]), k % 2 == 0);
    for (std::thread& t : threads) t.join();
    for (std::size_t k = 0; k < jobs.size(); ++k) EXPECT_EQ(jobs[k].out, alone[k]) << "instance " << k;
}

// The instance's thread count (QUORVEL_THREADS: one thread is the plain path; unset, one per
// processor) changes no pixel: every case of the table, against the reference.
TEST_F(Frei0rModule, EveryThreadCountGivesTheReferenceFrames)
{
    for (const char* threads : {"1", "3", "8", static_cast<const char*>(nullptr)}) {
        if (threads != nullptr)
            setenv("QUORVEL_THREADS", threads, 1);
        else
            unsetenv("QUORVEL_THREADS");
        for (const FrameCase& c : kFrameCases) {
            f0r_instance_t inst = m->construct(61, 37);
            ASSERT_NE(inst, nullptr);
            ParameterValues values = qvfrei0r::DefaultParameterValues();
            for (const auto& [index, value] : c.numbers) {
                double v = value;
                m->set_param(inst, &v, index);
                values.number[index] = value;
            }
            m->set_param(inst, const_cast<f0r_param_color_t*>(&c.background), qvfrei0r::Background);
            values.background = qvfrei0r::Colour{c.background.r, c.background.g, c.background.b};
            const std::vector<std::uint32_t> in = Picture(61, 37, 5);
            for (double time : {0.0, 0.2, 0.6, 2.0, -0.04}) {
                std::vector<std::uint32_t> out(in.size(), 0xdeadbeefu);
                m->update(inst, time, in.data(), out.data());
                EXPECT_EQ(out, ReferenceFrame(values, 61, 37, time, in))
                    << c.name << " at time " << time << ", QUORVEL_THREADS "
                    << (threads != nullptr ? threads : "unset");
            }
            // The host's own buffer as input and output.
            std::vector<std::uint32_t> both = in;
            m->update(inst, 0.6, both.data(), both.data());
            EXPECT_EQ(both, ReferenceFrame(values, 61, 37, 0.6, in)) << c.name << ", one buffer";
            m->destruct(inst);
        }
    }
    unsetenv("QUORVEL_THREADS");
}

// After the first frame an instance allocates nothing and starts no thread, on every thread
// count: later times, a changed acceleration, a moved trigger (a new field of the same size in
// the same block), the host's own buffer as input and output.
TEST_F(Frei0rModule, AFrameAfterTheFirstAllocatesNothing)
{
#if !defined(QV_COUNTS_MALLOC)
    GTEST_SKIP() << "allocations are counted only with glibc and without a sanitizer";
#else
    constexpr unsigned kWidth = 97;
    constexpr unsigned kHeight = 61;
    const std::vector<std::uint32_t> in = Picture(kWidth, kHeight, 9);
    std::vector<std::uint32_t> out(in.size());
    std::vector<std::uint32_t> both(in.size());
    for (const char* threads : {"1", "3", "8"}) {
        setenv("QUORVEL_THREADS", threads, 1);
        f0r_instance_t inst = m->construct(kWidth, kHeight);
        ASSERT_NE(inst, nullptr);
        double trigger = 0.0005;
        m->set_param(inst, &trigger, qvfrei0r::TriggerX);
        m->update(inst, 0.6, in.data(), out.data());
        both = in;
        m->update(inst, 0.6, both.data(), both.data());
        allocations.store(0);
        counting.store(true);
        for (int n = 0; n < 20; ++n) {
            if (n == 5) {
                double accel = 0.07;
                m->set_param(inst, &accel, qvfrei0r::AccelY);
            }
            if (n == 10) {
                trigger = 0.0009;
                m->set_param(inst, &trigger, qvfrei0r::TriggerX);
            }
            m->update(inst, 0.6 + n / 25.0, in.data(), out.data());
            m->update(inst, 0.6 + n / 25.0, both.data(), both.data());
        }
        counting.store(false);
        EXPECT_EQ(allocations.load(), 0) << "QUORVEL_THREADS " << threads;
        m->destruct(inst);
    }
    unsetenv("QUORVEL_THREADS");
#endif
}

TEST_F(Frei0rModule, RefusesSizesItCannotHold)
{
    EXPECT_EQ(m->construct(0, 8), nullptr);
    EXPECT_EQ(m->construct(8, 0), nullptr);
    EXPECT_EQ(m->construct(0x80000000u, 1), nullptr);
    EXPECT_EQ(m->construct(65536, 65536), nullptr);
    // A null instance or buffer is ignored.
    double v = 0.5;
    m->set_param(nullptr, &v, 1);
    m->get_param(nullptr, &v, 1);
    m->update(nullptr, 0.0, nullptr, nullptr);
    m->destruct(nullptr);
}

// ---- Under the floating-point states a host may leave ----------------------------------------

// One instance's life, every entry under `mxcsr`: init, the descriptions, construction, one
// parameter set and read back, frames at several times, destruction, deinit. The frames, and
// the entries that left MXCSR other than they found it.
struct ModuleRun {
    std::vector<std::vector<std::uint32_t>> frames;
    std::vector<std::string> state_changes;
};

ModuleRun RunModule(const Module& m, int param_index, const void* value, std::uint32_t mxcsr)
{
    ModuleRun run;
    auto kept = [&](const char* entry, std::uint32_t after) {
        if (after != mxcsr)
            run.state_changes.push_back(std::string(entry) + " left MXCSR " + std::to_string(after) +
                                        ", found " + std::to_string(mxcsr));
    };
    constexpr unsigned kWidth = 17;
    constexpr unsigned kHeight = 9;
    kept("f0r_init", hoststate::CallUnder(mxcsr, [&] { m.init(); }));
    f0r_plugin_info_t info{};
    kept("f0r_get_plugin_info", hoststate::CallUnder(mxcsr, [&] { m.get_plugin_info(&info); }));
    f0r_param_info_t param_info{};
    kept("f0r_get_param_info",
         hoststate::CallUnder(mxcsr, [&] { m.get_param_info(&param_info, param_index); }));
    f0r_instance_t inst = nullptr;
    kept("f0r_construct", hoststate::CallUnder(mxcsr, [&] { inst = m.construct(kWidth, kHeight); }));
    if (inst == nullptr) {
        ADD_FAILURE() << "no instance";
        return run;
    }
    kept("f0r_set_param_value",
         hoststate::CallUnder(mxcsr, [&] { m.set_param(inst, const_cast<void*>(value), param_index); }));
    double read_back[3] = {};
    kept("f0r_get_param_value",
         hoststate::CallUnder(mxcsr, [&] { m.get_param(inst, read_back, param_index); }));
    std::vector<std::uint32_t> in(kWidth * kHeight);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint32_t>(i) * 2654435761u;
    for (const double time : {0.0, 0.04, 0.5, 3.0, 1e9}) {
        std::vector<std::uint32_t> out(in.size(), 0xdeadbeefu);
        kept("f0r_update", hoststate::CallUnder(mxcsr, [&] { m.update(inst, time, in.data(), out.data()); }));
        run.frames.push_back(out);
    }
    kept("f0r_destruct", hoststate::CallUnder(mxcsr, [&] { m.destruct(inst); }));
    kept("f0r_deinit", hoststate::CallUnder(mxcsr, [&] { m.deinit(); }));
    return run;
}

// Every parameter at values a host may hand (NaN, infinities, huge and subnormal numbers): no
// trap, the frames of the default state, and MXCSR as the host left it after every entry.
TEST_F(Frei0rModule, EveryEntryComputesInItsOwnStateAndKeepsTheHosts)
{
    const double values[] = {kNaN, kInf, -kInf, 1e300, -1e300, 1e-310, 0.3};
    for (int param = 0; param < qvfrei0r::ParameterCount; ++param) {
        for (const double v : values) {
            SCOPED_TRACE("parameter " + std::to_string(param) + " = " + std::to_string(v));
            const float c = static_cast<float>(v);
            const f0r_param_color_t colour{c, c, c};
            const void* value = param == qvfrei0r::Background ? static_cast<const void*>(&colour)
                                                              : static_cast<const void*>(&v);
            const ModuleRun want = RunModule(*m, param, value, hoststate::kDefaultMxcsr);
            for (const auto& state : hoststate::kHostStates) {
                SCOPED_TRACE(state.name);
                const ModuleRun got = RunModule(*m, param, value, state.mxcsr);
                for (const std::string& change : got.state_changes) ADD_FAILURE() << change;
                ASSERT_EQ(got.frames.size(), want.frames.size());
                for (std::size_t i = 0; i < want.frames.size(); ++i)
                    EXPECT_TRUE(got.frames[i] == want.frames[i]) << "frame " << i << " differs";
                if (HasFailure()) return;
            }
        }
    }
}

} // namespace
