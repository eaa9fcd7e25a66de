/*
 * Converts the time since the effect's start into a frame offset, and composes one BGRA frame with
 * the engine, passing the input through unchanged when the engine does not compose it.
 */
#include "obs/time_base.h"

#include <cstring>

#include "effect/float_state.h"
#include "obs/engine.h"

namespace qvobs {

QV_FLOAT_WORK std::int32_t FrameOffsetAt(double seconds, std::uint32_t fps_num, std::uint32_t fps_den)
{
    if (fps_den == 0) return 0;
    // Rounded to the nearest frame by adding 0.5 before truncating: 1.02 s at 30000/1001 fps is
    // 30.57 frames, 31.07 after the half, so the offset is 31.
    const double frames = seconds * static_cast<double>(fps_num) / static_cast<double>(fps_den) + 0.5;
    // Written as a negation so that NaN, like any negative value, gives 0.
    if (!(frames >= 0.0)) return 0;
    if (frames >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(frames); // toward zero: the floor, for frames ≥ 0
}

QV_FLOAT_WORK void ComposeBgra(const ParticleField& field, const Rgba8* input, std::ptrdiff_t input_stride,
                               Rgba8* output, const SettingsRecord& settings, std::int32_t frame_offset)
{
    FrameBuffers<Rgba8> frame;
    frame.image = input;
    frame.image_stride = input_stride;
    frame.scratch = output;
    frame.scratch_stride = settings.frame_width;
    frame.width = settings.frame_width;
    frame.height = settings.frame_height;
    const FrameMotion motion{frame_offset, settings.accel_x, settings.accel_y};
    // Memory order of a BGRA pixel: blue, green, red, alpha.
    const Rgba8 background{settings.background[BackgroundBlueByte], settings.background[BackgroundGreenByte],
                           settings.background[BackgroundRedByte], 0xff};
    // On failure the input lines, which may be padded to input_stride, are copied into the output,
    // whose lines are packed.
    if (!ComposeOnThreads(field, frame, motion, background)) {
        const std::size_t row_bytes = static_cast<std::size_t>(settings.frame_width) * sizeof(Rgba8);
        for (std::int32_t y = 0; y < settings.frame_height; ++y) {
            std::memcpy(output + static_cast<std::ptrdiff_t>(y) * settings.frame_width,
                        input + y * input_stride, row_bytes);
        }
    }
}

} // namespace qvobs
