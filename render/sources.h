// The input stage's interface: where the renderer's frames come from. Every source delivers
// host pixels (YcPixel) into the host's input buffer. The sources that need no decoder (the
// built-in picture, a picture already in memory, a file of host pixels) are here; a clip or a
// picture is decoded by one of the two back ends (libav/media.h, tool/tool_input.h), both
// asked by a DecodeRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "render/stream_facts.h"

namespace qvrender {

class FrameSource {
public:
    virtual ~FrameSource() = default;

    int width() const { return width_; }
    int height() const { return height_; }
    // A still picture is the same frame for every frame number.
    virtual bool still() const { return false; }
    // Whether frames carry timestamps of their own (pts()); others are numbered at a rate.
    virtual bool timed() const { return false; }
    // What the input carries besides its pictures.
    const StreamFacts& facts() const { return facts_; }
    // The timestamp and duration (in facts().time_base) of the frame last read or skipped.
    long long pts() const { return pts_; }
    long long duration() const { return duration_; }
    // After Finish(): frames the input should have held but that could not be read or decoded
    // (a damaged input), and FFmpeg's last complaint about it.
    long long frames_lost() const { return frames_lost_; }
    const std::string& damage() const { return damage_; }
    // Whether a frame had transparent pixels (delivered composited over black).
    virtual bool dropped_transparency() const { return false; }

    // Writes the next frame into `dst` (height lines of `stride` pixels). Returns false at the
    // end of the input. Throws RenderError when the input cannot be read.
    virtual bool Read(YcPixel* dst, int stride) = 0;
    // Passes over the next frame. Returns false at the end of the input.
    virtual bool Skip() = 0;

    // A frame read in the source's own form, smaller than host pixels, and made host pixels
    // later, on another thread: a frame waiting between the threads then holds that form (the
    // decoder's own frame, or its packed RGB). Sources without one give null from NewStaged().
    // `lent_bytes`: the size of the memory that each FinishStaged() call is lent (0: none).
    class Staged {
    public:
        virtual ~Staged() = default;
    };
    virtual std::unique_ptr<Staged> NewStaged(std::size_t lent_bytes)
    {
        (void)lent_bytes;
        return nullptr;
    }
    // As Read(), into `staged` (from NewStaged()).
    virtual bool ReadStaged(Staged& staged)
    {
        (void)staged;
        return false;
    }
    // The host pixels of a frame that ReadStaged() read, as Read() writes them, into `dst`,
    // using `lent` (lent_bytes bytes, 64-byte aligned, not `dst`) as it likes during the call;
    // `staged` is empty afterwards. May run on another thread than the reads, but never at the
    // same time as ReadStaged() or Skip(): the caller hands a frame back before it asks for the
    // next. Its time goes to finish_seconds.
    virtual void FinishStaged(Staged& staged, YcPixel* dst, int stride, void* lent)
    {
        (void)staged;
        (void)dst;
        (void)stride;
        (void)lent;
    }
    // Called when the renderer has all it wants: checks that a decoder that ran to its end
    // ended well, and stops one whose remaining frames are not wanted.
    virtual void Finish(bool reached_end) { (void)reached_end; }

    // Seconds spent waiting for input data and converting it to host pixels.
    double wait_seconds = 0;
    double convert_seconds = 0;
    double finish_seconds = 0; // FinishStaged()

protected:
    int width_ = 0;
    int height_ = 0;
    StreamFacts facts_;
    long long pts_ = -1;
    long long duration_ = 1;
    long long frames_lost_ = 0;
    std::string damage_;
};

// Built-in picture: a landscape drawn from integers only, identical on every machine.
void DrawBuiltinPicture(int width, int height, std::vector<std::uint8_t>* rgb);

struct DecodeRequest {
    std::string ffmpeg;
    std::string input;
    std::string input_format;
    int width = 0; // 0: the input's size
    int height = 0;
    std::string fps; // empty: the input's own frames
    long long max_frames = -1;
    bool keep_audio = true;
    bool sequence = false; // `input` is an image sequence's pattern (%d, %04d)
    bool piped = false;    // `input` is read once, as it comes ("-", a pipe, a terminal)
};

// One picture held as host pixels, the same for every frame.
std::unique_ptr<FrameSource> MakePictureSource(int width, int height, const std::vector<std::uint8_t>& rgb);
// Frames of host pixels from a file ("-" = standard input), width x height each.
std::unique_ptr<FrameSource> MakeRawSource(const std::string& path, int width, int height);

// Throws RenderError (input) unless `path` names a readable file.
void CheckReadableInput(const std::string& path);

// Opens `path` to read its bytes; "-" is standard input (in binary mode), which `*owned` false
// says the caller must not close. Throws RenderError (input) when it cannot be opened.
std::FILE* OpenInputBytes(const std::string& path, bool* owned);

} // namespace qvrender
