// Save paths below the save folder, folder creation, and the character rules of path walks.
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

// Builds saveDir + (usePrefix ? prefix : "") + name into out. False (out then holds an empty text)
// when the name, or the prefix while used, has a ".." component, a colon, or (Shift-JIS) a lead byte
// followed by a byte that no trail byte takes, or when the path does not fit cap with its NUL.
bool ComposeSavePath(char* out, std::size_t cap, const char* saveDir, const char* prefix, const char* name,
                     bool usePrefix, const PathSyntax& syntax);

// Asks makeFolder for every folder along path, in order: each prefix that ends in a separator that
// is not part of a multibyte character. The part after the last separator is not made.
void MakeFolders(const char* path, const PathSyntax& syntax, bool (*makeFolder)(const char*));
// The same with the platform's MakeFolder and the OS's syntax.
void MakeFolders(const char* path);
