// The plug-in's glue between the host's records and the effect engine: the processing
// callback, the generator state of each calling thread, and what the configuration window's
// initialisation and exit messages do to the engine's state. Knows nothing of the engine's
// types, so the window code can include it.
#pragma once

#include <cstdint>

#include "host/boundary.h"

// The calling thread's generator state: 1 on a thread never seeded. Builds of the plug-in's
// field draw from it (effect/random.h has the generator itself).
void SeedRandom(std::uint32_t seed);
std::uint32_t LoadRandomState();
// Advances the calling thread's state and returns the draw, 0 to 32767.
int NextRandom();

// The host's window-initialisation message (1127): seeds the calling thread's generator with 0.
void OnHostWindowInit();
// The host's exit message (1128): releases the plug-in's particle field.
void OnHostWindowExit();

// Releases the plug-in's particle field, if any; with none it does nothing.
void ReleasePluginField();

// The processing callback: asks the host for the selection, keeps the frame geometry in the
// live settings, rebuilds the field when the change test or a missing field calls for it,
// composes the frame into its scratch buffer and exchanges the buffers. Returns 1 for every
// frame. A frame without pixels (width or height ≤ 0) has nothing to compose and is exchanged
// whatever its stride; a frame of pixels for which no field could be made passes through
// unexchanged and the next frame tries again.
extern "C" int QV_CDECL ProcessFrame(FilterDescriptor* filter, ProcInfo* info);

// The window callback: ui/config_window.cpp on Windows; elsewhere host/native_window.cpp, which
// handles messages 1127 and 1128 as the Windows window does and returns 0 for every message.
extern "C" int QV_CDECL ConfigWindowProc(void* window, unsigned message, std::uintptr_t wparam,
                                         std::intptr_t lparam, void* edit_handle, FilterDescriptor* filter);
