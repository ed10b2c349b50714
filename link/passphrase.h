// Passphrases for the secure channel: a fresh one of common words to print for the other side
// to type, and the one form of a typed passphrase that both ends derive their key from.
#pragma once
#include <cstddef>
#include <string>

// The number of words in the list and in a fresh passphrase. A word carries log2(1200) = 10.23
// bits, so a fresh passphrase carries 5 * 10.23 = 51.1 bits: enough where every guess costs an
// attacker one connection (the key exchange allows no offline guessing).
constexpr std::size_t kPassphraseWordCount = 1200;
constexpr std::size_t kPassphraseWords = 5;

// The word at index (0 .. kPassphraseWordCount-1): lower-case ASCII letters, 3 to 7 of them.
const char* PassphraseWord(std::size_t index);

// The bits of entropy that `words` words drawn uniformly from the list carry.
double PassphraseEntropyBits(std::size_t words);

// A fresh passphrase of `words` words, each drawn uniformly from the list with the strong random
// generator, separated by single spaces. Empty when the generator fails or words is 0.
std::string NewPassphrase(std::size_t words = kPassphraseWords);

// The form both ends use: leading and trailing white space removed, every run of white space
// (space, tab, CR, LF, vertical tab, form feed) made one space, ASCII letters made lower case.
// Other bytes (UTF-8 included) are kept as they are.
std::string NormalizePassphrase(const std::string& typed);

// True when the normalised passphrase consists only of words of the list, to warn of a typing
// slip. A passphrase of other words is still valid for the key exchange.
bool PassphraseUsesWordList(const std::string& typed);
