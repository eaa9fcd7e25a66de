#include "host/plugin.h"

#include <cstdint>

#include "effect/composition.h"
#include "effect/float_state.h"
#include "effect/particle_field.h"
#include "effect/random.h"
#include "host/engine_settings.h"
#include "host/plugin_field.h"
#include "host/settings.h"

namespace {

thread_local std::uint32_t random_state = 1;

// Filled on the first build. Builds never overlap (the host never runs two processing calls
// at once), so a plain flag guards them; after the fill they are only read.
bool tables_ready = false;
DrawTables draw_tables;

// Rebuilds the plug-in's field from the live record, drawing from the calling thread's
// generator; a field that could be made ends with the snapshot copy.
void BuildPluginField()
{
    std::uint32_t state = random_state;
    BuildParticleField(plugin_field, PluginDrawTables(), live_settings, state);
    random_state = state;
    if (plugin_field.cells != nullptr) CopySettingsToSnapshot(&live_settings);
}

void ExchangeBuffers(ProcInfo* info)
{
    YcPixel* const composed = info->scratch;
    info->scratch = info->image;
    info->image = composed;
}

} // namespace

// Constant-initialised: loading the library runs no code of ours.
constinit ParticleField plugin_field{};

const DrawTables& PluginDrawTables()
{
    if (!tables_ready) {
        FillDrawTables(draw_tables);
        tables_ready = true;
    }
    return draw_tables;
}

void SeedRandom(std::uint32_t seed) { random_state = seed; }

std::uint32_t LoadRandomState() { return random_state; }

int NextRandom() { return NextRandom(random_state); }

void OnHostWindowInit() { SeedRandom(0); }

void OnHostWindowExit() { ReleasePluginField(); }

void ReleasePluginField() { FreeParticleField(plugin_field); }

namespace {

QV_FLOAT_WORK int ProcessFrameWork(FilterDescriptor* filter, ProcInfo* info)
{
    // The host always writes the first frame; should it not, time counts from frame 0.
    int first = 0;
    int last = 0;
    filter->services->query_selection(info->edit_handle, &first, &last);
    // 32-bit wrap-around subtraction, without signed overflow.
    const int frame_offset =
        static_cast<int>(static_cast<std::uint32_t>(info->frame_number) - static_cast<std::uint32_t>(first));

    live_settings.frame_width = info->width;
    live_settings.frame_height = info->height;
    live_settings.frame_stride = info->stride;
    if (SettingsChanged(&live_settings) != 0 || plugin_field.cells == nullptr) BuildPluginField();

    if (plugin_field.cells == nullptr) {
        // Nothing to compose in a frame without pixels: exchanged, whatever its stride. A frame
        // of pixels without a field (allocation failed, or geometry no buffer can have) passes
        // through unchanged; the next frame tries again.
        if (info->width <= 0 || info->height <= 0) ExchangeBuffers(info);
        return 1;
    }

    const SettingsRecord& s = live_settings;
    YcPixel background{};
    const std::uint8_t colour[3] = {s.background[0], s.background[1], s.background[2]};
    filter->services->colour_to_yc(&background, colour, 1);

    FrameBuffers<YcPixel> frame;
    frame.image = info->image;
    frame.image_stride = info->stride;
    frame.scratch = info->scratch;
    frame.scratch_stride = info->stride;
    frame.width = info->width;
    frame.height = info->height;
    const FrameMotion motion{frame_offset, s.accel_x, s.accel_y};
    ComposeFrame(plugin_field, frame, motion, background);
    ExchangeBuffers(info);
    return 1;
}

} // namespace

extern "C" int QV_CDECL ProcessFrame(FilterDescriptor* filter, ProcInfo* info)
{
    const FloatState engine_state;
    return ProcessFrameWork(filter, info);
}
