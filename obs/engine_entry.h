// Opened around every call into the engine from an OBS callback: the place where the
// floating-point state the engine computes in is set, whatever the host process left (OBS
// loads codecs and filters that may change it), and the host's state given back on the way
// out. It sets nothing yet: the engine's own guard for that state takes its place here.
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
