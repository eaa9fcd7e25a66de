// The output stage's interface: where the rendered frames go. Every sink writes under a
// temporary name and puts its output in place only in Finish(); a sink destroyed before that
// leaves nothing behind. The file of host pixels is here; a video, GIF, png sequence or contact
// sheet is encoded by one of the two back ends (libav/media.h, tool/tool_outputs.h), both
// asked by an EncodeRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/boundary.h"

namespace qvrender {

struct FrameView {
    const YcPixel* pixels; // height lines of `stride` pixels; null if no sink needs them
    int stride;
    const std::uint8_t* rgb; // width × height × 3 bytes, red first; null if no sink needs it
    int frame_number;
    long long pts; // timestamp and duration in the stream's time base (StreamFacts)
    long long duration;
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // What Write() reads of a frame: its RGB (FrameView::rgb), and its host pixels
    // (FrameView::pixels, null where no sink reads them).
    virtual bool needs_rgb() const { return true; }
    virtual bool needs_pixels() const { return !needs_rgb(); }
    // Throws RenderError.
    virtual void Write(const FrameView& frame) = 0;

    // A sink that is the only one may take its frames in its own form, made from their RGB
    // on the plug-in's thread (a video's YUV frame, 1.5 bytes a pixel): a frame waiting for
    // the encoder then holds that form instead of RGB. Sinks without one give null. The form
    // may live in memory lent by the caller (`lent`, 64-byte aligned, StagedLentBytes() long;
    // null: memory of the sink's own), which the caller leaves alone from Stage() until
    // WriteStaged() has returned.
    class Staged {
    public:
        virtual ~Staged() = default;
    };
    virtual std::size_t StagedLentBytes() const { return 0; } // 0: never in lent memory
    virtual std::unique_ptr<Staged> NewStaged(std::uint8_t* lent)
    {
        (void)lent;
        return nullptr;
    }
    // Makes `staged` (from NewStaged()) of a frame's RGB, which is valid during the call only.
    virtual void Stage(const std::uint8_t* rgb, Staged& staged)
    {
        (void)rgb;
        (void)staged;
    }
    // As Write(), of a frame that Stage() made (`frame` carries no pixels). On another thread
    // than Stage(), but never at the same time for one `staged`. Returns only once the encoder
    // holds nothing of the frame any more (a frame in lent memory: else throws RenderError).
    virtual void WriteStaged(const FrameView& frame, Staged& staged)
    {
        (void)frame;
        (void)staged;
    }
    // Completes the output and puts it in place. Throws RenderError.
    virtual void Finish() = 0;

    double wait_seconds = 0;   // writing to the encoder
    double finish_seconds = 0; // the encoder's work after the last frame
};

enum class OutputKind {
    Video,
    Gif,
    PngSequence,
    Sheet
};

// By the file name: .mp4/.mov/.mkv, .gif, .png with a % pattern, other .png. False if none.
bool OutputKindFor(const std::string& path, OutputKind* kind);

struct EncodeRequest {
    std::string ffmpeg;
    std::string path;
    OutputKind kind = OutputKind::Video;
    int width = 0;
    int height = 0;
    std::string fps;
    int first_frame = 0;           // png sequence: number of the first file
    std::vector<int> sheet_frames; // contact sheet
    int sheet_columns = 0;
    bool sheet_frames_default = false; // chosen by default, not by the user (see OpenToolOutput)
};

// "-" = standard output.
std::unique_ptr<FrameSink> MakeRawSink(const std::string& path, int width, int height);

} // namespace qvrender
