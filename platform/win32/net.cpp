// Windows Sockets 1.1 behind the platform's socket interface.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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

}  // namespace

bool NetStartup() {
  WSADATA data;
  return WSAStartup(0x0101, &data) == 0;
}

void NetCleanup() { WSACleanup(); }

Socket SockCreateStream() { return SockCreateStreamOf(AddrFamily::kV4); }

Socket SockCreateStreamOf(AddrFamily family) {
  const SOCKET s = socket(family == AddrFamily::kV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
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
  const int r = send(ToSocket(s), static_cast<const char*>(buf), n, 0);
  return r == SOCKET_ERROR ? FailureResult() : r;
}

int SockRecv(Socket s, void* buf, int n) {
  const int r = recv(ToSocket(s), static_cast<char*>(buf), n, 0);
  if (r == 0) WSASetLastError(0);  // the peer's orderly end: no error
  return r == SOCKET_ERROR ? FailureResult() : r;
}

int SockRecvNow(Socket s, void* buf, int n) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  // Winsock has no per-call non-blocking receive: what the stack holds says whether recv would
  // wait. It does not tell the end of the stream, which the caller's blocking receive then finds.
  u_long avail = 0;
  if (ioctlsocket(ToSocket(s), FIONREAD, &avail) != 0 || avail == 0) return kSockWouldBlock;
  return SockRecv(s, buf, n);
}

bool SockWaitReadable(Socket s, int timeoutMs) { return WaitFor(s, false, timeoutMs); }

bool SockWaitWritable(Socket s, int timeoutMs) { return WaitFor(s, true, timeoutMs); }

bool SockSetNonBlocking(Socket s, bool nonBlocking) {
  u_long on = nonBlocking ? 1 : 0;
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
  shutdown(ToSocket(s), SD_BOTH);
  WakeBlockedCalls(s);
}

void SockShutdownSend(Socket s) {
  if (s == kNoSocket) return;
  shutdown(ToSocket(s), SD_SEND);
}

int SockUnsentBytes(Socket) { return -1; }

void SockSetCloseHook(SockCloseHook hook) { g_pfnCloseHook.store(hook, std::memory_order_release); }

void SockClose(Socket s) {
  if (s == kNoSocket) return;
  if (SockCloseHook hook = g_pfnCloseHook.load(std::memory_order_acquire)) {
    if (hook(s)) {
      linger reset{};
      reset.l_onoff = 1;
      reset.l_linger = 0;
      setsockopt(ToSocket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    }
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

AddrFamily SockAddrFamily(const SockAddr& addr) {
  const int family = FamilyOf(addr);
  if (family == AF_INET) return AddrFamily::kV4;
  if (family == AF_INET6) return AddrFamily::kV6;
  return AddrFamily::kNone;
}

SockAddr SockAddrFromV4(const SockAddr4& addr) {
  sockaddr_in sa;
  std::memcpy(&sa, &addr, sizeof sa);
  sa.sin_family = AF_INET;
  return FromNative(&sa, sizeof sa);
}

std::uint16_t SockAddrPort(const SockAddr& addr) {
  const int family = FamilyOf(addr);
  if (family == AF_INET) {
    sockaddr_in sa;
    std::memcpy(&sa, addr.bytes, sizeof sa);
    return ntohs(sa.sin_port);
  }
  if (family == AF_INET6) {
    sockaddr_in6 s6;
    std::memcpy(&s6, addr.bytes, sizeof s6);
    return ntohs(s6.sin6_port);
  }
  return 0;
}

void SockAddrSetPort(SockAddr* addr, std::uint16_t port) {
  if (addr == nullptr) return;
  const int family = FamilyOf(*addr);
  const std::uint16_t net = htons(port);
  if (family == AF_INET) {
    sockaddr_in sa;
    std::memcpy(&sa, addr->bytes, sizeof sa);
    sa.sin_port = net;
    std::memcpy(addr->bytes, &sa, sizeof sa);
  } else if (family == AF_INET6) {
    sockaddr_in6 s6;
    std::memcpy(&s6, addr->bytes, sizeof s6);
    s6.sin6_port = net;
    std::memcpy(addr->bytes, &s6, sizeof s6);
  }
}

SockAddr SockAddrAny(AddrFamily family, std::uint16_t port) {
  if (family == AddrFamily::kV6) {
    sockaddr_in6 s6;
    std::memset(&s6, 0, sizeof s6);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(port);
    return FromNative(&s6, sizeof s6);
  }
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  return FromNative(&sa, sizeof sa);
}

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
