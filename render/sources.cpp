#include "render/sources.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "render/ffmpeg_tool.h"
#include "render/render_error.h"
#include "render/row_slices.h"
#include "render/timing.h"
#include "sim/yc_colour.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace qvrender {
namespace {

void CopyRowsToHost(const std::vector<YcPixel>& packed, int width, int height, YcPixel* dst, int stride)
{
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                    packed.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width) * sizeof(YcPixel));
}

class PictureSource : public FrameSource {
public:
    PictureSource(int width, int height, const std::vector<std::uint8_t>& rgb)
    {
        width_ = width;
        height_ = height;
        picture_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        qvsim::RgbRowToYc(rgb.data(), picture_.data(), picture_.size());
    }
    bool still() const override { return true; }
    bool Read(YcPixel* dst, int stride) override
    {
        CopyRowsToHost(picture_, width_, height_, dst, stride);
        return true;
    }
    bool Skip() override { return true; }

private:
    std::vector<YcPixel> picture_;
};

// Reads the decoder's stream of binary PPM pictures ("P6 width height 255", then RGB bytes).
class VideoSource : public FrameSource {
public:
    explicit VideoSource(const DecodeRequest& request)
        : input_(request.input)
        , tool_(request.ffmpeg)
    {
        std::string error;
        child_ = ChildProcess::Start(DecoderArguments(request), ChildProcess::Io::Null,
                                     ChildProcess::Io::Pipe, &error);
        if (!child_) throw RenderError(kExitFfmpegMissing, error + " (install ffmpeg or pass --ffmpeg PATH)");
        if (!ReadHeader()) {
            DecoderFailed("it has no video frame");
        }
        width_ = header_width_;
        height_ = header_height_;
        have_header_ = true;
    }

    bool Read(YcPixel* dst, int stride) override
    {
        if (!NextFrameBytes()) return false;
        const auto start = Clock::now();
        const std::uint8_t* rgb = rgb_.data();
        const std::size_t width = static_cast<std::size_t>(width_);
        ForRowSlices(height_, [rgb, dst, stride, width](int first_row, int end_row) {
            for (int y = first_row; y < end_row; ++y)
                qvsim::RgbRowToYc(rgb + static_cast<std::size_t>(y) * width * 3,
                                  dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                                  width);
        });
        convert_seconds += Since(start);
        return true;
    }

    bool Skip() override { return NextFrameBytes(); }

    void Finish(bool reached_end) override
    {
        if (!child_) return;
        if (!reached_end) {
            child_->CloseOutput();
            child_->Terminate();
            child_->Wait();
            return;
        }
        child_->CloseOutput();
        if (child_->Wait() != 0) DecoderFailed("ffmpeg stopped with an error");
    }

    // The first frame's RGB bytes, for a picture decoded once.
    bool TakeFirstPicture(std::vector<std::uint8_t>* rgb)
    {
        if (!NextFrameBytes()) return false;
        *rgb = rgb_;
        return true;
    }

private:
    [[noreturn]] void DecoderFailed(const std::string& fallback)
    {
        child_->CloseOutput();
        const int status = child_->Wait();
        std::string line = child_->LastErrorLine();
        // An ffmpeg that fails without a word says nothing about the input.
        if (status != 0 && line.empty())
            throw RenderError(kExitFfmpegFailed,
                              "ffmpeg (" + tool_ + ") failed without a message (exit status " +
                                  std::to_string(status) + ") while reading input '" + input_ + "'");
        throw RenderError(kExitInput,
                          "ffmpeg cannot decode input '" + input_ + "': " + (line.empty() ? fallback : line));
    }

    int Byte()
    {
        if (pos_ == len_) {
            const auto start = Clock::now();
            const long long n = child_->ReadUpTo(buffer_, sizeof(buffer_));
            wait_seconds += Since(start);
            if (n <= 0) return -1;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    bool Number(long long* out)
    {
        int c = Byte();
        while (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '#') {
            if (c == '#')
                while (c != '\n' && c != -1) c = Byte();
            c = Byte();
        }
        if (c < '0' || c > '9') return false;
        long long v = 0;
        while (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > 1000000) return false;
            c = Byte();
        }
        *out = v;
        // The single whitespace byte after the number is consumed with it.
        return c == ' ' || c == '\n' || c == '\r' || c == '\t';
    }

    // Returns false at a clean end of the stream; throws on a damaged header.
    bool ReadHeader()
    {
        const int p = Byte();
        if (p == -1) return false;
        long long w = 0;
        long long h = 0;
        long long maxval = 0;
        if (p != 'P' || Byte() != '6' || !Number(&w) || !Number(&h) || !Number(&maxval) || maxval != 255 ||
            w < 1 || h < 1 || w > 16384 || h > 16384)
            DecoderFailed("unexpected data from ffmpeg");
        header_width_ = static_cast<int>(w);
        header_height_ = static_cast<int>(h);
        return true;
    }

    bool NextFrameBytes()
    {
        if (!have_header_) {
            if (!ReadHeader()) return false;
            if (header_width_ != width_ || header_height_ != height_)
                throw RenderError(kExitInput, "input '" + input_ + "' changes its frame size from " +
                                                  std::to_string(width_) + "x" + std::to_string(height_) +
                                                  " to " + std::to_string(header_width_) + "x" +
                                                  std::to_string(header_height_) + " (use --size)");
        }
        have_header_ = false;
        const std::size_t size = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3;
        rgb_.resize(size);
        const std::size_t buffered = std::min(len_ - pos_, size);
        std::memcpy(rgb_.data(), buffer_ + pos_, buffered);
        pos_ += buffered;
        const auto start = Clock::now();
        const long long n = buffered < size ? child_->ReadUpTo(rgb_.data() + buffered, size - buffered) : 0;
        wait_seconds += Since(start);
        if (n < 0 || buffered + static_cast<std::size_t>(n) != size)
            DecoderFailed("ffmpeg's output ended inside a frame");
        return true;
    }

    std::string input_;
    std::string tool_;
    std::unique_ptr<ChildProcess> child_;
    char buffer_[256] = {};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool have_header_ = false;
    int header_width_ = 0;
    int header_height_ = 0;
    std::vector<std::uint8_t> rgb_;
};

class RawSource : public FrameSource {
public:
    RawSource(const std::string& path, int width, int height)
        : path_(path)
    {
        width_ = width;
        height_ = height;
        if (path == "-") {
#if defined(_WIN32)
            _setmode(_fileno(stdin), _O_BINARY);
#endif
            file_ = stdin;
        } else {
            CheckReadableInput(path);
            file_ = std::fopen(path.c_str(), "rb");
            if (file_ == nullptr)
                throw RenderError(kExitInput, "cannot read input '" + path + "': " + std::strerror(errno));
            owned_ = true;
        }
    }
    ~RawSource() override
    {
        if (owned_) std::fclose(file_);
    }

    bool Read(YcPixel* dst, int stride) override
    {
        if (!ReadFrame()) return false;
        const auto start = Clock::now();
        CopyRowsToHost(frame_, width_, height_, dst, stride);
        convert_seconds += Since(start);
        return true;
    }
    bool Skip() override { return ReadFrame(); }

private:
    bool ReadFrame()
    {
        // Allocated at the first frame, so outputs that refuse the size do so before.
        if (frame_.empty())
            frame_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
        const auto start = Clock::now();
        // Host pixels are little-endian 16-bit components, like this machine's.
        const std::size_t got = std::fread(frame_.data(), 1, frame_.size() * sizeof(YcPixel), file_);
        wait_seconds += Since(start);
        if (std::ferror(file_))
            throw RenderError(kExitInput, "cannot read input '" + path_ + "': " + std::strerror(errno));
        if (got == 0) return false;
        if (got != frame_.size() * sizeof(YcPixel))
            throw RenderError(
                kExitInput, "raw input '" + path_ + "' ends inside a frame (" + std::to_string(got) + " of " +
                                std::to_string(frame_.size() * sizeof(YcPixel)) + " bytes; check --size)");
        return true;
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::vector<YcPixel> frame_;
};

} // namespace

void DrawBuiltinPicture(int width, int height, std::vector<std::uint8_t>* rgb)
{
    rgb->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
    const long long w = width;
    const long long h = height;
    const long long sun_x = w * 7 / 10;
    const long long sun_y = h * 2 / 5;
    const long long sun_r = h / 7 + 1;
    for (long long y = 0; y < h; ++y) {
        for (long long x = 0; x < w; ++x) {
            // Sky: deep blue at the top to orange at the horizon (at 64 % of the height).
            const long long horizon = h * 64 / 100 + 1;
            const long long t = y < horizon ? y * 256 / horizon : 256;
            long long r = 20 + (235 * t) / 256;
            long long g = 30 + (130 * t) / 256;
            long long b = 110 - (40 * t) / 256;
            // Sun with a soft rim.
            const long long dx = x - sun_x;
            const long long dy = y - sun_y;
            const long long d2 = dx * dx + dy * dy;
            if (d2 <= sun_r * sun_r) {
                r = 255;
                g = 225;
                b = 130;
            } else if (d2 <= (sun_r + sun_r / 3) * (sun_r + sun_r / 3)) {
                r = (r + 255) / 2;
                g = (g + 200) / 2;
                b = (b + 120) / 2;
            }
            // Two rows of hills: triangle waves, the nearer one darker.
            const long long period1 = w / 3 + 1;
            const long long phase1 = (x * 2 + w / 5) % period1;
            const long long tri1 = phase1 < period1 / 2 ? phase1 : period1 - phase1;
            const long long hill1 = h * 58 / 100 - tri1 * h / (period1 * 3);
            const long long period2 = w / 2 + 1;
            const long long phase2 = (x + w / 3) % period2;
            const long long tri2 = phase2 < period2 / 2 ? phase2 : period2 - phase2;
            const long long hill2 = h * 76 / 100 - tri2 * h / (period2 * 4);
            if (y >= hill2) {
                // Field rows: stripes that show how far pixels travel.
                const bool stripe = ((y - hill2) / (h / 40 + 1)) % 2 == 0;
                r = stripe ? 40 : 60;
                g = stripe ? 120 : 150;
                b = stripe ? 45 : 60;
            } else if (y >= hill1) {
                r = 50 + (y - hill1) * 30 / (h + 1);
                g = 90 + (x * 40) / (w + 1);
                b = 110;
            }
            std::uint8_t* p = rgb->data() + static_cast<std::size_t>((y * w + x) * 3);
            p[0] = static_cast<std::uint8_t>(r);
            p[1] = static_cast<std::uint8_t>(g);
            p[2] = static_cast<std::uint8_t>(b);
        }
    }
}

std::unique_ptr<FrameSource> MakePictureSource(int width, int height, const std::vector<std::uint8_t>& rgb)
{
    return std::make_unique<PictureSource>(width, height, rgb);
}

std::unique_ptr<FrameSource> MakeDecodedPictureSource(const DecodeRequest& request)
{
    DecodeRequest one = request;
    one.fps.clear();
    one.max_frames = 1;
    VideoSource decoder(one);
    std::vector<std::uint8_t> rgb;
    if (!decoder.TakeFirstPicture(&rgb))
        throw RenderError(kExitInput,
                          "ffmpeg cannot decode input '" + request.input + "': it has no picture");
    decoder.Finish(false);
    auto source = std::make_unique<PictureSource>(decoder.width(), decoder.height(), rgb);
    source->wait_seconds = decoder.wait_seconds;
    return source;
}

std::unique_ptr<FrameSource> MakeVideoSource(const DecodeRequest& request)
{
    return std::make_unique<VideoSource>(request);
}

std::unique_ptr<FrameSource> MakeRawSource(const std::string& path, int width, int height)
{
    return std::make_unique<RawSource>(path, width, height);
}

void CheckReadableInput(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw RenderError(kExitInput, "cannot read input '" + path + "': it is a directory");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw RenderError(kExitInput, "cannot read input '" + path + "': " + std::strerror(errno));
    std::fclose(f);
}

} // namespace qvrender
