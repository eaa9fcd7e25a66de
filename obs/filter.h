#pragma once

namespace qvobs {

// Registers the filter "quorvel_filter".
void RegisterFilter();

} // namespace qvobs
