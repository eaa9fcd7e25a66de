// What the processor and the operating system offer the wider row kernels, asked once per
// kernel file through CPUID and XGETBV. Baseline code: callable on any x86 processor.
#pragma once

#include <cpuid.h>

namespace x86 {

// Whether CPUID leaf 1 reports every bit of `leaf1_ecx` in ECX (OSXSAVE among them, before
// XGETBV may run), the operating system saves every register state of `xcr0_states` on a
// switch (XCR0), and CPUID leaf 7 reports every bit of `leaf7_ebx` in EBX.
inline bool ProcessorOffers(unsigned int leaf1_ecx, unsigned int xcr0_states, unsigned int leaf7_ebx)
{
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid(1, eax, ebx, ecx, edx);
    constexpr unsigned int kOsXsave = 1u << 27;
    if ((ecx & kOsXsave) == 0 || (ecx & leaf1_ecx) != leaf1_ecx) return false;
    unsigned int xcr0_low = 0;
    unsigned int xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0u));
    if ((xcr0_low & xcr0_states) != xcr0_states) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & leaf7_ebx) == leaf7_ebx;
}

} // namespace x86
