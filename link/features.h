// The features agreed on one connection. The protocol thread hands it the peer's packets until
// the peer's first one has decided; both workers ask what was agreed, from their own threads.
//
// The rule: each Corvane end sends its greeting as its very first packet, so the peer's greeting,
// when there is one, is the first packet that arrives. That first packet decides, once and for
// good: a well-formed greeting agrees on the features that both ends offered; anything else (an
// original packet, a CMD_NOP that is no greeting) means that nothing is agreed, and the peer is
// spoken to in the original protocol for the rest of the connection, whatever it sends later.
// Until the decision nothing counts as agreed, so an end whose peer is slow to speak sends only
// original packets; features come into use from the decision on.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/greeting.h"
#include "platform/thread.h"

// The longest a sender should wait for the decision before its first open. A Corvane peer greets
// at once, so only a peer that has nothing to send (an original one) lets the wait run out; the
// sender then goes on in the original protocol, and features come into use if the peer greets.
constexpr int kDecisionWaitMs = 500;

class FeatureAgreement {
 public:
  // What the peer's packet was, as TakePeerPacket saw it.
  enum class Packet {
    kGreeting,  // the peer's greeting, which decided: nothing else to do with it
    kFirst,     // the peer's first packet and no greeting: decided (nothing agreed); handle it as usual
    kLater,     // the decision was made before: handle the packet as usual (a later greeting is a NOP)
  };

  // offer: the features this end offers in its greeting; 0 with bGreets false for an end that
  // sends no greeting (classic), which then agrees on nothing.
  explicit FeatureAgreement(std::uint32_t offer, bool bGreets = true);
  FeatureAgreement(const FeatureAgreement&) = delete;
  FeatureAgreement& operator=(const FeatureAgreement&) = delete;

  // Starts over for a new connection: undecided, with this offer. Called before the connection's
  // workers start; a waiter of an earlier connection may still be woken by it.
  void Reset(std::uint32_t offer, bool bGreets = true);

  // True when this end sends a greeting first thing on the connection.
  bool Greets() const { return m_bGreets.load(std::memory_order_acquire); }
  // The features of this end's greeting.
  std::uint32_t Offer() const { return m_offer.load(std::memory_order_acquire); }

  // Called by the protocol thread with every packet it reads (cheap once decided). The first
  // packet decides; see Packet.
  Packet TakePeerPacket(std::int32_t command, const unsigned char* payload, std::int32_t length);
  // The connection ended before the peer's first packet: decides that nothing is agreed, and
  // wakes every waiter. Without effect once decided.
  void EndOfConnection();

  // True once the peer's first packet (or the end of the connection) has decided.
  bool Decided() const { return m_nState.load(std::memory_order_acquire) != kUndecided; }
  // True when the peer greeted and both greetings offered every feature of mask.
  // False while undecided.
  bool Agreed(std::uint32_t mask) const;
  // The agreed features (0 while undecided or when the peer did not greet).
  std::uint32_t AgreedSet() const;
  // True when the peer greeted; *out (may be null) then gets a copy of its greeting.
  bool PeerGreeting(Greeting* out) const;

  // Waits until decided, at most timeoutMs (< 0: without a limit). True when decided.
  bool WaitDecided(int timeoutMs);

 private:
  enum : int { kUndecided = 0, kGreeted = 1, kOriginal = 2 };
  void Decide(int state, const Greeting* peer);

  std::atomic<std::uint32_t> m_offer;
  std::atomic<bool> m_bGreets;
  std::atomic<int> m_nState{kUndecided};
  std::atomic<std::uint32_t> m_agreed{0};
  mutable PlatLock m_lock;  // guards m_peer and the decision itself
  Greeting m_peer;
  PlatEvent m_evDecided;  // set at the decision; each waiter that wakes sets it again for the next
};
