// Files through the run-time's descriptor calls; folders and listings through Win32.
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Handles on a folder and on every folder above it down from the held root (those of the parent
// chain first), opened without FILE_SHARE_DELETE below the root: while they are held, none of
// those folders can be renamed, removed or replaced by a reparse point. Shared by every holder.
struct Chain {
  std::shared_ptr<const Chain> parent;
  std::vector<HANDLE> holds;
  Chain() = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() {
    for (HANDLE h : holds) CloseHandle(h);
  }
};

// A folder reached below a held one, kept so that the files of one folder do not open the same
// folders again and again.
struct Reached {
  std::string rel;   // as it was asked for
  std::string path;  // the folder's path, ending in a backslash
  std::shared_ptr<const Chain> chain;
  std::uint64_t use = 0;  // when it was last asked for, in the held folder's count
};

// A held folder: its path (ending in a backslash) and the chain that holds it. The last few folders
// reached below it are kept (files of several folders are made side by side, a folder to a thread):
// each stays held until it is the least recently asked for of them and another folder is reached,
// or this one is closed.
struct Held {
  std::string path;
  std::shared_ptr<const Chain> chain;
  static constexpr int kReachedKept = 8;
  mutable SRWLOCK reachedLock = SRWLOCK_INIT;
  mutable Reached reached[kReachedKept];  // under reachedLock, as is the count below
  mutable std::uint64_t nUses = 0;
};

void SetError(FileError* err, const char* text) {
  if (err != nullptr) std::snprintf(err->szText, sizeof err->szText, "%s", text);
}

void SetLastErrorText(FileError* err, DWORD code) {
  if (err == nullptr) return;
  char buf[sizeof err->szText];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  if (n == 0) {
    std::snprintf(err->szText, sizeof err->szText, "system error %lu", static_cast<unsigned long>(code));
    return;
  }
  buf[n] = '\0';
  SetError(err, buf);
}

// Opens a folder for holding; the attributes of the folder itself, never of what a reparse point
// leads to, unless bFollow.
HANDLE HoldFolder(const std::string& path, bool bFollow, DWORD share) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (bFollow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// What the checks of an opened handle need: its attributes, its number of names and its length.
// Asked of the file alone (GetFileInformationByHandle also asks the volume for its serial
// number, which under Wine is a round trip to the mount manager for every file).
struct HandleFacts {
  DWORD dwAttributes = 0;
  DWORD nLinks = 0;
  std::int64_t nSize = 0;
};

bool GetAttributes(HANDLE h, DWORD* pAttributes) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  *pAttributes = basic.FileAttributes;
  return true;
}

bool GetFacts(HANDLE h, HandleFacts* facts) {
  FILE_STANDARD_INFO standard;
  if (!GetAttributes(h, &facts->dwAttributes) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  facts->nLinks = standard.NumberOfLinks;
  facts->nSize = standard.EndOfFile.QuadPart;
  return true;
}

// True when h is a folder and no reparse point.
bool IsPlainFolder(HANDLE h) {
  DWORD a = 0;
  if (!GetAttributes(h, &a)) return false;
  return (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// FILETIME counts 100 ns steps from 1601-01-01 00:00 UTC.
constexpr std::int64_t kFileTimeEpochSec = 11644473600;  // from 1601 to 1970
constexpr std::int64_t kTicksPerSec = 10000000;

FileTime FromFileTime(const FILETIME& ft) {
  const std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                       ft.dwLowDateTime);
  FileTime t;
  t.sec = ticks / kTicksPerSec - kFileTimeEpochSec;
  t.nsec = static_cast<std::uint32_t>(ticks % kTicksPerSec) * 100u;
  return t;
}

// False for a time before 1601 or beyond what FILETIME holds.
bool ToFileTime(const FileTime& t, FILETIME* ft) {
  if (t.nsec > 999999999u || t.sec < -kFileTimeEpochSec ||
      t.sec > (INT64_MAX / kTicksPerSec) - kFileTimeEpochSec - 1)
    return false;
  const std::uint64_t ticks = static_cast<std::uint64_t>((t.sec + kFileTimeEpochSec) * kTicksPerSec + t.nsec / 100);
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// Takes h when it is a regular file on disk with no other name, as a run-time descriptor with
// the given mode; else closes it. *pSize its length.
// True when h is a regular file on disk with no other name; *pSize its length (may be null).
// Else the reason is in err.
bool IsLoneRegularFile(HANDLE h, std::int64_t* pSize, FileError* err) {
  HandleFacts facts;
  const bool bPlain = GetFileType(h) == FILE_TYPE_DISK && GetFacts(h, &facts) &&
                      !(facts.dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                              FILE_ATTRIBUTE_DEVICE));
  if (!bPlain || facts.nLinks > 1) {
    SetError(err, bPlain ? "a file with another name" : "not a regular file");
    return false;
  }
  if (pSize != nullptr) *pSize = facts.nSize;
  return true;
}

// A descriptor (binary, in mode) that owns h; kNoFile, h closed, when none is left.
int DescriptorOf(HANDLE h, int mode, FileError* err) {
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), mode | _O_BINARY);
  if (fd < 0) {
    SetError(err, "no descriptor left");
    CloseHandle(h);
    return kNoFile;
  }
  return fd;
}

int TakeRegular(HANDLE h, int mode, std::int64_t* pSize, FileError* err) {
  if (!IsLoneRegularFile(h, pSize, err)) {
    CloseHandle(h);
    return kNoFile;
  }
  return DescriptorOf(h, mode, err);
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

// A read of each part in turn, up to the first that comes short (the end of the file) or fails.
int FileReadParts(int fd, const FilePart* parts, int nParts) {
  if (parts == nullptr || nParts < 1 || nParts > kMaxFileParts) return -1;
  std::int64_t total = 0;
  for (int i = 0; i < nParts; ++i) {
    if (parts[i].n < 0) return -1;
    total += parts[i].n;
  }
  if (total > 0x7FFFFFFF) return -1;
  int got = 0;
  for (int i = 0; i < nParts; ++i) {
    if (parts[i].n == 0) continue;
    const int r = _read(fd, parts[i].buf, static_cast<unsigned>(parts[i].n));
    if (r < 0) return got > 0 ? got : -1;  // the bytes read count; the failure shows at the next call
    got += r;
    if (r < parts[i].n) break;
  }
  return got;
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

// --- folders held by handle ---

void FileLastError(FileError* err) {
  // The run-time's descriptor calls report through errno.
  if (err != nullptr) std::snprintf(err->szText, sizeof err->szText, "%s", std::strerror(errno));
}

bool FileSetTime(int fd, const FileTime& t, FileError* err) {
  FILETIME ft;
  if (!ToFileTime(t, &ft)) {
    SetError(err, "no such time");
    return false;
  }
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !SetFileTime(h, nullptr, nullptr, &ft)) {
    SetLastErrorText(err, GetLastError());
    return false;
  }
  return true;
}

void HeldFolderWalkOnly(bool) {}

HeldFolder::HeldFolder() : m_p(nullptr) {}

HeldFolder::~HeldFolder() { Close(); }

void HeldFolder::Close() {
  delete static_cast<Held*>(m_p);
  m_p = nullptr;
}

bool HeldFolder::Open(const char* path, FileError* err) {
  Close();
  if (path == nullptr || path[0] == '\0') {
    SetError(err, "no folder");
    return false;
  }
  std::string p = path;
  if (!EndsInSeparator(path)) p += '\\';
  const DWORD a = GetFileAttributesA(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (a == INVALID_FILE_ATTRIBUTES) {
      SetLastErrorText(err, GetLastError());
    } else {
      SetError(err, "not a folder");
    }
    return false;
  }
  // The root is the user's own: its reparse points are followed, and it may be renamed meanwhile.
  const HANDLE h = HoldFolder(p, true, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (h == INVALID_HANDLE_VALUE) {
    SetLastErrorText(err, GetLastError());
    return false;
  }
  auto chain = std::make_shared<Chain>();
  chain->holds.push_back(h);
  Held* held = new Held;
  held->path = p;
  held->chain = std::move(chain);
  m_p = held;
  return true;
}

bool HeldFolder::OpenFolder(const char* rel, bool bCreate, HeldFolder* out, FileError* err) const {
  if (out == nullptr) return false;
  out->Close();
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || rel == nullptr) {
    SetError(err, "no folder");
    return false;
  }
  {
    // A folder reached before: still the same folders, which its handles kept from being renamed.
    AcquireSRWLockExclusive(&self->reachedLock);
    Held* held = nullptr;
    for (Reached& r : self->reached) {
      if (r.chain != nullptr && r.rel == rel) {
        r.use = ++self->nUses;
        held = new Held;
        held->path = r.path;
        held->chain = r.chain;
        break;
      }
    }
    ReleaseSRWLockExclusive(&self->reachedLock);
    if (held != nullptr) {
      out->m_p = held;
      return true;
    }
  }
  std::string path = self->path;
  auto chain = std::make_shared<Chain>();
  chain->parent = self->chain;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(rel);
  while (*p != '\0') {
    // One component, stepping over double-byte characters: a trail byte is never a separator.
    const unsigned char* end = p;
    while (*end != '\0' && *end != '\\' && *end != '/') end += (IsCp932Lead(*end) && end[1] != '\0') ? 2 : 1;
    const std::string comp(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    p = *end == '\0' ? end : end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      SetError(err, "a parent folder on the way");
      return false;
    }
    const std::string next = path + comp + '\\';
    HANDLE h = HoldFolder(next, false, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (h == INVALID_HANDLE_VALUE && bCreate) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        CreateDirectoryA(next.c_str(), nullptr);
        h = HoldFolder(next, false, FILE_SHARE_READ | FILE_SHARE_WRITE);
      } else {
        SetLastError(e);
      }
    }
    if (h == INVALID_HANDLE_VALUE) {
      SetLastErrorText(err, GetLastError());
      return false;
    }
    chain->holds.push_back(h);
    if (!IsPlainFolder(h)) {
      SetError(err, "not a folder, or a reparse point");
      return false;
    }
    path = next;
  }
  Held* held = new Held;
  held->path = path;
  held->chain = chain;
  AcquireSRWLockExclusive(&self->reachedLock);
  Reached* slot = &self->reached[0];
  for (Reached& r : self->reached) {
    if (r.use < slot->use) slot = &r;  // an unused place counts 0, the least of all
  }
  slot->rel = rel;
  slot->path = path;
  std::shared_ptr<const Chain> gone = std::move(slot->chain);
  slot->chain = std::move(chain);
  slot->use = ++self->nUses;
  ReleaseSRWLockExclusive(&self->reachedLock);
  gone.reset();  // closed outside the lock
  out->m_p = held;
  return true;
}

EntryKind HeldFolder::Examine(const char* name, std::int64_t* pSize, FileError* err) const {
  return Examine(name, pSize, nullptr, err);
}

EntryKind HeldFolder::Examine(const char* name, std::int64_t* pSize, FileTime* pTime, FileError* err) const {
  if (pSize != nullptr) *pSize = 0;
  if (pTime != nullptr) *pTime = FileTime();
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return EntryKind::kError;
  }
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExA((self->path + name).c_str(), GetFileExInfoStandard, &d)) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return EntryKind::kNone;
    SetLastErrorText(err, e);
    return EntryKind::kError;
  }
  if (d.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::kOther;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
  if (pSize != nullptr) {
    *pSize = (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | static_cast<std::int64_t>(d.nFileSizeLow);
  }
  if (pTime != nullptr) *pTime = FromFileTime(d.ftLastWriteTime);
  return EntryKind::kFile;
}

int HeldFolder::CreateForWrite(const char* name, FileError* err) const {
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return kNoFile;
  }
  const HANDLE h = CreateFileA((self->path + name).c_str(), GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetLastErrorText(err, GetLastError());
    return kNoFile;
  }
  std::int64_t size = 0;
  if (!IsLoneRegularFile(h, &size, err)) {
    CloseHandle(h);
    return kNoFile;
  }
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // A file just made (or found empty) is empty already: no call to empty it.
  if (size != 0 && (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
    SetLastErrorText(err, GetLastError());
    CloseHandle(h);
    return kNoFile;
  }
  return DescriptorOf(h, _O_WRONLY, err);
}

int HeldFolder::OpenToContinue(const char* name, std::int64_t* pSize, FileError* err) const {
  if (pSize != nullptr) *pSize = 0;
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return kNoFile;
  }
  const HANDLE h = CreateFileA((self->path + name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetLastErrorText(err, GetLastError());
    return kNoFile;
  }
  return TakeRegular(h, _O_RDWR, pSize, err);
}

bool HeldFolder::Remove(const char* name, FileError* err) const {
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return false;
  }
  if (!DeleteFileA((self->path + name).c_str())) {
    SetLastErrorText(err, GetLastError());
    return false;
  }
  return true;
}

namespace {

// Gives the entry open as h the name target (a whole path) through the handle itself, replacing
// what has that name. False with *pCode the system's error when the handle cannot do it.
bool RenameByHandle(HANDLE h, const std::string& target, DWORD* pCode) {
  *pCode = ERROR_INVALID_PARAMETER;
  const int nWide = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, target.c_str(), -1, nullptr, 0);
  if (nWide <= 0) return false;
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + static_cast<std::size_t>(nWide) * sizeof(WCHAR);
  std::vector<unsigned char> room(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(room.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nWide - 1) * sizeof(WCHAR);  // without the NUL
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, target.c_str(), -1, info->FileName, nWide);
  if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0) return true;
  *pCode = GetLastError();
  return false;
}

// A system without renames by handle (or a name the conversion refuses) takes MoveFileEx.
bool TakesMoveFile(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

}  // namespace

bool HeldFolder::Rename(const char* from, const char* to, FileError* err) const {
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || from == nullptr || to == nullptr) {
    SetError(err, "no folder");
    return false;
  }
  const std::string source = self->path + from;
  const std::string target = self->path + to;
  // Renamed through a handle of the entry itself (the link, not what it leads to, as MoveFileEx
  // does): under Wine, MoveFileEx also asks the server for the file's descriptor on the way.
  const HANDLE h = CreateFileA(source.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetLastErrorText(err, GetLastError());
    return false;
  }
  DWORD code = 0;
  bool bDone = RenameByHandle(h, target, &code);
  CloseHandle(h);
  if (!bDone && TakesMoveFile(code)) {
    bDone = MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!bDone) code = GetLastError();
  }
  if (!bDone) {
    SetLastErrorText(err, code);
    return false;
  }
  return true;
}

int HeldFolder::CreateFresh(const char* name, bool* pExists, FileError* err) const {
  *pExists = false;
  const Held* self = static_cast<const Held*>(m_p);
  if (self == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return kNoFile;
  }
  // CREATE_NEW makes the file or fails: whatever stands under the name is left alone.
  const HANDLE h = CreateFileA((self->path + name).c_str(), GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      *pExists = true;
    } else {
      SetLastErrorText(err, code);
    }
    return kNoFile;
  }
  std::int64_t size = 0;
  if (!IsLoneRegularFile(h, &size, err)) {
    CloseHandle(h);
    return kNoFile;
  }
  return DescriptorOf(h, _O_WRONLY, err);
}

bool HeldFolder::CloseAndRename(int fd, const char* from, const char* to, FileError* err) const {
  const Held* self = static_cast<const Held*>(m_p);
  const intptr_t raw = fd < 0 ? -1 : _get_osfhandle(fd);
  DWORD code = 0;
  const bool bDone = self != nullptr && from != nullptr && to != nullptr && raw != -1 &&
                     RenameByHandle(reinterpret_cast<HANDLE>(raw), self->path + to, &code);
  FileClose(fd);
  // A handle without the right to rename (or none): by the name, as any other file.
  return bDone || Rename(from, to, err);
}

bool FileGetInfo(int fd, std::int64_t* pSize, FileTime* pTime) {
  const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
  // Asked of the file alone, as GetFacts does: GetFileInformationByHandle would also ask for the
  // volume's serial number, under Wine a round trip to the mount manager for every file.
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (h == -1 ||
      !GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(h), FileStandardInfo, &standard, sizeof standard) ||
      (pTime != nullptr && !GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(h), FileBasicInfo, &basic, sizeof basic))) {
    errno = h == -1 ? EBADF : EIO;  // what FileLastError reports
    return false;
  }
  *pSize = static_cast<std::int64_t>(standard.EndOfFile.QuadPart);
  if (pTime != nullptr) {
    // 100-nanosecond ticks since 1601-01-01 UTC; 11,644,473,600 seconds lie between 1601 and 1970.
    const std::int64_t since1970 = static_cast<std::int64_t>(basic.LastWriteTime.QuadPart) - 116444736000000000LL;
    std::int64_t s = since1970 / 10000000;
    std::int64_t rest = since1970 % 10000000;
    if (rest < 0) {
      rest += 10000000;
      --s;
    }
    pTime->sec = s;
    pTime->nsec = static_cast<std::uint32_t>(rest * 100);
  }
  return true;
}
