// FileWriter: buffers filled by the receiving thread, written and hashed by threads of their own.
#include "receive/file_writer.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// How long an idle writer or hasher looks for the next buffer before it sleeps (SpinWatch).
constexpr std::uint64_t kWatchMicros = 200;
// A sleeping writer or hasher is woken once this many buffers wait for it (or the receiving thread
// is about to wait for it): one wake-up does several buffers then, and the receiving thread,
// which hands them on, makes fewer system calls.
constexpr std::uint64_t kWakeBatch = 4;

int WriteToFile(void*, int fd, const void* buf, int n) { return FileWrite(fd, buf, n); }

}  // namespace

FileWriter::FileWriter(int nBuffers, int bufferBytes, int nHashers)
    : m_nBuffers(nBuffers > 0 ? nBuffers : 1),
      m_nBytes(bufferBytes > 0 ? bufferBytes : 0),
      m_nHashers(nHashers < 1 ? 1 : nHashers > FileDigest::kLanes ? FileDigest::kLanes : nHashers),
      m_fnWrite(WriteToFile) {
  for (int i = 0; i < m_nHashers; ++i) {
    m_hashers[i].owner = this;
    m_hashers[i].index = i;
  }
}

FileWriter::~FileWriter() {
  {
    LockGuard hold(m_lock);
    m_bQuit = true;
    Moved();
  }
  // Each loop does what was handed to it before it looks at m_bQuit.
  if (m_hWriter != nullptr) {
    m_evWrite.Set();
    m_evWriterEnded.Wait(-1);
    ThreadRelease(m_hWriter);
  }
  for (int i = 0; i < m_nHashers; ++i) {
    Hasher& h = m_hashers[i];
    if (h.thread == nullptr) continue;
    h.evWork.Set();
    h.evEnded.Wait(-1);
    ThreadRelease(h.thread);
  }
  delete[] m_slots;
  delete[] m_pMemory;
}

void FileWriter::SetWriteFunction(FileWriteFn fn, void* ctx) {
  m_fnWrite = fn != nullptr ? fn : WriteToFile;
  m_pCtx = fn != nullptr ? ctx : nullptr;
}

bool FileWriter::Allocate() {
  if (m_slots != nullptr) return true;
  if (m_bNoMemory || m_nBytes == 0) return false;
  m_pMemory = new (std::nothrow) unsigned char[static_cast<std::size_t>(m_nBuffers) * static_cast<std::size_t>(m_nBytes)];
  m_slots = new (std::nothrow) Slot[static_cast<std::size_t>(m_nBuffers)];
  if (m_pMemory == nullptr || m_slots == nullptr) {
    delete[] m_pMemory;
    delete[] m_slots;
    m_pMemory = nullptr;
    m_slots = nullptr;
    m_bNoMemory = true;
    return false;
  }
  for (int i = 0; i < m_nBuffers; ++i) {
    m_slots[i].data = m_pMemory + static_cast<std::size_t>(i) * static_cast<std::size_t>(m_nBytes);
  }
  MakeCurrent();
  return true;
}

unsigned char* FileWriter::Room(int n) {
  if (n <= 0 || n > m_nBytes || !Allocate()) return nullptr;
  if (m_slots[m_nCur].fill + n > m_nBytes) HandOver();
  Slot& s = m_slots[m_nCur];
  return s.data + s.fill;
}

void FileWriter::Take(const unsigned char* p, int n, int fd, FileDigest* hash) {
  if (n <= 0) return;
  if (n > m_nBytes || m_slots == nullptr) {
    WriteNow(p, n, fd, hash);
    return;
  }
  StartWriter();  // also the one that writes bytes left waiting
  // A buffer holds the bytes of one file and one hash; bytes before for another go on their own.
  // (p stays readable: the threads read a handed buffer only up to its fill.)
  if (m_slots[m_nCur].fill > 0 && (m_slots[m_nCur].fd != fd || m_slots[m_nCur].hash != hash)) HandOver();
  if (m_slots[m_nCur].fill + n > m_nBytes) HandOver();
  Slot& s = m_slots[m_nCur];
  unsigned char* at = s.data + s.fill;
  if (at != p) std::memmove(at, p, static_cast<std::size_t>(n));  // a drain or a hand-over came between
  LockGuard hold(m_lock);
  if (s.fill == 0) {
    s.fd = fd;
    s.hash = hash;
  }
  s.fill += n;
}

void FileWriter::WriteNow(const void* p, int n, int fd, FileDigest* hash) {
  if (m_slots != nullptr) SettleCurrent();
  if (n <= 0) return;
  WriteBytes(static_cast<const unsigned char*>(p), n, fd);
  if (hash != nullptr) hash->Add(ConstBytes(p, static_cast<std::size_t>(n)));
}

bool FileWriter::Drain(FileError* err) {
  if (m_slots != nullptr) SettleCurrent();
  m_nFilledInRun = 0;
  return !TakeFailure(err);
}

bool FileWriter::TakeFailure(FileError* err) {
  if (!m_bFailed.load(std::memory_order_acquire)) return false;
  LockGuard hold(m_lock);
  *err = m_err;
  m_bFailed.store(false, std::memory_order_relaxed);
  return true;
}

void FileWriter::HandOver() {
  Slot& s = m_slots[m_nCur];
  if (s.fill == 0) return;
  // The first full buffer after a drain is written here (the threads are idle then): a file that
  // ends within the next one never waits for another thread.
  if (m_nFilledInRun++ == 0 || !StartWriter()) {
    SettleCurrent();
    return;
  }
  if (s.hash != nullptr && !StartHashers()) {
    s.hash->Add(ConstBytes(s.data, static_cast<std::size_t>(s.fill)));  // every hash is made here then
    LockGuard hold(m_lock);
    s.hash = nullptr;
  }
  const bool bHash = s.hash != nullptr;
  std::uint64_t handed;
  bool bWakeWriter;
  bool bWakeHasher[FileDigest::kLanes] = {};
  {
    LockGuard hold(m_lock);
    handed = ++m_nHanded;
    Moved();
    m_nFilling = -1;
    bWakeWriter = m_bWriterWaits && handed - m_nWritten >= kWakeBatch;
    if (bWakeWriter) m_bWriterWaits = false;
    for (int i = 0; i < m_nHashers; ++i) {
      Hasher& h = m_hashers[i];
      if (!bHash) {
        // Nothing to hash: a hasher that is not behind need not be woken to pass over it.
        if (h.nHashed + 1 == handed) ++h.nHashed;
      } else if (h.bWaits && handed - h.nHashed >= kWakeBatch) {
        bWakeHasher[i] = true;
        h.bWaits = false;
      }
    }
  }
  if (bWakeWriter) m_evWrite.Set();
  for (int i = 0; i < m_nHashers; ++i) {
    if (bWakeHasher[i]) m_hashers[i].evWork.Set();
  }
  m_nCur = static_cast<int>(handed % static_cast<std::uint64_t>(m_nBuffers));
  // The buffer now current was last handed as number handed - m_nBuffers.
  for (;;) {
    {
      LockGuard hold(m_lock);
      if (m_nWritten + static_cast<std::uint64_t>(m_nBuffers) > handed &&
          HashedByAll() + static_cast<std::uint64_t>(m_nBuffers) > handed) {
        m_bReceiverWaits = false;
        break;
      }
      m_bReceiverWaits = true;
    }
    WakeWorkers();
    m_evDone.Wait(-1);
  }
  MakeCurrent();
}

void FileWriter::MakeCurrent() {
  LockGuard hold(m_lock);
  m_slots[m_nCur].fill = 0;
  m_slots[m_nCur].from = 0;
  m_nFilling = m_nCur;
}

void FileWriter::SettleCurrent() {
  Quiesce();
  Slot& s = m_slots[m_nCur];
  if (s.fill > s.from) WriteBytes(s.data + s.from, s.fill - s.from, s.fd);
  if (s.hash != nullptr && s.fill > 0) s.hash->Add(ConstBytes(s.data, static_cast<std::size_t>(s.fill)));
  MakeCurrent();
}

void FileWriter::WriteBytes(const unsigned char* p, int n, int fd) {
  if (m_fnWrite(m_pCtx, fd, p, n) == n) return;
  FileError err;
  FileLastError(&err);
  LockGuard hold(m_lock);
  if (!m_bFailed.load(std::memory_order_relaxed)) {
    m_err = err;
    m_bFailed.store(true, std::memory_order_release);
  }
}

void FileWriter::Quiesce() {
  for (;;) {
    {
      LockGuard hold(m_lock);
      if (m_nWritten == m_nHanded && HashedByAll() == m_nHanded && !m_bIdleWriting) {
        m_bReceiverWaits = false;
        m_nFilling = -1;
        return;
      }
      m_bReceiverWaits = true;
    }
    WakeWorkers();
    m_evDone.Wait(-1);
  }
}

void FileWriter::WakeWorkers() {
  bool bWriter;
  bool bHasher[FileDigest::kLanes] = {};
  {
    LockGuard hold(m_lock);
    bWriter = m_bWriterWaits && m_nWritten < m_nHanded;
    if (bWriter) m_bWriterWaits = false;
    for (int i = 0; i < m_nHashers; ++i) {
      Hasher& h = m_hashers[i];
      bHasher[i] = h.bWaits && h.nHashed < m_nHanded;
      if (bHasher[i]) h.bWaits = false;
    }
  }
  if (bWriter) m_evWrite.Set();
  for (int i = 0; i < m_nHashers; ++i) {
    if (bHasher[i]) m_hashers[i].evWork.Set();
  }
}

bool FileWriter::TakeReceiverWaits() {
  const bool bWaits = m_bReceiverWaits;
  m_bReceiverWaits = false;
  return bWaits;
}

bool FileWriter::StartWriter() {
  if (m_hWriter != nullptr) return true;
  if (m_bNoWriter) return false;
  m_hWriter = ThreadCreate(WriterMain, this, kThreadPriorityNormal, nullptr);
  m_bNoWriter = m_hWriter == nullptr;
  return !m_bNoWriter;
}

// All of them or none: a hasher that could not be made leaves every hash to the receiving thread
// (those made pass over the buffers then, which carry no hash).
bool FileWriter::StartHashers() {
  if (m_bHashersRun) return true;
  if (m_bNoHasher) return false;
  for (int i = 0; i < m_nHashers; ++i) {
    Hasher& h = m_hashers[i];
    if (h.thread != nullptr) continue;
    h.thread = ThreadCreate(HasherMain, &h, kThreadPriorityNormal, nullptr);
    if (h.thread == nullptr) {
      m_bNoHasher = true;
      return false;
    }
  }
  m_bHashersRun = true;
  return true;
}

std::uint64_t FileWriter::HashedByAll() const {
  std::uint64_t least = m_hashers[0].nHashed;
  for (int i = 1; i < m_nHashers; ++i) {
    if (m_hashers[i].nHashed < least) least = m_hashers[i].nHashed;
  }
  return least;
}

void FileWriter::WriteLoop() {
  SpinWatch watch(kWatchMicros);
  for (;;) {
    std::uint64_t next = kNone;
    bool bSleep = false;
    std::uint32_t seen = 0;
    {
      LockGuard hold(m_lock);
      seen = m_epoch.load(std::memory_order_relaxed);
      if (m_nWritten < m_nHanded) {
        next = m_nWritten;
      } else if (m_bQuit) {
        return;
      } else if (!watch.Lasts()) {
        m_bWriterWaits = true;
        bSleep = true;
      }
    }
    if (next == kNone) {
      if (!bSleep) {
        watch.AwaitChange(m_epoch, seen);
      } else if (!m_evWrite.Wait(kIdleWriteMs)) {
        IdleWrite();
      }
      continue;
    }
    watch.Restart();
    // The part of the buffer that an idle write did not take yet.
    const Slot& s = m_slots[next % static_cast<std::uint64_t>(m_nBuffers)];
    if (s.fill > s.from) WriteBytes(s.data + s.from, s.fill - s.from, s.fd);
    bool bWake;
    {
      LockGuard hold(m_lock);
      ++m_nWritten;
      Moved();
      bWake = TakeReceiverWaits();
    }
    if (bWake) m_evDone.Set();
  }
}

void FileWriter::IdleWrite() {
  Slot* s;
  int from;
  int to;
  {
    LockGuard hold(m_lock);
    if (m_bQuit || m_nWritten != m_nHanded || m_nFilling < 0) return;
    s = &m_slots[m_nFilling];
    if (s->fill <= s->from) return;
    from = s->from;
    to = s->fill;
    m_bIdleWriting = true;
  }
  // The receiving thread appends behind `to` meanwhile, and waits for this before it writes itself.
  WriteBytes(s->data + from, to - from, s->fd);
  bool bWake;
  {
    LockGuard hold(m_lock);
    s->from = to;
    m_bIdleWriting = false;
    bWake = TakeReceiverWaits();
  }
  if (bWake) m_evDone.Set();
}

// Hasher `index` hashes lanes index, index + m_nHashers, ... of every buffer, in order.
void FileWriter::HashLoop(int index) {
  Hasher& h = m_hashers[index];
  SpinWatch watch(kWatchMicros);
  for (;;) {
    std::uint64_t next = kNone;
    bool bSleep = false;
    std::uint32_t seen = 0;
    {
      LockGuard hold(m_lock);
      seen = m_epoch.load(std::memory_order_relaxed);
      if (h.nHashed < m_nHanded) {
        next = h.nHashed;
      } else if (m_bQuit) {
        return;
      } else if (!watch.Lasts()) {
        h.bWaits = true;
        bSleep = true;
      }
    }
    if (next == kNone) {
      if (bSleep) {
        h.evWork.Wait(-1);
      } else {
        watch.AwaitChange(m_epoch, seen);
      }
      continue;
    }
    watch.Restart();
    const Slot& s = m_slots[next % static_cast<std::uint64_t>(m_nBuffers)];
    if (s.hash != nullptr) {
      const ConstBytes bytes(s.data, static_cast<std::size_t>(s.fill));
      for (int lane = index; lane < FileDigest::kLanes; lane += m_nHashers) s.hash->AddToLane(lane, bytes);
    }
    bool bWake;
    {
      LockGuard hold(m_lock);
      ++h.nHashed;
      Moved();
      bWake = TakeReceiverWaits();
    }
    if (bWake) m_evDone.Set();
  }
}

std::uint32_t FileWriter::WriterMain(void* self) {
  auto* w = static_cast<FileWriter*>(self);
  w->WriteLoop();
  w->m_evWriterEnded.Set();  // the last touch of the writer by this thread
  return 0;
}

std::uint32_t FileWriter::HasherMain(void* self) {
  auto* h = static_cast<Hasher*>(self);
  h->owner->HashLoop(h->index);
  h->evEnded.Set();  // the last touch of the writer by this thread
  return 0;
}
