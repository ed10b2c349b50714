// Whole-block send and receive over real loopback connections.
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two ends of one loopback TCP connection: client (connecting) and server (accepted).
struct LoopbackPair {
  // Both ends start as kNoSocket, so Ok can tell a half-built pair from a whole one after a
  // failure in the constructor.
  Socket client = kNoSocket;
  Socket server = kNoSocket;

  LoopbackPair() {
    Socket listening = SockCreateStream();
    if (listening == kNoSocket) return;
    SockAddr4 addr{};
    addr.family = kFamilyInet;
    // Port 0 lets the system choose a free port, which is read back after binding. No fixed port
    // can then clash with another program or test run.
    addr.portNet = 0;
    addr.addrNet = ParseDottedIPv4("127.0.0.1");
    SockAddr4 bound{};
    if (SockBind(listening, addr) && SockListen(listening, 1) && SockGetLocalAddr(listening, &bound)) {
      addr.portNet = bound.portNet;
      client = SockCreateStream();
      // Connecting before accepting works on one thread because the system completes the
      // connection in the queue of the listening socket.
      if (client != kNoSocket && SockConnect(client, addr)) server = SockAccept(listening, nullptr);
    }
    // The accepted connection has a socket of its own, so the listening one is no longer needed.
    SockClose(listening);
  }
  ~LoopbackPair() {
    SockClose(client);
    SockClose(server);
  }
  bool Ok() const { return client != kNoSocket && server != kNoSocket; }
};

// Ends every blocked call on a socket when a test has not finished in time, so no test hangs.
class Watchdog {
 public:
  // Starts a thread that sleeps on m_evDone. If the time runs out first, it shuts the socket down,
  // and calls blocked on that connection return with a failure the test can report.
  Watchdog(Socket s, int timeoutMs)
      : m_thWatch([this, s, timeoutMs] {
          if (!m_evDone.Wait(timeoutMs)) {
            // The flag is set before the shutdown, so a test released by the shutdown already
            // finds Fired true.
            m_bFired = true;
            SockShutdown(s);
          }
        }) {}
  ~Watchdog() {
    // The event must be set before the join, or the destructor would sit out the rest of the
    // time-out. The tests create the pair before the watchdog, so the socket is still open when
    // this runs.
    m_evDone.Set();
    m_thWatch.join();
  }
  bool Fired() const { return m_bFired; }

 private:
  PlatEvent m_evDone;
  std::atomic<bool> m_bFired{false};
  // Must stay the last member: members are built in this order, and the thread uses the event and
  // the flag as soon as it starts.
  std::thread m_thWatch;
};

// Sends raw bytes exactly as given (no scrambling), blocking until all are gone.
bool SendRaw(Socket s, const std::uint8_t* p, int n) {
  // A stream socket may take fewer bytes than offered, so the pointer and the count advance by
  // what was taken. On a non-blocking socket with a full buffer, the loop waits for room and tries
  // again.
  while (n > 0) {
    const int r = SockSend(s, p, n);
    if (r == kSockWouldBlock) {
      SockWaitWritable(s, 40);
      continue;
    }
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

// Reads exactly n raw bytes (no unscrambling).
bool RecvRaw(Socket s, std::uint8_t* p, int n) {
  while (n > 0) {
    const int r = SockRecv(s, p, n);
    if (r == kSockWouldBlock) {
      SockWaitReadable(s, 40);
      continue;
    }
    // A result of 0 means the peer has closed, which is a failure here because bytes are still
    // due.
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

// Copies the header structure byte for byte, so the order of its fields and the machine's byte
// order become the packet's layout. The payload follows directly; with length 0 the pointer may be
// null.
Bytes Packet(std::int32_t command, std::int32_t handle, std::int32_t size, const char* payload, int length) {
  Bytes b(HEADER_SIZE + length);
  const PacketHeader h{command, handle, size, length};
  std::memcpy(b.data(), &h, HEADER_SIZE);
  if (length > 0) std::memcpy(b.data() + HEADER_SIZE, payload, length);
  return b;
}

// Holds one packet in two independent forms, so that a changed constant or header layout shows up
// as a difference between them.
struct KnownPacket {
  const char* what;
  Bytes built;  // laid out from PacketHeader and the command constants
  Bytes plain;  // the bytes as the protocol defines them
};

// Other tests pick entries by position: 0 must stay a packet without payload and 1 one with a
// payload, here 16 + 6 = 22 bytes.
std::vector<KnownPacket> KnownPackets() {
  return {
      {"CMD_DONE", Packet(CMD_DONE, 0, 0, nullptr, 0), {0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"CMD_FILE_OPEN a.txt",
       Packet(CMD_FILE_OPEN, 0, 5, "a.txt", 6),
       {0x10, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0x06, 0, 0, 0, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x00}},
      {"CMD_FILE_OPEN_REPLY refused",
       Packet(CMD_FILE_OPEN_REPLY, -1, -1, nullptr, 0),
       {0x10, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
}

// Works on its own copy. Combining with the same mask twice gives the plain bytes back, so this
// both scrambles and unscrambles.
Bytes Scrambled(Bytes b) {
  for (auto& x : b) x ^= WIRE_MASK;
  return b;
}

TEST(Protocol, KnownPacketsGoOutScrambledAndComeBackPlain) {
  LoopbackPair link;
  ASSERT_TRUE(link.Ok());
  Watchdog dog(link.server, 10000);
  PlatLock lock;
  for (const KnownPacket& k : KnownPackets()) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(k.built, k.plain);
    const int n = static_cast<int>(k.plain.size());

    // On the wire every byte is the plain byte combined with the mask; the caller's buffer keeps them.
    Bytes buf = k.plain;
    // SendBlock scrambles in the caller's buffer and leaves it that way, so a packet to be sent
    // again must be written afresh.
    ASSERT_TRUE(SendBlock(link.client, buf.data(), n, lock));
    EXPECT_EQ(buf, Scrambled(k.plain));
    Bytes raw(n);
    ASSERT_TRUE(RecvRaw(link.server, raw.data(), n));
    EXPECT_EQ(raw, Scrambled(k.plain));

    // Sending the returned buffer again puts the plain bytes on the wire.
    ASSERT_TRUE(SendBlock(link.client, buf.data(), n, lock));
    ASSERT_TRUE(RecvRaw(link.server, raw.data(), n));
    EXPECT_EQ(raw, k.plain);

    // The receiving end decodes a packet: header first, then its payload.
    buf = k.plain;
    ASSERT_TRUE(SendBlock(link.client, buf.data(), n, lock));
    Bytes got(n, 0xCC);
    ASSERT_TRUE(ReceiveBlock(link.server, got.data(), HEADER_SIZE));
    PacketHeader h;
    std::memcpy(&h, got.data(), HEADER_SIZE);
    EXPECT_EQ(h.length, n - HEADER_SIZE);
    ASSERT_TRUE(ReceiveBlock(link.server, got.data() + HEADER_SIZE, h.length));
    EXPECT_EQ(got, k.plain);
  }
  EXPECT_FALSE(dog.Fired());
}

// A count of zero or less succeeds at once. Passing kNoSocket shows that the socket is not needed,
// and the comparison that the buffer is neither filled nor scrambled. The last count is the lowest
// 32-bit value.
TEST(Protocol, NothingToMoveTouchesNothing) {
  PlatLock lock;
  for (std::int32_t n : {0, -1, -65536, static_cast<std::int32_t>(0x80000000u)}) {
    std::uint8_t buf[32];
    for (int i = 0; i < 32; ++i) buf[i] = static_cast<std::uint8_t>(i * 37 + 1);
    std::uint8_t before[32];
    std::memcpy(before, buf, sizeof buf);
    EXPECT_TRUE(ReceiveBlock(kNoSocket, buf, n)) << n;
    EXPECT_TRUE(SendBlock(kNoSocket, buf, n, lock)) << n;
    EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0) << n;
  }
}

// The receiving socket's mode: the connecting end blocks, the accepting end does not.
class ReceiveModes : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on a
  // connected pair in the mode asked for.
  void SetUp() override {
    ASSERT_TRUE(m_link.Ok());
    ASSERT_TRUE(SockSetNonBlocking(m_link.server, GetParam()));
  }
  LoopbackPair m_link;
};

// The 22 bytes are cut at each place from 1 to 21: inside the header, at its end after 16, and
// inside the payload. ReceiveBlock must go on until it has the full count.
TEST_P(ReceiveModes, AnySplitOfAPacketIsAssembled) {
  const Bytes plain = KnownPackets()[1].plain;
  const Bytes wire = Scrambled(plain);
  const int n = static_cast<int>(wire.size());
  Watchdog dog(m_link.server, 20000);
  for (int split = 1; split < n; ++split) {
    SCOPED_TRACE(split);
    Bytes got(n, 0xCC);
    std::atomic<bool> bOk{false};
    std::thread reader([&] {
      PacketHeader h;
      if (!ReceiveBlock(m_link.server, got.data(), HEADER_SIZE)) return;
      std::memcpy(&h, got.data(), HEADER_SIZE);
      bOk = h.length == n - HEADER_SIZE && ReceiveBlock(m_link.server, got.data() + HEADER_SIZE, h.length);
    });
    EXPECT_TRUE(SendRaw(m_link.client, wire.data(), split));
    // Gives the reader time to take the first part alone; sent back to back, the two parts could
    // arrive as one.
    SleepMs(3);
    EXPECT_TRUE(SendRaw(m_link.client, wire.data() + split, n - split));
    reader.join();
    EXPECT_TRUE(bOk);
    EXPECT_EQ(got, plain);
  }
  EXPECT_FALSE(dog.Fired());
}

TEST_P(ReceiveModes, PeerClosingInsideABlockFails) {
  Watchdog dog(m_link.server, 10000);
  const Bytes plain = KnownPackets()[1].plain;
  const Bytes wire = Scrambled(plain);
  ASSERT_TRUE(SendRaw(m_link.client, wire.data(), 10));
  SockClose(m_link.client);
  // The pair's destructor closes both ends, so the closed one is marked to keep its old number
  // from being closed twice.
  m_link.client = kNoSocket;

  Bytes got(HEADER_SIZE, 0x33);
  EXPECT_FALSE(ReceiveBlock(m_link.server, got.data(), HEADER_SIZE));
  // What arrived is plain; the rest of the buffer is as it was.
  for (int i = 0; i < HEADER_SIZE; ++i) {
    // Ten of the 16 header bytes arrived. They must be unscrambled even though the call failed,
    // and the other six keep their filling.
    EXPECT_EQ(got[i], i < 10 ? plain[i] : 0x33) << i;
  }
  EXPECT_FALSE(dog.Fired());
}

TEST_P(ReceiveModes, PeerClosingBetweenPacketsFails) {
  Watchdog dog(m_link.server, 10000);
  PlatLock lock;
  Bytes buf = KnownPackets()[0].plain;
  ASSERT_TRUE(SendBlock(m_link.client, buf.data(), HEADER_SIZE, lock));
  SockClose(m_link.client);
  m_link.client = kNoSocket;

  Bytes got(HEADER_SIZE);
  EXPECT_TRUE(ReceiveBlock(m_link.server, got.data(), HEADER_SIZE));
  EXPECT_EQ(got, KnownPackets()[0].plain);
  // Bytes sent before the close are still delivered, so the first packet arrives whole. Only the
  // next call meets the end of the stream.
  EXPECT_FALSE(ReceiveBlock(m_link.server, got.data(), HEADER_SIZE));
  EXPECT_FALSE(dog.Fired());
}

INSTANTIATE_TEST_SUITE_P(Protocol, ReceiveModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "NonBlocking" : "Blocking"; });

TEST(Protocol, SendingOnAFailedSocketFailsAndFreesTheLock) {
  LoopbackPair link;
  ASSERT_TRUE(link.Ok());
  SockShutdown(link.client);
  // Held on the heap: should the lock be kept, the waiting thread is left behind with them.
  auto* lock = new PlatLock;
  auto* freed = new PlatEvent;
  Bytes buf(4096, 0x42);
  EXPECT_FALSE(SendBlock(link.client, buf.data(), static_cast<int>(buf.size()), *lock));
  // The lock is tried from another thread, so a lock that was kept blocks that thread and not the
  // test, which gives up after its wait.
  std::thread other([lock, freed] {
    lock->Lock();
    lock->Unlock();
    freed->Set();
  });
  if (freed->Wait(5000)) {
    other.join();
    delete lock;
    delete freed;
  } else {
    other.detach();
    ADD_FAILURE() << "SendBlock kept the send lock after failing";
  }
}

// Payload byte i of packet seq from sender t.
std::uint8_t PayloadByte(int t, int seq, int i) { return static_cast<std::uint8_t>(t * 101 + seq * 7 + i * 13 + (i >> 8)); }
// Gives lengths from 0 to PAYLOAD_ROOM inclusive. The receiver computes the same value from the
// header, so no list of lengths has to be shared.
int PayloadLength(int t, int seq) { return (seq * 7919 + t * 4099) % (PAYLOAD_ROOM + 1); }

// One per sender. Both point to the same socket and the same lock; t travels in the header's
// handle and the sequence number in its size.
struct SenderArgs {
  Socket sock;
  PlatLock* lock;
  int t;
  int count;
  std::atomic<bool> bOk{true};
};

void SendMany(SenderArgs* a) {
  std::vector<std::uint8_t> buf(PACKET_BUFFER_SIZE);
  for (int seq = 0; seq < a->count; ++seq) {
    const int len = PayloadLength(a->t, seq);
    const PacketHeader h{CMD_FILE_DATA, a->t, seq, len};
    // Header and payload are written anew for each packet because SendBlock leaves the buffer
    // scrambled.
    std::memcpy(buf.data(), &h, HEADER_SIZE);
    for (int i = 0; i < len; ++i) buf[HEADER_SIZE + i] = PayloadByte(a->t, seq, i);
    // The whole packet goes out in one call, so it is sent under one hold of the lock. Header and
    // payload in separate calls would let the other sender slip in between.
    if (!SendBlock(a->sock, buf.data(), HEADER_SIZE + len, *a->lock)) {
      a->bOk = false;
      return;
    }
  }
}

// Two threads share one socket and its lock; each packet must arrive whole and in its thread's order.
class SharedSocket : public ::testing::TestWithParam<bool> {};

TEST_P(SharedSocket, PacketsOfTwoSendersNeverInterleave) {
  LoopbackPair link;
  ASSERT_TRUE(link.Ok());
  ASSERT_TRUE(SockSetNonBlocking(link.client, GetParam()));
  Watchdog dog(link.server, 120000);
  constexpr int kCount = 2000;
  PlatLock lock;
  SenderArgs a[2];
  for (int t = 0; t < 2; ++t) {
    a[t].sock = link.client;
    a[t].lock = &lock;
    a[t].t = t;
    a[t].count = kCount;
  }
  std::thread s0(SendMany, &a[0]);
  std::thread s1(SendMany, &a[1]);

  std::vector<std::uint8_t> payload(PAYLOAD_ROOM);
  // The sequence number expected next from each sender. The two may alternate in any way, but each
  // one's packets must come in order.
  int next[2] = {0, 0};
  int bad = 0;
  while ((next[0] < kCount || next[1] < kCount) && bad == 0) {
    PacketHeader h;
    if (!ReceiveBlock(link.server, &h, HEADER_SIZE)) {
      ADD_FAILURE() << "stream ended early";
      break;
    }
    // The range of the handle is checked before it serves as an index. The length is compared with
    // the computed one, so the payload is known to fit its buffer.
    if (h.command != CMD_FILE_DATA || h.handle < 0 || h.handle > 1 || h.size != next[h.handle] ||
        h.length != PayloadLength(h.handle, h.size)) {
      ADD_FAILURE() << "header out of step: " << h.command << " " << h.handle << " " << h.size << " " << h.length;
      break;
    }
    if (!ReceiveBlock(link.server, payload.data(), h.length)) {
      ADD_FAILURE() << "stream ended inside a payload";
      break;
    }
    for (int i = 0; i < h.length; ++i) {
      if (payload[i] != PayloadByte(h.handle, h.size, i)) {
        ADD_FAILURE() << "payload of " << h.handle << "/" << h.size << " differs at " << i;
        // The break leaves just the inner loop; the count is what ends the outer one.
        ++bad;
        break;
      }
    }
    ++next[h.handle];
  }
  if (next[0] < kCount || next[1] < kCount) SockShutdown(link.client);  // let the senders end
  s0.join();
  s1.join();
  EXPECT_EQ(next[0], kCount);
  EXPECT_EQ(next[1], kCount);
  EXPECT_TRUE(a[0].bOk);
  EXPECT_TRUE(a[1].bOk);
  EXPECT_FALSE(dog.Fired());
}

INSTANTIATE_TEST_SUITE_P(Protocol, SharedSocket, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "NonBlockingSender" : "BlockingSender"; });

TEST(Protocol, NonBlockingSenderIntoASlowReaderDeliversEverything) {
  LoopbackPair link;
  ASSERT_TRUE(link.Ok());
  ASSERT_TRUE(SockSetNonBlocking(link.client, true));
  Watchdog dog(link.server, 60000);
  constexpr int kBytes = 16 << 20;  // far more than the sockets' buffers hold
  std::vector<std::uint8_t> plain(kBytes);
  for (int i = 0; i < kBytes; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  // The sender gets a copy because its buffer is scrambled, while the plain bytes are needed for
  // the comparison.
  std::vector<std::uint8_t> buf = plain;

  PlatLock lock;
  std::atomic<bool> bSent{false}, bOk{false};
  std::thread sender([&] {
    bOk = SendBlock(link.client, buf.data(), kBytes, lock);
    bSent = true;
  });
  // Nobody reads during this pause, so the sender must fill the buffers and then wait. A block
  // already sent would mean the waiting path was never tried.
  SleepMs(100);
  EXPECT_FALSE(bSent) << "the block went out without ever waiting";

  std::vector<std::uint8_t> got(kBytes);
  // 16 MiB is exactly 64 pieces of 256 KiB. The cuts need not match the send, since the mask is
  // the same for each byte.
  constexpr int kPiece = 256 << 10;
  for (int off = 0; off < kBytes; off += kPiece) {
    if (!ReceiveBlock(link.server, got.data() + off, kPiece)) {
      ADD_FAILURE() << "receive failed at " << off;
      // Without this the sender could stay blocked on a full connection, and the join below would
      // not return.
      SockShutdown(link.client);
      break;
    }
    SleepMs(2);
  }
  sender.join();
  EXPECT_TRUE(bOk);
  EXPECT_TRUE(got == plain);
  EXPECT_FALSE(dog.Fired());
}

}  // namespace

// The mask covers every byte exactly once, whatever the length and the alignment of the run.
TEST(Protocol, ScrambleCoversEveryByteOfAnyRun) {
  // The longest run ends at 7 + 100 = 107, so at least 93 bytes behind each run are checked for
  // stray changes.
  std::vector<std::uint8_t> buf(200);
  for (int offset = 0; offset < 8; ++offset) {
    for (int n = 0; n <= 100; ++n) {
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
      ScrambleBytes(buf.data() + offset, n);
      for (int i = 0; i < static_cast<int>(buf.size()); ++i) {
        const std::uint8_t plain = static_cast<std::uint8_t>(i * 7 + 3);
        const bool bInRun = i >= offset && i < offset + n;
        // A byte that was skipped and a byte masked twice both end up plain, so this one
        // comparison catches either.
        ASSERT_EQ(buf[static_cast<std::size_t>(i)], bInRun ? static_cast<std::uint8_t>(plain ^ WIRE_MASK) : plain)
            << "offset " << offset << ", length " << n << ", byte " << i;
      }
    }
  }
}
