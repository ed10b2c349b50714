// Wire texts: UTF-8 with slashes inside, CP932 with backslashes on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/text.h"
#include "platform/thread.h"

namespace {

std::string ToWire(const std::string& os, char chReplace = 0, bool* ok = nullptr) {
  char buf[256];
  const bool r = TextToWire(os.c_str(), buf, sizeof buf, chReplace);
  if (ok != nullptr) *ok = r;
  return r ? std::string(buf) : std::string("<refused>");
}

std::string FromWire(const std::string& wire, char chReplace = 0) {
  char buf[256];
  return TextFromWire(wire.c_str(), buf, sizeof buf, chReplace) ? std::string(buf)
                                                                 : std::string("<refused>");
}

// Texts that travel both ways unchanged. The trail byte 0x5C of 表, ソ and 能 is no separator.
TEST(WireText, RoundTrips) {
  const struct {
    const char* os;
    const char* wire;
  } cases[] = {
      {"表/a.txt", "\x95\x5C\x5C" "a.txt"},
      {"ソフト/能力.txt", "\x83\x5C\x83\x74\x83\x67\x5C\x94\x5C\x97\xCD.txt"},
      {"a/b/c/", "a\\b\\c\\"},
      {"D_/data/", "D_\\data\\"},
      {"~x", "~x"},
      {"", ""},
      {"ｱｲ", "\xB1\xB2"},  // half-width kana are single bytes
      // The characters where CP932 and plain Shift_JIS part ways: ～ － ∥ ￢ keep their form.
      {"～－∥￢", "\x81\x60\x81\x7C\x81\x61\x81\xCA"},
      {"①ⅰ", "\x87\x40\xFA\x40"},  // NEC and IBM extensions
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWire(c.os), c.wire) << c.os;
    EXPECT_EQ(FromWire(c.wire), c.os) << c.os;
  }
}

TEST(WireText, NamesWithoutAWireFormAreRefusedOrReplaced) {
  const struct {
    const char* os;
    const char* replaced;  // with '_'
  } cases[] = {
      {"é.txt", "_.txt"},
      {"a😀b", "a_b"},       // one replacement for a four-byte character
      {"a\\b", "a_b"},       // a backslash is a name character on POSIX
      {"¥100", "_100"},      // CP932 would make the yen sign 0x5C, a separator
      {"‾", "_"},            // and the overline 0x7E
      {"x\xC3", "x_"},       // a cut UTF-8 sequence
      {"\xC0\xAF", "__"},    // an overlong '/' is two stray bytes, not a separator
      {"\xED\xA0\x80", "___"},  // a surrogate
      {"\xFF" "a", "_a"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    EXPECT_EQ(ToWire(c.os, 0, &ok), "<refused>") << c.os;
    EXPECT_FALSE(ok);
    EXPECT_EQ(ToWire(c.os, '_'), c.replaced) << c.os;
  }
}

// Seven characters that CP932's encoder writes as the bytes of a neighbour (〜 U+301C as those
// of ～ U+FF5E): they have no wire form of their own, so that two names never meet in one text.
TEST(WireText, CharactersThatComeBackAsANeighbourHaveNoWireForm) {
  const char* chars[] = {"〜", "−", "‖", "¬", "¢", "£", "—"};
  for (const char* c : chars) {
    bool ok = true;
    EXPECT_EQ(ToWire(c, 0, &ok), "<refused>") << c;
    EXPECT_EQ(ToWire(c, '_'), "_") << c;
  }
  EXPECT_EQ(FromWire("\x81\x60"), "～");
}

TEST(WireText, InvalidWireBytesAreRefusedOrReplaced) {
  const struct {
    const char* wire;
    const char* replaced;
  } cases[] = {
      {"x\x81", "x_"},         // a lead byte with nothing after it
      {"\x81\x20", "_ "},      // a lead byte with no trail byte: the blank stays
      {"\xA0x", "_x"},
      {"\x80", "_"},
      {"\xFD\xFF", "__"},
      {"a\x85\x40" "b", "a_b"},  // a well-formed but unassigned pair is one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromWire(c.wire), "<refused>") << c.replaced;
    EXPECT_EQ(FromWire(c.wire, '_'), c.replaced);
  }
  EXPECT_EQ(FromWire("\x81\x5C"), "―");  // 815C is a valid pair whose trail byte is 0x5C
}

TEST(WireText, TooSmallBufferIsRefusedWithoutWritingPastIt) {
  const struct {
    bool toWire;
    const char* in;
    std::size_t need;  // bytes of the result with its NUL
  } cases[] = {
      {true, "表/a.txt", 9},
      {true, "ab", 3},
      {true, "é", 2},  // with '_' below: one byte and the NUL
      {false, "\x95\x5C\x5C" "a", 6},
      {false, "\x95\x5C", 4},
      {false, "", 1},
  };
  for (const auto& c : cases) {
    const char rep = std::strcmp(c.in, "é") == 0 ? '_' : 0;
    for (std::size_t cap = 1; cap <= c.need; ++cap) {
      char buf[32];
      std::memset(buf, '#', sizeof buf);
      const bool ok = c.toWire ? TextToWire(c.in, buf, cap, rep) : TextFromWire(c.in, buf, cap, rep);
      EXPECT_EQ(ok, cap == c.need) << c.in << " cap " << cap;
      EXPECT_EQ(buf[cap], '#') << c.in << " cap " << cap;
      if (ok) {
        EXPECT_EQ(std::strlen(buf) + 1, c.need);
      }
    }
  }
  char none[1] = {'#'};
  EXPECT_FALSE(TextToWire("a", none, 0));
  EXPECT_FALSE(TextFromWire("a", none, 0));
  EXPECT_EQ(none[0], '#');
}

std::string ToWireEsc(const std::string& os, std::size_t cap = 256) {
  char buf[256];
  return TextToWireEscaped(os.c_str(), buf, cap) ? std::string(buf) : std::string("<refused>");
}

std::string FromWireEsc(const std::string& wire, std::size_t cap = 256) {
  char buf[256];
  return TextFromWireEscaped(wire.c_str(), buf, cap) ? std::string(buf) : std::string("<refused>");
}

// Names without a CP932 form travel as escapes, and come back whole; no two names meet.
TEST(WireTextEscaped, EveryNameHasAWireFormAndComesBack) {
  const struct {
    const char* os;
    const char* wire;
  } cases[] = {
      {"café.txt", "caf[U+00E9].txt"},
      {"😀", "[U+1F600]"},
      {"josé/", "jos[U+00E9]\\"},
      {"josè/", "jos[U+00E8]\\"},
      {"a\\b", "a[U+005C]b"},                 // a POSIX backslash is a name character
      {"¥100", "[U+00A5]100"},                // not the separator CP932 would make of it
      {"‾", "[U+203E]"},
      {"[U+00E9]", "[U+005B]U+00E9]"},        // a name that already looks like an escape
      {"[U+005B]", "[U+005B]U+005B]"},        // the escape of the introducer itself
      {"[U+", "[U+005B]U+"},
      {"[[U+x", "[[U+005B]U+x"},
      {"表/é表", "\x95\x5C\\[U+00E9]\x95\x5C"},
      {"\xF4\x8F\xBF\xBF", "[U+10FFFF]"},  // the last code point takes six digits
      {"a\xC2\x85", "a[U+0085]"},          // a C1 control has no CP932 form either
      // The seven that would come back as their neighbour: escaped, so both spellings part.
      {"1〜9", "1[U+301C]9"},
      {"¢£¬—‖−", "[U+00A2][U+00A3][U+00AC][U+2014][U+2016][U+2212]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWireEsc(c.os), c.wire) << c.os;
    EXPECT_EQ(FromWireEsc(c.wire), c.os) << c.wire;
  }
  EXPECT_NE(ToWireEsc("josé/"), ToWireEsc("josè/"));
  EXPECT_NE(ToWireEsc("a\\b"), ToWireEsc("a/b"));
  EXPECT_NE(ToWireEsc("1〜9"), ToWireEsc("1～9"));
}

// Names that TextToWire takes already go out byte for byte as before: an original peer sees
// nothing new. Among them are texts with brackets that are no introducer.
TEST(WireTextEscaped, NamesWithAWireFormGoAsBefore) {
  const char* names[] = {"表/a.txt", "ソフト/能力.txt", "[2020] photos/a [1].jpg", "[U-00E9]", "[u+00e9]",
                         "a+b[U", "～－∥￢", "￠￡￢―∥－", "ｱｲ", "D_/data/", ""};
  for (const char* n : names) {
    EXPECT_EQ(ToWireEsc(n), ToWire(n)) << n;
    EXPECT_NE(ToWire(n), "<refused>") << n;
  }
}

// Wire texts from a peer that knows no escapes: only what TextToWireEscaped writes is decoded,
// so no separator, ASCII control character or second spelling comes out of one.
TEST(WireTextEscaped, OnlyTheEscapesItWritesAreDecoded) {
  const struct {
    const char* wire;
    const char* os;
  } cases[] = {
      {"[U+002F]", "[U+002F]"},     // a slash has a wire form: never made from an escape
      {"[U+0041]", "[U+0041]"},
      {"[U+000A]", "[U+000A]"},
      {"[U+0000]", "[U+0000]"},
      {"[U+00e9]", "[U+00e9]"},     // lower case
      {"[U+E9]", "[U+E9]"},         // too few digits
      {"[U+000E9]", "[U+000E9]"},   // a zero too many
      {"[U+110000]", "[U+110000]"}, // beyond Unicode
      {"[U+D800]", "[U+D800]"},     // a surrogate
      {"[U+1234567]", "[U+1234567]"},
      {"[U+00E9", "[U+00E9"},
      {"[U+FF5E]", "[U+FF5E]"},     // ～ travels as its CP932 character, so no escape stands for it
      {"[U+301C]", "〜"},           // while 〜 has none of its own
      {"[U+00E9][U+00E8]", "éè"},
      {"a\\[U+005C]\\b", "a/\\/b"},  // the escaped backslash stays a name character
      {"\x95\x5C[U+00E9]", "表é"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromWireEsc(c.wire), c.os) << c.wire;
  EXPECT_EQ(FromWireEsc("x\x81"), "<refused>") << "bytes that are not CP932 are refused as before";
}

TEST(WireTextEscaped, StrayBytesAndShortBuffersAreRefused) {
  EXPECT_EQ(ToWireEsc("a\xFF"), "<refused>");
  EXPECT_EQ(ToWireEsc("x\xC3"), "<refused>");
  EXPECT_EQ(ToWireEsc("\xED\xA0\x80"), "<refused>") << "a surrogate has no code point to escape";
  const struct {
    bool toWire;
    const char* in;
    std::size_t need;
  } cases[] = {
      {true, "é", 9},
      {true, "a😀", 11},
      {true, "[U+", 11},
      {false, "[U+00E9]", 3},
      {false, "[U+1F600]x", 6},
  };
  for (const auto& c : cases) {
    for (std::size_t cap = 1; cap <= c.need; ++cap) {
      char buf[32];
      std::memset(buf, '#', sizeof buf);
      const bool ok = c.toWire ? TextToWireEscaped(c.in, buf, cap) : TextFromWireEscaped(c.in, buf, cap);
      EXPECT_EQ(ok, cap == c.need) << c.in << " cap " << cap;
      EXPECT_EQ(buf[cap], '#') << c.in << " cap " << cap;
      if (ok) {
        EXPECT_EQ(std::strlen(buf) + 1, c.need);
      }
    }
  }
}

std::string ToWireU8(const std::string& os, std::size_t cap = 256) {
  char buf[256];
  return TextToWireUtf8(os.c_str(), buf, cap) ? std::string(buf) : std::string("<refused>");
}

std::string FromWireU8(const std::string& wire, std::size_t cap = 256) {
  char buf[256];
  return TextFromWireUtf8(wire.c_str(), buf, cap) ? std::string(buf) : std::string("<refused>");
}

// Between two Corvane programs names travel as UTF-8: every character as itself, but for a
// backslash inside a name and the introducer, which keep their escapes.
TEST(WireTextUtf8, NamesTravelAsThemselvesWithBackslashSeparators) {
  const struct {
    const char* os;
    const char* wire;
  } cases[] = {
      {"café/😀.txt", "café\\😀.txt"},
      {"表/ソ", "表\\ソ"},
      {"¥100‾", "¥100‾"},
      {"a\\b/c", "a[U+005C]b\\c"},
      {"[U+00E9]", "[U+005B]U+00E9]"},
      {"[2020] a", "[2020] a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWireU8(c.os), c.wire) << c.os;
    EXPECT_EQ(FromWireU8(c.wire), c.os) << c.wire;
  }
  // Escapes of other characters are plain text in this form.
  EXPECT_EQ(FromWireU8("[U+00E9][U+002F]"), "[U+00E9][U+002F]");
  EXPECT_EQ(ToWireU8("a\xFF"), "<refused>");
  EXPECT_EQ(FromWireU8("a\xC3"), "<refused>");
  EXPECT_EQ(FromWireU8("\xC0\xAF"), "<refused>") << "an overlong slash";
  EXPECT_EQ(ToWireU8("é", 2), "<refused>");
  EXPECT_EQ(ToWireU8("é", 3), "\xC3\xA9");
  EXPECT_EQ(ToWireU8("\\", 8), "<refused>");
  EXPECT_EQ(FromWireU8("[U+005C]", 1), "<refused>");
  EXPECT_EQ(FromWireU8("[U+005C]", 2), "\\");
}

// Each thread converts with converters of its own; conversions in parallel do not disturb
// each other.
struct Worker {
  std::atomic<int> nBad{0};
  std::atomic<int> nDone{0};
  PlatEvent allDone;
};

std::uint32_t ConvertMany(void* p) {
  Worker* w = static_cast<Worker*>(p);
  for (int i = 0; i < 2000; ++i) {
    char wire[64], back[64];
    if (!TextToWire("フォルダ/表示.txt", wire, sizeof wire) ||
        !TextFromWire(wire, back, sizeof back) || std::strcmp(back, "フォルダ/表示.txt") != 0)
      ++w->nBad;
    if (TextToWire("é", wire, sizeof wire)) ++w->nBad;  // a failure leaves no state behind
  }
  if (++w->nDone == 4) w->allDone.Set();
  return 0;
}

TEST(WireText, ConvertsOnSeveralThreadsAtOnce) {
  Worker w;
  ThreadHandle h[4];
  for (ThreadHandle& t : h) {
    t = ThreadCreate(ConvertMany, &w, kThreadPriorityNormal, nullptr);
    ASSERT_NE(t, nullptr);
  }
  ASSERT_TRUE(w.allDone.Wait(20000));
  EXPECT_EQ(w.nBad.load(), 0);
  for (ThreadHandle t : h) ThreadRelease(t);
}

}  // namespace
