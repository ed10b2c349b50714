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

// One place for a part of a vectored read: n bytes at buf.
struct FilePart {
  void* buf;
  int n;
};
// The most parts one FileReadParts takes.
constexpr int kMaxFileParts = 64;
// Reads into the parts in turn, as one read into their concatenation would: the count (>0), the
// parts filled in order up to it (less than their sum when the file ends or the system stops
// early); 0 at the end of the file; <0 on failure before any byte. 1 to kMaxFileParts parts of
// 0 or more bytes each, INT_MAX at most in all.
int FileReadParts(int fd, const FilePart* parts, int nParts);
// Writes n bytes at the position: the count written, <0 on failure.
int FileWrite(int fd, const void* buf, int n);
// The modification time of an open file: seconds since 1970-01-01 00:00 UTC (negative before) and
// the nanoseconds within that second (0 to 999,999,999). False when the system cannot tell.
bool FileGetModTime(int fd, std::int64_t* sec, std::uint32_t* nsec);
// Cuts (or extends) the file to length bytes.
bool FileTruncate(int fd, std::int64_t length);
// Closes a descriptor; ignores kNoFile.
void FileClose(int fd);

// A modification time: seconds since 1970-01-01 00:00 UTC and the nanoseconds within the second.
// Stored times keep what the file system can hold (Windows: 100 ns steps).
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;  // 0 to 999,999,999
};

// True when a stored modification time is the given one as far as the file system that holds
// it could keep it. The stored time shows that precision: nanoseconds of 0 (and an even second)
// come from a file system of whole (or two) seconds, as FAT, HFS+ or ext3 keep them; a multiple
// of 10 ms from exFAT; of 100 ns from NTFS. The given time then matches when it lies less than
// one step away, whichever way the file system rounded. Any other stored time must be equal.
inline bool FileTimesMatch(const FileTime& stored, std::int64_t sec, std::uint32_t nsec) {
  if (stored.sec == sec && stored.nsec == nsec) return true;
  std::int64_t step;
  if (stored.nsec == 0) {
    step = (stored.sec % 2 == 0) ? 2000000000 : 1000000000;
  } else if (stored.nsec % 10000000 == 0) {
    step = 10000000;
  } else if (stored.nsec % 100 == 0) {
    step = 100;
  } else {
    return false;
  }
  const std::int64_t kGiga = 1000000000;
  // The distance in seconds, without overflow for any two values.
  const std::uint64_t gap = sec > stored.sec ? static_cast<std::uint64_t>(sec) - static_cast<std::uint64_t>(stored.sec)
                                             : static_cast<std::uint64_t>(stored.sec) - static_cast<std::uint64_t>(sec);
  if (gap > 3) return false;
  const std::int64_t dsec = sec > stored.sec ? static_cast<std::int64_t>(gap) : -static_cast<std::int64_t>(gap);
  const std::int64_t diff = dsec * kGiga + (static_cast<std::int64_t>(nsec) - static_cast<std::int64_t>(stored.nsec));
  return diff < step && diff > -step;
}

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

// Why a file operation failed: the system's error text where there is one, else a short phrase.
struct FileError {
  char szText[160] = "";
};

// The system's text for the failure of the last file call on this thread (FileWrite, FileSeek,
// FileTruncate), taken at once after it.
void FileLastError(FileError* err);

// Sets the modification time of the file open for writing under fd. False (and why) on failure,
// a time the file system cannot hold included.
bool FileSetTime(int fd, const FileTime& t, FileError* err);

// What stands under one name in a folder, links not followed.
enum class EntryKind {
  kNone,    // nothing
  kFile,    // a regular file
  kFolder,  // a folder
  kOther,   // a link (Windows: a reparse point), pipe, socket, device or the like
  kError,   // it cannot be examined
};

// A folder held open, beneath which relative paths are reached without ever leaving it: every
// component is looked up inside the folder before it, none may be a link (Windows: a reparse
// point) or "..", and the folder stays the same one while it is held, whatever its path comes to
// name meanwhile. Relative paths take the OS's separators; empty and "." components are passed over.
class HeldFolder {
 public:
  HeldFolder();
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Holds the folder at path (the OS's form, with or without the final separator). Links along
  // this path are followed: it is the user's own. False when it names no folder.
  bool Open(const char* path, FileError* err);
  void Close();
  bool IsOpen() const { return m_p != nullptr; }
  // Holds into out the folder rel beneath this one, making the folders that are missing on the way
  // when bCreate. An empty rel holds this folder again. False when a component is a link, no folder,
  // or cannot be made or opened.
  bool OpenFolder(const char* rel, bool bCreate, HeldFolder* out, FileError* err) const;
  // What stands under name (one component) in this folder; *pSize its length when a regular file.
  EntryKind Examine(const char* name, std::int64_t* pSize, FileError* err) const;
  // The same, with *pTime (may be null) the modification time of a regular file.
  EntryKind Examine(const char* name, std::int64_t* pSize, FileTime* pTime, FileError* err) const;
  // Opens name (one component) for writing raw bytes, created when missing and emptied when
  // present. Only a regular file with no other name (hard link) is taken; a link, pipe or device
  // under name is refused without blocking. kNoFile on failure.
  int CreateForWrite(const char* name, FileError* err) const;
  // Opens the existing file name (one component) for reading and writing with its contents kept,
  // the position at its start, *pSize its length: to continue an unfinished file. The same files
  // are taken as by CreateForWrite; nothing is created. kNoFile when missing or refused.
  int OpenToContinue(const char* name, std::int64_t* pSize, FileError* err) const;
  // Removes the file name (one component; a link is removed, never followed).
  bool Remove(const char* name, FileError* err) const;
  // Gives the file `from` the name `to` (both one component of this folder), replacing a file that
  // has it. A link under `to` is replaced, never followed.
  bool Rename(const char* from, const char* to, FileError* err) const;
  // Makes name (one component) as a new, empty regular file open for writing, in one step. When
  // anything stands under name already (a file, a link, a pipe), nothing is touched: kNoFile with
  // *pExists true. Any other failure: kNoFile with *pExists false and why in *err.
  int CreateFresh(const char* name, bool* pExists, FileError* err) const;
  // Closes fd, a file of this folder open as `from` (from CreateFresh, CreateForWrite or
  // OpenToContinue), and gives it the name `to` as Rename does, in the order that costs least:
  // on Windows renamed through its own handle before the close, elsewhere closed first. fd is
  // closed whatever the outcome; false (why in *err) when the rename failed.
  bool CloseAndRename(int fd, const char* from, const char* to, FileError* err) const;

 private:
  void* m_p;
};

// POSIX: walks component by component even where the kernel can resolve beneath a folder itself
// (for tests of the walk). No effect elsewhere.
void HeldFolderWalkOnly(bool bWalkOnly);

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

// The length of an open file and its modification time (pTime may be null), in one look; the
// position stays where it is. False when the system cannot tell (FileLastError says why).
bool FileGetInfo(int fd, std::int64_t* pSize, FileTime* pTime);
