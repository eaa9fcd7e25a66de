// The row kernels against each other and against the literal reference, over every width from
// 1 to 300 (the sweep of FFmpeg's checkasm): the plain rows, which stay in the product for
// debugging, the SSE2 rows, and the fastest rows this build has where they are the AVX2 rows
// (those comparisons are skipped on a processor without AVX2, where the fastest rows are the
// SSE2 rows again). The pair and quad loops start and end at every column residue, their chunks
// and windows split at every width, and each buffer has a stride of its own, so a kernel that
// mixes up two strides or mishandles a row's end shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "host/engine_settings.h"
#include "host/pixel_settings.h"
#include "host/settings.h"
#include "tests/engine/engine_fixture.h"
#include "tests/reference/reference_engine.h"

namespace {

using engine_fixture::BuildWith;
using engine_fixture::OwnedField;
using engine_fixture::Tables;

// Counts the cells of columns 0 .. width − 1 whose bytes differ; reports the first few.
int CellMismatches(const ParticleField& a, const ParticleField& b, std::int32_t width, std::int32_t height)
{
    int count = 0;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(a.stride) + x;
            if (std::memcmp(&a.cells[i], &b.cells[i], sizeof(ParticleCell)) != 0 && ++count <= 3)
                ADD_FAILURE() << "cell " << x << ", " << y << " differs";
        }
    }
    return count;
}

int ReferenceMismatches(const ParticleField& field, const reference::Field& ref)
{
    int count = 0;
    for (std::int32_t y = 0; y < ref.geometry.height; ++y) {
        for (std::int32_t x = 0; x < ref.geometry.width; ++x) {
            const ParticleCell& c =
                field.cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(field.stride) + x];
            const reference::Cell& r = ref.At(x, y);
            const double got[3] = {c.release_time, c.vel_x, c.vel_y};
            const double want[3] = {r.release_time, r.vel_x, r.vel_y};
            if (std::memcmp(got, want, sizeof got) != 0 && ++count <= 3)
                ADD_FAILURE() << "cell " << x << ", " << y << " differs from the reference";
        }
    }
    return count;
}

// The settings of a sweep width: the trigger inside the frame (so that rows have released runs
// beside unreleased ones), pixels fast enough to land on other rows and to leave the frame.
SettingsRecord SweepSettings(std::int32_t width, std::int32_t height, std::int32_t field_stride)
{
    SettingsRecord s{};
    InitDefaultSettings(&s);
    s.frame_width = width;
    s.frame_height = height;
    s.frame_stride = field_stride;
    s.trigger_x = width / 3;
    s.trigger_y = 1;
    s.spread_speed = 4.0;
    s.speed_mean = 1.5;
    s.speed_range = 2.5;
    s.accel_x = 0.02;
    s.accel_y = -0.03;
    return s;
}

constexpr std::int32_t kSweepHeight = 5;
constexpr std::int32_t kWidestSweep = 300;

// Strides of their own: wider than the width by different amounts, odd and even, so the rows of
// the three buffers start at different alignments.
std::int32_t FieldStride(std::int32_t width) { return width + 1 + width % 3; }
std::int32_t ImageStride(std::int32_t width) { return width + 4; }
std::int32_t ScratchStride(std::int32_t width) { return width + 7; }

// The fast rows held to the plain ones, one instance per choice: the SSE2 rows, the AVX2 rows
// and the fastest rows (the AVX-512 decide pass), each where it runs something the instances
// before it do not.
class FastRows : public ::testing::TestWithParam<RowKernels> {
protected:
    void SetUp() override
    {
        const std::string set = RowKernelsInstructionSet(GetParam());
        if (GetParam() == RowKernels::Avx2 && set != "AVX2")
            GTEST_SKIP() << "no AVX2 rows here (the processor, the operating system or QUORVEL_NO_AVX2): "
                            "they are the SSE2 rows, compared in their own instance";
        if (GetParam() == RowKernels::Fastest && set != "AVX-512")
            GTEST_SKIP() << "no AVX-512 decide pass here (the processor, the operating system, "
                            "QUORVEL_NO_AVX512 or QUORVEL_NO_AVX2): the fastest rows are the "
                         << set << " rows, compared in their own instance";
    }
};

INSTANTIATE_TEST_SUITE_P(RowKernels, FastRows,
                         ::testing::Values(RowKernels::Sse2, RowKernels::Avx2, RowKernels::Fastest),
                         [](const ::testing::TestParamInfo<RowKernels>& info) {
                             return std::string(info.param == RowKernels::Sse2   ? "Sse2"
                                                : info.param == RowKernels::Avx2 ? "Avx2"
                                                                                 : "Fastest");
                         });

// Every choice, for the tests that hold each to the reference.
constexpr RowKernels kEveryChoice[] = {RowKernels::Plain, RowKernels::Sse2, RowKernels::Avx2,
                                       RowKernels::Fastest};

std::string ChoiceName(RowKernels kernels)
{
    const char* const choice = kernels == RowKernels::Plain  ? "plain"
                               : kernels == RowKernels::Sse2 ? "sse2"
                               : kernels == RowKernels::Avx2 ? "avx2"
                                                             : "fastest";
    return std::string(choice) + " rows (" + RowKernelsInstructionSet(kernels) + ")";
}

TEST_P(FastRows, BuildsAgreeWithEachOtherAndTheReferenceAtEveryWidth)
{
    for (std::int32_t width = 1; width <= kWidestSweep; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const SettingsRecord s = SweepSettings(width, kSweepHeight, FieldStride(width));
        const std::uint32_t start = 0x9e3779b9u * static_cast<std::uint32_t>(width);
        std::uint32_t plain_state = start;
        std::uint32_t fast_state = start;
        std::uint32_t ref_state = start;
        const OwnedField plain = BuildWith(RowKernels::Plain, s, plain_state);
        const OwnedField fast = BuildWith(GetParam(), s, fast_state);
        const reference::Field ref = reference::BuildField(s, ref_state);
        ASSERT_NE(plain->cells, nullptr);
        ASSERT_NE(fast->cells, nullptr);
        EXPECT_EQ(fast_state, plain_state);
        EXPECT_EQ(plain_state, ref_state);
        EXPECT_EQ(CellMismatches(*fast, *plain, width, kSweepHeight), 0);
        EXPECT_EQ(ReferenceMismatches(*plain, ref), 0);
        EXPECT_EQ(std::memcmp(&fast->min_release, &plain->min_release, sizeof(double)), 0);
        if (::testing::Test::HasFailure()) return;
    }
}

template <typename Pixel>
Pixel SweepPixel(std::size_t i, int salt);

template <>
YcPixel SweepPixel<YcPixel>(std::size_t i, int salt)
{
    return YcPixel{static_cast<std::int16_t>(i & 0x7fff), static_cast<std::int16_t>(salt),
                   static_cast<std::int16_t>((i * 7) & 0x7fff)};
}

template <>
Rgba8 SweepPixel<Rgba8>(std::size_t i, int salt)
{
    return Rgba8{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                 static_cast<std::uint8_t>(salt), static_cast<std::uint8_t>(i >> 16)};
}

template <typename Pixel>
std::vector<Pixel> SweepPixels(std::size_t count, int salt)
{
    std::vector<Pixel> pixels(count);
    for (std::size_t i = 0; i < count; ++i) pixels[i] = SweepPixel<Pixel>(i, salt);
    return pixels;
}

template <typename Pixel>
std::vector<Pixel> Compose(const ParticleField& field, const std::vector<Pixel>& image, std::int32_t width,
                           std::int32_t offset, const SettingsRecord& s, Pixel background)
{
    // The scratch buffer starts full of pixels that are neither the image's nor the
    // background, so that a write past a row's width, or a pixel left unwritten, shows.
    std::vector<Pixel> scratch =
        SweepPixels<Pixel>(static_cast<std::size_t>(ScratchStride(width)) * kSweepHeight, 9);
    FrameBuffers<Pixel> frame;
    frame.image = image.data();
    frame.image_stride = ImageStride(width);
    frame.scratch = scratch.data();
    frame.scratch_stride = ScratchStride(width);
    frame.width = width;
    frame.height = kSweepHeight;
    EXPECT_TRUE(ComposeFrame(field, frame, FrameMotion{offset, s.accel_x, s.accel_y}, background));
    return scratch;
}

template <typename Pixel>
bool SameBytes(const std::vector<Pixel>& a, const std::vector<Pixel>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel)) == 0;
}

template <typename Pixel>
void CompositionsAgreeAtEveryWidth(RowKernels fast_kernels)
{
    // Nothing released, the front inside the frame, most pixels in flight, all gone.
    const std::int32_t offsets[] = {0, 1, 3, 12, 40, 200};
    const Pixel background = SweepPixel<Pixel>(0x5a5a5a, 3);
    for (std::int32_t width = 1; width <= kWidestSweep; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const SettingsRecord s = SweepSettings(width, kSweepHeight, FieldStride(width));
        std::uint32_t plain_state = 77;
        std::uint32_t fast_state = 77;
        std::uint32_t ref_state = 77;
        const OwnedField plain = BuildWith(RowKernels::Plain, s, plain_state);
        const OwnedField fast = BuildWith(fast_kernels, s, fast_state);
        const reference::Field ref = reference::BuildField(s, ref_state);
        const std::vector<Pixel> image =
            SweepPixels<Pixel>(static_cast<std::size_t>(ImageStride(width)) * kSweepHeight, 1);
        for (const std::int32_t offset : offsets) {
            SCOPED_TRACE("frame offset " + std::to_string(offset));
            const std::vector<Pixel> by_plain = Compose(*plain, image, width, offset, s, background);
            const std::vector<Pixel> by_fast = Compose(*fast, image, width, offset, s, background);
            std::vector<Pixel> expected =
                SweepPixels<Pixel>(static_cast<std::size_t>(ScratchStride(width)) * kSweepHeight, 9);
            reference::ComposeFrameStrided(ref, s, offset, image,
                                           static_cast<std::size_t>(ImageStride(width)), expected,
                                           static_cast<std::size_t>(ScratchStride(width)), background);
            EXPECT_TRUE(SameBytes(by_fast, by_plain)) << "the fast rows differ from the plain rows";
            EXPECT_TRUE(SameBytes(by_plain, expected)) << "the plain rows differ from the reference";
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST_P(FastRows, CompositionsAgreeAtEveryWidthHostPixels)
{
    CompositionsAgreeAtEveryWidth<YcPixel>(GetParam());
}

TEST_P(FastRows, CompositionsAgreeAtEveryWidthRgbaPixels)
{
    CompositionsAgreeAtEveryWidth<Rgba8>(GetParam());
}

// A field large enough for the streaming stores, with an odd stride so that every other row
// starts 8 bytes past a 16-byte boundary (and begins with a cell of its own). The reference
// build would take seconds here; the plain rows, held to it above, stand in for it.
TEST_P(FastRows, StreamingBuildAgreesWithThePlainRows)
{
    constexpr std::int32_t width = 1001;
    constexpr std::int32_t stride = 1003;
    const std::int32_t height =
        static_cast<std::int32_t>(kStreamingBuildBytes /
                                  (static_cast<std::uint64_t>(width) * sizeof(ParticleCell))) +
        1;
    SettingsRecord s = SweepSettings(width, height, stride);
    s.trigger_y = height / 2;
    std::uint32_t plain_state = 5;
    std::uint32_t fast_state = 5;
    const OwnedField plain = BuildWith(RowKernels::Plain, s, plain_state);
    const OwnedField fast = BuildWith(GetParam(), s, fast_state);
    ASSERT_NE(plain->cells, nullptr);
    ASSERT_NE(fast->cells, nullptr);
    EXPECT_EQ(fast_state, plain_state);
    EXPECT_EQ(CellMismatches(*fast, *plain, width, height), 0);
    EXPECT_EQ(std::memcmp(&fast->min_release, &plain->min_release, sizeof(double)), 0);
}

// The speed table and the largest |speed| the composition bounds its landings with, filled two
// or four entries at a time in the fast builds: the same as the plain one for speeds on both sides of
// zero, NaN speeds (reported as +infinity) and infinities.
TEST_P(FastRows, SpeedTablesAndLargestSpeedAgree)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        double mean;
        double range;
        double max_speed; // what both must report
    } cases[] = {
        {"positive", 1.5, 2.5, 2.75},
        {"negative mean", -3.0, 1.0, 3.5},
        {"across zero, the negative end larger", -0.25, 4.0, 2.25},
        {"negative range", 2.0, -1.0, 2.5},
        {"zero", 0.0, 0.0, 0.0},
        {"NaN mean", kNaN, 1.0, kInf},
        {"NaN range", 1.0, kNaN, kInf},
        {"infinite range (NaN span)", 1.0, kInf, kInf},
        {"infinite mean", -kInf, 0.0, kInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRecord s = SweepSettings(3, 2, 3);
        s.speed_mean = c.mean;
        s.speed_range = c.range;
        std::uint32_t plain_state = 7;
        std::uint32_t fast_state = 7;
        const OwnedField plain = BuildWith(RowKernels::Plain, s, plain_state);
        const OwnedField fast = BuildWith(GetParam(), s, fast_state);
        ASSERT_NE(plain->cells, nullptr);
        ASSERT_NE(fast->cells, nullptr);
        EXPECT_EQ(ParticleFieldMaxSpeed(*plain), c.max_speed);
        EXPECT_EQ(ParticleFieldMaxSpeed(*fast), c.max_speed);
        EXPECT_EQ(std::memcmp(plain->speed_for_draw, fast->speed_for_draw, kDrawValues * sizeof(double)), 0);
        EXPECT_EQ(CellMismatches(*fast, *plain, 3, 2), 0);
    }
}

// A field object rebuilt in place (a block of the same size, reused with its old cells and
// speed table in it), for another size, and after a release, with either row kernels: every
// build gives the reference's cells, and the draws go on from where the last build left them.
TEST(RowKernels, RebuildsInPlaceForAnotherSizeAndAfterReleaseGiveTheReference)
{
    for (const RowKernels kernels : kEveryChoice) {
        SCOPED_TRACE(ChoiceName(kernels));
        SettingsRecord s = SweepSettings(20, 4, 21);
        std::uint32_t state = 1;
        std::uint32_t ref_state = 1;
        OwnedField field = BuildWith(kernels, s, state);
        struct Step {
            std::int32_t width, stride;
            double speed_mean;
            bool release_first;
        };
        const Step steps[] = {
            {20, 21, 1.5, false}, {20, 21, -4.0, false}, {30, 30, 2.0, false}, {30, 30, 2.0, true}};
        reference::Field ref = reference::BuildField(s, ref_state);
        ASSERT_EQ(ReferenceMismatches(*field, ref), 0);
        for (const Step& step : steps) {
            s.frame_width = step.width;
            s.frame_stride = step.stride;
            s.speed_mean = step.speed_mean;
            if (step.release_first) FreeParticleField(*field);
            BuildParticleField(*field, Tables(), s, state);
            ref = reference::BuildField(s, ref_state);
            ASSERT_NE(field->cells, nullptr);
            EXPECT_EQ(ReferenceMismatches(*field, ref), 0);
            EXPECT_EQ(state, ref_state);
        }
    }
}

// ---- Columns at the end of the int range ----------------------------------------------------
// A frame INT_MAX − 1 or more pixels wide cannot be allocated here, but its last columns can be
// reached: the kernels run over columns begin .. end − 1 of a row whose column 0 lies far
// before a small buffer, so that only the buffer is touched. No loop bound may overflow there
// (UndefinedBehaviorSanitizer reports it; optimised code may crash or never end), and every
// column must come out as the plain formulas give it.

// The address of column 0 of a row whose column `first` is element `slot` of `buffer`.
template <typename T>
T* RowOrigin(T* buffer, std::size_t slot, std::int32_t first)
{
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(buffer + slot) -
                                static_cast<std::uintptr_t>(first) * sizeof(T));
}

TEST(RowKernels, BuildColumnsAtTheEndOfTheIntRange)
{
    constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
    constexpr int kSlots = 16;
    const struct {
        const char* name;
        double spread_speed;
    } modes[] = {{"spread 0: every release time 0, in pairs", 0.0}, {"spread 3: 64-bit distances", 3.0}};
    for (const auto& mode : modes) {
        for (const RowKernels kernels : kEveryChoice) {
            for (const bool stream : {false, true}) {
                for (const std::int32_t width : {kIntMax, kIntMax - 1}) {
                    for (std::int32_t n = 1; n <= 9; ++n) {
                        for (std::size_t slot = 1; slot <= 2; ++slot) { // 8 bytes off 16, and on it
                            SCOPED_TRACE(std::string(mode.name) + ", " + ChoiceName(kernels) +
                                         (stream ? ", streaming" : "") + ", width " + std::to_string(width) +
                                         ", last " + std::to_string(n) + " columns at slot " +
                                         std::to_string(slot));
                            const std::int32_t begin = width - n;
                            const std::int32_t trigger_x = width - 4;
                            // The same cells as a field n columns wide with the trigger moved
                            // by `begin`: release times depend on the distance alone, and the
                            // draws follow the columns.
                            SettingsRecord small{};
                            InitDefaultSettings(&small);
                            small.frame_width = n;
                            small.frame_height = 1;
                            small.frame_stride = n;
                            small.trigger_x = trigger_x - begin;
                            small.trigger_y = -2;
                            small.spread_speed = mode.spread_speed;
                            small.speed_mean = 2.5;
                            small.speed_range = 3.0;
                            std::uint32_t ref_state = 0x2545f491u;
                            const reference::Field ref = reference::BuildField(small, ref_state);

                            std::uint32_t unused = 1;
                            OwnedField field = BuildWith(kernels, small, unused); // its speed table
                            field->shape = ReleaseShape{width, trigger_x, small.trigger_y, mode.spread_speed};

                            alignas(16) ParticleCell buffer[kSlots];
                            std::memset(buffer, 0xa5, sizeof buffer);
                            std::uint32_t state = 0x2545f491u;
                            const double least = FillParticleColumns(
                                *field, Tables(), RowOrigin(buffer, slot, begin), 0, begin, width, stream,
                                state, std::numeric_limits<double>::infinity());
                            EXPECT_EQ(state, ref_state);
                            double ref_least = std::numeric_limits<double>::infinity();
                            for (std::int32_t k = 0; k < n; ++k) {
                                const reference::Cell& r = ref.At(k, 0);
                                if (r.release_time < ref_least) ref_least = r.release_time;
                                const double want[3] = {r.release_time, r.vel_x, r.vel_y};
                                EXPECT_EQ(std::memcmp(&buffer[slot + static_cast<std::size_t>(k)], want,
                                                      sizeof want),
                                          0)
                                    << "column " << begin + k;
                            }
                            EXPECT_EQ(least, ref_least);
                            unsigned char untouched[sizeof(ParticleCell)];
                            std::memset(untouched, 0xa5, sizeof untouched);
                            for (std::size_t i = 0; i < kSlots; ++i) {
                                if (i >= slot && i < slot + static_cast<std::size_t>(n)) continue;
                                EXPECT_EQ(std::memcmp(&buffer[i], untouched, sizeof untouched), 0)
                                    << "slot " << i << " outside the columns was written";
                            }
                            if (::testing::Test::HasFailure()) return;
                        }
                    }
                }
            }
        }
    }
}

TEST(RowKernels, ComposeColumnsAtTheEndOfTheIntRange)
{
    constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
    constexpr int kSlots = 48;
    constexpr std::size_t kFirstSlot = 8; // room for the pixels that land left of the columns
    const YcPixel background{-1, -2, -3};
    for (const RowKernels kernels : kEveryChoice) {
        for (const std::int32_t width : {kIntMax, kIntMax - 1}) {
            for (std::int32_t n = 1; n <= 30; ++n) {
                SCOPED_TRACE(ChoiceName(kernels) + ", width " + std::to_string(width) + ", last " +
                             std::to_string(n) + " columns");
                const std::int32_t begin = width - n;
                // Every cell released at frame offset 1 (t = 1), moving along the row: some stay,
                // some land to the left (a few beyond the columns), some leave over the right edge.
                ParticleCell cells[kSlots] = {};
                const double kVelocities[] = {0.0, -1.0, 0.7, 3.0, -6.2, 0.2, -0.5, 1.5};
                for (std::int32_t k = 0; k < n; ++k)
                    cells[kFirstSlot + k] = ParticleCell{0.0, kVelocities[k % 8], 0.0};
                // Its cells are borrowed: never released.
                const auto field = std::make_unique<ParticleField>();
                field->kernels = kernels;
                field->cells = RowOrigin(cells, kFirstSlot, begin);
                field->height = 1;
                field->stride = width;
                field->shape = ReleaseShape{width, begin, 0, 0.0};
                field->min_release = 0.0;
                field->max_speed = 6.2;

                YcPixel image[kSlots];
                YcPixel scratch[kSlots];
                for (int i = 0; i < kSlots; ++i) {
                    image[i] = YcPixel{static_cast<std::int16_t>(100 + i), static_cast<std::int16_t>(i), 7};
                    scratch[i] = YcPixel{-7, static_cast<std::int16_t>(i), -7};
                }
                YcPixel expected[kSlots];
                std::memcpy(expected, scratch, sizeof scratch);
                for (std::int32_t k = 0; k < n; ++k) expected[kFirstSlot + k] = background;
                for (std::int32_t k = 0; k < n; ++k) {
                    const double px =
                        (((0.0 * 1.0) * 1.0 + 1.0 * cells[kFirstSlot + k].vel_x) + (begin + k)) + 0.5;
                    std::int32_t target = 0;
                    if (reference::FloorToInt(px, &target) && target >= 0 && target < width)
                        expected[static_cast<std::int64_t>(kFirstSlot) + target - begin] =
                            image[kFirstSlot + k];
                }

                FrameBuffers<YcPixel> frame;
                frame.image = RowOrigin(image, kFirstSlot, begin);
                frame.image_stride = width;
                frame.scratch = RowOrigin(scratch, kFirstSlot, begin);
                frame.scratch_stride = width;
                frame.width = width;
                frame.height = 1;
                ComposeReleasedColumns(*field, frame, FrameMotion{1, 0.0, 0.0}, background, 0, begin, width);
                for (int i = 0; i < kSlots; ++i) {
                    EXPECT_TRUE(scratch[i].y == expected[i].y && scratch[i].cb == expected[i].cb &&
                                scratch[i].cr == expected[i].cr)
                        << "slot " << i;
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

} // namespace
