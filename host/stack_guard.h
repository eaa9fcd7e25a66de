// The stack protector's guard value and its failure handler, our own rather than libssp's:
// libssp seeds its guard from a constructor while Windows attaches the DLL, through ADVAPI32's
// crypto provider, which may load further DLLs under the loader lock. Loading the plug-in runs
// no code of ours; the guard is seeded on the first GetFilterTable instead, before any function
// with a guard runs.
#pragma once

// Seeds the guard once, the way the Microsoft runtime seeds its security cookie: from the
// system time, the process and thread ids, the tick count, the performance counter and a stack
// address, none of which loads a DLL or takes a lock. Must be called from a function without a
// guard of its own (QV_NO_STACK_PROTECTOR), since the value changes under it.
void SeedStackGuard();

#if defined(__GNUC__)
#define QV_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#else
#define QV_NO_STACK_PROTECTOR
#endif
