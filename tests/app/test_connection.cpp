// Connection control over loopback: listen, accept, connect, refusals and disconnects.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "app/mywnd.h"
#include "link/connection.h"
#include "platform/thread.h"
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
  std::uint32_t addr = 0;
  if (!GetOwnIPv4(&addr)) return "";
  char text[16];
  FormatDottedIPv4(addr, text);
  return text;
}

// A loopback address that is not this computer's own, so that Connect connects to it.
std::string OtherLoopback() { return OwnAddress() == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2"; }

// What the window told its observer, in order.
struct SeenEvent {
  WndEvent event;
  std::string reason;
};
PlatLock g_seenLock;
std::vector<SeenEvent> g_seen;
void RecordEvent(WndEvent event, const WndEventInfo& info, void*) {
  LockGuard guard(g_seenLock);
  g_seen.push_back({event, info.pszReason != nullptr ? info.pszReason : ""});
}

class ConnectionTest : public WindowFixture {
 protected:
  void SetUp() override {
    {
      LockGuard guard(g_seenLock);
      g_seen.clear();
    }
    g_wnd.m_pfnObserver = RecordEvent;
    WindowFixture::SetUp();
  }
  int CountEvents(WndEvent event) {
    LockGuard guard(g_seenLock);
    return static_cast<int>(std::count_if(g_seen.begin(), g_seen.end(), [&](const SeenEvent& e) { return e.event == event; }));
  }
  // Waits for the next kConnectFailed after `before` of them; its reason, or "(none)" on time-out.
  std::string WaitConnectFailed(int before, int timeoutMs = 10000) {
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
      {
        LockGuard guard(g_seenLock);
        int n = 0;
        for (const SeenEvent& e : g_seen) {
          if (e.event == WndEvent::kConnectFailed && n++ == before) return e.reason;
        }
      }
      SleepMs(5);
    }
    return "(none)";
  }
  // Runs fn on the user-interface thread as corvane-cli does: a fresh Connect press, then fn.
  template <class F>
  void OnUiAfterPrepare(F fn) {
    struct Call {
      F* f;
    } call{&fn};
    OnUi(
        [](void* ctx) {
          g_wnd.PrepareConnect();
          (*static_cast<Call*>(ctx)->f)();
        },
        &call);
  }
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
    SetListenAddressOnUi("");
    g_wnd.m_pfnObserver = nullptr;
  }
  static void SetListenAddressOnUi(const char* text) { EXPECT_TRUE(g_wnd.SetListenAddress(text)) << text; }
};

// A listener on addr (a literal) at a reserved port; kNoSocket when it cannot be made.
Socket ListenOn(const char* literal, std::uint16_t port, int backlog) {
  SockAddr a;
  if (!ParseAddrLiteral(literal, port, &a)) return kNoSocket;
  Socket s = SockCreateStreamOf(SockAddrFamily(a));
  if (s == kNoSocket || !SockBindAddr(s, a) || !SockListen(s, backlog)) {
    SockClose(s);
    return kNoSocket;
  }
  return s;
}

// A listener whose queue of waiting connections is full, so that a further connect gets no
// answer at all and stays pending (the system drops its SYN). The fill is checked: a probe that
// is still pending after a while proves it.
class FullListener {
 public:
  bool Open(const std::string& literal, std::uint16_t port) {
    m_listener = ListenOn(literal.c_str(), port, 0);
    if (m_listener == kNoSocket) return false;
    SockAddr to;
    if (!ParseAddrLiteral(literal.c_str(), port, &to)) return false;
    for (int i = 0; i < 16; ++i) {
      Socket c = SockCreateStreamOf(SockAddrFamily(to));
      ConnectState st = SockConnectStart(c, to);
      if (st == ConnectState::kPending && SockWaitWritable(c, 1000)) st = SockConnectCheck(c);
      if (st == ConnectState::kPending) {
        // Nothing answered for a second: the queue is full. Is it still pending later?
        bool bStill = !SockWaitWritable(c, 1000);
        SockClose(c);
        return bStill && !m_fillers.empty();
      }
      if (st != ConnectState::kConnected) {
        SockClose(c);
        return false;
      }
      m_fillers.push_back(c);
    }
    return false;
  }
  ~FullListener() {
    for (Socket c : m_fillers) SockClose(c);
    SockClose(m_listener);
  }

 private:
  Socket m_listener = kNoSocket;
  std::vector<Socket> m_fillers;
};

TEST_F(ConnectionTest, OwnAddressListensAndAcceptsOnePeer) {
  std::uint16_t port = ListenOnOwnAddress();
  EXPECT_FALSE(ui::headless::ControlEnabled(ui::ID_CONNECT));
  m_peer = ConnectLoopback(port);
  ASSERT_NE(m_peer, kNoSocket);
  ASSERT_TRUE(WaitForLog("接続しました [127.0.0.1]"));
  ASSERT_TRUE(WaitForLog("-- プロトコルスレッド起動"));
  ASSERT_TRUE(WaitForLog("-- 転送スレッド起動"));
  EXPECT_TRUE(SockTakesTurns(g_wnd.CurrentSocket())) << "the workers' sends and receives take turns on the data socket";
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
  EXPECT_TRUE(SockTakesTurns(g_wnd.CurrentSocket())) << "the workers' sends and receives take turns on the data socket";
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
    // A connect's refusal comes when the attempt ends, through the loop.
    EXPECT_TRUE(WaitForCount(c.line, before + 1)) << c.text;
    ASSERT_TRUE(ui::headless::Flush(5000));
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

TEST_F(ConnectionTest, AConnectNobodyAnswersLeavesTheWindowWorkingAndDisconnectEndsIt) {
  const std::string other = OtherLoopback();
  const std::uint16_t port = FreePort();
  FullListener full;
  ASSERT_TRUE(full.Open(other, port)) << "the listener's queue could not be filled";
  PressConnectWith(other + ":" + std::to_string(port));  // Flush returned: the loop is not held
  ASSERT_TRUE(WaitForLog("接続しています... (port " + std::to_string(port) + ")"));
  // The window goes on serving its user while the connect is pending.
  ui::headless::SetAddressText("typed meanwhile");
  ASSERT_TRUE(ui::headless::Flush(5000));
  EXPECT_FALSE(ui::headless::ControlEnabled(ui::ID_CONNECT));
  EXPECT_EQ(CountLog("接続しました [" + other + "]"), 0);
  EXPECT_EQ(CountLog("接続失敗"), 0);

  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(ui::headless::Flush(5000));
  EXPECT_EQ(CountLog("切断しました"), 1);
  EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT));
  EXPECT_EQ(ui::headless::WatchCount(), 0);  // nothing left watched: the attempt is gone
  EXPECT_EQ(CountLog("接続失敗"), 0);        // ended by the user, not failed
  EXPECT_EQ(CountLog("-- 転送スレッド起動"), 0);
  EXPECT_EQ(CountEvents(WndEvent::kConnected), 0);
}

TEST_F(ConnectionTest, ClosingTheWindowEndsAPendingConnect) {
  const std::string other = OtherLoopback();
  const std::uint16_t port = FreePort();
  FullListener full;
  ASSERT_TRUE(full.Open(other, port)) << "the listener's queue could not be filled";
  PressConnectWith(other + ":" + std::to_string(port));
  // Handled at once: the user-interface thread is not held in the connect.
  ASSERT_TRUE(ui::headless::RequestClose());
  ASSERT_TRUE(WaitForLog("切断しました"));
  EXPECT_EQ(CountEvents(WndEvent::kConnected), 0);
  EXPECT_EQ(CountLog("接続失敗"), 0);
}

TEST_F(ConnectionTest, ConnectToTakesHostNamesAndBothFamilies) {
  struct Case {
    const char* host;
    const char* listenOn;
    const char* shown;
  } cases[] = {
      {"localhost", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = FreePort();
    Socket listener = ListenOn(c.listenOn, port, 1);
    ASSERT_NE(listener, kNoSocket) << c.listenOn;
    const int before = CountLog(std::string("接続しました [") + c.shown + "]");
    std::uint32_t p = port;
    const char* host = c.host;
    OnUiAfterPrepare([&] { EXPECT_TRUE(g_wnd.ConnectTo(host, p)); });
    ASSERT_TRUE(WaitForCount(std::string("接続しました [") + c.shown + "]", before + 1)) << c.host;
    ASSERT_TRUE(SockWaitReadable(listener, 5000));
    m_peer = SockAccept(listener, nullptr);
    SockClose(listener);
    ASSERT_NE(m_peer, kNoSocket);
    ASSERT_TRUE(WaitForCount("-- 転送スレッド起動", CountLog("-- プロトコルスレッド起動")));
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
    ASSERT_TRUE(WaitWorkersEnded());
    SockClose(m_peer);
    m_peer = kNoSocket;
  }
}

TEST_F(ConnectionTest, EachAddressIsTriedInTurnUntilOneConnects) {
  const std::uint16_t refused = FreePort();  // nobody listens here
  const std::uint16_t port = FreePort();
  Socket listener = ListenOn("127.0.0.1", port, 1);
  ASSERT_NE(listener, kNoSocket);
  SockAddr addrs[3];
  ASSERT_TRUE(ParseAddrLiteral("127.0.0.1", refused, &addrs[0]));
  ASSERT_TRUE(ParseAddrLiteral("::1", refused, &addrs[1]));
  ASSERT_TRUE(ParseAddrLiteral("127.0.0.1", port, &addrs[2]));
  OnUiAfterPrepare([&] { g_wnd.BeginConnect(addrs, 3, port); });
  ASSERT_TRUE(WaitForLog("接続しました [127.0.0.1]"));
  ASSERT_TRUE(SockWaitReadable(listener, 5000));
  m_peer = SockAccept(listener, nullptr);
  SockClose(listener);
  EXPECT_NE(m_peer, kNoSocket);
  EXPECT_EQ(CountLog("接続失敗"), 0);
  EXPECT_EQ(CountLog("接続しています... (port " + std::to_string(port) + ")"), 1);
  EXPECT_EQ(CountEvents(WndEvent::kConnectFailed), 0);
  EXPECT_EQ(CountEvents(WndEvent::kConnected), 1);
}

TEST_F(ConnectionTest, FailuresCarryTheSystemsReason) {
  const std::uint16_t busy = FreePort();
  Socket holder = ListenOn("127.0.0.1", busy, 1);
  ASSERT_NE(holder, kNoSocket);
  struct Case {
    const char* what;
    const char* listenAddress;  // null: connect to host instead
    const char* host;
    std::uint16_t port;
    const char* reason;
    const char* line;
  } cases[] = {
      {"nobody listens", nullptr, "127.0.0.1", FreePort(), "Connection refused", "接続失敗"},
      {"no such name", nullptr, "no-such-host.invalid", 80, "Name or service not known", "IPが不正です"},
      {"port in use", "127.0.0.1", nullptr, busy, "Address already in use", "待ち受けできません (port "},
      {"address not here", "203.0.113.7", nullptr, FreePort(), "Cannot assign requested address",
       "待ち受けできません (port "},
  };
  for (const Case& c : cases) {
    const int before = CountEvents(WndEvent::kConnectFailed);
    std::string line = c.line;
    if (line.back() == ' ') line += std::to_string(c.port) + ")";
    const int linesBefore = CountLog(line);
    OnUiAfterPrepare([&] {
      if (c.listenAddress != nullptr) {
        EXPECT_TRUE(g_wnd.SetListenAddress(c.listenAddress));
        g_wnd.Listen(c.port);
      } else {
        g_wnd.ConnectTo(c.host, c.port);
      }
    });
    EXPECT_EQ(WaitConnectFailed(before), c.reason) << c.what;
    EXPECT_EQ(CountLog(line), linesBefore + 1) << c.what;
    EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT)) << c.what;
  }
  SockClose(holder);
}

TEST_F(ConnectionTest, ListenAddressChoosesTheFamilies) {
  EXPECT_FALSE(g_wnd.SetListenAddress("localhost"));  // literals only
  EXPECT_FALSE(g_wnd.SetListenAddress("[::1]"));
  EXPECT_FALSE(g_wnd.SetListenAddress("1.2.3"));
  struct Case {
    const char* listen;
    const char* from;
    bool reached;
  } cases[] = {
      {"", "127.0.0.1", true}, {"", "::1", true},  // every address of both families
      {"::1", "::1", true},    {"::1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.1", "::1", false},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = FreePort();
    const std::string waiting = "接続を待っています... (port " + std::to_string(port) + ")";
    const int before = CountLog(waiting);
    std::uint32_t p = port;
    OnUiAfterPrepare([&] {
      EXPECT_TRUE(g_wnd.SetListenAddress(c.listen));
      g_wnd.Listen(p);
    });
    ASSERT_EQ(CountLog(waiting), before + 1);
    ASSERT_NE(g_wnd.m_sockListen, kNoSocket) << c.listen;
    SockAddr to;
    ASSERT_TRUE(ParseAddrLiteral(c.from, port, &to));
    Socket client = SockCreateStreamOf(SockAddrFamily(to));
    ConnectState st = SockConnectStart(client, to);
    if (st == ConnectState::kPending && SockWaitWritable(client, 5000)) st = SockConnectCheck(client);
    EXPECT_EQ(st == ConnectState::kConnected, c.reached) << c.listen << " from " << c.from;
    if (c.reached) {
      EXPECT_TRUE(WaitForLog(std::string("接続しました [") + c.from + "]")) << c.listen;
      ASSERT_TRUE(WaitForCount("-- 転送スレッド起動", CountLog("-- プロトコルスレッド起動")));
    }
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
    ASSERT_TRUE(WaitWorkersEnded());
    SockClose(client);
  }
}

// A host look-up that the test holds open: it answers 127.0.0.1 at g_nHeldPort once released.
PlatEvent g_evLookupEntered;
PlatEvent g_evLookupRelease;
std::atomic<int> g_nLookups{0};
std::uint16_t g_nHeldPort = 0;
int HeldResolver(const char*, std::uint16_t, SockAddr* out, int cap, char*, std::size_t) {
  g_nLookups.fetch_add(1);
  g_evLookupEntered.Set();
  if (!g_evLookupRelease.Wait(30000) || cap < 1) return 0;
  return ParseAddrLiteral("127.0.0.1", g_nHeldPort, out) ? 1 : 0;
}

class LookupTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    g_evLookupEntered.Wait(0);  // nothing left over from an earlier test
    g_evLookupRelease.Wait(0);
    SetHostResolver(HeldResolver);
  }
  void TearDown() override {
    g_evLookupRelease.Set();  // a look-up still held ends
    SetHostResolver(nullptr);
    ConnectionTest::TearDown();
  }
};

TEST_F(LookupTest, AHostLookUpDoesNotHoldTheWindowAndItsResultConnects) {
  g_nHeldPort = FreePort();
  Socket listener = ListenOn("127.0.0.1", g_nHeldPort, 1);
  ASSERT_NE(listener, kNoSocket);
  std::uint32_t p = g_nHeldPort;
  const int before = g_nLookups.load();
  OnUiAfterPrepare([&] { g_wnd.ConnectTo("held.example", p); });  // returns while the look-up is held
  ASSERT_TRUE(g_evLookupEntered.Wait(10000));
  ASSERT_TRUE(ui::headless::Flush(5000));  // the loop serves meanwhile
  EXPECT_EQ(CountLog("接続しています... (port " + std::to_string(p) + ")"), 0);
  g_evLookupRelease.Set();
  EXPECT_TRUE(WaitForLog("接続しました [127.0.0.1]"));
  m_peer = SockAccept(listener, nullptr);
  SockClose(listener);
  EXPECT_NE(m_peer, kNoSocket);
  EXPECT_EQ(g_nLookups.load(), before + 1);
}

TEST_F(LookupTest, DisconnectEndsAHostLookUpAndItsLateResultIsDropped) {
  g_nHeldPort = FreePort();
  Socket listener = ListenOn("127.0.0.1", g_nHeldPort, 1);
  ASSERT_NE(listener, kNoSocket);
  std::uint32_t p = g_nHeldPort;
  const int before = g_nLookups.load();
  OnUiAfterPrepare([&] { g_wnd.ConnectTo("held.example", p); });
  ASSERT_TRUE(g_evLookupEntered.Wait(10000));
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(ui::headless::Flush(5000));
  EXPECT_EQ(CountLog("切断しました"), 1);
  EXPECT_TRUE(ui::headless::ControlEnabled(ui::ID_CONNECT));
  g_evLookupRelease.Set();
  // The look-up comes back with an address that would connect: nothing may reach the listener.
  EXPECT_FALSE(SockWaitReadable(listener, 1000));
  SockClose(listener);
  EXPECT_EQ(g_nLookups.load(), before + 1);
  EXPECT_EQ(CountLog("接続しています... (port " + std::to_string(p) + ")"), 0);
  EXPECT_EQ(CountEvents(WndEvent::kConnected), 0);
  EXPECT_EQ(CountEvents(WndEvent::kConnectFailed), 0);
}

// The first non-loopback IPv4 address of this machine's interfaces, as the test finds it itself.
std::string FirstInterfaceIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* ifa = list; ifa != nullptr && found.empty(); ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in sin;
    std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
    char text[16];
    FormatDottedIPv4(sin.sin_addr.s_addr, text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(ConnectionTest, TheOwnAddressIsNoLoopbackWhenTheMachineHasAnother) {
  char host[1024];
  std::uint32_t byName = 0;
  ASSERT_TRUE(GetLocalHostName(host, sizeof host));
  const bool bByName = ResolveFirstIPv4(host, &byName);
  const bool bLoopbackName = !bByName || (reinterpret_cast<unsigned char*>(&byName)[0] == 127);
  const std::string iface = FirstInterfaceIPv4();
  if (bLoopbackName && iface.empty()) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  char byNameText[16];
  FormatDottedIPv4(byName, byNameText);
  const std::string want = bLoopbackName ? iface : byNameText;
  ASSERT_EQ(OwnAddress(), want);
  char field[64];
  ui::GetText(ui::GetControl(g_wnd.m_hWnd, ui::ID_ADDRESS), field, sizeof field);
  EXPECT_EQ(std::string(field), want);  // the field starts with it
  // Connect with the field unchanged listens: a peer from loopback reaches it.
  const std::uint16_t port = FreePort();
  PressConnectWith(want + ":" + std::to_string(port));
  ASSERT_TRUE(WaitForLog("接続を待っています... (port " + std::to_string(port) + ")"));
  m_peer = ConnectLoopback(port);
  ASSERT_NE(m_peer, kNoSocket);
  EXPECT_TRUE(WaitForLog("接続しました [127.0.0.1]"));
}

}  // namespace
