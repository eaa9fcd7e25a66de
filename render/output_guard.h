// The renderer never destroys a file: before any work, every output is checked against the
// inputs and against what already exists under its name.
//
// - An output that is one of the inputs (the same file, also through a link or under another
//   name: same device and inode, or the same resolved path) is refused, -y or not.
// - An existing output is replaced only with -y; with -n it is refused. Without either, on a
//   terminal (standard input and standard error, standard input not carrying frames) the user
//   is asked as ffmpeg asks; otherwise it is refused with a line saying how to allow it.
// - Special files (devices, named pipes) are written into, never replaced, and so are not
//   existing outputs here. For a png sequence, the existing outputs are the files in its
//   directory that the pattern names with a frame number in the range to render.
// - The same output given twice is refused (a bad command line).
// - A png sequence pattern is locked for the whole render: a second render of the same
//   pattern in the same directory is refused rather than mixing its frames with the first's.
// - The permission to replace (-y, or "y" at the question) is handed to the outputs
//   (AllowReplacing); without it, an output is put in place only where nothing stands, so a
//   file that appears while the render runs is kept too (output_target.h).
#pragma once

#include <string>
#include <vector>

namespace qvrender {

enum class Overwrite {
    Ask,
    Always,
    Never
};

struct GuardRequest {
    std::vector<std::string> inputs;         // files read (not "-", not ffmpeg's non-file inputs)
    std::vector<std::string> input_patterns; // image sequences read: every file they name
    std::vector<std::string> outputs;        // files written; png sequences as their pattern
    std::vector<bool> is_pattern;            // per output: a png sequence pattern
    int first_frame = 0;                     // the frame numbers a pattern will be written with
    long long last_frame = -1;               // -1: unknown
    Overwrite overwrite = Overwrite::Ask;
    bool stdin_is_data = false; // standard input carries frames: no question can be asked
};

// Throws RenderError (output) for an output that is an input or an existing output that may
// not be replaced. May ask on the terminal.
void GuardOutputs(const GuardRequest& request);

// Whether the file-name part of `path` holds a frame-number directive (%d, %4d, %04d): an image
// sequence's pattern.
bool IsSequencePattern(const std::string& path);

} // namespace qvrender
