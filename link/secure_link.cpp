// The secure channel of a connection: the program's passphrase, the exchange after the greetings
// and the sealed records under SendBlock and ReceiveBlock.
#include "link/secure_link.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/greeting.h"
#include "link/greeting_line.h"
#include "link/passphrase.h"
#include "link/secure_record.h"
#include "platform/bytes_copy.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/pathwalk.h"
#include "platform/text.h"

namespace {

// Wipes a text's bytes before it is let go.
void WipeText(std::string* s) {
  if (!s->empty()) SecureWipe(&(*s)[0], s->size());
  s->clear();
}

// The text in UTF-8: as it is on POSIX, converted from code page 932 on Windows.
std::string OsTextToUtf8(const char* text) {
  if (!kOsTextIsShiftJis) return text;
  std::vector<char> out(std::strlen(text) * 3 + 16);
  if (!TextToWireUtf8(text, out.data(), out.size())) return text;
  std::string s(out.data());
  SecureWipe(out.data(), out.size());
  return s;
}

// --- the program's passphrase and its w ---
PlatLock g_secretLock;
bool g_bSecretSet = false;           // under g_secretLock
std::string g_secretText;            // the typed text until w is derived (UTF-8), under g_secretLock
bool g_bHaveW = false;               // under g_secretLock
std::uint8_t g_w[kP256ScalarSize];   // w as 32 big-endian bytes, under g_secretLock
std::uint32_t g_nSecretGeneration = 0;  // grows at each change, under g_secretLock

// w of a passphrase, as 32 big-endian bytes.
bool DeriveWBytes(const std::string& passphrase, std::uint8_t w[kP256ScalarSize]) {
  EcScalar scalar;
  return Spake2DeriveW(passphrase, &scalar) && scalar.GetBytes(w);
}

// The program's w, derived now when only the text is held (then the text is wiped). False when
// no passphrase is set or it gives no w.
bool ProgramW(std::uint8_t w[kP256ScalarSize]) {
  std::string text;
  std::uint32_t generation = 0;
  {
    LockGuard guard(g_secretLock);
    if (!g_bSecretSet) return false;
    if (g_bHaveW) {
      std::memcpy(w, g_w, kP256ScalarSize);
      return true;
    }
    text = g_secretText;
    generation = g_nSecretGeneration;
  }
  // Argon2id takes a good part of a second: not under the lock.
  const bool bOk = DeriveWBytes(text, w);
  WipeText(&text);
  if (!bOk) return false;
  LockGuard guard(g_secretLock);
  if (generation == g_nSecretGeneration) {
    std::memcpy(g_w, w, kP256ScalarSize);
    g_bHaveW = true;
    WipeText(&g_secretText);
  }
  return true;
}

std::atomic<int> g_nFailed{0};
std::atomic<int> g_nFailedInARow{0};
std::atomic<int> g_nBroken{0};

// --- one connection ---
enum : int { kPending = 0, kReady = 1, kFailed = 2 };

// A packet of the exchange as it was read: its header and payload, unscrambled.
struct ExchangePacket {
  PacketHeader h{};
  std::uint8_t payload[kGreetingMaxBytes] = {};
};
enum class ReadResult { kOk, kTimeout, kClosed, kTooLong };

std::int32_t Get32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
void Put32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(u >> (8 * b));
}

// How many threads of a link's own seal the outgoing records, and how many open the incoming
// ones, besides the writer and the reader (each of which also seals or opens the record at the
// head of its ring when nobody else has begun it).
constexpr int kSealers = 1;
constexpr int kOpeners = 1;
static_assert(kSealers + 2 <= SecureChannel::kLanes && kOpeners + 1 <= SecureChannel::kLanes,
              "every thread that seals or opens has a lane of its own");
// A sealer (an opener) is woken once this many records are queued (read) and not yet sent
// (taken): a wake-up costs more than the record at the head.
constexpr std::uint32_t kWakeBacklog = 3;
// Only for records of bulk data: a short one costs less to open than a wake-up.
constexpr std::size_t kOffloadMin = 16 * 1024;
// The records in flight in each direction: sealed or being sealed, read or being opened.
constexpr std::uint32_t kOutSlots = 16;
// At most this many sealed records go to the socket in one call.
constexpr std::uint32_t kSendRunRecords = 8;
constexpr std::uint32_t kInSlots = 16;
constexpr std::uint32_t kOutHalf = kOutSlots / 2;
constexpr std::uint32_t kInHalf = kInSlots / 2;

// The rings below are moved by atomics alone: each ring has one thread that adds records (its
// tail) and one that takes them in order (its head), and a slot's state says who may touch its
// bytes. A thread that finds nothing to do marks itself waiting and looks again before it sleeps
// on its event, and a thread that gives it something looks at the mark after publishing it (both
// sequentially consistent), so no wake-up is lost; an event set with nobody asleep only makes the
// next wait return at once, and every waiter looks again after waking.

// A record slot of the outgoing ring: the sending thread puts plaintext in at kRecordLengthSize,
// a sealer seals it in place, the writer sends it.
enum : int { kOutFree = 0, kOutToSeal, kOutSealing, kOutSealed };
struct OutSlot {
  std::uint8_t* bytes = nullptr;  // kRecordMaxSize, right after the previous slot's (see m_outBytes)
  std::size_t plain = 0;
  std::uint64_t number = 0;
  std::atomic<int> state{kOutFree};
};
// A record slot of the incoming ring: the reader reads a whole record into it (and up to
// kRecordLengthSize bytes of the next one), an opener opens it in place, the receiving thread
// takes its plaintext.
enum : int { kInFree = 0, kInToOpen, kInOpening, kInOpen, kInBad };
struct InSlot {
  std::vector<std::uint8_t> bytes;  // kRecordMaxSize + kRecordLengthSize
  std::size_t total = 0;            // the record's length on the wire
  std::uint64_t number = 0;
  std::atomic<int> state{kInFree};
};
static_assert((kOutSlots & (kOutSlots - 1)) == 0 && (kInSlots & (kInSlots - 1)) == 0,
              "the rings' counts wrap at 2^32, a multiple of their sizes");

// Waking a sleeping thread can cost more than the gap between two records of a stream (a
// hundred microseconds and more on a virtual machine): a thread of the stream's path that is
// about to sleep looks again for a short while first (some tens of microseconds).
constexpr int kSpinLooks = 1500;
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
template <class F>
bool SpinUntil(F ready) {
  for (int i = 0; i < kSpinLooks; ++i) {
    if (ready()) return true;
    CpuRelax();
  }
  return false;
}

class SecureLink : public BlockChannel {
 public:
  SecureLink(Spake2Role role, bool bSecure, bool bOwnPassphrase, const char* passphrase)
      : m_role(role), m_bSecure(bSecure), m_bOwnPassphrase(bOwnPassphrase) {
    if (bOwnPassphrase && passphrase != nullptr) m_ownText = OsTextToUtf8(passphrase);
  }
  ~SecureLink() override { WipeText(&m_ownText); }

  bool Secure() const { return m_bSecure; }
  bool Broken() const { return m_bBroken.load(); }
  int State() const { return m_nState.load(std::memory_order_acquire); }
  void SetState(int state) {
    m_nState.store(state, std::memory_order_release);
    m_evState.Set();
  }
  bool WaitState(int timeoutMs) { return m_evState.Wait(timeoutMs); }
  void WakeNextWaiter() { m_evState.Set(); }

  SecureOutcome Handshake(Socket sock, PlatLock& sendLock, SecureHandshakeHost& host,
                          const SecureHandshakeOptions& options);

  bool SendRun(Socket sock, const std::uint8_t* bytes, std::int32_t n) override;
  bool ReceiveRun(Socket sock, std::uint8_t* buf, std::int32_t n, std::uint8_t mask) override;

  // After the exchange: a thread of the link's own reads the peer's records ahead and an opener
  // opens those of bulk data, so that the receiving thread mostly just takes plaintext (it opens
  // the record at the head itself when nobody has begun it). Without the reader (it could not be
  // started) the receiving thread reads and opens every record itself.
  void StartReader(Socket sock);
  // Ends the reading threads (shutting the socket down) and returns once they are gone.
  void StopReader(Socket sock);
  bool PeerReset() const { return m_bPeerReset.load(); }
  bool UsesAesGcm() const { return m_bAesGcm.load(std::memory_order_acquire); }
  // After the exchange: a writer of the link's own seals the bulk data that the sending thread
  // queues and hands the records to the socket in order, and a sealer seals ahead when the
  // writer falls behind (see SendRun).
  void StartWriter(Socket sock);
  void StopWriter(Socket sock);

 private:
  bool LinkW(std::uint8_t w[kP256ScalarSize]) {
    if (!m_bOwnPassphrase) return ProgramW(w);
    const bool bOk = !m_ownText.empty() && DeriveWBytes(m_ownText, w);
    WipeText(&m_ownText);
    return bOk;
  }
  bool SendExchangePacket(Socket sock, PlatLock& sendLock, std::int32_t command, const std::uint8_t* payload,
                          std::size_t n);
  void NoteBroken() {
    if (!m_bBroken.exchange(true)) g_nBroken.fetch_add(1);
  }
  // Threads of the link's own: what each runs, and the lane it seals or opens with.
  struct Worker {
    SecureLink* link;
    int lane;
  };
  static std::uint32_t WriterRoutine(void* param);
  static std::uint32_t SealerRoutine(void* param);
  static std::uint32_t ReaderRoutine(void* param);
  static std::uint32_t OpenerRoutine(void* param);
  bool StartWorker(ThreadRoutine routine, int lane, std::atomic<int>* live);
  void WriteBehind();
  void SealAhead(int lane);
  void ReadAhead();
  void OpenAhead(int lane);
  // Seals (opens) the slot that the caller has just marked kOutSealing (kInOpening), and marks it
  // with the outcome.
  void SealSlot(OutSlot& slot, int lane);
  void OpenSlot(InSlot& slot, int lane);
  // The first slot between head and tail that waits for a sealer (an opener), now marked as
  // being sealed (opened) by the caller; null when there is none.
  OutSlot* ClaimToSeal();
  InSlot* ClaimToOpen();
  bool SendDirect(Socket sock, const std::uint8_t* bytes, std::int32_t n);
  // Reads the next record and opens it into out (kRecordMaxPlain bytes); *plain its length.
  bool NextRecord(Socket sock, std::uint8_t* out, std::size_t* plain);
  bool ReceiveDirect(Socket sock, std::uint8_t* buf, std::int32_t n, std::uint8_t mask);
  // Reads into p until it holds at least need bytes of the stream (got of them already there),
  // at most cap: false when the stream ended first.
  bool ReadAtLeast(std::uint8_t* p, std::size_t* got, std::size_t need, std::size_t cap);

  const Spake2Role m_role;
  const bool m_bSecure;
  const bool m_bOwnPassphrase;
  std::string m_ownText;  // the connection's own passphrase until w is derived
  std::atomic<int> m_nState{kPending};
  std::atomic<bool> m_bBroken{false};
  std::atomic<bool> m_bAesGcm{false};  // the records' cipher, once the exchange has keyed them
  PlatEvent m_evState;  // set at each change of m_nState; each waiter that wakes sets it again
  SecureChannel m_channel;

  // --- sending ---
  RecordNumbers m_outNumbers;  // under the send lock
  std::vector<std::uint8_t> m_sealed;  // a record sealed on the sending thread (send lock)
  OutSlot m_out[kOutSlots];
  std::vector<std::uint8_t> m_outBytes;  // the slots' bytes, one slot after the other
  std::atomic<std::uint32_t> m_nOutTail{0};  // records queued; only the sending thread adds
  std::atomic<std::uint32_t> m_nOutHead{0};  // records sent; only the writer adds
  std::atomic<bool> m_bOutFailed{false};     // a record could not be sealed or sent
  std::atomic<bool> m_bOutStop{false};
  std::atomic<bool> m_bWriterWaits{false};   // the writer is about to wait, or waits, for m_evWrite
  std::atomic<int> m_nSealersWait{0};        // sealers about to wait, or waiting, for m_evSeal
  std::atomic<bool> m_bSenderWaits{false};   // the sending thread, for m_evRoom
  int m_nSealers = 0;             // the sealers started (before the writer)
  PlatEvent m_evWrite;            // a record was queued or sealed, or the writer is to stop
  PlatEvent m_evSeal;             // a record was queued, or the sealers are to stop
  PlatEvent m_evRoom;             // a record went out, or sending failed
  PlatEvent m_evOutGone;          // a sending thread of the link ended
  std::atomic<int> m_nOutLive{0};
  bool m_bWriter = false;         // set before the writer starts; read under the send lock
  Socket m_sockWrite = kNoSocket;

  // --- receiving ---
  RecordNumbers m_inNumbers;  // the reader's, or the receiving thread's without a reader
  // Without a reader: records read ahead, the one being handed out opened into m_direct.
  static constexpr std::size_t kReadAhead = 4 * kRecordMaxSize;
  std::vector<std::uint8_t> m_raw;
  std::size_t m_nRawStart = 0;  // the first byte not yet taken into a record
  std::size_t m_nRawEnd = 0;    // the end of the bytes read
  std::vector<std::uint8_t> m_direct;
  const std::uint8_t* m_pPlain = nullptr;
  std::size_t m_nPlainLeft = 0;
  // With a reader: the ring.
  InSlot m_in[kInSlots];
  // The reader's: bytes read ahead of the next slot, many small records in one call of the
  // socket (a long record's rest is read straight into its slot).
  static constexpr std::size_t kStageBytes = 8192;
  std::uint8_t m_stage[kStageBytes] = {};
  std::size_t m_nStageStart = 0;
  std::size_t m_nStageEnd = 0;
  std::atomic<std::uint32_t> m_nInTail{0};  // records read; only the reader adds
  std::atomic<std::uint32_t> m_nInHead{0};  // records taken; only the receiving thread adds
  std::atomic<bool> m_bReaderEnded{false};  // no record will be added any more
  std::atomic<bool> m_bInStop{false};
  std::atomic<bool> m_bTakerWaits{false};   // the receiving thread, for m_evTake
  std::atomic<bool> m_bReaderWaits{false};  // the reader, for m_evFree
  std::atomic<int> m_nOpenersWait{0};
  PlatEvent m_evTake;            // a record was read or opened, or the reader ended
  PlatEvent m_evFree;            // a record was taken, or the reader is to stop
  PlatEvent m_evOpen;            // a record was read, or the openers are to stop
  PlatEvent m_evInGone;          // a receiving thread of the link ended
  std::atomic<int> m_nInLive{0};
  int m_nOpeners = 0;
  bool m_bReader = false;        // set before the reader starts, read by the receiving thread
  Socket m_sockRead = kNoSocket;
  int m_nTaking = -1;            // the slot the receiving thread is taking from, or -1
  std::size_t m_nTaken = 0;      // how much of its plaintext it has taken
  std::atomic<bool> m_bPeerReset{false};
};

// Reads exactly n bytes, each wait for the peer at most silenceMs.
ReadResult ReadExact(Socket sock, std::uint8_t* p, std::int32_t n, int silenceMs) {
  std::int32_t got = 0;
  while (got < n) {
    if (!WaitForPeerBytes(sock, silenceMs)) return ReadResult::kTimeout;
    const std::int32_t r = ReceiveSomeBytes(sock, p + got, n - got);
    if (r == 0) return ReadResult::kClosed;
    got += r;
  }
  ScrambleBytes(p, n);
  return ReadResult::kOk;
}

// Reads one packet of the exchange whose payload is at most maxPayload bytes. The payload of a
// longer one is left unread (the connection is dropped for it anyway).
ReadResult ReadExchangePacket(Socket sock, ExchangePacket* pk, std::size_t maxPayload, int silenceMs) {
  std::uint8_t h[HEADER_SIZE];
  ReadResult r = ReadExact(sock, h, HEADER_SIZE, silenceMs);
  if (r != ReadResult::kOk) return r;
  pk->h.command = Get32(h);
  pk->h.handle = Get32(h + 4);
  pk->h.size = Get32(h + 8);
  pk->h.length = Get32(h + 12);
  if (pk->h.length < 0 || static_cast<std::size_t>(pk->h.length) > maxPayload) return ReadResult::kTooLong;
  return ReadExact(sock, pk->payload, pk->h.length, silenceMs);
}

bool SecureLink::SendExchangePacket(Socket sock, PlatLock& sendLock, std::int32_t command,
                                    const std::uint8_t* payload, std::size_t n) {
  std::uint8_t packet[HEADER_SIZE + kSpake2ShareSize];
  if (n > kSpake2ShareSize) return false;
  Put32(packet, command);
  Put32(packet + 4, 0);
  Put32(packet + 8, 0);
  Put32(packet + 12, static_cast<std::int32_t>(n));
  std::memcpy(packet + HEADER_SIZE, payload, n);
  const auto total = static_cast<std::int32_t>(HEADER_SIZE + n);
  ScrambleBytes(packet, total);
  LockGuard guard(sendLock);
  return SendAllBytes(sock, packet, total);
}

// The exchange's associated data: both greetings as they were sent, so that a greeting changed
// on the way (a feature struck out) fails the confirmation.
bool GreetingsDigest(const std::vector<std::uint8_t>& greetingA, const std::vector<std::uint8_t>& greetingB,
                     std::uint8_t out[kSha256Size]) {
  std::vector<std::uint8_t> data;
  const char kLabel[] = "corvane secure v1 greetings";
  data.insert(data.end(), kLabel, kLabel + sizeof kLabel - 1);
  for (const std::vector<std::uint8_t>* g : {&greetingA, &greetingB}) {
    std::uint8_t len[4];
    Put32(len, static_cast<std::int32_t>(g->size()));
    data.insert(data.end(), len, len + 4);
    data.insert(data.end(), g->begin(), g->end());
  }
  return Sha256(ConstBytes(data), out);
}

SecureOutcome SecureLink::Handshake(Socket sock, PlatLock& sendLock, SecureHandshakeHost& host,
                                    const SecureHandshakeOptions& options) {
  std::uint32_t offer = (options.offer & kAllFeatures & ~kFeatAesGcm) | kFeatSecure;
  if (!options.bNoAesGcm && HardwareAesGcm()) offer |= kFeatAesGcm;
  auto fail = [&](SecureOutcome outcome, const char* line) {
    host.Log(line);
    return outcome;
  };

  // 1. This end's greeting, first thing on the stream.
  std::string hostName;
  if (options.hostUtf8 != nullptr) {
    hostName = options.hostUtf8;
  } else {
    char szHost[256] = "";
    if (GetLocalHostName(szHost, sizeof szHost)) hostName = OsTextToUtf8(szHost);
  }
  std::uint8_t greeting[HEADER_SIZE + kGreetingMaxBytes];
  std::size_t n = PutGreetingPacket(offer, hostName.c_str(), greeting, sizeof greeting);
  if (n == 0) n = PutGreetingPacket(offer, "", greeting, sizeof greeting);
  const std::vector<std::uint8_t> ownGreeting(greeting + HEADER_SIZE, greeting + n);
  ScrambleBytes(greeting, static_cast<int>(n));
  {
    LockGuard guard(sendLock);
    if (n == 0 || !SendAllBytes(sock, greeting, static_cast<std::int32_t>(n))) {
      return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
    }
  }

  // 2. w, while the peer's greeting is on its way.
  std::uint8_t w[kP256ScalarSize];
  if (!LinkW(w)) {
    SecureWipe(w, sizeof w);
    return fail(SecureOutcome::kExchangeFailed, "パスワードから鍵を作れません");
  }
  struct WipeOnExit {
    std::uint8_t* p;
    ~WipeOnExit() { SecureWipe(p, kP256ScalarSize); }
  } wipeW{w};

  // 3. The peer's greeting, which must offer "secure".
  ExchangePacket pk;
  Greeting peer;
  if (ReadExchangePacket(sock, &pk, kGreetingMaxBytes, options.silenceMs) != ReadResult::kOk ||
      pk.h.command != CMD_NOP || !ParseGreeting(pk.payload, static_cast<std::size_t>(pk.h.length), &peer)) {
    return fail(SecureOutcome::kNotSecurePeer, "暗号化できない相手です");
  }
  // The peer's greeting in a line of its own, as on a plain connection.
  char line[kGreetingLineBytes];
  GreetingLine(peer, line, sizeof line);
  host.Log(line);
  if ((peer.features & kFeatSecure) == 0) return fail(SecureOutcome::kNotSecurePeer, "暗号化できない相手です");
  if (options.agreement != nullptr) options.agreement->TakePeerPacket(CMD_NOP, pk.payload, pk.h.length);
  const std::vector<std::uint8_t> peerGreeting(pk.payload, pk.payload + pk.h.length);

  // 4. The shares.
  std::uint8_t aad[kSha256Size];
  const bool bA = m_role == Spake2Role::kA;
  if (!GreetingsDigest(bA ? ownGreeting : peerGreeting, bA ? peerGreeting : ownGreeting, aad)) {
    return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
  }
  Spake2 exchange(m_role, ConstBytes(), ConstBytes(), ConstBytes(aad, sizeof aad));
  std::uint8_t share[kSpake2ShareSize];
  if (!exchange.StartWithW(ConstBytes(w, sizeof w), share) ||
      !SendExchangePacket(sock, sendLock, CMD_KEY_SHARE, share, sizeof share)) {
    return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
  }
  std::uint8_t confirm[kSpake2ConfirmSize];
  if (ReadExchangePacket(sock, &pk, kSpake2ShareSize, options.silenceMs) != ReadResult::kOk ||
      pk.h.command != CMD_KEY_SHARE || pk.h.handle != 0 || pk.h.size != 0 ||
      pk.h.length != static_cast<std::int32_t>(kSpake2ShareSize) ||
      !exchange.Finish(ConstBytes(pk.payload, kSpake2ShareSize), confirm) ||
      !SendExchangePacket(sock, sendLock, CMD_KEY_CONFIRM, confirm, sizeof confirm)) {
    return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
  }

  // 5. The confirmations: only a peer that knew the passphrase can send the one expected.
  if (ReadExchangePacket(sock, &pk, kSpake2ConfirmSize, options.silenceMs) != ReadResult::kOk ||
      pk.h.command != CMD_KEY_CONFIRM || pk.h.handle != 0 || pk.h.size != 0 ||
      pk.h.length != static_cast<std::int32_t>(kSpake2ConfirmSize)) {
    return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
  }
  if (!exchange.VerifyPeer(ConstBytes(pk.payload, kSpake2ConfirmSize))) {
    return fail(SecureOutcome::kWrongPassphrase, "パスワードが一致しません");
  }
  const AeadCipher cipher = SecureRecordCipher(offer, peer.features);
  if (!m_channel.Init(m_role, exchange, cipher)) return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
  m_bAesGcm.store(cipher == AeadCipher::kAes256Gcm, std::memory_order_release);
  host.Log("パスワードを確認しました (暗号化)");
  return SecureOutcome::kAuthenticated;
}

bool SecureLink::SendDirect(Socket sock, const std::uint8_t* bytes, std::int32_t n) {
  if (m_sealed.empty()) m_sealed.resize(kRecordMaxSize);
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(n) < kRecordMaxPlain ? static_cast<std::size_t>(n) : kRecordMaxPlain;
    std::uint64_t number = 0;
    if (!m_outNumbers.Take(&number) ||
        !m_channel.Outgoing(0).SealNumbered(number, ConstBytes(bytes, k), m_sealed.data()) ||
        !SendAllBytes(sock, m_sealed.data(), static_cast<std::int32_t>(k + kRecordOverhead))) {
      return false;
    }
    bytes += k;
    n -= static_cast<std::int32_t>(k);
  }
  return true;
}

// Blocks of bulk data (kWriteBehindMin bytes or more) are copied into the ring, record by
// record, each with its number; the sealers seal them and the writer sends them in order, and
// SendRun returns once the last is queued; a failure shows at the next call. Every smaller block
// (opens, closes, answers, the end of a file) waits until everything before it is out and is
// sealed and sent before SendRun returns, so what a connection's last packets carry is on the
// socket before the connection can be ended after them.
constexpr std::int32_t kWriteBehindMin = 16 * 1024;

bool SecureLink::SendRun(Socket sock, const std::uint8_t* bytes, std::int32_t n) {
  if (State() != kReady) return false;  // nothing leaves unsealed, before or after the exchange
  if (!m_bWriter) return SendDirect(sock, bytes, n);
  const bool bBehind = n >= kWriteBehindMin;
  auto queued = [&] { return m_nOutTail.load(std::memory_order_relaxed) - m_nOutHead.load(); };
  auto ended = [&] { return m_bOutFailed.load() || m_bOutStop.load(); };
  // Waits until at most `most` records are queued. A full ring is waited on until half of it is
  // free (kOutHalf: the writer wakes this thread only then); the end of a burst is looked for a
  // while before sleeping.
  auto waitQueued = [&](std::uint32_t most, bool bSpin) {
    while (queued() > most && !ended()) {
      if (bSpin && SpinUntil([&] { return queued() <= most || ended(); })) break;
      m_bSenderWaits.store(true);
      if (queued() > most && !ended()) m_evRoom.Wait(1000);
      m_bSenderWaits.store(false);
    }
    return !ended();
  };
  // Small blocks: everything queued goes out first.
  if (!bBehind) return waitQueued(0, true) && SendDirect(sock, bytes, n);
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(n) < kRecordMaxPlain ? static_cast<std::size_t>(n) : kRecordMaxPlain;
    if (queued() == kOutSlots && !waitQueued(kOutHalf, false)) return false;
    if (ended()) return false;
    const std::uint32_t tail = m_nOutTail.load(std::memory_order_relaxed);
    OutSlot& slot = m_out[tail % kOutSlots];  // beyond the queued ones: this thread's alone
    if (!m_outNumbers.Take(&slot.number)) return false;
    std::memcpy(slot.bytes + kRecordLengthSize, bytes, k);
    slot.plain = k;
    slot.state.store(kOutToSeal);
    m_nOutTail.store(tail + 1);
    // The writer seals the head itself when nobody has begun it; a sealer is woken only once
    // the writer falls behind.
    const std::uint32_t head = m_nOutHead.load();
    if (m_nSealersWait.load() > 0 && tail + 1 - head >= kWakeBacklog) m_evSeal.Set();
    if (tail == head && m_bWriterWaits.load()) m_evWrite.Set();
    bytes += k;
    n -= static_cast<std::int32_t>(k);
  }
  return true;
}

void SecureLink::SealSlot(OutSlot& slot, int lane) {
  const bool bSealed = m_channel.Outgoing(lane).SealNumbered(
      slot.number, ConstBytes(slot.bytes + kRecordLengthSize, slot.plain), slot.bytes);
  if (!bSealed) m_bOutFailed.store(true);
  slot.state.store(kOutSealed);
  if (m_bWriterWaits.load()) m_evWrite.Set();
}

OutSlot* SecureLink::ClaimToSeal() {
  const std::uint32_t head = m_nOutHead.load();
  const std::uint32_t tail = m_nOutTail.load();
  for (std::uint32_t i = head; i != tail; ++i) {
    OutSlot& slot = m_out[i % kOutSlots];
    int expected = kOutToSeal;
    // A slot sent and queued again meanwhile holds a newer record: still one to seal.
    if (slot.state.load() == kOutToSeal && slot.state.compare_exchange_strong(expected, kOutSealing)) return &slot;
  }
  return nullptr;
}

std::uint32_t SecureLink::WriterRoutine(void* param) {
  const Worker w = *static_cast<Worker*>(param);
  delete static_cast<Worker*>(param);
  w.link->WriteBehind();
  w.link->m_evOutGone.Set();
  w.link->m_nOutLive.fetch_sub(1, std::memory_order_release);  // the last touch of the link
  return 0;
}

std::uint32_t SecureLink::SealerRoutine(void* param) {
  const Worker w = *static_cast<Worker*>(param);
  delete static_cast<Worker*>(param);
  w.link->SealAhead(w.lane);
  w.link->m_evOutGone.Set();
  w.link->m_nOutLive.fetch_sub(1, std::memory_order_release);
  return 0;
}

void SecureLink::WriteBehind() {
  const int lane = 1 + kSealers;  // the one after the sending thread's and the sealers'
  auto ended = [&] { return m_bOutFailed.load() || m_bOutStop.load(); };
  while (!ended()) {
    const std::uint32_t head = m_nOutHead.load(std::memory_order_relaxed);
    OutSlot& slot = m_out[head % kOutSlots];
    auto headState = [&] { return head != m_nOutTail.load() ? slot.state.load() : kOutFree; };
    int state = headState();
    if (state == kOutToSeal) {  // nobody has begun it: sealing it here is sooner than a wake-up
      int expected = kOutToSeal;
      if (slot.state.compare_exchange_strong(expected, kOutSealing)) SealSlot(slot, lane);
      continue;
    }
    if (state != kOutSealed) {
      if (SpinUntil([&] {
            const int now = headState();
            return now == kOutSealed || now == kOutToSeal || ended();
          })) {
        continue;
      }
      m_bWriterWaits.store(true);
      state = headState();
      if (state != kOutSealed && state != kOutToSeal && !ended()) m_evWrite.Wait(1000);
      m_bWriterWaits.store(false);
      continue;
    }
    // The sealed records that follow the head in memory (each before them fills its slot, and the
    // ring does not wrap between them) go out in the same call: fewer, larger sends.
    std::uint32_t end = head + 1;
    std::size_t run = slot.plain + kRecordOverhead;
    const std::uint32_t tail = m_nOutTail.load();
    while (end != tail && end % kOutSlots != 0 && end - head < kSendRunRecords &&
           m_out[(end - 1) % kOutSlots].plain == kRecordMaxPlain && m_out[end % kOutSlots].state.load() == kOutSealed) {
      run += m_out[end % kOutSlots].plain + kRecordOverhead;
      ++end;
    }
    if (!SendAllBytes(m_sockWrite, slot.bytes, static_cast<std::int32_t>(run))) {
      m_bOutFailed.store(true);
      break;
    }
    for (std::uint32_t i = head; i != end; ++i) m_out[i % kOutSlots].state.store(kOutFree);
    m_nOutHead.store(end);
    if (m_bSenderWaits.load() && m_nOutTail.load() - end <= kOutHalf) m_evRoom.Set();
  }
  // Whoever waits learns of the end.
  m_evRoom.Set();
  if (m_nSealersWait.load() > 0) m_evSeal.Set();
}

void SecureLink::SealAhead(int lane) {
  auto ended = [&] { return m_bOutFailed.load() || m_bOutStop.load(); };
  while (!ended()) {
    OutSlot* slot = ClaimToSeal();
    if (slot == nullptr) {
      m_nSealersWait.fetch_add(1);
      slot = ClaimToSeal();
      if (slot == nullptr && !ended()) m_evSeal.Wait(1000);
      m_nSealersWait.fetch_sub(1);
      if (slot == nullptr) continue;
    }
    // The next record, if any, for the next sealer.
    if (m_nSealersWait.load() > 0 && m_nOutTail.load() - m_nOutHead.load() >= kWakeBacklog + 1) m_evSeal.Set();
    SealSlot(*slot, lane);
  }
  if (m_nSealersWait.load() > 0) m_evSeal.Set();
  if (m_bWriterWaits.load()) m_evWrite.Set();
  m_evRoom.Set();
}

bool SecureLink::StartWorker(ThreadRoutine routine, int lane, std::atomic<int>* live) {
  auto* w = new Worker{this, lane};
  live->fetch_add(1, std::memory_order_acq_rel);
  ThreadHandle h = ThreadCreate(routine, w, kThreadPriorityNormal, nullptr);
  if (h == nullptr) {
    live->fetch_sub(1, std::memory_order_acq_rel);
    delete w;
    return false;
  }
  ThreadRelease(h);
  return true;
}

void SecureLink::StartWriter(Socket sock) {
  m_outBytes.resize(kOutSlots * kRecordMaxSize);
  for (std::uint32_t i = 0; i < kOutSlots; ++i) m_out[i].bytes = m_outBytes.data() + i * kRecordMaxSize;
  m_sockWrite = sock;
  // Lanes 1 .. kSealers; lane 0 is the sending thread's own. Sealers that could not be
  // started leave their records to the writer.
  for (int i = 0; i < kSealers; ++i) {
    if (StartWorker(SealerRoutine, 1 + i, &m_nOutLive)) ++m_nSealers;
  }
  m_bWriter = StartWorker(WriterRoutine, 1 + kSealers, &m_nOutLive);
  if (!m_bWriter) {
    m_bOutStop.store(true);
    while (m_nOutLive.load(std::memory_order_acquire) > 0) {
      m_evSeal.Set();
      m_evOutGone.Wait(50);
    }
  }
}

void SecureLink::StopWriter(Socket sock) {
  if (!m_bWriter) return;
  m_bOutStop.store(true);
  m_evWrite.Set();
  for (int i = 0; i < m_nSealers; ++i) m_evSeal.Set();
  SockShutdown(sock);  // wakes a send under way
  while (m_nOutLive.load(std::memory_order_acquire) > 0) {
    if (!m_evOutGone.Wait(50)) {
      m_evWrite.Set();
      m_evSeal.Set();
    }
  }
}

bool SecureLink::ReadAtLeast(std::uint8_t* p, std::size_t* got, std::size_t need, std::size_t cap) {
  while (*got < need) {
    const std::int32_t r = ReceiveSomeBytes(m_sockRead, p + *got, static_cast<std::int32_t>(cap - *got));
    if (r == 0) {
      if (SockLastErrorWasReset()) m_bPeerReset = true;
      return false;
    }
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the next record, as much ahead as the socket has, and opens it into out.
bool SecureLink::NextRecord(Socket sock, std::uint8_t* out, std::size_t* plainLength) {
  if (m_raw.empty()) m_raw.resize(kReadAhead);
  auto have = [this] { return m_nRawEnd - m_nRawStart; };
  auto fill = [&](std::size_t need) {
    if (m_nRawStart + need > m_raw.size()) {  // move the record begun to the front
      std::memmove(m_raw.data(), m_raw.data() + m_nRawStart, have());
      m_nRawEnd -= m_nRawStart;
      m_nRawStart = 0;
    }
    while (have() < need) {
      const std::int32_t r = ReceiveSomeBytes(sock, m_raw.data() + m_nRawEnd,
                                              static_cast<std::int32_t>(m_raw.size() - m_nRawEnd));
      if (r == 0) {
        if (SockLastErrorWasReset()) m_bPeerReset = true;
        return false;
      }
      m_nRawEnd += static_cast<std::size_t>(r);
    }
    return true;
  };
  if (!fill(kRecordLengthSize)) return false;
  const std::size_t plain = RecordPlainLength(m_raw.data() + m_nRawStart);
  if (plain == 0) {
    NoteBroken();
    return false;
  }
  const std::size_t total = plain + kRecordOverhead;
  if (!fill(total)) return false;
  std::uint64_t number = 0;
  if (!m_inNumbers.Take(&number) ||
      !m_channel.Incoming(0).OpenNumbered(number, ConstBytes(m_raw.data() + m_nRawStart, total), out)) {
    NoteBroken();
    return false;
  }
  *plainLength = plain;
  m_nRawStart += total;
  return true;
}

bool SecureLink::ReceiveDirect(Socket sock, std::uint8_t* buf, std::int32_t n, std::uint8_t mask) {
  while (n > 0) {
    if (m_nPlainLeft == 0) {
      if (m_direct.empty()) m_direct.resize(kRecordMaxPlain);
      if (!NextRecord(sock, m_direct.data(), &m_nPlainLeft)) return false;
      m_pPlain = m_direct.data();
    }
    const std::size_t k = static_cast<std::size_t>(n) < m_nPlainLeft ? static_cast<std::size_t>(n) : m_nPlainLeft;
    CopyMaskedPastCache(buf, m_pPlain, k, mask);
    m_pPlain += k;
    m_nPlainLeft -= k;
    buf += k;
    n -= static_cast<std::int32_t>(k);
  }
  return true;
}

void SecureLink::OpenSlot(InSlot& slot, int lane) {
  const bool bOpen = m_channel.Incoming(lane).OpenNumbered(slot.number, ConstBytes(slot.bytes.data(), slot.total),
                                                           slot.bytes.data() + kRecordLengthSize);
  if (!bOpen) {
    NoteBroken();
    m_bInStop.store(true);  // nothing after it counts: the reader and the openers stop
  }
  slot.state.store(bOpen ? kInOpen : kInBad);
  if (m_bTakerWaits.load()) m_evTake.Set();
}

InSlot* SecureLink::ClaimToOpen() {
  const std::uint32_t head = m_nInHead.load();
  const std::uint32_t tail = m_nInTail.load();
  for (std::uint32_t i = head; i != tail; ++i) {
    InSlot& slot = m_in[i % kInSlots];
    int expected = kInToOpen;
    if (slot.state.load() == kInToOpen && slot.state.compare_exchange_strong(expected, kInOpening)) return &slot;
  }
  return nullptr;
}

bool SecureLink::ReceiveRun(Socket sock, std::uint8_t* buf, std::int32_t n, std::uint8_t mask) {
  if (State() != kReady) return false;
  if (!m_bReader) return !m_bBroken.load() && ReceiveDirect(sock, buf, n, mask);
  // The records before one that did not open are handed out; the stream ends at that one.
  while (n > 0) {
    if (m_nTaking < 0) {
      const std::uint32_t head = m_nInHead.load(std::memory_order_relaxed);
      InSlot& slot = m_in[head % kInSlots];
      // The head's state; kInFree while nothing is read, kInBad once nothing more will be.
      auto headState = [&]() -> int {
        const bool bEnded = m_bReaderEnded.load();
        if (head != m_nInTail.load()) return slot.state.load();
        return bEnded ? kInBad : kInFree;
      };
      for (;;) {
        const int state = headState();
        if (state == kInOpen || state == kInBad) break;
        if (state == kInToOpen) {  // nobody has begun it: sooner opened here than after a wake-up
          int expected = kInToOpen;
          if (slot.state.compare_exchange_strong(expected, kInOpening)) OpenSlot(slot, 0);
          continue;
        }
        if (SpinUntil([&] {
              const int now = headState();
              return now == kInOpen || now == kInBad || now == kInToOpen;
            })) {
          continue;
        }
        m_bTakerWaits.store(true);
        const int again = headState();
        if (again != kInOpen && again != kInBad && again != kInToOpen) m_evTake.Wait(1000);
        m_bTakerWaits.store(false);
      }
      if (headState() != kInOpen) return false;
      m_nTaking = static_cast<int>(head % kInSlots);
      m_nTaken = 0;
    }
    InSlot& slot = m_in[m_nTaking];
    const std::size_t plain = slot.total - kRecordOverhead;
    const std::size_t left = plain - m_nTaken;
    const std::size_t k = static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left;
    CopyMaskedPastCache(buf, slot.bytes.data() + kRecordLengthSize + m_nTaken, k, mask);
    m_nTaken += k;
    buf += k;
    n -= static_cast<std::int32_t>(k);
    if (m_nTaken == plain) {
      slot.state.store(kInFree);
      const std::uint32_t head = m_nInHead.load(std::memory_order_relaxed) + 1;
      m_nInHead.store(head);
      m_nTaking = -1;
      if (m_bReaderWaits.load() && m_nInTail.load() - head <= kInHalf) m_evFree.Set();
    }
  }
  return true;
}

std::uint32_t SecureLink::ReaderRoutine(void* param) {
  const Worker w = *static_cast<Worker*>(param);
  delete static_cast<Worker*>(param);
  w.link->ReadAhead();
  w.link->m_evInGone.Set();
  w.link->m_nInLive.fetch_sub(1, std::memory_order_release);  // the last touch of the link
  return 0;
}

std::uint32_t SecureLink::OpenerRoutine(void* param) {
  const Worker w = *static_cast<Worker*>(param);
  delete static_cast<Worker*>(param);
  w.link->OpenAhead(w.lane);
  w.link->m_evInGone.Set();
  w.link->m_nInLive.fetch_sub(1, std::memory_order_release);
  return 0;
}

void SecureLink::ReadAhead() {
  auto used = [&] { return m_nInTail.load(std::memory_order_relaxed) - m_nInHead.load(); };
  for (;;) {
    // A full ring is waited on until half of it is free: the receiving thread wakes this one
    // only then.
    if (used() == kInSlots) {
      while (used() > kInHalf && !m_bInStop.load()) {
        m_bReaderWaits.store(true);
        if (used() > kInHalf && !m_bInStop.load()) m_evFree.Wait(1000);
        m_bReaderWaits.store(false);
      }
    }
    if (m_bInStop.load()) break;
    const std::uint32_t tail = m_nInTail.load(std::memory_order_relaxed);
    InSlot& slot = m_in[tail % kInSlots];  // beyond the read ones: this thread's alone
    std::uint8_t* p = slot.bytes.data();
    if (m_nStageEnd - m_nStageStart < kRecordLengthSize) {  // the length, and whatever follows it
      const std::size_t staged = m_nStageEnd - m_nStageStart;
      std::memmove(m_stage, m_stage + m_nStageStart, staged);
      m_nStageStart = 0;
      m_nStageEnd = staged;
      if (!ReadAtLeast(m_stage, &m_nStageEnd, kRecordLengthSize, kStageBytes)) break;
    }
    const std::size_t plain = RecordPlainLength(m_stage + m_nStageStart);
    if (plain == 0) {
      NoteBroken();
      break;
    }
    const std::size_t total = plain + kRecordOverhead;
    std::size_t got = m_nStageEnd - m_nStageStart < total ? m_nStageEnd - m_nStageStart : total;
    std::memcpy(p, m_stage + m_nStageStart, got);
    m_nStageStart += got;
    if (got < total) {
      // The rest straight into the slot, and at most the next record's length after it: one
      // call of the socket a record while the peer keeps sending.
      if (!ReadAtLeast(p, &got, total, total + kRecordLengthSize)) break;
      m_nStageStart = 0;
      m_nStageEnd = got - total;
      std::memcpy(m_stage, p + total, m_nStageEnd);
    }
    slot.total = total;
    if (!m_inNumbers.Take(&slot.number)) {
      NoteBroken();
      break;
    }
    slot.state.store(kInToOpen);
    m_nInTail.store(tail + 1);
    // The receiving thread opens the head itself when nobody has begun it; an opener is woken
    // only for bulk records that wait behind it.
    const std::uint32_t head = m_nInHead.load();
    if (plain >= kOffloadMin && m_nOpenersWait.load() > 0 && tail + 1 - head >= kWakeBacklog) m_evOpen.Set();
    if (tail == head && m_bTakerWaits.load()) m_evTake.Set();
  }
  m_bReaderEnded.store(true);
  m_evTake.Set();
  if (m_nOpenersWait.load() > 0) m_evOpen.Set();
}

void SecureLink::OpenAhead(int lane) {
  for (;;) {
    if (m_bInStop.load()) break;
    InSlot* slot = ClaimToOpen();
    if (slot == nullptr) {
      const bool bEnded = m_bReaderEnded.load();
      m_nOpenersWait.fetch_add(1);
      slot = ClaimToOpen();
      if (slot == nullptr && !bEnded && !m_bInStop.load()) m_evOpen.Wait(1000);
      m_nOpenersWait.fetch_sub(1);
      if (slot == nullptr && bEnded) break;
      if (slot == nullptr) continue;
    }
    if (m_nOpenersWait.load() > 0 && m_nInTail.load() - m_nInHead.load() >= kWakeBacklog + 1) m_evOpen.Set();
    OpenSlot(*slot, lane);
  }
  if (m_nOpenersWait.load() > 0) m_evOpen.Set();
  if (m_bTakerWaits.load()) m_evTake.Set();
}

void SecureLink::StartReader(Socket sock) {
  for (InSlot& slot : m_in) slot.bytes.resize(kRecordMaxSize + kRecordLengthSize);
  m_sockRead = sock;
  // Lanes 1 .. kOpeners; lane 0 is the receiving thread's, which opens the head record itself
  // when no opener has begun it (so openers that could not be started only cost speed).
  for (int i = 0; i < kOpeners; ++i) {
    if (StartWorker(OpenerRoutine, 1 + i, &m_nInLive)) ++m_nOpeners;
  }
  m_bReader = StartWorker(ReaderRoutine, 0, &m_nInLive);
  if (!m_bReader) {
    m_bInStop.store(true);
    while (m_nInLive.load(std::memory_order_acquire) > 0) {
      m_evOpen.Set();
      m_evInGone.Wait(50);
    }
  }
}

void SecureLink::StopReader(Socket sock) {
  if (!m_bReader) return;
  m_bInStop.store(true);
  m_evFree.Set();
  for (int i = 0; i < m_nOpeners; ++i) m_evOpen.Set();
  SockShutdown(sock);  // wakes a read under way
  while (m_nInLive.load(std::memory_order_acquire) > 0) {
    if (!m_evInGone.Wait(50)) {
      m_evFree.Set();
      m_evOpen.Set();
    }
  }
}

// --- the connections' table ---
struct LinkSlot {
  Socket sock;
  SecureLink* link;
};
constexpr int kLinkSlots = 8;
PlatLock g_linkLock;
LinkSlot g_links[kLinkSlots] = {{kNoSocket, nullptr}, {kNoSocket, nullptr}, {kNoSocket, nullptr},
                                {kNoSocket, nullptr}, {kNoSocket, nullptr}, {kNoSocket, nullptr},
                                {kNoSocket, nullptr}, {kNoSocket, nullptr}};

SecureLink* FindLink(Socket sock) {
  LockGuard guard(g_linkLock);
  for (const LinkSlot& slot : g_links) {
    if (slot.sock == sock && slot.link != nullptr) return slot.link;
  }
  return nullptr;
}

void BeginLink(Socket sock, SecureLink* link) {
  DetachBlockChannel(sock);
  LockGuard guard(g_linkLock);
  LinkSlot* pFree = nullptr;
  for (LinkSlot& slot : g_links) {
    // A state left by a socket whose number came back without SecureLinkEnd: a worker of that
    // old connection may still hold it, so it is given up, not freed.
    if (slot.sock == sock) slot = {kNoSocket, nullptr};
    if (slot.sock == kNoSocket && pFree == nullptr) pFree = &slot;
  }
  // A secure connection is attached before its workers start, so nothing of theirs can pass
  // unsealed; with no room left it could not be kept from that, so it is not let start at all.
  if (pFree == nullptr || (link->Secure() && !AttachBlockChannel(sock, link))) {
    SockShutdown(sock);
    delete link;
    return;
  }
  *pFree = {sock, link};
}

}  // namespace

void SetSecurePassphrase(const char* text) {
  std::string utf8 = text != nullptr ? OsTextToUtf8(text) : std::string();
  LockGuard guard(g_secretLock);
  WipeText(&g_secretText);
  SecureWipe(g_w, sizeof g_w);
  g_bHaveW = false;
  ++g_nSecretGeneration;
  std::string normal = NormalizePassphrase(utf8);
  g_bSecretSet = !normal.empty();
  WipeText(&normal);
  if (g_bSecretSet) g_secretText = utf8;
  WipeText(&utf8);
}

bool SecurePassphraseSet() {
  LockGuard guard(g_secretLock);
  return g_bSecretSet;
}

bool SetSecurePassphraseFromEnvironment() {
  const char* env = std::getenv("CORVANE_SECRET");
  if (env == nullptr || env[0] == '\0') return false;
  SetSecurePassphrase(env);
  return SecurePassphraseSet();
}

int SecureFailedAttempts() { return g_nFailed.load(); }
int SecureBrokenConnections() { return g_nBroken.load(); }
int SecureFailuresInARow() { return g_nFailedInARow.load(); }

int SecureRetryDelayMs() {
  const int n = g_nFailedInARow.load();
  if (n <= 0) return 0;
  if (n > 15) return kSecureRetryMaxMs;
  const int ms = 1000 << (n - 1);
  return ms < kSecureRetryMaxMs ? ms : kSecureRetryMaxMs;
}

void SecureLinkBegin(Socket sock, Spake2Role role) {
  BeginLink(sock, new SecureLink(role, SecurePassphraseSet(), false, nullptr));
}

void SecureLinkBeginWithPassphrase(Socket sock, Spake2Role role, const char* passphrase) {
  const bool bSecure = passphrase != nullptr && passphrase[0] != '\0';
  BeginLink(sock, new SecureLink(role, bSecure, true, passphrase));
}

void SecureLinkEnd(Socket sock) {
  DetachBlockChannel(sock);
  SecureLink* link = nullptr;
  {
    LockGuard guard(g_linkLock);
    for (LinkSlot& slot : g_links) {
      if (slot.sock == sock) {
        link = slot.link;
        slot = {kNoSocket, nullptr};
      }
    }
  }
  if (link != nullptr) {
    link->StopWriter(sock);
    link->StopReader(sock);
  }
  delete link;
}

bool SecureLinkPeerReset(Socket sock) {
  SecureLink* link = FindLink(sock);
  return link != nullptr && link->PeerReset();
}

bool SecureLinkIsSecure(Socket sock) {
  SecureLink* link = FindLink(sock);
  return link != nullptr && link->Secure();
}

bool SecureLinkUsesAesGcm(Socket sock) {
  SecureLink* link = FindLink(sock);
  return link != nullptr && link->UsesAesGcm();
}

AeadCipher SecureRecordCipher(std::uint32_t ownOffer, std::uint32_t peerOffer) {
  return (ownOffer & peerOffer & kFeatAesGcm) != 0 ? AeadCipher::kAes256Gcm : AeadCipher::kChaCha20Poly1305;
}

bool SecureLinkBroken(Socket sock) {
  SecureLink* link = FindLink(sock);
  return link != nullptr && link->Broken();
}

SecureOutcome SecureLinkHandshake(Socket sock, PlatLock& sendLock, SecureHandshakeHost& host,
                                  const SecureHandshakeOptions& options) {
  SecureLink* link = FindLink(sock);
  if (link == nullptr && SecurePassphraseSet()) {
    // Every connection is begun where its socket is made; one that was not is not let pass plain.
    g_nFailed.fetch_add(1);
    g_nFailedInARow.fetch_add(1);
    host.Log("鍵交換に失敗しました");
    return SecureOutcome::kExchangeFailed;
  }
  if (link == nullptr || !link->Secure()) return SecureOutcome::kPlain;
  const SecureOutcome outcome = link->Handshake(sock, sendLock, host, options);
  if (outcome == SecureOutcome::kAuthenticated) {
    g_nFailedInARow = 0;
    link->StartReader(sock);
    link->StartWriter(sock);
    link->SetState(kReady);
  } else {
    g_nFailed.fetch_add(1);
    g_nFailedInARow.fetch_add(1);
    link->SetState(kFailed);
  }
  return outcome;
}

bool SecureLinkWaitReady(Socket sock, bool (*ended)(void*), void* ctx) {
  SecureLink* link = FindLink(sock);
  if (link == nullptr) return !SecurePassphraseSet();  // a connection never begun: plain only without a passphrase
  if (!link->Secure()) return true;
  for (;;) {
    const int state = link->State();
    if (state != kPending) {
      link->WakeNextWaiter();
      return state == kReady;
    }
    if (ended != nullptr && ended(ctx)) return false;
    link->WaitState(100);
  }
}
