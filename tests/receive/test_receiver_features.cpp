// The receiver between two Corvane programs, driven from memory: the greeting, the commands of
// each agreed feature with their exact answers, and the refusal of what was not agreed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tests/receive/feature_fixture.h"

namespace {

using namespace receiver_test;

TEST_F(FeatureReceiverTest, GreetingIsLoggedInALineOfItsOwnAndIsOtherwiseANop) {
  Agree(kFeatU64 | kFeatResume | kFeatIdle, kAllFeatures, "表 pc");
  AddGreeting(kAllFeatures, "second");  // a later greeting is an ordinary NOP
  Pump();
  EXPECT_EQ(m_host.log, (Names{"相手: Corvane/1 host=表 pc (機能: u64 resume idle)"}));
  EXPECT_TRUE(m_sink.sent.empty());
  EXPECT_TRUE(m_host.events.empty());
  EXPECT_EQ(m_features->AgreedSet(), kFeatU64 | kFeatResume | kFeatIdle);

  // A peer that offers nothing, with no name.
  m_rx.reset();
  m_host.log.clear();
  Agree(0, kAllFeatures, "");
  Pump();
  EXPECT_EQ(m_host.log, (Names{"相手: Corvane/1 host= (機能: なし)"}));
}

TEST_F(FeatureReceiverTest, WithoutTheGreetingFirstTheOriginalProtocolHoldsAndNewCommandsEndTheConnection) {
  const struct {
    std::int32_t command;
    std::string payload;
  } news[] = {
      {CMD_FILE_OPEN64, Open64Payload(3, "n.txt")},
      {CMD_FILE_SEEK64, LE(0, 8)},
      {CMD_RESUME_PROOF, LE(1, 8) + Sha("x")},
      {CMD_FILE_HASH, LE(1, 8) + Sum("x")},
      {CMD_IDLE, ""},
      {CMD_FILE_OPEN64_REPLY, Reply64(0, 0, 0)},
      {CMD_RESUME_REPLY, LE(0, 8)},
  };
  // first: how the connection begins (-1: the host takes part in no agreement).
  for (const int first : {CMD_NAME, CMD_FILE_OPEN, -1}) {
    for (const auto& c : news) {
      SCOPED_TRACE(std::to_string(first) + " then " + Hex(static_cast<std::uint32_t>(c.command)));
      Restart();
      if (first == -1) {
        m_features.reset();
        m_host.features = nullptr;
      } else {
        UseAgreement(kAllFeatures);
      }
      if (first == CMD_NAME) {
        m_source.AddText(CMD_NAME, "peer");
        AddGreeting(kAllFeatures, "late");  // not the first packet: a NOP, no agreement
      }
      // The original exchange, byte for byte as before.
      const Reply r = Open("o.txt", 2);
      EXPECT_EQ(r, (Reply{Receiver::kFirstHandle, 0}));
      Data(r.handle, "ok");
      Close(r.handle);
      Pump();
      EXPECT_EQ(ReadAll(m_save / "o.txt"), "ok");
      ASSERT_EQ(m_sink.sent.size(), 1u);
      EXPECT_EQ(m_sink.sent[0].command, CMD_FILE_OPEN_REPLY);
      EXPECT_EQ(m_sink.sent[0].payload, "");
      m_source.Add(c.command, c.command == CMD_IDLE || c.command == CMD_FILE_OPEN64 ? 0 : 1, 0, c.payload);
      PumpExpectingTheEnd();
      EXPECT_EQ(m_host.log.back(),
                "合意していない機能のコマンドを受信しました [" + Hex(static_cast<std::uint32_t>(c.command)) + "]");
      EXPECT_EQ(m_sink.sent.size(), 1u);
      EXPECT_EQ(CountLog("相手: Corvane/1 host=late (機能: u64 resume digest mtime utf8 idle pipeline secure aes-gcm)"), 0);
      fs::remove(m_save / "o.txt");
    }
  }
  EXPECT_EQ(Tree(m_save), Names{});
}

TEST_F(FeatureReceiverTest, CommandsOfFeaturesOneEndDidNotOfferEndTheConnection) {
  const struct {
    std::uint32_t peer, own;
    std::int32_t command;
  } cases[] = {
      {kFeatU64, kAllFeatures, CMD_IDLE},  // the peer did not offer idle
      {kAllFeatures, kAllFeatures & ~kFeatIdle, CMD_IDLE},  // this end did not
      {kFeatIdle, kAllFeatures, CMD_FILE_OPEN64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(static_cast<std::uint32_t>(c.command)));
    Restart();
    Agree(c.peer, c.own);
    m_source.Add(c.command, 0, 0, c.command == CMD_IDLE ? "" : Open64Payload(1, "x"));
    PumpExpectingTheEnd();
    EXPECT_EQ(m_host.log.back(),
              "合意していない機能のコマンドを受信しました [" + Hex(static_cast<std::uint32_t>(c.command)) + "]");
  }
  // Agreed, the same idle notice is taken.
  Restart();
  Agree(kFeatIdle);
  m_source.Add(CMD_IDLE, 0, 0, "");
  m_source.AddText(CMD_NAME, "still here");
  Pump();
  ASSERT_FALSE(m_host.events.empty());
  EXPECT_EQ(m_host.events.back().event, ReceiveEvent::kPeerIdle);
  EXPECT_EQ(CountLog("name \"still here\""), 1);
}

TEST_F(FeatureReceiverTest, MalformedNewCommandsEndTheConnection) {
  const struct {
    const char* what;
    std::int32_t command, handle, size;
    std::string payload;
  } cases[] = {
      {"open64 with a size", CMD_FILE_OPEN64, 0, 1, Open64Payload(1, "x")},
      {"open64 with a handle", CMD_FILE_OPEN64, 5, 0, Open64Payload(1, "x")},
      {"open64 without a name", CMD_FILE_OPEN64, 0, 0, Open64Payload(1, "")},
      {"open64 cut in its fixed part", CMD_FILE_OPEN64, 0, 0, std::string(20, '\0')},
      {"open64 name without its NUL", CMD_FILE_OPEN64, 0, 0, Open64Payload(1, "x").substr(0, 25)},
      {"open64 with a NUL in the name", CMD_FILE_OPEN64, 0, 0, Open64Payload(1, std::string("a\0b", 3))},
      {"open64 larger than 2^63-1", CMD_FILE_OPEN64, 0, 0, Open64Payload(1ull << 63, "x")},
      {"open64 with an unknown flag", CMD_FILE_OPEN64, 0, 0, LE(1, 8) + LE(0, 12) + LE(2, 4) + "x" + '\0'},
      {"open64 with a time, mtime not agreed", CMD_FILE_OPEN64, 0, 0, Open64Payload(1, "x", true, 5, 0)},
      {"open64 with 10^9 nanoseconds", CMD_FILE_OPEN64, 0, 0, Open64Payload(1, "x", true, 5, 1000000000u)},
      {"seek64 of 7 bytes", CMD_FILE_SEEK64, 1, 0, LE(0, 7)},
      {"seek64 past 2^63-1", CMD_FILE_SEEK64, 1, 0, LE(1ull << 63, 8)},
      {"seek64 with a size", CMD_FILE_SEEK64, 1, 3, LE(0, 8)},
      {"proof of 39 bytes", CMD_RESUME_PROOF, 1, 0, LE(1, 8) + Sha("x").substr(1)},
      {"hash of 41 bytes", CMD_FILE_HASH, 1, 0, LE(1, 8) + Sum("x") + "!"},
      {"idle with a payload", CMD_IDLE, 0, 0, "x"},
      {"idle with a handle", CMD_IDLE, 1, 0, ""},
      {"open64 reply of 31 bytes", CMD_FILE_OPEN64_REPLY, 1, 0, Reply64(0, 0, 0).substr(1)},
      {"open64 reply, a size without a file", CMD_FILE_OPEN64_REPLY, 1, 0, Reply64(3, 0, 0)},
      {"resume reply of 9 bytes", CMD_RESUME_REPLY, 1, 0, LE(0, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    Agree(kAllFeatures & ~kFeatMtime);
    m_source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(1, "open.txt"));  // handle 1 is open
    m_source.Add(c.command, c.handle, c.size, c.payload);
    PumpExpectingTheEnd();
    EXPECT_EQ(m_host.log.back(), "不正なパケットを受信しました [" + Hex(static_cast<std::uint32_t>(c.command)) + "]");
    EXPECT_EQ(m_sink.sent.size(), 1u) << "only the open was answered";
    EXPECT_TRUE(m_host.stored64.empty());
    EXPECT_TRUE(m_host.storedResume.empty());
  }
  EXPECT_FALSE(fs::exists(m_save / "x"));
}

TEST_F(FeatureReceiverTest, Open64AnswersArePreciseToTheByte) {
  Agree(kFeatU64 | kFeatMtime);
  WriteAll(m_save / "old.txt", "OLD");
  SetMtime(m_save / "old.txt", 1700000000, 123456789);
  Sent s = Open64("new.txt", 5);
  EXPECT_EQ(s.handle, 1);
  EXPECT_EQ(s.payload, Reply64(0, 0, 0));
  Close(s.handle);
  s = Open64("old.txt", 5);
  EXPECT_EQ(s.handle, 2);
  EXPECT_EQ(s.payload, Reply64(3, 0, 3, 1700000000, 123456789));
  Close(s.handle);
  s = Open64("..\\up.txt", 5);
  EXPECT_EQ(s.handle, -1);
  EXPECT_EQ(s.payload, Reply64(0, 0, 0));
  EXPECT_EQ(m_host.log.back(), "ファイルが作成できません [" + m_host.saveDir + "../up.txt]");

  // Without mtime agreed the reply gives no time.
  m_rx.reset();
  Agree(kFeatU64);
  s = Open64("old.txt", 5);
  EXPECT_EQ(s.payload, Reply64(3, 0, 1));
}

TEST_F(FeatureReceiverTest, ReceivedFileTakesTheSendersTimeAndTheSameFileIsLeftAlone) {
  Agree(kFeatU64 | kFeatMtime);
  Sent s = Open64("d\\t.txt", 4, true, 1600000000, 987654321);
  Data(s.handle, "time");
  Close(s.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "d" / "t.txt"), "time");
  const Mtime got = MtimeOf(m_save / "d" / "t.txt");
  EXPECT_EQ(got.sec, 1600000000);
  EXPECT_EQ(got.nsec, 987654321);
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);

  // Asked again: the answer shows the same length and time, so the sender skips it; nothing is made.
  s = Open64("d\\t.txt", 4, true, 1600000000, 987654321);
  EXPECT_EQ(s.payload, Reply64(4, 0, 3, 1600000000, 987654321));
  Close(s.handle);
  Pump();
  EXPECT_EQ(Tree(m_save), (Names{"d", "d/t.txt"}));
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);

  // The same length with another time is sent again, and takes the new time.
  s = Open64("d\\t.txt", 4, true, 1600000001, 0);
  Data(s.handle, "TIME");
  Close(s.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "d" / "t.txt"), "TIME");
  EXPECT_EQ(MtimeOf(m_save / "d" / "t.txt").sec, 1600000001);
  EXPECT_EQ(MtimeOf(m_save / "d" / "t.txt").nsec, 0);
}

TEST_F(FeatureReceiverTest, FiveGibSparseFileWithSeeksArrivesWhole) {
  Agree(kFeatU64);
  const std::uint64_t size = 5 * kGiB;
  Sent s = Open64("big.bin", size);
  ASSERT_EQ(s.handle, 1);
  Seek64(s.handle, size - 4);
  Data(s.handle, "tail");
  Seek64(s.handle, size + 1);  // past the announced size: stays, logged once
  Seek64(s.handle, size + 2);
  Seek64(s.handle, 3 * kGiB);
  Data(s.handle, "mid");
  Seek64(s.handle, 0);
  Data(s.handle, "head");
  Close(s.handle);
  Pump();
  EXPECT_EQ(CountLog("受信中 [big.bin] (5368709120 bytes)"), 1);
  EXPECT_EQ(CountLog("ファイルの大きさを越える位置へは移動しません [big.bin]"), 1);
  ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
  EXPECT_EQ(LastEvent()->bytes, static_cast<std::int64_t>(size));
  ASSERT_EQ(fs::file_size(m_save / "big.bin"), size);
  std::ifstream f(m_save / "big.bin", std::ios::binary);
  char buf[5] = {};
  f.read(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  f.seekg(static_cast<std::streamoff>(3 * kGiB));
  f.read(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "mid");
  f.seekg(static_cast<std::streamoff>(size - 4));
  f.read(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  EXPECT_EQ(m_host.progress.back(), (std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(size), 11}));

  // Its length in answers: exact in 64 bits, "no size can say it" (-1) in the original open.
  s = Open64("big.bin", size + 1);
  EXPECT_EQ(s.payload, Reply64(size, 0, 1));
  EXPECT_EQ(Open("big.bin", 1).size, -1);
}

TEST_F(FeatureReceiverTest, ResumeContinuesAfterAMatchingProof) {
  Agree(kFeatU64 | kFeatResume | kFeatVerify);
  WriteAll(m_save / ".r.bin.corvane-part", "01234");
  Sent s = Open64("r.bin", 10);
  ASSERT_EQ(s.handle, 1);
  EXPECT_EQ(s.payload, Reply64(0, 5, 0));
  EXPECT_EQ(ReadAll(m_save / ".r.bin.corvane-part"), "01234") << "kept for the proof";
  Proof(s.handle, 5, Sha("01234"));
  Pump();
  ASSERT_EQ(m_sink.sent.size(), 2u);
  EXPECT_EQ(m_sink.sent[1].command, CMD_RESUME_REPLY);
  EXPECT_EQ(m_sink.sent[1].handle, 1);
  EXPECT_EQ(m_sink.sent[1].size, 0);
  EXPECT_EQ(m_sink.sent[1].payload, LE(5, 8));
  EXPECT_EQ(CountLog("続きから受信します [r.bin] (5 bytes)"), 1);
  Data(s.handle, "56789");
  Hash(s.handle, 10, Sum("0123456789"));  // of the whole file, the resumed part included
  Close(s.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "r.bin"), "0123456789");
  EXPECT_EQ(Tree(m_save), Names{"r.bin"});
  EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
  EXPECT_EQ(m_host.progress.back(), (std::pair<std::int64_t, std::int64_t>{10, 10}));
}

TEST_F(FeatureReceiverTest, AnyDoubtAboutTheUnfinishedFileStartsItAfresh) {
  const struct {
    const char* what;
    std::string partial;   // the temporary file before the open
    std::uint64_t answered;  // the unfinished length in the answer
    std::uint64_t proofN;    // 0: no proof is sent
    std::string proofOf;
  } cases[] = {
      {"other bytes", "XXXXX", 5, 5, "01234"},
      {"a proof of another length", "01234", 5, 4, "0123"},
      {"data without a proof", "abcde", 5, 0, ""},
      {"a proof when none was offered", "", 0, 3, "012"},
      {"an unfinished file longer than the file", "0123456789AB", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_rx.reset();
    m_sink.sent.clear();
    Agree(kFeatU64 | kFeatResume | kFeatVerify);
    fs::remove_all(m_save);
    if (!c.partial.empty()) WriteAll(m_save / ".f.corvane-part", c.partial);
    const Sent s = Open64("f", 10);
    ASSERT_EQ(s.handle, 1);
    EXPECT_EQ(s.payload, Reply64(0, c.answered, 0));
    if (c.proofN > 0) {
      Proof(s.handle, c.proofN, Sha(c.proofOf));
      Pump();
      ASSERT_EQ(m_sink.sent.size(), 2u);
      EXPECT_EQ(m_sink.sent[1].command, CMD_RESUME_REPLY);
      EXPECT_EQ(m_sink.sent[1].payload, LE(0, 8));
      EXPECT_EQ(ReadAll(m_save / ".f.corvane-part"), "");
    }
    Data(s.handle, "0");
    Pump();
    EXPECT_EQ(ReadAll(m_save / ".f.corvane-part"), "0") << "written from byte 0 of an empty file";
    Data(s.handle, "123456789");
    Hash(s.handle, 10, Sum("0123456789"));
    Close(s.handle);
    Pump();
    EXPECT_EQ(ReadAll(m_save / "f"), "0123456789");
    EXPECT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
    EXPECT_EQ(Tree(m_save), Names{"f"});
  }
}

TEST_F(FeatureReceiverTest, OneProofPerOpenAndNoneAfterData) {
  for (const bool bDataFirst : {false, true}) {
    SCOPED_TRACE(bDataFirst ? "after data" : "a second proof");
    Restart();
    Agree(kFeatU64 | kFeatResume);
    WriteAll(m_save / ".p.corvane-part", "012");
    const Sent s = Open64("p", 6);
    if (bDataFirst) {
      Data(s.handle, "0");
    } else {
      Proof(s.handle, 3, Sha("012"));
    }
    Proof(s.handle, 3, Sha("012"));
    PumpExpectingTheEnd();
    EXPECT_EQ(m_host.log.back(), "不正なパケットを受信しました [" + Hex(CMD_RESUME_PROOF) + "]");
    EXPECT_EQ(m_sink.sent.size(), bDataFirst ? 1u : 2u);
    Rx().Finish();
    fs::remove_all(m_save);
  }
}

TEST_F(FeatureReceiverTest, CorruptedFileFailsVerificationAndLeavesNothingToSkipOrContinue) {
  const struct {
    const char* what;
    std::uint64_t n;
    std::string hashOf;
    bool bSeek;  // a seek back inside the file before the last data
    const char* line;
  } cases[] = {
      {"another hash", 8, "ABCDEFGX", false, "ファイルが壊れています [v.bin]"},
      {"another length", 7, "ABCDEFGH", false, "ファイルが壊れています [v.bin]"},
      {"a seek inside the file", 8, "ABCDEFGH", true, "ファイルを検証できません [v.bin]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_rx.reset();
    m_host.log.clear();
    Agree(kFeatU64 | kFeatResume | kFeatVerify);
    Sent s = Open64("v.bin", 8);
    if (c.bSeek) {
      Data(s.handle, "ABCDEFGX");
      Seek64(s.handle, 7);
      Data(s.handle, "H");
    } else {
      Data(s.handle, "ABCD");
      Data(s.handle, "EFGH");
    }
    Hash(s.handle, c.n, Sum(c.hashOf));
    Close(s.handle);
    Pump();
    EXPECT_EQ(CountLog(c.line), 1);
    ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
    EXPECT_EQ(LastEvent()->reason, "verification failed");
    EXPECT_EQ(Tree(m_save), Names{}) << "no file under its name, no unfinished file";
    // The next transfer starts at byte 0.
    s = Open64("v.bin", 8);
    EXPECT_EQ(s.payload, Reply64(0, 0, 0));
    Data(s.handle, "ABCDEFGH");
    Hash(s.handle, 8, Sum("ABCDEFGH"));
    Close(s.handle);
    Pump();
    EXPECT_EQ(ReadAll(m_save / "v.bin"), "ABCDEFGH");
    fs::remove_all(m_save);
  }
  // An earlier version under the name stays as it was.
  m_rx.reset();
  Agree(kFeatU64 | kFeatVerify);
  WriteAll(m_save / "v.bin", "earlier");
  Sent s = Open64("v.bin", 3);
  Data(s.handle, "new");
  Hash(s.handle, 3, Sum("NEW"));
  Close(s.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "v.bin"), "earlier");
  EXPECT_EQ(Tree(m_save), Names{"v.bin"});
}

TEST_F(FeatureReceiverTest, NamesTravelAsUtf8WhenAgreedAndEscapedOtherwise) {
  Agree(kFeatU64 | kFeatUtf8);
  m_host.bKeep = true;
  m_source.AddText(CMD_FOLDER, "D_\\caf\xC3\xA9\\");
  Sent s = Open64("\xF0\x9F\x98\x80\\a[U+005C]b[U+005B]U+0041].txt", 1);  // 😀 \ a\b[U+0041].txt
  Data(s.handle, "u");
  Close(s.handle);
  Pump();
  EXPECT_EQ(ReadAll(m_save / "D_" / "café" / "😀" / "a\\b[U+0041].txt"), "u");
  m_source.AddText(CMD_MSG, "caf\xC3\xA9 \xFF");
  s = Open64("bad\xFF", 1);  // no UTF-8: refused like a bad name
  EXPECT_EQ(s.handle, -1);
  EXPECT_EQ(CountLog("msg \"café ?\""), 1);

  // From an original peer: CP932 with the escape.
  m_rx.reset();
  m_host.features = nullptr;
  m_host.bKeep = false;
  EXPECT_GE(Receive("\x95\x5c[U+00E9][U+0041][U+1F600].txt", "e").handle, 0);
  EXPECT_EQ(ReadAll(m_save / "表é[U+0041]😀.txt"), "e");
}

TEST_F(FeatureReceiverTest, AnswersToThisEndsRequestsReachTheHost) {
  Agree(kFeatU64 | kFeatResume);
  m_source.Add(CMD_FILE_OPEN64_REPLY, 4, 0, Reply64(5 * kGiB, 7, 3, -2, 999999999));
  m_source.Add(CMD_RESUME_REPLY, 4, 0, LE(7, 8));
  m_source.Add(CMD_FILE_OPEN_REPLY, 5, 6, "");
  Pump();
  ASSERT_EQ(m_host.stored64.size(), 1u);
  EXPECT_EQ(m_host.stored64[0].first, 4);
  const FileReply64& r = m_host.stored64[0].second;
  EXPECT_TRUE(r.bPresent);
  EXPECT_EQ(r.presentSize, 5 * kGiB);
  EXPECT_EQ(r.partialSize, 7u);
  EXPECT_TRUE(r.presentMtime.bKnown);
  EXPECT_EQ(r.presentMtime.sec, -2);
  EXPECT_EQ(r.presentMtime.nsec, 999999999u);
  EXPECT_EQ(m_host.storedResume, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{4, 7}}));
  EXPECT_EQ(m_host.stored, (std::vector<Reply>{{5, 6}}));
  EXPECT_TRUE(m_sink.sent.empty());
}

TEST(ProgressIn32Bits, KeepsSmallStepsAndScalesLargeOnesAlike) {
  const struct {
    std::int64_t total, done;
    std::int32_t wantTotal, wantDone;
    int wantShift;
  } cases[] = {
      {5, 3, 5, 3, 0},
      {-1, 0, -1, 0, 0},  // an original open's odd size passes as before
      {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0},
      {0x80000000, 0x40000000, 0x40000000, 0x20000000, 1},
      {5 * static_cast<std::int64_t>(kGiB), static_cast<std::int64_t>(kGiB), 1342177280, 268435456, 2},
      {INT64_MAX, INT64_MAX, 0x7FFFFFFF, 0x7FFFFFFF, 32},
      {10, 0x100000000, 2, 0x40000000, 2},  // more arrived than announced
      {0x100000000, -5, 0x40000000, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.done));
    std::int32_t t = -7;
    std::int32_t d = -7;
    int shift = -7;
    ProgressIn32Bits(c.total, c.done, &t, &d, &shift);
    EXPECT_EQ(t, c.wantTotal);
    EXPECT_EQ(d, c.wantDone);
    EXPECT_EQ(shift, c.wantShift);
  }
}

}  // namespace

namespace {

// The packets of a pipelined file, all sent before its answer: open, data, hash, close.
void AddPipelined(BufferSource* source, std::int32_t handle, const std::string& wireName, const std::string& bytes,
                  bool bTime = false, std::int64_t sec = 0) {
  source->Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(bytes.size(), wireName, bTime, sec, 0));
  if (!bytes.empty()) source->Add(CMD_FILE_DATA, handle, 0, bytes);
  source->Add(CMD_FILE_HASH, handle, 0, LE(bytes.size(), 8) + Sum(bytes));
  source->Add(CMD_FILE_CLOSE, handle, 0, "");
}

}  // namespace

// With pipeline every open takes the next handle, refused or not, so the sender's data can name
// its file before the answer; the data of a refused file and of one already there is passed over,
// and the next file's data lands in its own file only.
TEST_F(FeatureReceiverTest, WithPipelineEveryOpenTakesTheNextHandleAndUnwantedDataIsPassedOver) {
  WriteAll(m_save / "c", "same");
  SetMtime(m_save / "c", 1600000000, 0);
  Agree(kAllFeatures);
  AddPipelined(&m_source, 1, "a", "AAA");
  AddPipelined(&m_source, 2, "..\\b", "BBB");                // refused: outside the save folder
  AddPipelined(&m_source, 3, "c", "XXXX", true, 1600000000);  // the same length and time: already there
  AddPipelined(&m_source, 4, "d", "DDD");
  Pump();
  ASSERT_EQ(m_sink.sent.size(), 4u);
  const std::int32_t handles[] = {1, -1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m_sink.sent[i].command, CMD_FILE_OPEN64_REPLY) << i;
    EXPECT_EQ(m_sink.sent[i].handle, handles[i]) << i;
  }
  EXPECT_EQ(m_sink.sent[2].payload, Reply64(4, 0, 3, 1600000000, 0));
  EXPECT_EQ(Tree(m_root), (Names{"outside", "save", "save/a", "save/c", "save/d"}));
  EXPECT_EQ(ReadAll(m_save / "a"), "AAA");
  EXPECT_EQ(ReadAll(m_save / "c"), "same");
  EXPECT_EQ(MtimeOf(m_save / "c").sec, 1600000000);
  EXPECT_EQ(ReadAll(m_save / "d"), "DDD");
  EXPECT_EQ(CountLog("ファイルが作成できません [" + m_save.string() + "/../b]"), 1);
  int received = 0;
  int failed = 0;
  for (const Event& e : m_host.events) {
    if (e.event == ReceiveEvent::kFileReceived) ++received;
    if (e.event == ReceiveEvent::kFileFailed) ++failed;
  }
  EXPECT_EQ(received, 3) << "a, c (already there) and d";
  EXPECT_EQ(failed, 1);
  for (const std::string& line : m_host.log) {
    EXPECT_EQ(line.find("壊れています"), std::string::npos) << line;
    EXPECT_EQ(line.find("途中まで"), std::string::npos) << line;
  }
}

// Without pipeline agreed only an accepted file takes a handle, as toward every original peer.
TEST_F(FeatureReceiverTest, WithoutPipelineOnlyAcceptedFilesTakeHandles) {
  Agree(kAllFeatures & ~kFeatPipeline);
  EXPECT_EQ(Open64("a", 1).handle, 1);
  Close(1);
  EXPECT_EQ(Open64("..\\b", 1).handle, -1);
  EXPECT_EQ(Open64("c", 1).handle, 2);
}

// With pipeline the answers to small opens wait while the peer's next packets are in already, and
// go out together, in order; none goes before the file ahead of it is in place under its name,
// and none is left held when the receiver would wait for the peer. A larger file's open (which
// the sender waits for) and a resume proof are answered at once.
TEST_F(FeatureReceiverTest, WithPipelineAnswersWaitWhilePacketsAreInAndGoInOrder) {
  Agree(kAllFeatures);
  m_source.bTellMore = true;
  constexpr int kFiles = 40;
  for (int i = 1; i <= kFiles; ++i) AddPipelined(&m_source, i, "f" + std::to_string(i), "data" + std::to_string(i));
  // Every answer sent: the file of every open before it is in place.
  m_sink.onSend = [this](std::size_t first) {
    for (std::size_t k = first; k < m_sink.sent.size(); ++k) {
      for (std::int32_t h = 1; h < m_sink.sent[k].handle; ++h) {
        EXPECT_EQ(ReadAll(m_save / ("f" + std::to_string(h))), "data" + std::to_string(h)) << "answer " << k;
      }
    }
  };
  Pump();
  ASSERT_EQ(m_sink.sent.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(m_sink.sent[i].command, CMD_FILE_OPEN64_REPLY);
    EXPECT_EQ(m_sink.sent[i].handle, i + 1);
  }
  EXPECT_LT(m_sink.sends, kFiles) << "answers went together";
  EXPECT_GE(m_sink.sends, (kFiles + 15) / 16) << "at most 16 in one send";

  // A larger file: its answer goes before anything after its open is read.
  m_sink.onSend = nullptr;
  const std::string big(70000, 'b');
  m_source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(big.size(), "big"));
  m_source.AddText(CMD_NAME, "next");
  std::size_t logged = 0;
  m_sink.onSend = [&](std::size_t) { logged = m_host.log.size(); };
  const std::size_t before = m_host.log.size();
  Pump();
  ASSERT_EQ(m_sink.sent.size(), static_cast<std::size_t>(kFiles + 1));
  EXPECT_EQ(m_sink.sent.back().handle, kFiles + 1);
  EXPECT_EQ(CountLog("name \"next\""), 1);
  EXPECT_LT(logged, before + 2) << "answered after the packet that followed the open";
}

// Pipelined small files whose packets are all in are made side by side, folder by folder; every
// outcome still comes in the order of the opens: the answers, each file's lines and its events.
// Each kind of outcome once, spread over several folders.
TEST_F(FeatureReceiverTest, PipelinedSmallFilesInManyFoldersAreToldInTheOrderOfTheirOpens) {
  WriteAll(m_save / "d2" / "same", "same");
  SetMtime(m_save / "d2" / "same", 1600000000, 0);
  WriteAll(m_save / "plain", "a file where a folder is wanted");
  Agree(kAllFeatures);
  m_source.bTellMore = true;
  struct File {
    std::string wire;
    std::string shown;
    std::string bytes;
    enum Kind { kWhole, kCorrupt, kNoHash, kShort, kRefused, kThere } kind;
  };
  std::vector<File> files;
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "d" + std::to_string(d) + "\\f" + std::to_string(i);
      files.push_back({name, "d" + std::to_string(d) + "/f" + std::to_string(i), "bytes " + name, File::kWhole});
    }
  }
  files[3].kind = File::kCorrupt;
  files[8].kind = File::kNoHash;
  files[14].kind = File::kShort;
  files[17] = {"plain\\x", "plain/x", "xx", File::kRefused};
  files[21] = {"d2\\same", "d2/same", "SAME", File::kThere};
  std::int32_t handle = 0;
  for (const File& f : files) {
    ++handle;
    const bool bThere = f.kind == File::kThere;
    const std::size_t announced = f.bytes.size() + (f.kind == File::kShort ? 5 : 0);
    m_source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(announced, f.wire, true, bThere ? 1600000000 : 1500000000 + handle, 0));
    m_source.Add(CMD_FILE_DATA, handle, 0, f.bytes);
    if (f.kind != File::kNoHash) {
      const std::string sum = Sum(f.kind == File::kCorrupt ? f.bytes + "!" : f.bytes);
      m_source.Add(CMD_FILE_HASH, handle, 0, LE(f.bytes.size(), 8) + sum);
    }
    m_source.Add(CMD_FILE_CLOSE, handle, 0, "");
  }
  m_source.AddText(CMD_MSG, "after");
  Pump();

  ASSERT_EQ(m_sink.sent.size(), files.size());
  std::vector<std::string> wantLog;
  std::vector<std::pair<ReceiveEvent, std::string>> wantEvents;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const File& f = files[k];
    const std::int32_t h = static_cast<std::int32_t>(k + 1);
    EXPECT_EQ(m_sink.sent[k].handle, f.kind == File::kRefused ? -1 : h) << f.shown;
    if (f.kind == File::kRefused) {
      wantLog.push_back("ファイルが作成できません [" + m_save.string() + "/" + f.shown + "]");
      wantEvents.push_back({ReceiveEvent::kFileFailed, f.shown});
      continue;
    }
    wantLog.push_back("受信中 [" + f.shown + "] (" + std::to_string(f.bytes.size() + (f.kind == File::kShort ? 5 : 0)) + " bytes)");
    wantEvents.push_back({ReceiveEvent::kFileOpened, f.shown});
    switch (f.kind) {
      case File::kCorrupt: wantLog.push_back("ファイルが壊れています [" + f.shown + "]"); break;
      case File::kNoHash: wantLog.push_back("ファイルを検証できません [" + f.shown + "]"); break;
      case File::kShort: wantLog.push_back("ファイルが途中までしか届いていません [" + f.shown + "]"); break;
      default: break;
    }
    const bool bOk = f.kind == File::kWhole || f.kind == File::kThere;
    wantEvents.push_back({bOk ? ReceiveEvent::kFileReceived : ReceiveEvent::kFileFailed, f.shown});
  }
  EXPECT_EQ(m_sink.sent[21].payload, Reply64(4, 0, 3, 1600000000, 0)) << "already there";
  wantLog.push_back("msg \"after\"");
  std::vector<std::string> log;
  for (const std::string& line : m_host.log) {
    if (line.find("相手:") == std::string::npos) log.push_back(line);
  }
  EXPECT_EQ(log, wantLog);
  std::vector<std::pair<ReceiveEvent, std::string>> events;
  for (const Event& e : m_host.events) events.push_back({e.event, e.name});
  EXPECT_EQ(events, wantEvents);

  for (const File& f : files) {
    const fs::path p = m_save / f.shown;
    const fs::path temp = p.parent_path() / ("." + p.filename().string() + ".corvane-part");
    switch (f.kind) {
      case File::kWhole:
        EXPECT_EQ(ReadAll(p), f.bytes) << f.shown;
        EXPECT_EQ(MtimeOf(p).sec, 1500000000 + (&f - files.data()) + 1) << f.shown;
        break;
      case File::kThere:
        EXPECT_EQ(ReadAll(p), "same");
        break;
      case File::kCorrupt:
        EXPECT_EQ(ReadAll(p), "<none>");
        EXPECT_EQ(ReadAll(temp), "<none>") << "a damaged file leaves nothing to continue";
        break;
      case File::kNoHash:
      case File::kShort:
        EXPECT_EQ(ReadAll(p), "<none>") << f.shown;
        EXPECT_EQ(ReadAll(temp), f.bytes) << "kept to be continued: " << f.shown;
        break;
      case File::kRefused:
        EXPECT_EQ(ReadAll(m_save / "plain"), "a file where a folder is wanted");
        break;
    }
  }
}

// Small files whose names meet (a file where the next folder needs a folder, and the other way
// round) come out as if they were made one after the other.
TEST_F(FeatureReceiverTest, PipelinedFilesWhoseNamesMeetAreMadeInTheOrderOfTheirOpens) {
  Agree(kAllFeatures);
  m_source.bTellMore = true;
  AddPipelined(&m_source, 1, "x", "the file x");
  AddPipelined(&m_source, 2, "x\\y", "below x");       // x is a file: refused
  AddPipelined(&m_source, 3, "p\\q\\r", "below p/q");  // p/q becomes a folder
  AddPipelined(&m_source, 4, "p\\q", "the file p/q");   // refused: a folder stands there
  AddPipelined(&m_source, 5, "P\\s", "beside");        // another case: another folder here
  Pump();
  ASSERT_EQ(m_sink.sent.size(), 5u);
  const std::int32_t handles[] = {1, -1, 3, -1, 5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m_sink.sent[i].handle, handles[i]) << i;
  EXPECT_EQ(ReadAll(m_save / "x"), "the file x");
  EXPECT_EQ(ReadAll(m_save / "p" / "q" / "r"), "below p/q");
  EXPECT_EQ(ReadAll(m_save / "P" / "s"), "beside");
  EXPECT_EQ(Tree(m_save), (Names{"P", "P/s", "p", "p/q", "p/q/r", "x"}));
}

// A write that fails on a lane (here: past the process's file size limit, EFBIG) fails that file
// only, with the system's text, and leaves what stood under its name; the files around it land.
TEST_F(FeatureReceiverTest, PipelinedFileWhoseWriteFailsFailsAloneWithTheSystemsText) {
  WriteAll(m_save / "w" / "big", "OLD");
  Agree(kAllFeatures);
  m_source.bTellMore = true;
  AddPipelined(&m_source, 1, "a\\x", "abc");
  AddPipelined(&m_source, 2, "w\\big", "0123456789");
  AddPipelined(&m_source, 3, "c\\y", "xyz");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4;
  const auto prev = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Pump();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prev);
  ASSERT_EQ(m_sink.sent.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m_sink.sent[i].handle, i + 1);
  EXPECT_EQ(CountLog("ファイルに書き込めません [w/big]"), 1);
  std::vector<std::pair<ReceiveEvent, std::string>> ends;
  for (const Event& e : m_host.events) {
    if (e.event == ReceiveEvent::kFileReceived || e.event == ReceiveEvent::kFileFailed) ends.push_back({e.event, e.name});
    if (e.event == ReceiveEvent::kFileFailed) EXPECT_EQ(e.reason, std::strerror(EFBIG));
  }
  const std::vector<std::pair<ReceiveEvent, std::string>> want = {
      {ReceiveEvent::kFileReceived, "a/x"}, {ReceiveEvent::kFileFailed, "w/big"}, {ReceiveEvent::kFileReceived, "c/y"}};
  EXPECT_EQ(ends, want);
  EXPECT_EQ(ReadAll(m_save / "a" / "x"), "abc");
  EXPECT_EQ(ReadAll(m_save / "w" / "big"), "OLD");
  EXPECT_EQ(ReadAll(m_save / "c" / "y"), "xyz");
}

// More small files in flight than the receiver keeps at once (by count and by bytes): it takes
// them as room comes, every one lands, and the answers keep their order.
TEST_F(FeatureReceiverTest, PipelinedFilesBeyondTheReceiversRoomAllLand) {
  Agree(kAllFeatures);
  m_source.bTellMore = true;
  constexpr std::size_t kBigBytes = 32 * 1024;  // one data packet each
  const int kBig = static_cast<int>(SmallFiles::kMaxBytes / static_cast<std::int64_t>(kBigBytes)) + 8;
  const int kTiny = SmallFiles::kMaxFiles + 100;
  auto big = [&](int i) { return std::string(kBigBytes, static_cast<char>('a' + i % 26)); };
  std::int32_t h = 0;
  for (int i = 0; i < kBig; ++i) AddPipelined(&m_source, ++h, "big\\" + std::to_string(i), big(i));
  for (int i = 0; i < kTiny; ++i) AddPipelined(&m_source, ++h, "tiny" + std::to_string(i % 7) + "\\" + std::to_string(i), std::to_string(i));
  Pump();
  ASSERT_EQ(m_sink.sent.size(), static_cast<std::size_t>(h));
  for (std::int32_t k = 0; k < h; ++k) ASSERT_EQ(m_sink.sent[k].handle, k + 1);
  for (int i = 0; i < kBig; ++i) EXPECT_TRUE(ReadAll(m_save / "big" / std::to_string(i)) == big(i)) << i;
  for (int i = 0; i < kTiny; ++i) ASSERT_EQ(ReadAll(m_save / ("tiny" + std::to_string(i % 7)) / std::to_string(i)), std::to_string(i));
}

// A file's last steps (time, close, rename) are taken by the finisher while the next packets are
// handled. Wherever the stream ends, every file told as received is in place with its contents,
// and none is told before; the file cut off is only in its temporary file.
TEST_F(FeatureReceiverTest, WhereverTheStreamEndsEveryFileToldAsReceivedIsInPlace) {
  struct Case {
    const char* name;
    std::uint32_t features;
    int packetsOfThird;  // of the third file's open, data, hash and close, how many came
  } cases[] = {
      {"pipeline, after the second close", kAllFeatures, 0},
      {"pipeline, after the third open", kAllFeatures, 1},
      {"pipeline, after the third data", kAllFeatures, 2},
      {"waited opens, after the third data", kAllFeatures & ~kFeatPipeline, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    std::error_code ec;
    fs::remove_all(m_save, ec);
    Agree(c.features);
    m_source.bTellMore = true;
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "d\\f" + std::to_string(i), bytes = "contents " + std::to_string(i);
      const std::int32_t handle = i;  // every open is accepted: the same handles either way
      if (i == 3 && c.packetsOfThird == 0) break;
      m_source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(bytes.size(), name, true, 1500000000 + i, 0));
      if (i == 3 && c.packetsOfThird == 1) break;
      m_source.Add(CMD_FILE_DATA, handle, 0, bytes);
      if (i == 3) break;
      m_source.Add(CMD_FILE_HASH, handle, 0, LE(bytes.size(), 8) + Sum(bytes));
      m_source.Add(CMD_FILE_CLOSE, handle, 0, "");
    }
    // Every event of a received file: it is in place, with its time, when it is told.
    m_host.onNotify = [this](const Event& e) {
      if (e.event != ReceiveEvent::kFileReceived) return;
      const std::string leaf = e.name.substr(e.name.rfind('/') + 1);
      EXPECT_EQ(ReadAll(m_save / "d" / leaf), "contents " + leaf.substr(1)) << e.name;
      EXPECT_EQ(MtimeOf(m_save / "d" / leaf).sec, 1500000000 + std::stoi(leaf.substr(1))) << e.name;
    };
    // Every answer sent: with pipeline every file before its open is in place; with waited opens
    // the one just before it may still be finished.
    const std::int32_t lag = (c.features & kFeatPipeline) != 0 ? 0 : 1;
    m_sink.onSend = [this, lag](std::size_t first) {
      for (std::size_t k = first; k < m_sink.sent.size(); ++k) {
        for (std::int32_t h = 1; h < m_sink.sent[k].handle - lag; ++h) {
          EXPECT_TRUE(fs::exists(m_save / "d" / ("f" + std::to_string(h)))) << "answer " << k;
        }
      }
    };
    Pump();
    Rx().Finish();
    m_host.onNotify = nullptr;
    m_sink.onSend = nullptr;
    std::vector<std::string> received;
    for (const Event& e : m_host.events) {
      if (e.event == ReceiveEvent::kFileReceived) received.push_back(e.name);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"d/f1", "d/f2"}));
    EXPECT_EQ(ReadAll(m_save / "d" / "f2"), "contents 2");
    EXPECT_FALSE(fs::exists(m_save / "d" / "f3"));
    EXPECT_EQ(m_sink.sent.size(), c.packetsOfThird > 0 ? 3u : 2u);
    if (c.packetsOfThird == 2) {
      EXPECT_EQ(ReadAll(m_save / "d" / ".f3.corvane-part"), "contents 3");
    }
  }
}

// The next open does not run ahead of the file being finished where the two may meet: the same
// name again (answered as present with the first one's length), or the finished file's name as a
// folder on the way (refused, and the file stays a file).
TEST_F(FeatureReceiverTest, AnOpenThatMayMeetTheFileBeingFinishedWaitsForIt) {
  Agree(kAllFeatures);
  m_source.bTellMore = true;
  AddPipelined(&m_source, 1, "a", "one");
  AddPipelined(&m_source, 2, "a", "second");
  AddPipelined(&m_source, 3, "x", "file");
  AddPipelined(&m_source, 4, "x\\y", "under");
  Pump();
  ASSERT_EQ(m_sink.sent.size(), 4u);
  EXPECT_EQ(m_sink.sent[1].handle, 2);
  ASSERT_EQ(m_sink.sent[1].payload.size(), 32u);
  EXPECT_EQ(m_sink.sent[1].payload.substr(0, 8), LE(3, 8)) << "the first a is present, with its length";
  EXPECT_EQ(m_sink.sent[1].payload[28] & 1, 1);
  EXPECT_EQ(m_sink.sent[3].handle, -1);
  EXPECT_EQ(ReadAll(m_save / "a"), "second");
  EXPECT_EQ(ReadAll(m_save / "x"), "file");
}
