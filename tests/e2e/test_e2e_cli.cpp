// corvane-cli as a person meets it, with real processes on loopback: the argument rules, the save
// folder's check, Ctrl-C and SIGTERM during a transfer, and the account at the end of a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/status_line.h"
#include "tests/e2e/cli_harness.h"

namespace fs = std::filesystem;
using e2e::Cli;
using e2e::TempDir;

namespace {

constexpr int kWaitMs = 30000;  // the longest any process of these tests may take

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "'" + a + "' ";
  return s;
}

// --- the command line ---

TEST(CliArguments, BadUsageIs2WithTheReasonAndNothingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::string port = std::to_string(e2e::FreePort());
  const std::vector<Case> cases = {
      {{"listen", "0"}, "port 0: a number from 1 to 65535"},
      {{"listen", "99999"}, "port 99999: a number from 1 to 65535"},
      {{"listen", "65536", "--save", "in"}, "port 65536"},
      {{"connect", "127.0.0.1:abc"}, "port abc: a number from 1 to 65535"},
      {{"connect", "127.0.0.1:0"}, "port 0"},
      {{"connect", "127.0.0.1:"}, "port : a number"},
      {{"connect", "[::1"}, "a '[' without its ']'"},
      {{"connect", "[::1]:x"}, "port x"},
      {{"connect", "a:b:c"}, "not an IPv6 address"},
      {{"listen", port, "--bind", "localhost"}, "--bind localhost: an IPv4 or IPv6 address"},
      {{"connect", "127.0.0.1:" + port, "--stay"}, "--bind and --stay belong to listen"},
      {{"listen", "--linger"}, "--linger needs a value"},
      {{"fly"}, "unknown command fly"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Cli cli;
    cli.Start(c.args, tmp.Path(), "usage");
    EXPECT_EQ(cli.Wait(10000), 2) << Shown(c.args);
    const std::string err = cli.Err();
    EXPECT_EQ(err.rfind("corvane-cli: ", 0), 0u) << Shown(c.args) << err;
    EXPECT_TRUE(Has(err, c.said)) << Shown(c.args) << err;
    EXPECT_TRUE(Has(err, "\nTry 'corvane-cli --help'.\n")) << Shown(c.args) << err;
    EXPECT_EQ(cli.LogLines(), std::vector<std::string>()) << Shown(c.args);  // no log: nothing began
    EXPECT_FALSE(fs::exists(tmp / "Received Files")) << Shown(c.args);
  }
}

TEST(CliArguments, HelpAndVersionGoToStandardOutput) {
  TempDir tmp;
  Cli help;
  help.Start({"--help"}, tmp.Path(), "help");
  EXPECT_EQ(help.Wait(10000), 0);
  const auto usage = help.LogLines();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage[0], "Usage:");
  EXPECT_TRUE(Has(Joined(usage), "--version")) << Joined(usage);
  EXPECT_EQ(help.Err(), "");

  Cli version;
  version.Start({"--version"}, tmp.Path(), "version");
  EXPECT_EQ(version.Wait(10000), 0);
  const auto lines = version.LogLines();
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_EQ(lines[0].rfind("corvane-cli ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), 12u);
  EXPECT_EQ(version.Err(), "");
}

// --- the save folder ---

TEST(CliSaveFolder, ASaveFolderThatCannotBeMadeIs2WithTheSystemsReason) {
  TempDir tmp;
  e2e::WriteText(tmp / "file", "a file where a folder should be");
  const std::string port = std::to_string(e2e::FreePort());
  const std::vector<std::vector<std::string>> runs = {
      {"listen", port, "--save", tmp / "file"},
      {"listen", port, "--save", tmp / "file/in/deeper"},
      {"connect", "127.0.0.1:" + port, "--save", "file/in"},  // relative to the current folder
  };
  for (const auto& args : runs) {
    Cli cli;
    cli.Start(args, tmp.Path(), "save");
    EXPECT_EQ(cli.Wait(10000), 2) << Shown(args);
    EXPECT_EQ(cli.Err(), "corvane-cli: the save folder cannot be used: cannot make the folder " + tmp / "file" +
                             ": Not a directory\n")
        << Shown(args);
    EXPECT_EQ(cli.LogLines(), std::vector<std::string>()) << Shown(args);  // before the network
  }
  EXPECT_EQ(e2e::ReadAll(tmp / "file"), "a file where a folder should be");
}

TEST(CliSaveFolder, AMissingSaveFolderIsMadeAtStartAndLeftEmpty) {
  TempDir tmp;
  Cli named;
  e2e::StartListen(&named, {"--save", tmp / "new/deep/in"}, tmp.Path(), "named");
  Cli byDefault;
  e2e::StartListen(&byDefault, {}, tmp.Path(), "default");
  // Listening means the check has passed.
  EXPECT_TRUE(fs::is_directory(tmp / "new/deep/in"));
  EXPECT_TRUE(fs::is_empty(tmp / "new/deep/in"));  // the probe file is gone
  EXPECT_TRUE(fs::is_directory(tmp / "Received Files"));
  EXPECT_TRUE(fs::is_empty(tmp / "Received Files"));
  named.Signal(SIGTERM);
  byDefault.Signal(SIGTERM);
  EXPECT_EQ(named.Wait(kWaitMs), 143);
  EXPECT_EQ(byDefault.Wait(kWaitMs), 143);
}

// --- Ctrl-C and SIGTERM while a file moves ---

struct StopCase {
  int sig;
  bool bStopSender;  // the signal goes to the sending end (else to the receiving end)
};

std::string CaseName(const ::testing::TestParamInfo<StopCase>& info) {
  return std::string(info.param.sig == SIGINT ? "Int" : "Term") + (info.param.bStopSender ? "ToSender" : "ToReceiver");
}

class StopDuringTransfer : public ::testing::TestWithParam<StopCase> {
 protected:
  // Far more than the socket buffers of both ends hold: with one end frozen the file cannot
  // arrive whole, so the stop lands while it moves.
  static constexpr long long kBig = 64ll << 20;

  std::string Logs() const {
    return "--- listen:\n" + Joined(m_listen.LogLines()) + m_listen.Err() + "--- connect:\n" +
           Joined(m_connect.LogLines()) + m_connect.Err();
  }

  TempDir m_tmp;
  Cli m_listen;   // receives
  Cli m_connect;  // sends
};

TEST_P(StopDuringTransfer, EndsWith128PlusTheSignalPuttingBackWhatWasNotSentAndKeepingThePart) {
  const StopCase c = GetParam();
  e2e::WriteFile(m_tmp / "c/big.bin", kBig, 3);
  const std::string save = m_tmp / "ls";
  const std::uint16_t port = e2e::StartListen(&m_listen, {"--save", save}, m_tmp.Path());
  m_connect.Start({"connect", "127.0.0.1:" + std::to_string(port), m_tmp / "c/big.bin", "--save", m_tmp / "cs"},
                  m_tmp.Path(), "connect");
  // The file has begun: the receiver has written some of it. Then the other end is frozen at
  // once, so the file cannot come whole (the check below sees that it did not).
  Cli& stopped = c.bStopSender ? m_connect : m_listen;
  Cli& frozen = c.bStopSender ? m_listen : m_connect;
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::TreeBytes(save) > 0; }, kWaitMs)) << Logs();
  frozen.Signal(SIGSTOP);
  ASSERT_LT(e2e::TreeBytes(save), kBig) << Logs();
  ASSERT_TRUE(m_listen.WaitForLine("受信中 [big.bin] (" + std::to_string(kBig) + " bytes)", kWaitMs)) << Logs();
  stopped.Signal(c.sig);
  EXPECT_EQ(stopped.Wait(kWaitMs), 128 + c.sig) << Logs();
  frozen.Signal(SIGCONT);
  EXPECT_EQ(frozen.Wait(kWaitMs), 3) << Logs();  // the connection was lost with the file on its way

  // What the user was told at the stopped end.
  const std::string err = stopped.Err();
  EXPECT_TRUE(Has(err, c.sig == SIGINT ? "Stopped by Ctrl-C." : "Stopped by SIGTERM.")) << Logs();
  EXPECT_TRUE(Has(err, "Sent:     0 files, 0 already there, 0 failed")) << Logs();
  EXPECT_TRUE(Contains(stopped.LogLines(), "切断しました")) << Logs();
  // The sender put the file back: it ends with it still queued, whichever end was stopped.
  EXPECT_TRUE(Has(m_connect.Err(), "Not sent: 1 entry left in the queue")) << Logs();
  EXPECT_FALSE(Contains(m_connect.LogLines(), "送信完了")) << Logs();
  // The receiver keeps the part that came.
  EXPECT_TRUE(Has(m_listen.Err(), "Received: 0 files, 0 failed, 1 cut off (kept in part)")) << Logs();
  const long long kept = e2e::TreeBytes(save);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kBig);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringTransfer,
                         ::testing::Values(StopCase{SIGINT, true}, StopCase{SIGTERM, true}, StopCase{SIGINT, false},
                                           StopCase{SIGTERM, false}),
                         CaseName);

// --- the status line on a terminal ---

// The status lines drawn on a terminal, in order: what follows each "\r\033[K" up to the next
// control character, where it begins with a direction.
std::vector<std::string> StatusLines(const std::string& text) {
  std::vector<std::string> lines;
  const std::string kClear = "\r\033[K";
  for (std::size_t i = text.find(kClear); i != std::string::npos; i = text.find(kClear, i + 1)) {
    const std::size_t from = i + kClear.size();
    std::size_t to = from;
    while (to < text.size() && static_cast<unsigned char>(text[to]) >= 0x20) ++to;
    const std::string line = text.substr(from, to - from);
    if (line.rfind("send ", 0) == 0 || line.rfind("recv ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::string LastStatusLine(const Cli& cli) {
  const auto lines = StatusLines(cli.TerminalText());
  return lines.empty() ? std::string() : lines.back();
}

TEST(CliTerminal, TheStatusLineFitsTheTerminalAndFollowsAResize) {
  TempDir tmp;
  Cli listen;
  listen.StartOnTerminal({"listen", std::to_string(e2e::FreePort()), "--save", tmp / "in"}, tmp.Path(), "listen", 60);
  ASSERT_TRUE(e2e::WaitUntil([&] { return !LastStatusLine(listen).empty(); }, kWaitMs)) << listen.TerminalText();
  EXPECT_EQ(LastStatusLine(listen), "send 0/0 files 0 B/0 B 0K/s | recv 0/0 files 0 B/0 B 0K/s");
  // Narrower: the line is drawn again for the new width, one column short of it.
  listen.ResizeTerminal(30);
  EXPECT_TRUE(e2e::WaitUntil([&] { return LastStatusLine(listen) == "send 0/0 0K/s | recv 0/0 0K/s"; }, kWaitMs))
      << LastStatusLine(listen);
  listen.ResizeTerminal(20);
  EXPECT_TRUE(e2e::WaitUntil([&] { return LastStatusLine(listen) == "send 0/0 0K/s | rec"; }, kWaitMs))
      << LastStatusLine(listen);
  listen.Signal(SIGTERM);
  EXPECT_EQ(listen.Wait(kWaitMs), 143);
  // The line is taken away before the account.
  EXPECT_TRUE(Has(listen.TerminalText(), "\r\033[KStopped by SIGTERM.")) << listen.TerminalText();
  // The log stays on stdout, the terminal holds none of it.
  const auto log = listen.LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "保存先 [" + tmp / "in" + "/]");
  EXPECT_FALSE(Has(listen.TerminalText(), "保存先")) << listen.TerminalText();
}

TEST(CliTerminal, DuringATransferNoStatusLineIsWiderThanTheTerminal) {
  TempDir tmp;
  e2e::WriteFile(tmp / "c/big.bin", 16u << 20, 5);
  e2e::WriteFile(tmp / "c/small.txt", 10, 6);
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", tmp / "ls"}, tmp.Path());
  Cli connect;
  connect.StartOnTerminal({"connect", "127.0.0.1:" + std::to_string(port), tmp / "c/big.bin", tmp / "c/small.txt",
                           "--save", tmp / "cs"},
                          tmp.Path(), "connect", 40);
  EXPECT_EQ(connect.Wait(kWaitMs), 0);
  EXPECT_EQ(listen.Wait(kWaitMs), 0);
  const auto lines = StatusLines(connect.TerminalText());
  ASSERT_FALSE(lines.empty()) << connect.TerminalText();
  for (const std::string& line : lines) EXPECT_LE(TextColumns(line), 39) << line;
  EXPECT_EQ(lines.back().rfind("send 2/2", 0), 0u) << lines.back();  // both files done, from the events
  // The log on stdout holds no trace of the terminal's line.
  for (const std::string& l : connect.LogLines()) EXPECT_EQ(l.find('\033'), std::string::npos) << l;
}

// --- the log on standard output ---

// Lines that come faster than they are written go out together: every one still comes, in order,
// and the last of a burst is out while nothing else happens. The sender speaks the original
// protocol and lingers, so the receiver has nothing more to log for seconds after the burst.
TEST(CliLog, ABurstOfLinesComesWholeAndInOrderAlsoWhenNothingFollows) {
  TempDir tmp;
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) e2e::WriteFile(tmp / ("c/t/f" + std::to_string(1000 + i)), 100, 1 + i);
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", tmp / "ls"}, tmp.Path());
  Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(port), tmp / "c/t", "--classic", "--linger", "2", "--save",
                 tmp / "cs"},
                tmp.Path(), "connect");
  ASSERT_TRUE(listen.WaitForLine("受信完了", kWaitMs)) << Joined(listen.LogLines());
  const std::vector<std::string> lines = listen.LogLines();  // what came out during the linger
  EXPECT_TRUE(connect.Running()) << "the sender did not linger: the test shows nothing";
  EXPECT_EQ(connect.Wait(kWaitMs), 0);
  EXPECT_EQ(listen.Wait(kWaitMs), 0);
  std::vector<std::string> sent;
  for (const std::string& l : connect.LogLines()) {
    if (l.rfind("送信中 [", 0) == 0) sent.push_back(l.substr(std::string("送信中 [").size()));
  }
  std::vector<std::string> received;
  for (const std::string& l : lines) {
    if (l.rfind("受信中 [", 0) == 0) received.push_back(l.substr(std::string("受信中 [").size()));
  }
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(received, sent);
}

// --- the account ---

TEST(CliAccount, ARunWithASentASkippedAndFailedFilesIsCountedAtBothEnds) {
  TempDir tmp;
  e2e::WriteFile(tmp / "c/t/sent.txt", 1000, 1);
  e2e::WriteFile(tmp / "c/t/same.txt", 500, 2);
  e2e::WriteFile(tmp / "c/t/bad\xff.txt", 5, 3);  // not UTF-8: cannot travel
  e2e::WriteFile(tmp / "c/t/blocked.txt", 7, 4);  // the receiver cannot create it
  e2e::WriteFile(tmp / "ls/t/same.txt", 500, 9);
  e2e::MakeDirs(tmp / "ls/t/blocked.txt");
  Cli listen;
  // The original protocol: the same size alone makes a file already there.
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", tmp / "ls", "--classic"}, tmp.Path());
  Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(port), tmp / "c/t", "--save", tmp / "cs", "--classic"},
                tmp.Path(), "connect");
  EXPECT_EQ(connect.Wait(kWaitMs), 1);
  EXPECT_EQ(listen.Wait(kWaitMs), 1);
  const std::string logs = "--- listen:\n" + Joined(listen.LogLines()) + listen.Err() + "--- connect:\n" +
                           Joined(connect.LogLines()) + connect.Err();

  const std::string sent = connect.Err();
  EXPECT_EQ(sent.rfind("Sent:     1 file, 1 already there, 2 failed\nReceived: 0 files, 0 failed\nBytes:    ", 0), 0u)
      << logs;
  EXPECT_EQ(Count(sent, "Failed:   sending "), 1u) << logs;
  EXPECT_EQ(Count(sent, "          sending "), 1u) << logs;
  EXPECT_FALSE(Has(sent, "Not sent:")) << logs;

  const std::string received = listen.Err();
  EXPECT_EQ(received.rfind("Sent:     0 files, 0 already there, 0 failed\nReceived: 2 files, 1 failed\nBytes:    ", 0),
            0u)
      << logs;
  EXPECT_EQ(Count(received, "Failed:   receiving "), 1u) << logs;
  EXPECT_EQ(e2e::ReadAll(tmp / "ls/t/sent.txt"), e2e::ReadAll(tmp / "c/t/sent.txt"));
}

}  // namespace
