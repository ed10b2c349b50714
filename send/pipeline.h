// Pipelined opens between Corvane programs (the "pipeline" feature): a small file's open, data,
// hash and close go out at once, without waiting for the open's answer; the answers come later,
// in the order of the opens. This unit holds the files in flight and the bounds that keep them few.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/reply_queue.h"
#include "framework/reply_slot.h"
#include "link/frames.h"

// With "pipeline" the peer numbers every open of a connection, accepted or not: the first one
// takes this handle, each later one the next.
constexpr std::int32_t kPipeFirstHandle = 1;
// Only files up to this size are pipelined: the data of a file the peer refuses or has already
// is sent for nothing.
constexpr std::int64_t kPipeFileBytes = 64 * 1024;
// At most this many files, and this many of their data bytes, are in flight at once.
constexpr int kPipeMaxFiles = 1024;
constexpr std::int64_t kPipeMaxBytes = 1024 * 1024;
// The gathered packets go out once they reach this many bytes (or before any wait).
constexpr std::size_t kPipeGatherBytes = 32 * 1024;
static_assert(kPipeMaxFiles < static_cast<int>(ReplyQueue::kCapacity), "every answer in flight fits the queue");

// One file whose packets went out and whose answer has not been taken yet.
struct PipedFile {
  std::string entry;         // the queue entry, as the log shows it
  std::string base;          // the base folder it was sent under (its queue marker)
  std::int32_t handle = 0;   // the handle the peer gives its open
  std::int64_t size = 0;     // the size the open announced
  std::int64_t sent = 0;     // the data bytes that went out
  WireTime mtime;            // the time the open carried (with mtime)
  std::uint32_t startMs = 0; // when its data was read
};

// The files in flight, oldest first, in a ring that keeps its room.
class PipeWindow {
 public:
  PipeWindow() : m_ring(kPipeMaxFiles) {}

  bool Empty() const { return m_nCount == 0; }
  int Count() const { return m_nCount; }
  std::int64_t Bytes() const { return m_nBytes; }
  // True when one more file of n data bytes stays within both bounds.
  bool HasRoom(std::int64_t n) const { return m_nCount < kPipeMaxFiles && m_nBytes + n <= kPipeMaxBytes; }
  // The slot for the next file, at the end; Push counts it in. Only when HasRoom.
  PipedFile& Next() { return m_ring[(m_nHead + m_nCount) % kPipeMaxFiles]; }
  void Push() {
    m_nBytes += Next().size;
    ++m_nCount;
  }
  // The i-th file in flight, 0 the oldest.
  const PipedFile& At(int i) const { return m_ring[(m_nHead + i) % kPipeMaxFiles]; }
  const PipedFile& Front() const { return At(0); }
  void Pop() {
    m_nBytes -= m_ring[m_nHead].size;
    m_nHead = (m_nHead + 1) % kPipeMaxFiles;
    --m_nCount;
  }
  void Clear() {
    m_nHead = 0;
    m_nCount = 0;
    m_nBytes = 0;
  }

 private:
  std::vector<PipedFile> m_ring;
  int m_nHead = 0;
  int m_nCount = 0;
  std::int64_t m_nBytes = 0;  // the announced sizes of the files in flight
};

// What the answer to an open says, whichever form it came in.
struct OpenAnswer {
  std::int32_t handle = 0;
  bool bPresent = false;      // the peer has a file of the same size (and time, with mtime)
  std::uint64_t partial = 0;  // the unfinished length the peer can continue (resume), else 0
};

// Judges the answer to a 64-bit open of a file of `size` bytes that carried `mtime` (with
// bMtime agreed; bResume: resume agreed). False when it breaks its layout.
bool JudgeOpen64Answer(const SlotReply& reply, std::int64_t size, const WireTime& mtime, bool bMtime, bool bResume,
                       OpenAnswer* answer);
// True when an answer's handle fits an open whose handle is known in advance: that handle, or -1
// for a refusal.
inline bool HandleAsPredicted(std::int32_t answered, std::int32_t predicted) {
  return answered == predicted || answered == -1;
}
