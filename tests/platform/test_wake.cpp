// The loop's wake-up: a readiness wait sees it until it is drained, from any thread.
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/thread.h"
#include "platform/wake.h"

namespace {

bool Ready(const PlatWake& w, int timeoutMs) {
  pollfd pfd{static_cast<int>(w.WaitHandle()), POLLIN, 0};
  return ::poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN) != 0;
}

TEST(PlatWake, SignalStaysReadyUntilDrainedAndManySignalsDrainAtOnce) {
  PlatWake w;
  ASSERT_TRUE(w.Valid());
  EXPECT_FALSE(Ready(w, 0));
  w.Signal();
  EXPECT_TRUE(Ready(w, 0));
  EXPECT_TRUE(Ready(w, 0));  // looking does not clear it
  w.Drain();
  EXPECT_FALSE(Ready(w, 0));
  for (int i = 0; i < 100000; ++i) w.Signal();  // more than a pipe holds: never blocks
  EXPECT_TRUE(Ready(w, 0));
  w.Drain();
  EXPECT_FALSE(Ready(w, 0));
  w.Drain();  // draining an idle wake-up does not block
  EXPECT_FALSE(Ready(w, 0));
}

struct Signaller {
  PlatWake wake;
  PlatEvent evDone;  // the thread is done with wake
};

std::uint32_t SignalFrom(void* p) {
  Signaller* s = static_cast<Signaller*>(p);
  s->wake.Signal();
  s->evDone.Set();
  return 0;
}

TEST(PlatWake, ASignalFromAnotherThreadWakesAWait) {
  Signaller s;
  ThreadHandle h = ThreadCreate(SignalFrom, &s, kThreadPriorityNormal, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Ready(s.wake, 10000));
  ASSERT_TRUE(s.evDone.Wait(10000));
  ThreadRelease(h);
}

}  // namespace
