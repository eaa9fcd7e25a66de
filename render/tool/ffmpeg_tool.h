// The renderer's use of the ffmpeg and ffprobe programs, run as child processes with raw
// frames through pipes: contact sheets everywhere, and decoding and encoding in builds without
// FFmpeg's libraries (Windows). The command lines for them are made here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "render/sinks.h"
#include "render/sources.h"

namespace qvrender {

// ffmpeg's arguments for decoding a video or a picture into binary PPM pictures on its output.
std::vector<std::string> DecoderArguments(const DecodeRequest& request);
// ffmpeg's arguments after its raw RGB input, for one kind of output.
std::vector<std::string> EncoderOutputArguments(const EncodeRequest& request);

// A video decoded by ffmpeg; `*fps` receives its frame rate from ffprobe ("num/den"), or the
// fallback 25 with a warning that names the cause when it cannot be found.
std::unique_ptr<FrameSource> OpenToolVideo(const DecodeRequest& request, std::string* fps);

// "25", "29.97" or "30000/1001" as a fraction.
void RateFromText(const std::string& text, int* num, int* den);

} // namespace qvrender
