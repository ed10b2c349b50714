// Files, folders and folder listings on POSIX, by UTF-8 path texts.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64  // 64-bit positions on 32-bit systems too
#endif
#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define CORVANE_HAVE_OPENAT2 1
#endif
#endif

int FileOpenRead(const char* path) {
  if (path == nullptr) return kNoFile;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : fd;
}

int FileOpenWrite(const char* path) {
  if (path == nullptr) return kNoFile;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : fd;
}

std::int64_t FileSeek(int fd, std::int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case kSeekSet: whence = SEEK_SET; break;
    case kSeekCur: whence = SEEK_CUR; break;
    case kSeekEnd: whence = SEEK_END; break;
    default: return -1;
  }
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

int FileRead(int fd, void* buf, int n) {
  if (n < 0) return -1;
  if (n == 0) return 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf, static_cast<size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -1;
  }
}

int FileReadParts(int fd, const FilePart* parts, int nParts) {
  if (parts == nullptr || nParts < 1 || nParts > kMaxFileParts) return -1;
  struct iovec iov[kMaxFileParts];
  std::int64_t total = 0;
  for (int i = 0; i < nParts; ++i) {
    if (parts[i].n < 0) return -1;
    iov[i].iov_base = parts[i].buf;
    iov[i].iov_len = static_cast<size_t>(parts[i].n);
    total += parts[i].n;
  }
  if (total > 0x7FFFFFFF) return -1;
  if (total == 0) return 0;
  for (;;) {
    const ssize_t r = ::readv(fd, iov, nParts);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -1;
  }
}

int FileWrite(int fd, const void* buf, int n) {
  if (n < 0) return -1;
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, p + done, static_cast<size_t>(n - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;  // no progress: the device takes nothing more
    done += static_cast<int>(r);
  }
  return done;
}

bool FileTruncate(int fd, std::int64_t length) {
  if (length < 0) return false;
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool FileGetModTime(int fd, std::int64_t* sec, std::uint32_t* nsec) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  *sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  *nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return true;
}

void FileClose(int fd) {
  if (fd == kNoFile || fd < 0) return;
  ::close(fd);  // not retried: on Linux the descriptor is released even when interrupted
}

PathKind GetPathKind(const char* path) {
  if (path == nullptr) return PathKind::kNone;
  struct stat st;
  if (::lstat(path, &st) != 0) return PathKind::kNone;
  if (S_ISLNK(st.st_mode)) {
    if (::stat(path, &st) != 0) return PathKind::kNone;  // a dangling link names nothing
    if (S_ISDIR(st.st_mode)) return PathKind::kLinkedFolder;
    if (S_ISREG(st.st_mode)) return PathKind::kFile;
    return PathKind::kOther;
  }
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  return PathKind::kOther;
}

bool IsFolder(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const char* path) {
  if (path == nullptr) return false;
  return ::mkdir(path, 0777) == 0;
}

bool GetCurrentFolder(char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0) return false;
  return ::getcwd(buf, cap) != nullptr;
}

FolderListing::FolderListing() : m_p(nullptr) {}

FolderListing::~FolderListing() { Close(); }

bool FolderListing::Open(const char* folder) {
  Close();
  if (folder == nullptr || folder[0] == '\0') return false;
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return false;
  m_p = dir;
  return true;
}

bool FolderListing::Next(char* name, std::size_t cap) {
  if (m_p == nullptr || name == nullptr || cap == 0) return false;
  DIR* dir = static_cast<DIR*>(m_p);
  const std::size_t limit = cap < kMaxNameBytes ? cap : kMaxNameBytes;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) return false;
    const std::size_t len = std::strlen(ent->d_name);
    // A name that does not fit is passed over, never handed on cut short.
    if (len + 1 > limit) continue;
    std::memcpy(name, ent->d_name, len + 1);
    return true;
  }
}

void FolderListing::Close() {
  if (m_p != nullptr) {
    ::closedir(static_cast<DIR*>(m_p));
    m_p = nullptr;
  }
}

// --- folders held by descriptor ---

namespace {

struct Held {
  int fd;
};

std::atomic<bool> g_bWalkOnly{false};
// Cleared when the kernel answers ENOSYS: from then on every lookup walks.
std::atomic<bool> g_bOpenat2{true};

void SetError(FileError* err, const char* text) {
  if (err == nullptr) return;
  std::snprintf(err->szText, sizeof err->szText, "%s", text);
}

// strerror_r comes in two forms: XSI gives a status, GNU the text.
[[maybe_unused]] const char* ErrText(int r, const char* buf) { return r == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* ErrText(const char* r, const char*) { return r; }

void SetErrno(FileError* err, int code) {
  if (err == nullptr) return;
  // A link met where none may be: the lookups report it as ELOOP (O_NOFOLLOW, RESOLVE_NO_SYMLINKS);
  // a path that climbs out as EXDEV (RESOLVE_BENEATH).
  if (code == ELOOP) {
    SetError(err, "a link on the way");
    return;
  }
  if (code == EXDEV) {
    SetError(err, "a way out of the folder");
    return;
  }
  char buf[128];
  buf[0] = '\0';
  SetError(err, ErrText(strerror_r(code, buf, sizeof buf), buf));
}

int HeldFd(const void* p) { return static_cast<const Held*>(p)->fd; }

FileTime MtimeOf(const struct stat& st) {
  FileTime t;
#ifdef __APPLE__
  t.sec = static_cast<std::int64_t>(st.st_mtimespec.tv_sec);
  t.nsec = static_cast<std::uint32_t>(st.st_mtimespec.tv_nsec);
#else
  t.sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  t.nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
#endif
  return t;
}

// Takes fd (opened with O_NONBLOCK) when it is a regular file with no other name, and makes it
// blocking; else closes it. *pSize its length.
int TakeRegular(int fd, std::int64_t* pSize, FileError* err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetErrno(err, errno);
    ::close(fd);
    return kNoFile;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    SetError(err, S_ISREG(st.st_mode) ? "a file with another name" : "not a regular file");
    ::close(fd);
    return kNoFile;
  }
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    SetErrno(err, errno);
    ::close(fd);
    return kNoFile;
  }
  if (pSize != nullptr) *pSize = static_cast<std::int64_t>(st.st_size);
  return fd;
}

bool IsDots(const char* comp, std::size_t len) { return len == 2 && comp[0] == '.' && comp[1] == '.'; }

int OpenDirAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

#ifdef CORVANE_HAVE_OPENAT2
// The whole of rel in one lookup that the kernel keeps beneath dirFd and free of links. -1 with
// errno; ENOSYS where the kernel has no openat2.
int OpenBeneath(int dirFd, const char* rel) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long r;
  do {
    r = ::syscall(SYS_openat2, dirFd, rel, &how, sizeof how);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}
#endif

// Component by component: each opened inside the one before with O_NOFOLLOW and O_DIRECTORY,
// made first with mkdirat when missing and bCreate.
int WalkBeneath(int dirFd, const char* rel, bool bCreate, FileError* err) {
  int cur = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) {
    SetErrno(err, errno);
    return -1;
  }
  char comp[kMaxNameBytes];
  const char* p = rel;
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;  // in UTF-8 no byte of a character is a slash
    const std::size_t len = static_cast<std::size_t>(end - p);
    const bool bSkip = len == 0 || (len == 1 && p[0] == '.');
    if (!bSkip) {
      if (IsDots(p, len)) {
        ::close(cur);
        SetError(err, "a parent folder on the way");
        return -1;
      }
      if (len >= sizeof comp) {
        ::close(cur);
        SetErrno(err, ENAMETOOLONG);
        return -1;
      }
      std::memcpy(comp, p, len);
      comp[len] = '\0';
      int next = OpenDirAt(cur, comp);
      if (next < 0 && errno == ENOENT && bCreate) {
        if (::mkdirat(cur, comp, 0777) != 0 && errno != EEXIST) {
          const int e = errno;
          ::close(cur);
          SetErrno(err, e);
          return -1;
        }
        next = OpenDirAt(cur, comp);
      }
      if (next < 0) {
        const int e = errno;
        struct stat st;
        if (e == ENOTDIR) {  // O_DIRECTORY is looked at before O_NOFOLLOW: say which it was
          const bool bLink = ::fstatat(cur, comp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
          SetError(err, bLink ? "a link on the way" : "not a folder");
        } else {
          SetErrno(err, e);
        }
        ::close(cur);
        return -1;
      }
      ::close(cur);
      cur = next;
    }
    p = *end == '\0' ? end : end + 1;
  }
  return cur;
}

}  // namespace

void FileLastError(FileError* err) { SetErrno(err, errno); }

bool FileSetTime(int fd, const FileTime& t, FileError* err) {
  if (t.nsec > 999999999u) {
    SetError(err, "no such time");
    return false;
  }
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;  // the access time stays
  ts[1].tv_sec = static_cast<time_t>(t.sec);
  ts[1].tv_nsec = static_cast<long>(t.nsec);
  if (static_cast<std::int64_t>(ts[1].tv_sec) != t.sec) {
    SetError(err, "no such time");
    return false;
  }
  if (::futimens(fd, ts) != 0) {
    SetErrno(err, errno);
    return false;
  }
  return true;
}

void HeldFolderWalkOnly(bool bWalkOnly) { g_bWalkOnly = bWalkOnly; }

HeldFolder::HeldFolder() : m_p(nullptr) {}

HeldFolder::~HeldFolder() { Close(); }

void HeldFolder::Close() {
  if (m_p == nullptr) return;
  ::close(HeldFd(m_p));
  delete static_cast<Held*>(m_p);
  m_p = nullptr;
}

bool HeldFolder::Open(const char* path, FileError* err) {
  Close();
  if (path == nullptr || path[0] == '\0') {
    SetError(err, "no folder");
    return false;
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetErrno(err, errno);
    return false;
  }
  m_p = new Held{fd};
  return true;
}

bool HeldFolder::OpenFolder(const char* rel, bool bCreate, HeldFolder* out, FileError* err) const {
  if (out == nullptr) return false;
  out->Close();
  if (m_p == nullptr || rel == nullptr) {
    SetError(err, "no folder");
    return false;
  }
  const int dirFd = HeldFd(m_p);
  while (*rel == '/') ++rel;  // a leading separator names nothing: still this folder
  int fd = -1;
  bool bWalk = true;
#ifdef CORVANE_HAVE_OPENAT2
  if (!g_bWalkOnly && g_bOpenat2 && rel[0] != '\0') {
    fd = OpenBeneath(dirFd, rel);
    if (fd >= 0) {
      bWalk = false;
    } else if (errno == ENOSYS) {
      g_bOpenat2 = false;
    } else if (errno != ENOTDIR && (errno != ENOENT || !bCreate)) {
      SetErrno(err, errno);
      return false;
    }
    // Missing folders are made by the walk; ENOTDIR (a file, or a link last) it tells apart.
  }
#endif
  if (bWalk) fd = WalkBeneath(dirFd, rel, bCreate, err);
  if (fd < 0) return false;
  out->m_p = new Held{fd};
  return true;
}

EntryKind HeldFolder::Examine(const char* name, std::int64_t* pSize, FileError* err) const {
  return Examine(name, pSize, nullptr, err);
}

EntryKind HeldFolder::Examine(const char* name, std::int64_t* pSize, FileTime* pTime, FileError* err) const {
  if (pSize != nullptr) *pSize = 0;
  if (pTime != nullptr) *pTime = FileTime();
  if (m_p == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return EntryKind::kError;
  }
  struct stat st;
  if (::fstatat(HeldFd(m_p), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kNone;
    SetErrno(err, errno);
    return EntryKind::kError;
  }
  if (S_ISREG(st.st_mode)) {
    if (pSize != nullptr) *pSize = static_cast<std::int64_t>(st.st_size);
    if (pTime != nullptr) *pTime = MtimeOf(st);
    return EntryKind::kFile;
  }
  return S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kOther;
}

int HeldFolder::CreateForWrite(const char* name, FileError* err) const {
  if (m_p == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return kNoFile;
  }
  // O_NONBLOCK: a pipe or device under the name must not hold the thread in open; it is refused
  // by TakeRegular.
  int fd;
  do {
    fd = ::openat(HeldFd(m_p), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENXIO) {
      SetError(err, "not a regular file");  // a pipe without a reader, or a device
    } else {
      SetErrno(err, errno);
    }
    return kNoFile;
  }
  std::int64_t size = 0;
  fd = TakeRegular(fd, &size, err);
  if (fd == kNoFile) return kNoFile;
  if (size != 0 && !FileTruncate(fd, 0)) {
    SetErrno(err, errno);
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

int HeldFolder::OpenToContinue(const char* name, std::int64_t* pSize, FileError* err) const {
  if (pSize != nullptr) *pSize = 0;
  if (m_p == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return kNoFile;
  }
  int fd;
  do {
    fd = ::openat(HeldFd(m_p), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENXIO) {
      SetError(err, "not a regular file");
    } else {
      SetErrno(err, errno);
    }
    return kNoFile;
  }
  return TakeRegular(fd, pSize, err);
}

bool HeldFolder::Remove(const char* name, FileError* err) const {
  if (m_p == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return false;
  }
  if (::unlinkat(HeldFd(m_p), name, 0) != 0) {
    SetErrno(err, errno);
    return false;
  }
  return true;
}

bool HeldFolder::Rename(const char* from, const char* to, FileError* err) const {
  if (m_p == nullptr || from == nullptr || to == nullptr) {
    SetError(err, "no folder");
    return false;
  }
  const int fd = HeldFd(m_p);
  if (::renameat(fd, from, fd, to) != 0) {
    SetErrno(err, errno);
    return false;
  }
  return true;
}

int HeldFolder::CreateFresh(const char* name, bool* pExists, FileError* err) const {
  *pExists = false;
  if (m_p == nullptr || name == nullptr) {
    SetError(err, "no folder");
    return kNoFile;
  }
  // O_EXCL makes the file or fails: a link, pipe or device under the name is never opened, so
  // what comes back is a new regular file with this one name, empty and blocking.
  int fd;
  do {
    fd = ::openat(HeldFd(m_p), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno == EEXIST) {
    *pExists = true;
  } else {
    SetErrno(err, errno);
  }
  return kNoFile;
}

bool HeldFolder::CloseAndRename(int fd, const char* from, const char* to, FileError* err) const {
  // renameat takes the names alone; closed first, the rename measured cheaper than on an open file.
  FileClose(fd);
  return Rename(from, to, err);
}

bool FileGetInfo(int fd, std::int64_t* pSize, FileTime* pTime) {
  struct stat st;
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if (::fstat(fd, &st) != 0) return false;
  *pSize = static_cast<std::int64_t>(st.st_size);
  if (pTime != nullptr) {
    pTime->sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    pTime->nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return true;
}
