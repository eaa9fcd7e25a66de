// The records the host and the plug-in exchange, and the entries between them.
//
// Ownership: the host owns ProcInfo, both frame buffers, HostServices and the configuration
// window; the plug-in owns the FilterDescriptor, the live SettingsRecord and its snapshot.
// The host fills `services` and `module_instance` of the descriptor before the first callback.
// Overlap: the host never runs the processing callback while it delivers a message to the
// configuration window, and calls GetFilterTable before any callback.
// Every entry, the host's services included, uses the C calling convention. Nothing thrown
// ever crosses this boundary.
//
// The host is a 32-bit program: the offsets asserted for 32-bit targets are the ones it relies
// on. On 64-bit targets pointers widen and the records keep the same field order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/pixel_settings.h"

#if defined(_WIN32)
#define QV_CDECL __cdecl
#else
#define QV_CDECL
#endif

#define QV_IS_32BIT (UINTPTR_MAX == 0xffffffffu)

// The host's record of one frame. Only the named fields are used by the plug-in; the others
// belong to the host.
struct ProcInfo {
    std::int32_t host_flags; // 0
    YcPixel* image;          // the frame; holds the result after the call
    YcPixel* scratch;        // second buffer, composed into
    std::int32_t width;      // pixels
    std::int32_t height;     // lines
    std::int32_t stride;     // pixels per line of both buffers
    std::int32_t host_word_24;
    std::int32_t frame_number; // current frame
    std::int32_t host_words_32[7];
    void* edit_handle; // passed back to query_selection
    std::int32_t host_words_tail[8];
};

struct FilterDescriptor;

using QuerySelectionFn = int(QV_CDECL*)(void* edit_handle, int* first, int* last);
// Converts one colour (bytes blue, green, red) into a host pixel.
using ColourToYcFn = int(QV_CDECL*)(YcPixel* out, const std::uint8_t* bgr, int count);

// The host's table of services; the plug-in uses two entries.
struct HostServices {
    void* host_entries_0[28];
    QuerySelectionFn query_selection; // byte 112 on the 32-bit host
    void* host_entry_29;
    ColourToYcFn colour_to_yc; // byte 120 on the 32-bit host
    void* host_entries_tail[33];
};

using ProcessCallback = int(QV_CDECL*)(FilterDescriptor* filter, ProcInfo* info);
// window: the configuration window's handle; wparam and lparam are the message's own words.
using WindowCallback = int(QV_CDECL*)(void* window, unsigned message, std::uintptr_t wparam,
                                      std::intptr_t lparam, void* edit_handle, FilterDescriptor* filter);

// Returned by GetFilterTable. The plug-in never writes it; the host fills `services` and
// `module_instance` and reads the rest. Every word not named here is zero.
struct FilterDescriptor {
    std::uint32_t flags;
    std::int32_t window_width;
    std::int32_t window_height;
    const char* display_name; // Shift-JIS
    std::uintptr_t zero_10[8];
    ProcessCallback process_callback;
    std::uintptr_t zero_34[3];
    WindowCallback window_callback; // empty where there is no configuration window
    std::uintptr_t zero_44[2];
    SettingsRecord* settings_data;
    std::int32_t settings_size;
    const char* info_text; // Shift-JIS
    std::uintptr_t zero_58[2];
    HostServices* services; // filled by the host
    std::uintptr_t zero_64;
    void* module_instance; // filled by the host
    std::uintptr_t zero_6c[5];
};

#if QV_IS_32BIT
static_assert(sizeof(ProcInfo) == 96);
static_assert(offsetof(ProcInfo, image) == 4);
static_assert(offsetof(ProcInfo, scratch) == 8);
static_assert(offsetof(ProcInfo, width) == 12);
static_assert(offsetof(ProcInfo, height) == 16);
static_assert(offsetof(ProcInfo, stride) == 20);
static_assert(offsetof(ProcInfo, frame_number) == 28);
static_assert(offsetof(ProcInfo, edit_handle) == 60);

static_assert(offsetof(HostServices, query_selection) == 112);
static_assert(offsetof(HostServices, colour_to_yc) == 120);

static_assert(sizeof(FilterDescriptor) == 0x80);
static_assert(offsetof(FilterDescriptor, flags) == 0x00);
static_assert(offsetof(FilterDescriptor, window_width) == 0x04);
static_assert(offsetof(FilterDescriptor, window_height) == 0x08);
static_assert(offsetof(FilterDescriptor, display_name) == 0x0C);
static_assert(offsetof(FilterDescriptor, zero_10) == 0x10);
static_assert(offsetof(FilterDescriptor, process_callback) == 0x30);
static_assert(offsetof(FilterDescriptor, zero_34) == 0x34);
static_assert(offsetof(FilterDescriptor, window_callback) == 0x40);
static_assert(offsetof(FilterDescriptor, zero_44) == 0x44);
static_assert(offsetof(FilterDescriptor, settings_data) == 0x4C);
static_assert(offsetof(FilterDescriptor, settings_size) == 0x50);
static_assert(offsetof(FilterDescriptor, info_text) == 0x54);
static_assert(offsetof(FilterDescriptor, zero_58) == 0x58);
static_assert(offsetof(FilterDescriptor, services) == 0x60);
static_assert(offsetof(FilterDescriptor, zero_64) == 0x64);
static_assert(offsetof(FilterDescriptor, module_instance) == 0x68);
static_assert(offsetof(FilterDescriptor, zero_6c) == 0x6C);
#endif

// Option bits the host reads (bits 10, 14 and 19).
inline constexpr std::uint32_t kFilterFlags = 0x00084400u;
inline constexpr int kConfigWindowWidth = 320;
inline constexpr int kConfigWindowHeight = 276;

// Messages the host sends to the configuration window; each is answered with 0.
inline constexpr unsigned kMsgHostRefresh = 1124;
inline constexpr unsigned kMsgHostInit = 1127;
inline constexpr unsigned kMsgHostExit = 1128;

extern "C" {
FilterDescriptor* QV_CDECL GetFilterTable(void);
}
