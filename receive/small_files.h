// Small files of a pipelined stream, made side by side. Each such file is received whole (its open,
// data, hash and close) before any of it touches the disk; then one of a few threads of their own
// ("lanes") makes it: looks at its final name, writes its temporary file, checks its digest, sets
// its time and renames it into place. The files of one folder go to one lane, in the order they
// came; folders that cannot meet go to different lanes at once (each making and renaming of a file
// holds its folder's lock in the kernel, and files of different folders do not wait for each
// other). The receiving thread takes each file's outcome in the order of the opens.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/frames.h"
#include "platform/file.h"
#include "platform/thread.h"

// One small file, from its open to its outcome.
struct SmallFile {
  // What the receiving thread sets before the file goes to a lane.
  std::int32_t handle = 0;
  std::int64_t size = 0;        // the size announced
  WireTime mtime;               // the time announced (bKnown false: none)
  bool bTimes = false;          // mtime agreed: "already there" compares times, and it is set
  bool bVerify = false;         // digest agreed: the file takes its name only with a matching hash
  bool bResume = false;         // resume agreed: an unfinished file's length is answered
  bool bHash = false;           // the sender's FILE_HASH came
  FileHash hash;
  std::string path;             // the whole save path
  std::size_t shownAt = 0;      // where the part below the save folder begins in path
  std::size_t leafAt = 0;       // where the final name begins in path
  std::string temp;             // the temporary name beside it
  std::unique_ptr<unsigned char[]> data;  // size bytes of room (at least one)
  std::int64_t nData = 0;       // the bytes that came

  // What the lane found and did.
  enum class Failure { kNone, kWrite, kCorrupt, kUnverified, kCutShort };
  bool bRefused = false;        // no file could be made: the open is answered -1
  bool bSkipped = false;        // already there: nothing was made, the present file stays
  FileReply64 reply;
  Failure failure = Failure::kNone;
  FileError err;                // the refusal's or the failure's reason, the system's text
  bool bTimeFailed = false;
  FileError timeErr;
  bool bRenameFailed = false;
  FileError renameErr;

  const char* Shown() const { return path.c_str() + shownAt; }
  const char* Leaf() const { return path.c_str() + leafAt; }
};

class SmallFiles {
 public:
  // The most files between an open and its outcome taken, and the most bytes they hold.
  static constexpr int kMaxFiles = 1100;  // more than a sender of this program keeps in flight
  static constexpr std::int64_t kMaxBytes = 4 * 1024 * 1024;

  // Files are made beneath save (held open by the caller for as long as this lives), on up to
  // lanes threads, each made when first needed.
  SmallFiles(const HeldFolder& save, int lanes);
  // Waits for every file handed on, then ends the lanes.
  ~SmallFiles();
  SmallFiles(const SmallFiles&) = delete;
  SmallFiles& operator=(const SmallFiles&) = delete;

  // How many lanes this machine gets (0: none, the files are made on the receiving thread).
  static int LanesForMachine();

  // The next file to fill, at the end of the line; null while the line is full (kMaxFiles, or its
  // size would pass kMaxBytes): then the oldest outcome must be taken first. Its data has size bytes
  // of room.
  SmallFile* Begin(std::int64_t size);
  // Drops the file last begun (not handed on): it goes another way.
  void Abandon();
  // Hands the file last begun to a lane, its folder being folder (the part of its path below the
  // save folder before its name). False (nothing changed) when no lane can take it now: a lane is
  // free only when none of its files is unmade, and a folder that may meet one in the making (the
  // same folder under another case or form, or a folder on the way of another) waits until that one
  // is made.
  bool Hand(const char* folder);
  // The oldest file whose outcome was not yet taken, once its lane has made it (else null).
  SmallFile* Oldest();
  // Frees the oldest file (after Oldest gave it).
  void Pop();
  // True while a file was handed on whose outcome was not yet taken.
  bool Pending() const { return m_nHanded != m_nHead; }
  // How many files the lanes have made so far: a value for AwaitProgress.
  std::uint32_t MadeCount() const;
  // Waits until the lanes have made more files than seen (a MadeCount), at most timeoutMs.
  void AwaitProgress(std::uint32_t seen, int timeoutMs);
  // Waits until every file handed on is made (their outcomes are still to be taken).
  void WaitAll();

 private:
  struct Lane;
  static std::uint32_t LaneMain(void* lane);
  void Run(Lane& lane);
  // The file's steps, on its lane.
  void Make(SmallFile& f) const;

  const HeldFolder& m_save;
  const int m_nLanes;
  std::vector<std::unique_ptr<Lane>> m_lanes;
  std::vector<SmallFile> m_ring;  // kMaxFiles files, oldest at m_nHead
  std::unique_ptr<std::atomic<bool>[]> m_made;  // per ring place: made by its lane
  std::uint32_t m_nHead = 0;    // the oldest file whose outcome is not taken
  std::uint32_t m_nHanded = 0;  // the next file to hand on (files before it are with lanes)
  bool m_bBegun = false;        // the file at m_nHanded is being filled
  std::int64_t m_nBytes = 0;    // the room the files in the line hold
  std::atomic<std::uint32_t> m_nMadeCount{0};  // files made so far, by every lane
  std::atomic<bool> m_bWaiterSleeps{false};
  PlatEvent m_evMade;
};
