// The sender's file reader: a ring of packet buffers, filled by a reader thread and hashed by
// hasher threads, each buffer handed to the sending thread once all are done with it.
#include "send/file_reader.h"

#include <new>

#include "link/file_digest.h"
#include "link/wire_fields.h"
#include "platform/bytes_copy.h"

namespace {

std::atomic<int> g_nLiveThreads{0};

// How long the wait for a thread's end sleeps between two looks (the thread says it is gone just
// after it sets the event).
constexpr int kGoneLookMs = 5;

// How long a thread of the ring looks for its next buffer before it sleeps (SpinWatch).
constexpr std::uint64_t kWatchMicros = 200;

// In a wait loop, with the lock let go: looks while the watch lasts until epoch moves on from
// seen, sleeps on ev after.
void Doze(PlatEvent& ev, SpinWatch* watch, const std::atomic<std::uint32_t>& epoch, std::uint32_t seen) {
  if (!watch->AwaitChange(epoch, seen)) ev.Wait(-1);
}

}  // namespace

FileReader::FileReader(FileReadPartsFn read, void* ctx) : m_read(read), m_ctx(ctx) {
  for (int i = 0; i < kHashers; ++i) {
    m_hashers[i].owner = this;
    m_hashers[i].index = i;
  }
}

FileReader::~FileReader() { Shutdown(); }

int FileReader::LiveThreads() { return g_nLiveThreads.load(std::memory_order_acquire); }

// Reads packets into the buffer until it is full, the file ends, the limit is reached or a read
// fails. Each read asks for the buffer's remaining packets at once, every payload in its place
// behind its header (or, with stage, one after the other there); a read that comes short ends its
// packet there, and the next one goes on right behind it, so that the packets are those that one
// read per packet would give. A short read that reaches the announced size is the file's end: a
// file that shrank (short before the size) or grew (a whole read past it) reads on to a read that
// gives nothing. With stage the packets are scrambled on their way from there into the buffer,
// which they reach past the caches (the threads that hash and send it read it next).
void FileReader::Fill(PacketRun* run, unsigned char* stage) {
  std::int32_t length = 0;
  run->nPackets = 0;
  run->bLast = false;
  run->bFailed = false;
  run->bScrambled = stage != nullptr;
  const std::int32_t stride = stage != nullptr ? CHUNK_SIZE : kPacketBytes;
  while (run->nPackets < PacketRun::kMaxPackets && m_pos < m_limit) {
    FilePart parts[PacketRun::kMaxPackets];
    int nParts = 0;
    std::int64_t room = m_limit - m_pos;
    unsigned char* at = stage != nullptr ? stage : run->bytes + length + HEADER_SIZE;
    for (int i = run->nPackets; i < PacketRun::kMaxPackets && room > 0; ++i) {
      const int want = room < CHUNK_SIZE ? static_cast<int>(room) : CHUNK_SIZE;
      parts[nParts].buf = at;
      parts[nParts].n = want;
      ++nParts;
      at += stride;  // only the last part may be shorter than a chunk
      room -= want;
    }
    const std::int64_t asked = (m_limit - m_pos) - room;
    const int got = m_read(m_ctx, m_fd, parts, nParts);
    if (got <= 0) {
      run->bLast = true;
      run->bFailed = got < 0;
      break;
    }
    // The parts in turn up to the count; a part that came short is the last of them, and the
    // next read goes on right behind its packet.
    int rest = got;
    for (int i = 0; i < nParts && rest > 0; ++i) {
      const int n = rest < parts[i].n ? rest : parts[i].n;
      unsigned char* packet = run->bytes + length;
      PutWireHeader(packet, CMD_FILE_DATA, m_handle, 0, n);
      if (stage != nullptr) {
        ScrambleBytes(packet, HEADER_SIZE);
        CopyMaskedPastCache(packet + HEADER_SIZE, parts[i].buf, static_cast<std::size_t>(n), WIRE_MASK);
      }
      run->payload[run->nPackets++] = n;
      length += HEADER_SIZE + n;
      m_pos += n;
      rest -= n;
    }
    if (got < asked && m_pos >= m_size) {
      run->bLast = true;
      break;
    }
  }
  if (m_pos >= m_limit) run->bLast = true;
  run->length = length;
  run->end = m_pos;
}

void FileReader::Hash(const PacketRun& run) {
  const unsigned char* p = run.bytes;
  for (int i = 0; i < run.nPackets; ++i) {
    m_pVerify->Add(ConstBytes(p + HEADER_SIZE, static_cast<std::size_t>(run.payload[i])));
    p += HEADER_SIZE + run.payload[i];
  }
}

// Hasher `index`'s lanes of a run whose packets are scrambled: each payload is hashed as it was
// read. The run is only read, so that its lines stay shared with the caches of the other threads.
void FileReader::HashScrambled(const PacketRun& run, int index) {
  const unsigned char* p = run.bytes;
  for (int i = 0; i < run.nPackets; ++i) {
    const std::int32_t n = run.payload[i];
    for (int lane = index; lane < FileDigest::kLanes; lane += kHashers) {
      m_pVerify->AddMaskedToLane(lane, p + HEADER_SIZE, static_cast<std::size_t>(n), WIRE_MASK);
    }
    p += HEADER_SIZE + n;
  }
}

std::uint32_t FileReader::Ready() const {
  if (m_pVerify == nullptr) return m_nRead;
  std::uint32_t least = m_hashers[0].nHashed;
  for (int i = 1; i < kHashers; ++i) {
    if (m_hashers[i].nHashed < least) least = m_hashers[i].nHashed;
  }
  return least;
}

bool FileReader::Hashing() const {
  for (const Hasher& h : m_hashers) {
    if (h.bHashing) return true;
  }
  return false;
}

bool FileReader::StartThread(ThreadRoutine routine, void* param, bool* pRuns, std::atomic<bool>* pGone) {
  if (*pRuns) return true;
  pGone->store(false, std::memory_order_relaxed);
  g_nLiveThreads.fetch_add(1, std::memory_order_acq_rel);
  ThreadHandle h = ThreadCreate(routine, param, kThreadPriorityNormal, nullptr);
  if (h == nullptr) {
    g_nLiveThreads.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  ThreadRelease(h);
  *pRuns = true;
  return true;
}

bool FileReader::Begin(int fd, std::int32_t handle, std::int64_t from, std::int64_t size, std::int64_t limit,
                       FileDigest* verify, bool bAhead) {
  constexpr std::size_t kStride = static_cast<std::size_t>(kBufferBytes) + kTailRoom;
  if (!m_pBytes) {
    m_pBytes.reset(new (std::nothrow) unsigned char[kBuffers * kStride]);
    if (!m_pBytes) return false;
    for (int i = 0; i < kBuffers; ++i) m_runs[i].bytes = m_pBytes.get() + static_cast<std::size_t>(i) * kStride;
  }
  if (bAhead && !m_pStage) {
    m_pStage.reset(new (std::nothrow) unsigned char[kBufferData]);
    bAhead = m_pStage != nullptr;  // without it the file is read on the caller's thread
  }
  m_fd = fd;
  m_handle = handle;
  m_pos = from;
  m_size = size;
  m_limit = limit;
  m_pVerify = verify;
  m_bHandedLast = false;
  {
    LockGuard guard(m_lock);
    m_bQuit = false;
  }
  // Without a thread the file is read here, as a small one is.
  m_bAhead = bAhead && StartThread(ReaderRoutine, this, &m_bReaderRuns, &m_bReaderGone);
  for (int i = 0; m_bAhead && verify != nullptr && i < kHashers; ++i) {
    Hasher& h = m_hashers[i];
    m_bAhead = StartThread(HasherRoutine, &h, &h.bRuns, &h.bGone);
  }
  if (!m_bAhead) return true;
  {
    LockGuard guard(m_lock);
    m_nRead = m_nTaken = m_nReleased = 0;
    for (Hasher& h : m_hashers) h.nHashed = 0;
    m_bReadEnd = false;
    m_bStop = false;
    m_bFile = true;
    Moved();
  }
  m_evReader.Set();
  return true;
}

PacketRun* FileReader::Next() {
  if (m_bHandedLast) return nullptr;
  PacketRun* run = nullptr;
  if (!m_bAhead) {
    run = &m_runs[0];
    Fill(run, nullptr);
    if (m_pVerify != nullptr) Hash(*run);
  } else {
    m_lock.Lock();
    SpinWatch watch(kWatchMicros);
    while (m_nTaken == Ready()) {
      const std::uint32_t seen = m_epoch.load(std::memory_order_relaxed);
      m_lock.Unlock();
      Doze(m_evTaker, &watch, m_epoch, seen);
      m_lock.Lock();
    }
    run = &m_runs[m_nTaken % kBuffers];
    ++m_nTaken;
    m_lock.Unlock();
  }
  m_bHandedLast = run->bLast;
  return run;
}

void FileReader::Release() {
  if (!m_bAhead) return;
  {
    LockGuard guard(m_lock);
    ++m_nReleased;
    Moved();
  }
  m_evReader.Set();
}

void FileReader::Finish() {
  if (!m_bAhead) return;
  m_bAhead = false;
  {
    LockGuard guard(m_lock);
    m_bStop = true;
    Moved();
  }
  m_evReader.Set();
  for (Hasher& h : m_hashers) h.ev.Set();
  m_lock.Lock();
  while (m_bReading || Hashing()) {
    m_lock.Unlock();
    m_evTaker.Wait(-1);
    m_lock.Lock();
  }
  m_bFile = false;
  m_lock.Unlock();
}

void FileReader::Shutdown() {
  Finish();
  {
    LockGuard guard(m_lock);
    m_bQuit = true;
    Moved();
  }
  m_evReader.Set();
  for (Hasher& h : m_hashers) h.ev.Set();
  if (m_bReaderRuns) {
    while (!m_bReaderGone.load(std::memory_order_acquire)) m_evGone.Wait(kGoneLookMs);
    m_bReaderRuns = false;
  }
  for (Hasher& h : m_hashers) {
    if (!h.bRuns) continue;
    while (!h.bGone.load(std::memory_order_acquire)) m_evGone.Wait(kGoneLookMs);
    h.bRuns = false;
  }
}

std::uint32_t FileReader::ReaderRoutine(void* param) {
  auto* self = static_cast<FileReader*>(param);
  self->ReadAhead();
  g_nLiveThreads.fetch_sub(1, std::memory_order_acq_rel);
  self->m_evGone.Set();
  self->m_bReaderGone.store(true, std::memory_order_release);  // the last touch of the object
  return 0;
}

std::uint32_t FileReader::HasherRoutine(void* param) {
  auto* h = static_cast<Hasher*>(param);
  FileReader* self = h->owner;
  self->HashAhead(h->index);
  g_nLiveThreads.fetch_sub(1, std::memory_order_acq_rel);
  self->m_evGone.Set();
  h->bGone.store(true, std::memory_order_release);  // the last touch of the object
  return 0;
}

// Fills the next buffer whenever one of the ring is free, up to the buffer with bLast.
void FileReader::ReadAhead() {
  m_lock.Lock();
  for (;;) {
    SpinWatch watch(kWatchMicros);
    while (!m_bQuit && !(m_bFile && !m_bStop && !m_bReadEnd && m_nRead - m_nReleased < kBuffers)) {
      const std::uint32_t seen = m_epoch.load(std::memory_order_relaxed);
      m_lock.Unlock();
      Doze(m_evReader, &watch, m_epoch, seen);
      m_lock.Lock();
    }
    if (m_bQuit) break;
    PacketRun* run = &m_runs[m_nRead % kBuffers];
    m_bReading = true;
    m_lock.Unlock();
    Fill(run, m_pStage.get());
    m_lock.Lock();
    m_bReading = false;
    if (m_bStop) {  // the caller waits for this thread to let go
      m_evTaker.Set();
      continue;
    }
    ++m_nRead;
    Moved();
    if (run->bLast) m_bReadEnd = true;
    if (m_pVerify != nullptr) {
      for (Hasher& h : m_hashers) h.ev.Set();
    } else {
      m_evTaker.Set();
    }
  }
  m_lock.Unlock();
}

// Hasher `index`: its share of each buffer once it is read, in file order.
void FileReader::HashAhead(int index) {
  Hasher& h = m_hashers[index];
  m_lock.Lock();
  for (;;) {
    SpinWatch watch(kWatchMicros);
    while (!m_bQuit && !(m_bFile && !m_bStop && m_pVerify != nullptr && h.nHashed < m_nRead)) {
      const std::uint32_t seen = m_epoch.load(std::memory_order_relaxed);
      m_lock.Unlock();
      Doze(h.ev, &watch, m_epoch, seen);
      m_lock.Lock();
    }
    if (m_bQuit) break;
    PacketRun* run = &m_runs[h.nHashed % kBuffers];
    h.bHashing = true;
    m_lock.Unlock();
    HashScrambled(*run, index);
    m_lock.Lock();
    h.bHashing = false;
    if (!m_bStop) ++h.nHashed;
    Moved();
    m_evTaker.Set();
  }
  m_lock.Unlock();
}
