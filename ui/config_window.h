// The configuration window's procedure: the host hands it every message of the window.
// Returns 1 after an up-down step or an edit field losing the focus, 0 for everything else.
// Declared with the plug-in's other entries in host/plugin.h.
#pragma once

#include "host/plugin.h"
