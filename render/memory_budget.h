// What a render needs in memory, estimated before anything large is allocated, and what the
// system lets it have. A render that cannot have its estimate is refused with one line naming
// both (exit 10) instead of growing until an allocation fails or the kernel ends it.
//
// The estimate is a floor, not a promise: it counts what grows with the frame's size (the
// effect's field, the frames in flight, the encoders' frames as measured for libx264 at the
// renderer's settings) and leaves out the libraries' fixed costs, and the threaded
// composition's lists of landings (8 bytes a pixel that lands, reserved for every pixel but
// touched only as pixels land; where they cannot be had the frame is composed on one thread).
// An allocation that fails anyway still ends the render with exit 10 (render_error.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvrender {

struct MemoryNeed {
    std::uint64_t field = 0;    // the effect's particle field
    std::uint64_t frames = 0;   // the host's buffers and the frames in flight between the threads
    std::uint64_t input = 0;    // the decoder's frames and the conversion of the input
    std::uint64_t encoders = 0; // the encoders' own frames (libx264's lookahead and threads, GIF palettes)
    std::uint64_t total() const { return field + frames + input + encoders; }
};

// What an output asks of memory besides the frames in flight.
enum class EncoderKind {
    H264,     // libx264 at the renderer's settings
    Gif,      // every frame held until the palette of the whole clip is made
    Png,      // one frame at a time
    External, // an ffmpeg process (contact sheets): not this process's memory
    Raw,
};

struct RenderShape {
    int width = 0;
    int height = 0;
    int stride = 0;
    long long input_pixels = 0; // the decoded input's frame; 0: no decoder (pictures, raw input)
    bool staged_input = false;  // the decoded frame waiting for the plug-in is the decoder's
                                // own, not host pixels (FrameSource::NewStaged)
    bool rgb = false;           // the processed frames in flight carry RGB
    bool pixels = true;         // and their host pixels (a sink reads them: see pipeline.h)
    std::vector<EncoderKind> encoders;
    int chroma = 420;      // the H.264 outputs' chroma resolution (420, 422, 444)
    bool wide = false;     // more than 8 bits a component
    long long frames = -1; // frames to render, -1 unknown (a GIF holds them all)
    int cores = 1;
};

// Pure: the estimate for a render of that shape.
MemoryNeed EstimateMemory(const RenderShape& shape);

// The tightest of what the system allows this process to add: the address-space limit
// (ulimit -v) less what is mapped already, the cgroup's memory.max less its usage, and
// MemAvailable. `what` names it for the message. False when nothing limits (none readable).
bool MemoryAvailable(std::uint64_t* bytes, std::string* what);

// "1.5 GiB", "600 MiB": sizes for messages.
std::string SizeText(std::uint64_t bytes);

// Throws RenderError (no memory) when `need` exceeds what is available, naming both.
void CheckMemory(const MemoryNeed& need, int width, int height);

} // namespace qvrender
