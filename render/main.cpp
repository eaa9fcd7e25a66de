// quorvel-render: applies the plug-in to pictures and videos from the command line, through
// the host simulator (the plug-in module is loaded by path, as the host editor loads it).
#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "render/frame_rate.h"
#include "render/libav/media.h"
#include "render/memory_budget.h"
#include "render/options.h"
#include "render/output_guard.h"
#include "render/output_limits.h"
#include "render/pipeline.h"
#include "render/progress.h"
#include "render/render_error.h"
#include "render/row_slices.h"
#include "render/settings_fields.h"
#include "render/sinks.h"
#include "render/sources.h"
#include "render/timing.h"
#include "render/tool/tool_input.h"
#include "render/tool/tool_outputs.h"
#include "sim/frame_host.h"
#include "effect/settings_table.h"
#include "render/frame_step.h"
#include "sim/plugin_module.h"
#include "sim/yc_colour.h"

#if defined(QV_RENDER_THREADS)
#include <exception>
#include <mutex>
#include <thread>

#include "render/frame_queue.h"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace qvrender {
namespace {

constexpr int kBuiltinWidth = 640;
constexpr int kBuiltinHeight = 360;
constexpr int kPictureFrames = 90; // frames rendered from a picture when no range is given
constexpr const char* kPictureFps = "25";

std::atomic<int> interrupted{0};

extern "C" void OnInterrupt(int signal_number) { interrupted.store(signal_number); }

// 128 + the signal's number, as a shell reports a program the signal ended.
[[noreturn]] void ThrowInterrupted(int signal_number)
{
    const char* name = signal_number == SIGINT    ? "interrupted (SIGINT)"
                       : signal_number == SIGTERM ? "terminated (SIGTERM)"
                                                  : "stopped by a signal";
#if !defined(_WIN32)
    if (signal_number == SIGHUP) name = "hung up (SIGHUP)";
#endif
    throw RenderError(128 + signal_number, name);
}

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

bool IsPictureFile(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e :
         {".png", ".jpg", ".jpeg", ".bmp", ".webp", ".tif", ".tiff", ".ppm", ".pgm", ".pnm", ".tga", ".jxl"})
        if (ext == e) return true;
    return false;
}

struct Timings {
    double setup = 0;       // loading, opening the input and outputs
    double decode_wait = 0; // the decoding thread reading and decoding
    StageSeconds stages;    // the frame loop's
    double total = 0;
};

// Where the time went. The stages run beside each other on their own threads, so the rows
// of decoding, conversion and encoding overlap the plug-in's and need not add up.
void PrintStats(long long frames, int width, int height, const FrameSource& source,
                const std::vector<std::unique_ptr<FrameSink>>& sinks, const Timings& t)
{
    double out_wait = 0;
    double out_finish = 0;
    for (const auto& s : sinks) {
        out_wait += s->wait_seconds;
        out_finish += s->finish_seconds;
    }
    auto row = [&](const char* what, double seconds) {
        std::fprintf(stderr, "  %-48s %8.3f s  %5.1f %%\n", what, seconds,
                     t.total > 0 ? 100.0 * seconds / t.total : 0.0);
    };
    const double steady = t.total - t.setup;
    std::fprintf(stderr,
                 "stats: %lld frames of %dx%d in %.3f s: %.2f frames/s (%.2f frames/s after set-up)\n",
                 frames, width, height, t.total, t.total > 0 ? static_cast<double>(frames) / t.total : 0.0,
                 steady > 0 ? static_cast<double>(frames) / steady : 0.0);
    row("setting up (plug-in, opening input and outputs)", t.setup);
    row("inside the plug-in (process_callback)", t.stages.plugin);
    row("plug-in's thread waiting for decoded frames", t.stages.input_wait);
    row("plug-in's thread waiting for the encoder", t.stages.output_wait);
    row("decoding thread: reading and decoding", t.decode_wait);
    row("decoding thread: input -> YC (or packed RGB)", source.convert_seconds);
    row("plug-in's thread: decoded frame -> YC", source.finish_seconds);
    row("YC -> RGB (conversion thread, or the plug-in's)", t.stages.to_rgb);
    row("encoding thread: conversion, encoding, writing", out_wait);
    row("finishing outputs (encoder flush, rename)", out_finish);
#if !defined(_WIN32)
    rusage children{};
    if (getrusage(RUSAGE_CHILDREN, &children) == 0) {
        const double cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                           static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
        if (cpu > 0) std::fprintf(stderr, "  ffmpeg processes used %.3f s of CPU time (beside us)\n", cpu);
    }
#endif
}

// What the command line asks for, decided before anything is opened.
struct Plan {
    std::vector<OutputKind> kinds; // one for each -o
    bool renders = false;
};

Plan PlanRender(const Options& o)
{
    Plan plan;
    for (const std::string& path : o.outputs) {
        OutputKind kind{};
        if (!OutputKindFor(path, &kind))
            throw RenderError(kExitUsage,
                              "--output: expected a name ending in .mp4, .mov, .mkv, .gif or .png, got '" +
                                  path + "'");
        plan.kinds.push_back(kind);
    }
    plan.renders = !o.outputs.empty() || !o.raw_out.empty();
    if (!plan.renders && o.settings_out.empty() && !o.show_settings)
        throw RenderError(
            kExitUsage,
            "nothing to do: give -o OUTPUT, --raw-out, --settings-out or --show-settings (see --help)");
    return plan;
}

// An input read once, as it comes: standard input, a named pipe, a terminal or a socket.
bool IsStreamInput(const std::string& path)
{
    if (path == "-") return true;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return !ec && (status.type() == std::filesystem::file_type::fifo ||
                   status.type() == std::filesystem::file_type::character ||
                   status.type() == std::filesystem::file_type::socket);
}

bool IsSequenceInput(const Options& o) { return o.input_format.empty() && IsSequencePattern(o.input); }

// One picture, the same for every frame (by --still/--video, else by the name).
bool IsStillInput(const Options& o)
{
    if (o.still >= 0) return o.still == 1;
    return !IsSequenceInput(o) && o.input != "-" && IsPictureFile(o.input);
}

GuardRequest GuardRequestFor(const Options& o, const std::vector<OutputKind>& kinds)
{
    GuardRequest r;
    if (IsSequenceInput(o))
        r.input_patterns.push_back(o.input);
    else if (!o.input.empty() && o.input_format.empty() && o.input != "-")
        r.inputs.push_back(o.input);
    if (!o.raw_in.empty() && o.raw_in != "-") r.inputs.push_back(o.raw_in);
    if (!o.to.empty()) r.inputs.push_back(o.to);
    if (!o.settings_in.empty()) r.inputs.push_back(o.settings_in);
    for (std::size_t i = 0; i < o.outputs.size(); ++i) {
        r.outputs.push_back(o.outputs[i]);
        r.is_pattern.push_back(kinds[i] == OutputKind::PngSequence);
    }
    for (const std::string* path : {&o.raw_out, &o.settings_out}) {
        if (path->empty() || *path == "-") continue;
        r.outputs.push_back(*path);
        r.is_pattern.push_back(false);
    }
    r.first_frame = o.range_first;
    r.last_frame = o.has_range ? o.range_last : -1;
    r.overwrite = o.overwrite;
    r.stdin_is_data = o.raw_in == "-" || o.input == "-";
    return r;
}

// Whether the render drives the plug-in module rather than the engine in this process: when
// asked for, and always in a build without the threaded engine.
bool UsesModule(const Options& o)
{
#if defined(QV_RENDER_ENGINE)
    return o.use_module;
#else
    (void)o;
    return true;
#endif
}

// The block the plug-in starts with: its defaults.
qvsim::SettingsBlock DefaultSettings()
{
    qvsim::SettingsBlock block{};
    WriteDefaultSettings(block.data());
    return block;
}

// The settings of the render: `block` (the defaults or a stored block) with the options applied,
// said and stored as the options ask.
qvsim::SettingsBlock PrepareSettings(const Options& o, qvsim::SettingsBlock block)
{
    for (const auto& [field, value] : o.overrides) WriteField(&block, *field, value);
    for (const std::string& line : SettingsWarnings(block))
        std::fprintf(stderr, "quorvel-render: warning: %s\n", line.c_str());
    if (o.show_settings) std::fputs(DescribeSettings(block).c_str(), o.raw_out == "-" ? stderr : stdout);
    if (!o.settings_out.empty()) WriteSettingsFile(o.settings_out, block);
    return block;
}

// Loads the plug-in and gives it the settings: its defaults or a stored block, then the options.
// By default the host's window initialisation (1127) comes first, on this thread, which is the
// one that processes the frames: the plug-in seeds this thread's generator with 0, so the first
// build starts where it does in the editor for a project just opened. --start-state thread
// leaves the thread never seeded (state 1), as for processing on a thread of its own.
std::unique_ptr<qvsim::PluginModule> LoadPlugin(const Options& o)
{
    std::string error;
    const std::string plugin_path = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
    std::unique_ptr<qvsim::PluginModule> module = qvsim::PluginModule::Load(plugin_path, &error);
    if (!module) throw RenderError(kExitPlugin, error);
    if (!o.fresh_thread && !module->SendWindowMessage(kMsgHostInit))
        std::fprintf(stderr,
                     "quorvel-render: note: the plug-in module has no window callback, so nothing seeds its "
                     "generator: the first build starts from a fresh thread's state\n");
    const qvsim::SettingsBlock block =
        PrepareSettings(o, o.settings_in.empty() ? module->ReadSettings() : ReadSettingsFile(o.settings_in));
    module->WriteSettings(block);
    return module;
}

// Everything opened for a render: the input, the frames to take from it and the outputs.
struct Render {
    std::unique_ptr<FrameSource> source;
    StreamFacts facts; // the source's, with the time base of sources that carry no timestamps
    int width = 0;
    int height = 0;
    int stride = 0;
    int first = 0;
    int selection_first = 0; // the first frame of the host's selection: the effect's frame 0
    long long last = -1;     // -1: to the end of the input
    long long total = -1;
    std::vector<std::unique_ptr<FrameSink>> sinks;
    bool need_rgb = false;
    bool need_pixels = false;
    std::vector<std::string> notes; // what the outputs do not keep, one line each
};

std::unique_ptr<FrameSource> OpenSource(const Options& o, std::string* fps)
{
    if (!o.raw_in.empty()) return MakeRawSource(o.raw_in, o.width, o.height);
    if (o.input.empty()) {
        std::vector<std::uint8_t> rgb;
        const int w = o.width > 0 ? o.width : kBuiltinWidth;
        const int h = o.width > 0 ? o.height : kBuiltinHeight;
        DrawBuiltinPicture(w, h, &rgb);
        return MakePictureSource(w, h, rgb);
    }
    DecodeRequest request{o.ffmpeg, o.input, o.input_format, o.width, o.height, o.fps, -1, o.keep_audio};
    request.sequence = IsSequenceInput(o);
    request.piped = o.input_format.empty() && IsStreamInput(o.input);
    if (o.input_format.empty() && !request.sequence && !request.piped) CheckReadableInput(o.input);
    const bool still = IsStillInput(o);
    if (!still && o.has_range && o.range_last >= 0)
        request.max_frames = static_cast<long long>(o.range_last) + 1;
    if (HaveMediaLibraries()) return still ? OpenMediaPicture(request) : OpenMediaVideo(request);
    if (still) return OpenToolPicture(request);
    return OpenToolVideo(request, fps);
}

// What the render will ask of memory, from what is known of it so far.
MemoryNeed NeedFor(const Options& o, const Plan& plan, int width, int height, const StreamFacts& facts,
                   bool decoded_video, long long frames)
{
    RenderShape shape;
    shape.width = width;
    shape.height = height;
    shape.stride = o.stride > width ? o.stride : width;
    shape.input_pixels = decoded_video ? static_cast<long long>(width) * height : 0;
    shape.staged_input = decoded_video && HaveMediaLibraries();
    // --to's clip: a second decoder, at the output's size.
    if (!o.to.empty()) shape.input_pixels += static_cast<long long>(width) * height;
    shape.wide = facts.bits > 8;
    const bool odd = (width % 2) != 0 || (height % 2) != 0;
    shape.chroma = odd ? 444 : (facts.chroma == 444 || facts.chroma == 422 ? facts.chroma : 420);
    shape.frames = frames;
    shape.cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // As the sinks say (FrameSink::needs_rgb, needs_pixels): the library back end's video and png
    // outputs read host pixels where they keep more than 8 bits, RGB otherwise.
    shape.pixels = !o.raw_out.empty();
    for (const OutputKind kind : plan.kinds) {
        const bool in_process = HaveMediaLibraries() && kind != OutputKind::Sheet;
        const bool reads_pixels = in_process && kind != OutputKind::Gif && shape.wide;
        shape.rgb = shape.rgb || !reads_pixels;
        shape.pixels = shape.pixels || reads_pixels;
        if (!in_process)
            shape.encoders.push_back(EncoderKind::External);
        else
            shape.encoders.push_back(kind == OutputKind::Video ? EncoderKind::H264
                                     : kind == OutputKind::Gif ? EncoderKind::Gif
                                                               : EncoderKind::Png);
    }
    return EstimateMemory(shape);
}

std::string RateText(int num, int den) { return std::to_string(num) + "/" + std::to_string(den); }

Render OpenRender(const Options& o, const Plan& plan, qvsim::PluginModule* module)
{
    Render r;
    std::string probed_fps;
    // With the size known, before the source makes its first frame at that size.
    const bool decoded_video = !o.input.empty() && !IsStillInput(o);
    const long long asked = o.has_range && o.range_last >= 0 ? o.range_last - o.range_first + 1 : -1;
    if (o.memory_check && o.width > 0)
        CheckMemory(NeedFor(o, plan, o.width, o.height, StreamFacts{}, decoded_video, asked), o.width,
                    o.height);
    r.source = OpenSource(o, &probed_fps);
    if (!HaveMediaLibraries() && !o.input.empty() && !r.source->still())
        r.notes.push_back(
            "this build reads clips through the ffmpeg program and keeps only their pictures, at a "
            "constant frame rate (no audio, colour tags, aspect ratio or bits beyond 8)");
    r.width = r.source->width();
    r.height = r.source->height();
    r.stride = o.stride > 0 ? o.stride : r.width;
    if (r.stride < r.width)
        throw RenderError(kExitUsage, "--stride: expected a whole number not below the width " +
                                          std::to_string(r.width) + ", got '" + std::to_string(r.stride) +
                                          "'");

    // The frames to render.
    r.first = o.range_first;
    r.last = o.range_last;
    if (r.source->still() && (!o.has_range || r.last < 0))
        r.last = static_cast<long long>(r.first) + kPictureFrames - 1;
    r.facts = r.source->facts();
    if (!r.source->timed()) {
        // Frames without timestamps of their own: numbered at the frame rate.
        std::string fps = o.fps;
        if (fps.empty()) fps = r.source->still() || !o.raw_in.empty() ? kPictureFps : probed_fps;
        RateFromText(fps, &r.facts.rate_num, &r.facts.rate_den);
        r.facts.time_base_num = r.facts.rate_den;
        r.facts.time_base_den = r.facts.rate_num;
    }
    const long long frames = r.facts.frames;
    r.total = r.last >= 0 ? r.last - r.first + 1 : (frames > r.first ? frames - r.first : -1);
    r.selection_first = o.has_selection_first ? o.selection_first : r.first;
    if (module != nullptr)
        module->set_selection(r.selection_first,
                              r.last >= 0 && r.last <= INT_MAX ? static_cast<int>(r.last) : INT_MAX);

    // Before the frames in flight, the host's buffers and the encoders are made.
    if (o.memory_check)
        CheckMemory(
            NeedFor(o, plan, r.width, r.height, r.facts, decoded_video && !r.source->still(), r.total),
            r.width, r.height);

    // The outputs.
    for (std::size_t i = 0; i < o.outputs.size(); ++i) {
        EncodeRequest request{o.ffmpeg, o.outputs[i],   plan.kinds[i],
                              r.width,  r.height,       RateText(r.facts.rate_num, r.facts.rate_den),
                              r.first,  o.sheet_frames, o.sheet_columns};
        // Without --sheet, eight frames spread over the range; with the input's length unknown,
        // or should the input end before the range does, the sheet picks its frames as they
        // come (OpenToolOutput).
        if (plan.kinds[i] == OutputKind::Sheet && request.sheet_frames.empty() && r.last >= 0) {
            request.sheet_frames_default = true;
            const long long count = std::min<long long>(8, r.last - r.first + 1);
            for (long long k = 0; k < count; ++k)
                request.sheet_frames.push_back(
                    static_cast<int>(r.first + (count > 1 ? k * (r.last - r.first) / (count - 1) : 0)));
        }
        for (int f : request.sheet_frames)
            if (f < r.first || (r.last >= 0 && f > r.last))
                throw RenderError(kExitUsage,
                                  "--sheet: frame " + std::to_string(f) +
                                      " is outside the frames rendered (" + std::to_string(r.first) + " to " +
                                      (r.last >= 0 ? std::to_string(r.last) : std::string("the end")) + ")");
        const bool in_process = HaveMediaLibraries() && plan.kinds[i] != OutputKind::Sheet;
        for (std::string& note : WhatOutputCannotKeep(request, r.facts, in_process)) r.notes.push_back(note);
        if (in_process)
            r.sinks.push_back(OpenMediaSink(request, r.facts, &r.notes));
        else
            r.sinks.push_back(OpenToolOutput(request));
    }
    if (!o.raw_out.empty()) r.sinks.push_back(MakeRawSink(o.raw_out, r.width, r.height));
    for (const auto& s : r.sinks) {
        r.need_rgb = r.need_rgb || s->needs_rgb();
        r.need_pixels = r.need_pixels || s->needs_pixels();
    }
    return r;
}

#if defined(QV_RENDER_ENGINE)
// --to CLIP, decoded as the input is, at the output's size (scaled), frame for frame from its
// first: a picture gives the same frame throughout.
std::unique_ptr<TransitionStep> OpenTransition(const Options& o, Render& r,
                                               const qvsim::SettingsBlock& settings)
{
    DecodeRequest request{o.ffmpeg, o.to, "", r.width, r.height, "", r.total, true};
    std::unique_ptr<FrameSource> clip;
    try {
        CheckReadableInput(o.to);
        if (r.total < 1)
            throw RenderError(kExitUsage, "the input's length is unknown, so the transition's is too; give "
                                          "--range FIRST:LAST or --frames N");
        clip = IsPictureFile(o.to) ? OpenMediaPicture(request) : OpenMediaVideo(request);
    } catch (const RenderError& e) {
        throw RenderError(e.status(), std::string("--to: ") + e.what());
    }
    if (clip->width() != r.width || clip->height() != r.height)
        throw RenderError(kExitInput, "--to: clip '" + o.to + "' is " + std::to_string(clip->width()) + "x" +
                                          std::to_string(clip->height()) + ", not the output's " +
                                          std::to_string(r.width) + "x" + std::to_string(r.height));
    const bool audio = !clip->facts().audio_input.empty() || !clip->facts().audio_lost.empty();
    TransitionPlan plan{o.to, r.width, r.height, r.stride, r.first, r.total};
    std::unique_ptr<TransitionStep> step =
        MakeTransitionFrames(settings, o.fresh_thread ? 1u : 0u, plan, std::move(clip), o.threads);
    if (audio)
        r.notes.push_back("the audio of the --to clip '" + o.to +
                          "' is not kept (the outputs carry the input's)");
    return step;
}
#endif

void PrintNote(const std::string& line) { std::fprintf(stderr, "quorvel-render: note: %s\n", line.c_str()); }

int Run(int argc, char** argv)
{
    const auto run_start = Clock::now();
    Options o = ParseOptions(argc, argv);
    if (o.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (o.version) {
        std::puts("quorvel-render " QV_VERSION);
        return kExitOk;
    }
    const Plan plan = PlanRender(o);
    if (!o.to.empty() && UsesModule(o))
        throw RenderError(kExitUsage,
                          "--to: the plug-in module has no transition; this build renders one only "
                          "with the engine in this process");
    GuardOutputs(GuardRequestFor(o, plan.kinds));
    // The plug-in module when asked for (or where the engine cannot run here), else the engine
    // in this process, which gives the same frames on every core.
    std::unique_ptr<qvsim::PluginModule> module;
    qvsim::SettingsBlock engine_settings{};
    if (UsesModule(o))
        module = LoadPlugin(o);
    else
        engine_settings =
            PrepareSettings(o, o.settings_in.empty() ? DefaultSettings() : ReadSettingsFile(o.settings_in));
    if (!plan.renders) return kExitOk;

    int width = 0;
    int height = 0;
    try {
        Render r = OpenRender(o, plan, module.get());
        width = r.width;
        height = r.height;
        std::unique_ptr<FrameStep> step;
        TransitionStep* transition = nullptr;
        if (module != nullptr) step = std::make_unique<ModuleFrames>(*module, r.width, r.height, r.stride);
#if defined(QV_RENDER_ENGINE)
        else if (!o.to.empty()) {
            std::unique_ptr<TransitionStep> t = OpenTransition(o, r, engine_settings);
            transition = t.get();
            step = std::move(t);
        } else
            step = MakeEngineFrames(engine_settings, static_cast<int>(r.selection_first),
                                    o.fresh_thread ? 1u : 0u, r.width, r.height, r.stride, o.threads);
#endif
        FrameStep& host = *step;
        Progress progress(o.progress >= 0 ? o.progress == 1 : Progress::StderrIsTerminal(), r.total);
        Timings timings;
        timings.setup = Since(run_start);
        const double setup_wait = r.source->wait_seconds;
        const PipelineFrames frames{r.source.get(), &r.sinks, r.width,    r.height,     r.stride,
                                    r.first,        r.last,   r.need_rgb, r.need_pixels};
        Pipeline loop(frames, host, progress, timings.stages, [] {
            if (const int signal_number = interrupted.load(); signal_number != 0)
                ThrowInterrupted(signal_number);
        });
        const long long rendered = loop.Run();
        r.source->Finish(loop.reached_end());
        if (transition != nullptr) {
            transition->Finish();
            if (transition->HeldLastFrame())
                r.notes.push_back("the --to clip '" + o.to + "' ends after " +
                                  std::to_string(transition->ClipFramesRead()) +
                                  " frames: its last frame is held to the end of the transition");
            if (rendered < r.total)
                r.notes.push_back("the input ended at frame " + std::to_string(r.first + rendered - 1) +
                                  ", before the transition did: its last frame is not the --to clip's");
        }
        if (rendered == 0)
            throw RenderError(kExitInput,
                              "input has no frame " + std::to_string(r.first) + " (it has fewer frames)");
        for (const auto& s : r.sinks) s->Finish();
        progress.Finish();
        if (module != nullptr)
            module->SendWindowMessage(kMsgHostExit); // the host's exit: the plug-in releases its field
        timings.total = Since(run_start);
        timings.decode_wait = r.source->wait_seconds - setup_wait;
        if (r.facts.bits > 12)
            r.notes.push_back("the input's " + std::to_string(r.facts.bits) +
                              " bits a component pass through the host's pixels as about 12");
        if (!r.facts.not_carried.empty())
            r.notes.push_back("not kept from the input: " + r.facts.not_carried +
                              " (the outputs hold one video and one audio stream)");
        if (!r.facts.audio_lost.empty()) r.notes.push_back(r.facts.audio_lost);
        if (o.has_range && r.last >= 0 && loop.reached_end() && r.first + rendered - 1 < r.last)
            r.notes.push_back("the input ends at frame " + std::to_string(r.first + rendered - 1) +
                              ", before the end of the frames asked for (" + std::to_string(r.last) +
                              "): " + std::to_string(rendered) + " frames rendered");
        if (r.source->dropped_transparency())
            r.notes.push_back(
                "the input's transparency is not kept: transparent pixels are composited over black");
        for (const std::string& note : r.notes) PrintNote(note);
        if (o.stats) PrintStats(rendered, r.width, r.height, *r.source, r.sinks, timings);
        std::vector<std::string> written = o.outputs;
        if (!o.raw_out.empty()) written.push_back(o.raw_out == "-" ? "standard output" : o.raw_out);
        std::fprintf(stderr, "quorvel-render: %s\n", SummaryLine(rendered, timings.total, written).c_str());
        if (r.source->frames_lost() > 0) {
            std::fprintf(
                stderr,
                "quorvel-render: warning: input '%s' is damaged: %s; the output holds the %lld frames "
                "rendered\n",
                o.input.c_str(), r.source->damage().c_str(), rendered);
            return kExitDamaged;
        }
        return kExitOk;
    } catch (const std::bad_alloc&) {
        if (width == 0) {
            width = o.width;
            height = o.height;
        }
        if (width == 0) throw RenderError(kExitNoMemory, "out of memory while opening the input and outputs");
        const long long mib =
            static_cast<long long>(static_cast<double>(width) * height * sizeof(YcPixel) / 1048576.0);
        throw RenderError(kExitNoMemory,
                          "out of memory for frames of " + std::to_string(width) + "x" +
                              std::to_string(height) + " (" + std::to_string(mib) +
                              " MiB of host pixels each, several held at once); choose a smaller --size");
    }
}

} // namespace
} // namespace qvrender

int main(int argc, char** argv)
{
#if defined(__GLIBC__)
    // glibc raises its threshold for serving an allocation by mmap to the size of each mapped
    // block freed (up to 32 MiB): after the first frame-sized buffer goes, the libraries'
    // frame-sized blocks land in the heaps of the threads that asked for them, where what is
    // freed stays resident and is reused by that thread only (about 60 MiB at 1080p). A fixed
    // threshold keeps every large block mapped and returned when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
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
