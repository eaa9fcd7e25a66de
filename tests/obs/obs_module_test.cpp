// The OBS module in the real libobs, headless: it loads and registers, its properties are the
// ten settings with the window's ranges, and the filter's frames are the engine's frames of the
// same picture, settings and frame numbers, whatever starts the effect and whatever the
// settings hold.
#include <gtest/gtest.h>

#include <obs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "effect/settings_table.h"
#include "effect/transition.h"
#include "host/engine_settings.h"
#include "host/pixel_settings.h"
#include "tests/obs/headless_obs.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Frame;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;
constexpr std::uint32_t kFps = 30;

qvtest::HeadlessObs obs_host;
std::string picture_path;
std::string second_picture_path;

// A picture no two neighbours of which are alike, so that a pixel drawn one place off shows.
std::vector<std::uint8_t> TestPicture()
{
    std::vector<std::uint8_t> bgra(kWidth * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint32_t h = (x * 73856093u) ^ (y * 19349663u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            std::uint8_t* p = &bgra[(y * kWidth + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / (kWidth - 1));
            p[1] = static_cast<std::uint8_t>(h >> 24);
            p[2] = static_cast<std::uint8_t>(y * 255 / (kHeight - 1));
            p[3] = 0xff;
        }
    }
    return bgra;
}

// The ten settings as the filter's obs_data and as the record the engine reads.
struct Settings {
    long long red = 0, green = 0, blue = 0;
    long long trigger_x = 0, trigger_y = 0;
    double spread_speed = 3.0, speed_mean = 5.0, speed_range = 5.0, accel_x = 0.0, accel_y = 0.1;

    void WriteTo(obs_data_t* data) const
    {
        obs_data_set_int(data, "background_red", red);
        obs_data_set_int(data, "background_green", green);
        obs_data_set_int(data, "background_blue", blue);
        obs_data_set_int(data, "trigger_x", trigger_x);
        obs_data_set_int(data, "trigger_y", trigger_y);
        obs_data_set_double(data, "spread_speed", spread_speed);
        obs_data_set_double(data, "speed_mean", speed_mean);
        obs_data_set_double(data, "speed_range", speed_range);
        obs_data_set_double(data, "accel_x", accel_x);
        obs_data_set_double(data, "accel_y", accel_y);
    }

    // What a stored block would hold: bytes and 32-bit ints saturate, doubles as they are.
    SettingsRecord Record() const
    {
        const auto byte = [](long long v) { return static_cast<std::uint8_t>(std::clamp(v, 0LL, 255LL)); };
        const auto int32 = [](long long v) {
            return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
        };
        SettingsRecord r{};
        r.frame_width = kWidth;
        r.frame_height = kHeight;
        r.frame_stride = kWidth;
        r.background[BackgroundRedByte] = byte(red);
        r.background[BackgroundGreenByte] = byte(green);
        r.background[BackgroundBlueByte] = byte(blue);
        r.trigger_x = int32(trigger_x);
        r.trigger_y = int32(trigger_y);
        r.spread_speed = spread_speed;
        r.speed_mean = speed_mean;
        r.speed_range = speed_range;
        r.accel_x = accel_x;
        r.accel_y = accel_y;
        return r;
    }
};

// The engine's frames for one picture and settings, straight from its API.
class EngineFrames {
public:
    EngineFrames(const std::vector<std::uint8_t>& picture, const SettingsRecord& settings)
        : picture_(picture)
        , settings_(settings)
    {
        static DrawTables* tables = [] {
            auto* t = new DrawTables;
            FillDrawTables(*t);
            return t;
        }();
        field_ = std::make_unique<ParticleField>();
        std::uint32_t state = 0;
        BuildParticleField(*field_, *tables, settings, state);
    }
    ~EngineFrames() { FreeParticleField(*field_); }

    std::vector<std::uint8_t> At(std::int32_t frame_offset) const
    {
        std::vector<std::uint8_t> out(picture_.size(), 0x5a);
        FrameBuffers<Rgba8> frame;
        frame.image = reinterpret_cast<const Rgba8*>(picture_.data());
        frame.image_stride = kWidth;
        frame.scratch = reinterpret_cast<Rgba8*>(out.data());
        frame.scratch_stride = kWidth;
        frame.width = kWidth;
        frame.height = kHeight;
        const FrameMotion motion{frame_offset, settings_.accel_x, settings_.accel_y};
        // BGRA memory order.
        const Rgba8 background{settings_.background[BackgroundBlueByte],
                               settings_.background[BackgroundGreenByte],
                               settings_.background[BackgroundRedByte], 0xff};
        EXPECT_TRUE(ComposeFrame(*field_, frame, motion, background));
        return out;
    }

private:
    std::vector<std::uint8_t> picture_;
    SettingsRecord settings_;
    std::unique_ptr<ParticleField> field_;
};

int MaxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int{a[i]} - int{b[i]}));
    return most;
}

// OBS copies a BGRA canvas to the output as it is, and an 8-bit sRGB texture drawn on an 8-bit
// canvas comes back as the same bytes: the filter's frames are the engine's exactly.
constexpr int kTolerance = 0;

// Checks that `frames` are the engine's frames, one frame offset after another as OBS's clock
// runs. Frames equal to the picture (the effect not started, or its field still building) or to
// `blank` (the source not shown yet) may come first only. Returns false on a mismatch, else the
// frame offset of the first frame that differs from the picture (none if every frame is the
// picture).
//
// Time stamps: OBS renders a frame at the time of its tick, but when frames take longer than
// their interval (a loaded machine), OBS fills the slots it missed with frames whose time
// stamps are not their ticks'. So each run of equal frames must be the engine's frame at an
// offset no earlier than the run before's, and the offsets must advance with the time stamps:
// from the first checked run to the last by the frames between their time stamps, give or take
// kLagFrames and a tenth. The last run, which may go on beyond the frames taken, is not checked.
//
// Latency: the filter shows a picture kLatencyFrames ticks after the tick it was rendered and staged on,
// with that tick's offset. Those ticks span kLatencyFrames intervals on a free machine, more
// when OBS lags (it then renders a tick every few intervals), so a frame's offset may lie behind
// or ahead of the first frame's reckoning by kLatencyFrames times the longest gap between two
// frames OBS rendered (two runs), less one interval.
constexpr std::int32_t kLagFrames = 3;
constexpr std::int32_t kLatencyFrames = 2;
struct Match {
    bool ok = true;
    std::optional<std::int32_t> first_offset;
};
Match ExpectEngineFrames(const std::vector<Frame>& frames, const std::vector<std::uint8_t>& picture,
                         const EngineFrames& engine, std::int32_t max_offset,
                         const std::vector<std::uint8_t>& blank = {})
{
    struct Run {
        std::size_t first;
        std::size_t last;
    };
    std::vector<Run> runs;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (!runs.empty() && frames[k].bgra == frames[runs.back().last].bgra) {
            runs.back().last = k;
        } else {
            runs.push_back(Run{k, k});
        }
    }
    if (!runs.empty()) runs.pop_back();
    std::int32_t longest_gap = 1; // in intervals, rounded up
    for (std::size_t r = 1; r < runs.size(); ++r) {
        const std::uint64_t gap = frames[runs[r].first].timestamp_ns - frames[runs[r - 1].first].timestamp_ns;
        const auto intervals = static_cast<std::int32_t>((gap + obs_host.frame_interval_ns() - 1) /
                                                         obs_host.frame_interval_ns());
        longest_gap = std::max(longest_gap, intervals);
    }
    const std::int32_t latency_slack = kLatencyFrames * (longest_gap - 1);

    std::optional<std::int32_t> first_offset;
    std::uint64_t first_time = 0;
    std::int32_t previous = 0;
    std::int32_t last_expected = 0;
    std::size_t checked = 0;
    for (const Run& run : runs) {
        const Frame& f = frames[run.last];
        if (!first_offset) {
            if (MaxDifference(f.bgra, picture) <= kTolerance || f.bgra == blank) continue;
            for (std::int32_t o = 0; o <= max_offset && !first_offset; ++o) {
                if (MaxDifference(f.bgra, engine.At(o)) <= kTolerance) first_offset = o;
            }
            if (!first_offset) {
                ADD_FAILURE() << "frame " << run.last
                              << " is neither the picture nor any engine frame up to offset " << max_offset;
                return {false, std::nullopt};
            }
            first_time = f.timestamp_ns;
            previous = *first_offset;
            continue;
        }
        const double frames_since = static_cast<double>(f.timestamp_ns - first_time) /
                                    static_cast<double>(obs_host.frame_interval_ns());
        const auto expected = static_cast<std::int32_t>(*first_offset + std::llround(frames_since));
        std::optional<std::int32_t> found;
        for (std::int32_t o = previous; o <= expected + kLagFrames + latency_slack + expected / 10 && !found;
             ++o) {
            if (MaxDifference(f.bgra, engine.At(o)) <= kTolerance) found = o;
        }
        EXPECT_TRUE(found.has_value()) << "frame " << run.last << " is no engine frame from offset "
                                       << previous << " on; it differs from offset " << expected << " by "
                                       << MaxDifference(f.bgra, engine.At(expected));
        if (!found) return {false, first_offset};
        previous = *found;
        last_expected = expected;
        ++checked;
    }
    if (checked > 0 && !(engine.At(previous) == engine.At(last_expected))) {
        const std::int32_t slack = kLagFrames + latency_slack + last_expected / 10;
        EXPECT_GE(previous, last_expected - slack) << "the effect's clock runs slower than OBS's";
        if (previous < last_expected - slack) return {false, first_offset};
    }
    // A clock that stood still would show one frame throughout.
    if (first_offset && !(engine.At(*first_offset) == engine.At(*first_offset + 30))) {
        EXPECT_GE(checked, 3u) << "the effect did not run on";
        if (checked < 3) return {false, first_offset};
    }
    return {true, first_offset};
}

// After a restart the filter shows the source unchanged until the first frame of the new run,
// kLatencyFrames ticks later; frames rendered before the restart reached the filter (OBS calls a
// source's show a tick or two after its item became visible), output once or more (a loaded
// OBS repeats a late frame), may come first. Drops the frames up to the last one of the run
// before: neither the picture, `blank`, nor a frame of the new run (offset 30 at most: the
// frames are 24 or so from the restart, and the run before went on for 40 frames and more).
bool DropFramesBeforeRestart(std::vector<Frame>& frames, const std::vector<std::uint8_t>& picture,
                             const std::vector<std::uint8_t>& blank, const EngineFrames& engine)
{
    std::size_t restart = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::vector<std::uint8_t>& f = frames[k].bgra;
        bool new_run = f == picture || f == blank;
        for (std::int32_t o = 0; o <= 30 && !new_run; ++o) new_run = f == engine.At(o);
        if (!new_run) restart = k + 1;
    }
    EXPECT_LT(restart + 10, frames.size()) << "the effect did not restart";
    if (restart + 10 >= frames.size()) return false;
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(restart));
    return true;
}

// Waits (2 s at most) until the output shows something else than `picture` and `blank` (the
// filter's field built and its first frame composed: slow on a loaded machine), then returns
// the frames output from then on, at least `count` of them, and, if the effect shows in them,
// on until they hold `count` / 2 changes or 10 s have passed: a loaded OBS renders a frame every
// few intervals only and outputs it again in between.
std::vector<Frame> FramesOfTheEffect(const std::vector<std::uint8_t>& picture,
                                     const std::vector<std::uint8_t>& blank, std::size_t count)
{
    for (int waited = 0; waited < 20; ++waited) {
        const std::vector<Frame> frames = obs_host.FramesAfterChange(3, 1s);
        if (std::any_of(frames.begin(), frames.end(),
                        [&](const Frame& f) { return f.bgra != picture && f.bgra != blank; }))
            break;
    }
    const auto changes = [](const std::vector<Frame>& frames) {
        std::size_t n = 0;
        for (std::size_t k = 1; k < frames.size(); ++k) n += frames[k].bgra != frames[k - 1].bgra ? 1 : 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<Frame> frames = obs_host.FramesAfterChange(count, 10s);
    const bool effect_shows = std::any_of(
        frames.begin(), frames.end(), [&](const Frame& f) { return f.bgra != picture && f.bgra != blank; });
    while (effect_shows && changes(frames) < count / 2 && std::chrono::steady_clock::now() < deadline) {
        std::vector<Frame> more = obs_host.TakeFrames(1, 1s);
        std::move(more.begin(), more.end(), std::back_inserter(frames));
    }
    return frames;
}

struct Scene {
    obs_source_t* image = nullptr;
    obs_scene_t* scene = nullptr;
    obs_sceneitem_t* item = nullptr;
    obs_source_t* filter = nullptr;

    explicit Scene(const Settings& settings)
    {
        obs_data_t* image_settings = obs_data_create();
        obs_data_set_string(image_settings, "file", picture_path.c_str());
        image = obs_source_create("image_source", "picture", image_settings, nullptr);
        obs_data_release(image_settings);
        scene = obs_scene_create("scene");
        item = obs_scene_add(scene, image);
        obs_data_t* filter_settings = obs_data_create();
        settings.WriteTo(filter_settings);
        filter = obs_source_create("quorvel_filter", "disintegration", filter_settings, nullptr);
        obs_data_release(filter_settings);
        obs_source_filter_add(image, filter);
        obs_set_output_source(0, obs_scene_get_source(scene));
    }
    ~Scene()
    {
        obs_set_output_source(0, nullptr);
        obs_source_filter_remove(image, filter);
        obs_source_release(filter);
        obs_scene_release(scene);
        obs_source_release(image);
    }
    void Update(const Settings& settings)
    {
        obs_data_t* data = obs_data_create();
        settings.WriteTo(data);
        obs_source_update(filter, data);
        obs_data_release(data);
    }
    void ClickRestart()
    {
        obs_properties_t* props = obs_source_properties(filter);
        obs_property_t* button = obs_properties_get(props, "restart");
        ASSERT_NE(button, nullptr);
        obs_property_button_clicked(button, filter);
        obs_properties_destroy(props);
    }
};

// The picture as OBS draws it with the filter switched off.
std::vector<std::uint8_t> PictureThroughObs(Scene& scene)
{
    obs_source_set_enabled(scene.filter, false);
    // The first frames after the change may still be the blank canvas (the picture not loaded
    // yet) or, on a loaded machine, a late frame of the filter that OBS outputs again: the
    // frames are taken on, for 5 s at most, until they show the test picture.
    const std::vector<std::uint8_t> expected = TestPicture();
    std::vector<std::uint8_t> last;
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
        const std::vector<Frame> frames = obs_host.FramesAfterChange(2, 1s);
        if (!frames.empty()) last = frames.back().bgra;
    } while (last != expected && std::chrono::steady_clock::now() < until);
    obs_source_set_enabled(scene.filter, true);
    return last;
}

Settings Lively()
{
    Settings s;
    s.red = 200;
    s.green = 30;
    s.blue = 120;
    s.trigger_x = 150;
    s.trigger_y = 70;
    s.spread_speed = 2.5;
    s.speed_mean = 3.0;
    s.speed_range = 2.0;
    s.accel_x = -0.05;
    s.accel_y = 0.2;
    return s;
}

TEST(ObsModule, FilterAndTransitionRegister)
{
    std::vector<std::string> filters;
    const char* id = nullptr;
    for (std::size_t i = 0; obs_enum_filter_types(i, &id); ++i) filters.emplace_back(id);
    EXPECT_NE(std::find(filters.begin(), filters.end(), "quorvel_filter"), filters.end());
    std::vector<std::string> transitions;
    for (std::size_t i = 0; obs_enum_transition_types(i, &id); ++i) transitions.emplace_back(id);
    EXPECT_NE(std::find(transitions.begin(), transitions.end(), "quorvel_transition"), transitions.end());
    EXPECT_STRNE(obs_source_get_display_name("quorvel_filter"), "quorvel_filter");
}

TEST(ObsModule, PropertiesAreTheTenSettingsWithTheWindowsRanges)
{
    obs_properties_t* props = obs_get_source_properties("quorvel_filter");
    ASSERT_NE(props, nullptr);
    obs_data_t* defaults = obs_get_source_defaults("quorvel_filter");
    for (const SettingInfo& field : kSettings) {
        SCOPED_TRACE(field.key);
        obs_property_t* group = obs_properties_get(props, kSettingGroups[field.group].key);
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(obs_property_get_type(group), OBS_PROPERTY_GROUP);
        EXPECT_STREQ(obs_property_description(group), kSettingGroups[field.group].label);
        obs_property_t* p = obs_properties_get(obs_property_group_content(group), field.key);
        ASSERT_NE(p, nullptr);
        // The locale file gives every label of the table.
        EXPECT_STREQ(obs_property_description(p), field.label);
        if (field.is_whole()) {
            ASSERT_EQ(obs_property_get_type(p), OBS_PROPERTY_INT);
            EXPECT_EQ(obs_property_int_min(p), field.lower);
            EXPECT_EQ(obs_property_int_max(p), field.upper);
            EXPECT_EQ(obs_property_int_step(p), 1);
            EXPECT_EQ(obs_data_get_int(defaults, field.key), field.default_value);
        } else {
            ASSERT_EQ(obs_property_get_type(p), OBS_PROPERTY_FLOAT);
            EXPECT_DOUBLE_EQ(obs_property_float_min(p), field.lower / 100.0);
            EXPECT_DOUBLE_EQ(obs_property_float_max(p), field.upper / 100.0);
            EXPECT_DOUBLE_EQ(obs_property_float_step(p), 0.01);
            EXPECT_EQ(obs_data_get_double(defaults, field.key), field.default_value);
        }
    }
    EXPECT_NE(obs_properties_get(props, "restart"), nullptr) << "a button restarts the effect";
    obs_data_release(defaults);
    obs_properties_destroy(props);
}

TEST(ObsModule, FilterFramesAreTheEnginesFrames)
{
    const Settings settings = Lively();
    Scene scene(settings);
    const std::vector<std::uint8_t> picture = PictureThroughObs(scene);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(MaxDifference(picture, TestPicture()), 0) << "the picture as OBS shows it";
    const EngineFrames engine(picture, settings.Record());

    std::this_thread::sleep_for(1500ms); // the field is built, and the effect well under way
    scene.ClickRestart();
    std::vector<Frame> frames = obs_host.FramesAfterChange(24, 10s);
    ASSERT_GE(frames.size(), 20u);
    ASSERT_TRUE(DropFramesBeforeRestart(frames, picture, {}, engine));
    const Match match = ExpectEngineFrames(frames, picture, engine, 60);
    ASSERT_TRUE(match.ok);
    ASSERT_TRUE(match.first_offset.has_value()) << "the effect never showed";
    // Far below the 45 frames it ran before (a loaded machine may output a frame late).
    EXPECT_LE(*match.first_offset, 20) << "the button restarts the effect";
}

TEST(ObsModule, ShownSourceHotkeyAndButtonRestartTheEffect)
{
    const Settings settings = Lively();
    Scene scene(settings);
    const std::vector<std::uint8_t> picture = PictureThroughObs(scene);
    const EngineFrames engine(picture, settings.Record());
    std::this_thread::sleep_for(1500ms); // well into the effect

    obs_hotkey_id hotkey = OBS_INVALID_HOTKEY_ID;
    obs_enum_hotkeys(
        [](void* data, obs_hotkey_id id, obs_hotkey_t* key) {
            if (std::string(obs_hotkey_get_name(key)) == "quorvel.restart")
                *static_cast<obs_hotkey_id*>(data) = id;
            return true;
        },
        &hotkey);
    ASSERT_NE(hotkey, OBS_INVALID_HOTKEY_ID);

    std::vector<std::uint8_t> blank; // the canvas while the source is hidden
    struct Trigger {
        const char* name;
        std::function<void()> fire;
    };
    const Trigger triggers[] = {
        {"hotkey", [&] { obs_hotkey_trigger_routed_callback(hotkey, true); }},
        {"source shown again",
         [&] {
             obs_sceneitem_set_visible(scene.item, false);
             const std::vector<Frame> hidden = obs_host.FramesAfterChange(2, 5s);
             if (!hidden.empty()) blank = hidden.back().bgra;
             obs_sceneitem_set_visible(scene.item, true);
         }},
        {"button", [&] { scene.ClickRestart(); }},
    };
    for (const Trigger& t : triggers) {
        SCOPED_TRACE(t.name);
        obs_host.FramesAfterChange(40, 10s); // the effect runs on
        t.fire();
        std::vector<Frame> frames = obs_host.FramesAfterChange(24, 10s);
        ASSERT_TRUE(DropFramesBeforeRestart(frames, picture, blank, engine));
        const Match match = ExpectEngineFrames(frames, picture, engine, 120, blank);
        ASSERT_TRUE(match.ok);
        ASSERT_TRUE(match.first_offset.has_value()) << "the effect never showed";
        EXPECT_LE(*match.first_offset, 20) << "far below the 40 frames it ran before";
    }
}

// A source of the test's own, drawn before and after the filtered picture in one scene: the
// first sets the floating-point state a host process may leave on OBS's graphics thread, the
// second reads what the filter left there and gives the default back.
std::atomic<std::uint32_t> host_mxcsr{0x1F80};
std::atomic<std::uint32_t> mxcsr_after_filter{0};

std::uint32_t ReadMxcsr()
{
    std::uint32_t v = 0;
    asm volatile("stmxcsr %0" : "=m"(v));
    return v;
}
void WriteMxcsr(std::uint32_t v) { asm volatile("ldmxcsr %0" : : "m"(v)); }

void RegisterStateSources()
{
    obs_source_info info{};
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = [](void*) { return "floating-point state"; };
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
    info.destroy = [](void*) {};
    info.get_width = [](void*) { return 1u; };
    info.get_height = [](void*) { return 1u; };
    info.id = "qvtest_set_state";
    info.video_render = [](void*, gs_effect_t*) { WriteMxcsr(host_mxcsr.load()); };
    obs_register_source(&info);
    info.id = "qvtest_read_state";
    info.video_render = [](void*, gs_effect_t*) {
        mxcsr_after_filter = ReadMxcsr();
        WriteMxcsr(0x1F80);
    };
    obs_register_source(&info);
}

TEST(ObsModule, FilterComputesInTheEnginesStateAndGivesTheHostsBack)
{
    // Rounding toward zero, flush to zero and denormals are zero, no sticky flag: with them a
    // subnormal spread speed reads as 0 and roundings go the other way, and a flag raised by
    // the filter's arithmetic would show.
    constexpr std::uint32_t kHostState = 0x1F80 | 0x6000 | 0x8040;
    Settings settings = Lively();
    settings.spread_speed = 1e-310;
    settings.accel_y = 1e300;
    Scene scene(Lively());
    const std::vector<std::uint8_t> picture = PictureThroughObs(scene);
    obs_source_t* set_state = obs_source_create_private("qvtest_set_state", "set", nullptr);
    obs_source_t* read_state = obs_source_create_private("qvtest_read_state", "read", nullptr);
    obs_set_output_source(0, nullptr);
    {
        Scene stated(settings);
        obs_sceneitem_t* first = obs_scene_add(stated.scene, set_state);
        obs_sceneitem_set_order(first, OBS_ORDER_MOVE_BOTTOM);
        obs_scene_add(stated.scene, read_state);
        host_mxcsr = kHostState;
        std::this_thread::sleep_for(300ms);
        const std::vector<Frame> frames = FramesOfTheEffect(picture, {}, 20);
        ASSERT_GE(frames.size(), 20u);
        EXPECT_EQ(mxcsr_after_filter.load(), kHostState) << "the host's state, flags and all, comes back";
        const EngineFrames engine(picture, settings.Record());
        EXPECT_TRUE(ExpectEngineFrames(frames, picture, engine, 300).ok);
        host_mxcsr = 0x1F80;
    }
    obs_source_release(set_state);
    obs_source_release(read_state);
}

TEST(ObsModule, SettingsAStoredBlockCanHoldNeitherCrashNorStall)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        void (*apply)(Settings&);
    };
    const Case cases[] = {
        {"NaN spread", [](Settings& s) { s.spread_speed = kNaN; }},
        {"NaN mean and range", [](Settings& s) { s.speed_mean = kNaN, s.speed_range = kNaN; }},
        {"infinite speeds", [](Settings& s) { s.speed_mean = kInf, s.speed_range = -kInf; }},
        {"NaN accelerations", [](Settings& s) { s.accel_x = kNaN, s.accel_y = kNaN; }},
        {"huge accelerations", [](Settings& s) { s.accel_x = 1e300, s.accel_y = -1e300; }},
        {"negative spread", [](Settings& s) { s.spread_speed = -4.0; }},
        {"subnormal spread", [](Settings& s) { s.spread_speed = 1e-310; }},
        {"infinite spread", [](Settings& s) { s.spread_speed = kInf; }},
        {"triggers beyond 32 bits", [](Settings& s) { s.trigger_x = -(1LL << 40), s.trigger_y = 1LL << 40; }},
        {"colours beyond a byte", [](Settings& s) { s.red = -7, s.green = 1000, s.blue = 256; }},
        {"speeds beyond the window", [](Settings& s) { s.speed_mean = 1e6, s.speed_range = -50.0; }},
    };
    Scene running(Lively());
    const std::vector<std::uint8_t> picture = PictureThroughObs(running);
    const std::vector<std::uint8_t> blank(picture.size(), 0); // the canvas before the picture loads
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = Lively();
        c.apply(settings);
        // Into a running filter: the frames go on (a crash ends the program; a build or a frame
        // that never ends stops the output). Until the new field is built the previous one
        // shows, so its pixels are checked on a filter of its own.
        running.Update(settings);
        running.ClickRestart();
        ASSERT_GE(obs_host.FramesAfterChange(10, 10s).size(), 10u) << "the output stalled";
        obs_set_output_source(0, nullptr);
        {
            Scene scene(settings);
            // The effect starts when the filter is made and again when OBS shows its source,
            // a tick or two later.
            std::this_thread::sleep_for(300ms);
            const std::vector<Frame> frames = FramesOfTheEffect(picture, blank, 20);
            ASSERT_GE(frames.size(), 20u) << "the output stalled";
            const EngineFrames engine(picture, settings.Record());
            EXPECT_TRUE(ExpectEngineFrames(frames, picture, engine, 300, blank).ok);
        }
        obs_set_output_source(0, obs_scene_get_source(running.scene));
    }
}

// The second picture of the transition tests: another pattern, so that A and B differ at
// every pixel.
std::vector<std::uint8_t> SecondPicture()
{
    std::vector<std::uint8_t> bgra = TestPicture();
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = static_cast<std::uint8_t>(255 - bgra[i + 1]);
        bgra[i + 1] = static_cast<std::uint8_t>(bgra[i + 2] ^ 0x55);
        bgra[i + 2] = static_cast<std::uint8_t>(255 - bgra[i]);
    }
    return bgra;
}

// The engine's transition frames from A to B for settings.
class EngineTransition {
public:
    EngineTransition(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                     const SettingsRecord& settings)
        : a_(a)
        , b_(b)
    {
        const auto* block = reinterpret_cast<const unsigned char*>(&settings);
        shape_ = ReadFieldShape(block);
        motion_ = ReadPixelMotion(block);
        span_ = TransitionTimes(shape_, motion_);
        static DrawTables* tables = [] {
            auto* t = new DrawTables;
            FillDrawTables(*t);
            return t;
        }();
        field_ = std::make_unique<ParticleField>();
        std::uint32_t state = 0;
        BuildParticleField(*field_, *tables, shape_, state);
    }
    ~EngineTransition() { FreeParticleField(*field_); }

    std::vector<std::uint8_t> At(double progress) const
    {
        std::vector<std::uint8_t> out(a_.size(), 0x5a);
        TransitionBuffers<Rgba8> buffers;
        buffers.from = reinterpret_cast<const Rgba8*>(a_.data());
        buffers.from_stride = kWidth;
        buffers.to = reinterpret_cast<const Rgba8*>(b_.data());
        buffers.to_stride = kWidth;
        buffers.out = reinterpret_cast<Rgba8*>(out.data());
        buffers.out_stride = kWidth;
        buffers.width = kWidth;
        buffers.height = kHeight;
        EXPECT_TRUE(ComposeTransition(*field_, buffers, motion_, span_, progress));
        return out;
    }

private:
    std::vector<std::uint8_t> a_, b_;
    FieldShape shape_{};
    PixelMotion motion_{};
    TransitionSpan span_{};
    std::unique_ptr<ParticleField> field_;
};

obs_source_t* ImageSource(const char* name, const std::string& path)
{
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "file", path.c_str());
    obs_source_t* source = obs_source_create("image_source", name, settings, nullptr);
    obs_data_release(settings);
    return source;
}

std::vector<std::uint8_t> Shown(obs_source_t* source)
{
    obs_set_output_source(0, source);
    const std::vector<Frame> frames = obs_host.FramesAfterChange(2, 5s);
    return frames.empty() ? std::vector<std::uint8_t>{} : frames.back().bgra;
}

TEST(ObsModule, TransitionStartsAsAEndsOnBAndTakesOBSsDuration)
{
    obs_source_t* a = ImageSource("a", picture_path);
    obs_source_t* b = ImageSource("b", second_picture_path);
    const std::vector<std::uint8_t> picture_a = Shown(a);
    const std::vector<std::uint8_t> picture_b = Shown(b);
    ASSERT_FALSE(picture_a.empty());
    ASSERT_NE(picture_a, picture_b);

    const auto make_transition = [](const Settings& settings) {
        obs_data_t* data = obs_data_create();
        settings.WriteTo(data);
        obs_source_t* made = obs_source_create("quorvel_transition", "disintegration", data, nullptr);
        obs_data_release(data);
        return made;
    };

    // OBS's manual mode (its T-bar) sets the progress itself: every frame is the engine's, A
    // at the start and B at the end whatever the settings, those a stored block may hold
    // included.
    struct Case {
        const char* name;
        void (*apply)(Settings&);
    };
    const Case cases[] = {
        {"lively", [](Settings&) {}},
        {"nothing moves",
         [](Settings& s) { s.speed_mean = 0, s.speed_range = 0, s.accel_x = 0, s.accel_y = 0; }},
        {"NaN spread", [](Settings& s) { s.spread_speed = std::numeric_limits<double>::quiet_NaN(); }},
        {"negative spread", [](Settings& s) { s.spread_speed = -4.0; }},
        {"infinite acceleration", [](Settings& s) { s.accel_y = std::numeric_limits<double>::infinity(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = Lively();
        c.apply(settings);
        obs_source_t* transition = make_transition(settings);
        ASSERT_NE(transition, nullptr);
        obs_transition_set(transition, a);
        obs_set_output_source(0, transition);
        std::this_thread::sleep_for(300ms); // the field of the canvas is built
        const EngineTransition engine(picture_a, picture_b, settings.Record());
        ASSERT_TRUE(obs_transition_start(transition, OBS_TRANSITION_MODE_MANUAL, 1000, b));
        for (float t : {0.0f, 0.05f, 0.2f, 0.5f, 0.8f, 0.99f}) {
            SCOPED_TRACE(t);
            obs_transition_set_manual_time(transition, t);
            const std::vector<Frame> frames = obs_host.FramesAfterChange(2, 5s);
            ASSERT_FALSE(frames.empty());
            EXPECT_LE(MaxDifference(frames.back().bgra, engine.At(static_cast<double>(t))), kTolerance);
            if (t == 0.0f) EXPECT_EQ(frames.back().bgra, picture_a) << "the transition starts as A";
        }
        obs_transition_set_manual_time(transition, 1.0f);
        const std::vector<Frame> frames = obs_host.FramesAfterChange(2, 5s);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().bgra, picture_b) << "the transition ends on B";
        obs_set_output_source(0, nullptr);
        obs_source_release(transition);
    }

    obs_source_t* transition = make_transition(Lively());
    obs_set_output_source(0, transition);
    // Automatic: over the duration OBS gives, A first, then frames between, then B.
    constexpr int kDurationMs = 600;
    obs_transition_set(transition, a);
    obs_host.FramesAfterChange(10, 5s); // the field of the canvas is built
    std::vector<Frame> frames;
    obs_host.StartCapture();
    ASSERT_TRUE(obs_transition_start(transition, OBS_TRANSITION_MODE_AUTO, kDurationMs, b));
    frames = obs_host.TakeFrames(45, 10s);
    ASSERT_GE(frames.size(), 45u);
    std::size_t between = 0;
    bool reached_b = false;
    std::uint64_t first_between_ns = 0;
    std::uint64_t first_b_ns = 0;
    for (const Frame& f : frames) {
        if (f.bgra == picture_b) {
            if (!reached_b) first_b_ns = f.timestamp_ns;
            reached_b = true;
        } else if (f.bgra != picture_a) {
            EXPECT_FALSE(reached_b) << "B, then the transition again";
            if (between == 0) first_between_ns = f.timestamp_ns;
            ++between;
        }
    }
    ASSERT_TRUE(reached_b);
    ASSERT_GT(between, 0u);
    // 600 ms of OBS's clock from the first frame between to the first B, give or take the frames
    // OBS renders ahead: measured on the frames' time stamps, as a loaded OBS outputs a late
    // frame again in the intervals it missed.
    const double span_ms = static_cast<double>(first_b_ns - first_between_ns) / 1e6;
    const double interval_ms = static_cast<double>(obs_host.frame_interval_ns()) / 1e6;
    EXPECT_GE(span_ms, kDurationMs - 6 * interval_ms) << between << " frames between";
    EXPECT_LE(span_ms, kDurationMs + 3 * interval_ms) << between << " frames between";

    obs_set_output_source(0, nullptr);
    obs_source_release(transition);
    obs_source_release(b);
    obs_source_release(a);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // A throw-away home: libobs keeps nothing of ours in the user's.
    char home_template[] = "/tmp/quorvel-obs-test-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr) return 2;
    setenv("HOME", home, 1);
    picture_path = std::string(home) + "/picture.bmp";
    second_picture_path = std::string(home) + "/second.bmp";
    int result = 2;
    std::string error;
    if (!qvtest::WriteBmp(picture_path, TestPicture(), kWidth, kHeight) ||
        !qvtest::WriteBmp(second_picture_path, SecondPicture(), kWidth, kHeight)) {
        std::fprintf(stderr, "cannot write %s\n", picture_path.c_str());
    } else if (!obs_host.Start(kWidth, kHeight, kFps, error)) {
        std::fprintf(stderr, "libobs did not start: %s\n", error.c_str());
    } else if (!obs_host.LoadModule(QV_OBS_SYSTEM_PLUGINS "/image-source.so",
                                    QV_OBS_SYSTEM_DATA "/image-source")) {
        std::fprintf(stderr, "image-source did not load\n");
    } else if (!obs_host.LoadModule(QV_OBS_MODULE_BIN, QV_OBS_MODULE_DATA)) {
        std::fprintf(stderr, "the quorvel module did not load\n");
    } else {
        obs_hotkey_enable_callback_rerouting(true);
        RegisterStateSources();
        obs_post_load_modules();
        result = RUN_ALL_TESTS();
    }
    obs_host.Stop();
    std::filesystem::remove_all(home);
    return result;
}
