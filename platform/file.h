// Files, folders and folder listings, by the OS's narrow path texts.
#pragma once
#include <cstddef>
#include <cstdint>

// A file descriptor: a small non-negative number; kNoFile stands for none.
constexpr int kNoFile = -1;

// Seek origins.
constexpr int kSeekSet = 0;
constexpr int kSeekCur = 1;
constexpr int kSeekEnd = 2;

// Longest name that a folder listing yields, with its NUL.
constexpr std::size_t kMaxNameBytes = 1024;

// Opens an existing file for reading raw bytes, sharing it with other readers and writers.
int FileOpenRead(const char* path);
// Opens a file for writing raw bytes: created when missing, its contents kept when present,
// shared with other readers and writers.
int FileOpenWrite(const char* path);
// Moves the position: offset from origin (kSeekSet, kSeekCur, kSeekEnd). The new position, or -1.
std::int64_t FileSeek(int fd, std::int64_t offset, int origin);
// Reads up to n bytes: the count (>0), 0 at the end of the file, <0 on failure.
int FileRead(int fd, void* buf, int n);
// Writes n bytes at the position: the count written, <0 on failure.
int FileWrite(int fd, const void* buf, int n);
// The modification time of an open file: seconds since 1970-01-01 00:00 UTC (negative before) and
// the nanoseconds within that second (0 to 999,999,999). False when the system cannot tell.
bool FileGetModTime(int fd, std::int64_t* sec, std::uint32_t* nsec);
// Cuts (or extends) the file to length bytes.
bool FileTruncate(int fd, std::int64_t length);
// Closes a descriptor; ignores kNoFile.
void FileClose(int fd);

// What a path names. Links are followed, except that a link to a folder is told apart.
enum class PathKind {
  kNone,          // nothing there, or it cannot be examined
  kFile,          // a regular file (or a link to one)
  kFolder,        // a folder
  kLinkedFolder,  // a symbolic link that leads to a folder
  kOther,         // a pipe, socket, device or the like
};
PathKind GetPathKind(const char* path);
// True when the path names a folder (links followed); a path that does not exist is no folder.
bool IsFolder(const char* path);
// Creates one folder; false when it exists already or cannot be made.
bool MakeFolder(const char* path);
// The current folder of the process.
bool GetCurrentFolder(char* buf, std::size_t cap);

// Lists the names in one folder, one by one, "." and ".." included where the OS gives them.
class FolderListing {
 public:
  FolderListing();
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  // Starts listing a folder (its path with or without the final separator). False when it cannot be listed.
  bool Open(const char* folder);
  // The next name (at most kMaxNameBytes with its NUL); false when there are no more.
  bool Next(char* name, std::size_t cap);
  void Close();

 private:
  void* m_p;
};
