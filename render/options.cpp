#include "render/options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "render/render_error.h"

namespace qvrender {
namespace {

constexpr int kMaxSide = 16384;
// FFmpeg refuses a picture whose sides, each padded by 128, cover INT_MAX / 8 pixels or more
// (av_image_check_size); every output goes through its pictures.
constexpr long long kMaxPaddedArea = INT_MAX / 8;
constexpr int kMaxFrame = 100000000;

[[noreturn]] void Bad(const std::string& option, const std::string& expected, const std::string& got)
{
    throw RenderError(kExitUsage, "--" + option + ": expected " + expected + ", got '" + got + "'");
}

bool ParseLong(const std::string& text, long long* out)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// A plain decimal number: digits with an optional sign, point and exponent; no "inf", "nan"
// or hexadecimal forms.
bool ParseDecimal(const std::string& text, double* out)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' ||
              c == 'E'))
            return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A value of a settings field: anything the field can hold in the settings block. The window's
// range is not enforced here; values beyond it are reported as warnings once the block is
// complete.
double SettingValue(const std::string& option, const SettingField& field, const std::string& text)
{
    if (field.type == SettingType::Double) {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t sign = !lower.empty() && (lower[0] == '+' || lower[0] == '-') ? 1 : 0;
        const std::string word = lower.substr(sign);
        const bool negative = sign == 1 && lower[0] == '-';
        if (word == "nan") return negative ? -std::nan("") : std::nan("");
        if (word == "inf" || word == "infinity")
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        double v = 0;
        if (!ParseDecimal(text, &v)) Bad(option, "a number (a double; also nan, inf or -inf)", text);
        return v;
    }
    long long v = 0;
    const bool byte = field.type == SettingType::Byte;
    const long long lo = byte ? 0 : INT32_MIN;
    const long long hi = byte ? 255 : INT32_MAX;
    if (!ParseLong(text, &v) || v < lo || v > hi)
        Bad(option, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi), text);
    return static_cast<double>(v);
}

std::string RangeText(double lo, double hi, bool decimal)
{
    char buffer[96];
    if (decimal)
        std::snprintf(buffer, sizeof(buffer), "a number from %g to %g", lo, hi);
    else
        std::snprintf(buffer, sizeof(buffer), "a whole number from %.0f to %.0f", lo, hi);
    return buffer;
}

int IntOption(const std::string& option, const std::string& text, long long lo, long long hi)
{
    long long v = 0;
    if (!ParseLong(text, &v) || v < lo || v > hi)
        Bad(option, RangeText(static_cast<double>(lo), static_cast<double>(hi), false), text);
    return static_cast<int>(v);
}

void ParseSize(const std::string& text, Options* o)
{
    const std::size_t x = text.find('x');
    const std::string expected = "WIDTHxHEIGHT, each from 1 to " + std::to_string(kMaxSide) +
                                 ", (WIDTH+128) x (HEIGHT+128) below " + std::to_string(kMaxPaddedArea) +
                                 " (FFmpeg's largest picture, such as 16000x16000)";
    long long w = 0;
    long long h = 0;
    if (x == std::string::npos || !ParseLong(text.substr(0, x), &w) || !ParseLong(text.substr(x + 1), &h) ||
        w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || (w + 128) * (h + 128) >= kMaxPaddedArea)
        Bad("size", expected, text);
    o->width = static_cast<int>(w);
    o->height = static_cast<int>(h);
}

void ParseRange(const std::string& text, Options* o)
{
    const std::string expected = "FIRST:LAST or FIRST: (frame numbers from 0 to " +
                                 std::to_string(kMaxFrame) + ", LAST not below FIRST)";
    const std::size_t colon = text.find(':');
    long long first = 0;
    long long last = -1;
    if (colon == std::string::npos || !ParseLong(text.substr(0, colon), &first) || first < 0 ||
        first > kMaxFrame)
        Bad("range", expected, text);
    const std::string tail = text.substr(colon + 1);
    if (!tail.empty() && (!ParseLong(tail, &last) || last < first || last > kMaxFrame))
        Bad("range", expected, text);
    o->has_range = true;
    o->range_first = static_cast<int>(first);
    o->range_last = static_cast<int>(last);
}

void ParseFps(const std::string& text, Options* o)
{
    const std::string expected = "a frame rate above 0 and up to 1000, such as 25, 29.97 or 30000/1001";
    const std::size_t slash = text.find('/');
    double value = 0;
    if (slash == std::string::npos) {
        if (!ParseDecimal(text, &value)) Bad("fps", expected, text);
    } else {
        long long num = 0;
        long long den = 0;
        if (!ParseLong(text.substr(0, slash), &num) || !ParseLong(text.substr(slash + 1), &den) || num <= 0 ||
            den <= 0 || num > INT_MAX || den > INT_MAX)
            Bad("fps", expected, text);
        value = static_cast<double>(num) / static_cast<double>(den);
    }
    if (!(value > 0 && value <= 1000)) Bad("fps", expected, text);
    o->fps = text;
}

void ParseSheet(const std::string& text, Options* o)
{
    const std::string expected = "frame numbers separated by commas, such as 0,10,20 (at most 64)";
    o->sheet_frames.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long long v = 0;
        if (!ParseLong(item, &v) || v < 0 || v > kMaxFrame) Bad("sheet", expected, text);
        o->sheet_frames.push_back(static_cast<int>(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (o->sheet_frames.empty() || o->sheet_frames.size() > 64) Bad("sheet", expected, text);
}

} // namespace

Options ParseOptions(int argc, char** argv)
{
    Options o;
    if (const char* env = std::getenv("QUORVEL_FFMPEG"); env != nullptr && *env != '\0')
        o.ffmpeg = env;
    else
        o.ffmpeg = "ffmpeg";
    if (const char* env = std::getenv("QUORVEL_PLUGIN"); env != nullptr && *env != '\0') o.plugin = env;

    bool inputs_done = false;
    int frame_count = 0;
    bool engine_given = false; // --engine given: --plugin then only names the module
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (inputs_done || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            if (!o.input.empty())
                throw RenderError(kExitUsage, "more than one input given ('" + o.input + "', '" + arg + "')");
            o.input = arg;
            continue;
        }
        if (arg == "--") {
            inputs_done = true;
            continue;
        }
        if (arg == "-o") arg = "--output";
        if (arg == "-i") arg = "--input";
        if (arg == "-h") arg = "--help";
        if (arg == "-an") arg = "--no-audio";
        if (arg == "-y" || arg == "-n") {
            const Overwrite mode = arg == "-y" ? Overwrite::Always : Overwrite::Never;
            if (o.overwrite != Overwrite::Ask && o.overwrite != mode)
                throw RenderError(kExitUsage,
                                  "give -y (replace existing outputs) or -n (never replace them), not both");
            o.overwrite = mode;
            continue;
        }
        if (arg.rfind("--", 0) != 0)
            throw RenderError(kExitUsage, "unknown option '" + arg + "' (see --help)");
        std::string name = arg.substr(2);
        std::string value;
        bool has_value = false;
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }

        // Flags without a value.
        if (name == "help" || name == "version" || name == "stats" || name == "progress" ||
            name == "no-progress" || name == "still" || name == "video" || name == "show-settings" ||
            name == "no-audio" || name == "no-memory-check") {
            if (has_value) throw RenderError(kExitUsage, "--" + name + " takes no value");
            if (name == "help")
                o.help = true;
            else if (name == "version")
                o.version = true;
            else if (name == "stats")
                o.stats = true;
            else if (name == "progress")
                o.progress = 1;
            else if (name == "no-progress")
                o.progress = 0;
            else if (name == "still")
                o.still = 1;
            else if (name == "video")
                o.still = 0;
            else if (name == "no-audio")
                o.keep_audio = false;
            else if (name == "no-memory-check")
                o.memory_check = false;
            else
                o.show_settings = true;
            continue;
        }

        const SettingField* field = FindSettingField(name);
        static const char* const kValued[] = {"input",   "input-format",    "raw-in",        "output",
                                              "raw-out", "settings-in",     "settings-out",  "range",
                                              "frames",  "selection-first", "size",          "stride",
                                              "fps",     "sheet",           "sheet-columns", "ffmpeg",
                                              "plugin",  "start-state",     "engine",        "threads",
                                              "to"};
        bool known = field != nullptr;
        for (const char* k : kValued) known = known || name == k;
        if (!known) throw RenderError(kExitUsage, "unknown option '--" + name + "' (see --help)");
        if (!has_value) {
            if (i + 1 >= argc) throw RenderError(kExitUsage, "--" + name + ": a value is missing");
            value = argv[++i];
        }

        if (field != nullptr) {
            o.overrides.emplace_back(field, SettingValue(name, *field, value));
        } else if (name == "input") {
            if (!o.input.empty())
                throw RenderError(kExitUsage,
                                  "more than one input given ('" + o.input + "', '" + value + "')");
            o.input = value;
        } else if (name == "input-format") {
            o.input_format = value;
        } else if (name == "raw-in") {
            o.raw_in = value;
        } else if (name == "to") {
            if (value.empty()) throw RenderError(kExitUsage, "--to: a clip is missing");
            o.to = value;
        } else if (name == "output") {
            o.outputs.push_back(value);
        } else if (name == "raw-out") {
            o.raw_out = value;
        } else if (name == "settings-in") {
            o.settings_in = value;
        } else if (name == "settings-out") {
            o.settings_out = value;
        } else if (name == "range") {
            ParseRange(value, &o);
        } else if (name == "frames") {
            frame_count = IntOption(name, value, 1, kMaxFrame);
        } else if (name == "selection-first") {
            o.selection_first = IntOption(name, value, -kMaxFrame, kMaxFrame);
            o.has_selection_first = true;
        } else if (name == "size") {
            ParseSize(value, &o);
        } else if (name == "stride") {
            o.stride = IntOption(name, value, 1, 4 * kMaxSide);
        } else if (name == "fps") {
            ParseFps(value, &o);
        } else if (name == "sheet") {
            ParseSheet(value, &o);
        } else if (name == "sheet-columns") {
            o.sheet_columns = IntOption(name, value, 1, 64);
        } else if (name == "ffmpeg") {
            o.ffmpeg = value;
        } else if (name == "plugin") {
            o.plugin = value;
            if (!engine_given) o.use_module = true;
        } else if (name == "engine") {
            if (value != "module" && value != "threads") Bad(name, "module or threads", value);
            o.use_module = value == "module";
            engine_given = true;
        } else if (name == "threads") {
            o.threads = IntOption(name, value, 1, 256);
        } else if (name == "start-state") {
            if (value != "editor" && value != "thread") Bad(name, "editor or thread", value);
            o.fresh_thread = value == "thread";
        }
    }
    // --frames counts from the range's first frame, wherever it stands on the line.
    if (frame_count > 0) {
        o.has_range = true;
        o.range_last = o.range_first + frame_count - 1;
    }
    if (!o.input.empty() && !o.raw_in.empty())
        throw RenderError(kExitUsage, "give either an input or --raw-in, not both");
    if (!o.raw_in.empty() && o.width == 0)
        throw RenderError(kExitUsage, "--raw-in needs --size WIDTHxHEIGHT");
    if (!o.to.empty() && o.use_module)
        throw RenderError(
            kExitUsage, "--to: the plug-in module has no transition; leave out --engine module and --plugin");
    return o;
}

std::string UsageText()
{
    std::string text =
        "usage: quorvel-render [INPUT] -o OUTPUT [-o OUTPUT...] [-y|-n] [options]\n"
        "Applies the Quorvel disintegration to a picture or a video, through the plug-in module.\n"
        "\n"
        "Input (default: a built-in picture, 640x360):\n"
        "  INPUT, -i, --input PATH    any picture or video ffmpeg reads; an image sequence by its\n"
        "                             pattern (seq/%04d.png; 25 pictures a second, or --fps); - for\n"
        "                             standard input, or a pipe (without its audio)\n"
        "  --input-format FMT         ffmpeg input format, e.g. lavfi with INPUT testsrc2=size=640x360\n"
        "  --still / --video          treat INPUT as one picture / as a video (default: by extension)\n"
        "  --raw-in PATH|-            frames of host pixels (6 bytes: Y, Cb, Cr, 16-bit little-endian);\n"
        "                             needs --size\n"
        "Output (each -o may be given more than once):\n"
        "  -o, --output PATH          .mp4/.mov/.mkv video, .gif, a png sequence (a name with %d or\n"
        "                             %04d), or one .png contact sheet of the --sheet frames\n"
        "  --raw-out PATH|-           frames of host pixels, width x height each, no padding\n"
        "  -an, --no-audio            leave the input's audio out (it is kept by default)\n"
        "  -y / -n                    replace existing outputs / never replace them (default: ask\n"
        "                             on a terminal, else refuse); an output that is an input is\n"
        "                             always refused\n"
        "  --sheet N,N,...            frames of the contact sheet (default: 8 spread over the frames\n"
        "                             rendered, first and last included)\n"
        "  --sheet-columns N          columns of the contact sheet (1 to 64; default up to 4)\n"
        "Frames:\n"
        "  --range FIRST:[LAST]       input frame numbers to render (pictures: default 0:89)\n"
        "  --frames N                 render N frames from FIRST\n"
        "  --selection-first N        first frame of the host's selection; the effect's time counts\n"
        "                             from it (default: FIRST)\n"
        "  --size WxH                 frame size (scales the input)\n"
        "  --stride N                 pixels per line of the host's buffers (default: the width)\n"
        "  --fps RATE                 frame rate (default: the input's; 25 for pictures); an image\n"
        "                             sequence's pictures are taken at it, a clip's are resampled\n"
        "  --to CLIP                  a transition: the input breaks apart onto CLIP over the frames\n"
        "                             rendered, first frame the input, last CLIP; CLIP's frames go\n"
        "                             with them one for one from its first (its last held if it is\n"
        "                             shorter), scaled to the output size; its audio is not kept.\n"
        "                             Not with --engine module\n"
        "Effect settings (as in the configuration window; default: the plug-in's own):\n";
    std::size_t count = 0;
    const SettingField* fields = SettingFields(&count);
    for (std::size_t i = 0; i < count; ++i) {
        char range[40];
        std::snprintf(range, sizeof(range), "%g..%g", fields[i].min_value(), fields[i].max_value());
        char line[160];
        std::snprintf(line, sizeof(line), "  --%-13s %-12s %s\n", fields[i].option, range,
                      fields[i].description);
        text += line;
    }
    text += "                             The ranges are the configuration window's. Beyond them, any\n"
            "                             value the settings block holds is used, with a warning:\n"
            "                             colours 0..255, trigger points any 32-bit whole number, the\n"
            "                             others any number (also nan, inf, -inf).\n";
    text +=
        "  --settings-in PATH         start from a stored 63-byte settings block\n"
        "  --settings-out PATH        store the settings block (after the options above)\n"
        "  --show-settings            print the settings used\n"
        "Other:\n"
        "  --ffmpeg PATH              ffmpeg program for contact sheets, and for everything in\n"
        "                             builds without FFmpeg's libraries (default: $QUORVEL_FFMPEG,\n"
        "                             else ffmpeg in PATH)\n"
        "  --engine threads|module    threads (default where the build has it): the effect in this\n"
        "                             process on every core, the very frames of the plug-in; module:\n"
        "                             the plug-in module driven as the editor drives it, on one thread\n"
        "  --threads N                threads of the engine in this process (default: one per processor)\n"
        "  --plugin PATH              plug-in module, which --plugin also chooses (default:\n"
        "                             $QUORVEL_PLUGIN, else beside this program)\n"
        "  --start-state editor|thread\n"
        "                             the random state the first build starts from. editor (default):\n"
        "                             as the editor shows a project just opened, the window and the\n"
        "                             processing on one thread: the window's initialisation (1127)\n"
        "                             seeds 0 first (first draw 38). thread: processing on a thread\n"
        "                             of its own, never seeded: state 1 (first draw 41)\n"
        "  --progress / --no-progress progress bar on standard error (default: when it is a terminal)\n"
        "  --stats                    print frames per second and where the time went\n"
        "  --no-memory-check          render even where the estimate of the memory needed exceeds\n"
        "                             what the system allows (ulimit -v, the cgroup, MemAvailable)\n"
        "  --version                  print the version\n"
        "Exit status: 0 done, 2 bad command line, 3 unreadable input, 4 unwritable output (or one\n"
        "that may not be replaced), 5 ffmpeg missing, 6 ffmpeg failed, 7 broken pipe, 8 plug-in\n"
        "unusable, 9 damaged input (the output is complete with the frames that could be read),\n"
        "10 out of memory, 130 interrupted (SIGINT), 143 terminated (SIGTERM).\n";
    return text;
}

} // namespace qvrender
