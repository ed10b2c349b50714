// Sealing and opening the records of the secure channel.
#include "link/secure_record.h"

#include <cstring>

namespace {

// Low byte first: 65,536 (0x00010000) becomes 00 00 01 00, which RecordPlainLength turns back into
// 65,536.
void PutLength(std::uint8_t* p, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// Unlike the length, the counter goes in high byte first: record 258 ends its nonce with 01 02.
// Both ends must build it alike, or no record opens.
void MakeNonce(std::uint64_t counter, std::uint8_t nonce[kAeadNonceSize]) {
  std::memset(nonce, 0, 4);
  for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(counter >> (8 * (7 - b)));
}

}  // namespace

bool DeriveRecordKeys(const std::uint8_t ke[kSpake2KeySize], const std::uint8_t transcriptHash[kSha256Size],
                      std::uint8_t c2s[kAeadKeySize], std::uint8_t s2c[kAeadKeySize]) {
  static const char kC2s[] = "corvane c2s";
  static const char kS2c[] = "corvane s2c";
  const ConstBytes salt(transcriptHash, kSha256Size);
  const ConstBytes ikm(ke, kSpake2KeySize);
  // Both keys share salt and input key, so the label alone keeps them apart. sizeof - 1 leaves out
  // the terminating NUL: 11 bytes of label.
  return HkdfSha256(salt, ikm, ConstBytes(kC2s, sizeof kC2s - 1), c2s, kAeadKeySize) &&
         HkdfSha256(salt, ikm, ConstBytes(kS2c, sizeof kS2c - 1), s2c, kAeadKeySize);
}

std::size_t RecordPlainLength(const std::uint8_t lengthBytes[kRecordLengthSize]) {
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(lengthBytes[b]) << (8 * b);
  // 0 and 65,537 both give 0, so a nonzero result can be used as a size within kRecordMaxPlain.
  return v >= 1 && v <= kRecordMaxPlain ? v : 0;
}

bool RecordSealer::SetKey(const std::uint8_t key[kAeadKeySize], AeadCipher cipher) {
  // Restarting at 0 needs a fresh key: setting the same key again would repeat the nonces already
  // used.
  m_counter = 0;
  m_keyed = m_aead.SetKey(key, cipher);
  return m_keyed;
}

bool RecordNumbers::Take(std::uint64_t* number) {
  // Tested before the increment, so the count stays at the limit and cannot wrap to 0. Nothing
  // locks here: threads sharing one object must take turns.
  if (m_next == kRecordCounterLimit) return false;
  *number = m_next++;
  return true;
}

bool RecordSealer::Seal(ConstBytes plain, std::uint8_t* out) {
  if (!SealNumbered(m_counter, plain, out)) return false;
  ++m_counter;
  return true;
}

bool RecordSealer::SealNumbered(std::uint64_t number, ConstBytes plain, std::uint8_t* out) {
  if (!m_keyed || plain.size == 0 || plain.size > kRecordMaxPlain || number >= kRecordCounterLimit) return false;
  std::uint8_t nonce[kAeadNonceSize];
  MakeNonce(number, nonce);
  std::uint8_t length[kRecordLengthSize];
  PutLength(length, static_cast<std::uint32_t>(plain.size));
  // The length is authenticated from a local copy, and the ciphertext goes behind the room left
  // for it in out.
  if (!m_aead.Seal(nonce, ConstBytes(length, sizeof length), plain, out + kRecordLengthSize)) return false;
  std::memcpy(out, length, sizeof length);
  return true;
}

bool RecordOpener::SetKey(const std::uint8_t key[kAeadKeySize], AeadCipher cipher) {
  m_counter = 0;
  m_broken = false;
  m_keyed = m_aead.SetKey(key, cipher);
  return m_keyed;
}

bool RecordOpener::Open(ConstBytes record, std::uint8_t* out) {
  // A broken opener returns before touching the record. The counter moves on only after a success,
  // so it equals the number of records opened.
  if (m_broken || !OpenNumbered(m_counter, record, out)) {
    m_broken = true;
    return false;
  }
  ++m_counter;
  return true;
}

bool RecordOpener::OpenNumbered(std::uint64_t number, ConstBytes record, std::uint8_t* out) {
  if (!m_keyed || record.size < kRecordOverhead + 1 || number >= kRecordCounterLimit) return false;
  const std::size_t n = RecordPlainLength(record.data);
  // The announced length must account for the whole record: 1 byte of plaintext needs exactly 21
  // bytes. This also bounds the read below.
  if (n == 0 || n + kRecordOverhead != record.size) return false;
  std::uint8_t nonce[kAeadNonceSize];
  MakeNonce(number, nonce);
  return m_aead.Open(nonce, ConstBytes(record.data, kRecordLengthSize),
                     ConstBytes(record.data + kRecordLengthSize, n + kAeadTagSize), out);
}

bool SecureChannel::Init(Spake2Role role, const std::uint8_t ke[kSpake2KeySize],
                         const std::uint8_t transcriptHash[kSha256Size], AeadCipher cipher) {
  std::uint8_t c2s[kAeadKeySize], s2c[kAeadKeySize];
  bool ok = DeriveRecordKeys(ke, transcriptHash, c2s, s2c);
  if (ok) {
    // One end's sealing key must be the other's opening key, so the roles swap them. Every lane
    // gets the same key, so lanes must not reuse each other's record numbers.
    const bool connecting = role == Spake2Role::kA;
    for (int lane = 0; ok && lane < kLanes; ++lane) {
      ok = m_out[lane].SetKey(connecting ? c2s : s2c, cipher) && m_in[lane].SetKey(connecting ? s2c : c2s, cipher);
    }
  }
  SecureWipe(c2s, sizeof c2s);
  SecureWipe(s2c, sizeof s2c);
  return ok;
}

bool SecureChannel::Init(Spake2Role role, const Spake2& exchange, AeadCipher cipher) {
  // Confirmed() is tested first, so the keys of an exchange whose peer has not proved the
  // passphrase are never asked for.
  return exchange.Confirmed() && Init(role, exchange.SessionKey(), exchange.TranscriptHash(), cipher);
}
