// How corvane-cli's log lines are gathered into writes.
#include "programs/log_gather.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds lines at the given times; returns what was written, each write's text in brackets.
std::string Writes(LogGather& g, const std::vector<std::pair<std::string, std::uint32_t>>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (g.Add(l.first.c_str(), l.second)) out += "[" + g.Take() + "]";
  }
  return out;
}

TEST(LogGather, QuietLinesGoAtOnceAndABurstWaitsForTheNextTimeOrATake) {
  LogGather g;
  std::vector<std::pair<std::string, std::uint32_t>> burst;
  std::string expected;
  for (int i = 0; i < LogGather::kLinesAtOnce; ++i) {
    burst.push_back({"a" + std::to_string(i), 1000});
    expected += "[a" + std::to_string(i) + "\n]";
  }
  burst.push_back({"held1", 1000 + LogGather::kWindowMs - 1});
  burst.push_back({"held2", 1000 + LogGather::kWindowMs - 1});
  EXPECT_EQ(Writes(g, burst), expected);
  EXPECT_FALSE(g.Empty());
  // The first line of the next time takes the held ones with it, in order.
  EXPECT_EQ(Writes(g, {{"next", 1000 + LogGather::kWindowMs}}), "[held1\nheld2\nnext\n]");
  EXPECT_TRUE(g.Empty());
  // Held lines with nothing after them: the supervisor's Take has them.
  std::vector<std::pair<std::string, std::uint32_t>> more(LogGather::kLinesAtOnce, {"b", 5000});
  more.push_back({"last", 5001});
  Writes(g, more);
  EXPECT_EQ(g.Take(), "last\n");
  EXPECT_TRUE(g.Empty());
  EXPECT_EQ(g.Take(), "");
}

TEST(LogGather, ALongBurstGoesOnceItHoldsTheBoundAndTheClockMayWrap) {
  LogGather g;
  const std::uint32_t t = 0xFFFFFFF0u;  // the millisecond clock wraps within this window
  for (int i = 0; i < LogGather::kLinesAtOnce; ++i) EXPECT_TRUE(g.Add("x", t));
  const std::string line(1000, 'y');
  std::size_t held = 0;
  bool bWent = false;
  while (!bWent) {
    bWent = g.Add(line.c_str(), t + 5);
    held += line.size() + 1;
    ASSERT_LE(held, LogGather::kHoldBytes + line.size() + 1);
  }
  EXPECT_GE(held + LogGather::kLinesAtOnce * 2, LogGather::kHoldBytes);
  g.Take();
  EXPECT_TRUE(g.Add("after the wrap", t + LogGather::kWindowMs));  // 20 ms on: a new time
}

}  // namespace
