// Faults end to end. A file "looks complete" when its length is the length of the file that the
// sender has: the sender's same-size test would then skip it for good. So at every moment a
// connection breaks, each received file has either a length other than its source's or exactly
// its source's bytes; the next connections then bring every file whole.
//
// The breaks land where each test means them: a relay between the two ends stops the flow toward
// the receiving end at a chosen point of a file (the start, the middle, the last data packet,
// between two packets, right after the file's close), and the end is killed only once it holds
// every byte that came through. A receiver may write a file first under a temporary name beside
// its final one (".NAME.corvane-part"); the checks accept either way of receiving.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "tests/faults/child.h"
#include "tests/faults/relay.h"
#include "tests/transfer/transfer_fixture.h"
#include "ui/headless/headless.h"

namespace faults_test {
namespace {

namespace fs = std::filesystem;
using transfer_test::Packet;
using transfer_test::Pattern;
using transfer_test::ReadFile;
using transfer_test::WriteFile;

constexpr const char* kPartSuffix = ".corvane-part";

// The two names under which a receiver may hold a file that it receives: its final name, and the
// temporary file beside it.
struct Landing {
  std::string final;
  std::string part;
};

Landing LandingOf(const std::string& saveRoot, const std::string& wireName) {
  std::string rel = wireName;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string root = saveRoot.back() == '/' ? saveRoot : saveRoot + "/";
  return {root + rel, root + dir + "." + base + kPartSuffix};
}

// The length of a file, or -1 when there is none.
std::int64_t LengthOf(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// The file that holds what arrived of a file being received: the temporary one while there is
// one, else the file under its final name.
std::string HolderOf(const Landing& l) { return LengthOf(l.part) >= 0 ? l.part : l.final; }

// For a temporary file ".NAME.corvane-part", the relative path of its file; else empty.
std::string FinalOfPart(const std::string& rel) {
  const fs::path p(rel);
  const std::string base = p.filename().string();
  const std::size_t n = std::strlen(kPartSuffix);
  if (base.size() <= n + 1 || base[0] != '.' || base.compare(base.size() - n, n, kPartSuffix) != 0) return "";
  return (p.parent_path() / base.substr(1, base.size() - n - 1)).string();
}

// One place where the flow toward the receiving end stops.
struct Cut {
  CutPlan::Where where;
  std::int32_t minSize;
  std::int32_t maxSize;
  const char* what;
};
constexpr std::int32_t kBig = 1024 * 1024;
constexpr std::int32_t kAny = 0x7FFFFFFF;
// The big files come first in the queue, so the first four cuts find one each; the small files
// after them (up to 4,751 bytes, one data packet each) take the fifth.
const Cut kCuts[] = {
    {CutPlan::kStart, kBig, kAny, "inside the first data packet of a big file"},
    {CutPlan::kMiddle, kBig, kAny, "halfway through a big file"},
    {CutPlan::kLastChunk, kBig, kAny, "inside the last data packet of a big file"},
    {CutPlan::kBoundary, kBig, kAny, "between two data packets of a big file"},
    {CutPlan::kMiddle, 2, 5000, "inside the only data packet of a small file"},
    {CutPlan::kAfterClose, 1, kAny, "right after a file's close, before the next packet"},
};

class FaultTest : public transfer_test::TransferFixture {
 protected:
  // Big files in a folder of their own (their last data packets are 2,000 bytes and more), then
  // middle-sized and small files in subfolders, and an empty file.
  void MakeTree(const std::string& root) {
    for (int i = 0; i < 4; ++i) WriteFile(root + "/big/big" + std::to_string(i), Pattern(8 * kBig + 2000 + i, 10 + i));
    for (int i = 0; i < 5; ++i) WriteFile(root + "/small/mid" + std::to_string(i), Pattern(300000 + i, 20 + i));
    for (int i = 0; i < 20; ++i) WriteFile(root + "/small/deep/s" + std::to_string(i), Pattern(1 + 250 * i, 30 + i));
    WriteFile(root + "/small/empty", "");
  }

  // No received file looks complete without being so; counts the files that are visibly partial
  // (a temporary file always is).
  void CheckNothingLooksComplete(const std::string& saved, const std::string& src, int* pPartial) {
    if (!fs::exists(saved)) return;
    for (const auto& e : fs::recursive_directory_iterator(saved)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), saved).string();
      const std::string ofPart = FinalOfPart(rel);
      ASSERT_TRUE(fs::exists(src + "/" + (ofPart.empty() ? rel : ofPart))) << "a file that was never sent: " << rel;
      if (ofPart.empty() && fs::file_size(e.path()) == fs::file_size(src + "/" + rel)) {
        EXPECT_TRUE(SameBytes(e.path().string(), src + "/" + rel)) << rel << " has its source's length but not its bytes";
      } else {
        ++*pPartial;
      }
    }
  }

  // The file where the flow stopped, after the break: under its final name it does not look
  // complete, and what arrived of it (final or temporary name) is its source's first bytes, at
  // least those of the data packets that came whole.
  void CheckCutFile(const std::string& saveRoot, const std::string& src, const CutPoint& cut) {
    const Landing l = LandingOf(saveRoot, cut.name);
    const std::string source = src + "/" + fs::relative(l.final, saveRoot).string();
    std::string want;
    ASSERT_TRUE(ReadFile(source, &want)) << source;
    ASSERT_EQ(static_cast<std::int64_t>(want.size()), cut.size);
    const std::int64_t nFinal = LengthOf(l.final);
    EXPECT_TRUE(nFinal < 0 || nFinal != cut.size || LengthOf(l.part) >= 0)
        << cut.name << " looks complete after a break inside it";
    std::string got;
    ASSERT_TRUE(ReadFile(HolderOf(l), &got)) << "nothing kept of " << cut.name;
    EXPECT_GE(static_cast<std::int64_t>(got.size()), cut.whole) << cut.name;
    EXPECT_LE(static_cast<std::int64_t>(got.size()), cut.passed) << cut.name;
    EXPECT_TRUE(got.size() <= want.size() && got.compare(0, std::string::npos, want, 0, got.size()) == 0)
        << cut.name << ": what arrived is not its first bytes";
  }

  // Waits until the receiving end holds what came through of the file where the flow stopped:
  // inside its data, the bytes of the whole packets; after its close, the whole file under its
  // final name.
  bool WaitUntilHeld(const std::string& saveRoot, const CutPoint& cut, bool bClosed, int timeoutMs) {
    const Landing l = LandingOf(saveRoot, cut.name);
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
      if (bClosed ? LengthOf(l.final) == cut.size && LengthOf(l.part) < 0 : LengthOf(HolderOf(l)) >= cut.whole) {
        return true;
      }
      SleepMs(2);
    }
    return false;
  }

  // The queue holds an entry for the file of this wire name (below the queue's folder).
  bool QueueNames(const std::string& wireName) {
    std::string rel = wireName;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    for (const std::string& e : Queue()) {
      if (e == rel || (e.size() < rel.size() && rel.compare(0, e.size() + 1, e + "/") == 0)) return true;
    }
    return false;
  }

  void ExpectSameTree(const std::string& saved, const std::string& src) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), src).string();
      EXPECT_TRUE(SameBytes(saved + "/" + rel, e.path().string())) << rel << " is missing or differs\n" << LogText();
      ++n;
    }
    std::string extra;
    int m = 0;
    for (const auto& e : fs::recursive_directory_iterator(saved)) {
      if (!e.is_regular_file()) continue;
      ++m;
      if (!fs::exists(src + "/" + fs::relative(e.path(), saved).string())) extra += " " + e.path().string();
    }
    EXPECT_EQ(m, n) << "files that were never sent, or left over:" << extra;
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
  // A corvane-cli that listens on a fresh port; false when it does not come up. The relay reads
  // the original protocol, so behind a relay the program is asked to speak only that.
  bool StartListeningCli(Child* cli, std::uint16_t* port, const std::string& save, long fileSizeLimit = 0,
                         bool bClassic = false) {
    *port = testing_support::FreePort();
    if (bClassic) cli->AddEnv("CORVANE_CLASSIC=1");
    if (!cli->Start({"listen", std::to_string(*port), "--bind", "127.0.0.1", "--save", save},
                    OutPath(), fileSizeLimit)) {
      return false;
    }
    return cli->WaitForOutput("接続を待っています", 10000);
  }
  // A fresh file for the output of the next program started.
  std::string OutPath() { return m_tmp.Path() + "/cli" + std::to_string(++m_nChildren) + ".out"; }

  int m_nChildren = 0;
};

TEST_F(FaultTest, ReceiverKilledAtChosenPointsLosesNothing) {
  MakeTree(Src("tree"));
  const std::string cliSave = m_tmp.Path() + "/cli-save";
  SetQueue({">" + Src("tree/"), "big", "small"});
  std::vector<std::string> cutNames;
  for (const Cut& c : kCuts) {
    SCOPED_TRACE(std::string("the receiver killed ") + c.what);
    Child cli;
    std::uint16_t port = 0;
    ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave, 0, true));
    CutRelay relay;
    ASSERT_TRUE(relay.Start(port, CutPlan{c.where, c.minSize, c.maxSize, cutNames}, CutRelay::kReset));
    ConnectWindowTo(relay.Port());
    CutPoint cut;
    ASSERT_TRUE(relay.WaitForCut(60000, &cut)) << relay.Trouble() << "\n" << LogText();
    const bool bClosed = c.where == CutPlan::kAfterClose;
    ASSERT_TRUE(WaitUntilHeld(cliSave, cut, bClosed, 20000)) << cut.name << "\n" << cli.Output();
    cli.Kill();
    ASSERT_TRUE(WaitWorkersEnded(10000));
    SCOPED_TRACE(cut.name + ", " + std::to_string(cut.passed) + " of " + std::to_string(cut.size) + " bytes passed");
    if (bClosed) {
      const std::string saved = LandingOf(cliSave, cut.name).final;
      EXPECT_TRUE(SameBytes(saved, Src("tree/") + fs::relative(saved, cliSave).string()));
    } else {
      CheckCutFile(cliSave, Src("tree"), cut);
    }
    // The peer reset the connection before it answered for a later file: the file is sent again.
    EXPECT_TRUE(QueueNames(cut.name)) << "the file where the break came is no longer queued";
    int partial = 0;
    CheckNothingLooksComplete(cliSave, Src("tree"), &partial);
    if (!bClosed) {
      EXPECT_GT(partial, 0) << "no file is visibly partial";
    }
    cutNames.push_back(cut.name);
  }

  // The queue kept what was not done: one more connection finishes it.
  Child cli;
  std::uint16_t port = 0;
  ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave));
  const int idle = Events(WndEvent::kQueueIdle);
  ConnectWindowTo(port);
  ASSERT_TRUE(WaitEvents(WndEvent::kQueueIdle, idle + 1, 60000));
  DisconnectAndWait();
  EXPECT_EQ(cli.Wait(10000), 0) << cli.Output();
  EXPECT_EQ(Queue(), std::vector<std::string>{">" + Src("tree/")});
  ExpectSameTree(cliSave, Src("tree"));
}

// Between Corvane programs small files go pipelined. When the connection breaks with several in
// flight, every file whose answer did not come goes back to the queue in order, and the last one
// answered with them; the files answered before it stay done. The relay lets only the first five
// answers through and stops the flow after the twelfth file, so the files in flight are known.
TEST_F(FaultTest, PipelinedFilesInFlightGoBackInOrderWhenTheConnectionBreaks) {
  g_bClassic = false;  // both ends greet: the window pipelines toward the program
  const std::string dir = Src("flat/");
  std::vector<std::string> queue = {">" + dir};
  auto name = [](int i) { return std::string(i < 10 ? "f0" : "f") + std::to_string(i); };
  for (int i = 0; i < 40; ++i) {
    WriteFile(dir + name(i), Pattern(1000 + i, 50 + i));
    queue.push_back(name(i));
  }
  SetQueue(queue);
  const std::string cliSave = m_tmp.Path() + "/cli-save";
  {
    Child cli;
    std::uint16_t port = 0;
    ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave));
    CutRelay relay;
    CutPlan plan;
    plan.where = CutPlan::kAfterOpens;
    plan.opens = 12;
    plan.answersBack = 5;
    ASSERT_TRUE(relay.Start(port, plan, CutRelay::kReset));
    ConnectWindowTo(relay.Port());
    CutPoint cut;
    ASSERT_TRUE(relay.WaitForCut(60000, &cut)) << relay.Trouble() << "\n" << LogText();
    ASSERT_EQ(cut.name, name(11));
    ASSERT_TRUE(WaitEvents(WndEvent::kFileSent, 5, 20000)) << LogText();
    cut.size = 1011;
    ASSERT_TRUE(WaitUntilHeld(cliSave, cut, true, 20000)) << cli.Output();
    cli.Kill();
    ASSERT_TRUE(WaitWorkersEnded(10000));
  }
  EXPECT_EQ(Events(WndEvent::kFileSent), 5) << "only the files whose answers came count as sent";
  std::vector<std::string> back = {">" + dir};
  for (int i = 4; i < 40; ++i) back.push_back(name(i));
  EXPECT_EQ(Queue(), back);

  // One more connection brings the rest: the files that had arrived whole are only announced.
  Child cli;
  std::uint16_t port = 0;
  ASSERT_TRUE(StartListeningCli(&cli, &port, cliSave));
  const int idle = Events(WndEvent::kQueueIdle);
  ConnectWindowTo(port);
  ASSERT_TRUE(WaitEvents(WndEvent::kQueueIdle, idle + 1, 60000));
  DisconnectAndWait();
  EXPECT_EQ(cli.Wait(10000), 0) << cli.Output();
  EXPECT_EQ(Queue(), std::vector<std::string>{">" + dir});
  for (int i = 4; i < 12; ++i) EXPECT_EQ(CountLog("送信先が存在 [" + name(i) + "]"), 1) << name(i);
  EXPECT_EQ(CountLog("送信中 [" + name(12) + "] (1012 bytes)"), 1);
  ExpectSameTree(cliSave, Src("flat"));
}

TEST_F(FaultTest, SenderKilledAtChosenPointsLeavesNothingLookingComplete) {
  MakeTree(Src("tree"));
  const std::vector<std::string> paths = {Src("tree/big"), Src("tree/small")};
  const std::string cliSave = m_tmp.Path() + "/cli-save";
  std::vector<std::string> cutNames;
  for (const Cut& c : kCuts) {
    SCOPED_TRACE(std::string("the sender killed ") + c.what);
    const std::uint16_t port = testing_support::FreePort();
    ListenWindowOn(port);
    CutRelay relay;
    ASSERT_TRUE(relay.Start(port, CutPlan{c.where, c.minSize, c.maxSize, cutNames}, CutRelay::kOrderly));
    Child cli;
    cli.AddEnv("CORVANE_CLASSIC=1");
    std::vector<std::string> args = {"connect", "127.0.0.1:" + std::to_string(relay.Port())};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), {"--save", cliSave});
    ASSERT_TRUE(cli.Start(args, OutPath()));
    CutPoint cut;
    ASSERT_TRUE(relay.WaitForCut(60000, &cut)) << relay.Trouble() << "\n" << cli.Output();
    const bool bClosed = c.where == CutPlan::kAfterClose;
    ASSERT_TRUE(WaitUntilHeld(m_saveDir, cut, bClosed, 20000)) << cut.name << "\n" << LogText();
    cli.Kill();
    ASSERT_TRUE(WaitWorkersEnded(10000));
    SCOPED_TRACE(cut.name + ", " + std::to_string(cut.passed) + " of " + std::to_string(cut.size) + " bytes passed");
    if (bClosed) {
      const std::string saved = LandingOf(m_saveDir, cut.name).final;
      EXPECT_TRUE(SameBytes(saved, Src("tree/") + fs::relative(saved, m_saveDir).string()));
    } else {
      CheckCutFile(m_saveDir, Src("tree"), cut);
    }
    int partial = 0;
    CheckNothingLooksComplete(m_saveDir, Src("tree"), &partial);
    if (!bClosed) {
      EXPECT_GT(partial, 0) << "no file is visibly partial";
    }
    cutNames.push_back(cut.name);
  }

  // A new run of the sender skips what is whole and sends the rest again.
  const std::uint16_t port = testing_support::FreePort();
  ListenWindowOn(port);
  Child cli;
  std::vector<std::string> args = {"connect", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), paths.begin(), paths.end());
  args.insert(args.end(), {"--save", cliSave, "--linger", "1"});
  ASSERT_TRUE(cli.Start(args, OutPath()));
  EXPECT_EQ(cli.Wait(60000), 0) << cli.Output();
  ASSERT_TRUE(WaitWorkersEnded(10000));
  ExpectSameTree(m_saveDir, Src("tree"));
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
    // Visibly partial: what was written is kept, under the final name or the temporary one.
    const Landing l = LandingOf(cliSave, "big");
    EXPECT_NE(LengthOf(l.final), static_cast<std::int64_t>(big.size())) << "big looks complete";
    std::string got;
    ASSERT_TRUE(ReadFile(HolderOf(l), &got));
    EXPECT_LT(got.size(), big.size());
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

// Waits until the bytes waiting on sock have stopped growing (unchanged over five looks 20 ms
// apart): the buffers between the two ends are full and the sender waits.
bool WaitUntilStalled(Socket sock, int timeoutMs) {
  int last = -1;
  int same = 0;
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    int n = 0;
    if (ioctl(static_cast<int>(sock), FIONREAD, &n) != 0) return false;
    same = n > 0 && n == last ? same + 1 : 0;
    if (same >= 5) return true;
    last = n;
    SleepMs(20);
  }
  return false;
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
    ASSERT_TRUE(WaitUntilStalled(m_peer.Sock(), 10000)) << "the sender never stopped sending";
    const double cpu0 = CpuSeconds();
    SleepMs(2000);
    const double used = CpuSeconds() - cpu0;
    // A wait that spins takes the whole 2 s of a core; a quarter of that leaves room for the
    // sanitizers' own threads on a loaded machine and still tells a spin from a sleep.
    EXPECT_LT(used, 0.5) << "the process used " << used << " s of CPU in 2 s of a stalled peer";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
    ASSERT_TRUE(WaitWorkersEnded(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(Queue(), (std::vector<std::string>{">" + Src(""), "big"}));  // back for the next connection
    m_peer.Close();
  }
}

// A connection that this end ends while its bytes are still on their way, with the peer sending
// after the end: the peer still reads every byte that was sent and then an orderly end of the
// stream. (A socket closed with the peer's late bytes unread resets the connection, and a reset
// drops what is still on its way.)
TEST_F(FaultTest, DisconnectLetsTheBytesOnTheirWayArrive) {
  WriteFile(Src("big"), Pattern(64 * 1024 * 1024, 4));
  SetQueue({">" + Src(""), "big"});
  Connect();
  Packet p;
  ASSERT_TRUE(m_peer.Recv(&p));
  ASSERT_EQ(p.command, CMD_FOLDER);
  ASSERT_TRUE(m_peer.Recv(&p));
  ASSERT_EQ(p.command, CMD_FILE_OPEN);
  ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN_REPLY, 1, 0));
  ASSERT_TRUE(WaitUntilStalled(m_peer.Sock(), 10000)) << "the sender never stopped sending";
  ASSERT_TRUE(ui::headless::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(m_peer.Send(CMD_NOP, 0, 0));  // reaches an end that has ended the connection
  std::int64_t got = 0;
  std::vector<char> buf(1 << 16);
  int r = 0;
  while ((r = SockRecv(m_peer.Sock(), buf.data(), static_cast<int>(buf.size()))) > 0) got += r;
  EXPECT_EQ(r, 0) << "the stream ended with an error (" << SockLastError() << ") after " << got << " bytes";
  EXPECT_GT(got, 0);
  ASSERT_TRUE(WaitWorkersEnded(5000));
  EXPECT_EQ(Queue(), (std::vector<std::string>{">" + Src(""), "big"}));  // back for the next connection
  m_peer.Close();
}

}  // namespace
}  // namespace faults_test
