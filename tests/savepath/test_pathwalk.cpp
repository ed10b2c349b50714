// Texts made showable on one line: control characters become visible escapes, nothing else moves.
#include <gtest/gtest.h>

#include <string>

#include "platform/pathwalk.h"

namespace {

std::string Show(const std::string& in, const PathSyntax& syntax, std::size_t cap = 256) {
  std::string out(cap, '#');
  MakeShowable(in.c_str(), &out[0], cap, syntax);
  return out.c_str();
}

TEST(MakeShowable, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in;
    std::string utf8;
    std::string shiftJis;
  } cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"a\nb", "a\\x0Ab", "a\\x0Ab"},
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07", "\\x1B]0;title\\x07"},
      {"del\x7f", "del\\x7F", "del\\x7F"},
      {"c1 \xc2\x9b" "2J", "c1 \\x9B2J", "c1 \xc2\x9b" "2J"},  // C1 exists in UTF-8 only
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff.txt", "bad\\xFF.txt", "bad\xff.txt"},  // no UTF-8: shown by its value
      {"\x95\x5c\\x", "\\x95\x5c\\x", "\x95\x5c\\x"},  // a trail byte 0x5C and a real backslash stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(c.in, kUtf8Syntax), c.utf8) << c.in;
    EXPECT_EQ(Show(c.in, kShiftJisSyntax), c.shiftJis) << c.in;
  }
}

TEST(MakeShowable, ATextTooLongEndsAtAWholeCharacterOrEscape) {
  EXPECT_EQ(Show("ab\ncd", kUtf8Syntax, 5), "ab");           // "\x0A" does not fit after "ab"
  EXPECT_EQ(Show("a\xe8\xa1\xa8z", kUtf8Syntax, 4), "a");      // 表 takes three bytes
  EXPECT_EQ(Show("a\x95\x5cz", kShiftJisSyntax, 3), "a");      // 表 takes two bytes
  EXPECT_EQ(Show("abc", kUtf8Syntax, 1), "");
}

}  // namespace
