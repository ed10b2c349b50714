// The secure channel of one connection over real loopback sockets: the exchange after the
// greetings, what goes on the wire before and after it, and the sealed blocks.
#include "link/secure_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/greeting.h"
#include "link/protocol.h"
#include "link/secure_record.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two ends of one loopback TCP connection: client (connecting) and server (accepted).
struct LoopbackPair {
  Socket client = kNoSocket;
  Socket server = kNoSocket;

  LoopbackPair() {
    Socket listening = SockCreateStream();
    SockAddr4 addr{};
    addr.family = kFamilyInet;
    addr.addrNet = ParseDottedIPv4("127.0.0.1");
    SockAddr4 bound{};
    if (SockBind(listening, addr) && SockListen(listening, 1) && SockGetLocalAddr(listening, &bound)) {
      addr.portNet = bound.portNet;
      client = SockCreateStream();
      if (client != kNoSocket && SockConnect(client, addr)) server = SockAccept(listening, nullptr);
    }
    SockClose(listening);
    SockSetNonBlocking(server, false);
  }
  ~LoopbackPair() {
    SecureLinkEnd(client);
    SecureLinkEnd(server);
    SockClose(client);
    SockClose(server);
  }
};

class LogHost : public SecureHandshakeHost {
 public:
  void Log(const char* line) override {
    LockGuard guard(m_lock);
    m_lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    LockGuard guard(m_lock);
    return m_lines;
  }

 private:
  PlatLock m_lock;
  std::vector<std::string> m_lines;
};

// One end: its send lock, its log and the outcome of its exchange.
struct End {
  Socket sock = kNoSocket;
  PlatLock sendLock;
  LogHost log;
  SecureOutcome outcome = SecureOutcome::kPlain;
};

// Without "aes-gcm", so that the greetings read the same on every processor; the cipher's own
// tests offer it.
SecureHandshakeOptions Options(int silenceMs = kSecureSilenceMs) {
  SecureHandshakeOptions o;
  o.hostUtf8 = "pc";
  o.silenceMs = silenceMs;
  o.bNoAesGcm = true;
  return o;
}

// Runs both ends' exchanges at once.
void Exchange(End& a, End& b, const SecureHandshakeOptions& oa = Options(), const SecureHandshakeOptions& ob = Options()) {
  std::thread tb([&] { b.outcome = SecureLinkHandshake(b.sock, b.sendLock, b.log, ob); });
  a.outcome = SecureLinkHandshake(a.sock, a.sendLock, a.log, oa);
  tb.join();
}

// A packet of the plain frame: header and payload, scrambled as on the wire.
Bytes Packet(std::int32_t command, const Bytes& payload, std::int32_t handle = 0, std::int32_t size = 0) {
  Bytes p(HEADER_SIZE + payload.size());
  const std::int32_t fields[4] = {command, handle, size, static_cast<std::int32_t>(payload.size())};
  for (int f = 0; f < 4; ++f) {
    for (int b = 0; b < 4; ++b) p[4 * f + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(fields[f]) >> (8 * b));
  }
  if (!payload.empty()) std::memcpy(p.data() + HEADER_SIZE, payload.data(), payload.size());
  ScrambleBytes(p.data(), static_cast<int>(p.size()));
  return p;
}

Bytes GreetingPayload(std::uint32_t features, const char* host = "pc") {
  Bytes g(kGreetingMaxBytes);
  g.resize(EncodeGreeting(features, host, g.data(), g.size()));
  return g;
}

// Everything that arrives on sock until the peer closes it (or 10 s pass), unscrambled.
Bytes ReadUntilClosed(Socket sock) {
  Bytes all;
  std::uint8_t buf[4096];
  while (SockWaitReadable(sock, 10000)) {
    const int n = ReceiveSomeBytes(sock, buf, sizeof buf);
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  ScrambleBytes(all.data(), static_cast<int>(all.size()));
  return all;
}

// The commands of the plain packets in bytes (unscrambled), in order.
std::vector<std::int32_t> Commands(const Bytes& bytes) {
  std::vector<std::int32_t> cmds;
  std::size_t at = 0;
  while (at + HEADER_SIZE <= bytes.size()) {
    PacketHeader h;
    std::memcpy(&h, bytes.data() + at, HEADER_SIZE);
    cmds.push_back(h.command);
    if (h.length < 0) break;
    at += HEADER_SIZE + static_cast<std::size_t>(h.length);
  }
  return cmds;
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

// A relay between two connections that changes one byte of one direction's stream at a given
// offset from its start, so that a damage lands exactly where a test means it.
class Relay {
 public:
  // toward: the byte at offset `at` of the stream from a to b gets exclusive-or `flip`.
  Relay(Socket a, Socket b, std::size_t at, std::uint8_t flip)
      : m_a(a), m_b(b), m_ab([this, at, flip] { Copy(m_a, m_b, at, flip); }),
        m_ba([this] { Copy(m_b, m_a, ~std::size_t{0}, 0); }) {}
  ~Relay() { Stop(); }
  // Ends both connections and returns once the relay has stopped.
  void Stop() {
    SockShutdown(m_a);
    SockShutdown(m_b);
    if (m_ab.joinable()) m_ab.join();
    if (m_ba.joinable()) m_ba.join();
  }
  // The bytes that went from a to b, as they left the relay (after Stop).
  const Bytes& Passed() const { return m_passed; }

 private:
  void Copy(Socket from, Socket to, std::size_t at, std::uint8_t flip) {
    std::uint8_t buf[8192];
    std::size_t offset = 0;
    for (;;) {
      const int n = ReceiveSomeBytes(from, buf, sizeof buf);
      if (n <= 0) break;
      if (at >= offset && at < offset + static_cast<std::size_t>(n)) buf[at - offset] ^= flip;
      offset += static_cast<std::size_t>(n);
      if (flip == 0 && at != ~std::size_t{0}) m_passed.insert(m_passed.end(), buf, buf + n);
      if (!SendAllBytes(to, buf, n)) break;
    }
    SockShutdown(from);
    SockShutdown(to);
  }

  Socket m_a, m_b;
  Bytes m_passed;  // a to b, kept when nothing is changed
  std::thread m_ab, m_ba;
};

// A connecting end A and a listening end B, each with its own passphrase.
class SecurePair : public ::testing::Test {
 protected:
  void Begin(const char* passA, const char* passB) {
    a.sock = pair.client;
    b.sock = pair.server;
    SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, passA);
    SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, passB);
  }
  LoopbackPair pair;
  End a, b;
};

// Both ciphers: AES-256-GCM only where both ends offer "aes-gcm" (and so only where this
// processor has AES in hardware), ChaCha20-Poly1305 where either end does not.
TEST(SecurePairCiphers, SamePassphraseAuthenticatesAndBlocksTravelSealedBothWays) {
  const struct {
    bool bAesA, bAesB;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("aes-gcm offered by A ") + (c.bAesA ? "yes" : "no") + ", by B " + (c.bAesB ? "yes" : "no"));
    LoopbackPair pair;
    End a, b;
    a.sock = pair.client;
    b.sock = pair.server;
    SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, "Apple  river");  // typed differently, the same
    SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, "apple river");   // once normalised
    SecureHandshakeOptions oa = Options(), ob = Options();
    oa.bNoAesGcm = !c.bAesA;
    ob.bNoAesGcm = !c.bAesB;
    Exchange(a, b, oa, ob);
    ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
    ASSERT_EQ(b.outcome, SecureOutcome::kAuthenticated);
    const bool bPeerOffers = c.bAesB && HardwareAesGcm();
    EXPECT_EQ(a.log.Lines(),
              (std::vector<std::string>{std::string("相手: Corvane/1 host=pc (機能: secure") +
                                            (bPeerOffers ? " aes-gcm)" : ")"),
                                        "パスワードを確認しました (暗号化)"}));
    const bool bGcm = c.bAesA && c.bAesB && HardwareAesGcm();
    EXPECT_EQ(SecureLinkUsesAesGcm(a.sock), bGcm);
    EXPECT_EQ(SecureLinkUsesAesGcm(b.sock), bGcm);

    // A packet in the pieces the receiver reads it in; one block larger than a record; both ways.
    for (std::size_t n : {std::size_t{16 + 32768}, std::size_t{3 * kRecordMaxPlain + 5}, std::size_t{1}}) {
      for (int dir = 0; dir < 2; ++dir) {
        End& from = dir == 0 ? a : b;
        End& to = dir == 0 ? b : a;
        const Bytes want = Pattern(n, static_cast<std::uint8_t>(n + dir));
        Bytes sent = want;
        std::thread sender(
            [&] { EXPECT_TRUE(SendBlock(from.sock, sent.data(), static_cast<std::int32_t>(n), from.sendLock)); });
        Bytes got(n);
        const std::size_t first = n > 16 ? 16 : n;
        ASSERT_TRUE(ReceiveBlock(to.sock, got.data(), static_cast<std::int32_t>(first)));
        ASSERT_TRUE(ReceiveBlock(to.sock, got.data() + first, static_cast<std::int32_t>(n - first)));
        sender.join();
        EXPECT_EQ(got, want) << n << " bytes, direction " << dir;
      }
    }
  }
}

// What a listener on the wire sees of a packet after the exchange: a record of the packet's
// length plus 20 bytes, and nothing of its text, masked or not.
TEST(SecureRelay, SealedBytesOnTheWireAreNotThePacket) {
  LoopbackPair left, right;
  End a, b;
  a.sock = left.client;
  b.sock = right.server;
  SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, "apple river");
  SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, "apple river");
  Relay relay(left.server, right.client, 0, 0);  // changes nothing, keeps what passes
  Exchange(a, b);
  ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
  const std::string text = "C:\\secret\\folder";
  Bytes payload(text.begin(), text.end());
  payload.push_back(0);
  Bytes packet = Packet(CMD_FOLDER, payload);
  ScrambleBytes(packet.data(), static_cast<int>(packet.size()));  // SendBlock takes it plain
  const Bytes plain = packet;
  ASSERT_TRUE(SendBlock(a.sock, packet.data(), static_cast<std::int32_t>(packet.size()), a.sendLock));
  Bytes got(plain.size());
  ASSERT_TRUE(ReceiveBlock(b.sock, got.data(), static_cast<std::int32_t>(got.size())));
  EXPECT_EQ(got, plain);
  relay.Stop();
  const std::size_t exchangeBytes = HEADER_SIZE + GreetingPayload(kFeatSecure).size() + HEADER_SIZE +
                                    kSpake2ShareSize + HEADER_SIZE + kSpake2ConfirmSize;
  const Bytes& wire = relay.Passed();
  ASSERT_EQ(wire.size(), exchangeBytes + plain.size() + kRecordOverhead);
  EXPECT_EQ(RecordPlainLength(wire.data() + exchangeBytes), plain.size());
  Bytes scrambled = plain;
  ScrambleBytes(scrambled.data(), static_cast<int>(scrambled.size()));
  const std::string record(wire.begin() + static_cast<std::ptrdiff_t>(exchangeBytes), wire.end());
  EXPECT_EQ(record.find("secret"), std::string::npos);
  EXPECT_EQ(record.find(std::string(scrambled.begin() + HEADER_SIZE, scrambled.end())), std::string::npos);
}

TEST_F(SecurePair, WrongPassphraseFailsAtBothEndsAndNothingCanBeSentAfter) {
  Begin("apple river", "apple rivet");
  Exchange(a, b);
  EXPECT_EQ(a.outcome, SecureOutcome::kWrongPassphrase);
  EXPECT_EQ(b.outcome, SecureOutcome::kWrongPassphrase);
  for (End* end : {&a, &b}) {
    EXPECT_EQ(end->log.Lines(),
              (std::vector<std::string>{"相手: Corvane/1 host=pc (機能: secure)", "パスワードが一致しません"}));
  }
  Bytes packet = Packet(CMD_DONE, {});
  EXPECT_FALSE(SendBlock(a.sock, packet.data(), HEADER_SIZE, a.sendLock));
  std::uint8_t buf[16];
  EXPECT_FALSE(ReceiveBlock(b.sock, buf, sizeof buf));
  EXPECT_FALSE(SecureLinkWaitReady(a.sock, nullptr, nullptr));
}

TEST_F(SecurePair, BeforeTheExchangeNothingLeavesAndTheTransferWaits) {
  Begin("apple river", "apple river");
  Bytes packet = Packet(CMD_DONE, {});
  EXPECT_FALSE(SendBlock(a.sock, packet.data(), HEADER_SIZE, a.sendLock));
  std::atomic<int> ready{-1};
  std::thread transfer([&] { ready = SecureLinkWaitReady(a.sock, nullptr, nullptr) ? 1 : 0; });
  // A transfer thread whose connection ends while it waits gives up.
  std::atomic<bool> bEnded{false};
  std::thread ending([&] {
    EXPECT_FALSE(SecureLinkWaitReady(b.sock, [](void* p) { return static_cast<std::atomic<bool>*>(p)->load(); }, &bEnded));
  });
  bEnded = true;
  ending.join();
  EXPECT_EQ(ready.load(), -1);
  Exchange(a, b);
  transfer.join();
  EXPECT_EQ(ready.load(), 1);
  // The refused send put nothing on the wire: the first block after the exchange is the first.
  Bytes sent = Pattern(40, 3);
  const Bytes want = sent;
  ASSERT_TRUE(SendBlock(a.sock, sent.data(), 40, a.sendLock));
  Bytes got(40);
  ASSERT_TRUE(ReceiveBlock(b.sock, got.data(), 40));
  EXPECT_EQ(got, want);
}

TEST_F(SecurePair, TheExchangeFeedsThePeersGreetingToTheAgreement) {
  Begin("apple river", "apple river");
  FeatureAgreement agreementA(kFeatSecure | kFeatVerify);
  SecureHandshakeOptions oa = Options();
  oa.offer = kFeatVerify;
  oa.agreement = &agreementA;
  SecureHandshakeOptions ob = Options();
  ob.offer = kFeatVerify | kFeatU64;
  ob.hostUtf8 = "peer-b";
  Exchange(a, b, oa, ob);
  ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
  EXPECT_TRUE(agreementA.Decided());
  EXPECT_EQ(agreementA.AgreedSet(), kFeatSecure | kFeatVerify);
  Greeting g;
  ASSERT_TRUE(agreementA.PeerGreeting(&g));
  EXPECT_STREQ(g.szHost, "peer-b");
  // The peer's greeting is logged as the plain receiver logs it, before the outcome.
  EXPECT_EQ(a.log.Lines(), (std::vector<std::string>{"相手: Corvane/1 host=peer-b (機能: u64 digest secure)",
                                                      "パスワードを確認しました (暗号化)"}));
  EXPECT_EQ(b.log.Lines().front(), "相手: Corvane/1 host=pc (機能: digest secure)");
}

// A host name beyond ASCII comes out in the OS's form (the greeting carries it as UTF-8 %XX).
TEST_F(SecurePair, GreetingLineShowsThePeersNameAndFeatures) {
  Begin("apple river", "apple river");
  SecureHandshakeOptions ob = Options();
  ob.offer = kFeatResume | kFeatIdle;
  ob.hostUtf8 = "表 pc";
  Exchange(a, b, Options(), ob);
  ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
  ASSERT_FALSE(a.log.Lines().empty());
  EXPECT_EQ(a.log.Lines().front(), "相手: Corvane/1 host=表 pc (機能: resume idle secure)");
}

// A peer in the middle that changes a greeting (here its host name, which keeps it a greeting
// that offers "secure") is found out by the confirmation, though both know the passphrase.
TEST(SecureRelay, ChangedGreetingFailsTheConfirmation) {
  LoopbackPair left, right;
  End a, b;
  a.sock = left.client;
  b.sock = right.server;
  SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, "apple river");
  SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, "apple river");
  const std::size_t hostAt = HEADER_SIZE + std::string("CORVANE/1 features=secure host=").size();
  Relay relay(left.server, right.client, hostAt, 0x01);  // "pc" becomes "qc"
  Exchange(a, b);
  EXPECT_EQ(a.outcome, SecureOutcome::kWrongPassphrase);
  EXPECT_EQ(b.outcome, SecureOutcome::kWrongPassphrase);
}

// One byte of the first sealed record changed on the way: the record does not open, the
// receiving end reads nothing of it and the link counts as broken.
TEST(SecureRelay, DamagedRecordEndsTheStream) {
  const std::size_t exchangeBytes = HEADER_SIZE + GreetingPayload(kFeatSecure).size() + HEADER_SIZE +
                                    kSpake2ShareSize + HEADER_SIZE + kSpake2ConfirmSize;
  for (std::size_t into : {std::size_t{0}, std::size_t{kRecordLengthSize + 3}, std::size_t{kRecordLengthSize + 40 + 2}}) {
    LoopbackPair left, right;
    End a, b;
    a.sock = left.client;
    b.sock = right.server;
    SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, "apple river");
    SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, "apple river");
    Relay relay(left.server, right.client, exchangeBytes + into, 0x20);
    Exchange(a, b);
    ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
    ASSERT_EQ(b.outcome, SecureOutcome::kAuthenticated);
    Bytes sent = Pattern(40, 9);
    ASSERT_TRUE(SendBlock(a.sock, sent.data(), 40, a.sendLock));
    SockShutdown(a.sock);  // a length made longer waits for bytes that never come
    Bytes got(16);
    EXPECT_FALSE(ReceiveBlock(b.sock, got.data(), 16)) << "byte " << into << " of the record";
    if (into != 0) {
      EXPECT_TRUE(SecureLinkBroken(b.sock)) << into;
    }
    EXPECT_FALSE(SecureLinkBroken(a.sock));
  }
}

// Block i of a direction: its size from a table (one record, the smallest bulk block, a block of
// several records, small packets) and bytes that depend on i and the direction, so that a
// block out of place or mixed with another shows.
std::size_t BurstSize(int i) {
  static const std::size_t kSizes[] = {kRecordMaxPlain, 16 * 1024, 2 * kRecordMaxPlain + 333, 70, 16, 40000};
  return kSizes[static_cast<std::size_t>(i) % (sizeof kSizes / sizeof kSizes[0])];
}
Bytes BurstBlock(int i, int dir) {
  Bytes b = Pattern(BurstSize(i), static_cast<std::uint8_t>(i * 13 + dir));
  for (std::size_t k = 0; k < 4 && k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return b;
}

// Both ends send a long burst at once while both read: every block arrives whole and in order.
TEST_F(SecurePair, ManyRecordsInFlightBothWaysAtOnceArriveInOrderAndIntact) {
  Begin("apple river", "apple river");
  Exchange(a, b);
  ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
  ASSERT_EQ(b.outcome, SecureOutcome::kAuthenticated);
  constexpr int kBlocks = 600;
  std::atomic<int> badSends{0};
  std::atomic<int> bad[2] = {{0}, {0}};
  std::atomic<int> got[2] = {{0}, {0}};
  std::vector<std::thread> threads;
  for (int dir = 0; dir < 2; ++dir) {
    End& from = dir == 0 ? a : b;
    End& to = dir == 0 ? b : a;
    threads.emplace_back([&from, dir, &badSends] {
      for (int i = 0; i < kBlocks; ++i) {
        Bytes block = BurstBlock(i, dir);
        if (!SendBlock(from.sock, block.data(), static_cast<std::int32_t>(block.size()), from.sendLock)) ++badSends;
      }
    });
    threads.emplace_back([&to, dir, &bad, &got] {
      for (int i = 0; i < kBlocks; ++i) {
        const Bytes want = BurstBlock(i, dir);
        Bytes block(want.size());
        if (!ReceiveBlock(to.sock, block.data(), static_cast<std::int32_t>(block.size()))) break;
        ++got[dir];
        if (block != want) ++bad[dir];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(badSends.load(), 0);
  for (int dir = 0; dir < 2; ++dir) {
    EXPECT_EQ(got[dir].load(), kBlocks) << "direction " << dir;
    EXPECT_EQ(bad[dir].load(), 0) << "direction " << dir;
  }
  EXPECT_FALSE(SecureLinkBroken(a.sock));
  EXPECT_FALSE(SecureLinkBroken(b.sock));
}

// One byte changed in the ciphertext of record 37 of a burst of one-record blocks: the 37 before
// it arrive intact, the block it carries does not arrive, and the link counts as broken once.
TEST(SecureRelay, DamagedRecordInTheMiddleOfABurstEndsTheLink) {
  const std::size_t exchangeBytes = HEADER_SIZE + GreetingPayload(kFeatSecure).size() + HEADER_SIZE +
                                    kSpake2ShareSize + HEADER_SIZE + kSpake2ConfirmSize;
  constexpr int kDamaged = 37;
  constexpr int kBlocks = 100;
  LoopbackPair left, right;
  End a, b;
  a.sock = left.client;
  b.sock = right.server;
  SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, "apple river");
  SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, "apple river");
  Relay relay(left.server, right.client, exchangeBytes + kDamaged * kRecordMaxSize + kRecordLengthSize + 1000, 0x04);
  Exchange(a, b);
  ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
  ASSERT_EQ(b.outcome, SecureOutcome::kAuthenticated);
  const int brokenBefore = SecureBrokenConnections();
  std::thread sender([&] {
    for (int i = 0; i < kBlocks; ++i) {
      Bytes block = Pattern(kRecordMaxPlain, static_cast<std::uint8_t>(i));
      if (!SendBlock(a.sock, block.data(), static_cast<std::int32_t>(block.size()), a.sendLock)) break;
    }
  });
  int intact = 0;
  Bytes block(kRecordMaxPlain);
  for (int i = 0; i < kBlocks; ++i) {
    if (!ReceiveBlock(b.sock, block.data(), static_cast<std::int32_t>(block.size()))) break;
    if (block == Pattern(kRecordMaxPlain, static_cast<std::uint8_t>(i))) ++intact;
    if (i + 1 != intact) break;
  }
  EXPECT_EQ(intact, kDamaged);
  EXPECT_TRUE(SecureLinkBroken(b.sock));
  EXPECT_FALSE(ReceiveBlock(b.sock, block.data(), 16));  // and nothing after it either
  EXPECT_EQ(SecureBrokenConnections(), brokenBefore + 1);
  EXPECT_FALSE(SecureLinkBroken(a.sock));
  relay.Stop();  // the sender's records have nowhere to go: its link fails and it stops
  sender.join();
}

// The link ends while records are queued both ways: in the sender's ring behind a socket that
// takes no more, and read ahead at the receiver that takes none. Ending waits for the link's
// threads and frees everything (the sanitizer builds check that nothing is left or touched late).
TEST_F(SecurePair, LinkEndsWithRecordsQueuedAndItsThreadsGone) {
  Begin("apple river", "apple river");
  Exchange(a, b);
  ASSERT_EQ(a.outcome, SecureOutcome::kAuthenticated);
  // More than the rings and the sockets can hold: the SendBlock cannot return while b reads nothing.
  constexpr std::int32_t kHuge = 64 << 20;
  std::atomic<int> sendResult{-1};
  std::thread sender([&] {
    Bytes huge = Pattern(static_cast<std::size_t>(kHuge), 5);
    sendResult = SendBlock(a.sock, huge.data(), kHuge, a.sendLock) ? 1 : 0;
  });
  Bytes first(1000);
  ASSERT_TRUE(ReceiveBlock(b.sock, first.data(), static_cast<std::int32_t>(first.size())));  // records flow
  EXPECT_EQ(first, Pattern(1000, 5));
  EXPECT_EQ(sendResult.load(), -1);
  SockShutdown(a.sock);  // as Disconnect ends a connection
  sender.join();
  EXPECT_EQ(sendResult.load(), 0);
  SecureLinkEnd(a.sock);
  SecureLinkEnd(b.sock);
  EXPECT_FALSE(SecureLinkIsSecure(a.sock));
  EXPECT_FALSE(SecureLinkIsSecure(b.sock));
}

// The listening end's side against peers that do not speak the secure channel: it sends its
// greeting and nothing else, and tells why it gives up.
// Runs a listening end's exchange while peer() speaks on the other socket; returns what the
// listening end sent, unscrambled.
Bytes RunListener(const std::function<void(Socket)>& peer, End* b, int silenceMs = kSecureSilenceMs) {
  LoopbackPair pair;
  b->sock = pair.server;
  SecureLinkBeginWithPassphrase(b->sock, Spake2Role::kB, "apple river");
  Bytes seen;
  std::thread t([&] {
    peer(pair.client);
    seen = ReadUntilClosed(pair.client);
  });
  b->outcome = SecureLinkHandshake(b->sock, b->sendLock, b->log, Options(silenceMs));
  SockShutdown(b->sock);  // the connection ends, as the protocol thread ends it
  t.join();
  return seen;
}

std::function<void(Socket)> Sends(const Bytes& bytes) {
  return [bytes](Socket s) { ASSERT_TRUE(SendAllBytes(s, bytes.data(), static_cast<std::int32_t>(bytes.size()))); };
}

TEST(SecureListener, PeersThatOfferNoSecureChannelGetOnlyTheGreeting) {
  Bytes original = Packet(CMD_FOLDER, {'d', 0});
  const Bytes open = Packet(CMD_FILE_OPEN, {'a', '.', 't', 'x', 't', 0}, 0, 5);
  original.insert(original.end(), open.begin(), open.end());
  const std::vector<std::pair<const char*, Bytes>> peers = {
      {"original folder and open", original},
      {"greeting without secure", Packet(CMD_NOP, GreetingPayload(kFeatU64 | kFeatVerify))},
      {"a nop that is no greeting", Packet(CMD_NOP, {'h', 'i', 0})},
      {"a share without a greeting", Packet(CMD_KEY_SHARE, Bytes(kSpake2ShareSize, 4))},
  };
  for (const auto& peer : peers) {
    End b;
    const Bytes seen = RunListener(Sends(peer.second), &b);
    EXPECT_EQ(b.outcome, SecureOutcome::kNotSecurePeer) << peer.first;
    EXPECT_EQ(Commands(seen), std::vector<std::int32_t>{CMD_NOP}) << peer.first;
    Greeting g;
    EXPECT_TRUE(seen.size() > HEADER_SIZE && ParseGreeting(seen.data() + HEADER_SIZE, seen.size() - HEADER_SIZE, &g))
        << peer.first;
    // A greeting is logged like any other, then why the exchange stops; anything else is not.
    std::vector<std::string> lines = {"暗号化できない相手です"};
    if (std::string(peer.first) == "greeting without secure") {
      lines.insert(lines.begin(), "相手: Corvane/1 host=pc (機能: u64 digest)");
    }
    EXPECT_EQ(b.log.Lines(), lines) << peer.first;
  }
}

TEST(SecureListener, SilentPeerIsGivenUpAfterTheSilenceTime) {
  End b;
  const std::uint32_t start = TimeMs();
  const Bytes seen = RunListener([](Socket) {}, &b, 300);
  EXPECT_EQ(b.outcome, SecureOutcome::kNotSecurePeer);
  EXPECT_GE(TimeMs() - start, 300u);
  EXPECT_EQ(Commands(seen), std::vector<std::int32_t>{CMD_NOP});
}

TEST(SecureListener, PeerThatStopsAfterItsGreetingBreaksTheExchange) {
  End b;
  const Bytes seen = RunListener(Sends(Packet(CMD_NOP, GreetingPayload(kFeatSecure))), &b, 300);
  EXPECT_EQ(b.outcome, SecureOutcome::kExchangeFailed);
  EXPECT_EQ(b.log.Lines().back(), "鍵交換に失敗しました");
  EXPECT_EQ(Commands(seen), (std::vector<std::int32_t>{CMD_NOP, CMD_KEY_SHARE}));
}

// The program's passphrase: connections begun while it is set are secure, and w is derived
// once and used again; cleared, connections are plain.
TEST(SecureProgramPassphrase, SetClearedAndUsedForEveryConnection) {
  SetSecurePassphrase("apple river");
  ASSERT_TRUE(SecurePassphraseSet());
  for (int round = 0; round < 2; ++round) {
    LoopbackPair pair;
    End a, b;
    a.sock = pair.client;
    b.sock = pair.server;
    SecureLinkBegin(a.sock, Spake2Role::kA);
    SecureLinkBegin(b.sock, Spake2Role::kB);
    EXPECT_TRUE(SecureLinkIsSecure(a.sock));
    Exchange(a, b);
    EXPECT_EQ(a.outcome, SecureOutcome::kAuthenticated) << round;
    EXPECT_EQ(b.outcome, SecureOutcome::kAuthenticated) << round;
  }
  SetSecurePassphrase("  ");
  EXPECT_FALSE(SecurePassphraseSet());
  LoopbackPair pair;
  End a;
  SecureLinkBegin(pair.client, Spake2Role::kA);
  EXPECT_FALSE(SecureLinkIsSecure(pair.client));
  EXPECT_EQ(SecureLinkHandshake(pair.client, a.sendLock, a.log), SecureOutcome::kPlain);
  EXPECT_TRUE(SecureLinkWaitReady(pair.client, nullptr, nullptr));
}

// With a passphrase set, a connection that was never begun is not let through plain.
TEST(SecureProgramPassphrase, ConnectionNeverBegunFailsClosed) {
  SetSecurePassphrase("apple river");
  LoopbackPair pair;
  End a;
  EXPECT_EQ(SecureLinkHandshake(pair.client, a.sendLock, a.log), SecureOutcome::kExchangeFailed);
  EXPECT_FALSE(SecureLinkWaitReady(pair.client, nullptr, nullptr));
  SetSecurePassphrase("");
}

TEST(SecureRetry, DelayGrowsWithFailuresInARowAndASuccessResetsIt) {
  SetSecurePassphrase("");
  // The counts are the process's own: earlier tests in this process may have left failures in a
  // row, so the first round matches and starts the row from nothing.
  std::vector<int> delays;
  const int failedBefore = SecureFailedAttempts();
  for (int i = 0; i < 8; ++i) {
    LoopbackPair pair;
    End a, b;
    a.sock = pair.client;
    b.sock = pair.server;
    const bool bMatch = i == 0 || i == 7;
    SecureLinkBeginWithPassphrase(a.sock, Spake2Role::kA, "apple river");
    SecureLinkBeginWithPassphrase(b.sock, Spake2Role::kB, bMatch ? "apple river" : "pear");
    Exchange(a, b);
    delays.push_back(SecureRetryDelayMs());
  }
  // Each failed exchange counts once at each end: two failures per round here.
  EXPECT_EQ(delays, (std::vector<int>{0, 2000, 8000, kSecureRetryMaxMs, kSecureRetryMaxMs, kSecureRetryMaxMs,
                                      kSecureRetryMaxMs, 0}));
  EXPECT_EQ(SecureFailedAttempts() - failedBefore, 12);
}

}  // namespace
