// Every failure of an output after the render has started, in one place: the line the user
// reads and the exit status that goes with it. The outputs of both back ends, the raw output
// and the placing of files (output_target.h) throw through these; the refusals before any work
// (an output that is an input, one that exists) are the guard's (output_guard.h).
#pragma once

#include <string>

namespace qvrender {

// "cannot write output 'PATH': WHY" (exit 4).
[[noreturn]] void ThrowCannotWrite(const std::string& path, const std::string& why);
// "cannot DOING 'PATH': WHY" (exit 4): a step of making the output other than writing it
// ("encode", "set up the encoder for 1920x1080 frames in", "make the gif").
[[noreturn]] void ThrowCannotMake(const std::string& doing, const std::string& path, const std::string& why);
// "out of memory: cannot DOING 'PATH' (WHY)" (exit 10).
[[noreturn]] void ThrowOutOfMemory(const std::string& doing, const std::string& path, const std::string& why);
// "this FFmpeg has no NAME encoder" (exit 4).
[[noreturn]] void ThrowNoEncoder(const std::string& name);
// "cannot put output 'PATH' in place: WHY" (exit 4).
[[noreturn]] void ThrowCannotPlace(const std::string& path, const std::string& why);
// A file that may not be replaced appeared at PATH while the render ran (exit 4).
[[noreturn]] void ThrowAppeared(const std::string& path);
// Writing to standard output failed with `error` (errno): its reader went away (EPIPE, exit
// 7), or another failure (exit 4).
[[noreturn]] void ThrowStandardOutputFailed(int error);
// The ffmpeg program encoding PATH: it stopped reading frames (exit 7), a write to it failed
// (exit 6), or it ended with `status` (exit 6; above 128: 128 + a signal's number), its last
// line of errors `line`.
[[noreturn]] void ThrowEncoderStoppedReading(const std::string& path);
[[noreturn]] void ThrowCannotFeedEncoder(const std::string& path, const std::string& why);
[[noreturn]] void ThrowEncoderFailed(const std::string& path, int status, const std::string& line);

} // namespace qvrender
