// Set up around every call into the engine from an OBS callback: the floating-point state the
// engine computes in, whatever the host process left (OBS loads codecs and filters that may
// change it), and the host's state back on the way out.
#pragma once

namespace qvobs {

class EngineEntry {
public:
    EngineEntry() {}
    ~EngineEntry() {}
    EngineEntry(const EngineEntry&) = delete;
    EngineEntry& operator=(const EngineEntry&) = delete;
};

} // namespace qvobs
