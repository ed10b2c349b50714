// A connecting end works its queue in order while it makes the next file ready before each answer:
// every file arrives whole and in its place, and the lines of the entries that cannot go stand
// between those of their neighbours, toward a peer of the original protocol and between Corvane
// programs (where files too large to go before their answers are waited for one by one).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/cli_harness.h"

namespace {

using e2e::Cli;
using e2e::TempDir;

constexpr int kWaitMs = 60000;

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The sender's lines about its files, in the order they came.
std::vector<std::string> FileLines(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& l : log) {
    for (const char* start : {"送信", "ファイル"}) {
      if (l.rfind(start, 0) == 0) {
        lines.push_back(l);
        break;
      }
    }
  }
  return lines;
}

// The names in a folder in the order a listing gives them, dot names left out.
std::vector<std::string> Listed(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

struct Mode {
  const char* name;
  bool bClassic;
};

class QueueOrder : public ::testing::TestWithParam<Mode> {};

// The sender's line of a file that goes: toward an original peer a missing file has the length
// 0, so an empty file counts as there already.
std::string SentLine(const std::string& rel, long long size, bool bClassic) {
  if (size == 0 && bClassic) return "送信先が存在 [" + rel + "]";
  return "送信中 [" + rel + "] (" + std::to_string(size) + " bytes)";
}

TEST_P(QueueOrder, EveryFileArrivesWholeAndEachLineStandsInQueueOrder) {
  const bool bClassic = GetParam().bClassic;
  TempDir tmp;
  const std::string src = tmp / "src";
  const std::string save = tmp / "ls";
  // Sizes around the edges that matter: empty, one packet, one buffer of packets and one byte
  // more, the largest file that goes before its answer between Corvane programs and one byte more.
  e2e::WriteFile(src + "/a", 1000, 1);
  e2e::WriteFile(src + "/b", 0, 0);
  e2e::WriteFile(src + "/c", 65537, 3);
  e2e::WriteFile(src + "/big", 16 * 32768 + 1, 4);
  // Entries that cannot go among files that can, in a folder's listing order.
  e2e::WriteFile(src + "/mixed/m1", 1000, 7);
  ASSERT_EQ(::symlink((src + "/nowhere").c_str(), (src + "/mixed/gone").c_str()), 0);
  e2e::WriteFile(src + "/mixed/m2", 70000, 8);
  ASSERT_EQ(::mkfifo((src + "/mixed/pipe").c_str(), 0600), 0);
  e2e::WriteFile(src + "/mixed/m3", 0, 0);
  std::vector<std::string> mixedLines;
  for (const std::string& name : Listed(src + "/mixed")) {
    const std::string rel = "mixed/" + name;
    if (name == "gone") {
      mixedLines.push_back("ファイルを開けません [" + rel + "]");
    } else if (name == "pipe") {
      mixedLines.push_back("ファイルではないので送りません [" + rel + "]");
    } else {
      mixedLines.push_back(SentLine(rel, e2e::FileSize(src + "/" + rel), bClassic));
    }
  }
  ASSERT_EQ(mixedLines.size(), 5u);
  e2e::WriteFile(tmp / "other/x", 7, 5);
  e2e::WriteFile(src + "/d", 65536, 6);
  std::set<std::string> treeLines;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "tree/f" + std::to_string(i);
    const std::size_t size = static_cast<std::size_t>(i % 3 == 0 ? 70000 + i : 20 + 97 * i);
    e2e::WriteFile(src + "/" + name, size, static_cast<std::uint32_t>(100 + i));
    treeLines.insert(SentLine(name, static_cast<long long>(size), bClassic));
  }
  const std::vector<std::string> classic = bClassic ? std::vector<std::string>{"--classic"}
                                                                : std::vector<std::string>{};
  std::vector<std::string> la = {"--save", save};
  la.insert(la.end(), classic.begin(), classic.end());
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, la, tmp.Path());
  std::vector<std::string> ca = {"connect", "127.0.0.1:" + std::to_string(port), "--save", tmp / "cs", "--linger", "0"};
  ca.insert(ca.end(), classic.begin(), classic.end());
  for (const char* rel : {"a", "b", "c", "big"}) ca.push_back(src + "/" + rel);
  ca.push_back(tmp / "other/x");  // a folder group of its own between two of src's
  for (const char* rel : {"d", "mixed", "tree"}) ca.push_back(src + "/" + rel);
  Cli connect;
  connect.Start(ca, tmp.Path(), "connect");
  const int connectCode = connect.Wait(kWaitMs);
  const int listenCode = listen.Wait(kWaitMs);
  const std::string logs = "--- listen:\n" + Joined(listen.LogLines()) + listen.Err() + "--- connect:\n" +
                           Joined(connect.LogLines()) + connect.Err();
  EXPECT_EQ(connectCode, 1) << "two entries could not go\n" << logs;
  EXPECT_EQ(listenCode, 0) << logs;

  const std::vector<std::string> lines = FileLines(connect.LogLines());
  std::vector<std::string> head = {SentLine("a", 1000, bClassic),  SentLine("b", 0, bClassic),
                                   SentLine("c", 65537, bClassic), SentLine("big", 524289, bClassic),
                                   SentLine("x", 7, bClassic),     SentLine("d", 65536, bClassic)};
  head.insert(head.end(), mixedLines.begin(), mixedLines.end());
  ASSERT_EQ(lines.size(), head.size() + treeLines.size() + 1) << logs;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head) << logs;
  // The folder's files come in its listing's order, after everything queued before it.
  EXPECT_EQ(std::set<std::string>(lines.begin() + static_cast<long>(head.size()), lines.end() - 1), treeLines);
  EXPECT_EQ(lines.back(), "送信完了");

  for (const char* rel : {"a", "b", "c", "big", "d", "mixed/m1", "mixed/m2", "mixed/m3"}) {
    EXPECT_EQ(e2e::CompareFiles(src + "/" + rel, save + "/" + rel), "") << rel;
  }
  EXPECT_EQ(e2e::CompareFiles(tmp / "other/x", save + "/x"), "");
  EXPECT_EQ(e2e::CompareTrees(e2e::ReadTree(src + "/tree"), e2e::ReadTree(save + "/tree")), "");
  EXPECT_EQ(Listed(save + "/mixed").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Peers, QueueOrder, ::testing::Values(Mode{"Classic", true}, Mode{"Corvane", false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
