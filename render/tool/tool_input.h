// The program back end's input: a clip or a picture decoded by an ffmpeg process into RGB
// frames on a pipe, for builds without FFmpeg's libraries. The command lines are made here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "render/sources.h"

namespace qvrender {

// ffmpeg's arguments for decoding a video or a picture into binary PPM pictures on its output.
std::vector<std::string> DecoderArguments(const DecodeRequest& request);

// A video decoded by ffmpeg; `*fps` receives its frame rate from ffprobe ("num/den"), or the
// fallback 25 with a warning that names the cause when it cannot be found.
std::unique_ptr<FrameSource> OpenToolVideo(const DecodeRequest& request, std::string* fps);
// The first picture decoded by ffmpeg, held as host pixels: the same for every frame.
std::unique_ptr<FrameSource> OpenToolPicture(const DecodeRequest& request);

} // namespace qvrender
