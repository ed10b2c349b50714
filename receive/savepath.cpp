#include "receive/savepath.h"

#include <cstring>

#include "platform/file.h"

namespace {

// The folder walk copies the path into a buffer of this size; it holds the longest path of every
// build (PATH_MAX on POSIX, well above the 1,024 bytes of a Windows save path).
constexpr std::size_t kWalkBytes = 4096;

// Shift-JIS trail bytes of a well-formed character.
bool IsTrailByte(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

bool IsAnySeparator(const PathSyntax& syntax, char c) { return c == syntax.chSep || c == '/' || c == '\\'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(const char* p, std::size_t len, const char* word) {
  for (std::size_t i = 0; i < len; ++i) {
    if (word[i] == '\0' || Upper(p[i]) != word[i]) return false;
  }
  return word[len] == '\0';
}

// A component that Windows takes for a device, or trims (a final dot or space).
bool IsWindowsRefused(const char* comp, std::size_t len) {
  if (len == 0) return false;
  if (comp[len - 1] == '.' || comp[len - 1] == ' ') return true;
  // The device name is the part before the first dot, trailing spaces left out ("nul .txt").
  std::size_t base = 0;
  while (base < len && comp[base] != '.') ++base;
  while (base > 0 && comp[base - 1] == ' ') --base;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* dev : kDevices) {
    if (EqualsNoCase(comp, base, dev)) return true;
  }
  if (base == 4 && comp[3] >= '1' && comp[3] <= '9' && (EqualsNoCase(comp, 3, "COM") || EqualsNoCase(comp, 3, "LPT"))) {
    return true;
  }
  return false;
}

}  // namespace

bool IsSafeRelative(const char* text, const PathSyntax& syntax, bool bWindowsNames) {
  if (text == nullptr) return false;
  const char* compStart = text;
  const char* p = text;
  for (;;) {
    const char c = *p;
    if (c == '\0' || IsAnySeparator(syntax, c)) {
      const std::size_t len = static_cast<std::size_t>(p - compStart);
      if (len == 2 && compStart[0] == '.' && compStart[1] == '.') return false;
      if (bWindowsNames && IsWindowsRefused(compStart, len)) return false;
      if (c == '\0') return true;
      ++p;
      compStart = p;
      continue;
    }
    if (c == ':') return false;
    const std::size_t len = CharLength(syntax, p);
    if (syntax.bShiftJis && len == 2 && !IsTrailByte(static_cast<unsigned char>(p[1]))) return false;
    p += len;
  }
}

bool ComposeSavePath(char* out, std::size_t cap, const char* saveDir, const char* prefix, const char* name,
                     bool usePrefix, const PathSyntax& syntax, bool bWindowsNames) {
  if (out == nullptr || cap == 0) return false;
  out[0] = '\0';
  if (saveDir == nullptr || name == nullptr) return false;
  const char* used = (usePrefix && prefix != nullptr) ? prefix : "";

  const std::size_t lenDir = std::strlen(saveDir);
  const std::size_t lenPrefix = std::strlen(used);
  const std::size_t lenName = std::strlen(name);
  if (lenDir >= cap || lenPrefix >= cap - lenDir || lenName >= cap - lenDir - lenPrefix) return false;

  std::memcpy(out, saveDir, lenDir);
  std::memcpy(out + lenDir, used, lenPrefix);
  std::memcpy(out + lenDir + lenPrefix, name, lenName);
  out[lenDir + lenPrefix + lenName] = '\0';
  // The joined text is what the OS will see: "." and ".\\x" each pass alone and join into "..\\x".
  if (!IsSafeRelative(out + lenDir, syntax, bWindowsNames)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

void MakeFolders(const char* path, const PathSyntax& syntax, bool (*makeFolder)(const char*)) {
  if (path == nullptr || makeFolder == nullptr) return;
  const std::size_t len = std::strlen(path);
  if (len >= kWalkBytes) return;  // never make the folders of a path cut short
  char work[kWalkBytes];
  std::size_t i = 0;
  while (path[i] != '\0') {
    const std::size_t step = CharLength(syntax, path + i);
    std::memcpy(work + i, path + i, step);
    i += step;
    if (step == 1 && path[i - 1] == syntax.chSep) {
      work[i] = '\0';
      makeFolder(work);
    }
  }
}

void MakeFolders(const char* path) {
  // Most files land in a folder that is there already: one look at it instead of an attempt to
  // create every folder along the path.
  if (path == nullptr) return;
  std::size_t lenFolder = 0;
  for (std::size_t i = 0; path[i] != '\0';) {
    const std::size_t step = CharLength(kOsSyntax, path + i);
    i += step;
    if (step == 1 && path[i - 1] == kOsSyntax.chSep) lenFolder = i;
  }
  if (lenFolder > 0 && lenFolder < kWalkBytes) {
    char folder[kWalkBytes];
    std::memcpy(folder, path, lenFolder);
    folder[lenFolder] = '\0';
    if (IsFolder(folder)) return;
  }
  MakeFolders(path, kOsSyntax, MakeFolder);
}
