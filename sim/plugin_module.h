// The host side of the plug-in boundary: loads a plug-in module by path and meets it only
// through its exported GetFilterTable, the way the host editor does.
//
// Load() opens the module (dlopen natively, LoadLibraryA on Windows), calls GetFilterTable,
// and fills the descriptor's `services` (this object's HostServices table) and
// `module_instance` (the module handle: the HMODULE on Windows, the dlopen handle elsewhere).
// The services are:
//   query_selection(edit_handle, first, last): writes the selected range set with
//     set_selection() (default 0..0) and returns 1, when `edit_handle` is this module's
//     edit_handle(); any other handle is left unanswered (nothing written, result 0).
//   colour_to_yc(out, bgr, count): converts `count` colours of three bytes each (blue, green,
//     red) with RgbToYc (sim/yc_colour.h) and returns 1.
//
// Ownership: the PluginModule owns the module handle, the services table and the edit
// handle; the plug-in owns the descriptor and its settings block. Destroying the PluginModule
// unloads the module. The plug-in keeps its state in statics of the module, so a second
// PluginModule of the same file shares that state with the first (the system loads a file
// once); use one at a time per file. Not thread-safe: the host calls the plug-in from one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/boundary.h"

namespace qvsim {

inline constexpr std::size_t kSettingsBlockSize = sizeof(SettingsRecord);
using SettingsBlock = std::array<std::uint8_t, kSettingsBlockSize>;

// The host's record behind an edit handle: the selected frame range.
struct EditSession {
    std::uint32_t magic;
    int first_frame;
    int last_frame;
};

class PluginModule {
public:
    // Loads the module at `path` and performs the host's start-up. On failure returns null and
    // sets *error to a one-line reason (which names the path).
    static std::unique_ptr<PluginModule> Load(const std::string& path, std::string* error);

    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    FilterDescriptor* descriptor() const { return descriptor_; }
    HostServices* services() { return &services_; }
    // HMODULE on Windows, the dlopen handle elsewhere; the value written to module_instance.
    void* module_handle() const { return handle_; }
    // The host's handle for the edit being processed, to put into ProcInfo::edit_handle and
    // to pass to window_callback.
    void* edit_handle() { return &session_; }

    // The selected frame range that query_selection reports.
    void set_selection(int first_frame, int last_frame);
    int selection_first() const { return session_.first_frame; }

    // The settings block as the host stores it: the descriptor's settings_size bytes at
    // settings_data, copied byte for byte.
    SettingsBlock ReadSettings() const;
    void WriteSettings(const SettingsBlock& block);

    // Calls process_callback and returns its result.
    int Process(ProcInfo* info);

    // Sends `message` to the configuration window's procedure (the descriptor's
    // window_callback) as the host does, with wparam and lparam 0, this module's edit handle and
    // no window: the simulator shows none. On the host's initialisation message (1127) the
    // plug-in seeds the calling thread's generator with 0, on its exit message (1128) it
    // releases its field. Returns false, sending nothing, when the plug-in has no window
    // callback; otherwise stores the callback's result in *result if given.
    bool SendWindowMessage(unsigned message, int* result = nullptr);

private:
    PluginModule() = default;

    void* handle_ = nullptr;
    FilterDescriptor* descriptor_ = nullptr;
    HostServices services_{};
    EditSession session_{};
};

} // namespace qvsim
