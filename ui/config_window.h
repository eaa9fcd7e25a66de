// The configuration window's procedure: the host hands it every message of the window.
#pragma once

#include "host/boundary.h"

// Returns 1 after an up-down step or an edit field losing the focus, 0 for everything else.
extern "C" int QV_CDECL ConfigWindowProc(void* window, unsigned message, std::uintptr_t wparam,
                                         std::intptr_t lparam, void* edit_handle,
                                         FilterDescriptor* filter);
