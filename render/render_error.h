// The renderer's failures: one line for the user and the exit status that goes with it.
#pragma once

#include <stdexcept>
#include <string>

namespace qvrender {

// Exit statuses, also listed in the usage text.
enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 2,         // unknown option, missing or out-of-range value
    kExitInput = 3,         // input (or settings file) missing, unreadable or undecodable
    kExitOutput = 4,        // output cannot be created, written or put in place
    kExitFfmpegMissing = 5, // ffmpeg (or ffprobe) cannot be started
    kExitFfmpegFailed = 6,  // ffmpeg ended with an error while encoding
    kExitBrokenPipe = 7,    // the reader of our output went away
    kExitPlugin = 8,        // the plug-in module cannot be loaded or misbehaves
    kExitDamaged = 9,       // the input is damaged: the output holds the frames that could be read
    kExitNoMemory = 10,     // not enough memory for frames of the size asked for
    kExitInterrupted = 130,
};

class RenderError : public std::runtime_error {
public:
    RenderError(int status, const std::string& message)
        : std::runtime_error(message)
        , status_(status)
    {}
    int status() const { return status_; }

private:
    int status_;
};

} // namespace qvrender
