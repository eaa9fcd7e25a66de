// The disintegration as a filter on any video source.
//
// Time: the effect counts whole frames at OBS's frame rate from its (re)start; the frame
// offset of a frame is round(seconds since the start × fps), with the seconds summed from
// video_tick, so a frame OBS skips is skipped by the effect too. The effect (re)starts when the
// filter is created, when its source is shown or becomes active (goes on the program), on its
// hotkey and with the button in its properties.
//
// Pixels: the parent is rendered into a BGRA texture, read back, composed by the engine on
// the CPU with the background colour, opaque, and drawn back as an sRGB picture, two ticks
// later (see VideoRenderWork). Until the field of the current geometry is built (off this
// thread), the source shows unchanged.
#include "obs/filter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <util/profiler.h>

#include "effect/composition.h"
#include "effect/float_state.h"
#include "obs/compose_worker.h"
#include "obs/field_worker.h"
#include "obs/gpu_pass.h"
#include "obs/settings.h"
#include "obs/time_base.h"

namespace qvobs {

namespace {

constexpr const char* kProfileSource = "quorvel_filter: render the source";
constexpr const char* kProfileStage = "quorvel_filter: stage";
constexpr const char* kProfileMap = "quorvel_filter: map";
constexpr const char* kProfileDraw = "quorvel_filter: upload and draw";

// Larger sources pass through: the field alone would take 24 bytes a pixel.
constexpr std::uint64_t kMaxPixels = std::uint64_t{8192} * 8192;

// A picture staged on a tick, with what it is composed with.
struct StagedFrame {
    SettingsRecord settings{}; // with the picture's geometry
    std::int32_t frame_offset = 0;
};

struct Filter {
    obs_source_t* context = nullptr;
    std::mutex settings_mutex;
    SettingsRecord settings{}; // geometry unset; written by update(), read by the render thread
    std::atomic<bool> restart{true};
    double elapsed_seconds = 0.0; // render thread only, like everything below
    std::int32_t frame_offset = 0;
    std::uint64_t tick = 1;                // video_tick's count, from 1
    std::uint64_t rendered_tick = 0;       // the tick rendered last
    std::uint64_t pipeline_start_tick = 0; // pictures staged earlier are not shown
                                           // (render thread, like the tick)
    FieldWorker worker;
    std::unique_ptr<BuiltField> field; // read by the composing thread while it composes
    GpuPass gpu;
    StagedFrame staged[GpuPass::kRingSlots];
    std::vector<Rgba8> shown; // the frame composed last, lines without padding
    SettingsRecord shown_settings{};
    // Declared last, so destroyed first: its composition reads the field and a mapped slot.
    ComposeWorker composer;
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
    ++f->tick;
    if (f->restart.exchange(false)) {
        f->elapsed_seconds = 0.0;
        f->pipeline_start_tick = f->tick; // the frames of the run before are not shown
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

// The filter's frames go through a pipeline of three ticks, so that OBS's render thread never
// waits for the GPU nor for the engine: on tick N the source's picture is staged (its copy into
// memory starts), on tick N + 1 it is mapped and composed on the composing thread while OBS
// renders on, on tick N + 2 the composed frame is uploaded and drawn. A frame thus shows two
// ticks late, with the frame offset of the tick its picture was staged on: every frame shown is
// the engine's frame of a picture and an offset, and the offsets follow OBS's clock. A stage
// whose composition would start later than one tick after it is dropped, and a tick whose frame
// is not composed yet draws the frame before it again.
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
    // A source drawn twice in a frame (in two scenes, say) runs the pipeline once.
    const bool first_this_tick = f->rendered_tick != f->tick;
    // A filter not rendered for a while (hidden, switched off) starts its pipeline afresh, as
    // does a restart: what it holds is from before, and until the first frame of the new run
    // the source shows unchanged.
    if (first_this_tick && f->tick - f->rendered_tick > 2) f->pipeline_start_tick = f->tick;
    if (first_this_tick && f->pipeline_start_tick == f->tick) {
        f->gpu.DropStaged();
        f->shown.clear();
    }
    f->rendered_tick = f->tick;

    SettingsRecord settings{};
    {
        std::lock_guard lock(f->settings_mutex);
        settings = f->settings;
    }
    settings = WithGeometry(settings, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    if (f->field == nullptr || !SameFieldShape(f->field->settings, settings)) f->worker.Request(settings);

    bool fresh = false; // a frame composed since the last tick, to upload
    if (first_this_tick) {
        // The frame composed since the last tick; its picture's slot is free again.
        if (std::optional<ComposeWorker::Finished> done = f->composer.TakeFinished(f->shown)) {
            f->gpu.Unmap(static_cast<int>(done->tag % GpuPass::kRingSlots));
            f->shown_settings = done->settings;
            fresh = done->tag / GpuPass::kRingSlots >= f->pipeline_start_tick;
            if (!fresh) f->shown.clear();
        }
        // A new field is taken while no composition reads the one in use.
        if (!f->composer.Busy()) {
            if (std::unique_ptr<BuiltField> ready = f->worker.TakeReady()) {
                f->worker.Retire(std::move(f->field));
                f->field = std::move(ready);
            }
        }
        // The picture staged on the tick before, to the composing thread.
        if (!f->composer.Busy() && f->field != nullptr) {
            profile_start(kProfileMap);
            const std::optional<GpuPass::Mapped> mapped = f->gpu.MapNewest(f->tick - 1);
            profile_end(kProfileMap);
            if (mapped) {
                const StagedFrame& staged = f->staged[mapped->slot];
                const bool fits = f->field->settings.frame_width == staged.settings.frame_width &&
                                  f->field->settings.frame_height == staged.settings.frame_height &&
                                  mapped->width == static_cast<std::uint32_t>(staged.settings.frame_width) &&
                                  mapped->height == static_cast<std::uint32_t>(staged.settings.frame_height);
                ComposeWorker::Job job;
                job.input = mapped->pixels;
                job.input_stride = mapped->stride;
                job.field = &f->field->field;
                job.settings = staged.settings;
                job.frame_offset = staged.frame_offset;
                job.tag = mapped->tag * GpuPass::kRingSlots + static_cast<std::uint64_t>(mapped->slot);
                if (!fits || !f->composer.Submit(job)) f->gpu.Unmap(mapped->slot);
            }
        }
    }

    // This tick's picture is staged once a field of its geometry is there to compose it, and
    // drawn unchanged until a composed frame of its geometry is there.
    const bool field_fits = f->field != nullptr && f->field->settings.frame_width == settings.frame_width &&
                            f->field->settings.frame_height == settings.frame_height;
    const bool stage = first_this_tick && field_fits;
    const bool shown_fits = !f->shown.empty() && f->shown_settings.frame_width == settings.frame_width &&
                            f->shown_settings.frame_height == settings.frame_height;
    if (stage || !shown_fits) {
        profile_start(kProfileSource);
        gs_texture_t* picture = f->gpu.RenderSource(target, parent, width, height);
        profile_end(kProfileSource);
        if (picture == nullptr) {
            obs_source_skip_video_filter(f->context);
            return;
        }
        if (stage) {
            profile_start(kProfileStage);
            const int slot = f->gpu.Stage(picture, width, height, f->tick);
            profile_end(kProfileStage);
            if (slot >= 0) f->staged[slot] = StagedFrame{settings, f->frame_offset};
        }
        if (!shown_fits) {
            GpuPass::DrawTexture(picture, width, height);
            return;
        }
    }
    profile_start(kProfileDraw);
    if (fresh || !f->gpu.DrawAgain(width, height)) f->gpu.Draw(f->shown, width, height);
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
