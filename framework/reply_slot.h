// The answer slot between the two workers of a connection: the sending side asks for the peer's
// reply to one request at a time (a file open, a resume proof), the receiving side stores each
// reply that comes.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/thread.h"

// The most payload bytes a reply brings (CMD_FILE_OPEN64_REPLY has 32).
constexpr std::size_t kReplyPayloadBytes = 32;

// One reply as the slot hands it out.
struct SlotReply {
  std::int32_t command = 0;  // the reply's command code as stored; 0 for the original open reply
  std::int32_t handle = 0;
  std::int32_t size = 0;     // the header's size (the original open reply's file size)
  std::size_t length = 0;    // the payload's length as it came; only up to kReplyPayloadBytes kept
  unsigned char payload[kReplyPayloadBytes] = {};
};

class ReplySlot {
 public:
  // spinMicros: how long Wait watches for the reply before it sleeps on the event; negative: the
  // default for this machine (none on one processor).
  explicit ReplySlot(int spinMicros = -1);
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // The sending side, before it sends a request: the request's number. Whatever was stored before
  // is not this request's reply. One request is outstanding at a time.
  std::uint32_t Expect();
  // The receiving side: the peer's reply (any handle, any size) to the outstanding request, then a
  // wake-up of the waiter. A reply when no request is outstanding is dropped. One storing thread,
  // and only while its connection is the current one (a reply from an ended connection would be
  // taken for the next connection's request).
  void Store(std::int32_t handle, std::int32_t size);
  // The same for a reply that carries a payload (CMD_FILE_OPEN64_REPLY, CMD_RESUME_REPLY): its
  // command code, handle and payload of n bytes (the first kReplyPayloadBytes are kept, n is told
  // as it is, so that a reader sees a payload of the wrong length for what it is). size is 0.
  void StorePayload(std::int32_t command, std::int32_t handle, const unsigned char* payload, std::size_t n);
  // True once the reply to `request` is in; then its handle and size.
  bool Get(std::uint32_t request, std::int32_t* handle, std::int32_t* size) const;
  // True once the reply to `request` is in; then all of it.
  bool Get(std::uint32_t request, SlotReply* out) const;
  // The sending side: waits at most timeoutMs for the reply to the outstanding request or a Wake,
  // and returns at once when the reply is in already. Watches the slot for a short while first, so
  // that a reply that comes soon is taken without a sleep. False when the time ran out.
  bool Wait(int timeoutMs);
  // Wakes the waiter without a reply (the connection ended).
  void Wake();
  // How many times Wait has gone to sleep on its event (for tests and measurements).
  std::uint32_t Sleeps() const { return m_nSleeps.load(std::memory_order_relaxed); }

  // The receiving side's stores word by word, as the protocol thread makes them: the size first,
  // then the handle, whose store hands both to Store; then the wake-up.
  class SizeWord {
   public:
    explicit SizeWord(ReplySlot* slot) : m_slot(slot) {}
    void store(std::int32_t size, std::memory_order = std::memory_order_seq_cst) {
      m_slot->m_nStagedSize.store(size, std::memory_order_relaxed);
    }

   private:
    ReplySlot* m_slot;
  };
  class HandleWord {
   public:
    explicit HandleWord(ReplySlot* slot) : m_slot(slot) {}
    void store(std::int32_t handle, std::memory_order = std::memory_order_seq_cst) {
      m_slot->Store(handle, m_slot->m_nStagedSize.load(std::memory_order_relaxed));
    }

   private:
    ReplySlot* m_slot;
  };
  class WakeEvent {
   public:
    explicit WakeEvent(ReplySlot* slot) : m_slot(slot) {}
    void Set() { m_slot->Wake(); }

   private:
    ReplySlot* m_slot;
  };

 private:
  std::atomic<std::uint32_t> m_nRequest{0};   // number of the last request; written by the sender
  std::atomic<std::uint32_t> m_nAnswered{0};  // number of the last request answered; publishes the two below
  std::atomic<std::int32_t> m_nHandle{0};
  std::atomic<std::int32_t> m_nSize{0};
  std::atomic<std::int32_t> m_nStagedSize{0};  // SizeWord's store, waiting for the handle
  std::atomic<std::int32_t> m_nCommand{0};
  std::atomic<std::uint32_t> m_nLength{0};
  std::atomic<std::uint64_t> m_payload[kReplyPayloadBytes / 8] = {};  // little-endian words
  // The waiter sets m_bSleeping before its last look at the slot and sleeps only when that finds
  // nothing; a store looks at m_bSleeping only after it published the reply, and signals the event
  // only when the waiter sleeps or is about to (both sides seq_cst, so one of them sees the other).
  std::atomic<bool> m_bSleeping{false};
  std::atomic<std::uint32_t> m_nWakes{0};   // Wake's count, so that a spin ends at one
  std::atomic<std::uint32_t> m_nSleeps{0};
  int m_nSpinMicros;
  PlatEvent m_ev;

  bool Answered() const;
  // After a reply was published: wakes the waiter if it sleeps on the event.
  void Signal();
};
