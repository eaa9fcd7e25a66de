// The configuration window's texts, as the Shift-JIS (code page 932) bytes that the ANSI
// window functions receive. Portable, so that every target can check the bytes.
#pragma once

// Face name of both fonts: "ＭＳ Ｐゴシック" (full-width letters, one ASCII space).
inline constexpr char kFontFaceName[] = "\x82\x6c\x82\x72\x20\x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e";

inline constexpr int kGroupCount = 5;
inline constexpr int kValueFieldCount = 10;

// Group-box texts, in group order.
inline constexpr const char* kGroupTexts[kGroupCount] = {
    "\x94\x77\x8c\x69\x90\x46",                         // 背景色 background colour
    "\x94\xad\x93\xae\x8d\xc0\x95\x57",                 // 発動座標 trigger coordinates
    "\x83\x4e\x83\x49\x83\x8b\x83\x78\x91\xac\x93\x78", // クオルベ速度 spread speed
    "\x8f\x89\x91\xac",                                 // 初速 initial speed
    "\x89\xc1\x91\xac\x93\x78",                         // 加速度 acceleration
};

// Label texts, in value-field order.
inline constexpr const char* kLabelTexts[kValueFieldCount] = {
    "R",
    "G",
    "B",
    "X",
    "Y",
    "\x91\xac\x93\x78", // 速度 speed
    "\x95\xbd\x8b\xcf", // 平均 mean
    "\x94\xcd\x88\xcd", // 範囲 range
    "X",
    "Y",
};
