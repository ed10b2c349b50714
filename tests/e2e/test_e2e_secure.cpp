// Two real corvane-cli processes on loopback with a passphrase: what arrives, what a peer without
// it gets and can do, what a damaged record does, exit codes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_harness.h"

using e2e::Cli;
using e2e::TempDir;

namespace {

constexpr int kWaitMs = 30000;  // the longest any process of these tests may take
// XOR with the same mask both scrambles and unscrambles, so Packet, Commands and the relay all use
// this one value.
constexpr std::uint8_t kMask = 0x5A;
// The command numbers Packet writes and Commands returns. A wrong value here would make the forged
// stream or the comparison with the bytes seen meaningless.
constexpr std::int32_t kCmdNop = 0;
constexpr std::int32_t kCmdFileOpen = 16;
constexpr std::int32_t kCmdFileData = 18;
constexpr std::int32_t kCmdFileClose = 19;
constexpr std::int32_t kCmdFolder = 20;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The index of the only line that begins with prefix; -1 for none, -2 for more than one.
int OnlyLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  // Both failure values are negative, so a caller that asks for an index of at least 0 rejects a
  // missing line and a repeated one alike.
  int found = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line shorter than the prefix compares unequal and is skipped; position 0 is valid even for
    // an empty line.
    if (lines[i].compare(0, prefix.size(), prefix) != 0) continue;
    if (found != -1) return -2;
    found = static_cast<int>(i);
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Covers a short file, an empty one, one of 196625 bytes, which is no multiple of 65536, and names
// outside ASCII. Roots seeded 10 and 20 use seeds 11 to 13 and 21 to 23, so their non-empty files
// share none and a tree that landed at the wrong end would not compare equal.
void MakeTree(const std::string& root, std::uint32_t seed) {
  e2e::WriteFile(root + "/a.txt", 100, seed + 1);
  e2e::WriteFile(root + "/empty.txt", 0, 0);
  e2e::WriteFile(root + "/big.bin", 3 * 65536 + 17, seed + 2);
  e2e::WriteFile(root + "/表/ソ/能.txt", 40000, seed + 3);
}

// A packet of the plain frame, scrambled as on the wire.
std::string Packet(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload) {
  // The header is 16 bytes: command, handle, size and payload length, each a 32-bit number with
  // its lowest byte first. A payload of 5 bytes gives the length bytes 05 00 00 00, which leave
  // here as 5F 5A 5A 5A.
  std::string p(16 + payload.size(), '\0');
  const std::int32_t fields[4] = {command, handle, size, static_cast<std::int32_t>(payload.size())};
  for (int f = 0; f < 4; ++f) {
    for (int b = 0; b < 4; ++b) p[4 * f + b] = static_cast<char>(static_cast<std::uint32_t>(fields[f]) >> (8 * b));
  }
  // With an empty payload, as in a close packet, &p[16] is the string's terminator and nothing is
  // copied.
  std::memcpy(&p[16], payload.data(), payload.size());
  for (char& c : p) c = static_cast<char>(c ^ kMask);
  return p;
}

// Reads what Packet writes, after unscrambling. The caller must make sure that four bytes exist at
// the position. The step through unsigned char keeps a byte of 0x80 or more from spreading its
// sign over the higher bytes.
std::int32_t Field(const std::string& plain, std::size_t at) {
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(plain[at + b])) << (8 * b);
  return static_cast<std::int32_t>(v);
}

// The commands of the plain packets in a stream as read from the wire.
std::vector<std::int32_t> Commands(std::string bytes) {
  // The string came in by value, so unscrambling in place leaves the caller's bytes as they were
  // read.
  for (char& c : bytes) c = static_cast<char>(c ^ kMask);
  std::vector<std::int32_t> cmds;
  std::size_t at = 0;
  // A packet counts as soon as its header is whole, even if its payload was cut off; a rest
  // shorter than 16 bytes is dropped. With a payload of 9 bytes the next header is looked for 25
  // bytes further on.
  while (at + 16 <= bytes.size()) {
    cmds.push_back(Field(bytes, at));
    const std::int32_t len = Field(bytes, at + 12);
    // A negative length would turn into a huge unsigned step, so the walk ends, with this packet's
    // command already recorded.
    if (len < 0) break;
    at += 16 + static_cast<std::size_t>(len);
  }
  return cmds;
}

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int ConnectTo(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Everything the peer sends until it closes the connection, waiting at most timeoutSec.
std::string ReadUntilClosed(int s, int timeoutSec) {
  // The limit holds for each recv, so data that keeps arriving starts the wait anew.
  timeval limit{timeoutSec, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // A close, an error and a timeout all end the loop the same way. A test that needs to know
    // that the peer closed has to measure the time, as the silent peer test does.
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// The listener has to start first, because its port is what StartConnect needs. Neither start
// waits for its process to finish, so tests call Wait on both ends before they look at the save
// folders.
class SecureE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::WriteText(m_tmp / "right.txt", "maple harbor violet");
    e2e::WriteText(m_tmp / "right2.txt", "  Maple   HARBOR violet\n");  // the same once normalised
    // Differs from the right passphrase in the last word only, so a near miss must fail as well.
    e2e::WriteText(m_tmp / "wrong.txt", "maple harbor violin\n");
  }
  std::string ListenSave() const { return m_tmp / "ls"; }
  std::string ConnectSave() const { return m_tmp / "cs"; }
  // Collects both ends' log lines and error output for failure messages, since the cause of one
  // end's exit code often shows only at the other.
  std::string Logs() const {
    return "--- listen:\n" + Joined(m_listen.LogLines()) + m_listen.Err() + "--- connect:\n" +
           Joined(m_connect.LogLines()) + m_connect.Err();
  }
  std::uint16_t StartListen(std::vector<std::string> args) {
    args.insert(args.end(), {"--save", ListenSave()});
    return e2e::StartListen(&m_listen, args, m_tmp.Path());
  }
  void StartConnect(std::uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> all{"connect", "127.0.0.1:" + std::to_string(port), "--save", ConnectSave()};
    all.insert(all.end(), args.begin(), args.end());
    m_connect.Start(all, m_tmp.Path(), "connect");
  }

  // Declared before the two Cli members and so destroyed after them: the folder outlives the
  // objects whose processes work in it.
  TempDir m_tmp;
  Cli m_listen;
  Cli m_connect;
};

TEST_F(SecureE2e, SamePassphraseFilesEachWayTreesIdentical) {
  MakeTree(m_tmp / "l/tree", 10);
  MakeTree(m_tmp / "c/tree", 20);
  const std::uint16_t port = StartListen({"l/tree", "--secret-file", "right.txt"});
  // The connecting end takes its passphrase from the environment.
  ::setenv("CORVANE_SECRET", "maple harbor violet", 1);
  // The variable is set only around this start. The listener, already running, has its passphrase
  // from the file, and processes started later do not inherit the variable.
  StartConnect(port, {"c/tree"});
  ::unsetenv("CORVANE_SECRET");
  EXPECT_EQ(m_connect.Wait(kWaitMs), 0) << Logs();
  EXPECT_EQ(m_listen.Wait(kWaitMs), 0) << Logs();
  // The comparison is crossed: what the listener offered must stand in the connecting end's save
  // folder, and the other way round below.
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "l/tree")), e2e::ReadTree(ConnectSave() + "/tree")), "");
  EXPECT_EQ(e2e::CompareTrees(e2e::AsSent(e2e::ReadTree(m_tmp / "c/tree")), e2e::ReadTree(ListenSave() + "/tree")), "");
  // Each end logs the peer's greeting once, as on a plain connection, before the passphrase is confirmed.
  for (const std::vector<std::string>& lines : {m_listen.LogLines(), m_connect.LogLines()}) {
    const int greeting = OnlyLineStartingWith(lines, "相手: Corvane/1 host=");
    const int confirmed = OnlyLineStartingWith(lines, "パスワードを確認しました (暗号化)");
    EXPECT_GE(greeting, 0) << Logs();
    // Also fails when the confirmation is missing or repeated: with the greeting at index 1, both
    // -1 and -2 are smaller.
    EXPECT_GT(confirmed, greeting) << Logs();
    // The expectations above do not stop the test, so a negative index must be kept away from the
    // vector.
    if (greeting >= 0) {
      EXPECT_NE(lines[static_cast<std::size_t>(greeting)].find(" secure"), std::string::npos);
    }
  }
  // The passphrase is never shown.
  EXPECT_EQ((Joined(m_listen.LogLines()) + m_listen.Err() + Joined(m_connect.LogLines()) + m_connect.Err()).find("harbor"),
            std::string::npos);
}

TEST_F(SecureE2e, WrongPassphraseIs3AtBothEndsAndNothingIsWritten) {
  MakeTree(m_tmp / "l/tree", 10);
  MakeTree(m_tmp / "c/tree", 20);
  // The listener's file holds the right passphrase in its untidy spelling, and both ends offer a
  // tree, so a leak in either direction would show.
  const std::uint16_t port = StartListen({"l/tree", "--secret-file", "right2.txt"});
  StartConnect(port, {"c/tree", "--secret-file", "wrong.txt"});
  EXPECT_EQ(m_connect.Wait(kWaitMs), 3) << Logs();
  EXPECT_EQ(m_listen.Wait(kWaitMs), 3) << Logs();
  EXPECT_EQ(e2e::TreeBytes(ListenSave()), 0) << Logs();
  EXPECT_EQ(e2e::TreeBytes(ConnectSave()), 0) << Logs();
  // A byte count of 0 would still let empty.txt or bare folders through; an empty tree rules those
  // out too.
  EXPECT_TRUE(e2e::ReadTree(ListenSave()).empty());
  EXPECT_TRUE(e2e::ReadTree(ConnectSave()).empty());
  EXPECT_TRUE(Contains(m_listen.LogLines(), "パスワードが一致しません")) << Logs();
  EXPECT_TRUE(Contains(m_connect.LogLines(), "パスワードが一致しません")) << Logs();
}

// A peer of the original protocol sends a folder, a file and its data at once; the secure
// listener writes nothing and sends nothing but its greeting: none of its queue.
TEST_F(SecureE2e, OriginalPeerGetsOnlyTheGreetingAndWritesNothing) {
  MakeTree(m_tmp / "l/tree", 10);
  const std::uint16_t port = StartListen({"l/tree", "--secret-file", "right.txt"});
  const int s = ConnectTo(port);
  ASSERT_GE(s, 0);
  // The explicit lengths keep the terminating zero in the payload: "evil.txt" is 8 characters and
  // 9 bytes are sent. The open announces 5 bytes, the length of "hello", and the data and close
  // packets name handle 1 without waiting for any answer.
  const std::string stream = Packet(kCmdFolder, 0, 0, std::string("x\0", 2)) +
                             Packet(kCmdFileOpen, 0, 5, std::string("evil.txt\0", 9)) +
                             Packet(kCmdFileData, 1, 0, "hello") + Packet(kCmdFileClose, 1, 0, "");
  ASSERT_EQ(::send(s, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  const std::string seen = ReadUntilClosed(s, 20);
  ::close(s);
  // The greeting travels as a no-operation packet. The listener has a tree queued, so a single
  // folder or open packet from it would make this list longer and fail the test.
  EXPECT_EQ(Commands(seen), std::vector<std::int32_t>{kCmdNop});
  EXPECT_EQ(m_listen.Wait(kWaitMs), 3) << Logs();
  EXPECT_EQ(e2e::TreeBytes(ListenSave()), 0);
  EXPECT_TRUE(e2e::ReadTree(ListenSave()).empty());
  EXPECT_TRUE(Contains(m_listen.LogLines(), "暗号化できない相手です")) << Logs();
}

TEST_F(SecureE2e, SecureConnectToAPlainListenerFailsAndWritesNothingThere) {
  MakeTree(m_tmp / "l/tree", 10);
  MakeTree(m_tmp / "c/tree", 20);
  const std::uint16_t port = StartListen({"l/tree"});
  StartConnect(port, {"c/tree", "--secret-file", "right.txt"});
  EXPECT_EQ(m_connect.Wait(kWaitMs), 3) << Logs();
  // The plain listener's exit code is not checked; the wait only makes sure it has finished before
  // its save folder is inspected.
  m_listen.Wait(kWaitMs);
  EXPECT_TRUE(Contains(m_connect.LogLines(), "暗号化できない相手です")) << Logs();
  EXPECT_EQ(e2e::TreeBytes(ListenSave()), 0) << Logs();
  EXPECT_EQ(e2e::TreeBytes(ConnectSave()), 0) << Logs();
}

TEST_F(SecureE2e, SilentPeerIsClosedAfterTheSilenceTime) {
  const std::uint16_t port = StartListen({"--secret-file", "right.txt"});
  const int s = ConnectTo(port);
  ASSERT_GE(s, 0);
  const auto start = std::chrono::steady_clock::now();
  // The 30 seconds lie above the upper bound checked below on purpose. If the listener never
  // closed, the read would give up about 30 seconds after the greeting and the check for less than
  // 25 would fail.
  const std::string seen = ReadUntilClosed(s, 30);  // ends when the listener closes the connection
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(s);
  EXPECT_EQ(Commands(seen), std::vector<std::int32_t>{kCmdNop});
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_EQ(m_listen.Wait(kWaitMs), 3) << Logs();
  EXPECT_TRUE(Contains(m_listen.LogLines(), "暗号化できない相手です")) << Logs();
}

// A listener that takes one peer after another waits before it listens again after a failed
// attempt, then takes the right peer.
TEST_F(SecureE2e, StayingListenerPausesAfterAFailedAttempt) {
  const std::uint16_t port = StartListen({"--stay", "--secret-file", "right.txt"});
  e2e::WriteText(m_tmp / "c/one.txt", "one");
  // A separate process object, because m_connect is kept for the right peer later in this test.
  Cli wrong;
  wrong.Start({"connect", "127.0.0.1:" + std::to_string(port), "--secret-file", "wrong.txt", "--save", ConnectSave()},
              m_tmp.Path(), "wrong");
  // The pause begins when the listener's workers have ended: measured from when both have said so.
  ASSERT_TRUE(m_listen.WaitForLine("-- プロトコルスレッド終了", kWaitMs)) << Logs();
  ASSERT_TRUE(m_listen.WaitForLine("-- 転送スレッド終了", kWaitMs)) << Logs();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::IsListening(port); }, 15000)) << Logs();
  // The clock starts only once the test has seen both lines, a little after they were written, so
  // the measured pause can come out shorter than the real one. The bound has to stay below the
  // real pause.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(700));
  EXPECT_EQ(wrong.Wait(kWaitMs), 3);
  StartConnect(port, {"c/one.txt", "--secret-file", "right2.txt"});
  EXPECT_EQ(m_connect.Wait(kWaitMs), 0) << Logs();
  EXPECT_EQ(e2e::ReadAll(ListenSave() + "/one.txt"), "one");
  // With --stay the listener does not end after a successful peer, so it is stopped by signal: 128
  // + 15 gives 143.
  m_listen.Signal(SIGTERM);
  EXPECT_EQ(m_listen.Wait(kWaitMs), 143) << Logs();
}

// A relay in the middle: passes the exchange on and changes one byte of the first sealed record
// from the connecting end, found by reading the exchange's three packets (greeting, share,
// confirmation) as they pass.
class DamagingRelay {
 public:
  explicit DamagingRelay(std::uint16_t target) : m_target(target) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname reads it back. The socket
    // already listens when the constructor returns, so a peer can connect to Port() before the
    // thread reaches accept.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen, 1);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~DamagingRelay() {
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_a >= 0) ::shutdown(m_a, SHUT_RDWR);
    if (m_b >= 0) ::shutdown(m_b, SHUT_RDWR);
    // The shutdowns wake calls blocked in accept or recv so that the thread can end. Closing comes
    // after the join, so no descriptor number can be reused while Run or Pipe still works with it.
    m_thread.join();
    for (int s : {m_listen, m_a, m_b}) {
      if (s >= 0) ::close(s);
    }
  }
  std::uint16_t Port() const { return m_port; }
  bool Damaged() const { return m_bDamaged.load(); }

 private:
  // Serves a single connection. Each direction blocks in its own recv and so needs its own thread.
  // Whichever Pipe ends first shuts down both sockets, which ends the other one and lets the join
  // return.
  void Run() {
    m_a = ::accept(m_listen, nullptr, nullptr);
    if (m_a < 0) return;
    m_b = ConnectTo(m_target);
    if (m_b < 0) return;
    std::thread back([this] { Pipe(m_b, m_a, false); });
    Pipe(m_a, m_b, true);
    back.join();
  }
  void Pipe(int from, int to, bool bDamage) {
    std::string plainHead;     // the exchange's packets so far, unscrambled
    std::size_t exchangeEnd = 0;  // where the third packet ends, once known
    std::size_t offset = 0;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (bDamage && exchangeEnd == 0) {
        for (ssize_t i = 0; i < n; ++i) plainHead.push_back(static_cast<char>(buf[i] ^ kMask));
        // The count starts from the first byte with every chunk, because a packet may be split
        // over several reads. Only the third header has to be complete: with payloads of 40, 32
        // and 32 bytes the end is 56 + 48 + 48 = 152, known even before the last payload has
        // arrived.
        std::size_t at = 0;
        int packets = 0;
        while (packets < 3 && at + 16 <= plainHead.size()) {
          at += 16 + static_cast<std::size_t>(Field(plainHead, at + 12));
          ++packets;
        }
        if (packets == 3) exchangeEnd = at;
      }
      const std::size_t target = exchangeEnd + 4 + 2;  // inside the record's ciphertext
      // Acts once, on the chunk that holds the target. With the exchange ending at 152 the target
      // is 158; in a chunk of 80 bytes at offset 100 that is buf[58]. The target lies behind the
      // third header, so it cannot be in a chunk already passed on.
      if (bDamage && exchangeEnd != 0 && !m_bDamaged && target >= offset && target < offset + static_cast<std::size_t>(n)) {
        // Flips one bit and keeps the length, so the record still arrives complete and only its
        // contents are wrong.
        buf[target - offset] ^= 0x01;
        m_bDamaged = true;
      }
      // Counts the bytes of this direction before the current chunk, which turns stream positions
      // into buffer positions.
      offset += static_cast<std::size_t>(n);
      // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
      // SIGPIPE, which would kill the whole test program.
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t m_target;
  std::uint16_t m_port = 0;
  int m_listen = -1;
  int m_a = -1;
  int m_b = -1;
  // Set in the relay's thread and read by the test's thread, hence atomic.
  std::atomic<bool> m_bDamaged{false};
  std::thread m_thread;
};

TEST_F(SecureE2e, DamagedRecordEndsTheConnection) {
  MakeTree(m_tmp / "c/tree", 20);
  const std::uint16_t port = StartListen({"--secret-file", "right.txt"});
  DamagingRelay relay(port);
  StartConnect(relay.Port(), {"c/tree", "--secret-file", "right.txt"});
  EXPECT_EQ(m_listen.Wait(kWaitMs), 3) << Logs();
  EXPECT_EQ(m_connect.Wait(kWaitMs), 3) << Logs();
  // Without this check the test could pass on a connection that failed for another reason, with no
  // byte ever changed.
  EXPECT_TRUE(relay.Damaged());
  // The passphrase was confirmed first, which shows that the relay passed the exchange on intact
  // and that the failure came from the record after it.
  EXPECT_TRUE(Contains(m_listen.LogLines(), "パスワードを確認しました (暗号化)")) << Logs();
  EXPECT_TRUE(Contains(m_listen.LogLines(), "暗号化されたデータが壊れています")) << Logs();
  // The damaged record was the first: nothing of the tree was taken in.
  EXPECT_EQ(e2e::TreeBytes(ListenSave()), 0) << Logs();
}

TEST(SecureOptions, NewSecretIsPrintedForTheOtherEndAndWorks) {
  TempDir tmp;
  e2e::WriteText(tmp / "c/note.txt", "hello");
  Cli listen;
  const std::uint16_t port = e2e::StartListen(&listen, {"--new-secret", "--save", tmp / "ls"}, tmp.Path());
  std::string phrase;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const std::string err = listen.Err();
        const std::string label = "Passphrase for the other end: ";
        const std::size_t at = err.find(label);
        // A missing label carries npos through to the check below. The line break is required too,
        // so a phrase that is only partly written is not taken; the wait simply tries again.
        const std::size_t end = at == std::string::npos ? at : err.find('\n', at);
        if (end == std::string::npos) return false;
        phrase = err.substr(at + label.size(), end - at - label.size());
        return true;
      },
      5000));
  // Four spaces mean five words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 4) << phrase;
  e2e::WriteText(tmp / "typed.txt", phrase + "\n");
  EXPECT_EQ(e2e::RunCli({"connect", "127.0.0.1:" + std::to_string(port), "c/note.txt", "--secret-file", "typed.txt",
                         "--save", tmp / "cs"},
                        tmp.Path(), "connect", kWaitMs),
            0);
  EXPECT_EQ(listen.Wait(kWaitMs), 0);
  EXPECT_EQ(e2e::ReadAll(tmp / "ls/note.txt"), "hello");
  // The error output has to show the phrase to the user, but the log must not contain it.
  EXPECT_EQ(Joined(listen.LogLines()).find(phrase), std::string::npos);
}

TEST(SecureOptions, PassphraseOptionsAreCheckedBeforeTheNetwork) {
  TempDir tmp;
  e2e::WriteText(tmp / "blank.txt", "   \n");
  // A file that does not exist, a file with nothing but blanks, a new secret asked for by the
  // connecting end, and two sources for the passphrase at once.
  const std::vector<std::vector<std::string>> bad = {
      {"listen", "--secret-file", "missing.txt"},
      {"listen", "--secret-file", "blank.txt"},
      {"connect", "127.0.0.1", "--new-secret"},
      {"listen", "--new-secret", "--ask-secret"},
  };
  for (const auto& args : bad) {
    // Exit code 2 stands for bad options, apart from the 3 that the tests above expect when
    // securing a connection fails.
    EXPECT_EQ(e2e::RunCli(args, tmp.Path(), "bad", kWaitMs), 2) << args[1] << " " << args.back();
  }
}

}  // namespace
