// The fuzzer's replay of the receiving side, run by the ordinary test build: the seed streams do
// what they are meant to (so the fuzzer starts from every command), every input that once made
// the fuzzer fail replays clean, and the replay's own checks do catch what they look for.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/wire_fields.h"
#include "tests/fuzz/replay.h"
#include "ui/headless/headless.h"

namespace fuzz_support {
namespace {

class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_replay = new StreamReplay;
    s_bReady = s_replay->Init();
  }
  static void TearDownTestSuite() {
    delete s_replay;
    s_replay = nullptr;
    ui::headless::Reset();
  }
  void SetUp() override { ASSERT_TRUE(s_bReady); }

  ReplayResult Run(const std::string& wire, bool bKeep) {
    return s_replay->Run(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), bKeep);
  }
  std::string Saved(const std::string& rel) {
    std::ifstream f(s_replay->SaveDir() + rel, std::ios::binary);
    if (!f) return "<none>";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  bool Logged(const std::string& line) {
    const auto& log = s_replay->LastLog();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  static StreamReplay* s_replay;
  static bool s_bReady;
};
StreamReplay* ReplayTest::s_replay = nullptr;
bool ReplayTest::s_bReady = false;

std::string SeedNamed(const std::string& name) {
  for (const Seed& s : SeedStreams()) {
    if (s.name == name) return s.wire;
  }
  ADD_FAILURE() << "no seed " << name;
  return "";
}

TEST_F(ReplayTest, SeedsLandTheirFilesAndAnswers) {
  using Replies = std::vector<std::pair<std::int32_t, std::int32_t>>;
  const std::int32_t h = kFirstFileHandle;
  struct Case {
    const char* seed;
    bool bKeep;
    Replies replies;
    std::vector<std::pair<std::string, std::string>> files;  // save-folder path, content
    std::vector<std::string> lines;
  } cases[] = {
      {"folder-and-files", true, {{h, 0}, {h + 1, 0}},
       {{"D_/data/a.txt", "hello"}, {"D_/data/sub/表/b.txt", std::string(32768, 'b') + std::string(7232, 'c')}},
       {"受信中 [D_/data/a.txt] (5 bytes)", "受信完了"}},
      {"folder-and-files", false, {{h, 0}, {h + 1, 0}}, {{"a.txt", "hello"}}, {}},
      {"seeks", false, {{h, 0}}, {{"seek.bin", "abXYe!gh"}}, {}},
      {"texts", false, {}, {}, {"name \"peer\"", "msg \"表示\"", "msg \"no terminator\"", "Unknown command is received."}},
      {"refused-names", true, {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}, {}, {}},
      {"refused-names", false, {{-1, -1}, {-1, -1}, {h, 0}, {-1, -1}}, {{"x.txt", "x"}}, {}},
      {"reopen-and-shorten", false, {{h, 0}, {h + 1, 0}, {h + 2, 0}, {h + 3, 3}}, {{"first", "123"}, {"second", "7"}, {"empty", ""}}, {}},
      {"oversized", false, {{h, 0}}, {}, {"msg \"long\"", "データを受信できません [big]", "name \"after\""}},
      // A cut file stays in its temporary file; nothing stands under its name.
      {"cut-mid-data", false, {{h, 0}}, {{"cut.bin", "<none>"}, {".cut.bin.corvane-part", ""}},
       {"受信中 [cut.bin] (100 bytes)", "ファイルが途中までしか届いていません [cut.bin]"}},
      {"negative-length", false, {}, {}, {"name \"before\"", "不正なパケットを受信しました"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seed) + (c.bKeep ? " kept" : ""));
    const ReplayResult r = Run(SeedNamed(c.seed), c.bKeep);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(s_replay->LastReplies(), c.replies);
    for (const auto& f : c.files) EXPECT_EQ(Saved(f.first), f.second) << f.first;
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
    EXPECT_EQ(s_replay->Clean(), "");
  }
}

TEST_F(ReplayTest, SeedBetweenCorvaneProgramsReachesTheNewCommands) {
  for (const bool bKeep : {false, true}) {
    SCOPED_TRACE(bKeep ? "kept" : "not kept");
    const ReplayResult r = Run(SeedNamed("corvane-features"), bKeep);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.nReplies, 5);  // four opens and one proof, none of them original
    EXPECT_EQ(r.nReplies64, 5);
    const std::string dir = bKeep ? "café/" : "";
    EXPECT_EQ(Saved(dir + "v.txt"), "hello");
    EXPECT_EQ(Saved(dir + "表/r.bin"), "abcdef");
    // Closed without its hash while digest is agreed: it stays unfinished, its bytes in place there.
    EXPECT_EQ(Saved(dir + "s.bin"), "<none>");
    EXPECT_EQ(Saved(dir + ".s.bin.corvane-part"), "abcd");
    EXPECT_TRUE(Logged("ファイルを検証できません [" + dir + "s.bin]"));
    EXPECT_TRUE(Logged("相手: Corvane/1 host=fuzz-pc (機能: u64 resume digest mtime utf8 idle pipeline secure aes-gcm)"));
    EXPECT_TRUE(Logged("続きから受信します [" + dir + "表/r.bin] (3 bytes)"));
    EXPECT_FALSE(Logged("ファイルが壊れています [" + dir + "v.txt]"));
    EXPECT_EQ(s_replay->Clean(), "");
  }
}

TEST_F(ReplayTest, SeedOfPipelinedOpensKeepsEveryFilesDataToItsOwnFile) {
  const ReplayResult r = Run(SeedNamed("corvane-pipelined"), false);
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(r.nReplies64, 4);
  EXPECT_EQ(Saved("a"), "aaa");
  EXPECT_EQ(Saved("b"), "bbb");
  int refused = 0;
  for (const std::string& line : s_replay->LastLog()) {
    if (line.rfind("ファイルが作成できません [", 0) == 0 && line.find("../x]") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 1) << "the refused name";
  EXPECT_FALSE(Logged("ファイルが壊れています [b]"));
  EXPECT_EQ(s_replay->Clean(), "");
}

// The largest size that a CMD_FILE_OPEN of the stream announces (0 when none does).
std::int64_t LargestAnnounced(const std::string& wire) {
  std::int64_t largest = 0;
  for (std::size_t at = 0; at + HEADER_SIZE <= wire.size();) {
    std::string h = wire.substr(at, HEADER_SIZE);
    ScrambleBytes(&h[0], HEADER_SIZE);
    const PacketHeader hdr = GetWireHeader(reinterpret_cast<const unsigned char*>(h.data()));
    if (hdr.length < 0) break;
    if (hdr.command == CMD_FILE_OPEN && hdr.size > largest) largest = hdr.size;
    at += HEADER_SIZE + static_cast<std::size_t>(hdr.length);
  }
  return largest;
}

// The largest file below folder, and its path.
std::int64_t LargestFile(const std::string& folder, std::string* path) {
  std::int64_t largest = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const auto n = static_cast<std::int64_t>(it->file_size());
    if (n > largest) {
      largest = n;
      *path = it->path().string();
    }
  }
  return largest;
}

// Every input kept in regressions/ once made the fuzzer fail, or aims at a fault that was fixed
// (a folder text joined with a name into "..", seeks past the announced size, a handle used after
// its file was closed, folder texts too long for a path). Each replays clean both ways, and two
// more checks hold: no file grows past the largest size that the stream announced plus the bytes
// that it carried (seeks past a file's size are not followed), and no handle is answered twice
// (late packets for a closed file never reach the next one).
TEST_F(ReplayTest, RegressionInputsReplayClean) {
  std::vector<std::string> names;
  if (DIR* d = opendir(CORVANE_FUZZ_REGRESSIONS)) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  if (names.empty()) GTEST_SKIP() << "no regression inputs";
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string wire;
    {
      // Closed before the replay, so that the receiver's files get the descriptors the inputs name.
      std::ifstream f(std::string(CORVANE_FUZZ_REGRESSIONS) + "/" + name, std::ios::binary);
      wire.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(wire.empty()) << name;
    for (bool bKeep : {false, true}) {
      SCOPED_TRACE(name + (bKeep ? " kept" : ""));
      EXPECT_EQ(Run(wire, bKeep).problem, "");
      std::string largest;
      EXPECT_LE(LargestFile(s_replay->SaveDir(), &largest), LargestAnnounced(wire) + static_cast<std::int64_t>(wire.size()))
          << largest;
      std::vector<std::int32_t> handles;
      for (const auto& reply : s_replay->LastReplies()) {
        if (reply.first >= 0) handles.push_back(reply.first);
      }
      std::sort(handles.begin(), handles.end());
      const auto twice = std::adjacent_find(handles.begin(), handles.end());
      EXPECT_TRUE(twice == handles.end()) << "handle " << *twice << " answered twice";
      EXPECT_EQ(s_replay->Clean(), "");
    }
  }
}

TEST_F(ReplayTest, ChecksCatchWhatTheyLookFor) {
  // A descriptor that stays open across a stream.
  Run(SeedNamed("texts"), false);
  const int fd = open("/dev/null", O_RDONLY);
  EXPECT_NE(s_replay->Clean(), "");
  close(fd);
  // Something made beside the save folder.
  Run(SeedNamed("texts"), false);
  const std::string save = s_replay->SaveDir();  // .../a/b/save/
  std::ofstream(save.substr(0, save.size() - 5) + "escaped").put('x');
  EXPECT_EQ(s_replay->Clean(), "something was made outside the save folder");
  // The clean-up took it away: the next stream starts clean.
  Run(SeedNamed("texts"), false);
  EXPECT_EQ(s_replay->Clean(), "");
}

// Runs after the suite above has ended its shared replay: this one makes the window afresh.
TEST(ReplayFolders, GoWithTheReplayWhateverWasSaved) {
  std::string root;
  {
    StreamReplay replay;
    ASSERT_TRUE(replay.Init());
    root = replay.Root();
    const std::string wire = SeedNamed("folder-and-files");
    replay.Run(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), true);
    ASSERT_TRUE(std::filesystem::exists(replay.SaveDir() + "D_/data/a.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << root;
  ui::headless::Reset();
}

}  // namespace
}  // namespace fuzz_support
