// The program back end's outputs: contact sheets, and in builds without FFmpeg's libraries
// videos, GIFs and png sequences too, encoded by an ffmpeg process fed RGB frames on a pipe.
// The command lines are made here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "render/sinks.h"

namespace qvrender {

// ffmpeg's arguments after its raw RGB input, for one kind of output.
std::vector<std::string> EncoderOutputArguments(const EncodeRequest& request);

// The output `request` asks for, written by an ffmpeg process under a temporary name and put in
// place by Finish().
std::unique_ptr<FrameSink> OpenToolOutput(const EncodeRequest& request);

} // namespace qvrender
