// The transfer thread against a hand-made peer: the packets of each file, the reply's outcomes,
// folder expansion and the return of unfinished work to the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "platform/file.h"
#include "tests/transfer/transfer_fixture.h"
#include "ui/headless/headless.h"

namespace transfer_test {
namespace {

std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

class SendTest : public TransferFixture {
 protected:
  // Reads the next packet and checks its fields (and its payload unless null).
  void Expect(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string* payload,
              Packet* out = nullptr) {
    Packet p;
    ASSERT_TRUE(m_peer.Recv(&p)) << "waiting for command " << command;
    EXPECT_EQ(p.command, command);
    EXPECT_EQ(p.handle, handle) << "command " << command;
    EXPECT_EQ(p.size, size) << "command " << command;
    if (payload != nullptr) {
      EXPECT_EQ(p.length, static_cast<std::int32_t>(payload->size())) << "command " << command;
      EXPECT_EQ(p.payload, *payload) << "command " << command;
    }
    if (out != nullptr) *out = p;
  }
  void ExpectText(std::int32_t command, std::int32_t size, const std::string& text) {
    const std::string z = Z(text);
    Expect(command, 0, size, &z);
  }
  // No packet within a short time.
  void ExpectQuiet(int ms = 300) {
    Packet p;
    EXPECT_FALSE(m_peer.Recv(&p, ms)) << "unexpected command " << p.command;
  }
  void Reply(std::int32_t handle, std::int32_t size) {
    ASSERT_TRUE(m_peer.Send(CMD_FILE_OPEN_REPLY, handle, size));
  }
};

TEST_F(SendTest, OneFileGoesAsFolderOpenDataCloseDone) {
  const std::string folder = Src("d:x/a/");  // the colon travels as '_'
  const std::string content = Pattern(3 * CHUNK_SIZE + 1);
  WriteFile(folder + "b.txt", content);
  SetQueue({">" + folder, "b.txt"});
  Connect();

  ExpectText(CMD_FOLDER, 0, Wire(Src("d_x/a/")));
  ExpectText(CMD_FILE_OPEN, static_cast<std::int32_t>(content.size()), "b.txt");
  Reply(7, 0);
  std::string got;
  for (int len : {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE, 1}) {
    Packet p;
    Expect(CMD_FILE_DATA, 7, 0, nullptr, &p);
    EXPECT_EQ(p.length, len);
    got += p.payload;
  }
  EXPECT_EQ(got, content);
  Expect(CMD_FILE_CLOSE, 7, 0, nullptr);
  Expect(CMD_DONE, 0, 0, nullptr);
  ExpectQuiet();

  int sending = IndexOfLog("送信中 [b.txt] (98305 bytes)");
  int done = IndexOfLog("送信完了");
  EXPECT_GE(sending, 0);
  EXPECT_GT(done, sending);
  EXPECT_TRUE(WaitEvents(WndEvent::kFileSent, 1));
  EXPECT_EQ(ui::headless::ProgressPos(ui::ID_SEND_PROGRESS), 100);

  // With everything sent, the queue keeps the marker of the last folder alone.
  DisconnectAndWait();
  EXPECT_EQ(Queue(), std::vector<std::string>{">" + folder});
}

TEST_F(SendTest, ReplyDecidesWhetherDataGoes) {
  struct Case {
    std::string content;
    std::int32_t replyHandle;
    std::int32_t replySize;
    std::string line;
    bool bData;
    WndEvent event;
  } cases[] = {
      {"", 3, 0, "送信先が存在 [f]", false, WndEvent::kFilePresent},     // empty, as a new file
      {"", 3, 5, "送信中 [f] (0 bytes)", false, WndEvent::kFileSent},    // empty, peer's differs
      {"0123456789", 3, 10, "送信先が存在 [f]", false, WndEvent::kFilePresent},
      {"0123456789", 3, 9, "送信中 [f] (10 bytes)", true, WndEvent::kFileSent},
      {"0123456789", -1, -1, "送信不能 [f]", false, WndEvent::kFileNotSent},
      // Any handle is an answer, also the value that once marked the slot as waiting.
      {"0123456789", REPLY_PENDING, 0, "送信不能 [f]", false, WndEvent::kFileNotSent},
  };
  WriteFile(Src("f"), "");
  SetQueue({">" + Src("")});
  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectQuiet();  // no CMD_DONE after a marker alone: no file was closed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(Src("f"), c.content);
    const int before = Events(c.event);
    SetQueue({"f"});
    ExpectText(CMD_FILE_OPEN, static_cast<std::int32_t>(c.content.size()), "f");
    Reply(c.replyHandle, c.replySize);
    if (c.bData) Expect(CMD_FILE_DATA, c.replyHandle, 0, &c.content);
    Expect(CMD_FILE_CLOSE, c.replyHandle, 0, nullptr);
    Expect(CMD_DONE, 0, 0, nullptr);
    EXPECT_GE(IndexOfLog(c.line), 0);
    EXPECT_TRUE(WaitEvents(c.event, before + 1));
  }
}

TEST_F(SendTest, FilesThatCannotGoAreLoggedAndSkipped) {
  WriteFile(Src("ok"), "x");
  std::filesystem::create_directories(Src("real"));
  std::filesystem::create_directory_symlink(Src("real"), Src("link"));
  WriteFile(Src("huge"), "");
  std::filesystem::resize_file(Src("huge"), std::uintmax_t{1} << 31);  // sparse: 2 GiB cannot be described
  WriteFile(Src("bad\xFF"), "b");                                     // not UTF-8: no wire form
  SetQueue({">" + Src(""), "missing", "link", "huge", "bad\xFF", "ok"});
  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectText(CMD_FILE_OPEN, 1, "ok");  // nothing goes for the others
  Reply(1, 0);
  Expect(CMD_FILE_DATA, 1, 0, nullptr);
  Expect(CMD_FILE_CLOSE, 1, 0, nullptr);
  Expect(CMD_DONE, 0, 0, nullptr);
  EXPECT_GE(IndexOfLog("ファイルを開けません [missing]"), 0);
  EXPECT_GE(IndexOfLog("フォルダへのリンクは送りません [link]"), 0);
  EXPECT_GE(IndexOfLog("ファイルが大きすぎます [huge]"), 0);
  EXPECT_GE(IndexOfLog("ファイル名を送れません [bad\\xFF]"), 0);
  EXPECT_EQ(Events(WndEvent::kFileNotSent), 3);
}

TEST_F(SendTest, FolderIsExpandedDepthFirstWithoutDotNames) {
  WriteFile(Src("dir/x/f1"), "1");
  WriteFile(Src("dir/.git/h"), "h");
  WriteFile(Src("dir/y"), "2");
  WriteFile(Src("later"), "3");
  // The listing's own order decides which of x and y comes first.
  std::vector<std::string> children;
  FolderListing listing;
  ASSERT_TRUE(listing.Open(Src("dir").c_str()));
  char name[kMaxNameBytes];
  while (listing.Next(name, sizeof name)) {
    if (name[0] != '.') children.push_back(name);
  }
  ASSERT_EQ(children.size(), 2u);
  std::vector<std::string> expected;
  for (const std::string& c : children) expected.push_back(c == "x" ? "dir\\x\\f1" : "dir\\y");
  expected.push_back("later");

  SetQueue({">" + Src(""), "dir", "later"});
  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Packet p;
    Expect(CMD_FILE_OPEN, 0, 1, nullptr, &p);
    EXPECT_EQ(p.payload, Z(expected[i]));
    Reply(static_cast<std::int32_t>(i), 0);
    Expect(CMD_FILE_DATA, static_cast<std::int32_t>(i), 0, nullptr);
    Expect(CMD_FILE_CLOSE, static_cast<std::int32_t>(i), 0, nullptr);
  }
  Expect(CMD_DONE, 0, 0, nullptr);
  ExpectQuiet();
}

TEST_F(SendTest, UnansweredOpenPutsTheEntryBackBehindItsMarker) {
  WriteFile(Src("a"), "aaa");
  SetQueue({">" + Src(""), "a", "b", ">/other/", "c"});
  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectText(CMD_FILE_OPEN, 3, "a");
  DisconnectAndWait();  // the peer never answers
  EXPECT_EQ(Queue(), (std::vector<std::string>{">" + Src(""), "a", "b", ">/other/", "c"}));
}

// A file's packets may still lie in the network's buffers when the peer dies; only the peer's
// answer to a later open request shows that it has handled them.
TEST_F(SendTest, FileNotYetKnownToHaveArrivedGoesBackWhenTheConnectionBreaks) {
  WriteFile(Src("A/a"), "aaa");
  WriteFile(Src("B/b"), "bbb");
  struct Case {
    const char* name;
    std::vector<std::string> queue;
    bool bAnswerB;  // the peer answers b's open request before the break
    std::vector<std::string> after;
  } cases[] = {
      {"b unanswered", {">" + Src("A/"), "a", ">" + Src("B/"), "b"}, false,
       {">" + Src("A/"), "a", ">" + Src("B/"), "b"}},
      {"b answered", {">" + Src("A/"), "a", ">" + Src("B/"), "b"}, true, {">" + Src("B/")}},
      {"one folder", {">" + Src("A/"), "a", "../B/b"}, false, {">" + Src("A/"), "a", "../B/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetQueue(c.queue);
    Connect();
    Packet p;
    Expect(CMD_FOLDER, 0, 0, nullptr);
    Expect(CMD_FILE_OPEN, 0, 3, nullptr);
    Reply(1, 0);
    Expect(CMD_FILE_DATA, 1, 0, nullptr);
    Expect(CMD_FILE_CLOSE, 1, 0, nullptr);
    if (c.queue.size() == 4) Expect(CMD_FOLDER, 0, 0, nullptr);
    Expect(CMD_FILE_OPEN, 0, 3, nullptr);
    if (c.bAnswerB) {
      Reply(2, 0);
      Expect(CMD_FILE_DATA, 2, 0, nullptr);
      Expect(CMD_FILE_CLOSE, 2, 0, nullptr);
      Expect(CMD_DONE, 0, 0, nullptr);
    }
    m_peer.Close();
    ASSERT_TRUE(WaitWorkersEnded(10000));
    EXPECT_EQ(Queue(), c.after);
  }
}

// When everything went out and the peer then closes in order, it has read everything: the queue
// keeps the marker alone. A peer that goes away with data unread (killed, say) resets the
// connection, and the last file goes back: its sizes decide on the next connection.
TEST_F(SendTest, LastFileStaysDoneAfterAnOrderlyCloseAndGoesBackAfterAReset) {
  WriteFile(Src("a"), "aaa");
  for (bool bReset : {false, true}) {
    SCOPED_TRACE(bReset ? "reset" : "orderly close");
    SetQueue({">" + Src(""), "a"});
    Connect();
    Expect(CMD_FOLDER, 0, 0, nullptr);
    Expect(CMD_FILE_OPEN, 0, 3, nullptr);
    Reply(1, 0);
    Expect(CMD_FILE_DATA, 1, 0, nullptr);
    Expect(CMD_FILE_CLOSE, 1, 0, nullptr);
    if (bReset) {
      ASSERT_TRUE(SockWaitReadable(m_peer.Sock(), 5000));  // CMD_DONE has come and stays unread
      m_peer.CloseAsIfKilled();
    } else {
      Expect(CMD_DONE, 0, 0, nullptr);
      m_peer.CloseAsIfKilled();
    }
    ASSERT_TRUE(WaitWorkersEnded(10000));
    EXPECT_EQ(Queue(), bReset ? (std::vector<std::string>{">" + Src(""), "a"})
                              : std::vector<std::string>{">" + Src("")});
  }
}

TEST_F(SendTest, BrokenConnectionInMidFileResendsItFromTheStart) {
  // Larger than what the socket buffers of both ends can hold, so the break comes mid-file.
  const std::string content = Pattern(24 * 1024 * 1024, 7);
  WriteFile(Src("big"), content);
  WriteFile(Src("after"), "z");
  SetQueue({">" + Src(""), "big", "after"});
  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectText(CMD_FILE_OPEN, static_cast<std::int32_t>(content.size()), "big");
  Reply(4, 0);
  Expect(CMD_FILE_DATA, 4, 0, nullptr);
  m_peer.Close();
  ASSERT_TRUE(WaitWorkersEnded(10000));
  EXPECT_EQ(Queue(), (std::vector<std::string>{">" + Src(""), "big", "after"}));
  EXPECT_EQ(Events(WndEvent::kFileSent), 0);

  Connect();
  ExpectText(CMD_FOLDER, 0, Wire(Src("")));
  ExpectText(CMD_FILE_OPEN, static_cast<std::int32_t>(content.size()), "big");
  Reply(5, 0);
  Packet p;
  Expect(CMD_FILE_DATA, 5, 0, nullptr, &p);
  EXPECT_EQ(p.payload, content.substr(0, CHUNK_SIZE));
}

}  // namespace
}  // namespace transfer_test
