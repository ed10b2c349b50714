// What a run did, counted from the window's events: the account and the status line's figures.
#include <gtest/gtest.h>

#include <string>

#include "programs/account.h"

namespace {

// Feeds hand-written window events with made-up millisecond times to a RunTally and checks what it
// counts, as numbers from Figures and Status and as the text FormatAccount makes of them. Info
// builds an event's data, while a default WndEventInfo stands for an event that brings no name or
// size. Times are passed in rather than read from a clock, so durations and rates come out exact.
// The order of the Note calls matters: time runs from kConnected to kWorkersEnded, and a later
// event can lean on what an open said.
WndEventInfo Info(const char* name, std::int64_t bytes, const char* reason = nullptr) {
  WndEventInfo info;
  info.pszName = name;
  info.nBytes = bytes;
  info.pszReason = reason;
  return info;
}

TEST(Account, ARunWithEveryOutcome) {
  RunTally t;
  t.Note(WndEvent::kConnected, WndEventInfo(), 1000);
  t.Note(WndEvent::kFileSending, Info("a.txt", 1500000), 1001);
  t.Note(WndEvent::kFileSent, Info("a.txt", 1500000), 1500);
  t.Note(WndEvent::kFilePresent, Info("b.txt", 50), 1501);
  t.Note(WndEvent::kFileNotSent, Info("c.txt", 0, "ファイルを開けません: No such file or directory"), 1502);
  t.Note(WndEvent::kFileOpenedIn, Info("in/x.bin", 500000), 1600);
  t.Note(WndEvent::kFileReceived, Info("in/x.bin", 500000), 1700);
  t.Note(WndEvent::kFileOpenedIn, Info("in/y.bin", 10), 1800);
  t.Note(WndEvent::kFileFailedIn, Info("in/y.bin", 10, "ファイルに書き込めません: No space left on device"), 1801);
  t.Note(WndEvent::kWorkersEnded, WndEventInfo(), 3000);
  const AccountFigures fig = t.Figures(9999);  // the connection has ended: its time is fixed
  EXPECT_EQ(fig.nSent, 1);
  EXPECT_EQ(fig.nPresent, 1);
  EXPECT_EQ(fig.nNotSent, 1);
  EXPECT_EQ(fig.nReceived, 1);
  EXPECT_EQ(fig.nFailedIn, 1);
  EXPECT_EQ(fig.nMs, 2000u);
  // The rate takes both directions together: 1,500,000 + 500,000 bytes over 2.0 s make 1.0 MB/s,
  // in decimal units.
  EXPECT_EQ(FormatAccount(fig),
            "Sent:     1 file, 1 already there, 1 failed\n"
            "Received: 1 file, 1 failed\n"
            "Bytes:    1.5 MB sent, 500 kB received in 2.0 s (1.0 MB/s)\n"
            "Failed:   sending c.txt: ファイルを開けません: No such file or directory\n"
            "          receiving in/y.bin: ファイルに書き込めません: No space left on device\n");
}

TEST(Account, EventsWithoutNamesOrSizesStillCount) {
  RunTally t;
  t.Note(WndEvent::kConnected, WndEventInfo(), 0);
  t.Note(WndEvent::kFileSent, WndEventInfo(), 1);
  t.Note(WndEvent::kFileSent, WndEventInfo(), 2);
  t.Note(WndEvent::kFileNotSent, WndEventInfo(), 3);
  t.Note(WndEvent::kFileOpenedIn, Info("named.txt", 7), 4);  // the open named it; the failure does not
  t.Note(WndEvent::kFileFailedIn, WndEventInfo(), 5);
  const AccountFigures fig = t.Figures(65000);  // still connected: counted up to now
  EXPECT_EQ(fig.nMs, 65000u);
  // 65000 ms are 65 s, shown as 1:05 min. A failure without a reason gets a fixed sentence for its
  // direction.
  EXPECT_EQ(FormatAccount(fig),
            "Sent:     2 files, 0 already there, 1 failed\n"
            "Received: 0 files, 1 failed\n"
            "Bytes:    0 B sent, 0 B received in 1:05 min (0 B/s)\n"
            "Failed:   sending (no name given): could not be sent\n"
            "          receiving named.txt: could not be created or written whole\n");
}

TEST(Account, FailuresBeyondTheListAreCountedAndNamesAreShownOnOneLine) {
  RunTally t;
  const char* names[] = {"1", "2", "3", "4", "5", "6", "7"};
  for (const char* n : names) t.Note(WndEvent::kFileNotSent, Info(n, 0, "refused"), 0);
  t.Note(WndEvent::kFileFailedIn, Info("bad\nname\x1b", 0, "why\r"), 0);
  // Seven sends and one receive failed, so a limit of 3 leaves 8 - 3 = 5 for the closing line.
  const std::string text = FormatAccount(t.Figures(0), 3);
  EXPECT_NE(text.find("Failed:   sending 1: refused\n          sending 2: refused\n          sending 3: refused\n"
                      "          ... and 5 more\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sending 4"), std::string::npos) << text;
  // A limit above the eight failures lists them all. Control characters in names and reasons
  // appear as hex escapes, so a line feed in a name cannot break the list.
  const std::string all = FormatAccount(t.Figures(0), 10);
  EXPECT_NE(all.find("receiving bad\\x0Aname\\x1B: why\\x0D\n"), std::string::npos) << all;
}

TEST(Account, AConnectionsEndCutsTheMovingFiles) {
  RunTally t;
  t.Note(WndEvent::kConnected, WndEventInfo(), 0);
  t.Note(WndEvent::kFilePresent, Info("old.txt", 10), 1);
  t.Note(WndEvent::kFileSending, Info("big.bin", 1000), 2);
  t.Note(WndEvent::kFileOpenedIn, Info("in.bin", 2000), 3);
  // The arguments are the percentages of the moving files, sending first: 50% of 1000 is 500 and
  // 25% of 2000 is 500. The file already present counts as done with its 10 bytes.
  StatusState st = t.Status(50, 25);
  EXPECT_EQ(st.send.nFilesDone, 1);
  EXPECT_EQ(st.send.nFilesKnown, 2);
  EXPECT_EQ(st.send.nBytesDone, 10 + 500);
  EXPECT_EQ(st.send.nBytesKnown, 1010);
  EXPECT_TRUE(st.send.bMoving);
  EXPECT_EQ(st.send.name, "big.bin");
  EXPECT_EQ(st.recv.nBytesDone, 500);
  EXPECT_EQ(st.recv.nFilesKnown, 1);

  // The bytes that really moved are handed over before kWorkersEnded: 600 of 1000 sent and 700 of
  // 2000 received.
  t.NoteCut(600, 700);
  t.Note(WndEvent::kWorkersEnded, WndEventInfo(), 4000);
  // With no file moving, percentages of 100 add nothing: the received bytes stay at 700, not 2000.
  st = t.Status(100, 100);
  // The file sent goes back to the queue; the file received stays as far as it came.
  EXPECT_FALSE(st.send.bMoving);
  EXPECT_EQ(st.send.nFilesKnown, 1);
  EXPECT_EQ(st.send.nBytesKnown, 10);
  EXPECT_FALSE(st.recv.bMoving);
  EXPECT_EQ(st.recv.nFilesDone, 1);
  EXPECT_EQ(st.recv.nBytesDone, 700);
  AccountFigures fig = t.Figures(5000);
  fig.nQueued = 2;
  // 600 + 700 bytes over 4.0 s make 325 B/s. The 10 bytes of old.txt are not among those sent, as
  // that file was already there.
  EXPECT_EQ(FormatAccount(fig),
            "Sent:     0 files, 1 already there, 0 failed, 1 cut off (queued again)\n"
            "Received: 0 files, 0 failed, 1 cut off (kept in part)\n"
            "Bytes:    600 B sent, 700 B received in 4.0 s (325 B/s)\n"
            "Not sent: 2 entries left in the queue (a run again sends them from their start)\n");
}

TEST(Account, TimeAddsUpOverConnections) {
  RunTally t;
  t.Note(WndEvent::kConnected, WndEventInfo(), 100);
  t.Note(WndEvent::kWorkersEnded, WndEventInfo(), 1100);
  t.Note(WndEvent::kConnected, WndEventInfo(), 5000);
  t.Note(WndEvent::kWorkersEnded, WndEventInfo(), 5500);
  // 1000 ms and 500 ms add up; the gap between the two connections does not count.
  EXPECT_EQ(t.Figures(9000).nMs, 1500u);
  // The timer wraps at 2^32.
  RunTally w;
  // Unsigned subtraction carries over the wrap: 0x100 - 0xFFFFFF00 is 0x200 modulo 2^32.
  w.Note(WndEvent::kConnected, WndEventInfo(), 0xFFFFFF00u);
  w.Note(WndEvent::kWorkersEnded, WndEventInfo(), 0x100u);
  EXPECT_EQ(w.Figures(0).nMs, 0x200u);
}

}  // namespace
