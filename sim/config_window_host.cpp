/*
 * Hosts a plug-in's configuration window the way the host editor does. Create registers two window
 * classes once, makes a main window and an owned configuration window (each carrying the host
 * pointer in GWLP_USERDATA), sends the initialise message and pumps the queue. ConfigProc hands
 * every message to the descriptor's window_callback and records each call with its result, while
 * MainProc records key and wheel messages and swallows them. Send reads back the last recorded
 * result, so it relies on SendMessageA running ConfigProc synchronously on this thread. Close
 * sends the exit message before destroying both windows.
 */
#include "sim/config_window_host.h"

#include <commctrl.h>

namespace qvsim {
namespace {

constexpr char kMainClass[] = "QuorvelHostMain";
constexpr char kConfigClass[] = "QuorvelHostConfig";

bool RegisterClasses(WNDPROC main_proc, WNDPROC config_proc)
{
    // Registration runs once per process after a success; a failed attempt leaves the flag false,
    // so a later Create tries again.
    static bool registered = false;
    if (registered) {
        return true;
    }
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA main_class = {};
    main_class.cbSize = sizeof main_class;
    main_class.lpfnWndProc = main_proc;
    main_class.hInstance = instance;
    main_class.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    main_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    main_class.lpszClassName = kMainClass;
    // The configuration class copies the main one and differs only in procedure, background brush
    // and name.
    WNDCLASSEXA config_class = main_class;
    config_class.lpfnWndProc = config_proc;
    config_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    config_class.lpszClassName = kConfigClass;
    // The && skips the second registration when the first one fails.
    registered = RegisterClassExA(&main_class) != 0 && RegisterClassExA(&config_class) != 0;
    return registered;
}

ConfigWindowHost* HostOf(HWND window)
{
    // Null until Attach runs at WM_NCCREATE, so both procedures skip the host work for any message
    // that arrives before it.
    return reinterpret_cast<ConfigWindowHost*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

void Attach(HWND window, LPARAM create_lparam)
{
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(create_lparam);
    // lpCreateParams is the host.get() pointer passed as CreateWindowExA's last argument, which
    // ties each window to its host.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
}

} // namespace

bool RegisterCommonControls()
{
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES;
    return InitCommonControlsEx(&controls) != FALSE;
}

std::unique_ptr<ConfigWindowHost> ConfigWindowHost::Create(PluginModule* module, std::string* error, int x,
                                                           int y)
{
    std::string ignored;
    // A null `error` is allowed; the messages then go to a local string and are dropped.
    if (error == nullptr) {
        error = &ignored;
    }
    FilterDescriptor* descriptor = module != nullptr ? module->descriptor() : nullptr;
    if (descriptor == nullptr || descriptor->window_callback == nullptr) {
        *error = "the plug-in has no configuration window";
        return nullptr;
    }
    if (!RegisterClasses(&ConfigWindowHost::MainProc, &ConfigWindowHost::ConfigProc)) {
        *error = "cannot register the host's window classes";
        return nullptr;
    }

    // The constructor is private, so the host is made with new rather than make_unique.
    std::unique_ptr<ConfigWindowHost> host(new ConfigWindowHost());
    host->module_ = module;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    host->main_window_ = CreateWindowExA(0, kMainClass, "Quorvel host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0,
                                         0, 640, 480, nullptr, nullptr, instance, host.get());
    if (host->main_window_ == nullptr) {
        *error = "cannot create the host's main window";
        return nullptr;
    }
    // A top-level window owned by the main window, of the size the descriptor asks for.
    host->config_window_ = CreateWindowExA(WS_EX_TOOLWINDOW, kConfigClass, descriptor->display_name,
                                           WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | WS_CLIPCHILDREN,
                                           x, y, descriptor->window_width, descriptor->window_height,
                                           host->main_window_, nullptr, instance, host.get());
    if (host->config_window_ == nullptr) {
        *error = "cannot create the configuration window";
        DestroyWindow(host->main_window_);
        return nullptr;
    }
    // The initialise message reaches ConfigProc directly; PumpMessages then dispatches whatever
    // creating the windows left queued.
    host->Send(kMsgHostInit);
    PumpMessages();
    return host;
}

ConfigWindowHost::~ConfigWindowHost() { Close(); }

int ConfigWindowHost::Send(unsigned message)
{
    SendMessageA(config_window_, message, 0, 0);
    // This is the result of the most recent recorded call, normally the one for this message;
    // before any call has been recorded it is 0.
    return callbacks_.empty() ? 0 : callbacks_.back().result;
}

int ConfigWindowHost::Refresh() { return Send(kMsgHostRefresh); }

void ConfigWindowHost::ChangeSettings(const SettingsBlock& block)
{
    module_->WriteSettings(block);
    Refresh();
}

void ConfigWindowHost::Close()
{
    if (closed_) {
        return;
    }
    // Exit is sent while the configuration window still exists; closed_ is set next, so the
    // destructor's Close does nothing after an explicit one.
    Send(kMsgHostExit);
    closed_ = true;
    DestroyWindow(config_window_);
    DestroyWindow(main_window_);
    // Dispatches the messages that destroying the windows posted to this thread's queue.
    PumpMessages();
}

void ConfigWindowHost::PumpMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void ConfigWindowHost::ClearRecords()
{
    callbacks_.clear();
    owner_messages_.clear();
}

LRESULT CALLBACK ConfigWindowHost::ConfigProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        Attach(window, lparam);
    }
    ConfigWindowHost* host = HostOf(window);
    if (host != nullptr) {
        FilterDescriptor* descriptor = host->module_->descriptor();
        const int result = descriptor->window_callback(window, message, wparam, lparam,
                                                       host->module_->edit_handle(), descriptor);
        // Each call is recorded after the callback returns, so the result is included; that result
        // never changes what ConfigProc returns.
        host->callbacks_.push_back(CallbackCall{message, wparam, lparam, result});
    }
    switch (message) {
    case WM_NOTIFY:
        // 0 for UDN_DELTAPOS lets the up-down move to its new position.
        return 0;
    case kMsgHostRefresh:
    case kMsgHostInit:
    case kMsgHostExit: return 0;
    default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

LRESULT CALLBACK ConfigWindowHost::MainProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        Attach(window, lparam);
    }
    ConfigWindowHost* host = HostOf(window);
    // Key and wheel messages are recorded and answered with 0, so DefWindowProcA never sees them.
    if (host != nullptr && (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_MOUSEWHEEL)) {
        host->owner_messages_.push_back(OwnerMessage{message, wparam, lparam});
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

} // namespace qvsim
