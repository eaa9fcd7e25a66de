// The disintegration as a scene transition: scene A breaks apart onto scene B.
//
// OBS renders both scenes and hands their textures with its progress t, 0 at the start and 1
// at the end of the duration it gives the transition; the engine's transition composes the
// frame at progress t (A exactly at 0, B exactly at 1, whatever the settings). The frames go
// through the CPU as the filter's do. The field of the canvas's size is built off the render
// thread when the transition is made, its settings change or it starts; until it is ready, the
// transition shows A, and at its end B.
#include "obs/transition.h"

#include <util/profiler.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "effect/float_state.h"
#include "effect/settings_table.h"
#include "effect/transition.h"
#include "obs/engine.h"
#include "obs/field_worker.h"
#include "obs/gpu_pass.h"
#include "obs/settings.h"

namespace qvobs {

namespace {

constexpr const char* kProfileCompose = "quorvel_transition: compose (engine)";

struct Transition {
    obs_source_t* context = nullptr;
    std::mutex settings_mutex;
    SettingsRecord settings{}; // geometry unset; written by update(), read by the render thread
    FieldWorker worker;
    std::unique_ptr<BuiltField> field; // render thread only, like everything below
    GpuPass gpu;
    std::vector<Rgba8> from;
    std::vector<Rgba8> to;
    std::vector<Rgba8> out;
};

const char* GetName(void*) { return obs_module_text("Quorvel.Transition"); }

SettingsRecord CanvasSettings(Transition* t)
{
    SettingsRecord settings{};
    {
        std::lock_guard lock(t->settings_mutex);
        settings = t->settings;
    }
    obs_video_info ovi{};
    if (!obs_get_video_info(&ovi)) return WithGeometry(settings, 0, 0);
    return WithGeometry(settings, static_cast<std::int32_t>(ovi.base_width),
                        static_cast<std::int32_t>(ovi.base_height));
}

void Update(void* data, obs_data_t* settings)
{
    auto* t = static_cast<Transition*>(data);
    const SettingsRecord read = ReadSettings(settings, 0, 0);
    {
        std::lock_guard lock(t->settings_mutex);
        t->settings = read;
    }
    // Built now, so that the field is ready when the transition starts.
    t->worker.Request(CanvasSettings(t));
}

void* Create(obs_data_t* settings, obs_source_t* context)
{
    auto* t = new Transition;
    t->context = context;
    Update(t, settings);
    return t;
}

void Destroy(void* data) { delete static_cast<Transition*>(data); }

void GetDefaults(obs_data_t* settings) { SetDefaults(settings); }

obs_properties_t* GetProperties(void*)
{
    obs_properties_t* props = obs_properties_create();
    AddProperties(props);
    return props;
}

void TransitionStart(void* data)
{
    auto* t = static_cast<Transition*>(data);
    t->worker.Request(CanvasSettings(t));
}

QV_FLOAT_WORK void RenderFrameWork(Transition* t, gs_texture_t* a, gs_texture_t* b, float progress,
                                   std::uint32_t width, std::uint32_t height)
{
    if (!(progress > 0.0f)) {
        GpuPass::DrawTexture(a, width, height);
        return;
    }
    if (progress >= 1.0f) {
        GpuPass::DrawTexture(b, width, height);
        return;
    }
    const SettingsRecord settings =
        WithGeometry(CanvasSettings(t), static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    if (t->field == nullptr || !SameFieldShape(t->field->settings, settings)) t->worker.Request(settings);
    if (std::unique_ptr<BuiltField> ready = t->worker.TakeReady()) {
        t->worker.Retire(std::move(t->field));
        t->field = std::move(ready);
    }
    const bool field_fits = t->field != nullptr && t->field->settings.frame_width == settings.frame_width &&
                            t->field->settings.frame_height == settings.frame_height;
    const gs_color_format format = gs_texture_get_color_format(a);
    if (!field_fits || format != gs_texture_get_color_format(b) ||
        !t->gpu.Read(a, width, height, t->from, 0) || !t->gpu.Read(b, width, height, t->to, 1)) {
        GpuPass::DrawTexture(a, width, height);
        return;
    }
    t->out.resize(t->from.size());
    profile_start(kProfileCompose);
    {
        const auto* block = reinterpret_cast<const unsigned char*>(&t->field->settings);
        const FieldShape shape = ReadFieldShape(block);
        const PixelMotion motion = ReadPixelMotion(reinterpret_cast<const unsigned char*>(&settings));
        const TransitionSpan span = TransitionTimes(shape, motion);
        TransitionBuffers<Rgba8> buffers;
        buffers.from = t->from.data();
        buffers.from_stride = width;
        buffers.to = t->to.data();
        buffers.to_stride = width;
        buffers.out = t->out.data();
        buffers.out_stride = width;
        buffers.width = static_cast<std::int32_t>(width);
        buffers.height = static_cast<std::int32_t>(height);
        TransitionOnThreads(t->field->field, buffers, motion, span, static_cast<double>(progress));
    }
    profile_end(kProfileCompose);
    t->gpu.Draw(t->out, width, height, format);
}

// In the engine's floating-point state, whatever OBS left on its graphics thread.
void RenderFrame(void* data, gs_texture_t* a, gs_texture_t* b, float progress, std::uint32_t width,
                 std::uint32_t height)
{
    const FloatState engine_state;
    RenderFrameWork(static_cast<Transition*>(data), a, b, progress, width, height);
}

void VideoRender(void* data, gs_effect_t*)
{
    auto* t = static_cast<Transition*>(data);
    obs_transition_video_render(t->context, RenderFrame);
}

float MixA(void*, float t) { return 1.0f - t; }
float MixB(void*, float t) { return t; }

// A transition without audio is refused at registration: the sound crossfades over the
// transition.
bool AudioRender(void* data, std::uint64_t* ts_out, obs_source_audio_mix* audio, std::uint32_t mixers,
                 std::size_t channels, std::size_t sample_rate)
{
    auto* t = static_cast<Transition*>(data);
    return obs_transition_audio_render(t->context, ts_out, audio, mixers, channels, sample_rate, MixA, MixB);
}

} // namespace

void RegisterTransition()
{
    obs_source_info info{};
    info.id = "quorvel_transition";
    info.type = OBS_SOURCE_TYPE_TRANSITION;
    info.get_name = GetName;
    info.create = Create;
    info.destroy = Destroy;
    info.update = Update;
    info.get_defaults = GetDefaults;
    info.get_properties = GetProperties;
    info.video_render = VideoRender;
    info.audio_render = AudioRender;
    info.transition_start = TransitionStart;
    obs_register_source(&info);
}

} // namespace qvobs
