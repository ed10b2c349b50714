// The log lines of corvane-cli on their way to standard output: while they come fast (a line for
// every small file) they go out together, so that thousands of lines a second cost tens of writes
// and not a write each on the workers' threads; a line of a quiet moment goes out when it is made.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class LogGather {
 public:
  // The first kLinesAtOnce lines of every kWindowMs go out at once; the rest of that time's lines
  // wait for the first line after it, for a Take (the supervisor's turn), or for kHoldBytes.
  static constexpr std::uint32_t kWindowMs = 20;
  static constexpr int kLinesAtOnce = 8;
  static constexpr std::size_t kHoldBytes = 32 * 1024;

  // Adds line (and its newline) at nowMs. True when everything gathered is to be written now.
  bool Add(const char* line, std::uint32_t nowMs);
  // Hands out everything gathered (the lines in their order, each ended by a newline).
  std::string Take();
  bool Empty() const { return m_text.empty(); }

 private:
  std::string m_text;
  std::uint32_t m_nWindowMs = 0;
  int m_nInWindow = 0;
  bool m_bStarted = false;
};
