#pragma once

namespace qvobs {

// Registers the scene transition "quorvel_transition", where the engine offers transitions.
void RegisterTransition();

} // namespace qvobs
