// Faults end to end. A file "looks complete" when its length is the length of the file that the
// sender has: the sender's same-size test would then skip it for good. So at every moment a
// connection breaks, each received file has either a length other than its source's or exactly
// its source's bytes; the next connections then bring every file whole.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "tests/faults/child.h"
#include "tests/transfer/transfer_fixture.h"
#include "ui/headless/headless.h"

namespace faults_test {
namespace {

namespace fs = std::filesystem;
using transfer_test::Packet;
using transfer_test::Pattern;
using transfer_test::ReadFile;
using transfer_test::WriteFile;

class FaultTest : public transfer_test::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    m_seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    RecordProperty("seed", std::to_string(m_seed));
    m_rng.seed(m_seed);
  }

  // Large files, where a break lands inside a file, and many small ones.
  void MakeTree(const std::string& root) {
    for (int i = 0; i < 4; ++i) WriteFile(root + "/big" + std::to_string(i), Pattern(8 * 1024 * 1024 + i, 10 + i));
    for (int i = 0; i < 5; ++i) WriteFile(root + "/sub/mid" + std::to_string(i), Pattern(300000 + i, 20 + i));
    for (int i = 0; i < 20; ++i) WriteFile(root + "/sub/deep/s" + std::to_string(i), Pattern(1 + 250 * i, 30 + i));
    WriteFile(root + "/empty", "");
  }

  // No received file looks complete without being so; counts the files that are visibly partial.
  void CheckNothingLooksComplete(const std::string& saved, const std::string& src, int* pPartial) {
    if (!fs::exists(saved)) return;
    for (const auto& e : fs::recursive_directory_iterator(saved)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), saved).string();
      ASSERT_TRUE(fs::exists(src + "/" + rel)) << "a file that was never sent: " << rel;
      if (fs::file_size(e.path()) == fs::file_size(src + "/" + rel)) {
        EXPECT_TRUE(SameBytes(e.path().string(), src + "/" + rel))
            << rel << " has its source's length but not its bytes (seed " << m_seed << ")";
      } else {
        ++*pPartial;
      }
    }
  }

  void ExpectSameTree(const std::string& saved, const std::string& src) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), src).string();
      EXPECT_TRUE(SameBytes(saved + "/" + rel, e.path().string())) << rel << " is missing or differs\n" << LogText();
      ++n;
    }
    int m = 0;
    for (const auto& e : fs::recursive_directory_iterator(saved)) m += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(m, n);
  }

  // True when both files exist and hold the same bytes.
  static bool SameBytes(const std::string& a, const std::string& b) {
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool bSame = fa != nullptr && fb != nullptr;
    static char bufA[1 << 20];
    static char bufB[1 << 20];
    while (bSame) {
      const std::size_t na = std::fread(bufA, 1, sizeof bufA, fa);
      const std::size_t nb = std::fread(bufB, 1, sizeof bufB, fb);
      bSame = na == nb && std::memcmp(bufA, bufB, na) == 0;
      if (na == 0) break;
    }
    if (fa != nullptr) std::fclose(fa);
    if (fb != nullptr) std::fclose(fb);
    return bSame;
  }

  std::string LogText() {
    std::string text;
    for (const std::string& line : Log()) text += line + "\n";
    return text;
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : Log()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool WaitForPrefix(const std::string& prefix, int n, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
      if (CountPrefix(prefix) >= n) return true;
      SleepMs(5);
    }
    return false;
  }

  // Connects the window; tries again while the peer's listening socket is not up yet (its log
  // line comes just before it listens).
  void ConnectWindowTo(std::uint16_t port) {
    const int before = CountLog("接続しました [127.0.0.1]");
    std::uint32_t p = port;
    for (int attempt = 0; attempt < 100 && CountLog("接続しました [127.0.0.1]") == before; ++attempt) {
      if (attempt > 0) SleepMs(20);
      OnUi(
          [](void* ctx) {
            g_wnd.PrepareConnect();
            g_wnd.ConnectTo("127.0.0.1", *static_cast<std::uint32_t*>(ctx));
          },
          &p);
    }
    ASSERT_GT(CountLog("接続しました [127.0.0.1]"), before);
  }
  void ListenWindowOn(std::uint16_t port) {
    std::uint32_t p = port;
    OnUi(
        [](void* ctx) {
          g_wnd.PrepareConnect();
          g_wnd.m_nListenAddr = ParseDottedIPv4("127.0.0.1");
          g_wnd.Listen(*static_cast<std::uint32_t*>(ctx));
        },
        &p);
  }
  // A corvane-cli that listens on a fresh port; false when it does not come up.
  bool StartListeningCli(Child* cli, std::uint16_t* port, const std::string& save, long fileSizeLimit = 0) {
    *port = testing_support::FreePort();
    if (!cli->Start({"listen", std::to_string(*port), "--bind", "127.0.0.1", "--save", save},
                    m_tmp.Path() + "/cli.out", fileSizeLimit)) {
      return false;
    }
    return cli->WaitForOutput("接続を待っています", 10000);
  }

  unsigned m_seed = 0;
  std::mt19937 m_rng;
};

constexpr int kRounds = 15;

TEST_F(FaultTest, ReceiverKilledAtRandomMomentsLosesNothing) {
  MakeTree(Src("tree"));
  const std::string cliSave = m_tmp.Path() + "/cli-save";
  SetQueue({">" + Src(""), "tree"});
  int partial = 0;
  int rounds = 0;
  for (; rounds < kRounds && Queue().size() > 1; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds) + ", seed " + std::to_string(m_seed));
    Child cli;
    std::uint16_t port = 0;
    ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave));
    const int before = CountPrefix("送信中 [");
    ConnectWindowTo(port);
    WaitForPrefix("送信中 [", before + 1 + static_cast<int>(m_rng() % 3), 10000);
    SleepMs(static_cast<int>(m_rng() % 30));
    cli.Kill();
    ASSERT_TRUE(WaitWorkersEnded(10000));
    CheckNothingLooksComplete(cliSave + "/tree", Src("tree"), &partial);
  }
  EXPECT_GT(partial, 0) << "no break landed inside a file";

  // The queue kept what was not done: one more connection finishes it.
  Child cli;
  std::uint16_t port = 0;
  ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave));
  const int idle = Events(WndEvent::kQueueIdle);
  ConnectWindowTo(port);
  ASSERT_TRUE(WaitEvents(WndEvent::kQueueIdle, idle + 1, 60000));
  DisconnectAndWait();
  EXPECT_EQ(cli.Wait(10000), 0) << cli.Output();
  EXPECT_EQ(Queue(), std::vector<std::string>{">" + Src("")});
  ExpectSameTree(cliSave + "/tree", Src("tree"));
  RecordProperty("rounds", rounds);
}

TEST_F(FaultTest, SenderKilledAtRandomMomentsLeavesNothingLookingComplete) {
  MakeTree(Src("tree"));
  const std::string cliSave = m_tmp.Path() + "/cli-save";
  int partial = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(m_seed));
    const std::uint16_t port = testing_support::FreePort();
    ListenWindowOn(port);
    const int before = Events(WndEvent::kFileOpenedIn);
    Child cli;
    ASSERT_TRUE(cli.Start({"connect", "127.0.0.1:" + std::to_string(port), Src("tree"), "--save", cliSave},
                          m_tmp.Path() + "/cli.out"));
    WaitEvents(WndEvent::kFileOpenedIn, before + 1 + static_cast<int>(m_rng() % 3), 10000);
    SleepMs(static_cast<int>(m_rng() % 30));
    cli.Kill();
    ASSERT_TRUE(WaitWorkersEnded(10000));
    CheckNothingLooksComplete(Saved("tree"), Src("tree"), &partial);
  }
  EXPECT_GT(partial, 0) << "no break landed inside a file";

  // A new run of the sender skips what is whole and sends the rest again.
  const std::uint16_t port = testing_support::FreePort();
  ListenWindowOn(port);
  Child cli;
  ASSERT_TRUE(cli.Start({"connect", "127.0.0.1:" + std::to_string(port), Src("tree"), "--save", cliSave, "--linger", "1"},
                        m_tmp.Path() + "/cli.out"));
  EXPECT_EQ(cli.Wait(60000), 0) << cli.Output();
  ASSERT_TRUE(WaitWorkersEnded(10000));
  ExpectSameTree(Saved("tree"), Src("tree"));
}

TEST_F(FaultTest, FullDiskIsReportedAndTheFileIsSentAgain) {
  const std::string big = Pattern(3 * 1024 * 1024, 5);
  WriteFile(Src("big"), big);
  WriteFile(Src("small"), "small");
  const std::string cliSave = m_tmp.Path() + "/cli-save";
  SetQueue({">" + Src(""), "big", "small"});
  {
    Child cli;  // no file of it may grow past 1 MB: its disk is full from there on
    std::uint16_t port = 0;
    ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave, 1024 * 1024));
    ConnectWindowTo(port);
    ASSERT_TRUE(WaitForLog("送信完了", 20000));
    DisconnectAndWait();
    EXPECT_EQ(cli.Wait(10000), 1) << "a file not written whole is no success";
    EXPECT_NE(cli.Output().find("ファイルに書き込めません [big]"), std::string::npos) << cli.Output();
    std::string got;
    ASSERT_TRUE(ReadFile(cliSave + "/big", &got));
    EXPECT_LT(got.size(), big.size());  // visibly partial
    EXPECT_EQ(got, big.substr(0, got.size()));
    ASSERT_TRUE(ReadFile(cliSave + "/small", &got));
    EXPECT_EQ(got, "small");
  }
  // With room again, sending the file once more repairs it: the sizes differ, so it goes whole.
  SetQueue({">" + Src(""), "big"});
  Child cli;
  std::uint16_t port = 0;
  ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave));
  ConnectWindowTo(port);
  ASSERT_TRUE(WaitForCount("送信完了", 2, 20000));
  EXPECT_EQ(CountLog("送信中 [big] (3145728 bytes)"), 2);
  DisconnectAndWait();
  EXPECT_EQ(cli.Wait(10000), 0) << cli.Output();
  std::string got;
  ASSERT_TRUE(ReadFile(cliSave + "/big", &got));
  EXPECT_TRUE(got == big);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The peer answers the open request and then reads nothing more. Both ends' sockets: the
// connecting end's blocks, the accepting end's does not and is waited on.
TEST_F(FaultTest, PeerThatStopsReadingCostsNoCpuAndDisconnectEndsTheWait) {
  WriteFile(Src("big"), Pattern(64 * 1024 * 1024, 9));
  for (bool bWindowAccepts : {false, true}) {
    SCOPED_TRACE(bWindowAccepts ? "the window accepted" : "the window connected");
    SetQueue({">" + Src(""), "big"});
    if (bWindowAccepts) {
      const std::uint16_t port = testing_support::FreePort();
      ListenWindowOn(port);
      m_peer.Adopt(testing_support::ConnectLoopback(port));
    } else {
      Connect();
    }
    Packet p;
    ASSERT_TRUE(m_peer.Recv(&p));
    ASSERT_EQ(p.command, CMD_FOLDER);
    ASSERT_TRUE(m_peer.Recv(&p));
    ASSERT_EQ(p.command, CMD_FILE_OPEN);
    ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN_REPLY, 1, 0));
    ASSERT_TRUE(WaitForLog("送信中 [big] (67108864 bytes)"));
    SleepMs(500);  // the socket buffers fill; the sender waits
    const double cpu0 = CpuSeconds();
    SleepMs(2000);
    const double used = CpuSeconds() - cpu0;
    EXPECT_LT(used, 0.2) << "the process used " << used << " s of CPU in 2 s of a stalled peer";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
    ASSERT_TRUE(WaitWorkersEnded(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(Queue(), (std::vector<std::string>{">" + Src(""), "big"}));  // back for the next connection
    m_peer.Close();
  }
}

}  // namespace
}  // namespace faults_test
