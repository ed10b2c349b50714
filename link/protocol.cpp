#include "link/protocol.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/bytes_copy.h"

namespace {

// The longest a would-block retry waits before it calls the socket again.
constexpr int kRetryWaitMs = 40;

// How long a read that finds nothing polls the socket before it sleeps in the system's wait. The
// peer's answer to what this end just sent usually comes within it, and a thread woken from sleep
// costs tens of microseconds more than one that is still running. Past it the read blocks as a
// plain read does, so an idle connection costs no processor time. The bound covers the peer's
// slower answers too (one that makes a file and its folder): a read that gives up before them
// sleeps, and on a busy virtual machine a woken thread comes back only after several hundred
// microseconds, for every file.
constexpr int kReceiveSpinMicros = 1000;
// A read polls only while this end sent on the socket within this time: then the peer is likely to
// answer soon. A stream that only comes in (a big file arriving) is waited for in sleep, as the
// peer's next bytes come when its sending allows, and polling would only burn a processor.
constexpr std::uint64_t kAnswerWindowMicros = 2000;
// Pauses between two looks at the socket while polling.
constexpr int kPausesPerPoll = 16;
// The spin in force: -1 until first asked (then the default for this machine).
std::atomic<int> g_nSpinMicros{-1};

int SpinMicros() {
  int v = g_nSpinMicros.load(std::memory_order_relaxed);
  if (v < 0) {
    // On one processor a spin only keeps the peer's thread, which would send, from running.
    v = CpuCount() > 1 ? kReceiveSpinMicros : 0;
    g_nSpinMicros.store(v, std::memory_order_relaxed);
  }
  return v;
}

// Reads what the socket gives, at least 1 byte, into p and then (once p is full) into p2: polls for
// a short while, then waits as long as it takes. The count, or 0 when the stream ended or the
// socket failed. bPoll: the peer is likely to answer soon (see kAnswerWindowMicros).
std::int32_t ReadSocket(Socket sock, std::uint8_t* p, std::int32_t n, std::uint8_t* p2, std::int32_t n2, bool bPoll) {
  const int spin = bPoll ? SpinMicros() : 0;
  if (spin > 0) {
    int r = SockRecvPairNow(sock, p, n, p2, n2);
    if (r == kSockWouldBlock) {
      // The looks are readiness polls, which leave the socket's lock to the system's delivery.
      const std::uint64_t start = TimeMicros();
      do {
        for (int i = 0; i < kPausesPerPoll; ++i) SpinPause();
        if (SockWaitReadable(sock, 0)) r = SockRecvPairNow(sock, p, n, p2, n2);
      } while (r == kSockWouldBlock && TimeMicros() - start < static_cast<std::uint64_t>(spin));
    }
    if (r > 0) return r;
    if (r != kSockWouldBlock) return 0;  // 0: the peer closed; anything else: the socket failed
  }
  for (;;) {
    const int r = SockRecvPair(sock, p, n, p2, n2);
    if (r > 0) return r;
    if (r != kSockWouldBlock) return 0;
    SockWaitReadable(sock, kRetryWaitMs);
  }
}

// A socket's receive buffer: what one system read brought beyond what its caller asked for, kept
// for the next reads of the same socket. Only one thread reads a socket at a time; the table and
// the positions are under g_readLock, the bytes belong to the reader while bReading is set.
// A read with the buffer empty fills the caller's block first, straight, and the buffer with what
// follows, in the same system call. The buffer holds many packets: a stream that comes in fast is
// taken in few, large calls, which matters most where the socket carries both directions at once
// and each call waits for its turn behind the other direction's (SockSetTakeTurns).
constexpr std::int32_t kReadBufferSize = 512 * 1024;
struct ReadBuffer {
  Socket sock = kNoSocket;
  bool bReading = false;   // a system read into data is under way, outside the lock
  bool bOrphaned = false;  // the socket was closed during that read: the reader frees the buffer
  std::int32_t nStart = 0;
  std::int32_t nEnd = 0;
  std::uint64_t nLastSendMicros = 0;  // when this end last sent on the socket (0: never)
  std::uint8_t data[kReadBufferSize];
};
constexpr int kReadSlots = 16;
PlatLock g_readLock;
ReadBuffer* g_reads[kReadSlots] = {};

ReadBuffer* FindReadBuffer(Socket sock) {
  for (ReadBuffer* rb : g_reads) {
    if (rb != nullptr && rb->sock == sock) return rb;
  }
  return nullptr;
}

// Ends a socket's buffer with the socket (SockClose's hook): its number may come back for another.
// True when it held bytes that nobody took, so that the peer learns of them as of bytes the system
// held unread.
bool ForgetReadBuffer(Socket sock) {
  bool bUntaken = false;
  LockGuard guard(g_readLock);
  for (ReadBuffer*& rb : g_reads) {
    if (rb == nullptr || rb->sock != sock) continue;
    if (rb->bReading) {
      rb->bOrphaned = true;
    } else {
      bUntaken = bUntaken || rb->nEnd > rb->nStart;
      delete rb;
    }
    rb = nullptr;
  }
  return bUntaken;
}

// The socket's buffer, made on its first read; null when the table is full (the socket is then
// read without one, which is slower but the same stream).
ReadBuffer* ReadBufferOf(Socket sock) {
  if (ReadBuffer* rb = FindReadBuffer(sock)) return rb;
  for (ReadBuffer*& slot : g_reads) {
    if (slot != nullptr) continue;
    slot = new (std::nothrow) ReadBuffer;
    if (slot != nullptr) {
      slot->sock = sock;
      SockSetCloseHook(ForgetReadBuffer);
    }
    return slot;
  }
  return nullptr;
}

// The sockets that have a channel attached. g_nChannels lets the plain path skip the lock.
struct ChannelSlot {
  Socket sock;
  BlockChannel* channel;
};
constexpr int kChannelSlots = 8;
PlatLock g_channelLock;
ChannelSlot g_channels[kChannelSlots] = {{kNoSocket, nullptr}, {kNoSocket, nullptr}, {kNoSocket, nullptr},
                                         {kNoSocket, nullptr}, {kNoSocket, nullptr}, {kNoSocket, nullptr},
                                         {kNoSocket, nullptr}, {kNoSocket, nullptr}};
std::atomic<int> g_nChannels{0};

BlockChannel* ChannelOf(Socket sock) {
  if (g_nChannels.load(std::memory_order_acquire) == 0) return nullptr;
  LockGuard guard(g_channelLock);
  for (const ChannelSlot& slot : g_channels) {
    if (slot.sock == sock && slot.channel != nullptr) return slot.channel;
  }
  return nullptr;
}

// Notes that this end sent on the socket (its peer may answer soon).
void MarkSent(Socket sock) {
  if (sock == kNoSocket) return;
  const std::uint64_t now = TimeMicros();
  LockGuard guard(g_readLock);
  if (ReadBuffer* rb = ReadBufferOf(sock)) rb->nLastSendMicros = now == 0 ? 1 : now;
}

}  // namespace

void ScrambleBytes(void* buf, int n) {
  if (n > 0) CopyMasked(buf, buf, static_cast<std::size_t>(n), WIRE_MASK);
}

bool SendAllBytes(Socket sock, const void* buf, std::int32_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  if (n > 0) MarkSent(sock);
  std::int32_t sent = 0;
  while (sent < n) {
    const int r = SockSend(sock, p + sent, n - sent);
    if (r > 0) {
      sent += r;
    } else if (r == kSockWouldBlock) {
      SockWaitWritable(sock, kRetryWaitMs);
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// ReceiveSomeBytes; with bUnscramble the bytes come unscrambled. Those the system read straight
// into buf are unscrambled there; those kept from an earlier read are unscrambled on their way
// out of the socket's buffer, in the one copy that moves them.
std::int32_t ReceiveSome(Socket sock, std::uint8_t* out, std::int32_t cap, bool bUnscramble) {
  if (cap <= 0) return 0;
  const std::uint8_t mask = bUnscramble ? WIRE_MASK : 0;
  std::int32_t direct = 0;  // bytes that the system read straight into out
  ReadBuffer* rb = nullptr;
  bool bPoll = false;
  if (sock == kNoSocket) {
    direct = ReadSocket(sock, out, cap, nullptr, 0, false);
  } else {
    {
      LockGuard guard(g_readLock);
      rb = ReadBufferOf(sock);
      if (rb != nullptr) {
        const std::int32_t have = rb->nEnd - rb->nStart;
        if (have > 0) {
          const std::int32_t k = have < cap ? have : cap;
          CopyMaskedPastCache(out, rb->data + rb->nStart, static_cast<std::size_t>(k), mask);
          rb->nStart += k;
          return k;
        }
        rb->bReading = true;
        bPoll = rb->nLastSendMicros != 0 && TimeMicros() - rb->nLastSendMicros < kAnswerWindowMicros;
      }
    }
    if (rb == nullptr) {
      direct = ReadSocket(sock, out, cap, nullptr, 0, true);
    } else {
      const std::int32_t r = ReadSocket(sock, out, cap, rb->data, kReadBufferSize, bPoll);
      direct = r > cap ? cap : r;
      LockGuard guard(g_readLock);
      rb->bReading = false;
      if (rb->bOrphaned) {
        delete rb;
      } else {
        rb->nStart = 0;
        rb->nEnd = r > cap ? r - cap : 0;
      }
    }
  }
  if (bUnscramble) ScrambleBytes(out, direct);
  return direct;
}

}  // namespace

std::int32_t ReceiveSomeBytes(Socket sock, void* buf, std::int32_t cap) {
  return ReceiveSome(sock, static_cast<std::uint8_t*>(buf), cap, false);
}

bool WaitForPeerBytes(Socket sock, int timeoutMs) {
  {
    LockGuard guard(g_readLock);
    const ReadBuffer* rb = FindReadBuffer(sock);
    if (rb != nullptr && rb->nEnd > rb->nStart) return true;
  }
  return SockWaitReadable(sock, timeoutMs);
}

void SetReceiveSpin(int micros) { g_nSpinMicros.store(micros < 0 ? -1 : micros, std::memory_order_relaxed); }

bool AttachBlockChannel(Socket sock, BlockChannel* channel) {
  LockGuard guard(g_channelLock);
  for (ChannelSlot& slot : g_channels) {
    if (slot.sock == kNoSocket) {
      slot = {sock, channel};
      g_nChannels.fetch_add(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void DetachBlockChannel(Socket sock) {
  LockGuard guard(g_channelLock);
  for (ChannelSlot& slot : g_channels) {
    if (slot.sock == sock) {
      slot = {kNoSocket, nullptr};
      g_nChannels.fetch_sub(1, std::memory_order_release);
    }
  }
}

bool ReceiveBlock(Socket sock, void* buf, std::int32_t n) {
  if (n <= 0) return true;
  auto* p = static_cast<std::uint8_t*>(buf);
  if (BlockChannel* channel = ChannelOf(sock)) {
    return channel->ReceiveRun(sock, p, n, WIRE_MASK);
  }
  std::int32_t got = 0;
  while (got < n) {
    const std::int32_t r = ReceiveSome(sock, p + got, n - got, true);
    if (r == 0) return false;
    got += r;
  }
  return true;
}

bool SendBlock(Socket sock, void* buf, std::int32_t n, PlatLock& sendLock) {
  if (n <= 0) return true;
  auto* p = static_cast<std::uint8_t*>(buf);
  ScrambleBytes(p, n);
  BlockChannel* channel = ChannelOf(sock);
  LockGuard guard(sendLock);
  return channel != nullptr ? channel->SendRun(sock, p, n) : SendAllBytes(sock, p, n);
}

bool SendScrambledBlock(Socket sock, const void* buf, std::int32_t n, PlatLock& sendLock) {
  if (n <= 0) return true;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  BlockChannel* channel = ChannelOf(sock);
  LockGuard guard(sendLock);
  return channel != nullptr ? channel->SendRun(sock, p, n) : SendAllBytes(sock, p, n);
}
