// The reply slot's wait: it watches the slot for a while before it sleeps, sees a store made
// while it watches, is woken when the store comes while it sleeps or is about to, and ends at a
// wake-up or at its time-out.
#include "framework/reply_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace {

constexpr int kLongWatchMicros = 60 * 1000 * 1000;  // longer than any test: only the watch can end it

void BusyWaitMicros(std::uint64_t micros) {
  const std::uint64_t start = TimeMicros();
  while (TimeMicros() - start < micros) SpinPause();
}

// A reply stored by the other thread while the waiter watches ends the wait, without a sleep.
TEST(ReplySlotWait, AStoreWhileTheWaiterWatchesIsSeenWithoutASleep) {
  ReplySlot slot(kLongWatchMicros);
  const std::uint32_t request = slot.Expect();
  std::atomic<bool> bWaiting{false};
  std::thread storer([&] {
    while (!bWaiting.load()) SpinPause();
    SleepMs(5);
    slot.Store(4, 44);
  });
  bWaiting = true;
  EXPECT_TRUE(slot.Wait(-1));
  storer.join();
  EXPECT_EQ(slot.Sleeps(), 0u);
  std::int32_t h = 0;
  std::int32_t s = 0;
  ASSERT_TRUE(slot.Get(request, &h, &s));
  EXPECT_EQ(h, 4);
  EXPECT_EQ(s, 44);
}

// A store that comes once the waiter has gone to sleep (or is just going) wakes it: a wait with no
// time-out that missed it would never end.
TEST(ReplySlotWait, AStoreWhileTheWaiterSleepsWakesIt) {
  for (const bool bPayload : {false, true}) {
    SCOPED_TRACE(bPayload ? "a reply with a payload" : "the original reply");
    ReplySlot slot(0);
    const std::uint32_t request = slot.Expect();
    std::thread storer([&] {
      while (slot.Sleeps() == 0) SpinPause();
      const unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      if (bPayload) {
        slot.StorePayload(static_cast<std::int32_t>(0x80000030u), 6, payload, sizeof payload);
      } else {
        slot.Store(6, 66);
      }
    });
    EXPECT_TRUE(slot.Wait(-1));
    storer.join();
    EXPECT_GE(slot.Sleeps(), 1u);
    SlotReply r;
    ASSERT_TRUE(slot.Get(request, &r));
    EXPECT_EQ(r.handle, 6);
  }
}

// A wake-up (the connection ended) ends the wait without a reply, whether the waiter watches or
// sleeps; with neither, the wait ends at its time-out and says so.
TEST(ReplySlotWait, AWakeUpEndsTheWaitAndOtherwiseTheTimeOutDoes) {
  for (const int spin : {kLongWatchMicros, 0}) {
    SCOPED_TRACE(spin);
    ReplySlot slot(spin);
    const std::uint32_t request = slot.Expect();
    std::atomic<bool> bWaiting{false};
    std::thread waker([&] {
      while (!bWaiting.load()) SpinPause();
      if (spin == 0) {
        while (slot.Sleeps() == 0) SpinPause();
      } else {
        SleepMs(5);
      }
      slot.Wake();
    });
    bWaiting = true;
    EXPECT_TRUE(slot.Wait(-1));
    waker.join();
    EXPECT_EQ(slot.Sleeps() > 0, spin == 0);
    SlotReply r;
    EXPECT_FALSE(slot.Get(request, &r));
  }
  for (const int spin : {0, 1000, -1}) {
    SCOPED_TRACE(spin);
    ReplySlot slot(spin);
    slot.Expect();
    EXPECT_FALSE(slot.Wait(30));
  }
}

// Requests and replies between two threads with the store landing anywhere: before the wait,
// while the waiter watches, as it goes to sleep, or while it sleeps. No store is ever missed (each
// wait has no time-out) and each reply is the one to its own request.
constexpr int kRounds = 3000;
class ReplySlotRace : public ::testing::TestWithParam<int> {};

TEST_P(ReplySlotRace, EveryStoreEndsItsWait) {
  ReplySlot slot(GetParam());
  std::atomic<std::uint32_t> asked{0};
  std::thread answerer([&] {
    std::uint32_t x = 2463534242u;
    for (std::uint32_t k = 1; k <= kRounds; ++k) {
      while (asked.load(std::memory_order_acquire) != k) SpinPause();
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      BusyWaitMicros(x % 80);
      slot.Store(-static_cast<std::int32_t>(k), static_cast<std::int32_t>(k));
    }
  });
  for (std::uint32_t k = 1; k <= kRounds; ++k) {
    const std::uint32_t request = slot.Expect();
    asked.store(k, std::memory_order_release);
    ASSERT_TRUE(slot.Wait(-1));
    std::int32_t h = 0;
    std::int32_t s = 0;
    ASSERT_TRUE(slot.Get(request, &h, &s));
    ASSERT_EQ(s, static_cast<std::int32_t>(k));
    ASSERT_EQ(h, -static_cast<std::int32_t>(k));
  }
  answerer.join();
}

INSTANTIATE_TEST_SUITE_P(Watch, ReplySlotRace, ::testing::Values(0, 30, -1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("None") : info.param < 0 ? "Default" : "Short";
                         });

}  // namespace
