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

// The line of a Corvane peer's greeting, with the features that both ends offer.
bool HeardGreeting(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.rfind("相手: Corvane/1 host=", 0) == 0 && l.find(" (機能: u64 resume digest mtime utf8 idle") != std::string::npos)
      return true;
  }
  return false;
}

CutPlan Plan(CutPlan::Where where) {
  CutPlan plan;
  plan.where = where;
  return plan;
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

  // The window listens on a port of its own (m_port) with winDrops queued.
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
    m_cliErr = cli->Err();
    m_winLog = m_win.LogLines();
    m_logs = m_win.Describe() + "--- corvane-cli:\n" + Joined(m_cliLog) + cli->Err();
  }
  // One connection: the window listens with winDrops queued, corvane-cli connects with cliArgs.
  void RunWindowListening(const std::vector<std::string>& winDrops, const std::vector<std::string>& cliArgs) {
    ListenWindow(winDrops);
    if (HasFatalFailure()) return;
    Cli cli;
    StartConnect(&cli, m_port, cliArgs);
    Finish(&cli);
  }
  // corvane-cli listens for the window (which connects through a relay on *port).
  void StartListenCli(Cli* cli, std::uint16_t* port) { *port = e2e::StartListen(cli, {"--save", CliSave()}, m_tmp.Path()); }

  e2e::TempDir m_tmp;
  WinPeer m_win{m_tmp / "win"};
  std::uint16_t m_port = 0;
  int m_cliCode = -1;
  int m_winCode = -1;
  std::vector<std::string> m_cliLog;
  std::string m_cliErr;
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
  EXPECT_TRUE(HeardGreeting(m_cliLog)) << m_logs;
  EXPECT_TRUE(HeardGreeting(m_winLog)) << m_logs;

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

// An idle window tells corvane-cli that it has nothing to send: connect ends once its own file
// went out, not after its linger (ten minutes here, far beyond this test's wait).
TEST_F(WinePeers, ConnectToAnIdleWindowEndsWithoutItsLinger) {
  e2e::WriteFile(m_tmp / "c/a.txt", 100, 1);
  RunWindowListening({}, {m_tmp / "c/a.txt", "--linger", "600"});
  EXPECT_EQ(m_cliCode, 0) << m_logs;
  EXPECT_EQ(m_winCode, 0) << m_logs;
  EXPECT_EQ(e2e::ReadAll(WinSave() + "/a.txt"), e2e::ReadAll(m_tmp / "c/a.txt"));
}

// The quick check in both directions: a received file carries the sender's modification time; the
// same size and time is "already there"; the same size with another time is sent again.
TEST_F(WinePeers, ModificationTimesInBothDirections) {
  e2e::WriteFile(m_tmp / "c/m.txt", 500, 1);
  e2e::WriteFile(m_tmp / "w/n.txt", 600, 2);
  // Nanoseconds below the 100 ns that a Windows file time holds, on the file that goes there.
  SetMtime(m_tmp / "c/m.txt", 1500000000, 123456789);
  SetMtime(m_tmp / "w/n.txt", 1400000000, 500000000);
  RunWindowListening({m_tmp / "w/n.txt"}, {m_tmp / "c/m.txt"});
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  ASSERT_EQ(m_winCode, 0) << m_logs;
  const timespec atWin = Mtime(WinSave() + "/m.txt");
  EXPECT_EQ(atWin.tv_sec, 1500000000) << m_logs;
  EXPECT_EQ(atWin.tv_nsec / 100, 1234567) << "the time as the window's file system keeps it";
  const timespec atCli = Mtime(CliSave() + "/n.txt");
  EXPECT_EQ(atCli.tv_sec, 1400000000) << m_logs;
  EXPECT_EQ(atCli.tv_nsec, 500000000);

  // Nothing changed: neither file goes again.
  RunWindowListening({m_tmp / "w/n.txt"}, {m_tmp / "c/m.txt"});
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  EXPECT_TRUE(Contains(m_cliLog, "送信先が存在 [m.txt]")) << m_logs;
  EXPECT_TRUE(Contains(m_winLog, "送信先が存在 [n.txt]")) << m_logs;

  // New contents of the same size and another time: both go again and carry the new time.
  e2e::WriteFile(m_tmp / "c/m.txt", 500, 3);
  e2e::WriteFile(m_tmp / "w/n.txt", 600, 4);
  SetMtime(m_tmp / "c/m.txt", 1600000000, 0);
  SetMtime(m_tmp / "w/n.txt", 1300000000, 0);
  RunWindowListening({m_tmp / "w/n.txt"}, {m_tmp / "c/m.txt"});
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  EXPECT_TRUE(Contains(m_cliLog, "送信中 [m.txt] (500 bytes)")) << m_logs;
  EXPECT_TRUE(Contains(m_winLog, "送信中 [n.txt] (600 bytes)")) << m_logs;
  EXPECT_EQ(e2e::ReadAll(WinSave() + "/m.txt"), e2e::ReadAll(m_tmp / "c/m.txt"));
  EXPECT_EQ(e2e::ReadAll(CliSave() + "/n.txt"), e2e::ReadAll(m_tmp / "w/n.txt"));
  EXPECT_EQ(Mtime(WinSave() + "/m.txt").tv_sec, 1600000000);
  EXPECT_EQ(Mtime(CliSave() + "/n.txt").tv_sec, 1300000000);
}

// Toward an original peer (corvane-cli --classic) the window still refuses a file of 2 GiB or more
// with its line, and sends the rest.
TEST_F(WinePeers, TheWindowRefusesAFileOf2GiBToAClassicPeer) {
  e2e::MakeDirs(m_tmp / "w");
  ASSERT_TRUE(e2e::WriteSparse(m_tmp / "w/huge.bin", 2147483648LL, {0}));
  e2e::WriteFile(m_tmp / "w/small.txt", 100, 1);
  RunWindowListening({m_tmp / "w/huge.bin", m_tmp / "w/small.txt"}, {"--classic"});
  EXPECT_EQ(m_cliCode, 0) << m_logs;
  EXPECT_EQ(m_winCode, 0) << m_logs;
  EXPECT_FALSE(m_win.HasLineStartingWith("相手: ")) << m_logs;  // the classic end sent no greeting
  EXPECT_TRUE(Contains(m_winLog, "ファイルが大きすぎます [huge.bin]")) << m_logs;
  EXPECT_EQ(m_win.Count("not-sent"), 1) << m_logs;
  EXPECT_EQ(e2e::ReadAll(CliSave() + "/small.txt"), e2e::ReadAll(m_tmp / "w/small.txt")) << m_logs;
  EXPECT_EQ(e2e::FileSize(CliSave() + "/huge.bin"), -1);
}

constexpr std::size_t kCutSize = 8u << 20;

// Waits until the receiver's temporary file holds what passed the relay in whole packets.
bool WaitHeld(const std::string& part, const CutPoint& cut) {
  return e2e::WaitUntil([&] { return e2e::FileSize(part) >= cut.whole; }, kWaitMs);
}

// corvane-cli -> window: a file cut mid-way (the relay stops the flow there) continues on the next
// run from what the window holds; the second run carries about the missing part only.
TEST_F(WinePeers, AFileCutOnTheWayIntoTheWindowIsResumed) {
  e2e::WriteFile(m_tmp / "c/r.bin", kCutSize, 9);
  const std::string part = WinSave() + "/.r.bin.corvane-part";
  {
    ListenWindow({});
    ASSERT_FALSE(HasFatalFailure());
    CutRelay relay;
    // The sender is killed past the cut: the relay drops what it still sends, so its end shows.
    ASSERT_TRUE(relay.Start(m_port, Plan(CutPlan::kMiddle), CutRelay::kOrderly));
    Cli cli;
    StartConnect(&cli, relay.Port(), {m_tmp / "c/r.bin"});
    CutPoint cut;
    ASSERT_TRUE(relay.WaitForCut(kWaitMs, &cut)) << relay.Trouble() << m_win.Describe();
    ASSERT_TRUE(WaitHeld(part, cut)) << m_win.Describe();
    cli.Signal(SIGKILL);
    Finish(&cli);
    EXPECT_EQ(m_winCode, 0) << m_logs;
  }
  const long long kept = e2e::FileSize(part);
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, static_cast<long long>(kCutSize));
  EXPECT_EQ(e2e::FileSize(WinSave() + "/r.bin"), -1) << "a cut file stands under its name";

  ListenWindow({});
  ASSERT_FALSE(HasFatalFailure());
  CutRelay counter;
  ASSERT_TRUE(counter.Start(m_port, Plan(CutPlan::kNever), CutRelay::kOrderly));
  Cli cli;
  StartConnect(&cli, counter.Port(), {m_tmp / "c/r.bin"});
  Finish(&cli);
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  ASSERT_EQ(m_winCode, 0) << m_logs;
  EXPECT_TRUE(Contains(m_winLog, "続きから受信します [r.bin] (" + std::to_string(kept) + " bytes)")) << m_logs;
  EXPECT_GE(counter.PassedToReceiver(), static_cast<long long>(kCutSize) - kept);
  EXPECT_LE(counter.PassedToReceiver(), static_cast<long long>(kCutSize) - kept + kOverhead);
  EXPECT_EQ(e2e::CompareFiles(m_tmp / "c/r.bin", WinSave() + "/r.bin"), "");
  EXPECT_EQ(e2e::FileSize(part), -1);
}

// window -> corvane-cli: the same the other way (the window connects, through the relay, to a
// listening corvane-cli).
TEST_F(WinePeers, AFileCutOnTheWayFromTheWindowIsResumed) {
  e2e::WriteFile(m_tmp / "w/r.bin", kCutSize, 10);
  const std::string part = CliSave() + "/.r.bin.corvane-part";
  {
    Cli cli;
    std::uint16_t port = 0;
    StartListenCli(&cli, &port);
    CutRelay relay;
    ASSERT_TRUE(relay.Start(port, Plan(CutPlan::kMiddle), CutRelay::kReset));
    m_win.Connect(WinSave(), relay.Port(), {m_tmp / "w/r.bin"});
    CutPoint cut;
    ASSERT_TRUE(relay.WaitForCut(kWaitMs, &cut)) << relay.Trouble() << m_win.Describe();
    ASSERT_TRUE(WaitHeld(part, cut)) << m_win.Describe();
    cli.Signal(SIGKILL);
    Finish(&cli);
    EXPECT_EQ(m_winCode, 0) << m_logs;
  }
  const long long kept = e2e::FileSize(part);
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, static_cast<long long>(kCutSize));
  EXPECT_EQ(e2e::FileSize(CliSave() + "/r.bin"), -1) << "a cut file stands under its name";
  // The window kept the file that did not arrive for the next connection: a fresh window queues it again.

  Cli cli;
  std::uint16_t port = 0;
  StartListenCli(&cli, &port);
  CutRelay counter;
  ASSERT_TRUE(counter.Start(port, Plan(CutPlan::kNever), CutRelay::kOrderly));
  m_win.Connect(WinSave(), counter.Port(), {m_tmp / "w/r.bin"});
  ASSERT_TRUE(cli.WaitForLine("受信完了", kWaitMs)) << m_win.Describe();
  m_win.PressDisconnect();
  Finish(&cli);
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  ASSERT_EQ(m_winCode, 0) << m_logs;
  EXPECT_TRUE(Contains(m_cliLog, "続きから受信します [r.bin] (" + std::to_string(kept) + " bytes)")) << m_logs;
  EXPECT_GE(counter.PassedToReceiver(), static_cast<long long>(kCutSize) - kept);
  EXPECT_LE(counter.PassedToReceiver(), static_cast<long long>(kCutSize) - kept + kOverhead);
  EXPECT_EQ(e2e::CompareFiles(m_tmp / "w/r.bin", CliSave() + "/r.bin"), "");
  EXPECT_EQ(e2e::FileSize(part), -1);
}

constexpr std::size_t kFlipSize = 1u << 20;

// corvane-cli -> window: one data byte changed on the way; the window reports the file damaged,
// leaves nothing under its name and counts the failure; the next run sends it whole.
TEST_F(WinePeers, AFileDamagedOnTheWayIntoTheWindowIsRefusedAndSentWholeNextTime) {
  e2e::WriteFile(m_tmp / "c/v.bin", kFlipSize, 11);
  {
    ListenWindow({});
    ASSERT_FALSE(HasFatalFailure());
    CutRelay relay;
    ASSERT_TRUE(relay.Start(m_port, Plan(CutPlan::kFlip), CutRelay::kOrderly));
    Cli cli;
    StartConnect(&cli, relay.Port(), {m_tmp / "c/v.bin"});
    Finish(&cli);
    CutPoint flip;
    ASSERT_TRUE(relay.WaitForCut(0, &flip)) << "no byte was changed\n" << m_logs;
  }
  EXPECT_TRUE(Contains(m_winLog, "ファイルが壊れています [v.bin]")) << m_logs;
  EXPECT_EQ(m_win.Count("failed-in"), 1) << m_logs;
  EXPECT_EQ(m_win.Count("received"), 0) << m_logs;
  EXPECT_EQ(e2e::FileSize(WinSave() + "/v.bin"), -1);

  ListenWindow({});
  ASSERT_FALSE(HasFatalFailure());
  CutRelay counter;
  ASSERT_TRUE(counter.Start(m_port, Plan(CutPlan::kNever), CutRelay::kOrderly));
  Cli cli;
  StartConnect(&cli, counter.Port(), {m_tmp / "c/v.bin"});
  Finish(&cli);
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  EXPECT_GE(counter.PassedToReceiver(), static_cast<long long>(kFlipSize)) << "not sent whole";
  EXPECT_EQ(m_win.Count("failed-in"), 0) << m_logs;
  EXPECT_EQ(e2e::CompareFiles(m_tmp / "c/v.bin", WinSave() + "/v.bin"), "");
}

// window -> corvane-cli: the same the other way; corvane-cli counts the failure (exit code 1).
TEST_F(WinePeers, AFileDamagedOnTheWayFromTheWindowIsRefusedAndSentWholeNextTime) {
  e2e::WriteFile(m_tmp / "w/v.bin", kFlipSize, 12);
  {
    Cli cli;
    std::uint16_t port = 0;
    StartListenCli(&cli, &port);
    CutRelay relay;
    ASSERT_TRUE(relay.Start(port, Plan(CutPlan::kFlip), CutRelay::kOrderly));
    m_win.Connect(WinSave(), relay.Port(), {m_tmp / "w/v.bin"});
    ASSERT_TRUE(cli.WaitForLine("受信完了", kWaitMs)) << m_win.Describe();
    m_win.PressDisconnect();
    Finish(&cli);
    CutPoint flip;
    ASSERT_TRUE(relay.WaitForCut(0, &flip)) << "no byte was changed\n" << m_logs;
  }
  EXPECT_TRUE(Contains(m_cliLog, "ファイルが壊れています [v.bin]")) << m_logs;
  EXPECT_EQ(m_cliCode, 1) << m_logs;
  EXPECT_NE(m_cliErr.find("Received: 0 files, 1 failed"), std::string::npos) << m_logs;
  EXPECT_EQ(e2e::FileSize(CliSave() + "/v.bin"), -1);

  Cli cli;
  std::uint16_t port = 0;
  StartListenCli(&cli, &port);
  CutRelay counter;
  ASSERT_TRUE(counter.Start(port, Plan(CutPlan::kNever), CutRelay::kOrderly));
  m_win.Connect(WinSave(), counter.Port(), {m_tmp / "w/v.bin"});
  ASSERT_TRUE(cli.WaitForLine("受信完了", kWaitMs)) << m_win.Describe();
  m_win.PressDisconnect();
  Finish(&cli);
  ASSERT_EQ(m_cliCode, 0) << m_logs;
  EXPECT_GE(counter.PassedToReceiver(), static_cast<long long>(kFlipSize)) << "not sent whole";
  EXPECT_EQ(e2e::CompareFiles(m_tmp / "w/v.bin", CliSave() + "/v.bin"), "");
}

}  // namespace
