/*
 * Keeps one generator state per thread and steps it with the pure functions of random.h, so
 * threads never share a state.
 */
#include "effect/random.h"

namespace {
thread_local std::uint32_t random_state = 1;
}

// Advances this thread's state first, then returns 0 to 32767 from the new state.
int NextRandom()
{
    random_state = AdvanceRandomState(random_state);
    return RandomFromState(random_state);
}

void SeedRandom(std::uint32_t seed) { random_state = seed; }

std::uint32_t LoadRandomState() { return random_state; }

void StoreRandomState(std::uint32_t state) { random_state = state; }
