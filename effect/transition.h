// Transitions: picture A (the outgoing clip) breaks apart as the effect breaks a picture apart,
// and picture B (the incoming clip) shows wherever no pixel of A lands, instead of the
// background colour. For the frei0r mixer, the OBS transition, the browser page and the
// renderer's --to CLIP.
//
// How a host runs a transition of n frames, frame i = 0 .. n − 1:
//
//   FieldShape shape = ...;   // the frame's width, height, a stride (the width will do), the
//   PixelMotion motion = ...; // trigger and speeds, and the accelerations, as for the effect
//   const TransitionSpan span = TransitionTimes(shape, motion);  // once per transition
//   BuildParticleField(field, tables, shape, state);              // once, and when shape changes
//   for each frame i:
//       TransitionBuffers<Rgba8> b{a_i, a_stride, b_i, b_stride, out_i, out_stride, width, height};
//       ComposeTransition(field, b, motion, span, TransitionProgress(i, n));
//
// Progress. p = TransitionProgress(i, n) = i / (n − 1): the first frame is p = 0, the last
// p = 1 (a transition of one frame is p = 1). A host with its own progress (OBS's t, MLT's
// position / length) passes it as it is.
//
// The ends, whatever the settings: p ≤ 0 (or NaN) gives A exactly, p ≥ 1 gives B exactly, pixel
// for pixel, without reading the field. Between them no setting can make B's last frame or A's
// first one wrong: a speed and an acceleration of 0, which leave pixels in place forever, a NaN
// speed, which releases no pixel, or a negative spread speed, which releases the far pixels
// first, all give A at p = 0 and B at p = 1.
//
// Time. Between the ends the picture is the effect's at effect time
//
//   time(p) = start + p × (end − start)          (in effect frames, a double)
//
// where `start` is the earliest release time of the frame's pixels (before it nothing moves:
// a trigger outside the frame wastes no frames) and `end` is the latest release time plus a
// flight time after which every released pixel has certainly left the frame:
//   - with an acceleration, a = the larger of |accel_x| and |accel_y| along its axis of extent E
//     (the width for x, the height for y): (v + sqrt(v² + 4 × a × (E + 1))) / (2 × a), v the
//     largest |initial speed|; the pixel has then moved more than E + 1 along that axis whatever
//     its velocity;
//   - without one: (D + 1) / v, D the frame's diagonal and v the smallest |initial speed| (the
//     largest, when the range of speeds holds 0: the pixels at rest then stay until p = 1).
// So the front sweeps across the frame and the last pixels fly off within the transition,
// however long it is. With the default settings (trigger at the corner, spread speed 3, speeds
// 2.5 to 7.5, acceleration 0.1 down) a 1920 × 1080 frame gives start 0 and end about 882 (the
// front reaches the far corner at 734, the flight bound is 148): a one-second transition of 25
// frames advances about 37 effect frames a frame, and the front crosses the picture over its
// first 20 frames. Settings under which nothing moves (spread
// speed NaN, or no speed and no acceleration) give end = start: the frames between show A, then
// p = 1 shows B.
//
// Only + − × ÷ and sqrt are used, so the times are the same bits on every target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/composition.h"
#include "effect/field_settings.h"
#include "effect/particle_field.h"

struct TransitionSpan {
    double start = 0.0; // effect time at p = 0+, finite
    double end = 0.0;   // effect time at p = 1−, finite, ≥ start
};

// The span of a transition over frames of `shape` with `motion`'s accelerations.
TransitionSpan TransitionTimes(const FieldShape& shape, const PixelMotion& motion);

// time(p) for 0 < p < 1: start + p × (end − start). At the ends (and for a NaN p) it gives
// start or end, though ComposeTransition never composes there.
double TransitionTime(const TransitionSpan& span, double progress);

// i / (n − 1) for a transition of n frames (0 ≤ i < n); 1.0 when n ≤ 1.
double TransitionProgress(std::int64_t frame, std::int64_t frames);

// The three buffers of a transition frame, each with its own stride in pixels (at least
// `width`). `out` may be neither `from` nor `to`.
template <typename Pixel>
struct TransitionBuffers {
    const Pixel* from = nullptr; // picture A, only read
    std::ptrdiff_t from_stride = 0;
    const Pixel* to = nullptr; // picture B, only read
    std::ptrdiff_t to_stride = 0;
    Pixel* out = nullptr; // receives the frame; elements beyond `width` of each row untouched
    std::ptrdiff_t out_stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// One frame of the transition at progress p: A at p ≤ 0 (or NaN), B at p ≥ 1, else the effect
// at TransitionTime(span, p) with B behind it (motion's accelerations; its background colour is
// not used). The field must have been built for the buffers' width and height when 0 < p < 1;
// if it was not, nothing is written and the result is false. A frame without pixels writes
// nothing and returns true.
template <typename Pixel>
bool ComposeTransition(const ParticleField& field, const TransitionBuffers<Pixel>& buffers,
                       const PixelMotion& motion, const TransitionSpan& span, double progress);

extern template bool ComposeTransition<YcPixel>(const ParticleField&, const TransitionBuffers<YcPixel>&,
                                                const PixelMotion&, const TransitionSpan&, double);
extern template bool ComposeTransition<Rgba8>(const ParticleField&, const TransitionBuffers<Rgba8>&,
                                              const PixelMotion&, const TransitionSpan&, double);
