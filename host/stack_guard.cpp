#include "host/stack_guard.h"

#include <windows.h>

#include <cstdint>

extern "C" {

// Read by the guard code the compiler puts into functions with arrays on the stack. Until
// SeedStackGuard runs it holds a fixed value; no guarded function runs before that.
std::uintptr_t __stack_chk_guard = static_cast<std::uintptr_t>(0xBB40E64Eu);

// A guard found overwritten: the stack is corrupt, so the process ends at once, without
// running any handler that could be misled by it (fast fail, code 2: stack cookie check).
// Before Windows 8 the interrupt is no fast fail; the process is then terminated.
[[noreturn]] void __stack_chk_fail(void)
{
    __asm__ __volatile__("int $0x29" : : "c"(2u) : "memory");
    TerminateProcess(GetCurrentProcess(), 0xC0000409u); // STATUS_STACK_BUFFER_OVERRUN
    __builtin_unreachable();
}

} // extern "C"

QV_NO_STACK_PROTECTOR void SeedStackGuard()
{
    static bool seeded = false;
    if (seeded) return;
    seeded = true;
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    std::uint64_t value = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    value ^= GetCurrentProcessId();
    value ^= static_cast<std::uint64_t>(GetCurrentThreadId()) << 16;
    value ^= static_cast<std::uint64_t>(GetTickCount()) << 24;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    value ^= static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15u;
    value ^= reinterpret_cast<std::uintptr_t>(&time); // where the stack lies differs per process
    auto guard = static_cast<std::uintptr_t>(value ^ (value >> 32));
    guard &= ~static_cast<std::uintptr_t>(0xFF); // a zero byte stops string copies reading it out
    if (guard == 0) guard = static_cast<std::uintptr_t>(0x2F8C6900u);
    __stack_chk_guard = guard;
}
