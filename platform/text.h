// The OS's form of texts and paths, and their wire form (CP932 with backslashes).
#pragma once
#include <cstddef>

#ifdef _WIN32
constexpr char kOsPathSep = '\\';
constexpr bool kOsTextIsShiftJis = true;  // narrow texts are code page 932
#else
constexpr char kOsPathSep = '/';
constexpr bool kOsTextIsShiftJis = false;  // narrow texts are UTF-8
#endif

// Converts an OS text (a path or a message) to its wire form, CP932 with backslashes as separators,
// NUL included. Without chReplace, false when a character has no wire form (no CP932 form; on POSIX
// also a backslash) or the result does not fit cap. With chReplace, such characters become chReplace.
bool TextToWire(const char* osText, char* wire, std::size_t cap, char chReplace = 0);
// Converts a wire text to the OS's form, NUL included. Without chReplace, false when the bytes are
// not valid CP932 or the result does not fit cap; with chReplace, invalid bytes become chReplace.
bool TextFromWire(const char* wireText, char* os, std::size_t cap, char chReplace = 0);
