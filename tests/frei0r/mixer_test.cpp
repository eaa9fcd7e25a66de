// The frei0r mixer (the transition) loaded the way MLT loads it: what it says about itself, and
// its frames over a table of settings and progresses: A exactly at the start, B exactly at the
// end, and between them the literal reference engine's transition frame (A over B) at the
// engine's effect time for the progress, also when the host hands A's or B's buffer as the
// output.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "frei0r/parameters.h"
#include "effect/settings_table.h"
#include "effect/transition.h"
#include "frei0r/transition_frame.h"
#include "tests/frei0r/reference_frame.h"
#include "tests/reference/host_float_state.h"

namespace {

// A quiet NaN, set as a parameter and as a progress to follow it through the plugin.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Entry points looked up by name in the loaded library, each typed from its frei0r.h declaration
// so that calls through it are checked against the header; a symbol that is not found stays null.
struct Mixer {
    void* handle = nullptr;
    decltype(&f0r_get_plugin_info) get_plugin_info = nullptr;
    decltype(&f0r_get_param_info) get_param_info = nullptr;
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) set_param = nullptr;
    decltype(&f0r_get_param_value) get_param = nullptr;
    decltype(&f0r_update2) update2 = nullptr;
};

const Mixer& LoadedMixer()
{
    // Loaded once, on the first call, and never unloaded, so the pointers stay valid for every
    // test in the process; if dlopen fails, the handle stays null and each test stops on it.
    static const Mixer m = [] {
        Mixer loaded;
        // RTLD_NOW binds every symbol at load, so an unresolved dependency fails here rather than
        // mid-test; RTLD_LOCAL keeps the plugin's symbols out of the global scope.
        loaded.handle = dlopen(QV_FREI0R_MIXER, RTLD_NOW | RTLD_LOCAL);
        if (loaded.handle == nullptr) return loaded;
        const auto find = [&](const char* name) { return dlsym(loaded.handle, name); };
        loaded.get_plugin_info =
            reinterpret_cast<decltype(&f0r_get_plugin_info)>(find("f0r_get_plugin_info"));
        loaded.get_param_info = reinterpret_cast<decltype(&f0r_get_param_info)>(find("f0r_get_param_info"));
        loaded.construct = reinterpret_cast<decltype(&f0r_construct)>(find("f0r_construct"));
        loaded.destruct = reinterpret_cast<decltype(&f0r_destruct)>(find("f0r_destruct"));
        loaded.set_param = reinterpret_cast<decltype(&f0r_set_param_value)>(find("f0r_set_param_value"));
        loaded.get_param = reinterpret_cast<decltype(&f0r_get_param_value)>(find("f0r_get_param_value"));
        loaded.update2 = reinterpret_cast<decltype(&f0r_update2)>(find("f0r_update2"));
        return loaded;
    }();
    return m;
}

TEST(Frei0rMixer, DescribesItselfAsAMixerWithTheSettingsAndAProgress)
{
    const Mixer& m = LoadedMixer();
    ASSERT_NE(m.handle, nullptr) << dlerror();
    ASSERT_NE(m.update2, nullptr);
    f0r_plugin_info_t info{};
    m.get_plugin_info(&info);
    EXPECT_STREQ(info.name, "quorvel_transition");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_MIXER2);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    // Seven settings in the order below, then the progress as the last parameter.
    ASSERT_EQ(info.num_params, 8);
    const char* const names[] = {"trigger_x",   "trigger_y", "spread_speed", "speed_mean",
                                 "speed_range", "accel_x",   "accel_y",      "progress"};
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t p{};
        m.get_param_info(&p, i);
        EXPECT_STREQ(p.name, names[i]) << i;
        EXPECT_EQ(p.type, F0R_PARAM_DOUBLE) << i;
    }
    f0r_instance_t inst = m.construct(4, 3);
    ASSERT_NE(inst, nullptr);
    // Before any set, the progress reads back as kProgressUnset.
    double progress = 0.0;
    m.get_param(inst, &progress, qvfrei0r::MixerProgress);
    EXPECT_EQ(progress, qvfrei0r::kProgressUnset);
    // The progress is stored as given, even when negative or NaN, so memcmp compares the bits
    // where NaN != NaN would fail.
    for (double v : {0.25, -3.0, kNaN}) {
        m.set_param(inst, &v, qvfrei0r::MixerProgress);
        double back = 0.0;
        m.get_param(inst, &back, qvfrei0r::MixerProgress);
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0);
    }
    m.destruct(inst);
}

// Indices 0 to 6 are the names checked above, from trigger_x to accel_y; 7 is the progress.
struct Case {
    const char* name;
    std::vector<std::pair<int, double>> settings; // mixer parameter index, value
};

// Window values over their factors, as the descriptions write them.
const Case kCases[] = {
    {"defaults", {}},
    {"trigger_inside_fast", {{0, 0.0011}, {1, 0.0007}, {2, 0.0004}, {3, 0.004}, {6, 0.02}}},
    {"trigger_outside", {{0, -0.005}, {1, 0.003}, {2, 0.0008}, {5, -0.01}}},
    {"nothing_ever_moves", {{3, 0.0}, {4, 0.0}, {5, 0.0}, {6, 0.0}}},
    {"nan_spread", {{2, kNaN}}},
};

class Frei0rMixerFrames : public ::testing::TestWithParam<Case> {};

TEST_P(Frei0rMixerFrames, StartAsAEndOnBAndFollowTheReferenceBetween)
{
    const Mixer& m = LoadedMixer();
    ASSERT_NE(m.handle, nullptr) << dlerror();
    const unsigned width = 23;
    const unsigned height = 17;
    const std::size_t pixels = std::size_t{width} * height;
    std::vector<std::uint32_t> a(pixels);
    std::vector<std::uint32_t> b(pixels);
    // A is opaque with varying colours, while B's bits, alpha included, follow another pattern.
    for (std::size_t i = 0; i < pixels; ++i) {
        a[i] = static_cast<std::uint32_t>(i * 2654435761u) | 0xff000000u; // opaque
        b[i] = static_cast<std::uint32_t>(i * 40503u + 7u) ^ 0x5a5a5a5au;
    }
    // Every thread count of the instance's pool (QUORVEL_THREADS; 1 is the plain path, unset
    // one per processor) gives the same frames.
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(std::string("QUORVEL_THREADS ") + (threads != nullptr ? threads : "unset"));
        // The variable is set before construct, so each instance is made under its own value.
        if (threads != nullptr)
            setenv("QUORVEL_THREADS", threads, 1);
        else
            unsetenv("QUORVEL_THREADS");
        f0r_instance_t inst = m.construct(width, height);
        ASSERT_NE(inst, nullptr);
        // The same values go to the plugin and, through FilterParameterOfMixer, into the parameter
        // set the reference settings are made from, so both sides see one configuration.
        qvfrei0r::ParameterValues values = qvfrei0r::DefaultParameterValues();
        for (const auto& [index, value] : GetParam().settings) {
            double v = value;
            m.set_param(inst, &v, index);
            values.number[qvfrei0r::FilterParameterOfMixer(index)] = value;
        }
        // Settings at the frame's size with a stride equal to its width, the layout of the host's
        // buffers.
        const SettingsRecord settings = qvfrei0r::MakeSettings(values, width, height, width);

        // The progress set, or unset (−1) with the host's time.
        struct Step {
            double progress;
            double time;
        };
        // Set progresses are paired with unrelated times such as 5 and 9; with −1 the times from 0
        // to 30 decide; the last step pairs NaN with 0.44.
        const Step steps[] = {{0.0, 5.0},  {0.04, 0.0},  {0.3, 0.0},  {0.5, 9.0},  {0.97, 0.0},
                              {1.0, 0.0},  {1.5, 0.0},   {-1.0, 0.0}, {-1.0, 0.2}, {-1.0, 0.6},
                              {-1.0, 1.0}, {-1.0, 30.0}, {kNaN, 0.44}};
        for (const Step& step : steps) {
            SCOPED_TRACE("progress " + std::to_string(step.progress) + " time " + std::to_string(step.time));
            double progress = step.progress;
            m.set_param(inst, &progress, qvfrei0r::MixerProgress);
            // The expected progress comes from the plugin's own mapping of progress and time, so
            // this test checks the frames made for it, not the mapping itself.
            const double p = qvfrei0r::TransitionProgress(step.progress, step.time);
            std::vector<std::uint32_t> want;
            if (p <= 0.0) {
                want = a;
            } else if (p >= 1.0) {
                want = b;
            } else {
                // The literal reference's transition frame at the engine's effect time for p.
                const auto* block = reinterpret_cast<const unsigned char*>(&settings);
                const TransitionSpan span = TransitionTimes(ReadFieldShape(block), ReadPixelMotion(block));
                // The reference field starts from seed 0, so the frames match only if the plugin's
                // build draws the same numbers.
                std::uint32_t state = 0;
                const reference::Field field = reference::BuildField(settings, state);
                std::vector<YcPixel> image(pixels), behind(pixels), scratch(pixels);
                for (std::size_t i = 0; i < pixels; ++i) {
                    image[i] = qvfrei0r_test::Packed(a[i]);
                    behind[i] = qvfrei0r_test::Packed(b[i]);
                }
                reference::TransitionFrame(field, settings.accel_x, settings.accel_y, p,
                                           TransitionTime(span, p), image, width, behind, width, scratch,
                                           width);
                want.resize(pixels);
                // The first four bytes of each YcPixel are copied back as the expected 32-bit
                // pixel.
                for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&want[i], &scratch[i], 4);
            }
            // A fill no frame should contain, so any pixel the plugin leaves unwritten shows.
            std::vector<std::uint32_t> out(pixels, 0xdeadbeefu);
            // The arguments are the time, the two inputs, an unused third input and the output.
            m.update2(inst, step.time, a.data(), b.data(), nullptr, out.data());
            EXPECT_TRUE(out == want) << "separate output";
            // The output in A's buffer, then in B's.
            std::vector<std::uint32_t> in_a = a;
            m.update2(inst, step.time, in_a.data(), b.data(), nullptr, in_a.data());
            EXPECT_TRUE(in_a == want) << "output in A's buffer";
            std::vector<std::uint32_t> in_b = b;
            m.update2(inst, step.time, a.data(), in_b.data(), nullptr, in_b.data());
            EXPECT_TRUE(in_b == want) << "output in B's buffer";
            // For this case at progress 0.5, the expected frame must hold pixels taken from B that
            // differ from A, so matching the reference cannot mean showing only A.
            if (p > 0.0 && p < 1.0 && std::string(GetParam().name) == "trigger_inside_fast" &&
                step.progress == 0.5) {
                std::size_t from_b = 0;
                for (std::size_t i = 0; i < pixels; ++i) from_b += want[i] == b[i] && want[i] != a[i];
                EXPECT_GT(from_b, 0u) << "halfway shows something of B";
            }
        }
        m.destruct(inst);
    }
    // Leaves the variable unset for later tests.
    unsetenv("QUORVEL_THREADS");
}

// Case names are already valid test names, so they are used as they stand.
INSTANTIATE_TEST_SUITE_P(Cases, Frei0rMixerFrames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

#if defined(__x86_64__) || defined(__i386__)
// Whatever floating-point state the host leaves, a frame is the one made in the default state,
// nothing traps, and the host gets its state back exactly: NaN, infinite and huge settings run
// through the build and the transition's time span mid-transition.
TEST(Frei0rMixer, EveryHostStateGivesTheSameFramesAndGetsItsStateBack)
{
    const Mixer& m = LoadedMixer();
    ASSERT_NE(m.handle, nullptr) << dlerror();
    constexpr unsigned kWidth = 19;
    constexpr unsigned kHeight = 11;
    const std::size_t pixels = std::size_t{kWidth} * kHeight;
    std::vector<std::uint32_t> a(pixels), b(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        a[i] = static_cast<std::uint32_t>(i * 2654435761u) | 0xff000000u;
        b[i] = static_cast<std::uint32_t>(i * 40503u + 7u);
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Settings at the edges of double: NaN, both infinities, huge accelerations, and a subnormal
    // spread of 1e-310, below the smallest normal double.
    const Case settings[] = {
        {"nan_spread", {{2, kNaN}}},
        {"infinite_speeds", {{3, kInf}, {4, -kInf}}},
        {"huge_acceleration", {{5, 1e300}, {6, -1e300}}},
        {"subnormal_spread", {{2, 1e-310}}},
        {"trigger_inside", {{0, 0.0009}, {1, 0.0005}, {2, 0.0002}}},
    };
    for (const Case& c : settings) {
        // One instance's frame at progress 0.4, every entry under `mxcsr`; the MXCSR each entry
        // left behind must be `mxcsr`.
        const auto frame = [&](std::uint32_t mxcsr) {
            std::vector<std::uint32_t> out(pixels, 0xdeadbeefu);
            f0r_instance_t inst = nullptr;
            EXPECT_EQ(hoststate::CallUnder(mxcsr, [&] { inst = m.construct(kWidth, kHeight); }), mxcsr);
            // A failed construct yields the untouched fill rather than a frame.
            if (inst == nullptr) return out;
            for (const auto& setting : c.settings) {
                const int index = setting.first;
                double v = setting.second;
                EXPECT_EQ(hoststate::CallUnder(mxcsr, [&] { m.set_param(inst, &v, index); }), mxcsr);
            }
            // Setting the progress is the one call not made under CallUnder; it runs in the test's
            // own state.
            double progress = 0.4;
            m.set_param(inst, &progress, qvfrei0r::MixerProgress);
            EXPECT_EQ(hoststate::CallUnder(
                          mxcsr, [&] { m.update2(inst, 0.0, a.data(), b.data(), nullptr, out.data()); }),
                      mxcsr);
            EXPECT_EQ(hoststate::CallUnder(mxcsr, [&] { m.destruct(inst); }), mxcsr);
            return out;
        };
        // The frame made under the default MXCSR is the one every host state must reproduce bit
        // for bit.
        const std::vector<std::uint32_t> want = frame(hoststate::kDefaultMxcsr);
        for (const hoststate::HostState& state : hoststate::kHostStates) {
            SCOPED_TRACE(std::string(c.name) + ", host state: " + state.name);
            EXPECT_TRUE(frame(state.mxcsr) == want);
        }
    }
}
#endif
