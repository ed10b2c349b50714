// SPAKE2 (RFC 9382) with the suite P256-SHA256-HKDF-HMAC-SHA256: two ends that know the same
// passphrase agree on a key, and each learns whether the other knew it, without the passphrase
// or anything that allows testing guesses offline crossing the wire.
//
// Run of one end: Start (send the share) -> Finish with the peer's share (send the confirmation)
// -> VerifyPeer with the peer's confirmation -> SessionKey and TranscriptHash.
// A is the connecting end, B the listening end; both must be given the same two identities.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto.h"

enum class Spake2Role { kA, kB };

constexpr std::size_t kSpake2ShareSize = kP256PointSize;  // an uncompressed P-256 point
constexpr std::size_t kSpake2ConfirmSize = kSha256Size;   // HMAC-SHA256
constexpr std::size_t kSpake2KeySize = 16;                // Ke, Ka, KcA, KcB

// The mapping from a passphrase to the password scalar w: the passphrase is normalised
// (NormalizePassphrase), then w = Argon2id(passphrase, salt kSpake2WSalt, t = 3 passes,
// m = 64 MiB, 4 lanes, 40 bytes) read big-endian and reduced modulo the order of P-256 (the 64
// extra bits keep the reduction's bias below 2^-64). False for an empty passphrase.
// Why a memory-hard function: the exchange itself allows one guess per connection, but a
// passphrase that a user picked may be weak, and w (or a transcript with w, in a memory image)
// is the one thing that allows testing guesses offline; Argon2id makes each such guess cost
// 64 MiB and about a quarter of a second. The salt is fixed because a passphrase is agreed
// afresh for a pairing and nothing is stored; it only separates this use from any other.
constexpr const char* kSpake2WSalt = "corvane spake2 password w v1";
constexpr std::uint32_t kSpake2WPasses = 3;
constexpr std::uint32_t kSpake2WMemoryKiB = 64 * 1024;
constexpr std::uint32_t kSpake2WLanes = 4;
bool Spake2DeriveW(const std::string& passphrase, EcScalar* w);

// The values of the key schedule, for tests against published vectors.
struct Spake2Schedule {
  std::uint8_t ke[kSpake2KeySize];
  std::uint8_t ka[kSpake2KeySize];
  std::uint8_t kcA[kSpake2KeySize];
  std::uint8_t kcB[kSpake2KeySize];
  std::uint8_t confirmA[kSpake2ConfirmSize];
  std::uint8_t confirmB[kSpake2ConfirmSize];
};

class Spake2 {
 public:
  // aad is bound into the confirmation keys (empty in the RFC's vectors).
  Spake2(Spake2Role role, ConstBytes idA, ConstBytes idB, ConstBytes aad = ConstBytes());
  ~Spake2();
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  // Derives w from the passphrase, draws this end's random scalar and writes this end's share
  // (pA or pB) to send. False on an empty passphrase, a library failure or a second call.
  bool Start(const std::string& passphrase, std::uint8_t share[kSpake2ShareSize]);
  // As Start, with w already derived (Spake2DeriveW, as 32 big-endian bytes), so that a program
  // that keeps w in place of the passphrase pays for Argon2id once; this end's scalar is drawn.
  bool StartWithW(ConstBytes w, std::uint8_t share[kSpake2ShareSize]);
  // As Start, with w and this end's scalar (x for A, y for B) given as big-endian bytes, both
  // reduced modulo the order. Only for tests with fixed vectors: a real run draws its scalar.
  bool StartWithScalarsForTest(ConstBytes w, ConstBytes scalar, std::uint8_t share[kSpake2ShareSize]);

  // Takes the peer's share, computes K, the transcript TT and the keys, and writes this end's
  // confirmation to send. False (and the run is over) when the share is not an uncompressed
  // point of the curve, is the identity, or yields K = identity, or when called out of order.
  bool Finish(ConstBytes peerShare, std::uint8_t confirm[kSpake2ConfirmSize]);
  // True when peerConfirm is the confirmation that the peer must send (compared in constant
  // time); only then are SessionKey and TranscriptHash to be used. False ends the run.
  bool VerifyPeer(ConstBytes peerConfirm);

  // True once VerifyPeer succeeded.
  bool Confirmed() const { return m_state == State::kConfirmed; }
  // Ke, the shared key (16 bytes), valid once Confirmed.
  const std::uint8_t* SessionKey() const { return m_schedule.ke; }
  // SHA-256 of TT (Ke then Ka), valid after Finish.
  const std::uint8_t* TranscriptHash() const { return m_transcriptHash; }
  // TT as the RFC lays it out, valid after Finish.
  const std::vector<std::uint8_t>& Transcript() const { return m_tt; }
  // Every key of the schedule, valid after Finish. For tests.
  const Spake2Schedule& ScheduleForTest() const { return m_schedule; }

 private:
  enum class State { kNew, kStarted, kFinished, kConfirmed, kFailed };
  bool StartWith(std::uint8_t share[kSpake2ShareSize]);
  void Fail();

  Spake2Role m_role;
  std::vector<std::uint8_t> m_idA, m_idB, m_aad;
  State m_state = State::kNew;
  P256Group m_group;
  EcScalar m_w;
  EcScalar m_secret;  // x for A, y for B
  std::uint8_t m_ownShare[kSpake2ShareSize] = {};
  std::vector<std::uint8_t> m_tt;
  std::uint8_t m_transcriptHash[kSha256Size] = {};
  Spake2Schedule m_schedule = {};
};

// The points M and N of RFC 9382 for P-256 as the RFC prints them (compressed SEC1).
extern const std::uint8_t kSpake2M[33];
extern const std::uint8_t kSpake2N[33];
