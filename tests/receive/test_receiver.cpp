// The receiver's original protocol, driven from memory (see receiver_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "tests/receive/receiver_fixture.h"

namespace {

using namespace receiver_test;

INSTANTIATE_TEST_SUITE_P(Lookup, ReceiverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Kernel"; });

TEST_P(ReceiverTest, NamesThatLeaveTheSaveFolderAreRefusedAsJoined) {
  const struct {
    const char* prefix;  // sent as CMD_FOLDER
    bool bKeep;
    const char* name;
    const char* shown;  // the path in the log line after the save folder
  } cases[] = {
      {".", true, ".\\x", "../x"},  // each passes alone; joined they name the parent
      {".\\.", true, ".\\x", "./../x"},
      {"a\\.", true, ".\\x", "a/../x"},
      {"", false, "..\\x", "../x"},
      {"", false, "sub\\..\\..\\x", "sub/../../x"},
      {"", false, "C:\\x", "C:/x"},
      {"", false, "x:y", "x:y"},
      {"..\\", true, "x", "../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " + " + c.name);
    m_source.AddText(CMD_FOLDER, c.prefix);
    m_host.bKeep = c.bKeep;
    const Reply r = Open(c.name, 1);
    EXPECT_EQ(r, (Reply{-1, -1}));
    EXPECT_EQ(m_host.log.back(), "ファイルが作成できません [" + m_host.saveDir + c.shown + "]");
    ASSERT_NE(LastEvent(), nullptr);
    EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
    EXPECT_EQ(LastEvent()->reason, "refused name");
    Data(-1, "x");
    Close(-1);
    Pump();
  }
  EXPECT_EQ(Tree(m_root), Names{"outside"});
  // The same texts apart are fine: "." then "x" is "./x", the save folder's own x.
  m_source.AddText(CMD_FOLDER, ".\\");
  m_host.bKeep = true;
  EXPECT_GE(Receive(".\\x", "ok").handle, 0);
  EXPECT_EQ(ReadAll(m_save / "x"), "ok");
}

TEST_P(ReceiverTest, LinksInTheSaveFolderLeadNowhere) {
  fs::create_directories(m_save / "real");
  WriteAll(m_root / "outside" / "target.txt", "precious");
  fs::create_directory_symlink(m_root / "outside", m_save / "dirlink");
  fs::create_directory_symlink(m_root / "outside", m_save / "real" / "deeplink");
  fs::create_symlink(m_root / "outside" / "target.txt", m_save / "filelink");
  fs::create_symlink(m_root / "outside" / "made-by-link", m_save / "dangling");
  const struct {
    const char* name;
    const char* reason;  // empty: any system text
  } cases[] = {
      {"dirlink\\x.txt", "a link on the way"},
      {"dirlink\\new\\x.txt", "a link on the way"},  // no folder made through the link
      {"real\\deeplink\\x.txt", "a link on the way"},
      {"filelink", "not a regular file"},
      {"dangling", "not a regular file"},
      {"filelink\\x", ""},  // a link to a file taken as a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receive(c.name, "evil"), (Reply{-1, -1}));
    ASSERT_NE(LastEvent(), nullptr);
    EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
    if (c.reason[0] != '\0') {
      EXPECT_EQ(LastEvent()->reason, c.reason);
    }
    EXPECT_FALSE(LastEvent()->reason.empty());
  }
  EXPECT_EQ(Tree(m_root / "outside"), Names{"target.txt"});
  EXPECT_EQ(ReadAll(m_root / "outside" / "target.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(m_save / "filelink"));
  // Beside the links, files arrive as usual.
  EXPECT_GE(Receive("real\\ok.txt", "fine").handle, 0);
  EXPECT_EQ(ReadAll(m_save / "real" / "ok.txt"), "fine");
}

TEST_P(ReceiverTest, FolderSwappedForALinkIsNotFollowed) {
  // Between two files: the second is refused.
  ASSERT_GE(Receive("sub\\a.txt", "aaa").handle, 0);
  fs::rename(m_save / "sub", m_save / "moved");
  fs::create_directory_symlink(m_root / "outside", m_save / "sub");
  EXPECT_EQ(Receive("sub\\b.txt", "bbb"), (Reply{-1, -1}));
  EXPECT_EQ(LastEvent()->reason, "a link on the way");

  // During a file: its folder is held, so the file ends in that folder wherever it went.
  const Reply r = Open("box\\c.txt", 3);
  ASSERT_GE(r.handle, 0);
  Data(r.handle, "c");
  Pump();
  fs::rename(m_save / "box", m_save / "box-moved");
  fs::create_directory_symlink(m_root / "outside", m_save / "box");
  Data(r.handle, "cc");
  Close(r.handle);
  Pump();
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
  EXPECT_EQ(ReadAll(m_save / "box-moved" / "c.txt"), "ccc");
  EXPECT_EQ(ReadAll(m_save / "moved" / "a.txt"), "aaa");
  EXPECT_TRUE(Tree(m_root / "outside").empty());
}

TEST_P(ReceiverTest, NamedPipeUnderAReceivedNameIsRefusedWithoutBlocking) {
  fs::create_directories(m_save);
  ASSERT_EQ(mkfifo((m_save / "pipe").c_str(), 0666), 0);
  // Under the temporary name too: the open itself must not wait for a reader.
  ASSERT_EQ(mkfifo((m_save / ".other.corvane-part").c_str(), 0666), 0);
  for (const char* name : {"pipe", "other"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Receive(name, "data"), (Reply{-1, -1}));
    EXPECT_EQ(m_host.log.back(), "ファイルが作成できません [" + m_host.saveDir + name + "]");
    EXPECT_EQ(LastEvent()->reason, "not a regular file");
  }
  // A hard link under the temporary name is no file of ours to empty.
  WriteAll(m_root / "outside" / "keep", "keep");
  fs::create_hard_link(m_root / "outside" / "keep", m_save / ".hl.corvane-part");
  EXPECT_EQ(Receive("hl", "data"), (Reply{-1, -1}));
  EXPECT_EQ(ReadAll(m_root / "outside" / "keep"), "keep");
}

TEST_P(ReceiverTest, FileArrivesInATemporaryFileAndTakesItsNameWhenWhole) {
  WriteAll(m_save / "d" / "a.txt", "OLD");
  const Reply r = Open("d\\a.txt", 5);
  EXPECT_EQ(r.size, 3);  // the size under the final name
  Data(r.handle, "hel");
  Pump();
  EXPECT_EQ(ReadAll(m_save / "d" / "a.txt"), "OLD");
  EXPECT_EQ(ReadAll(m_save / "d" / ".a.txt.corvane-part"), "hel");
  Data(r.handle, "lo");
  Close(r.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "d" / "a.txt"), "hello");
  EXPECT_EQ(Tree(m_save), (Names{"d", "d/a.txt"}));
  ASSERT_EQ(m_host.events.size(), 2u);
  EXPECT_EQ(m_host.events[0].event, ReceiveEvent::kFileOpened);
  EXPECT_EQ(m_host.events[0].name, "d/a.txt");
  EXPECT_EQ(m_host.events[0].bytes, 5);
  EXPECT_EQ(m_host.events[1].event, ReceiveEvent::kFileReceived);
  EXPECT_EQ(m_host.events[1].name, "d/a.txt");
  EXPECT_EQ(m_host.log, (Names{"受信中 [d/a.txt] (5 bytes)"}));
}

TEST_P(ReceiverTest, CutOrShortFileLeavesTheEarlierVersion) {
  WriteAll(m_save / "b.txt", "OLD");
  // Closed short of its size.
  Reply r = Open("b.txt", 10);
  Data(r.handle, "abc");
  Close(r.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "b.txt"), "OLD");
  EXPECT_EQ(ReadAll(m_save / ".b.txt.corvane-part"), "abc");
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
  EXPECT_EQ(LastEvent()->reason, "cut short");
  EXPECT_EQ(CountLog("ファイルが途中までしか届いていません [b.txt]"), 1);

  // Cut by the connection's end: the temporary file, begun afresh, keeps what came.
  r = Open("b.txt", 10);
  EXPECT_EQ(r.size, 3);
  Data(r.handle, "xy");
  Pump();
  const std::size_t events = m_host.events.size();
  Rx().Finish();
  EXPECT_FALSE(Rx().HasOpenFile());
  EXPECT_EQ(ReadAll(m_save / "b.txt"), "OLD");
  EXPECT_EQ(ReadAll(m_save / ".b.txt.corvane-part"), "xy");
  EXPECT_EQ(CountLog("ファイルが途中までしか届いていません [b.txt]"), 2);
  EXPECT_EQ(m_host.events.size(), events) << "the connection's end tells of a cut file";

  // A new connection sends it whole.
  m_rx.reset();
  EXPECT_EQ(Receive("b.txt", "0123456789").size, 3);
  EXPECT_EQ(ReadAll(m_save / "b.txt"), "0123456789");
  EXPECT_EQ(Tree(m_save), Names{"b.txt"});
}

TEST_P(ReceiverTest, WriteFailureIsReportedWithTheSystemsText) {
  WriteAll(m_save / "w.bin", "OLD");
  // Files of this process may not grow past 4 bytes: the write fails with EFBIG.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4;
  const auto prev = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Reply r = Open("w.bin", 10);
  Data(r.handle, "0123456789");
  Close(r.handle);
  Pump();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prev);
  EXPECT_EQ(CountLog("ファイルに書き込めません [w.bin]"), 1);
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
  EXPECT_EQ(LastEvent()->reason, std::strerror(EFBIG));
  EXPECT_EQ(ReadAll(m_save / "w.bin"), "OLD");
}

TEST_P(ReceiverTest, PresentSameSizeIsSkippedAndEmptyFilesArrive) {
  WriteAll(m_save / "same.txt", "abcde");
  WriteAll(m_save / "emptied.txt", "abc");
  const auto before = fs::last_write_time(m_save / "same.txt") - std::chrono::hours(1);
  fs::last_write_time(m_save / "same.txt", before);
  const Reply same = Open("same.txt", 5);
  EXPECT_EQ(same.size, 5);
  Close(same.handle);
  Pump();
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
  EXPECT_EQ(fs::last_write_time(m_save / "same.txt"), before);
  EXPECT_EQ(Tree(m_save), (Names{"emptied.txt", "same.txt"})) << "a skipped file makes no temporary file";

  EXPECT_EQ(Receive("new-empty", "").size, 0);
  EXPECT_EQ(Receive("emptied.txt", "").size, 3);
  EXPECT_EQ(Tree(m_save), (Names{"emptied.txt", "new-empty", "same.txt"}));
  EXPECT_EQ(ReadAll(m_save / "new-empty"), "");
  EXPECT_EQ(ReadAll(m_save / "emptied.txt"), "");
  EXPECT_EQ(std::count_if(m_host.events.begin(), m_host.events.end(),
                          [](const Event& e) { return e.event == ReceiveEvent::kFileReceived; }),
            3);
}

TEST_P(ReceiverTest, SeekBeyondTheAnnouncedSizeIsIgnoredAndLoggedOnce) {
  const Reply r = Open("s.bin", 4);
  Seek(r.handle, 0x7FFFFFFF, kSeekSet);
  Seek(r.handle, 0x7FFFFFFF, kSeekCur);
  Seek(r.handle, 5, kSeekEnd);
  Data(r.handle, "ab");
  Seek(r.handle, 3, kSeekCur);  // 2 + 3 is past 4
  Seek(r.handle, -1, kSeekCur);  // back to 1
  Data(r.handle, "XYZ");         // writes are not limited by the size
  Seek(r.handle, 0, kSeekSet);
  Data(r.handle, "0");
  Close(r.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "s.bin"), "0XYZ");
  EXPECT_EQ(fs::file_size(m_save / "s.bin"), 4u);
  EXPECT_EQ(CountLog("ファイルの大きさを越える位置へは移動しません [s.bin]"), 1);
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);

  // More than announced arrives whole (a file that grew while it was sent).
  EXPECT_GE(Receive("grown", "").handle, 0);
  const Reply g = Open("grown2", 2);
  Data(g.handle, "12345");
  Close(g.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "grown2"), "12345");
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
}

TEST_P(ReceiverTest, HandlesAreNewForEveryOpenAndStaleOnesChangeNothing) {
  const Reply a = Open("a.txt", 3);
  EXPECT_EQ(a.handle, Receiver::kFirstHandle);
  Data(a.handle, "aaa");
  Close(a.handle);
  EXPECT_EQ(Open("refused\\..\\x", 1).handle, -1);  // takes no handle
  const Reply b = Open("b.txt", 3);
  EXPECT_EQ(b.handle, a.handle + 1);
  // Late packets for the closed file, and for a handle never given.
  Data(a.handle, "LATE");
  Seek(a.handle, 0, kSeekSet);
  Close(a.handle);
  Data(b.handle + 1, "NEVER");
  Data(b.handle, "bbb");
  Close(b.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "a.txt"), "aaa");
  EXPECT_EQ(ReadAll(m_save / "b.txt"), "bbb");
  EXPECT_EQ(m_host.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 3}, {3, 3}}));
  // A later open never gives an earlier handle, on the same receiver.
  std::vector<std::int32_t> seen = {a.handle, b.handle};
  for (int i = 0; i < 5; ++i) {
    const Reply r = Receive("c" + std::to_string(i), "c");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), r.handle), 0);
    seen.push_back(r.handle);
  }
}

TEST_P(ReceiverTest, OpenWhileAFileIsOpenEndsTheEarlierOne) {
  const Reply a = Open("a.txt", 3);
  Data(a.handle, "AAA");
  const Reply b = Open("b.txt", 3);  // no close for a
  EXPECT_EQ(ReadAll(m_save / "a.txt"), "AAA");
  Data(b.handle, "bb");  // short
  Open("c.txt", 0);
  EXPECT_EQ(ReadAll(m_save / "b.txt"), "<none>");
  EXPECT_EQ(CountLog("ファイルが途中までしか届いていません [b.txt]"), 1);
}

TEST_P(ReceiverTest, KeptFoldersNameTheEventsAndRepliesReachTheHost) {
  m_host.bKeep = true;
  m_source.AddText(CMD_FOLDER, "D_\\data\\");
  m_source.Add(CMD_FILE_OPEN_REPLY, 7, 42, "");
  EXPECT_GE(Receive("sub\\\x95\x5c.txt", "x").handle, 0);  // 表: its trail byte is a backslash
  EXPECT_EQ(ReadAll(m_save / "D_" / "data" / "sub" / "表.txt"), "x");
  EXPECT_EQ(m_host.events.front().name, "D_/data/sub/表.txt");
  EXPECT_EQ(m_host.stored, (std::vector<Reply>{{7, 42}}));
  // A POSIX sender's folder begins with a separator: still below the save folder.
  m_source.AddText(CMD_FOLDER, "\\home\\ann\\");
  EXPECT_GE(Receive("y", "y").handle, 0);
  EXPECT_EQ(ReadAll(m_save / "home" / "ann" / "y"), "y");
  m_source.AddText(CMD_FOLDER, "D_\\data\\");
  // Names that only Windows refuses are ordinary names here.
  EXPECT_GE(Receive("nul.txt", "n").handle, 0);
  EXPECT_EQ(ReadAll(m_save / "D_" / "data" / "nul.txt"), "n");
}

}  // namespace
