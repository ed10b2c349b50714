// The socket's receive buffer under every reader of the link, and the short poll before a read
// sleeps: the bytes come exactly and in order however the peer's sends split them, a wait sees
// bytes already taken from the system, a read that finds nothing still sleeps, and what a closed
// socket left behind never reaches a new socket of the same number.
#include "link/protocol.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The listening side of a loopback connection, so that a test chooses when the accepted socket is made.
struct Listener {
  Socket sock = kNoSocket;
  SockAddr4 addr{};

  Listener() {
    sock = SockCreateStream();
    addr.family = kFamilyInet;
    addr.addrNet = ParseDottedIPv4("127.0.0.1");
    if (sock == kNoSocket || !SockBind(sock, addr) || !SockListen(sock, 4) || !SockGetLocalAddr(sock, &addr)) {
      SockClose(sock);
      sock = kNoSocket;
    }
  }
  ~Listener() { SockClose(sock); }
  Socket Connect() const {
    Socket c = SockCreateStream();
    if (c != kNoSocket && !SockConnect(c, addr)) {
      SockClose(c);
      c = kNoSocket;
    }
    return c;
  }
};

// Two ends of one loopback TCP connection: the sending peer and the reading end under test.
struct Pair {
  Socket peer = kNoSocket;
  Socket reader = kNoSocket;

  // bTurns: both ends take turns (SockSetTakeTurns), as a connection's data socket does.
  explicit Pair(bool bTurns = false) {
    Listener l;
    if (l.sock == kNoSocket) return;
    peer = l.Connect();
    if (peer != kNoSocket) reader = SockAccept(l.sock, nullptr);
    if (peer != kNoSocket) SockSetNoDelay(peer);
    if (bTurns && Ok()) {
      SockSetTakeTurns(peer);
      SockSetTakeTurns(reader);
    }
  }
  ~Pair() {
    SockClose(peer);
    SockClose(reader);
  }
  bool Ok() const { return peer != kNoSocket && reader != kNoSocket; }
};

// Ends every blocked call on a socket when a test has not finished in time, so no test hangs.
class Watchdog {
 public:
  Watchdog(Socket s, int timeoutMs)
      : m_th([this, s, timeoutMs] {
          if (!m_evDone.Wait(timeoutMs)) SockShutdown(s);
        }) {}
  ~Watchdog() {
    m_evDone.Set();
    m_th.join();
  }

 private:
  PlatEvent m_evDone;
  std::thread m_th;
};

// Restores the machine's own spin when a test set another.
struct SpinSetting {
  explicit SpinSetting(int micros) { SetReceiveSpin(micros); }
  ~SpinSetting() { SetReceiveSpin(-1); }
};

Bytes Packet(std::int32_t command, std::int32_t handle, std::int32_t length, std::uint8_t seed) {
  Bytes b(HEADER_SIZE + static_cast<std::size_t>(length));
  const PacketHeader h{command, handle, 0, length};
  std::memcpy(b.data(), &h, HEADER_SIZE);
  for (std::int32_t i = 0; i < length; ++i) b[HEADER_SIZE + i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// A stream as a small-file transfer makes it: open, data, close for files of several sizes, then
// one payload larger than the receive buffer and the end.
Bytes TransferStream() {
  Bytes all;
  const std::int32_t sizes[] = {0, 1, 15, 16, 17, 1024, 4000, 32768, 65520};
  std::uint8_t seed = 1;
  for (std::int32_t n : sizes) {
    for (const Bytes& p : {Packet(CMD_FILE_OPEN, 0, 6, seed), Packet(CMD_FILE_DATA, 3, n, seed + 1),
                           Packet(CMD_FILE_CLOSE, 3, 0, seed)}) {
      all.insert(all.end(), p.begin(), p.end());
    }
    seed = static_cast<std::uint8_t>(seed + 13);
  }
  const Bytes big = Packet(CMD_FILE_DATA, 9, 100 * 1024, 77);  // beyond any packet
  all.insert(all.end(), big.begin(), big.end());
  const Bytes done = Packet(CMD_DONE, 0, 0, 0);
  all.insert(all.end(), done.begin(), done.end());
  return all;
}

// How a peer cuts its stream into sends: the lengths of the pieces, repeated to the end.
struct Split {
  const char* what;
  std::vector<std::size_t> pieces;
  bool bPauses;  // a short pause after each piece, so that the reader finds the socket empty
};

bool SendPieces(Socket s, const Bytes& all, const Split& split) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < all.size(); ++k) {
    std::size_t n = split.pieces[k % split.pieces.size()];
    if (n > all.size() - at) n = all.size() - at;
    if (!SendAllBytes(s, all.data() + at, static_cast<std::int32_t>(n))) return false;
    at += n;
    if (split.bPauses && k % 97 == 0) SleepMs(1);
  }
  return true;
}

// The reader answers now and then, as a receiving end does, so that its reads expect the peer's
// bytes soon and poll for them before they sleep (the peer never reads the answers).
struct Answers {
  std::uint64_t last = 0;
  void Give(Socket s) {
    const std::uint64_t now = TimeMicros();
    if (now - last < 500) return;
    last = now;
    const std::uint8_t b = 0;
    SendAllBytes(s, &b, 1);
  }
};

// The reader under test: packet by packet through ReceiveBlock, header and payload apart, as the
// protocol thread reads. The bytes as ReceiveBlock gives them (unscrambled).
bool ReadPackets(Socket s, Bytes* got) {
  Answers answers;
  for (;;) {
    answers.Give(s);
    std::uint8_t h[HEADER_SIZE];
    if (!ReceiveBlock(s, h, HEADER_SIZE)) return false;
    PacketHeader ph;
    std::memcpy(&ph, h, HEADER_SIZE);
    got->insert(got->end(), h, h + HEADER_SIZE);
    if (ph.length < 0 || ph.length > 1024 * 1024) return false;
    Bytes payload(static_cast<std::size_t>(ph.length));
    if (!ReceiveBlock(s, payload.data(), ph.length)) return false;
    got->insert(got->end(), payload.begin(), payload.end());
    if (ph.command == CMD_DONE) return true;
  }
}

// The other readers of the socket take what comes in pieces of any size (the key exchange reads a
// header's 16 bytes, the secure record reader as much as its room holds).
bool ReadInPieces(Socket s, std::size_t total, Bytes* got) {
  const std::int32_t caps[] = {1, 16, 7, 65536, 4096, 200 * 1024, 3, 65535};
  std::vector<std::uint8_t> buf(200 * 1024);
  Answers answers;
  for (std::size_t k = 0; got->size() < total; ++k) {
    answers.Give(s);
    const std::int32_t r = ReceiveSomeBytes(s, buf.data(), caps[k % (sizeof caps / sizeof caps[0])]);
    if (r <= 0) return false;
    got->insert(got->end(), buf.begin(), buf.begin() + r);
  }
  return got->size() == total;
}

class ReceiveSplits : public ::testing::TestWithParam<int> {};

TEST_P(ReceiveSplits, EveryByteArrivesOnceAndInOrderWhateverTheSplitOfTheSends) {
  SpinSetting spin(GetParam());
  Bytes plain = TransferStream();
  Bytes wire = plain;
  ScrambleBytes(wire.data(), static_cast<int>(wire.size()));
  const Split splits[] = {
      {"byte by byte", {1}, false},
      {"header and payload apart", {16, 6, 16, 0x7FFFFFFF}, true},
      {"a few bytes at a time", {5, 11, 3, 40}, true},
      {"many packets in one send", {200000}, false},
      {"the whole stream in one send", {0x7FFFFFFF}, false},
  };
  for (const Split& split : splits) {
    for (int mode = 0; mode < 4; ++mode) {
      const bool bPackets = (mode & 1) == 0;
      const bool bTurns = (mode & 2) != 0;
      SCOPED_TRACE(std::string(split.what) + (bPackets ? ", read packet by packet" : ", read in pieces") +
                   (bTurns ? ", taking turns" : ""));
      Pair pair(bTurns);
      ASSERT_TRUE(pair.Ok());
      Watchdog dog(pair.reader, 60000);
      bool bSent = false;
      std::thread sender([&] { bSent = SendPieces(pair.peer, wire, split); });
      Bytes got;
      const bool bRead = bPackets ? ReadPackets(pair.reader, &got) : ReadInPieces(pair.reader, wire.size(), &got);
      sender.join();
      ASSERT_TRUE(bSent);
      ASSERT_TRUE(bRead) << "after " << got.size() << " of " << wire.size() << " bytes";
      if (!bPackets) ScrambleBytes(got.data(), static_cast<int>(got.size()));
      ASSERT_EQ(got.size(), plain.size());
      EXPECT_TRUE(got == plain);
    }
  }
}

// Without the poll (one processor), with the machine's own, and with one long enough that the
// peer's next send always comes while the reader still polls.
INSTANTIATE_TEST_SUITE_P(Spin, ReceiveSplits, ::testing::Values(0, -1, 20000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("None") : info.param < 0 ? "Default" : "Long";
                         });

// Bytes that one system read brought beyond its caller's block are there for the next wait at
// once, though the socket itself has nothing more to give; once taken, the wait waits again.
TEST(ReceiveBuffer, WaitSeesBytesAlreadyTakenFromTheSystem) {
  Pair pair;
  ASSERT_TRUE(pair.Ok());
  Watchdog dog(pair.reader, 20000);
  Bytes two = Packet(CMD_FILE_OPEN, 0, 10, 5);
  const Bytes second = Packet(CMD_FILE_CLOSE, 4, 0, 0);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(SendAllBytes(pair.peer, two.data(), static_cast<std::int32_t>(two.size())));  // one send
  ASSERT_TRUE(SockWaitReadable(pair.reader, 10000));
  std::uint8_t buf[64];
  ASSERT_TRUE(ReceiveBlock(pair.reader, buf, HEADER_SIZE + 10));
  EXPECT_FALSE(SockWaitReadable(pair.reader, 0)) << "the system still held the second packet";
  EXPECT_TRUE(WaitForPeerBytes(pair.reader, 0));
  ASSERT_TRUE(ReceiveBlock(pair.reader, buf, HEADER_SIZE));
  ScrambleBytes(buf, HEADER_SIZE);
  EXPECT_EQ(0, std::memcmp(buf, second.data(), HEADER_SIZE));
  EXPECT_FALSE(WaitForPeerBytes(pair.reader, 50));
  const std::uint8_t one = 0x33;
  ASSERT_TRUE(SendAllBytes(pair.peer, &one, 1));
  EXPECT_TRUE(WaitForPeerBytes(pair.reader, 10000));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A read that finds nothing polls only for a short while and then sleeps until the peer sends,
// however late that is: over a wait of 400 ms it uses a small part of that in processor time. It
// polls at all only when this end has just sent (an answer is due): a stream that only comes in
// is waited for in sleep, even with a poll as long as most of the wait.
TEST(ReceiveBuffer, AReadThatFindsNothingEndsItsPollAndSleepsUntilBytesCome) {
  struct Case {
    int spinMicros;
    bool bAnswerDue;
  } cases[] = {{-1, true}, {20000, true}, {300000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.spinMicros) + (c.bAnswerDue ? " us, an answer due" : " us, nothing sent"));
    SpinSetting spin(c.spinMicros);
    Pair pair;
    ASSERT_TRUE(pair.Ok());
    Watchdog dog(pair.reader, 20000);
    PlatEvent evReading;
    double cpu = -1;
    std::int32_t got = 0;
    std::uint8_t buf[16] = {};
    std::thread reader([&] {
      const std::uint8_t question = 7;
      if (c.bAnswerDue) SendAllBytes(pair.reader, &question, 1);
      evReading.Set();
      const double t0 = ThreadCpuSeconds();
      got = ReceiveSomeBytes(pair.reader, buf, sizeof buf);
      cpu = ThreadCpuSeconds() - t0;
    });
    ASSERT_TRUE(evReading.Wait(10000));
    SleepMs(400);  // the peer's bytes come long after the poll's bound
    const std::uint8_t late[3] = {1, 2, 3};
    ASSERT_TRUE(SendAllBytes(pair.peer, late, 3));
    reader.join();
    ASSERT_EQ(got, 3);
    EXPECT_EQ(0, std::memcmp(buf, late, 3));
    EXPECT_LT(cpu, 0.2) << "the read used " << cpu << " s of processor time in 0.4 s of silence";
  }
}

// What a socket's buffer still held when it was closed is gone with it: a new connection whose
// socket gets the same number reads only its own peer's bytes, and the peer of the closed one
// learns that bytes went unread (a reset), as when the system itself held them.
TEST(ReceiveBuffer, BytesLeftByAClosedSocketNeverReachTheNextOneOfTheSameNumber) {
  Listener l;
  ASSERT_NE(l.sock, kNoSocket);
  Socket oldPeer = l.Connect();
  ASSERT_NE(oldPeer, kNoSocket);
  Socket oldReader = SockAccept(l.sock, nullptr);
  ASSERT_NE(oldReader, kNoSocket);
  Bytes stale = Packet(CMD_FILE_OPEN, 0, 4, 9);
  const Bytes left = Packet(CMD_FILE_DATA, 1, 20, 40);
  stale.insert(stale.end(), left.begin(), left.end());
  ASSERT_TRUE(SendAllBytes(oldPeer, stale.data(), static_cast<std::int32_t>(stale.size())));
  ASSERT_TRUE(SockWaitReadable(oldReader, 10000));
  std::uint8_t buf[HEADER_SIZE + 4];
  ASSERT_TRUE(ReceiveBlock(oldReader, buf, sizeof buf));
  ASSERT_TRUE(WaitForPeerBytes(oldReader, 0));  // the data packet waits in the buffer
  Socket newPeer = l.Connect();  // made before the close, so that the accept takes the freed number
  ASSERT_NE(newPeer, kNoSocket);
  ASSERT_TRUE(SockWaitReadable(l.sock, 10000));
  SockClose(oldReader);
  Socket newReader = SockAccept(l.sock, nullptr);
  ASSERT_NE(newReader, kNoSocket);
  Watchdog dog(newReader, 20000);
  const Bytes fresh = Packet(CMD_DONE, 0, 0, 0);
  Bytes wire = fresh;
  PlatLock sendLock;
  ASSERT_TRUE(SendBlock(newPeer, wire.data(), HEADER_SIZE, sendLock));
  std::uint8_t got[HEADER_SIZE];
  ASSERT_TRUE(ReceiveBlock(newReader, got, HEADER_SIZE));
  EXPECT_EQ(0, std::memcmp(got, fresh.data(), HEADER_SIZE)) << "the closed socket's bytes came out";
  EXPECT_EQ(newReader, oldReader) << "the system gave the new socket another number: nothing was shown";

  // The reset has come by now (loopback delivers it within the close): the old peer's next send
  // fails at once, where after an orderly end it would still be taken.
  const std::uint8_t more = 1;
  EXPECT_EQ(SockSend(oldPeer, &more, 1), kSockError);
  EXPECT_TRUE(SockLastErrorWasReset());
  SockClose(oldPeer);
  SockClose(newPeer);
  SockClose(newReader);
}

}  // namespace
