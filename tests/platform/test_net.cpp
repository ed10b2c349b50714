// Sockets over loopback, host look-up and address texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace {

// Exercises the socket, resolver and address-text calls on real loopback connections. A
// parameterised fixture builds a listener, a client and the accepted server socket before each of
// its tests, and closes them afterwards. A test that closes one of these early must put kNoSocket
// back in the member, since teardown closes whatever the members hold. Tests that block use a
// second thread, and a shutdown from the main thread is what lets them finish. The later tests
// stand outside the fixture: they check parsing and formatting against tables, then connect over
// IPv4 and IPv6 with sockets of their own.
SockAddr4 Loopback(std::uint16_t port) {
  SockAddr4 a;
  std::memset(&a, 0, sizeof a);
  a.family = kFamilyInet;
  a.portNet = HostToNet16(port);
  a.addrNet = ParseDottedIPv4("127.0.0.1");
  return a;
}

// A listener on 127.0.0.1 with a port of the OS's choosing, and one connection to it. With the
// parameter set, both ends take turns (SockSetTakeTurns), as the data socket of a connection does:
// every test of the calls runs on both kinds.
class LoopbackPair : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so it may meet members that
  // were never given a socket.
  void SetUp() override {
    ASSERT_TRUE(NetStartup());
    m_sockListen = SockCreateStream();
    ASSERT_NE(m_sockListen, kNoSocket);
    SockSetReuseAddress(m_sockListen);
    // Port 0 lets the OS pick a free port, so parallel runs don't collide; the number has to be
    // read back before the client can connect.
    ASSERT_TRUE(SockBind(m_sockListen, Loopback(0)));
    ASSERT_TRUE(SockListen(m_sockListen, 1));
    SockAddr4 bound;
    ASSERT_TRUE(SockGetLocalAddr(m_sockListen, &bound));
    ASSERT_NE(bound.portNet, 0);
    m_sockClient = SockCreateStream();
    ASSERT_NE(m_sockClient, kNoSocket);
    // One thread can connect and then accept, because the system completes the connection into the
    // listener's backlog before anyone calls accept.
    ASSERT_TRUE(SockConnect(m_sockClient, bound));
    // The bounded wait turns a connection that never arrives into a failed test after 5 s, where
    // the blocking accept would hang.
    ASSERT_TRUE(SockWaitReadable(m_sockListen, 5000));
    SockAddr4 peer;
    // The 0xAB filling makes sure that the family and address checked below were written by
    // SockAccept and aren't left over.
    std::memset(&peer, 0xAB, sizeof peer);
    m_sockServer = SockAccept(m_sockListen, &peer);
    ASSERT_NE(m_sockServer, kNoSocket);
    EXPECT_EQ(peer.family, kFamilyInet);
    EXPECT_EQ(peer.addrNet, ParseDottedIPv4("127.0.0.1"));
    char text[16];
    FormatDottedIPv4(peer.addrNet, text);
    EXPECT_STREQ(text, "127.0.0.1");
    if (GetParam()) {
      SockSetTakeTurns(m_sockClient);
      SockSetTakeTurns(m_sockServer);
    }
  }
  void TearDown() override {
    SockClose(m_sockClient);
    SockClose(m_sockServer);
    SockClose(m_sockListen);
    NetCleanup();
  }

  // All three start as kNoSocket, so that TearDown can tell a socket that was never made from a
  // real one.
  Socket m_sockListen = kNoSocket;
  Socket m_sockClient = kNoSocket;
  Socket m_sockServer = kNoSocket;
};

TEST_P(LoopbackPair, BytesSentArriveInOrder) {
  ASSERT_TRUE(SockSetNoDelay(m_sockClient));
  const char msg[] = "hello, peer";
  // sizeof counts the closing zero, so 12 bytes travel: 11 characters and the terminator.
  ASSERT_EQ(SockSend(m_sockClient, msg, sizeof msg), static_cast<int>(sizeof msg));
  char got[sizeof msg] = {};
  int have = 0;
  // A stream keeps no message borders, so the 12 bytes may come in several pieces; each receive
  // continues at the offset reached so far.
  while (have < static_cast<int>(sizeof msg)) {
    ASSERT_TRUE(SockWaitReadable(m_sockServer, 5000));
    const int r = SockRecv(m_sockServer, got + have, static_cast<int>(sizeof msg) - have);
    ASSERT_GT(r, 0);
    have += r;
  }
  EXPECT_EQ(std::memcmp(got, msg, sizeof msg), 0);
  EXPECT_TRUE(SockWaitWritable(m_sockServer, 1000));
}

TEST_P(LoopbackPair, NonBlockingRecvWithNothingThereWouldBlock) {
  ASSERT_TRUE(SockSetNonBlocking(m_sockServer, true));
  char buf[8];
  EXPECT_EQ(SockRecv(m_sockServer, buf, sizeof buf), kSockWouldBlock);
  EXPECT_FALSE(SockWaitReadable(m_sockServer, 50));
  // Back in blocking mode the same socket still receives what comes.
  ASSERT_TRUE(SockSetNonBlocking(m_sockServer, false));
  ASSERT_EQ(SockSend(m_sockClient, "x", 1), 1);
  // The buffer has room for 8 bytes, yet the blocking call returns with the 1 that came: it waits
  // for some data, not for a full buffer.
  EXPECT_EQ(SockRecv(m_sockServer, buf, sizeof buf), 1);
}

// Systems differ here: Winsock passes the listener's mode on to the accepted socket, while Linux
// accept does not. The test holds the wrapper to one behaviour. It uses its own listener, as the
// fixture's is in blocking mode.
TEST_P(LoopbackPair, AcceptedSocketKeepsTheListenersNonBlockingMode) {
  Socket listener = SockCreateStream();
  ASSERT_NE(listener, kNoSocket);
  ASSERT_TRUE(SockBind(listener, Loopback(0)));
  ASSERT_TRUE(SockListen(listener, 1));
  ASSERT_TRUE(SockSetNonBlocking(listener, true));
  EXPECT_EQ(SockAccept(listener, nullptr), kNoSocket);  // nobody waits yet
  SockAddr4 bound;
  ASSERT_TRUE(SockGetLocalAddr(listener, &bound));
  Socket client = SockCreateStream();
  ASSERT_TRUE(SockConnect(client, bound));
  ASSERT_TRUE(SockWaitReadable(listener, 5000));
  Socket server = SockAccept(listener, nullptr);
  ASSERT_NE(server, kNoSocket);
  char buf[4];
  // The client has sent nothing, so a server socket left in blocking mode would hang here instead
  // of returning.
  EXPECT_EQ(SockRecv(server, buf, sizeof buf), kSockWouldBlock);
  SockClose(server);
  SockClose(client);
  SockClose(listener);
}

TEST_P(LoopbackPair, RecvGivesZeroAfterThePeerCloses) {
  ASSERT_EQ(SockSend(m_sockClient, "ab", 2), 2);
  // Closing right after the send must not lose the two bytes: the server first reads them and only
  // then sees the end of the stream.
  SockClose(m_sockClient);
  m_sockClient = kNoSocket;
  char buf[8];
  int have = 0;
  while (have < 2) {
    const int r = SockRecv(m_sockServer, buf + have, sizeof buf - have);
    ASSERT_GT(r, 0);
    have += r;
  }
  EXPECT_EQ(SockRecv(m_sockServer, buf, sizeof buf), 0);
}

// A send to a peer that has gone must fail with kSockError; a SIGPIPE would end this program.
TEST_P(LoopbackPair, SendAfterThePeerClosedFailsWithoutSignal) {
  SockClose(m_sockServer);
  m_sockServer = kNoSocket;
  char block[4096] = {};
  int result = 0;
  // The first send after the close can still succeed, because the system merely queues the bytes;
  // the peer's reset makes a later one fail. The pauses give the reset time to arrive, for at most
  // 200 tries of 5 ms, about a second.
  for (int i = 0; i < 200 && result != kSockError; ++i) {
    result = SockSend(m_sockClient, block, sizeof block);
    if (result != kSockError) SleepMs(5);
  }
  EXPECT_EQ(result, kSockError);
  EXPECT_NE(SockLastError(), 0);
}

// Shared by the test and its receiving thread. The thread writes result before it sets done, and
// the test reads result only after waiting on done, so the event alone orders the access.
struct BlockedRecv {
  Socket sock;
  int result;
  PlatEvent done;
};

std::uint32_t RecvOnce(void* p) {
  BlockedRecv* br = static_cast<BlockedRecv*>(p);
  char buf[16];
  br->result = SockRecv(br->sock, buf, sizeof buf);
  br->done.Set();
  return 0;
}

TEST_P(LoopbackPair, ShutdownWakesARecvBlockedInAnotherThread) {
  BlockedRecv br;
  br.sock = m_sockServer;
  // A positive value that a receive into 16 bytes can't return: if the thread never stored its
  // result, the check for 0 or less would fail.
  br.result = 12345;
  ThreadHandle h = ThreadCreate(RecvOnce, &br, kThreadPriorityNormal, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(br.done.Wait(100));  // it really blocks while nothing comes
  SockShutdown(m_sockServer);
  ASSERT_TRUE(br.done.Wait(5000)) << "recv stayed blocked after shutdown";
  // Both an end of stream (0) and an error are accepted, but not "would block", since the socket
  // is in blocking mode.
  EXPECT_LE(br.result, 0);
  EXPECT_NE(br.result, kSockWouldBlock);
  ThreadRelease(h);
}

// A blocking send waits while the peer reads nothing, and shutdown wakes it too.
TEST_P(LoopbackPair, ShutdownWakesASendBlockedOnAFullBuffer) {
  std::atomic<bool> bDone{false};
  std::atomic<long long> sent{0};
  // A plain int is enough: only the sender writes it while running, and the test reads it after
  // the join.
  int last = 0;
  std::thread sender([&] {
    std::vector<char> block(256 * 1024, 'z');
    for (;;) {
      last = SockSend(m_sockClient, block.data(), static_cast<int>(block.size()));
      if (last <= 0) break;
      sent += last;
    }
    bDone = true;
  });
  // The sender fills the buffers on both sides, then blocks: its count stops growing.
  long long seen = -1;
  // Starting from -1 forces at least one sample. The loop ends once two samples 20 ms apart are
  // equal, or after 500 rounds, about 10 s.
  for (int i = 0; i < 500 && sent.load() != seen; ++i) {
    seen = sent.load();
    SleepMs(20);
  }
  EXPECT_FALSE(bDone.load()) << "the send never blocked";
  // This must come before the join, as the sender leaves its loop only when a send returns 0 or
  // less.
  SockShutdown(m_sockClient);
  sender.join();
  // A woken send may first report the part it had already queued; the loop then sends again, and
  // that call gives the error.
  EXPECT_EQ(last, kSockError);
}

// One thread sends while another receives, on both ends at once: every byte of both streams
// arrives once and in order.
TEST_P(LoopbackPair, BothDirectionsAtOnceCarryEveryByte) {
  constexpr int kBytes = 8 * 1024 * 1024;
  // The i / 4093 term breaks the 256-byte period that i * 131 alone would have. With seed 1, bytes
  // 0 and 256 are both 1, but byte 4096 is 2, so a lost or doubled block of 256 bytes shows up
  // further on. The largest i * 131 is about 1.1 billion and still fits an int.
  auto pattern = [](int i, int seed) { return static_cast<char>((i * 131 + i / 4093 + seed) & 0xFF); };
  auto send = [&](Socket s, int seed, bool* ok) {
    std::vector<char> out(kBytes);
    for (int i = 0; i < kBytes; ++i) out[i] = pattern(i, seed);
    // Sizes from 1 byte to 300000 are mixed, and they differ from the receiver's, so that send and
    // receive borders rarely coincide.
    const int pieces[] = {1, 100000, 7, 65536, 300000, 4096};
    int at = 0;
    for (int k = 0; at < kBytes; ++k) {
      int n = pieces[k % 6] < kBytes - at ? pieces[k % 6] : kBytes - at;
      const int r = SockSend(s, out.data() + at, n);
      if (r <= 0) return;
      // A send may take less than it was offered; the next piece starts after what was really
      // taken.
      at += r;
    }
    *ok = true;
  };
  auto recv = [&](Socket s, int seed, bool* ok) {
    std::vector<char> in(kBytes);
    const int caps[] = {3, 1 << 20, 16, 40000};
    int at = 0;
    for (int k = 0; at < kBytes; ++k) {
      // Never asks for more than is still missing, so a receive can't write past the end of the
      // buffer.
      int n = caps[k % 4] < kBytes - at ? caps[k % 4] : kBytes - at;
      const int r = SockRecv(s, in.data() + at, n);
      if (r <= 0) return;
      at += r;
    }
    for (int i = 0; i < kBytes; ++i) {
      if (in[i] != pattern(i, seed)) return;
    }
    *ok = true;
  };
  // Each thread owns one flag and sets it only after its whole stream went through; a thread that
  // gives up early leaves it false.
  bool ok[4] = {};
  // Sender and receiver of one direction share a seed, 1 or 2, so bytes that strayed into the
  // other direction wouldn't match.
  std::thread threads[] = {std::thread(send, m_sockClient, 1, &ok[0]), std::thread(recv, m_sockServer, 1, &ok[1]),
                           std::thread(send, m_sockServer, 2, &ok[2]), std::thread(recv, m_sockClient, 2, &ok[3])};
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(ok[0] && ok[1]) << "client to server";
  EXPECT_TRUE(ok[2] && ok[3]) << "server to client";
}

// A receive into two places fills the first, then the second, and counts both; the end of the
// stream gives 0.
TEST_P(LoopbackPair, RecvPairFillsTheFirstPlaceThenTheSecond) {
  const char msg[] = "0123456789abcdef";
  ASSERT_EQ(SockSend(m_sockClient, msg, 16), 16);
  // Ends only the client's sending side, which gives the loop below its final 0 once the 16 bytes
  // are read.
  SockShutdownSend(m_sockClient);
  char a[6] = {};
  char b[64] = {};
  std::string got;
  for (;;) {
    std::memset(b, 0, sizeof b);
    const int r = SockRecvPair(m_sockServer, a, sizeof a, b, sizeof b);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    // With r = 16, the first 6 bytes come from a and the other 10 from b; with r = 4, all come
    // from a and b adds nothing.
    got.append(a, r < 6 ? r : 6);
    if (r > 6) got.append(b, r - 6);
#ifndef _WIN32
    // Receiving 6 bytes and then 10 would also give the right text, so the count is checked too:
    // the call that completes the 16 must have brought them all.
    if (got.size() == 16) {
      EXPECT_EQ(r, 16) << "one call took all that had come";
    }
#endif
  }
  EXPECT_EQ(got, std::string(msg, 16));
}

TEST_P(LoopbackPair, TakesTurnsWhereThePlatformDoesUntilClosed) {
#ifdef _WIN32
  const bool bPlatform = false;
#else
  const bool bPlatform = true;
#endif
  EXPECT_EQ(SockTakesTurns(m_sockServer), GetParam() && bPlatform);
  EXPECT_EQ(SockTakesTurns(m_sockClient), GetParam() && bPlatform);
  // A new socket that gets the number of a closed one starts without turns.
  const Socket old = m_sockServer;
  SockClose(m_sockServer);
  m_sockServer = kNoSocket;
  const Socket fresh = SockCreateStream();
  ASSERT_NE(fresh, kNoSocket);
  // The system is free to hand out another number, and then there is no reuse to check. POSIX
  // gives the lowest free one, so a match is usual there.
  if (fresh == old) {
    EXPECT_FALSE(SockTakesTurns(fresh));
  }
  SockClose(fresh);
}

// Runs each fixture test twice, with names such as
// Calls/LoopbackPair.BytesSentArriveInOrder/Plain.
INSTANTIATE_TEST_SUITE_P(Calls, LoopbackPair, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TakingTurns") : std::string("Plain");
                         });

TEST(NetAddress, DottedTextsParseAsTheClassicParserDoes) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"192.168.001.002", true, "192.168.1.2"},
      {"10.1.2", true, "10.1.0.2"},  // the last part fills the low 16 bits
      {"255.255.255.255", false, nullptr},
      {"host.example", false, nullptr},
      {"", false, nullptr},
      {" 127.0.0.1x", false, nullptr},
      {"1.2.3.256", false, nullptr},
  };
  for (const Case& c : cases) {
    const std::uint32_t a = ParseDottedIPv4(c.text);
    if (!c.ok) {
      EXPECT_EQ(a, kAddrNone) << "'" << c.text << "'";
      continue;
    }
    ASSERT_NE(a, kAddrNone) << c.text;
    char out[16];
    FormatDottedIPv4(a, out);
    EXPECT_STREQ(out, c.formatted) << c.text;
  }
  // Network byte order: the first part of the address is the first byte in memory.
  const std::uint32_t a = ParseDottedIPv4("127.0.0.1");
  unsigned char bytes[4];
  std::memcpy(bytes, &a, 4);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[3], 1);
}

TEST(NetAddress, FormatFillsAtMostSixteenBytes) {
  // The longest text has 15 characters and a closing zero, 16 bytes in all; the 17th byte is a
  // guard that must keep its '#'.
  char out[17];
  std::memset(out, '#', sizeof out);
  FormatDottedIPv4(ParseDottedIPv4("255.255.255.254"), out);
  EXPECT_STREQ(out, "255.255.255.254");
  EXPECT_EQ(out[16], '#');
}

TEST(NetAddress, LocalHostNameAndLocalhostResolve) {
  char name[1024];
  ASSERT_TRUE(GetLocalHostName(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  std::uint32_t a = 0;
  ASSERT_TRUE(ResolveFirstIPv4("localhost", &a));
  unsigned char bytes[4];
  std::memcpy(bytes, &a, 4);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_TRUE(ResolveFirstIPv4(name, &a)) << "host name " << name;
  // One byte can't hold a name and its closing zero, so the call must report failure rather than a
  // cut-off name.
  char tiny[1];
  EXPECT_FALSE(GetLocalHostName(tiny, sizeof tiny));
}

TEST(NetAddress, LiteralsOfBothFamiliesAndNothingElse) {
  struct Case {
    const char* text;
    AddrFamily family;  // kNone: refused
    const char* formatted;
  } cases[] = {
      {"127.0.0.1", AddrFamily::kV4, "127.0.0.1"},
      {"::1", AddrFamily::kV6, "::1"},
      {"fd00:0:0:0::2", AddrFamily::kV6, "fd00::2"},
      {"::ffff:10.1.2.3", AddrFamily::kV6, "10.1.2.3"},  // mapped IPv4 is shown as IPv4
      {"::", AddrFamily::kV6, "::"},
      {"[::1]", AddrFamily::kNone, nullptr},  // no brackets
      {"localhost", AddrFamily::kNone, nullptr},
      {"10.1.2", AddrFamily::kNone, nullptr},  // the classic short forms are no literal here
      {"1.2.3.256", AddrFamily::kNone, nullptr},
      {"", AddrFamily::kNone, nullptr},
  };
  for (const Case& c : cases) {
    SockAddr a;
    const bool ok = ParseAddrLiteral(c.text, 4321, &a);
    EXPECT_EQ(ok, c.family != AddrFamily::kNone) << c.text;
    if (!ok) continue;
    EXPECT_EQ(SockAddrFamily(a), c.family) << c.text;
    EXPECT_EQ(SockAddrPort(a), 4321) << c.text;
    char out[kAddrTextSize];
    FormatSockAddr(a, out, sizeof out);
    EXPECT_STREQ(out, c.formatted) << c.text;
    SockAddrSetPort(&a, 65535);  // a new port leaves the address and its family as they are
    EXPECT_EQ(SockAddrPort(a), 65535) << c.text;
    EXPECT_EQ(SockAddrFamily(a), c.family) << c.text;
    FormatSockAddr(a, out, sizeof out);
    EXPECT_STREQ(out, c.formatted) << c.text;
  }
}

TEST(NetAddress, ResolveHostGivesAddressesOrTheSystemsReason) {
  SockAddr addrs[8];
  char reason[kReasonSize];
  const int n = ResolveHost("localhost", 80, addrs, 8, reason, sizeof reason);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    char out[kAddrTextSize];
    FormatSockAddr(addrs[i], out, sizeof out);
    EXPECT_TRUE(std::strcmp(out, "127.0.0.1") == 0 || std::strcmp(out, "::1") == 0) << out;
    EXPECT_EQ(SockAddrPort(addrs[i]), 80);
  }
  EXPECT_EQ(ResolveHost("::1", 7, addrs, 8, reason, sizeof reason), 1);  // a literal resolves to itself
  EXPECT_EQ(SockAddrFamily(addrs[0]), AddrFamily::kV6);
  // The top-level name "invalid" is reserved and never resolves. A result of 0 means that reason
  // has been filled; the text expected below is glibc's wording.
  EXPECT_EQ(ResolveHost("no-such-host.invalid", 80, addrs, 8, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "Name or service not known");
}

TEST(NetConnect, NonBlockingConnectEndsConnectedOrWithTheReason) {
  ASSERT_TRUE(NetStartup());
  for (const char* literal : {"127.0.0.1", "::1"}) {
    SockAddr any;
    ASSERT_TRUE(ParseAddrLiteral(literal, 0, &any));
    Socket listener = SockCreateStreamOf(SockAddrFamily(any));
    ASSERT_TRUE(SockBindAddr(listener, any));
    ASSERT_TRUE(SockListen(listener, 1));
    SockAddr bound;
    ASSERT_TRUE(SockGetLocalAddress(listener, &bound));
    ASSERT_NE(SockAddrPort(bound), 0);

    Socket client = SockCreateStreamOf(SockAddrFamily(bound));
    // A non-blocking connect may finish at once or stay pending, and both are valid. When pending,
    // the socket turns writable once the attempt has ended, well or badly, and only
    // SockConnectCheck tells which.
    ConnectState st = SockConnectStart(client, bound);
    ASSERT_NE(st, ConnectState::kFailed) << literal;
    if (st == ConnectState::kPending) {
      ASSERT_TRUE(SockWaitWritable(client, 5000));
      st = SockConnectCheck(client);
    }
    EXPECT_EQ(st, ConnectState::kConnected) << literal;
    SockAddr peer;
    Socket server = SockAcceptAddr(listener, &peer);
    ASSERT_NE(server, kNoSocket);
    char text[kAddrTextSize];
    FormatSockAddr(peer, text, sizeof text);
    EXPECT_STREQ(text, literal);

    // Nobody listens any more: refused, with the system's text.
    SockClose(listener);
    // The earlier client is already connected, so the refusal needs a new socket; bound still
    // names the port that has just lost its listener.
    Socket again = SockCreateStreamOf(SockAddrFamily(bound));
    st = SockConnectStart(again, bound);
    if (st == ConnectState::kPending) {
      ASSERT_TRUE(SockWaitWritable(again, 5000));
      st = SockConnectCheck(again);
    }
    EXPECT_EQ(st, ConnectState::kFailed) << literal;
    char reason[kReasonSize];
    // The refusal may come from the start or from the later check; in both cases SockLastError
    // must hold its reason afterwards.
    SockErrorText(SockLastError(), reason, sizeof reason);
    EXPECT_STREQ(reason, "Connection refused");
    SockClose(again);
    SockClose(server);
    SockClose(client);
  }
}

TEST(NetConnect, DualStackListenerTakesBothFamiliesAndTheOldCallsSeeIPv4) {
  Socket listener = SockCreateStreamOf(AddrFamily::kV6);
  ASSERT_NE(listener, kNoSocket);
  // Has to precede the bind, because systems refuse to change the IPv6-only option on a bound
  // socket.
  ASSERT_TRUE(SockSetDualStack(listener, true));
  ASSERT_TRUE(SockBindAddr(listener, SockAddrAny(AddrFamily::kV6, 0)));
  ASSERT_TRUE(SockListen(listener, 4));
  SockAddr4 bound4;
  ASSERT_TRUE(SockGetLocalAddr(listener, &bound4));  // the wildcard is shown as IPv4's
  EXPECT_EQ(bound4.addrNet, kAddrAny);
  const std::uint16_t port = NetToHost16(bound4.portNet);
  ASSERT_NE(port, 0);
  for (const char* from : {"127.0.0.1", "::1"}) {
    SockAddr to;
    ASSERT_TRUE(ParseAddrLiteral(from, port, &to));
    Socket c = SockCreateStreamOf(SockAddrFamily(to));
    ConnectState st = SockConnectStart(c, to);
    // If the wait times out, st stays kPending and the assertion below fails.
    if (st == ConnectState::kPending && SockWaitWritable(c, 5000)) st = SockConnectCheck(c);
    ASSERT_EQ(st, ConnectState::kConnected) << from;
    SockAddr4 peer4;
    std::memset(&peer4, 0xAB, sizeof peer4);
    Socket s = SockAccept(listener, &peer4);
    ASSERT_NE(s, kNoSocket);
    char text[16];
    FormatDottedIPv4(peer4.addrNet, text);
    // The IPv4 peer arrives mapped and is shown as itself; an IPv6 one has no IPv4 form.
    EXPECT_STREQ(text, std::strcmp(from, "::1") == 0 ? "0.0.0.0" : from);
    SockClose(s);
    SockClose(c);
  }
  SockClose(listener);
}

TEST(NetAddress, OwnIPv4IsFoundAndIsNoLoopbackWhereTheMachineHasAnother) {
  std::uint32_t own = 0;
  ASSERT_TRUE(GetOwnIPv4(&own));
  std::uint32_t byName = 0;
  char host[1024];
  ASSERT_TRUE(GetLocalHostName(host, sizeof host));
  ASSERT_TRUE(ResolveFirstIPv4(host, &byName));
  unsigned char b[4];
  std::memcpy(b, &byName, 4);
  if (b[0] != 127) {
    EXPECT_EQ(own, byName);  // a host name that others can reach is kept
  }
  // Otherwise: loopback only when no interface has another IPv4 address (tests/app looks at them).
}

}  // namespace
