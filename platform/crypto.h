// Hashing, message authentication, key derivation, authenticated encryption, the P-256 group and
// random bytes: the few cryptographic services the secure channel and file verification need.
// Every function is safe to call from any thread; an object is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kAeadKeySize = 32;
constexpr std::size_t kAeadNonceSize = 12;
constexpr std::size_t kAeadTagSize = 16;
constexpr std::size_t kP256ScalarSize = 32;
constexpr std::size_t kP256PointSize = 65;  // 0x04, x, y (uncompressed SEC1)
constexpr std::size_t kHkdfSha256MaxOutput = 255 * kSha256Size;

// A run of bytes that a call reads and does not keep.
struct ConstBytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ConstBytes() = default;
  ConstBytes(const void* p, std::size_t n) : data(static_cast<const std::uint8_t*>(p)), size(n) {}
  ConstBytes(const std::vector<std::uint8_t>& v) : data(v.data()), size(v.size()) {}  // NOLINT
  ConstBytes(const std::string& s)  // NOLINT
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
};

// Makes the library ready (once; later calls return the first answer). Every other function
// calls it itself. False when the library is missing, too old or failed its self-tests.
bool CryptoStartup();
// The version text of the crypto library in use ("1.10.1").
const char* CryptoLibraryVersion();

// The SHA-256 digest of data.
bool Sha256(ConstBytes data, std::uint8_t out[kSha256Size]);

// SHA-256 over data given in parts.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  // False when the hasher could not be made; then Update does nothing and Final fails.
  bool Ok() const { return m_p != nullptr; }
  void Update(ConstBytes data);
  // The digest of everything added since construction or the last Final; starts over after.
  bool Final(std::uint8_t out[kSha256Size]);

 private:
  void* m_p;
};

// HMAC-SHA256 of data under key (any length, also empty).
bool HmacSha256(ConstBytes key, ConstBytes data, std::uint8_t out[kSha256Size]);

// HKDF-SHA256 (RFC 5869): extract with salt (empty: HashLen zeros), expand with info into
// outLen bytes. False when outLen is 0 or more than kHkdfSha256MaxOutput.
bool HkdfSha256(ConstBytes salt, ConstBytes ikm, ConstBytes info, std::uint8_t* out, std::size_t outLen);

// Argon2id (RFC 9106) of password and salt (at least 8 bytes), with the optional secret and
// associated data, tCost passes over mKiB kibibytes in `lanes` lanes, outLen (>= 4) bytes out.
// False on bad parameters or lack of memory.
bool Argon2id(ConstBytes password, ConstBytes salt, ConstBytes secret, ConstBytes ad, std::uint32_t tCost,
              std::uint32_t mKiB, std::uint32_t lanes, std::uint8_t* out, std::size_t outLen);

// The AEAD ciphers of the secure channel. Both take a 32-byte key and a 12-byte nonce and add a
// 16-byte tag.
enum class AeadCipher {
  kChaCha20Poly1305,  // RFC 8439
  kAes256Gcm,         // AES-256 in GCM (NIST SP 800-38D), the 12-byte nonce as its IV
};

// True when the crypto library runs AES and GCM's multiplication on this processor's own
// instructions (x86 AES-NI and PCLMULQDQ, or the ARMv8 AES and PMULL ones); AES-256-GCM is then
// the faster cipher by far, and without them ChaCha20-Poly1305 is. Asked once.
bool HardwareAesGcm();

// One AEAD cipher under one key, for many messages with distinct nonces.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Sets the cipher and its 32-byte key. False when the cipher could not be made.
  bool SetKey(const std::uint8_t key[kAeadKeySize], AeadCipher cipher = AeadCipher::kChaCha20Poly1305);
  // Encrypts plain into out (plain.size bytes) and writes the tag after it: plain.size + 16
  // bytes in all. out may be plain.data itself.
  bool Seal(const std::uint8_t nonce[kAeadNonceSize], ConstBytes aad, ConstBytes plain, std::uint8_t* out);
  // Checks and decrypts sealed (ciphertext then tag, at least 16 bytes) into out
  // (sealed.size - 16 bytes; may be sealed.data itself). False when the tag does not match,
  // and then out holds zeros.
  bool Open(const std::uint8_t nonce[kAeadNonceSize], ConstBytes aad, ConstBytes sealed, std::uint8_t* out);

 private:
  void* m_p;
  AeadCipher m_cipher = AeadCipher::kChaCha20Poly1305;
};

// Fills buf with n bytes from the library's strong random generator.
bool RandomBytes(void* buf, std::size_t n);

// True when the n bytes of a and b are equal; the time taken depends only on n.
bool ConstantTimeEqual(const void* a, const void* b, std::size_t n);

// Overwrites n bytes so that the compiler cannot leave the store out.
void SecureWipe(void* buf, std::size_t n);

class P256Group;

// A number modulo the order n of P-256, kept as a secret (its multiplications take the
// library's constant-time path).
class EcScalar {
 public:
  EcScalar();
  ~EcScalar();
  EcScalar(const EcScalar&) = delete;
  EcScalar& operator=(const EcScalar&) = delete;
  // Big-endian bytes of any length, reduced modulo n.
  bool SetBytesModOrder(ConstBytes bigEndian);
  // A uniformly random value in [1, n-1].
  bool SetRandom();
  // The value as 32 big-endian bytes.
  bool GetBytes(std::uint8_t out[kP256ScalarSize]) const;
  bool IsZero() const;

 private:
  friend class P256Group;
  void* m_p;
};

// A point of P-256 (possibly the identity).
class EcPoint {
 public:
  EcPoint();
  ~EcPoint();
  EcPoint(const EcPoint&) = delete;
  EcPoint& operator=(const EcPoint&) = delete;

 private:
  friend class P256Group;
  void* m_p;
};

// The group operations of P-256 on one curve context.
class P256Group {
 public:
  P256Group();
  ~P256Group();
  P256Group(const P256Group&) = delete;
  P256Group& operator=(const P256Group&) = delete;
  // False when the curve context could not be made; then every operation fails.
  bool Ok() const { return m_ctx != nullptr; }
  // The base point G.
  bool Generator(EcPoint* out);
  // Reads a SEC1 point: uncompressed (65 bytes, 0x04 x y) or, when allowCompressed, compressed
  // (33 bytes, 0x02/0x03 x). False unless the point lies on the curve and is not the identity.
  bool Decode(ConstBytes sec1, EcPoint* out, bool allowCompressed = false);
  // Writes the uncompressed SEC1 form. False for the identity.
  bool Encode(const EcPoint& p, std::uint8_t out[kP256PointSize]);
  bool IsIdentity(const EcPoint& p);
  // out = k * p. out may be p.
  bool Mul(const EcScalar& k, const EcPoint& p, EcPoint* out);
  // out = a + b. out may be a or b.
  bool Add(const EcPoint& a, const EcPoint& b, EcPoint* out);
  // out = -a. out may be a.
  bool Negate(const EcPoint& a, EcPoint* out);

 private:
  void* m_ctx;
  void* m_prime;  // the field prime p
};
