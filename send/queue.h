// The send queue: entries in the queue list, folder markers (">" + folder) and relative entries.
#pragma once
#include <cstddef>

#include "platform/text.h"
#include "platform/pathwalk.h"

// Longest queue entry, with its NUL, and the size of every buffer that reads one. Windows keeps
// to its narrow path limit; POSIX paths run to PATH_MAX.
constexpr std::size_t QUEUE_TEXT_BYTES = kOsTextIsShiftJis ? 1024 : 4096;

// The first character of a folder marker.
constexpr char QUEUE_MARKER = '>';

// Copies the folder part of path (up to and including its last separator, a separator inside a
// multibyte character not counting) into out; the whole path when it has no separator.
// False (out then empty) when the result does not fit cap.
bool GetFolderPart(const char* path, char* out, std::size_t cap, const PathSyntax& syntax = kOsSyntax);
