/*
 * Turns each failure of an output after the render has started into a RenderError that carries the
 * user's message and its exit status, such as kExitOutput, kExitNoMemory, kExitBrokenPipe or
 * kExitFfmpegFailed; every function builds its text from the path, the step and the reason, then
 * throws, so none returns.
 */
#include "render/output_errors.h"

#include <cerrno>
#include <cstring>

#include "render/render_error.h"

namespace qvrender {

void ThrowCannotWrite(const std::string& path, const std::string& why)
{
    throw RenderError(kExitOutput, "cannot write output '" + path + "': " + why);
}

void ThrowCannotMake(const std::string& doing, const std::string& path, const std::string& why)
{
    throw RenderError(kExitOutput, "cannot " + doing + " '" + path + "': " + why);
}

void ThrowOutOfMemory(const std::string& doing, const std::string& path, const std::string& why)
{
    throw RenderError(kExitNoMemory, "out of memory: cannot " + doing + " '" + path + "' (" + why + ")");
}

void ThrowNoEncoder(const std::string& name)
{
    throw RenderError(kExitOutput, "this FFmpeg has no " + name + " encoder");
}

void ThrowCannotPlace(const std::string& path, const std::string& why)
{
    throw RenderError(kExitOutput, "cannot put output '" + path + "' in place: " + why);
}

void ThrowAppeared(const std::string& path)
{
    throw RenderError(kExitOutput, "output '" + path +
                                       "' appeared while rendering (another program or render wrote it); "
                                       "it is kept and this render is not put in its place (give -y to "
                                       "replace it)");
}

void ThrowStandardOutputFailed(int error)
{
    // EPIPE means the reader closed the pipe and gets the broken-pipe status; any other errno
    // becomes an output error with strerror's text.
    if (error == EPIPE)
        throw RenderError(kExitBrokenPipe, "standard output was closed by its reader (broken pipe)");
    throw RenderError(kExitOutput, std::string("cannot write to standard output: ") + std::strerror(error));
}

void ThrowEncoderStoppedReading(const std::string& path)
{
    throw RenderError(kExitBrokenPipe, "ffmpeg stopped reading frames for '" + path + "' (broken pipe)");
}

void ThrowCannotFeedEncoder(const std::string& path, const std::string& why)
{
    throw RenderError(kExitFfmpegFailed, "cannot send frames to ffmpeg for '" + path + "': " + why);
}

void ThrowEncoderFailed(const std::string& path, int status, const std::string& line)
{
    std::string message = "ffmpeg failed writing '" + path + "' (";
#if !defined(_WIN32)
    // A status above 128 is read as 128 plus a signal's number, so 137 reads "killed by signal 9";
    // on Windows every status is shown as an exit status.
    if (status > 128)
        message += "killed by signal " + std::to_string(status - 128);
    else
#endif
        message += "exit status " + std::to_string(status);
    message += ")";
    // With no error line from ffmpeg, the message ends at the closing parenthesis.
    if (!line.empty()) message += ": " + line;
    throw RenderError(kExitFfmpegFailed, message);
}

} // namespace qvrender
