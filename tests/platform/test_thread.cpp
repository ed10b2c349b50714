// Threads, the lock, the event and the timer.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.h"

namespace {

struct ExitRun {
  std::atomic<std::uint32_t> seenId{0};
  PlatEvent started;
  PlatEvent finish;
  PlatEvent leaving;
};

std::uint32_t ExitsFromInside(void* p) {
  ExitRun* run = static_cast<ExitRun*>(p);
  run->seenId = ThreadCurrentId();
  run->started.Set();
  run->finish.Wait(5000);
  run->leaving.Set();
  ThreadExitCurrent(7);
}

TEST(Thread, RunsTheRoutineWithItsParamAndReportsItsId) {
  ExitRun run;
  std::uint32_t id = 0;
  ThreadHandle h = ThreadCreate(ExitsFromInside, &run, kThreadPriorityNormal, &id);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(run.started.Wait(5000));
  EXPECT_NE(id, 0u);
  EXPECT_EQ(run.seenId.load(), id);
  EXPECT_NE(id, ThreadCurrentId());
  run.finish.Set();
  EXPECT_TRUE(run.leaving.Wait(5000));
  ThreadRelease(h);
}

struct Counter {
  PlatLock lock;
  long value = 0;
  PlatEvent done;
  std::atomic<int> finished{0};
};

std::uint32_t AddMany(void* p) {
  Counter* c = static_cast<Counter*>(p);
  for (int i = 0; i < 100000; ++i) {
    LockGuard hold(c->lock);
    // A read and a later write: without the lock, concurrent threads lose increments.
    const long v = c->value;
    c->value = v + 1;
  }
  if (++c->finished == 4) c->done.Set();
  return 0;
}

TEST(Thread, LockKeepsIncrementsOfFourThreads) {
  Counter c;
  ThreadHandle h[4];
  for (ThreadHandle& t : h) {
    t = ThreadCreate(AddMany, &c, kThreadPriorityNormal, nullptr);
    ASSERT_NE(t, nullptr);
  }
  ASSERT_TRUE(c.done.Wait(20000));
  {
    LockGuard hold(c.lock);
    EXPECT_EQ(c.value, 400000);
  }
  for (ThreadHandle t : h) ThreadRelease(t);
}

struct Ticker {
  PlatEvent started;
  std::atomic<int> ticks{0};
};

std::uint32_t TicksForever(void* p) {
  Ticker* t = static_cast<Ticker*>(p);
  t->started.Set();
  for (;;) {
    ++t->ticks;
    SleepMs(5);
  }
}

// Terminate stops a thread that runs on; a terminated thread is left alone afterwards.
TEST(Thread, TerminateStopsARunningThread) {
  Ticker t;
  ThreadHandle h = ThreadCreate(TicksForever, &t, kThreadPriorityNormal, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(t.started.Wait(5000));
  ThreadTerminate(h, 0);
  const int after = t.ticks.load();
  SleepMs(60);
  EXPECT_EQ(t.ticks.load(), after) << "the thread still runs";
  ThreadTerminate(h, 0);  // already ended: nothing happens
  ThreadRelease(h);
  ThreadTerminate(nullptr, 0);
  ThreadRelease(nullptr);
}

TEST(Event, SetBeforeWaitIsKeptForOneWait) {
  PlatEvent ev;
  ev.Set();
  ev.Set();  // auto-reset: two sets before a wait still release one wait only
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
}

TEST(Event, WaitTimesOutAfterAboutItsTime) {
  PlatEvent ev;
  const std::uint32_t t0 = TimeMs();
  EXPECT_FALSE(ev.Wait(60));
  const std::uint32_t took = TimeMs() - t0;
  EXPECT_GE(took, 59u);
  EXPECT_LT(took, 5000u);
}

struct Ping {
  PlatEvent ev;
  std::atomic<bool> stop{false};
  PlatEvent gone;
};

// Sets the event after 30 ms, and again now and then (for at most 5 s) until told to stop,
// so that a broken wait cannot hang the test.
std::uint32_t SetsLater(void* p) {
  Ping* ping = static_cast<Ping*>(p);
  for (int i = 0; i < 100 && !ping->stop; ++i) {
    SleepMs(i == 0 ? 30 : 50);
    ping->ev.Set();
  }
  ping->gone.Set();
  return 0;
}

TEST(Event, WaitForeverReturnsWhenAnotherThreadSets) {
  Ping ping;
  // The clock starts before the thread: the thread's 30 ms may begin before this thread runs on.
  const std::uint32_t t0 = TimeMs();
  ThreadHandle h = ThreadCreate(SetsLater, &ping, kThreadPriorityNormal, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(ping.ev.Wait(-1));
  EXPECT_GE(TimeMs() - t0, 25u);  // it did wait for the set
  ping.stop = true;
  EXPECT_TRUE(ping.gone.Wait(5000));
  ThreadRelease(h);
}

TEST(Timer, SleepLastsAtLeastItsTime) {
  const std::uint32_t t0 = TimeMs();
  SleepMs(25);
  EXPECT_GE(TimeMs() - t0, 25u);
}

}  // namespace
