// The progress step's formulas and the status line.
#include "status/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Inputs for one call and the values it must give. A row whose total is zero or negative expects
// bSetBar false and pos 0, with a rate and remaining time still filled in.
struct StepCase {
  const char* what;
  std::int32_t total, done;
  std::uint32_t start, now;
  bool bSetBar;
  std::int32_t pos, rate, remain;
};

TEST(ComputeProgress, NamedCases) {
  // The timer wrap row: 0x100 - 0xFFFFFF00 is 0x200 modulo 2^32, so 512 ms; 512000 / 512 gives
  // 1000 bytes/ms, and the 9488000 bytes left take 9.488 s, cut to 9. The grown file row shows
  // that cutting goes toward zero for negatives too: -5000000 bytes at 6 bytes/ms is -833.3 s,
  // hence -833.
  const StepCase cases[] = {
      // 29,999,999 bytes left at 1000 bytes/ms: k lies above 0.001, so 30 s, not 29.
      {"k above 0.001", 30000999, 1000, 100, 101, true, 0, 1000, 30},
      {"999 of 1000", 1000, 999, 0, 999, true, 99, 1, 0},
      {"complete", 1000, 1000, 0, 10, true, 100, 100, 0},
      // done * 100 does not fit 32 bits here.
      {"above 21 MB", 2000000000, 1500000000, 0, 1500000, true, 75, 1000, 500},
      {"done * 100 above 2^31", 21474837, 21474837, 0, 21474, true, 100, 1000, 0},
      {"done * 100 above 2^32", 42949673, 42949673, 0, 42949, true, 100, 1000, 0},
      {"grown file", 1000000, 6000000, 0, 1000000, true, 600, 6, -833},
      {"same millisecond", 100000, 32768, 5000, 5000, true, 32, 32768, 0},
      {"slower than 1 byte/ms", 100000, 10, 0, 1000, true, 0, 1, 99},
      {"timer wrap", 10000000, 512000, 0xFFFFFF00u, 0x100u, true, 5, 1000, 9},
      {"nothing done yet", 5000000, 0, 7, 9, true, 0, 1, 5000},
      {"empty total", 0, 0, 0, 0, false, 0, 1, 0},
      {"negative total", -1, 0, 0, 0, false, 0, 1, 0},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgressStep s = ComputeProgress(c.total, c.done, c.start, c.now);
    EXPECT_EQ(s.bSetBar, c.bSetBar);
    EXPECT_EQ(s.nPos, c.pos);
    EXPECT_EQ(s.nRate, c.rate);
    EXPECT_EQ(s.nRemain, c.remain);
  }
}

TEST(ComputeProgress, PositionBeyondThirtyTwoBitsTakesTheLimit) {
  EXPECT_EQ(ComputeProgress(1, kMax, 0, 1).nPos, kMax);
  EXPECT_EQ(ComputeProgress(1, kMin, 0, 1).nPos, kMin);
}

// The reference: the extended-precision evaluation with the single-precision constants.
std::int32_t ExtendedRemain(std::int32_t remaining, std::int32_t rate) {
  // The float constant keeps its single-precision rounding when widened; writing 0.001 or 0.001L
  // instead would turn the 30 of the first named case into 29.
  return static_cast<std::int32_t>(static_cast<long double>(remaining) * 0.001f / rate);
}
// Returned in 64 bits because a small total can push the percentage far beyond 32; the caller
// checks the range before comparing.
std::int64_t ExtendedPos(std::int32_t done, std::int32_t total) {
  return static_cast<std::int64_t>(static_cast<long double>(done) * 100.0f / total);
}

TEST(ComputeProgress, EqualsExtendedPrecisionResults) {
  // A 31-bit count times a 24-bit float constant can need 55 bits, more than a 53-bit double holds
  // exactly.
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "long double is not extended here";

  // 21474836 and 21474837 straddle the point where done * 100 stops fitting a signed 32-bit
  // integer.
  const std::int32_t edges[] = {kMin, kMin + 1, -1000000, -1, 0, 1, 2, 999, 1000, 32768, 21474836, 21474837,
                                29999999, 1000000000, kMax - 1, kMax};
  const std::uint32_t elapsedEdges[] = {0, 1, 2, 999, 1000, 65536, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  std::vector<std::int32_t> values(std::begin(edges), std::end(edges));
  std::vector<std::uint32_t> elapsed(std::begin(elapsedEdges), std::end(elapsedEdges));

  std::mt19937 rng(20261220);
  std::uniform_int_distribution<std::int32_t> any(kMin, kMax);
  std::uniform_int_distribution<std::int32_t> small(0, 1 << 20);
  std::uniform_int_distribution<std::uint32_t> anyTime;
  std::uniform_int_distribution<std::uint32_t> shortTime(0, 100000);
  for (int i = 0; i < 150; ++i) {
    values.push_back(any(rng));
    values.push_back(small(rng));
    // The growing shift spreads the times over all magnitudes; unshifted, nearly all would be
    // huge.
    elapsed.push_back(anyTime(rng) >> (i % 32));
    elapsed.push_back(shortTime(rng));
  }

  int compared = 0;
  for (std::int32_t total : values) {
    for (std::int32_t done : values) {
      // Taking one time in seven leaves 45 of 309 for each pair, about 4.5 million comparisons in
      // all.
      for (std::size_t e = 0; e < elapsed.size(); e += 7) {
        // Scattered start values make start + elapsed wrap in many runs, so the elapsed time must
        // come from unsigned subtraction.
        const std::uint32_t start = static_cast<std::uint32_t>(done) * 2654435761u;
        const ProgressStep s = ComputeProgress(total, done, start, start + elapsed[e]);
        const std::uint32_t ms = elapsed[e] == 0 ? 1 : elapsed[e];
        // Without the widening, a negative done would be converted to unsigned before the
        // division.
        std::int32_t rate = static_cast<std::int32_t>(std::int64_t{done} / ms);
        if (rate == 0) rate = 1;
        // Subtracted as unsigned because the difference can leave the signed range: kMax minus -1
        // wraps to kMin.
        const auto remaining = static_cast<std::int32_t>(static_cast<std::uint32_t>(total) - static_cast<std::uint32_t>(done));
        ASSERT_EQ(s.nRate, rate) << total << " " << done << " " << ms;
        ASSERT_EQ(s.nRemain, ExtendedRemain(remaining, rate)) << total << " " << done << " " << ms;
        if (total > 0) {
          const std::int64_t pos = ExtendedPos(done, total);
          // Positions outside 32 bits are covered by the limit test above.
          if (pos >= kMin && pos <= kMax) {
            ASSERT_EQ(s.nPos, pos) << total << " " << done;
          }
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000000);
}

struct LineCase {
  std::int32_t sendRate, sendRemain, recvRate, recvRemain;
  const char* line;
};

TEST(FormatStatus, LinesAsShown) {
  // Minutes and seconds each carry their own sign, as -65 gives -1:-5, and minutes never roll over
  // into hours, as 3725 gives 62:05.
  const LineCase cases[] = {
      {120, 75, 0, 0, "120K(1:15)/0K(0:00)"},
      {1000, 30, 1, 3725, "1000K(0:30)/1K(62:05)"},
      {7, -5, 8, -65, "7K(0:-5)/8K(-1:-5)"},
      {-3, -60, 2, 59, "-3K(-1:00)/2K(0:59)"},
      {kMax, kMin, kMin, kMax, "2147483647K(-35791394:-8)/-2147483648K(35791394:07)"},
  };
  for (const LineCase& c : cases) {
    char buf[1024];
    FormatStatus(buf, sizeof buf, c.sendRate, c.sendRemain, c.recvRate, c.recvRemain);
    EXPECT_STREQ(buf, c.line);
  }
}

TEST(FormatStatus, StaysWithinItsBuffer) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  FormatStatus(buf, 8, 120, 75, 0, 0);
  // Size 8 leaves room for seven characters and the terminator.
  EXPECT_STREQ(buf, "120K(1:");
  for (std::size_t i = 8; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << i;

  FormatStatus(buf, 0, 120, 75, 0, 0);  // no room at all: nothing written
  EXPECT_EQ(buf[0], '1');
}

}  // namespace
