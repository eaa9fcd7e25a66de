// The frame loop: four stages on four threads, with queues of frame slots between them.
//
//            free_in (1 slot)                       free_out (3 slots; 1 without host pixels)
//   +-----------------------------+   +-----------------------------------------------------+
//   v                             |   v                                                     |
//  decoding thread  --decoded-->  plug-in's thread  --processed-->  conversion  --converted--> encoding
//  (source: skip,                 (the caller: makes the    |       thread       |           thread
//   read, keep the                 slot host pixels in the  |       (host pixels |           (every sink,
//   decoder's frame,               step's input and frees   |       to RGB)      |           then the slot
//   or host pixels)                it, Process(), copies    |                    |           back to free_out)
//                                  out)
//
// The plug-in (FrameStep) is called from the caller's thread only, one frame at a time, as the
// host calls it; it takes a free output slot only after Process(), to copy the frame out. A
// decoded slot holds one frame in the source's own form where it has one, else host pixels.
// The library back end's form is a reference to the decoder's own frame (its pool then holds
// one frame more): the plug-in's thread converts it to packed RGB in the head of the step's
// spare buffer (FrameStep::spare(), free until Process()) and that into host pixels in the
// step's input, then gives the frame back to the decoder; where the packed RGB does not fit
// there (16 bits a component with alpha) the slot holds the packed RGB itself. The decoding
// thread takes the next frame from the decoder only once the slot is free again. A processed
// slot holds what the sinks read: the host pixels, their RGB, or both. Where the sinks read
// only RGB, the plug-in's thread converts the host's buffer into the slot's RGB itself
// ("copies out" above), the conversion thread passes the slot on, and one output slot of 3
// bytes a pixel does (instead of three of 9): the plug-in's thread fills it once the encoder
// has taken the frame before. Where the only sink takes its frames in its own form
// (FrameSink::NewStaged: an 8-bit H.264 output's YUV frame, 1.5 bytes a pixel at 4:2:0), the
// slot holds that instead, made by the plug-in's thread through RGB in the host's input buffer
// (where the processed frame is in the other one; else in memory of its own). At 4:2:0 and 4:2:2 that YUV frame lies in the spare
// buffer's tail, lent to the encoder, and no memory of its own waits for the encoder: the
// plug-in's thread converts the next decoded frame (in the head) while the encoder takes it,
// and calls Process() only once the encoder has sent it and let go of it (the output slot is
// free again). What the slots hold in all is counted by the memory estimate
// (memory_budget.cpp). A failure on any thread closes every queue; Run() rethrows the first
// one. Builds without threads run the four stages one after the other on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "render/frame_step.h"
#include "render/progress.h"
#include "render/sinks.h"
#include "render/sources.h"

namespace qvrender {

// What the loop reads and where the frames go.
struct PipelineFrames {
    FrameSource* source;
    const std::vector<std::unique_ptr<FrameSink>>* sinks;
    int width;
    int height;
    int stride;
    int first;        // the first frame to render
    long long last;   // -1: to the end of the input
    bool need_rgb;    // a sink takes RGB
    bool need_pixels; // a sink takes the processed host pixels
};

// Seconds spent in the stages, for --stats.
struct StageSeconds {
    double plugin = 0;      // inside FrameStep::Process
    double input_wait = 0;  // the plug-in's thread waiting for a decoded frame
    double output_wait = 0; // the plug-in's thread waiting for the encoder to take a frame
    double to_rgb = 0;      // converting processed frames to RGB
};

class Pipeline {
public:
    // `check_stop` is called before each frame is processed; it throws to end the render (a
    // signal, say).
    Pipeline(const PipelineFrames& frames, FrameStep& step, Progress& progress, StageSeconds& seconds,
             std::function<void()> check_stop);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Renders every frame; returns their number. Throws what a stage threw.
    long long Run();
    // Whether the input ended (rather than the range).
    bool reached_end() const;

private:
    class Stages;
    std::unique_ptr<Stages> stages_;
};

} // namespace qvrender
