// Save paths below the save folder and folder creation.
#pragma once
#include <cstddef>

#include "platform/pathwalk.h"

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
