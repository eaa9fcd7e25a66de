/*
 * Turns an output request and the clip's stream facts into the renderer's "note:" lines about what
 * that output loses. An output made by the ffmpeg program, or an in-process gif, gathers its
 * losses with `add` into one joined line. Every other in-process output gets one note per loss,
 * checked differently for a png sequence and for H.264 video.
 */
#include "render/output_limits.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace qvrender {
namespace {

// FFmpeg's AVFieldOrder: top or bottom field first, in either coded order.
bool Interlaced(int field_order) { return field_order >= 2 && field_order <= 5; }

// Lowercases byte by byte, so ".MKV" compares equal to ".mkv". The cast to unsigned char keeps
// std::tolower defined for bytes above 127.
std::string Lowered(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Example: an interlaced clip rendered at height 1080 keeps its field order, since 1080 % 4 == 0;
// at 1082 it does not.
bool KeepsFieldOrder(const StreamFacts& facts, int height)
{
    // libx264 codes interlaced pictures in pairs of macroblock rows.
    return Interlaced(facts.field_order) && height % 4 == 0;
}

double RotationDegrees(const std::string& display_matrix)
{
    // Nine 32-bit entries take 36 bytes, so a shorter string yields no rotation. The bytes are
    // copied in native order.
    if (display_matrix.size() < 36) return 0;
    std::int32_t m[9];
    std::memcpy(m, display_matrix.data(), sizeof(m));
    // Dividing by each column's length removes the scale and leaves the angle. Example: m[0] = 0,
    // m[1] = 65536, m[3] = -65536 and m[4] = 0 give both scales 65536, and atan2(1, 0) = 90
    // degrees, which is returned as -90.
    const double scale0 = std::hypot(static_cast<double>(m[0]), static_cast<double>(m[3]));
    const double scale1 = std::hypot(static_cast<double>(m[1]), static_cast<double>(m[4]));
    // A zero-length column would divide by zero, so it is read as no rotation.
    if (scale0 == 0 || scale1 == 0) return 0;
    return -std::atan2(static_cast<double>(m[1]) / scale1, static_cast<double>(m[0]) / scale0) * 180.0 /
           3.14159265358979323846;
}

std::vector<std::string> WhatOutputCannotKeep(const EncodeRequest& r, const StreamFacts& facts,
                                              bool in_process)
{
    std::vector<std::string> notes;
    const std::string name = "'" + r.path + "'";
    std::string lost; // for the outputs that say it in one line
    // Joins items with commas: after "the audio" and "more than 8 bits", `lost` reads "the audio,
    // more than 8 bits".
    const auto add = [&lost](const std::string& item) { lost += (lost.empty() ? "" : ", ") + item; };

    // The ffmpeg program's outputs note their losses in one line and return before the in-process
    // checks.
    if (!in_process) {
        const char* what = r.kind == OutputKind::Gif
                               ? "a gif"
                               : (r.kind == OutputKind::Sheet ? "a contact sheet" : "this build's output");
        if (!facts.audio_input.empty()) add("the audio");
        if (facts.bits > 8) add("more than 8 bits");
        if (facts.sar_num > 0) add("the pixel aspect ratio");
        if (r.kind != OutputKind::Sheet && facts.variable_rate) add("the variable frame rate");
        if (!lost.empty()) notes.push_back(name + ": " + what + " made by ffmpeg does not keep " + lost);
        return notes;
    }
    if (r.kind == OutputKind::Gif) {
        if (!facts.audio_input.empty()) add("the audio");
        if (facts.bits > 8) add("more than 8 bits");
        if (facts.sar_num > 0) add("the pixel aspect ratio");
        if (!facts.display_matrix.empty()) add("the rotation");
        if (!lost.empty()) notes.push_back(name + ": a gif does not keep " + lost);
        return notes;
    }

    const bool png = r.kind == OutputKind::PngSequence;
    // A png sequence skips the bit-depth and field-order checks.
    if (!png && facts.bits > 10)
        notes.push_back(name + " keeps 10 of the input's " + std::to_string(facts.bits) +
                        " bits a component (H.264 here goes to 10)");
    if (!png && Interlaced(facts.field_order) && !KeepsFieldOrder(facts, r.height))
        notes.push_back(name + " does not keep the input's field order: its height " +
                        std::to_string(r.height) + " is not a multiple of 4, which interlaced H.264 needs");
    // mp4 and mov hold the rotation a player applies; png and this FFmpeg's Matroska do not.
    if (!facts.display_matrix.empty() &&
        (png || Lowered(std::filesystem::path(r.path).extension().string()) == ".mkv")) {
        // Only the size of the angle is printed, truncated to whole degrees: -90 prints as 90, and
        // 89.9 prints as 89.
        const double degrees = RotationDegrees(facts.display_matrix);
        notes.push_back(name + " does not keep the input's rotation (" +
                        std::to_string(static_cast<long long>(degrees < 0 ? -degrees : degrees)) +
                        " degrees): its pictures stand as they are stored");
    }
    if (png && (!facts.mastering_display.empty() || !facts.content_light.empty()))
        notes.push_back(name + " does not keep the input's HDR mastering display and light levels");
    if (png && !facts.audio_input.empty())
        notes.push_back("the audio is not kept: a png sequence holds none");
    return notes;
}

} // namespace qvrender
