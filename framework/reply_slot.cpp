// The answer slot: a reply is told by the number of the request it answers, never by its value.
#include "framework/reply_slot.h"

std::uint32_t ReplySlot::Expect() {
  // Outstanding from here on: m_nAnswered differs from the new number until a Store for it.
  const std::uint32_t request = m_nRequest.load(std::memory_order_relaxed) + 1;
  m_nRequest.store(request, std::memory_order_release);
  return request;
}

void ReplySlot::Store(std::int32_t handle, std::int32_t size) {
  const std::uint32_t request = m_nRequest.load(std::memory_order_acquire);
  if (m_nAnswered.load(std::memory_order_relaxed) == request) return;  // nothing asked: not a reply
  m_nSize.store(size, std::memory_order_relaxed);
  m_nHandle.store(handle, std::memory_order_relaxed);
  m_nAnswered.store(request, std::memory_order_release);
  m_ev.Set();
}

bool ReplySlot::Get(std::uint32_t request, std::int32_t* handle, std::int32_t* size) const {
  if (m_nAnswered.load(std::memory_order_acquire) != request) return false;
  *handle = m_nHandle.load(std::memory_order_relaxed);
  *size = m_nSize.load(std::memory_order_relaxed);
  return true;
}

void ReplySlot::Wait(int timeoutMs) { m_ev.Wait(timeoutMs); }

void ReplySlot::Wake() { m_ev.Set(); }
