// A one-line progress bar on standard error: frames done (of the total when known), frames
// per second and the time left. Drawn only when enabled (by default: standard error is a
// terminal), at most ten times a second, and erased at the end. The line never wraps: it is
// fitted to the terminal's width, asked afresh for every draw (so a resize is followed), by
// dropping first the bar, then the time left, then the rate.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qvrender {

class Progress {
public:
    Progress(bool enabled, long long total_frames);
    ~Progress();
    void Update(long long frames_done);
    void Finish();

    static bool StderrIsTerminal();

private:
    void Draw(long long frames_done);

    bool enabled_;
    bool drawn_ = false;
    long long total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// The columns of the terminal on standard error; else $COLUMNS; else 80.
int TerminalColumns();

// The progress line's text for a terminal of `columns` columns: at most columns - 1
// characters (writing the last column makes some terminals wrap). total < 0: unknown.
std::string ProgressText(long long done, long long total, double frames_per_second, int columns);

// "N frames in S s (R frames/s) -> OUTPUT, OUTPUT".
std::string SummaryLine(long long frames, double seconds, const std::vector<std::string>& outputs);

} // namespace qvrender
