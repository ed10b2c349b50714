// Two corvane-cli processes that greet each other: what the features between Corvane programs do
// end to end, and what changes when one end speaks the original protocol only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_harness.h"

namespace {

using e2e::Cli;
using e2e::TempDir;

constexpr int kWaitMs = 60000;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines) {
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

void SetMtime(const std::string& path, long sec) {
  const timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

long Mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_mtim.tv_sec);
}

class Peers : public ::testing::Test {
 protected:
  std::string ListenSave() const { return m_tmp / "ls"; }
  std::string ConnectSave() const { return m_tmp / "cs"; }

  void RunPair(const std::vector<std::string>& listenArgs, const std::vector<std::string>& connectArgs) {
    std::vector<std::string> la{"--save", ListenSave()};
    la.insert(la.end(), listenArgs.begin(), listenArgs.end());
    Cli listen;
    const std::uint16_t port = e2e::StartListen(&listen, la, m_tmp.Path());
    std::vector<std::string> ca{"connect", "127.0.0.1:" + std::to_string(port), "--save", ConnectSave()};
    ca.insert(ca.end(), connectArgs.begin(), connectArgs.end());
    Cli connect;
    connect.Start(ca, m_tmp.Path(), "connect");
    m_connectCode = connect.Wait(kWaitMs);
    m_listenCode = listen.Wait(kWaitMs);
    m_listenLog = listen.LogLines();
    m_connectLog = connect.LogLines();
    m_logs = "--- listen:\n" + Joined(m_listenLog) + listen.Err() + "--- connect:\n" + Joined(m_connectLog) +
             connect.Err();
  }

  TempDir m_tmp;
  int m_listenCode = -1;
  int m_connectCode = -1;
  std::vector<std::string> m_listenLog;
  std::vector<std::string> m_connectLog;
  std::string m_logs;
};

// Both ends greet, agree, and move trees both ways at once; names in any script arrive as they
// are, two folders that differ in one accent stay two.
TEST_F(Peers, GreetBothWaysAndNamesInAnyScriptArriveAsTheyAre) {
  e2e::WriteFile(m_tmp / "c/t/café.txt", 1000, 1);
  e2e::WriteFile(m_tmp / "c/t/😀.txt", 2000, 2);
  e2e::WriteFile(m_tmp / "c/t/josé/a.txt", 10, 3);
  e2e::WriteFile(m_tmp / "c/t/josè/a.txt", 11, 4);
  e2e::WriteFile(m_tmp / "c/t/big.bin", 3u << 20, 5);
  e2e::WriteFile(m_tmp / "l/u/表/b.txt", 300, 6);
  RunPair({m_tmp / "l/u"}, {m_tmp / "c/t"});
  ASSERT_EQ(m_connectCode, 0) << m_logs;
  ASSERT_EQ(m_listenCode, 0) << m_logs;
  EXPECT_TRUE(AnyStartsWith(m_listenLog, "相手: Corvane/1 host=")) << m_logs;
  EXPECT_TRUE(AnyStartsWith(m_connectLog, "相手: Corvane/1 host=")) << m_logs;
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "c")), e2e::ReadTree(ListenSave())), "") << m_logs;
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "l")), e2e::ReadTree(ConnectSave())), "") << m_logs;
  // A received file has the sender's modification time.
  SetMtime(m_tmp / "c/t/café.txt", 1500000000);
  RunPair({}, {m_tmp / "c/t"});
  ASSERT_EQ(m_connectCode, 0) << m_logs;
  EXPECT_EQ(Mtime(ListenSave() + "/t/café.txt"), 1500000000) << m_logs;
}

// The quick check: same size and same modification time is "already there"; a file changed to
// the same size is sent again.
TEST_F(Peers, AFileChangedToTheSameSizeIsSentAgain) {
  e2e::WriteFile(m_tmp / "c/t/same.txt", 500, 1);
  e2e::WriteFile(m_tmp / "c/t/edited.txt", 500, 2);
  RunPair({}, {m_tmp / "c/t"});
  ASSERT_EQ(m_connectCode, 0) << m_logs;
  e2e::WriteFile(m_tmp / "c/t/edited.txt", 500, 3);  // new contents, the same size
  SetMtime(m_tmp / "c/t/edited.txt", 1600000000);
  RunPair({}, {m_tmp / "c/t"});
  ASSERT_EQ(m_connectCode, 0) << m_logs;
  EXPECT_TRUE(Contains(m_connectLog, "送信先が存在 [t/same.txt]")) << m_logs;
  EXPECT_TRUE(Contains(m_connectLog, "送信中 [t/edited.txt] (500 bytes)")) << m_logs;
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/t/edited.txt"), e2e::ReadAll(m_tmp / "c/t/edited.txt"));
}

// An idle Corvane listener tells connect that it has nothing to send: connect ends at once,
// not after its linger (a minute here, longer than this test waits).
TEST_F(Peers, ConnectEndsWithoutItsLingerWhenThePeerIsIdle) {
  e2e::WriteFile(m_tmp / "c/a.txt", 100, 1);
  RunPair({}, {m_tmp / "c/a.txt", "--linger", "600"});
  EXPECT_EQ(m_connectCode, 0) << m_logs;
  EXPECT_EQ(m_listenCode, 0) << m_logs;
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/a.txt"), e2e::ReadAll(m_tmp / "c/a.txt"));
}

// Many small files between two Corvane programs go pipelined: they arrive whole, a file already
// there and one the receiver refuses among them change nothing for the others, and the sender
// tells each file's outcome in the order the receiver took the opens.
TEST_F(Peers, ManySmallFilesArriveWholeAndTheirOutcomesComeInOrder) {
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 100; ++f) {
      e2e::WriteFile(m_tmp / ("c/t/d" + std::to_string(d) + "/f" + std::to_string(f)), 1 + 37 * f, 100 * d + f);
    }
  }
  e2e::WriteFile(m_tmp / "c/t/d1/present", 700, 7);
  e2e::WriteFile(ListenSave() + "/t/d1/present", 700, 7);
  SetMtime(m_tmp / "c/t/d1/present", 1600000000);
  SetMtime(ListenSave() + "/t/d1/present", 1600000000);
  e2e::WriteFile(m_tmp / "c/t/d2/refused", 800, 8);
  e2e::MakeDirs(ListenSave() + "/t/d2/refused");  // a folder stands under the name
  RunPair({}, {m_tmp / "c/t"});
  EXPECT_EQ(m_connectCode, 1) << m_logs;  // the refused file
  EXPECT_EQ(m_listenCode, 1) << m_logs;
  EXPECT_TRUE(AnyStartsWith(m_connectLog, "相手: Corvane/1 host=")) << m_logs;
  for (const std::string& l : m_connectLog) {
    if (l.rfind("相手: ", 0) == 0) {
      EXPECT_NE(l.find(" pipeline"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(Contains(m_connectLog, "送信先が存在 [t/d1/present]")) << m_logs;
  EXPECT_TRUE(Contains(m_connectLog, "送信不能 [t/d2/refused]")) << m_logs;
  // The files that went, in the sender's order and in the receiver's.
  auto named = [](const std::vector<std::string>& log, const std::string& pre) {
    std::vector<std::string> names;
    for (const std::string& l : log) {
      if (l.rfind(pre, 0) == 0) names.push_back(l.substr(pre.size(), l.find(']') - pre.size()));
    }
    return names;
  };
  const std::vector<std::string> sent = named(m_connectLog, "送信中 [");
  std::vector<std::string> received = named(m_listenLog, "受信中 [");
  received.erase(std::remove(received.begin(), received.end(), "t/d1/present"), received.end());
  EXPECT_EQ(sent.size(), 300u) << m_logs;
  EXPECT_EQ(sent, received) << m_logs;
  e2e::Tree want = e2e::AsSent(e2e::ReadTree(m_tmp / "c"));
  e2e::Tree got = e2e::ReadTree(ListenSave());
  ASSERT_EQ(want.erase("t/d2/refused"), 1u);
  ASSERT_EQ(got.erase("t/d2/refused/"), 1u);  // the folder that stood there
  EXPECT_EQ(e2e::CompareTrees(want, got), "") << m_logs;
}

// A sender killed while many small files are in flight: every file the receiver shows under its
// name is whole, and the next run brings the rest, so that the trees end up the same.
TEST_F(Peers, SmallFilesCutOffInFlightAreWholeOrAbsentAndTheNextRunBringsTheRest) {
  constexpr int kFolders = 40;
  constexpr int kPerFolder = 100;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kPerFolder; ++f) {
      e2e::WriteFile(m_tmp / ("c/t/d" + std::to_string(d) + "/f" + std::to_string(f)), 1 + 29 * f, 1000 * d + f);
    }
  }
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", ListenSave()}, m_tmp.Path());
  Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(port), m_tmp / "c/t", "--save", ConnectSave()}, m_tmp.Path(),
                "connect");
  // A tenth of the folders begun (they are made as their first files arrive): the files after
  // them are on their way.
  auto foldersMade = [this] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(ListenSave() + "/t", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (foldersMade() < kFolders / 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  connect.Signal(SIGKILL);
  EXPECT_EQ(connect.Wait(kWaitMs), 128 + SIGKILL);
  EXPECT_GE(listen.Wait(kWaitMs), 0) << "the listener ends";
  const int made = foldersMade();
  ASSERT_GE(made, kFolders / 10) << Joined(listen.LogLines());
  ASSERT_LT(made, kFolders) << "not cut off";
  const e2e::Tree sent = e2e::AsSent(e2e::ReadTree(m_tmp / "c"));
  int whole = 0;
  for (const auto& entry : e2e::ReadTree(ListenSave())) {
    const std::string& name = entry.first;
    if (entry.second.bFolder || name.find("/.") != std::string::npos) continue;  // folders, parts
    const auto it = sent.find(name);
    ASSERT_NE(it, sent.end()) << name;
    EXPECT_EQ(e2e::CompareFiles(it->second.absPath, entry.second.absPath), "") << name << " is under its name";
    ++whole;
  }
  EXPECT_GT(whole, 0);

  RunPair({}, {m_tmp / "c/t"});
  EXPECT_EQ(m_connectCode, 0) << m_logs;
  EXPECT_EQ(m_listenCode, 0) << m_logs;
  EXPECT_EQ(e2e::CompareTrees(sent, e2e::ReadTree(ListenSave())), "") << m_logs;
}

// One end --classic: no greeting from it, the other end speaks the original protocol toward it
// (files of 2 GiB or more refused, names escaped and still arriving by their names).
TEST_F(Peers, AClassicEndGetsTheOriginalProtocol) {
  e2e::WriteFile(m_tmp / "c/t/café.txt", 100, 1);
  e2e::MakeDirs(m_tmp / "c/t");
  ASSERT_TRUE(e2e::WriteSparse(m_tmp / "c/t/huge.bin", 2147483648LL, {0}));
  RunPair({"--classic"}, {m_tmp / "c/t"});
  EXPECT_EQ(m_connectCode, 1) << m_logs;
  EXPECT_EQ(m_listenCode, 0) << m_logs;
  EXPECT_FALSE(AnyStartsWith(m_connectLog, "相手: ")) << m_logs;  // the classic end sent no greeting
  EXPECT_TRUE(AnyStartsWith(m_listenLog, "相手: Corvane/1 host=")) << m_logs;  // but it hears one
  EXPECT_TRUE(Contains(m_connectLog, "ファイルが大きすぎます [t/huge.bin]")) << m_logs;
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/t/café.txt"), e2e::ReadAll(m_tmp / "c/t/café.txt")) << m_logs;
  EXPECT_EQ(e2e::FileSize(ListenSave() + "/t/huge.bin"), -1);
}

// A file cut off half way continues where it stopped: the second run sends about the missing half.
TEST_F(Peers, ACutFileIsResumedWhereItStopped) {
  constexpr long long kSize = 200LL << 20;
  e2e::WriteFile(m_tmp / "c/big.bin", static_cast<std::size_t>(kSize), 7);
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--save", ListenSave()}, m_tmp.Path());
  Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(port), m_tmp / "c/big.bin", "--save", ConnectSave()},
                m_tmp.Path(), "connect");
  const std::string part = ListenSave() + "/.big.bin.corvane-part";
  // The cut: the sender is frozen once the receiver holds half, checked to be short, then killed.
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::FileSize(part) >= kSize / 2; }, kWaitMs));
  connect.Signal(SIGSTOP);
  ASSERT_LT(e2e::FileSize(part), kSize) << "the file arrived whole before the cut";
  connect.Signal(SIGKILL);
  connect.Wait(kWaitMs);
  listen.Wait(kWaitMs);
  const long long kept = e2e::FileSize(part);
  ASSERT_GE(kept, kSize / 2);
  EXPECT_EQ(e2e::FileSize(ListenSave() + "/big.bin"), -1) << "a cut file stands under its name";

  RunPair({}, {m_tmp / "c/big.bin"});
  ASSERT_EQ(m_connectCode, 0) << m_logs;
  ASSERT_EQ(m_listenCode, 0) << m_logs;
  EXPECT_TRUE(Contains(m_listenLog, "続きから受信します [big.bin] (" + std::to_string(kept) + " bytes)")) << m_logs;
  EXPECT_EQ(e2e::CompareFiles(m_tmp / "c/big.bin", ListenSave() + "/big.bin"), "");
  EXPECT_EQ(e2e::FileSize(part), -1);
}

}  // namespace
