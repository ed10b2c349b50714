// Sockets over loopback, host look-up and address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/thread.h"

namespace {

SockAddr4 Loopback(std::uint16_t port) {
  SockAddr4 a;
  std::memset(&a, 0, sizeof a);
  a.family = kFamilyInet;
  a.portNet = HostToNet16(port);
  a.addrNet = ParseDottedIPv4("127.0.0.1");
  return a;
}

// A listener on 127.0.0.1 with a port of the OS's choosing, and one connection to it.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NetStartup());
    m_sockListen = SockCreateStream();
    ASSERT_NE(m_sockListen, kNoSocket);
    SockSetReuseAddress(m_sockListen);
    ASSERT_TRUE(SockBind(m_sockListen, Loopback(0)));
    ASSERT_TRUE(SockListen(m_sockListen, 1));
    SockAddr4 bound;
    ASSERT_TRUE(SockGetLocalAddr(m_sockListen, &bound));
    ASSERT_NE(bound.portNet, 0);
    m_sockClient = SockCreateStream();
    ASSERT_NE(m_sockClient, kNoSocket);
    ASSERT_TRUE(SockConnect(m_sockClient, bound));
    ASSERT_TRUE(SockWaitReadable(m_sockListen, 5000));
    SockAddr4 peer;
    std::memset(&peer, 0xAB, sizeof peer);
    m_sockServer = SockAccept(m_sockListen, &peer);
    ASSERT_NE(m_sockServer, kNoSocket);
    EXPECT_EQ(peer.family, kFamilyInet);
    EXPECT_EQ(peer.addrNet, ParseDottedIPv4("127.0.0.1"));
    char text[16];
    FormatDottedIPv4(peer.addrNet, text);
    EXPECT_STREQ(text, "127.0.0.1");
  }
  void TearDown() override {
    SockClose(m_sockClient);
    SockClose(m_sockServer);
    SockClose(m_sockListen);
    NetCleanup();
  }

  Socket m_sockListen = kNoSocket;
  Socket m_sockClient = kNoSocket;
  Socket m_sockServer = kNoSocket;
};

TEST_F(LoopbackPair, BytesSentArriveInOrder) {
  ASSERT_TRUE(SockSetNoDelay(m_sockClient));
  const char msg[] = "hello, peer";
  ASSERT_EQ(SockSend(m_sockClient, msg, sizeof msg), static_cast<int>(sizeof msg));
  char got[sizeof msg] = {};
  int have = 0;
  while (have < static_cast<int>(sizeof msg)) {
    ASSERT_TRUE(SockWaitReadable(m_sockServer, 5000));
    const int r = SockRecv(m_sockServer, got + have, static_cast<int>(sizeof msg) - have);
    ASSERT_GT(r, 0);
    have += r;
  }
  EXPECT_EQ(std::memcmp(got, msg, sizeof msg), 0);
  EXPECT_TRUE(SockWaitWritable(m_sockServer, 1000));
}

TEST_F(LoopbackPair, NonBlockingRecvWithNothingThereWouldBlock) {
  ASSERT_TRUE(SockSetNonBlocking(m_sockServer, true));
  char buf[8];
  EXPECT_EQ(SockRecv(m_sockServer, buf, sizeof buf), kSockWouldBlock);
  EXPECT_FALSE(SockWaitReadable(m_sockServer, 50));
  // Back in blocking mode the same socket still receives what comes.
  ASSERT_TRUE(SockSetNonBlocking(m_sockServer, false));
  ASSERT_EQ(SockSend(m_sockClient, "x", 1), 1);
  EXPECT_EQ(SockRecv(m_sockServer, buf, sizeof buf), 1);
}

TEST_F(LoopbackPair, AcceptedSocketKeepsTheListenersNonBlockingMode) {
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
  EXPECT_EQ(SockRecv(server, buf, sizeof buf), kSockWouldBlock);
  SockClose(server);
  SockClose(client);
  SockClose(listener);
}

TEST_F(LoopbackPair, RecvGivesZeroAfterThePeerCloses) {
  ASSERT_EQ(SockSend(m_sockClient, "ab", 2), 2);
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
TEST_F(LoopbackPair, SendAfterThePeerClosedFailsWithoutSignal) {
  SockClose(m_sockServer);
  m_sockServer = kNoSocket;
  char block[4096] = {};
  int result = 0;
  for (int i = 0; i < 200 && result != kSockError; ++i) {
    result = SockSend(m_sockClient, block, sizeof block);
    if (result != kSockError) SleepMs(5);
  }
  EXPECT_EQ(result, kSockError);
  EXPECT_NE(SockLastError(), 0);
}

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

TEST_F(LoopbackPair, ShutdownWakesARecvBlockedInAnotherThread) {
  BlockedRecv br;
  br.sock = m_sockServer;
  br.result = 12345;
  ThreadHandle h = ThreadCreate(RecvOnce, &br, kThreadPriorityNormal, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(br.done.Wait(100));  // it really blocks while nothing comes
  SockShutdown(m_sockServer);
  ASSERT_TRUE(br.done.Wait(5000)) << "recv stayed blocked after shutdown";
  EXPECT_LE(br.result, 0);
  EXPECT_NE(br.result, kSockWouldBlock);
  ThreadRelease(h);
}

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
  char tiny[1];
  EXPECT_FALSE(GetLocalHostName(tiny, sizeof tiny));
}

}  // namespace
