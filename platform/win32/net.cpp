// Windows Sockets 1.1 behind the platform's socket interface.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "platform/net.h"

namespace {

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

}  // namespace

bool NetStartup() {
  WSADATA data;
  return WSAStartup(0x0101, &data) == 0;
}

void NetCleanup() { WSACleanup(); }

Socket SockCreateStream() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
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
  sockaddr_in sa;
  int len = sizeof(sa);
  std::memset(&sa, 0, sizeof(sa));
  const SOCKET s = accept(ToSocket(listening), reinterpret_cast<sockaddr*>(&sa), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (peer) std::memcpy(peer, &sa, sizeof(SockAddr4));
  return static_cast<Socket>(s);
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

void SockClose(Socket s) {
  if (s == kNoSocket) return;
  WakeBlockedCalls(s);
  closesocket(ToSocket(s));
}

bool SockGetLocalAddr(Socket s, SockAddr4* addr) {
  sockaddr_in sa;
  int len = sizeof(sa);
  if (getsockname(ToSocket(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  std::memcpy(addr, &sa, sizeof(SockAddr4));
  return true;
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
