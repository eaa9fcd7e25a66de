// The host side of the configuration window (Windows only): a main window and, owned by it,
// the configuration window of the descriptor's size, whose window procedure hands every
// message to the plug-in's window_callback, as the host editor does.
//
// The host sends 1127 (initialise) right after creating the window, 1124 (refresh) whenever it
// changes the settings itself, and 1128 (exit) before it closes the window. It answers every
// WM_NOTIFY with 0, so an up-down's UDN_DELTAPOS lets the control move. The window_callback's
// result is recorded, not acted on. The process must have registered the up-down class
// (RegisterCommonControls): the plug-in relies on the host for it.
//
// Ownership: the host owns both windows and destroys them on Close() or destruction; the
// PluginModule must outlive it. One thread: create, use and destroy it on the thread that
// pumps its messages.
#pragma once

#if !defined(_WIN32)
#error "The configuration window host is Windows only"
#endif

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/plugin_module.h"

namespace qvsim {

// InitCommonControlsEx for the up-down class; safe to call more than once.
bool RegisterCommonControls();

// One call of window_callback as the host made it.
struct CallbackCall {
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    int result;
};

// A key or wheel message the main window received.
struct OwnerMessage {
    unsigned message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

class ConfigWindowHost {
public:
    // Creates the main window and the configuration window (shown, at `x`, `y` on the screen)
    // and sends 1127. Null on failure, with *error set.
    static std::unique_ptr<ConfigWindowHost> Create(PluginModule* module, std::string* error, int x = 40,
                                                    int y = 40);
    ~ConfigWindowHost();
    ConfigWindowHost(const ConfigWindowHost&) = delete;
    ConfigWindowHost& operator=(const ConfigWindowHost&) = delete;

    HWND main_window() const { return main_window_; }
    HWND config_window() const { return config_window_; }
    PluginModule* module() const { return module_; }

    // Sends 1124 and returns the callback's result.
    int Refresh();
    // Writes the whole settings block, as the host does with stored settings, then refreshes.
    void ChangeSettings(const SettingsBlock& block);
    // Sends 1128, then destroys both windows. Later calls do nothing.
    void Close();

    // Dispatches every message waiting in this thread's queue.
    static void PumpMessages();

    const std::vector<CallbackCall>& callbacks() const { return callbacks_; }
    const std::vector<OwnerMessage>& owner_messages() const { return owner_messages_; }
    void ClearRecords();

private:
    ConfigWindowHost() = default;
    static LRESULT CALLBACK ConfigProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    int Send(unsigned message);

    PluginModule* module_ = nullptr;
    HWND main_window_ = nullptr;
    HWND config_window_ = nullptr;
    bool closed_ = false;
    std::vector<CallbackCall> callbacks_;
    std::vector<OwnerMessage> owner_messages_;
};

} // namespace qvsim
