// The reply slot: a reply is whatever the peer answered to the request outstanding, told by the
// request's number, never by the handle's value.
#include <gtest/gtest.h>

#include <cstdint>

#include "link/protocol.h"
#include "framework/reply_slot.h"
#include "platform/thread.h"

namespace {

TEST(ReplySlot, AnyHandleStoredForTheRequestIsItsReply) {
  for (std::int32_t handle : {REPLY_PENDING, -1, 0, 5, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(handle);
    ReplySlot slot;
    const std::uint32_t request = slot.Expect();
    std::int32_t h = 1;
    std::int32_t s = 1;
    EXPECT_FALSE(slot.Get(request, &h, &s));  // nothing stored yet
    slot.Store(handle, -7);
    ASSERT_TRUE(slot.Get(request, &h, &s));
    EXPECT_EQ(h, handle);
    EXPECT_EQ(s, -7);
  }
}

TEST(ReplySlot, AReplyWithNoRequestOutstandingIsNeverTakenForTheNext) {
  ReplySlot slot;
  std::int32_t h = 0;
  std::int32_t s = 0;
  slot.Store(9, 9);  // nothing asked yet
  const std::uint32_t first = slot.Expect();
  EXPECT_FALSE(slot.Get(first, &h, &s));
  slot.Store(1, 10);
  slot.Store(2, 20);  // a second answer to the same request is dropped
  ASSERT_TRUE(slot.Get(first, &h, &s));
  EXPECT_EQ(h, 1);
  EXPECT_EQ(s, 10);
  const std::uint32_t second = slot.Expect();
  EXPECT_NE(second, first);
  EXPECT_FALSE(slot.Get(second, &h, &s));  // the first reply is not the second's
  slot.Store(REPLY_PENDING, 30);
  ASSERT_TRUE(slot.Get(second, &h, &s));
  EXPECT_EQ(h, REPLY_PENDING);
  EXPECT_EQ(s, 30);
}

// A reply with a payload comes out whole; its length is told as it came, also beyond what is kept,
// and an original reply after it carries none.
TEST(ReplySlot, PayloadRepliesKeepCommandHandleAndPayload) {
  ReplySlot slot;
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  struct Case {
    std::size_t n;
    std::size_t kept;
  } cases[] = {{8, 8}, {32, 32}, {40, 32}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::uint32_t request = slot.Expect();
    slot.StorePayload(static_cast<std::int32_t>(0x80000030u), -3, bytes, c.n);
    SlotReply r;
    ASSERT_TRUE(slot.Get(request, &r));
    EXPECT_EQ(r.command, static_cast<std::int32_t>(0x80000030u));
    EXPECT_EQ(r.handle, -3);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.length, c.n);
    for (std::size_t i = 0; i < kReplyPayloadBytes; ++i) EXPECT_EQ(r.payload[i], i < c.kept ? bytes[i] : 0) << i;
  }
  const std::uint32_t request = slot.Expect();
  slot.Store(7, 9);
  SlotReply r;
  ASSERT_TRUE(slot.Get(request, &r));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.handle, 7);
  EXPECT_EQ(r.size, 9);
}

// The protocol thread's word-by-word stores reach the slot as one reply.
TEST(ReplySlot, SizeThenHandleWordsStoreOneReply) {
  ReplySlot slot;
  ReplySlot::SizeWord size(&slot);
  ReplySlot::HandleWord handle(&slot);
  const std::uint32_t request = slot.Expect();
  size.store(123, std::memory_order_relaxed);
  std::int32_t h = 0;
  std::int32_t s = 0;
  EXPECT_FALSE(slot.Get(request, &h, &s));  // the size alone is no reply
  handle.store(REPLY_PENDING, std::memory_order_release);
  ASSERT_TRUE(slot.Get(request, &h, &s));
  EXPECT_EQ(h, REPLY_PENDING);
  EXPECT_EQ(s, 123);
}

// A store or a wake-up ends the next wait at once (an hour's wait would fail the test's time-out).
TEST(ReplySlot, StoreAndWakeEndTheWait) {
  ReplySlot slot;
  slot.Expect();
  slot.Store(1, 1);
  slot.Wait(3600 * 1000);
  slot.Wake();
  slot.Wait(3600 * 1000);
  ReplySlot::WakeEvent ev(&slot);
  ev.Set();
  slot.Wait(3600 * 1000);
  SUCCEED();
}

// Requests and replies between two threads, as the two workers make them: each reply is seen
// whole by the waiter, with the size stored before its handle. (Static: the answering thread may
// still be leaving when the test ends.)
constexpr int kRounds = 2000;
struct PingPong {
  ReplySlot slot;
  PlatEvent evAsked;
};
PingPong g_pingPong;

std::uint32_t Answerer(void*) {
  for (int k = 1; k <= kRounds; ++k) {
    g_pingPong.evAsked.Wait(-1);
    g_pingPong.slot.Store(k % 3 == 0 ? REPLY_PENDING : -k, k);
  }
  return 0;
}

TEST(ReplySlot, RepliesFromAnotherThreadArriveWholeAndInOrder) {
  ThreadHandle t = ThreadCreate(Answerer, nullptr, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  for (int k = 1; k <= kRounds; ++k) {
    const std::uint32_t request = g_pingPong.slot.Expect();
    g_pingPong.evAsked.Set();
    std::int32_t h = 0;
    std::int32_t s = 0;
    while (!g_pingPong.slot.Get(request, &h, &s)) g_pingPong.slot.Wait(1000);
    ASSERT_EQ(s, k);
    ASSERT_EQ(h, k % 3 == 0 ? REPLY_PENDING : -k);
  }
  ThreadRelease(t);
}

}  // namespace
