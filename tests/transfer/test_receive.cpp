// The protocol thread fed by a hand-made peer: save paths and refusals, lengths that do not fit,
// text commands, data, seeks, and how a received file ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "link/greeting.h"
#include "link/protocol.h"
#include "tests/transfer/transfer_fixture.h"
#include "ui/headless/headless.h"

namespace transfer_test {
namespace {

namespace fs = std::filesystem;

class ReceiveTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    Connect();
  }
  // Sends CMD_FILE_OPEN and returns the answer.
  Packet Open(const std::string& wireName, std::int32_t size) {
    Packet reply;
    EXPECT_TRUE(m_peer.SendText(CMD_FILE_OPEN, wireName, size));
    EXPECT_TRUE(m_peer.Recv(&reply)) << wireName;
    EXPECT_EQ(reply.command, CMD_FILE_OPEN_REPLY);
    EXPECT_EQ(reply.length, 0);
    return reply;
  }
  // Returns once every packet sent before has been handled.
  void Sync() {
    const std::string text = "sync" + std::to_string(++m_nSync);
    ASSERT_TRUE(m_peer.SendText(CMD_NAME, text));
    ASSERT_TRUE(WaitForLog("name \"" + text + "\""));
  }
  std::string Content(const std::string& rel) {
    std::string s;
    EXPECT_TRUE(ReadFile(Saved(rel), &s)) << rel;
    return s;
  }
  int m_nSync = 0;
};

TEST_F(ReceiveTest, NamesThatWouldLeaveTheSaveFolderAreRefused) {
  const std::string longPrefix = std::string(5000, 'p') + "\\";  // too long to be kept
  struct Case {
    std::string prefix;  // sent as CMD_FOLDER first when not empty
    bool bKeep;
    std::string name;
    std::string saved;  // empty: refused
  } cases[] = {
      {"", false, "..\\b.txt", ""},
      {"", false, "sub\\..\\..\\b.txt", ""},
      {"", false, "D:\\b.txt", ""},
      {"", false, "\x81\x20.txt", ""},  // not CP932
      {"..\\", true, "b.txt", ""},
      {"..\\", false, "b.txt", "b.txt"},  // the prefix is not used
      {longPrefix, true, "c.txt", ""},
      {longPrefix, false, "c.txt", "c.txt"},
      {"D_\\data\\", true, "sub\\b.txt", "D_/data/sub/b.txt"},
      {"\x95\x5c\\", true, "x.txt", "表/x.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.bKeep ? " kept" : ""));
    if (!c.prefix.empty()) {
      ASSERT_TRUE(m_peer.SendText(CMD_FOLDER, c.prefix));
    }
    SetKeepFolders(c.bKeep);
    Packet reply = Open(c.name, 0);
    if (c.saved.empty()) {
      EXPECT_EQ(reply.handle, -1);
      EXPECT_EQ(reply.size, -1);
      ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, -1, 0));
    } else {
      EXPECT_GE(reply.handle, 0);
      EXPECT_EQ(reply.size, 0);
      EXPECT_GE(IndexOfLog("受信中 [" + c.saved + "] (0 bytes)"), 0);
      ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, reply.handle, 0));
      Sync();
      EXPECT_TRUE(Exists(Saved(c.saved)));
    }
  }
  EXPECT_GE(IndexOfLog("ファイルが作成できません [" + m_saveDir + "../b.txt]"), 0);
  EXPECT_GE(IndexOfLog("フォルダ名を使えません [" + std::string(1365, 'p') + "]"), 0);
  EXPECT_FALSE(Exists(m_tmp.Path() + "/b.txt"));
  EXPECT_FALSE(Exists(m_tmp.Path() + "/D:"));
  EXPECT_EQ(Events(WndEvent::kFileFailedIn), 6);
  EXPECT_EQ(Events(WndEvent::kFileReceived), 4);
}

TEST_F(ReceiveTest, NegativeLengthEndsTheConnection) {
  ASSERT_TRUE(m_peer.SendRaw(CMD_MSG, 0, 0, -1, ""));
  EXPECT_TRUE(WaitForLog("-- プロトコルスレッド終了"));
  EXPECT_GE(IndexOfLog("不正なパケットを受信しました"), 0);
  EXPECT_TRUE(m_peer.WaitForEnd());
}

TEST_F(ReceiveTest, OversizedPayloadIsDroppedAndTheStreamStaysInStep) {
  const std::string big = "hello" + std::string(1, '\0') + std::string(70000, 'q');
  ASSERT_TRUE(m_peer.Send(CMD_MSG, 0, 0, big));
  ASSERT_TRUE(m_peer.Send(CMD_MSG, 0, 0, std::string(PAYLOAD_ROOM, 'x')));  // fits exactly
  ASSERT_TRUE(m_peer.SendText(CMD_NAME, "abc"));
  EXPECT_TRUE(WaitForLog("name \"abc\""));
  EXPECT_GE(IndexOfLog("msg \"hello\""), 0);
  EXPECT_GE(IndexOfLog("msg \"" + std::string(1365, 'x') + "\""), 0);  // shown cut

  // An open request that does not fit is answered like a refused name.
  ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN, 0, 1, std::string(70000, 'n')));
  Packet reply;
  ASSERT_TRUE(m_peer.Recv(&reply));
  EXPECT_EQ(reply.command, CMD_FILE_OPEN_REPLY);
  EXPECT_EQ(reply.handle, -1);
  EXPECT_EQ(reply.size, -1);

  // Data that does not fit leaves a file that is known to be incomplete.
  reply = Open("f.txt", 3);
  ASSERT_GE(reply.handle, 0);
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, reply.handle, 0, std::string(70000, 'd')));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, reply.handle, 0, "abc"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, reply.handle, 0));
  Sync();
  EXPECT_EQ(CountLog("データを受信できません [f.txt]"), 1);
  EXPECT_EQ(Events(WndEvent::kFileFailedIn), 2);
  EXPECT_EQ(Events(WndEvent::kFileReceived), 0);
}

TEST_F(ReceiveTest, TextCommandsAreLogged) {
  struct Case {
    std::int32_t command;
    std::string payload;
    std::string line;
  } cases[] = {
      {CMD_NAME, std::string("abc", 4), "name \"abc\""},
      {CMD_NAME, "abc", "name \"abc\""},  // no NUL: all length bytes
      {CMD_MSG, std::string("hello", 6), "msg \"hello\""},
      {CMD_MSG, std::string("\x95\x5c\x8e\xa6", 5), "msg \"表示\""},
      {CMD_MSG, std::string("ok\0junk", 7), "msg \"ok\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_peer.Send(c.command, 0, 0, c.payload));
    EXPECT_TRUE(WaitForLog(c.line)) << c.line;
  }
  EXPECT_EQ(CountLog("name \"abc\""), 2);
  EXPECT_EQ(std::string("name \"abc\"").size(), 10u);
}

TEST_F(ReceiveTest, UnknownCommandsAreLoggedAndSkipped) {
  ASSERT_TRUE(m_peer.Send(3, 0, 0, "12345"));
  ASSERT_TRUE(m_peer.Send(-5, 0, 0, ""));
  ASSERT_TRUE(m_peer.Send(CMD_NOP, 0, 0, "ignored"));
  ASSERT_TRUE(m_peer.Send(CMD_DONE, 0, 0));
  Sync();
  EXPECT_EQ(CountLog("Unknown command is received."), 2);
  EXPECT_EQ(CountLog("受信完了"), 1);
  EXPECT_EQ(Events(WndEvent::kDoneReceived), 1);
}

TEST_F(ReceiveTest, DataAndSeeksActOnTheOpenFileOnly) {
  WriteFile(Saved("s.txt"), "0123456789ABCDEF");
  Packet reply = Open("s.txt", 8);
  ASSERT_GE(reply.handle, 0);
  EXPECT_EQ(reply.size, 16);
  const std::int32_t h = reply.handle;
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, h + 1, 0, "zzz"));  // another handle
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, h, 0, "abcd"));
  ASSERT_TRUE(m_peer.SendRaw(CMD_FILE_SEEK, h, -2, 2, "??"));  // from the end, two bytes dropped
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, h, 0, "XY"));
  ASSERT_TRUE(m_peer.SendRaw(CMD_FILE_SEEK, h, 6, 0, ""));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, h, 0, "gh"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, h, 0));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, h, 0, "late"));  // no file open
  Sync();
  // The file is written afresh: none of the old bytes stay, the hole left by the seek is zeros.
  EXPECT_EQ(Content("s.txt"), std::string("abXY\0\0gh", 8));
  EXPECT_EQ(ui::headless::ProgressPos(ui::ID_RECV_PROGRESS), 100);  // 8 of 8 bytes written
  EXPECT_EQ(Events(WndEvent::kFileReceived), 1);
}

TEST_F(ReceiveTest, ReceivedFileEndsWhereItsDataEnds) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  struct Case {
    const char* name;
    const char* existing;  // null: no file before
    std::int32_t size;
    std::int32_t answered;
    std::string data;
    std::string result;
  } cases[] = {
      {"longer.txt", "XXXXXXXXXXXXXXXXXXXX", 5, 20, "hello", "hello"},
      {"same.txt", "abcde", 5, 5, "", "abcde"},  // skipped by the sender: untouched
      {"emptied.txt", "abcde", 0, 5, "", ""},
      {"new.txt", nullptr, 3, 0, "new", "new"},
      {"empty.txt", nullptr, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing != nullptr) {
      WriteFile(Saved(c.name), c.existing);
      fs::last_write_time(Saved(c.name), old);
    }
    Packet reply = Open(c.name, c.size);
    ASSERT_GE(reply.handle, 0);
    EXPECT_EQ(reply.size, c.answered);
    if (!c.data.empty()) {
      ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, reply.handle, 0, c.data));
    }
    ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, reply.handle, 0));
    Sync();
    EXPECT_EQ(Content(c.name), c.result);
    if (std::string(c.name) == "same.txt") {
      EXPECT_EQ(fs::last_write_time(Saved(c.name)), old);
    }
  }
  EXPECT_EQ(Events(WndEvent::kFileReceived), 5);
  EXPECT_EQ(Events(WndEvent::kFileFailedIn), 0);
}

TEST_F(ReceiveTest, FileClosedShortOfItsAnnouncedSizeIsNotCountedWhole) {
  Packet reply = Open("short.txt", 10);
  ASSERT_GE(reply.handle, 0);
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, reply.handle, 0, "abc"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, reply.handle, 0));
  Sync();
  // Kept in its temporary file; nothing stands under its name, so it is sent again next time.
  EXPECT_FALSE(Exists(Saved("short.txt")));
  EXPECT_EQ(Content(".short.txt.corvane-part"), "abc");
  EXPECT_EQ(CountLog("ファイルが途中までしか届いていません [short.txt]"), 1);
  EXPECT_EQ(Events(WndEvent::kFileFailedIn), 1);
  EXPECT_EQ(Events(WndEvent::kFileReceived), 0);
}

TEST_F(ReceiveTest, OpenWhileAFileIsOpenClosesTheEarlierOne) {
  WriteFile(Saved("a.txt"), "aaaaaaaaa");
  Packet first = Open("a.txt", 3);
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, first.handle, 0, "AAA"));
  Packet second = Open("b.txt", 3);
  EXPECT_TRUE(WaitEvents(WndEvent::kFileReceived, 1));
  EXPECT_EQ(Content("a.txt"), "AAA");
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, second.handle, 0, "bbb"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, second.handle, 0));
  Sync();
  EXPECT_EQ(Content("b.txt"), "bbb");
  EXPECT_EQ(Events(WndEvent::kFileReceived), 2);
}

TEST_F(ReceiveTest, BrokenConnectionLeavesTheEarlierVersion) {
  WriteFile(Saved("p.txt"), "0123456789");
  Packet reply = Open("p.txt", 4);
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, reply.handle, 0, "ab"));
  Sync();
  m_peer.Close();
  ASSERT_TRUE(WaitWorkersEnded(10000));
  EXPECT_EQ(Content("p.txt"), "0123456789");
  EXPECT_EQ(Content(".p.txt.corvane-part"), "ab");  // what came, for a later resume
  EXPECT_GE(IndexOfLog("ファイルが途中までしか届いていません [p.txt]"), 0);
  EXPECT_GE(IndexOfLog("-- プロトコルスレッド終了"), 0);
  EXPECT_EQ(Events(WndEvent::kFileReceived), 0);
}

// The next open is answered while the file ahead of it is still being finished; that file's outcome,
// a failed rename here, is still logged and told before the next file's line.
TEST_F(ReceiveTest, FileAheadIsToldOfBeforeTheNextFileEvenWhenItsRenameFails) {
  const Packet first = Open("a", 3);
  ASSERT_GE(first.handle, 0);
  WriteFile(Saved("a/inside"), "x");  // a folder under a's name: a's rename fails
  // a's data and close and b's open in one block, as a sender that waits for each answer sends them.
  auto header = [](std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length) {
    std::string h;
    for (std::int32_t v : {command, handle, size, length}) {
      for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
    }
    return h;
  };
  const std::string rest = header(CMD_FILE_CLOSE, first.handle, 0, 0) + header(CMD_FILE_OPEN, 0, 2, 2) + "b" + '\0';
  ASSERT_TRUE(m_peer.SendRaw(CMD_FILE_DATA, first.handle, 0, 3, "AAA" + rest));
  Packet second;
  ASSERT_TRUE(m_peer.Recv(&second));
  EXPECT_EQ(second.command, CMD_FILE_OPEN_REPLY);
  ASSERT_GE(second.handle, 0);
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, second.handle, 0, "BB"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, second.handle, 0));
  Sync();
  const int opened = IndexOfLog("受信中 [a] (3 bytes)");
  const int failed = IndexOfLog("ファイルに書き込めません [a]");
  const int next = IndexOfLog("受信中 [b] (2 bytes)");
  EXPECT_GE(opened, 0);
  EXPECT_GT(failed, opened);
  EXPECT_GT(next, failed);
  EXPECT_EQ(Events(WndEvent::kFileFailedIn), 1);
  EXPECT_EQ(Events(WndEvent::kFileReceived), 1);
  EXPECT_EQ(Content(".a.corvane-part"), "AAA");
  EXPECT_EQ(Content("b"), "BB");
}

// This build sends no greeting and so offers nothing: a Corvane peer's greeting is logged, and a
// command of a feature is refused by ending the connection.
TEST_F(ReceiveTest, PeerGreetingIsLoggedAndItsNewCommandsEndTheConnectionWhileThisEndOffersNothing) {
  unsigned char g[kGreetingMaxBytes];
  const std::size_t n = EncodeGreeting(kAllFeatures, "peer-pc", g, sizeof g);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(m_peer.Send(CMD_NOP, 0, 0, std::string(reinterpret_cast<const char*>(g), n)));
  EXPECT_GE(IndexOfLog("相手: Corvane/1 host=peer-pc (機能: u64 resume digest mtime utf8 idle pipeline secure aes-gcm)"), 0);
  Packet reply = Open("g.txt", 2);  // the original protocol goes on
  ASSERT_TRUE(m_peer.Send(CMD_FILE_DATA, reply.handle, 0, "ok"));
  ASSERT_TRUE(m_peer.Send(CMD_FILE_CLOSE, reply.handle, 0));
  Sync();
  EXPECT_EQ(Content("g.txt"), "ok");
  ASSERT_TRUE(m_peer.Send(CMD_IDLE, 0, 0));
  EXPECT_TRUE(m_peer.WaitForEnd());
  ASSERT_TRUE(WaitWorkersEnded(10000));
  EXPECT_GE(IndexOfLog("合意していない機能のコマンドを受信しました [0x00000034]"), 0);
  EXPECT_EQ(Events(WndEvent::kDoneReceived), 0);
}

}  // namespace
}  // namespace transfer_test
