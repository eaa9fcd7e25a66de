// How many threads the decoder gets: pure, so that the memory estimate (memory_budget.cpp)
// counts what the input stage asks for.
#pragma once

#include <algorithm>

namespace qvrender {

// The decoder's frame threads, for `cores` processors (0 when unknown). Each thread holds a
// picture being decoded and a copy of the decoder's state (about 0.75 MB for H.264), and
// FFmpeg's automatic count is one per processor and one more. The decoder runs on a thread of
// its own beside the plug-in and the encoder and is rarely the slowest stage: with four
// threads, 1080p and 4K clips of usual bit rates still decode faster than the plug-in takes
// them, a render holds 37 MiB (1080p) to 130 MiB (4K) less, and it finishes sooner, fewer
// threads sharing the processors. A clip of an extreme bit rate (1 Gbit/s at 4K) decodes at
// about two thirds of the speed the automatic count gives.
inline int DecoderThreads(int cores) { return std::clamp(cores, 1, 4); }

} // namespace qvrender
