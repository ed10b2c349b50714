// Whether a folder can take new files, found out by trying.
#pragma once
#include <cstddef>

// Makes the folder at path (the OS's form, with or without the final separator) and the folders
// along it where they are missing, then creates and removes a probe file in it (a dot name, which
// nothing else uses). True when all of that worked. Else false, and reason (cap bytes with its NUL)
// tells what failed, the system's error text included: "cannot make the folder /a/b: Not a directory".
bool ProbeWritableFolder(const char* path, char* reason, std::size_t cap);
