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
#include <unistd.h>

#include <cstring>
#include <new>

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
