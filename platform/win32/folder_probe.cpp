// The writable-folder probe on Windows: CreateDirectoryA along the path, then a probe file that
// the system deletes when it is closed.
#include "platform/folder_probe.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Always returns false, so the probe can return its result directly. With no room for a reason,
// the text is skipped and the outcome stays the same.
bool Fail(char* reason, std::size_t cap, const char* what, const std::string& path, DWORD err) {
  if (reason == nullptr || cap == 0) return false;
  char szSystem[512] = "";
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, szSystem,
                             sizeof szSystem, nullptr);
  while (n > 0 && (szSystem[n - 1] == '\r' || szSystem[n - 1] == '\n' || szSystem[n - 1] == ' ')) szSystem[--n] = '\0';
  if (n == 0) std::snprintf(szSystem, sizeof szSystem, "error %lu", static_cast<unsigned long>(err));
  std::snprintf(reason, cap, "%s %s: %s", what, path.c_str(), szSystem);
  return false;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Makes each missing folder from the root down: "C:\a\b" gives the prefixes "C:" (skipped), "C:\a"
// and "C:\a\b". Folders already made stay when a later step fails.
bool ProbeWritableFolder(const char* path, char* reason, std::size_t cap) {
  std::string folder = path != nullptr ? path : "";
  while (folder.size() > 1 && IsSep(folder.back()) && folder[folder.size() - 2] != ':') folder.pop_back();
  // A null path ends here too; folder.back() below needs at least one character.
  if (folder.empty()) return Fail(reason, cap, "cannot make the folder", "\"\"", ERROR_PATH_NOT_FOUND);
  // Every folder along the path; the separators are found with the code page's character rule.
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    // The second byte of a double-byte character can equal a backslash, so both bytes are passed
    // over. A lead byte at the very end is not, or i would jump past folder.size() and the full
    // path would never be made.
    if (i < folder.size() && ::IsDBCSLeadByte(static_cast<BYTE>(folder[i])) && i + 1 < folder.size()) {
      ++i;
      continue;
    }
    if (i < folder.size() && !IsSep(folder[i])) continue;
    const std::string part = folder.substr(0, i);
    if (part.empty() || part.back() == ':' || (part.size() <= 2 && IsSep(part[0]))) continue;  // root, drive
    if (part.size() > 2 && IsSep(part[0]) && IsSep(part[1])) {
      // \\server and \\server\share are no folders to make
      std::size_t seps = 0;
      // "\\server\share" has three separators; "\\server\share\a" has four and is the first to be
      // made.
      for (char c : part) seps += IsSep(c) ? 1 : 0;
      if (seps <= 3) continue;
    }
    if (!::CreateDirectoryA(part.c_str(), nullptr)) {
      // Read before GetFileAttributesA, which may overwrite it.
      const DWORD err = ::GetLastError();
      const DWORD attrs = ::GetFileAttributesA(part.c_str());
      // An existing folder is fine whatever error the creation gave; ERROR_ALREADY_EXISTS here
      // means that something other than a folder has the name.
      if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Fail(reason, cap, "cannot make the folder", part, err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
      }
    }
  }
  const std::string probe = folder + (IsSep(folder.back()) ? "" : "\\") + ".corvane-probe-" +
                            std::to_string(static_cast<unsigned long>(::GetCurrentProcessId()));
  // CREATE_NEW refuses an existing name, so delete-on-close can only remove a file made here.
  HANDLE h = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(reason, cap, "cannot create a file in", folder, ::GetLastError());
  ::CloseHandle(h);
  return true;
}
