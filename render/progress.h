// A one-line progress bar on standard error: frames done (of the total when known), frames
// per second and the time left. Drawn only when enabled (by default: standard error is a
// terminal), at most ten times a second, and erased at the end.
#pragma once

#include <chrono>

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

} // namespace qvrender
