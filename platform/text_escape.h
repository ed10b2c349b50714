// The spelling of the reversible escape of a wire text: "[U+" with four to six upper-case hex
// digits (no zero in front beyond four) and "]", naming a scalar value other than U+0000. Pure:
// the same on every build; the encodings around it live in the OS's text.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr char kEscapeIntro[] = "[U+";
constexpr std::size_t kEscapeIntroLen = 3;

// Reads an escape at p in its one spelling. Returns its length and the code point in *cp, or 0.
std::size_t ParseEscape(const char* p, std::uint32_t* cp);
// The escape of cp into out (at least 11 bytes with the NUL); its length.
std::size_t FormatEscape(std::uint32_t cp, char* out);
