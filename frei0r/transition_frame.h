// The frei0r mixer's parameters and one frame of its transition: picture A breaking apart onto
// picture B at a progress from 0 (A) to 1 (B).
#pragma once

#include <cstdint>

#include "effect/composition.h"
#include "effect/parallel.h"
#include "effect/particle_field.h"
#include "effect/transition.h"
#include "frei0r/parameters.h"
#include "host/boundary.h"

namespace qvfrei0r {

// The mixer's parameters: the filter's settings from trigger_x to accel_y, in the filter's
// units and order, then the progress.
enum MixerParameter : int {
    MixerTriggerX = 0,
    MixerAccelY = AccelY - TriggerX,
    MixerProgress,
    MixerParameterCount
};
const ParameterInfo& DescribeMixerParameter(int index);

// The filter parameter a mixer parameter other than the progress stands for.
constexpr int FilterParameterOfMixer(int index) { return index + TriggerX; }

// The progress parameter's default: not set, so the time decides.
inline constexpr double kProgressUnset = -1.0;

// How far the transition has gone, 0 to 1: the progress parameter where it is a number from 0
// up (above 1 counts as 1), otherwise the host's time in seconds over one second. NaN and
// negative times are 0.
double TransitionProgress(double progress_parameter, double time);

// The frame buffers of one transition frame, all width × height pixels without padding. `out`
// may be `a` or `b`; `a_copy` and `b_copy` are the module's own scratch of the same size.
struct TransitionPictures {
    const Rgba8* a;
    const Rgba8* b;
    Rgba8* out;
    Rgba8* a_copy;
    Rgba8* b_copy;
    std::int32_t width;
    std::int32_t height;
};

// Composes the frame at `progress` into pictures.out with the engine's transition
// (effect/transition.h): A at 0 exactly, B at 1 exactly, between them A breaking apart onto B
// at the effect time the engine maps the progress to, over the whole of the settings' span.
// Rebuilds `field` (from generator state `seed`) when the settings that shape it differ from
// `built`; builds and composes on `engine`'s threads, with the pixels of one thread. False, with
// nothing written, when the field could not be built.
bool ComposeTransition(ParallelEngine& engine, ParticleField& field, SettingsRecord& built,
                       const DrawTables& tables, std::uint32_t seed, const SettingsRecord& settings,
                       double progress, const TransitionPictures& pictures);

} // namespace qvfrei0r
