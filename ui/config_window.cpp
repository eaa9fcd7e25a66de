// Placeholder until the controls land: answers every message with 0.
#include "ui/config_window.h"

extern "C" int QV_CDECL ConfigWindowProc(void*, unsigned, std::uintptr_t, std::intptr_t, void*,
                                         FilterDescriptor*)
{
    return 0;
}
