// corvane-cli on the network: host names, IPv6 and a connect that nobody answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/cli_harness.h"

using e2e::Cli;
using e2e::TempDir;

namespace {

constexpr int kWaitMs = 30000;  // the longest any process of these tests may take

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// A file sent from a connect end that names its peer by a host name or an IPv6 literal (with the
// port appended) to a listen end that listens on every address of both families.
class ConnectForms : public ::testing::TestWithParam<const char*> {};

TEST_P(ConnectForms, AFileArrivesWhole) {
  TempDir tmp;
  e2e::WriteFile(tmp / "out/a.bin", 100000, 7);
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", tmp / "in"}, tmp.Path());
  Cli connect;
  connect.Start({"connect", std::string(GetParam()) + ":" + std::to_string(port), tmp / "out/a.bin", "--save",
                 tmp / "cin"},
                tmp.Path(), "connect");
  const int code = connect.Wait(kWaitMs);
  const std::vector<std::string> log = connect.LogLines();
  EXPECT_EQ(code, 0) << Joined(log) << connect.Err();
  EXPECT_EQ(listen.Wait(kWaitMs), 0) << Joined(listen.LogLines());
  EXPECT_EQ(e2e::ReadAll(tmp / "in/a.bin"), e2e::ReadAll(tmp / "out/a.bin"));
}

INSTANTIATE_TEST_SUITE_P(Net, ConnectForms, ::testing::Values("localhost", "[::1]"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("HostName") : std::string("IPv6Literal");
                         });

// A loopback listener whose queue of waiting connections is full: a further connect gets no
// answer (its SYN is dropped) and stays pending. Open checks that a probe stays pending.
class FullListener {
 public:
  bool Open() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    m_port = ntohs(a.sin_port);
    for (int i = 0; i < 16; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd pfd{c, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) == 0) {
        const bool bStill = ::poll(&pfd, 1, 1000) == 0;  // still nothing: the queue is full
        ::close(c);
        return bStill && !m_fillers.empty();
      }
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) {
        ::close(c);
        return false;
      }
      m_fillers.push_back(c);
    }
    return false;
  }
  ~FullListener() {
    for (int c : m_fillers) ::close(c);
    if (m_listener >= 0) ::close(m_listener);
  }
  std::uint16_t Port() const { return m_port; }

 private:
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::vector<int> m_fillers;
};

TEST(PendingConnect, InterruptEndsAConnectNobodyAnswersAt130) {
  FullListener full;
  ASSERT_TRUE(full.Open()) << "the listener's queue could not be filled";
  TempDir tmp;
  e2e::WriteText(tmp / "a.txt", "never sent");
  Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(full.Port()), "a.txt", "--save", tmp / "in"}, tmp.Path(),
                "connect");
  ASSERT_TRUE(connect.WaitForLine("接続しています... (port " + std::to_string(full.Port()) + ")", kWaitMs));
  connect.Signal(SIGINT);
  // Without a non-blocking connect the process would sit in connect() for the system's whole
  // retry time (over two minutes on Linux) and fail this wait.
  EXPECT_EQ(connect.Wait(kWaitMs), 130) << Joined(connect.LogLines());
  const std::vector<std::string> log = connect.LogLines();
  EXPECT_TRUE(Contains(log, "切断しました")) << Joined(log);
  EXPECT_FALSE(Contains(log, "接続しました [127.0.0.1]")) << Joined(log);
}

}  // namespace
