#include "render/progress.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvrender {

bool Progress::StderrIsTerminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

Progress::Progress(bool enabled, long long total_frames)
    : enabled_(enabled), total_(total_frames), start_(std::chrono::steady_clock::now()), last_draw_(start_)
{
}

Progress::~Progress() { Finish(); }

void Progress::Update(long long frames_done)
{
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100) && frames_done != total_) return;
    last_draw_ = now;
    Draw(frames_done);
}

void Progress::Draw(long long frames_done)
{
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double fps = elapsed > 0 ? static_cast<double>(frames_done) / elapsed : 0.0;
    char line[160];
    if (total_ > 0) {
        constexpr int kBarWidth = 24;
        const long long capped = frames_done < total_ ? frames_done : total_;
        const int filled = static_cast<int>(capped * kBarWidth / total_);
        const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                                std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
        const long long left = fps > 0 ? static_cast<long long>(static_cast<double>(total_ - capped) / fps + 0.5) : 0;
        std::snprintf(line, sizeof(line), "\r[%s] frame %lld/%lld  %.1f fps  %lld:%02lld left ", bar.c_str(), capped,
                      total_, fps, left / 60, left % 60);
    } else {
        std::snprintf(line, sizeof(line), "\rframe %lld  %.1f fps ", frames_done, fps);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Finish()
{
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace qvrender
