// Progress, rate and time-left formulas, and the status line text.
#pragma once
#include <cstddef>
#include <cstdint>

// The result of one progress step for one direction.
struct ProgressStep {
  bool bSetBar;        // false when total <= 0: the bar is not touched
  std::int32_t nPos;   // done * 100 / total, truncated toward zero, held to the 32-bit range
  std::int32_t nRate;  // bytes per millisecond since start, never 0
  std::int32_t nRemain;  // seconds left, may be negative
};

// Computes one progress step from a file's total and done bytes and the timer readings at its
// start and now (a wrapping millisecond timer).
ProgressStep ComputeProgress(std::int32_t total, std::int32_t done, std::uint32_t start, std::uint32_t now);

// Formats "%dK(%d:%02d)/%dK(%d:%02d)" from the send and receive rates and times left.
void FormatStatus(char* buf, std::size_t cap, std::int32_t sendRate, std::int32_t sendRemain,
                  std::int32_t recvRate, std::int32_t recvRemain);
