/*
 * Settles, once per connection, which optional features both ends may use. TakePeerPacket and
 * EndOfConnection both end in Decide, where the first caller wins, and the query methods read the
 * outcome. The agreed set is written before the state is released, so a reader that sees a
 * decision can load the set without the lock.
 */
#include "link/features.h"

#include "link/protocol.h"

FeatureAgreement::FeatureAgreement(std::uint32_t offer, bool bGreets)
    : m_offer(bGreets ? (offer & kAllFeatures) : 0), m_bGreets(bGreets) {}

FeatureAgreement::Packet FeatureAgreement::TakePeerPacket(std::int32_t command, const unsigned char* payload,
                                                          std::int32_t length) {
  if (Decided()) return Packet::kLater;
  Greeting g;
  // The length test comes before the cast: a negative length would turn into a huge size.
  if (command == CMD_NOP && length > 0 && ParseGreeting(payload, static_cast<std::size_t>(length), &g)) {
    Decide(kGreeted, &g);
    return Packet::kGreeting;
  }
  Decide(kOriginal, nullptr);
  return Packet::kFirst;
}

void FeatureAgreement::Reset(std::uint32_t offer, bool bGreets) {
  {
    LockGuard guard(m_lock);
    m_offer.store(bGreets ? (offer & kAllFeatures) : 0, std::memory_order_relaxed);
    m_bGreets.store(bGreets, std::memory_order_relaxed);
    m_agreed.store(0, std::memory_order_relaxed);
    m_peer = Greeting();
    m_nState.store(kUndecided, std::memory_order_release);
  }
  m_evDecided.Wait(0);  // a wake-up left from the last decision is not this one's
}

void FeatureAgreement::EndOfConnection() { Decide(kOriginal, nullptr); }

void FeatureAgreement::Decide(int state, const Greeting* peer) {
  {
    LockGuard guard(m_lock);
    // Tested again under the lock, since two callers may both have found the state undecided.
    if (m_nState.load(std::memory_order_relaxed) != kUndecided) return;
    if (peer != nullptr) {
      m_peer = *peer;
      // An end that sends no greeting has told the peer nothing, so nothing may be used.
      m_agreed.store(m_bGreets.load(std::memory_order_relaxed) ? (m_offer.load(std::memory_order_relaxed) & peer->features) : 0,
                     std::memory_order_relaxed);
    }
    m_nState.store(state, std::memory_order_release);
  }
  m_evDecided.Set();
}

bool FeatureAgreement::Agreed(std::uint32_t mask) const {
  // An empty mask is refused here because the comparison below would hold for it.
  if (mask == 0 || !Decided()) return false;
  // With 5 agreed, mask 4 passes, but mask 6 leaves 4 and fails.
  return (m_agreed.load(std::memory_order_relaxed) & mask) == mask;
}

std::uint32_t FeatureAgreement::AgreedSet() const {
  return Decided() ? m_agreed.load(std::memory_order_relaxed) : 0;
}

bool FeatureAgreement::PeerGreeting(Greeting* out) const {
  if (m_nState.load(std::memory_order_acquire) != kGreeted) return false;
  if (out != nullptr) {
    LockGuard guard(m_lock);
    *out = m_peer;
  }
  return true;
}

bool FeatureAgreement::WaitDecided(int timeoutMs) {
  const std::uint32_t start = TimeMs();
  for (;;) {
    if (Decided()) {
      m_evDecided.Set();  // passes the wake on to the next waiter, if any
      return true;
    }
    int waitMs = -1;
    if (timeoutMs >= 0) {
      // Unsigned subtraction keeps the elapsed time right when the clock wraps.
      const std::uint32_t spent = TimeMs() - start;
      if (spent >= static_cast<std::uint32_t>(timeoutMs)) return Decided();
      // A wake without a decision waits only for the remainder: 500 with 120 spent gives 380.
      waitMs = timeoutMs - static_cast<int>(spent);
    }
    m_evDecided.Wait(waitMs);
  }
}
