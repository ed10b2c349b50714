// Stream sockets, host look-up and address texts on POSIX (BSD sockets).
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

thread_local int t_nLastError = 0;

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

int MapIoError() {
  t_nLastError = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kSockWouldBlock;
  return kSockError;
}

}  // namespace

bool NetStartup() { return true; }
void NetCleanup() {}

Socket SockCreateStream() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(kNoSocket);
  return fd;
}

void SockSetReuseAddress(Socket s) {
  const int on = 1;
  if (::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) t_nLastError = errno;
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
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  int fd;
  do {
    fd = ::accept4(Fd(listening), reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(kNoSocket);
  // An accepted socket keeps the blocking mode of the listener, as Windows Sockets does.
  const int flags = ::fcntl(Fd(listening), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    const int own = ::fcntl(fd, F_GETFL);
    if (own >= 0) ::fcntl(fd, F_SETFL, own | O_NONBLOCK);
  }
  if (peer != nullptr) {
    static_assert(sizeof(sockaddr_in) == sizeof(SockAddr4), "sockaddr_in is 16 bytes");
    std::memcpy(peer, &sin, sizeof *peer);
  }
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

int SockSend(Socket s, const void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  for (;;) {
    const ssize_t r = ::send(Fd(s), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return MapIoError();
  }
}

int SockRecv(Socket s, void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  for (;;) {
    const ssize_t r = ::recv(Fd(s), buf, static_cast<size_t>(n), 0);
    if (r == 0) t_nLastError = 0;  // the peer's orderly end: no error
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return MapIoError();
  }
}

bool SockWaitReadable(Socket s, int timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }

bool SockWaitWritable(Socket s, int timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

bool SockSetNonBlocking(Socket s, bool nonBlocking) {
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0) return Fail(false);
  const int want = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(Fd(s), F_SETFL, want) != 0) return Fail(false);
  return true;
}

bool SockSetNoDelay(Socket s) {
  const int on = 1;
  if (::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return Fail(false);
  return true;
}

void SockShutdown(Socket s) {
  if (s == kNoSocket) return;
  if (::shutdown(Fd(s), SHUT_RDWR) != 0) t_nLastError = errno;
}

void SockClose(Socket s) {
  if (s == kNoSocket) return;
  ::shutdown(Fd(s), SHUT_RDWR);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  ::close(Fd(s));
}

bool SockGetLocalAddr(Socket s, SockAddr4* addr) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return Fail(false);
  if (sin.sin_family != AF_INET || addr == nullptr) return false;
  std::memcpy(addr, &sin, sizeof *addr);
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
