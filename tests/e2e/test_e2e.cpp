// Two real corvane-cli processes on loopback: what arrives, what the user is told, exit codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_harness.h"

namespace fs = std::filesystem;
using e2e::Cli;
using e2e::TempDir;

namespace {

constexpr int kWaitMs = 30000;  // the longest any process of these tests may take
constexpr std::size_t kChunk = 32768;

// A tree with what makes transfers go wrong: nested folders, Shift-JIS names whose second byte is
// a backslash (表 ソ 能) in folder and file names, an empty file, chunk boundaries, empty folders
// and names that begin with a dot.
// bEmptyFolders: also folders that send nothing (which keep the sender from saying it is done
// when one of them comes last).
void MakeRichTree(const std::string& root, std::uint32_t seed, bool bEmptyFolders = true) {
  e2e::WriteFile(root + "/a.txt", 100, seed + 1);
  e2e::WriteFile(root + "/empty.txt", 0, 0);
  e2e::WriteFile(root + "/chunk.bin", kChunk, seed + 2);
  e2e::WriteFile(root + "/表/ソ/能.txt", 3 * kChunk + 1, seed + 3);
  e2e::WriteFile(root + "/表示/ソース.bin", 5000, seed + 4);
  e2e::WriteFile(root + "/能力/deep/er/est.txt", 7, seed + 5);
  e2e::WriteFile(root + "/.hidden", 10, seed + 6);
  e2e::WriteFile(root + "/.git/config", 20, seed + 7);
  e2e::WriteFile(root + "/.git/objects/ab", 30, seed + 8);
  e2e::WriteFile(root + "/sub/.gitignore", 4, seed + 10);
  e2e::WriteFile(root + "/sub/real.txt", 11, seed + 11);
  if (!bEmptyFolders) return;
  e2e::WriteFile(root + "/onlydot/.keep", 1, seed + 9);
  e2e::MakeDirs(root + "/emptydir");
  e2e::MakeDirs(root + "/emptyparent/emptychild");
  e2e::MakeDirs(root + "/ソ空");
}

// The files of a tree, each path with prefix in front.
std::map<std::string, long long> Files(const e2e::Tree& tree, const std::string& prefix = "") {
  std::map<std::string, long long> files;
  for (const auto& [rel, e] : tree) {
    if (!e.bFolder) files[prefix + rel] = e.size;
  }
  return files;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Two processes in one temporary folder: listen saves into ls/, connect into cs/.
// Two ends that speak the original protocol (--classic): what every peer of it sees.
class E2e : public ::testing::Test {
 protected:
  std::string ListenSave() const { return m_tmp / "ls"; }
  std::string ConnectSave() const { return m_tmp / "cs"; }

  // Starts listen (port chosen here), then connect to it; waits for both. Extra arguments follow.
  void RunPair(const std::vector<std::string>& listenArgs, const std::vector<std::string>& connectArgs) {
    std::vector<std::string> la{"--save", ListenSave(), "--classic"};
    la.insert(la.end(), listenArgs.begin(), listenArgs.end());
    m_port = e2e::StartListen(&m_listen, la, m_tmp.Path());
    std::vector<std::string> ca{"connect", "127.0.0.1:" + std::to_string(m_port), "--save", ConnectSave(),
                                "--classic"};
    ca.insert(ca.end(), connectArgs.begin(), connectArgs.end());
    m_connect.Start(ca, m_tmp.Path(), "connect");
    m_connectCode = m_connect.Wait(kWaitMs);
    m_listenCode = m_listen.Wait(kWaitMs);
  }

  std::string Logs() const {
    return "--- listen:\n" + Joined(m_listen.LogLines()) + m_listen.Err() + "--- connect:\n" +
           Joined(m_connect.LogLines()) + m_connect.Err();
  }

  TempDir m_tmp;
  Cli m_listen;
  Cli m_connect;
  std::uint16_t m_port = 0;
  int m_listenCode = -1;
  int m_connectCode = -1;
};

TEST_F(E2e, BothDirectionsAtOnceTreesArriveWhole) {
  // connect sends a tree and a file beside it (one drop); listen sends its own tree meanwhile.
  MakeRichTree(m_tmp / "c/treeC", 100);
  e2e::WriteFile(m_tmp / "c/treeC/big.bin", 40u << 20, 7);
  e2e::WriteFile(m_tmp / "c/single.bin", 3 * kChunk, 8);
  MakeRichTree(m_tmp / "l/treeL", 200);
  e2e::WriteFile(m_tmp / "l/treeL/mid.bin", 5u << 20, 9);

  RunPair({m_tmp / "l/treeL"}, {"c/treeC", "c/single.bin"});  // relative paths, from the folder
  ASSERT_EQ(m_connectCode, 0) << Logs();
  ASSERT_EQ(m_listenCode, 0) << Logs();

  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "c")), e2e::ReadTree(ListenSave())), "") << Logs();
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "l")), e2e::ReadTree(ConnectSave())), "") << Logs();
  // the dot names and the folders without files are really left behind
  EXPECT_FALSE(fs::exists(ListenSave() + "/treeC/.git"));
  EXPECT_FALSE(fs::exists(ListenSave() + "/treeC/emptydir"));
  EXPECT_FALSE(fs::exists(ListenSave() + "/treeC/onlydot"));
  EXPECT_TRUE(fs::exists(ListenSave() + "/treeC/表/ソ/能.txt"));
  EXPECT_EQ(e2e::FileSize(ListenSave() + "/treeC/empty.txt"), 0);
}

TEST_F(E2e, KeepFoldersPutsTheSendersFolderBelowTheSaveFolder) {
  // Two drops from different folders; one folder name holds a colon.
  MakeRichTree(m_tmp / "c/a:b/tree", 300);
  e2e::WriteFile(m_tmp / "c/other/x.txt", 12, 1);

  RunPair({"--keep-folders"}, {m_tmp / "c/a:b/tree", m_tmp / "c/other/x.txt"});
  ASSERT_EQ(m_connectCode, 0) << Logs();
  ASSERT_EQ(m_listenCode, 0) << Logs();

  // Below the save folder: the sender's absolute folder, its colon made '_', then the items.
  const std::string below = m_tmp.Path().substr(1) + "/c/";
  auto expected = Files(e2e::AsSent(e2e::ReadTree(m_tmp / "c/a:b")), below + "a_b/");
  expected[below + "other/x.txt"] = 12;
  EXPECT_EQ(Files(e2e::ReadTree(ListenSave())), expected) << Logs();
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "c/a:b/tree")),
                              e2e::ReadTree(ListenSave() + "/" + below + "a_b/tree")),
            "");
}

TEST_F(E2e, PresentFileIsSkippedUntouchedAndLongerFileIsCut) {
  e2e::WriteFile(m_tmp / "c/t/same.txt", 1000, 1);
  e2e::WriteFile(m_tmp / "c/t/longer.txt", 1000, 2);
  e2e::WriteFile(m_tmp / "c/t/shorter.txt", 70000, 3);
  // What the receiver has already: the same size with other bytes, a longer and a shorter file.
  e2e::WriteFile(ListenSave() + "/t/same.txt", 1000, 99);
  e2e::WriteFile(ListenSave() + "/t/longer.txt", 5000, 98);
  e2e::WriteFile(ListenSave() + "/t/shorter.txt", 10, 97);
  const std::string sameBefore = e2e::ReadAll(ListenSave() + "/t/same.txt");
  const struct timespec old[2] = {{978307200, 0}, {978307200, 123456789}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (ListenSave() + "/t/same.txt").c_str(), old, 0), 0);

  RunPair({}, {m_tmp / "c/t"});
  ASSERT_EQ(m_connectCode, 0) << Logs();
  ASSERT_EQ(m_listenCode, 0) << Logs();

  struct stat st;
  ASSERT_EQ(::stat((ListenSave() + "/t/same.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 978307200);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/t/same.txt"), sameBefore);
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/t/longer.txt"), e2e::ReadAll(m_tmp / "c/t/longer.txt"));
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/t/shorter.txt"), e2e::ReadAll(m_tmp / "c/t/shorter.txt"));
  const auto log = m_connect.LogLines();
  EXPECT_TRUE(Contains(log, "送信先が存在 [t/same.txt]")) << Logs();
  EXPECT_TRUE(Contains(log, "送信中 [t/longer.txt] (1000 bytes)")) << Logs();
  EXPECT_FALSE(Contains(log, "送信中 [t/same.txt] (1000 bytes)")) << Logs();
}

// Where a line stands in a log; -1 when it is missing.
int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

// The log's first lines exactly; the rest as a set with the orders that hold whatever the
// two workers' timing: each pair (a, b) has a before b.
void ExpectLog(const std::vector<std::string>& log, const std::vector<std::string>& head,
               std::vector<std::string> rest, const std::vector<std::pair<std::string, std::string>>& before) {
  ASSERT_GE(log.size(), head.size()) << Joined(log);
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(log[i], head[i]) << Joined(log);
  std::vector<std::string> got(log.begin() + static_cast<std::ptrdiff_t>(head.size()), log.end());
  std::sort(got.begin(), got.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(got, rest) << Joined(log);
  for (const auto& [a, b] : before) {
    EXPECT_LT(IndexOf(log, a), IndexOf(log, b)) << a << " before " << b << "\n" << Joined(log);
  }
}

TEST_F(E2e, LogLinesOfASimpleRun) {
  e2e::WriteText(m_tmp / "c/a.txt", "hello");
  RunPair({}, {m_tmp / "c/a.txt"});
  ASSERT_EQ(m_connectCode, 0) << Logs();
  ASSERT_EQ(m_listenCode, 0) << Logs();
  const std::string port = std::to_string(m_port);
  const std::string pStart = "-- プロトコルスレッド起動", tStart = "-- 転送スレッド起動";
  const std::string pEnd = "-- プロトコルスレッド終了", tEnd = "-- 転送スレッド終了";
  const std::string cut = "切断しました";

  ExpectLog(m_listen.LogLines(),
            {"保存先 [" + ListenSave() + "/]", "接続を待っています... (port " + port + ")", "接続しました [127.0.0.1]"},
            {pStart, tStart, "受信中 [a.txt] (5 bytes)", "受信完了", cut, pEnd, tEnd},
            {{pStart, "受信中 [a.txt] (5 bytes)"}, {"受信中 [a.txt] (5 bytes)", "受信完了"}, {"受信完了", cut},
             {cut, pEnd}, {cut, tEnd}, {tStart, tEnd}});
  ExpectLog(m_connect.LogLines(),
            {"保存先 [" + ConnectSave() + "/]", "接続しています... (port " + port + ")", "接続しました [127.0.0.1]"},
            {pStart, tStart, "送信中 [a.txt] (5 bytes)", "送信完了", cut, pEnd, tEnd},
            {{tStart, "送信中 [a.txt] (5 bytes)"}, {"送信中 [a.txt] (5 bytes)", "送信完了"}, {"送信完了", cut},
             {cut, pEnd}, {cut, tEnd}, {pStart, pEnd}});
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/a.txt"), "hello");
  // Not a terminal: no status line; stderr holds only the account of the run.
  for (const Cli* cli : {&m_listen, &m_connect}) {
    const std::string err = cli->Err();
    EXPECT_EQ(err.rfind("Sent:     ", 0), 0u) << err;
    EXPECT_EQ(err.find_first_of("\r\033"), std::string::npos) << err;
  }
}

// Names with no Shift-JIS form travel in their reversible escape ("caf[U+00E9].txt" on the wire)
// and arrive by their own names; a name that is not UTF-8 at all cannot travel.
TEST_F(E2e, NamesWithoutShiftJisFormTravelEscapedAndArriveByTheirNames) {
  e2e::WriteFile(m_tmp / "c/n/café.txt", 5, 1);
  e2e::WriteFile(m_tmp / "c/n/😀.txt", 5, 2);
  e2e::WriteFile(m_tmp / "c/n/é/inner.txt", 5, 3);
  e2e::WriteFile(m_tmp / "c/n/[U+0041].txt", 5, 5);  // looks like an escape: its '[' is escaped
  e2e::WriteFile(m_tmp / "c/n/ok.txt", 6, 4);
  e2e::WriteFile(m_tmp / "c/n/bad\xff.txt", 6, 6);
  RunPair({}, {m_tmp / "c/n"});
  EXPECT_EQ(m_connectCode, 1) << Logs();
  EXPECT_EQ(m_listenCode, 0) << Logs();
  EXPECT_EQ(Files(e2e::ReadTree(ListenSave())),
            (std::map<std::string, long long>{
                {"n/café.txt", 5}, {"n/😀.txt", 5}, {"n/é/inner.txt", 5}, {"n/[U+0041].txt", 5}, {"n/ok.txt", 6}}))
      << Logs();
  EXPECT_TRUE(Contains(m_connect.LogLines(), "ファイル名を送れません [n/bad\\xFF.txt]")) << Logs();
}

TEST_F(E2e, ConnectWithoutPathsPullsAndEndsWhenThePeerIsDone) {
  MakeRichTree(m_tmp / "l/tree", 400, false);
  // A long linger: connect can only end this run by the peer's word that it is done.
  RunPair({m_tmp / "l/tree"}, {"--linger", "60"});
  ASSERT_EQ(m_connectCode, 0) << Logs();
  ASSERT_EQ(m_listenCode, 0) << Logs();
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "l")), e2e::ReadTree(ConnectSave())), "") << Logs();
  EXPECT_TRUE(Contains(m_connect.LogLines(), "受信完了")) << Logs();
}

TEST_F(E2e, ConnectStopsWaitingForAPeerWhoseQueueEndsInAnEmptyFolder) {
  e2e::WriteFile(m_tmp / "l/a.txt", 9, 1);
  e2e::MakeDirs(m_tmp / "l/emptydir");
  // One drop: a.txt, then the empty folder, after which the peer never says it is done.
  RunPair({m_tmp / "l/a.txt", m_tmp / "l/emptydir"}, {"--linger", "0.3"});
  ASSERT_EQ(m_connectCode, 0) << Logs();
  ASSERT_EQ(m_listenCode, 0) << Logs();
  EXPECT_EQ(e2e::FileSize(ConnectSave() + "/a.txt"), 9);
  EXPECT_FALSE(fs::exists(ConnectSave() + "/emptydir"));
  EXPECT_FALSE(Contains(m_connect.LogLines(), "受信完了")) << Logs();
}

TEST_F(E2e, IncomingFileUnderALinkIsRefusedAndDoesNotHoldTheEnd) {
  e2e::WriteFile(m_tmp / "l/bad.bin", 100000, 1);
  e2e::WriteFile(m_tmp / "l/good.txt", 10, 2);
  // The receiver's bad.bin is a link to a device that takes no byte: never followed.
  e2e::MakeDirs(ConnectSave());
  ASSERT_EQ(::symlink("/dev/full", (ConnectSave() + "/bad.bin").c_str()), 0);
  RunPair({m_tmp / "l/bad.bin", m_tmp / "l/good.txt"}, {"--linger", "60"});
  EXPECT_EQ(m_connectCode, 1) << Logs();
  EXPECT_EQ(m_listenCode, 1) << Logs();  // the file was refused
  EXPECT_TRUE(Contains(m_connect.LogLines(), "ファイルが作成できません [" + ConnectSave() + "/bad.bin]")) << Logs();
  EXPECT_TRUE(Contains(m_listen.LogLines(), "送信不能 [bad.bin]")) << Logs();
  EXPECT_EQ(e2e::ReadAll(ConnectSave() + "/good.txt"), e2e::ReadAll(m_tmp / "l/good.txt"));
  EXPECT_TRUE(fs::is_symlink(ConnectSave() + "/bad.bin"));
}

TEST_F(E2e, ListenWithStayTakesOnePeerAfterAnother) {
  e2e::WriteText(m_tmp / "c1/one.txt", "first");
  e2e::WriteText(m_tmp / "c2/two.txt", "second");
  m_port = e2e::StartListen(&m_listen, {"--stay", "--save", ListenSave()}, m_tmp.Path());
  const std::string address = "127.0.0.1:" + std::to_string(m_port);
  for (const std::string& path : {m_tmp / "c1/one.txt", m_tmp / "c2/two.txt"}) {
    // the next peer may come before listen listens again: wait for it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!e2e::IsListening(m_port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(e2e::RunCli({"connect", address, path, "--linger", "0.2", "--save", ConnectSave()}, m_tmp.Path(),
                          "connect", kWaitMs),
              0)
        << Logs();
  }
  EXPECT_TRUE(m_listen.Running());
  m_listen.Signal(SIGTERM);
  EXPECT_EQ(m_listen.Wait(kWaitMs), 143) << Logs();
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/one.txt"), "first");
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/two.txt"), "second");
}

// --- exit codes ---

TEST(ExitCodes, BadUsageIs2) {
  TempDir tmp;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus"},
      {"fly"},
      {"listen", "--frob"},
      {"connect"},
      {"connect", "127.0.0.1:1", "no/such/path"},
      {"listen", "0", "--save"},
      {"connect", "127.0.0.1:1", "--linger", "soon"},
      {"connect", "127.0.0.1:1", "--stay"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(e2e::RunCli(args, tmp.Path(), "usage", 10000), 2) << shown;
  }
}

TEST(ExitCodes, NothingListensIs3) {
  TempDir tmp;
  e2e::WriteText(tmp / "a.txt", "x");
  std::vector<std::string> log;
  const std::string address = "127.0.0.1:" + std::to_string(e2e::FreePort());
  EXPECT_EQ(e2e::RunCli({"connect", address, "a.txt", "--save", tmp / "in"}, tmp.Path(), "c", kWaitMs, &log), 3);
  EXPECT_TRUE(Contains(log, "接続失敗")) << Joined(log);
}

TEST(ExitCodes, PeerThatHangsUpBeforeAnsweringIs3) {
  // A peer that takes the connection and the file's open request, never answers, and hangs up:
  // the file is still ours to send when the connection ends.
  TempDir tmp;
  e2e::WriteText(tmp / "a.txt", "unsent");
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Cli connect;
  connect.Start({"connect", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "a.txt", "--save", tmp / "in"},
                tmp.Path(), "connect");
  timeval limit{10, 0};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int peer = ::accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // CMD_FOLDER (16 + its text) and CMD_FILE_OPEN (16 + "a.txt" and NUL) at least.
  char buf[4096];
  std::size_t got = 0;
  while (got < 16 + 2 + 16 + 6) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_GE(got, 16u + 2 + 16 + 6);
  ::close(peer);
  ::close(server);
  EXPECT_EQ(connect.Wait(kWaitMs), 3) << Joined(connect.LogLines());
}

TEST(ExitCodes, ListenStoppedBeforeAnyPeerIs128PlusTheSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir tmp;
    Cli listen;
    e2e::StartListen(&listen, {"--save", tmp / "in"}, tmp.Path());
    listen.Signal(sig);
    EXPECT_EQ(listen.Wait(kWaitMs), 128 + sig) << Joined(listen.LogLines());
  }
}

TEST_F(E2e, FileThatCannotBeCreatedIs1AtBothEnds) {
  // Folders where the files should go (a save folder that cannot be made stops the run at start).
  e2e::MakeDirs(ListenSave() + "/a.txt");
  e2e::MakeDirs(ListenSave() + "/b.txt");
  e2e::WriteText(m_tmp / "c/a.txt", "abc");
  e2e::WriteText(m_tmp / "c/b.txt", "defg");
  std::vector<std::string> la{"--save", ListenSave()};
  m_port = e2e::StartListen(&m_listen, la, m_tmp.Path());
  m_connect.Start({"connect", "127.0.0.1:" + std::to_string(m_port), m_tmp / "c/a.txt", m_tmp / "c/b.txt"},
                  m_tmp.Path(), "connect");
  EXPECT_EQ(m_connect.Wait(kWaitMs), 1) << Logs();
  EXPECT_EQ(m_listen.Wait(kWaitMs), 1) << Logs();
  EXPECT_TRUE(Contains(m_listen.LogLines(), "ファイルが作成できません [" + ListenSave() + "/a.txt]")) << Logs();
  EXPECT_TRUE(Contains(m_connect.LogLines(), "送信不能 [a.txt]")) << Logs();
  EXPECT_TRUE(Contains(m_connect.LogLines(), "送信不能 [b.txt]")) << Logs();
}

// Waits until the file at path has some bytes but not all, then freezes pFreeze (SIGSTOP).
// False when the whole file got there first.
bool FreezeMidFile(Cli* pFreeze, const std::string& path, long long total) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const long long size = e2e::FileSize(path);
    if (size > 0) {
      pFreeze->Signal(SIGSTOP);
      return e2e::FileSize(path) < total;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

class PeerKilled : public E2e {
 protected:
  static constexpr long long kBig = 96ll << 20;
  void SetUp() override {
    e2e::WriteFile(m_tmp / "c/big.bin", kBig, 5);
    m_port = e2e::StartListen(&m_listen, {"--save", ListenSave()}, m_tmp.Path());
    m_connect.Start({"connect", "127.0.0.1:" + std::to_string(m_port), m_tmp / "c/big.bin", "--save", ConnectSave()},
                    m_tmp.Path(), "connect");
  }
};

TEST_F(PeerKilled, ReceiverKilledMidFileIs3ForTheSender) {
  ASSERT_TRUE(FreezeMidFile(&m_connect, ListenSave() + "/.big.bin.corvane-part", kBig)) << Logs();
  m_listen.Signal(SIGKILL);
  EXPECT_EQ(m_listen.Wait(kWaitMs), 128 + SIGKILL);
  m_connect.Signal(SIGCONT);
  EXPECT_EQ(m_connect.Wait(kWaitMs), 3) << Logs();
  EXPECT_FALSE(Contains(m_connect.LogLines(), "送信完了")) << Logs();
}

TEST_F(PeerKilled, SenderKilledMidFileIs3ForTheReceiverAndThePartKeeps) {
  ASSERT_TRUE(FreezeMidFile(&m_listen, ListenSave() + "/.big.bin.corvane-part", kBig)) << Logs();
  m_connect.Signal(SIGKILL);
  EXPECT_EQ(m_connect.Wait(kWaitMs), 128 + SIGKILL);
  m_listen.Signal(SIGCONT);
  EXPECT_EQ(m_listen.Wait(kWaitMs), 3) << Logs();
  // The part stays in the temporary file; nothing stands under the file's name.
  const long long kept = e2e::FileSize(ListenSave() + "/.big.bin.corvane-part");
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kBig);
  EXPECT_LT(e2e::FileSize(ListenSave() + "/big.bin"), 0);
  EXPECT_FALSE(Contains(m_listen.LogLines(), "受信完了")) << Logs();
}

}  // namespace
