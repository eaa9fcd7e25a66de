// One restored settings block and a few frames through the real entry: GetFilterTable, the
// host's services, ProcessFrame on buffers of exactly height × stride pixels. Every frame is
// compared with the literal reference, pixel for pixel and cell for cell, including the
// elements beyond the width of each row, which must stay as they were. Geometry the host never
// sends (negative sizes, a width wider than the stride) must pass the frame through untouched,
// except that a frame without pixels is exchanged whatever its stride.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "effect/particle_field.h"
#include "fuzz/fuzz_host.h"
#include "host/boundary.h"
#include "host/plugin.h"
#include "host/plugin_field.h"
#include "host/settings.h"
#include "tests/reference/reference_engine.h"

namespace {

using fuzzhost::PixelBuffer;

[[noreturn]] void Fail(const char* what, long long detail = -1)
{
    std::fprintf(stderr, "process frame: %s (%lld)\n", what, detail);
    std::abort();
}

void Check(bool ok, const char* what, long long detail = -1)
{
    if (!ok) Fail(what, detail);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The frames stay small so that each input runs in about a millisecond: at most 64 × 64, or
// a few rows (or columns) of up to 700, wide enough for the composition's column windows.
constexpr int kMaxSide = 64;
constexpr int kMaxLong = 700;
constexpr int kMaxShort = 6;
constexpr std::size_t kMaxPixels = 5000;

reference::Geometry PickGeometry(FuzzedDataProvider& in)
{
    constexpr int kMax = std::numeric_limits<std::int32_t>::max();
    constexpr int kMin = std::numeric_limits<std::int32_t>::min();
    reference::Geometry g;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        g.width = in.ConsumeIntegralInRange<int>(-2, kMaxSide);
        g.height = in.ConsumeIntegralInRange<int>(-2, kMaxSide);
        break;
    case 1:
        g.width = in.ConsumeIntegralInRange<int>(-2, kMaxLong);
        g.height = in.ConsumeIntegralInRange<int>(-2, kMaxShort);
        break;
    default:
        g.width = in.ConsumeIntegralInRange<int>(-2, kMaxShort);
        g.height = in.ConsumeIntegralInRange<int>(-2, kMaxLong);
        break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: g.stride = g.width; break;
    case 1: g.stride = g.width + in.ConsumeIntegralInRange<int>(1, 8); break;
    case 2: g.stride = g.width - in.ConsumeIntegralInRange<int>(1, 3); break;
    case 3: g.stride = in.ConsumeIntegralInRange<int>(-3, (g.width < 0 ? 0 : g.width) + 8); break;
    default: {
        // Geometry no host sends, with buffers small enough to allocate. (A huge height with
        // a width of 0 is left out: it is safe, but the row loops would take seconds.)
        static constexpr reference::Geometry kOdd[] = {
            {kMax, 1, 1},    {kMax, 0, kMax}, {kMin, 3, 4}, {kMin, kMin, kMin}, {5, 3, -5},
            {-5, 3, 4},      {3, -1, 3},      {3, kMin, 3}, {0, 0, kMax},       {4, 4, kMin},
            {kMax, 2, kMin}, {1, 0, kMax},    {-1, -1, -1},
        };
        g = kOdd[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOdd) - 1)];
        break;
    }
    }
    return g;
}

// Settings as the configuration window produces them (trigger and speeds within its ranges,
// in steps of 0.01), in place of the raw block, so that inputs reach the ordinary regime as
// often as the odd one.
void WindowLikeSettings(FuzzedDataProvider& in, SettingsRecord& s)
{
    s.trigger_x = in.ConsumeIntegralInRange<std::int32_t>(-1000, 3000);
    s.trigger_y = in.ConsumeIntegralInRange<std::int32_t>(-1000, 3000);
    s.spread_speed = in.ConsumeIntegralInRange<int>(0, 200000) / 100.0;
    s.speed_mean = in.ConsumeIntegralInRange<int>(0, 20000) / 100.0;
    s.speed_range = in.ConsumeIntegralInRange<int>(0, 20000) / 100.0;
    s.accel_x = in.ConsumeIntegralInRange<int>(-10000, 10000) / 100.0;
    s.accel_y = in.ConsumeIntegralInRange<int>(-10000, 10000) / 100.0;
}

constexpr double kSpecialDoubles[] = {
    0.0,
    -0.0,
    0.1,
    -1.0,
    1e300,
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(),
};

std::int32_t PickFrameValue(FuzzedDataProvider& in)
{
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(-20, 200)
                            : in.ConsumeIntegral<std::int32_t>();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<std::uint8_t> block = in.ConsumeBytes<std::uint8_t>(sizeof(SettingsRecord));
    block.resize(sizeof(SettingsRecord), 0);

    // Window initialisation seeds the generator; then the host restores the stored block.
    FilterDescriptor* filter = fuzzhost::LoadFilter();
    fuzzhost::SendToWindow(filter, kMsgHostInit);
    std::uint32_t reference_state = 0;
    std::memcpy(filter->settings_data, block.data(), sizeof(SettingsRecord));

    const reference::Geometry geometry = PickGeometry(in);
    const std::size_t pixels = fuzzhost::BufferPixels(geometry.height, geometry.stride);
    // Buffers whose geometry would need more than the cap are not worth the time.
    if (pixels > kMaxPixels) return 0;
    if (in.ConsumeBool()) WindowLikeSettings(in, *filter->settings_data);

    reference::Field field;
    SettingsRecord built_from{};
    const int frames = in.ConsumeIntegralInRange<int>(1, 3);
    for (int frame = 0; frame < frames; ++frame) {
        if (frame > 0 && in.ConsumeBool()) {
            // Between frames the host may write a setting that the composition reads.
            SettingsRecord& live = *filter->settings_data;
            const double a = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>()
                                              : in.PickValueInArray<double>(kSpecialDoubles);
            switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: live.accel_x = a; break;
            case 1: live.accel_y = a; break;
            case 2:
                live.background[in.ConsumeIntegralInRange<int>(0, 2)] = in.ConsumeIntegral<std::uint8_t>();
                break;
            default: live.speed_mean = a; break; // shapes the field: a rebuild
            }
        }
        fuzzhost::selection_first = PickFrameValue(in);
        const std::int32_t frame_number = PickFrameValue(in);
        const std::int32_t frame_offset = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(frame_number) - static_cast<std::uint32_t>(fuzzhost::selection_first));

        PixelBuffer image(pixels);
        PixelBuffer scratch(pixels);
        std::vector<YcPixel> expected_image(pixels);
        std::vector<YcPixel> expected_scratch(pixels);
        for (std::size_t i = 0; i < pixels; ++i) {
            image.data()[i] = expected_image[i] = fuzzhost::PatternPixel(i, 1 + frame);
            scratch.data()[i] = expected_scratch[i] = fuzzhost::PatternPixel(i, 100 + frame);
        }

        // The reference: the record with this frame's geometry, a rebuild when a value the
        // field depends on changed or there is no field, then the composition.
        SettingsRecord record = *filter->settings_data;
        record.frame_width = geometry.width;
        record.frame_height = geometry.height;
        record.frame_stride = geometry.stride;
        const bool rebuild = !field.present || fuzzhost::FieldSettingsDiffer(record, built_from);
        if (rebuild) {
            field = reference::BuildField(record, reference_state);
            if (field.present) built_from = record;
        }
        const YcPixel background = fuzzhost::BackgroundPixel(record.background);
        if (field.present) {
            reference::ComposeFrame(field, record, frame_offset, expected_image, expected_scratch,
                                    background);
        }

        ProcInfo info{};
        info.image = image.data();
        info.scratch = scratch.data();
        info.width = geometry.width;
        info.height = geometry.height;
        info.stride = geometry.stride;
        info.frame_number = frame_number;
        info.edit_handle = &field;
        Check(filter->process_callback(filter, &info) == 1, "result is not 1");

        const ParticleCell* cells = CurrentParticleField(plugin_field);
        Check((cells != nullptr) == field.present, "field present against the reference");
        Check(LoadRandomState() == reference_state, "generator state differs from the reference");
        if (field.present) {
            Check(info.image == scratch.data() && info.scratch == image.data(), "buffers not exchanged");
            Check(std::memcmp(&settings_snapshot, &built_from, sizeof built_from) == 0,
                  "snapshot is not the record the field was built from");
            const std::size_t stride = static_cast<std::size_t>(geometry.stride);
            for (std::int32_t y = 0; y < field.geometry.height; ++y) {
                for (std::int32_t x = 0; x < field.geometry.width; ++x) {
                    const ParticleCell& got = cells[static_cast<std::size_t>(y) * stride + x];
                    const reference::Cell& want = field.At(x, y);
                    Check(SameBits(got.release_time, want.release_time) && SameBits(got.vel_x, want.vel_x) &&
                              SameBits(got.vel_y, want.vel_y),
                          "cell differs from the reference", y * 1000LL + x);
                }
            }
        } else if (geometry.width <= 0 || geometry.height <= 0) {
            Check(info.image == scratch.data() && info.scratch == image.data(),
                  "buffers of a frame without pixels not exchanged");
        } else {
            Check(info.image == image.data() && info.scratch == scratch.data(),
                  "buffers exchanged for a frame without a field");
        }
        for (std::size_t i = 0; i < pixels; ++i) {
            Check(fuzzhost::SamePixel(image.data()[i], expected_image[i]), "input frame written",
                  static_cast<long long>(i));
            Check(fuzzhost::SamePixel(scratch.data()[i], expected_scratch[i]),
                  "composed pixel differs from the reference", static_cast<long long>(i));
        }
    }

    // The host's exit message: nothing may be left allocated for the next input.
    fuzzhost::SendToWindow(filter, kMsgHostExit);
    return 0;
}
