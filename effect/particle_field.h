// The particle field: one launch record per buffer pixel, built whenever the geometry or a
// setting that shapes it changes, and read by the composition on every frame.
#pragma once

#include "host/boundary.h"

struct ParticleCell {
    double release_time; // frames from the first frame of the selection
    double vel_x;        // pixels per frame, towards higher columns
    double vel_y;        // pixels per frame, towards higher rows
};
static_assert(sizeof(ParticleCell) == 24);

// Releases the current field, allocates frame_stride × frame_height cells and fills columns
// 0 to frame_width − 1 of every row, then copies the record into the snapshot. A size that
// overflows or cannot be allocated leaves the plug-in without a field (no cell written, no
// draw made); so does geometry the host never sends (width beyond stride, negatives).
void BuildParticleField(const SettingsRecord* settings);

// Releases the current field, if any.
void FreeParticleField();

// Empties the field pointer without releasing the block (GetFilterTable's start state).
void ForgetParticleField();

// The current field, or null.
const ParticleCell* CurrentParticleField();
