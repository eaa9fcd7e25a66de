// A host session as a sequence of events: the settings block written whole or one field at a
// time, frames of changing geometry, the window's init and exit messages, GetFilterTable
// called again. After every frame the plug-in must hold a field exactly when one could be
// built, its snapshot must be the record that field was built from, and the generator must
// have moved by exactly the draws of the builds. The session ends with the exit message, so
// anything still allocated after it is a leak (LeakSanitizer); a field used after release is
// caught by AddressSanitizer.
//
// The window's messages go through the descriptor's window callback, which natively handles
// exactly the initialisation (1127) and exit (1128) messages.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "host/boundary.h"
#include "host/plugin.h"
#include "host/plugin_field.h"
#include "host/settings.h"
#include "tests/reference/reference_engine.h"

namespace {

using fuzzhost::PixelBuffer;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "edit sequence: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what)
{
    if (!ok) Fail(what);
}

// What the session must look like from outside, kept independently of the plug-in.
struct Model {
    SettingsRecord snapshot{};
    bool has_field = false;
    std::uint32_t random_state = 1;
};

SettingsRecord DefaultRecord()
{
    SettingsRecord s{};
    s.frame_width = 1;
    s.frame_height = 1;
    s.frame_stride = 1;
    s.spread_speed = 3.0;
    s.speed_mean = 5.0;
    s.speed_range = 5.0;
    s.accel_x = 0.0;
    s.accel_y = 0.1;
    return s;
}

// Geometry a field can be built for (the reference's rule: a stride that is not negative and
// not narrower than the width; a negative height is a frame without rows). Anything else is a
// frame without a field.
bool BuildableGeometry(int width, int height, int stride)
{
    return reference::FieldHoldable(width, height, stride);
}

std::uint32_t AdvanceBy(std::uint32_t state, std::uint64_t draws)
{
    for (std::uint64_t i = 0; i < draws; ++i) state = state * 214013u + 2531011u;
    return state;
}

struct FieldSlot {
    std::size_t offset;
    std::size_t size; // 1, 4 or 8
    bool is_double;
};
constexpr FieldSlot kSlots[] = {
    {0x00, 4, false}, {0x04, 4, false}, {0x08, 4, false}, {0x0C, 1, false}, {0x0D, 1, false},
    {0x0E, 1, false}, {0x0F, 4, false}, {0x13, 4, false}, {0x17, 8, true},  {0x1F, 8, true},
    {0x27, 8, true},  {0x2F, 8, true},  {0x37, 8, true},
};

double SpecialDouble(FuzzedDataProvider& in)
{
    constexpr double kValues[] = {
        0.0,
        -0.0,
        0.01,
        3.0,
        2000.0,
        -100.0,
        1e300,
        -1e300,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(),
    };
    return kValues[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kValues) - 1)];
}

// One field written as the configuration window or a host would write it: a value the window
// can produce, a special double, or raw bytes.
void WriteOneField(FuzzedDataProvider& in, unsigned char* block)
{
    const FieldSlot& slot = kSlots[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSlots) - 1)];
    unsigned char bytes[8] = {};
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        if (slot.is_double) {
            const double value = in.ConsumeIntegralInRange<int>(-10000, 200000) / 100.0;
            std::memcpy(bytes, &value, 8);
        } else if (slot.size == 1) {
            bytes[0] = in.ConsumeIntegral<std::uint8_t>();
        } else {
            const std::int32_t value = in.ConsumeIntegralInRange<std::int32_t>(-1000, 3000);
            std::memcpy(bytes, &value, 4);
        }
        break;
    case 1:
        if (slot.is_double) {
            const double value = SpecialDouble(in);
            std::memcpy(bytes, &value, 8);
        } else {
            const std::int32_t value =
                in.PickValueInArray<std::int32_t>({0, -1, 1, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max(), 46341, -46341});
            std::memcpy(bytes, &value, slot.size);
        }
        break;
    default:
        for (std::size_t i = 0; i < slot.size; ++i) bytes[i] = in.ConsumeIntegral<std::uint8_t>();
        break;
    }
    std::memcpy(block + slot.offset, bytes, slot.size);
}

void ProcessOneFrame(FuzzedDataProvider& in, FilterDescriptor* filter, Model& model)
{
    const int width = in.ConsumeIntegralInRange<int>(-2, 20);
    const int height = in.ConsumeIntegralInRange<int>(-2, 20);
    int stride = width;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;
    case 1: stride = width + in.ConsumeIntegralInRange<int>(1, 5); break;
    case 2: stride = width - in.ConsumeIntegralInRange<int>(1, 3); break;
    default: stride = in.ConsumeIntegralInRange<int>(-3, 24); break;
    }
    fuzzhost::selection_first = in.ConsumeIntegralInRange<int>(-5, 5);
    const int frame_number =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-5, 60) : in.ConsumeIntegral<std::int32_t>();

    const std::size_t pixels = fuzzhost::BufferPixels(height, stride);
    PixelBuffer image(pixels);
    PixelBuffer scratch(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        image.data()[i] = fuzzhost::PatternPixel(i, 1);
        scratch.data()[i] = fuzzhost::PatternPixel(i, 2);
    }

    ProcInfo info{};
    info.image = image.data();
    info.scratch = scratch.data();
    info.width = width;
    info.height = height;
    info.stride = stride;
    info.frame_number = frame_number;
    info.edit_handle = &model;

    // What the frame must do, decided before the call.
    SettingsRecord record = *filter->settings_data;
    record.frame_width = width;
    record.frame_height = height;
    record.frame_stride = stride;
    if (!model.has_field || fuzzhost::FieldSettingsDiffer(record, model.snapshot)) {
        model.has_field = BuildableGeometry(width, height, stride);
        if (model.has_field) {
            model.snapshot = record;
            const std::uint64_t cells =
                width > 0 && height > 0 ? static_cast<std::uint64_t>(width) * height : 0;
            model.random_state = AdvanceBy(model.random_state, 2 * cells);
        }
    }

    Check(filter->process_callback(filter, &info) == 1, "result is not 1");

    Check(std::memcmp(filter->settings_data, &record, sizeof record) == 0,
          "live record is not the written record with the frame's geometry");
    Check((CurrentParticleField(plugin_field) != nullptr) == model.has_field,
          "field present or missing against the geometry and settings");
    Check(LoadRandomState() == model.random_state, "generator moved by other than the builds");
    if (model.has_field) {
        Check(std::memcmp(&settings_snapshot, &model.snapshot, sizeof(SettingsRecord)) == 0,
              "snapshot is not the record the field was built from");
    }
    if (model.has_field || width <= 0 || height <= 0) {
        // A frame without pixels is exchanged whatever its stride.
        Check(info.image == scratch.data() && info.scratch == image.data(), "buffers not exchanged");
    } else {
        Check(info.image == image.data() && info.scratch == scratch.data(),
              "buffers exchanged for a frame without a field");
    }

    // The input is only read; in the composed buffer only the frame's own pixels change.
    for (std::size_t i = 0; i < pixels; ++i) {
        Check(fuzzhost::SamePixel(image.data()[i], fuzzhost::PatternPixel(i, 1)), "input frame written");
        const int x = static_cast<int>(i % static_cast<std::size_t>(stride));
        const int y = static_cast<int>(i / static_cast<std::size_t>(stride));
        const bool in_frame = model.has_field && x < width && y < height;
        if (!in_frame) {
            Check(fuzzhost::SamePixel(scratch.data()[i], fuzzhost::PatternPixel(i, 2)),
                  "scratch written outside the frame");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Model model;
    SeedRandom(1); // a thread never seeded; each input starts from the same state
    FilterDescriptor* filter = fuzzhost::LoadFilter();
    model.snapshot = DefaultRecord();
    Check(std::memcmp(&settings_snapshot, &model.snapshot, sizeof(SettingsRecord)) == 0,
          "snapshot after GetFilterTable is not the defaults");

    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        auto* block = reinterpret_cast<unsigned char*>(filter->settings_data);
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: { // the host writes the whole stored block back
            std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(sizeof(SettingsRecord));
            bytes.resize(sizeof(SettingsRecord), 0);
            std::memcpy(block, bytes.data(), sizeof(SettingsRecord));
            break;
        }
        case 1:
        case 2: WriteOneField(in, block); break;
        case 3:
        case 4: ProcessOneFrame(in, filter, model); break;
        case 5: // exit message
            Check(fuzzhost::SendToWindow(filter, kMsgHostExit) == 0, "exit message not answered with 0");
            model.has_field = false;
            break;
        case 6: // the host asks for the table again
            filter = fuzzhost::LoadFilter();
            model.snapshot = DefaultRecord();
            model.has_field = false;
            Check(CurrentParticleField(plugin_field) == nullptr, "field left after GetFilterTable");
            break;
        default: // window initialisation
            Check(fuzzhost::SendToWindow(filter, kMsgHostInit) == 0, "init message not answered with 0");
            model.random_state = 0;
            break;
        }
    }

    // The host closes: the exit message releases what is left.
    fuzzhost::SendToWindow(filter, kMsgHostExit);
    return 0;
}
