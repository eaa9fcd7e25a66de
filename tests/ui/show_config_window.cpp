// Shows the configuration window as the host does after start-up: created, initialised and
// refreshed with the default settings. Prints "ready" once it is up and keeps it on screen
// for the given number of seconds (default 10), then closes it. Used for the screenshot.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/config_window_host.h"
#include "sim/plugin_module.h"

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : QV_MODULE_PATH;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    qvsim::RegisterCommonControls();
    std::string error;
    std::unique_ptr<qvsim::PluginModule> module = qvsim::PluginModule::Load(path, &error);
    if (!module) {
        std::fprintf(stderr, "show_config_window: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<qvsim::ConfigWindowHost> host =
        qvsim::ConfigWindowHost::Create(module.get(), &error, 0, 0);
    if (!host) {
        std::fprintf(stderr, "show_config_window: %s\n", error.c_str());
        return 1;
    }
    // The main window stays behind, out of the picture; the configuration window is in front.
    SetWindowPos(host->main_window(), nullptr, 400, 300, 200, 120, SWP_NOZORDER);
    host->Refresh();
    SetForegroundWindow(host->config_window());
    qvsim::ConfigWindowHost::PumpMessages();
    std::printf("ready\n");
    std::fflush(stdout);

    const DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000u;
    while (static_cast<LONG>(end - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        qvsim::ConfigWindowHost::PumpMessages();
    }
    host->Close();
    return 0;
}
