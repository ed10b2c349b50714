// The character rules of path walks: where a character of a path text begins and ends, in
// Shift-JIS (CP932) or UTF-8. Pure: no OS service, the same on every build.
#pragma once
#include <cstddef>

#include "platform/text.h"

// True for the Shift-JIS lead bytes 0x81..0x9F and 0xE0..0xFC.
bool IsLeadByte(unsigned char b);

// How a path is walked: its character rule and its separator.
struct PathSyntax {
  bool bShiftJis;  // true: a lead byte and the byte after it are one character; false: UTF-8
  char chSep;      // the separator the walk looks for
};
constexpr PathSyntax kShiftJisSyntax{true, '\\'};
constexpr PathSyntax kUtf8Syntax{false, '/'};
constexpr PathSyntax kOsSyntax{kOsTextIsShiftJis, kOsPathSep};

// The number of bytes of the character that starts at p (p points at a byte that is not NUL).
// A Shift-JIS lead byte followed by NUL, and a UTF-8 sequence cut short or malformed, count as one byte.
std::size_t CharLength(const PathSyntax& syntax, const char* p);
