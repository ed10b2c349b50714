// corvane.exe under Wine (the real main window, win_peer.exe) and corvane-cli on Linux, over
// loopback: every feature between two Corvane programs, end to end across the two builds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/common/test_ports.h"
#include "tests/e2e/cli_harness.h"
#include "tests/faults/relay.h"
#include "tests/wine/wine_peer.h"

namespace {

using e2e::Cli;
using faults_test::CutPlan;
using faults_test::CutPoint;
using faults_test::CutRelay;
using wine_test::WinPeer;

constexpr int kWaitMs = 120000;
// What a file's data costs on the wire beyond its bytes: a header for each packet of at most
// 32,768 bytes, and the packets around it (open, proof, hash, close, the greeting).
constexpr long long kOverhead = 64 * 1024;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

void SetMtime(const std::string& path, long sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

timespec Mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return timespec{-1, 0};
  return st.st_mtim;
}

class WinePeers : public ::testing::Test {
 protected:
  std::string WinSave() const { return m_tmp / "ws"; }
  std::string CliSave() const { return m_tmp / "cs"; }

  // One connection: the window listens with winDrops queued, corvane-cli connects sending cliArgs
  // (through a relay when one is given: it must be started on the window's port, see Listen).
  void ListenWindow(const std::vector<std::string>& winDrops) {
    m_port = testing_support::ReservePort();
    m_win.Listen(WinSave(), m_port, winDrops);
    ASSERT_TRUE(m_win.WaitListening(m_port, 60000)) << m_win.Describe();
  }
  void StartConnect(Cli* cli, int port, const std::vector<std::string>& cliArgs) {
    std::vector<std::string> args{"connect", "127.0.0.1:" + std::to_string(port), "--save", CliSave()};
    args.insert(args.end(), cliArgs.begin(), cliArgs.end());
    cli->Start(args, m_tmp.Path(), "connect");
  }
  void Finish(Cli* cli) {
    m_cliCode = cli->Wait(kWaitMs);
    m_winCode = m_win.Wait(kWaitMs);
    m_cliLog = cli->LogLines();
    m_winLog = m_win.LogLines();
    m_logs = m_win.Describe() + "--- corvane-cli:\n" + Joined(m_cliLog) + cli->Err();
  }
  void RunWindowListening(const std::vector<std::string>& winDrops, const std::vector<std::string>& cliArgs) {
    ListenWindow(winDrops);
    if (HasFatalFailure()) return;
    Cli cli;
    StartConnect(&cli, m_port, cliArgs);
    Finish(&cli);
  }
  // corvane-cli listens (its port in *port) and the window connects to port + relayed, where a
  // relay started by the caller on the listener's port waits.
  void StartListenCli(Cli* cli, std::uint16_t* port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--save", CliSave()};
    args.insert(args.end(), extra.begin(), extra.end());
    *port = e2e::StartListen(cli, args, m_tmp.Path());
  }

  e2e::TempDir m_tmp;
  WinPeer m_win{m_tmp / "win"};
  std::uint16_t m_port = 0;
  int m_cliCode = -1;
  int m_winCode = -1;
  std::vector<std::string> m_cliLog;
  std::vector<std::string> m_winLog;
  std::string m_logs;
};

// Both ends greet and say so; corvane-cli's names that code page 932 cannot hold arrive in the
// window as the reversible escape (two names that differ in one accent stay two), the window's
// Japanese names arrive in UTF-8, and an escaped name of the window comes back as its character.
TEST_F(WinePeers, GreetingAndNamesInBothDirections) {
  e2e::WriteFile(m_tmp / "c/t/café.txt", 1000, 1);
  e2e::WriteFile(m_tmp / "c/t/😀.txt", 2000, 2);
  e2e::WriteFile(m_tmp / "c/t/josé/a.txt", 10, 3);
  e2e::WriteFile(m_tmp / "c/t/josè/a.txt", 11, 4);
  e2e::WriteFile(m_tmp / "w/u/日本語.txt", 300, 5);
  e2e::WriteFile(m_tmp / "w/u/表/能力.txt", 40000, 6);  // 0x5C as the second byte of both in CP932
  e2e::WriteFile(m_tmp / "w/v/caf[U+00E9]2.txt", 50, 7);
  RunWindowListening({m_tmp / "w/u", m_tmp / "w/v"}, {m_tmp / "c/t"});
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  ASSERT_EQ(m_winCode, 0) << m_logs;
  // Each end logs the other's greeting with the features it offered.
  bool bCliHeard = false;
  for (const std::string& l : m_cliLog) {
    if (l.rfind("相手: Corvane/1 host=", 0) == 0 && l.find("(機能: u64 resume verify mtime utf8 idle") != std::string::npos)
      bCliHeard = true;
  }
  EXPECT_TRUE(bCliHeard) << m_logs;
  bool bWinHeard = false;
  for (const std::string& l : m_winLog) {
    if (l.rfind("相手: Corvane/1 host=", 0) == 0 &&
        l.find("(機能: u64 resume verify mtime utf8 idle") != std::string::npos)
      bWinHeard = true;
  }
  EXPECT_TRUE(bWinHeard) << m_logs;

  e2e::Tree expected;
  auto put = [&](const std::string& rel, const std::string& src) {
    expected[rel] = e2e::Entry{false, e2e::FileSize(src), src};
  };
  put("t/caf[U+00E9].txt", m_tmp / "c/t/café.txt");
  put("t/[U+1F600].txt", m_tmp / "c/t/😀.txt");
  put("t/jos[U+00E9]/a.txt", m_tmp / "c/t/josé/a.txt");
  put("t/jos[U+00E8]/a.txt", m_tmp / "c/t/josè/a.txt");
  for (const char* folder : {"t/", "t/jos[U+00E9]/", "t/jos[U+00E8]/"}) expected[folder] = e2e::Entry{true, 0, ""};
  EXPECT_EQ(e2e::CompareTrees(expected, e2e::ReadTree(WinSave())), "") << m_logs;

  e2e::Tree back;
  auto putBack = [&](const std::string& rel, const std::string& src) {
    back[rel] = e2e::Entry{false, e2e::FileSize(src), src};
  };
  putBack("u/日本語.txt", m_tmp / "w/u/日本語.txt");
  putBack("u/表/能力.txt", m_tmp / "w/u/表/能力.txt");
  putBack("v/café2.txt", m_tmp / "w/v/caf[U+00E9]2.txt");
  for (const char* folder : {"u/", "u/表/", "v/"}) back[folder] = e2e::Entry{true, 0, ""};
  EXPECT_EQ(e2e::CompareTrees(back, e2e::ReadTree(CliSave())), "") << m_logs;
}

}  // namespace
