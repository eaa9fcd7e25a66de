// Transitions: picture A breaks apart over picture B. The kernel against the literal reference
// extended to a picture behind (each buffer with a stride of its own, both row kernels, both
// pixel types), the ends that must be A and B exactly whatever the settings, and the mapping of
// progress to effect time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "effect/transition.h"
#include "host/engine_settings.h"
#include "host/settings.h"
#include "tests/engine/engine_fixture.h"
#include "tests/reference/reference_engine.h"

namespace {

using engine_fixture::BuildWith;
using engine_fixture::Mismatches;
using engine_fixture::OwnedField;
using engine_fixture::Pixels;

// Fed in as settings and as progress values, so the kernel, the reference and the time span all
// meet NaN and infinities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Default settings at the given frame size, with a stride three more than the width, so any use of
// the width where the stride belongs shows up.
SettingsRecord Defaults(std::int32_t width, std::int32_t height)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = width;
    s.frame_height = height;
    s.frame_stride = width + 3;
    return s;
}

// A named edit applied to the defaults before a run; the table below holds one for each situation
// the reference comparison covers.
struct Case {
    const char* name;
    void (*edit)(SettingsRecord&);
};

// Lets gtest print a case by its name in failure messages, instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"defaults", [](SettingsRecord&) {}},
    {"trigger inside, sideways wind",
     [](SettingsRecord& s) {
         s.trigger_x = 20;
         s.trigger_y = 9;
         s.accel_x = 0.3;
         s.accel_y = -0.05;
     }},
    {"trigger far outside",
     [](SettingsRecord& s) {
         s.trigger_x = -400;
         s.trigger_y = 2500;
         s.spread_speed = 40.0;
     }},
    {"no speed, no acceleration: pixels stay",
     [](SettingsRecord& s) {
         s.speed_mean = 0.0;
         s.speed_range = 0.0;
         s.accel_x = 0.0;
         s.accel_y = 0.0;
     }},
    {"speed NaN", [](SettingsRecord& s) { s.speed_mean = kNaN; }},
    {"spread NaN: nothing released", [](SettingsRecord& s) { s.spread_speed = kNaN; }},
    {"spread negative: far pixels first",
     [](SettingsRecord& s) {
         s.trigger_x = 11;
         s.trigger_y = 3;
         s.spread_speed = -2.0;
     }},
    {"spread 0: all at once", [](SettingsRecord& s) { s.spread_speed = 0.0; }},
    {"range negative, speeds through 0",
     [](SettingsRecord& s) {
         // With a half-range of −1.5, the speeds run from 2.0 down to −1.0, passing through 0,
         // while accel_y is infinite.
         s.speed_mean = 0.5;
         s.speed_range = -3.0;
         s.accel_y = kInf;
     }},
};

// Progress values below 0, exactly at the ends, just inside them, beyond 1, NaN and −∞; the kernel
// must agree with the reference at each of them, not only on the open interval.
const double kProgress[] = {-1.0, 0.0, 1e-9, 0.04, 0.25, 0.5, 0.77, 0.96, 1.0 - 1e-12, 1.0, 2.0, kNaN, -kInf};

class TransitionMatchesReference : public ::testing::TestWithParam<Case> {};

// Builds one field with the given row kernels and one with the reference from equal seeds, renders
// every progress with both into the same garbage and counts the pixels that differ; A, B and the
// output have strides of 47, 52 and 45 for a frame 45 wide.
template <typename Pixel>
void CompareWithReference(const Case& c, RowKernels kernels)
{
    SettingsRecord s = Defaults(45, 23);
    c.edit(s);
    const std::size_t a_stride = 47, b_stride = 52, out_stride = 45;
    const std::size_t rows = static_cast<std::size_t>(s.frame_height);
    const std::vector<Pixel> a = Pixels<Pixel>(rows * a_stride, 1);
    const std::vector<Pixel> b = Pixels<Pixel>(rows * b_stride, 2);

    // Both builds start from the same seed. Equal states afterwards show that they drew the same
    // count of random numbers, without which the fields could not match.
    std::uint32_t state = 0x1234u;
    std::uint32_t ref_state = state;
    const OwnedField field = BuildWith(kernels, s, state);
    const reference::Field ref = reference::BuildField(s, ref_state);
    ASSERT_EQ(state, ref_state);

    // The reference is handed the engine's own effect time for p, so a difference here points at
    // the composition rather than at the mapping of progress to time.
    const TransitionSpan span = TransitionTimes(ShapeOf(s), MotionOf(s));
    for (const double p : kProgress) {
        SCOPED_TRACE("progress " + std::to_string(p));
        std::vector<Pixel> got = Pixels<Pixel>(rows * out_stride, 3); // garbage the kernel must cover
        std::vector<Pixel> want = got;
        TransitionBuffers<Pixel> buffers;
        buffers.from = a.data();
        buffers.from_stride = static_cast<std::ptrdiff_t>(a_stride);
        buffers.to = b.data();
        buffers.to_stride = static_cast<std::ptrdiff_t>(b_stride);
        buffers.out = got.data();
        buffers.out_stride = static_cast<std::ptrdiff_t>(out_stride);
        buffers.width = s.frame_width;
        buffers.height = s.frame_height;
        // The field was built for this frame's size, so composing must succeed at every progress,
        // the ends included.
        ASSERT_TRUE(ComposeTransition(*field, buffers, MotionOf(s), span, p));
        reference::TransitionFrame(ref, s.accel_x, s.accel_y, p, TransitionTime(span, p), a, a_stride, b,
                                   b_stride, want, out_stride);
        EXPECT_EQ(Mismatches(got, want), 0);
    }
}

TEST_P(TransitionMatchesReference, ByteForByte)
{
    // Each row kernel set is checked for both pixel types, so the SIMD rows and the plain rows
    // must all give the reference's bytes.
    for (const RowKernels kernels :
         {RowKernels::Plain, RowKernels::Sse2, RowKernels::Avx2, RowKernels::Fastest}) {
        SCOPED_TRACE(std::string(RowKernelsInstructionSet(kernels)) + " rows");
        CompareWithReference<YcPixel>(GetParam(), kernels);
        CompareWithReference<Rgba8>(GetParam(), kernels);
    }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_':
// "spread 0: all at once" gives spread_0__all_at_once.
INSTANTIATE_TEST_SUITE_P(Table, TransitionMatchesReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The ends need no field: A and B exactly, even with a field of another size or none at all.
TEST(Transition, EndsAreTheTwoPicturesWithoutAField)
{
    // A has 6 rows of stride 9 and B has stride 11, while the frame is 7 wide and the output's
    // stride is 8, so column 7 of the output lies outside the frame and must keep its fill.
    const std::vector<Rgba8> a = Pixels<Rgba8>(6 * 9, 1);
    const std::vector<Rgba8> b = Pixels<Rgba8>(6 * 11, 2);
    const ParticleField none{};
    TransitionBuffers<Rgba8> buffers;
    buffers.from = a.data();
    buffers.from_stride = 9;
    buffers.to = b.data();
    buffers.to_stride = 11;
    buffers.width = 7;
    buffers.height = 6;
    // At or below 0, and for NaN, the output must be A; at or above 1, ∞ included, it must be B.
    // The choice follows p >= 1, which is false for NaN.
    for (const double p : {0.0, -3.0, kNaN, 1.0, 7.0, kInf}) {
        std::vector<Rgba8> out = Pixels<Rgba8>(6 * 8, 3);
        buffers.out = out.data();
        buffers.out_stride = 8;
        ASSERT_TRUE(ComposeTransition(none, buffers, PixelMotion{}, TransitionSpan{0.0, 10.0}, p));
        const std::vector<Rgba8>& want = p >= 1.0 ? b : a;
        const std::ptrdiff_t want_stride = p >= 1.0 ? 11 : 9;
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 8; ++x) {
                const Rgba8 got = out[static_cast<std::size_t>(y * 8 + x)];
                // Pixels is called again with the output's size and seed; the test relies on it
                // giving the same fill, which is the expected value of the column outside the
                // frame.
                const Rgba8 expected = x < 7 ? want[static_cast<std::size_t>(y * want_stride + x)]
                                             : Pixels<Rgba8>(6 * 8, 3)[static_cast<std::size_t>(y * 8 + x)];
                EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                    << "p " << p << " at " << x << ", " << y;
            }
        }
    }
    // Between the ends a field of the frame's size is needed.
    std::vector<Rgba8> out(6 * 8);
    buffers.out = out.data();
    // Progress 0.5 needs the field, and a default-constructed one does not fit the 7 × 6 frame, so
    // composing reports failure.
    EXPECT_FALSE(ComposeTransition(none, buffers, PixelMotion{}, TransitionSpan{0.0, 10.0}, 0.5));
}

// The span: where the front starts and how long it and the flight take. Hand-worked values.
TEST(Transition, TimesFollowTheFrontAndTheFlight)
{
    // A settings edit, a frame size, and the hand-worked start and end of the span they must give.
    struct TimeCase {
        const char* name;
        void (*edit)(SettingsRecord&);
        std::int32_t width, height;
        double start, end;
    };
    const TimeCase cases[] = {
        // Front to the far corner: sqrt(1919² + 1079²) / 3 = 733.86...; flight along y (the
        // larger acceleration, 0.1): (7.5 + sqrt(7.5² + 4 × 0.1 × 1081)) / 0.2 = 195.85...
        {"defaults, 1920 x 1080", [](SettingsRecord&) {}, 1920, 1080, 0.0,
         std::sqrt(1919.0 * 1919.0 + 1079.0 * 1079.0) / 3.0 + (7.5 + std::sqrt(56.25 + 432.4)) / 0.2},
        // Trigger 100 left of the frame: nothing moves before 100 / 4 = 25.
        {"trigger outside",
         [](SettingsRecord& s) {
             // The end adds two parts: the front reaching the far pixel (9, 0) at 109 / 4, and the
             // flight of the slowest speed, 2 − 1 = 1, across the diagonal sqrt(10² + 1²) plus 1.
             s.trigger_x = -100;
             s.spread_speed = 4.0;
             s.accel_y = 0.0;
             s.speed_mean = 2.0;
             s.speed_range = 2.0;
         },
         10, 1, 25.0, 109.0 / 4.0 + (std::sqrt(101.0) + 1.0) / 1.0},
        // No acceleration, speeds 3 ± 1: the slowest leaves the diagonal (5 + 1) after 6 / 2.
        {"no acceleration",
         [](SettingsRecord& s) {
             s.accel_y = 0.0;
             s.speed_mean = 3.0;
             s.speed_range = 2.0;
             s.spread_speed = 0.0;
         },
         4, 3, 0.0, 3.0},
        // Negative spread speed: the farthest pixel, (3, 2), goes first at −sqrt(13) / 1; the
        // trigger last, at −0; the slowest speed, 1, crosses the diagonal (5 + 1) in 6.
        {"negative spread",
         [](SettingsRecord& s) {
             s.trigger_x = 0;
             s.trigger_y = 0;
             s.spread_speed = -1.0;
             s.accel_y = 0.0;
             s.speed_mean = 1.0;
             s.speed_range = 0.0;
         },
         4, 3, -std::sqrt(13.0), 6.0},
        {"nothing moves",
         [](SettingsRecord& s) {
             s.speed_mean = 0.0;
             s.speed_range = 0.0;
             s.accel_y = 0.0;
             s.spread_speed = 0.0;
         },
         50, 40, 0.0, 0.0},
        {"spread NaN", [](SettingsRecord& s) { s.spread_speed = kNaN; }, 50, 40, 0.0, 0.0},
        {"acceleration NaN, speeds infinite",
         [](SettingsRecord& s) {
             // An infinite speed makes the flight take no time, so the end is the default front
             // speed, 3, reaching the far corner (49, 39) of the 50 × 40 frame.
             s.accel_x = kNaN;
             s.speed_mean = kInf;
         },
         50, 40, 0.0, std::sqrt(49.0 * 49.0 + 39.0 * 39.0) / 3.0},
        {"no pixels", [](SettingsRecord&) {}, 0, 40, 0.0, 0.0},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRecord s = Defaults(c.width, c.height);
        c.edit(s);
        const TransitionSpan span = TransitionTimes(ShapeOf(s), MotionOf(s));
        // The tolerance is relative, 1e-9 of the value's size, with an absolute floor of 1e-9 near
        // 0.
        EXPECT_NEAR(span.start, c.start, 1e-9 * (1.0 + std::fabs(c.start)));
        EXPECT_NEAR(span.end, c.end, 1e-9 * (1.0 + std::fabs(c.end)));
        EXPECT_GE(span.end, span.start);
        // The ends of progress must map exactly, not just nearly, to the span's ends.
        EXPECT_EQ(TransitionTime(span, 0.0), span.start);
        EXPECT_EQ(TransitionTime(span, 1.0), span.end);
    }
    // Frame i of n maps to i / (n − 1): frame 12 of 25 is 12 / 24 = 0.5 and the last frame is 1,
    // while a single frame sits at progress 1.
    EXPECT_EQ(TransitionProgress(0, 25), 0.0);
    EXPECT_EQ(TransitionProgress(24, 25), 1.0);
    EXPECT_EQ(TransitionProgress(12, 25), 0.5);
    EXPECT_EQ(TransitionProgress(0, 1), 1.0);
}

// With the default settings, a one-second transition at 25 and at 30 frames per second shows
// the effect: B takes the picture over frame by frame, never most of it at once, and every
// pixel of A has left by the frame before the last (nothing is cut away at the end).
TEST(Transition, OneSecondWithTheDefaultsLooksLikeTheEffectNotACut)
{
    for (const int frames : {25, 30}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const std::int32_t width = 320, height = 180;
        SettingsRecord s = Defaults(width, height);
        // A tight stride here, unlike Defaults, so the field and the three buffers all use a width
        // of 320.
        s.frame_stride = width;
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        const std::vector<Rgba8> a = Pixels<Rgba8>(pixels, 1);
        const std::vector<Rgba8> b = Pixels<Rgba8>(pixels, 2);
        std::uint32_t state = 0;
        const OwnedField field = BuildWith(kDefaultRowKernels, s, state);
        const TransitionSpan span = TransitionTimes(ShapeOf(s), MotionOf(s));
        std::vector<Rgba8> out(pixels);
        // Aggregate order: A and its stride, B and its stride, the output and its stride, then
        // width and height.
        TransitionBuffers<Rgba8> buffers{a.data(), width, b.data(), width, out.data(), width, width, height};
        double previous_share = 0.0;
        double largest_step = 0.0;
        double last_a_share = 1.0;
        for (int i = 0; i < frames; ++i) {
            ASSERT_TRUE(ComposeTransition(*field, buffers, MotionOf(s), span, TransitionProgress(i, frames)));
            std::size_t from_b = 0;
            std::size_t from_a = 0;
            // Sources are told apart by alpha, which this count takes to be the Pixels seed: 1 for
            // A and 2 for B.
            for (const Rgba8& p : out) {
                from_b += p.a == 2 ? 1 : 0;
                from_a += p.a == 1 ? 1 : 0;
            }
            const double share = static_cast<double>(from_b) / static_cast<double>(pixels);
            // The largest rise in B's share from one frame to the next; the first frame's rise is
            // measured from 0.
            if (share - previous_share > largest_step) largest_step = share - previous_share;
            previous_share = share;
            // A's share is kept only at frame n − 2, the one before the last.
            if (i == frames - 2) last_a_share = static_cast<double>(from_a) / static_cast<double>(pixels);
        }
        // After the loop, previous_share is the last frame's share, which must be all B.
        EXPECT_EQ(previous_share, 1.0);
        EXPECT_LT(largest_step, 0.2) << "B takes over too fast: a cut";
        EXPECT_EQ(last_a_share, 0.0) << "pixels of A still there before the last frame";
    }
}

} // namespace
