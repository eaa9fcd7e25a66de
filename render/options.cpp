/*
 * Turns the command line into Options through one table of rows, each holding a long name, an
 * alias, an argument label, help text and a handler. The table is built once from fixed leading
 * rows, one row for each effect setting field, then fixed trailing rows, and OptionTable keeps it
 * in a static so pointers into it and the help texts stay valid. ParseOptions matches each word to
 * a row, takes its value after '=' or from the next word, and calls the handler, which writes into
 * an OptionParse. Checks that need the whole line run after the loop, and every failure throws
 * RenderError with kExitUsage; UsageText prints the same table as help.
 */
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

// What the handlers change: the options, and what is settled once the whole line is read.
struct OptionParse {
    // The result ParseOptions returns; the handlers write into it directly, except where a value
    // has to wait for the whole line.
    Options options;
    // Zero means not given. The handler only records the count; range_last is worked out after the
    // loop so that --range given later still moves it.
    int frame_count = 0;       // --frames
    // Either order gives --engine the last word: "--plugin P --engine threads" sets use_module
    // true and then false, and "--engine threads --plugin P" leaves it false.
    bool engine_given = false; // --engine given: --plugin then only names the module
};

namespace {

// Bounds each side in ParseSize; --stride takes up to four times this, 65536.
constexpr int kMaxSide = 16384;
// FFmpeg refuses a picture whose sides, each padded by 128, cover INT_MAX / 8 pixels or more
// (av_image_check_size); every output goes through its pictures.
constexpr long long kMaxPaddedArea = INT_MAX / 8;
// The highest frame number --range, --sheet and --frames accept, and the bound on each side of
// zero for --selection-first.
constexpr int kMaxFrame = 100000000;

// Every message has the same shape, e.g. "--size: expected ..., got '0x10'"; callers rely on
// [[noreturn]] to skip the rest of their checks.
[[noreturn]] void Bad(const std::string& option, const std::string& expected, const std::string& got)
{
    throw RenderError(kExitUsage, "--" + option + ": expected " + expected + ", got '" + got + "'");
}

// Accepts only a whole base-10 integer with an optional sign: "+5" and "-3" pass; "", " 5", "5 "
// and "5x" fail, and so does overflow through ERANGE.
bool ParseLong(const std::string& text, long long* out)
{
    // strtoll would skip leading whitespace itself, so it is refused here.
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
    // Refuses "inf", "nan", "0x1p3" and whitespace before strtod sees them, since strtod would
    // accept all of these.
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' ||
              c == 'E'))
            return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // A value beyond double's range such as "1e999" sets ERANGE and is refused.
    if (errno == ERANGE || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A value of a settings field: anything the field can hold in the settings block. The window's
// range is not enforced here; values beyond it are reported as warnings once the block is
// complete.
double SettingValue(const std::string& option, const SettingField& field, const std::string& text)
{
    // Double fields take nan and inf (or infinity) in any case and with either sign, e.g. "-INF"
    // or "+Infinity", before falling back to ParseDecimal, which refuses those words.
    if (field.type == SettingType::Double) {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t sign = !lower.empty() && (lower[0] == '+' || lower[0] == '-') ? 1 : 0;
        const std::string word = lower.substr(sign);
        const bool negative = sign == 1 && lower[0] == '-';
        // Negating a NaN keeps the sign the user wrote in the value stored.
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
    // Byte fields hold 0..255; every other whole field takes the full signed 32-bit range,
    // whatever the window's range is.
    const long long lo = byte ? 0 : INT32_MIN;
    const long long hi = byte ? 255 : INT32_MAX;
    if (!ParseLong(text, &v) || v < lo || v > hi)
        Bad(option, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi), text);
    // Every 32-bit whole number is exact in a double, so no value changes on the way into the
    // overrides.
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

// Bounds are inclusive, and callers pass int-sized bounds, so the narrowing cast keeps the value.
int IntOption(const std::string& option, const std::string& text, long long lo, long long hi)
{
    long long v = 0;
    if (!ParseLong(text, &v) || v < lo || v > hi)
        Bad(option, RangeText(static_cast<double>(lo), static_cast<double>(hi), false), text);
    return static_cast<int>(v);
}

// Splits at the first lowercase 'x' only, so "1920X1080" fails. For 1920x1080 the padded area is
// 2048 * 1208 = 2,473,984; 16000x16000 gives 16128 * 16128 = 260,112,384, under INT_MAX / 8 =
// 268,435,455, while 16384x16384 gives 272,646,144 and is refused.
void ParseSize(const std::string& text, Options* o)
{
    const std::size_t x = text.find('x');
    const std::string expected = "WIDTHxHEIGHT, each from 1 to " + std::to_string(kMaxSide) +
                                 ", (WIDTH+128) x (HEIGHT+128) below " + std::to_string(kMaxPaddedArea) +
                                 " (FFmpeg's largest picture, such as 16000x16000)";
    long long w = 0;
    long long h = 0;
    // w and h are long long, so the padded product cannot overflow once both sides are at most
    // kMaxSide.
    if (x == std::string::npos || !ParseLong(text.substr(0, x), &w) || !ParseLong(text.substr(x + 1), &h) ||
        w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || (w + 128) * (h + 128) >= kMaxPaddedArea)
        Bad("size", expected, text);
    o->width = static_cast<int>(w);
    o->height = static_cast<int>(h);
}

// "10:20" gives 10..20, and "10:" leaves range_last at -1 for an open end. "10" alone lacks the
// colon and fails, and "10:20:30" fails because the tail is not one number.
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

// Accepts "25", "29.97" or "30000/1001" (about 29.97). The parsed value is only checked against
// the range; the text itself is what is stored, so a fraction keeps its exact form.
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

// Clears earlier frames so the last --sheet given wins. Duplicates and any order are kept as
// written.
void ParseSheet(const std::string& text, Options* o)
{
    const std::string expected = "frame numbers separated by commas, such as 0,10,20 (at most 64)";
    o->sheet_frames.clear();
    std::size_t start = 0;
    // Running while start equals the size makes a trailing comma yield an empty item, so "0,10,"
    // fails rather than being cut short; an empty text fails the same way.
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

// The text of a settings option's row: what the field is, and the window's range.
std::string SettingHelp(const SettingField& field)
{
    // E.g. "description (0..255)", with %g trimming the window's bounds.
    char text[160];
    std::snprintf(text, sizeof(text), "%s (%g..%g)", field.description, field.min_value(), field.max_value());
    return text;
}

// How --help and the messages name a row.
std::string Name(const OptionDef& row)
{
    // Rows with only an alias, such as -y and -n, are named by it.
    return row.name != nullptr ? std::string("--") + row.name : row.alias;
}

void SetOverwrite(OptionParse& p, Overwrite mode)
{
    // Ask is the value before either flag is seen, so repeating -y is allowed but -y with -n
    // throws.
    if (p.options.overwrite != Overwrite::Ask && p.options.overwrite != mode)
        throw RenderError(kExitUsage,
                          "give -y (replace existing outputs) or -n (never replace them), not both");
    p.options.overwrite = mode;
}

void SetInput(OptionParse& p, const std::string& value)
{
    // -i and a bare INPUT word both come here, so any second input is refused whichever form
    // either took.
    if (!p.options.input.empty())
        throw RenderError(kExitUsage,
                          "more than one input given ('" + p.options.input + "', '" + value + "')");
    p.options.input = value;
}

// The rows before the effect settings, and after them. Each handler reads its value; a flag's is
// empty.
const OptionDef kLeadingRows[] = {
    {"Input (default: a built-in picture, 640x360):", "input", "-i", "PATH",
     "the input, also given alone as INPUT: any picture or video ffmpeg\n"
     "reads; an image sequence by its pattern (seq/%04d.png; 25 pictures\n"
     "a second, or --fps); - for standard input, or a pipe (without its\n"
     "audio)",
     [](OptionParse& p, const OptionDef&, const std::string& v) { SetInput(p, v); }},
    {nullptr, "input-format", nullptr, "FMT",
     "ffmpeg input format, e.g. lavfi with INPUT testsrc2=size=640x360",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.input_format = v; }},
    {nullptr, "still", nullptr, nullptr, "treat INPUT as one picture (default: by its extension)",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.still = 1; }},
    {nullptr, "video", nullptr, nullptr, "treat INPUT as a video (default: by its extension)",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.still = 0; }},
    {nullptr, "raw-in", nullptr, "PATH|-",
     "frames of host pixels (6 bytes: Y, Cb, Cr, 16-bit little-endian);\n"
     "needs --size",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.raw_in = v; }},
    {"Output (each -o may be given more than once):", "output", "-o", "PATH",
     ".mp4/.mov/.mkv video, .gif, a png sequence (a name with %d or\n"
     "%04d), or one .png contact sheet of the --sheet frames",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.outputs.push_back(v); }},
    {nullptr, "raw-out", nullptr, "PATH|-", "frames of host pixels, width x height each, no padding",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.raw_out = v; }},
    {nullptr, "no-audio", "-an", nullptr, "leave the input's audio out (it is kept by default)",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.keep_audio = false; }},
    {nullptr, nullptr, "-y", nullptr,
     "replace existing outputs (default: ask on a terminal, else refuse);\n"
     "an output that is an input is always refused",
     [](OptionParse& p, const OptionDef&, const std::string&) { SetOverwrite(p, Overwrite::Always); }},
    {nullptr, nullptr, "-n", nullptr, "never replace existing outputs",
     [](OptionParse& p, const OptionDef&, const std::string&) { SetOverwrite(p, Overwrite::Never); }},
    {nullptr, "sheet", nullptr, "N,N,...",
     "frames of the contact sheet (default: 8 spread over the frames\n"
     "rendered, first and last included)",
     [](OptionParse& p, const OptionDef&, const std::string& v) { ParseSheet(v, &p.options); }},
    {nullptr, "sheet-columns", nullptr, "N", "columns of the contact sheet (1 to 64; default up to 4)",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         // row.name is "sheet-columns", so the message names the option as typed.
         p.options.sheet_columns = IntOption(row.name, v, 1, 64);
     }},
    {"Frames:", "range", nullptr, "FIRST:[LAST]", "input frame numbers to render (pictures: default 0:89)",
     [](OptionParse& p, const OptionDef&, const std::string& v) { ParseRange(v, &p.options); }},
    {nullptr, "frames", nullptr, "N", "render N frames from FIRST",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         p.frame_count = IntOption(row.name, v, 1, kMaxFrame);
     }},
    {nullptr, "selection-first", nullptr, "N",
     "first frame of the host's selection; the effect's time counts\n"
     "from it (default: FIRST)",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         // has_selection_first tells an explicit 0 from the default, which the help gives as
         // FIRST.
         p.options.selection_first = IntOption(row.name, v, -kMaxFrame, kMaxFrame);
         p.options.has_selection_first = true;
     }},
    {nullptr, "size", nullptr, "WxH", "frame size (scales the input)",
     [](OptionParse& p, const OptionDef&, const std::string& v) { ParseSize(v, &p.options); }},
    {nullptr, "stride", nullptr, "N", "pixels per line of the host's buffers (default: the width)",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         // Not compared with the width here.
         p.options.stride = IntOption(row.name, v, 1, 4 * kMaxSide);
     }},
    {nullptr, "fps", nullptr, "RATE",
     "frame rate (default: the input's; 25 for pictures); an image\n"
     "sequence's pictures are taken at it, a clip is converted to it\n"
     "as by ffmpeg -vf fps=RATE",
     [](OptionParse& p, const OptionDef&, const std::string& v) { ParseFps(v, &p.options); }},
    {nullptr, "to", nullptr, "CLIP",
     "a transition: the input breaks apart onto CLIP over the frames\n"
     "rendered, first frame the input, last CLIP; CLIP's frames go\n"
     "with them one for one from its first (its last held if it is\n"
     "shorter), scaled to the output size; its audio is not kept.\n"
     "Not with --engine module",
     [](OptionParse& p, const OptionDef&, const std::string& v) {
         // "--to=" or an empty next word both arrive as an empty value.
         if (v.empty()) throw RenderError(kExitUsage, "--to: a clip is missing");
         p.options.to = v;
     }},
};

// Follow the settings rows, both in the table and in --help.
const OptionDef kTrailingRows[] = {
    {nullptr, "settings-in", nullptr, "PATH", "start from a stored 63-byte settings block",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.settings_in = v; }},
    {nullptr, "settings-out", nullptr, "PATH", "store the settings block (after the options above)",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.settings_out = v; }},
    {nullptr, "show-settings", nullptr, nullptr, "print the settings used",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.show_settings = true; }},
    {"Other:", "ffmpeg", nullptr, "PATH",
     "ffmpeg program for contact sheets, and for everything in\n"
     "builds without FFmpeg's libraries (default: $QUORVEL_FFMPEG,\n"
     "else ffmpeg in PATH)",
     [](OptionParse& p, const OptionDef&, const std::string& v) { p.options.ffmpeg = v; }},
    {nullptr, "engine", nullptr, "threads|module",
     "threads (default where the build has it): the effect in this\n"
     "process on every core, the very frames of the plug-in; module:\n"
     "the plug-in module driven as the editor drives it, on one thread",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         // The value must match exactly; "Module" fails.
         if (v != "module" && v != "threads") Bad(row.name, "module or threads", v);
         p.options.use_module = v == "module";
         p.engine_given = true;
     }},
    {nullptr, "threads", nullptr, "N", "threads of the engine in this process (default: one per processor)",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         p.options.threads = IntOption(row.name, v, 1, 256);
     }},
    {nullptr, "plugin", nullptr, "PATH",
     "plug-in module, which --plugin also chooses unless --engine is\n"
     "given (default: $QUORVEL_PLUGIN, else beside this program)",
     [](OptionParse& p, const OptionDef&, const std::string& v) {
         p.options.plugin = v;
         // A --plugin given after --engine leaves the engine as chosen.
         if (!p.engine_given) p.options.use_module = true;
     }},
    {nullptr, "start-state", nullptr, "editor|thread",
     "the random state the first build starts from. editor (default):\n"
     "as the editor shows a project just opened, the window and the\n"
     "processing on one thread: the window's initialisation (1127)\n"
     "seeds 0 first (first draw 38). thread: processing on a thread\n"
     "of its own, never seeded: state 1 (first draw 41)",
     [](OptionParse& p, const OptionDef& row, const std::string& v) {
         // Only the two words are accepted; "editor" sets fresh_thread false.
         if (v != "editor" && v != "thread") Bad(row.name, "editor or thread", v);
         p.options.fresh_thread = v == "thread";
     }},
    {nullptr, "progress", nullptr, nullptr, "progress bar on standard error (default: when it is a terminal)",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.progress = 1; }},
    {nullptr, "no-progress", nullptr, nullptr, "no progress bar",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.progress = 0; }},
    {nullptr, "stats", nullptr, nullptr, "print frames per second and where the time went",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.stats = true; }},
    {nullptr, "no-memory-check", nullptr, nullptr,
     "render even where the estimate of the memory needed exceeds\n"
     "what the system allows (ulimit -v, the cgroup, MemAvailable)",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.memory_check = false; }},
    {nullptr, "version", nullptr, nullptr, "print the version",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.version = true; }},
    {nullptr, "help", "-h", nullptr, "print this text",
     [](OptionParse& p, const OptionDef&, const std::string&) { p.options.help = true; }},
};

// Printed once, as the section of the first settings row only.
const char kSettingsSection[] =
    "Effect settings (as in the configuration window; default: the plug-in's own). The ranges\n"
    "are the window's; beyond them any value the settings block holds is used, with a warning:\n"
    "colours 0..255, trigger points any 32-bit whole number, the others any number (also nan,\n"
    "inf, -inf):";

std::vector<OptionDef> BuildOptionTable()
{
    // The settings rows' texts live as long as the table.
    static std::string setting_help[kSettingCount];
    std::vector<OptionDef> table(std::begin(kLeadingRows), std::end(kLeadingRows));
    std::size_t count = 0;
    const SettingField* fields = SettingFields(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const SettingField& field = fields[i];
        setting_help[i] = SettingHelp(field);
        // The last member points at the field inside the array SettingFields returns, which the
        // handler reads back as r.setting.
        OptionDef row{i == 0 ? kSettingsSection : nullptr,
                      field.option,
                      nullptr,
                      field.is_whole() ? "N" : "X",
                      setting_help[i].c_str(),
                      [](OptionParse& p, const OptionDef& r, const std::string& v) {
                          // Each use appends a pair in command-line order, so naming one setting
                          // twice adds two entries.
                          p.options.overrides.emplace_back(r.setting, SettingValue(r.name, *r.setting, v));
                      },
                      &field};
        table.push_back(row);
    }
    table.insert(table.end(), std::begin(kTrailingRows), std::end(kTrailingRows));
    return table;
}

// A linear search for an exact match: no abbreviations, so "--out" is unknown.
const OptionDef* FindLong(const std::string& name)
{
    for (const OptionDef& row : OptionTable())
        if (row.name != nullptr && name == row.name) return &row;
    return nullptr;
}

const OptionDef* FindAlias(const std::string& word)
{
    for (const OptionDef& row : OptionTable())
        if (row.alias != nullptr && word == row.alias) return &row;
    return nullptr;
}

// "  -o, --output PATH" padded to the column of the texts, or on a line of its own when longer.
std::string HelpRow(const OptionDef& row)
{
    // "  -o, --output PATH" is 19 characters and gets 10 spaces; a label of 29 or more goes on a
    // line of its own, with the text starting on the next line at this column.
    constexpr std::size_t kTextColumn = 29;
    std::string label = "  ";
    if (row.alias != nullptr) label += std::string(row.alias) + (row.name != nullptr ? ", " : "");
    if (row.name != nullptr) label += std::string("--") + row.name;
    if (row.takes_value()) label += std::string(" ") + row.argument;
    std::string text;
    if (label.size() + 1 > kTextColumn)
        text = label + "\n" + std::string(kTextColumn, ' ');
    else
        text = label + std::string(kTextColumn - label.size(), ' ');
    // Each newline in the help is followed by the indent, so the continuation lines of a row line
    // up under its first.
    for (const char* c = row.help; *c != '\0'; ++c) {
        text += *c;
        if (*c == '\n') text += std::string(kTextColumn, ' ');
    }
    return text + "\n";
}

} // namespace

// Built on the first call; FindLong and FindAlias return pointers into this vector that stay valid
// for the rest of the program.
const std::vector<OptionDef>& OptionTable()
{
    static const std::vector<OptionDef> table = BuildOptionTable();
    return table;
}

Options ParseOptions(int argc, char** argv)
{
    OptionParse parse;
    Options& o = parse.options;
    // Environment defaults are set before the loop, so --ffmpeg and --plugin override them.
    // QUORVEL_PLUGIN sets only the path; unlike --plugin, it does not choose the module engine.
    if (const char* env = std::getenv("QUORVEL_FFMPEG"); env != nullptr && *env != '\0')
        o.ffmpeg = env;
    else
        o.ffmpeg = "ffmpeg";
    if (const char* env = std::getenv("QUORVEL_PLUGIN"); env != nullptr && *env != '\0') o.plugin = env;

    // After "--" every word is an input, even one starting with '-'.
    bool inputs_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A bare "-" (standard input) and any word not starting with '-' are inputs.
        if (inputs_done || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            SetInput(parse, arg);
            continue;
        }
        if (arg == "--") {
            inputs_done = true;
            continue;
        }
        const OptionDef* row = nullptr;
        std::string value;
        bool has_value = false;
        // "--size=WxH" carries its value; "--to=" counts as given with an empty value.
        if (arg.rfind("--", 0) == 0) {
            std::string name = arg.substr(2);
            if (const std::size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_value = true;
            }
            row = FindLong(name);
            if (row == nullptr) throw RenderError(kExitUsage, "unknown option '--" + name + "' (see --help)");
        } else {
            // Short words are matched whole, so "-yn" is unknown rather than split.
            row = FindAlias(arg);
            if (row == nullptr) throw RenderError(kExitUsage, "unknown option '" + arg + "' (see --help)");
        }
        if (!row->takes_value() && has_value) throw RenderError(kExitUsage, Name(*row) + " takes no value");
        if (row->takes_value() && !has_value) {
            if (i + 1 >= argc) throw RenderError(kExitUsage, Name(*row) + ": a value is missing");
            // The next word is taken even if it starts with '-', so "--selection-first -5" works.
            value = argv[++i];
        }
        row->handle(parse, *row, value);
    }
    // --frames counts from the range's first frame, wherever it stands on the line.
    if (parse.frame_count > 0) {
        o.has_range = true;
        o.range_last = o.range_first + parse.frame_count - 1;
    }
    if (!o.input.empty() && !o.raw_in.empty())
        throw RenderError(kExitUsage, "give either an input or --raw-in, not both");
    // Width 0 means --size never set it.
    if (!o.raw_in.empty() && o.width == 0)
        throw RenderError(kExitUsage, "--raw-in needs --size WIDTHxHEIGHT");
    if (!o.to.empty() && o.use_module)
        throw RenderError(
            kExitUsage, "--to: the plug-in module has no transition; leave out --engine module and --plugin");
    return o;
}

std::string UsageText()
{
    // Sections are printed before their first row, and a blank line separates the header from the
    // first row.
    std::string text =
        "usage: quorvel-render [INPUT] -o OUTPUT [-o OUTPUT...] [-y|-n] [options]\n"
        "Applies the Quorvel disintegration to a picture or a video, through the plug-in module.\n";
    for (const OptionDef& row : OptionTable()) {
        if (&row == &OptionTable().front()) text += "\n";
        if (row.section != nullptr) text += std::string(row.section) + "\n";
        text += HelpRow(row);
    }
    // The numbers match the codes the RenderError calls across the renderer are documented to use,
    // e.g. 10 for the memory check's refusal.
    text += "Exit status: 0 done, 2 bad command line, 3 unreadable input, 4 unwritable output (or one\n"
            "that may not be replaced), 5 ffmpeg missing, 6 ffmpeg failed, 7 broken pipe, 8 plug-in\n"
            "unusable, 9 damaged input (the output is complete with the frames that could be read),\n"
            "10 out of memory, 130 interrupted (SIGINT), 143 terminated (SIGTERM).\n";
    return text;
}

} // namespace qvrender
