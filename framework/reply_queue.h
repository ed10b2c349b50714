// The answers to pipelined opens, between the two workers of a connection: the sending side says
// before each such open that one more answer is due, the receiving side hands the answers over in
// the order they came while answers are due, and the sending side takes them in that order.
// Answers that are not due go to the reply slot as before.
#pragma once
#include <atomic>
#include <cstdint>

#include "framework/reply_slot.h"
#include "platform/thread.h"

class ReplyQueue {
 public:
  // The most answers that may be due at once; a sender keeps fewer opens than this in flight.
  static constexpr std::uint32_t kCapacity = 2048;

  ReplyQueue() = default;
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // The sending side, before a connection's first pipelined open: nothing due, nothing held.
  // No answer of an earlier connection may be handed over after it.
  void Reset();
  // The sending side, before it sends a pipelined open: one more answer is due. False (nothing
  // changed) when kCapacity answers are due or held already.
  bool Expect();
  // The receiving side, with an answer as it came: true when an answer was due (it is then held
  // for the sending side, and the waiter is woken); false when none was, and nothing changed.
  // One handing thread.
  bool Offer(const SlotReply& reply);
  // The sending side: the oldest answer held, true; false when none is held now. One taking thread.
  bool Take(SlotReply* out);
  // True while answers are due or held.
  bool Outstanding() const;
  // Waits at most timeoutMs for an Offer or a Wake (returns early at either).
  void Wait(int timeoutMs) { m_ev.Wait(timeoutMs); }
  // Wakes the waiter without an answer (the connection ended).
  void Wake() { m_ev.Set(); }

 private:
  std::atomic<std::uint32_t> m_nDue{0};   // expected and not yet handed over
  std::atomic<std::uint32_t> m_nHead{0};  // next to take; written by the taking side
  std::atomic<std::uint32_t> m_nTail{0};  // next to fill; written by the handing side, publishes the ring
  SlotReply m_ring[kCapacity];
  PlatEvent m_ev;
};
