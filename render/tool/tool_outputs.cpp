// The program back end's outputs: contact sheets, and in builds without FFmpeg's libraries
// videos, GIFs and png sequences too, encoded by an ffmpeg process fed RGB frames on a pipe.
#include "render/tool/tool_outputs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "render/output_errors.h"
#include "render/output_target.h"
#include "render/render_error.h"
#include "render/tool/subprocess.h"
#include "render/timing.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvrender {
namespace {

constexpr int kSheetGap = 4; // pixels between the pictures of a contact sheet
constexpr std::uint8_t kSheetGapGrey = 32;

// Feeds packed RGB frames to an ffmpeg encoder that writes the output's temporary file.
class Encoder {
public:
    Encoder(const EncodeRequest& r, int width, int height, const std::vector<std::string>& output_args,
            const std::string& output_path)
        : path_(r.path)
    {
        std::vector<std::string> args = {r.ffmpeg,
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "rgb24",
                                         "-video_size",
                                         std::to_string(width) + "x" + std::to_string(height),
                                         "-framerate",
                                         r.fps,
                                         "-i",
                                         "pipe:0"};
        args.insert(args.end(), output_args.begin(), output_args.end());
        // "file:": a directory name with a colon is not taken for a protocol.
        args.insert(args.end(), {"-y", "file:" + output_path});
        std::string error;
        child_ = ChildProcess::Start(args, ChildProcess::Io::Pipe, ChildProcess::Io::Null, &error);
        if (!child_) throw RenderError(kExitFfmpegMissing, error + " (install ffmpeg or pass --ffmpeg PATH)");
    }

    void Write(const std::uint8_t* rgb, std::size_t size)
    {
        std::string error;
        const ChildProcess::WriteResult result = child_->WriteAll(rgb, size, &error);
        if (result == ChildProcess::WriteResult::Ok) return;
        // The encoder went away: its own message says why, if it failed.
        child_->CloseInput();
        const int status = child_->Wait();
        const std::string line = child_->LastErrorLine();
        if (status != 0) ThrowEncoderFailed(path_, status, line);
        if (result == ChildProcess::WriteResult::BrokenPipe) ThrowEncoderStoppedReading(path_);
        ThrowCannotFeedEncoder(path_, error);
    }

    void Finish()
    {
        child_->CloseInput();
        const int status = child_->Wait();
        if (status != 0) ThrowEncoderFailed(path_, status, child_->LastErrorLine());
    }

private:
    std::string path_;
    std::unique_ptr<ChildProcess> child_;
};

class EncoderSink : public FrameSink {
public:
    explicit EncoderSink(const EncodeRequest& r)
        : target_(r.path, r.kind == OutputKind::PngSequence ? OutputTarget::Kind::Directory
                                                            : OutputTarget::Kind::File)
    {
        target_.Create();
        const std::string written =
            r.kind == OutputKind::PngSequence ? target_.TempPattern() : target_.temp_path();
        encoder_ = std::make_unique<Encoder>(r, r.width, r.height, EncoderOutputArguments(r), written);
        frame_bytes_ = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3;
    }

    void Write(const FrameView& frame) override
    {
        const auto start = Clock::now();
        encoder_->Write(frame.rgb, frame_bytes_);
        wait_seconds += Since(start);
    }

    void Finish() override
    {
        const auto start = Clock::now();
        encoder_->Finish();
        target_.Commit();
        finish_seconds += Since(start);
    }

private:
    OutputTarget target_;
    std::unique_ptr<Encoder> encoder_;
    std::size_t frame_bytes_ = 0;
};

// Collects the chosen frames and encodes them side by side as one picture. Without chosen
// frames (the input's length unknown), it keeps evenly spaced frames as they come (every
// frame, then every second, fourth... so that at most kMaxKept are held) and the latest one,
// and at the end shows up to kDefaultSheetFrames of them spread from the first frame to the
// last. Frames chosen by default from the range to render are shown if they all came; if the
// input ended early, the sheet is made from the frames kept meanwhile instead.
class SheetSink : public FrameSink {
public:
    static constexpr std::size_t kDefaultSheetFrames = 8;
    static constexpr std::size_t kMaxKept = 2 * kDefaultSheetFrames;

    explicit SheetSink(const EncodeRequest& r)
        : request_(r)
        , target_(r.path, OutputTarget::Kind::File)
    {
        frame_bytes_ = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3;
        choose_later_ = r.sheet_frames.empty();
        keep_ = choose_later_ || r.sheet_frames_default;
        // A sheet of the default count is checked now; it is never larger than that.
        Layout(choose_later_ ? static_cast<int>(kDefaultSheetFrames)
                             : static_cast<int>(r.sheet_frames.size()));
        target_.Create();
        if (!choose_later_) Allocate();
        if (!keep_) StartEncoder();
        next_kept_ = r.first_frame;
    }

    void Write(const FrameView& frame) override
    {
        if (keep_) Keep(frame);
        if (choose_later_) return;
        for (std::size_t i = 0; i < request_.sheet_frames.size(); ++i)
            if (request_.sheet_frames[i] == frame.frame_number) Place(i, frame.rgb);
    }

    void Finish() override
    {
        const bool all_placed = std::find(placed_.begin(), placed_.end(), false) == placed_.end();
        if (choose_later_ || (keep_ && !all_placed))
            ChooseKeptFrames();
        else if (keep_)
            StartEncoder();
        for (std::size_t i = 0; i < placed_.size(); ++i)
            if (!placed_[i])
                throw RenderError(
                    kExitInput, "frame " + std::to_string(request_.sheet_frames[i]) +
                                    " of the contact sheet was not rendered (outside the input or --range)");
        const auto start = Clock::now();
        encoder_->Write(sheet_.data(), sheet_.size());
        encoder_->Finish();
        target_.Commit();
        finish_seconds += Since(start);
    }

private:
    struct Kept {
        int number;
        std::vector<std::uint8_t> rgb;
    };

    void Layout(int count)
    {
        columns_ = request_.sheet_columns > 0 ? std::min(request_.sheet_columns, count) : std::min(count, 4);
        rows_ = (count + columns_ - 1) / columns_;
        sheet_width_ = columns_ * request_.width + (columns_ - 1) * kSheetGap;
        sheet_height_ = rows_ * request_.height + (rows_ - 1) * kSheetGap;
        if (static_cast<long long>(sheet_width_) * sheet_height_ > (1LL << 28) || sheet_width_ > 32768 ||
            sheet_height_ > 32768)
            throw RenderError(kExitUsage, "--sheet: a contact sheet of " + std::to_string(count) +
                                              " frames of " + std::to_string(request_.width) + "x" +
                                              std::to_string(request_.height) +
                                              " is too large; choose fewer frames or a smaller --size");
    }

    void Allocate()
    {
        sheet_.assign(static_cast<std::size_t>(sheet_width_) * static_cast<std::size_t>(sheet_height_) * 3,
                      kSheetGrey);
        placed_.assign(request_.sheet_frames.size(), false);
    }

    void StartEncoder()
    {
        encoder_ = std::make_unique<Encoder>(request_, sheet_width_, sheet_height_,
                                             EncoderOutputArguments(request_), target_.temp_path());
    }

    void Place(std::size_t i, const std::uint8_t* rgb)
    {
        const int column = static_cast<int>(i) % columns_;
        const int row = static_cast<int>(i) / columns_;
        const std::size_t row_bytes = static_cast<std::size_t>(request_.width) * 3;
        for (int y = 0; y < request_.height; ++y) {
            const std::size_t dst_y = static_cast<std::size_t>(row * (request_.height + kSheetGap) + y);
            const std::size_t dst_x = static_cast<std::size_t>(column * (request_.width + kSheetGap));
            std::memcpy(sheet_.data() + (dst_y * static_cast<std::size_t>(sheet_width_) + dst_x) * 3,
                        rgb + static_cast<std::size_t>(y) * row_bytes, row_bytes);
        }
        placed_[i] = true;
    }

    void Keep(const FrameView& frame)
    {
        latest_.number = frame.frame_number;
        latest_.rgb.assign(frame.rgb, frame.rgb + frame_bytes_);
        if (frame.frame_number != next_kept_) return;
        kept_.push_back(latest_);
        if (kept_.size() == kMaxKept) {
            // Every second one stays: the spacing doubles.
            for (std::size_t i = 1; i < kMaxKept / 2; ++i) kept_[i] = std::move(kept_[2 * i]);
            kept_.resize(kMaxKept / 2);
            spacing_ *= 2;
        }
        next_kept_ = kept_.back().number + spacing_;
    }

    // The frames spread from the first to the last: for each of the evenly spaced targets, the
    // nearest frame held, each at most once.
    void ChooseKeptFrames()
    {
        if (kept_.empty()) return; // nothing rendered; reported by the caller
        request_.sheet_frames.clear();
        if (latest_.number != kept_.back().number) kept_.push_back(std::move(latest_));
        const std::size_t count = std::min(kDefaultSheetFrames, kept_.size());
        const long long first = kept_.front().number;
        const long long last = kept_.back().number;
        std::vector<std::size_t> chosen;
        std::size_t from = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const long long target = count > 1 ? first + static_cast<long long>(k) * (last - first) /
                                                             static_cast<long long>(count - 1)
                                               : first;
            // Leave enough frames for the targets still to come.
            const std::size_t limit = kept_.size() - (count - k);
            std::size_t best = from;
            for (std::size_t i = from; i <= limit; ++i)
                if (std::llabs(kept_[i].number - target) < std::llabs(kept_[best].number - target)) best = i;
            chosen.push_back(best);
            from = best + 1;
        }
        for (std::size_t i : chosen) request_.sheet_frames.push_back(kept_[i].number);
        Layout(static_cast<int>(chosen.size()));
        Allocate();
        StartEncoder();
        for (std::size_t k = 0; k < chosen.size(); ++k) Place(k, kept_[chosen[k]].rgb.data());
        kept_.clear();
    }

    static constexpr std::uint8_t kSheetGrey = kSheetGapGrey;
    EncodeRequest request_;
    OutputTarget target_;
    std::unique_ptr<Encoder> encoder_;
    std::size_t frame_bytes_ = 0;
    int columns_ = 1;
    int rows_ = 1;
    int sheet_width_ = 0;
    int sheet_height_ = 0;
    std::vector<std::uint8_t> sheet_;
    std::vector<bool> placed_;
    bool choose_later_ = false; // no frames given: chosen from those kept
    bool keep_ = false;         // frames kept as they come, to choose from
    std::vector<Kept> kept_;
    Kept latest_{-1, {}};
    long long next_kept_ = 0;
    long long spacing_ = 1;
};

} // namespace

std::vector<std::string> EncoderOutputArguments(const EncodeRequest& r)
{
    switch (r.kind) {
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
    case OutputKind::Gif:
        return {"-vf",
                "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=bayer:bayer_scale=4",
                "-loop",
                "0",
                "-f",
                "gif"};
    case OutputKind::PngSequence:
        return {"-c:v", "png", "-f", "image2", "-start_number", std::to_string(r.first_frame)};
    case OutputKind::Sheet: return {"-frames:v", "1", "-c:v", "png", "-f", "image2pipe"};
    }
    return {};
}

std::unique_ptr<FrameSink> OpenToolOutput(const EncodeRequest& request)
{
    if (request.kind == OutputKind::Sheet) return std::make_unique<SheetSink>(request);
    return std::make_unique<EncoderSink>(request);
}

} // namespace qvrender
