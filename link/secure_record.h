// The record layer of the secure channel: after the key exchange, each direction of the
// connection carries records sealed under a key of its own, with ChaCha20-Poly1305 or, when both
// ends offered "aes-gcm", AES-256-GCM.
//
// A record on the wire:
//   length  4 bytes, little-endian: L, the plaintext's length, 1 .. kRecordMaxPlain
//   sealed  L bytes of ciphertext, then the 16-byte tag
// The 4 length bytes are the AEAD's associated data, so a changed length fails to open. The
// nonce is 4 zero bytes and then the direction's record counter (big-endian, 8 bytes), which
// starts at 0 and counts every record; it never repeats under one key: a sealer refuses to seal
// the record numbered 2^64-1. The receiver counts the same way, so a replayed, dropped or
// reordered record fails to open. One record holds one whole packet (header and payload) of
// the packet frame: at most 65,536 bytes of plaintext, so at most 65,556 bytes on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/spake2.h"
#include "platform/crypto.h"

constexpr std::size_t kRecordLengthSize = 4;
constexpr std::size_t kRecordMaxPlain = 65536;
constexpr std::size_t kRecordOverhead = kRecordLengthSize + kAeadTagSize;  // 20
constexpr std::size_t kRecordMaxSize = kRecordMaxPlain + kRecordOverhead;  // 65,556
constexpr std::uint64_t kRecordCounterLimit = ~std::uint64_t{0};          // never used as a nonce

// The two directions' keys from the exchange: HKDF-SHA256 with salt = transcriptHash (SHA-256
// of the exchange's transcript), input key = Ke, info "corvane c2s" (connecting end to
// listening end) or "corvane s2c", 32 bytes each.
bool DeriveRecordKeys(const std::uint8_t ke[kSpake2KeySize], const std::uint8_t transcriptHash[kSha256Size],
                      std::uint8_t c2s[kAeadKeySize], std::uint8_t s2c[kAeadKeySize]);

// The plaintext length that a record's 4 length bytes announce; 0 when it is out of range
// (then the stream cannot be read on: the connection is to be dropped).
std::size_t RecordPlainLength(const std::uint8_t lengthBytes[kRecordLengthSize]);

// Hands out the numbers of one direction's records, 0, 1, 2 ..., each once: the one place where
// a record gets its number (its nonce), so that several sealers of one direction never share one.
class RecordNumbers {
 public:
  // The next number. False, with nothing taken, once kRecordCounterLimit is reached.
  bool Take(std::uint64_t* number);
  std::uint64_t Next() const { return m_next; }
  void SetNextForTest(std::uint64_t next) { m_next = next; }

 private:
  std::uint64_t m_next = 0;
};

// Seals the records of one direction.
class RecordSealer {
 public:
  // Sets the cipher and key and starts the counter at 0.
  bool SetKey(const std::uint8_t key[kAeadKeySize], AeadCipher cipher = AeadCipher::kChaCha20Poly1305);
  // Writes the record of plain (1 .. kRecordMaxPlain bytes) to out, plain.size +
  // kRecordOverhead bytes. plain may lie at out + kRecordLengthSize (sealing in place), nowhere
  // else inside out. False, with nothing sent and the counter unchanged, without a key, for a
  // length out of range, or once the counter has reached kRecordCounterLimit.
  bool Seal(ConstBytes plain, std::uint8_t* out);
  // The same for the record numbered `number` (taken from the direction's RecordNumbers), with
  // this sealer's counter left alone: several sealers keyed alike seal one direction's records on
  // threads of their own. False for number kRecordCounterLimit.
  bool SealNumbered(std::uint64_t number, ConstBytes plain, std::uint8_t* out);
  // The number of the next record.
  std::uint64_t Counter() const { return m_counter; }
  // Moves the counter, to test what happens near its end.
  void SetCounterForTest(std::uint64_t counter) { m_counter = counter; }

 private:
  Aead m_aead;
  std::uint64_t m_counter = 0;
  bool m_keyed = false;
};

// Opens the records of one direction, in the order they were sealed.
class RecordOpener {
 public:
  // Sets the cipher and key and starts the counter at 0.
  bool SetKey(const std::uint8_t key[kAeadKeySize], AeadCipher cipher = AeadCipher::kChaCha20Poly1305);
  // Opens one whole record (length bytes, ciphertext and tag) into out (its plaintext length,
  // RecordPlainLength bytes; out may be record.data + kRecordLengthSize). False when the length
  // does not match record.size or is out of range, the tag does not match (a changed bit, a
  // replayed or reordered record, the other direction's key), or the counter is spent. After the
  // first false every later call fails too: the stream is broken.
  bool Open(ConstBytes record, std::uint8_t* out);
  // Opens the record that came as number `number` of its direction (counted by the caller), with
  // this opener's counter and broken state left alone; the same checks as Open otherwise.
  bool OpenNumbered(std::uint64_t number, ConstBytes record, std::uint8_t* out);
  bool Broken() const { return m_broken; }
  std::uint64_t Counter() const { return m_counter; }
  void SetCounterForTest(std::uint64_t counter) { m_counter = counter; }

 private:
  Aead m_aead;
  std::uint64_t m_counter = 0;
  bool m_keyed = false;
  bool m_broken = false;
};

// Both directions of one end of the connection, each with kLanes sealers (openers) keyed alike,
// one for each thread that seals (opens) that direction's records.
class SecureChannel {
 public:
  static constexpr int kLanes = 4;
  // Keys the channel from a finished exchange: the connecting end (A) seals with the c2s key
  // and opens with the s2c key, the listening end (B) the other way round; every record with cipher.
  bool Init(Spake2Role role, const std::uint8_t ke[kSpake2KeySize], const std::uint8_t transcriptHash[kSha256Size],
            AeadCipher cipher = AeadCipher::kChaCha20Poly1305);
  // Keys the channel from a confirmed exchange. False unless exchange.Confirmed().
  bool Init(Spake2Role role, const Spake2& exchange, AeadCipher cipher = AeadCipher::kChaCha20Poly1305);
  // lane: 0 .. kLanes - 1. Lane 0 is the one whose own counter numbers records one by one.
  RecordSealer& Outgoing(int lane = 0) { return m_out[lane]; }
  RecordOpener& Incoming(int lane = 0) { return m_in[lane]; }

 private:
  RecordSealer m_out[kLanes];
  RecordOpener m_in[kLanes];
};
