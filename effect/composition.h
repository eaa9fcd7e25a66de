// Frame composition and the host's processing callback.
#pragma once

#include "host/boundary.h"

// Writes `pixel` into every element y × stride + x with 0 ≤ x < width, 0 ≤ y < height.
void FillBackground(YcPixel* buffer, int width, int height, int stride, YcPixel pixel);

// Composes the frame of `info` into its scratch buffer from the current particle field.
void ComposeFrame(FilterDescriptor* filter, ProcInfo* info, int frame_offset);

// The processing callback: updates the field when needed, composes, exchanges the buffers.
// Returns 1 for every frame.
extern "C" int QV_CDECL ProcessFrame(FilterDescriptor* filter, ProcInfo* info);
