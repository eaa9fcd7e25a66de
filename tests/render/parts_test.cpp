// The renderer's pure parts, called directly: the command line, sequence patterns, frame rates
// and the progress and summary text. Tables of cases; the program itself is tested by running
// it (render_test, fidelity_test).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "render/tool/ffmpeg_tool.h"
#include "render/memory_budget.h"
#include "render/options.h"
#include "render/output_limits.h"
#include "render/output_guard.h"
#include "render/progress.h"
#include "render/render_error.h"

namespace qvrender {
namespace {

struct Parsed {
    int status = 0; // 0: parsed
    std::string message;
    Options options;
};

Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "quorvel-render");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    try {
        p.options = ParseOptions(static_cast<int>(argv.size()), argv.data());
    } catch (const RenderError& e) {
        p.status = e.status();
        p.message = e.what();
    }
    return p;
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string message; // part of the error
    std::function<void(const Options&)> check;
};

TEST(RenderOptions, Table)
{
    const OptionCase cases[] = {
        {{"-o", "a.mp4", "--size", "16000x16000"},
         0,
         "",
         [](const Options& o) {
             EXPECT_EQ(o.width, 16000);
             EXPECT_EQ(o.height, 16000);
         }},
        // FFmpeg's largest picture: (w + 128) * (h + 128) below INT_MAX / 8.
        {{"--size", "16384x16000"}, 0, "", [](const Options& o) { EXPECT_EQ(o.width, 16384); }},
        {{"--size", "16384x16384"}, 2, "(WIDTH+128) x (HEIGHT+128) below 268435455", nullptr},
        {{"--size", "16384x16129"}, 2, "--size: expected WIDTHxHEIGHT", nullptr},
        {{"--size", "0x10"}, 2, "--size: expected", nullptr},
        {{"--size", "10"}, 2, "--size: expected", nullptr},
        {{"-y", "-n"}, 2, "not both", nullptr},
        {{"-y"}, 0, "", [](const Options& o) { EXPECT_EQ(o.overwrite, Overwrite::Always); }},
        {{"--range", "5:3"}, 2, "--range: expected FIRST:LAST", nullptr},
        {{"--frames", "3", "--range", "2:"},
         0,
         "",
         [](const Options& o) {
             EXPECT_EQ(o.range_first, 2);
             EXPECT_EQ(o.range_last, 4);
         }},
        {{"--fps", "30000/1001"}, 0, "", [](const Options& o) { EXPECT_EQ(o.fps, "30000/1001"); }},
        {{"--fps", "0"}, 2, "--fps: expected a frame rate above 0", nullptr},
        {{"--fps", "1001"}, 2, "--fps: expected", nullptr},
        {{"--no-memory-check"}, 0, "", [](const Options& o) { EXPECT_FALSE(o.memory_check); }},
        {{"--no-memory-check=1"}, 2, "--no-memory-check takes no value", nullptr},
        {{"-", "-o", "x.mp4"}, 0, "", [](const Options& o) { EXPECT_EQ(o.input, "-"); }},
        {{"a.mp4", "b.mp4"}, 2, "more than one input", nullptr},
        {{"--raw-in", "-"}, 2, "--raw-in needs --size", nullptr},
        {{"--bogus"}, 2, "unknown option '--bogus'", nullptr},
        {{"--sheet", "1,,2"}, 2, "--sheet: expected", nullptr},
    };
    for (const OptionCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, c.status) << p.message;
        if (!c.message.empty()) EXPECT_NE(p.message.find(c.message), std::string::npos) << p.message;
        if (c.check && p.status == 0) c.check(p.options);
    }
}

TEST(RenderPatterns, Table)
{
    struct Case {
        const char* path;
        bool sequence;
    };
    for (const Case& c : {Case{"seq/%04d.png", true}, Case{"%d.png", true}, Case{"f%3d.png", true},
                          Case{"a%%d.png", false}, Case{"100%.png", false}, Case{"dir%d/x.png", false},
                          Case{"x.png", false}, Case{"%s.png", false}, Case{"a%%%d.png", true}})
        EXPECT_EQ(IsSequencePattern(c.path), c.sequence) << c.path;
}

TEST(RenderRates, Table)
{
    struct Case {
        const char* text;
        int num;
        int den;
    };
    for (const Case& c :
         {Case{"25", 25, 1}, Case{"29.97", 2997, 100}, Case{"30000/1001", 30000, 1001},
          Case{"23.976", 23976, 1000}, Case{"0", 25, 1}, Case{"7/0", 25, 1}, Case{"0.5", 5, 10}}) {
        int num = 0;
        int den = 0;
        RateFromText(c.text, &num, &den);
        EXPECT_EQ(num, c.num) << c.text;
        EXPECT_EQ(den, c.den) << c.text;
    }
}

TEST(RenderProgressText, FitsEveryWidthAndDropsPartsInOrder)
{
    // Never more than columns - 1 characters, whatever the width.
    for (int columns = 0; columns <= 120; ++columns) {
        EXPECT_LE(ProgressText(50, 100, 25.0, columns).size(), columns > 1 ? columns - 1u : 0u) << columns;
        EXPECT_LE(ProgressText(50, -1, 25.0, columns).size(), columns > 1 ? columns - 1u : 0u) << columns;
    }
    struct Case {
        long long done;
        long long total;
        int columns;
        const char* text;
    };
    for (const Case& c :
         {Case{50, 100, 80, "[############............] frame 50/100  25.0 fps  0:02 left"},
          Case{50, 100, 40, "frame 50/100  25.0 fps  0:02 left"}, Case{50, 100, 30, "frame 50/100  25.0 fps"},
          Case{50, 100, 14, "frame 50/100"}, Case{50, 100, 8, "50/100"},
          Case{150, 100, 40, "frame 100/100  25.0 fps  0:00 left"}, Case{7, -1, 80, "frame 7  25.0 fps"},
          Case{7, -1, 9, "frame 7"}})
        EXPECT_EQ(ProgressText(c.done, c.total, 25.0, c.columns), c.text) << c.columns;
}

TEST(RenderProgressText, SummaryLine)
{
    EXPECT_EQ(SummaryLine(100, 4.0, {"a.mp4", "b.gif"}),
              "100 frames in 4.00 s (25.0 frames/s) -> a.mp4, b.gif");
    EXPECT_EQ(SummaryLine(1, 0.5, {"standard output"}),
              "1 frame in 0.50 s (2.0 frames/s) -> standard output");
    EXPECT_EQ(SummaryLine(0, 0.0, {}), "0 frames in 0.00 s (0.0 frames/s)");
}

// The memory estimate grows with what the render holds: the field and frames always, the
// encoders by their kind.
TEST(RenderMemoryEstimate, Table)
{
    RenderShape raw;
    raw.width = 100;
    raw.height = 10;
    raw.stride = 100;
    raw.encoders = {EncoderKind::Raw};
    const MemoryNeed r = EstimateMemory(raw);
    EXPECT_EQ(r.field, 24u * 1000);
    EXPECT_EQ(r.frames, 6u * 6 * 1000); // two host buffers, one decoded, three processed frames
    EXPECT_EQ(r.encoders, 0u);

    RenderShape video = raw;
    video.rgb = true;
    video.encoders = {EncoderKind::H264};
    video.cores = 8; // libx264's 12 threads
    const MemoryNeed v = EstimateMemory(video);
    EXPECT_EQ(v.frames, r.frames + 3u * 3 * 1000);
    EXPECT_EQ(v.encoders, 3u * 1000 + (60u + 7 * 12) * 1000);

    RenderShape gif = raw;
    gif.encoders = {EncoderKind::Gif};
    gif.frames = 90; // every frame held for the palette
    EXPECT_EQ(EstimateMemory(gif).encoders, 90u * 3 * 1000);

    EXPECT_EQ(SizeText(1536ull << 20), "1.5 GiB");
    EXPECT_EQ(SizeText(600ull << 20), "600 MiB");
}

// What each output cannot keep, from the facts alone: one line per output and thing.
TEST(RenderOutputLimits, Table)
{
    StreamFacts rich;
    rich.bits = 12;
    rich.sar_num = 64;
    rich.sar_den = 45;
    rich.field_order = 3; // top first
    rich.audio_input = "in.mov";
    rich.mastering_display = "x";
    std::int32_t rotate90[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
    rich.display_matrix.assign(reinterpret_cast<const char*>(rotate90), sizeof rotate90);
    struct Case {
        const char* path;
        OutputKind kind;
        int height;
        bool in_process;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"o.mp4",
         OutputKind::Video,
         576,
         true,
         {"'o.mp4' keeps 10 of the input's 12 bits a component (H.264 here goes to 10)"}},
        {"o.mkv",
         OutputKind::Video,
         574,
         true,
         {"'o.mkv' keeps 10 of the input's 12 bits a component (H.264 here goes to 10)",
          "'o.mkv' does not keep the input's field order: its height 574 is not a multiple of 4, which "
          "interlaced "
          "H.264 needs",
          "'o.mkv' does not keep the input's rotation (90 degrees): its pictures stand as they are stored"}},
        {"f%d.png",
         OutputKind::PngSequence,
         576,
         true,
         {"'f%d.png' does not keep the input's rotation (90 degrees): its pictures stand as they are stored",
          "'f%d.png' does not keep the input's HDR mastering display and light levels",
          "the audio is not kept: a png sequence holds none"}},
        {"o.gif",
         OutputKind::Gif,
         576,
         true,
         {"'o.gif': a gif does not keep the audio, more than 8 bits, the pixel aspect ratio, the rotation"}},
        {"o.png",
         OutputKind::Sheet,
         576,
         false,
         {"'o.png': a contact sheet made by ffmpeg does not keep the audio, more than 8 bits, the pixel "
          "aspect "
          "ratio"}},
    };
    for (const Case& c : cases) {
        EncodeRequest r;
        r.path = c.path;
        r.kind = c.kind;
        r.height = c.height;
        EXPECT_EQ(WhatOutputCannotKeep(r, rich, c.in_process), c.notes) << c.path;
        EXPECT_TRUE(WhatOutputCannotKeep(r, StreamFacts{}, c.in_process).empty()) << c.path;
    }
}

} // namespace
} // namespace qvrender
