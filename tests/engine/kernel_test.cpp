// The engine's kernel called directly, without the plug-in's glue: each buffer with a stride of
// its own (a fixture that passes one stride to every buffer cannot see a stride mix-up), the
// host's 6-byte pixel and a 4-byte RGBA pixel through the same composition, and fields built
// and composed on several threads at once. Compared byte for byte with the literal reference.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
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
#include "host/engine_settings.h"
#include "host/pixel_settings.h"
#include "host/settings.h"
#include "tests/engine/engine_fixture.h"
#include "tests/reference/reference_engine.h"

namespace {

using engine_fixture::BuildField;
using engine_fixture::MakePixel;
using engine_fixture::Mismatches;
using engine_fixture::OwnedField;
using engine_fixture::Pixels;
using engine_fixture::Tables;

// ---- A stride of its own for each buffer ----------------------------------------------------

struct StrideCase {
    const char* name;
    std::int32_t width, height;
    // field_stride becomes the settings' frame_stride and so shapes the built field, while
    // image_stride and scratch_stride go only to the frame buffers and to the reference's strided
    // composer.
    std::int32_t field_stride, image_stride, scratch_stride;
    void (*edit)(SettingsRecord&);
    // Each offset is passed as the frame number of the FrameMotion and of the reference, so one
    // built field is composed at several points in time.
    std::vector<std::int32_t> offsets;
};

void PrintTo(const StrideCase& c, std::ostream* os) { *os << c.name; }

// The trigger at (13, 9) lies inside the 37 by 23 frames that use this edit, with a horizontal and
// a vertical acceleration of opposite signs.
void TriggerInside(SettingsRecord& s)
{
    s.trigger_x = 13;
    s.trigger_y = 9;
    s.accel_x = 0.05;
    s.accel_y = -0.15;
}

// In each of the first three cases exactly one buffer has a stride equal to the width and the
// other two are wider by different amounts, so reading or writing a buffer at another's stride
// lands on different cells than the reference does.
const StrideCase kStrideCases[] = {
    {"image stride narrowest", 37, 23, 40, 37, 45, TriggerInside, {0, 1, 4, 9, 25, 80}},
    {"scratch stride narrowest", 37, 23, 41, 50, 37, TriggerInside, {0, 1, 4, 9, 25, 80}},
    {"field stride narrowest", 37, 23, 37, 44, 39, TriggerInside, {0, 1, 4, 9, 25, 80}},
    {"every stride the width", 64, 20, 64, 64, 64, TriggerInside, {0, 3, 12, 40}},
    {"all released at once",
     50,
     12,
     52,
     57,
     51,
     [](SettingsRecord& s) {
         s.spread_speed = 0.0;
         s.accel_y = 0.3;
     },
     {0, 1, 2, 5}},
    {"single column", 1, 30, 3, 1, 2, [](SettingsRecord& s) { s.trigger_y = 15; }, {0, 2, 9}},
    {"wide rows, odd width",
     301,
     30,
     305,
     301,
     333,
     [](SettingsRecord& s) {
         // The trigger at (150, 15) is near the middle of the 301 by 30 frame, with a sideways
         // acceleration.
         s.trigger_x = 150;
         s.trigger_y = 15;
         s.spread_speed = 7.0;
         s.accel_x = -0.04;
     },
     {0, 9, 30, 70}},
    // Pixels leave over every edge: the windows of columns that the composition rules out
    // without reading their cells border on others.
    {"leaving over every edge",
     700,
     40,
     700,
     709,
     701,
     [](SettingsRecord& s) {
         // The trigger sits at the centre of the 700 by 40 frame, and the speeds and spread are
         // large enough for pixels to cross every edge within the listed offsets.
         s.trigger_x = 350;
         s.trigger_y = 20;
         s.spread_speed = 6.0;
         s.speed_mean = 4.0;
         s.speed_range = 6.0;
         s.accel_x = 0.03;
         s.accel_y = -0.05;
     },
     {10, 40, 80, 160}},
};

// Builds the engine's field and the reference field from the same settings and seed, then composes
// each offset with both and compares the scratch results byte for byte.
template <typename Pixel>
void ComposeAgainstReference(const StrideCase& c)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = c.width;
    s.frame_height = c.height;
    s.frame_stride = c.field_stride;
    c.edit(s);

    // Both builds start from one seed and each advances its own copy; equal final states mean both
    // builds made the same number of draws.
    std::uint32_t state = 0x2545f491u;
    std::uint32_t ref_state = state;
    const OwnedField field = BuildField(s, state);
    const reference::Field ref = reference::BuildField(s, ref_state);
    // These asserts end the test before a missing field or reference is dereferenced below.
    ASSERT_NE(field->cells, nullptr);
    ASSERT_TRUE(ref.present);
    EXPECT_EQ(state, ref_state) << "the build did not draw as the reference";

    const std::size_t rows = static_cast<std::size_t>(c.height);
    // The image and the scratch contents use different salts, so a scratch cell the composition
    // copies from the image differs from one it leaves untouched.
    const std::vector<Pixel> image = Pixels<Pixel>(rows * static_cast<std::size_t>(c.image_stride), 1);
    const std::vector<Pixel> garbage = Pixels<Pixel>(rows * static_cast<std::size_t>(c.scratch_stride), 2);
    const Pixel background = MakePixel<Pixel>(0xABCDEF, 3);
    for (const std::int32_t offset : c.offsets) {
        SCOPED_TRACE("frame offset " + std::to_string(offset));
        // Fresh copies for every offset keep one offset's writes from carrying into the next, and
        // the input copy is later checked against the original image.
        std::vector<Pixel> input = image;
        std::vector<Pixel> scratch = garbage;
        FrameBuffers<Pixel> frame;
        frame.image = input.data();
        frame.image_stride = c.image_stride;
        frame.scratch = scratch.data();
        frame.scratch_stride = c.scratch_stride;
        frame.width = c.width;
        frame.height = c.height;
        ASSERT_TRUE(ComposeFrame(*field, frame, FrameMotion{offset, s.accel_x, s.accel_y}, background));

        // The expected buffer starts from the same contents as the scratch, so a cell either side
        // leaves unwritten must be left unwritten by the other as well.
        std::vector<Pixel> expected = garbage;
        reference::ComposeFrameStrided(ref, s, offset, image, static_cast<std::size_t>(c.image_stride),
                                       expected, static_cast<std::size_t>(c.scratch_stride), background);
        EXPECT_EQ(Mismatches(scratch, expected), 0) << "composed frame differs";
        EXPECT_EQ(Mismatches(input, image), 0) << "the input buffer was written";
    }
}

// The same table runs for the host's 6-byte pixel and for the 4-byte RGBA pixel.
class KernelStrides : public ::testing::TestWithParam<StrideCase> {};

TEST_P(KernelStrides, HostPixels) { ComposeAgainstReference<YcPixel>(GetParam()); }

TEST_P(KernelStrides, RgbaPixels) { ComposeAgainstReference<Rgba8>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, KernelStrides, ::testing::ValuesIn(kStrideCases),
                         [](const ::testing::TestParamInfo<StrideCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- A field that does not fit the frame ----------------------------------------------------

TEST(Kernel, FieldOfAnotherFrameWritesNothing)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = 10;
    s.frame_height = 5;
    s.frame_stride = 12;
    std::uint32_t state = 1;
    const OwnedField field = BuildField(s, state);
    const OwnedField empty(new ParticleField());

    // The buffers hold 16 by 7 pixels at stride 16, enough for the largest frame tried below (11
    // by 6), so no case can write beyond them.
    const std::vector<Rgba8> image = Pixels<Rgba8>(16 * 7, 1);
    const std::vector<Rgba8> garbage = Pixels<Rgba8>(16 * 7, 2);
    struct Case {
        const char* what;
        const ParticleField* field;
        std::int32_t width, height;
        bool result;
    };
    // A field built for 10 by 5 must be refused for any other size, and an empty field must be
    // refused too; a frame of zero width or negative height is reported as success. In every case
    // the scratch must still equal the garbage.
    const Case cases[] = {
        {"wider frame", field.get(), 11, 5, false},  {"narrower frame", field.get(), 9, 5, false},
        {"taller frame", field.get(), 10, 6, false}, {"no block", empty.get(), 10, 5, false},
        {"no pixels", empty.get(), 0, 5, true},      {"no rows", field.get(), 10, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Rgba8> scratch = garbage;
        FrameBuffers<Rgba8> frame;
        frame.image = image.data();
        frame.image_stride = 16;
        frame.scratch = scratch.data();
        frame.scratch_stride = 16;
        frame.width = c.width;
        frame.height = c.height;
        EXPECT_EQ(ComposeFrame(*c.field, frame, FrameMotion{50, 0.0, 0.1}, Rgba8{1, 2, 3, 4}), c.result);
        EXPECT_EQ(Mismatches(scratch, garbage), 0);
    }
}

// ---- Fields on several threads at once ------------------------------------------------------

#if defined(_WIN32)
DWORD WINAPI RunJob(LPVOID job)
{
    (*static_cast<std::function<void()>*>(job))();
    return 0;
}
#endif

// Runs every job on a thread of its own, all at once, and waits for them.
void RunTogether(std::vector<std::function<void()>>& jobs)
{
#if defined(_WIN32)
    std::vector<HANDLE> threads;
    // Each thread receives a pointer into jobs, so the vector must stay unchanged until every
    // thread has been waited for.
    for (auto& job : jobs) threads.push_back(CreateThread(nullptr, 0, &RunJob, &job, 0, nullptr));
    for (HANDLE thread : threads) {
        ASSERT_NE(thread, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
#else
    std::vector<std::thread> threads;
    // std::thread copies each std::function; the copies keep the references that the lambdas
    // captured.
    for (auto& job : jobs) threads.emplace_back(job);
    for (auto& thread : threads) thread.join();
#endif
}

TEST(Kernel, FieldsOnSeveralThreadsAtOnce)
{
    // Each thread has its own field, generator state and settings (the speeds differ, so a
    // speed table shared between builds would mix them up), and shares the draw tables only.
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    const std::int32_t offsets[] = {0, 7, 30};
    struct Job {
        SettingsRecord settings;
        std::uint32_t seed;
        std::vector<std::vector<Rgba8>> expected;
        int mismatches = 0;
    };
    // The vector is sized before the lambdas capture references to its elements and is never
    // resized afterwards, so those references stay valid.
    std::vector<Job> work(kThreads);
    const std::vector<Rgba8> image = Pixels<Rgba8>(160 * 50, 1);
    const Rgba8 background{9, 8, 7, 255};
    // For k from 0 to 3 the settings vary, for example speed_mean 1.0, 3.5, 6.0 and 8.5, and
    // trigger_x 20, 50, 80 and 110.
    for (int k = 0; k < kThreads; ++k) {
        Job& job = work[static_cast<std::size_t>(k)];
        InitDefaultSettings(&job.settings);
        job.settings.frame_width = 160;
        job.settings.frame_height = 50;
        job.settings.frame_stride = 160;
        job.settings.trigger_x = 20 + 30 * k;
        job.settings.trigger_y = 10 + 5 * k;
        job.settings.speed_mean = 1.0 + 2.5 * k;
        job.settings.speed_range = 0.5 + k;
        job.settings.accel_y = 0.02 * k;
        job.seed = 1000u + static_cast<std::uint32_t>(k);
        // The expected frames are computed one thread at a time by the reference, before any
        // worker thread starts.
        std::uint32_t state = job.seed;
        const reference::Field ref = reference::BuildField(job.settings, state);
        for (const std::int32_t offset : offsets) {
            std::vector<Rgba8> expected(image.size());
            reference::ComposeFrame(ref, job.settings, offset, image, expected, background);
            job.expected.push_back(std::move(expected));
        }
    }

    std::vector<std::function<void()>> jobs;
    for (Job& job : work) {
        jobs.emplace_back([&job, &image, &offsets, background] {
            // One field per thread is rebuilt in every round, so each round after the first builds
            // into a field that already holds an earlier build.
            OwnedField field(new ParticleField());
            std::vector<Rgba8> scratch(image.size());
            for (int round = 0; round < kRounds; ++round) {
                // Resetting the state to the seed each round makes every build draw the same
                // sequence that the reference drew.
                std::uint32_t state = job.seed;
                BuildParticleField(*field, Tables(), job.settings, state);
                for (std::size_t i = 0; i < std::size(offsets); ++i) {
                    FrameBuffers<Rgba8> frame;
                    frame.image = image.data();
                    frame.image_stride = 160;
                    frame.scratch = scratch.data();
                    frame.scratch_stride = 160;
                    frame.width = 160;
                    frame.height = 50;
                    const FrameMotion motion{offsets[i], job.settings.accel_x, job.settings.accel_y};
                    // A failure is counted in the job's own field rather than reported from the
                    // worker thread, and the counts are checked once every thread has joined.
                    if (!ComposeFrame(*field, frame, motion, background) ||
                        std::memcmp(scratch.data(), job.expected[i].data(), scratch.size() * sizeof(Rgba8)) !=
                            0)
                        ++job.mismatches;
                }
            }
        });
    }
    Tables(); // filled before the threads start, as a host fills its tables once
    RunTogether(jobs);
    for (std::size_t k = 0; k < work.size(); ++k) EXPECT_EQ(work[k].mismatches, 0) << "thread " << k;
}

} // namespace
