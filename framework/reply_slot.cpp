// The answer slot: a reply is told by the number of the request it answers, never by its value.
#include "framework/reply_slot.h"

#include <cstdint>

namespace {

// How long the waiter watches the slot before it sleeps. The reply to a request comes one round
// trip after it (tens of microseconds between two programs on one machine, more while the peer
// makes the file) and a thread woken from its sleep costs about as much again, on a busy virtual
// machine several hundred microseconds: a watch shorter than the peer's slower answers puts both
// ends to sleep on every file then.
constexpr int kReplySpinMicros = 1000;
// Pauses between two looks at the slot.
constexpr int kPausesPerLook = 8;

int DefaultSpinMicros() { return CpuCount() > 1 ? kReplySpinMicros : 0; }

}  // namespace

ReplySlot::ReplySlot(int spinMicros) : m_nSpinMicros(spinMicros < 0 ? DefaultSpinMicros() : spinMicros) {}

bool ReplySlot::Answered() const {
  return m_nAnswered.load(std::memory_order_seq_cst) == m_nRequest.load(std::memory_order_relaxed);
}

void ReplySlot::Signal() {
  if (m_bSleeping.load(std::memory_order_seq_cst)) m_ev.Set();
}

std::uint32_t ReplySlot::Expect() {
  // Outstanding from here on: m_nAnswered differs from the new number until a Store for it.
  const std::uint32_t request = m_nRequest.load(std::memory_order_relaxed) + 1;
  m_nRequest.store(request, std::memory_order_release);
  return request;
}

void ReplySlot::Store(std::int32_t handle, std::int32_t size) {
  const std::uint32_t request = m_nRequest.load(std::memory_order_acquire);
  if (m_nAnswered.load(std::memory_order_relaxed) == request) return;  // nothing asked: not a reply
  m_nCommand.store(0, std::memory_order_relaxed);
  m_nLength.store(0, std::memory_order_relaxed);
  m_nSize.store(size, std::memory_order_relaxed);
  m_nHandle.store(handle, std::memory_order_relaxed);
  m_nAnswered.store(request, std::memory_order_seq_cst);
  Signal();
}

void ReplySlot::StorePayload(std::int32_t command, std::int32_t handle, const unsigned char* payload, std::size_t n) {
  const std::uint32_t request = m_nRequest.load(std::memory_order_acquire);
  if (m_nAnswered.load(std::memory_order_relaxed) == request) return;
  const std::size_t kept = n < kReplyPayloadBytes ? n : kReplyPayloadBytes;
  for (std::size_t w = 0; w < kReplyPayloadBytes / 8; ++w) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      const std::size_t i = w * 8 + b;
      if (i < kept) v |= static_cast<std::uint64_t>(payload[i]) << (8 * b);
    }
    m_payload[w].store(v, std::memory_order_relaxed);
  }
  m_nCommand.store(command, std::memory_order_relaxed);
  m_nLength.store(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  m_nSize.store(0, std::memory_order_relaxed);
  m_nHandle.store(handle, std::memory_order_relaxed);
  m_nAnswered.store(request, std::memory_order_seq_cst);
  Signal();
}

bool ReplySlot::Get(std::uint32_t request, std::int32_t* handle, std::int32_t* size) const {
  if (m_nAnswered.load(std::memory_order_acquire) != request) return false;
  *handle = m_nHandle.load(std::memory_order_relaxed);
  *size = m_nSize.load(std::memory_order_relaxed);
  return true;
}

bool ReplySlot::Get(std::uint32_t request, SlotReply* out) const {
  if (m_nAnswered.load(std::memory_order_acquire) != request) return false;
  SlotReply r;
  r.command = m_nCommand.load(std::memory_order_relaxed);
  r.handle = m_nHandle.load(std::memory_order_relaxed);
  r.size = m_nSize.load(std::memory_order_relaxed);
  r.length = m_nLength.load(std::memory_order_relaxed);
  for (std::size_t w = 0; w < kReplyPayloadBytes / 8; ++w) {
    const std::uint64_t v = m_payload[w].load(std::memory_order_relaxed);
    for (std::size_t b = 0; b < 8; ++b) r.payload[w * 8 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  *out = r;
  return true;
}

bool ReplySlot::Wait(int timeoutMs) {
  const std::uint32_t wakes = m_nWakes.load(std::memory_order_seq_cst);
  auto done = [&] { return Answered() || m_nWakes.load(std::memory_order_seq_cst) != wakes; };
  if (done()) return true;
  const std::uint64_t start = TimeMicros();
  const std::uint64_t limit = timeoutMs < 0 ? UINT64_MAX : static_cast<std::uint64_t>(timeoutMs) * 1000u;
  const std::uint64_t spin = static_cast<std::uint64_t>(m_nSpinMicros) < limit ? m_nSpinMicros : limit;
  while (TimeMicros() - start < spin) {
    for (int i = 0; i < kPausesPerLook; ++i) SpinPause();
    if (done()) return true;
  }
  m_bSleeping.store(true, std::memory_order_seq_cst);
  bool bIn = done();
  while (!bIn) {
    // A set left over from an earlier signal ends a sleep early; the time left is slept again.
    int left = -1;
    if (timeoutMs >= 0) {
      const std::uint64_t spent = TimeMicros() - start;
      if (spent >= limit) break;
      left = static_cast<int>((limit - spent + 999u) / 1000u);
    }
    m_nSleeps.fetch_add(1, std::memory_order_relaxed);
    m_ev.Wait(left);
    bIn = done();
  }
  m_bSleeping.store(false, std::memory_order_relaxed);
  return bIn;
}

void ReplySlot::Wake() {
  m_nWakes.fetch_add(1, std::memory_order_seq_cst);
  m_ev.Set();
}
