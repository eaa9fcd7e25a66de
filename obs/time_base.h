// The effect's time and frames in OBS: what both the filter and the transition share. Both
// compute in the floating-point state of their caller, who opens a FloatState first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effect/composition.h"
#include "host/pixel_settings.h"

namespace qvobs {

// round(seconds × fps_num / fps_den) as a frame offset, saturated to the 32-bit range; 0 for a
// frame rate or a time that gives no number.
std::int32_t FrameOffsetAt(double seconds, std::uint32_t fps_num, std::uint32_t fps_den);

// Composes one frame of BGRA pixels from `field`, with the background colour of `settings`,
// opaque: the input's lines lie `input_stride` pixels apart, the output's are frame_width pixels
// without padding. A frame the field does not fit passes through.
void ComposeBgra(const ParticleField& field, const Rgba8* input, std::ptrdiff_t input_stride, Rgba8* output,
                 const SettingsRecord& settings, std::int32_t frame_offset);

} // namespace qvobs
