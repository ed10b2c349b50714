// Connection control over loopback: listen, accept, connect, refusals and disconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/mywnd.h"
#include "link/connection.h"
#include "platform/net.h"
#include "tests/common/window_fixture.h"
#include "ui/headless/headless.h"

using testing_support::ConnectLoopback;
using testing_support::FreePort;
using testing_support::WindowFixture;

namespace {

TEST(PortText, ReadsLikeTheAddressField) {
  struct Case {
    const char* text;
    std::uint32_t port;
    const char* address;
  } cases[] = {
      {"1.2.3.4", 10000, "1.2.3.4"}, {"1.2.3.4:", 0, "1.2.3.4"},     {"1.2.3.4:12ab", 12, "1.2.3.4"},
      {"1.2.3.4: 80", 80, "1.2.3.4"}, {"1.2.3.4:1:2", 1, "1.2.3.4"}, {"h:+7", 7, "h"},
      {"h:70000", 70000, "h"},        {"h:4294967297", 1, "h"},       {"h:-1", 0xFFFFFFFFu, "h"},
  };
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.text);
    EXPECT_EQ(SplitAddressText(text, DEFAULT_PORT), c.port) << c.text;
    EXPECT_STREQ(text, c.address) << c.text;
  }
}

std::string OwnAddress() {
  char host[1024];
  std::uint32_t addr = 0;
  if (!GetLocalHostName(host, sizeof host) || !ResolveFirstIPv4(host, &addr)) return "";
  char text[16];
  FormatDottedIPv4(addr, text);
  return text;
}

// A loopback address that is not this computer's own, so that Connect connects to it.
std::string OtherLoopback() { return OwnAddress() == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2"; }

class ConnectionTest : public WindowFixture {
 protected:
  void PressConnectWith(const std::string& text) {
    ui::headless::SetAddressText(text.c_str());
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_CONNECT));
    ASSERT_TRUE(ui::headless::Flush(10000));
  }
  // Listens through the Connect button on a free port; returns the port.
  std::uint16_t ListenOnOwnAddress() {
    std::string own = OwnAddress();
    EXPECT_FALSE(own.empty());
    std::uint16_t port = FreePort();
    PressConnectWith(own + ":" + std::to_string(port));
    EXPECT_TRUE(WaitForLog("接続を待っています... (port " + std::to_string(port) + ")"));
    return port;
  }
  // A peer that stands for the other end: a raw loopback socket.
  Socket m_peer = kNoSocket;
  void TearDown() override {
    SockClose(m_peer);
    WindowFixture::TearDown();
  }
};

TEST_F(ConnectionTest, OwnAddressListensAndAcceptsOnePeer) {
  std::uint16_t port = ListenOnOwnAddress();
  EXPECT_FALSE(ui::headless::ControlEnabled(ui::ID_CONNECT));
  m_peer = ConnectLoopback(port);
  ASSERT_NE(m_peer, kNoSocket);
  ASSERT_TRUE(WaitForLog("接続しました [127.0.0.1]"));
  ASSERT_TRUE(WaitForLog("-- プロトコルスレッド起動"));
  ASSERT_TRUE(WaitForLog("-- 転送スレッド起動"));
  // The listening socket is closed after the accept: a second peer is refused.
  Socket second = ConnectLoopback(port);
  EXPECT_EQ(second, kNoSocket);
  SockClose(second);
  EXPECT_FALSE(ui::headless::ControlEnabled(ui::ID_CONNECT));
}

TEST_F(ConnectionTest, PeerEndingTheConnectionLogsOneDisconnect) {
  std::uint16_t port = ListenOnOwnAddress();
  m_peer = ConnectLoopback(port);
  ASSERT_TRUE(WaitForLog("-- 転送スレッド起動"));
  SockClose(m_peer);
  m_peer = kNoSocket;
  ASSERT_TRUE(WaitForLog("-- プロトコルスレッド終了"));
  ASSERT_TRUE(WaitForLog("-- 転送スレッド終了"));
  ASSERT_TRUE(WaitWorkersEnded());
  // The user's Disconnect after the workers' two adds nothing.
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(ui::headless::Flush(5000));
  EXPECT_EQ(CountLog("切断しました"), 1);
  EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT));
  // The disconnect line comes before both end lines.
  std::vector<std::string> log = Log();
  auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(at("切断しました"), at("-- プロトコルスレッド終了"));
  EXPECT_LT(at("切断しました"), at("-- 転送スレッド終了"));
}

TEST_F(ConnectionTest, UserDisconnectEndsBothWorkersOnce) {
  std::uint16_t port = ListenOnOwnAddress();
  m_peer = ConnectLoopback(port);
  ASSERT_TRUE(WaitForLog("-- 転送スレッド起動"));
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(WaitForLog("-- プロトコルスレッド終了"));
  ASSERT_TRUE(WaitForLog("-- 転送スレッド終了"));
  ASSERT_TRUE(WaitWorkersEnded());
  EXPECT_EQ(CountLog("切断しました"), 1);
  // The peer sees the end of the stream.
  char byte;
  EXPECT_TRUE(SockWaitReadable(m_peer, 5000));
  EXPECT_LE(SockRecv(m_peer, &byte, 1), 0);
}

TEST_F(ConnectionTest, DisconnectWithoutAConnectionLogsOncePerConnectPress) {
  // A Connect press that opens nothing (an invalid address) leaves the window idle with the
  // disconnect line still owed, as at start-up.
  PressConnectWith("localhost");
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(ui::headless::Flush(5000));
  EXPECT_EQ(CountLog("切断しました"), 1);
  EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT));
}

TEST_F(ConnectionTest, ConnectToAListeningPeer) {
  Socket listener = SockCreateStream();
  SockAddr4 a{};
  a.family = kFamilyInet;
  ASSERT_TRUE(SockBind(listener, a));
  ASSERT_TRUE(SockListen(listener, 1));
  ASSERT_TRUE(SockGetLocalAddr(listener, &a));
  std::uint16_t port = NetToHost16(a.portNet);
  std::string other = OtherLoopback();
  PressConnectWith(other + ":" + std::to_string(port));
  EXPECT_TRUE(WaitForLog("接続しています... (port " + std::to_string(port) + ")"));
  EXPECT_TRUE(WaitForLog("接続しました [" + other + "]"));
  m_peer = SockAccept(listener, nullptr);
  SockClose(listener);
  ASSERT_NE(m_peer, kNoSocket);
  EXPECT_TRUE(WaitForLog("-- 転送スレッド起動"));
  EXPECT_FALSE(ui::headless::ControlEnabled(ui::ID_CONNECT));
}

TEST_F(ConnectionTest, RefusalsEnableConnectAgain) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"localhost", "IPが不正です"},
      {"255.255.255.255:80", "IPが不正です"},
      {" " + OwnAddress(), "IPが不正です"},  // a leading blank is no own address, nor a valid one
      {OtherLoopback() + ":" + std::to_string(FreePort()), "接続失敗"},
  };
  for (const Case& c : cases) {
    int before = CountLog(c.line);
    PressConnectWith(c.text);
    EXPECT_EQ(CountLog(c.line), before + 1) << c.text;
    EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT)) << c.text;
  }
  EXPECT_EQ(CountLog("接続を待っています... (port 10000)"), 0);
}

TEST_F(ConnectionTest, PortInUseIsReportedAndConnectEnabled) {
  Socket holder = SockCreateStream();
  SockAddr4 a{};
  a.family = kFamilyInet;
  ASSERT_TRUE(SockBind(holder, a));
  ASSERT_TRUE(SockListen(holder, 1));
  ASSERT_TRUE(SockGetLocalAddr(holder, &a));
  std::string port = std::to_string(NetToHost16(a.portNet));
  PressConnectWith(OwnAddress() + ":" + port);
  SockClose(holder);
  EXPECT_EQ(CountLog("接続を待っています... (port " + port + ")"), 1);
  EXPECT_EQ(CountLog("待ち受けできません (port " + port + ")"), 1);
  EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT));
}

TEST_F(ConnectionTest, NewConnectionRightAfterADisconnectIsUnharmedByTheOldWorkers) {
  std::uint16_t port = ListenOnOwnAddress();
  m_peer = ConnectLoopback(port);
  ASSERT_NE(m_peer, kNoSocket);
  ASSERT_TRUE(WaitForCount("-- 転送スレッド起動", 1));
  for (int round = 1; round <= 4; ++round) {
    // Disconnect and listen again at once, while the old workers are still on their way out.
    std::uint16_t next = FreePort();
    ui::headless::SetAddressText((OwnAddress() + ":" + std::to_string(next)).c_str());
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_CONNECT));
    ASSERT_TRUE(ui::headless::Flush(5000));
    SockClose(m_peer);
    ASSERT_TRUE(WaitWorkersEnded());
    EXPECT_EQ(CountLog("切断しました"), round);
    // The old workers' end neither closed the new listening socket nor logged for it.
    m_peer = ConnectLoopback(next);
    ASSERT_NE(m_peer, kNoSocket) << "round " << round;
    ASSERT_TRUE(WaitForCount("-- 転送スレッド起動", round + 1)) << "round " << round;
    ASSERT_TRUE(WaitForCount("-- プロトコルスレッド起動", round + 1));
    EXPECT_EQ(CountLog("切断しました"), round);
  }
  EXPECT_EQ(ui::headless::MessageBoxCount(), 0);  // no worker start was refused
  EXPECT_FALSE(SockWaitReadable(m_peer, 200));     // the last connection is still open
}

}  // namespace
