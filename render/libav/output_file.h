// The library back end's output object: one container file from opening to commit, for the
// video output (video_output.cpp), its audio (audio.h) and the GIF output (gif_output.cpp).
//
//   OutputFile out(path, "mp4");      the container, to be written under a temporary name
//   out.NewStream() ...               each stage adds its stream and sets its parameters
//   out.WriteHeader(options)          opens the temporary file and writes the header
//   out.WritePacket(stream, packet)   any number, from any of the streams, interleaved by time
//   out.Finish()                      the trailer, the file closed, and put in place
//
// Putting in place never replaces a file that stands at the name unless the user allowed it
// (OutputTarget: -y, or "y" at the question), also a file that appeared during the render. An
// OutputFile destroyed before Finish() completed (an error, an interruption) leaves nothing
// behind. A png sequence ("image2") is written into a temporary directory and moved in whole.
// Every failure is an output error of output_errors.h. One thread uses an OutputFile.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "render/libav/common.h"
#include "render/output_target.h"

namespace qvrender::libav {

class OutputFile {
public:
    // `muxer`: FFmpeg's name of the container ("mp4", "mov", "matroska", "gif", "image2").
    // Creates the temporary file or directory at once, so an unwritable place is reported
    // before any work. Throws RenderError.
    OutputFile(const std::string& path, const char* muxer);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    // The container, for its options and its streams' parameters before the header.
    AVFormatContext* context() const { return context_.get(); }
    // Whether an encoder must give its headers to the container rather than in its packets.
    bool global_header() const { return (context_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

    AVStream* NewStream();
    // Opens the file and writes the header, with the muxer's `options` (name, value).
    void WriteHeader(const std::vector<std::pair<std::string, std::string>>& options = {});
    // Writes `packet`, stamped in `time_base`, as one of `stream`'s; the container holds it until
    // the other streams have caught up, so they come out interleaved.
    void WritePacket(AVStream* stream, AVPacket* packet, AVRational time_base);
    // Writes what is held and the trailer, closes the file and puts it in place.
    void Finish();

    // A library's failure `code` while `doing` something with this output. `x264`: libx264's.
    [[noreturn]] void Failed(const std::string& doing, int code, bool x264 = false) const;

private:
    struct ContextDeleter {
        void operator()(AVFormatContext* c) const;
    };

    std::string path_;
    OutputTarget target_; // destroyed last: removes what an unfinished output wrote
    std::string url_;
    std::unique_ptr<AVFormatContext, ContextDeleter> context_;
    bool header_written_ = false;
};

} // namespace qvrender::libav
