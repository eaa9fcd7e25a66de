// The quorvel_transition frei0r mixer: picture A breaks apart onto picture B. MLT offers it as
// the transition frei0r.quorvel_transition (Kdenlive lists it as a composition); A is the frame
// of the transition's a_track, B that of its b_track.
//
// frei0r hands a mixer the two frames and a time, never the transition's length, so the module
// learns how far the transition has gone from its `progress` parameter, 0 at the first frame and
// 1 at the last: the editors' descriptions set it to MLT's animation "0=0;-1=1", which MLT
// interpolates over the transition's own length (a negative keyframe counts from its end), so
// it follows every change of the length. Without it (the default, −1) the transition takes the
// first second of the host's time: progress = time / 1 s, and B from then on. Either way the
// first frame is A exactly and the last is B only; between them the engine's transition
// (effect/transition.h) maps the progress onto the effect's time.
//
// The settings are the filter module's, in the same units and the same order from trigger_x
// on; there is no background colour: B shows wherever no pixel of A lands. Every instance
// builds its field from generator state 0, so a frame depends only on A, B, its progress and
// the settings. Each instance builds and composes on a pool of threads of its own, as the filter
// does and with the same QUORVEL_THREADS, with exactly the pixels of one thread.
extern "C" {
#include <frei0r.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "effect/composition.h"
#include "effect/float_state.h"
#include "effect/parallel.h"
#include "effect/particle_field.h"
#include "frei0r/parameters.h"
#include "frei0r/transition_frame.h"
#include "host/boundary.h"

namespace {

using qvfrei0r::ParameterValues;

constexpr std::uint32_t kBuildSeed = 0;

struct Instance {
    std::int32_t width = 0;
    std::int32_t height = 0;
    ParameterValues values{}; // the filter's parameters; the mixer's map onto them
    double progress = qvfrei0r::kProgressUnset;
    ParticleField field{};
    SettingsRecord built{};
    Rgba8* a_copy = nullptr; // A or B, where the host hands its buffer as the output
    Rgba8* b_copy = nullptr;
    ParallelEngine* engine = nullptr; // the instance's threads
};

const DrawTables* Tables()
{
    static const DrawTables* const tables = [] {
        auto* filled = new (std::nothrow) DrawTables;
        if (filled != nullptr) FillDrawTables(*filled);
        return filled;
    }();
    return tables;
}

void Compose(Instance& inst, double time, const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out)
{
    const std::size_t pixels = static_cast<std::size_t>(inst.width) * static_cast<std::size_t>(inst.height);
    const double progress = qvfrei0r::TransitionProgress(inst.progress, time);
    const SettingsRecord settings = qvfrei0r::MakeSettings(inst.values, inst.width, inst.height, inst.width);
    qvfrei0r::TransitionPictures pictures{reinterpret_cast<const Rgba8*>(a),
                                          reinterpret_cast<const Rgba8*>(b),
                                          reinterpret_cast<Rgba8*>(out),
                                          inst.a_copy,
                                          inst.b_copy,
                                          inst.width,
                                          inst.height};
    if (!qvfrei0r::ComposeTransition(*inst.engine, inst.field, inst.built, *Tables(), kBuildSeed, settings,
                                     progress, pictures)) {
        // No field (no memory for it): the nearer of the two pictures, and the next frame tries
        // again.
        std::memmove(out, progress < 0.5 ? a : b, pixels * sizeof(Rgba8));
    }
}

// The entries' work, each called from its entry below under the engine's floating-point state.
QV_FLOAT_WORK int InitWork() { return 1; }

QV_FLOAT_WORK void DeinitWork() {}

QV_FLOAT_WORK void GetPluginInfoWork(f0r_plugin_info_t* info)
{
    info->name = "quorvel_transition";
    info->author = "Quorvel";
    info->plugin_type = F0R_PLUGIN_TYPE_MIXER2;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 0;
    info->minor_version = 1;
    info->num_params = qvfrei0r::MixerParameterCount;
    info->explanation = "Pixel disintegration as a transition: the first picture breaks apart pixel by pixel "
                        "onto the second";
}

QV_FLOAT_WORK void GetParamInfoWork(f0r_param_info_t* info, int param_index)
{
    if (param_index < 0 || param_index >= qvfrei0r::MixerParameterCount) return;
    const qvfrei0r::ParameterInfo& p = qvfrei0r::DescribeMixerParameter(param_index);
    info->name = p.name;
    info->type = p.type;
    info->explanation = p.explanation;
}

QV_FLOAT_WORK f0r_instance_t ConstructWork(unsigned int width, unsigned int height)
{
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
    inst->a_copy = new (std::nothrow) Rgba8[static_cast<std::size_t>(width) * height];
    inst->b_copy = new (std::nothrow) Rgba8[static_cast<std::size_t>(width) * height];
    try {
        inst->engine = new ParallelEngine(ThreadsFromEnvironment());
    } catch (...) {
        inst->engine = nullptr;
    }
    if (inst->a_copy == nullptr || inst->b_copy == nullptr || inst->engine == nullptr) {
        delete inst->engine;
        delete[] inst->a_copy;
        delete[] inst->b_copy;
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
    delete[] inst->a_copy;
    delete[] inst->b_copy;
    delete inst;
}

QV_FLOAT_WORK void SetParamValueWork(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr || param == nullptr || param_index < 0 ||
        param_index >= qvfrei0r::MixerParameterCount)
        return;
    const double v = *static_cast<const double*>(param);
    if (param_index == qvfrei0r::MixerProgress) {
        inst->progress = v;
    } else {
        inst->values.number[qvfrei0r::FilterParameterOfMixer(param_index)] = v;
    }
}

QV_FLOAT_WORK void GetParamValueWork(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const auto* inst = static_cast<const Instance*>(instance);
    if (inst == nullptr || param == nullptr || param_index < 0 ||
        param_index >= qvfrei0r::MixerParameterCount)
        return;
    *static_cast<double*>(param) = param_index == qvfrei0r::MixerProgress
                                       ? inst->progress
                                       : inst->values.number[qvfrei0r::FilterParameterOfMixer(param_index)];
}

QV_FLOAT_WORK void Update2Work(f0r_instance_t instance, double time, const std::uint32_t* inframe1,
                               const std::uint32_t* inframe2, std::uint32_t* outframe)
{
    auto* inst = static_cast<Instance*>(instance);
    if (inst == nullptr || inframe1 == nullptr || inframe2 == nullptr || outframe == nullptr) return;
    Compose(*inst, time, inframe1, inframe2, outframe);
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

void f0r_update2(f0r_instance_t instance, double time, const std::uint32_t* inframe1,
                 const std::uint32_t* inframe2, const std::uint32_t* /*inframe3*/, std::uint32_t* outframe)
{
    const FloatState engine_state;
    Update2Work(instance, time, inframe1, inframe2, outframe);
}

// frei0r requires the filter's entry too; a mixer is never called through it.
void f0r_update(f0r_instance_t, double, const std::uint32_t*, std::uint32_t*) {}

} // extern "C"
