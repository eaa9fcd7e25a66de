/*
 * Writes one container file through FFmpeg's muxer in a fixed order: the constructor creates the
 * temporary target and allocates the format context for a "file:" URL, WriteHeader opens the file
 * and writes the header, WritePacket rescales and interleaves packets, and Finish writes the
 * trailer, closes the file and commits it. Every library error is reported against the user's
 * path, not the temporary one.
 */
#include "render/libav/output_file.h"

#include "render/output_errors.h"

namespace qvrender::libav {

// The I/O context is closed only for muxers without AVFMT_NOFILE, the same test WriteHeader opens
// it by.
void OutputFile::ContextDeleter::operator()(AVFormatContext* c) const
{
    if (c == nullptr) return;
    if (c->pb != nullptr && (c->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&c->pb);
    avformat_free_context(c);
}

OutputFile::OutputFile(const std::string& path, const char* muxer)
    : path_(path)
    , target_(path,
              std::strcmp(muxer, "image2") == 0 ? OutputTarget::Kind::Directory : OutputTarget::Kind::File)
{
    InitLibraries();
    target_.Create();
    // "file:": a directory or file name with a colon is not taken for a protocol. A sequence's
    // muxer opens each picture's file itself, by the pattern inside the temporary directory.
    const bool sequence = std::strcmp(muxer, "image2") == 0;
    url_ = "file:" + (sequence ? target_.TempPattern() : target_.temp_path());
    AVFormatContext* raw = nullptr;
    const int e = avformat_alloc_output_context2(&raw, nullptr, muxer, url_.c_str());
    if (e < 0) Failed("write output", e);
    context_.reset(raw);
}

AVStream* OutputFile::NewStream()
{
    AVStream* stream = avformat_new_stream(context_.get(), nullptr);
    if (stream == nullptr) throw std::bad_alloc();
    return stream;
}

void OutputFile::WriteHeader(const std::vector<std::pair<std::string, std::string>>& options)
{
    if ((context_->oformat->flags & AVFMT_NOFILE) == 0) {
        const int e = avio_open(&context_->pb, url_.c_str(), AVIO_FLAG_WRITE);
        if (e < 0) Failed("write output", e);
    }
    AVDictionary* dictionary = nullptr;
    for (const auto& [name, value] : options) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
    const int e = avformat_write_header(context_.get(), &dictionary);
    av_dict_free(&dictionary);
    if (e < 0) Failed("write output", e);
    header_written_ = true;
}

void OutputFile::WritePacket(AVStream* stream, AVPacket* packet, AVRational time_base)
{
    // Packets arrive in the encoder's time base, but avformat_write_header may have changed the
    // stream's time base, so each packet is rescaled here.
    av_packet_rescale_ts(packet, time_base, stream->time_base);
    packet->stream_index = stream->index;
    packet->pos = -1;
    const int e = av_interleaved_write_frame(context_.get(), packet);
    if (e < 0) Failed("write output", e);
}

void OutputFile::Finish()
{
    // Without a header the context was never opened, so a trailer cannot be written.
    if (!header_written_) Failed("write output", AVERROR_BUG);
    int e = av_write_trailer(context_.get());
    if (context_->pb != nullptr && (context_->oformat->flags & AVFMT_NOFILE) == 0) {
        // A write error the trailer did not report (a full disk) is the file's, kept by its context.
        if (e >= 0) e = context_->pb->error;
        const int closed = avio_closep(&context_->pb);
        // An error from the trailer or the writes takes precedence; the close result counts only
        // when both succeeded.
        if (e >= 0) e = closed;
    }
    if (e < 0) Failed("write output", e);
    // The target is committed only after the file is closed, so a committed file is complete.
    target_.Commit();
}

void OutputFile::Failed(const std::string& doing, int code, bool x264) const
{
    OutputFailed(doing, path_, code, x264);
}

} // namespace qvrender::libav
