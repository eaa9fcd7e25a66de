// The host simulator: its colour model, loading the module the way a host does, and the
// frame step with the services it hands the plug-in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "sim/frame_host.h"
#include "sim/plugin_module.h"
#include "sim/yc_colour.h"

namespace {

using qvsim::FrameHost;
using qvsim::PluginModule;

// The documented formulas, written with plain floor division.
std::int64_t FloorDiv(std::int64_t n, std::int64_t d)
{
    // C++ division truncates toward zero, so a negative quotient with a remainder is moved down by
    // one: -7 / 2 gives -3, and then -4. Callers pass only positive divisors.
    std::int64_t q = n / d;
    if (n % d != 0 && n < 0) --q;
    return q;
}
// floor((2n + d) / 2d) is n / d rounded half up: -510 / 1020 = -0.5 gives floor(0 / 2040) = 0.
std::int64_t Round(std::int64_t n, std::int64_t d) { return FloorDiv(2 * n + d, 2 * d); }
// Limits a value to the byte range 0 to 255.
std::int64_t ClampByte(std::int64_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

TEST(YcColour, EveryRgbColourFollowsTheFormulaAndComesBackExactly)
{
    // Mismatches are counted rather than asserted, so a broken formula cannot produce millions of
    // failure messages over the 16.7 million colours.
    long formula_mismatches = 0;
    long round_trip_mismatches = 0;
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                const YcPixel p = qvsim::RgbToYc(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                                 static_cast<std::uint8_t>(b));
                // The Y weights sum to 16384, so white gives 16384 × 255 / 1020 = 4096; the Cb and
                // Cr weights each sum to 0, so every grey has Cb = Cr = 0.
                formula_mismatches += p.y != Round(4899 * r + 9617 * g + 1868 * b, 1020) ||
                                      p.cb != Round(-2765 * r - 5427 * g + 8192 * b, 1020) ||
                                      p.cr != Round(8192 * r - 6860 * g - 1332 * b, 1020);
                const qvsim::Rgb8 back = qvsim::YcToRgb(p);
                round_trip_mismatches += back.red != r || back.green != g || back.blue != b;
            }
    EXPECT_EQ(formula_mismatches, 0);
    EXPECT_EQ(round_trip_mismatches, 0);
}

// Any host pixel, also ones no colour produces (raw input), converts by the formula, clamped.
TEST(YcColour, AnyPixelConvertsBackByTheFormula)
{
    // A fixed-seed linear congruential generator. Its upper 16 bits, reinterpreted as int16, cover
    // the whole range, negatives included; the low bits of such a generator repeat with short
    // periods.
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(state >> 16));
    };
    // 8 × 8 × 8 = 512 pixels from the int16 limits and from values around 0, 2048 and 4096.
    const std::int16_t extremes[] = {-32768, -2048, -1, 0, 1, 2048, 4096, 32767};
    std::vector<YcPixel> pixels;
    for (std::int16_t y : extremes)
        for (std::int16_t cb : extremes)
            for (std::int16_t cr : extremes) pixels.push_back(YcPixel{y, cb, cr});
    for (int i = 0; i < 200000; ++i) pixels.push_back(YcPixel{next(), next(), next()});
    // 2^26 = 16384 × 4096, so Y = 4096 with no chroma gives 4096 × 16384 × 255 / 2^26 = 255. The
    // sums need 64 bits: 32767 × 16384 × 255 is about 1.4e11.
    constexpr std::int64_t kDen = std::int64_t{1} << 26;
    for (const YcPixel& p : pixels) {
        const std::int64_t y = std::int64_t{p.y} * 16384;
        const qvsim::Rgb8 c = qvsim::YcToRgb(p);
        ASSERT_EQ(c.red, ClampByte(Round((y + 22970 * std::int64_t{p.cr}) * 255, kDen)))
            << p.y << "," << p.cb << "," << p.cr;
        ASSERT_EQ(c.green,
                  ClampByte(Round((y - 5638 * std::int64_t{p.cb} - 11700 * std::int64_t{p.cr}) * 255, kDen)))
            << p.y << "," << p.cb << "," << p.cr;
        ASSERT_EQ(c.blue, ClampByte(Round((y + 29032 * std::int64_t{p.cb}) * 255, kDen)))
            << p.y << "," << p.cb << "," << p.cr;
    }
}

// Grey 128 gives 16384 × 128 / 1020 = 2056.03, so Y = 2056. Blue 255 gives Y = 1868 × 255 / 1020 =
// 467, Cb = 8192 × 255 / 1020 = 2048 and Cr = -1332 × 255 / 1020 = -333.
TEST(YcColour, ScaleAndSignOfTheComponents)
{
    struct Case {
        std::uint8_t r, g, b;
        int y, cb, cr;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},           {255, 255, 255, 4096, 0, 0},
        {128, 128, 128, 2056, 0, 0},  {255, 0, 0, 1225, -691, 2048}, // 4899 × 255 / 1020 = 1224.75
        {0, 0, 255, 467, 2048, -333},
    };
    for (const Case& c : cases) {
        const YcPixel p = qvsim::RgbToYc(c.r, c.g, c.b);
        EXPECT_EQ(p.y, c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(p.cb, c.cb) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(p.cr, c.cr) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // Pixels no colour produces are clamped, not wrapped.
    const qvsim::Rgb8 over = qvsim::YcToRgb(YcPixel{32767, 32767, 32767});
    // A Y far below black gives a negative green, which must clamp to 0 and not wrap to a high
    // byte.
    const qvsim::Rgb8 under = qvsim::YcToRgb(YcPixel{-32768, 0, 0});
    EXPECT_EQ(over.red, 255);
    EXPECT_EQ(over.blue, 255);
    EXPECT_EQ(under.green, 0);
}

// One load for all cases, as a host loads the module once: a second GetFilterTable forgets the
// particle field of the first without releasing it (only the exit message releases it).
class SimulatorTest : public testing::Test {
protected:
    // release() hands the loaded module to a raw static pointer, which TearDownTestSuite deletes.
    // The load error is kept so that each test's SetUp can report why there is no module.
    static void SetUpTestSuite()
    {
        std::string error;
        shared_module_ = PluginModule::Load(QV_MODULE_PATH, &error).release();
        load_error_ = error;
        // Read right after the load, before any test writes a setting.
        if (shared_module_ != nullptr) defaults_ = shared_module_->ReadSettings();
    }
    static void TearDownTestSuite()
    {
        delete shared_module_;
        shared_module_ = nullptr;
    }

    // The module is shared by all tests, so the defaults and an empty selection are restored here;
    // otherwise one test would see another test's settings.
    void SetUp() override
    {
        ASSERT_NE(shared_module_, nullptr) << load_error_;
        module_ = shared_module_;
        module_->WriteSettings(defaults_);
        module_->set_selection(0, 0);
    }

    // Reads the whole block, changes offset to offset + size, and writes it all back; the range
    // must lie inside the block. memcpy because offsets such as 0x17 are not aligned for a double.
    void Set(std::size_t offset, const void* value, std::size_t size)
    {
        qvsim::SettingsBlock block = module_->ReadSettings();
        std::memcpy(block.data() + offset, value, size);
        module_->WriteSettings(block);
    }
    void SetDouble(std::size_t offset, double v) { Set(offset, &v, sizeof(v)); }
    void SetInt(std::size_t offset, std::int32_t v) { Set(offset, &v, sizeof(v)); }

    // Every column and row different, so a moved pixel shows.
    static void FillPattern(FrameHost& host)
    {
        // Fills the padding columns too. Within a row, Y rises by 37 per column; down a column, Y
        // rises by 1 and Cb falls by 11 per row.
        for (int y = 0; y < host.height(); ++y)
            for (int x = 0; x < host.stride(); ++x)
                host.input()[y * host.stride() + x] =
                    YcPixel{static_cast<std::int16_t>(x * 37 + y), static_cast<std::int16_t>(-y * 11),
                            static_cast<std::int16_t>(x ^ y)};
    }

    static PluginModule* shared_module_;
    static std::string load_error_;
    static qvsim::SettingsBlock defaults_;
    PluginModule* module_ = nullptr;
};

PluginModule* SimulatorTest::shared_module_ = nullptr;
std::string SimulatorTest::load_error_;
qvsim::SettingsBlock SimulatorTest::defaults_{};

TEST_F(SimulatorTest, LoadFillsTheHostFieldsOfTheDescriptor)
{
    FilterDescriptor* d = module_->descriptor();
    EXPECT_EQ(d->services, module_->services());
    EXPECT_NE(d->module_instance, nullptr);
    EXPECT_EQ(d->module_instance, module_->module_handle());
    EXPECT_NE(module_->services()->query_selection, nullptr);
    EXPECT_NE(module_->services()->colour_to_yc, nullptr);
    // 63 bytes: the last setting the tests write, the double at 0x37, ends exactly at 0x3F = 63.
    EXPECT_EQ(d->settings_size, 63);
}

TEST(SimulatorLoad, UnusableModulesAreRefusedWithTheirPath)
{
    const char* paths[] = {"no-such-dir/quorvel-missing.so", QV_NOT_A_MODULE_PATH};
    for (const char* path : paths) {
        std::string error;
        EXPECT_EQ(PluginModule::Load(path, &error), nullptr) << path;
        // The error must name the path that failed, both for a missing file and for one that is
        // not a module.
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

TEST_F(SimulatorTest, QuerySelectionAnswersOnlyItsOwnEditHandle)
{
    module_->set_selection(12, 40);
    QuerySelectionFn query = module_->services()->query_selection;
    int first = -1;
    int last = -1;
    EXPECT_EQ(query(module_->edit_handle(), &first, &last), 1);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(last, 40);

    int untouched = -7;
    int stranger = 0;
    // A handle other than the edit handle is refused with 0, and last may then be null; first must
    // be left untouched.
    EXPECT_EQ(query(&stranger, &untouched, nullptr), 0);
    EXPECT_EQ(query(nullptr, &untouched, nullptr), 0);
    EXPECT_EQ(untouched, -7);
}

TEST_F(SimulatorTest, ColourToYcTakesBytesBlueGreenRed)
{
    const std::uint8_t bgr[6] = {10, 20, 200, 0, 255, 1};
    YcPixel out[2] = {};
    // Two pixels, 3 bytes each, blue first: red 200, green 20, blue 10, then red 1, green 255,
    // blue 0.
    EXPECT_EQ(module_->services()->colour_to_yc(out, bgr, 2), 1);
    const qvsim::Rgb8 first = qvsim::YcToRgb(out[0]);
    const qvsim::Rgb8 second = qvsim::YcToRgb(out[1]);
    EXPECT_EQ(first.red, 200);
    EXPECT_EQ(first.green, 20);
    EXPECT_EQ(first.blue, 10);
    EXPECT_EQ(second.red, 1);
    EXPECT_EQ(second.green, 255);
    EXPECT_EQ(second.blue, 0);
}

// All pixels fly far out of a small frame by frame 2: what remains is the background, which
// must come back as the colour set, through the plug-in and the simulator's conversion.
TEST_F(SimulatorTest, BackgroundColourComesOutAsSet)
{
    SetDouble(0x17, 2000.0); // spread speed: released at once
    SetDouble(0x1F, 200.0);  // speed mean
    SetDouble(0x27, 0.0);    // speed range
    SetDouble(0x37, 0.0);    // accel y
    const std::uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {1, 2, 3}, {128, 0, 255}, {77, 200, 12}};
    FrameHost host(*module_, 23, 9, 29);
    for (const auto& rgb : colours) {
        // The colour setting is stored blue first, like colour_to_yc's input.
        const std::uint8_t bgr[3] = {rgb[2], rgb[1], rgb[0]};
        Set(0x0C, bgr, 3);
        FillPattern(host);
        // Frame 2 with the selection starting at 0 from SetUp.
        const YcPixel* out = host.Process(2);
        ASSERT_NE(out, nullptr);
        for (int y = 0; y < host.height(); ++y)
            for (int x = 0; x < host.width(); ++x) {
                const qvsim::Rgb8 c = qvsim::YcToRgb(out[y * host.stride() + x]);
                ASSERT_EQ(c.red, rgb[0]) << x << "," << y;
                ASSERT_EQ(c.green, rgb[1]) << x << "," << y;
                ASSERT_EQ(c.blue, rgb[2]) << x << "," << y;
            }
    }
}

// The effect's clock is the frame number minus the selection's first frame, as reported by
// query_selection; the result lies in whichever buffer `image` points at afterwards.
TEST_F(SimulatorTest, TimeCountsFromTheSelectionsFirstFrame)
{
    SetInt(0x0F, 5);
    SetInt(0x13, 3);
    FrameHost host(*module_, 17, 11, 20);
    host.set_scratch_poison(true);

    FillPattern(host);
    // Copied before processing, because the result may lie in the input buffer.
    const std::vector<YcPixel> input(host.input(), host.input() + host.buffer_pixels());
    module_->set_selection(100, 200);
    // Frame 100 with the selection starting at 100 is clock 0, where every visible pixel must
    // equal the input.
    const YcPixel* at_start = host.Process(100);
    ASSERT_NE(at_start, nullptr);
    EXPECT_EQ(host.last_result(), 1);
    for (int y = 0; y < host.height(); ++y)
        for (int x = 0; x < host.width(); ++x)
            ASSERT_EQ(std::memcmp(&at_start[y * 20 + x], &input[y * 20 + x], sizeof(YcPixel)), 0)
                << x << "," << y;

    const YcPixel* later = host.Process(106);
    ASSERT_NE(later, nullptr);
    // Copied, since a later Process may reuse the buffer the result lies in.
    const std::vector<YcPixel> offset_six(later, later + host.buffer_pixels());
    bool changed = false;
    for (int y = 0; y < host.height(); ++y)
        for (int x = 0; x < host.width(); ++x)
            changed =
                changed || std::memcmp(&offset_six[y * 20 + x], &input[y * 20 + x], sizeof(YcPixel)) != 0;
    EXPECT_TRUE(changed);

    // Same field (no setting changed), same offset from another first frame: the same picture.
    module_->set_selection(0, 10);
    // Refilled because the previous frames may have overwritten the input; frame 6 from first
    // frame 0 is clock 6 again.
    FillPattern(host);
    const YcPixel* again = host.Process(6);
    ASSERT_NE(again, nullptr);
    for (int y = 0; y < host.height(); ++y)
        for (int x = 0; x < host.width(); ++x)
            ASSERT_EQ(std::memcmp(&again[y * 20 + x], &offset_six[y * 20 + x], sizeof(YcPixel)), 0)
                << x << "," << y;
}

} // namespace
