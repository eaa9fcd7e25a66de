// The renderer's pure parts, called directly: the command line, sequence patterns, frame rates
// and the progress and summary text. Tables of cases; the program itself is tested by running
// it (render_test, fidelity_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "render/frame_rate.h"
#include "render/libav/media.h"
#include "render/memory_budget.h"
#include "render/options.h"
#include "render/output_limits.h"
#include "render/output_guard.h"
#include "render/progress.h"
#include "render/render_error.h"
#include "render/tool/tool_input.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvrender {
namespace {

// The result of one parse. status is 0 when ParseOptions returned; otherwise it holds the
// RenderError's status and its text. options only matters when status is 0.
struct Parsed {
    int status = 0; // 0: parsed
    std::string message;
    Options options;
};

// Runs ParseOptions on `args` as if they followed the program name on a command line. A
// RenderError becomes a status and message. Any other exception leaves this function, so the test
// fails there.
Parsed Parse(std::vector<std::string> args)
{
    // argv[0] is the program's name, so the parser sees the words from argv[1] on, as in main.
    args.insert(args.begin(), "quorvel-render");
    std::vector<char*> argv;
    // The pointers point into the strings of the by-value `args`. They stay valid because `args`
    // is not changed again before the parse ends. Since C++17, std::string::data() gives a
    // writable char*.
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    try {
        // argc counts the inserted name too: {"-y"} gives argc 2.
        p.options = ParseOptions(static_cast<int>(argv.size()), argv.data());
    } catch (const RenderError& e) {
        p.status = e.status();
        p.message = e.what();
    }
    return p;
}

// One row of the table. status is the expected exit status (0 or 2). message is only searched for
// when it is not empty. check only runs after a successful parse, so error rows leave it nullptr.
struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string message; // part of the error
    std::function<void(const Options&)> check;
};

// Each row is a whole command line. Every row is checked on its own by status, by a part of the
// message, and by the fields check reads.
TEST(RenderOptions, Table)
{
    // The size limit traced: 16384x16000 gives 16512 * 16128 = 266305536, which is below 268435455
    // (INT_MAX / 8), so it is taken. 16384x16129 gives 16512 * 16257 = 268435584, which is 129
    // over, so it is refused. That row's expected text is only the start of the message.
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
             // "2:" leaves the last frame open. --frames 3 counted from frame 2 gives frames 2, 3
             // and 4, so the last is 2 + 3 - 1 = 4.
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
        // The words joined with spaces name the row in any failure.
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, c.status) << p.message;
        // An expected message is a substring, so a row can pin just the part that matters.
        if (!c.message.empty()) EXPECT_NE(p.message.find(c.message), std::string::npos) << p.message;
        // The check runs only on success, so the nullptr checks of error rows are never called.
        if (c.check && p.status == 0) c.check(p.options);
    }
}

// The option names --help shows: the words starting with a dash in the column of names (a
// setting's range, such as -10..30, is no name).
std::set<std::string> NamesInHelp(const std::string& help)
{
    // Walks the help one line at a time. A final line with no newline is still read, because end
    // then falls back to help.size().
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < help.size()) {
        std::size_t end = help.find('\n', start);
        if (end == std::string::npos) end = help.size();
        const std::string line = help.substr(start, end - start);
        start = end + 1;
        // Only lines indented by two spaces count as option lines. Headings and prose are skipped.
        if (line.rfind("  ", 0) != 0) continue;
        // The first 29 characters are taken as the names column, so dashes in the help text
        // further right are never read as names.
        const std::string column = line.substr(0, std::min<std::size_t>(line.size(), 29));
        std::size_t i = 0;
        while (i < column.size()) {
            // A name starts with '-' at the column's start or after a space, and it must be
            // followed by a letter or another '-'. So "-10..30" is skipped (a digit follows), and
            // "--red" is taken.
            if (column[i] == '-' && (i == 0 || column[i - 1] == ' ') && i + 1 < column.size() &&
                (std::isalpha(static_cast<unsigned char>(column[i + 1])) || column[i + 1] == '-')) {
                std::size_t j = i;
                // The name runs over letters, digits and dashes. So "-o," gives "-o", and
                // "--size=WxH" gives "--size".
                while (j < column.size() &&
                       (std::isalnum(static_cast<unsigned char>(column[j])) || column[j] == '-'))
                    ++j;
                names.insert(column.substr(i, j - i));
                i = j;
            } else {
                ++i;
            }
        }
    }
    return names;
}

// Whether the parser knows `name`: alone it is taken, or it wants its value, or it fails on a
// rule between options; never "unknown option".
bool ParserKnows(const std::string& name)
{
    // The name is parsed alone. A missing value or a rule between options still counts as known;
    // only "unknown option" means the parser does not have the name.
    const Parsed p = Parse({name});
    return p.message.find("unknown option") == std::string::npos;
}

// Every option the renderer has had; none may go missing from the parser or from --help.
const char* const kEveryOption[] = {"--input",
                                    "-i",
                                    "--input-format",
                                    "--still",
                                    "--video",
                                    "--raw-in",
                                    "--to",
                                    "--output",
                                    "-o",
                                    "--raw-out",
                                    "--no-audio",
                                    "-an",
                                    "-y",
                                    "-n",
                                    "--sheet",
                                    "--sheet-columns",
                                    "--range",
                                    "--frames",
                                    "--selection-first",
                                    "--size",
                                    "--stride",
                                    "--fps",
                                    "--red",
                                    "--green",
                                    "--blue",
                                    "--trigger-x",
                                    "--trigger-y",
                                    "--spread-speed",
                                    "--speed-mean",
                                    "--speed-range",
                                    "--accel-x",
                                    "--accel-y",
                                    "--settings-in",
                                    "--settings-out",
                                    "--show-settings",
                                    "--ffmpeg",
                                    "--engine",
                                    "--threads",
                                    "--plugin",
                                    "--start-state",
                                    "--progress",
                                    "--no-progress",
                                    "--stats",
                                    "--no-memory-check",
                                    "--version",
                                    "--help",
                                    "-h"};

TEST(RenderOptions, HelpAndParserKnowTheSameOptions)
{
    // Two-way check. Every name in --help must parse. Every name in kEveryOption must parse and
    // appear exactly once in the help.
    const std::set<std::string> in_help = NamesInHelp(UsageText());
    for (const std::string& name : in_help) EXPECT_TRUE(ParserKnows(name)) << name << " is in --help only";
    for (const char* name : kEveryOption) {
        EXPECT_TRUE(ParserKnows(name)) << name;
        EXPECT_EQ(in_help.count(name), 1u) << name << " is missing from --help";
    }
    // The table is what both walk: each row's names are in --help, and a name that is in
    // neither is refused.
    std::set<std::string> in_table;
    // Rows store a long name without its dashes, so "--" is added here. An alias is stored as
    // written, with its dash. insert().second is false on a duplicate, which fails the check.
    for (const OptionDef& row : OptionTable()) {
        // No name twice: the parser would never reach the second row.
        if (row.name != nullptr)
            EXPECT_TRUE(in_table.insert(std::string("--") + row.name).second) << row.name;
        if (row.alias != nullptr) EXPECT_TRUE(in_table.insert(row.alias).second) << row.alias;
        // Every row must carry help text, since --help is made from the same rows.
        EXPECT_NE(row.help, nullptr);
    }
    // The table and --help hold exactly the same set of names: none is in one only.
    EXPECT_EQ(in_table, in_help);
    // Near misses must be refused: a wrong case, an extra leading dash, a trailing dash, or a
    // longer word that starts with a known name ("--inputs"). So names match whole, not by prefix.
    for (const char* name : {"--bogus", "-x", "--inputs", "--Red", "---red", "--red-"})
        EXPECT_FALSE(ParserKnows(name)) << name;
}

// Each valued option, its value given as a separate word and after '=': the same result.
TEST(RenderOptions, ValuesInEitherForm)
{
    // name and value are used both as two words and as one "name=value" word; check must pass for
    // both.
    struct Case {
        const char* name;
        const char* value;
        std::function<void(const Options&)> check;
    };
    const Case cases[] = {
        {"--input", "a.mp4", [](const Options& o) { EXPECT_EQ(o.input, "a.mp4"); }},
        {"--input-format", "lavfi", [](const Options& o) { EXPECT_EQ(o.input_format, "lavfi"); }},
        {"--to", "b.mp4", [](const Options& o) { EXPECT_EQ(o.to, "b.mp4"); }},
        {"--output", "o.mkv",
         [](const Options& o) { EXPECT_EQ(o.outputs, std::vector<std::string>{"o.mkv"}); }},
        {"--raw-out", "-", [](const Options& o) { EXPECT_EQ(o.raw_out, "-"); }},
        {"--settings-in", "s.bin", [](const Options& o) { EXPECT_EQ(o.settings_in, "s.bin"); }},
        {"--settings-out", "t.bin", [](const Options& o) { EXPECT_EQ(o.settings_out, "t.bin"); }},
        {"--range", "3:",
         [](const Options& o) {
             // "3:" sets a range whose end is open, which is kept as range_last -1.
             EXPECT_TRUE(o.has_range);
             EXPECT_EQ(o.range_first, 3);
             EXPECT_EQ(o.range_last, -1);
         }},
        {"--frames", "5",
         [](const Options& o) {
             // --frames alone counts from frame 0: 5 frames are 0 to 4.
             EXPECT_TRUE(o.has_range);
             EXPECT_EQ(o.range_first, 0);
             EXPECT_EQ(o.range_last, 4);
         }},
        {"--selection-first", "-7",
         [](const Options& o) {
             // A value that starts with '-' is still taken as the value, not as an option.
             EXPECT_TRUE(o.has_selection_first);
             EXPECT_EQ(o.selection_first, -7);
         }},
        {"--size", "33x21",
         [](const Options& o) {
             EXPECT_EQ(o.width, 33);
             EXPECT_EQ(o.height, 21);
         }},
        {"--stride", "40", [](const Options& o) { EXPECT_EQ(o.stride, 40); }},
        {"--fps", "29.97", [](const Options& o) { EXPECT_EQ(o.fps, "29.97"); }},
        {"--sheet", "0,10,20",
         [](const Options& o) {
             EXPECT_EQ(o.sheet_frames, (std::vector<int>{0, 10, 20}));
         }},
        {"--sheet-columns", "3", [](const Options& o) { EXPECT_EQ(o.sheet_columns, 3); }},
        {"--ffmpeg", "/opt/ffmpeg", [](const Options& o) { EXPECT_EQ(o.ffmpeg, "/opt/ffmpeg"); }},
        {"--plugin", "q.auf",
         [](const Options& o) {
             // --plugin both names the module and turns the module engine on.
             EXPECT_EQ(o.plugin, "q.auf");
             EXPECT_TRUE(o.use_module);
         }},
        {"--engine", "module", [](const Options& o) { EXPECT_TRUE(o.use_module); }},
        {"--engine", "threads", [](const Options& o) { EXPECT_FALSE(o.use_module); }},
        {"--threads", "256", [](const Options& o) { EXPECT_EQ(o.threads, 256); }},
        {"--start-state", "thread", [](const Options& o) { EXPECT_TRUE(o.fresh_thread); }},
        {"--start-state", "editor", [](const Options& o) { EXPECT_FALSE(o.fresh_thread); }},
        {"--red", "255",
         [](const Options& o) {
             // Each override pairs a pointer to a row, whose option field holds the setting's name
             // without dashes, with the value as a double.
             ASSERT_EQ(o.overrides.size(), 1u);
             EXPECT_STREQ(o.overrides[0].first->option, "red");
             EXPECT_EQ(o.overrides[0].second, 255.0);
         }},
        {"--trigger-x", "-2147483648",
         [](const Options& o) {
             ASSERT_EQ(o.overrides.size(), 1u);
             // The lowest int, given with its sign, parses exactly as a double.
             EXPECT_EQ(o.overrides[0].second, -2147483648.0);
         }},
        {"--accel-y", "-inf",
         [](const Options& o) {
             ASSERT_EQ(o.overrides.size(), 1u);
             EXPECT_EQ(o.overrides[0].second, -std::numeric_limits<double>::infinity());
         }},
        {"--spread-speed", "2.5e1",
         [](const Options& o) {
             ASSERT_EQ(o.overrides.size(), 1u);
             EXPECT_EQ(o.overrides[0].second, 25.0);
         }},
        {"--speed-mean", "NaN",
         [](const Options& o) {
             ASSERT_EQ(o.overrides.size(), 1u);
             EXPECT_TRUE(std::isnan(o.overrides[0].second));
         }},
    };
    for (const Case& c : cases) {
        // false passes "name value" as two words; true passes one "name=value" word.
        for (const bool joined : {false, true}) {
            const std::vector<std::string> args =
                joined ? std::vector<std::string>{std::string(c.name) + "=" + c.value}
                       : std::vector<std::string>{c.name, c.value};
            SCOPED_TRACE(args[0]);
            const Parsed p = Parse(args);
            // ASSERT ends the test at the first failing parse, because check would read options
            // that were not filled.
            ASSERT_EQ(p.status, 0) << p.message;
            c.check(p.options);
        }
    }
    // The flags.
    struct Flag {
        const char* name;
        std::function<void(const Options&)> check;
    };
    // still and progress have three states: 1 and 0 from these flags, and -1 when neither is given
    // (checked below).
    const Flag flags[] = {
        {"--help", [](const Options& o) { EXPECT_TRUE(o.help); }},
        {"-h", [](const Options& o) { EXPECT_TRUE(o.help); }},
        {"--version", [](const Options& o) { EXPECT_TRUE(o.version); }},
        {"--stats", [](const Options& o) { EXPECT_TRUE(o.stats); }},
        {"--progress", [](const Options& o) { EXPECT_EQ(o.progress, 1); }},
        {"--no-progress", [](const Options& o) { EXPECT_EQ(o.progress, 0); }},
        {"--still", [](const Options& o) { EXPECT_EQ(o.still, 1); }},
        {"--video", [](const Options& o) { EXPECT_EQ(o.still, 0); }},
        {"--show-settings", [](const Options& o) { EXPECT_TRUE(o.show_settings); }},
        {"--no-audio", [](const Options& o) { EXPECT_FALSE(o.keep_audio); }},
        {"-an", [](const Options& o) { EXPECT_FALSE(o.keep_audio); }},
        {"-n", [](const Options& o) { EXPECT_EQ(o.overwrite, Overwrite::Never); }},
    };
    for (const Flag& f : flags) {
        const Parsed p = Parse({f.name});
        ASSERT_EQ(p.status, 0) << f.name << ": " << p.message;
        f.check(p.options);
    }
    // Defaults, with nothing given.
    const Parsed none = Parse({});
    ASSERT_EQ(none.status, 0);
    EXPECT_EQ(none.options.still, -1);
    EXPECT_EQ(none.options.progress, -1);
    EXPECT_TRUE(none.options.keep_audio);
    EXPECT_TRUE(none.options.memory_check);
    EXPECT_EQ(none.options.overwrite, Overwrite::Ask);
    EXPECT_FALSE(none.options.has_range);
}

// The usage errors, each with its message (exit 2).
TEST(RenderOptions, Errors)
{
    // Here the whole message must match, not a part of it, and the status is always 2.
    struct Case {
        std::vector<std::string> args;
        const char* message; // the whole message
    };
    // Two cases to note. "-o=a.mp4" is not split at '=', so the whole word is unknown. "--to=" has
    // an empty value and gets its own "a clip is missing" text, unlike a value that is absent
    // entirely.
    const Case cases[] = {
        {{"--output"}, "--output: a value is missing"},
        {{"-o"}, "--output: a value is missing"},
        {{"--red"}, "--red: a value is missing"},
        {{"--stats=1"}, "--stats takes no value"},
        {{"--help="}, "--help takes no value"},
        {{"--bogus=3"}, "unknown option '--bogus' (see --help)"},
        {{"-x"}, "unknown option '-x' (see --help)"},
        {{"-o=a.mp4"}, "unknown option '-o=a.mp4' (see --help)"},
        {{"--red", "256"}, "--red: expected a whole number from 0 to 255, got '256'"},
        {{"--trigger-y", "2147483648"},
         "--trigger-y: expected a whole number from -2147483648 to 2147483647, got '2147483648'"},
        {{"--accel-x", "0x10"}, "--accel-x: expected a number (a double; also nan, inf or -inf), got '0x10'"},
        {{"--threads", "0"}, "--threads: expected a whole number from 1 to 256, got '0'"},
        {{"--sheet-columns", "65"}, "--sheet-columns: expected a whole number from 1 to 64, got '65'"},
        {{"--frames", "0"}, "--frames: expected a whole number from 1 to 100000000, got '0'"},
        {{"--engine", "gpu"}, "--engine: expected module or threads, got 'gpu'"},
        {{"--start-state", "x"}, "--start-state: expected editor or thread, got 'x'"},
        {{"--to="}, "--to: a clip is missing"},
        {{"--fps", "30/0"},
         "--fps: expected a frame rate above 0 and up to 1000, such as 25, 29.97 or 30000/1001, got '30/0'"},
        {{"--input", "a.mp4", "b.mp4"}, "more than one input given ('a.mp4', 'b.mp4')"},
        {{"--raw-in", "r.raw", "a.mp4", "--size", "2x2"}, "give either an input or --raw-in, not both"},
        {{"--to", "b.mp4", "--engine", "module"},
         "--to: the plug-in module has no transition; leave out --engine module and --plugin"},
        {{"-n", "-y"}, "give -y (replace existing outputs) or -n (never replace them), not both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Parsed p = Parse(c.args);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.message, c.message);
    }
}

// An option given twice: outputs and settings add up in order, -y or -n may repeat, a second
// input is refused, and every other option takes its last value.
TEST(RenderOptions, RepeatedOptions)
{
    // One command line that repeats every kind of option, so a single parse shows how each kind
    // combines.
    const Parsed p = Parse({"-o",        "a.mp4",      "--output=b.gif",
                            "--red",     "1",          "--green",
                            "2",         "--red",      "3",
                            "--fps",     "25",         "--fps",
                            "50",        "--size",     "10x10",
                            "--size",    "20x30",      "--sheet",
                            "1,2",       "--sheet",    "5",
                            "--range",   "1:9",        "--range",
                            "4:",        "-y",         "-y",
                            "--engine",  "module",     "--plugin",
                            "p.auf",     "--engine",   "threads",
                            "--threads", "2",          "--threads",
                            "3",         "--progress", "--no-progress",
                            "--still",   "--video"});
    ASSERT_EQ(p.status, 0) << p.message;
    const Options& o = p.options;
    EXPECT_EQ(o.outputs, (std::vector<std::string>{"a.mp4", "b.gif"}));
    // Overrides are not merged: --red twice gives two entries in order, and the later one carries
    // 3.
    ASSERT_EQ(o.overrides.size(), 3u);
    EXPECT_STREQ(o.overrides[0].first->option, "red");
    EXPECT_STREQ(o.overrides[1].first->option, "green");
    EXPECT_STREQ(o.overrides[2].first->option, "red");
    EXPECT_EQ(o.overrides[2].second, 3.0);
    EXPECT_EQ(o.fps, "50");
    EXPECT_EQ(o.width, 20);
    EXPECT_EQ(o.height, 30);
    EXPECT_EQ(o.sheet_frames, std::vector<int>{5});
    EXPECT_EQ(o.range_first, 4);
    EXPECT_EQ(o.range_last, -1);
    EXPECT_EQ(o.overwrite, Overwrite::Always);
    // --plugin names the module; the last --engine chooses.
    EXPECT_EQ(o.plugin, "p.auf");
    // --plugin had turned the module engine on (as traced above); the later "--engine threads"
    // turns it off again.
    EXPECT_FALSE(o.use_module);
    EXPECT_EQ(o.threads, 3);
    // --progress then --no-progress leaves 0, and --still then --video leaves 0: the last flag
    // wins.
    EXPECT_EQ(o.progress, 0);
    EXPECT_EQ(o.still, 0);

    // A bare word and -i both give an input, so two of them are refused, whichever form each
    // takes.
    EXPECT_EQ(Parse({"a.mp4", "-i", "b.mp4"}).message, "more than one input given ('a.mp4', 'b.mp4')");
    // After "--" every word is the input, even one that looks like an option.
    const Parsed dashes = Parse({"--", "-o"});
    ASSERT_EQ(dashes.status, 0) << dashes.message;
    EXPECT_EQ(dashes.options.input, "-o");
}

// --fps in both back ends: the libraries' fps filter (this build's input) and ffmpeg's -vf fps=
// (the program back end's, as in the Windows build) take the same input frames. Each input
// frame is one grey level, so the first pixel names the frame.
#if !defined(_WIN32)
std::vector<int> FrameLevels(FrameSource& source)
{
    // The buffer holds width * height pixels. Read is given width as the row length in pixels.
    std::vector<YcPixel> frame(static_cast<std::size_t>(source.width()) *
                               static_cast<std::size_t>(source.height()));
    std::vector<int> levels;
    while (source.Read(frame.data(), source.width())) levels.push_back(frame[0].y);
    // A count known ahead is the count given (a transition's length is taken from it).
    if (source.facts().frames >= 0) EXPECT_EQ(source.facts().frames, static_cast<long long>(levels.size()));
    return levels;
}

// The rate the program back end reports is not needed here, so it is dropped.
std::unique_ptr<FrameSource> ProgramVideo(const DecodeRequest& request)
{
    std::string rate;
    return OpenToolVideo(request, &rate);
}

// Maps each level to the index of its first match among the input's levels, or -1 when it has
// none. The input levels are N*5+20 for N from 0 to 23 (20 to 135), all distinct, so the index is
// the input frame's number.
std::vector<int> FrameNumbers(const std::vector<int>& levels, const std::vector<int>& input_levels)
{
    std::vector<int> numbers;
    for (int level : levels) {
        const auto at = std::find(input_levels.begin(), input_levels.end(), level);
        numbers.push_back(at == input_levels.end() ? -1 : static_cast<int>(at - input_levels.begin()));
    }
    return numbers;
}

TEST(RenderFps, BothBackEndsTakeTheSameFrames)
{
    // The clips are made by the ffmpeg program, so the test is skipped without it.
    if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    // The process id keeps the directories of concurrent runs apart.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-parts-fps-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // 30 a second for half a second, then frames 0.1 s and 0.25 s apart; in Matroska, which
    // does not say how long the stream lasts, and in mp4, which does.
    for (const char* codec : {"ffv1 in.mkv", "libx264 -qp 0 -pix_fmt yuv444p in.mp4"}) {
        SCOPED_TRACE(codec);
        // The clip's name is the codec string's last word: "ffv1 in.mkv" gives "in.mkv".
        const std::string clip =
            (dir / std::string(codec).substr(std::string(codec).rfind(' ') + 1)).string();
        // The setpts expression traced: frames 0 to 14 fall at N/30 s, frame 15 at 0.5 s, frame 19
        // at 0.9 s, and frame 20 at 1.15 s (0.25 s later), then 0.1 s apart. -fps_mode vfr keeps
        // these times in the file.
        const std::string make =
            "cd '" + dir.string() +
            "' && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "\"nullsrc=size=16x16:rate=30,setpts='if(lt(N,15),N/30,0.5+(N-15)*0.1+gte(N,20)*"
            "0.15)/TB',format=gray,geq=lum='N*5+20'\" -frames:v 24 -fps_mode vfr -c:v " +
            codec;
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        // Each target rate makes the fps filter drop or repeat different frames of the uneven
        // input.
        for (const char* rate : {"25", "30000/1001", "7"}) {
            SCOPED_TRACE(rate);
            DecodeRequest request;
            request.ffmpeg = "ffmpeg";
            request.input = clip;
            // A first read without --fps gives each back end's own level for every input frame;
            // both must see all 24.
            const std::vector<int> library_input = FrameLevels(*OpenMediaVideo(request));
            const std::vector<int> program_input = FrameLevels(*ProgramVideo(request));
            ASSERT_EQ(library_input.size(), 24u);
            ASSERT_EQ(program_input.size(), 24u);
            request.fps = rate;
            // Levels are compared as frame numbers, each against its own back end's input levels.
            // So the two back ends only have to pick the same frames, even if their grey levels
            // differ.
            const std::vector<int> library =
                FrameNumbers(FrameLevels(*OpenMediaVideo(request)), library_input);
            const std::vector<int> program = FrameNumbers(FrameLevels(*ProgramVideo(request)), program_input);
            EXPECT_FALSE(library.empty());
            EXPECT_EQ(library, program);
        }
    }
    std::filesystem::remove_all(dir);
}

// Each frame's grey level and its time in microseconds: the library back end's own timestamps,
// the program back end's frames numbered at the rate it reports.
struct TimedLevels {
    std::vector<int> levels;
    std::vector<long long> times_us;
};

// Gives each frame its time in one of two ways. A timed source uses its pts times its time base.
// Otherwise frame n falls at n * den / num seconds. With "7", RateFromText gives 7/1, so frame 3
// falls at 3/7 s, which is 428571 microseconds.
TimedLevels ReadTimed(FrameSource& source, const std::string& rate)
{
    int num = 0;
    int den = 1;
    // The rate is only parsed for an untimed source; a timed one never reads num or den.
    if (!source.timed()) RateFromText(rate, &num, &den);
    std::vector<YcPixel> frame(static_cast<std::size_t>(source.width()) *
                               static_cast<std::size_t>(source.height()));
    TimedLevels out;
    for (long long n = 0; source.Read(frame.data(), source.width()); ++n) {
        out.levels.push_back(frame[0].y);
        const double seconds = source.timed()
                                   ? static_cast<double>(source.pts()) * source.facts().time_base_num /
                                         source.facts().time_base_den
                                   : static_cast<double>(n) * den / num;
        // Rounding to whole microseconds lets the two back ends' times be compared exactly.
        out.times_us.push_back(std::llround(seconds * 1e6));
    }
    // Finish is called once, after the last frame is read.
    source.Finish(true);
    return out;
}

// Every kind of input through the program back end (the Windows build's) gives the frames and
// times the library back end gives: a clip, standard input, a named pipe, image sequences by
// pattern, each with and without --fps.
TEST(RenderInputs, BothBackEndsReadEveryKindAlike)
{
    if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    // Without this, a writer into a pipe that the decoder has already closed would end the test
    // process.
    std::signal(SIGPIPE, SIG_IGN); // as the renderer: a decoder that stops early is a broken pipe
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-parts-inputs-" + std::to_string(getpid()));
    // 14 frames with levels N*9+20 (20 to 137). They are written as an ffv1 clip, as a PNG
    // sequence in seq/ numbered from ffmpeg's default start, and as s%d.png numbered from 0.
    std::filesystem::create_directories(dir / "seq");
    // 20 frames a second (50 ms each, exact in Matroska's milliseconds), each its own grey.
    const std::string make = "cd '" + dir.string() +
                             "' && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                             "\"nullsrc=size=16x16:rate=20,format=gray,geq=lum='N*9+20'\" -frames:v 14 "
                             "-c:v ffv1 in.mkv && ffmpeg -hide_banner -loglevel error -nostdin -y -i in.mkv "
                             "seq/%04d.png && ffmpeg -hide_banner -loglevel error -nostdin -y -i in.mkv "
                             "-start_number 0 s%d.png";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string clip = (dir / "in.mkv").string();
    const std::string fifo = (dir / "pipe").string();
    // A named pipe in the test directory, readable and writable by the owner only.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    enum class Feed {
        None,
        Stdin,
        Fifo
    };
    struct Case {
        std::string input;
        Feed feed;
        bool sequence;
        std::string fps;
    };
    const std::vector<Case> cases = {
        {clip, Feed::None, false, ""},
        {"-", Feed::Stdin, false, ""},
        {"-", Feed::Stdin, false, "7"},
        {fifo, Feed::Fifo, false, ""},
        {fifo, Feed::Fifo, false, "30000/1001"},
        {(dir / "seq/%04d.png").string(), Feed::None, true, ""},
        {(dir / "s%d.png").string(), Feed::None, true, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " --fps '" + c.fps + "'");
        DecodeRequest request;
        request.ffmpeg = "ffmpeg";
        request.input = c.input;
        request.fps = c.fps;
        request.sequence = c.sequence;
        // Input through standard input or the named pipe counts as piped; files and sequences do
        // not.
        request.piped = c.feed != Feed::None;
        // Each back end reads its own copy of the stream.
        auto feed = [&] {
            if (c.feed == Feed::Stdin) ASSERT_NE(std::freopen(clip.c_str(), "rb", stdin), nullptr);
            if (c.feed == Feed::Fifo)
                ASSERT_EQ(std::system(("cat '" + clip + "' > '" + fifo + "' &").c_str()), 0);
        };
        feed();
        const TimedLevels library = ReadTimed(*OpenMediaVideo(request), "");
        feed();
        std::string rate;
        // rate receives the frame rate the program back end found in the input.
        std::unique_ptr<FrameSource> program = OpenToolVideo(request, &rate);
        // As the renderer does: --fps where given, else the rate the back end found.
        const TimedLevels tool = ReadTimed(*program, c.fps.empty() ? rate : c.fps);
        // At least 5 frames must come through, so that matching, empty results do not pass.
        EXPECT_GE(library.levels.size(), 5u);
        EXPECT_EQ(tool.levels, library.levels);
        // The times must match to the microsecond, not just the order of the frames.
        EXPECT_EQ(tool.times_us, library.times_us);
    }
    std::filesystem::remove_all(dir);
}
#endif

TEST(RenderPatterns, Table)
{
    struct Case {
        const char* path;
        bool sequence;
    };
    // Only a %d, with or without a width, makes a sequence. "%%" is a literal percent and "%s" is
    // not a number. A pattern in the directory part does not count. In "a%%%d.png" the escaped
    // percent is followed by a real %d.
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
    // Decimals become a fraction over a power of ten and are not reduced: 0.5 gives 5/10. A zero
    // rate or a zero denominator falls back to 25/1.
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

// The text never reaches the terminal's last column: it is at most columns - 1 long, and empty
// when columns is 0 or 1.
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
    // At 80 columns, 50 of 100 fills 12 of the 24 bar cells. 50 frames left at 25 fps is 2 s,
    // shown as "0:02". As the width shrinks the bar goes first, then the time left, then the rate,
    // then the word "frame". A count done past the total shows as the total, with 0:00 left. An
    // unknown total (-1) has no bar and no time left.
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
    // 100 frames in 4 s is 25.0 frames/s, and the outputs are listed after the arrow, separated by
    // commas.
    EXPECT_EQ(SummaryLine(100, 4.0, {"a.mp4", "b.gif"}),
              "100 frames in 4.00 s (25.0 frames/s) -> a.mp4, b.gif");
    // One frame is singular. 1 frame in 0.5 s is 2.0 frames/s.
    EXPECT_EQ(SummaryLine(1, 0.5, {"standard output"}),
              "1 frame in 0.50 s (2.0 frames/s) -> standard output");
    // Zero time gives 0.0 frames/s, and no outputs leave out the arrow.
    EXPECT_EQ(SummaryLine(0, 0.0, {}), "0 frames in 0.00 s (0.0 frames/s)");
}

// The memory estimate grows with what the render holds: the field and frames always, the
// encoders by their kind.
TEST(RenderMemoryEstimate, Table)
{
    // 100 x 10 is 1000 pixels. The field takes 24 bytes a pixel. The frames are six frames at 6
    // bytes a pixel. A raw encoder adds nothing.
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
    // With RGB and H.264 the frames gain three 3-byte frames (9000 bytes). The encoder term is
    // 3000 bytes plus (60 + 7 * 12) * 1000 = 144000, 147000 in all.
    video.cores = 8; // libx264's 12 threads
    const MemoryNeed v = EstimateMemory(video);
    EXPECT_EQ(v.frames, r.frames + 3u * 3 * 1000);
    EXPECT_EQ(v.encoders, 3u * 1000 + (60u + 7 * 12) * 1000);
    // Where no sink reads the processed host pixels, the processed frame is RGB only, and one;
    // none where the H.264 output is the only one: it waits as the encoder's frame, lent from
    // the spare host buffer at 4:2:0 and 4:2:2, of its own at 4:4:4.
    video.pixels = false;
    // Without host pixels the frames are three 6-byte frames (18000 bytes), and the encoder loses
    // its own 3000-byte frame.
    EXPECT_EQ(EstimateMemory(video).frames, 3u * 6 * 1000);
    EXPECT_EQ(EstimateMemory(video).encoders, v.encoders - 3u * 1000);
    RenderShape full_chroma = video;
    full_chroma.chroma = 444;
    // At 4:4:4 the per-thread term doubles: 144 * 2 * 1000 = 288000, plus 3000.
    EXPECT_EQ(EstimateMemory(full_chroma).encoders, 3u * 1000 + (60u + 7 * 12) * 2 * 1000);
    RenderShape two = video;
    two.encoders = {EncoderKind::H264, EncoderKind::Png};
    // Adding PNG brings back one 3-byte RGB frame (3000 bytes) and adds 6000 bytes to the
    // encoders.
    EXPECT_EQ(EstimateMemory(two).frames, 3u * 6 * 1000 + 1u * 3 * 1000);
    EXPECT_EQ(EstimateMemory(two).encoders, 3u * 1000 + (60u + 7 * 12) * 1000 + 6u * 1000);
    // A decoded frame waits as the decoder's own where the decoder gives it so: no host pixels
    // for it, one frame more in the decoder's pool, and its RGB made in the spare host buffer;
    // with more than 8 bits it may wait as packed RGB.
    video.input_pixels = 1000;
    const MemoryNeed decoded = EstimateMemory(video);
    video.staged_input = true;
    // A staged input drops one 6-byte host frame (6000 bytes) and trades the input's 3 bytes a
    // pixel for 1500 bytes. Wide input adds 8 bytes a pixel more.
    EXPECT_EQ(EstimateMemory(video).frames, decoded.frames - 6u * 1000);
    EXPECT_EQ(EstimateMemory(video).input, decoded.input - 3u * 1000 + 1500u);
    video.wide = true;
    EXPECT_EQ(EstimateMemory(video).input, decoded.input - 3u * 1000 + 1500u + 8u * 1000);

    RenderShape gif = raw;
    gif.encoders = {EncoderKind::Gif};
    gif.frames = 90; // every frame held for the palette
    // 90 frames at 3 bytes a pixel: 270000 bytes.
    EXPECT_EQ(EstimateMemory(gif).encoders, 90u * 3 * 1000);

    // 1536 MiB is shown as 1.5 GiB, and 600 MiB stays in MiB.
    EXPECT_EQ(SizeText(1536ull << 20), "1.5 GiB");
    EXPECT_EQ(SizeText(600ull << 20), "600 MiB");
}

// What each output cannot keep, from the facts alone: one line per output and thing.
TEST(RenderOutputLimits, Table)
{
    // Facts with every kept property set, so each output kind reports all it loses. The empty
    // StreamFacts below must give no notes at all.
    StreamFacts rich;
    rich.bits = 12;
    rich.sar_num = 64;
    rich.sar_den = 45;
    rich.field_order = 3; // top first
    rich.audio_input = "in.mov";
    rich.mastering_display = "x";
    std::int32_t rotate90[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
    // The matrix's nine int32 values are copied byte for byte into the string field.
    rich.display_matrix.assign(reinterpret_cast<const char*>(rotate90), sizeof rotate90);
    struct Case {
        const char* path;
        OutputKind kind;
        int height;
        bool in_process;
        std::vector<std::string> notes;
    };
    // The notes expected for each output. The mp4 row, at height 576, loses only bit depth. The
    // mkv row also loses the field order, since 574 is not a multiple of 4, and the rotation. The
    // gif and sheet rows give one combined line each. The sheet row is the only one not made in
    // the process.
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
        // The notes are compared as a whole list, so both their order and their wording count.
        EXPECT_EQ(WhatOutputCannotKeep(r, rich, c.in_process), c.notes) << c.path;
        EXPECT_TRUE(WhatOutputCannotKeep(r, StreamFacts{}, c.in_process).empty()) << c.path;
    }
}

} // namespace
} // namespace qvrender
