// Splits work on the rows of a frame across threads: the renderer's own colour conversions,
// never the plug-in, which the host calls from one thread at a time.
#pragma once

#include <algorithm>
#include <vector>

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#include <thread>
#define QV_RENDER_THREADS 1
#endif

namespace qvrender {

// Calls fn(first_row, end_row) for slices that cover rows 0 to rows - 1 once each. Small
// frames, and builds without threads, take one slice on the calling thread.
template <class Fn>
void ForRowSlices(int rows, Fn fn)
{
    int slices = 1;
#if defined(QV_RENDER_THREADS)
    constexpr int kMinRowsPerSlice = 32;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    slices = std::max(1, std::min({cores, 8, rows / kMinRowsPerSlice}));
#endif
    if (slices <= 1) {
        fn(0, rows);
        return;
    }
#if defined(QV_RENDER_THREADS)
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(slices - 1));
    const auto bound = [rows, slices](int k) {
        return static_cast<int>(static_cast<long long>(rows) * k / slices);
    };
    for (int k = 1; k < slices; ++k) workers.emplace_back(fn, bound(k), bound(k + 1));
    fn(0, bound(1));
    for (std::thread& t : workers) t.join();
#endif
}

} // namespace qvrender
