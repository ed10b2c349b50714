// The cryptographic services on libgcrypt, the same on POSIX and on Windows.
#include "platform/crypto.h"

#include <gcrypt.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace {

// The oldest libgcrypt that has every algorithm used here (Argon2 came with 1.10).
constexpr const char* kMinimumVersion = "1.10.0";

// The order n of P-256, big-endian.
constexpr std::uint8_t kP256Order[kP256ScalarSize] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Runs once, through CryptoStartup. The version check comes first because libgcrypt has to be
// initialised by it before other calls, and the secure-memory setting has to precede the call that
// declares initialisation finished. The result depends on the version alone: a curve warm-up that
// fails still returns true.
bool InitLibrary() {
  if (!gcry_check_version(kMinimumVersion)) return false;
  // Secrets live in ordinary memory: locking pages needs privileges that a desktop program does
  // not have. Scalars are still marked secure, which selects the constant-time multiplication.
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  // The library fills some of its curve state on first use, without a lock: one use of P-256 here,
  // on one thread, so that threads that start together later do not race (and leak) filling it.
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "NIST P-256") == 0) {
    gcry_mpi_t p = gcry_mpi_ec_get_mpi("p", ctx, 1);
    gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
    gcry_mpi_t two = gcry_mpi_set_ui(nullptr, 2);
    gcry_mpi_point_t r = gcry_mpi_point_new(0);
    // The product itself is thrown away; the multiplication is done for its effect on the
    // library's state. p is fetched for the same reason.
    if (g != nullptr && two != nullptr && r != nullptr) gcry_mpi_ec_mul(r, two, g, ctx);
    gcry_mpi_point_release(r);
    gcry_mpi_release(two);
    gcry_mpi_point_release(g);
    gcry_mpi_release(p);
    gcry_ctx_release(ctx);
  }
  return true;
}

// The classes keep their library handles as void pointers, and these three casts bring the library
// types back. They neither check nor take ownership.
gcry_mpi_t Mpi(void* p) { return static_cast<gcry_mpi_t>(p); }
gcry_mpi_point_t Pt(void* p) { return static_cast<gcry_mpi_point_t>(p); }
gcry_ctx_t Ctx(void* p) { return static_cast<gcry_ctx_t>(p); }

// An MPI released at the end of a scope.
struct MpiHolder {
  // Whoever fills m hands over ownership. Null is fine at release, so an early return after a
  // failed allocation needs no extra clean-up.
  gcry_mpi_t m = nullptr;
  ~MpiHolder() { gcry_mpi_release(m); }
};

// Reads big-endian bytes as an unsigned number (empty: zero). Null on failure.
gcry_mpi_t ScanUnsigned(ConstBytes be) {
  if (be.size == 0) return gcry_mpi_new(0);
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data, be.size, nullptr) != 0) return nullptr;
  return m;
}

// Writes m as exactly `width` big-endian bytes. False when it does not fit.
bool PrintFixed(gcry_mpi_t m, std::uint8_t* out, std::size_t width) {
  std::uint8_t buf[64];
  std::size_t written = 0;
  if (width > sizeof buf) return false;
  if (gcry_mpi_cmp_ui(m, 0) == 0) {
    std::memset(out, 0, width);
    return true;
  }
  if (gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &written, m) != 0 || written > width) return false;
  std::memset(out, 0, width - written);
  std::memcpy(out + (width - written), buf, written);
  // Private scalars pass through here by way of EcScalar::GetBytes, so the copy on the stack is
  // cleared.
  SecureWipe(buf, sizeof buf);
  return true;
}

// One HMAC-SHA256 handle with its key set.
class HmacSha256Ctx {
 public:
  // A constructor cannot return an error, so either failure leaves a null handle. Callers must see
  // Ok() return true before Write or Read, which use the handle unchecked.
  explicit HmacSha256Ctx(ConstBytes key) {
    if (gcry_mac_open(&m_h, GCRY_MAC_HMAC_SHA256, 0, nullptr) != 0) {
      m_h = nullptr;
      return;
    }
    // A key shorter than the block is padded with zeros, so an empty key is 32 zero bytes.
    static const std::uint8_t kZeros[kSha256Size] = {};
    if (key.size == 0) key = ConstBytes(kZeros, sizeof kZeros);
    if (gcry_mac_setkey(m_h, key.data, key.size) != 0) {
      gcry_mac_close(m_h);
      m_h = nullptr;
    }
  }
  ~HmacSha256Ctx() {
    if (m_h) gcry_mac_close(m_h);
  }
  HmacSha256Ctx(const HmacSha256Ctx&) = delete;
  HmacSha256Ctx& operator=(const HmacSha256Ctx&) = delete;
  bool Ok() const { return m_h != nullptr; }
  // Empty data counts as written without a library call, so its pointer may be null.
  bool Write(ConstBytes data) { return data.size == 0 || gcry_mac_write(m_h, data.data, data.size) == 0; }
  // The MAC of everything written since the key was set or since the last Read.
  bool Read(std::uint8_t out[kSha256Size]) {
    std::size_t len = kSha256Size;
    const bool ok = gcry_mac_read(m_h, out, &len) == 0 && len == kSha256Size;
    // The reset stands first in the condition so that it runs even after a failed read. It keeps
    // the key, which lets HkdfSha256 compute block after block on one handle.
    return gcry_mac_reset(m_h) == 0 && ok;
  }

 private:
  gcry_mac_hd_t m_h = nullptr;
};

}  // namespace

bool CryptoStartup() {
  // The function-local static makes the first caller initialise while other threads wait. The
  // outcome is kept for the life of the process, so a failure is not tried again.
  static const bool ok = InitLibrary();
  return ok;
}

const char* CryptoLibraryVersion() {
  if (!CryptoStartup()) return "none";
  return gcry_check_version(nullptr);
}

bool Sha256(ConstBytes data, std::uint8_t out[kSha256Size]) {
  if (!CryptoStartup()) return false;
  gcry_md_hash_buffer(GCRY_MD_SHA256, out, data.data, data.size);
  return true;
}

Sha256Hasher::Sha256Hasher() : m_p(nullptr) {
  gcry_md_hd_t h = nullptr;
  // If the start or the open fails, m_p stays null: Update then ignores its data, and Final is
  // where the caller learns of it.
  if (CryptoStartup() && gcry_md_open(&h, GCRY_MD_SHA256, 0) == 0) m_p = h;
}

Sha256Hasher::~Sha256Hasher() {
  if (m_p) gcry_md_close(static_cast<gcry_md_hd_t>(m_p));
}

void Sha256Hasher::Update(ConstBytes data) {
  if (m_p && data.size) gcry_md_write(static_cast<gcry_md_hd_t>(m_p), data.data, data.size);
}

bool Sha256Hasher::Final(std::uint8_t out[kSha256Size]) {
  if (!m_p) return false;
  auto h = static_cast<gcry_md_hd_t>(m_p);
  const unsigned char* digest = gcry_md_read(h, GCRY_MD_SHA256);
  if (!digest) return false;
  // The digest points into the handle's own buffer, so it has to be copied out before the reset.
  // After the reset the hasher is ready for a new message.
  std::memcpy(out, digest, kSha256Size);
  gcry_md_reset(h);
  return true;
}

bool HmacSha256(ConstBytes key, ConstBytes data, std::uint8_t out[kSha256Size]) {
  if (!CryptoStartup()) return false;
  HmacSha256Ctx mac(key);
  return mac.Ok() && mac.Write(data) && mac.Read(out);
}

// libgcrypt 1.10 has no HKDF of its own: this is RFC 5869's construction over its HMAC.
bool HkdfSha256(ConstBytes salt, ConstBytes ikm, ConstBytes info, std::uint8_t* out, std::size_t outLen) {
  if (outLen == 0 || outLen > kHkdfSha256MaxOutput || !CryptoStartup()) return false;
  std::uint8_t prk[kSha256Size];
  // The extract step: the salt is the HMAC key and the input key material is the message. An empty
  // salt becomes the zero key inside HmacSha256Ctx.
  bool ok = HmacSha256(salt, ikm, prk);
  if (ok) {
    HmacSha256Ctx mac(ConstBytes(prk, sizeof prk));
    ok = mac.Ok();
    std::uint8_t t[kSha256Size];
    std::size_t done = 0;
    // The expand step: each block is the MAC of the previous block (none for the first), info and
    // a one-byte counter that starts at 1. For outLen 42, block 1 gives 32 bytes and block 2 the
    // remaining 10. The counter is a single byte, which is why the output length has to be
    // bounded.
    for (std::uint8_t i = 1; ok && done < outLen; ++i) {
      if (i > 1) ok = mac.Write(ConstBytes(t, sizeof t));
      ok = ok && mac.Write(info) && mac.Write(ConstBytes(&i, 1)) && mac.Read(t);
      if (!ok) break;
      const std::size_t take = outLen - done < kSha256Size ? outLen - done : kSha256Size;
      std::memcpy(out + done, t, take);
      done += take;
    }
    SecureWipe(t, sizeof t);
  }
  SecureWipe(prk, sizeof prk);
  // Blocks copied before a failure are cleared, so the caller never sees partial key material.
  if (!ok) SecureWipe(out, outLen);
  return ok;
}

namespace {

// The lanes of one Argon2 segment, handed out by the library (Dispatch) and run side by side
// (WaitAll): the first on the calling thread, each other one on a thread of its own. A lane whose
// thread cannot be started runs on the calling thread too.
class LaneJobs {
 public:
  // Only queues the job; nothing runs until the library calls WaitAll. Both functions are static
  // because the library calls them through plain function pointers, with the LaneJobs object as
  // context.
  static int Dispatch(void* context, gcry_kdf_job_fn_t fn, void* priv) {
    static_cast<LaneJobs*>(context)->m_jobs.push_back({fn, priv});
    return 0;
  }

  static int WaitAll(void* context) {
    static_cast<LaneJobs*>(context)->RunAll();
    return 0;
  }

 private:
  struct Job {
    gcry_kdf_job_fn_t fn;
    void* priv;
  };
  // What the threads of one segment share; the last of them and the caller to let go frees it.
  struct Shared {
    // Starts at 1 for the calling thread's own share; each started thread adds one. left counts
    // only the jobs on other threads, so with four lanes, all started, users reaches at most 4 and
    // left at most 3.
    std::atomic<int> users{1};
    std::atomic<int> left{0};
    PlatEvent done;
    void Release() {
      if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };
  struct Start {
    Job job;
    Shared* shared;
  };

  static std::uint32_t Routine(void* param) {
    // The thread owns start and frees it; the copied shared pointer is what it needs afterwards.
    Start* start = static_cast<Start*>(param);
    start->job.fn(start->job.priv);
    Shared* shared = start->shared;
    delete start;
    // Once left is 0 the caller may stop waiting and return before Set has run. The thread's own
    // share in users keeps the event alive until Release.
    if (shared->left.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->done.Set();
    shared->Release();
    return 0;
  }

  void RunAll() {
    Shared* shared = new Shared;
    std::vector<Job> onThisThread;
    for (std::size_t i = 0; i < m_jobs.size(); ++i) {
      if (i == 0) {
        onThisThread.push_back(m_jobs[i]);
        continue;
      }
      // Both counts go up before the thread exists, since it may finish before ThreadCreate even
      // returns. Counting afterwards could let left pass through zero too early or free shared
      // while it is in use.
      shared->users.fetch_add(1, std::memory_order_relaxed);
      shared->left.fetch_add(1, std::memory_order_relaxed);
      Start* start = new Start{m_jobs[i], shared};
      ThreadHandle t = ThreadCreate(Routine, start, kThreadPriorityNormal, nullptr);
      if (t == nullptr) {
        // Routine will not run for this job, so its start block is freed here and both counts are
        // taken back; otherwise the wait below would never end.
        delete start;
        shared->left.fetch_sub(1, std::memory_order_relaxed);
        shared->users.fetch_sub(1, std::memory_order_relaxed);
        onThisThread.push_back(m_jobs[i]);
      } else {
        ThreadRelease(t);
      }
    }
    // These run only after every thread has been started, so the lanes overlap. An early thread
    // can bring left to 0 and set the event before the next is counted, which is why the wait
    // below checks left again in a loop.
    for (const Job& job : onThisThread) job.fn(job.priv);
    while (shared->left.load(std::memory_order_acquire) > 0) shared->done.Wait(-1);
    shared->Release();
    // The library uses the same object for segment after segment, so the queue must be empty
    // before the next Dispatch.
    m_jobs.clear();
  }

  std::vector<Job> m_jobs;
};

}  // namespace

bool Argon2id(ConstBytes password, ConstBytes salt, ConstBytes secret, ConstBytes ad, std::uint32_t tCost,
              std::uint32_t mKiB, std::uint32_t lanes, std::uint8_t* out, std::size_t outLen) {
  // Argon2 needs at least 8 KiB for each lane: 4 lanes need mKiB of 32 or more. Arguments refused
  // here leave out untouched.
  if (!CryptoStartup() || salt.size < 8 || outLen < 4 || tCost == 0 || lanes == 0 || mKiB < 8 * lanes) return false;
  // The order is fixed by the library: output length, passes, memory, lanes. The output length is
  // part of what Argon2 hashes, so a shorter output is not a prefix of a longer one.
  const unsigned long params[4] = {static_cast<unsigned long>(outLen), tCost, mKiB, lanes};
  gcry_kdf_hd_t h = nullptr;
  if (gcry_kdf_open(&h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, password.data, password.size, salt.data,
                    salt.size, secret.size ? secret.data : nullptr, secret.size, ad.size ? ad.data : nullptr, ad.size) != 0)
    return false;
  LaneJobs jobs;
  const gcry_kdf_thread_ops_t ops = {&jobs, LaneJobs::Dispatch, LaneJobs::WaitAll};
  // With one processor or one lane the library gets no thread operations and computes the lanes
  // itself, in turn. The result is the same either way; only the time differs.
  const bool ok = gcry_kdf_compute(h, CpuCount() > 1 && lanes > 1 ? &ops : nullptr) == 0 &&
                  gcry_kdf_final(h, outLen, out) == 0;
  gcry_kdf_close(h);
  if (!ok) SecureWipe(out, outLen);
  return ok;
}

bool HardwareAesGcm() {
  static const bool bHave = [] {
    if (!CryptoStartup()) return false;
    char* flags = gcry_get_config(0, "hwflist");  // "hwflist:intel-aesni:intel-pclmul:...:"
    if (flags == nullptr) return false;
    const std::string list = flags;
    gcry_free(flags);
    // The colons on both sides make the search match whole names only. Both an AES and a
    // carry-less multiply flag are required, because GCM uses the second for its authentication.
    auto has = [&](const char* flag) { return list.find(std::string(":") + flag + ":") != std::string::npos; };
    return (has("intel-aesni") && has("intel-pclmul")) || (has("arm-aes") && has("arm-pmull"));
  }();
  return bHave;
}

Aead::Aead() : m_p(nullptr) {}

Aead::~Aead() {
  if (m_p) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(m_p));
}

bool Aead::SetKey(const std::uint8_t key[kAeadKeySize], AeadCipher cipher) {
  if (!CryptoStartup()) return false;
  // A handle is bound to its algorithm and mode, so a change of cipher needs a new one. With the
  // same cipher the handle is kept and just gets the new key.
  if (m_p && cipher != m_cipher) {
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(m_p));
    m_p = nullptr;
  }
  if (!m_p) {
    const bool bAes = cipher == AeadCipher::kAes256Gcm;
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, bAes ? GCRY_CIPHER_AES256 : GCRY_CIPHER_CHACHA20,
                         bAes ? GCRY_CIPHER_MODE_GCM : GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
      return false;
    }
    m_p = h;
    m_cipher = cipher;
  }
  if (gcry_cipher_setkey(static_cast<gcry_cipher_hd_t>(m_p), key, kAeadKeySize) != 0) {
    // A handle without a valid key must not stay behind: with m_p null, Seal and Open refuse until
    // a later SetKey succeeds.
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(m_p));
    m_p = nullptr;
    return false;
  }
  return true;
}

// Writes the ciphertext and then the tag, so out needs plain.size + kAeadTagSize bytes. The caller
// must never repeat a nonce under the same key, as both ciphers lose their protection then.
bool Aead::Seal(const std::uint8_t nonce[kAeadNonceSize], ConstBytes aad, ConstBytes plain, std::uint8_t* out) {
  if (!m_p) return false;
  auto h = static_cast<gcry_cipher_hd_t>(m_p);
  if (gcry_cipher_setiv(h, nonce, kAeadNonceSize) != 0) return false;
  if (aad.size && gcry_cipher_authenticate(h, aad.data, aad.size) != 0) return false;
  gcry_error_t err = 0;
  // A null input with length 0 is the library's way to ask for encryption in place.
  if (out == plain.data)
    err = gcry_cipher_encrypt(h, out, plain.size, nullptr, 0);
  else
    err = gcry_cipher_encrypt(h, out, plain.size, plain.data, plain.size);
  return err == 0 && gcry_cipher_gettag(h, out + plain.size, kAeadTagSize) == 0;
}

bool Aead::Open(const std::uint8_t nonce[kAeadNonceSize], ConstBytes aad, ConstBytes sealed, std::uint8_t* out) {
  if (!m_p || sealed.size < kAeadTagSize) return false;
  auto h = static_cast<gcry_cipher_hd_t>(m_p);
  // The tag is the tail of sealed, and n, the length of the plaintext, may be 0.
  const std::size_t n = sealed.size - kAeadTagSize;
  bool ok = gcry_cipher_setiv(h, nonce, kAeadNonceSize) == 0 &&
            (aad.size == 0 || gcry_cipher_authenticate(h, aad.data, aad.size) == 0);
  if (ok) {
    const gcry_error_t err = out == sealed.data ? gcry_cipher_decrypt(h, out, n, nullptr, 0)
                                                : gcry_cipher_decrypt(h, out, n, sealed.data, n);
    ok = err == 0 && gcry_cipher_checktag(h, sealed.data + n, kAeadTagSize) == 0;
  }
  // Decryption writes plaintext before the tag is checked, so a failure clears it. When out is the
  // sealed buffer itself, the ciphertext is lost with it.
  if (!ok) SecureWipe(out, n);
  return ok;
}

bool RandomBytes(void* buf, std::size_t n) {
  if (!CryptoStartup()) return false;
  // The call returns no status, so false from this function means only that the library did not
  // start.
  gcry_randomize(buf, n, GCRY_STRONG_RANDOM);
  return true;
}

bool ConstantTimeEqual(const void* a, const void* b, std::size_t n) {
  const volatile std::uint8_t* pa = static_cast<const volatile std::uint8_t*>(a);
  const volatile std::uint8_t* pb = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t diff = 0;
  // Every byte is visited and the differences are gathered, so the time does not tell where the
  // first mismatch is. Zero length compares equal.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(pa[i] ^ pb[i]);
  return diff == 0;
}

void SecureWipe(void* buf, std::size_t n) {
  // Writes through a volatile pointer have to be carried out, even when the buffer is never read
  // again.
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(buf);
  for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

// --- scalars ---

EcScalar::EcScalar() : m_p(nullptr) {
  // Allocated as a secure number; that mark is what makes P256Group::Mul take the constant-time
  // path for this scalar.
  if (CryptoStartup()) m_p = gcry_mpi_snew(256);
}

EcScalar::~EcScalar() { gcry_mpi_release(Mpi(m_p)); }

// Takes input of any length and stores a value from 0 to n - 1. The order itself gives 0 and still
// returns true, so a caller that needs a nonzero scalar has to check IsZero.
bool EcScalar::SetBytesModOrder(ConstBytes bigEndian) {
  if (!m_p) return false;
  MpiHolder value, order;
  value.m = ScanUnsigned(bigEndian);
  order.m = ScanUnsigned(ConstBytes(kP256Order, sizeof kP256Order));
  if (!value.m || !order.m) return false;
  gcry_mpi_set_flag(value.m, GCRYMPI_FLAG_SECURE);
  gcry_mpi_mod(Mpi(m_p), value.m, order.m);
  return true;
}

bool EcScalar::SetRandom() {
  // 64 bits more than the order's size, so that the reduction's bias is below 2^-64.
  std::uint8_t buf[kP256ScalarSize + 8];
  bool ok = false;
  // Zero is rejected and drawn again. The limit of eight tries ends the loop when the random
  // source or the library keeps failing.
  for (int tries = 0; tries < 8 && !ok; ++tries)
    ok = RandomBytes(buf, sizeof buf) && SetBytesModOrder(ConstBytes(buf, sizeof buf)) && !IsZero();
  SecureWipe(buf, sizeof buf);
  return ok;
}

bool EcScalar::GetBytes(std::uint8_t out[kP256ScalarSize]) const {
  return m_p && PrintFixed(Mpi(m_p), out, kP256ScalarSize);
}

// A scalar without storage also counts as zero, so a check for zero rejects it too.
bool EcScalar::IsZero() const { return !m_p || gcry_mpi_cmp_ui(Mpi(m_p), 0) == 0; }

// --- points ---

EcPoint::EcPoint() : m_p(nullptr) {
  if (CryptoStartup()) m_p = gcry_mpi_point_new(0);  // (0, 0, 0): the identity
}

EcPoint::~EcPoint() { gcry_mpi_point_release(Pt(m_p)); }

P256Group::P256Group() : m_ctx(nullptr), m_prime(nullptr) {
  gcry_ctx_t ctx = nullptr;
  if (!CryptoStartup() || gcry_mpi_ec_new(&ctx, nullptr, "NIST P-256") != 0) return;
  // The library hands out a copy of p (and of G) whatever the copy flag says: ask for one and own it.
  m_prime = gcry_mpi_ec_get_mpi("p", ctx, 1);
  // The context is kept only together with the prime, so the other methods can test m_ctx alone
  // and rely on m_prime.
  if (m_prime)
    m_ctx = ctx;
  else
    gcry_ctx_release(ctx);
}

P256Group::~P256Group() {
  gcry_mpi_release(Mpi(m_prime));
  gcry_ctx_release(Ctx(m_ctx));
}

bool P256Group::Generator(EcPoint* out) {
  if (!m_ctx || !out->m_p) return false;
  gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", Ctx(m_ctx), 1);
  if (!g) return false;
  // The old point is released only once the new one is there, so a failure leaves out as it was.
  gcry_mpi_point_release(Pt(out->m_p));
  out->m_p = g;
  return true;
}

bool P256Group::Decode(ConstBytes sec1, EcPoint* out, bool allowCompressed) {
  if (!m_ctx || !out->m_p || sec1.size == 0) return false;
  gcry_ctx_t ctx = Ctx(m_ctx);
  gcry_mpi_t p = Mpi(m_prime);
  EcPoint decoded;
  if (!decoded.m_p) return false;
  if (sec1.size == kP256PointSize && sec1.data[0] == 0x04) {
    MpiHolder x, y, one;
    x.m = ScanUnsigned(ConstBytes(sec1.data + 1, kP256ScalarSize));
    y.m = ScanUnsigned(ConstBytes(sec1.data + 1 + kP256ScalarSize, kP256ScalarSize));
    one.m = gcry_mpi_set_ui(nullptr, 1);
    // Coordinates must be below p; otherwise x and x + p would be two encodings of one point.
    if (!x.m || !y.m || gcry_mpi_cmp(x.m, p) >= 0 || gcry_mpi_cmp(y.m, p) >= 0) return false;
    // The library stores projective points; a third coordinate of 1 makes X and Y the plain affine
    // values.
    gcry_mpi_point_set(Pt(decoded.m_p), x.m, y.m, one.m);
  } else if (allowCompressed && sec1.size == 1 + kP256ScalarSize && (sec1.data[0] == 0x02 || sec1.data[0] == 0x03)) {
    MpiHolder raw;
    raw.m = gcry_mpi_set_opaque_copy(nullptr, sec1.data, static_cast<unsigned>(sec1.size * 8));
    if (!raw.m || gcry_mpi_ec_decode_point(Pt(decoded.m_p), raw.m, ctx) != 0) return false;
  } else {
    return false;
  }
  // The uncompressed form can carry any pair of numbers, so the curve equation is checked here
  // before the point reaches the caller.
  if (IsIdentity(decoded) || !gcry_mpi_ec_curve_point(Pt(decoded.m_p), ctx)) return false;
  // The work was done on a local point, so out changes only on success. The swap hands its former
  // point to decoded, whose destructor frees it.
  std::swap(out->m_p, decoded.m_p);
  return true;
}

bool P256Group::Encode(const EcPoint& pt, std::uint8_t out[kP256PointSize]) {
  if (!m_ctx || !pt.m_p) return false;
  MpiHolder x, y;
  x.m = gcry_mpi_new(0);
  y.m = gcry_mpi_new(0);
  if (gcry_mpi_ec_get_affine(x.m, y.m, Pt(pt.m_p), Ctx(m_ctx)) != 0) return false;  // the identity
  out[0] = 0x04;
  return PrintFixed(x.m, out + 1, kP256ScalarSize) && PrintFixed(y.m, out + 1 + kP256ScalarSize, kP256ScalarSize);
}

bool P256Group::IsIdentity(const EcPoint& pt) {
  if (!m_ctx || !pt.m_p) return true;
  MpiHolder x, y;
  x.m = gcry_mpi_new(0);
  y.m = gcry_mpi_new(0);
  // The identity has no affine coordinates, so the conversion fails for it. A missing context or
  // point is reported as the identity too, which makes Decode refuse it.
  return gcry_mpi_ec_get_affine(x.m, y.m, Pt(pt.m_p), Ctx(m_ctx)) != 0;
}

// The product goes into a point of its own, so out may be the same object as pt. A scalar of 0
// gives the identity and still returns true; callers that cannot accept it must test with
// IsIdentity.
bool P256Group::Mul(const EcScalar& k, const EcPoint& pt, EcPoint* out) {
  if (!m_ctx || !k.m_p || !pt.m_p || !out->m_p) return false;
  EcPoint result;
  if (!result.m_p) return false;
  gcry_mpi_ec_mul(Pt(result.m_p), Mpi(k.m_p), Pt(pt.m_p), Ctx(m_ctx));
  std::swap(out->m_p, result.m_p);
  return true;
}

bool P256Group::Add(const EcPoint& a, const EcPoint& b, EcPoint* out) {
  if (!m_ctx || !a.m_p || !b.m_p || !out->m_p) return false;
  EcPoint result;
  if (!result.m_p) return false;
  // Adding a point to its negative gives the identity, which is a valid result here and returns
  // true.
  gcry_mpi_ec_add(Pt(result.m_p), Pt(a.m_p), Pt(b.m_p), Ctx(m_ctx));
  std::swap(out->m_p, result.m_p);
  return true;
}

bool P256Group::Negate(const EcPoint& a, EcPoint* out) {
  if (!m_ctx || !a.m_p || !out->m_p) return false;
  EcPoint result;
  if (!result.m_p) return false;
  MpiHolder x, y, one;
  x.m = gcry_mpi_new(0);
  y.m = gcry_mpi_new(0);
  one.m = gcry_mpi_set_ui(nullptr, 1);
  // The negative of (x, y) is (x, p - y), which needs affine coordinates, so the point is
  // converted first.
  if (gcry_mpi_ec_get_affine(x.m, y.m, Pt(a.m_p), Ctx(m_ctx)) == 0) {
    gcry_mpi_sub(y.m, Mpi(m_prime), y.m);  // y < p, so p - y is in (0, p]; y is never 0 on P-256
    gcry_mpi_point_set(Pt(result.m_p), x.m, y.m, one.m);
  }  // else the identity, which result already is
  std::swap(out->m_p, result.m_p);
  return true;
}
