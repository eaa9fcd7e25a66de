// The quorvel frei0r filter: the disintegration for frei0r hosts (MLT, and with it Kdenlive
// and Shotcut; ffmpeg's frei0r filter).
//
// frei0r hands 8-bit RGBA frames, width × height pixels with no padding between lines, and a
// time. Each pixel moves whole, alpha included; the background is the colour set, opaque.
// Every instance builds its particle field from generator state 0, so a frame's picture
// depends only on the frame, its time and the parameters, whatever thread and whatever order
// the host renders frames in.
// frei0r.h declares the entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "effect/composition.h"
#include "effect/particle_field.h"
#include "frei0r/parameters.h"
#include "host/boundary.h"
#include "host/settings.h"

namespace {

using qvfrei0r::ParameterValues;

// The generator state every build starts from: the one the configuration window seeds.
constexpr std::uint32_t kBuildSeed = 0;

struct Instance {
    std::int32_t width = 0;
    std::int32_t height = 0;
    ParameterValues values{};
    // The frame as the engine's pixels: each RGBA pixel's four bytes in the first four bytes
    // of a YcPixel, which the engine copies whole.
    YcPixel* image = nullptr;
    YcPixel* scratch = nullptr;
    ParticleField field{};
    SettingsRecord built{}; // the settings `field` was built from
};

// The engine reads its settings from the one live record and keeps the change test's snapshot
// beside it, so instances take turns at the engine; each keeps its own field.
std::mutex engine_lock;

// The draw tables every build reads, filled on the first build (under engine_lock).
bool tables_ready = false;
DrawTables draw_tables;

const DrawTables& Tables()
{
    if (!tables_ready) {
        FillDrawTables(draw_tables);
        tables_ready = true;
    }
    return draw_tables;
}

// The host's colour conversion, for the engine's background: the three stored bytes (blue,
// green, red) as an opaque RGBA pixel.
int ColourToPackedRgba(YcPixel* out, const std::uint8_t* bgr, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::uint8_t rgba[4] = {bgr[3 * i + 2], bgr[3 * i + 1], bgr[3 * i], 0xff};
        YcPixel pixel{};
        std::memcpy(&pixel, rgba, sizeof rgba);
        out[i] = pixel;
    }
    return 1;
}

HostServices module_services = [] {
    HostServices services{};
    services.colour_to_yc = &ColourToPackedRgba;
    return services;
}();

FilterDescriptor module_filter = [] {
    FilterDescriptor filter{};
    filter.services = &module_services;
    filter.settings_data = &live_settings;
    return filter;
}();

void Compose(Instance& inst, double time, const std::uint32_t* in, std::uint32_t* out)
{
    const std::size_t pixels = static_cast<std::size_t>(inst.width) * static_cast<std::size_t>(inst.height);
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&inst.image[i], &in[i], 4);

    {
        const std::lock_guard<std::mutex> lock(engine_lock);
        live_settings = qvfrei0r::MakeSettings(inst.values, inst.width, inst.height, inst.width);
        settings_snapshot = inst.built;
        if (SettingsChanged(&live_settings) != 0 || CurrentParticleField(inst.field) == nullptr) {
            std::uint32_t state = kBuildSeed;
            BuildParticleField(inst.field, Tables(), live_settings, state);
            if (CurrentParticleField(inst.field) != nullptr) inst.built = live_settings;
        }
        if (CurrentParticleField(inst.field) == nullptr) {
            // No memory for a field: the frame passes through, and the next one tries again.
            if (out != in) std::memmove(out, in, pixels * 4);
            return;
        }
        YcPixel background{};
        module_filter.services->colour_to_yc(&background, live_settings.background, 1);
        FrameBuffers<YcPixel> frame;
        frame.image = inst.image;
        frame.image_stride = inst.width;
        frame.scratch = inst.scratch;
        frame.scratch_stride = inst.width;
        frame.width = inst.width;
        frame.height = inst.height;
        const FrameMotion motion{qvfrei0r::FrameOffset(inst.values, time), live_settings.accel_x,
                                 live_settings.accel_y};
        ComposeFrame(inst.field, frame, motion, background);
    }
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&out[i], &inst.scratch[i], 4);
}

} // namespace

extern "C" {

int f0r_init(void)
{
    return 1;
}

void f0r_deinit(void) {}

void f0r_get_plugin_info(f0r_plugin_info_t* info)
{
    info->name = "quorvel";
    info->author = "Quorvel";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 0;
    info->minor_version = 1;
    info->num_params = qvfrei0r::ParameterCount;
    info->explanation = "Pixel disintegration: from a trigger point the picture breaks apart pixel by pixel, "
                        "each pixel flying off on its own ballistic path";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index)
{
    if (param_index < 0 || param_index >= qvfrei0r::ParameterCount) return;
    const qvfrei0r::ParameterInfo& p = qvfrei0r::DescribeParameter(param_index);
    info->name = p.name;
    info->type = p.type;
    info->explanation = p.explanation;
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    // The engine counts pixels in 32-bit ints and the host's buffers must fit memory.
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
        static_cast<std::uint64_t>(width) * height > INT32_MAX / sizeof(YcPixel)) {
        return nullptr;
    }
    auto* inst = new (std::nothrow) Instance;
    if (inst == nullptr) return nullptr;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    inst->width = static_cast<std::int32_t>(width);
    inst->height = static_cast<std::int32_t>(height);
    inst->values = qvfrei0r::DefaultParameterValues();
    inst->image = new (std::nothrow) YcPixel[pixels];
    inst->scratch = new (std::nothrow) YcPixel[pixels];
    if (inst->image == nullptr || inst->scratch == nullptr) {
        delete[] inst->image;
        delete[] inst->scratch;
        delete inst;
        return nullptr;
    }
    return inst;
}

void f0r_destruct(f0r_instance_t instance)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr) return;
    FreeParticleField(inst->field);
    delete[] inst->image;
    delete[] inst->scratch;
    delete inst;
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr || param == nullptr || param_index < 0 || param_index >= qvfrei0r::ParameterCount) return;
    if (param_index == qvfrei0r::Background) {
        const auto* colour = static_cast<const f0r_param_color_t*>(param);
        inst->values.background = qvfrei0r::Colour{colour->r, colour->g, colour->b};
    } else {
        inst->values.number[param_index] = *static_cast<const double*>(param);
    }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const auto* inst = static_cast<const Instance*>(instance);
    if (inst == nullptr || param == nullptr || param_index < 0 || param_index >= qvfrei0r::ParameterCount) return;
    if (param_index == qvfrei0r::Background) {
        auto* colour = static_cast<f0r_param_color_t*>(param);
        colour->r = inst->values.background.r;
        colour->g = inst->values.background.g;
        colour->b = inst->values.background.b;
    } else {
        *static_cast<double*>(param) = inst->values.number[param_index];
    }
}

void f0r_update(f0r_instance_t instance, double time, const std::uint32_t* inframe, std::uint32_t* outframe)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr || inframe == nullptr || outframe == nullptr) return;
    Compose(*inst, time, inframe, outframe);
}

} // extern "C"
