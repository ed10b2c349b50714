// Stream sockets, host look-up and address texts on POSIX (BSD sockets).
#include "platform/net.h"

#include "platform/posix/config.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#if CORVANE_HAVE_GETIFADDRS
#include <ifaddrs.h>
#include <net/if.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

thread_local int t_nLastError = 0;
std::atomic<SockCloseHook> g_pfnCloseHook{nullptr};

// Records errno as this thread's last socket error and passes the result on.
template <typename T>
T Fail(T result) {
  t_nLastError = errno;
  return result;
}

int Fd(Socket s) { return static_cast<int>(s); }

long long MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitFor(Socket s, short events, int timeoutMs) {
  if (s == kNoSocket) return false;
  pollfd pfd{};
  pfd.fd = Fd(s);
  pfd.events = events;
  const long long deadline = timeoutMs < 0 ? 0 : MonotonicMs() + timeoutMs;
  int wait = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    const int r = ::poll(&pfd, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return Fail(false);
    if (timeoutMs >= 0) {  // an interrupted wait goes on for the time that is left
      const long long left = deadline - MonotonicMs();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
  }
}

// A send to a peer that has gone must fail with EPIPE, never raise SIGPIPE: per call where the
// system has MSG_NOSIGNAL, per socket with SO_NOSIGPIPE, or else by ignoring the signal.
#if CORVANE_HAVE_MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
void PrepareNoSigpipe(int) {}
#elif CORVANE_HAVE_SO_NOSIGPIPE
constexpr int kSendFlags = 0;
void PrepareNoSigpipe(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#else
constexpr int kSendFlags = 0;
void PrepareNoSigpipe(int) {
  static const bool s_bIgnored = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGPIPE, &sa, nullptr) == 0;
  }();
  (void)s_bIgnored;
}
#endif

socklen_t FamilyLength(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

int FamilyOf(const SockAddr& addr) {
  sockaddr_storage ss;
  static_assert(sizeof ss <= sizeof addr.bytes, "SockAddr holds any socket address");
  std::memcpy(&ss, addr.bytes, sizeof ss);
  return ss.ss_family;
}

SockAddr FromNative(const void* sa, socklen_t len) {
  SockAddr out{};
  if (len > sizeof out.bytes) len = sizeof out.bytes;
  std::memcpy(out.bytes, sa, len);
  out.len = static_cast<std::uint32_t>(len);
  return out;
}

// An IPv4 address, also when it comes mapped into IPv6 (a dual-stack socket's view of it); the
// IPv6 wildcard counts as the IPv4 one.
bool ToV4(const SockAddr& addr, SockAddr4* out) {
  const int family = FamilyOf(addr);
  std::memset(out, 0, sizeof *out);
  out->family = kFamilyInet;
  if (family == AF_INET) {
    std::memcpy(out, addr.bytes, sizeof *out);
    out->family = kFamilyInet;
    return true;
  }
  if (family != AF_INET6) return false;
  sockaddr_in6 s6;
  std::memcpy(&s6, addr.bytes, sizeof s6);
  out->portNet = s6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
    std::memcpy(&out->addrNet, &s6.sin6_addr.s6_addr[12], 4);
    return true;
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&s6.sin6_addr)) return true;
  return false;
}

// errno's text, by whichever strerror_r the C library has.
[[maybe_unused]] const char* ErrnoText(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* ErrnoText(const char* result, const char*) { return result; }

int MapIoError() {
  t_nLastError = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kSockWouldBlock;
  return kSockError;
}

// Sockets whose sending and receiving take turns (SockSetTakeTurns), by descriptor. The system
// holds a socket's own lock for the whole copy of a send or a receive, and a thread that finds it
// held sleeps until it is let go: with one thread sending and another receiving, every call of one
// then waits for a wake-up behind the other's, and the peer's packets and acknowledgements queue
// up behind both. Here a call never waits inside the system: it takes the socket's turn (a ticket
// lock that spins, as the other thread's call is a copy that ends soon), calls without waiting,
// lets the turn go, and waits for readiness, when it must, outside the turn.
constexpr int kTurnSlots = 4096;
struct TurnSlot {
  std::atomic<std::uint32_t> nNext{0};     // the next ticket to hand out
  std::atomic<std::uint32_t> nServing{0};  // the ticket whose call runs now
  std::atomic<bool> bOn{false};
  std::atomic<bool> bNonBlocking{false};  // the mode its callers set: a blocking call waits
};
TurnSlot g_turns[kTurnSlots];
// Pauses a thread spins for its turn before it lets others run between looks (a call that holds the
// turn was preempted).
constexpr int kTurnSpins = 2000;

TurnSlot* TurnsOf(Socket s) {
  if (s < 0 || s >= kTurnSlots) return nullptr;
  TurnSlot* t = &g_turns[s];
  return t->bOn.load(std::memory_order_acquire) ? t : nullptr;
}

class Turn {
 public:
  explicit Turn(TurnSlot* t) : m_t(t) {
    const std::uint32_t mine = t->nNext.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; t->nServing.load(std::memory_order_acquire) != mine; ++i) {
      if (i < kTurnSpins) {
        SpinPause();
      } else {
        ::sched_yield();
      }
    }
  }
  ~Turn() { m_t->nServing.fetch_add(1, std::memory_order_release); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  TurnSlot* m_t;
};

// One system call of a send, a receive or a receive into two places (n2 > 0).
ssize_t SysIo(Socket s, void* buf, size_t n, void* buf2, size_t n2, bool bSend, int flags) {
  if (bSend) return ::send(Fd(s), buf, n, flags);
  if (n2 == 0) return ::recv(Fd(s), buf, n, flags);
  iovec iov[2] = {{buf, n}, {buf2, n2}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  return ::recvmsg(Fd(s), &msg, flags);
}

// send or recv on a socket that takes turns, with the blocking behaviour its callers set.
ssize_t TurnIo(TurnSlot* t, Socket s, void* buf, size_t n, void* buf2, size_t n2, bool bSend, int flags) {
  for (;;) {
    ssize_t r;
    int err;
    {
      Turn turn(t);
      r = SysIo(s, buf, n, buf2, n2, bSend, flags | MSG_DONTWAIT);
      err = errno;
    }
    if (r >= 0) return r;
    errno = err;
    if (err == EINTR) continue;
    const bool bWait = (flags & MSG_DONTWAIT) == 0 && !t->bNonBlocking.load(std::memory_order_relaxed);
    if ((err != EAGAIN && err != EWOULDBLOCK) || !bWait) return r;
    if (!WaitFor(s, bSend ? POLLOUT : POLLIN, -1)) return r;
  }
}

}  // namespace

bool NetStartup() { return true; }
void NetCleanup() {}

Socket SockCreateStream() { return SockCreateStreamOf(AddrFamily::kV4); }

Socket SockCreateStreamOf(AddrFamily family) {
  const int domain = family == AddrFamily::kV6 ? AF_INET6 : AF_INET;
#if CORVANE_HAVE_SOCK_CLOEXEC
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(kNoSocket);
#else
  const int fd = ::socket(domain, SOCK_STREAM, 0);
  if (fd < 0) return Fail(kNoSocket);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  PrepareNoSigpipe(fd);
  return fd;
}

void SockSetReuseAddress(Socket s) {
  const int on = 1;
  if (::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) t_nLastError = errno;
}

bool SockSetDualStack(Socket s, bool dual) {
  const int v6only = dual ? 0 : 1;
  if (::setsockopt(Fd(s), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) return Fail(false);
  return true;
}

bool SockBindAddr(Socket s, const SockAddr& addr) {
  const socklen_t len = FamilyLength(FamilyOf(addr));
  if (len == 0) {
    t_nLastError = EAFNOSUPPORT;
    return false;
  }
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(addr.bytes), len) != 0) return Fail(false);
  return true;
}

bool SockBind(Socket s, const SockAddr4& addr) {
  sockaddr_in sin;
  std::memcpy(&sin, &addr, sizeof sin);
  sin.sin_family = AF_INET;
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) return Fail(false);
  return true;
}

bool SockListen(Socket s, int backlog) {
  if (::listen(Fd(s), backlog) != 0) return Fail(false);
  return true;
}

Socket SockAccept(Socket listening, SockAddr4* peer) {
  SockAddr any{};
  const Socket fd = SockAcceptAddr(listening, &any);
  if (fd != kNoSocket && peer != nullptr && !ToV4(any, peer)) std::memset(peer, 0, sizeof *peer);
  return fd;
}

Socket SockAcceptAddr(Socket listening, SockAddr* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd;
  do {
#if CORVANE_HAVE_ACCEPT4
    fd = ::accept4(Fd(listening), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
#else
    fd = ::accept(Fd(listening), reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(kNoSocket);
  PrepareNoSigpipe(fd);
  // An accepted socket keeps the blocking mode of the listener, as Windows Sockets does.
  const int flags = ::fcntl(Fd(listening), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    const int own = ::fcntl(fd, F_GETFL);
    if (own >= 0) ::fcntl(fd, F_SETFL, own | O_NONBLOCK);
  }
  if (peer != nullptr) *peer = FromNative(&ss, len);
  return fd;
}

bool SockConnect(Socket s, const SockAddr4& addr) {
  sockaddr_in sin;
  std::memcpy(&sin, &addr, sizeof sin);
  sin.sin_family = AF_INET;
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) return Fail(false);
  // The connection goes on in the background after an interruption: wait for its outcome.
  t_nLastError = errno;
  if (!WaitFor(s, POLLOUT, -1)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(false);
  if (err != 0) {
    t_nLastError = err;
    return false;
  }
  return true;
}

ConnectState SockConnectStart(Socket s, const SockAddr& addr) {
  const socklen_t len = FamilyLength(FamilyOf(addr));
  if (len == 0) {
    t_nLastError = EAFNOSUPPORT;
    return ConnectState::kFailed;
  }
  if (!SockSetNonBlocking(s, true)) return ConnectState::kFailed;
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(addr.bytes), len) == 0) return ConnectState::kConnected;
  // After EINTR the connect goes on in the background, as after EINPROGRESS.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectState::kPending;
  return Fail(ConnectState::kFailed);
}

ConnectState SockConnectCheck(Socket s) {
  pollfd pfd{};
  pfd.fd = Fd(s);
  pfd.events = POLLOUT;
  int r;
  do {
    r = ::poll(&pfd, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(ConnectState::kFailed);
  if (r == 0) return ConnectState::kPending;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(ConnectState::kFailed);
  if (err != 0) {
    t_nLastError = err;
    return ConnectState::kFailed;
  }
  return ConnectState::kConnected;
}

int SockSend(Socket s, const void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  if (TurnSlot* t = TurnsOf(s)) {
    const ssize_t r = TurnIo(t, s, const_cast<void*>(buf), static_cast<size_t>(n), nullptr, 0, true, kSendFlags);
    return r >= 0 ? static_cast<int>(r) : MapIoError();
  }
  for (;;) {
    const ssize_t r = ::send(Fd(s), buf, static_cast<size_t>(n), kSendFlags);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return MapIoError();
  }
}

int SockRecv(Socket s, void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  if (TurnSlot* t = TurnsOf(s)) {
    const ssize_t r = TurnIo(t, s, buf, static_cast<size_t>(n), nullptr, 0, false, 0);
    if (r == 0) t_nLastError = 0;
    return r >= 0 ? static_cast<int>(r) : MapIoError();
  }
  for (;;) {
    const ssize_t r = ::recv(Fd(s), buf, static_cast<size_t>(n), 0);
    if (r == 0) t_nLastError = 0;  // the peer's orderly end: no error
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return MapIoError();
  }
}

int SockRecvNow(Socket s, void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  if (TurnSlot* t = TurnsOf(s)) {
    const ssize_t r = TurnIo(t, s, buf, static_cast<size_t>(n), nullptr, 0, false, MSG_DONTWAIT);
    if (r == 0) t_nLastError = 0;
    return r >= 0 ? static_cast<int>(r) : MapIoError();
  }
  for (;;) {
    const ssize_t r = ::recv(Fd(s), buf, static_cast<size_t>(n), MSG_DONTWAIT);
    if (r == 0) t_nLastError = 0;
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return MapIoError();
  }
}

namespace {

int RecvPair(Socket s, void* buf, int n, void* buf2, int n2, int flags) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  const size_t m2 = n2 > 0 && buf2 != nullptr ? static_cast<size_t>(n2) : 0;
  for (;;) {
    TurnSlot* t = TurnsOf(s);
    const ssize_t r = t != nullptr ? TurnIo(t, s, buf, static_cast<size_t>(n), buf2, m2, false, flags)
                                   : SysIo(s, buf, static_cast<size_t>(n), buf2, m2, false, flags);
    if (r == 0) t_nLastError = 0;
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return MapIoError();
  }
}

}  // namespace

int SockRecvPair(Socket s, void* buf, int n, void* buf2, int n2) { return RecvPair(s, buf, n, buf2, n2, 0); }

int SockRecvPairNow(Socket s, void* buf, int n, void* buf2, int n2) {
  return RecvPair(s, buf, n, buf2, n2, MSG_DONTWAIT);
}

bool SockWaitReadable(Socket s, int timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }

bool SockWaitWritable(Socket s, int timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

bool SockSetNonBlocking(Socket s, bool nonBlocking) {
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0) return Fail(false);
  const int want = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(Fd(s), F_SETFL, want) != 0) return Fail(false);
  if (TurnSlot* t = TurnsOf(s)) t->bNonBlocking.store(nonBlocking, std::memory_order_relaxed);
  return true;
}

bool SockSetTakeTurns(Socket s) {
  if (s < 0 || s >= kTurnSlots) return false;
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0) return Fail(false);
  TurnSlot& t = g_turns[s];
  t.bNonBlocking.store((flags & O_NONBLOCK) != 0, std::memory_order_relaxed);
  t.bOn.store(true, std::memory_order_release);
  return true;
}

bool SockTakesTurns(Socket s) { return TurnsOf(s) != nullptr; }

bool SockSetNoDelay(Socket s) {
  const int on = 1;
  if (::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return Fail(false);
  return true;
}

void SockShutdown(Socket s) {
  if (s == kNoSocket) return;
  if (::shutdown(Fd(s), SHUT_RDWR) != 0) t_nLastError = errno;
}

void SockShutdownSend(Socket s) {
  if (s == kNoSocket) return;
  if (::shutdown(Fd(s), SHUT_WR) != 0) t_nLastError = errno;
}

int SockUnsentBytes(Socket s) {
  if (s == kNoSocket) return -1;
#ifdef TIOCOUTQ
  int n = 0;
  if (::ioctl(Fd(s), TIOCOUTQ, &n) == 0) return n;
#endif
  return -1;
}

void SockSetCloseHook(SockCloseHook hook) { g_pfnCloseHook.store(hook, std::memory_order_release); }

void SockClose(Socket s) {
  if (s == kNoSocket) return;
  if (SockCloseHook hook = g_pfnCloseHook.load(std::memory_order_acquire)) {
    if (hook(s)) {
      const linger reset{1, 0};
      ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  ::shutdown(Fd(s), SHUT_RDWR);
  // The number may come back for another socket, which starts without turns.
  if (s >= 0 && s < kTurnSlots) g_turns[s].bOn.store(false, std::memory_order_release);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  ::close(Fd(s));
}

bool SockGetLocalAddr(Socket s, SockAddr4* addr) {
  SockAddr any{};
  if (addr == nullptr || !SockGetLocalAddress(s, &any)) return false;
  return ToV4(any, addr);
}

bool SockGetLocalAddress(Socket s, SockAddr* addr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(false);
  if (addr == nullptr) return false;
  *addr = FromNative(&ss, len);
  return true;
}

int SockLastError() { return t_nLastError; }

bool SockLastErrorWasReset() { return t_nLastError == ECONNRESET || t_nLastError == EPIPE; }

bool GetLocalHostName(char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0) return false;
  if (::gethostname(buf, cap) != 0) return Fail(false);
  // gethostname may leave a cut name without its NUL; a name that does not fit is refused.
  if (std::memchr(buf, '\0', cap) == nullptr) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

bool ResolveFirstIPv4(const char* name, std::uint32_t* addrNet) {
  if (name == nullptr || addrNet == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int r = ::getaddrinfo(name, nullptr, &hints, &list);
  if (r != 0 || list == nullptr) {
    t_nLastError = r;
    return false;
  }
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      *addrNet = sin.sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(list);
  return ok;
}

std::uint32_t ParseDottedIPv4(const char* text) {
  if (text == nullptr) return kAddrNone;
  return ::inet_addr(text);
}

void FormatDottedIPv4(std::uint32_t addrNet, char* out) {
  if (out == nullptr) return;
  in_addr a;
  a.s_addr = addrNet;
  if (::inet_ntop(AF_INET, &a, out, 16) == nullptr) out[0] = '\0';
}

// --- either family ---

#include "platform/sockaddr_forms.inc"

bool ParseAddrLiteral(const char* text, std::uint16_t port, SockAddr* out) {
  if (text == nullptr || out == nullptr) return false;
  sockaddr_in sin{};
  if (::inet_pton(AF_INET, text, &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    *out = FromNative(&sin, sizeof sin);
    return true;
  }
  sockaddr_in6 s6{};
  if (::inet_pton(AF_INET6, text, &s6.sin6_addr) == 1) {
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(port);
    *out = FromNative(&s6, sizeof s6);
    return true;
  }
  return false;
}

void FormatSockAddr(const SockAddr& addr, char* out, std::size_t cap) {
  if (out == nullptr || cap == 0) return;
  out[0] = '\0';
  char text[kAddrTextSize] = "";
  SockAddr4 v4;
  if (ToV4(addr, &v4) && !(FamilyOf(addr) == AF_INET6 && v4.addrNet == 0)) {
    FormatDottedIPv4(v4.addrNet, text);
  } else if (FamilyOf(addr) == AF_INET6) {
    sockaddr_in6 s6;
    std::memcpy(&s6, addr.bytes, sizeof s6);
    if (::inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text) == nullptr) text[0] = '\0';
  }
  std::snprintf(out, cap, "%s", text);
}

int ResolveHost(const char* host, std::uint16_t port, SockAddr* out, int cap, char* reason,
                std::size_t reasonCap) {
  if (reason != nullptr && reasonCap > 0) reason[0] = '\0';
  if (host == nullptr || out == nullptr || cap <= 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(host, service, &hints, &list);
  if (r == EAI_NONAME || r == EAI_ADDRFAMILY || r == EAI_NODATA) {
    // Without a configured address of a family, a literal of it (or localhost's ::1) is still one.
    hints.ai_flags = 0;
    r = ::getaddrinfo(host, service, &hints, &list);
  }
  if (r != 0 || list == nullptr) {
    t_nLastError = r == EAI_SYSTEM ? errno : r;
    if (reason != nullptr && reasonCap > 0) {
      std::snprintf(reason, reasonCap, "%s", r == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(r));
    }
    return 0;
  }
  int n = 0;
  for (const addrinfo* ai = list; ai != nullptr && n < cap; ai = ai->ai_next) {
    const socklen_t len = FamilyLength(ai->ai_family);
    if (len == 0 || ai->ai_addr == nullptr || ai->ai_addrlen < len) continue;
    out[n++] = FromNative(ai->ai_addr, len);
  }
  ::freeaddrinfo(list);
  if (n == 0 && reason != nullptr && reasonCap > 0) std::snprintf(reason, reasonCap, "%s", ::gai_strerror(EAI_FAMILY));
  return n;
}

void SockErrorText(int code, char* out, std::size_t cap) {
  if (out == nullptr || cap == 0) return;
  char buf[kReasonSize] = "";
  std::snprintf(out, cap, "%s", ErrnoText(::strerror_r(code, buf, sizeof buf), buf));
}

bool GetOwnIPv4(std::uint32_t* addrNet) {
  if (addrNet == nullptr) return false;
  char host[1024];
  std::uint32_t byName = 0;
  const bool bByName = GetLocalHostName(host, sizeof host) && ResolveFirstIPv4(host, &byName);
  if (bByName && (ntohl(byName) >> 24) != 127) {
    *addrNet = byName;
    return true;
  }
#if CORVANE_HAVE_GETIFADDRS
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    bool bFound = false;
    for (const ifaddrs* ifa = list; ifa != nullptr && !bFound; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
      if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
      sockaddr_in sin;
      std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
      if ((ntohl(sin.sin_addr.s_addr) >> 24) == 127) continue;
      *addrNet = sin.sin_addr.s_addr;
      bFound = true;
    }
    ::freeifaddrs(list);
    if (bFound) return true;
  }
#endif
  if (bByName) *addrNet = byName;  // only loopback: the host name's address stands
  return bByName;
}
