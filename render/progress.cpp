/*
 * Draws the renderer's one-line progress report on standard error and builds the text it and the
 * end-of-run summary show. Update throttles the calls, Draw builds each line from the elapsed time
 * and the terminal's current width, and Finish erases the line. drawn_ is shared by all three: it
 * lets the first Update always draw, and it lets Finish erase only what was actually drawn. The
 * destructor calls Finish, so the line is cleared even when Finish was never called.
 */
#include "render/progress.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace qvrender {
namespace {

// The text is cut at 127 characters, which is more than any format used here produces.
std::string Format(const char* format, auto... values)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, values...);
    return text;
}

} // namespace

bool Progress::StderrIsTerminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

int TerminalColumns()
{
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
#else
    winsize size{};
    // The ioctl fails when standard error is not a terminal, and the code then falls back to
    // $COLUMNS.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    if (const char* env = std::getenv("COLUMNS"); env != nullptr) {
        char* end = nullptr;
        const long columns = std::strtol(env, &end, 10);
        // $COLUMNS is used only when the whole value is a number from 1 to 10000. A value such as
        // "80x" or "0" falls through to 80.
        if (end != env && *end == '\0' && columns > 0 && columns <= 10000) return static_cast<int>(columns);
    }
    return 80;
}

std::string ProgressText(long long done, long long total, double frames_per_second, int columns)
{
    // With 1 column or fewer, room is 0, so only an empty string fits (forms.back().substr(0, 0)).
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    const std::string rate = Format("%.1f fps", frames_per_second);
    std::vector<std::string> forms; // longest first, without the bar
    if (total > 0) {
        // If done runs past total, it is capped, so the count never reads past the total and the
        // bar never overfills.
        const long long capped = done < total ? done : total;
        const double seconds_left =
            frames_per_second > 0 ? static_cast<double>(total - capped) / frames_per_second : 0;
        // The time left is rounded to whole seconds. For example, 90 frames left at 30 fps gives 3
        // s, shown as "0:03 left".
        const long long left = static_cast<long long>(seconds_left + 0.5);
        const std::string count = Format("%lld/%lld", capped, total);
        const std::string full =
            "frame " + count + "  " + rate + "  " + Format("%lld:%02lld left", left / 60, left % 60);
        // The bar, up to 24 characters, where at least 10 fit beside the full text.
        constexpr std::size_t kMaxBar = 24;
        constexpr std::size_t kMinBar = 10;
        // The 3 counts the brackets and the space. Example: a 40-character full text on 80 columns
        // gives room 79 ≥ 53, so width = min(24, 36) = 24. At 50 of 100 frames that is 12 '#' and
        // 12 '.'.
        if (room >= full.size() + 3 + kMinBar) {
            const std::size_t width = std::min(kMaxBar, room - full.size() - 3);
            // Integer division rounds down, so the bar is full only when capped equals total.
            const std::size_t filled =
                static_cast<std::size_t>(capped) * width / static_cast<std::size_t>(total);
            std::string bar = "[";
            bar.append(filled, '#');
            bar.append(width - filled, '.');
            bar += "] ";
            bar += full;
            return bar;
        }
        // Without a bar, the first of these forms that fits is used, dropping the time left, then
        // the rate, then the word "frame".
        forms = {full, "frame " + count + "  " + rate, "frame " + count, count};
    } else {
        const std::string count = Format("%lld", done);
        forms = {"frame " + count + "  " + rate, "frame " + count, count};
    }
    for (const std::string& form : forms)
        if (form.size() <= room) return form;
    return forms.back().substr(0, room);
}

std::string SummaryLine(long long frames, double seconds, const std::vector<std::string>& outputs)
{
    // A run of zero seconds reports 0 frames/s rather than dividing by zero.
    std::string line = Format("%lld frame%s in %.2f s (%.1f frames/s)", frames, frames == 1 ? "" : "s",
                              seconds, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
    for (std::size_t i = 0; i < outputs.size(); ++i) line += (i == 0 ? " -> " : ", ") + outputs[i];
    return line;
}

Progress::Progress(bool enabled, long long total_frames)
    : enabled_(enabled)
    , total_(total_frames)
    , start_(std::chrono::steady_clock::now())
    , last_draw_(start_)
{}

Progress::~Progress() { Finish(); }

void Progress::Update(long long frames_done)
{
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // A call is skipped within 100 ms of the last draw, except for the first call and the call for
    // the last frame, so the final count always shows.
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100) && frames_done != total_) return;
    last_draw_ = now;
    Draw(frames_done);
}

void Progress::Draw(long long frames_done)
{
    // The rate is the average since construction, not the rate of recent frames.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = elapsed > 0 ? static_cast<double>(frames_done) / elapsed : 0.0;
    // Back to the line's start, the text, then clear what a longer earlier line left.
    std::string line = "\r";
    line += ProgressText(frames_done, total_, fps, TerminalColumns());
    // The ANSI erase-to-end-of-line sequence.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Finish()
{
    // After this, drawn_ is false, so a second call (for example, the destructor's after an
    // explicit Finish) does nothing.
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace qvrender
