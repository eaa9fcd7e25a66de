/*
 * Maps output file names to output kinds and supplies RawSink, the one sink that needs no encoder.
 * RawSink writes each frame's host pixels to standard output, or to a file opened at
 * OutputTarget's temporary name that Finish() commits only after the data has been flushed and
 * closed.
 */
#include "render/sinks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "render/output_target.h"
#include "render/output_errors.h"
#include "render/timing.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvrender {
namespace {

// Casts through unsigned char because std::tolower on a negative char is undefined.
std::string Lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class RawSink : public FrameSink {
public:
    RawSink(const std::string& path, int width, int height)
        : path_(path)
        , width_(width)
        , height_(height)
    {
        if (path == "-") {
#if defined(_WIN32)
            // Standard output is put in binary mode on Windows, so newline bytes in the pixels
            // pass through unaltered.
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            fd_ = 1;
        } else {
            target_ = std::make_unique<OutputTarget>(path, OutputTarget::Kind::File);
            target_->Create();
            file_ = std::fopen(target_->temp_path().c_str(), "wb");
            if (file_ == nullptr) ThrowCannotWrite(path, std::strerror(errno));
        }
    }
    ~RawSink() override
    {
        if (file_ != nullptr) std::fclose(file_);
    }

    // Host pixels instead of RGB; FrameSink's default needs_pixels() then asks for them.
    bool needs_rgb() const override { return false; }

    void Write(const FrameView& frame) override
    {
        const auto start = Clock::now();
        const std::size_t row_bytes = static_cast<std::size_t>(width_) * sizeof(YcPixel);
        // With no gap between rows the whole frame goes out in one write, otherwise row by row:
        // width 640, stride 704 and height 480 give 480 writes of 640 pixels each.
        if (frame.stride == width_) {
            Put(frame.pixels, row_bytes * static_cast<std::size_t>(height_));
        } else {
            for (int y = 0; y < height_; ++y)
                Put(frame.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride),
                    row_bytes);
        }
        wait_seconds += Since(start);
    }

    void Finish() override
    {
        if (file_ == nullptr) return;
        // Flush and close are both tried, and file_ is cleared before any throw, so the destructor
        // cannot close twice and nothing is committed after a failure.
        const bool ok = std::fflush(file_) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!ok || !closed) ThrowCannotWrite(path_, std::strerror(errno));
        target_->Commit();
    }

private:
    void Put(const void* data, std::size_t size)
    {
        if (file_ != nullptr) {
            if (std::fwrite(data, 1, size, file_) != size) ThrowCannotWrite(path_, std::strerror(errno));
            return;
        }
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
#if defined(_WIN32)
            // _write takes an unsigned count, so each call is capped at 1 GiB; partial writes
            // advance and loop, and EINTR retries.
            const int n = _write(fd_, p, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
#else
            const ssize_t n = write(fd_, p, size);
#endif
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowStandardOutputFailed(errno);
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    std::string path_;
    int width_;
    int height_;
    int fd_ = -1;
    std::FILE* file_ = nullptr;
    std::unique_ptr<OutputTarget> target_;
};

} // namespace

bool OutputKindFor(const std::string& path, OutputKind* kind)
{
    const std::string ext = Lower(std::filesystem::path(path).extension().string());
    // Only the lowercased last extension counts, and a '%' in the file name (not in its
    // directories) makes a .png a sequence: "f_%03d.png" is PngSequence and "50%/a.png" is a
    // Sheet. On false, *kind is left unchanged.
    if (ext == ".mp4" || ext == ".mov" || ext == ".mkv")
        *kind = OutputKind::Video;
    else if (ext == ".gif")
        *kind = OutputKind::Gif;
    else if (ext == ".png")
        *kind = std::filesystem::path(path).filename().string().find('%') != std::string::npos
                    ? OutputKind::PngSequence
                    : OutputKind::Sheet;
    else
        return false;
    return true;
}

std::unique_ptr<FrameSink> MakeRawSink(const std::string& path, int width, int height)
{
    return std::make_unique<RawSink>(path, width, height);
}

} // namespace qvrender
