// The receiver driven from memory: packets from a byte buffer, the answers recorded, a fake host,
// files in a real temporary folder. No window, thread or socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/wire_fields.h"
#include "platform/file.h"
#include "receive/receiver.h"

namespace {

namespace fs = std::filesystem;

// Packets in plain form, appended as the test goes; Receive fails once they are used up.
class BufferSource : public PacketSource {
 public:
  bool Receive(void* buf, std::int32_t n) override {
    if (n <= 0) return true;
    const auto want = static_cast<std::size_t>(n);
    if (m_bytes.size() - m_pos < want) return false;
    std::memcpy(buf, m_bytes.data() + m_pos, want);
    m_pos += want;
    return true;
  }
  void Add(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload,
           std::int32_t length = -2) {
    unsigned char h[HEADER_SIZE];
    PutWireHeader(h, command, handle, size, length == -2 ? static_cast<std::int32_t>(payload.size()) : length);
    m_bytes.append(reinterpret_cast<const char*>(h), HEADER_SIZE);
    m_bytes.append(payload);
  }
  void AddText(std::int32_t command, const std::string& text, std::int32_t size = 0) {
    Add(command, 0, size, text + std::string(1, '\0'));
  }

 private:
  std::string m_bytes;
  std::size_t m_pos = 0;
};

struct Reply {
  std::int32_t handle;
  std::int32_t size;
  bool operator==(const Reply& o) const { return handle == o.handle && size == o.size; }
};

class RecordingSink : public PacketSink {
 public:
  bool Send(void* buf, std::int32_t n) override {
    EXPECT_EQ(n, HEADER_SIZE);
    const PacketHeader h = GetWireHeader(static_cast<unsigned char*>(buf));
    EXPECT_EQ(h.command, CMD_FILE_OPEN_REPLY);
    EXPECT_EQ(h.length, 0);
    replies.push_back({h.handle, h.size});
    ScrambleBytes(buf, n);
    return true;
  }
  std::vector<Reply> replies;
};

struct Event {
  ReceiveEvent event;
  std::string name;
  std::int64_t bytes;
  std::string reason;
};

class FakeHost : public ReceiverHost {
 public:
  void Log(const char* line) override { log.emplace_back(line); }
  void Notify(ReceiveEvent event, const ReceiveEventInfo& info) override {
    if (event == ReceiveEvent::kPeerActivity) return;
    events.push_back({event, info.pszName != nullptr ? info.pszName : "", info.nBytes,
                      info.pszReason != nullptr ? info.pszReason : ""});
  }
  bool KeepFolders() override { return bKeep; }
  void Progress(std::int32_t total, std::int32_t done, std::uint32_t) override {
    progress.push_back({total, done});
  }
  void StoreReply(std::int32_t handle, std::int32_t size) override { stored.push_back({handle, size}); }
  const char* SaveFolder() override { return saveDir.c_str(); }

  std::string saveDir;
  bool bKeep = false;
  std::vector<std::string> log;
  std::vector<Event> events;
  std::vector<Reply> progress;
  std::vector<Reply> stored;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "<none>";
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every path below dir (links not followed), sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// Parameter: true walks component by component, false lets the kernel resolve beneath (openat2)
// where it can.
class ReceiverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    HeldFolderWalkOnly(GetParam());
    std::random_device rd;
    m_root = fs::temp_directory_path() / ("corvane-receiver-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(m_root / "outside"));
    m_save = m_root / "save";
    m_host.saveDir = m_save.string() + "/";
  }
  void TearDown() override {
    HeldFolderWalkOnly(false);
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  Receiver& Rx() {
    if (!m_rx) m_rx.reset(new Receiver(m_source, m_sink, m_host));
    return *m_rx;
  }
  // Handles every packet added so far.
  void Pump() {
    while (Rx().Step()) {
    }
  }
  // Sends CMD_FILE_OPEN and returns the answer.
  Reply Open(const std::string& wireName, std::int32_t size) {
    m_source.AddText(CMD_FILE_OPEN, wireName, size);
    const std::size_t before = m_sink.replies.size();
    Pump();
    if (m_sink.replies.size() != before + 1) {
      ADD_FAILURE() << "no answer for " << wireName;
      return {-99, -99};
    }
    return m_sink.replies.back();
  }
  void Data(std::int32_t handle, const std::string& bytes) { m_source.Add(CMD_FILE_DATA, handle, 0, bytes); }
  void Close(std::int32_t handle) { m_source.Add(CMD_FILE_CLOSE, handle, 0, ""); }
  void Seek(std::int32_t handle, std::int32_t offset, std::int32_t origin) {
    m_source.Add(CMD_FILE_SEEK, handle, offset, std::string(static_cast<std::size_t>(origin < 0 ? 0 : origin), '\0'), origin);
  }
  // Receives a whole file: open, data, close; returns the open's answer.
  Reply Receive(const std::string& wireName, const std::string& bytes) {
    const Reply r = Open(wireName, static_cast<std::int32_t>(bytes.size()));
    if (r.handle >= 0) {
      if (!bytes.empty()) Data(r.handle, bytes);
      Close(r.handle);
      Pump();
    }
    return r;
  }
  int CountLog(const std::string& line) const {
    return static_cast<int>(std::count(m_host.log.begin(), m_host.log.end(), line));
  }
  const Event* LastEvent() const { return m_host.events.empty() ? nullptr : &m_host.events.back(); }

  fs::path m_root;
  fs::path m_save;
  FakeHost m_host;
  BufferSource m_source;
  RecordingSink m_sink;
  std::unique_ptr<Receiver> m_rx;
};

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
  EXPECT_EQ(m_host.progress, (std::vector<Reply>{{3, 3}, {3, 3}}));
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
