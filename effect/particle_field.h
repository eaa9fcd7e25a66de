// The particle field: one launch record per buffer pixel, built whenever the geometry or a
// setting that shapes it changes, and read by the composition on every frame.
#pragma once

#include <cstdint>

#include "host/boundary.h"

struct ParticleCell {
    double release_time; // frames from the first frame of the selection
    double vel_x;        // pixels per frame, towards higher columns
    double vel_y;        // pixels per frame, towards higher rows
};
static_assert(sizeof(ParticleCell) == 24);

// Makes a field of frame_stride × frame_height cells current (the block of the current field
// is kept when its size is the same, else it is released and a new one allocated), fills
// columns 0 to frame_width − 1 of every row with two draws per cell from the calling thread's
// generator, then copies the record into the snapshot. A size that overflows or cannot be
// allocated leaves the plug-in without a field (no cell written, no draw made); so does
// geometry the host never sends (a width beyond the stride, a negative stride). A negative
// width or height is a frame without pixels.
void BuildParticleField(const SettingsRecord* settings);

// Releases the current field, if any.
void FreeParticleField();

// The current field, or null.
const ParticleCell* CurrentParticleField();

// The least release_time of the current field's written cells, NaN cells left out; +infinity
// when there is none. A frame whose offset is not above it releases no pixel.
double ParticleFieldMinReleaseTime();

// The columns of row y whose cells are released at frame time t0 (t0 − release_time > 0),
// worked out from the settings the current field was built from, for 0 ≤ x < frame_width:
// released(x) == ((begin <= x && x < end) != outside). Release times grow (or, for a negative
// spread speed, fall) with the distance from the trigger, so the released columns are one run
// around the trigger column or its complement.
struct ReleasedSpan {
    std::int32_t begin;
    std::int32_t end;
    bool outside;
};
ReleasedSpan ReleasedColumns(std::int32_t y, double t0);

// The release time the current field holds for column x, row y (0 ≤ x < frame_width).
double CellReleaseTime(std::int32_t x, std::int32_t y);

// An upper bound of |vel_x| and |vel_y| over the current field's cells (+infinity when the
// speeds are not numbers).
double ParticleFieldMaxSpeed();
