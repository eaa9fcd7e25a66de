// The effect's random generator: one 32-bit state per thread, 1 on a thread never seeded.
// The C runtime's rand() is never used: its state is shared with the host process.
#pragma once

#include <cstdint>

// Advances the calling thread's state (state × 214013 + 2531011 mod 2^32) and returns
// bits 16 to 30 of the new state: 0 to 32767.
int NextRandom();

// Sets the calling thread's state.
void SeedRandom(std::uint32_t seed);

// The calling thread's state, for code that draws many values in a loop and keeps the state
// in a register meanwhile.
std::uint32_t LoadRandomState();
void StoreRandomState(std::uint32_t state);

inline constexpr std::uint32_t AdvanceRandomState(std::uint32_t state)
{
    return state * 214013u + 2531011u;
}

inline constexpr int RandomFromState(std::uint32_t state)
{
    return static_cast<int>((state >> 16) & 0x7fffu);
}
