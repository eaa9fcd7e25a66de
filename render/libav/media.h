// The library back end: the renderer's use of FFmpeg's libraries, in-process. Decoding a clip
// or a picture into host pixels with each frame's timestamp and the clip's colour description,
// aspect ratio, bit depth and audio (input.cpp); and encoding host pixels into a video (H.264
// in mp4/mov/mkv, video_output.cpp, with its audio, audio.h), a png sequence or a GIF
// (gif_output.cpp) that keeps them, each through one output object (output_file.h). Builds
// without the libraries (Windows) have only absent.cpp, and use the program back end (tool/).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "render/sinks.h"
#include "render/sources.h"

namespace qvrender {

// True when this build links FFmpeg's libraries.
bool HaveMediaLibraries();

// A video (every frame with its own timestamp), or with request.fps set, its frames at that
// constant rate. Throws RenderError.
std::unique_ptr<FrameSource> OpenMediaVideo(const DecodeRequest& request);
// The first picture of the input, the same for every frame.
std::unique_ptr<FrameSource> OpenMediaPicture(const DecodeRequest& request);

// A video, png sequence or GIF that keeps what `facts` describes, or says in a line of `notes`
// what it cannot keep. Throws RenderError.
std::unique_ptr<FrameSink> OpenMediaSink(const EncodeRequest& request, const StreamFacts& facts,
                                         std::vector<std::string>* notes);

} // namespace qvrender
