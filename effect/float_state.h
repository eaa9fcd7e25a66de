// The floating-point state the engine computes in: set on every entry from a host, and the
// host's own given back on the way out, control bits and status flags alike.
//
// A host process may leave any state on the thread that calls us: exceptions unmasked (some
// runtimes and debugging set-ups do), flush-to-zero and denormals-are-zero (codec and DSP code),
// a directed rounding mode, and on 32-bit x86 an x87 precision of 24 bits (Direct3D 9 leaves
// the control word 0x007F on its threads). The engine's results are defined for IEEE double in
// round to nearest, and settings that a stored block can hold (NaN, infinities, 1e300,
// subnormals) raise exceptions in the ordinary course of the formulas. So every function that a
// host calls opens a FloatState before any floating-point work, and does that work in a
// function of its own:
//
//   QV_FLOAT_WORK int EntryWork(Args... args) { ... }
//
//   extern "C" int QV_CDECL Entry(Args... args)
//   {
//       const FloatState engine_state;
//       return EntryWork(args...);
//   }
//
// The entries that do: GetFilterTable, ProcessFrame, the window callback and every frei0r
// entry. Every host added later (the OBS source, the browser module, the mixer module) opens
// one in each of its callbacks in the same way. The worker pool (effect/parallel.h) runs each
// task in the environment of the thread that hands it over: the engine's, inside an entry.
//
// While a FloatState is open:
// - MXCSR is 0x1F80: all six exceptions masked, round to nearest, flush-to-zero and
//   denormals-are-zero off;
// - on 32-bit x86 the x87 control word is also 0x027F: 53-bit precision, round to nearest, all
//   exceptions masked. The engine's own code runs no x87 arithmetic; the runtime's number
//   formatting and parsing in the window may.
// On the way out the host's MXCSR and x87 environment come back exactly as they were on entry,
// control bits and sticky status flags alike. Our own sticky flags do not show: the engine
// raises inexact, invalid and overflow in the ordinary course (a NaN or huge setting), and a
// host that tests its flags around its own code must find only what its own code raised.
// The host's services that the engine calls back during an entry (query_selection,
// colour_to_yc, the Windows functions of the window) run in the engine's state.
//
// Why the work goes into a function of its own: the compiler may move register arithmetic
// across the asm statements that switch the state, but not across a call into a function that
// it may not look into. QV_FLOAT_WORK keeps that function out of line and out of
// interprocedural analysis, and the entries themselves do no floating-point work: they hand
// their arguments on unchanged.
//
// States nest: an entry reached again from inside another (a window message sent while one is
// handled) saves the engine's state and gives it back.
#pragma once

#include <cstdint>

#if defined(__clang__)
#define QV_FLOAT_WORK __attribute__((noinline))
#elif defined(__GNUC__)
#define QV_FLOAT_WORK __attribute__((noipa))
#else
#define QV_FLOAT_WORK
#endif

// MXCSR while a FloatState is open.
inline constexpr std::uint32_t kEngineMxcsr = 0x1F80;
// The x87 control word while a FloatState is open (32-bit x86).
inline constexpr std::uint16_t kEngineX87Control = 0x027F;

class FloatState {
public:
    FloatState() noexcept
    {
#if defined(__i386__)
        // fnstenv also masks every x87 exception; fldcw then sets the whole control word.
        asm volatile("fnstenv %0" : "=m"(host_x87_) : : "memory");
        const std::uint16_t control = kEngineX87Control;
        asm volatile("fldcw %0" : : "m"(control) : "memory");
#endif
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("stmxcsr %0" : "=m"(host_mxcsr_) : : "memory");
        const std::uint32_t engine = kEngineMxcsr;
        asm volatile("ldmxcsr %0" : : "m"(engine) : "memory");
#endif
    }

    ~FloatState()
    {
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("ldmxcsr %0" : : "m"(host_mxcsr_) : "memory");
#endif
#if defined(__i386__)
        asm volatile("fldenv %0" : : "m"(host_x87_) : "memory");
#endif
    }

    FloatState(const FloatState&) = delete;
    FloatState& operator=(const FloatState&) = delete;

private:
#if defined(__x86_64__) || defined(__i386__)
    std::uint32_t host_mxcsr_ = 0;
#endif
#if defined(__i386__)
    // The x87 environment of 32-bit protected mode: control, status and tag words, the last
    // instruction and operand pointers; 28 bytes.
    struct X87Environment {
        std::uint32_t words[7];
    };
    X87Environment host_x87_{};
#endif
};
