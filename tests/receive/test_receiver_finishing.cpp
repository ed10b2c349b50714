// The receiver toward a sender that waits for each answer (the original protocol): a received file's
// last steps (time, close, rename) are taken after the answer to the next open went, while that
// answer travels. Driven from memory (see receiver_fixture.h).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/receive/receiver_fixture.h"

namespace {

using namespace receiver_test;

// The peer's packets, all in already (MoreComing) up to the stream's end at byte cut; a Receive
// that would have to wait for more calls onWait first (a socket would wait there), then fails.
class StreamSource : public PacketSource {
 public:
  void Add(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload) {
    unsigned char h[HEADER_SIZE];
    PutWireHeader(h, command, handle, size, static_cast<std::int32_t>(payload.size()));
    m_bytes.append(reinterpret_cast<const char*>(h), HEADER_SIZE);
    m_bytes.append(payload);
  }
  // A whole file: open, data, close, under the handle the receiver will give it.
  void AddFile(std::int32_t handle, const std::string& wireName, const std::string& bytes) {
    Add(CMD_FILE_OPEN, 0, static_cast<std::int32_t>(bytes.size()), wireName + std::string(1, '\0'));
    if (!bytes.empty()) Add(CMD_FILE_DATA, handle, 0, bytes);
    Add(CMD_FILE_CLOSE, handle, 0, "");
  }
  std::size_t Size() const { return m_bytes.size(); }
  bool Receive(void* buf, std::int32_t n) override {
    if (n <= 0) return true;
    if (m_pos + static_cast<std::size_t>(n) > End()) {
      if (onWait) onWait();
      return false;
    }
    std::memcpy(buf, m_bytes.data() + m_pos, static_cast<std::size_t>(n));
    m_pos += static_cast<std::size_t>(n);
    return true;
  }
  bool MoreComing() override { return m_pos < End(); }

  std::size_t cut = std::string::npos;
  std::function<void()> onWait;

 private:
  std::size_t End() const { return cut < m_bytes.size() ? cut : m_bytes.size(); }
  std::string m_bytes;
  std::size_t m_pos = 0;
};

class FinishingTest : public ReceiverFixture {
 protected:
  // Handles every packet of m_in, then ends the connection.
  void Run() {
    Receiver rx(m_in, m_sink, m_host);
    while (rx.Step()) {
    }
    rx.Finish();
  }
  // The events as "kind name" texts, in the order they were told.
  Names EventTexts() const {
    Names out;
    for (const Event& e : m_host.events) {
      const char* kind = e.event == ReceiveEvent::kFileOpened     ? "opened "
                         : e.event == ReceiveEvent::kFileReceived ? "received "
                         : e.event == ReceiveEvent::kFileFailed   ? "failed "
                                                                  : "other ";
      out.push_back(kind + e.name);
    }
    return out;
  }

  StreamSource m_in;
};

// The answer to the next open goes while the file before it still waits under its temporary name;
// that file is in place and told of before the next file's line, so lines and events keep the
// order of the files.
TEST_F(FinishingTest, AnswerGoesBeforeTheFileAheadIsInPlaceAndLinesKeepTheirOrder) {
  m_in.AddFile(1, "d\\a", "AAA");
  m_in.AddFile(2, "d\\b", "BBBB");
  m_in.AddFile(3, "d\\c", "CC");
  struct AtAnswer {
    bool bAheadInPlace;
    std::string aheadTemp;
    std::size_t lines;
  };
  std::vector<AtAnswer> seen;
  const char* ahead[] = {"none", "a", "b"};  // the file before the open of each answer
  m_sink.onSend = [&](std::size_t first) {
    const std::string leaf = ahead[first < 3 ? first : 0];
    seen.push_back({fs::exists(m_save / "d" / leaf), ReadAll(m_save / "d" / ("." + leaf + ".corvane-part")),
                    m_host.log.size()});
  };
  Run();
  EXPECT_EQ(m_sink.replies, (std::vector<Reply>{{1, 0}, {2, 0}, {3, 0}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[1].bAheadInPlace);
  EXPECT_EQ(seen[1].aheadTemp, "AAA") << "every byte of a is in its temporary file";
  EXPECT_EQ(seen[1].lines, 1u);
  EXPECT_FALSE(seen[2].bAheadInPlace);
  EXPECT_EQ(seen[2].aheadTemp, "BBBB");
  EXPECT_EQ(seen[2].lines, 2u);
  EXPECT_EQ(m_host.log, (Names{"受信中 [d/a] (3 bytes)", "受信中 [d/b] (4 bytes)", "受信中 [d/c] (2 bytes)"}));
  EXPECT_EQ(EventTexts(), (Names{"opened d/a", "received d/a", "opened d/b", "received d/b", "opened d/c",
                                 "received d/c"}));
  EXPECT_EQ(Tree(m_save), (Names{"d", "d/a", "d/b", "d/c"}));
  EXPECT_EQ(ReadAll(m_save / "d" / "a"), "AAA");
  EXPECT_EQ(ReadAll(m_save / "d" / "b"), "BBBB");
  EXPECT_EQ(ReadAll(m_save / "d" / "c"), "CC");
}

// A rename that fails after the next open was answered is still logged and told as a failure, with
// the system's reason, before the next file's line and event.
TEST_F(FinishingTest, FailedRenameOfTheFileAheadIsLoggedBeforeTheNextFile) {
  m_in.Add(CMD_FILE_OPEN, 0, 3, std::string("a") + '\0');
  std::size_t linesAtSecondAnswer = 0;
  m_sink.onSend = [&](std::size_t first) {
    if (first == 1) linesAtSecondAnswer = m_host.log.size();
  };
  Receiver rx(m_in, m_sink, m_host);
  ASSERT_TRUE(rx.Step());
  ASSERT_EQ(m_sink.replies.size(), 1u);
  // A folder (not empty) takes a's name after its open: a file cannot be renamed onto it.
  WriteAll(m_save / "a" / "inside", "x");
  m_in.Add(CMD_FILE_DATA, 1, 0, "AAA");
  m_in.Add(CMD_FILE_CLOSE, 1, 0, "");
  m_in.AddFile(2, "b", "BB");
  while (rx.Step()) {
  }
  rx.Finish();
  EXPECT_EQ(m_sink.replies, (std::vector<Reply>{{1, 0}, {2, 0}}));
  EXPECT_EQ(linesAtSecondAnswer, 1u) << "b was answered before a's rename was tried";
  EXPECT_EQ(m_host.log, (Names{"受信中 [a] (3 bytes)", "ファイルに書き込めません [a]", "受信中 [b] (2 bytes)"}));
  EXPECT_EQ(EventTexts(), (Names{"opened a", "failed a", "opened b", "received b"}));
  ASSERT_EQ(m_host.events.size(), 4u);
  EXPECT_EQ(m_host.events[1].reason, std::strerror(EISDIR));
  EXPECT_EQ(ReadAll(m_save / ".a.corvane-part"), "AAA") << "what came stays in the temporary file";
  EXPECT_EQ(ReadAll(m_save / "b"), "BB");
}

// An open whose names may meet the file being finished (the same name, a name that differs in case
// only, one's final name the other's temporary name, that file as a folder on the way) waits for
// it: the answer and the files are those of one file after the other.
TEST_F(FinishingTest, OpenThatMayMeetTheFileAheadWaitsForIt) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::int32_t wantHandle;  // of the second answer
    std::int32_t wantSize;    // its present length
    Names wantTree;
    const char* wantContents[2];  // of the first two names of wantTree
  } cases[] = {
      {"the same name", "x", "x", 2, 3, {"x"}, {"222", ""}},
      {"a name that differs in case only", "X", "x", 2, 0, {"X", "x"}, {"111", "222"}},
      // The first file's final name is the second's temporary name: the second starts it afresh.
      {"the first is named as the second's temporary file", ".x.corvane-part", "x", 2, 0, {"x"}, {"222", ""}},
      // The second's final name is the first's temporary name: not present before the first moved.
      {"the second is named as the first's temporary file", "x", ".x.corvane-part", 2, 0,
       {".x.corvane-part", "x"}, {"222", "111"}},
      {"the first as a folder on the way", "x", "x\\y", -1, -1, {"x"}, {"111", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(m_save, ec);
    m_in = StreamSource();
    m_sink = RecordingSink();
    m_host.log.clear();
    m_host.events.clear();
    m_in.AddFile(1, c.first, "111");
    m_in.AddFile(2, c.second, "222");
    Names eventsAtSecondAnswer;
    m_sink.onSend = [&](std::size_t first) {
      if (first == 1) eventsAtSecondAnswer = EventTexts();
    };
    Run();
    ASSERT_EQ(m_sink.replies.size(), 2u);
    EXPECT_EQ(eventsAtSecondAnswer, (Names{std::string("opened ") + c.first, std::string("received ") + c.first}))
        << "the first file was finished before the second was answered";
    EXPECT_EQ(m_sink.replies[1], (Reply{c.wantHandle, c.wantSize}));
    EXPECT_EQ(Tree(m_save), c.wantTree);
    for (std::size_t i = 0; i < c.wantTree.size() && i < 2; ++i) {
      EXPECT_EQ(ReadAll(m_save / c.wantTree[i]), c.wantContents[i]) << c.wantTree[i];
    }
  }
}

// Wherever the connection is cut after a file's close, that file is in place and told of before
// anything of the next file is told, and before the receiver waits for the peer with nothing of
// the next packet in; the next file never takes its name, and what came of it stays in its
// temporary file.
TEST_F(FinishingTest, CutWhileTheFileAheadIsFinishedLeavesItInPlace) {
  struct Case {
    const char* name;
    int cutAfter;       // of b's packets (open, data), how many came whole
    bool bHalfPacket;   // and half of the next one's header
    std::size_t answers;
    const char* wantTemp;  // b's temporary file
  } cases[] = {
      {"after a's close", 0, false, 1, "<none>"},
      {"in the header of b's open", 0, true, 1, "<none>"},
      {"after b's open", 1, false, 2, ""},
      {"in the header of b's data", 1, true, 2, ""},
      {"after b's data", 2, false, 2, "BB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(m_save, ec);
    m_in = StreamSource();
    m_sink = RecordingSink();
    m_host.log.clear();
    m_host.events.clear();
    m_in.AddFile(1, "d\\a", "AAAA");
    std::size_t cut = m_in.Size();
    m_in.Add(CMD_FILE_OPEN, 0, 5, std::string("d\\b") + '\0');
    if (c.cutAfter >= 1) cut = m_in.Size();
    m_in.Add(CMD_FILE_DATA, 2, 0, "BB");
    if (c.cutAfter >= 2) cut = m_in.Size();
    m_in.Add(CMD_FILE_DATA, 2, 0, "BBB");
    m_in.Add(CMD_FILE_CLOSE, 2, 0, "");
    m_in.cut = cut + (c.bHalfPacket ? HEADER_SIZE / 2 : 0);
    bool bWaited = false;
    m_in.onWait = [&] {
      bWaited = true;
      if (c.bHalfPacket) return;  // part of the packet is in: the rest is taken as on its way
      EXPECT_EQ(ReadAll(m_save / "d" / "a"), "AAAA") << "a is in place before the receiver waits";
      const Names events = EventTexts();
      EXPECT_GE(events.size(), 2u);
      if (events.size() >= 2) {
        EXPECT_EQ(events[1], "received d/a");
      }
    };
    Run();
    EXPECT_TRUE(bWaited);
    EXPECT_EQ(m_sink.replies.size(), c.answers);
    Names want = {"opened d/a", "received d/a"};
    if (c.answers == 2) want.push_back("opened d/b");
    EXPECT_EQ(EventTexts(), want) << "the cut file is told of by the connection's end";
    EXPECT_EQ(ReadAll(m_save / "d" / "a"), "AAAA");
    EXPECT_FALSE(fs::exists(m_save / "d" / "b"));
    EXPECT_EQ(ReadAll(m_save / "d" / ".b.corvane-part"), c.wantTemp);
  }
}

}  // namespace

namespace {

// A loop that stops reading (the user's Disconnect, then a wait for the peer's end) has the file
// that waits for its last steps take its name at once; it is told of in its turn, at Finish.
TEST_F(FinishingTest, WaitingStepsAreTakenAtOnceWhenTheLoopStopsReading) {
  m_in.AddFile(1, "a", "AAA");
  m_in.Add(CMD_FILE_OPEN, 0, 1, std::string("b") + '\0');
  Receiver rx(m_in, m_sink, m_host);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.Step());  // a's open, data and close; b's open is in
  EXPECT_FALSE(fs::exists(m_save / "a")) << "a waits for b's answer";
  rx.TakeWaitingSteps();
  EXPECT_EQ(ReadAll(m_save / "a"), "AAA");
  EXPECT_EQ(EventTexts(), Names{"opened a"});
  rx.Finish();
  EXPECT_EQ(EventTexts(), (Names{"opened a", "received a"}));
  EXPECT_EQ(m_host.log, Names{"受信中 [a] (3 bytes)"});
  EXPECT_EQ(Tree(m_save), Names{"a"});
}

}  // namespace
