// The secure channel of a connection: the program's passphrase, the exchange after the greetings
// and the sealed records under SendBlock and ReceiveBlock.
#include "link/secure_link.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/greeting.h"
#include "link/passphrase.h"
#include "link/secure_record.h"
#include "platform/crypto.h"
#include "platform/net.h"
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
  bool ReceiveRun(Socket sock, std::uint8_t* buf, std::int32_t n) override;

  // After the exchange: a thread of the link's own reads and opens the peer's records ahead,
  // so that the receiving thread only takes their plaintext. Without it (it could not be
  // started) the receiving thread reads and opens them itself.
  void StartReader(Socket sock);
  // Ends the reading thread (shutting the socket down) and returns once it is gone.
  void StopReader(Socket sock);
  bool PeerReset() const { return m_bPeerReset.load(); }
  // After the exchange: a thread of the link's own hands sealed records of bulk data to the
  // socket while the sending thread seals the next (see SendRun).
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
  // Reads the next record and opens it into out (kRecordMaxPlain bytes); *plain its length.
  bool NextRecord(Socket sock, std::uint8_t* out, std::size_t* plain);
  static std::uint32_t ReaderRoutine(void* param);
  static std::uint32_t WriterRoutine(void* param);
  void WriteBehind();
  bool SendDirect(Socket sock, const std::uint8_t* bytes, std::int32_t n);
  void ReadAhead();
  bool ReceiveDirect(Socket sock, std::uint8_t* buf, std::int32_t n);

  const Spake2Role m_role;
  const bool m_bSecure;
  const bool m_bOwnPassphrase;
  std::string m_ownText;  // the connection's own passphrase until w is derived
  std::atomic<int> m_nState{kPending};
  std::atomic<bool> m_bBroken{false};
  PlatEvent m_evState;  // set at each change of m_nState; each waiter that wakes sets it again
  SecureChannel m_channel;
  // Sealing, under the send lock: one record at a time.
  std::vector<std::uint8_t> m_sealed;
  // Opening, on the receiving thread only: records read ahead, the one being handed out opened in place.
  static constexpr std::size_t kReadAhead = 4 * kRecordMaxSize;
  std::vector<std::uint8_t> m_raw = std::vector<std::uint8_t>(kReadAhead);
  std::size_t m_nRawStart = 0;  // the first byte not yet taken into a record
  std::size_t m_nRawEnd = 0;    // the end of the bytes read
  const std::uint8_t* m_pPlain = nullptr;
  std::size_t m_nPlainLeft = 0;
  // The records opened ahead: m_nFull slots from m_nHead on hold plaintext, in order.
  static constexpr int kSlots = 8;
  std::vector<std::uint8_t> m_slots[kSlots];
  std::size_t m_slotLength[kSlots] = {};
  PlatLock m_ringLock;
  int m_nHead = 0;               // under m_ringLock
  int m_nFull = 0;               // under m_ringLock
  bool m_bReaderEnded = false;   // under m_ringLock: no slot will be filled any more
  bool m_bStopReader = false;    // under m_ringLock
  bool m_bTakerWaits = false;    // under m_ringLock: the receiving thread waits for m_evFull
  bool m_bReaderWaits = false;   // under m_ringLock: the reader waits for m_evFree
  PlatEvent m_evFull;            // a slot was filled, or the reader ended
  PlatEvent m_evFree;            // a slot was taken, or the reader is to stop
  PlatEvent m_evReaderGone;
  std::atomic<bool> m_bReaderGone{false};
  bool m_bReader = false;        // set before the reader starts, read by the receiving thread
  Socket m_sockRead = kNoSocket;
  int m_nTaking = -1;            // the slot the receiving thread is taking from, or -1
  std::size_t m_nTaken = 0;      // how much of it it has taken
  std::atomic<bool> m_bPeerReset{false};
  // Sealed records waiting for the writer: m_nSendFull slots from m_nSendHead on, in order.
  static constexpr int kSendSlots = 4;
  std::vector<std::uint8_t> m_sendSlots[kSendSlots];
  std::size_t m_sendLength[kSendSlots] = {};
  PlatLock m_sendRingLock;
  int m_nSendHead = 0;            // under m_sendRingLock
  int m_nSendFull = 0;            // under m_sendRingLock
  bool m_bSendFailed = false;     // under m_sendRingLock: a record could not be sent
  bool m_bStopWriter = false;     // under m_sendRingLock
  bool m_bWriterWaits = false;    // under m_sendRingLock
  bool m_bSealerWaits = false;    // under m_sendRingLock
  PlatEvent m_evWork;             // a record was queued, or the writer is to stop
  PlatEvent m_evSent;             // a record went out, or sending failed
  PlatEvent m_evWriterGone;
  std::atomic<bool> m_bWriterGone{false};
  bool m_bWriter = false;         // set before the writer starts; read under the send lock
  Socket m_sockWrite = kNoSocket;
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
  const std::uint32_t offer = (options.offer & kAllFeatures) | kFeatSecure;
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
      pk.h.command != CMD_NOP || !ParseGreeting(pk.payload, static_cast<std::size_t>(pk.h.length), &peer) ||
      (peer.features & kFeatSecure) == 0) {
    return fail(SecureOutcome::kNotSecurePeer, "暗号化できない相手です");
  }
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
  if (!m_channel.Init(m_role, exchange)) return fail(SecureOutcome::kExchangeFailed, "鍵交換に失敗しました");
  host.Log("パスワードを確認しました (暗号化)");
  return SecureOutcome::kAuthenticated;
}

bool SecureLink::SendDirect(Socket sock, const std::uint8_t* bytes, std::int32_t n) {
  if (m_sealed.empty()) m_sealed.resize(kRecordMaxSize);
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(n) < kRecordMaxPlain ? static_cast<std::size_t>(n) : kRecordMaxPlain;
    if (!m_channel.Outgoing().Seal(ConstBytes(bytes, k), m_sealed.data()) ||
        !SendAllBytes(sock, m_sealed.data(), static_cast<std::int32_t>(k + kRecordOverhead))) {
      return false;
    }
    bytes += k;
    n -= static_cast<std::int32_t>(k);
  }
  return true;
}

// Blocks of bulk data (kWriteBehindMin bytes or more) are sealed here and handed to the writer,
// so that the sending thread seals the next while this one goes out; SendRun returns once the
// records before it are out, and a failure shows at the next call. Every smaller block (opens,
// closes, answers, the end of a file) waits until everything before it is out and goes out
// before SendRun returns, so what a connection's last packets carry is on the socket before the
// connection can be ended after them.
constexpr std::int32_t kWriteBehindMin = 16 * 1024;

bool SecureLink::SendRun(Socket sock, const std::uint8_t* bytes, std::int32_t n) {
  if (State() != kReady) return false;  // nothing leaves unsealed, before or after the exchange
  if (!m_bWriter) return SendDirect(sock, bytes, n);
  const bool bBehind = n >= kWriteBehindMin;
  m_sendRingLock.Lock();
  // Small blocks: everything queued first. Bulk: a free slot for each record.
  for (;;) {
    const bool bRoom = bBehind ? m_nSendFull < kSendSlots : m_nSendFull == 0;
    if (m_bSendFailed || m_bStopWriter || bRoom) break;
    m_bSealerWaits = true;
    m_sendRingLock.Unlock();
    m_evSent.Wait(1000);
    m_sendRingLock.Lock();
  }
  m_bSealerWaits = false;
  const bool bOk = !m_bSendFailed && !m_bStopWriter;
  m_sendRingLock.Unlock();
  if (!bOk) return false;
  if (!bBehind) return SendDirect(sock, bytes, n);
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(n) < kRecordMaxPlain ? static_cast<std::size_t>(n) : kRecordMaxPlain;
    int slot = -1;
    m_sendRingLock.Lock();
    while (!m_bSendFailed && !m_bStopWriter && m_nSendFull == kSendSlots) {
      m_bSealerWaits = true;
      m_sendRingLock.Unlock();
      m_evSent.Wait(1000);
      m_sendRingLock.Lock();
    }
    m_bSealerWaits = false;
    if (!m_bSendFailed && !m_bStopWriter) slot = (m_nSendHead + m_nSendFull) % kSendSlots;
    m_sendRingLock.Unlock();
    if (slot < 0 || !m_channel.Outgoing().Seal(ConstBytes(bytes, k), m_sendSlots[slot].data())) return false;
    bool bWake = false;
    {
      LockGuard guard(m_sendRingLock);
      m_sendLength[slot] = k + kRecordOverhead;
      ++m_nSendFull;
      bWake = m_bWriterWaits;
    }
    if (bWake) m_evWork.Set();
    bytes += k;
    n -= static_cast<std::int32_t>(k);
  }
  return true;
}

std::uint32_t SecureLink::WriterRoutine(void* param) {
  static_cast<SecureLink*>(param)->WriteBehind();
  return 0;
}

void SecureLink::WriteBehind() {
  for (;;) {
    m_sendRingLock.Lock();
    while (m_nSendFull == 0 && !m_bStopWriter) {
      m_bWriterWaits = true;
      m_sendRingLock.Unlock();
      m_evWork.Wait(1000);
      m_sendRingLock.Lock();
    }
    m_bWriterWaits = false;
    const int slot = m_bStopWriter ? -1 : m_nSendHead;
    m_sendRingLock.Unlock();
    const bool bSent = slot >= 0 && SendAllBytes(m_sockWrite, m_sendSlots[slot].data(),
                                                  static_cast<std::int32_t>(m_sendLength[slot]));
    bool bWake = false;
    {
      LockGuard guard(m_sendRingLock);
      if (bSent) {
        m_nSendHead = (m_nSendHead + 1) % kSendSlots;
        --m_nSendFull;
      } else {
        m_bSendFailed = true;
      }
      bWake = m_bSealerWaits || !bSent;
    }
    if (bWake) m_evSent.Set();
    if (!bSent) break;
  }
  m_evSent.Set();
  m_evWriterGone.Set();
  m_bWriterGone.store(true, std::memory_order_release);  // the last touch of this object
}

void SecureLink::StartWriter(Socket sock) {
  for (std::vector<std::uint8_t>& slot : m_sendSlots) slot.resize(kRecordMaxSize);
  m_sockWrite = sock;
  m_bWriter = true;
  ThreadHandle h = ThreadCreate(WriterRoutine, this, kThreadPriorityNormal, nullptr);
  if (h == nullptr) {
    m_bWriter = false;
    return;
  }
  ThreadRelease(h);
}

void SecureLink::StopWriter(Socket sock) {
  if (!m_bWriter) return;
  {
    LockGuard guard(m_sendRingLock);
    m_bStopWriter = true;
  }
  m_evWork.Set();
  SockShutdown(sock);  // wakes a send under way
  while (!m_bWriterGone.load(std::memory_order_acquire)) m_evWriterGone.Wait(50);
}

// Reads the next record, as much ahead as the socket has, and opens it into out.
bool SecureLink::NextRecord(Socket sock, std::uint8_t* out, std::size_t* plainLength) {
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
    if (!m_bBroken.exchange(true)) g_nBroken.fetch_add(1);
    return false;
  }
  const std::size_t total = plain + kRecordOverhead;
  if (!fill(total)) return false;
  if (!m_channel.Incoming().Open(ConstBytes(m_raw.data() + m_nRawStart, total), out)) {
    if (!m_bBroken.exchange(true)) g_nBroken.fetch_add(1);
    return false;
  }
  *plainLength = plain;
  m_nRawStart += total;
  return true;
}

bool SecureLink::ReceiveDirect(Socket sock, std::uint8_t* buf, std::int32_t n) {
  while (n > 0) {
    if (m_nPlainLeft == 0) {
      if (m_slots[0].empty()) m_slots[0].resize(kRecordMaxPlain);
      if (!NextRecord(sock, m_slots[0].data(), &m_nPlainLeft)) return false;
      m_pPlain = m_slots[0].data();
    }
    const std::size_t k = static_cast<std::size_t>(n) < m_nPlainLeft ? static_cast<std::size_t>(n) : m_nPlainLeft;
    std::memcpy(buf, m_pPlain, k);
    m_pPlain += k;
    m_nPlainLeft -= k;
    buf += k;
    n -= static_cast<std::int32_t>(k);
  }
  return true;
}

bool SecureLink::ReceiveRun(Socket sock, std::uint8_t* buf, std::int32_t n) {
  if (State() != kReady || m_bBroken.load()) return false;
  if (!m_bReader) return ReceiveDirect(sock, buf, n);
  while (n > 0) {
    if (m_nTaking < 0) {
      m_ringLock.Lock();
      while (m_nFull == 0 && !m_bReaderEnded) {
        m_bTakerWaits = true;
        m_ringLock.Unlock();
        m_evFull.Wait(1000);
        m_ringLock.Lock();
      }
      m_bTakerWaits = false;
      const bool bHave = m_nFull > 0;
      m_nTaking = bHave ? m_nHead : -1;
      m_ringLock.Unlock();
      if (!bHave) return false;
      m_nTaken = 0;
    }
    const std::size_t left = m_slotLength[m_nTaking] - m_nTaken;
    const std::size_t k = static_cast<std::size_t>(n) < left ? static_cast<std::size_t>(n) : left;
    std::memcpy(buf, m_slots[m_nTaking].data() + m_nTaken, k);
    m_nTaken += k;
    buf += k;
    n -= static_cast<std::int32_t>(k);
    if (m_nTaken == m_slotLength[m_nTaking]) {
      bool bWake = false;
      {
        LockGuard guard(m_ringLock);
        m_nHead = (m_nHead + 1) % kSlots;
        --m_nFull;
        bWake = m_bReaderWaits;  // a wake-up for every record would cost more than the record
      }
      m_nTaking = -1;
      if (bWake) m_evFree.Set();
    }
  }
  return true;
}

std::uint32_t SecureLink::ReaderRoutine(void* param) {
  static_cast<SecureLink*>(param)->ReadAhead();
  return 0;
}

void SecureLink::ReadAhead() {
  for (;;) {
    int slot = -1;
    m_ringLock.Lock();
    while (m_nFull == kSlots && !m_bStopReader) {
      m_bReaderWaits = true;
      m_ringLock.Unlock();
      m_evFree.Wait(1000);
      m_ringLock.Lock();
    }
    m_bReaderWaits = false;
    if (!m_bStopReader) slot = (m_nHead + m_nFull) % kSlots;
    m_ringLock.Unlock();
    std::size_t plain = 0;
    if (slot < 0 || !NextRecord(m_sockRead, m_slots[slot].data(), &plain)) break;
    bool bWake = false;
    {
      LockGuard guard(m_ringLock);
      m_slotLength[slot] = plain;
      ++m_nFull;
      bWake = m_bTakerWaits;
    }
    if (bWake) m_evFull.Set();
  }
  {
    LockGuard guard(m_ringLock);
    m_bReaderEnded = true;
  }
  m_evFull.Set();
  m_evReaderGone.Set();
  m_bReaderGone.store(true, std::memory_order_release);  // the last touch of this object
}

void SecureLink::StartReader(Socket sock) {
  for (std::vector<std::uint8_t>& slot : m_slots) slot.resize(kRecordMaxPlain);
  m_sockRead = sock;
  m_bReader = true;
  ThreadHandle h = ThreadCreate(ReaderRoutine, this, kThreadPriorityNormal, nullptr);
  if (h == nullptr) {
    m_bReader = false;
    return;
  }
  ThreadRelease(h);
}

void SecureLink::StopReader(Socket sock) {
  if (!m_bReader) return;
  {
    LockGuard guard(m_ringLock);
    m_bStopReader = true;
  }
  m_evFree.Set();
  SockShutdown(sock);  // wakes a read under way
  while (!m_bReaderGone.load(std::memory_order_acquire)) m_evReaderGone.Wait(50);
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
