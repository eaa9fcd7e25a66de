// quorvel-render on real clips made here with ffmpeg's lavfi sources: what each kind of clip
// carries comes out of the renderer (audio, timestamps, colour tags and values, aspect ratio,
// size, bit depth), or a line says what did not; and damaged or unusable inputs and outputs end
// with a message naming the cause, its exit status and nothing left behind.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Result of one shell command. status stays -1 when popen could not start the shell; otherwise it
// is the exit code, or 128 plus the signal number when the command was killed. out holds standard
// output and standard error in the order they arrived.
struct RunResult {
    int status = -1;
    std::string out;
};

// Wraps a string in single quotes for the POSIX shell. Each quote inside is written as close
// quote, escaped quote, reopen, so it's becomes 'it'\''s'. Spaces, % and $ then reach the program
// as one literal word.
std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command in `dir`; standard output and standard error together in `out`.
RunResult Shell(const fs::path& dir, const std::string& command)
{
    RunResult r;
    // The command runs in a subshell, so the 2>&1 covers every part of it, pipes and && chains
    // included. If the cd fails, the && keeps the command from running in some other directory.
    const std::string full = "cd " + Quote(dir.string()) + " && ( " + command + " ) 2>&1";
    FILE* p = popen(full.c_str(), "r");
    // When the shell could not be started, the result keeps status -1 and an empty out, which no
    // expected status matches.
    if (p == nullptr) return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.out.append(buffer, n);
    // pclose waits for the shell to end and returns its wait status, not its exit code.
    const int raw = pclose(p);
    // Follows the shell's convention: a normal exit gives its code, and a death by signal gives
    // 128 plus the signal number. A crash on SIGSEGV (11) therefore reads as 139, which no small
    // renderer status can be mistaken for.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return r;
}

// Builds the renderer's command line with the plugin first and each argument quoted on its own, so
// patterns such as f%d.png reach it unchanged. The string goes to Shell, sometimes after a pipe or
// a ulimit prefix.
std::string Renderer(const std::vector<std::string>& args)
{
    std::string command = Quote(QV_RENDER_PATH) + " --plugin " + Quote(QV_MODULE_PATH);
    for (const std::string& a : args) command += " " + Quote(a);
    return command;
}

void MakeClip(const fs::path& dir, const std::string& ffmpeg_args)
{
    // Only the first command gets -nostdin and -y: commands chained after && in ffmpeg_args carry
    // their own flags. -nostdin keeps ffmpeg off the test's standard input, and -y overwrites
    // files an earlier step left. A failed ASSERT here returns from MakeClip only, so the caller
    // goes on and fails at its own checks.
    const RunResult r = Shell(dir, "ffmpeg -hide_banner -loglevel error -nostdin -y " + ffmpeg_args);
    ASSERT_EQ(r.status, 0) << ffmpeg_args << "\n" << r.out;
}

// ffprobe's "key=value" lines for `entries` of the streams `select` ("v", "a") of `file`.
std::string Probe(const fs::path& dir, const std::string& file, const std::string& select,
                  const std::string& entries)
{
    // With an empty select, no -select_streams is passed. Format-level entries such as
    // format=duration and format_tags=title need that.
    const std::string select_part = select.empty() ? "" : " -select_streams " + select;
    // default=nw=1 prints bare key=value lines without section wrappers, which is the form Line
    // and FrameTimes scan.
    return Shell(dir, "ffprobe -v error" + select_part + " -show_entries " + entries + " -of default=nw=1 " +
                          Quote(file))
        .out;
}

// Presentation times of the video frames, sorted.
std::vector<std::string> FrameTimes(const fs::path& dir, const std::string& file)
{
    // Packets come in decoding order, so with B-frames their pts values are out of order until the
    // sort below.
    const std::string text = Probe(dir, file, "v:0", "packet=pts_time");
    std::vector<double> times;
    std::size_t at = 0;
    while ((at = text.find("pts_time=", at)) != std::string::npos) {
        // Skips the nine characters of "pts_time=", so atof reads the number after it and stops at
        // the newline.
        at += 9;
        times.push_back(std::atof(text.c_str() + at));
    }
    std::sort(times.begin(), times.end());
    std::vector<std::string> out;
    for (double t : times) {
        char b[32];
        // Three decimals let times compare as strings: 1/30 s reads 0.033 in both input and
        // output, whatever tiny rounding each container's time base adds.
        std::snprintf(b, sizeof(b), "%.3f", t);
        out.push_back(b);
    }
    return out;
}

// The first frame's pixels of `file` as ffmpeg decodes them, in `pix_fmt`.
std::string Pixels(const fs::path& dir, const std::string& file, const std::string& pix_fmt,
                   const std::string& filter = "")
{
    // The filter runs before the conversion to pix_fmt, so a scale in it decides the matrix and
    // range used to reach RGB.
    const std::string vf = filter.empty() ? "" : " -vf " + Quote(filter);
    // Writes one frame as raw bytes to standard output; a 2x2 rgb24 crop gives 12 bytes. An ffmpeg
    // error message would land in the same string, and the callers' size checks catch that.
    return Shell(dir, "ffmpeg -hide_banner -loglevel error -nostdin -i " + Quote(file) + " -frames:v 1" + vf +
                          " -f rawvideo -pix_fmt " + pix_fmt + " -")
        .out;
}

std::set<std::string> Listing(const fs::path& dir)
{
    std::set<std::string> names;
    // Every file and directory below dir, as a path relative to it, kept in a set. Two listings
    // then compare without regard to order, which shows whether a run added or removed anything.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(e.path(), dir).string());
    return names;
}

// AddressSanitizer reserves terabytes of address space: a limit on it stops the program at start.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
// A compiler without __has_feature and without __SANITIZE_ADDRESS__ is treated as building without
// the sanitizer, so the ulimit cases run.
constexpr bool kAddressSanitizer = false;
#endif

// system returns 0 only when ffmpeg -version ran and exited 0. A missing ffmpeg makes the shell
// return a nonzero status, so this gives false.
bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") == 0; }

class FidelityTest : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body. dir_ is still empty at that point, so TearDown
        // removes nothing.
        if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name give each test of each run its own directory. The
        // remove_all then clears what an earlier run with the same pid left behind.
        dir_ =
            fs::temp_directory_path() / ("quorvel-fidelity-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Each test's working directory. Every Shell call runs there, so relative names in commands
    // resolve inside it.
    fs::path dir_;
};

// ----------------------------------------------------------------------------------------
// What is kept. Each case makes a clip, renders it (the effect starts at the trigger, so the
// first frame of the selection is the input itself) and checks the output.

struct KeptCase {
    // Shown through SCOPED_TRACE in every failure message of the case.
    const char* name;
    std::string make; // ffmpeg arguments that write the input
    // Passed to the renderer as its first argument, relative to the test directory.
    std::string input;
    std::vector<std::string> render; // the renderer's arguments after the input
    std::function<void(const fs::path&, const std::string&)> check; // (dir, renderer's stderr)
};

// The rate comes last, so a case can cut the final two characters, "25", and append another rate.
const std::string kSource = "-f lavfi -i testsrc2=size=320x240:rate=25";
// The sine source has no end of its own, so each case's -t sets the audio's length.
const std::string kTone = "-f lavfi -i sine=frequency=440:sample_rate=48000";

// Returns the value of the first key=value line, up to the newline or the end of the text, or ""
// when the key is absent. The search is for "key=", so a key that ends another key would also
// match, as range would match color_range=.
std::string Line(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size() + 1;
    // When the last line has no newline, find returns npos. npos minus start still exceeds what
    // remains, so substr takes the rest of the text.
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(FidelityTest, WhatTheClipCarriesIsKept)
{
    // Each case gets a fresh directory, its own input and a render. The check then receives the
    // renderer's merged output, and the loop at the end runs the cases in order.
    const KeptCase cases[] = {
        {"audio copied",
         kSource + " " + kTone + " -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac in.mp4",
         "in.mp4",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string& err) {
             const std::string a = Probe(dir, "out.mp4", "a", "stream=codec_name,duration");
             EXPECT_EQ(Line(a, "codec_name"), "aac");
             // The input was cut to 2 s with -t. The 0.05 s of slack allows for whole AAC frames
             // at the ends.
             EXPECT_NEAR(std::atof(Line(a, "duration").c_str()), 2.0, 0.05);
             // A plain copy must print no note of any kind.
             EXPECT_EQ(err.find("note:"), std::string::npos) << err;
         }},
        {"audio re-encoded where the container cannot hold it",
         kSource + " " + kTone + " -t 1 -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le in.mov",
         "in.mov",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string& err) {
             // pcm_s16le audio from a mov goes into the mp4 as aac, and a line must say it was
             // re-encoded.
             const std::string a = Probe(dir, "out.mp4", "a", "stream=codec_name,duration");
             EXPECT_EQ(Line(a, "codec_name"), "aac");
             EXPECT_NEAR(std::atof(Line(a, "duration").c_str()), 1.0, 0.1);
             EXPECT_NE(err.find("re-encoded"), std::string::npos) << err;
         }},
        {"-an leaves the audio out",
         kSource + " " + kTone + " -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac in.mp4",
         "in.mp4",
         {"-an", "-o", "out.mkv"},
         [](const fs::path& dir, const std::string& err) {
             // ffprobe prints nothing for a file with no audio stream, so the whole probe text is
             // empty.
             EXPECT_EQ(Probe(dir, "out.mkv", "a", "stream=codec_name"), "");
             EXPECT_EQ(err.find("note:"), std::string::npos) << err;
         }},
        {"a png sequence says it has no audio",
         kSource + " " + kTone + " -t 0.2 -c:v libx264 -pix_fmt yuv420p -c:a aac in.mp4",
         "in.mp4",
         {"-o", "f%d.png"},
         [](const fs::path& dir, const std::string& err) {
             // The renderer numbers its sequence from 0, so f0.png is the first picture.
             EXPECT_TRUE(fs::exists(dir / "f0.png"));
             EXPECT_NE(err.find("note: the audio is not kept: a png sequence holds none"), std::string::npos)
                 << err;
         }},
        {"interlaced, top field first: the field order in every container",
         kSource + " -t 0.4 -vf setfield=tff -flags +ildct+ilme -c:v libx264 -pix_fmt yuv420p in.mkv",
         "in.mkv",
         {"-o", "out.mp4", "-o", "out.mov", "-o", "out.mkv"},
         [](const fs::path& dir, const std::string& err) {
             // FFmpeg's names: "tt" as read from H.264 itself, "tb" as Matroska's tag (the same order).
             EXPECT_EQ(Probe(dir, "out.mp4", "v", "stream=field_order"), "field_order=tt\n");
             EXPECT_EQ(Probe(dir, "out.mov", "v", "stream=field_order"), "field_order=tt\n");
             EXPECT_EQ(Probe(dir, "out.mkv", "v", "stream=field_order"), "field_order=tb\n");
             EXPECT_EQ(err.find("note:"), std::string::npos) << err;
         }},
        {"interlaced, bottom field first",
         kSource +
             " -t 0.4 -vf setfield=bff -flags +ildct+ilme -x264opts bff=1 -c:v libx264 -pix_fmt yuv420p "
             "in.mkv",
         "in.mkv",
         {"-o", "out.mp4", "-o", "out.mov"},
         [](const fs::path& dir, const std::string&) {
             // Both containers must report bottom field first. The input gets that order from
             // setfield=bff together with the encoder's bff=1.
             EXPECT_EQ(Probe(dir, "out.mp4", "v", "stream=field_order"), "field_order=bb\n");
             EXPECT_EQ(Probe(dir, "out.mov", "v", "stream=field_order"), "field_order=bb\n");
         }},
        {"audio before the first frame is kept, and sounds from its first sample",
         kSource + " " + kTone + " -t 2 -vf setpts=PTS+0.5/TB -c:v libx264 -pix_fmt yuv420p -c:a aac in.mp4",
         "in.mp4",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string&) {
             // setpts moves only the video 0.5 s later, so audio samples come before the first
             // frame. The output must keep them and not trim the audio to the video's start.
             const std::string a = Probe(dir, "out.mp4", "a", "stream=start_time,duration");
             const std::string v = Probe(dir, "out.mp4", "v", "stream=start_time");
             EXPECT_NEAR(std::atof(Line(a, "duration").c_str()), 2.0, 0.05) << a;
             // The gap between the video's start and the audio's start must stay near the input's
             // 0.5 s. The range 0.45 to 0.51 also covers the offset of the audio's own start.
             EXPECT_NEAR(std::atof(Line(v, "start_time").c_str()) - std::atof(Line(a, "start_time").c_str()),
                         0.48, 0.03)
                 << a << v;
             // The first 10 ms: the tone, not the silence of a dropped first packet.
             const std::string samples =
                 Shell(dir, "ffmpeg -v error -i out.mp4 -map 0:a -t 0.01 -ac 1 -f s16le -").out;
             // 200 bytes are the first 100 mono 16-bit samples, about 2 ms at 48 kHz. Asking for
             // 0.01 s gives 480 samples, or 960 bytes.
             ASSERT_GE(samples.size(), 200u);
             int loudest = 0;
             // 100 samples span 440 × 100 / 48000 ≈ 0.92 of a cycle. A positive or a negative peak
             // comes every half cycle, so one falls inside whatever the phase.
             for (std::size_t i = 0; i + 1 < 200; i += 2) {
                 // Samples are little-endian: the low byte, then the high byte shifted left by 8.
                 // The cast to int16_t restores the sign, so the bytes 0x00 0xF0 give -4096.
                 const int value =
                     static_cast<std::int16_t>(static_cast<unsigned char>(samples[i]) |
                                               (static_cast<unsigned char>(samples[i + 1]) << 8));
                 loudest = std::max(loudest, value < 0 ? -value : value);
             }
             EXPECT_GT(loudest, 1000);
         }},
        {"square pixels say so, and a limited range alone keeps its tag",
         kSource + " -t 0.2 -c:v libx264 -pix_fmt yuv420p -color_range tv in.mkv",
         "in.mkv",
         {"-o", "out.mp4", "-o", "out.mov"},
         [](const fs::path& dir, const std::string&) {
             // mp4 and mov must both carry an explicit 1:1 ratio, plus the tv range that was the
             // clip's only colour tag.
             for (const char* out : {"out.mp4", "out.mov"}) {
                 const std::string v = Probe(dir, out, "v", "stream=sample_aspect_ratio,color_range");
                 EXPECT_EQ(Line(v, "sample_aspect_ratio"), "1:1") << out;
                 EXPECT_EQ(Line(v, "color_range"), "tv") << out;
             }
         }},
        {"a range past the clip's end says where the clip ended",
         kSource + " -frames:v 5 -c:v libx264 -pix_fmt yuv420p in.mp4",
         "in.mp4",
         {"--range", "2:20", "-o", "out.mp4"},
         [](const fs::path& dir, const std::string& err) {
             // The input holds frames 0 to 4. --range 2:20 starts at frame 2, so frames 2, 3 and 4
             // remain: three frames, and a note naming 4 and 20.
             EXPECT_EQ(FrameTimes(dir, "out.mp4").size(), 3u);
             EXPECT_NE(
                 err.find("note: the input ends at frame 4, before the end of the frames asked for (20): 3 "
                          "frames rendered"),
                 std::string::npos)
                 << err;
         }},
        {"variable frame rate: every timestamp",
         kSource.substr(0, kSource.size() - 2) + "30 -t 4 -vf select='if(lt(t\\,2)\\,1\\,not(mod(n\\,3)))' "
                                                 "-fps_mode vfr -c:v libx264 -pix_fmt yuv420p in.mp4",
         "in.mp4",
         {"-o", "out.mp4", "-o", "out.gif"},
         [](const fs::path& dir, const std::string&) {
             // The input's own times are the reference, so the check does not depend on how the
             // encoder laid them out.
             const std::vector<std::string> in = FrameTimes(dir, "in.mp4");
             EXPECT_EQ(in.size(), 80u); // 60 frames in the first 2 s, 20 in the last 2 s
             EXPECT_EQ(FrameTimes(dir, "out.mp4"), in);
             // The empty select gives the format-level duration, which includes the last frame's
             // length. It must match within 0.02 s.
             const std::string d_in = Probe(dir, "in.mp4", "", "format=duration");
             const std::string d_out = Probe(dir, "out.mp4", "", "format=duration");
             EXPECT_NEAR(std::atof(Line(d_out, "duration").c_str()),
                         std::atof(Line(d_in, "duration").c_str()), 0.02);
             // A gif counts in hundredths of a second: its frames start at 0, 0.03 or 0.04 apart, ...,
             // 1.97, 2.00, 2.10, ... (the first 2 s at 30 frames/s, the rest at 10).
             const std::vector<std::string> gif = FrameTimes(dir, "out.gif");
             // Frame 60 is the first of the 10 frames/s part, at 2.000. Frame 79 is 19 steps of
             // 0.1 s later, at 3.900.
             ASSERT_EQ(gif.size(), 80u);
             EXPECT_EQ(gif[60], "2.000");
             EXPECT_EQ(gif[79], "3.900");
         }},
        {"BT.709 limited range: tags and colours",
         "-f lavfi -i smptebars=size=320x240:rate=25 -frames:v 2 -vf "
         "scale=out_color_matrix=bt709:out_range=tv "
         "-c:v libx264 -qp 0 -pix_fmt yuv444p -colorspace bt709 -color_primaries bt709 -color_trc bt709 "
         "-color_range tv in.mp4",
         "in.mp4",
         {"--range", "0:0", "-o", "out.mp4", "-o", "f%d.png"},
         [](const fs::path& dir, const std::string&) {
             // All four colour tags must come through unchanged, and the matrix must be bt709.
             const std::string tags = "stream=color_space,color_range,color_primaries,color_transfer";
             const std::string out = Probe(dir, "out.mp4", "v", tags);
             EXPECT_EQ(out, Probe(dir, "in.mp4", "v", tags));
             EXPECT_EQ(Line(out, "color_space"), "bt709");
             // The green bar (the fourth of seven), decoded with the clip's own matrix: exact
             // but for rounding in the png, within the encoder's loss in the H.264 output.
             const std::string bar = "crop=w=2:h=2:x=160:y=40";
             // The input and the mp4 are decoded with bt709 and tv range given explicitly, so the
             // reference does not rest on what ffmpeg would assume. The png is RGB already and is
             // only cropped.
             const std::string as709 = "scale=in_color_matrix=bt709:in_range=tv," + bar;
             const std::string a = Pixels(dir, "in.mp4", "rgb24", as709);
             const std::string png = Pixels(dir, "f0.png", "rgb24", bar);
             const std::string mp4 = Pixels(dir, "out.mp4", "rgb24", as709);
             // 2 × 2 pixels × 3 bytes. A different size means ffmpeg failed, and its message sits
             // in the string.
             ASSERT_EQ(a.size(), 12u);
             ASSERT_EQ(png.size(), 12u);
             ASSERT_EQ(mp4.size(), 12u);
             // Only the first pixel's three components are compared: the png within 1 of the
             // reference, the H.264 output within 4.
             for (int c = 0; c < 3; ++c) {
                 EXPECT_NEAR(static_cast<unsigned char>(png[c]), static_cast<unsigned char>(a[c]), 1)
                     << "component " << c;
                 EXPECT_NEAR(static_cast<unsigned char>(mp4[c]), static_cast<unsigned char>(a[c]), 4)
                     << "component " << c;
             }
             EXPECT_GT(static_cast<unsigned char>(a[1]), 150); // green indeed
             // Red far below green shows the crop hit the green bar and not the white or yellow
             // one, which both carry strong red.
             EXPECT_LT(static_cast<unsigned char>(a[0]), 40);
         }},
        {"full range BT.601 stays full range",
         kSource + " -frames:v 2 -c:v libx264 -pix_fmt yuvj420p in.mp4",
         "in.mp4",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string&) {
             // yuvj420p marks full range. The output must report pc, not be narrowed to tv.
             EXPECT_EQ(Line(Probe(dir, "out.mp4", "v", "stream=color_range"), "color_range"), "pc");
         }},
        {"sample aspect ratio",
         "-f lavfi -i testsrc2=size=720x576:rate=25 -frames:v 2 -vf setsar=64/45 -c:v libx264 "
         "-pix_fmt yuv420p in.mp4",
         "in.mp4",
         {"-o", "out.mp4", "-o", "out.mkv"},
         [](const fs::path& dir, const std::string&) {
             // A non-square ratio of 64:45 must reach both the mp4 and the mkv unchanged.
             EXPECT_EQ(Line(Probe(dir, "out.mp4", "v", "stream=sample_aspect_ratio"), "sample_aspect_ratio"),
                       "64:45");
             EXPECT_EQ(Line(Probe(dir, "out.mkv", "v", "stream=sample_aspect_ratio"), "sample_aspect_ratio"),
                       "64:45");
         }},
        {"rotation: kept in mp4, a note for mkv",
         kSource + " -frames:v 2 -c:v libx264 -pix_fmt yuv420p plain.mp4 && "
                   "ffmpeg -loglevel error -y -i plain.mp4 -c copy -metadata:s:v rotate=90 in.mp4",
         "in.mp4",
         {"-o", "out.mp4", "-o", "out.mkv"},
         [](const fs::path& dir, const std::string& err) {
             // The mp4 must keep the 90 degrees that the second ffmpeg's copy gave the input
             // through rotate=90.
             EXPECT_EQ(Line(Probe(dir, "out.mp4", "v", "stream_side_data=rotation"), "rotation"), "90");
             EXPECT_NE(err.find("note: 'out.mkv' does not keep the input's rotation (90 degrees)"),
                       std::string::npos)
                 << err;
         }},
        {"title kept, subtitles noted",
         kSource +
             " -frames:v 2 -c:v libx264 -pix_fmt yuv420p plain.mp4 && printf '1\\n00:00:00,000 --> "
             "00:00:01,000\\nhello\\n' > s.srt && ffmpeg -loglevel error -y -i plain.mp4 -i s.srt -map 0 "
             "-map 1 -c copy -c:s mov_text -metadata title=Clip in.mp4",
         "in.mp4",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string& err) {
             // ffprobe prints format tags as TAG:name, hence the key.
             EXPECT_EQ(Line(Probe(dir, "out.mp4", "", "format_tags=title"), "TAG:title"), "Clip");
             // The srt becomes one mov_text stream in the input. The output leaves it out and
             // counts it in the note.
             EXPECT_NE(err.find("note: not kept from the input: 1 subtitle stream"), std::string::npos)
                 << err;
         }},
        {"HDR: transfer, mastering display, light levels; the audio's language",
         "-f lavfi -i testsrc2=size=320x240:rate=25 " + kTone +
             " -t 0.2 -c:v libx265 -pix_fmt yuv420p10le -x265-params 'log-level=error:hdr-opt=1:"
             "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
             "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll="
             "1000,400' "
             "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac "
             "-metadata:s:a language=fra in.mkv",
         "in.mkv",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string&) {
             // Stream fields and the stream's side data in one probe, with ":" between the two
             // sections. Side-data type names and fields appear as lines searched below.
             const std::string v =
                 Probe(dir, "out.mp4", "v", "stream=color_transfer,pix_fmt:stream_side_data");
             EXPECT_EQ(Line(v, "color_transfer"), "smpte2084");
             EXPECT_EQ(Line(v, "pix_fmt"), "yuv420p10le");
             // These come from the encoder's master-display parameter. max_content=1000 is the
             // first number of max-cll.
             EXPECT_NE(v.find("Mastering display metadata"), std::string::npos) << v;
             EXPECT_NE(v.find("max_content=1000"), std::string::npos) << v;
             // The audio's fra language tag must survive the move from mkv to mp4.
             EXPECT_EQ(Line(Probe(dir, "out.mp4", "a", "stream_tags=language"), "TAG:language"), "fra");
         }},
        {"odd size",
         kSource + " -frames:v 2 -vf scale=321:241 -c:v libx264 -pix_fmt yuv444p in.mp4",
         "in.mp4",
         {"-o", "out.mp4", "-o", "f%d.png"},
         [](const fs::path& dir, const std::string&) {
             // yuv444p has no halved chroma, so the input can be 321 × 241. Both the mp4 and the
             // first png must keep that exact size.
             EXPECT_EQ(Probe(dir, "out.mp4", "v", "stream=width,height"), "width=321\nheight=241\n");
             EXPECT_EQ(Probe(dir, "f0.png", "v", "stream=width,height"), "width=321\nheight=241\n");
         }},
        {"4:2:2 stays 4:2:2",
         kSource + " -frames:v 2 -c:v libx264 -pix_fmt yuv422p in.mp4",
         "in.mp4",
         {"-o", "out.mp4"},
         [](const fs::path& dir, const std::string&) {
             EXPECT_EQ(Line(Probe(dir, "out.mp4", "v", "stream=pix_fmt"), "pix_fmt"), "yuv422p");
         }},
        {"10 bits",
         "-f lavfi -i color=black:size=1024x8:rate=25 -frames:v 2 "
         "-vf format=yuv444p10le,geq=lum=X+0:cb=512:cr=512 -c:v ffv1 in.mkv",
         "in.mkv",
         {"--range", "0:0", "-o", "out.mkv", "-o", "f%d.png"},
         [](const fs::path& dir, const std::string&) {
             // FFV1 is lossless, so the input holds the 10-bit ramp exactly, and the output must
             // stay at 10 bits.
             EXPECT_EQ(Line(Probe(dir, "out.mkv", "v", "stream=pix_fmt"), "pix_fmt"),
                       "yuv444p10le"); // as the input
             // A 10-bit input goes to a 16-bit RGB png rather than down to 8 bits.
             EXPECT_EQ(Line(Probe(dir, "f0.png", "v", "stream=pix_fmt"), "pix_fmt"), "rgb48be");
             // A ramp of 1024 greys comes back from the png with the 10-bit value of every pixel.
             const std::string in = Pixels(dir, "in.mkv", "gray16le");
             // Both sides are decoded to 16-bit grey: 1024 pixels × 8 rows × 2 bytes.
             const std::string out = Pixels(dir, "f0.png", "gray16le");
             ASSERT_EQ(in.size(), 1024u * 8 * 2);
             ASSERT_EQ(out.size(), in.size());
             std::set<int> levels;
             for (int x = 0; x < 1024; ++x) {
                 // Only the first row is read. Pixel x is bytes 2x and 2x+1, low byte first.
                 const int a =
                     static_cast<unsigned char>(in[2 * x]) | static_cast<unsigned char>(in[2 * x + 1]) << 8;
                 const int b =
                     static_cast<unsigned char>(out[2 * x]) | static_cast<unsigned char>(out[2 * x + 1]) << 8;
                 EXPECT_NEAR(b, a, 64) << "x " << x; // within a 10-bit step of 64 in 16 bits
                 // b >> 6 takes a 16-bit value back to its 10-bit level; for example, 1023 × 64 +
                 // 15 = 65487 gives 1023.
                 levels.insert(b >> 6);
             }
             EXPECT_GT(levels.size(), 800u); // 8 bits would give at most 256
         }},
        {"alpha: dropped with a note",
         "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 "
         "-vf 'format=rgba,geq=r=r(X\\,Y):g=g(X\\,Y):b=b(X\\,Y):a=if(lt(X\\,32)\\,0\\,255)' "
         "-c:v png in.mov",
         "in.mov",
         {"--range", "0:0", "-o", "f%d.png"},
         [](const fs::path& dir, const std::string& err) {
             EXPECT_NE(err.find("note: the input's transparency is not kept"), std::string::npos) << err;
             // Pixel (0,0) is in the left half, where the geq set alpha to 0.
             const std::string out = Pixels(dir, "f0.png", "rgb24");
             // 64 × 48 × 3 = 9216 bytes, one whole rgb24 frame.
             ASSERT_EQ(out.size(), 64u * 48 * 3);
             EXPECT_EQ(out.substr(0, 3), std::string(3, '\0')); // transparent: black
         }},
        {"8-bit RGB to png is exact",
         "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 2 -pix_fmt rgb24 -c:v png in.mov",
         "in.mov",
         {"--range", "0:0", "-o", "f%d.png"},
         [](const fs::path& dir, const std::string&) {
             // Both sides are decoded to rgb24, so any colour conversion on the way would change
             // at least some byte.
             EXPECT_EQ(Pixels(dir, "f0.png", "rgb24"), Pixels(dir, "in.mov", "rgb24"));
         }},
    };
    // Cases run in order, each in a cleared directory, so files from one case cannot satisfy
    // another case's checks.
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        MakeClip(dir_, c.make);
        std::vector<std::string> args = {c.input};
        args.insert(args.end(), c.render.begin(), c.render.end());
        // The input comes first, then the case's own arguments. r.out holds standard error and
        // standard output together.
        const RunResult r = Shell(dir_, Renderer(args));
        // ASSERT ends the whole test at the first render that fails, so later cases do not run.
        ASSERT_EQ(r.status, 0) << r.out;
        c.check(dir_, r.out);
        // No name in the directory, at any depth, may begin with ".part".
        for (const std::string& name : Listing(dir_)) EXPECT_NE(name.find(".part"), 0u) << name;
    }
}

// ----------------------------------------------------------------------------------------
// Failures: the message names the cause, the status is the documented one, and nothing is
// left behind (a damaged input is the exception: its output is complete with what could be
// read, and the status says so).

// ----------------------------------------------------------------------------------------
// Inputs as people have them: image sequences by pattern, standard input, pipes. Each keeps
// its timing: a sequence its pictures at 25 a second (or --fps), a piped clip its timestamps as
// the same clip read from its file.

std::vector<std::string> Seconds(double step, int count)
{
    // Expected times for a constant rate: count steps from 0, formatted the way FrameTimes formats
    // them. Seconds(0.04, 3) gives 0.000, 0.040 and 0.080.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char b[32];
        std::snprintf(b, sizeof(b), "%.3f", step * i);
        out.push_back(b);
    }
    return out;
}

TEST_F(FidelityTest, ImageSequencesStandardInputAndPipes)
{
    // Two sequences: seq is numbered from 0001 through -start_number 1, and plain is numbered by
    // ffmpeg's default.
    fs::create_directories(dir_ / "seq");
    fs::create_directories(dir_ / "plain");
    MakeClip(dir_, "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -start_number 1 seq/%04d.png");
    MakeClip(dir_, "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 7 plain/f%d.png");
    // A variable frame rate, the first frame two seconds in, and audio.
    MakeClip(dir_, kSource + " " + kTone +
                       " -t 2 -vf setpts='N/(25*TB)+gte(N\\,20)*0.3/TB' -fps_mode vfr -c:v libx264 -c:a aac "
                       "-output_ts_offset 2 clip.mkv");
    // Without its audio, as a pipe is read: the audio would move the start by its priming.
    RunResult r = Shell(dir_, Renderer({"clip.mkv", "-an", "-o", "file.mp4"}));
    ASSERT_EQ(r.status, 0) << r.out;
    // The clip's times as read from its file. Both pipe cases must reproduce them exactly.
    const std::vector<std::string> file_times = FrameTimes(dir_, "file.mp4");
    // 2 s at 25 frames/s is 50 frames. More than 30 shows the whole clip was read.
    ASSERT_GT(file_times.size(), 30u);

    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> times;
        std::string note;
    };
    // Sequences come out at 0.04 s steps from 0, or at 0.1 s steps with --fps 10. The two pipe
    // cases need the file's times plus a note that the audio was dropped.
    const Case cases[] = {
        {"%04d from 1", Renderer({"seq/%04d.png", "-o", "out.mp4"}), Seconds(0.04, 10), ""},
        {"%d from 0, at --fps", Renderer({"plain/f%d.png", "--fps", "10", "-o", "out.mp4"}), Seconds(0.1, 7),
         ""},
        {"standard input", "cat clip.mkv | " + Renderer({"-", "-o", "out.mp4"}), file_times,
         "quorvel-render: note: the audio is not kept: input '-' is a pipe"},
        {"a pipe by name", "cat clip.mkv | " + Renderer({"/dev/stdin", "-o", "out.mp4"}), file_times,
         "quorvel-render: note: the audio is not kept: input '/dev/stdin' is a pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the previous case's output cannot pass this case's timing check.
        fs::remove(dir_ / "out.mp4");
        r = Shell(dir_, c.command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(FrameTimes(dir_, "out.mp4"), c.times);
        if (!c.note.empty()) EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    }

    // The pictures of a sequence are inputs: never replaced, -y or not.
    const std::set<std::string> before = Listing(dir_);
    // The output pattern is the input pattern. Even with -y the run must stop with status 4 and
    // name the first picture.
    r = Shell(dir_, Renderer({"seq/%04d.png", "-y", "-o", "seq/%04d.png"}));
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("output 'seq/0001.png' is the input 'seq/0001.png'"), std::string::npos) << r.out;
    EXPECT_EQ(Listing(dir_), before);
}

// --fps converts a clip's rate as ffmpeg's fps filter does: the same input frames at the same
// times as `ffmpeg -vf fps=RATE`, for rates up and down and for a variable frame rate. Each input
// frame is one grey level (lossless), so a frame names itself; the trigger point lies far off,
// so no pixel of these frames breaks away.

// The first pixel's Y of each frame of a --raw-out file of 16 x 16 frames.
std::vector<int> RawLevels(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> levels;
    // 16 × 16 pixels at 6 bytes each make 1536 bytes per frame. A shorter tail at the end is not
    // counted.
    constexpr std::size_t kFrameBytes = 16 * 16 * 6;
    for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes)
        levels.push_back(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                     << 8);
    return levels;
}

// The input frame each level belongs to (-1 for none).
std::vector<int> FrameNumbers(const std::vector<int>& levels, const std::vector<int>& input_levels)
{
    std::vector<int> numbers;
    for (int level : levels) {
        // Returns the index of the first equal level. The distinct levels checked by the caller
        // make that index the only match.
        const auto at = std::find(input_levels.begin(), input_levels.end(), level);
        numbers.push_back(at == input_levels.end() ? -1 : static_cast<int>(at - input_levels.begin()));
    }
    return numbers;
}

TEST_F(FidelityTest, FpsTakesTheFramesOfFfmpegsFpsFilter)
{
    struct Case {
        const char* name;
        std::string make; // the lavfi source and its timing, before the grey levels
        int frames;
        const char* rate;
        const char* start = "0"; // seconds: ffmpeg lays the rate's steps from the clip's start
    };
    // Frame N gets grey level 20 + 5N, so 40 frames reach 215 and stay distinct in 8 bits. In the
    // variable case, frame 19 is at 0.9 s and frame 20 at 1.15 s.
    const Case cases[] = {
        {"25 to 30000/1001", "nullsrc=size=16x16:rate=25", 20, "30000/1001"},
        {"30 to 24", "nullsrc=size=16x16:rate=30", 24, "24"},
        {"60 to 25", "nullsrc=size=16x16:rate=60", 40, "25"},
        {"25 to 10", "nullsrc=size=16x16:rate=25", 12, "10"},
        {"30 to 24 from 1.37 s", "nullsrc=size=16x16:rate=30", 24, "24", "1.37"},
        {"25 to 60 from 1.37 s", "nullsrc=size=16x16:rate=25", 20, "60", "1.37"},
        // 30 a second for half a second, then frames 0.1 s and 0.25 s apart.
        {"variable to 25",
         "nullsrc=size=16x16:rate=30,setpts='if(lt(N\\,15)\\,N/30\\,0.5+(N-15)*0.1+gte(N\\,20)*0.15)/TB'", 24,
         "25"},
    };
    // A trigger point far outside 16 × 16 frames keeps the effect off every pixel, so each output
    // frame is an unchanged input frame.
    const std::vector<std::string> far = {"--trigger-x", "100000", "--trigger-y", "100000"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case are removed, so a failed step cannot be checked against old
        // results.
        for (const char* f : {"in.mkv", "in.raw", "fps.raw", "fps.mkv", "ref.mkv"}) fs::remove(dir_ / f);
        // The filter chain is quoted whole because it holds quotes and commas. -fps_mode vfr keeps
        // the timestamps setpts gave, and -output_ts_offset moves the clip's start.
        MakeClip(dir_, "-f lavfi -i " + Quote(std::string(c.make) + ",format=gray,geq=lum='N*5+20'") +
                           " -frames:v " + std::to_string(c.frames) +
                           " -fps_mode vfr -c:v ffv1 -output_ts_offset " + c.start + " in.mkv");
        // A plain render with --raw-out records the renderer's own level for each input frame. The
        // --fps output is matched against these levels.
        std::vector<std::string> args = {"in.mkv", "--raw-out", "in.raw"};
        args.insert(args.end(), far.begin(), far.end());
        RunResult r = Shell(dir_, Renderer(args));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<int> input_levels = RawLevels(dir_ / "in.raw");
        ASSERT_EQ(input_levels.size(), static_cast<std::size_t>(c.frames));
        // Distinct levels make each level name exactly one input frame.
        ASSERT_EQ(std::set<int>(input_levels.begin(), input_levels.end()).size(), input_levels.size());

        // The render with rate conversion: raw frames give the levels, and the mkv gives the
        // times.
        args = {"in.mkv", "--fps", c.rate, "--raw-out", "fps.raw", "-o", "fps.mkv"};
        args.insert(args.end(), far.begin(), far.end());
        r = Shell(dir_, Renderer(args));
        ASSERT_EQ(r.status, 0) << r.out;

        // ffmpeg's choice: its grey levels name the input frames as ours do.
        const std::string fps = std::string(" -vf fps=") + c.rate + " -fps_mode passthrough";
        const std::string grey = Shell(dir_, "ffmpeg -hide_banner -loglevel error -nostdin -i in.mkv" + fps +
                                                 " -f rawvideo -pix_fmt gray -")
                                     .out;
        // ffmpeg's own decoding of the input frames, so its output levels are matched against
        // levels decoded the same way.
        const std::string input_grey =
            Shell(dir_,
                  "ffmpeg -hide_banner -loglevel error -nostdin -i in.mkv -fps_mode passthrough -f rawvideo "
                  "-pix_fmt gray -")
                .out;
        std::vector<int> ffmpeg_levels;
        std::vector<int> ffmpeg_input_levels;
        // A 16 × 16 grey frame is 256 bytes, and the first byte of each frame is its level.
        for (std::size_t at = 0; at < grey.size(); at += 256)
            ffmpeg_levels.push_back(static_cast<unsigned char>(grey[at]));
        for (std::size_t at = 0; at < input_grey.size(); at += 256)
            ffmpeg_input_levels.push_back(static_cast<unsigned char>(input_grey[at]));
        // The input frame numbers ffmpeg picked, in order. A -1 would mark a frame whose level is
        // not any input frame's.
        const std::vector<int> expected = FrameNumbers(ffmpeg_levels, ffmpeg_input_levels);
        // An empty list would let the comparison below pass with no frames at all.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(FrameNumbers(RawLevels(dir_ / "fps.raw"), input_levels), expected);

        // And at ffmpeg's times.
        MakeClip(dir_, "-i in.mkv" + fps + " -c:v ffv1 ref.mkv");
        EXPECT_EQ(FrameTimes(dir_, "fps.mkv"), FrameTimes(dir_, "ref.mkv"));
    }
}

TEST_F(FidelityTest, DamagedInputIsAWarningWithTheFramesLostAndItsOwnStatus)
{
    // 150 frames at 25 a second make 6 s of video.
    MakeClip(dir_, kSource + " -frames:v 150 -c:v libx264 -pix_fmt yuv420p -movflags +faststart full.mp4");
    const std::string full = [&] {
        std::ifstream in(dir_ / "full.mp4", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // The index is at the front, so the container still promises 150 frames.
    std::string garbled = full;
    // XORs 0x5a into every seventh byte of a 20000-byte span starting a third of the way in. That
    // changes 2858 bytes and leaves the front of the file as it was.
    for (std::size_t i = full.size() / 3; i < full.size() / 3 + 20000; i += 7) garbled[i] ^= 0x5a;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in half", full.substr(0, full.size() / 2)},
        {"garbled in the middle", garbled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written with trunc, so a shorter file does not keep the tail of the previous one.
        std::ofstream(dir_ / "in.mp4", std::ios::binary | std::ios::trunc) << c.bytes;
        fs::remove(dir_ / "out.mp4");
        const RunResult r = Shell(dir_, Renderer({"in.mp4", "-o", "out.mp4"}));
        // 9 is the status for a damaged input whose output was still written.
        EXPECT_EQ(r.status, 9) << r.out;
        std::smatch m;
        // The message gives the frames lost and the frames rendered. The .* does not cross a
        // newline, so both counts must appear on one line.
        ASSERT_TRUE(std::regex_search(r.out, m,
                                      std::regex("is damaged: ([0-9]+) of 150 frames could not be read.*"
                                                 "the output holds the ([0-9]+) frames rendered")))
            << r.out;
        const int lost = std::stoi(m[1]);
        const int kept = std::stoi(m[2]);
        EXPECT_GT(lost, 0);
        // Lost and kept frames together account for all 150 frames the index promises.
        EXPECT_EQ(lost + kept, 150);
        // The output's own frame count must equal the number reported kept.
        EXPECT_EQ(Line(Probe(dir_, "out.mp4", "v", "stream=nb_frames"), "nb_frames"), std::to_string(kept));
    }
}

struct FailureCase {
    const char* name;
    std::string make;   // ffmpeg arguments that write an input, or empty
    std::string setup;  // a shell command run before, or empty
    std::string prefix; // shell words before the renderer (limits, environment)
    // The renderer's arguments, which Renderer quotes one by one.
    std::vector<std::string> args;
    // The exit status the renderer must return.
    int status;
    // Text that must appear somewhere in the merged output.
    std::string message;
    // Lines on standard error: libx264 prints its own line for a failed allocation.
    int lines = 1;
};

TEST_F(FidelityTest, FailuresNameTheirCause)
{
    // ulimit -v counts KiB: 1500000 is about 1.43 GiB, 8000000 about 7.6 GiB and 2500000 about 2.4
    // GiB. One 8192 × 8192 frame needs 64 MiB for each 8-bit plane.
    const FailureCase cases[] = {
        {"audio only",
         kTone + " -t 1 -c:a aac in.m4a",
         "",
         "",
         {"in.m4a", "-o", "out.mp4"},
         3,
         "input 'in.m4a' has no video stream (it holds audio only)"},
        {"a contact sheet's ffmpeg fails without a word",
         "",
         "",
         "",
         {"--frames", "2", "--ffmpeg", "/bin/false", "-o", "out.png"},
         6,
         "ffmpeg failed writing 'out.png' (exit status 1)"},
        {"a size FFmpeg cannot hold is a bad command line, not the encoder's failure later",
         "",
         "",
         "",
         {"--raw-in", "/dev/null", "--size", "16384x16384", "-o", "out.mp4"},
         2,
         "--size: expected WIDTHxHEIGHT, each from 1 to 16384, (WIDTH+128) x (HEIGHT+128) below 268435455"},
        {"memory short of the estimate: refused before anything is allocated",
         "",
         "",
         "ulimit -v 1500000;",
         {"--size", "8192x8192", "--frames", "1", "--raw-out", "out.raw"},
         10,
         "not enough memory for frames of 8192x8192: the render needs about "},
        {"a size the option parser takes, far beyond the memory",
         "",
         "",
         "ulimit -v 8000000;",
         {"--size", "16000x16000", "--frames", "25", "-o", "big.mp4"},
         10,
         "not enough memory for frames of 16000x16000: the render needs about "},
        {"libx264's allocation failing is running out of memory too",
         "",
         "",
         "ulimit -v 2500000;",
         {"--size", "7680x4320", "--frames", "3", "--no-memory-check", "-o", "8k.mp4"},
         10,
         "out of memory: cannot set up the encoder for 7680x4320 frames in '8k.mp4'",
         2},
        {"disk full",
         "",
         "ln -s /dev/full full.mp4",
         "",
         {"--frames", "3", "-o", "full.mp4"},
         4,
         "cannot write output 'full.mp4': No space left on device"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // In sanitizer builds, only the cases with an address-space limit are skipped; the rest
        // still run.
        if (kAddressSanitizer && c.prefix.find("ulimit -v") != std::string::npos) continue;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!c.make.empty()) MakeClip(dir_, c.make);
        // The setup's result is not checked. In the disk-full case it links full.mp4 to /dev/full,
        // where every write fails with "No space left on device", and the link stays in the
        // listing taken next.
        if (!c.setup.empty()) Shell(dir_, c.setup);
        // Taken after make and setup, so only what the renderer itself adds or removes counts.
        const std::set<std::string> before = Listing(dir_);
        // The prefix runs in the same subshell as the renderer, so a ulimit limits the renderer
        // and not the test process.
        const RunResult r = Shell(dir_, c.prefix + " " + Renderer(c.args));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        const auto lines = std::count(r.out.begin(), r.out.end(), '\n');
        // There must be at least the renderer's own line, and no more lines than the case allows:
        // 2 where libx264 prints its own.
        EXPECT_TRUE(lines >= 1 && lines <= c.lines) << r.out;
        // A failed run must leave the directory exactly as it found it.
        EXPECT_EQ(Listing(dir_), before);
    }
}

// A png sequence that fills its disk: a small file system of its own (needs the right to
// mount one; skipped without it).
TEST_F(FidelityTest, DiskFullDuringAPngSequenceSaysSoAndLeavesNothing)
{
    // A directory to mount a 256 KiB tmpfs over, so a few pngs fill it.
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk);
    // mount needs the privilege to mount file systems. Without it the test is skipped, and
    // TearDown still removes dir_.
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small file system";
    // Twenty pngs into disk/f%03d.png, more than the 256 KiB is expected to hold.
    const RunResult r = Shell(dir_, Renderer({"--frames", "20", "-o", "disk/f%03d.png"}));
    // Listed before unmounting, since after umount the mount point shows only the empty directory
    // beneath it.
    const std::set<std::string> left = Listing(disk);
    umount(disk.c_str());
    // Status 4, as for the disk-full output in the failure cases.
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    // Every picture written before the disk filled must be gone as well.
    EXPECT_TRUE(left.empty()) << *left.begin();
}

} // namespace
