// Fresh passphrases, the word list and the normal form of a typed passphrase.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "link/passphrase.h"

namespace {

TEST(PassphraseWords, SortedUniqueShortLowerCase) {
  for (std::size_t i = 0; i < kPassphraseWordCount; ++i) {
    const std::string w = PassphraseWord(i);
    ASSERT_GE(w.size(), 3u) << i;
    ASSERT_LE(w.size(), 7u) << w;
    for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
    if (i) {
      ASSERT_LT(std::strcmp(PassphraseWord(i - 1), w.c_str()), 0) << w;
    }
  }
  EXPECT_STREQ(PassphraseWord(kPassphraseWordCount), "");
}

TEST(PassphraseEntropy, FiveWordsCarryOverFiftyBits) {
  EXPECT_NEAR(PassphraseEntropyBits(1), 10.2288, 1e-3);
  EXPECT_NEAR(PassphraseEntropyBits(kPassphraseWords), 51.144, 1e-3);
  EXPECT_GE(PassphraseEntropyBits(kPassphraseWords), 50.0);
  EXPECT_LT(PassphraseEntropyBits(kPassphraseWords - 1), 50.0);
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(' ', start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(NewPassphrase, WordsOfTheListInNormalForm) {
  const std::string p = NewPassphrase();
  const auto words = Split(p);
  ASSERT_EQ(words.size(), kPassphraseWords) << p;
  EXPECT_EQ(NormalizePassphrase(p), p);
  EXPECT_TRUE(PassphraseUsesWordList(p));
  EXPECT_NE(NewPassphrase(), p);  // equal with probability 2^-51
  EXPECT_EQ(Split(NewPassphrase(7)).size(), 7u);
  EXPECT_EQ(NewPassphrase(0), "");
}

// 120,000 draws (120 passphrases of 1,000 words): every word must come up (about 100 times each); a draw that reduced a 16-bit
// value with the wrong modulus, or left out the end of the list, would miss words or favour them.
TEST(NewPassphrase, EveryWordIsDrawnAboutEquallyOften) {
  std::vector<int> counts(kPassphraseWordCount, 0);
  std::vector<std::string> list;
  for (std::size_t i = 0; i < kPassphraseWordCount; ++i) list.push_back(PassphraseWord(i));
  for (int i = 0; i < 120; ++i) {
    const std::string p = NewPassphrase(1000);
    ASSERT_FALSE(p.empty());
    for (const auto& w : Split(p)) {
      const auto it = std::lower_bound(list.begin(), list.end(), w);
      ASSERT_TRUE(it != list.end() && *it == w) << w;
      ++counts[it - list.begin()];
    }
  }
  const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_GT(*lo, 40);   // six standard deviations below 100
  EXPECT_LT(*hi, 160);  // and above
}

TEST(NormalizePassphrase, TrimsCollapsesAndLowersAscii) {
  const struct {
    std::string typed, normal;
  } cases[] = {
      {"amber cactus", "amber cactus"},
      {"  Amber   CACTUS\tlobby\r\n", "amber cactus lobby"},
      {"\v\fone\n\ntwo\f", "one two"},
      {"", ""},
      {" \t\n ", ""},
      {"\xC3\x84rger N\xC3\xBC", "\xC3\x84rger n\xC3\xBC"},  // UTF-8 bytes stay, ASCII letters go lower
      {"Digits 42 & Signs!", "digits 42 & signs!"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePassphrase(c.typed), c.normal) << c.typed;
}

TEST(PassphraseUsesWordList, KnowsTypingSlips) {
  EXPECT_TRUE(PassphraseUsesWordList(" Amber  cactus "));
  EXPECT_FALSE(PassphraseUsesWordList("amber cactsu"));
  EXPECT_FALSE(PassphraseUsesWordList(""));
  EXPECT_FALSE(PassphraseUsesWordList("amber-cactus"));
}

}  // namespace
