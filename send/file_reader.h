// Reads a file that is being sent into a few fixed buffers, each laid out as whole CMD_FILE_DATA
// packets (header, then at most CHUNK_SIZE bytes of the file, one packet after the other), so that
// a buffer goes out in one send. One vectored read fills a buffer: each packet's bytes land behind
// its header; a read that comes short ends its packet there, and the next read goes on behind it.
// A large file is read ahead on a thread of the reader's own, into a buffer of that thread's and
// from there scrambled into the ring, while hasher threads add the bytes to the verification
// digest (each its share of the digest's lanes); a small one is read on the caller's thread, when
// it asks for it, straight into its place.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "link/protocol.h"
#include "platform/file.h"
#include "platform/thread.h"

class FileDigest;

// Reads from the open file fd into the parts in turn, with FileReadParts's contract.
using FileReadPartsFn = int (*)(void* ctx, int fd, const FilePart* parts, int nParts);

// One buffer of data packets, ready to go out.
struct PacketRun {
  static constexpr int kMaxPackets = 16;
  unsigned char* bytes = nullptr;  // the packets, headers in place
  std::int32_t length = 0;         // their length, headers included (0: no packet)
  std::int64_t end = 0;            // the file position after the last of them
  bool bLast = false;              // nothing follows: the file ended, the limit was reached, or a read failed
  bool bFailed = false;            // a read failed after these packets
  bool bScrambled = false;         // the bytes are scrambled already (by the thread that read them)
  int nPackets = 0;
  std::int32_t payload[kMaxPackets] = {};  // the file bytes of each packet
};

class FileReader {
 public:
  static constexpr int kBuffers = 4;  // 2 MiB in all: more measured no faster
  static constexpr std::int32_t kPacketBytes = HEADER_SIZE + CHUNK_SIZE;
  static constexpr std::int32_t kBufferBytes = PacketRun::kMaxPackets * kPacketBytes;
  // The most file bytes one buffer holds: a file with no more than this to send is read on the
  // caller's thread.
  static constexpr std::int64_t kBufferData = static_cast<std::int64_t>(PacketRun::kMaxPackets) * CHUNK_SIZE;
  // Room behind the packets of each buffer handed out, the caller's to fill with a few more
  // packets (a hash, a close, the next open) that go out in the same send.
  static constexpr std::int32_t kTailRoom = 8192;
  // Threads that hash a file read ahead (SHA-256 on one processor is slower than the stream).
  static constexpr int kHashers = 2;

  // Reads through read(ctx, ...).
  FileReader(FileReadPartsFn read, void* ctx);
  // Ends the threads and waits until they are gone.
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Starts on a file: reads fd from its position `from` to its end or to `limit`, every packet for
  // the receiver's handle, and adds the bytes to verify (may be null) in file order. size is the
  // length announced for the file: a read that comes short at or past it is the last (a regular
  // file reads short only at its end), so the end shows without a read that gives nothing.
  // bAhead: read ahead on the reader's threads (without them, when they cannot be started).
  // False when the buffers cannot be had. Until Finish nothing else may use fd or verify.
  bool Begin(int fd, std::int32_t handle, std::int64_t from, std::int64_t size, std::int64_t limit,
             FileDigest* verify, bool bAhead);
  // The next buffer in file order, its bytes already hashed; waits for it. Null once the buffer
  // with bLast was handed out. The buffer is the caller's until Release.
  PacketRun* Next();
  // Gives back the buffer that Next handed out last (its bytes may have been changed meanwhile).
  void Release();
  // Ends the file, read to its end or not: on return no thread reads fd or touches verify any more.
  void Finish();
  // Finish, then ends the threads and waits until they are gone. Begin starts them again.
  void Shutdown();

  // The reader threads running in the process (for tests).
  static int LiveThreads();

 private:
  // Reads the next packets of the file into the buffer, cut so that the limit is met exactly;
  // through stage (kBufferData bytes, null: none) scrambled.
  void Fill(PacketRun* run, unsigned char* stage);
  void Hash(const PacketRun& run);
  // Hasher `index`'s share of a run that is scrambled already: its lanes' bytes.
  void HashScrambled(const PacketRun& run, int index);
  bool StartThread(ThreadRoutine routine, void* param, bool* pRuns, std::atomic<bool>* pGone);
  static std::uint32_t ReaderRoutine(void* param);
  static std::uint32_t HasherRoutine(void* param);
  void ReadAhead();
  void HashAhead(int index);
  // The count of buffers that Next may hand out: read, and hashed when there is a hash (under m_lock).
  std::uint32_t Ready() const;
  // True while a hasher works on a buffer outside the lock (under m_lock).
  bool Hashing() const;

  struct Hasher {
    FileReader* owner = nullptr;
    int index = 0;
    std::uint32_t nHashed = 0;  // under m_lock: buffers of the ring this hasher has done
    bool bHashing = false;      // under m_lock: it hashes a buffer outside the lock
    bool bRuns = false;
    std::atomic<bool> bGone{false};
    PlatEvent ev;  // a buffer was read, stop or quit
  };

  const FileReadPartsFn m_read;
  void* const m_ctx;
  std::unique_ptr<unsigned char[]> m_pBytes;  // kBuffers buffers of kBufferBytes, each with its tail room
  // The reader thread's own: a file read ahead is read here, in this thread's cache, and copied
  // on into the ring scrambled.
  std::unique_ptr<unsigned char[]> m_pStage;
  PacketRun m_runs[kBuffers];

  // The file; set by Begin before the threads may see it. m_pos is the reader's alone meanwhile.
  int m_fd = -1;
  std::int32_t m_handle = 0;
  std::int64_t m_pos = 0;
  std::int64_t m_size = 0;
  std::int64_t m_limit = 0;
  FileDigest* m_pVerify = nullptr;
  bool m_bAhead = false;   // this file is read on the threads
  bool m_bHandedLast = false;  // Next handed out the buffer with bLast

  // The ring: buffer i % kBuffers is the i-th of the file. Under m_lock.
  PlatLock m_lock;
  std::uint32_t m_nRead = 0;      // buffers read (and hashed: Hasher::nHashed)
  std::uint32_t m_nTaken = 0;     // ... and handed out by Next
  std::uint32_t m_nReleased = 0;  // ... and given back
  bool m_bFile = false;       // a file is being read ahead
  bool m_bReadEnd = false;    // the buffer with bLast was read
  bool m_bStop = false;       // the file ends early: nothing more is read or hashed
  bool m_bQuit = false;       // the threads are to end
  bool m_bReading = false;    // the reader thread fills a buffer outside the lock
  // Counts every change above, for the threads that watch for one before they sleep (SpinWatch).
  std::atomic<std::uint32_t> m_epoch{0};
  void Moved() { m_epoch.fetch_add(1, std::memory_order_release); }  // under m_lock
  PlatEvent m_evReader;  // for the reader thread: a file began, a buffer came back, stop or quit
  PlatEvent m_evTaker;   // for the caller: a buffer is ready, or a thread let go of one

  // The threads: started by Begin, ended by Shutdown.
  bool m_bReaderRuns = false;
  std::atomic<bool> m_bReaderGone{false};
  Hasher m_hashers[kHashers];
  PlatEvent m_evGone;
};
