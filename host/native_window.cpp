// The window callback where there is no configuration window: the host's window-initialisation
// and exit messages still reach the engine's state, through the same functions as on Windows.
#include "effect/float_state.h"
#include "host/plugin.h"

namespace {

QV_FLOAT_WORK int HandleMessage(unsigned message)
{
    switch (message) {
    case kMsgHostInit: OnHostWindowInit(); return 0;
    case kMsgHostExit: OnHostWindowExit(); return 0;
    default: return 0;
    }
}

} // namespace

extern "C" int QV_CDECL ConfigWindowProc(void* /*window*/, unsigned message, std::uintptr_t /*wparam*/,
                                         std::intptr_t /*lparam*/, void* /*edit_handle*/,
                                         FilterDescriptor* /*filter*/)
{
    const FloatState engine_state;
    return HandleMessage(message);
}
