// The renderer's command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "render/output_guard.h"
#include "render/settings_fields.h"

namespace qvrender {

struct Options {
    std::string input;        // picture or video for ffmpeg; empty: the built-in picture
    std::string input_format; // ffmpeg input format (-f), e.g. lavfi
    int still = -1;           // 1: input is one picture, 0: a video, -1: decide by extension
    std::string raw_in;       // host pixels in ("-" = standard input)
    std::string to;           // --to: the clip the input breaks apart onto (a transition)

    std::vector<std::string> outputs; // .mp4/.mov/.mkv, .gif, .png with %d (sequence), .png (sheet)
    std::string raw_out;              // host pixels out ("-" = standard output)

    std::string settings_in;
    std::string settings_out;
    std::vector<std::pair<const SettingField*, double>> overrides; // in command-line order
    bool show_settings = false;

    bool has_range = false;
    int range_first = 0;
    int range_last = -1; // -1: to the end of the input
    bool has_selection_first = false;
    int selection_first = 0;

    int width = 0; // 0: the input's own size (640 x 360 for the built-in picture)
    int height = 0;
    int stride = 0;  // host buffer line stride in pixels; 0: the width
    std::string fps; // as given; empty: the input's own rate (25 for pictures)
    bool keep_audio = true;

    std::vector<int> sheet_frames;
    int sheet_columns = 0;

    std::string ffmpeg;
    std::string plugin;
    bool use_module = false; // --engine module, or --plugin: the plug-in module, as the editor drives it
    int threads = 0;         // --threads: the in-process engine's threads; 0: one per processor
    int progress = -1;       // 1 on, 0 off, -1: when standard error is a terminal
    bool stats = false;
    bool memory_check = true;  // --no-memory-check: render even where the estimate says memory is short
    bool fresh_thread = false; // --start-state thread: no window initialisation before the frames
    bool help = false;
    bool version = false;
    Overwrite overwrite = Overwrite::Ask; // -y: Always, -n: Never
};

struct OptionParse;
struct OptionDef;
// Applies an option's value (empty for a flag). Throws RenderError (usage) naming the option
// and the values it accepts.
using OptionHandler = void (*)(OptionParse& parse, const OptionDef& row, const std::string& value);

// One option of the command line: the parser finds it by its names, and --help shows it, from
// this row alone.
struct OptionDef {
    const char* section;  // the heading of --help that this row opens; null: under the one before
    const char* name;     // long name, given as --name or --name=VALUE; null: the alias only
    const char* alias;    // a word with one dash (-o, -an), given alone; or null
    const char* argument; // the value's name in --help (PATH, N); null: a flag, which takes none
    const char* help;     // --help's text, its lines joined by '\n'
    OptionHandler handle;
    const SettingField* setting = nullptr; // an effect setting's option: its row of the settings table

    bool takes_value() const { return argument != nullptr; }
};

// The renderer's options in --help's order, the effect settings' rows generated from the
// settings table.
const std::vector<OptionDef>& OptionTable();

// Parses argv. Throws RenderError (usage) naming the option and its accepted values.
Options ParseOptions(int argc, char** argv);

std::string UsageText();

} // namespace qvrender
