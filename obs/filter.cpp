// The disintegration as a filter on any video source.
//
// Time: the effect counts whole frames at OBS's frame rate from its (re)start; the frame
// offset of a frame is round(seconds since the start × fps), with the seconds summed from
// video_tick, so a frame OBS skips is skipped by the effect too. The effect (re)starts when the
// filter is created, when its source is shown or becomes active (goes on the program), on its
// hotkey and with the button in its properties.
//
// Pixels: the parent is rendered into a BGRA texture, read back, composed by the engine on
// the CPU with the background colour, opaque, and drawn back as an sRGB picture. Until the
// field of the current geometry is built (off this thread), the source shows unchanged.
#include "obs/filter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <util/profiler.h>

#include "effect/composition.h"
#include "effect/float_state.h"
#include "obs/field_worker.h"
#include "obs/gpu_pass.h"
#include "obs/settings.h"
#include "obs/time_base.h"

namespace qvobs {

namespace {

constexpr const char* kProfileSource = "quorvel_filter: render the source";
constexpr const char* kProfileRead = "quorvel_filter: read back";
constexpr const char* kProfileCompose = "quorvel_filter: compose (engine)";
constexpr const char* kProfileDraw = "quorvel_filter: upload and draw";

// Larger sources pass through: the field alone would take 24 bytes a pixel.
constexpr std::uint64_t kMaxPixels = std::uint64_t{8192} * 8192;

struct Filter {
    obs_source_t* context = nullptr;
    std::mutex settings_mutex;
    SettingsRecord settings{}; // geometry unset; written by update(), read by the render thread
    std::atomic<bool> restart{true};
    double elapsed_seconds = 0.0; // render thread only, like everything below
    std::int32_t frame_offset = 0;
    FieldWorker worker;
    std::unique_ptr<BuiltField> field;
    GpuPass gpu;
    std::vector<Rgba8> input;
    std::vector<Rgba8> output;
    std::mutex hotkey_mutex; // the tick registers, filter_remove (another thread) unregisters
    obs_hotkey_id hotkey = OBS_INVALID_HOTKEY_ID;
    obs_source_t* hotkey_parent = nullptr; // the source the hotkey is registered on
};

const char* GetName(void*) { return obs_module_text("Quorvel.Filter"); }

void Update(void* data, obs_data_t* settings)
{
    auto* f = static_cast<Filter*>(data);
    const SettingsRecord read = ReadSettings(settings, 0, 0);
    std::lock_guard lock(f->settings_mutex);
    f->settings = read;
}

void RestartHotkey(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed)
{
    if (pressed) static_cast<Filter*>(data)->restart = true;
}

void* Create(obs_data_t* settings, obs_source_t* context)
{
    auto* f = new Filter;
    f->context = context;
    Update(f, settings);
    return f;
}

// With hotkey_mutex held.
void UnregisterHotkey(Filter* f)
{
    if (f->hotkey != OBS_INVALID_HOTKEY_ID) obs_hotkey_unregister(f->hotkey);
    f->hotkey = OBS_INVALID_HOTKEY_ID;
    f->hotkey_parent = nullptr;
}

// libobs gives filters (private sources) no hotkeys: the hotkey belongs to the source the
// filter is on, described with the filter's name, and is saved with that source. It is
// registered once the filter knows its parent, at its first tick there.
void RegisterHotkeyOnParent(Filter* f)
{
    obs_source_t* parent = obs_filter_get_parent(f->context);
    std::lock_guard lock(f->hotkey_mutex);
    if (parent == nullptr || parent == f->hotkey_parent) return;
    UnregisterHotkey(f);
    const std::string description =
        std::string(obs_module_text("Quorvel.Restart")) + " (" + obs_source_get_name(f->context) + ")";
    f->hotkey = obs_hotkey_register_source(parent, "quorvel.restart", description.c_str(), RestartHotkey, f);
    f->hotkey_parent = parent;
}

void FilterRemove(void* data, obs_source_t*)
{
    auto* f = static_cast<Filter*>(data);
    std::lock_guard lock(f->hotkey_mutex);
    UnregisterHotkey(f);
}

void Destroy(void* data)
{
    auto* f = static_cast<Filter*>(data);
    {
        std::lock_guard lock(f->hotkey_mutex);
        UnregisterHotkey(f);
    }
    delete f;
}

void GetDefaults(obs_data_t* settings) { SetDefaults(settings); }

bool RestartClicked(obs_properties_t*, obs_property_t*, void* data)
{
    static_cast<Filter*>(data)->restart = true;
    return false;
}

obs_properties_t* GetProperties(void*)
{
    obs_properties_t* props = obs_properties_create();
    AddProperties(props);
    obs_properties_add_button(props, "restart", obs_module_text("Quorvel.Restart"), RestartClicked);
    return props;
}

void Restart(void* data) { static_cast<Filter*>(data)->restart = true; }

QV_FLOAT_WORK void VideoTickWork(Filter* f, float seconds)
{
    RegisterHotkeyOnParent(f);
    if (f->restart.exchange(false)) {
        f->elapsed_seconds = 0.0;
    } else {
        f->elapsed_seconds += static_cast<double>(seconds);
    }
    obs_video_info ovi{};
    if (obs_get_video_info(&ovi))
        f->frame_offset = FrameOffsetAt(f->elapsed_seconds, ovi.fps_num, ovi.fps_den);
}

// Every callback that computes in floating point does it in the engine's state, whatever OBS,
// a codec or another plug-in left on the thread, and gives that state back.
void VideoTick(void* data, float seconds)
{
    const FloatState engine_state;
    VideoTickWork(static_cast<Filter*>(data), seconds);
}

QV_FLOAT_WORK void VideoRenderWork(Filter* f)
{
    obs_source_t* target = obs_filter_get_target(f->context);
    obs_source_t* parent = obs_filter_get_parent(f->context);
    const std::uint32_t width = target != nullptr ? obs_source_get_base_width(target) : 0;
    const std::uint32_t height = target != nullptr ? obs_source_get_base_height(target) : 0;
    if (parent == nullptr || width == 0 || height == 0 || std::uint64_t{width} * height > kMaxPixels) {
        obs_source_skip_video_filter(f->context);
        return;
    }

    SettingsRecord settings{};
    {
        std::lock_guard lock(f->settings_mutex);
        settings = f->settings;
    }
    settings = WithGeometry(settings, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    if (f->field == nullptr || !SameFieldShape(f->field->settings, settings)) f->worker.Request(settings);
    if (std::unique_ptr<BuiltField> ready = f->worker.TakeReady()) {
        f->worker.Retire(std::move(f->field));
        f->field = std::move(ready);
    }

    // Scopes of OBS's profiler (its log at exit and the benchmark show them).
    profile_start(kProfileSource);
    gs_texture_t* picture = f->gpu.RenderSource(target, parent, width, height);
    profile_end(kProfileSource);
    if (picture == nullptr) {
        obs_source_skip_video_filter(f->context);
        return;
    }
    const bool field_fits = f->field != nullptr && f->field->settings.frame_width == settings.frame_width &&
                            f->field->settings.frame_height == settings.frame_height;
    profile_start(kProfileRead);
    const bool read = field_fits && f->gpu.Read(picture, width, height, f->input);
    profile_end(kProfileRead);
    if (!read) {
        GpuPass::DrawTexture(picture, width, height);
        return;
    }
    f->output.resize(f->input.size());
    profile_start(kProfileCompose);
    ComposeBgra(f->field->field, f->input.data(), f->output.data(), settings, f->frame_offset);
    profile_end(kProfileCompose);
    profile_start(kProfileDraw);
    f->gpu.Draw(f->output, width, height);
    profile_end(kProfileDraw);
}

void VideoRender(void* data, gs_effect_t*)
{
    const FloatState engine_state;
    VideoRenderWork(static_cast<Filter*>(data));
}

} // namespace

void RegisterFilter()
{
    obs_source_info info{};
    info.id = "quorvel_filter";
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = GetName;
    info.create = Create;
    info.destroy = Destroy;
    info.update = Update;
    info.get_defaults = GetDefaults;
    info.get_properties = GetProperties;
    info.video_tick = VideoTick;
    info.video_render = VideoRender;
    info.filter_remove = FilterRemove;
    info.show = Restart;
    info.activate = Restart;
    obs_register_source(&info);
}

} // namespace qvobs
