/*
 * Builds the command lines for an external ffmpeg that decodes input into a pipe of PPM pictures
 * or encodes output, and reads frame rates from text. When no rate is asked for, OpenToolVideo
 * creates an ffprobe child on the input before it makes the decoder's source, then reads the rate
 * from the probe. RateFromText turns a rate's text into a fraction.
 */
#include "render/tool/ffmpeg_tool.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "render/render_error.h"
#include "render/tool/subprocess.h"

namespace qvrender {
namespace {

// ffprobe lies beside the ffmpeg that is used.
std::string FfprobeFor(const std::string& ffmpeg)
{
    // Swaps the last "ffmpeg" in the file name for "ffprobe" and keeps the directory:
    // "tools/my-ffmpeg.exe" gives "tools/my-ffprobe.exe", and a name without "ffmpeg" gives plain
    // "ffprobe" in the same directory.
    const std::filesystem::path p(ffmpeg);
    std::string name = p.filename().string();
    const std::size_t at = name.rfind("ffmpeg");
    if (at != std::string::npos)
        name.replace(at, 6, "ffprobe");
    else
        name = "ffprobe";
    return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

bool UsableRate(const std::string& r)
{
    // Only "num/den" with both parts positive and at most 1000 frames a second is usable: "0/0"
    // and "90000/1" fail, as does text that atoll reads as 0.
    const std::size_t slash = r.find('/');
    if (slash == std::string::npos) return false;
    const long long num = std::atoll(r.substr(0, slash).c_str());
    const long long den = std::atoll(r.substr(slash + 1).c_str());
    return num > 0 && den > 0 && static_cast<double>(num) / static_cast<double>(den) <= 1000.0;
}

// The video's frame rate from ffprobe, which runs while the decoder starts. Empty, with the
// reason in `*why`, when it cannot be found.
class Probe {
public:
    explicit Probe(const DecodeRequest& r)
        : tool_(FfprobeFor(r.ffmpeg))
    {
        // Asks for the first video stream's two rates only, one "key=value" per line. The child's
        // input is null, and its output is a pipe that Rate() reads; a failed start leaves child_
        // null with the reason in start_error_.
        std::vector<std::string> args = {tool_, "-v", "error"};
        if (!r.input_format.empty()) args.insert(args.end(), {"-f", r.input_format});
        args.insert(args.end(),
                    {"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate,r_frame_rate", "-of",
                     "default=noprint_wrappers=1", r.input_format.empty() ? "file:" + r.input : r.input});
        child_ = ChildProcess::Start(args, ChildProcess::Io::Null, ChildProcess::Io::Pipe, &start_error_);
    }

    std::string Rate(std::string* why)
    {
        if (!child_) {
            *why = start_error_ + ", which tells the frame rate";
            return {};
        }
        // A single read of at most 4096 bytes is taken as the whole output.
        std::string text(4096, '\0');
        const long long n = child_->ReadUpTo(text.data(), text.size());
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        child_->CloseOutput();
        if (const int status = child_->Wait(); status != 0) {
            const std::string line = child_->LastErrorLine();
            *why = tool_ + " failed (exit status " + std::to_string(status) + ")" +
                   (line.empty() ? "" : ": " + line);
            return {};
        }
        // Takes the text after "key=" up to the end of its line, or to the end of the text if no
        // newline follows; avg_frame_rate is preferred over r_frame_rate.
        auto value_of = [&](const std::string& key) {
            const std::size_t at = text.find(key + "=");
            if (at == std::string::npos) return std::string();
            const std::size_t start = at + key.size() + 1;
            return text.substr(start, text.find('\n', start) - start);
        };
        const std::string avg = value_of("avg_frame_rate");
        const std::string real = value_of("r_frame_rate");
        if (UsableRate(avg)) return avg;
        if (UsableRate(real)) return real;
        *why = "the input does not tell its frame rate";
        return {};
    }

private:
    std::string tool_;
    std::string start_error_;
    std::unique_ptr<ChildProcess> child_;
};

} // namespace

std::vector<std::string> DecoderArguments(const DecodeRequest& r)
{
    // -nostdin keeps ffmpeg off the terminal, and -map 0:v:0 with -an -sn -dn decodes only the
    // first video stream.
    std::vector<std::string> args = {r.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (!r.input_format.empty()) args.insert(args.end(), {"-f", r.input_format});
    // A file is named with "file:", so a name that looks like a protocol ("pipe:1", "a:b")
    // is still read as the file it is; with an input format the name is ffmpeg's to read.
    args.insert(args.end(), {"-i", r.input_format.empty() ? "file:" + r.input : r.input, "-map", "0:v:0",
                             "-an", "-sn", "-dn"});
    std::string filters;
    // Scaling comes before the rate change: width 640, height 360 and fps "30" give
    // "scale=640:360:flags=bicubic,fps=30".
    if (r.width > 0) {
        filters = "scale=";
        filters += std::to_string(r.width);
        filters += ":";
        filters += std::to_string(r.height);
        filters += ":flags=bicubic";
    }
    if (!r.fps.empty()) {
        if (!filters.empty()) filters += ",";
        filters += "fps=";
        filters += r.fps;
    }
    if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
    // Every decoded frame exactly once, unless a frame rate was asked for.
    if (r.fps.empty()) args.insert(args.end(), {"-fps_mode", "passthrough"});
    // A max_frames of 0 or -1 sets no limit.
    if (r.max_frames > 0) args.insert(args.end(), {"-frames:v", std::to_string(r.max_frames)});
    // Frames go to standard output as back-to-back binary PPM pictures of 8-bit RGB.
    args.insert(args.end(), {"-f", "image2pipe", "-c:v", "ppm", "-pix_fmt", "rgb24", "pipe:1"});
    return args;
}

std::vector<std::string> EncoderOutputArguments(const EncodeRequest& r)
{
    switch (r.kind) {
    // The pad rounds each side up to even: 641×361 becomes 642×362.
    case OutputKind::Video:
        // yuv420p for players everywhere, which needs even sides. The effect's scattered pixels
        // are costly to code: "veryfast" encodes them three times faster than "medium" for a
        // few percent more bytes.
        return {"-vf",       "pad=ceil(iw/2)*2:ceil(ih/2)*2",
                "-c:v",      "libx264",
                "-preset",   "veryfast",
                "-crf",      "20",
                "-pix_fmt",  "yuv420p",
                "-movflags", "+faststart"};
    // One branch builds a single palette from every frame's colours, and the other is mapped
    // through it with Bayer dithering; -loop 0 repeats the animation forever.
    case OutputKind::Gif:
        return {"-vf",
                "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer:bayer_scale=4",
                "-loop",
                "0",
                "-f",
                "gif"};
    case OutputKind::PngSequence:
        return {"-c:v", "png", "-f", "image2", "-start_number", std::to_string(r.first_frame)};
    // Exactly one png frame is written, to a pipe.
    case OutputKind::Sheet: return {"-frames:v", "1", "-c:v", "png", "-f", "image2pipe"};
    }
    return {};
}

std::unique_ptr<FrameSource> OpenToolVideo(const DecodeRequest& request, std::string* fps)
{
    // The probe runs only when no rate was asked for, and otherwise *fps is left as it was.
    std::unique_ptr<Probe> probe = request.fps.empty() ? std::make_unique<Probe>(request) : nullptr;
    std::unique_ptr<FrameSource> source = MakeVideoSource(request);
    if (probe) {
        std::string why;
        *fps = probe->Rate(&why);
        if (fps->empty()) {
            std::fprintf(
                stderr,
                "quorvel-render: warning: the frame rate of '%s' is unknown (%s); using 25 (set --fps)\n",
                request.input.c_str(), why.c_str());
            *fps = "25";
        }
    }
    return source;
}

void RateFromText(const std::string& text, int* num, int* den)
{
    // A fraction is taken as written ("30000/1001"). A decimal becomes thousandths reduced by
    // tens: "29.97" gives 29970/1000, then 2997/100, and "25" gives 25/1. Anything nonpositive or
    // unreadable, such as "abc" or "0/0", becomes 25/1.
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        *num = std::atoi(text.substr(0, slash).c_str());
        *den = std::atoi(text.substr(slash + 1).c_str());
    } else {
        // A decimal rate as thousandths: 29.97 = 29970/1000.
        const double value = std::atof(text.c_str());
        *num = static_cast<int>(value * 1000.0 + 0.5);
        *den = 1000;
        while (*num % 10 == 0 && *den > 1) {
            *num /= 10;
            *den /= 10;
        }
    }
    if (*num <= 0 || *den <= 0) {
        *num = 25;
        *den = 1;
    }
}

} // namespace qvrender
