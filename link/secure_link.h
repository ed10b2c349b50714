// The secure channel of a connection: the passphrase that this program holds, the key exchange
// that the protocol thread runs right after the two greetings, and the sealed records that
// SendBlock and ReceiveBlock use from then on.
//
// On the wire (the README, "The secure channel"): each end sends its greeting offering "secure";
// once it holds the peer's greeting and that offered "secure" too, it sends CMD_KEY_SHARE (its
// SPAKE2 share), and once it holds the peer's share, CMD_KEY_CONFIRM (its confirmation). An end
// that has checked the peer's confirmation sends and reads nothing but sealed records. Before that
// it sends nothing else: no name, no folder, no file, nothing of its queue, and it writes no file.
#pragma once
#include <cstdint>

#include "link/features.h"
#include "link/protocol.h"
#include "link/spake2.h"
#include "platform/crypto.h"
#include "platform/thread.h"

// --- the passphrase of this program: one for every connection begun while it is set ---

// Sets the passphrase, text in the OS's form (UTF-8 on POSIX, code page 932 on Windows; it is
// taken as UTF-8 on the wire side, so the same characters agree on both). An empty text clears
// it. The text itself is kept only until the next secure connection has derived the exchange's
// password scalar w from it (Argon2id, on that connection's protocol thread); then it is wiped,
// and w is kept for later connections. Any thread.
void SetSecurePassphrase(const char* text);
// True while a passphrase is set: connections begun now are secure.
bool SecurePassphraseSet();
// Takes the environment variable CORVANE_SECRET, when it is set and not empty, as the passphrase.
// True when it did.
bool SetSecurePassphraseFromEnvironment();

// --- what the secure connections of this run came to ---

// The connections whose exchange failed (a wrong passphrase, a peer without "secure", a silent
// peer, a broken exchange) since the program started.
int SecureFailedAttempts();
// The authenticated connections that were ended because a record from the peer did not open.
int SecureBrokenConnections();
// The failures since the last connection that authenticated its peer.
int SecureFailuresInARow();
// How long a listener that takes one peer after another waits before it listens again: 0 after a
// success, 1 s after one failure, then 2 s, 4 s, 8 s ..., at most kSecureRetryMaxMs.
constexpr int kSecureRetryMaxMs = 30000;
int SecureRetryDelayMs();

// --- one connection ---

// The longest an unauthenticated peer may keep silent while this end waits for its greeting, its
// share or its confirmation.
constexpr int kSecureSilenceMs = 10000;

// Called where a connection's socket is made, before its workers start: role kA where this end
// connected, kB where it accepted. The connection is secure when a passphrase is set now.
void SecureLinkBegin(Socket sock, Spake2Role role);
// The same with a passphrase of the connection's own in place of the program's (tests, or two
// links of one process with different passphrases). Empty: a plain connection.
void SecureLinkBeginWithPassphrase(Socket sock, Spake2Role role, const char* passphrase);
// Called when the socket is closed for good (its last worker has let it go): frees its state.
void SecureLinkEnd(Socket sock);
// True when the connection on sock was begun secure.
bool SecureLinkIsSecure(Socket sock);
// True when a sealed record from the peer failed to open (the connection was ended for it).
bool SecureLinkBroken(Socket sock);
// True when the peer reset the secure connection (the records are read on a thread of the
// link's own, so the receiving thread's last socket error does not tell).
bool SecureLinkPeerReset(Socket sock);

// What the exchange tells the rest of the program.
class SecureHandshakeHost {
 public:
  virtual ~SecureHandshakeHost() = default;
  virtual void Log(const char* line) = 0;
};

// True when the connection on sock seals its records with AES-256-GCM (both greetings offered
// "aes-gcm"); false for ChaCha20-Poly1305 and before the exchange has ended.
bool SecureLinkUsesAesGcm(Socket sock);
// The records' cipher for the two greetings' features: AES-256-GCM when both offered "aes-gcm".
AeadCipher SecureRecordCipher(std::uint32_t ownOffer, std::uint32_t peerOffer);

struct SecureHandshakeOptions {
  // The features of this end's greeting. kFeatSecure is added; kFeatAesGcm is added where this
  // processor has AES in hardware (HardwareAesGcm) unless bNoAesGcm, and taken out otherwise.
  std::uint32_t offer = kFeatSecure;
  bool bNoAesGcm = false;
  FeatureAgreement* agreement = nullptr;  // given the peer's greeting, when there is an agreement
  const char* hostUtf8 = nullptr;       // the greeting's host name; null: this computer's name
  int silenceMs = kSecureSilenceMs;
};

// The outcome of a connection's exchange.
enum class SecureOutcome {
  kPlain,            // the connection is not secure: nothing was done
  kAuthenticated,    // both ends proved the same passphrase; the records are keyed
  kWrongPassphrase,  // the peer's confirmation did not match ("パスワードが一致しません")
  kNotSecurePeer,    // the peer did not greet, or its greeting did not offer "secure"
                     // ("暗号化できない相手です")
  kExchangeFailed,   // the peer greeted with "secure" but the exchange broke off or was bad
};

// The protocol thread's first act on its connection. For a secure connection: sends this end's
// greeting, reads the peer's, runs the exchange and keys the records; logs why it failed. Every
// read waits at most options.silenceMs. After a failure the connection is to be ended: nothing
// more can be sent or read on it.
SecureOutcome SecureLinkHandshake(Socket sock, PlatLock& sendLock, SecureHandshakeHost& host,
                                  const SecureHandshakeOptions& options = SecureHandshakeOptions());
// True for the outcomes after which the connection goes on.
inline bool SecureOutcomeGoesOn(SecureOutcome o) {
  return o == SecureOutcome::kPlain || o == SecureOutcome::kAuthenticated;
}

// The transfer thread's first act: waits until the exchange is over. True at once for a plain
// connection, true when the peer was authenticated; false when the exchange failed or
// ended(ctx) says that the connection has ended (it is asked about every 100 ms).
bool SecureLinkWaitReady(Socket sock, bool (*ended)(void* ctx), void* ctx);
