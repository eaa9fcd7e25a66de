// The host side of the fuzzers: the plug-in reached through GetFilterTable the way a host
// reaches it, two services, and frame buffers that hold exactly height × stride pixels so that
// AddressSanitizer reports any access outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/boundary.h"

namespace fuzzhost {

// The first frame of the selection that query_selection reports for the next call.
inline int selection_first = 0;

inline int QV_CDECL QuerySelection(void*, int* first, int* last)
{
    *first = selection_first;
    *last = selection_first; // never used by the plug-in
    return 1;
}

// Any fixed map from colour to pixel will do; this one keeps all three bytes visible.
inline YcPixel BackgroundPixel(const std::uint8_t* bgr)
{
    return YcPixel{static_cast<std::int16_t>(bgr[0] | (bgr[1] << 8)), static_cast<std::int16_t>(bgr[2]),
                   static_cast<std::int16_t>(-7)};
}

inline int QV_CDECL ColourToYc(YcPixel* out, const std::uint8_t* bgr, int count)
{
    for (int i = 0; i < count; ++i) out[i] = BackgroundPixel(bgr + 3 * i);
    return 1;
}

inline HostServices services = [] {
    HostServices s{};
    s.query_selection = &QuerySelection;
    s.colour_to_yc = &ColourToYc;
    return s;
}();

// GetFilterTable followed by what a host fills in before the first callback.
inline FilterDescriptor* LoadFilter()
{
    FilterDescriptor* filter = GetFilterTable();
    filter->services = &services;
    filter->module_instance = nullptr;
    return filter;
}

// One of the host's messages to the configuration window, through the descriptor's window
// callback as a host sends it.
inline int SendToWindow(FilterDescriptor* filter, unsigned message)
{
    return filter->window_callback(nullptr, message, 0, 0, nullptr, filter);
}

// Pixels in a buffer of the given geometry: height × stride, or none when either is not
// positive (the plug-in must then touch nothing).
inline std::size_t BufferPixels(int height, int stride)
{
    if (height <= 0 || stride <= 0) return 0;
    return static_cast<std::size_t>(height) * static_cast<std::size_t>(stride);
}

// One heap block of exactly `count` pixels; malloc(0) still gives a distinct pointer, with no
// byte that may be touched.
class PixelBuffer {
public:
    explicit PixelBuffer(std::size_t count)
        : count_(count)
        , data_(static_cast<YcPixel*>(std::malloc(count * sizeof(YcPixel))))
    {
        if (data_ == nullptr) std::abort();
    }
    ~PixelBuffer() { std::free(data_); }
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    YcPixel* data() const { return data_; }
    std::size_t size() const { return count_; }

private:
    std::size_t count_;
    YcPixel* data_;
};

inline bool SamePixel(const YcPixel& a, const YcPixel& b)
{
    return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
}

// A recognisable pixel for position i of a buffer tagged `tag`.
inline YcPixel PatternPixel(std::size_t i, int tag)
{
    return YcPixel{static_cast<std::int16_t>(i), static_cast<std::int16_t>(tag),
                   static_cast<std::int16_t>(i >> 16)};
}

// The rebuild test, kept apart from the plug-in's: geometry and trigger as integers, the three
// speeds as doubles where a NaN is never equal.
inline bool FieldSettingsDiffer(const SettingsRecord& a, const SettingsRecord& b)
{
    const double a_spread = a.spread_speed, b_spread = b.spread_speed;
    const double a_mean = a.speed_mean, b_mean = b.speed_mean;
    const double a_range = a.speed_range, b_range = b.speed_range;
    return a.frame_width != b.frame_width || a.frame_height != b.frame_height ||
           a.frame_stride != b.frame_stride || a.trigger_x != b.trigger_x || a.trigger_y != b.trigger_y ||
           !(a_spread == b_spread) || !(a_mean == b_mean) || !(a_range == b_range);
}

} // namespace fuzzhost
