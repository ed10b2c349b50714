// FileWriter: the bytes of received files on their way into the files, through a few fixed
// buffers. The receiving thread reads data straight into the buffer being filled; a full buffer is
// written by a writer thread and added to its digest by hasher threads (each its share of the
// digest's lanes), all at once, while the receiving thread fills the next; a buffer is used again once both are done with it. The first
// full buffer after a drain, and whatever a drain finds unhanded, the receiving thread writes
// itself: a file that fits one or two buffers never waits for another thread. Bytes
// that wait in the buffer being filled while no more come are written by the writer thread after
// kIdleWriteMs, so that what came is in the file while the stream stalls.
// Every call but the write function comes from one thread, the receiving one.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/file_digest.h"
#include "platform/file.h"
#include "platform/thread.h"

// Writes n bytes at the position of fd: the count written, < 0 on failure, with FileWrite's
// promises (FileLastError tells why, on the thread that called it).
using FileWriteFn = int (*)(void* ctx, int fd, const void* buf, int n);

class FileWriter {
 public:
  static constexpr int kBuffers = 16;  // 4 MiB in all: room for the writes that the system holds up now and then
  static constexpr int kBufferBytes = 256 * 1024;
  static constexpr int kIdleWriteMs = 50;
  // Threads that hash, each its share of the digest's lanes: SHA-256 on one processor is slower
  // than the stream.
  static constexpr int kHashers = 2;

  // nBuffers buffers of bufferBytes each, allocated at the first Room; nHashers hasher threads
  // (1 to FileDigest::kLanes).
  explicit FileWriter(int nBuffers = kBuffers, int bufferBytes = kBufferBytes, int nHashers = kHashers);
  // Lets the threads finish the buffers handed to them, then ends them. Bytes not handed on yet
  // (those a drain would write on the calling thread) are dropped.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Replaces FileWrite as the call that puts bytes into files. Only while nothing is held.
  void SetWriteFunction(FileWriteFn fn, void* ctx);

  // Where the next n bytes (1 <= n <= the buffer size) may be read to, behind the bytes taken
  // so far; hands a buffer without room on first, waiting for a free one. Null when n does not fit
  // a buffer or the buffers could not be had: then WriteNow takes the bytes.
  unsigned char* Room(int n);
  // Takes the n bytes that were read to p (from the last Room): they go into fd at its position,
  // after every byte taken before, and are added to *hash (null: to none) in the same order.
  void Take(const unsigned char* p, int n, int fd, FileDigest* hash);
  // The same for bytes of the caller's: written and hashed at once on this thread, in order.
  void WriteNow(const void* p, int n, int fd, FileDigest* hash);
  // Writes and hashes every byte taken and waits until that is done. False (why in *err) when a
  // write failed since the last drain or TakeFailure.
  bool Drain(FileError* err);
  // True (why in *err) once for a write that failed since the last drain or call; never waits.
  bool TakeFailure(FileError* err);

 private:
  // One buffer. While it is the one being filled, fill, from, fd and hash change under m_lock
  // (the writer reads them for an idle write); data beyond fill is the receiving thread's.
  struct Slot {
    unsigned char* data = nullptr;
    int fill = 0;
    int from = 0;  // bytes at its start already written (by an idle write)
    int fd = kNoFile;
    FileDigest* hash = nullptr;
  };

  bool Allocate();
  // Passes the buffer being filled on (it is not empty) and makes the next free one current.
  void HandOver();
  // Writes and hashes the buffer being filled on this thread, once the threads are idle.
  void SettleCurrent();
  void WriteBytes(const unsigned char* p, int n, int fd);
  // Waits until the threads have done everything handed to them and no idle write runs, and
  // keeps the writer off the buffer being filled until it is made current again.
  void Quiesce();
  // Makes the buffer m_nCur, empty, the one being filled.
  void MakeCurrent();
  // Wakes every sleeping writer or hasher that has buffers to do (not under m_lock).
  void WakeWorkers();
  // After a worker's count went up (under m_lock): true when the receiving thread is to be woken.
  bool TakeReceiverWaits();
  // The writer's idle write of the buffer being filled, when it holds bytes not written yet.
  void IdleWrite();
  bool StartWriter();
  bool StartHashers();
  void WriteLoop();
  void HashLoop(int index);
  // The buffers every hasher has done (under m_lock).
  std::uint64_t HashedByAll() const;
  static std::uint32_t WriterMain(void* self);
  static std::uint32_t HasherMain(void* self);

  struct Hasher {
    FileWriter* owner = nullptr;
    int index = 0;
    ThreadHandle thread = nullptr;
    std::uint64_t nHashed = 0;  // under m_lock: buffers this hasher has done
    bool bWaits = false;        // under m_lock
    PlatEvent evWork;           // a buffer was handed on, or the end
    PlatEvent evEnded;
  };

  const int m_nBuffers;
  const int m_nBytes;
  const int m_nHashers;
  FileWriteFn m_fnWrite;
  void* m_pCtx = nullptr;
  unsigned char* m_pMemory = nullptr;
  Slot* m_slots = nullptr;
  bool m_bNoMemory = false;
  int m_nCur = 0;               // the buffer being filled (changed under m_lock)
  int m_nFilledInRun = 0;       // buffers filled since the last drain

  PlatLock m_lock;
  // Under m_lock: buffers handed on so far, and how many of them the writer has done (each
  // hasher counts its own). Buffer i of that sequence is m_slots[i % m_nBuffers].
  std::uint64_t m_nHanded = 0;
  std::uint64_t m_nWritten = 0;
  bool m_bQuit = false;
  // Counts every change of the counts above and of m_bQuit, for the threads that watch for one
  // before they sleep (SpinWatch).
  std::atomic<std::uint32_t> m_epoch{0};
  void Moved() { m_epoch.fetch_add(1, std::memory_order_release); }  // under m_lock
  int m_nFilling = -1;          // the buffer being filled as the writer may see it (-1: none)
  // Who waits (or is about to) for its event: only those are woken, so that a flowing stream
  // costs no system call for them.
  bool m_bWriterWaits = false;
  bool m_bReceiverWaits = false;
  bool m_bIdleWriting = false;  // the writer writes the start of that buffer
  FileError m_err;  // the first failure since it was last taken
  std::atomic<bool> m_bFailed{false};

  ThreadHandle m_hWriter = nullptr;
  Hasher m_hashers[FileDigest::kLanes];
  bool m_bHashersRun = false;
  bool m_bNoWriter = false;  // a thread could not be made: this thread does its work
  bool m_bNoHasher = false;
  PlatEvent m_evWrite;   // a buffer was handed on, or the end
  PlatEvent m_evDone;    // the writer or a hasher finished a buffer
  PlatEvent m_evWriterEnded;
};
