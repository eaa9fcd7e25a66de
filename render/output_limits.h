// What an output cannot keep of what the clip carries, in one place: the renderer's "note:"
// lines, one for each output and thing lost, decided from the output's kind, container and
// back end and the clip's facts. Only the audio's codec is left to the audio track, which alone
// knows whether the container takes it.
#pragma once

#include <string>
#include <vector>

#include "render/sinks.h"
#include "render/stream_facts.h"

namespace qvrender {

// `in_process`: written with FFmpeg's libraries (otherwise by the ffmpeg program).
std::vector<std::string> WhatOutputCannotKeep(const EncodeRequest& output, const StreamFacts& facts,
                                              bool in_process);

// Whether the video output codes an interlaced clip's fields (its height allows it).
bool KeepsFieldOrder(const StreamFacts& facts, int height);

// The rotation a display matrix (FFmpeg's, 3x3 of 16.16 and 2.30 fixed point) applies, in
// degrees, as FFmpeg's av_display_rotation_get gives it.
double RotationDegrees(const std::string& display_matrix);

} // namespace qvrender
