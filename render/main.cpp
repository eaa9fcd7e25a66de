// quorvel-render: applies the plug-in to pictures and videos from the command line, through
// the host simulator (the plug-in module is loaded by path, as the host editor loads it).
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "render/options.h"
#include "render/progress.h"
#include "render/render_error.h"
#include "render/row_slices.h"
#include "render/settings_fields.h"
#include "render/sinks.h"
#include "render/sources.h"
#include "render/subprocess.h"
#include "sim/frame_host.h"
#include "sim/plugin_module.h"
#include "sim/yc_colour.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace qvrender {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBuiltinWidth = 640;
constexpr int kBuiltinHeight = 360;
constexpr int kPictureFrames = 90; // frames rendered from a picture when no range is given
constexpr const char* kPictureFps = "25";

std::atomic<int> interrupted{0};

extern "C" void OnInterrupt(int signal_number) { interrupted.store(signal_number); }

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string ProgramDirectory()
{
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::filesystem::path(path).parent_path().string() : std::string(".");
#else
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
#endif
}

std::string DefaultPluginPath()
{
#if defined(_WIN32)
    const char* name = "quorvel.auf";
#else
    const char* name = "quorvel.so";
#endif
    const std::filesystem::path beside = std::filesystem::path(ProgramDirectory()) / name;
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside.string();
#if defined(QV_BUILD_MODULE_PATH)
    return QV_BUILD_MODULE_PATH;
#else
    return beside.string();
#endif
}

// ffprobe lies beside the ffmpeg that is used.
std::string FfprobeFor(const std::string& ffmpeg)
{
    const std::filesystem::path p(ffmpeg);
    std::string name = p.filename().string();
    const std::size_t at = name.rfind("ffmpeg");
    if (at != std::string::npos) name.replace(at, 6, "ffprobe");
    else name = "ffprobe";
    return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

bool IsPictureFile(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e : {".png", ".jpg", ".jpeg", ".bmp", ".webp", ".tif", ".tiff", ".ppm", ".pgm", ".pnm", ".tga", ".jxl"})
        if (ext == e) return true;
    return false;
}

struct VideoFacts {
    std::string fps;       // "num/den", empty if unknown
    long long frames = -1; // -1 if unknown
};

// ffprobe asked for a video's frame rate and frame count; it runs while the decoder starts.
std::unique_ptr<ChildProcess> StartProbe(const Options& o)
{
    std::vector<std::string> args = {FfprobeFor(o.ffmpeg), "-v", "error"};
    if (!o.input_format.empty()) args.insert(args.end(), {"-f", o.input_format});
    args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate,r_frame_rate,nb_frames",
                             "-of", "default=noprint_wrappers=1", o.input_format.empty() ? "file:" + o.input : o.input});
    std::string error;
    return ChildProcess::Start(args, ChildProcess::Io::Null, ChildProcess::Io::Pipe, &error);
}

// What ffprobe found; unknown when it could not run or tell.
VideoFacts CollectProbe(ChildProcess* child)
{
    VideoFacts facts;
    if (child == nullptr) return facts;
    std::string text(4096, '\0');
    const long long n = child->ReadUpTo(text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    child->CloseOutput();
    if (child->Wait() != 0) return facts;
    auto value_of = [&](const std::string& key) {
        const std::size_t at = text.find(key + "=");
        if (at == std::string::npos) return std::string();
        const std::size_t start = at + key.size() + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    auto usable_rate = [](const std::string& r) {
        const std::size_t slash = r.find('/');
        if (slash == std::string::npos) return false;
        const long long num = std::atoll(r.substr(0, slash).c_str());
        const long long den = std::atoll(r.substr(slash + 1).c_str());
        return num > 0 && den > 0 && static_cast<double>(num) / static_cast<double>(den) <= 1000.0;
    };
    const std::string avg = value_of("avg_frame_rate");
    const std::string real = value_of("r_frame_rate");
    facts.fps = usable_rate(avg) ? avg : (usable_rate(real) ? real : std::string());
    const std::string frames = value_of("nb_frames");
    if (!frames.empty() && frames[0] >= '0' && frames[0] <= '9') facts.frames = std::atoll(frames.c_str());
    return facts;
}

struct Timings {
    double setup = 0;      // loading, probing, starting ffmpeg, up to the first frame's data
    double input_wait = 0; // from then on
    double plugin = 0;
    double to_rgb = 0;
    double total = 0;
};

void PrintStats(long long frames, int width, int height, const FrameSource& source,
                const std::vector<std::unique_ptr<FrameSink>>& sinks, const Timings& t)
{
    double out_wait = 0;
    double out_finish = 0;
    for (const auto& s : sinks) {
        out_wait += s->wait_seconds;
        out_finish += s->finish_seconds;
    }
    const double other =
        t.total - (t.setup + t.input_wait + source.convert_seconds + t.plugin + t.to_rgb + out_wait + out_finish);
    auto row = [&](const char* what, double seconds) {
        std::fprintf(stderr, "  %-44s %8.3f s  %5.1f %%\n", what, seconds, t.total > 0 ? 100.0 * seconds / t.total : 0.0);
    };
    const double steady = t.total - t.setup;
    std::fprintf(stderr, "stats: %lld frames of %dx%d in %.3f s: %.2f frames/s (%.2f frames/s after set-up)\n", frames,
                 width, height, t.total, t.total > 0 ? static_cast<double>(frames) / t.total : 0.0,
                 steady > 0 ? static_cast<double>(frames) / steady : 0.0);
    row("setting up (plug-in, ffprobe, starting ffmpeg)", t.setup);
    row("waiting for input (ffmpeg decoding)", t.input_wait);
    row("input RGB -> YC", source.convert_seconds);
    row("inside the plug-in (process_callback)", t.plugin);
    row("output YC -> RGB", t.to_rgb);
    row("waiting for output (ffmpeg encoding)", out_wait);
    row("finishing outputs (encoder flush, rename)", out_finish);
    row("other", other < 0 ? 0 : other);
#if !defined(_WIN32)
    rusage children{};
    if (getrusage(RUSAGE_CHILDREN, &children) == 0) {
        const double cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                           static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
        std::fprintf(stderr, "  ffmpeg processes used %.3f s of CPU time (decoding and encoding run beside us)\n", cpu);
    }
#endif
}

int Run(int argc, char** argv)
{
    const auto run_start = Clock::now();
    Options o = ParseOptions(argc, argv);
    if (o.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }

    std::vector<OutputKind> kinds;
    for (const std::string& path : o.outputs) {
        OutputKind kind{};
        if (!OutputKindFor(path, &kind))
            throw RenderError(kExitUsage, "--output: expected a name ending in .mp4, .mov, .mkv, .gif or .png, got '" + path + "'");
        kinds.push_back(kind);
    }
    const bool renders = !o.outputs.empty() || !o.raw_out.empty();
    if (!renders && o.settings_out.empty() && !o.show_settings)
        throw RenderError(kExitUsage, "nothing to do: give -o OUTPUT, --raw-out, --settings-out or --show-settings (see --help)");

    // Settings: the plug-in's defaults or a stored block, then the options on top.
    std::string error;
    const std::string plugin_path = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
    std::unique_ptr<qvsim::PluginModule> module = qvsim::PluginModule::Load(plugin_path, &error);
    if (!module) throw RenderError(kExitPlugin, error);
    qvsim::SettingsBlock block = o.settings_in.empty() ? module->ReadSettings() : ReadSettingsFile(o.settings_in);
    for (const auto& [field, value] : o.overrides) WriteField(&block, *field, value);
    for (const std::string& line : SettingsWarnings(block)) std::fprintf(stderr, "quorvel-render: warning: %s\n", line.c_str());
    module->WriteSettings(block);
    if (o.show_settings) std::fputs(DescribeSettings(block).c_str(), o.raw_out == "-" ? stderr : stdout);
    if (!o.settings_out.empty()) WriteSettingsFile(o.settings_out, block);
    if (!renders) return kExitOk;

    // The input.
    std::unique_ptr<FrameSource> source;
    VideoFacts facts;
    if (!o.raw_in.empty()) {
        source = MakeRawSource(o.raw_in, o.width, o.height);
    } else if (o.input.empty()) {
        std::vector<std::uint8_t> rgb;
        const int w = o.width > 0 ? o.width : kBuiltinWidth;
        const int h = o.width > 0 ? o.height : kBuiltinHeight;
        DrawBuiltinPicture(w, h, &rgb);
        source = MakePictureSource(w, h, rgb);
    } else {
        if (o.input_format.empty()) CheckReadableInput(o.input);
        DecodeRequest request{o.ffmpeg, o.input, o.input_format, o.width, o.height, o.fps, -1};
        const bool still = o.still >= 0 ? o.still == 1 : IsPictureFile(o.input);
        if (still) {
            source = MakeDecodedPictureSource(request);
        } else {
            if (o.has_range && o.range_last >= 0) request.max_frames = static_cast<long long>(o.range_last) + 1;
            std::unique_ptr<ChildProcess> probe = o.fps.empty() ? StartProbe(o) : nullptr;
            source = MakeVideoSource(request);
            facts = CollectProbe(probe.get());
        }
    }
    const int width = source->width();
    const int height = source->height();
    const int stride = o.stride > 0 ? o.stride : width;
    if (stride < width)
        throw RenderError(kExitUsage, "--stride: expected a whole number not below the width " + std::to_string(width) +
                                          ", got '" + std::to_string(stride) + "'");

    // The frames to render.
    int first = o.range_first;
    long long last = o.range_last; // -1: to the end of the input
    if (source->still() && (!o.has_range || last < 0)) last = static_cast<long long>(first) + kPictureFrames - 1;
    std::string fps = o.fps;
    if (fps.empty()) fps = source->still() || !o.raw_in.empty() ? kPictureFps : facts.fps;
    if (fps.empty()) {
        std::fprintf(stderr, "quorvel-render: the frame rate of '%s' is unknown; using 25 (set --fps)\n", o.input.c_str());
        fps = "25";
    }
    long long total = last >= 0 ? last - first + 1 : (facts.frames > first ? facts.frames - first : -1);
    module->set_selection(o.has_selection_first ? o.selection_first : first,
                          last >= 0 && last <= INT_MAX ? static_cast<int>(last) : INT_MAX);

    // The outputs.
    std::vector<std::unique_ptr<FrameSink>> sinks;
    for (std::size_t i = 0; i < o.outputs.size(); ++i) {
        EncodeRequest request{o.ffmpeg, o.outputs[i], kinds[i], width, height, fps, first, o.sheet_frames, o.sheet_columns};
        if (kinds[i] == OutputKind::Sheet && request.sheet_frames.empty()) {
            if (last < 0)
                throw RenderError(kExitUsage, "--sheet: give the frames of the contact sheet (the input's length is unknown)");
            const long long count = std::min<long long>(8, last - first + 1);
            for (long long k = 0; k < count; ++k)
                request.sheet_frames.push_back(static_cast<int>(first + (count > 1 ? k * (last - first) / (count - 1) : 0)));
        }
        for (int f : request.sheet_frames)
            if (f < first || (last >= 0 && f > last))
                throw RenderError(kExitUsage, "--sheet: frame " + std::to_string(f) + " is outside the frames rendered (" +
                                                  std::to_string(first) + " to " +
                                                  (last >= 0 ? std::to_string(last) : std::string("the end")) + ")");
        sinks.push_back(MakeEncoderSink(request));
    }
    if (!o.raw_out.empty()) sinks.push_back(MakeRawSink(o.raw_out, width, height));
    bool need_rgb = false;
    for (const auto& s : sinks) need_rgb = need_rgb || s->needs_rgb();

    // The frames.
    qvsim::FrameHost host(*module, width, height, stride);
    std::vector<std::uint8_t> rgb(need_rgb ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 : 0);
    Progress progress(o.progress >= 0 ? o.progress == 1 : Progress::StderrIsTerminal(), total);
    Timings timings;
    timings.setup = Since(run_start);
    const double setup_wait = source->wait_seconds;
    long long index = 0;
    long long rendered = 0;
    bool reached_end = false;
    for (; index < first; ++index) {
        if (!source->Skip()) {
            reached_end = true;
            break;
        }
    }
    while (!reached_end && (last < 0 || index <= last)) {
        if (interrupted.load() != 0) throw RenderError(kExitInterrupted, "interrupted");
        if (!source->Read(host.input(), stride)) {
            reached_end = true;
            break;
        }
        auto t = Clock::now();
        const YcPixel* out = host.Process(static_cast<int>(index));
        timings.plugin += Since(t);
        if (out == nullptr) throw RenderError(kExitPlugin, "the plug-in left the frame pointing at no buffer of the host's");
        if (need_rgb) {
            t = Clock::now();
            std::uint8_t* const rgb_out = rgb.data();
            ForRowSlices(height, [out, rgb_out, stride, width](int first_row, int end_row) {
                for (int y = first_row; y < end_row; ++y)
                    qvsim::YcRowToRgb(out + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                                      rgb_out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3,
                                      static_cast<std::size_t>(width));
            });
            timings.to_rgb += Since(t);
        }
        const FrameView view{out, stride, need_rgb ? rgb.data() : nullptr, static_cast<int>(index)};
        for (const auto& s : sinks) s->Write(view);
        ++index;
        ++rendered;
        progress.Update(rendered);
    }
    source->Finish(reached_end);
    if (rendered == 0)
        throw RenderError(kExitInput, "input has no frame " + std::to_string(first) + " (it has " + std::to_string(index) +
                                          " frames)");
    for (const auto& s : sinks) s->Finish();
    progress.Finish();
    timings.total = Since(run_start);
    timings.input_wait = source->wait_seconds - setup_wait;
    if (o.stats) PrintStats(rendered, width, height, *source, sinks, timings);
    return kExitOk;
}

} // namespace
} // namespace qvrender

int main(int argc, char** argv)
{
#if !defined(_WIN32)
    // A reader that goes away shows as EPIPE on the write, reported as an error of its own.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, qvrender::OnInterrupt);
#endif
    std::signal(SIGINT, qvrender::OnInterrupt);
    std::signal(SIGTERM, qvrender::OnInterrupt);
    try {
        return qvrender::Run(argc, argv);
    } catch (const qvrender::RenderError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "quorvel-render: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-render: %s\n", e.what());
        return 1;
    }
}
