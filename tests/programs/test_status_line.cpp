// corvane-cli's status line at several terminal widths.
#include <gtest/gtest.h>

#include <string>

#include "programs/status_line.h"

namespace {

// True when text is whole UTF-8: no sequence cut short, no stray continuation byte.
bool IsWholeUtf8(const std::string& text) {
  // The loop has no step of its own: i moves on by the length of each sequence, so it always
  // stands on a lead byte.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the length: 0xE8 >> 4 is 14, so three bytes. A
    // continuation byte such as 0x8B matches no case and gives 0, which the next line refuses.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The length is checked before the continuation bytes are read, so a sequence cut off at the
    // end never indexes past the text.
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool HasControl(const std::string& text) {
  for (char c : text) {
    // Without the cast, a signed char would make every byte from 0x80 up negative, and all
    // non-ASCII text would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Both directions moving; names with wide characters and control characters in them.
StatusState Busy() {
  StatusState st;
  st.send = {3, 5, 1200000, 4000000, 120, 75, true, 45, "photos/2024/夏休み/海辺の写真_0001.jpg"};
  st.recv = {2, 3, 300000, 900000, 80, 2, true, 10, "in\x1b[31mbox/notes\n.txt"};
  return st;
}

TEST(StatusLine, FitsEveryWidthWithoutWrappingCuttingACharacterOrAControlCharacter) {
  StatusState idle;
  StatusState sendOnly = Busy();
  sendOnly.recv = DirectionStatus();
  for (const StatusState& st : {Busy(), idle, sendOnly}) {
    // Two columns is the least width that shows anything, because the last column stays free;
    // widths 1 and 0 give an empty line and are checked after the loop.
    for (int width = 2; width <= 240; ++width) {
      const std::string line = FormatStatusLine(st, width);
      EXPECT_LE(TextColumns(line), width - 1) << width << ": " << line;
      EXPECT_TRUE(IsWholeUtf8(line)) << width << ": " << line;
      EXPECT_FALSE(HasControl(line)) << width << ": " << line;
      EXPECT_FALSE(line.empty()) << width;
    }
  }
  EXPECT_EQ(FormatStatusLine(Busy(), 1), "");
  EXPECT_EQ(FormatStatusLine(Busy(), 0), "");
}

TEST(StatusLine, WideTerminalShowsEverything) {
  const std::string line = FormatStatusLine(Busy(), 200);
  EXPECT_EQ(line,
            "send 3/5 files 1.2 MB/4.0 MB 120K/s 1:15 45% photos/2024/夏休み/海辺の写真_0001.jpg | "
            "recv 2/3 files 300 kB/900 kB 80K/s 0:02 10% in\\x1B[31mbox/notes\\x0A.txt");
}

TEST(StatusLine, NarrowerTerminalsGiveUpWordsThenBytesThenNamesThenTimes) {
  // Both directions moving: at 80 columns the names stay, cut at their start, and the bytes go.
  const std::string at80 = FormatStatusLine(Busy(), 80);
  // The halves share the room unevenly: 39 columns for send, 3 for the separator and 37 for recv
  // make 79.
  EXPECT_EQ(at80, "send 3/5 120K/s 1:15 45% ...真_0001.jpg | recv 2/3 80K/s 0:02 10% ...es\\x0A.txt");
  EXPECT_EQ(TextColumns(at80), 79);
  EXPECT_EQ(FormatStatusLine(Busy(), 120),
            "send 3/5 files 1.2 MB/4.0 MB 120K/s 1:15 45% ...真_0001.jpg | "
            "recv 2/3 files 300 kB/900 kB 80K/s 0:02 10% ...es\\x0A.txt");
  EXPECT_EQ(FormatStatusLine(Busy(), 60), "send 3/5 120K/s 1:15 45% | recv 2/3 80K/s 0:02 10%");
  EXPECT_EQ(FormatStatusLine(Busy(), 40), "send 3/5 120K/s | recv 2/3 80K/s");
  // The shortest form of both halves needs 32 columns, so here it is simply cut at 19: 15 for
  // send, 3 for the separator and one letter of recv.
  EXPECT_EQ(FormatStatusLine(Busy(), 20), "send 3/5 120K/s | r");
  // One direction moving: at 80 columns it keeps its words and bytes, and the name the rest.
  StatusState one = Busy();
  one.recv = DirectionStatus();
  const std::string oneAt80 = FormatStatusLine(one, 80);
  // Everything before the name takes 45 columns, which leaves 34 of the 79 for the cut name with
  // its three dots.
  EXPECT_EQ(oneAt80, "send 3/5 files 1.2 MB/4.0 MB 120K/s 1:15 45% ...2024/夏休み/海辺の写真_0001.jpg");
  EXPECT_EQ(TextColumns(oneAt80), 79);
}

TEST(StatusLine, ANameCutKeepsWholeWideCharacters) {
  StatusState st;
  st.send = {0, 1, 0, 100, 1, 0, true, 0, "表表表表表表表表表表表表表表表表表表表表表表表表表表表表表表.txt"};
  // The characters are two columns wide, so stepping through odd and even widths also meets the
  // case where one column is left and the next character does not fit.
  for (int width = 50; width <= 100; ++width) {
    const std::string line = FormatStatusLine(st, width);
    EXPECT_TRUE(IsWholeUtf8(line)) << line;
    EXPECT_LE(TextColumns(line), width - 1) << line;
    EXPECT_GE(TextColumns(line), width - 2) << line;  // a wide character may leave one column free
    EXPECT_NE(line.find("表.txt"), std::string::npos) << line;
  }
}

TEST(StatusLine, NothingMovingShowsCountsWithoutTimeOrNames) {
  StatusState st;
  st.send = {5, 5, 4000000, 4000000, 120, 0, false, 100, ""};
  EXPECT_EQ(FormatStatusLine(st, 80), "send 5/5 files 4.0 MB/4.0 MB 120K/s");
  // A direction without files is left out only when the other one has some; with both empty, both
  // are shown.
  EXPECT_EQ(FormatStatusLine(StatusState(), 80), "send 0/0 files 0 B/0 B 0K/s | recv 0/0 files 0 B/0 B 0K/s");
}

TEST(StatusLine, BytesAndColumns) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(999), "999 B");
  EXPECT_EQ(FormatBytes(1000), "1.0 kB");
  // One decimal is kept below 100 and dropped from there on, judged after rounding: 99949 gives
  // 99.9 kB, while 99950 would round to 100.0 and so shows as 100 kB. In the same way 999500 moves
  // up to 1.0 MB instead of showing 1000 kB.
  EXPECT_EQ(FormatBytes(99949), "99.9 kB");
  EXPECT_EQ(FormatBytes(99950), "100 kB");
  EXPECT_EQ(FormatBytes(999499), "999 kB");
  EXPECT_EQ(FormatBytes(999500), "1.0 MB");
  EXPECT_EQ(FormatBytes(999950), "1.0 MB");
  EXPECT_EQ(FormatBytes(2147483647), "2.1 GB");
  EXPECT_EQ(FormatBytes(-5), "0 B");
  EXPECT_EQ(TextColumns("abc"), 3);
  EXPECT_EQ(TextColumns("表示"), 4);
  EXPECT_EQ(TextColumns("é😀"), 3);
  // The wide character needs two columns and only one is left after the a, so it is dropped whole;
  // with three columns it fits.
  EXPECT_EQ(FitColumns("a表b", 2), "a");
  EXPECT_EQ(FitColumns("a表b", 3), "a表");
  EXPECT_EQ(FitColumns("é\xff", 1), "é");  // a malformed byte is one character
}

}  // namespace
