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

// Copies text into out (cap bytes with its NUL) so that it shows as one line: every control
// character (C0, DEL and, in UTF-8, C1) becomes a visible escape "\xHH" (for C1 the code point,
// "\x85"), so does a byte that is not part of a well-formed UTF-8 character (in UTF-8), and a
// backslash stays as it is. Multibyte characters are never cut: a text too long
// for out ends at a whole character. kOsSyntax's rule on the OS's texts.
void MakeShowable(const char* text, char* out, std::size_t cap, const PathSyntax& syntax = kOsSyntax);
