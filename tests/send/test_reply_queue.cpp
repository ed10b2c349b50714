// The answer queue of pipelined opens: only answers that are due are taken, and they come out
// whole and in the order they were handed over.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/reply_queue.h"
#include "link/protocol.h"
#include "platform/thread.h"

namespace {

SlotReply Answer(std::int32_t k) {
  SlotReply r;
  r.command = CMD_FILE_OPEN64_REPLY;
  r.handle = k;
  r.length = kReplyPayloadBytes;
  for (std::size_t i = 0; i < kReplyPayloadBytes; ++i) r.payload[i] = static_cast<unsigned char>(k * 7 + i);
  return r;
}

bool IsAnswer(const SlotReply& r, std::int32_t k) {
  const SlotReply want = Answer(k);
  for (std::size_t i = 0; i < kReplyPayloadBytes; ++i) {
    if (r.payload[i] != want.payload[i]) return false;
  }
  return r.command == want.command && r.handle == k && r.length == want.length && r.size == 0;
}

TEST(ReplyQueue, OnlyDueAnswersAreTakenAndTheyComeOutInOrder) {
  ReplyQueue q;
  SlotReply r;
  EXPECT_FALSE(q.Offer(Answer(9))) << "nothing due: the answer is for the reply slot";
  EXPECT_FALSE(q.Outstanding());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Expect());
  EXPECT_TRUE(q.Outstanding());
  EXPECT_FALSE(q.Take(&r));
  for (std::int32_t k = 1; k <= 3; ++k) EXPECT_TRUE(q.Offer(Answer(k)));
  EXPECT_FALSE(q.Offer(Answer(4))) << "a fourth answer was not due";
  for (std::int32_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(q.Take(&r));
    EXPECT_TRUE(IsAnswer(r, k)) << k;
  }
  EXPECT_FALSE(q.Take(&r));
  EXPECT_FALSE(q.Outstanding());

  // At most kCapacity due or held at once; a new connection starts with none of either.
  for (std::uint32_t i = 0; i < ReplyQueue::kCapacity; ++i) ASSERT_TRUE(q.Expect()) << i;
  EXPECT_FALSE(q.Expect());
  EXPECT_TRUE(q.Offer(Answer(1)));
  EXPECT_FALSE(q.Expect()) << "held answers count as well";
  q.Reset();
  EXPECT_FALSE(q.Outstanding());
  EXPECT_FALSE(q.Take(&r));
  EXPECT_FALSE(q.Offer(Answer(2)));
}

// The two workers: the sending one keeps up to a window of answers due and takes them as they
// come; the receiving one hands each over as soon as it is due. (Static: the handing thread may
// still be leaving when the test ends.)
constexpr std::int32_t kAnswers = 20000;
constexpr std::uint32_t kWindow = 100;
struct Exchange {
  ReplyQueue q;
  PlatEvent evDue;
};
Exchange g_exchange;

std::uint32_t Hander(void*) {
  for (std::int32_t k = 1; k <= kAnswers; ++k) {
    while (!g_exchange.q.Offer(Answer(k))) g_exchange.evDue.Wait(1000);
  }
  return 0;
}

TEST(ReplyQueue, AnswersFromAnotherThreadArriveWholeAndInOrder) {
  ThreadHandle t = ThreadCreate(Hander, nullptr, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  std::int32_t expected = 0;
  std::int32_t taken = 0;
  while (taken < kAnswers) {
    while (expected < kAnswers && static_cast<std::uint32_t>(expected - taken) < kWindow) {
      ASSERT_TRUE(g_exchange.q.Expect());
      ++expected;
      g_exchange.evDue.Set();
    }
    SlotReply r;
    if (!g_exchange.q.Take(&r)) {
      g_exchange.q.Wait(1000);
      continue;
    }
    ++taken;
    ASSERT_TRUE(IsAnswer(r, taken)) << taken;
  }
  EXPECT_FALSE(g_exchange.q.Outstanding());
  ThreadRelease(t);
}

}  // namespace
