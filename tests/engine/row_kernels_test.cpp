// The row kernels against each other and against the literal reference, over every width from
// 1 to 300 (the sweep of FFmpeg's checkasm): the plain rows, which stay in the product for
// debugging, and the fastest rows this build has. The pair loops start and end at every
// column parity, their chunks and windows split at every width, and each buffer has a stride
// of its own, so a kernel that mixes up two strides or mishandles a row's end shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "host/pixel_settings.h"
#include "host/settings.h"
#include "tests/reference/reference_engine.h"

namespace {

const DrawTables& Tables()
{
    static const std::unique_ptr<DrawTables> tables = [] {
        auto t = std::make_unique<DrawTables>();
        FillDrawTables(*t);
        return t;
    }();
    return *tables;
}

struct FieldDeleter {
    void operator()(ParticleField* field) const
    {
        FreeParticleField(*field);
        delete field;
    }
};
using OwnedField = std::unique_ptr<ParticleField, FieldDeleter>;

OwnedField BuildWith(RowKernels kernels, const SettingsRecord& s, std::uint32_t& state)
{
    OwnedField field(new ParticleField());
    field->kernels = kernels;
    BuildParticleField(*field, Tables(), s, state);
    return field;
}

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

TEST(RowKernels, BuildsAgreeWithEachOtherAndTheReferenceAtEveryWidth)
{
    for (std::int32_t width = 1; width <= kWidestSweep; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const SettingsRecord s = SweepSettings(width, kSweepHeight, FieldStride(width));
        const std::uint32_t start = 0x9e3779b9u * static_cast<std::uint32_t>(width);
        std::uint32_t plain_state = start;
        std::uint32_t fast_state = start;
        std::uint32_t ref_state = start;
        const OwnedField plain = BuildWith(RowKernels::Plain, s, plain_state);
        const OwnedField fast = BuildWith(RowKernels::Fastest, s, fast_state);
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
void CompositionsAgreeAtEveryWidth()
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
        const OwnedField fast = BuildWith(RowKernels::Fastest, s, fast_state);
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
            EXPECT_TRUE(SameBytes(by_fast, by_plain)) << "the fastest rows differ from the plain rows";
            EXPECT_TRUE(SameBytes(by_plain, expected)) << "the plain rows differ from the reference";
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(RowKernels, CompositionsAgreeAtEveryWidthHostPixels) { CompositionsAgreeAtEveryWidth<YcPixel>(); }

TEST(RowKernels, CompositionsAgreeAtEveryWidthRgbaPixels) { CompositionsAgreeAtEveryWidth<Rgba8>(); }

// A field large enough for the streaming stores, with an odd stride so that every other row
// starts 8 bytes past a 16-byte boundary (and begins with a cell of its own). The reference
// build would take seconds here; the plain rows, held to it above, stand in for it.
TEST(RowKernels, StreamingBuildAgreesWithThePlainRows)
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
    const OwnedField fast = BuildWith(RowKernels::Fastest, s, fast_state);
    ASSERT_NE(plain->cells, nullptr);
    ASSERT_NE(fast->cells, nullptr);
    EXPECT_EQ(fast_state, plain_state);
    EXPECT_EQ(CellMismatches(*fast, *plain, width, height), 0);
    EXPECT_EQ(std::memcmp(&fast->min_release, &plain->min_release, sizeof(double)), 0);
}

// The speed table and the largest |speed| the composition bounds its landings with, filled two
// entries at a time in the fastest build: the same as the plain one for speeds on both sides of
// zero, NaN speeds (reported as +infinity) and infinities.
TEST(RowKernels, SpeedTablesAndLargestSpeedAgree)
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
        const OwnedField fast = BuildWith(RowKernels::Fastest, s, fast_state);
        ASSERT_NE(plain->cells, nullptr);
        ASSERT_NE(fast->cells, nullptr);
        EXPECT_EQ(ParticleFieldMaxSpeed(*plain), c.max_speed);
        EXPECT_EQ(ParticleFieldMaxSpeed(*fast), c.max_speed);
        EXPECT_EQ(std::memcmp(plain->speed_for_draw, fast->speed_for_draw, sizeof plain->speed_for_draw), 0);
        EXPECT_EQ(CellMismatches(*fast, *plain, 3, 2), 0);
    }
}

// The choice belongs to the field object and outlives its blocks.
TEST(RowKernels, ChoiceIsKeptAcrossRebuildAndRelease)
{
    SettingsRecord s = SweepSettings(20, 4, 21);
    std::uint32_t state = 1;
    OwnedField field = BuildWith(RowKernels::Plain, s, state);
    s.frame_width = 30;
    s.frame_stride = 30;
    BuildParticleField(*field, Tables(), s, state);
    EXPECT_EQ(field->kernels, RowKernels::Plain);
    FreeParticleField(*field);
    EXPECT_EQ(field->kernels, RowKernels::Plain);
}

} // namespace
