// Files through the run-time's descriptor calls; folders and listings through Win32.
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/file.h"

namespace {

// The code page 932 lead bytes: such a byte and the one after it are one character.
bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// True when the path's last character is a single-byte backslash or slash (not the trail byte
// of a double-byte character).
bool EndsInSeparator(const char* path) {
  bool bSep = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p;) {
    if (IsCp932Lead(*p) && p[1]) {
      bSep = false;
      p += 2;
    } else {
      bSep = (*p == '\\' || *p == '/');
      ++p;
    }
  }
  return bSep;
}

struct Listing {
  HANDLE hFind = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data;
  bool bPending = false;  // data holds a name not yet handed out
};

}  // namespace

int FileOpenRead(const char* path) {
  return _sopen(path, _O_RDONLY | _O_BINARY, _SH_DENYNO);
}

int FileOpenWrite(const char* path) {
  return _sopen(path, _O_WRONLY | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
}

std::int64_t FileSeek(int fd, std::int64_t offset, int origin) {
  const int whence = origin == kSeekCur ? SEEK_CUR : origin == kSeekEnd ? SEEK_END : SEEK_SET;
  return _lseeki64(fd, offset, whence);
}

int FileRead(int fd, void* buf, int n) {
  if (n < 0) return -1;
  return _read(fd, buf, static_cast<unsigned>(n));
}

int FileWrite(int fd, const void* buf, int n) {
  if (n < 0) return -1;
  return _write(fd, buf, static_cast<unsigned>(n));
}

bool FileTruncate(int fd, std::int64_t length) { return _chsize_s(fd, length) == 0; }

bool FileGetModTime(int fd, std::int64_t* sec, std::uint32_t* nsec) {
  const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
  FILETIME ft;
  if (h == -1 || !GetFileTime(reinterpret_cast<HANDLE>(h), nullptr, nullptr, &ft)) return false;
  // 100-nanosecond ticks since 1601-01-01 UTC; 11,644,473,600 seconds lie between 1601 and 1970.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const std::int64_t since1970 = ticks - 116444736000000000LL;
  std::int64_t s = since1970 / 10000000;
  std::int64_t rest = since1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  *sec = s;
  *nsec = static_cast<std::uint32_t>(rest * 100);
  return true;
}

void FileClose(int fd) {
  if (fd != kNoFile) _close(fd);
}

PathKind GetPathKind(const char* path) {
  const DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES) return PathKind::kNone;
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    return (a & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::kLinkedFolder : PathKind::kFolder;
  }
  if (a & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

bool IsFolder(const char* path) {
  const DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeFolder(const char* path) { return _mkdir(path) == 0; }

bool GetCurrentFolder(char* buf, std::size_t cap) {
  if (cap == 0) return false;
  const DWORD n = GetCurrentDirectoryA(cap > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(cap), buf);
  if (n == 0 || n >= cap) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

FolderListing::FolderListing() : m_p(nullptr) {}

FolderListing::~FolderListing() { Close(); }

bool FolderListing::Open(const char* folder) {
  Close();
  std::string pattern = folder;
  if (!EndsInSeparator(folder)) pattern += '\\';
  pattern += "*.*";
  Listing* l = new Listing;
  l->hFind = FindFirstFileA(pattern.c_str(), &l->data);
  if (l->hFind == INVALID_HANDLE_VALUE) {
    delete l;
    return false;
  }
  l->bPending = true;
  m_p = l;
  return true;
}

bool FolderListing::Next(char* name, std::size_t cap) {
  Listing* l = static_cast<Listing*>(m_p);
  if (!l || cap == 0) return false;
  for (;;) {
    if (!l->bPending && !FindNextFileA(l->hFind, &l->data)) return false;
    l->bPending = false;
    const std::size_t n = std::strlen(l->data.cFileName);
    // A name is handed out whole or not at all; Windows names stay far below the caller's room.
    if (n < cap && n < kMaxNameBytes) {
      std::memcpy(name, l->data.cFileName, n + 1);
      return true;
    }
  }
}

void FolderListing::Close() {
  Listing* l = static_cast<Listing*>(m_p);
  if (!l) return;
  FindClose(l->hFind);
  delete l;
  m_p = nullptr;
}
