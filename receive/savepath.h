// Save paths below the save folder and folder creation.
#pragma once
#include <cstddef>

#include "platform/pathwalk.h"

// Windows' own refusals of names: the device names CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// CONIN$ and CONOUT$ (in any case, with any extension), and names that end in a dot or a space.
// The Windows build applies them to received names; the POSIX build does not.
#ifdef _WIN32
constexpr bool kOsWindowsNames = true;
#else
constexpr bool kOsWindowsNames = false;
#endif

// True when text, a path below the save folder, stays below it: it has no ".." component and no
// colon (so no drive letter: an absolute path from Windows), (Shift-JIS) no lead byte is followed by
// a byte that no trail byte takes, and with bWindowsNames no component is one that Windows refuses.
// Components are split at '/' and '\\' alike (never at a trail byte). Empty components (a leading
// separator: the folder of a POSIX sender) name nothing and stay below the save folder.
bool IsSafeRelative(const char* text, const PathSyntax& syntax, bool bWindowsNames);

// Builds saveDir + (usePrefix ? prefix : "") + name into out; the part after saveDir, joined as it
// stands, is checked whole with IsSafeRelative. False (out then holds an empty text) when that
// part is refused or the path does not fit cap with its NUL.
bool ComposeSavePath(char* out, std::size_t cap, const char* saveDir, const char* prefix, const char* name,
                     bool usePrefix, const PathSyntax& syntax, bool bWindowsNames = kOsWindowsNames);

// Asks makeFolder for every folder along path, in order: each prefix that ends in a separator that
// is not part of a multibyte character. The part after the last separator is not made.
void MakeFolders(const char* path, const PathSyntax& syntax, bool (*makeFolder)(const char*));
// The same with the platform's MakeFolder and the OS's syntax.
void MakeFolders(const char* path);
