/*
 * Supplies the frame sources that need no decoder, plus the input checks that other sources share.
 * A picture is converted once to host pixels and copied out for every frame. A raw source reads
 * fixed-size frames of host pixels from a file or standard input, adding fread time to
 * wait_seconds and copy time to convert_seconds. Each Read() copies into the caller's buffer at
 * the caller's stride.
 */
#include "render/sources.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

// Rows sit width pixels apart in `packed` but stride pixels apart in `dst`, so each row is copied
// alone; stride must be at least width.
void CopyRowsToHost(const std::vector<YcPixel>& packed, int width, int height, YcPixel* dst, int stride)
{
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                    packed.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width) * sizeof(YcPixel));
}

// Converts the RGB once, at construction, as one run of width×height pixels. Read() and Skip()
// always return true, so this source never ends and the caller must bound the frame count.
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
class RawSource : public FrameSource {
public:
    RawSource(const std::string& path, int width, int height)
        : path_(path)
    {
        width_ = width;
        height_ = height;
        // The check runs first so that a directory gets its own message. "-" is standard input,
        // which owned_ marks as not for the destructor to close.
        if (path != "-") CheckReadableInput(path);
        file_ = OpenInputBytes(path, &owned_);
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
    // Skipping reads and discards the bytes through the same checks, so it works on a pipe and
    // still reports a truncated frame.
    bool Skip() override { return ReadFrame(); }

private:
    // Reads exactly width×height host pixels with no header; fread gathers a frame that a pipe
    // delivers in pieces. An error is checked first, zero bytes is a clean end, and a short count
    // throws: a file of two and a half frames yields two frames, then fails on the third.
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
    // All arithmetic uses integers held in long long, so products such as y*w*3 cannot overflow
    // int.
    rgb->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
    const long long w = width;
    const long long h = height;
    const long long sun_x = w * 7 / 10;
    const long long sun_y = h * 2 / 5;
    // For 160×100 the sun is centred at (112, 40) with radius 100/7+1 = 15, and its rim reaches
    // out to 15+15/3 = 20.
    const long long sun_r = h / 7 + 1;
    for (long long y = 0; y < h; ++y) {
        for (long long x = 0; x < w; ++x) {
            // Sky: deep blue at the top to orange at the horizon (at 64 % of the height).
            const long long horizon = h * 64 / 100 + 1;
            // t runs from 0 to 255 above the horizon and is 256 below it; the +1 keeps the divisor
            // nonzero. With h = 100 the horizon is row 65, and the sky goes from (20, 30, 110) at
            // the top to (255, 160, 70) from that row down.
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
            // Each hill line is a triangle wave whose phase climbs to half the period and falls
            // back. The far line (x doubled, so twice the peaks) rises up to about h/6 above 58 %
            // of the height, and the near line up to about h/8 above 76 %.
            const long long phase1 = (x * 2 + w / 5) % period1;
            const long long tri1 = phase1 < period1 / 2 ? phase1 : period1 - phase1;
            const long long hill1 = h * 58 / 100 - tri1 * h / (period1 * 3);
            const long long period2 = w / 2 + 1;
            const long long phase2 = (x + w / 3) % period2;
            const long long tri2 = phase2 < period2 / 2 ? phase2 : period2 - phase2;
            const long long hill2 = h * 76 / 100 - tri2 * h / (period2 * 4);
            // The near line is tested first, so fields cover the far hills, and both cover the sky
            // and sun drawn before them.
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

std::unique_ptr<FrameSource> MakeRawSource(const std::string& path, int width, int height)
{
    return std::make_unique<RawSource>(path, width, height);
}

void CheckReadableInput(const std::string& path)
{
    std::error_code ec;
    // Using is_directory with an error_code gives false, rather than throwing, for a missing path,
    // which fopen then reports. The directory test comes first because opening a directory for
    // reading may succeed.
    if (std::filesystem::is_directory(path, ec))
        throw RenderError(kExitInput, "cannot read input '" + path + "': it is a directory");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw RenderError(kExitInput, "cannot read input '" + path + "': " + std::strerror(errno));
    std::fclose(f);
}

std::FILE* OpenInputBytes(const std::string& path, bool* owned)
{
    *owned = false;
    // *owned is set false before anything can throw; on Windows, standard input is switched to
    // binary so no byte is translated.
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        return stdin;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw RenderError(kExitInput, "cannot read input '" + path + "': " + std::strerror(errno));
    *owned = true;
    return f;
}

} // namespace qvrender
