// The floating-point states a host process may leave on the thread that calls the plug-in, and
// a way to call an entry under one of them. The states are MXCSR values: the test's own code
// runs in the default state and only the entry runs in the host's.
#pragma once

#include <cstdint>

namespace hoststate {

inline constexpr std::uint32_t kDefaultMxcsr = 0x1F80; // exceptions masked, round to nearest
inline constexpr std::uint32_t kFlagBits = 0x003F;     // the sticky exception flags

struct HostState {
    const char* name;
    std::uint32_t mxcsr;
};

inline constexpr HostState kHostStates[] = {
    {"default", kDefaultMxcsr},
    {"sticky flags of the host's own set", kDefaultMxcsr | kFlagBits},
    {"flush to zero and denormals are zero", kDefaultMxcsr | 0x8040},
    {"round down", kDefaultMxcsr | 0x2000},
    {"round up", kDefaultMxcsr | 0x4000},
    {"round toward zero", kDefaultMxcsr | 0x6000},
    {"invalid unmasked", kDefaultMxcsr & ~0x0080u},
    {"denormal unmasked", kDefaultMxcsr & ~0x0100u},
    {"divide by zero unmasked", kDefaultMxcsr & ~0x0200u},
    {"overflow unmasked", kDefaultMxcsr & ~0x0400u},
    {"underflow unmasked", kDefaultMxcsr & ~0x0800u},
    {"inexact unmasked", kDefaultMxcsr & ~0x1000u},
    {"every exception unmasked, round up, flush to zero", 0x4000 | 0x8040},
};

#if defined(__x86_64__) || defined(__i386__)
// Calls entry() with MXCSR set to `mxcsr` and returns MXCSR as the entry left it; MXCSR is the
// default again when this returns. The entry is a call and nothing else: no arithmetic of the
// test's own runs in the host's state.
template <typename Entry>
[[gnu::noinline]] std::uint32_t CallUnder(std::uint32_t mxcsr, const Entry& entry)
{
    asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    entry();
    std::uint32_t after = 0;
    asm volatile("stmxcsr %0" : "=m"(after) : : "memory");
    const std::uint32_t restore = kDefaultMxcsr;
    asm volatile("ldmxcsr %0" : : "m"(restore) : "memory");
    return after;
}
#endif

} // namespace hoststate
