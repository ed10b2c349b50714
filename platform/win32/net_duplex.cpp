// The calls of platform/net.h for a socket that carries both directions at once, on Windows.
#include <winsock2.h>

#include "platform/net.h"

bool SockSetTakeTurns(Socket) { return false; }

bool SockTakesTurns(Socket) { return false; }

int SockRecvPair(Socket s, void* buf, int n, void* buf2, int n2) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  if (buf2 == nullptr || n2 <= 0) return SockRecv(s, buf, n);
  WSABUF bufs[2];
  bufs[0].len = static_cast<u_long>(n);
  bufs[0].buf = static_cast<char*>(buf);
  bufs[1].len = static_cast<u_long>(n2);
  bufs[1].buf = static_cast<char*>(buf2);
  DWORD got = 0;
  DWORD flags = 0;
  if (WSARecv(static_cast<SOCKET>(s), bufs, 2, &got, &flags, nullptr, nullptr) != 0) {
    return WSAGetLastError() == WSAEWOULDBLOCK ? kSockWouldBlock : kSockError;
  }
  if (got == 0) WSASetLastError(0);  // the peer's orderly end: no error
  return static_cast<int>(got);
}

int SockRecvPairNow(Socket s, void* buf, int n, void* buf2, int n2) {
  if (n <= 0) return n == 0 ? 0 : kSockError;
  // As SockRecvNow: what the stack holds says whether the receive would wait.
  u_long avail = 0;
  if (ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &avail) != 0 || avail == 0) return kSockWouldBlock;
  return SockRecvPair(s, buf, n, buf2, n2);
}
