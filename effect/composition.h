// Frame composition and the host's processing callback.
#pragma once

#include "effect/particle_field.h"
#include "host/boundary.h"

// The plug-in's one particle field, in static storage for the whole load.
extern ParticleField plugin_field;

// Writes `pixel` into every element y × stride + x with 0 ≤ x < width, 0 ≤ y < height.
void FillBackground(YcPixel* buffer, int width, int height, int stride, YcPixel pixel);

// Composes the frame of `info` into its scratch buffer from `particles`, which was built for
// its geometry.
void ComposeFrame(const ParticleField& particles, FilterDescriptor* filter, ProcInfo* info,
                  int frame_offset);

// The processing callback: updates the field when needed, composes, exchanges the buffers.
// Returns 1 for every frame.
extern "C" int QV_CDECL ProcessFrame(FilterDescriptor* filter, ProcInfo* info);
