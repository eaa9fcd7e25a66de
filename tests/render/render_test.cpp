// quorvel-render run as a program: golden frames of raw host pixels, the settings block,
// colours through ffmpeg, and every failure with its message, status and no output left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "effect/transition.h"
#include "host/boundary.h"
#include "host/engine_settings.h"
#include "sim/yc_colour.h"
#include "tests/reference/reference_engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

enum class Stdout {
    File,
    ClosedPipe
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The renderer's argument vector: the program, then `args`.
std::vector<std::string> RendererArgv(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {QV_RENDER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// This process's environment without the renderer's own variables; `env` entries replace (or,
// with an empty value after '=', blank) the variables of the same name.
std::vector<std::string> RendererEnv(const std::vector<std::string>& env)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        vars[kv.substr(0, kv.find('='))] = kv;
    }
    vars.erase("QUORVEL_FFMPEG");
    vars.erase("QUORVEL_PLUGIN");
    for (const std::string& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> strings;
    for (const auto& [k, kv] : vars) strings.push_back(kv);
    return strings;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

int WaitStatus(pid_t pid)
{
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Starts the renderer with `args` in `dir`, standard output and error into `dir`/.stdout and
// .stderr (unless out_mode says otherwise). Returns its process id, or -1.
pid_t StartRenderer(const fs::path& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, Stdout out_mode = Stdout::File,
                    const std::string& stdin_path = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (out_mode == Stdout::File) {
        posix_spawn_file_actions_addopen(&actions, 1, (dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    } else {
        EXPECT_EQ(pipe(pipe_fds), 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> argv_strings = RendererArgv(args);
    std::vector<std::string> env_strings = RendererEnv(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, QV_RENDER_PATH, &actions, nullptr, Pointers(argv_strings).data(),
                               Pointers(env_strings).data());
    posix_spawn_file_actions_destroy(&actions);
    if (out_mode == Stdout::ClosedPipe) {
        // Nobody reads: the renderer's first write meets a closed pipe.
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
}

// What a renderer started by StartRenderer left: its status and its two streams.
RunResult CollectRenderer(const fs::path& dir, pid_t pid, Stdout out_mode = Stdout::File)
{
    RunResult result;
    if (pid < 0) return result;
    result.status = WaitStatus(pid);
    result.out = out_mode == Stdout::File ? ReadFile(dir / ".stdout") : std::string();
    result.err = ReadFile(dir / ".stderr");
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return result;
}

// Runs the renderer with `args` in `dir` and waits for it.
RunResult RunRenderer(const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, Stdout out_mode = Stdout::File,
                      const std::string& stdin_path = "/dev/null")
{
    return CollectRenderer(dir, StartRenderer(dir, args, env, out_mode, stdin_path), out_mode);
}

// Runs the renderer on a terminal of `columns` columns (a pseudo-terminal as its standard
// input and error; standard output to a file), typing `typed` into it. `out` holds what the
// terminal showed.
RunResult RunOnTerminal(const fs::path& dir, const std::vector<std::string>& args, int columns,
                        const std::string& typed = "")
{
    RunResult result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return result;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    const std::string slave_name = ptsname(master);
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(slave, TIOCSWINSZ, &size);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, slave);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> argv_strings = RendererArgv(args);
    std::vector<std::string> env_strings = RendererEnv({"COLUMNS="});
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, QV_RENDER_PATH, &actions, nullptr, Pointers(argv_strings).data(),
                               Pointers(env_strings).data());
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    EXPECT_EQ(rc, 0);
    if (rc != 0) {
        close(master);
        return result;
    }
    if (!typed.empty())
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Everything the terminal shows, until the renderer has closed it (EIO).
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) break;
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    result.status = WaitStatus(pid);
    result.out = ReadFile(dir / ".stdout");
    fs::remove(dir / ".stdout");
    return result;
}

bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") == 0; }

std::uint64_t Fnv1a64(const char* data, std::size_t size)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

// Files in `dir`, hidden ones included, so a left-over temporary shows.
std::set<std::string> Listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(e.path(), dir).string());
    return names;
}

// Every file in `dir` with its contents (directories with an empty one), so a lost or changed
// file shows as well as a left-over one.
std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        files[name] = e.is_regular_file() && !e.is_symlink() ? ReadFile(e.path()) : std::string();
        if (e.is_symlink()) files[name] = "-> " + fs::read_symlink(e.path()).string();
    }
    return files;
}

class RenderTest : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("quorvel-render-test-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// A deterministic synthetic input: odd sizes, every pixel different, as raw host pixels.
std::string SyntheticFrames(int width, int height, int frames)
{
    std::string bytes;
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const YcPixel p{static_cast<std::int16_t>(x * 97 + y * 13 + f * 5),
                                static_cast<std::int16_t>(y * 31 - 900),
                                static_cast<std::int16_t>((x * y) ^ f)};
                bytes.append(reinterpret_cast<const char*>(&p), sizeof(p));
            }
    return bytes;
}

// ----------------------------------------------------------------------------------------
// Golden frames. Every frame is compared with the literal reference of the engine, built from
// the generator state the renderer starts from (0 by default, as after the editor's window
// initialisation on the processing thread; 1 with --start-state thread), and four frames per
// case with hashes: a change in those means the plug-in or the simulator draws differently than
// it did. The hashes of state 1 are those taken when the renderer was written; those of state 0
// were taken from frames equal to the reference's when the editor's start became the default.

struct GoldenCase {
    const char* name;
    std::vector<std::string> settings;
    std::uint64_t hashes[4]; // frames 1, 3, 7 and 12; the selection starts at frame 0
    std::uint32_t start_state = 0;
};

TEST_F(RenderTest, GoldenFramesOfRawOutput)
{
    constexpr int kWidth = 37;
    constexpr int kHeight = 23;
    constexpr int kStride = 40;
    constexpr int kFrames = 13;
    const std::string input = SyntheticFrames(kWidth, kHeight, kFrames);
    WriteFile(dir_ / "in.raw", input);
    const GoldenCase cases[] = {
        {"defaults",
         {},
         {0x5d9bb739ea91cf3full, 0xff42a9b0d2b9697eull, 0xe7eec2ad8c3546e6ull, 0xcb3ba2329698217bull}},
        {"defaults, a thread of its own",
         {"--start-state", "thread"},
         {0x465d8ed3a089d8adull, 0x516a5d26bb5a7aa9ull, 0x184782223571e361ull, 0xffe16776d3f0b3e3ull},
         1},
        {"centre",
         {"--trigger-x", "18", "--trigger-y", "11", "--spread-speed", "2.5"},
         {0xde027553c214725eull, 0x456bb35bac0b785eull, 0xfec592e25e4634a7ull, 0x38f64451c3d54c17ull}},
        {"outside",
         {"--trigger-x", "-1000", "--trigger-y", "3000", "--spread-speed", "2000", "--speed-mean", "0.5"},
         {0x45fd75c09175cd28ull, 0x94a461556029aee2ull, 0xa84252c49a9b3be5ull, 0x200d7b750750854eull}},
        {"wind",
         {"--accel-x", "-1.25", "--accel-y", "0", "--speed-range", "0", "--speed-mean", "1", "--red", "255"},
         {0xcaf4e7e60e234138ull, 0x402a3b01ccd49f35ull, 0x65fee61d9beebeefull, 0x574fbd3bdd6328a5ull}},
        {"falling",
         {"--spread-speed", "0", "--speed-mean", "0", "--speed-range", "0", "--accel-y", "0.05"},
         {0x45fd75c09175cd28ull, 0x0c5bdee65e997510ull, 0x02504e3968bf2839ull, 0x4b8fcf305fc1120full}},
        {"fast",
         {"--speed-mean", "200", "--speed-range", "200", "--blue", "9", "--green", "250", "--trigger-x",
          "36"},
         {0x1e382ca501bac0a7ull, 0xfe9e0c96f5b4f0c7ull, 0x84a83ae8f4b04defull, 0x8c8c4cd34e0856c3ull}},
        {"beyond the window",
         {"--trigger-x", "3840", "--trigger-y", "-20", "--spread-speed", "400", "--speed-mean", "0.5",
          "--accel-y", "-0.125"},
         {0x45fd75c09175cd28ull, 0x0c5bdee65e997510ull, 0x18e2de026f65f3baull, 0x2d2b59f2ddc9daf4ull}},
    };
    const int sampled[] = {1, 3, 7, 12};
    const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * sizeof(YcPixel);
    for (const GoldenCase& c : cases) {
        std::vector<std::string> args = {"--raw-in",  "in.raw",  "--size",         "37x23", "--stride", "40",
                                         "--raw-out", "out.raw", "--settings-out", "s.bin", "-y"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const RunResult r = RunRenderer(dir_, args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const std::string out = ReadFile(dir_ / "out.raw");
        ASSERT_EQ(out.size(), frame_bytes * kFrames) << c.name;

        SettingsRecord s{};
        const std::string block = ReadFile(dir_ / "s.bin");
        ASSERT_EQ(block.size(), sizeof(s));
        std::memcpy(&s, block.data(), sizeof(s));
        s.frame_width = kWidth;
        s.frame_height = kHeight;
        s.frame_stride = kStride;
        std::uint32_t state = c.start_state;
        const reference::Field field = reference::BuildField(s, state);
        const YcPixel background =
            qvsim::RgbToYc(s.background[BackgroundRedByte], s.background[BackgroundGreenByte],
                           s.background[BackgroundBlueByte]);
        for (int f = 0; f < kFrames; ++f) {
            std::vector<YcPixel> image(std::size_t{kStride} * kHeight);
            std::vector<YcPixel> scratch(image.size());
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(&image[std::size_t{kStride} * y],
                            input.data() + frame_bytes * f + y * kWidth * sizeof(YcPixel),
                            kWidth * sizeof(YcPixel));
            reference::ComposeFrame(field, s, f, image, scratch, background);
            std::string expected;
            for (int y = 0; y < kHeight; ++y)
                expected.append(reinterpret_cast<const char*>(&scratch[std::size_t{kStride} * y]),
                                kWidth * sizeof(YcPixel));
            ASSERT_TRUE(out.compare(frame_bytes * f, frame_bytes, expected) == 0) << c.name << " frame " << f;
        }
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t h = Fnv1a64(out.data() + frame_bytes * sampled[k], frame_bytes);
            EXPECT_EQ(h, c.hashes[k]) << c.name << " frame " << sampled[k] << ": 0x" << std::hex << h;
        }
    }
}

// The engine in this process on several threads (the default) gives the frames of the plug-in
// module driven as the editor drives it, byte for byte, including settings that rebuild the
// field on every frame (a NaN spread speed: the generator goes on from build to build).
TEST_F(RenderTest, EngineInProcessGivesThePlugInModulesFrames)
{
    constexpr int kFrames = 9;
    WriteFile(dir_ / "in.raw", SyntheticFrames(61, 35, kFrames + 2));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--trigger-x", "30", "--trigger-y", "17", "--spread-speed", "1.5", "--accel-x", "0.2"},
        {"--start-state", "thread", "--selection-first", "-4", "--stride", "64"},
        {"--spread-speed", "nan", "--speed-mean", "4"},
        {"--spread-speed", "0", "--speed-mean", "0", "--speed-range", "9", "--accel-y", "-0.5"},
        {"--trigger-x", "-900", "--trigger-y", "2500", "--spread-speed", "900", "--speed-range", "inf"},
    };
    for (const std::vector<std::string>& c : cases) {
        std::string name;
        for (const std::string& a : c) name += a + " ";
        std::vector<std::string> base = {"--raw-in", "in.raw", "--size", "61x35", "--range", "2:10", "-y"};
        base.insert(base.end(), c.begin(), c.end());
        std::vector<std::string> module = base;
        module.insert(module.end(), {"--engine", "module", "--raw-out", "module.raw"});
        const RunResult m = RunRenderer(dir_, module);
        ASSERT_EQ(m.status, 0) << name << m.err;
        const std::string want = ReadFile(dir_ / "module.raw");
        ASSERT_EQ(want.size(), std::size_t{61} * 35 * sizeof(YcPixel) * kFrames) << name;
        for (const char* threads : {"", "3"}) {
            std::vector<std::string> engine = base;
            engine.insert(engine.end(), {"--raw-out", "engine.raw"});
            if (*threads != '\0') engine.insert(engine.end(), {"--threads", threads});
            const RunResult e = RunRenderer(dir_, engine);
            ASSERT_EQ(e.status, 0) << name << e.err;
            EXPECT_TRUE(ReadFile(dir_ / "engine.raw") == want) << name << "threads " << threads;
        }
    }
}

// At the selection's first frame no pixel has left: the output is the input, exactly.
TEST_F(RenderTest, FirstFrameOfTheSelectionIsTheInput)
{
    const std::string input = SyntheticFrames(31, 17, 3);
    WriteFile(dir_ / "in.raw", input);
    // Host pixels in from standard input and out to standard output.
    const RunResult r = RunRenderer(dir_,
                                    {"--raw-in", "-", "--size", "31x17", "--range", "1:2", "--raw-out", "-",
                                     "--trigger-x", "15", "--spread-speed", "0.5"},
                                    {}, Stdout::File, (dir_ / "in.raw").string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t frame_bytes = 31 * 17 * sizeof(YcPixel);
    ASSERT_EQ(r.out.size(), 2 * frame_bytes);
    EXPECT_EQ(r.out.substr(0, frame_bytes), input.substr(frame_bytes, frame_bytes));
    EXPECT_NE(r.out.substr(frame_bytes), input.substr(2 * frame_bytes, frame_bytes));
}

// The first build starts where the editor's does for a project just opened, where the window
// and the processing share one thread: the window's initialisation seeds that thread's generator
// with 0. Pixel (0,0) then takes the draws 38 and 7719 (speed about 2.506, angle about 1.480:
// vel_x about 0.227, vel_y about 2.496) and pixel (1,0) the draws 21238 and 2437 (speed about
// 5.741, angle about 0.467: vel_x about 5.125, vel_y about 2.586). With spread speed 0 every pixel
// leaves at the selection's first frame and, one frame later, has flown for t = 1 without
// acceleration: (0,0) lands on column floor(0.227 + 0.5) = 0, row floor(2.496 + 0.5) = 2, and
// (1,0) on column floor(1 + 5.125 + 0.5) = 6, row floor(2.586 + 0.5) = 3. On a thread never
// seeded (state 1, first draw 41) pixel (0,0) flies up and to the left (vel about -2.309,
// -0.975) out of the frame, and (1,0) lands on column floor(1 + 1.251 + 0.5) = 2, row
// floor(-3.233 + 0.5) = -3: out of the frame too.
TEST_F(RenderTest, FirstBuildStartsWhereTheEditorsDoes)
{
    // The smallest frame that holds both landings; no later pixel lands on either.
    constexpr int kWidth = 7;
    constexpr int kHeight = 4;
    const std::string input = SyntheticFrames(kWidth, kHeight, 2);
    WriteFile(dir_ / "in.raw", input);
    const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * sizeof(YcPixel);
    const auto pixel = [&](const std::string& frames, int frame, int x, int y) {
        return frames.substr(frame_bytes * frame + (std::size_t{kWidth} * y + x) * sizeof(YcPixel),
                             sizeof(YcPixel));
    };
    const auto shows = [&](const std::string& frame_1, const std::string& source) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (pixel(frame_1, 1, x, y) == source) return std::to_string(x) + "," + std::to_string(y);
        return std::string("nowhere");
    };
    struct StartCase {
        std::vector<std::string> option;
        const char* first_lands;  // where pixel (0,0) of frame 1 shows
        const char* second_lands; // and pixel (1,0)
    };
    for (const StartCase& c :
         {StartCase{{}, "0,2", "6,3"}, StartCase{{"--start-state", "editor"}, "0,2", "6,3"},
          StartCase{{"--start-state", "thread"}, "nowhere", "nowhere"}}) {
        std::vector<std::string> args = {"--raw-in",  "in.raw",    "--size", "7x4",
                                         "--raw-out", "out.raw",   "-y",     "--spread-speed",
                                         "0",         "--accel-y", "0"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const RunResult r = RunRenderer(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
        const std::string out = ReadFile(dir_ / "out.raw");
        ASSERT_EQ(out.size(), 2 * frame_bytes);
        const std::string name = c.option.empty() ? "default" : c.option[1];
        EXPECT_EQ(shows(out, pixel(input, 1, 0, 0)), c.first_lands) << name;
        EXPECT_EQ(shows(out, pixel(input, 1, 1, 0)), c.second_lands) << name;
    }
}

// ----------------------------------------------------------------------------------------
// The settings block.

TEST_F(RenderTest, SettingsBlockRoundTripIsByteForByte)
{
    // Every byte distinct, a NaN and a negative zero among the doubles: stored values are used
    // and kept as they come.
    std::string block(63, '\0');
    for (int i = 0; i < 63; ++i) block[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + 3);
    const double nan = std::nan("");
    const double negative_zero = -0.0;
    std::memcpy(&block[0x17], &nan, 8);
    std::memcpy(&block[0x2F], &negative_zero, 8);
    WriteFile(dir_ / "a.bin", block);
    const RunResult r = RunRenderer(dir_, {"--settings-in", "a.bin", "--settings-out", "b.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "b.bin"), block);
}

TEST_F(RenderTest, SettingOptionsLandInTheirFieldsOfTheBlock)
{
    const RunResult r =
        RunRenderer(dir_, {"--red",        "1",     "--green",        "2",    "--blue",         "3",
                           "--trigger-x",  "-1000", "--trigger-y",    "3000", "--spread-speed", "2000",
                           "--speed-mean", "0.25",  "--speed-range",  "200",  "--accel-x",      "-100",
                           "--accel-y",    "12.5",  "--settings-out", "s.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(dir_ / "s.bin");
    ASSERT_EQ(bytes.size(), 63u);
    SettingsRecord s{};
    std::memcpy(&s, bytes.data(), sizeof(s));
    // Packed fields are read by value: gtest would bind a reference to a misaligned member.
    const auto value = [](auto field) { return field; };
    EXPECT_EQ(value(s.frame_width), 1); // the defaults of the geometry, untouched
    EXPECT_EQ(value(s.frame_stride), 1);
    EXPECT_EQ(value(s.background[BackgroundRedByte]), 1);
    EXPECT_EQ(value(s.background[BackgroundGreenByte]), 2);
    EXPECT_EQ(value(s.background[BackgroundBlueByte]), 3);
    EXPECT_EQ(value(s.trigger_x), -1000);
    EXPECT_EQ(value(s.trigger_y), 3000);
    EXPECT_EQ(value(s.spread_speed), 2000.0);
    EXPECT_EQ(value(s.speed_mean), 0.25);
    EXPECT_EQ(value(s.speed_range), 200.0);
    EXPECT_EQ(value(s.accel_x), -100.0);
    EXPECT_EQ(value(s.accel_y), 12.5);

    // Options override a stored block; the rest of the block stays as stored.
    const RunResult again =
        RunRenderer(dir_, {"--settings-in", "s.bin", "--accel-x", "7", "--settings-out", "t.bin"});
    ASSERT_EQ(again.status, 0) << again.err;
    std::string expected = bytes;
    const double seven = 7.0;
    std::memcpy(&expected[0x2F], &seven, 8);
    EXPECT_EQ(ReadFile(dir_ / "t.bin"), expected);
}

// Values the settings block holds but the configuration window cannot show (NaN, infinities,
// values beyond the window's ranges or with more than two decimals) are used as they are, each
// field named in a warning line of its own.
TEST_F(RenderTest, SettingsTheWindowCannotShowAreKeptWithAWarning)
{
    std::string stored(63, '\0');
    ASSERT_EQ(RunRenderer(dir_, {"--settings-out", "base.bin"}).status, 0);
    stored = ReadFile(dir_ / "base.bin");
    const double nan = std::nan("");
    const double huge = 1e300;
    std::memcpy(&stored[offsetof(SettingsRecord, speed_mean)], &nan, 8);
    std::memcpy(&stored[offsetof(SettingsRecord, accel_x)], &huge, 8);
    WriteFile(dir_ / "stored.bin", stored);

    struct WarningCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    };
    const WarningCase cases[] = {
        {"the window's own limits",
         {"--trigger-x", "-1000", "--trigger-y", "3000", "--spread-speed", "2000", "--speed-mean", "0.28",
          "--accel-x", "-100", "--red", "255"},
         {}},
        {"a 4K frame's right part",
         {"--trigger-x", "3840", "--trigger-y", "-1001"},
         {"trigger_x (--trigger-x) holds 3840, beyond the configuration window's range -1000 to 3000",
          "trigger_y (--trigger-y) holds -1001, beyond the configuration window's range -1000 to 3000"}},
        {"the 32-bit limits",
         {"--trigger-x", "-2147483648", "--trigger-y", "2147483647"},
         {"trigger_x (--trigger-x) holds -2147483648, beyond the configuration window's range -1000 to 3000",
          "trigger_y (--trigger-y) holds 2147483647, beyond the configuration window's range -1000 to 3000"}},
        {"not finite",
         {"--spread-speed", "nan", "--speed-range", "-inf", "--accel-y", "INF"},
         {"spread_speed (--spread-speed) holds NaN, which the configuration window cannot show",
          "speed_range (--speed-range) holds -infinity, which the configuration window cannot show",
          "accel_y (--accel-y) holds +infinity, which the configuration window cannot show"}},
        {"more than two decimals",
         {"--speed-mean", "0.125", "--accel-x", "100.001", "--accel-y", "-0.3333"},
         {"speed_mean (--speed-mean) holds 0.125, which the configuration window shows as 0.12",
          "accel_x (--accel-x) holds 100.001, beyond the configuration window's range -100 to 100",
          "accel_y (--accel-y) holds -0.3333, which the configuration window shows as -0.33"}},
        {"a stored block",
         {"--settings-in", "stored.bin"},
         {"speed_mean (--speed-mean) holds NaN, which the configuration window cannot show",
          "accel_x (--accel-x) holds 1e+300, beyond the configuration window's range -100 to 100"}},
    };
    for (const WarningCase& c : cases) {
        fs::remove(dir_ / "s.bin");
        std::vector<std::string> args = c.args;
        args.insert(args.end(),
                    {"--size", "8x6", "--frames", "2", "--raw-out", "/dev/null", "--settings-out", "s.bin"});
        const RunResult r = RunRenderer(dir_, args);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        std::string expected;
        for (const std::string& w : c.warnings) expected += "quorvel-render: warning: " + w + "\n";
        const std::size_t summary = r.err.find("quorvel-render: 2 frames in ");
        EXPECT_EQ(r.err.substr(0, summary), expected) << c.name;
    }
    // The values are kept in the block exactly.
    const std::string kept = ReadFile(dir_ / "s.bin");
    ASSERT_EQ(kept.size(), 63u);
    EXPECT_EQ(kept.substr(offsetof(SettingsRecord, speed_mean), 8),
              stored.substr(offsetof(SettingsRecord, speed_mean), 8));
    EXPECT_EQ(kept.substr(offsetof(SettingsRecord, accel_x), 8),
              stored.substr(offsetof(SettingsRecord, accel_x), 8));
    ASSERT_EQ(RunRenderer(dir_, {"--trigger-x", "3840", "--settings-out", "t.bin"}).status, 0);
    SettingsRecord s{};
    const std::string t = ReadFile(dir_ / "t.bin");
    ASSERT_EQ(t.size(), sizeof(s));
    std::memcpy(&s, t.data(), sizeof(s));
    EXPECT_EQ(static_cast<int>(s.trigger_x), 3840);
}

// ----------------------------------------------------------------------------------------
// Through ffmpeg.

// The background of a frame whose pixels have all flown away, encoded as png and decoded by
// ffmpeg, is exactly the colour set.
TEST_F(RenderTest, BackgroundColourSurvivesThePngOutput)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const RunResult r = RunRenderer(dir_, {"--size",
                                           "48x30",
                                           "--range",
                                           "2:2",
                                           "--selection-first",
                                           "0",
                                           "--spread-speed",
                                           "2000",
                                           "--speed-mean",
                                           "200",
                                           "--speed-range",
                                           "0",
                                           "--red",
                                           "201",
                                           "--green",
                                           "7",
                                           "--blue",
                                           "99",
                                           "-o",
                                           "f%d.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir_ / "f2.png"));
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -i '" + (dir_ / "f2.png").string() +
                            "' -f rawvideo -pix_fmt rgb24 '" + (dir_ / "f2.rgb").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string rgb = ReadFile(dir_ / "f2.rgb");
    ASSERT_EQ(rgb.size(), 48u * 30u * 3u);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        ASSERT_EQ(static_cast<unsigned char>(rgb[i]), 201) << i / 3;
        ASSERT_EQ(static_cast<unsigned char>(rgb[i + 1]), 7) << i / 3;
        ASSERT_EQ(static_cast<unsigned char>(rgb[i + 2]), 99) << i / 3;
    }
}

// A picture written as png and read back through ffmpeg gives the same host pixels as the
// built-in picture it came from: decoding, scaling off, and the colour model are exact.
TEST_F(RenderTest, PictureInputIsReadExactly)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(RunRenderer(dir_, {"--size", "64x40", "--range", "0:0", "-o", "pic%d.png"}).status, 0);
    const RunResult direct =
        RunRenderer(dir_, {"--size", "64x40", "--frames", "3", "--trigger-x", "30", "--raw-out", "a.raw"});
    const RunResult via_png =
        RunRenderer(dir_, {"pic0.png", "--frames", "3", "--trigger-x", "30", "--raw-out", "b.raw"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    ASSERT_EQ(via_png.status, 0) << via_png.err;
    EXPECT_EQ(ReadFile(dir_ / "a.raw"), ReadFile(dir_ / "b.raw"));
}

// Where no output reads the processed host pixels, the plug-in's thread converts its buffer to
// RGB itself; beside a raw output the conversion thread converts the copy. Both give the same
// pictures, also with a stride wider than the frame.
// Alone, an 8-bit output takes its frames in its own form (an H.264 output: the encoder's frame,
// made on the plug-in's thread through RGB in the host's free buffer; at 4:2:0 and 4:2:2 in the
// host's spare buffer, lent to the encoder, which must have let go of it after each frame, or
// the render fails); beside host pixels, as RGB. Both give the same pictures.
TEST_F(RenderTest, RgbIsTheSameWhetherOrNotTheHostPixelsAreKept)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* output; // in alone/ and beside/
        const char* size;
        const char* stride;
        std::vector<std::string> frames; // what is compared
        std::vector<std::string> more;   // options
    };
    const std::vector<Case> cases = {
        {"f%d.png", "37x23", "41", {"f0.png", "f1.png", "f2.png", "f3.png", "f4.png"}},
        {"v.mkv", "37x23", "41", {"v.raw"}},
        {"v.mkv", "37x23", "37", {"v.raw"}},
        {"v.mkv", "38x24", "38", {"v.raw"}},
        {"v.mp4", "38x24", "41", {"v.raw"}},
        {"v.mkv", "38x24", "38", {"v.raw"}, {"--engine", "module"}},
        {"v.mkv", "64x36", "64", {"v.raw"}, {"--frames", "40", "--trigger-x", "30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.size + " stride " + c.stride);
        fs::remove_all(dir_ / "alone");
        fs::remove_all(dir_ / "beside");
        fs::create_directory(dir_ / "alone");
        fs::create_directory(dir_ / "beside");
        std::vector<std::string> effect = {"--size",        c.size, "--stride",       c.stride,
                                           "--frames",      "5",    "--trigger-x",    "12",
                                           "--speed-range", "4",    "--spread-speed", "3"};
        effect.insert(effect.end(), c.more.begin(), c.more.end());
        std::vector<std::string> alone = effect;
        alone.insert(alone.end(), {"-o", std::string("alone/") + c.output});
        std::vector<std::string> beside = effect;
        beside.insert(beside.end(), {"-o", std::string("beside/") + c.output, "--raw-out", "beside/f.raw"});
        const RunResult alone_run = RunRenderer(dir_, alone);
        ASSERT_EQ(alone_run.status, 0) << alone_run.err;
        ASSERT_EQ(RunRenderer(dir_, beside).status, 0);
        if (c.frames.front() == "v.raw") {
            // The video's pictures, decoded.
            for (const char* side : {"alone", "beside"}) {
                const std::string decode = "ffmpeg -hide_banner -loglevel error -i '" +
                                           (dir_ / side / c.output).string() + "' -f rawvideo '" +
                                           (dir_ / side / "v.raw").string() + "'";
                ASSERT_EQ(std::system(decode.c_str()), 0) << side;
            }
        }
        for (const std::string& name : c.frames) {
            const std::string a = ReadFile(dir_ / "alone" / name);
            EXPECT_FALSE(a.empty()) << name;
            EXPECT_EQ(a, ReadFile(dir_ / "beside" / name)) << name;
        }
    }
}

TEST_F(RenderTest, EveryOutputKindIsWrittenWithNothingElseLeft)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directory(dir_ / "seq");
    const RunResult r =
        RunRenderer(dir_, {"--size", "33x21", "--frames", "4", "--fps", "10", "-o", "v.mp4", "-o", "a.gif",
                           "-o", "seq/f_%03d.png", "-o", "sheet.png", "--sheet", "0,2,3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No progress bar (standard error is no terminal): only the summary.
    EXPECT_EQ(r.err.rfind("quorvel-render: 4 frames in ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" -> v.mp4, a.gif, seq/f_%03d.png, sheet.png\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::set<std::string> expected = {"v.mp4",         "a.gif",         "sheet.png",
                                            "seq",           "seq/f_000.png", "seq/f_001.png",
                                            "seq/f_002.png", "seq/f_003.png"};
    EXPECT_EQ(Listing(dir_), expected);

    // A video input is read frame by frame; its frame count and size are kept.
    const RunResult back = RunRenderer(dir_, {"v.mp4", "--raw-out", "v.raw"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(ReadFile(dir_ / "v.raw").size(), 4u * 33u * 21u * sizeof(YcPixel)); // odd sides kept (4:4:4)
}

// Names ffmpeg could take for a protocol ("pipe:", "odd:") are files like any other.
TEST_F(RenderTest, NamesThatLookLikeProtocolsAreFiles)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directory(dir_ / "odd:dir");
    const RunResult png =
        RunRenderer(dir_, {"--size", "20x12", "--range", "0:0", "-o", "odd:dir/pipe:%d.png"});
    ASSERT_EQ(png.status, 0) << png.err;
    ASSERT_TRUE(fs::is_regular_file(dir_ / "odd:dir" / "pipe:0.png"));
    const RunResult back = RunRenderer(dir_, {"odd:dir/pipe:0.png", "--frames", "1", "--raw-out", "b.raw"});
    const RunResult direct = RunRenderer(dir_, {"--size", "20x12", "--frames", "1", "--raw-out", "a.raw"});
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(ReadFile(dir_ / "a.raw"), ReadFile(dir_ / "b.raw"));
}

// A special file such as a named pipe (or /dev/null) is written into, never replaced.
TEST_F(RenderTest, SpecialFilesAreWrittenInPlace)
{
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // 2 frames of 4 × 4 host pixels fit the pipe's buffer, so nobody needs to read meanwhile.
    const RunResult r = RunRenderer(dir_, {"--size", "4x4", "--frames", "2", "--raw-out", "fifo"});
    char buffer[512];
    const ssize_t got = read(reader, buffer, sizeof(buffer));
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, 2 * 4 * 4 * 6);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(RenderTest, ProgressBarAndStatsWhenAskedFor)
{
    const RunResult r = RunRenderer(
        dir_, {"--size", "16x16", "--frames", "5", "--raw-out", "o.raw", "--progress", "--stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame 5/5"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stats: 5 frames of 16x16"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("inside the plug-in"), std::string::npos) << r.err;
}

// ----------------------------------------------------------------------------------------
// Failures: one line naming the problem, the documented status, and no output file.

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* message;
    bool needs_ffmpeg;
};

TEST_F(RenderTest, FailuresGiveOneLineAStatusAndNoOutput)
{
    WriteFile(dir_ / "not-video.mp4", "this is text, not a video\n");
    WriteFile(dir_ / "short.raw", std::string(100, 'x'));
    WriteFile(dir_ / "short.bin", std::string(62, 'x'));
    WriteFile(dir_ / "a-file", "x");
    fs::create_directory(dir_ / "a-directory.mp4");
    // Stand-ins for ffmpeg: one that fails, one that exits without reading its input.
    WriteFile(dir_ / "failing-ffmpeg", "#!/bin/sh\necho 'Unknown encoder in this stand-in' >&2\nexit 3\n");
    WriteFile(dir_ / "quitting-ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "failing-ffmpeg", fs::perms::owner_all);
    fs::permissions(dir_ / "quitting-ffmpeg", fs::perms::owner_all);
    fs::create_directory(dir_ / "empty-bin");
    // Inputs and outputs that exist: nothing of them may be lost.
    WriteFile(dir_ / "frames.raw", SyntheticFrames(4, 4, 2));
    fs::create_symlink("frames.raw", dir_ / "link.raw");
    fs::create_hard_link(dir_ / "frames.raw", dir_ / "hard.raw");
    fs::create_directory(dir_ / "sub");
    WriteFile(dir_ / "f3.png", "a picture");
    WriteFile(dir_ / "existing.raw", "earlier output");
    WriteFile(dir_ / "s.bin", std::string(63, '\x01'));
    fs::create_directory(dir_ / "seq");
    for (const char* name : {"f_000.png", "f_002.png", "f_007.png"}) WriteFile(dir_ / "seq" / name, name);
    const std::string failing = (dir_ / "failing-ffmpeg").string();
    const std::string quitting = (dir_ / "quitting-ffmpeg").string();

    const FailureCase cases[] = {
        {"the same output twice",
         {"--size", "4x4", "--frames", "1", "--raw-out", "twice.raw", "-o", "./twice.mp4", "-o", "twice.mp4"},
         {},
         2,
         "output 'twice.mp4' is given twice (as './twice.mp4')",
         false},
        {"a settings file that is a directory",
         {"--settings-in", ".", "--raw-out", "o.raw"},
         {},
         3,
         "cannot read settings file '.': it is a directory",
         false},
        {"colour above range",
         {"--red", "256", "-o", "o.mp4"},
         {},
         2,
         "--red: expected a whole number from 0 to 255, got '256'",
         false},
        {"trigger beyond 32 bits",
         {"--trigger-y", "2147483648", "-o", "o.mp4"},
         {},
         2,
         "--trigger-y: expected a whole number from -2147483648 to 2147483647, got '2147483648'",
         false},
        {"trigger not whole",
         {"--trigger-x", "1.5", "-o", "o.mp4"},
         {},
         2,
         "--trigger-x: expected a whole number",
         false},
        {"speed unreadable",
         {"--spread-speed", "fast", "-o", "o.mp4"},
         {},
         2,
         "--spread-speed: expected a number (a double; also nan, inf or -inf), got 'fast'",
         false},
        {"speed beyond a double",
         {"--speed-mean", "1e999", "-o", "o.mp4"},
         {},
         2,
         "--speed-mean: expected a number",
         false},
        {"hexadecimal", {"--accel-x", "0x10", "-o", "o.mp4"}, {}, 2, "--accel-x: expected a number", false},
        {"settings file unwritable",
         {"--settings-out", "/dev/full"},
         {},
         4,
         "cannot write settings file '/dev/full': No space left on device",
         false},
        {"settings file in a missing directory",
         {"--settings-out", "no-dir/s.bin"},
         {},
         4,
         "cannot write output 'no-dir/s.bin': directory 'no-dir' does not exist",
         false},
        {"range backwards", {"--range", "5:2", "-o", "o.mp4"}, {}, 2, "--range: expected FIRST:LAST", false},
        {"size unreadable", {"--size", "12", "-o", "o.mp4"}, {}, 2, "--size: expected WIDTHxHEIGHT", false},
        {"stride below the width",
         {"--size", "10x10", "--stride", "5", "--raw-out", "o.raw"},
         {},
         2,
         "--stride: expected a whole number not below the width 10, got '5'",
         false},
        {"fps zero", {"--fps", "0", "-o", "o.mp4"}, {}, 2, "--fps: expected a frame rate", false},
        {"unknown option", {"--colour", "1", "-o", "o.mp4"}, {}, 2, "unknown option '--colour'", false},
        {"unknown output type", {"-o", "o.avi"}, {}, 2, "--output: expected a name ending in", false},
        {"missing value", {"-o"}, {}, 2, "--output: a value is missing", false},
        {"missing input",
         {"no-such.mp4", "-o", "o.mp4"},
         {},
         3,
         "cannot read input 'no-such.mp4': No such file",
         false},
        {"input is a directory",
         {"a-directory.mp4", "-o", "o.mp4"},
         {},
         3,
         "cannot read input 'a-directory.mp4': it is a directory",
         false},
        {"undecodable input",
         {"not-video.mp4", "-o", "o.mp4"},
         {},
         3,
         "ffmpeg cannot decode input 'not-video.mp4'",
         true},
        {"raw input ends inside a frame",
         {"--raw-in", "short.raw", "--size", "4x4", "--raw-out", "o.raw"},
         {},
         3,
         "ends inside a frame",
         false},
        {"short settings file",
         {"--settings-in", "short.bin", "-o", "o.mp4"},
         {},
         3,
         "is not a 63-byte settings block",
         false},
        {"output directory missing",
         {"--frames", "2", "-o", "no-dir/o.mp4"},
         {},
         4,
         "cannot write output 'no-dir/o.mp4'",
         false},
        {"output under a file",
         {"--frames", "2", "--raw-out", "a-file/o.raw"},
         {},
         4,
         "cannot write output 'a-file/o.raw'",
         false},
        {"output is a directory",
         {"--frames", "2", "-o", "a-directory.mp4"},
         {},
         4,
         "it is a directory",
         false},
        {"ffmpeg path missing",
         {"--frames", "2", "--ffmpeg", "/nonexistent/ffmpeg", "-o", "o.png"},
         {},
         5,
         "cannot run /nonexistent/ffmpeg",
         false},
        {"ffmpeg not in PATH",
         {"--frames", "2", "-o", "o.png"},
         {"PATH=" + (dir_ / "empty-bin").string()},
         5,
         "cannot run ffmpeg",
         false},
        {"ffmpeg from the environment",
         {"--frames", "2", "-o", "o.png"},
         {"QUORVEL_FFMPEG=/nonexistent/ffmpeg"},
         5,
         "cannot run /nonexistent/ffmpeg",
         false},
        {"ffmpeg fails",
         {"--frames", "2", "--ffmpeg", failing, "-o", "o.png"},
         {},
         6,
         "(exit status 3): Unknown encoder in this stand-in",
         false},
        {"ffmpeg stops reading",
         {"--frames", "50", "--ffmpeg", quitting, "-o", "o.png"},
         {},
         7,
         "broken pipe",
         false},
        {"plug-in missing",
         {"--plugin", "no-such-plugin.so", "-o", "o.mp4"},
         {},
         8,
         "cannot load plug-in module no-such-plugin.so",
         false},
        {"sheet frame outside the range",
         {"--frames", "3", "-o", "s.png", "--sheet", "1,9"},
         {},
         2,
         "--sheet: frame 9 is outside the frames rendered (0 to 2)",
         false},
        // Never destroy a file.
        {"output is the input",
         {"--raw-in", "frames.raw", "--size", "4x4", "--raw-out", "frames.raw", "-y"},
         {},
         4,
         "output 'frames.raw' is the input 'frames.raw'; it would be destroyed",
         false},
        {"output is the input through a link",
         {"--raw-in", "link.raw", "--size", "4x4", "--raw-out", "frames.raw", "-y"},
         {},
         4,
         "output 'frames.raw' is the input 'link.raw'",
         false},
        {"output is a hard link of the input",
         {"--raw-in", "frames.raw", "--size", "4x4", "--raw-out", "hard.raw", "-y"},
         {},
         4,
         "output 'hard.raw' is the input 'frames.raw'",
         false},
        {"output is the input by another path",
         {"--raw-in", "frames.raw", "--size", "4x4", "--raw-out", "sub/../frames.raw", "-y"},
         {},
         4,
         "output 'sub/../frames.raw' is the input 'frames.raw'",
         false},
        {"video output is the input",
         {"not-video.mp4", "-o", "./not-video.mp4", "-y"},
         {},
         4,
         "output './not-video.mp4' is the input 'not-video.mp4'",
         false},
        {"png sequence over the input",
         {"f3.png", "--frames", "5", "-o", "f%d.png", "-y"},
         {},
         4,
         "output 'f3.png' is the input 'f3.png'",
         false},
        {"settings over the stored block",
         {"--settings-in", "s.bin", "--settings-out", "s.bin", "-y"},
         {},
         4,
         "output 's.bin' is the input 's.bin'",
         false},
        {"existing output, no terminal",
         {"--frames", "2", "--raw-out", "existing.raw"},
         {},
         4,
         "output 'existing.raw' already exists; not replaced (give -y to replace, -n to never replace)",
         false},
        {"existing output with -n",
         {"--frames", "2", "--raw-out", "existing.raw", "-n"},
         {},
         4,
         "output 'existing.raw' already exists; not replaced (-n)",
         false},
        {"existing settings file",
         {"--red", "9", "--settings-out", "s.bin"},
         {},
         4,
         "output 's.bin' already exists; not replaced",
         false},
        {"existing files of a png sequence",
         {"--frames", "3", "-o", "seq/f_%03d.png"},
         {},
         4,
         "2 files of 'seq/f_%03d.png' already exist (such as 'seq/f_000.png'); not replaced",
         false},
        {"start state unknown",
         {"--start-state", "window", "--raw-out", "o.raw"},
         {},
         2,
         "--start-state: expected editor or thread, got 'window'",
         false},
        {"-y and -n",
         {"--frames", "2", "--raw-out", "o.raw", "-y", "-n"},
         {},
         2,
         "give -y (replace existing outputs) or -n (never replace them), not both",
         false},
    };
    const bool have_ffmpeg = HaveFfmpeg();
    for (const FailureCase& c : cases) {
        if (c.needs_ffmpeg && !have_ffmpeg) continue;
        const std::map<std::string, std::string> before = Snapshot(dir_);
        const RunResult r = RunRenderer(dir_, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("quorvel-render: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_TRUE(Snapshot(dir_) == before) << c.name; // nothing lost, changed or left behind
    }
}

TEST_F(RenderTest, ClosedStandardOutputIsABrokenPipe)
{
    const RunResult r =
        RunRenderer(dir_, {"--size", "64x64", "--frames", "40", "--raw-out", "-"}, {}, Stdout::ClosedPipe);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("broken pipe"), std::string::npos) << r.err;
}

// An encoder that dies half-way leaves no half-written file, and a successful run over an
// existing file replaces it only at the end.
TEST_F(RenderTest, FailedRunLeavesAnExistingOutputAlone)
{
    WriteFile(dir_ / "o.raw", "previous");
    WriteFile(dir_ / "short.raw", std::string(6 * 16 * 2 + 10, 'x'));
    const RunResult r =
        RunRenderer(dir_, {"--raw-in", "short.raw", "--size", "4x4", "--raw-out", "o.raw", "-y"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "o.raw"), "previous");
    EXPECT_EQ(Listing(dir_), (std::set<std::string>{"o.raw", "short.raw"}));
}

// ----------------------------------------------------------------------------------------
// Existing outputs, signals, the terminal.

TEST_F(RenderTest, ExistingOutputIsReplacedOnlyWhenAllowed)
{
    const std::string earlier = "earlier output";
    const std::size_t frame_bytes = 4 * 4 * sizeof(YcPixel);
    // -y replaces.
    WriteFile(dir_ / "o.raw", earlier);
    RunResult r = RunRenderer(dir_, {"--size", "4x4", "--frames", "2", "--raw-out", "o.raw", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "o.raw").size(), 2 * frame_bytes);

    // Asked on a terminal: "y" replaces; "n", an empty answer or the end of input keep it.
    struct Answer {
        const char* typed;
        bool replaced;
    };
    for (const Answer& a : {Answer{"y\n", true}, Answer{"yes\n", true}, Answer{"n\n", false},
                            Answer{"\n", false}, Answer{"\x04", false}}) {
        WriteFile(dir_ / "o.raw", earlier);
        r = RunOnTerminal(dir_, {"--size", "4x4", "--frames", "2", "--raw-out", "o.raw", "--no-progress"}, 80,
                          a.typed);
        EXPECT_NE(r.err.find("File 'o.raw' already exists. Overwrite? [y/N] "), std::string::npos)
            << a.typed << r.err;
        if (a.replaced) {
            EXPECT_EQ(r.status, 0) << a.typed << r.err;
            EXPECT_EQ(ReadFile(dir_ / "o.raw").size(), 2 * frame_bytes) << a.typed;
        } else {
            EXPECT_EQ(r.status, 4) << a.typed << r.err;
            EXPECT_NE(r.err.find("quorvel-render: output 'o.raw' already exists; not replaced"),
                      std::string::npos)
                << a.typed << r.err;
            EXPECT_EQ(ReadFile(dir_ / "o.raw"), earlier) << a.typed;
        }
        EXPECT_EQ(Listing(dir_), (std::set<std::string>{"o.raw"})) << a.typed;
    }

    // Files of a png sequence outside the frames rendered are not replaced, so nobody is asked.
    if (HaveFfmpeg()) {
        fs::create_directory(dir_ / "seq");
        WriteFile(dir_ / "seq" / "f_007.png", earlier);
        r = RunRenderer(dir_, {"--size", "4x4", "--frames", "3", "-o", "seq/f_%03d.png"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir_ / "seq" / "f_007.png"), earlier);
        EXPECT_TRUE(fs::exists(dir_ / "seq" / "f_002.png"));
    }
}

// SIGTERM and SIGINT end the run with 128 + the signal's number, leave no temporary file and
// keep an existing output.
TEST_F(RenderTest, SignalsEndTheRunWithTheirStatusAndLeaveNothing)
{
    struct SignalCase {
        int signal_number;
        int status;
        const char* message;
    };
    for (const SignalCase& c : {SignalCase{SIGTERM, 143, "quorvel-render: terminated (SIGTERM)\n"},
                                SignalCase{SIGINT, 130, "quorvel-render: interrupted (SIGINT)\n"}}) {
        WriteFile(dir_ / "o.raw", "earlier output");
        const pid_t pid =
            StartRenderer(dir_, {"--size", "64x64", "--frames", "100000000", "--raw-out", "o.raw", "-y"});
        ASSERT_GT(pid, 0);
        // Once the temporary file has data, the frame loop is running.
        bool running = false;
        for (int i = 0; i < 1000 && !running; ++i) {
            for (const auto& e : fs::directory_iterator(dir_))
                if (e.path().filename().string().rfind(".o.part-", 0) == 0 && e.file_size() > 0)
                    running = true;
            if (!running) usleep(10000);
        }
        EXPECT_TRUE(running);
        kill(pid, c.signal_number);
        const RunResult r = CollectRenderer(dir_, pid);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(ReadFile(dir_ / "o.raw"), "earlier output");
        EXPECT_EQ(Listing(dir_), (std::set<std::string>{"o.raw"}));
    }
}

// ----------------------------------------------------------------------------------------
// Races: what stands at an output's name when the render puts it in place. Each render reads
// its frames from a named pipe, so the test decides when it ends.

// A renderer started in `dir` (its own directory for its standard output and error) reading
// 4x4 frames of host pixels from the named pipe `fifo`, and the pipe's writing end.
struct PipedRender {
    fs::path dir;
    pid_t pid = -1;
    int feed = -1;

    // Writes `frames` frames and closes the pipe; the render ends. Returns its result.
    RunResult Finish(int frames)
    {
        const std::string bytes = SyntheticFrames(4, 4, frames);
        EXPECT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(feed);
        return CollectRenderer(dir, pid);
    }
};

PipedRender StartPiped(const fs::path& dir, const std::string& fifo, const std::vector<std::string>& args)
{
    PipedRender p;
    p.dir = dir;
    fs::create_directories(dir);
    std::vector<std::string> all = {"--raw-in", "-", "--size", "4x4"};
    all.insert(all.end(), args.begin(), args.end());
    // Opened for reading and writing, the pipe needs no reader yet (posix_spawn returns only
    // once the renderer has opened it); the renderer sees its end once this end is closed.
    p.feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(p.feed, 0);
    p.pid = StartRenderer(dir, all, {}, Stdout::File, fifo);
    return p;
}

// Waits until `count` files or directories whose names start with `prefix` stand in `dir`:
// renders' temporary outputs, made once their outputs are open.
bool AwaitTemporary(const fs::path& dir, const std::string& prefix, int count = 1)
{
    for (int i = 0; i < 2000; ++i) {
        int found = 0;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(prefix, 0) == 0) ++found;
        if (found >= count) return true;
        usleep(5000);
    }
    return false;
}

std::string MakeFifo(const fs::path& path)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path.string();
}

TEST_F(RenderTest, FileCreatedDuringTheRenderIsKept)
{
    const std::size_t frame_bytes = 4 * 4 * sizeof(YcPixel);
    struct Case {
        std::vector<std::string> mode;
        bool replaced;
    };
    for (const Case& c : {Case{{}, false}, Case{{"-n"}, false}, Case{{"-y"}, true}}) {
        const std::string mode = c.mode.empty() ? "(none)" : c.mode[0];
        const std::string fifo = MakeFifo(dir_ / "in.fifo");
        std::vector<std::string> args = {"--raw-out", "../o.raw"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        PipedRender render = StartPiped(dir_ / "run", fifo, args);
        EXPECT_TRUE(AwaitTemporary(dir_, ".o.part-")) << mode;
        WriteFile(dir_ / "o.raw", "someone else's");
        const RunResult r = render.Finish(2);
        if (c.replaced) {
            EXPECT_EQ(r.status, 0) << mode << r.err;
            EXPECT_EQ(ReadFile(dir_ / "o.raw").size(), 2 * frame_bytes) << mode;
        } else {
            EXPECT_EQ(r.status, 4) << mode << r.err;
            EXPECT_EQ(r.err, "quorvel-render: output '../o.raw' appeared while rendering (another program or "
                             "render wrote it); it is kept and this render is not put in its place (give -y "
                             "to replace it)\n")
                << mode;
            EXPECT_EQ(ReadFile(dir_ / "o.raw"), "someone else's") << mode;
        }
        EXPECT_EQ(Listing(dir_), (std::set<std::string>{"in.fifo", "o.raw", "run"})) << mode;
        fs::remove(dir_ / "o.raw");
        fs::remove(dir_ / "in.fifo");
    }
}

// Two renders to one name: without -y the first to finish stands and the other fails; with -y
// the last to finish stands, as with ffmpeg.
TEST_F(RenderTest, TwoRendersToOneName)
{
    const std::size_t frame_bytes = 4 * 4 * sizeof(YcPixel);
    for (const bool replace : {false, true}) {
        std::vector<std::string> args = {"--raw-out", "../o.raw"};
        if (replace) args.push_back("-y");
        PipedRender first = StartPiped(dir_ / "a", MakeFifo(dir_ / "a.fifo"), args);
        PipedRender second = StartPiped(dir_ / "b", MakeFifo(dir_ / "b.fifo"), args);
        EXPECT_TRUE(AwaitTemporary(dir_, ".o.part-", 2));
        const RunResult a = first.Finish(2);
        EXPECT_EQ(a.status, 0) << a.err;
        const RunResult b = second.Finish(3);
        EXPECT_EQ(b.status, replace ? 0 : 4) << b.err;
        EXPECT_EQ(ReadFile(dir_ / "o.raw").size(), (replace ? 3 : 2) * frame_bytes) << replace;
        EXPECT_EQ(Listing(dir_), (std::set<std::string>{"a", "a.fifo", "b", "b.fifo", "o.raw"})) << replace;
        for (const char* name : {"o.raw", "a.fifo", "b.fifo"}) fs::remove(dir_ / name);
    }
}

// A png sequence is written by one render at a time, and put in place whole or not at all.
TEST_F(RenderTest, TwoSequencesAtOnce)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directory(dir_ / "seq");
    fs::create_directory(dir_ / "b");
    for (const bool replace : {false, true}) {
        PipedRender first = StartPiped(dir_ / "a", MakeFifo(dir_ / "a.fifo"), {"-o", "../seq/f%03d.png"});
        EXPECT_TRUE(AwaitTemporary(dir_ / "seq", ".quorvel-sequence"));
        std::vector<std::string> args = {"--size", "8x8", "--frames", "3", "-o", "../seq/f%03d.png"};
        if (replace) args.push_back("-y");
        const RunResult second = RunRenderer(dir_ / "b", args);
        EXPECT_EQ(second.status, 4) << second.err;
        EXPECT_EQ(second.err,
                  "quorvel-render: another render is writing the png sequence '../seq/f%03d.png'; "
                  "not started (wait for it to finish, or choose another name)\n");
        const RunResult a = first.Finish(3);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(Listing(dir_ / "seq"), (std::set<std::string>{"f000.png", "f001.png", "f002.png"}));
        fs::remove_all(dir_ / "seq");
        fs::create_directory(dir_ / "seq");
        fs::remove(dir_ / "a.fifo");
    }

    // A file that appears at one of the sequence's names keeps its place, and none of the
    // sequence is put in place.
    PipedRender render = StartPiped(dir_ / "a", MakeFifo(dir_ / "a.fifo"), {"-o", "../seq/f%03d.png"});
    EXPECT_TRUE(AwaitTemporary(dir_ / "seq", ".quorvel-sequence"));
    WriteFile(dir_ / "seq" / "f001.png", "someone else's");
    const RunResult r = render.Finish(3);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("output '../seq/f001.png' appeared while rendering"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir_ / "seq"), (std::map<std::string, std::string>{{"f001.png", "someone else's"}}));
}

// The progress line is fitted to the terminal's width, whatever it is, and never wraps.
TEST_F(RenderTest, ProgressLineNeverWraps)
{
    // What was drawn on the line: the pieces between carriage returns and line feeds, without
    // the erase sequence; the summary line after it is a line of its own.
    const auto drawn = [](const std::string& terminal) {
        std::vector<std::string> pieces;
        std::string text = terminal;
        for (std::size_t at; (at = text.find("\033[K")) != std::string::npos;) text.erase(at, 3);
        std::string piece;
        for (char ch : text) {
            if (ch == '\r' || ch == '\n') {
                if (!piece.empty() && piece.rfind("quorvel-render: ", 0) != 0) pieces.push_back(piece);
                piece.clear();
            } else {
                piece += ch;
            }
        }
        return pieces;
    };
    struct WidthCase {
        int columns;
        const char* shows; // in the last drawing, for 40 frames
    };
    const std::vector<std::string> args = {"--size",    "32x32",     "--frames",  "40",
                                           "--raw-out", "/dev/null", "--progress"};
    for (const WidthCase& c :
         {WidthCase{200, "] frame 40/40  "}, WidthCase{80, "] frame 40/40  "}, WidthCase{40, "frame 40/40  "},
          WidthCase{20, "frame 40/40"}, WidthCase{10, "40/40"}, WidthCase{4, "40/"}, WidthCase{1, ""}}) {
        const RunResult r = RunOnTerminal(dir_, args, c.columns);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> pieces = drawn(r.err);
        ASSERT_FALSE(c.columns > 1 && pieces.empty()) << c.columns;
        for (const std::string& piece : pieces)
            EXPECT_LT(piece.size(), static_cast<std::size_t>(c.columns))
                << c.columns << " columns: '" << piece << "'";
        if (!pieces.empty())
            EXPECT_NE(pieces.back().find(c.shows), std::string::npos) << c.columns << ": " << pieces.back();
    }
    // Without a terminal to ask, $COLUMNS.
    const RunResult r = RunRenderer(dir_, args, {"COLUMNS=40"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> pieces = drawn(r.err);
    ASSERT_FALSE(pieces.empty()) << r.err;
    for (const std::string& piece : pieces) EXPECT_LT(piece.size(), 40u) << piece;
}

TEST_F(RenderTest, SummaryLineAndVersion)
{
    RunResult r = RunRenderer(dir_, {"--size", "16x16", "--frames", "5", "--raw-out", "o.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    // "5 frames in 0.01 s (500.0 frames/s) -> o.raw"
    const std::string prefix = "quorvel-render: 5 frames in ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    char unit[8] = {};
    double seconds = -1;
    double rate = -1;
    EXPECT_EQ(std::sscanf(r.err.c_str() + prefix.size(), "%lf %1s (%lf frames/s)", &seconds, unit, &rate), 3)
        << r.err;
    EXPECT_GE(seconds, 0.0);
    EXPECT_GT(rate, 0.0);
    EXPECT_NE(r.err.find(" frames/s) -> o.raw\n"), std::string::npos) << r.err;

    r = RunRenderer(dir_, {"--size", "16x16", "--frames", "1", "--raw-out", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("quorvel-render: 1 frame in ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" -> standard output\n"), std::string::npos) << r.err;

    r = RunRenderer(dir_, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorvel-render 0.1.0\n");
    EXPECT_EQ(r.err, "");
}

// Without --sheet, a contact sheet shows eight frames spread from the first to the last, also of
// a clip whose length nobody reports (a Matroska file has no frame count) or that ends before
// the range does.
TEST_F(RenderTest, ContactSheetOfAClipOfUnknownLength)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string make =
        "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=40x24:rate=25 -frames:v 100 "
        "-c:v ffv1 '" +
        (dir_ / "clip.mkv").string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    RunResult r = RunRenderer(dir_, {"clip.mkv", "-o", "chosen.png", "--trigger-x", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The frames held as the clip came (every 8th by its end, and the last), nearest to eight
    // evenly spaced ones.
    r = RunRenderer(
        dir_, {"clip.mkv", "-o", "given.png", "--trigger-x", "20", "--sheet", "0,16,24,40,56,72,80,99"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "chosen.png"), ReadFile(dir_ / "given.png"));
    // A clip of three frames: all three.
    const std::string make_short = "ffmpeg -hide_banner -loglevel error -i '" + (dir_ / "clip.mkv").string() +
                                   "' -frames:v 3 -c:v ffv1 '" + (dir_ / "three.mkv").string() + "'";
    ASSERT_EQ(std::system(make_short.c_str()), 0);
    r = RunRenderer(dir_, {"three.mkv", "-o", "three.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunRenderer(dir_, {"three.mkv", "-o", "three-given.png", "--sheet", "0,1,2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A range the clip ends inside of: the frames that came, not a failure.
    r = RunRenderer(dir_, {"three.mkv", "--range", "0:9", "-o", "short.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "short.png"), ReadFile(dir_ / "three-given.png"));
    // A known range (a picture's 90 frames): eight frames evenly spread, exactly.
    r = RunRenderer(dir_, {"--size", "40x24", "-o", "picture.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunRenderer(dir_,
                    {"--size", "40x24", "-o", "picture-given.png", "--sheet", "0,12,25,38,50,63,76,89"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "picture.png"), ReadFile(dir_ / "picture-given.png"));
    EXPECT_EQ(ReadFile(dir_ / "three.png"), ReadFile(dir_ / "three-given.png"));
}

// --to CLIP: frame by frame the engine reference's transition frame, with the clips' own host
// pixels as A and B (the renderer's output where nothing moves); the first frame is A's, the
// last B's. Odd sizes, a clip of another size (scaled), a shorter one (its last frame held), a
// range with a stride of its own, and a picture.
TEST_F(RenderTest, TransitionToAClipIsTheEngineReferencesFrames)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        std::string a_source; // lavfi, made into a.mkv
        int a_frames;
        std::string b_source; // lavfi, made into b.mkv, or b.png when b_frames is 0
        int b_frames;
        std::vector<std::string> args;
        int width, height, stride, first, count;
        std::uint32_t start_state;
        bool held;
    };
    const Case cases[] = {
        {"odd size, a larger and shorter clip",
         "testsrc2=size=32x20:rate=25,scale=33:21",
         8,
         "mandelbrot=size=40x30:rate=25",
         3,
         {"--frames", "8"},
         33,
         21,
         33,
         0,
         8,
         0,
         true},
        {"a range, a stride, settings of its own",
         "testsrc2=size=32x18:rate=25",
         12,
         "smptebars=size=32x18:rate=25",
         12,
         {"--range", "2:9", "--stride", "40", "--trigger-x", "16", "--trigger-y", "9", "--accel-x", "-0.25",
          "--spread-speed", "1.5", "--start-state", "thread"},
         32,
         18,
         40,
         2,
         8,
         1,
         false},
        {"a picture; nothing moves",
         "rgbtestsrc=size=25x15:rate=25",
         6,
         "testsrc=size=25x15",
         0,
         {"--frames", "6", "--speed-mean", "0", "--speed-range", "0", "--accel-x", "0", "--accel-y", "0"},
         25,
         15,
         25,
         0,
         6,
         0,
         false},
    };
    const std::vector<std::string> still = {"--speed-mean", "0", "--speed-range", "0",
                                            "--accel-x",    "0", "--accel-y",     "0"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = dir_.string();
        const std::string make = "cd '" + dir + "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i ";
        ASSERT_EQ(std::system((make + c.a_source + " -frames:v " + std::to_string(c.a_frames) +
                               " -pix_fmt yuv444p -c:v ffv1 a.mkv")
                                  .c_str()),
                  0);
        const std::string b_name = c.b_frames > 0 ? "b.mkv" : "b.png";
        ASSERT_EQ(std::system((make + c.b_source + " -frames:v " + std::to_string(std::max(c.b_frames, 1)) +
                               (c.b_frames > 0 ? " -pix_fmt yuv444p -c:v ffv1 " : " ") + b_name)
                                  .c_str()),
                  0);
        std::vector<std::string> args = {"a.mkv",   "--to",           b_name,  "--raw-out",
                                         "out.raw", "--settings-out", "s.bin", "-y"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunRenderer(dir_, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("its last frame is held") != std::string::npos, c.held) << r.err;

        // The clips' host pixels, as the renderer decodes them, at the output's size.
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        std::vector<std::string> a_args = {
            "a.mkv",     "--range", std::to_string(c.first) + ":" + std::to_string(c.first + c.count - 1),
            "--raw-out", "a.raw",   "-y"};
        a_args.insert(a_args.end(), still.begin(), still.end());
        ASSERT_EQ(RunRenderer(dir_, a_args).status, 0);
        std::vector<std::string> b_args = {
            b_name,      "--size", size, "--frames", std::to_string(std::max(c.b_frames, 1)),
            "--raw-out", "b.raw",  "-y"};
        b_args.insert(b_args.end(), still.begin(), still.end());
        ASSERT_EQ(RunRenderer(dir_, b_args).status, 0);
        const std::string out = ReadFile(dir_ / "out.raw");
        const std::string a = ReadFile(dir_ / "a.raw");
        const std::string b = ReadFile(dir_ / "b.raw");
        const std::size_t frame_bytes = std::size_t(c.width) * c.height * sizeof(YcPixel);
        ASSERT_EQ(out.size(), frame_bytes * c.count);
        ASSERT_EQ(a.size(), frame_bytes * c.count);
        ASSERT_EQ(b.size(), frame_bytes * std::max(c.b_frames, 1));
        const int b_count = static_cast<int>(b.size() / frame_bytes);

        SettingsRecord s{};
        const std::string block = ReadFile(dir_ / "s.bin");
        ASSERT_EQ(block.size(), sizeof(s));
        std::memcpy(&s, block.data(), sizeof(s));
        s.frame_width = c.width;
        s.frame_height = c.height;
        s.frame_stride = c.stride;
        std::uint32_t state = c.start_state;
        const reference::Field field = reference::BuildField(s, state);
        const TransitionSpan span = TransitionTimes(ShapeOf(s), MotionOf(s));
        // A frame of the raw output into rows of the stride.
        auto strided = [&](const std::string& bytes, int frame) {
            std::vector<YcPixel> pixels(std::size_t(c.stride) * c.height);
            for (int y = 0; y < c.height; ++y)
                std::memcpy(&pixels[std::size_t(c.stride) * y],
                            bytes.data() + frame_bytes * frame + std::size_t(y) * c.width * sizeof(YcPixel),
                            c.width * sizeof(YcPixel));
            return pixels;
        };
        for (int i = 0; i < c.count; ++i) {
            const std::vector<YcPixel> image = strided(a, i);
            const std::vector<YcPixel> behind = strided(b, std::min(i, b_count - 1));
            std::vector<YcPixel> scratch(image.size());
            const double p = TransitionProgress(i, c.count);
            reference::TransitionFrame(field, s.accel_x, s.accel_y, p, TransitionTime(span, p), image,
                                       std::size_t(c.stride), behind, std::size_t(c.stride), scratch,
                                       std::size_t(c.stride));
            std::string expected;
            for (int y = 0; y < c.height; ++y)
                expected.append(reinterpret_cast<const char*>(&scratch[std::size_t(c.stride) * y]),
                                c.width * sizeof(YcPixel));
            EXPECT_TRUE(out.compare(frame_bytes * i, frame_bytes, expected) == 0) << "frame " << i;
        }
        EXPECT_TRUE(out.compare(0, frame_bytes, a, 0, frame_bytes) == 0) << "the first frame is not A's";
        EXPECT_TRUE(out.compare(frame_bytes * (c.count - 1), frame_bytes, b, frame_bytes * (b_count - 1),
                                frame_bytes) == 0)
            << "the last frame is not B's";
    }
}

// --to's failures: one line, their status, no output.
TEST_F(RenderTest, TransitionFailuresGiveOneLineAndNoOutput)
{
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string make =
        "cd '" + dir_.string() + "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i ";
    ASSERT_EQ(std::system((make + "testsrc2=size=16x10:rate=25 -frames:v 3 -c:v ffv1 a.mkv").c_str()), 0);
    ASSERT_EQ(std::system((make + "sine=duration=0.5 sound.wav").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"a.mkv", "--frames", "3", "--to", "missing.mkv"}, 3, "--to: cannot read input 'missing.mkv'"},
        {{"a.mkv", "--frames", "3", "--to", "sound.wav"}, 3, "--to: input 'sound.wav' has no video stream"},
        {{"a.mkv", "--frames", "3", "--to", "a.mkv", "--engine", "module"},
         2,
         "--to: the plug-in module has no transition"},
        {{"a.mkv", "--to", "a.mkv"}, 2, "--to: the input's length is unknown"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--raw-out", "o.raw"});
        const RunResult r = RunRenderer(dir_, args);
        EXPECT_EQ(r.status, c.status) << args[4] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "o.raw")) << r.err;
    }
}

} // namespace
