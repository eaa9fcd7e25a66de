// A frame rate as the command line and ffprobe give it.
#pragma once

#include <string>

namespace qvrender {

// "25", "29.97" or "30000/1001" as a fraction; 25/1 for anything else.
void RateFromText(const std::string& text, int* num, int* den);

} // namespace qvrender
