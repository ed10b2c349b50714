// SmallFiles: a line of files in the order of their opens. The receiving thread fills the file at
// the end of the line and hands it to a lane; each lane makes its files in turn and marks them
// made; the receiving thread takes the outcomes from the front of the line.
#include "receive/small_files.h"

#include <cstdio>
#include <cstring>

#include "link/file_digest.h"
#include "platform/text.h"

namespace {

constexpr int kSpinMicros = 500;  // longer than the gap between two small files of a stream
constexpr int kSleepMs = 100;     // longest sleep between two looks (covers a missed wake-up)
constexpr int kMostLanes = 4;

// A folder as lanes compare it: ASCII letters in one case, and on Windows one separator.
std::string Folded(const char* folder) {
  std::string s(folder);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (kOsTextIsShiftJis && c == '/') c = '\\';
  }
  return s;
}

// True when the folder's name may stand for another text's folder in ways the lanes cannot see:
// characters beyond ASCII (case and forms the file system may fold), and on Windows short aliases.
bool Unclear(const char* folder) {
  for (const char* p = folder; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80 || (kOsTextIsShiftJis && *p == '~')) return true;
  }
  return false;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

struct SmallFiles::Lane {
  SmallFiles* owner = nullptr;
  // Written by the receiving thread only: the folder of the files handed to this lane and not yet
  // made (meaningful while nUnmade > 0).
  std::string folder;
  std::string folded;
  bool bUnclear = false;
  std::atomic<std::uint32_t> nUnmade{0};
  // The places in the line of the files to make, in order.
  PlatLock lock;
  std::vector<std::uint32_t> queue;  // a ring of kMaxFiles places
  std::uint32_t qHead = 0;
  std::uint32_t qTail = 0;
  std::atomic<std::uint32_t> nQueued{0};  // qTail as last published, for looks without the lock
  std::atomic<bool> bSleeps{false};
  std::atomic<bool> bQuit{false};
  bool bNoThread = false;
  ThreadHandle hThread = nullptr;
  PlatEvent evWork;
  PlatEvent evEnded;
};

SmallFiles::SmallFiles(const HeldFolder& save, int lanes)
    : m_save(save),
      m_nLanes(lanes < 1 ? 1 : lanes),
      m_ring(kMaxFiles),
      m_made(new std::atomic<bool>[kMaxFiles]) {
  for (int i = 0; i < kMaxFiles; ++i) m_made[i].store(false, std::memory_order_relaxed);
  for (int i = 0; i < m_nLanes; ++i) {
    m_lanes.emplace_back(new Lane());
    m_lanes.back()->owner = this;
    m_lanes.back()->queue.resize(kMaxFiles);
  }
}

SmallFiles::~SmallFiles() {
  WaitAll();
  for (auto& lane : m_lanes) {
    if (lane->hThread == nullptr) continue;
    lane->bQuit.store(true, std::memory_order_seq_cst);
    lane->evWork.Set();
    lane->evEnded.Wait(-1);
    ThreadRelease(lane->hThread);
  }
}

int SmallFiles::LanesForMachine() {
  const int n = CpuCount() / 2;
  return n < 1 ? 0 : n > kMostLanes ? kMostLanes : n;
}

SmallFile* SmallFiles::Begin(std::int64_t size) {
  const std::int64_t room = size > 0 ? size : 1;
  const std::uint32_t inLine = m_nHanded - m_nHead;
  if (inLine >= static_cast<std::uint32_t>(kMaxFiles) || (inLine > 0 && m_nBytes + room > kMaxBytes)) return nullptr;
  SmallFile& f = m_ring[m_nHanded % kMaxFiles];
  std::string path = std::move(f.path);  // the texts keep their room from one file to the next
  std::string temp = std::move(f.temp);
  f = SmallFile();
  f.path = std::move(path);
  f.temp = std::move(temp);
  f.data.reset(new unsigned char[static_cast<std::size_t>(room)]);
  m_nBytes += room;
  m_bBegun = true;
  return &f;
}

void SmallFiles::Abandon() {
  if (!m_bBegun) return;
  SmallFile& f = m_ring[m_nHanded % kMaxFiles];
  m_nBytes -= f.size > 0 ? f.size : 1;
  f.data.reset();
  m_bBegun = false;
}

bool SmallFiles::Hand(const char* folder) {
  const std::string folded = Folded(folder);
  const bool bUnclear = Unclear(folder);
  Lane* target = nullptr;
  Lane* free = nullptr;
  for (auto& p : m_lanes) {
    Lane& lane = *p;
    if (lane.nUnmade.load(std::memory_order_acquire) == 0) {
      if (free == nullptr) free = &lane;
      continue;
    }
    if (lane.folder == folder) {
      target = &lane;
      continue;
    }
    // Another folder in the making: only one that cannot be this one, nor on its way, nor below it.
    if (bUnclear || lane.bUnclear || StartsWith(folded, lane.folded) || StartsWith(lane.folded, folded)) return false;
  }
  if (target == nullptr) target = free;
  if (target == nullptr) return false;
  if (target->nUnmade.load(std::memory_order_relaxed) == 0) {
    target->folder = folder;
    target->folded = folded;
    target->bUnclear = bUnclear;
  }
  const std::uint32_t place = m_nHanded % kMaxFiles;
  m_made[place].store(false, std::memory_order_relaxed);
  ++m_nHanded;
  m_bBegun = false;
  if (target->hThread == nullptr && !target->bNoThread) {
    target->hThread = ThreadCreate(LaneMain, target, kThreadPriorityNormal, nullptr);
    target->bNoThread = target->hThread == nullptr;
  }
  if (target->bNoThread) {  // no thread could be made: the file is made here
    Make(m_ring[place]);
    m_made[place].store(true, std::memory_order_release);
    m_nMadeCount.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  target->nUnmade.fetch_add(1, std::memory_order_acq_rel);
  {
    LockGuard hold(target->lock);
    target->queue[target->qTail % kMaxFiles] = place;
    ++target->qTail;
    target->nQueued.store(target->qTail, std::memory_order_seq_cst);
  }
  // Seen together with the lane's own store of bSleeps (both sequentially consistent): either the
  // lane sees the file before it sleeps, or this wakes it.
  if (target->bSleeps.load(std::memory_order_seq_cst)) target->evWork.Set();
  return true;
}

SmallFile* SmallFiles::Oldest() {
  if (m_nHead == m_nHanded) return nullptr;
  const std::uint32_t place = m_nHead % kMaxFiles;
  if (!m_made[place].load(std::memory_order_acquire)) return nullptr;
  return &m_ring[place];
}

void SmallFiles::Pop() {
  SmallFile& f = m_ring[m_nHead % kMaxFiles];
  m_nBytes -= f.size > 0 ? f.size : 1;
  f.data.reset();
  ++m_nHead;
}

std::uint32_t SmallFiles::MadeCount() const { return m_nMadeCount.load(std::memory_order_seq_cst); }

void SmallFiles::AwaitProgress(std::uint32_t seen, int timeoutMs) {
  SpinWatch watch(kSpinMicros);
  if (watch.AwaitChange(m_nMadeCount, seen)) return;
  m_bWaiterSleeps.store(true, std::memory_order_seq_cst);
  if (m_nMadeCount.load(std::memory_order_seq_cst) == seen) m_evMade.Wait(timeoutMs);
  m_bWaiterSleeps.store(false, std::memory_order_seq_cst);
}

void SmallFiles::WaitAll() {
  for (;;) {
    const std::uint32_t seen = MadeCount();
    bool bAll = true;
    for (auto& lane : m_lanes) bAll = bAll && lane->nUnmade.load(std::memory_order_acquire) == 0;
    if (bAll) return;
    AwaitProgress(seen, kSleepMs);
  }
}

std::uint32_t SmallFiles::LaneMain(void* p) {
  Lane* lane = static_cast<Lane*>(p);
  lane->owner->Run(*lane);
  lane->evEnded.Set();  // the last touch of the lane by its thread
  return 0;
}

void SmallFiles::Run(Lane& lane) {
  // Asked once: a system call, under Wine a server request that every other thread would wait on.
  const bool bSpin = CpuCount() > 2;
  std::uint32_t taken = 0;  // files of the queue taken by this thread
  std::uint64_t idleSince = TimeMicros();
  while (!lane.bQuit.load(std::memory_order_acquire)) {
    if (lane.nQueued.load(std::memory_order_acquire) != taken) {
      std::uint32_t place;
      {
        LockGuard hold(lane.lock);
        place = lane.queue[lane.qHead % kMaxFiles];
        ++lane.qHead;
      }
      ++taken;
      Make(m_ring[place]);
      m_made[place].store(true, std::memory_order_release);
      lane.nUnmade.fetch_sub(1, std::memory_order_acq_rel);
      m_nMadeCount.fetch_add(1, std::memory_order_seq_cst);
      if (m_bWaiterSleeps.load(std::memory_order_seq_cst)) m_evMade.Set();
      idleSince = TimeMicros();
      continue;
    }
    if (TimeMicros() - idleSince < static_cast<std::uint64_t>(kSpinMicros) && bSpin) {
      SpinWatch::Pause();
      continue;
    }
    lane.bSleeps.store(true, std::memory_order_seq_cst);
    if (lane.nQueued.load(std::memory_order_seq_cst) == taken && !lane.bQuit.load(std::memory_order_seq_cst)) {
      lane.evWork.Wait(kSleepMs);
    }
    lane.bSleeps.store(false, std::memory_order_seq_cst);
    idleSince = TimeMicros();
  }
}

void SmallFiles::Make(SmallFile& f) const {
  const std::string folder(f.path, f.shownAt, f.leafAt - f.shownAt);
  const char* leaf = f.Leaf();
  HeldFolder dir;
  if (!m_save.OpenFolder(folder.c_str(), true, &dir, &f.err)) {
    f.bRefused = true;
    return;
  }
  std::int64_t present = 0;
  FileTime presentTime;
  bool bPresent = false;
  switch (dir.Examine(leaf, &present, &presentTime, &f.err)) {
    case EntryKind::kNone:
      break;
    case EntryKind::kFile:
      bPresent = true;
      break;
    case EntryKind::kFolder:
    case EntryKind::kOther:
      std::snprintf(f.err.szText, sizeof f.err.szText, "%s", "not a regular file");
      f.bRefused = true;
      return;
    case EntryKind::kError:
      f.bRefused = true;
      return;
  }
  // "Already there", as the sender will decide it: the same length and, with times, the same time.
  f.bSkipped = bPresent && present == f.size &&
               (!f.bTimes || (f.mtime.bKnown && FileTimesMatch(presentTime, f.mtime.sec, f.mtime.nsec)));
  f.reply.bPresent = bPresent;
  f.reply.presentSize = bPresent ? static_cast<std::uint64_t>(present) : 0;
  if (bPresent && f.bTimes) {
    f.reply.presentMtime.bKnown = true;
    f.reply.presentMtime.sec = presentTime.sec;
    f.reply.presentMtime.nsec = presentTime.nsec;
  }
  if (f.bSkipped) return;

  // The usual case, nothing under the temporary name: made in one step. An unfinished file there
  // is told in the answer (the data starts at byte 0 all the same) and written afresh.
  bool bExists = false;
  int fd = dir.CreateFresh(f.temp.c_str(), &bExists, &f.err);
  if (fd == kNoFile && !bExists) {
    f.bRefused = true;
    return;
  }
  if (fd == kNoFile) {
    std::int64_t partial = 0;
    FileError ignored;
    if (f.bResume && dir.Examine(f.temp.c_str(), &partial, &ignored) == EntryKind::kFile && partial > 0 &&
        partial <= f.size) {
      f.reply.partialSize = static_cast<std::uint64_t>(partial);
    }
    fd = dir.CreateForWrite(f.temp.c_str(), &f.err);
    if (fd == kNoFile) {
      f.reply = FileReply64();
      f.bRefused = true;
      return;
    }
  }

  std::int64_t done = 0;
  while (done < f.nData) {
    const std::int64_t left = f.nData - done;
    const int n = FileWrite(fd, f.data.get() + done, left > 0x40000000 ? 0x40000000 : static_cast<int>(left));
    if (n <= 0) {
      FileLastError(&f.err);
      f.failure = SmallFile::Failure::kWrite;
      break;
    }
    done += n;
  }
  bool bDiscard = false;
  if (f.failure == SmallFile::Failure::kNone && f.bVerify && f.bHash) {
    std::uint8_t own[kSha256Size];
    if (!FileDigestOf(ConstBytes(f.data.get(), static_cast<std::size_t>(f.nData)), own)) {
      f.failure = SmallFile::Failure::kUnverified;
      bDiscard = true;
    } else if (static_cast<std::int64_t>(f.hash.length) != f.nData || std::memcmp(own, f.hash.sha256, kSha256Size) != 0) {
      f.failure = SmallFile::Failure::kCorrupt;
      bDiscard = true;
    }
  }
  // Fewer bytes than announced: the file is not whole and does not take its name.
  if (f.failure == SmallFile::Failure::kNone && f.nData < f.size) f.failure = SmallFile::Failure::kCutShort;
  // With digest agreed a file takes its name only with its hash; without one it stays unfinished.
  if (f.failure == SmallFile::Failure::kNone && f.bVerify && !f.bHash) f.failure = SmallFile::Failure::kUnverified;

  if (f.failure != SmallFile::Failure::kNone) {
    FileClose(fd);
    FileError ignored;
    if (bDiscard) dir.Remove(f.temp.c_str(), &ignored);
    return;
  }
  if (f.mtime.bKnown && f.bTimes) {
    FileTime t;
    t.sec = f.mtime.sec;
    t.nsec = f.mtime.nsec;
    if (!FileSetTime(fd, t, &f.timeErr)) f.bTimeFailed = true;
  }
  if (!dir.CloseAndRename(fd, f.temp.c_str(), leaf, &f.renameErr)) f.bRenameFailed = true;
}
