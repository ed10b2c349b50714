// TaskRunner: every task handed over runs exactly once, on the runner's thread or in Settle, and
// what it wrote is seen after Settle.
#include <gtest/gtest.h>

#include <cstdint>

#include "receive/task_runner.h"

namespace {

struct Counter {
  std::uint64_t value = 0;  // written by the task only, read after Settle
  std::uint64_t seen = 0;
};

void Bump(void* p) { ++static_cast<Counter*>(p)->value; }

// With a watching thread (spin) and with one that sleeps between tasks (no spin): each task runs
// once, and its write is seen by the handing thread after Settle, never before it is handed over.
TEST(TaskRunner, EachTaskRunsOnceAndItsWritesAreSeenAfterSettle) {
  for (int spin : {2000, 0}) {
    SCOPED_TRACE(spin);
    Counter c;
    constexpr int kTasks = 2000;
    {
      TaskRunner runner(Bump, &c, spin);
      EXPECT_FALSE(runner.Due());
      runner.Settle();  // nothing due: returns at once
      for (int i = 0; i < kTasks; ++i) {
        runner.Hand();
        EXPECT_TRUE(runner.Due());
        runner.Settle();
        EXPECT_FALSE(runner.Due());
        ASSERT_EQ(c.value, static_cast<std::uint64_t>(i + 1));
      }
      EXPECT_EQ(runner.RanOnThread() + runner.RanInSettle(), static_cast<std::uint32_t>(kTasks));
      // The end settles a task still due.
      runner.Hand();
    }
    EXPECT_EQ(c.value, static_cast<std::uint64_t>(kTasks + 1));
  }
}

// A runner that never got a task makes no thread and ends at once.
TEST(TaskRunner, ARunnerWithoutTasksEndsAtOnce) {
  Counter c;
  { TaskRunner runner(Bump, &c); }
  EXPECT_EQ(c.value, 0u);
}

}  // namespace
