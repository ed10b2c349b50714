// The answer queue: a ring with one handing and one taking thread, and a count of the answers due.
#include "framework/reply_queue.h"

void ReplyQueue::Reset() {
  m_nDue.store(0, std::memory_order_release);
  m_nHead.store(m_nTail.load(std::memory_order_acquire), std::memory_order_release);
  m_ev.Wait(0);  // a wake-up left from before is not for this connection
}

bool ReplyQueue::Expect() {
  const std::uint32_t held = m_nTail.load(std::memory_order_acquire) - m_nHead.load(std::memory_order_relaxed);
  if (held + m_nDue.load(std::memory_order_relaxed) >= kCapacity) return false;
  m_nDue.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool ReplyQueue::Offer(const SlotReply& reply) {
  std::uint32_t due = m_nDue.load(std::memory_order_acquire);
  do {
    if (due == 0) return false;
  } while (!m_nDue.compare_exchange_weak(due, due - 1, std::memory_order_acq_rel, std::memory_order_acquire));
  const std::uint32_t tail = m_nTail.load(std::memory_order_relaxed);
  // Room by construction: what is due and what is held never exceed the capacity together.
  m_ring[tail % kCapacity] = reply;
  m_nTail.store(tail + 1, std::memory_order_release);
  m_ev.Set();
  return true;
}

bool ReplyQueue::Take(SlotReply* out) {
  const std::uint32_t head = m_nHead.load(std::memory_order_relaxed);
  if (m_nTail.load(std::memory_order_acquire) == head) return false;
  *out = m_ring[head % kCapacity];
  m_nHead.store(head + 1, std::memory_order_release);
  return true;
}

bool ReplyQueue::Outstanding() const {
  return m_nDue.load(std::memory_order_acquire) != 0 ||
         m_nTail.load(std::memory_order_acquire) != m_nHead.load(std::memory_order_acquire);
}
