// The fuzzer's replay of the receiving side, run by the ordinary test build: the seed streams do
// what they are meant to (so the fuzzer starts from every command), every input that once made
// the fuzzer fail replays clean, and the replay's own checks do catch what they look for.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/protocol.h"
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
    EXPECT_EQ(Saved(dir + "s.bin"), "abcd");
    EXPECT_TRUE(Logged("相手: Corvane/1 host=fuzz-pc (機能: u64 resume verify mtime utf8 idle pipeline secure)"));
    EXPECT_TRUE(Logged("続きから受信します [" + dir + "表/r.bin] (3 bytes)"));
    EXPECT_FALSE(Logged("ファイルが壊れています [" + dir + "v.txt]"));
    EXPECT_EQ(s_replay->Clean(), "");
  }
}

// Every input kept in regressions/ once made the fuzzer fail; each replays clean both ways.
TEST_F(ReplayTest, RegressionInputsReplayClean) {
  std::vector<std::string> names;
  if (DIR* d = opendir(CORVANE_FUZZ_REGRESSIONS)) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  if (names.empty()) GTEST_SKIP() << "no regression inputs";
  for (const std::string& name : names) {
    std::ifstream f(std::string(CORVANE_FUZZ_REGRESSIONS) + "/" + name, std::ios::binary);
    const std::string wire((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (bool bKeep : {false, true}) {
      SCOPED_TRACE(name + (bKeep ? " kept" : ""));
      EXPECT_EQ(Run(wire, bKeep).problem, "");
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

}  // namespace
}  // namespace fuzz_support
