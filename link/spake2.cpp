// SPAKE2 on P-256 with SHA-256, HKDF-SHA256 and HMAC-SHA256 (RFC 9382, cofactor 1).
#include "link/spake2.h"

#include <cstring>

#include "link/passphrase.h"

// Each constant blinds one side's share: A adds w * M in StartWith and B takes it off in Finish,
// with N serving the other direction. Both ends need identical values to reach the same K.
const std::uint8_t kSpake2M[33] = {0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                                   0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                                   0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
const std::uint8_t kSpake2N[33] = {0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                                   0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                                   0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

namespace {

// Appends an 8-byte little-endian length and then the bytes, as TT lays out each field.
void AppendField(std::vector<std::uint8_t>& tt, const std::uint8_t* data, std::size_t n) {
  // The length prefix keeps field borders unambiguous: "ab", "c" and "a", "bc" give different
  // transcripts. A field of 300 bytes starts with 2c 01 and six zero bytes.
  const auto len = static_cast<std::uint64_t>(n);
  for (int b = 0; b < 8; ++b) tt.push_back(static_cast<std::uint8_t>(len >> (8 * b)));
  tt.insert(tt.end(), data, data + n);
}

}  // namespace

bool Spake2DeriveW(const std::string& passphrase, EcScalar* w) {
  const std::string normal = NormalizePassphrase(passphrase);
  // A passphrase that normalizes to nothing gives no w, and Argon2id is not run.
  if (normal.empty()) return false;
  // 8 bytes more than a scalar needs, so that reducing the result modulo the group order leaves
  // next to no bias in w.
  std::uint8_t out[kP256ScalarSize + 8];
  const std::string salt = kSpake2WSalt;
  bool ok = Argon2id(ConstBytes(normal), ConstBytes(salt), ConstBytes(), ConstBytes(), kSpake2WPasses, kSpake2WMemoryKiB, kSpake2WLanes, out,
                     sizeof out) &&
            w->SetBytesModOrder(ConstBytes(out, sizeof out));
  SecureWipe(out, sizeof out);
  return ok;
}

Spake2::Spake2(Spake2Role role, ConstBytes idA, ConstBytes idB, ConstBytes aad)
    : m_role(role),
      m_idA(idA.data, idA.data + idA.size),
      m_idB(idB.data, idB.data + idB.size),
      m_aad(aad.data, aad.data + aad.size) {}

Spake2::~Spake2() {
  SecureWipe(&m_schedule, sizeof m_schedule);
  SecureWipe(m_transcriptHash, sizeof m_transcriptHash);
  if (!m_tt.empty()) SecureWipe(m_tt.data(), m_tt.size());
}

void Spake2::Fail() {
  // kFailed is final: no method leads out of it, so a new exchange needs a new object. The derived
  // keys and the transcript, which holds K and w, are wiped at once instead of waiting for the
  // destructor.
  m_state = State::kFailed;
  SecureWipe(&m_schedule, sizeof m_schedule);
  SecureWipe(m_transcriptHash, sizeof m_transcriptHash);
  if (!m_tt.empty()) SecureWipe(m_tt.data(), m_tt.size());
  m_tt.clear();
}

bool Spake2::Start(const std::string& passphrase, std::uint8_t share[kSpake2ShareSize]) {
  // A second start is refused without disturbing the exchange under way, whereas Finish and
  // VerifyPeer called out of order end it.
  if (m_state != State::kNew) return false;
  if (!Spake2DeriveW(passphrase, &m_w) || !m_secret.SetRandom()) {
    Fail();
    return false;
  }
  return StartWith(share);
}

bool Spake2::StartWithW(ConstBytes w, std::uint8_t share[kSpake2ShareSize]) {
  if (m_state != State::kNew) return false;
  // Takes a w derived earlier, which spares the costly Argon2id run. A zero w would drop the mask
  // from the share, leaving it independent of the passphrase, so it is refused. The secret is
  // still drawn anew for each exchange.
  if (w.size != kP256ScalarSize || !m_w.SetBytesModOrder(w) || m_w.IsZero() || !m_secret.SetRandom()) {
    Fail();
    return false;
  }
  return StartWith(share);
}

bool Spake2::StartWithScalarsForTest(ConstBytes w, ConstBytes scalar, std::uint8_t share[kSpake2ShareSize]) {
  if (m_state != State::kNew) return false;
  if (!m_w.SetBytesModOrder(w) || !m_secret.SetBytesModOrder(scalar)) {
    Fail();
    return false;
  }
  return StartWith(share);
}

// share = secret * G + w * (M for A, N for B)
bool Spake2::StartWith(std::uint8_t share[kSpake2ShareSize]) {
  EcPoint g, mask, t1, t2;
  const std::uint8_t* maskBytes = m_role == Spake2Role::kA ? kSpake2M : kSpake2N;
  // The chain stops at the first failing step, and m_ownShare is encoded last. It is kept because
  // Finish puts this end's share into the transcript.
  const bool ok = m_group.Ok() && !m_secret.IsZero() && m_group.Generator(&g) &&
                  m_group.Decode(ConstBytes(maskBytes, 33), &mask, true) && m_group.Mul(m_secret, g, &t1) &&
                  m_group.Mul(m_w, mask, &t2) && m_group.Add(t1, t2, &t1) && m_group.Encode(t1, m_ownShare);
  if (!ok) {
    Fail();
    return false;
  }
  std::memcpy(share, m_ownShare, kSpake2ShareSize);
  m_state = State::kStarted;
  return true;
}

bool Spake2::Finish(ConstBytes peerShare, std::uint8_t confirm[kSpake2ConfirmSize]) {
  if (m_state != State::kStarted) {
    Fail();
    return false;
  }
  // K = secret * (peer - w * (N for A, M for B))
  EcPoint peer, mask, t, k;
  std::uint8_t kBytes[kP256PointSize];
  const std::uint8_t* maskBytes = m_role == Spake2Role::kA ? kSpake2N : kSpake2M;
  // For A the peer's share is y * G + w * N; taking off w * N leaves y * G, and multiplying by the
  // secret x gives x * y * G, the same point B reaches. With a different w the steps still succeed
  // but K differs, which shows only in VerifyPeer. An identity point is refused, since K would
  // then not depend on the secret.
  bool ok = m_group.Decode(peerShare, &peer) && m_group.Decode(ConstBytes(maskBytes, 33), &mask, true) &&
            m_group.Mul(m_w, mask, &t) && m_group.Negate(t, &t) && m_group.Add(peer, t, &t) &&
            !m_group.IsIdentity(t) && m_group.Mul(m_secret, t, &k) && m_group.Encode(k, kBytes);
  if (!ok) {
    Fail();
    return false;
  }
  std::uint8_t wBytes[kP256ScalarSize];
  ok = m_w.GetBytes(wBytes);
  // The transcript lists A's share before B's whichever end builds it, since both ends must hash
  // identical bytes.
  const std::uint8_t* pA = m_role == Spake2Role::kA ? m_ownShare : peerShare.data;
  const std::uint8_t* pB = m_role == Spake2Role::kA ? peerShare.data : m_ownShare;
  m_tt.clear();
  AppendField(m_tt, m_idA.data(), m_idA.size());
  AppendField(m_tt, m_idB.data(), m_idB.size());
  AppendField(m_tt, pA, kSpake2ShareSize);
  AppendField(m_tt, pB, kSpake2ShareSize);
  AppendField(m_tt, kBytes, sizeof kBytes);
  AppendField(m_tt, wBytes, sizeof wBytes);
  // Wiped before ok is looked at, so the failure path leaves no copies on the stack either.
  SecureWipe(kBytes, sizeof kBytes);
  SecureWipe(wBytes, sizeof wBytes);

  // Ke || Ka = Hash(TT); KcA || KcB = KDF(nil, Ka, "ConfirmationKeys" || AAD); conf = MAC(Kc, TT).
  std::vector<std::uint8_t> info{'C', 'o', 'n', 'f', 'i', 'r', 'm', 'a', 't', 'i', 'o', 'n', 'K', 'e', 'y', 's'};
  info.insert(info.end(), m_aad.begin(), m_aad.end());
  std::uint8_t kc[2 * kSpake2KeySize];
  ok = ok && Sha256(ConstBytes(m_tt), m_transcriptHash);
  if (ok) {
    // The hash is split in two: the first part becomes the session key Ke, the second feeds only
    // the confirmation keys. The whole hash is kept too, as the salt for the record keys.
    std::memcpy(m_schedule.ke, m_transcriptHash, kSpake2KeySize);
    std::memcpy(m_schedule.ka, m_transcriptHash + kSpake2KeySize, kSpake2KeySize);
  }
  ok = ok && HkdfSha256(ConstBytes(), ConstBytes(m_schedule.ka, kSpake2KeySize), ConstBytes(info), kc, sizeof kc);
  if (ok) {
    std::memcpy(m_schedule.kcA, kc, kSpake2KeySize);
    std::memcpy(m_schedule.kcB, kc + kSpake2KeySize, kSpake2KeySize);
  }
  SecureWipe(kc, sizeof kc);
  // Both confirmations are computed here: this end's to send, the peer's to compare with in
  // VerifyPeer.
  ok = ok && HmacSha256(ConstBytes(m_schedule.kcA, kSpake2KeySize), ConstBytes(m_tt), m_schedule.confirmA) &&
       HmacSha256(ConstBytes(m_schedule.kcB, kSpake2KeySize), ConstBytes(m_tt), m_schedule.confirmB);
  if (!ok) {
    Fail();
    return false;
  }
  std::memcpy(confirm, m_role == Spake2Role::kA ? m_schedule.confirmA : m_schedule.confirmB, kSpake2ConfirmSize);
  // kFinished means only that keys exist. The peer has proved nothing until VerifyPeer succeeds.
  m_state = State::kFinished;
  return true;
}

bool Spake2::VerifyPeer(ConstBytes peerConfirm) {
  // Accepted once, right after Finish: a second call, even after a success, ends the exchange and
  // wipes its keys.
  if (m_state != State::kFinished || peerConfirm.size != kSpake2ConfirmSize) {
    Fail();
    return false;
  }
  // Each end expects the other role's value, so its own confirmation echoed back does not match.
  const std::uint8_t* expected = m_role == Spake2Role::kA ? m_schedule.confirmB : m_schedule.confirmA;
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how many leading bytes were right.
  if (!ConstantTimeEqual(expected, peerConfirm.data, kSpake2ConfirmSize)) {
    Fail();
    return false;
  }
  m_state = State::kConfirmed;
  return true;
}
