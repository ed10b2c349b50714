#include "link/protocol.h"

#include <cstddef>

namespace {

// The longest a would-block retry waits before it calls the socket again.
constexpr int kRetryWaitMs = 40;

}  // namespace

void ScrambleBytes(void* buf, int n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  for (int i = 0; i < n; ++i) p[i] ^= WIRE_MASK;
}

bool ReceiveBlock(Socket sock, void* buf, std::int32_t n) {
  if (n <= 0) return true;
  auto* p = static_cast<std::uint8_t*>(buf);
  bool bOk = true;
  std::int32_t got = 0;
  while (got < n) {
    const int r = SockRecv(sock, p + got, n - got);
    if (r > 0) {
      got += r;
    } else if (r == kSockWouldBlock) {
      SockWaitReadable(sock, kRetryWaitMs);
    } else {  // 0: the peer closed; anything else: the socket failed
      bOk = false;
      break;
    }
  }
  ScrambleBytes(p, n);
  return bOk;
}

bool SendBlock(Socket sock, void* buf, std::int32_t n, PlatLock& sendLock) {
  if (n <= 0) return true;
  auto* p = static_cast<std::uint8_t*>(buf);
  ScrambleBytes(p, n);
  LockGuard guard(sendLock);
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
