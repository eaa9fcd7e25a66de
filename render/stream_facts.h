// What a clip carries besides its pictures, as the source found it and the outputs keep it.
// Colour values are FFmpeg's numbering (ISO/IEC 23091-2 code points; range 0 unknown,
// 1 limited, 2 full), so the plain integers can cross modules built without FFmpeg's headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvrender {

struct StreamFacts {
    // Frame timestamps count ticks of time_base_num / time_base_den seconds.
    int time_base_num = 1;
    int time_base_den = 25;
    // The nominal frame rate (for containers and encoders that want one).
    int rate_num = 25;
    int rate_den = 1;
    bool variable_rate = false; // the frames' durations differ
    // Sample (pixel) aspect ratio; 0:1 when unknown (square).
    int sar_num = 0;
    int sar_den = 1;
    // Colour description: the matrix and range used to turn the input into RGB, and the
    // primaries and transfer, which the RGB keeps. 2 = unspecified.
    int matrix = 2;
    int range = 0;
    int primaries = 2;
    int transfer = 2;
    bool yuv = false; // the input was Y'CbCr (the matrix and range applied)
    int bits = 8;     // bits per component of the input's pixels
    // A Y'CbCr input's chroma resolution: 420, 422 or 444 (0 for RGB and others).
    int chroma = 0;
    bool alpha = false;    // the input had an alpha channel (the frames hold it composited over black)
    long long frames = -1; // frames the input says it holds, -1 if unknown
    // How players turn the picture (a camera's rotation): FFmpeg's 3x3 display matrix, 36
    // bytes, empty if none.
    std::string display_matrix;
    // HDR descriptions, as FFmpeg's stream side data (AVMasteringDisplayMetadata,
    // AVContentLightMetadata); empty if none.
    std::string mastering_display;
    std::string content_light;
    int field_order = 0; // FFmpeg's AVFieldOrder; 0 unknown, 1 progressive
    // The video stream's own tags (language, handler name...).
    std::vector<std::pair<std::string, std::string>> video_metadata;
    // The input's own titles, dates and such (container metadata), copied to the outputs.
    std::vector<std::pair<std::string, std::string>> metadata;
    // What the input holds beyond one video and one audio stream (subtitles, more audio,
    // chapters...), which no output keeps: for the note that says so. Empty if nothing.
    std::string not_carried;

    // The file (and ffmpeg input format) whose audio the outputs carry; empty: no audio.
    std::string audio_input;
    std::string audio_format;
    // Why the input's audio is not carried although it has some and it was wanted; empty if not.
    std::string audio_lost;
};

} // namespace qvrender
