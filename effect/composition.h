// Frame composition: the background fill and the pixel pass that draws every input pixel at its
// own position or on its path, for any pixel type that is copied whole.
//
// The kernel keeps no state: everything comes in through its arguments, so frames with their
// own fields may be composed on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/particle_field.h"
#include "effect/pixels.h"

// The two buffers of a frame. Each has its own stride in pixels (at least `width`); pixel
// (x, y) of a buffer is element y × stride + x. They do not overlap: the input is read after
// the composed frame has begun to be written.
template <typename Pixel>
struct FrameBuffers {
    const Pixel* image = nullptr; // the input frame, only read
    std::ptrdiff_t image_stride = 0;
    Pixel* scratch = nullptr; // receives the composed frame
    std::ptrdiff_t scratch_stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The values of a frame's time and motion.
struct FrameMotion {
    std::int32_t frame_offset = 0; // frames from the first frame of the effect
    double accel_x = 0.0;          // pixels per frame², applied as accel × t²
    double accel_y = 0.0;
};

// Writes `pixel` into every element y × stride + x with 0 ≤ x < width, 0 ≤ y < height.
template <typename Pixel>
void FillBackground(Pixel* buffer, int width, int height, std::ptrdiff_t stride, Pixel pixel);

// Composes `frame` into its scratch buffer from `field`, with `background` where no pixel
// lands; elements beyond the width of each scratch row are not touched. A frame without pixels
// (width or height ≤ 0) writes nothing and returns true. Otherwise the field must have been
// built for the frame's width and height (its own stride may differ from the buffers'); if
// it was not, or has no block, nothing is written and the result is false.
template <typename Pixel>
bool ComposeFrame(const ParticleField& field, const FrameBuffers<Pixel>& frame, const FrameMotion& motion,
                  Pixel background);

// Columns x_begin .. x_end − 1 of row y (0 ≤ x_begin ≤ x_end ≤ width), every one of them released
// at `motion`'s frame offset, composed as ComposeFrame composes such columns: the background
// into them first, then the pixel pass over them with the field's row kernel. Nothing outside
// the columns is read, and only the columns and the targets of their landing pixels are
// written. ComposeFrame calls the same kernels for whole runs of a row; this is for tests that
// reach columns near the end of the int range without a frame that large.
template <typename Pixel>
void ComposeReleasedColumns(const ParticleField& field, const FrameBuffers<Pixel>& frame,
                            const FrameMotion& motion, Pixel background, std::int32_t y, std::int32_t x_begin,
                            std::int32_t x_end);

extern template void FillBackground<YcPixel>(YcPixel*, int, int, std::ptrdiff_t, YcPixel);
extern template void FillBackground<Rgba8>(Rgba8*, int, int, std::ptrdiff_t, Rgba8);
extern template bool ComposeFrame<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                           const FrameMotion&, YcPixel);
extern template bool ComposeFrame<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&, const FrameMotion&,
                                         Rgba8);
extern template void ComposeReleasedColumns<YcPixel>(const ParticleField&, const FrameBuffers<YcPixel>&,
                                                     const FrameMotion&, YcPixel, std::int32_t, std::int32_t,
                                                     std::int32_t);
extern template void ComposeReleasedColumns<Rgba8>(const ParticleField&, const FrameBuffers<Rgba8>&,
                                                   const FrameMotion&, Rgba8, std::int32_t, std::int32_t,
                                                   std::int32_t);
