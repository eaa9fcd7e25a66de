// The program back end's input: a clip or a picture decoded by an ffmpeg process into RGB
// frames on a pipe, for builds without FFmpeg's libraries.
#include "render/tool/tool_input.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "render/tool/subprocess.h"
#include "render/render_error.h"
#include "render/row_slices.h"
#include "render/timing.h"
#include "sim/yc_colour.h"

namespace qvrender {
namespace {

// ffprobe lies beside the ffmpeg that is used.
std::string FfprobeFor(const std::string& ffmpeg)
{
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
    const std::size_t slash = r.find('/');
    if (slash == std::string::npos) return false;
    const long long num = std::atoll(r.substr(0, slash).c_str());
    const long long den = std::atoll(r.substr(slash + 1).c_str());
    return num > 0 && den > 0 && static_cast<double>(num) / static_cast<double>(den) <= 1000.0;
}

// A sequence's pictures carry no times: they are taken at --fps, else at image2's 25 a second,
// as the library back end takes them.
constexpr const char* kSequenceFps = "25";
// As much of a piped input as ffprobe reads of a file by default before it answers.
constexpr std::size_t kSampleBytes = 5000000;

// The name ffmpeg and ffprobe are given for the input. A file is named with "file:", so a name
// that looks like a protocol ("pipe:1", "a:b") is still read as the file it is; a sequence's
// pattern and a name given with an input format are ffmpeg's to read; a piped input reaches
// them on their standard input.
std::string InputName(const DecodeRequest& r)
{
    if (r.piped) return "pipe:0";
    if (r.sequence || !r.input_format.empty()) return r.input;
    return "file:" + r.input;
}

std::vector<std::string> FormatArguments(const DecodeRequest& r)
{
    if (r.sequence) return {"-f", "image2", "-framerate", r.fps.empty() ? kSequenceFps : r.fps};
    if (!r.input_format.empty()) return {"-f", r.input_format};
    return {};
}

// A piped input ("-", a named pipe) can be read once only, so it is read here: its first bytes
// are kept as ffprobe's sample, and a thread then hands the sample and the rest to the
// decoder's standard input, and closes it at the end.
class InputPump {
public:
    explicit InputPump(const std::string& input)
        : input_(input)
    {
        file_ = OpenInputBytes(input, &owned_);
        sample_.resize(kSampleBytes);
        const std::size_t got = std::fread(sample_.data(), 1, sample_.size(), file_);
        if (std::ferror(file_))
            throw RenderError(kExitInput, "cannot read input '" + input + "': " + std::strerror(errno));
        sample_.resize(got);
    }
    ~InputPump()
    {
        Join();
        if (owned_) std::fclose(file_);
    }
    InputPump(const InputPump&) = delete;
    InputPump& operator=(const InputPump&) = delete;

    const std::vector<char>& sample() const { return sample_; }

    // `decoder` must outlive Join(); it stops the thread early by exiting (a broken pipe).
    void Start(ChildProcess* decoder)
    {
        thread_ = std::thread([this, decoder] { Run(decoder); });
    }
    // Waits for the thread. Returns why reading the input failed, or nothing.
    std::string Join()
    {
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    void Run(ChildProcess* decoder)
    {
        std::string ignored;
        bool open =
            decoder->WriteAll(sample_.data(), sample_.size(), &ignored) == ChildProcess::WriteResult::Ok;
        std::vector<char> chunk(std::size_t{1} << 16);
        while (open) {
            const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file_);
            if (n > 0) open = decoder->WriteAll(chunk.data(), n, &ignored) == ChildProcess::WriteResult::Ok;
            if (n < chunk.size()) {
                if (std::ferror(file_))
                    error_ = "cannot read input '" + input_ + "': " + std::strerror(errno);
                break;
            }
        }
        decoder->CloseInput();
    }

    std::string input_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::vector<char> sample_;
    std::thread thread_;
    std::string error_;
};

// The video's frame rate from ffprobe, which runs while the decoder starts. Empty, with the
// reason in `*why`, when it cannot be found.
class Probe {
public:
    // A piped input is probed on `sample`, the bytes read from it so far, given on ffprobe's
    // standard input: the pipe itself can be read only once, by the decoder.
    Probe(const DecodeRequest& r, const std::vector<char>* sample)
        : tool_(FfprobeFor(r.ffmpeg))
    {
        std::vector<std::string> args = {tool_, "-v", "error"};
        const std::vector<std::string> format = FormatArguments(r);
        args.insert(args.end(), format.begin(), format.end());
        args.insert(args.end(),
                    {"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate,r_frame_rate", "-of",
                     "default=noprint_wrappers=1", InputName(r)});
        child_ =
            ChildProcess::Start(args, sample != nullptr ? ChildProcess::Io::Pipe : ChildProcess::Io::Null,
                                ChildProcess::Io::Pipe, &start_error_);
        if (child_ && sample != nullptr) {
            // ffprobe's answer is a few lines, so it never waits on us while we write; it may
            // stop reading once it knows enough.
            std::string ignored;
            child_->WriteAll(sample->data(), sample->size(), &ignored);
            child_->CloseInput();
        }
    }

    std::string Rate(std::string* why)
    {
        if (!child_) {
            *why = start_error_ + ", which tells the frame rate";
            return {};
        }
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

class VideoSource : public FrameSource {
public:
    // A piped input's pump is made here unless the caller has read its sample already.
    explicit VideoSource(const DecodeRequest& request, std::unique_ptr<InputPump> pump = nullptr)
        : input_(request.input)
        , tool_(request.ffmpeg)
        , pump_(std::move(pump))
    {
        if (request.piped && !pump_) pump_ = std::make_unique<InputPump>(request.input);
        std::string error;
        child_ = ChildProcess::Start(DecoderArguments(request),
                                     pump_ ? ChildProcess::Io::Pipe : ChildProcess::Io::Null,
                                     ChildProcess::Io::Pipe, &error);
        if (!child_) throw RenderError(kExitFfmpegMissing, error + " (install ffmpeg or pass --ffmpeg PATH)");
        if (pump_) pump_->Start(child_.get());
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

    ~VideoSource() override
    {
        // The pump may be waiting on a decoder that waits on us: the decoder goes first.
        if (child_ && pump_) {
            child_->CloseOutput();
            child_->Terminate();
            pump_->Join();
        }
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
        const int status = child_->Wait();
        // The decoder has ended, so the pump's writes end too; what it could not read was lost.
        if (pump_) {
            if (const std::string why = pump_->Join(); !why.empty()) throw RenderError(kExitInput, why);
        }
        if (status != 0) DecoderFailed("ffmpeg stopped with an error");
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
    // Declared after the decoder, so its thread is joined before the decoder is freed.
    std::unique_ptr<InputPump> pump_;
    char buffer_[256] = {};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool have_header_ = false;
    int header_width_ = 0;
    int header_height_ = 0;
    std::vector<std::uint8_t> rgb_;
};

} // namespace

std::vector<std::string> DecoderArguments(const DecodeRequest& r)
{
    std::vector<std::string> args = {r.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
    const std::vector<std::string> format = FormatArguments(r);
    args.insert(args.end(), format.begin(), format.end());
    args.insert(args.end(), {"-i", InputName(r), "-map", "0:v:0", "-an", "-sn", "-dn"});
    std::string filters;
    if (r.width > 0) {
        filters = "scale=";
        filters += std::to_string(r.width);
        filters += ":";
        filters += std::to_string(r.height);
        filters += ":flags=bicubic";
    }
    // A sequence's --fps is the rate of its pictures (FormatArguments), not a rate to resample to.
    if (!r.fps.empty() && !r.sequence) {
        if (!filters.empty()) filters += ",";
        filters += "fps=";
        filters += r.fps;
    }
    if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
    // Every frame the filters give exactly once: the decoded frames, or with a frame rate the
    // fps filter's, which already are at that rate.
    args.insert(args.end(), {"-fps_mode", "passthrough"});
    if (r.max_frames > 0) args.insert(args.end(), {"-frames:v", std::to_string(r.max_frames)});
    args.insert(args.end(), {"-f", "image2pipe", "-c:v", "ppm", "-pix_fmt", "rgb24", "pipe:1"});
    return args;
}

std::unique_ptr<FrameSource> OpenToolPicture(const DecodeRequest& request)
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
    std::unique_ptr<FrameSource> source = MakePictureSource(decoder.width(), decoder.height(), rgb);
    source->wait_seconds = decoder.wait_seconds;
    return source;
}

std::unique_ptr<FrameSource> OpenToolVideo(const DecodeRequest& request, std::string* fps)
{
    if (request.sequence) {
        *fps = request.fps.empty() ? kSequenceFps : request.fps;
        return std::make_unique<VideoSource>(request);
    }
    std::unique_ptr<InputPump> pump = request.piped ? std::make_unique<InputPump>(request.input) : nullptr;
    std::unique_ptr<Probe> probe =
        request.fps.empty() ? std::make_unique<Probe>(request, pump ? &pump->sample() : nullptr) : nullptr;
    std::unique_ptr<FrameSource> source = std::make_unique<VideoSource>(request, std::move(pump));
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

} // namespace qvrender
