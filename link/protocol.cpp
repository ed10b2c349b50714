#include "link/protocol.h"

#include <atomic>
#include <cstddef>

namespace {

// The longest a would-block retry waits before it calls the socket again.
constexpr int kRetryWaitMs = 40;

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

}  // namespace

void ScrambleBytes(void* buf, int n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  for (int i = 0; i < n; ++i) p[i] ^= WIRE_MASK;
}

bool SendAllBytes(Socket sock, const void* buf, std::int32_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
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

std::int32_t ReceiveSomeBytes(Socket sock, void* buf, std::int32_t cap) {
  for (;;) {
    const int r = SockRecv(sock, buf, cap);
    if (r > 0) return r;
    if (r != kSockWouldBlock) return 0;  // 0: the peer closed; anything else: the socket failed
    SockWaitReadable(sock, kRetryWaitMs);
  }
}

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
  bool bOk = true;
  if (BlockChannel* channel = ChannelOf(sock)) {
    bOk = channel->ReceiveRun(sock, p, n);
  } else {
    std::int32_t got = 0;
    while (got < n) {
      const std::int32_t r = ReceiveSomeBytes(sock, p + got, n - got);
      if (r == 0) {
        bOk = false;
        break;
      }
      got += r;
    }
  }
  ScrambleBytes(p, n);
  return bOk;
}

bool SendBlock(Socket sock, void* buf, std::int32_t n, PlatLock& sendLock) {
  if (n <= 0) return true;
  auto* p = static_cast<std::uint8_t*>(buf);
  ScrambleBytes(p, n);
  BlockChannel* channel = ChannelOf(sock);
  LockGuard guard(sendLock);
  return channel != nullptr ? channel->SendRun(sock, p, n) : SendAllBytes(sock, p, n);
}
