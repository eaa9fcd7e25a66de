/*
 * Describes the mixer's parameters, turns the progress parameter or host time into a 0..1
 * progress, and composes one transition frame. ComposeTransition rebuilds the particle field only
 * when needed, keeps the inputs intact when the host reuses one as the output, and hands all three
 * buffers to the engine.
 */
#include "frei0r/transition_frame.h"

#include <frei0r.h>

#include <cstddef>
#include <cstring>

#include "effect/settings_table.h"

namespace qvfrei0r {

const ParameterInfo& DescribeMixerParameter(int index)
{
    static const ParameterInfo progress{
        "progress", F0R_PARAM_DOUBLE,
        "How far the transition has gone: 0 is the first picture, 1 the second (MLT: 0=0;-1=1). Below 0 (the "
        "default): the first second of the host's time"};
    if (index == MixerProgress) return progress;
    // Every other mixer index maps onto the filter parameter at the same offset from TriggerX, so
    // it shares that parameter's name, type and explanation.
    return DescribeParameter(FilterParameterOfMixer(index));
}

double TransitionProgress(double progress_parameter, double time)
{
    // A NaN parameter fails the comparison too, so the time decides; e.g. time 0.4 s gives 0.4,
    // and 1.5 gives 1.
    double p = progress_parameter >= 0.0 ? progress_parameter : time;
    // The negated test sends NaN as well as zero and negatives to 0.
    if (!(p > 0.0)) return 0.0;
    return p < 1.0 ? p : 1.0;
}

bool ComposeTransition(ParallelEngine& engine, ParticleField& field, SettingsRecord& built,
                       const DrawTables& tables, std::uint32_t seed, const SettingsRecord& settings,
                       double progress, const TransitionPictures& pictures)
{
    const std::size_t pixels =
        static_cast<std::size_t>(pictures.width) * static_cast<std::size_t>(pictures.height);
    const auto* block = reinterpret_cast<const unsigned char*>(&settings);
    const FieldShape shape = ReadFieldShape(block);
    // A build happens only strictly between the ends, and only when no field exists or the shaping
    // settings differ from `built`.
    if (progress > 0.0 && progress < 1.0 &&
        (CurrentParticleField(field) == nullptr ||
         FieldShapeDiffers(reinterpret_cast<const unsigned char*>(&built), block))) {
        // A fresh local copy, so every build starts from the same `seed`.
        std::uint32_t state = seed;
        engine.Build(field, tables, shape, state);
        built = settings;
        if (CurrentParticleField(field) == nullptr) return false;
    }
    // The engine's transition reads A and B while it writes the output: a host that hands one
    // of them as the output has it read from a copy.
    const Rgba8* a = pictures.a;
    const Rgba8* b = pictures.b;
    if (pictures.out == pictures.a) {
        std::memcpy(pictures.a_copy, pictures.a, pixels * sizeof(Rgba8));
        a = pictures.a_copy;
    }
    if (pictures.out == pictures.b) {
        std::memcpy(pictures.b_copy, pictures.b, pixels * sizeof(Rgba8));
        b = pictures.b_copy;
    }
    const PixelMotion motion = ReadPixelMotion(block);
    TransitionBuffers<Rgba8> buffers;
    buffers.from = a;
    // All strides equal the width because the pictures carry no padding.
    buffers.from_stride = pictures.width;
    buffers.to = b;
    buffers.to_stride = pictures.width;
    buffers.out = pictures.out;
    buffers.out_stride = pictures.width;
    buffers.width = pictures.width;
    buffers.height = pictures.height;
    return engine.ComposeTransition(field, buffers, motion, TransitionTimes(shape, motion), progress);
}

} // namespace qvfrei0r
