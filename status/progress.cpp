#include "status/progress.h"

#include <cstdio>
#include <limits>

namespace {

// The time-left factor 0.001, held as the single-precision constant 0x3A83126F, which is exactly
// kMilliNum / 2^33. Integer arithmetic with it gives the exact (and so the extended-precision) result.
constexpr std::int64_t kMilliNum = 8589935;
constexpr std::int64_t kMilliDen = std::int64_t{1} << 33;

// The low 32 bits of v as a signed value (two's-complement wrap, as 32-bit arithmetic gives).
std::int32_t Wrap32(std::int64_t v) {
  const auto u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  return u <= 0x7FFFFFFFu ? static_cast<std::int32_t>(u)
                          : static_cast<std::int32_t>(static_cast<std::int64_t>(u) - (std::int64_t{1} << 32));
}

std::int32_t Saturate32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

ProgressStep ComputeProgress(std::int32_t total, std::int32_t done, std::uint32_t start, std::uint32_t now) {
  ProgressStep step{};
  step.bSetBar = total > 0;
  // A file that grew far beyond its announced size would leave 32 bits; the bar takes the limit.
  step.nPos = step.bSetBar ? Saturate32(std::int64_t{done} * 100 / total) : 0;

  std::uint32_t elapsed = now - start;  // the timer wraps at 2^32
  if (elapsed == 0) elapsed = 1;

  std::int32_t rate = static_cast<std::int32_t>(std::int64_t{done} / std::int64_t{elapsed});
  if (rate == 0) rate = 1;
  step.nRate = rate;

  const std::int32_t remaining = Wrap32(std::int64_t{total} - done);
  step.nRemain = static_cast<std::int32_t>(std::int64_t{remaining} * kMilliNum / rate / kMilliDen);
  return step;
}

void FormatStatus(char* buf, std::size_t cap, std::int32_t sendRate, std::int32_t sendRemain,
                  std::int32_t recvRate, std::int32_t recvRemain) {
  if (buf == nullptr || cap == 0) return;
  std::snprintf(buf, cap, "%dK(%d:%02d)/%dK(%d:%02d)", static_cast<int>(sendRate), static_cast<int>(sendRemain / 60),
                static_cast<int>(sendRemain % 60), static_cast<int>(recvRate), static_cast<int>(recvRemain / 60),
                static_cast<int>(recvRemain % 60));
}
