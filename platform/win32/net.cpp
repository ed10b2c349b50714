// Windows Sockets 1.1 behind the platform's socket interface, with a receive buffer and gathered
// answers for each connected socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/net.h"

namespace {

std::atomic<SockCloseHook> g_pfnCloseHook{nullptr};

SOCKET ToSocket(Socket s) { return static_cast<SOCKET>(s); }

// The would-block error becomes kSockWouldBlock, every other failure kSockError.
int FailureResult() { return WSAGetLastError() == WSAEWOULDBLOCK ? kSockWouldBlock : kSockError; }

void ToSockaddr(const SockAddr4& in, sockaddr_in* out) {
  static_assert(sizeof(sockaddr_in) == sizeof(SockAddr4), "same layout");
  std::memcpy(out, &in, sizeof(SockAddr4));
}

// Waits for one socket in the read or write set; true when ready or when select reports an error
// (the caller's next call on the socket then tells what went wrong).
bool WaitFor(Socket s, bool bWrite, int timeoutMs) {
  if (s == kNoSocket) return true;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(ToSocket(s), &set);
  fd_set err;
  FD_ZERO(&err);
  FD_SET(ToSocket(s), &err);
  timeval tv;
  if (timeoutMs < 0) timeoutMs = 0;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  const int n = select(0, bWrite ? nullptr : &set, bWrite ? &set : nullptr, &err, &tv);
  return n != 0;
}

int FamilyOf(const SockAddr& addr) {
  sockaddr_storage ss;
  static_assert(sizeof ss <= sizeof addr.bytes, "SockAddr holds any socket address");
  std::memcpy(&ss, addr.bytes, sizeof ss);
  return ss.ss_family;
}

int FamilyLength(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

SockAddr FromNative(const void* sa, int len) {
  SockAddr out{};
  if (len < 0) len = 0;
  if (static_cast<std::size_t>(len) > sizeof out.bytes) len = sizeof out.bytes;
  std::memcpy(out.bytes, sa, static_cast<std::size_t>(len));
  out.len = static_cast<std::uint32_t>(len);
  return out;
}

bool IsV4Mapped(const in6_addr& a) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, 12) == 0;
}

bool IsUnspecified(const in6_addr& a) {
  static const unsigned char kZero[16] = {};
  return std::memcmp(a.s6_addr, kZero, 16) == 0;
}

// An IPv4 address, also when it comes mapped into IPv6; the IPv6 wildcard counts as IPv4's.
bool ToV4(const SockAddr& addr, SockAddr4* out) {
  const int family = FamilyOf(addr);
  std::memset(out, 0, sizeof *out);
  out->family = kFamilyInet;
  if (family == AF_INET) {
    std::memcpy(out, addr.bytes, sizeof *out);
    return true;
  }
  if (family != AF_INET6) return false;
  sockaddr_in6 s6;
  std::memcpy(&s6, addr.bytes, sizeof s6);
  out->portNet = s6.sin6_port;
  if (IsV4Mapped(s6.sin6_addr)) {
    std::memcpy(&out->addrNet, &s6.sin6_addr.s6_addr[12], 4);
    return true;
  }
  return IsUnspecified(s6.sin6_addr);
}

// The system's message for an error code, without its line end.
void SystemText(int code, char* out, std::size_t cap) {
  if (out == nullptr || cap == 0) return;
  out[0] = '\0';
  char buf[kReasonSize] = "";
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  std::size_t len = n;
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n' || buf[len - 1] == ' ' || buf[len - 1] == '.')) --len;
  if (len == 0) {
    std::snprintf(out, cap, "error %d", code);
    return;
  }
  std::snprintf(out, cap, "%.*s", static_cast<int>(len), buf);
}

// --- what the layer keeps for a connected socket ---
//
// Under Wine every Winsock call costs several round trips to the Wine server, so this layer
// makes fewer of them, with the same bytes on the wire in the same order:
// - Receive buffer: a read that finds its buffer empty takes up to kRecvBufferBytes from the
//   system at once and hands them out to the reads after it; a read of kDirectBytes or more
//   that finds the buffer empty reads straight into the caller's memory.
// - Gathered answers: a small send by the thread that last read the socket (a receiving end's
//   answer), made while the receive buffer still holds bytes of the peer that the thread is to
//   read, waits in the socket's send buffer. It goes out when the thread has read them all and is
//   about to look at the socket for more (the peer may be waiting for the answers), when it has
//   waited kHoldMicros (looked at by every read and send), when kPendingBytes wait, or before
//   anything else is sent or the socket is shut down or closed: whatever waits goes out first, in
//   order. The buffer hands out its last byte in a read of its own, so that the answers to what
//   the reader took last still wait with the others.
// - Pair reads (SockRecvPair: the caller's block, then a buffer of the caller's own) take the
//   system's bytes straight into both parts, all but the last byte that came, which this buffer
//   keeps: answers made while the caller works through its own buffer wait as above, and go
//   out when it comes back for that byte and then for more.
constexpr int kRecvBufferBytes = 64 * 1024;
constexpr int kDirectBytes = 16 * 1024;
constexpr int kGatherMaxBytes = 1024;   // larger sends go out at once
constexpr int kPendingBytes = 8 * 1024;  // the room for answers that wait
constexpr std::uint64_t kHoldMicros = 20000;

std::uint64_t NowMicros() {
  static const LONGLONG s_nFrequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 1000;
  }();
  LARGE_INTEGER now;
  if (!QueryPerformanceCounter(&now)) return static_cast<std::uint64_t>(GetTickCount()) * 1000u;
  const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  const auto freq = static_cast<std::uint64_t>(s_nFrequency);
  return ticks / freq * 1000000u + ticks % freq * 1000000u / freq;
}

struct SockState {
  Socket sock = kNoSocket;
  long nRefs = 1;  // under g_stateLock: the table's, and one for each call that uses it
  // The receive buffer: only the thread that reads the socket (one at a time) changes it; others
  // only ask whether it holds bytes.
  std::atomic<int> nStart{0};
  std::atomic<int> nEnd{0};
  std::atomic<DWORD> dwReader{0};  // the thread that last read (0: none yet)
  std::atomic<bool> bNonBlocking{false};
  // The send buffer, under sendLock (nPending is also read without it).
  CRITICAL_SECTION sendLock;
  std::atomic<int> nPending{0};
  std::uint64_t nPendingSince = 0;
  int nSendError = 0;  // a failed flush's error: every later send fails with it
  unsigned char pending[kPendingBytes];
  unsigned char data[kRecvBufferBytes];

  SockState() { InitializeCriticalSection(&sendLock); }
  ~SockState() { DeleteCriticalSection(&sendLock); }
  SockState(const SockState&) = delete;
  SockState& operator=(const SockState&) = delete;
};

constexpr int kStateSlots = 16;
SRWLOCK g_stateLock = SRWLOCK_INIT;
SockState* g_states[kStateSlots] = {};

void Release(SockState* st) {
  if (st == nullptr) return;
  AcquireSRWLockExclusive(&g_stateLock);
  const long left = --st->nRefs;
  ReleaseSRWLockExclusive(&g_stateLock);
  if (left == 0) delete st;
}

// The socket's state, made on first use (null when the table is full: the socket then goes
// without buffers, the same stream). The caller releases it.
SockState* Acquire(Socket s, bool bMake) {
  if (s == kNoSocket) return nullptr;
  AcquireSRWLockExclusive(&g_stateLock);
  SockState* found = nullptr;
  SockState** free = nullptr;
  for (SockState*& slot : g_states) {
    if (slot != nullptr && slot->sock == s) {
      found = slot;
      break;
    }
    if (slot == nullptr && free == nullptr) free = &slot;
  }
  if (found == nullptr && bMake && free != nullptr) {
    found = new (std::nothrow) SockState;
    if (found != nullptr) {
      found->sock = s;
      *free = found;
    }
  }
  if (found != nullptr) ++found->nRefs;
  ReleaseSRWLockExclusive(&g_stateLock);
  return found;
}

// Takes the socket's state out of the table (its number may come back for another socket).
SockState* Detach(Socket s) {
  AcquireSRWLockExclusive(&g_stateLock);
  SockState* found = nullptr;
  for (SockState*& slot : g_states) {
    if (slot != nullptr && slot->sock == s) {
      found = slot;
      slot = nullptr;
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_stateLock);
  return found;  // carries the table's reference
}

class StateRef {
 public:
  StateRef(Socket s, bool bMake) : m_p(Acquire(s, bMake)) {}
  ~StateRef() { Release(m_p); }
  StateRef(const StateRef&) = delete;
  StateRef& operator=(const StateRef&) = delete;
  SockState* get() const { return m_p; }
  SockState* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  SockState* m_p;
};

// Sends all n bytes with the system's calls (the socket blocks: each call takes what it can).
// 0, or the error code.
int SendWhole(Socket s, const unsigned char* p, int n) {
  while (n > 0) {
    const int r = send(ToSocket(s), reinterpret_cast<const char*>(p), n, 0);
    if (r == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return err;
      WaitFor(s, true, 40);
      continue;
    }
    p += r;
    n -= r;
  }
  return 0;
}

// Sends what waits (called with sendLock held). False when the send failed (the error is kept).
bool FlushLocked(SockState* st) {
  const int n = st->nPending.load(std::memory_order_relaxed);
  if (n == 0 || st->nSendError != 0) return st->nSendError == 0;
  const int err = SendWhole(st->sock, st->pending, n);
  st->nPending.store(0, std::memory_order_relaxed);
  if (err != 0) st->nSendError = err;
  return err == 0;
}

// Sends what waits before this thread looks at the socket for the peer's bytes.
void FlushBeforeWait(SockState* st) {
  if (st->nPending.load(std::memory_order_acquire) == 0) return;
  EnterCriticalSection(&st->sendLock);
  FlushLocked(st);
  LeaveCriticalSection(&st->sendLock);
}

// The same where the caller must never wait for another sender (shutdown and close end a send
// blocked on the socket): only when nobody holds the send buffer and the system takes bytes now.
void FlushIfFree(SockState* st) {
  if (st->nPending.load(std::memory_order_acquire) == 0) return;
  if (!TryEnterCriticalSection(&st->sendLock)) return;
  if (WaitFor(st->sock, true, 0)) FlushLocked(st);
  LeaveCriticalSection(&st->sendLock);
}

int BufferedBytes(const SockState* st) {
  return st->nEnd.load(std::memory_order_acquire) - st->nStart.load(std::memory_order_acquire);
}

// Hands out bytes of the receive buffer (the reader only): the last one only alone; 0 when it
// holds none.
int TakeBuffered(SockState* st, void* buf, int n) {
  const int start = st->nStart.load(std::memory_order_relaxed);
  const int have = st->nEnd.load(std::memory_order_relaxed) - start;
  if (have <= 0) return 0;
  const int k = have > n ? n : have > 1 ? have - 1 : 1;
  std::memcpy(buf, st->data + start, static_cast<std::size_t>(k));
  st->nStart.store(start + k, std::memory_order_release);
  return k;
}

// One system receive into the buffer, or straight into the caller's memory for a large read; the
// bytes for the caller are copied out. The system's result otherwise (0, SOCKET_ERROR).
int FillAndTake(SockState* st, void* buf, int n) {
  if (n >= kDirectBytes) return recv(ToSocket(st->sock), static_cast<char*>(buf), n, 0);
  const int r = recv(ToSocket(st->sock), reinterpret_cast<char*>(st->data), kRecvBufferBytes, 0);
  if (r <= 0) return r;
  const int k = r < n ? r : n;
  std::memcpy(buf, st->data, static_cast<std::size_t>(k));
  st->nStart.store(k, std::memory_order_relaxed);
  st->nEnd.store(r, std::memory_order_release);
  return k;
}

// Hands out buffered bytes into buf and, once it is full, into buf2 (the reader only): the last
// byte only alone, as TakeBuffered; 0 when the buffer holds none.
int TakeBufferedPair(SockState* st, void* buf, int n, void* buf2, int n2) {
  const int start = st->nStart.load(std::memory_order_relaxed);
  const int have = st->nEnd.load(std::memory_order_relaxed) - start;
  if (have <= 0) return 0;
  int avail = have > 1 ? have - 1 : 1;
  const int k1 = avail < n ? avail : n;
  std::memcpy(buf, st->data + start, static_cast<std::size_t>(k1));
  avail -= k1;
  const int k2 = k1 == n && avail > 0 ? (avail < n2 ? avail : n2) : 0;
  if (k2 > 0) std::memcpy(buf2, st->data + start + k1, static_cast<std::size_t>(k2));
  st->nStart.store(start + k1 + k2, std::memory_order_release);
  return k1 + k2;
}

// One system receive straight into both parts (a caller with a buffer of its own behind its block
// takes the stream in few, large reads). The last byte that came stays in this layer's buffer, to be
// handed out in a read of its own: until then answers to what the caller took wait, as they do
// behind bytes of the receive buffer. The system's result otherwise (0, SOCKET_ERROR).
int FillPair(SockState* st, void* buf, int n, void* buf2, int n2) {
  WSABUF bufs[2];
  bufs[0].len = static_cast<u_long>(n);
  bufs[0].buf = static_cast<char*>(buf);
  bufs[1].len = static_cast<u_long>(n2);
  bufs[1].buf = static_cast<char*>(buf2);
  DWORD got = 0;
  DWORD flags = 0;
  if (WSARecv(ToSocket(st->sock), bufs, 2, &got, &flags, nullptr, nullptr) != 0) return SOCKET_ERROR;
  int r = static_cast<int>(got);
  if (r > 1) {
    --r;
    st->data[0] = r < n ? static_cast<unsigned char*>(buf)[r] : static_cast<unsigned char*>(buf2)[r - n];
    st->nStart.store(0, std::memory_order_relaxed);
    st->nEnd.store(1, std::memory_order_release);
  }
  return r;
}

// The pair read without a state: one system receive into both parts.
int RecvPairPlain(Socket s, void* buf, int n, void* buf2, int n2) {
  WSABUF bufs[2];
  bufs[0].len = static_cast<u_long>(n);
  bufs[0].buf = static_cast<char*>(buf);
  bufs[1].len = static_cast<u_long>(n2);
  bufs[1].buf = static_cast<char*>(buf2);
  DWORD got = 0;
  DWORD flags = 0;
  if (WSARecv(ToSocket(s), bufs, 2, &got, &flags, nullptr, nullptr) != 0) return SOCKET_ERROR;
  return static_cast<int>(got);
}

// What every read does first: notes the reader, and sends answers that have waited long.
void BeginRead(SockState* st) {
  const DWORD self = GetCurrentThreadId();
  if (st->dwReader.load(std::memory_order_relaxed) != self) st->dwReader.store(self, std::memory_order_relaxed);
  if (st->nPending.load(std::memory_order_acquire) == 0) return;
  EnterCriticalSection(&st->sendLock);
  if (st->nPending.load(std::memory_order_relaxed) > 0 && NowMicros() - st->nPendingSince >= kHoldMicros) {
    FlushLocked(st);
  }
  LeaveCriticalSection(&st->sendLock);
}

}  // namespace

bool NetStartup() {
  WSADATA data;
  return WSAStartup(0x0101, &data) == 0;
}

void NetCleanup() { WSACleanup(); }

Socket SockCreateStream() { return SockCreateStreamOf(AddrFamily::kV4); }

Socket SockCreateStreamOf(AddrFamily family) {
  const SOCKET s = socket(family == AddrFamily::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (SockState* old = Detach(static_cast<Socket>(s))) Release(old);  // a socket gone before, of the same number
  return static_cast<Socket>(s);
}

bool SockSetDualStack(Socket s, bool dual) {
  const DWORD v6only = dual ? 0 : 1;
  return setsockopt(ToSocket(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                    sizeof v6only) == 0;
}

bool SockBindAddr(Socket s, const SockAddr& addr) {
  const int len = FamilyLength(FamilyOf(addr));
  if (len == 0) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  return bind(ToSocket(s), reinterpret_cast<const sockaddr*>(addr.bytes), len) == 0;
}

Socket SockAcceptAddr(Socket listening, SockAddr* peer) {
  sockaddr_storage ss;
  int len = sizeof ss;
  std::memset(&ss, 0, sizeof ss);
  const SOCKET s = accept(ToSocket(listening), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  // An accepted socket takes over the listener's WSAAsyncSelect events, and with them the
  // non-blocking mode that ioctlsocket cannot undo while they last: it starts with none.
  WSAEventSelect(s, nullptr, 0);
  if (SockState* old = Detach(static_cast<Socket>(s))) Release(old);  // a socket gone before, of the same number
  {
    StateRef st(static_cast<Socket>(s), true);  // the event selection left the socket non-blocking
    if (st) st->bNonBlocking.store(true, std::memory_order_relaxed);
  }
  if (peer) *peer = FromNative(&ss, len);
  return static_cast<Socket>(s);
}

bool SockGetLocalAddress(Socket s, SockAddr* addr) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (getsockname(ToSocket(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0 || addr == nullptr) return false;
  *addr = FromNative(&ss, len);
  return true;
}

ConnectState SockConnectStart(Socket s, const SockAddr& addr) {
  const int len = FamilyLength(FamilyOf(addr));
  if (len == 0) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return ConnectState::kFailed;
  }
  if (!SockSetNonBlocking(s, true)) return ConnectState::kFailed;
  if (connect(ToSocket(s), reinterpret_cast<const sockaddr*>(addr.bytes), len) == 0) return ConnectState::kConnected;
  return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectState::kPending : ConnectState::kFailed;
}

ConnectState SockConnectCheck(Socket s) {
  fd_set wr;
  fd_set ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(ToSocket(s), &wr);
  FD_SET(ToSocket(s), &ex);
  timeval tv = {0, 0};
  const int n = select(0, nullptr, &wr, &ex, &tv);
  if (n == SOCKET_ERROR) return ConnectState::kFailed;
  if (n == 0) return ConnectState::kPending;
  if (FD_ISSET(ToSocket(s), &ex)) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(ToSocket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err == 0) {
      err = WSAECONNREFUSED;
    }
    WSASetLastError(err);
    return ConnectState::kFailed;
  }
  return ConnectState::kConnected;
}

void SockSetReuseAddress(Socket) {
  // SO_REUSEADDR on Windows lets another socket take a port in use; the default is kept.
}

bool SockBind(Socket s, const SockAddr4& addr) {
  sockaddr_in sa;
  ToSockaddr(addr, &sa);
  return bind(ToSocket(s), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool SockListen(Socket s, int backlog) { return listen(ToSocket(s), backlog) == 0; }

Socket SockAccept(Socket listening, SockAddr4* peer) {
  SockAddr any{};
  const Socket s = SockAcceptAddr(listening, &any);
  if (s != kNoSocket && peer && !ToV4(any, peer)) std::memset(peer, 0, sizeof *peer);
  return s;
}

bool SockConnect(Socket s, const SockAddr4& addr) {
  sockaddr_in sa;
  ToSockaddr(addr, &sa);
  return connect(ToSocket(s), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

int SockSend(Socket s, const void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  StateRef st(s, true);
  if (!st) {
    const int r = send(ToSocket(s), static_cast<const char*>(buf), n, 0);
    return r == SOCKET_ERROR ? FailureResult() : r;
  }
  EnterCriticalSection(&st->sendLock);
  int result;
  if (st->nSendError != 0) {
    WSASetLastError(st->nSendError);
    result = kSockError;
  } else if (n <= kGatherMaxBytes && !st->bNonBlocking.load(std::memory_order_relaxed) &&
             st->dwReader.load(std::memory_order_relaxed) == GetCurrentThreadId() && BufferedBytes(st.get()) > 0) {
    // The reader's answer: it waits with the others (room is made by sending them first).
    int have = st->nPending.load(std::memory_order_relaxed);
    if (have + n > kPendingBytes) {
      FlushLocked(st.get());
      have = 0;
    }
    if (have == 0) st->nPendingSince = NowMicros();
    std::memcpy(st->pending + have, buf, static_cast<std::size_t>(n));
    st->nPending.store(have + n, std::memory_order_release);
    result = n;
    if (NowMicros() - st->nPendingSince >= kHoldMicros && !FlushLocked(st.get())) {
      WSASetLastError(st->nSendError);
      result = kSockError;
    }
  } else if (st->nPending.load(std::memory_order_relaxed) > 0 &&
             st->nPending.load(std::memory_order_relaxed) + n <= kPendingBytes &&
             !st->bNonBlocking.load(std::memory_order_relaxed)) {
    // What waits and this send go out together, in one system call.
    const int have = st->nPending.load(std::memory_order_relaxed);
    std::memcpy(st->pending + have, buf, static_cast<std::size_t>(n));
    st->nPending.store(have + n, std::memory_order_release);
    result = n;
    if (!FlushLocked(st.get())) {
      WSASetLastError(st->nSendError);
      result = kSockError;
    }
  } else if (!FlushLocked(st.get())) {
    WSASetLastError(st->nSendError);
    result = kSockError;
  } else {
    const int r = send(ToSocket(s), static_cast<const char*>(buf), n, 0);
    result = r == SOCKET_ERROR ? FailureResult() : r;
  }
  LeaveCriticalSection(&st->sendLock);
  return result;
}

int SockRecv(Socket s, void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  StateRef st(s, true);
  int r;
  if (!st) {
    r = recv(ToSocket(s), static_cast<char*>(buf), n, 0);
  } else {
    BeginRead(st.get());
    const int k = TakeBuffered(st.get(), buf, n);
    if (k > 0) return k;
    FlushBeforeWait(st.get());
    r = FillAndTake(st.get(), buf, n);
  }
  if (r == 0) WSASetLastError(0);  // the peer's orderly end: no error
  return r == SOCKET_ERROR ? FailureResult() : r;
}

int SockRecvNow(Socket s, void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  StateRef st(s, true);
  if (st) {
    BeginRead(st.get());
    const int k = TakeBuffered(st.get(), buf, n);
    if (k > 0) return k;
    FlushBeforeWait(st.get());
  }
  // Winsock has no per-call non-blocking receive: what the stack holds says whether recv would
  // wait. It does not tell the end of the stream, which the caller's blocking receive then finds.
  u_long avail = 0;
  if (ioctlsocket(ToSocket(s), FIONREAD, &avail) != 0 || avail == 0) return kSockWouldBlock;
  const int r = st ? FillAndTake(st.get(), buf, n) : recv(ToSocket(s), static_cast<char*>(buf), n, 0);
  if (r == 0) WSASetLastError(0);
  return r == SOCKET_ERROR ? FailureResult() : r;
}

int SockRecvPair(Socket s, void* buf, int n, void* buf2, int n2) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  if (buf2 == nullptr || n2 <= 0) return SockRecv(s, buf, n);
  StateRef st(s, true);
  int r;
  if (!st) {
    r = RecvPairPlain(s, buf, n, buf2, n2);
  } else {
    BeginRead(st.get());
    const int k = TakeBufferedPair(st.get(), buf, n, buf2, n2);
    if (k > 0) return k;
    FlushBeforeWait(st.get());
    r = FillPair(st.get(), buf, n, buf2, n2);
  }
  if (r == 0) WSASetLastError(0);  // the peer's orderly end: no error
  return r == SOCKET_ERROR ? FailureResult() : r;
}

int SockRecvPairNow(Socket s, void* buf, int n, void* buf2, int n2) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  if (buf2 == nullptr || n2 <= 0) return SockRecvNow(s, buf, n);
  StateRef st(s, true);
  if (st) {
    BeginRead(st.get());
    const int k = TakeBufferedPair(st.get(), buf, n, buf2, n2);
    if (k > 0) return k;
    FlushBeforeWait(st.get());
  }
  // As SockRecvNow: what the stack holds says whether the receive would wait.
  u_long avail = 0;
  if (ioctlsocket(ToSocket(s), FIONREAD, &avail) != 0 || avail == 0) return kSockWouldBlock;
  const int r = st ? FillPair(st.get(), buf, n, buf2, n2) : RecvPairPlain(s, buf, n, buf2, n2);
  if (r == 0) WSASetLastError(0);
  return r == SOCKET_ERROR ? FailureResult() : r;
}

bool SockWaitReadable(Socket s, int timeoutMs) {
  {
    StateRef st(s, false);
    if (st) {
      if (BufferedBytes(st.get()) > 0) return true;
      FlushBeforeWait(st.get());
    }
  }
  return WaitFor(s, false, timeoutMs);
}

bool SockWaitWritable(Socket s, int timeoutMs) { return WaitFor(s, true, timeoutMs); }

bool SockSetNonBlocking(Socket s, bool nonBlocking) {
  u_long on = nonBlocking ? 1 : 0;
  StateRef st(s, true);
  if (st) {
    // Answers never wait on a socket that does not block: a flush there could stop half-way.
    EnterCriticalSection(&st->sendLock);
    if (nonBlocking) FlushLocked(st.get());
    const bool bOk = ioctlsocket(ToSocket(s), FIONBIO, &on) == 0;
    if (bOk) st->bNonBlocking.store(nonBlocking, std::memory_order_relaxed);
    LeaveCriticalSection(&st->sendLock);
    return bOk;
  }
  return ioctlsocket(ToSocket(s), FIONBIO, &on) == 0;
}

bool SockSetNoDelay(Socket s) {
  const BOOL on = TRUE;
  return setsockopt(ToSocket(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) == 0;
}

// A send or receive blocked on the socket in another thread is not always woken by shutdown or
// closesocket (Wine leaves it waiting); cancelling the socket's pending calls wakes it with an error.
static void WakeBlockedCalls(Socket s) { CancelIoEx(reinterpret_cast<HANDLE>(ToSocket(s)), nullptr); }

void SockShutdown(Socket s) {
  if (s == kNoSocket) return;
  {
    StateRef st(s, false);
    if (st) FlushIfFree(st.get());
  }
  shutdown(ToSocket(s), SD_BOTH);
  WakeBlockedCalls(s);
}

void SockShutdownSend(Socket s) {
  if (s == kNoSocket) return;
  {
    StateRef st(s, false);
    if (st) {
      EnterCriticalSection(&st->sendLock);
      FlushLocked(st.get());
      LeaveCriticalSection(&st->sendLock);
    }
  }
  shutdown(ToSocket(s), SD_SEND);
}

int SockUnsentBytes(Socket) { return -1; }

void SockSetCloseHook(SockCloseHook hook) { g_pfnCloseHook.store(hook, std::memory_order_release); }

void SockClose(Socket s) {
  if (s == kNoSocket) return;
  bool bUntaken = false;
  if (SockState* st = Detach(s)) {
    FlushIfFree(st);
    bUntaken = BufferedBytes(st) > 0;
    Release(st);
  }
  if (SockCloseHook hook = g_pfnCloseHook.load(std::memory_order_acquire)) {
    if (hook(s)) bUntaken = true;
  }
  // Bytes of the peer that nobody took reset the connection, as the system does for its own.
  if (bUntaken) {
    linger reset{};
    reset.l_onoff = 1;
    reset.l_linger = 0;
    setsockopt(ToSocket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  }
  WakeBlockedCalls(s);
  closesocket(ToSocket(s));
}

bool SockGetLocalAddr(Socket s, SockAddr4* addr) {
  SockAddr any{};
  if (addr == nullptr || !SockGetLocalAddress(s, &any)) return false;
  return ToV4(any, addr);
}

int SockLastError() { return WSAGetLastError(); }

bool SockLastErrorWasReset() {
  const int err = WSAGetLastError();
  return err == WSAECONNRESET || err == WSAECONNABORTED;
}

bool GetLocalHostName(char* buf, std::size_t cap) {
  if (cap == 0) return false;
  const int n = cap > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(cap);
  if (gethostname(buf, n) != 0) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

bool ResolveFirstIPv4(const char* name, std::uint32_t* addrNet) {
  const hostent* h = gethostbyname(name);
  if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0]) return false;
  std::memcpy(addrNet, h->h_addr_list[0], 4);
  return true;
}

std::uint32_t ParseDottedIPv4(const char* text) { return inet_addr(text); }

void FormatDottedIPv4(std::uint32_t addrNet, char* out) {
  in_addr a;
  a.s_addr = addrNet;
  const char* t = inet_ntoa(a);
  if (!t) t = "";
  std::size_t i = 0;
  for (; i < 15 && t[i]; ++i) out[i] = t[i];
  out[i] = '\0';
}

// --- either family ---

#include "platform/sockaddr_forms.inc"

namespace {

// getaddrinfo for a host and port; the caller frees the list.
int Lookup(const char* host, std::uint16_t port, int flags, addrinfo** list) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  return getaddrinfo(host, service, &hints, list);
}

// Four dotted decimal numbers, nothing else.
bool IsDottedQuad(const char* text) {
  int parts = 0;
  const char* p = text;
  for (;;) {
    int digits = 0;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p++ - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (*p == '\0') return parts == 4;
    if (*p++ != '.' || parts == 4) return false;
  }
}

}  // namespace

bool ParseAddrLiteral(const char* text, std::uint16_t port, SockAddr* out) {
  if (text == nullptr || out == nullptr || text[0] == '\0') return false;
  const bool bV4 = IsDottedQuad(text);
  if (!bV4 && std::strchr(text, ':') == nullptr) return false;
  addrinfo* list = nullptr;
  if (Lookup(text, port, AI_NUMERICHOST, &list) != 0 || list == nullptr) return false;
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) {
    const int len = FamilyLength(ai->ai_family);
    if (len == 0 || ai->ai_addr == nullptr || static_cast<int>(ai->ai_addrlen) < len) continue;
    if ((ai->ai_family == AF_INET) != bV4) continue;
    *out = FromNative(ai->ai_addr, len);
    ok = true;
  }
  freeaddrinfo(list);
  return ok;
}

void FormatSockAddr(const SockAddr& addr, char* out, std::size_t cap) {
  if (out == nullptr || cap == 0) return;
  out[0] = '\0';
  char text[kAddrTextSize] = "";
  SockAddr4 v4;
  const int family = FamilyOf(addr);
  if (ToV4(addr, &v4) && !(family == AF_INET6 && v4.addrNet == 0)) {
    FormatDottedIPv4(v4.addrNet, text);
  } else if (family == AF_INET6) {
    if (getnameinfo(reinterpret_cast<const sockaddr*>(addr.bytes), sizeof(sockaddr_in6), text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
      text[0] = '\0';
    }
  }
  std::snprintf(out, cap, "%s", text);
}

int ResolveHost(const char* host, std::uint16_t port, SockAddr* out, int cap, char* reason, std::size_t reasonCap) {
  if (reason != nullptr && reasonCap > 0) reason[0] = '\0';
  if (host == nullptr || out == nullptr || cap <= 0) return 0;
  addrinfo* list = nullptr;
  const int r = Lookup(host, port, 0, &list);
  if (r != 0 || list == nullptr) {
    WSASetLastError(r);
    SystemText(r, reason, reasonCap);
    return 0;
  }
  int n = 0;
  for (const addrinfo* ai = list; ai != nullptr && n < cap; ai = ai->ai_next) {
    const int len = FamilyLength(ai->ai_family);
    if (len == 0 || ai->ai_addr == nullptr || static_cast<int>(ai->ai_addrlen) < len) continue;
    out[n++] = FromNative(ai->ai_addr, len);
  }
  freeaddrinfo(list);
  if (n == 0) SystemText(WSAEAFNOSUPPORT, reason, reasonCap);
  return n;
}

void SockErrorText(int code, char* out, std::size_t cap) { SystemText(code, out, cap); }

bool GetOwnIPv4(std::uint32_t* addrNet) {
  // Windows keeps the host name's first address (not loopback there).
  char host[256];
  return addrNet != nullptr && GetLocalHostName(host, sizeof host) && ResolveFirstIPv4(host, addrNet);
}
