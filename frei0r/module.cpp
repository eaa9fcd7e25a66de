// The quorvel frei0r filter: the disintegration for frei0r hosts (MLT, and with it Kdenlive
// and Shotcut; ffmpeg's frei0r filter).
//
// frei0r hands 8-bit RGBA frames, width × height pixels with no padding between lines, and a
// time. Each pixel moves whole, alpha included; the background is the colour set, opaque.
// Every instance builds its particle field from generator state 0, so a frame's picture
// depends only on the frame, its time and the parameters, whatever thread and whatever order
// the host renders frames in; only a host that hands no time (ffmpeg's frei0r filter at some
// widths, see frei0r/parameters.h) gets frames numbered in the order it asks for them.
// Each instance builds and composes on a pool of threads of its own (effect/parallel.h), with
// exactly the pixels of one thread: as many threads as the environment variable QUORVEL_THREADS
// says (1 to 256; 1 is the plain single-threaded path), else one per processor.
// frei0r.h declares the entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "effect/composition.h"
#include "effect/parallel.h"
#include "effect/float_state.h"
#include "effect/particle_field.h"
#include "effect/settings_table.h"
#include "frei0r/parameters.h"
#include "host/boundary.h"

namespace {

using qvfrei0r::ParameterValues;

// The generator state every build starts from: the one the configuration window seeds.
constexpr std::uint32_t kBuildSeed = 0;

struct Instance {
    std::int32_t width = 0;
    std::int32_t height = 0;
    ParameterValues values{};
    ParticleField field{};
    FieldShape built{}; // what `field` was built from
    // A copy of the input for a host that hands the same buffer as input and output; the
    // composition reads the input while it writes the output.
    Rgba8* input_copy = nullptr;
    ParallelEngine* engine = nullptr; // the instance's threads
    std::uint64_t frames_made = 0;    // updates so far: the frame of a host that hands no time
};

// The draw tables every build reads: filled once, on the first construction (function-local
// static initialisation runs once even when instances are made on several threads), then only
// read. Null if they could not be allocated.
const DrawTables* Tables()
{
    static const DrawTables* const tables = [] {
        auto* filled = new (std::nothrow) DrawTables;
        if (filled != nullptr) FillDrawTables(*filled);
        return filled;
    }();
    return tables;
}

// What the field of a record's settings is built from: the record is the settings block the
// table of settings lays out.
FieldShape ShapeOf(const SettingsRecord& settings)
{
    return ReadFieldShape(reinterpret_cast<const unsigned char*>(&settings));
}

void Compose(Instance& inst, double time, const std::uint32_t* in, std::uint32_t* out)
{
    const std::size_t pixels = static_cast<std::size_t>(inst.width) * static_cast<std::size_t>(inst.height);
    const SettingsRecord settings = qvfrei0r::MakeSettings(inst.values, inst.width, inst.height, inst.width);
    const FieldShape shape = ShapeOf(settings);
    if (CurrentParticleField(inst.field) == nullptr || FieldMustBeRebuilt(inst.built, shape)) {
        std::uint32_t state = kBuildSeed;
        inst.engine->Build(inst.field, *Tables(), shape, state);
        inst.built = shape;
    }

    // frei0r's RGBA8888 frames are bytes R, G, B, A per pixel, lines of `width` pixels.
    const auto* image = reinterpret_cast<const Rgba8*>(in);
    if (static_cast<const void*>(in) == static_cast<const void*>(out)) {
        std::memcpy(inst.input_copy, in, pixels * sizeof(Rgba8));
        image = inst.input_copy;
    }
    FrameBuffers<Rgba8> frame;
    frame.image = image;
    frame.image_stride = inst.width;
    frame.scratch = reinterpret_cast<Rgba8*>(out);
    frame.scratch_stride = inst.width;
    frame.width = inst.width;
    frame.height = inst.height;
    const FrameMotion motion{qvfrei0r::UpdateFrameOffset(inst.values, time, inst.frames_made),
                             settings.accel_x, settings.accel_y};
    const Rgba8 background{settings.background[BackgroundRedByte], settings.background[BackgroundGreenByte],
                           settings.background[BackgroundBlueByte], 0xff};
    if (!inst.engine->Compose(inst.field, frame, motion, background)) {
        // No field (no memory for it): the frame passes through, and the next one tries again.
        if (image != frame.scratch) std::memcpy(out, image, pixels * sizeof(Rgba8));
    }
}

} // namespace

namespace {

QV_FLOAT_WORK int InitWork() { return 1; }

QV_FLOAT_WORK void DeinitWork() {}

QV_FLOAT_WORK void GetPluginInfoWork(f0r_plugin_info_t* info)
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

QV_FLOAT_WORK void GetParamInfoWork(f0r_param_info_t* info, int param_index)
{
    if (param_index < 0 || param_index >= qvfrei0r::ParameterCount) return;
    const qvfrei0r::ParameterInfo& p = qvfrei0r::DescribeParameter(param_index);
    info->name = p.name;
    info->type = p.type;
    info->explanation = p.explanation;
}

QV_FLOAT_WORK f0r_instance_t ConstructWork(unsigned int width, unsigned int height)
{
    // The engine counts pixels in 32-bit ints.
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
        static_cast<std::uint64_t>(width) * height > INT32_MAX / sizeof(ParticleCell)) {
        return nullptr;
    }
    if (Tables() == nullptr) return nullptr;
    auto* inst = new (std::nothrow) Instance;
    if (inst == nullptr) return nullptr;
    inst->width = static_cast<std::int32_t>(width);
    inst->height = static_cast<std::int32_t>(height);
    inst->values = qvfrei0r::DefaultParameterValues();
    inst->input_copy = new (std::nothrow) Rgba8[static_cast<std::size_t>(width) * height];
    try {
        inst->engine = new ParallelEngine(ThreadsFromEnvironment());
    } catch (...) {
        inst->engine = nullptr;
    }
    if (inst->input_copy == nullptr || inst->engine == nullptr) {
        delete inst->engine;
        delete[] inst->input_copy;
        delete inst;
        return nullptr;
    }
    return inst;
}

QV_FLOAT_WORK void DestructWork(f0r_instance_t instance)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr) return;
    FreeParticleField(inst->field);
    delete inst->engine;
    delete[] inst->input_copy;
    delete inst;
}

QV_FLOAT_WORK void SetParamValueWork(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr || param == nullptr || param_index < 0 || param_index >= qvfrei0r::ParameterCount)
        return;
    if (param_index == qvfrei0r::Background) {
        const auto* colour = static_cast<const f0r_param_color_t*>(param);
        inst->values.background = qvfrei0r::Colour{colour->r, colour->g, colour->b};
    } else {
        inst->values.number[param_index] = *static_cast<const double*>(param);
    }
}

QV_FLOAT_WORK void GetParamValueWork(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const auto* inst = static_cast<const Instance*>(instance);
    if (inst == nullptr || param == nullptr || param_index < 0 || param_index >= qvfrei0r::ParameterCount)
        return;
    if (param_index == qvfrei0r::Background) {
        auto* colour = static_cast<f0r_param_color_t*>(param);
        colour->r = inst->values.background.r;
        colour->g = inst->values.background.g;
        colour->b = inst->values.background.b;
    } else {
        *static_cast<double*>(param) = inst->values.number[param_index];
    }
}

QV_FLOAT_WORK void UpdateWork(f0r_instance_t instance, double time, const std::uint32_t* inframe,
                              std::uint32_t* outframe)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr || inframe == nullptr || outframe == nullptr) return;
    Compose(*inst, time, inframe, outframe);
    ++inst->frames_made;
}

} // namespace

// Every entry computes in the engine's floating-point state and gives the host its own back.
extern "C" {

int f0r_init(void)
{
    const FloatState engine_state;
    return InitWork();
}

void f0r_deinit(void)
{
    const FloatState engine_state;
    DeinitWork();
}

void f0r_get_plugin_info(f0r_plugin_info_t* info)
{
    const FloatState engine_state;
    GetPluginInfoWork(info);
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index)
{
    const FloatState engine_state;
    GetParamInfoWork(info, param_index);
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    const FloatState engine_state;
    return ConstructWork(width, height);
}

void f0r_destruct(f0r_instance_t instance)
{
    const FloatState engine_state;
    DestructWork(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const FloatState engine_state;
    SetParamValueWork(instance, param, param_index);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const FloatState engine_state;
    GetParamValueWork(instance, param, param_index);
}

void f0r_update(f0r_instance_t instance, double time, const std::uint32_t* inframe, std::uint32_t* outframe)
{
    const FloatState engine_state;
    UpdateWork(instance, time, inframe, outframe);
}

} // extern "C"
