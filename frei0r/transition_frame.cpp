#include "frei0r/transition_frame.h"

#include <frei0r.h>

#include <cstddef>
#include <cstring>

#include "effect/settings_table.h"

namespace qvfrei0r {

namespace {

// Frames of the effect that one transition spans.
constexpr double kTransitionFrames = 25.0;

bool FieldSettingsDiffer(const SettingsRecord& a, const SettingsRecord& b)
{
    return a.frame_width != b.frame_width || a.frame_height != b.frame_height ||
           a.frame_stride != b.frame_stride || a.trigger_x != b.trigger_x || a.trigger_y != b.trigger_y ||
           !(a.spread_speed == b.spread_speed) || !(a.speed_mean == b.speed_mean) ||
           !(a.speed_range == b.speed_range);
}

} // namespace

const ParameterInfo& DescribeMixerParameter(int index)
{
    static const ParameterInfo progress{
        "progress", F0R_PARAM_DOUBLE,
        "How far the transition has gone: 0 is the first picture, 1 the second (MLT: 0=0;-1=1). Below 0 (the "
        "default): the first second of the host's time"};
    if (index == MixerProgress) return progress;
    return DescribeParameter(FilterParameterOfMixer(index));
}

double TransitionProgress(double progress_parameter, double time)
{
    double p = progress_parameter >= 0.0 ? progress_parameter : time;
    if (!(p > 0.0)) return 0.0;
    return p < 1.0 ? p : 1.0;
}

std::int32_t TransitionFrameOffset(const SettingsRecord&, double progress)
{
    return static_cast<std::int32_t>(RoundHalfUp(progress * kTransitionFrames));
}

bool ComposeTransition(ParticleField& field, SettingsRecord& built, const DrawTables& tables,
                       std::uint32_t seed, const SettingsRecord& settings, double progress,
                       const TransitionPictures& pictures)
{
    const std::size_t pixels =
        static_cast<std::size_t>(pictures.width) * static_cast<std::size_t>(pictures.height);
    if (!(progress > 0.0)) {
        if (pictures.out != pictures.a) std::memmove(pictures.out, pictures.a, pixels * sizeof(Rgba8));
        return true;
    }
    if (progress >= 1.0) {
        if (pictures.out != pictures.b) std::memmove(pictures.out, pictures.b, pixels * sizeof(Rgba8));
        return true;
    }
    if (CurrentParticleField(field) == nullptr || FieldSettingsDiffer(settings, built)) {
        std::uint32_t state = seed;
        BuildParticleField(field, tables, ReadFieldShape(reinterpret_cast<const unsigned char*>(&settings)),
                           state);
        built = settings;
        if (CurrentParticleField(field) == nullptr) return false;
    }
    // A's pixels go opaque and the background is transparent, so after the composition an
    // alpha of 0 marks exactly where no pixel of A landed: B shows there.
    for (std::size_t i = 0; i < pixels; ++i) {
        pictures.keyed_a[i] = pictures.a[i];
        pictures.keyed_a[i].a = 0xff;
    }
    FrameBuffers<Rgba8> frame;
    frame.image = pictures.keyed_a;
    frame.image_stride = pictures.width;
    frame.scratch = pictures.out;
    frame.scratch_stride = pictures.width;
    frame.width = pictures.width;
    frame.height = pictures.height;
    const FrameMotion motion{TransitionFrameOffset(settings, progress), settings.accel_x, settings.accel_y};
    // A host that hands B's buffer as the output: B is read from a copy, since the composition
    // writes the output before B is read.
    const Rgba8* b = pictures.b;
    if (pictures.out == pictures.b) {
        std::memcpy(pictures.b_copy, pictures.b, pixels * sizeof(Rgba8));
        b = pictures.b_copy;
    }
    if (!ComposeFrame(field, frame, motion, Rgba8{0, 0, 0, 0})) return false;
    for (std::size_t i = 0; i < pixels; ++i)
        if (pictures.out[i].a == 0) pictures.out[i] = b[i];
    return true;
}

} // namespace qvfrei0r
