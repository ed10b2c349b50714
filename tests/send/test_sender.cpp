// The sender driven from memory: a host that keeps the queue in a list, records every packet as
// it would go out, answers open requests from a table and ends the link when told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/greeting.h"
#include "link/protocol.h"
#include "link/wire_fields.h"
#include "link/file_digest.h"
#include "platform/crypto.h"
#include "platform/thread.h"
#include "send/file_reader.h"
#include "send/greet.h"
#include "send/sender.h"

namespace {

namespace fs = std::filesystem;

std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

// Little-endian fields of the new payloads, built by hand.
std::string U32(std::uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  return b;
}
std::string U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v)) + U32(static_cast<std::uint32_t>(v >> 32)); }
std::string Sha(const std::string& bytes) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(Sha256(ConstBytes(bytes.data(), bytes.size()), d));
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}
// The file digest of bytes, as CMD_FILE_HASH carries it.
std::string Sum(const std::string& bytes) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(FileDigestOf(ConstBytes(bytes.data(), bytes.size()), d));
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A packet's bytes as the wire format lays them out (before the mask), built by hand.
std::string Bytes(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload) {
  std::string b;
  for (std::int32_t v : {command, handle, size, static_cast<std::int32_t>(payload.size())}) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(u >> (8 * i)));
  }
  return b + payload;
}

struct Sent {
  std::int32_t command = 0;
  std::int32_t handle = 0;
  std::int32_t size = 0;
  std::int32_t length = 0;
  std::string bytes;  // header and payload in plain form; the payload left out for counted data
};

struct Event {
  WndEvent event;
  std::string name;
  std::int64_t bytes;
  std::string reason;  // "-" when there is none
};

// When the peer's greeting reaches the fake's agreement.
enum class Greets {
  kNo,           // a peer of the original protocol: its first packet (a reply) decides, nothing agreed
  kAtStart,      // before the sender runs
  kDuringWait,   // while the sender waits for the decision
  kAfterFirstReply,  // the wait runs out; the greeting comes after the first open's reply
};

class FakeHost : public SenderHost {
 public:
  // offer: this end's features; bGreets false for classic mode.
  explicit FakeHost(std::uint32_t offer = kOwnFeatures, bool bGreets = false)
      : agreement(new FeatureAgreement(offer, bGreets)) {}

  // --- what the test sets ---
  std::unique_ptr<FeatureAgreement> agreement;
  Greets greets = Greets::kNo;
  std::uint32_t peerFeatures = kAllFeatures;  // what the peer's greeting offers
  // Answers to 64-bit opens by the requested name (handle, payload fields); a name not in the
  // table is answered with handle 1 and nothing present.
  std::map<std::string, std::pair<std::int32_t, FileReply64>> replies64;
  std::string badReply64;  // when set, the payload of every 64-bit answer (a broken layout)
  // Answers to resume proofs by name: the offset; a name not in the table gets the proof's N.
  std::map<std::string, std::uint64_t> resumeAnswers;
  std::function<void()> onWait;  // called at the first wait for entries, which then ends nothing
  int waitDecidedCalls = 0;
  std::deque<std::string> queue;
  // Replies by the requested name: handle and size. A name not in the table is answered (1, 0);
  // kNever ends the link instead of answering.
  std::map<std::string, std::pair<std::int32_t, std::int32_t>> replies;
  static constexpr std::int32_t kNever = 0x7FFF0000;
  int failSendAt = -1;          // the send of this packet (0: the first) fails, the link ends ...
  int readsBeforeCut = 0;       // ... once the file was read this many times in all
  std::int64_t failReadAt = -1;  // a read of the file from this position on fails
  bool bEndAfterInsert = false;  // the link ends after the first InsertAtHead
  bool bPeerReset = false;
  bool bCountData = false;  // data packets are only counted, their payload dropped
  bool bQueue = false;       // the host keeps an answer queue (pipelined opens can be made)
  bool bLazyAnswers = false;  // pipelined answers come only when the sender waits for them
  std::function<void(std::int64_t done)> onProgress;
  std::function<void(int fd)> onRead;  // called before each read of a file

  // --- what the sender did ---
  std::vector<Sent> packets;
  std::vector<std::string> log;
  std::vector<Event> events;
  std::vector<int> inserts;  // the count of each InsertAtHead
  std::int64_t dataBytes = 0;
  int dataPackets = 0;
  int lastDataLength = 0;
  int progressSteps = 0;
  int sends = 0;          // calls of Send (a gathered block is one)
  std::vector<std::size_t> sendEnds;  // for each send that went out, the count of packets after it
  int maxInFlight = 0;    // the most pipelined opens whose answers were due at once
  int answersTaken = 0;   // pipelined answers handed to the sender
  std::vector<int> answersAtOpen;  // for each open, the pipelined answers taken before it went
  std::int64_t lastDone = 0;
  bool bOpenWithoutExpect = false;  // a request went out before the reply slot was readied
  int dataSends = 0;          // sends that held data packets
  int threadsInDataSend = 0;  // the most reader threads running during such a send
  int threadsAtInsert = -1;   // the reader threads running at the last InsertAtHead

  void Log(const char* line) override { log.push_back(line); }
  void Notify(WndEvent event, const WndEventInfo& info) override {
    if (event == WndEvent::kQueueIdle) return;
    events.push_back({event, info.pszName != nullptr ? info.pszName : "", info.nBytes,
                      info.pszReason != nullptr ? info.pszReason : "-"});
  }
  void Progress(std::int64_t, std::int64_t done, std::uint32_t) override {
    ++progressSteps;
    lastDone = done;
    if (onProgress) onProgress(done);
  }
  TakeResult TakeHead(char* buf, std::size_t cap) override {
    if (queue.empty()) return TakeResult::kEmpty;
    const std::string head = queue.front();
    queue.pop_front();
    if (head.size() >= cap) return TakeResult::kTooLong;
    std::memcpy(buf, head.c_str(), head.size() + 1);
    return TakeResult::kTaken;
  }
  void InsertAtHead(const char* texts, int count) override {
    std::vector<std::string> add;
    for (int i = 0; i < count; ++i) {
      add.emplace_back(texts);
      texts += add.back().size() + 1;
    }
    queue.insert(queue.begin(), add.begin(), add.end());
    inserts.push_back(count);
    threadsAtInsert = FileReader::LiveThreads();
    if (bEndAfterInsert) bEnded = true;
  }
  bool QueueEmpty() override { return queue.empty(); }
  // Nothing more will be dropped (unless onWait drops more): an empty queue ends the connection.
  void WaitForEntries(int) override {
    if (onWait) {
      auto f = onWait;
      onWait = nullptr;
      f();
      return;
    }
    bEnded = true;
  }
  // Takes a run of whole packets (the sender gathers a file's data packets, and pipelined files,
  // into one send); it goes out whole or not at all: when failSendAt falls on one of its packets,
  // none of them is recorded.
  bool Send(void* buf, std::int32_t n) override {
    auto* base = static_cast<unsigned char*>(buf);
    bool bData = false;
    int data = 0;  // the block's data packets, their bytes and the last one's length
    std::int64_t bytes = 0;
    int lastLength = 0;
    std::vector<Sent> block;
    std::int32_t at = 0;
    while (at < n) {
      EXPECT_GE(n - at, HEADER_SIZE) << "a send ends inside a header";
      if (n - at < HEADER_SIZE) return false;
      const PacketHeader h = GetWireHeader(base + at);
      EXPECT_GE(h.length, 0);
      EXPECT_LE(h.length, n - at - HEADER_SIZE) << "a send ends inside a payload";
      if (h.length < 0 || h.length > n - at - HEADER_SIZE) return false;
      if (h.command == CMD_FILE_DATA) {
        bData = true;
        ++data;
        bytes += h.length;
        lastLength = h.length;
      }
      Sent s = Record(base + at, HEADER_SIZE + h.length);
      if (h.command != CMD_FILE_DATA || !bCountData) block.push_back(s);
      at += HEADER_SIZE + h.length;
    }
    ++sends;
    if (bData) {
      ++dataSends;
      threadsInDataSend = std::max(threadsInDataSend, FileReader::LiveThreads());
    }
    const int index = static_cast<int>(packets.size());
    if (failSendAt >= index && failSendAt < index + static_cast<int>(block.size())) {
      if (readsBeforeCut > 0) AwaitReads(readsBeforeCut);
      bEnded = true;
      return false;
    }
    packets.insert(packets.end(), block.begin(), block.end());
    sendEnds.push_back(packets.size());
    dataPackets += data;
    dataBytes += bytes;
    if (data > 0) lastDataLength = lastLength;
    return true;
  }
  // Takes note of one packet of a send (scrambling it as SendBlock leaves it).
  Sent Record(unsigned char* p, std::int32_t n) {
    const PacketHeader h = GetWireHeader(p);
    Sent s{h.command, h.handle, h.size, h.length, std::string()};
    if (h.command != CMD_FILE_DATA || !bCountData) s.bytes.assign(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    if (h.command == CMD_FILE_OPEN || h.command == CMD_FILE_OPEN64 || h.command == CMD_RESUME_PROOF) {
      if (!bExpected && m_nDue == 0) bOpenWithoutExpect = true;
      m_lastRequest = h.command;
    }
    if (h.command == CMD_RESUME_PROOF) m_lastProofN = GetU64(p + HEADER_SIZE);
    if (h.command == CMD_FILE_OPEN || h.command == CMD_FILE_OPEN64) {
      m_lastName = std::string(reinterpret_cast<char*>(p + HEADER_SIZE + (h.command == CMD_FILE_OPEN64 ? 24 : 0)));
      for (char& ch : m_lastName) {
        if (ch == '\\') ch = '/';  // the table holds the names as queued
      }
      ++m_nOpensSeen;
      answersAtOpen.push_back(answersTaken);
      if (m_nDue > 0 && !bExpected) {  // a pipelined open: its answer comes through the queue
        --m_nDue;
        m_pipelined.push_back({m_lastName, m_nOpensSeen});
        maxInFlight = std::max(maxInFlight, static_cast<int>(m_pipelined.size()));
      }
    }
    if (h.command != CMD_FILE_DATA || !bCountData) ScrambleBytes(p, n);  // as SendBlock leaves it
    return s;
  }
  // Reads through, counting the calls; a read at or beyond failReadAt fails.
  int ReadFile(int fd, void* buf, int n) override {
    if (onRead) onRead(fd);
    const std::int64_t pos = FileSeek(fd, 0, kSeekCur);
    const int got = failReadAt >= 0 && pos >= failReadAt ? -1 : FileRead(fd, buf, n);
    m_reads->n.fetch_add(1);
    m_reads->ev.Set();
    return got;
  }
  // Reads part by part through ReadFile (each part counts as a read), as the system would: up to
  // the first part that comes short; a failure after some bytes gives those.
  int ReadFileParts(int fd, const FilePart* parts, int nParts) override {
    int got = 0;
    for (int i = 0; i < nParts; ++i) {
      const int r = ReadFile(fd, parts[i].buf, parts[i].n);
      if (r < 0) return got > 0 ? got : -1;
      got += r;
      if (r < parts[i].n) break;
    }
    return got;
  }
  // Waits until the file was read `count` times in all (at most 10 s, then fails the test).
  void AwaitReads(int count) {
    const std::uint32_t start = TimeMs();
    while (m_reads->n.load() < count && TimeMs() - start < 10000) m_reads->ev.Wait(100);
    EXPECT_GE(m_reads->n.load(), count) << "the reader did not read ahead";
  }
  void ExpectReply() override { bExpected = true; }
  bool WaitReply(SlotReply* out) override {
    bExpected = false;
    SlotReply r;
    if (m_lastRequest == CMD_RESUME_PROOF) {
      auto it = resumeAnswers.find(m_lastName);
      unsigned char payload[8];
      PackOffset64(it != resumeAnswers.end() ? it->second : m_lastProofN, payload, sizeof payload);
      r.command = CMD_RESUME_REPLY;
      r.handle = m_lastHandle;
      r.length = 8;
      std::memcpy(r.payload, payload, 8);
    } else if (m_lastRequest == CMD_FILE_OPEN64) {
      auto it = replies64.find(m_lastName);
      const auto reply = it != replies64.end() ? it->second : std::make_pair(DefaultHandle(m_nOpensSeen), FileReply64());
      if (reply.first == kNever) {
        bEnded = true;
        return false;
      }
      r.command = CMD_FILE_OPEN64_REPLY;
      r.handle = reply.first;
      if (!badReply64.empty()) {
        r.length = badReply64.size();
        std::memcpy(r.payload, badReply64.data(), std::min(badReply64.size(), sizeof r.payload));
      } else {
        r.length = PackFileReply64(reply.second, r.payload, sizeof r.payload);
      }
    } else {
      auto it = replies.find(m_lastName);
      const auto reply = it != replies.end() ? it->second : std::make_pair(std::int32_t{1}, std::int32_t{0});
      if (reply.first == kNever) {
        bEnded = true;
        return false;
      }
      r.handle = reply.first;
      r.size = reply.second;
    }
    m_lastHandle = r.handle;
    *out = r;
    // The peer's first packet: its greeting, or for an original peer this reply.
    if (!agreement->Decided()) {
      if (greets == Greets::kAfterFirstReply) {
        Greet();
      } else if (greets == Greets::kNo) {
        agreement->TakePeerPacket(CMD_FILE_OPEN_REPLY, nullptr, 0);
      }
    }
    return !bEnded;
  }
  bool HasReplyQueue() override { return bQueue; }
  void ExpectQueuedReply() override { ++m_nDue; }
  // The answers to pipelined opens, in order, from replies64 (a name not in it: its handle in the
  // peer's numbering, nothing present). With bLazyAnswers they come only when waited for.
  bool TakeQueuedReply(SlotReply* out, bool bWait) override {
    if (bEnded || m_pipelined.empty() || (bLazyAnswers && !bWait)) {
      if (bWait) bEnded = true;  // nothing more can come: the link ends
      return false;
    }
    const auto open = m_pipelined.front();
    auto it = replies64.find(open.first);
    const auto reply = it != replies64.end() ? it->second : std::make_pair(std::int32_t{open.second}, FileReply64());
    if (reply.first == kNever) {
      bEnded = true;
      return false;
    }
    m_pipelined.erase(m_pipelined.begin());
    ++answersTaken;
    SlotReply r;
    r.command = CMD_FILE_OPEN64_REPLY;
    r.handle = reply.first;
    if (!badReply64.empty()) {
      r.length = badReply64.size();
      std::memcpy(r.payload, badReply64.data(), std::min(badReply64.size(), sizeof r.payload));
    } else {
      r.length = PackFileReply64(reply.second, r.payload, sizeof r.payload);
    }
    *out = r;
    return true;
  }
  // The handle the peer gives the n-th open (from 1): with pipeline agreed every open takes the
  // next one; else the table's old default.
  std::int32_t DefaultHandle(int n) const { return agreement->Agreed(kFeatPipeline) ? n : 1; }
  FeatureAgreement& Agreement() override {
    if (greets == Greets::kAtStart && !agreement->Decided()) Greet();
    return *agreement;
  }
  bool WaitDecided(int) override {
    ++waitDecidedCalls;
    if (greets == Greets::kDuringWait) Greet();
    return agreement->WaitDecided(0);  // a wait that runs out ends at once here
  }
  void Greet() {
    std::vector<unsigned char> g(kGreetingMaxBytes);
    g.resize(EncodeGreeting(peerFeatures, "peer", g.data(), g.size()));
    ASSERT_EQ(agreement->TakePeerPacket(CMD_NOP, g.data(), static_cast<std::int32_t>(g.size())),
              FeatureAgreement::Packet::kGreeting);
  }
  bool LinkEnded() override { return bEnded; }
  bool PeerReset() override { return bPeerReset; }

  std::vector<std::string> Queue() const { return std::vector<std::string>(queue.begin(), queue.end()); }
  int ReadCount() const { return m_reads->n.load(); }
  // Whether packet i was the last of its send.
  bool EndsASend(std::size_t i) const { return std::find(sendEnds.begin(), sendEnds.end(), i + 1) != sendEnds.end(); }
  std::vector<std::int32_t> Commands() const {
    std::vector<std::int32_t> c;
    for (const Sent& s : packets) c.push_back(s.command);
    return c;
  }

  bool bEnded = false;

 private:
  // The reads so far, told to a waiting thread (shared so that a host can be assigned anew).
  struct Reads {
    std::atomic<int> n{0};
    PlatEvent ev;
  };
  std::shared_ptr<Reads> m_reads = std::make_shared<Reads>();
  static std::uint64_t GetU64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  bool bExpected = false;
  int m_nDue = 0;       // pipelined answers expected and not yet matched to an open
  int m_nOpensSeen = 0;  // every open sent, for the peer's numbering
  std::vector<std::pair<std::string, std::int32_t>> m_pipelined;  // opens whose answer is due: name, number
  std::int32_t m_lastRequest = 0;
  std::int32_t m_lastHandle = 0;
  std::uint64_t m_lastProofN = 0;
  std::string m_lastName;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-sender-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = std::string(tmpl) + "/";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  void Write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(m_dir + rel).parent_path());
    std::ofstream f(m_dir + rel, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A file of `size` bytes that takes no room on the disk.
  void WriteSparse(const std::string& rel, std::uintmax_t size) {
    Write(rel, "");
    fs::resize_file(m_dir + rel, size);
  }
  void Run() {
    auto sender = std::make_unique<Sender>(m_host);
    sender->Run();
  }
  static std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 7;
    for (char& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    return s;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : m_host.log) {
      if (l == line) return true;
    }
    return false;
  }
  std::string WireDir() const {
    std::string w = m_dir;
    for (char& c : w) {
      if (c == '/') c = '\\';
    }
    return w;
  }

  std::string m_dir;
  FakeHost m_host;
};

TEST_F(SenderTest, OneFileGoesAsFolderOpenDataCloseDoneByteForByte) {
  const std::string content = Pattern(3 * CHUNK_SIZE + 1);
  Write("d:x/b.txt", content);
  m_host.queue = {">" + m_dir + "d:x/", "b.txt"};
  m_host.replies["b.txt"] = {7, 0};
  Run();

  std::vector<std::string> expected = {
      Bytes(CMD_FOLDER, 0, 0, Z(WireDir() + "d_x\\")),  // the colon travels as '_'
      Bytes(CMD_FILE_OPEN, 0, static_cast<std::int32_t>(content.size()), Z("b.txt")),
  };
  for (int i = 0; i < 4; ++i) expected.push_back(Bytes(CMD_FILE_DATA, 7, 0, content.substr(i * CHUNK_SIZE, CHUNK_SIZE)));
  expected.push_back(Bytes(CMD_FILE_CLOSE, 7, 0, ""));
  expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
  ASSERT_EQ(m_host.packets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m_host.packets[i].bytes, expected[i]) << "packet " << i;
  EXPECT_FALSE(m_host.bOpenWithoutExpect);

  EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [b.txt] (98305 bytes)", "送信完了"}));
  ASSERT_EQ(m_host.events.size(), 2u);
  EXPECT_EQ(m_host.events[0].event, WndEvent::kFileSending);
  EXPECT_EQ(m_host.events[1].event, WndEvent::kFileSent);
  for (const Event& e : m_host.events) {
    EXPECT_EQ(e.name, "b.txt");
    EXPECT_EQ(e.bytes, 98305);
    EXPECT_EQ(e.reason, "-");
  }
  EXPECT_EQ(m_host.progressSteps, 1) << "a step for each buffer of packets";
  EXPECT_EQ(m_host.lastDone, 98305);
  // Everything went out and the peer closed in order: the marker alone stays.
  EXPECT_EQ(m_host.Queue(), std::vector<std::string>{">" + m_dir + "d:x/"});
}

// Any handle of a reply is a reply: -9999, the value the slot once used for "none yet", included.
TEST_F(SenderTest, ReplyDecidesWhetherDataGoes) {
  struct Case {
    std::string content;
    std::int32_t handle;
    std::int32_t size;
    std::string line;
    bool bData;
    WndEvent event;
    std::string reason;
  } cases[] = {
      {"", 3, 0, "送信先が存在 [f]", false, WndEvent::kFilePresent, "-"},
      {"", 3, 5, "送信中 [f] (0 bytes)", false, WndEvent::kFileSent, "-"},
      {"0123456789", 3, 10, "送信先が存在 [f]", false, WndEvent::kFilePresent, "-"},  // same size: skipped
      {"0123456789", 3, 9, "送信中 [f] (10 bytes)", true, WndEvent::kFileSent, "-"},
      {"0123456789", -1, -1, "送信不能 [f]", false, WndEvent::kFileNotSent, "refused by peer"},
      {"0123456789", REPLY_PENDING, 0, "送信不能 [f]", false, WndEvent::kFileNotSent, "refused by peer"},
      {"0123456789", REPLY_PENDING, 10, "送信不能 [f]", false, WndEvent::kFileNotSent, "refused by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " handle " + std::to_string(c.handle));
    m_host = FakeHost();
    Write("f", c.content);
    m_host.queue = {">" + m_dir, "f"};
    m_host.replies["f"] = {c.handle, c.size};
    Run();
    std::vector<std::int32_t> commands = {CMD_FOLDER, CMD_FILE_OPEN};
    if (c.bData) commands.push_back(CMD_FILE_DATA);
    commands.push_back(CMD_FILE_CLOSE);
    commands.push_back(CMD_DONE);
    ASSERT_EQ(m_host.Commands(), commands);
    EXPECT_EQ(m_host.packets[commands.size() - 2].bytes, Bytes(CMD_FILE_CLOSE, c.handle, 0, ""));  // its handle, as answered
    EXPECT_TRUE(Logged(c.line));
    ASSERT_FALSE(m_host.events.empty());
    const Event& last = m_host.events.back();
    EXPECT_EQ(last.event, c.event);
    EXPECT_EQ(last.name, "f");
    EXPECT_EQ(last.bytes, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(last.reason, c.reason);
    EXPECT_EQ(m_host.progressSteps, c.bData ? 1 : 0);
  }
}

TEST_F(SenderTest, FilesThatCannotGoAreNamedWithTheirReason) {
  Write("real/x", "x");
  fs::create_directory_symlink(m_dir + "real", m_dir + "link");
  ASSERT_EQ(mkfifo((m_dir + "fifo").c_str(), 0600), 0);
  WriteSparse("huge", std::uintmax_t{1} << 31);
  Write("bad\xFF", "b");  // not UTF-8: no character to send
  Write("ok", "x");
  m_host.queue = {">" + m_dir, "missing", "link", "fifo", "huge", "bad\xFF", "ok"};
  Run();
  EXPECT_EQ(m_host.Commands(), (std::vector<std::int32_t>{CMD_FOLDER, CMD_FILE_OPEN, CMD_FILE_DATA, CMD_FILE_CLOSE, CMD_DONE}));
  for (const char* line : {"ファイルを開けません [missing]", "フォルダへのリンクは送りません [link]",
                           "ファイルではないので送りません [fifo]", "ファイルが大きすぎます [huge]",
                           "ファイル名を送れません [bad\xFF]"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  std::vector<std::string> failures;
  for (const Event& e : m_host.events) {
    if (e.event == WndEvent::kFileNotSent) failures.push_back(e.name + ":" + std::to_string(e.bytes) + ":" + e.reason);
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"missing:0:No such file or directory", "fifo:0:not a regular file",
                                                 "huge:2147483648:too large", "bad\xFF:1:name cannot travel"}));
}

// Every byte of a file up to the largest size a packet can announce goes out, and a file that
// grows while it is sent goes on to that size exactly. The data is read from sparse files and
// only counted.
TEST_F(SenderTest, FilesUpTo2GiBMinusOneGoWhole) {
  constexpr std::int64_t kMax = 0x7FFFFFFF;
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t growTo;  // 0: the file keeps its size
    std::int64_t sent;
  } cases[] = {
      {"largest", kMax, 0, kMax},
      {"first size that lost its end", kMax - (CHUNK_SIZE - 1) + 1, 0, kMax - (CHUNK_SIZE - 1) + 1},
      {"grows past the largest", kMax - 5, kMax + 100000, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_host = FakeHost();
    m_host.bCountData = true;
    WriteSparse("big", static_cast<std::uintmax_t>(c.size));
    if (c.growTo != 0) {
      // At the first step the reader is at most a few buffers ahead, far from the end.
      const std::string path = m_dir + "big";
      m_host.onProgress = [path, &c](std::int64_t) {
        if (fs::file_size(path) != static_cast<std::uintmax_t>(c.growTo))
          fs::resize_file(path, static_cast<std::uintmax_t>(c.growTo));
      };
    }
    m_host.queue = {">" + m_dir, "big"};
    Run();
    EXPECT_EQ(m_host.Commands(), (std::vector<std::int32_t>{CMD_FOLDER, CMD_FILE_OPEN, CMD_FILE_CLOSE, CMD_DONE}));
    EXPECT_EQ(m_host.packets[1].size, static_cast<std::int32_t>(c.size));
    EXPECT_EQ(m_host.dataBytes, c.sent);
    EXPECT_EQ(m_host.dataPackets, static_cast<int>((c.sent + CHUNK_SIZE - 1) / CHUNK_SIZE));
    EXPECT_EQ(m_host.lastDataLength, c.sent % CHUNK_SIZE == 0 ? CHUNK_SIZE : static_cast<int>(c.sent % CHUNK_SIZE));
    EXPECT_EQ(m_host.lastDone, c.sent);
    ASSERT_FALSE(m_host.events.empty());
    EXPECT_EQ(m_host.events.back().event, WndEvent::kFileSent);
  }
}

// When the connection breaks, what was not finished goes back to the head behind its marker, and
// so does the last file sent while the peer has not yet shown that it got all of it.
TEST_F(SenderTest, BrokenConnectionPutsUnfinishedWorkBackInOneStep) {
  Write("A/a", "aaa");
  Write("B/b", std::string(CHUNK_SIZE + 1, 'b'));
  const std::string A = ">" + m_dir + "A/";
  const std::string B = ">" + m_dir + "B/";
  struct Case {
    const char* name;
    std::vector<std::string> queue;
    std::map<std::string, std::pair<std::int32_t, std::int32_t>> replies;
    int failSendAt;
    bool bPeerReset;
    std::vector<std::string> after;
  } cases[] = {
      {"open never answered", {B, "b", "rest"}, {{"b", {FakeHost::kNever, 0}}}, -1, false, {B, "b", "rest"}},
      {"open fails to go", {B, "b", "rest"}, {}, 1, false, {B, "b", "rest"}},
      {"data fails mid-file", {B, "b", "rest"}, {}, 3, false, {B, "b", "rest"}},
      {"folder fails to go", {B, "b"}, {}, 0, false, {B, "b"}},
      // a sent, then b's open is not answered: a has not been shown to have arrived.
      {"earlier file of another folder", {A, "a", B, "b"}, {{"b", {FakeHost::kNever, 0}}}, -1, false, {A, "a", B, "b"}},
      {"earlier file of the same folder", {A, "a", "../B/b"}, {{"../B/b", {FakeHost::kNever, 0}}}, -1, false,
       {A, "a", "../B/b"}},
      // b answered: a is known to have arrived; b's close fails to go, so b may not have.
      {"close fails", {A, "a", B, "b"}, {}, 8, false, {B, "b"}},
      {"peer reset after the last file", {A, "a"}, {}, -1, true, {A, "a"}},
      {"orderly end after the last file", {A, "a"}, {}, -1, false, {A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_host = FakeHost();
    m_host.queue.assign(c.queue.begin(), c.queue.end());
    m_host.replies = c.replies;
    m_host.failSendAt = c.failSendAt;
    m_host.bPeerReset = c.bPeerReset;
    Run();
    EXPECT_EQ(m_host.Queue(), c.after);
    EXPECT_EQ(m_host.inserts.size(), 1u);  // one step
    for (const Event& e : m_host.events) EXPECT_FALSE(e.event == WndEvent::kFileSent && e.name != "a") << e.name;
  }
}

// A folder's children enter the queue as one step however many there are, so that nothing the
// user does falls between two of them.
TEST_F(SenderTest, FolderOfFiveThousandNamesIsInsertedInOneStep) {
  constexpr int kNames = 5000;
  fs::create_directories(m_dir + "many/.hidden");
  for (int i = 0; i < kNames; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "many/a-file-with-a-longer-name-%04d", i);
    Write(name, "");
  }
  m_host.queue = {">" + m_dir, "many", ">/other/", "x"};
  m_host.bEndAfterInsert = true;
  Run();
  ASSERT_GE(m_host.inserts.size(), 1u);
  EXPECT_EQ(m_host.inserts[0], kNames);
  const std::vector<std::string> q = m_host.Queue();
  // The queue: the marker put back, the children in the listing's order, then what followed.
  ASSERT_EQ(q.size(), static_cast<std::size_t>(kNames) + 3);
  EXPECT_EQ(q[0], ">" + m_dir);
  std::vector<std::string> children(q.begin() + 1, q.begin() + 1 + kNames);
  std::vector<std::string> listed;
  FolderListing listing;
  ASSERT_TRUE(listing.Open((m_dir + "many").c_str()));
  char name[kMaxNameBytes];
  while (listing.Next(name, sizeof name)) {
    if (name[0] != '.') listed.push_back(std::string("many/") + name);
  }
  EXPECT_EQ(children, listed);
  EXPECT_EQ(q[kNames + 1], ">/other/");
  EXPECT_EQ(q[kNames + 2], "x");
}


// --- between Corvane programs ---

class PeerTest : public SenderTest {
 protected:
  // A host whose peer greeted with `features` before the sender runs (this end offers kOwnFeatures).
  void AgreeOn(std::uint32_t features, Greets when = Greets::kAtStart) {
    m_host = FakeHost(kOwnFeatures, true);
    m_host.greets = when;
    m_host.peerFeatures = features;
  }
  void SetMtime(const std::string& rel, std::int64_t sec, long nsec) {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(sec);
    ts[0].tv_nsec = nsec;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, (m_dir + rel).c_str(), ts, 0), 0);
  }
  static std::string Open64(std::uint64_t size, const std::string& time, const std::string& name) {
    return Bytes(CMD_FILE_OPEN64, 0, 0, U64(size) + time + Z(name));
  }
  static std::string NoTime() { return U64(0) + U32(0) + U32(0); }
  static std::string Time(std::int64_t sec, std::uint32_t nsec) {
    return U64(static_cast<std::uint64_t>(sec)) + U32(nsec) + U32(1);
  }
  // Data packets of content[from, end) for handle.
  static std::vector<std::string> Data(std::int32_t handle, const std::string& content, std::size_t from = 0) {
    std::vector<std::string> d;
    for (std::size_t at = from; at < content.size(); at += CHUNK_SIZE)
      d.push_back(Bytes(CMD_FILE_DATA, handle, 0, content.substr(at, CHUNK_SIZE)));
    return d;
  }
  void ExpectPackets(const std::vector<std::string>& expected) {
    ASSERT_EQ(m_host.packets.size(), expected.size()) << Names();
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m_host.packets[i].bytes, expected[i]) << "packet " << i;
  }
  std::string Names() const {
    std::string n;
    for (std::int32_t c : m_host.Commands()) n += std::to_string(c) + " ";
    return n;
  }
};

constexpr std::uint32_t kAllButPipeline = kAllFeatures & ~kFeatPipeline;

void Append(std::vector<std::string>* to, const std::vector<std::string>& more) { to->insert(to->end(), more.begin(), more.end()); }

TEST_F(PeerTest, AgreedPeerGetsOpen64DataHashCloseDoneIdleByteForByte) {
  const std::string content = Pattern(2 * CHUNK_SIZE + 5);
  Write("d:x/é.txt", content);
  SetMtime("d:x/é.txt", 1700000000, 123456789);
  AgreeOn(kAllFeatures);
  m_host.queue = {">" + m_dir + "d:x/", "é.txt"};
  Run();
  std::vector<std::string> expected = {
      Bytes(CMD_FOLDER, 0, 0, Z(WireDir() + "d_x\\")),
      Open64(content.size(), Time(1700000000, 123456789), "\xC3\xA9.txt"),  // the name as UTF-8
  };
  Append(&expected, Data(1, content));
  expected.push_back(Bytes(CMD_FILE_HASH, 1, 0, U64(content.size()) + Sum(content)));
  expected.push_back(Bytes(CMD_FILE_CLOSE, 1, 0, ""));
  expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
  expected.push_back(Bytes(CMD_IDLE, 0, 0, ""));
  ExpectPackets(expected);
  EXPECT_FALSE(m_host.bOpenWithoutExpect);
  EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [é.txt] (65541 bytes)", "送信完了"}));
  EXPECT_EQ(m_host.waitDecidedCalls, 0) << "decided before the first file: no wait";
}

// Each feature changes the wire only when both offered it; the rest stays the original form.
TEST_F(PeerTest, EachFeatureShowsOnlyWhenAgreed) {
  const std::string content = "0123456789";
  Write("é", content);
  SetMtime("é", 1600000000, 5);
  const std::string escaped = "[U+00E9]";
  const std::string utf8 = "\xC3\xA9";
  const std::string open = Bytes(CMD_FILE_OPEN, 0, 10, Z(escaped));
  const std::string data = Bytes(CMD_FILE_DATA, 1, 0, content);
  const std::string hash = Bytes(CMD_FILE_HASH, 1, 0, U64(10) + Sum(content));
  const std::string close = Bytes(CMD_FILE_CLOSE, 1, 0, "");
  const std::string done = Bytes(CMD_DONE, 0, 0, "");
  const std::string idle = Bytes(CMD_IDLE, 0, 0, "");
  struct Case {
    const char* name;
    std::uint32_t peer;
    std::vector<std::string> after;  // the packets after CMD_FOLDER
  } cases[] = {
      {"none", 0, {open, data, close, done}},
      {"u64", kFeatU64, {Open64(10, NoTime(), escaped), data, close, done}},
      {"u64 mtime", kFeatU64 | kFeatMtime, {Open64(10, Time(1600000000, 5), escaped), data, close, done}},
      {"mtime without u64", kFeatMtime, {open, data, close, done}},
      {"utf8", kFeatUtf8, {Bytes(CMD_FILE_OPEN, 0, 10, Z(utf8)), data, close, done}},
      {"verify", kFeatVerify, {open, data, hash, close, done}},
      {"idle", kFeatIdle, {open, data, close, done, idle}},
      {"resume without a part", kFeatResume | kFeatU64, {Open64(10, NoTime(), escaped), data, close, done}},
      {"offered by the peer only", kFeatPipeline | kFeatSecure, {open, data, close, done}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgreeOn(c.peer);
    m_host.queue = {">" + m_dir, "é"};
    Run();
    std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
    Append(&expected, c.after);
    ExpectPackets(expected);
  }
  // This end offers nothing that it was not given to offer.
  SCOPED_TRACE("this end without utf8");
  m_host = FakeHost(kOwnFeatures & ~kFeatUtf8, true);
  m_host.greets = Greets::kAtStart;
  m_host.queue = {">" + m_dir, "é"};
  Run();
  ASSERT_GE(m_host.packets.size(), 2u);
  EXPECT_EQ(m_host.packets[1].bytes, Open64(10, Time(1600000000, 5), escaped));
}

// With u64 the reply's present length (and with mtime both times) decide "already there".
TEST_F(PeerTest, PresentLengthAndTimeDecideAlreadyThere) {
  Write("f", "0123456789");
  SetMtime("f", 1500000000, 250);
  auto present = [](std::uint64_t size, bool bTime, std::int64_t sec, std::uint32_t nsec) {
    FileReply64 r;
    r.bPresent = true;
    r.presentSize = size;
    r.presentMtime.bKnown = bTime;
    r.presentMtime.sec = bTime ? sec : 0;
    r.presentMtime.nsec = bTime ? nsec : 0;
    return r;
  };
  struct Case {
    const char* name;
    std::uint32_t peer;
    std::int32_t handle;
    FileReply64 reply;
    std::string line;
  } cases[] = {
      {"same length and time", kFeatU64 | kFeatMtime, 4, present(10, true, 1500000000, 250), "送信先が存在 [f]"},
      {"time a nanosecond apart", kFeatU64 | kFeatMtime, 4, present(10, true, 1500000000, 251), "送信中 [f] (10 bytes)"},
      {"time a second apart", kFeatU64 | kFeatMtime, 4, present(10, true, 1500000001, 250), "送信中 [f] (10 bytes)"},
      {"no time given", kFeatU64 | kFeatMtime, 4, present(10, false, 0, 0), "送信中 [f] (10 bytes)"},
      {"another length", kFeatU64 | kFeatMtime, 4, present(9, true, 1500000000, 250), "送信中 [f] (10 bytes)"},
      {"nothing present", kFeatU64 | kFeatMtime, 4, FileReply64(), "送信中 [f] (10 bytes)"},
      {"same length without mtime", kFeatU64, 4, present(10, true, 1, 1), "送信先が存在 [f]"},
      {"refused", kFeatU64 | kFeatMtime, -1, FileReply64(), "送信不能 [f]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgreeOn(c.peer);
    m_host.queue = {">" + m_dir, "f"};
    m_host.replies64["f"] = {c.handle, c.reply};
    Run();
    EXPECT_TRUE(Logged(c.line));
    const bool bData = c.line.rfind("送信中", 0) == 0;
    EXPECT_EQ(m_host.dataPackets, bData ? 1 : 0);
    ASSERT_GE(m_host.packets.size(), 3u);
    EXPECT_EQ(m_host.packets[m_host.packets.size() - 2].bytes, Bytes(CMD_FILE_CLOSE, c.handle, 0, ""));
  }
}

// The unfinished part is proven by the SHA-256 of the first N bytes; the data goes on from N only
// on a match, and the verification hash always covers the whole file.
TEST_F(PeerTest, ResumeProvesTheStartAndGoesOnOnlyOnAMatch) {
  const std::string content = Pattern(100000);
  Write("f", content);
  constexpr std::uint64_t kN = 40000;
  struct Case {
    const char* name;
    std::uint32_t peer;
    std::uint64_t partial;
    bool bProof;
    std::uint64_t answer;
    std::size_t from;  // the first byte of the data sent
  } cases[] = {
      {"match", kAllButPipeline, kN, true, kN, kN},
      {"refused", kAllButPipeline, kN, true, 0, 0},
      {"the whole file matches", kAllButPipeline, content.size(), true, content.size(), content.size()},
      {"part longer than the file", kAllButPipeline, content.size() + 1, false, 0, 0},
      {"resume not agreed", kAllButPipeline & ~kFeatResume, kN, false, 0, 0},
  };
  // A peer that does not pipeline numbers only the files it takes: handle 6 can be its answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgreeOn(c.peer);
    m_host.queue = {">" + m_dir, "f"};
    FileReply64 r;
    r.partialSize = c.partial;
    m_host.replies64["f"] = {6, r};
    m_host.resumeAnswers["f"] = c.answer;
    Run();
    std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
    const std::string time = (c.peer & kFeatMtime) != 0 ? m_host.packets.at(1).bytes.substr(HEADER_SIZE + 8, 16) : NoTime();
    expected.push_back(Open64(content.size(), time, "f"));
    if (c.bProof) expected.push_back(Bytes(CMD_RESUME_PROOF, 6, 0, U64(c.partial) + Sha(content.substr(0, c.partial))));
    Append(&expected, Data(6, content, c.from));
    expected.push_back(Bytes(CMD_FILE_HASH, 6, 0, U64(content.size()) + Sum(content)));
    expected.push_back(Bytes(CMD_FILE_CLOSE, 6, 0, ""));
    expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
    expected.push_back(Bytes(CMD_IDLE, 0, 0, ""));
    ExpectPackets(expected);
    EXPECT_EQ(m_host.lastDone, static_cast<std::int64_t>(content.size() - c.from)) << "progress counts what goes now";
    ASSERT_FALSE(m_host.events.empty());
    EXPECT_EQ(m_host.events.back().event, WndEvent::kFileSent);
  }
}

// Toward a peer with 64-bit sizes a file beyond 2^31 bytes is announced and sent whole (a sparse
// file, its data only counted).
TEST_F(PeerTest, ThreeGiBFileGoesWholeTowardA64BitPeer) {
  constexpr std::uint64_t kSize = 3ull << 30;
  WriteSparse("big", kSize);
  AgreeOn(kFeatU64);
  m_host.bCountData = true;
  m_host.queue = {">" + m_dir, "big"};
  Run();
  EXPECT_EQ(m_host.Commands(), (std::vector<std::int32_t>{CMD_FOLDER, CMD_FILE_OPEN64, CMD_FILE_CLOSE, CMD_DONE}));
  EXPECT_EQ(m_host.packets[1].bytes, Open64(kSize, NoTime(), "big"));
  EXPECT_EQ(static_cast<std::uint64_t>(m_host.dataBytes), kSize);
  EXPECT_EQ(m_host.dataPackets, static_cast<int>(kSize / CHUNK_SIZE));
  EXPECT_TRUE(Logged("送信中 [big] (3221225472 bytes)"));
  ASSERT_FALSE(m_host.events.empty());
  EXPECT_EQ(m_host.events.back().event, WndEvent::kFileSent);
  EXPECT_EQ(m_host.events.back().bytes, static_cast<std::int64_t>(kSize));
}

// --- the data path: buffers of packets, read ahead and hashed on the reader's threads ---

constexpr int kRunPackets = PacketRun::kMaxPackets;

// A file goes out as exactly the packets that one read per packet gives, whether it is read here
// (it fits one buffer) or ahead on the reader's threads (the hasher's among them when verified),
// a buffer of packets to each send.
TEST_F(PeerTest, DataGoesAsTheSamePacketsABufferToASend) {
  const std::int64_t kBuf = FileReader::kBufferData;
  struct Case {
    std::int64_t size;
    bool bVerify;
  } cases[] = {
      {1, true}, {kBuf, true}, {kBuf + 1, true}, {kBuf + 1, false}, {12 * kBuf + 123, true}, {12 * kBuf + 123, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.bVerify ? " verified" : ""));
    const std::string content = Pattern(static_cast<std::size_t>(c.size));
    Write("f", content);
    AgreeOn(c.bVerify ? kAllFeatures : kAllFeatures & ~kFeatVerify);
    m_host.queue = {">" + m_dir, "f"};
    Run();
    std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
    expected.push_back(m_host.packets.at(1).bytes);  // the open, its time as the file has it
    Append(&expected, Data(1, content));
    if (c.bVerify) expected.push_back(Bytes(CMD_FILE_HASH, 1, 0, U64(content.size()) + Sum(content)));
    for (std::int32_t command : {CMD_FILE_CLOSE, CMD_DONE, CMD_IDLE}) expected.push_back(Bytes(command, command == CMD_FILE_CLOSE ? 1 : 0, 0, ""));
    ExpectPackets(expected);
    EXPECT_EQ(m_host.dataSends, (m_host.dataPackets + kRunPackets - 1) / kRunPackets);
    EXPECT_EQ(m_host.progressSteps, m_host.dataSends);
    EXPECT_EQ(m_host.lastDone, c.size);
    const int threads = c.size <= kBuf ? 0 : c.bVerify ? 1 + FileReader::kHashers : 1;
    EXPECT_EQ(m_host.threadsInDataSend, threads) << "a file of one buffer is read on the sender's thread";
    EXPECT_EQ(FileReader::LiveThreads(), 0) << "the sender's end ends its reader";
  }
}

// A read that fails mid-file: what was read before it goes out, then the close without a hash;
// the user is told and the file is not put back.
TEST_F(PeerTest, ReadErrorMidFileSendsWhatWasReadAndNoHash) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t failAt;
    bool bVerify;
  } cases[] = {
      {"one buffer", 3 * CHUNK_SIZE + 5, 2 * CHUNK_SIZE, true},
      {"read ahead", 40 * CHUNK_SIZE, 20 * CHUNK_SIZE, true},
      {"read ahead, unverified", 40 * CHUNK_SIZE, 20 * CHUNK_SIZE, false},
      {"at a buffer's end", 40 * CHUNK_SIZE, 2 * kRunPackets * CHUNK_SIZE, true},
      {"first read", 40 * CHUNK_SIZE, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(static_cast<std::size_t>(c.size));
    Write("f", content);
    AgreeOn(c.bVerify ? kAllFeatures : kAllFeatures & ~kFeatVerify);
    m_host.failReadAt = c.failAt;
    m_host.queue = {">" + m_dir, "f"};
    Run();
    std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir())), m_host.packets.at(1).bytes};
    Append(&expected, Data(1, content.substr(0, static_cast<std::size_t>(c.failAt))));
    for (std::int32_t command : {CMD_FILE_CLOSE, CMD_DONE, CMD_IDLE}) expected.push_back(Bytes(command, command == CMD_FILE_CLOSE ? 1 : 0, 0, ""));
    ExpectPackets(expected);
    EXPECT_TRUE(Logged("ファイルを読めません [f]"));
    ASSERT_FALSE(m_host.events.empty());
    EXPECT_EQ(m_host.events.back().event, WndEvent::kFileNotSent);
    EXPECT_EQ(m_host.events.back().reason, "cannot read");
    EXPECT_EQ(m_host.Queue(), std::vector<std::string>{">" + m_dir});
    EXPECT_EQ(FileReader::LiveThreads(), 0);
  }
}

// The connection ends mid-file while the reader has filled every buffer of its ring (the cut
// waits for those reads): the reader's threads are ended before the unfinished file goes back.
TEST_F(PeerTest, LinkEndingMidFileWithBuffersInFlightEndsTheReaderAndPutsTheFileBack) {
  constexpr int kCutRun = 2;  // the buffer whose send fails, or after whose step the link ends
  const int readsAhead = (kCutRun + FileReader::kBuffers) * kRunPackets;  // the ring full
  // Two buffers more than the ring holds beyond the cut, whatever the size of a buffer.
  const std::string content = Pattern(static_cast<std::size_t>((kCutRun + FileReader::kBuffers + 2) * FileReader::kBufferData));
  Write("f", content);
  struct Case {
    const char* name;
    bool bSendFails;  // else the link ends after a step
    bool bVerify;
  } cases[] = {
      {"send fails, verified", true, true},
      {"send fails", true, false},
      {"link ends, verified", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgreeOn(c.bVerify ? kAllFeatures : kAllFeatures & ~kFeatVerify);
    if (c.bSendFails) {
      m_host.failSendAt = 2 + kCutRun * kRunPackets;  // the first packet of that buffer
      m_host.readsBeforeCut = readsAhead;
    } else {
      m_host.onProgress = [this, readsAhead](std::int64_t done) {
        // After the step of that buffer, the reader may fill the one it gave back too.
        if (done < static_cast<std::int64_t>(kCutRun + 1) * FileReader::kBufferData) return;
        m_host.AwaitReads(readsAhead + kRunPackets);
        m_host.bEnded = true;
      };
    }
    m_host.queue = {">" + m_dir, "f", "rest"};
    Run();
    const int sentRuns = c.bSendFails ? kCutRun : kCutRun + 1;
    EXPECT_EQ(m_host.dataPackets, sentRuns * kRunPackets) << "a block that fails goes out not at all";
    EXPECT_EQ(m_host.threadsInDataSend, c.bVerify ? 1 + FileReader::kHashers : 1);
    EXPECT_EQ(m_host.Commands().back(), CMD_FILE_DATA) << "no hash and no close";
    EXPECT_EQ(m_host.threadsAtInsert, 0) << "the reader's threads ended before the file went back";
    EXPECT_EQ(m_host.Queue(), (std::vector<std::string>{">" + m_dir, "f", "rest"}));
    for (const Event& e : m_host.events) EXPECT_NE(e.event, WndEvent::kFileSent);
  }
}

// The hash covers exactly the bytes that went out, of a file that grows or shrinks while it is
// sent. The change comes at the first step: the reader may not fill a buffer more until the step
// is over, so it has read at most kAhead bytes, and the change lies beyond.
TEST_F(PeerTest, HashCoversExactlyTheBytesSentOfAFileThatChanges) {
  const std::int64_t kAhead = (FileReader::kBuffers + 1) * FileReader::kBufferData;
  const std::string content = Pattern(static_cast<std::size_t>(kAhead + 3 * FileReader::kBufferData));
  const std::string more = Pattern(1 << 20).substr(77);
  struct Case {
    const char* name;
    std::string after;  // the file's content from the first step on
  } cases[] = {
      {"grows", content + more},
      {"shrinks", content.substr(0, static_cast<std::size_t>(kAhead + CHUNK_SIZE + 9))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f", content);
    AgreeOn(kAllFeatures);
    bool bChanged = false;
    m_host.onProgress = [&](std::int64_t) {
      if (bChanged) return;
      bChanged = true;
      // In place: appended, or cut (never emptied first, which the reader could see).
      if (c.after.size() < content.size()) {
        fs::resize_file(m_dir + "f", c.after.size());
      } else {
        std::ofstream f(m_dir + "f", std::ios::binary | std::ios::app);
        f.write(c.after.data() + content.size(), static_cast<std::streamsize>(c.after.size() - content.size()));
      }
    };
    m_host.queue = {">" + m_dir, "f"};
    Run();
    std::string sent;
    std::string hash;
    for (const Sent& p : m_host.packets) {
      if (p.command == CMD_FILE_DATA) sent += p.bytes.substr(HEADER_SIZE);
      if (p.command == CMD_FILE_HASH) hash = p.bytes.substr(HEADER_SIZE);
    }
    EXPECT_TRUE(sent == c.after) << "sent " << sent.size() << " bytes of " << c.after.size();
    EXPECT_EQ(hash, U64(sent.size()) + Sum(sent));
    ASSERT_FALSE(m_host.events.empty());
    EXPECT_EQ(m_host.events.back().event, WndEvent::kFileSent);
  }
}

// An original peer (and classic mode) sees the original packets, with names that have no CP932
// form in the reversible escape, and files of 2 GiB refused as before.
TEST_F(PeerTest, OriginalPeerSeesOriginalPacketsAndEscapedNames) {
  Write("é/café.txt", "abc");
  Write("é/back\\slash", "de");
  Write("é/表.txt", "f");
  WriteSparse("é/huge", std::uintmax_t{1} << 31);
  for (bool bClassic : {true, false}) {
    SCOPED_TRACE(bClassic ? "classic" : "greeted, peer of the original protocol");
    m_host = FakeHost(kOwnFeatures, !bClassic);
    m_host.greets = Greets::kNo;
    m_host.queue = {">" + m_dir + "é/", "huge", "café.txt", "back\\slash", "表.txt"};
    Run();
    ExpectPackets({
        Bytes(CMD_FOLDER, 0, 0, Z(WireDir() + "[U+00E9]\\")),
        Bytes(CMD_FILE_OPEN, 0, 3, Z("caf[U+00E9].txt")),
        Bytes(CMD_FILE_DATA, 1, 0, "abc"),
        Bytes(CMD_FILE_CLOSE, 1, 0, ""),
        Bytes(CMD_FILE_OPEN, 0, 2, Z("back[U+005C]slash")),
        Bytes(CMD_FILE_DATA, 1, 0, "de"),
        Bytes(CMD_FILE_CLOSE, 1, 0, ""),
        Bytes(CMD_FILE_OPEN, 0, 1, Z("\x95\x5C.txt")),  // 表 in CP932, its trail byte 0x5C
        Bytes(CMD_FILE_DATA, 1, 0, "f"),
        Bytes(CMD_FILE_CLOSE, 1, 0, ""),
        Bytes(CMD_DONE, 0, 0, ""),
    });
    EXPECT_TRUE(Logged("ファイルが大きすぎます [huge]"));
    EXPECT_EQ(m_host.waitDecidedCalls, bClassic ? 0 : 1) << "one bounded wait, and only when greeting";
  }
}

// The peer's greeting is not there when the first folder is due: the sender waits for it once;
// when the wait runs out the first file goes in the original form, and the files after the
// greeting use the features (the folder goes again in the form their names are read in).
TEST_F(PeerTest, LateGreetingIsWaitedForOnceAndUsedFromTheDecisionOn) {
  Write("é/a", "1");
  Write("é/b", "2");
  const std::string folderEscaped = Bytes(CMD_FOLDER, 0, 0, Z(WireDir() + "[U+00E9]\\"));
  const std::string folderUtf8 = Bytes(CMD_FOLDER, 0, 0, Z(WireDir() + "\xC3\xA9\\"));
  const std::uint32_t kFeatures = kFeatU64 | kFeatUtf8 | kFeatIdle;

  AgreeOn(kFeatures, Greets::kDuringWait);
  m_host.queue = {">" + m_dir + "é/", "a", "b"};
  Run();
  EXPECT_EQ(m_host.waitDecidedCalls, 1);
  ExpectPackets({folderUtf8, Open64(1, NoTime(), "a"), Bytes(CMD_FILE_DATA, 1, 0, "1"), Bytes(CMD_FILE_CLOSE, 1, 0, ""),
                 Open64(1, NoTime(), "b"), Bytes(CMD_FILE_DATA, 1, 0, "2"), Bytes(CMD_FILE_CLOSE, 1, 0, ""),
                 Bytes(CMD_DONE, 0, 0, ""), Bytes(CMD_IDLE, 0, 0, "")});

  AgreeOn(kFeatures, Greets::kAfterFirstReply);
  m_host.queue = {">" + m_dir + "é/", "a", "b"};
  Run();
  EXPECT_EQ(m_host.waitDecidedCalls, 1);
  ExpectPackets({folderEscaped, Bytes(CMD_FILE_OPEN, 0, 1, Z("a")), Bytes(CMD_FILE_DATA, 1, 0, "1"),
                 Bytes(CMD_FILE_CLOSE, 1, 0, ""), folderUtf8, Open64(1, NoTime(), "b"), Bytes(CMD_FILE_DATA, 1, 0, "2"),
                 Bytes(CMD_FILE_CLOSE, 1, 0, ""), Bytes(CMD_DONE, 0, 0, ""), Bytes(CMD_IDLE, 0, 0, "")});

  // A folder text of ASCII alone reads the same in both forms: it does not go again.
  Write("plain/a", "1");
  Write("plain/b", "2");
  AgreeOn(kFeatures, Greets::kAfterFirstReply);
  m_host.queue = {">" + m_dir + "plain/", "a", "b"};
  Run();
  EXPECT_EQ(m_host.Commands(), (std::vector<std::int32_t>{CMD_FOLDER, CMD_FILE_OPEN, CMD_FILE_DATA, CMD_FILE_CLOSE,
                                                          CMD_FILE_OPEN64, CMD_FILE_DATA, CMD_FILE_CLOSE, CMD_DONE, CMD_IDLE}));
}

// CMD_IDLE goes once whenever the queue is empty and nothing is being sent, also before any
// work, and again only after a folder or an open went out since.
TEST_F(PeerTest, IdleGoesOnceEachTimeTheWorkRunsOut) {
  Write("f", "x");
  AgreeOn(kFeatIdle);
  m_host.onWait = [this] {
    // A turn that sends nothing gives no second notice; a folder alone takes the notice back.
    m_host.queue = {"missing", ">" + m_dir};
    m_host.onWait = [this] { m_host.queue = {"f"}; };
  };
  Run();
  const std::string idle = Bytes(CMD_IDLE, 0, 0, "");
  ExpectPackets({idle, Bytes(CMD_FOLDER, 0, 0, Z(WireDir())), idle, Bytes(CMD_FILE_OPEN, 0, 1, Z("f")),
                 Bytes(CMD_FILE_DATA, 1, 0, "x"), Bytes(CMD_FILE_CLOSE, 1, 0, ""), Bytes(CMD_DONE, 0, 0, ""), idle});
}

// A 64-bit answer whose payload breaks the layout is a broken connection: the file goes back.
TEST_F(PeerTest, BrokenAnswerEndsTheConnectionAndKeepsTheFile) {
  Write("f", "abc");
  for (const std::string& bad : {std::string(31, '\0'), std::string(32, '\0') + "x", U64(0) + U64(0) + U64(0) + U32(0) + U32(4)}) {
    SCOPED_TRACE(bad.size());
    AgreeOn(kFeatU64);
    m_host.badReply64 = bad;
    m_host.queue = {">" + m_dir, "f"};
    Run();
    EXPECT_EQ(m_host.Commands(), (std::vector<std::int32_t>{CMD_FOLDER, CMD_FILE_OPEN64}));
    EXPECT_TRUE(Logged("不正なパケットを受信しました"));
    EXPECT_EQ(m_host.Queue(), (std::vector<std::string>{">" + m_dir, "f"}));
  }
}

TEST(OwnGreeting, IsACmdNopNamingTheFeaturesAndThisComputer) {
  struct Case {
    std::string host;
    std::string field;
  } cases[] = {
      {"ann-pc", "ann-pc"},
      {"表 pc", "%E8%A1%A8%20pc"},
      {"bad\x01name", ""},            // a control character: sent empty
      {std::string(256, 'a'), ""},    // longer than a greeting carries
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    unsigned char packet[HEADER_SIZE + kGreetingMaxBytes];
    const std::size_t n = BuildOwnGreeting(kOwnFeatures, c.host.c_str(), packet, sizeof packet);
    const std::string payload = Z("CORVANE/1 features=u64,resume,digest,mtime,utf8,idle,pipeline host=" + c.field);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet), n), Bytes(CMD_NOP, 0, 0, payload));
  }
}

// --- pipelined opens ---

class PipelineTest : public PeerTest {
 protected:
  // Both ends offer everything, and the host keeps an answer queue.
  void AgreeAll(std::uint32_t peer = kAllFeatures) {
    AgreeOn(peer);
    m_host.bQueue = true;
  }
  // A file with a fixed time, so that its open can be written out.
  void File(const std::string& rel, const std::string& content) {
    Write(rel, content);
    SetMtime(rel, 1700000000, 5);
  }
  static std::string FixedTime() { return Time(1700000000, 5); }
  // The packets of one file that goes whole: open, data, hash, close.
  static std::vector<std::string> Whole(std::int32_t handle, const std::string& name, const std::string& content) {
    std::vector<std::string> p = {Open64(content.size(), FixedTime(), name)};
    Append(&p, Data(handle, content));
    p.push_back(Bytes(CMD_FILE_HASH, handle, 0, U64(content.size()) + Sum(content)));
    p.push_back(Bytes(CMD_FILE_CLOSE, handle, 0, ""));
    return p;
  }
  std::vector<WndEvent> EventsOf(const std::string& name) const {
    std::vector<WndEvent> e;
    for (const Event& ev : m_host.events) {
      if (ev.name == name) e.push_back(ev.event);
    }
    return e;
  }
  int CountEvents(WndEvent event) const {
    return static_cast<int>(std::count_if(m_host.events.begin(), m_host.events.end(),
                                          [&](const Event& e) { return e.event == event; }));
  }
};

// Every file's packets go before any answer is waited for, gathered into one block; the answers
// are matched to the files in order, each file's handle known in advance (1, 2, 3).
TEST_F(PipelineTest, SmallFilesGoWithoutWaitingAndTheirAnswersAreMatchedInOrder) {
  const std::string a = Pattern(100), b = Pattern(CHUNK_SIZE + 7), c;
  File("a", a);
  File("b", b);
  File("c", c);
  AgreeAll();
  m_host.bLazyAnswers = true;  // an answer comes only when the sender waits for it
  m_host.queue = {">" + m_dir, "a", "b", "c"};
  Run();
  std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
  Append(&expected, Whole(1, "a", a));
  Append(&expected, Whole(2, "b", b));
  Append(&expected, Whole(3, "c", c));
  expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
  expected.push_back(Bytes(CMD_IDLE, 0, 0, ""));
  ExpectPackets(expected);
  EXPECT_EQ(m_host.answersAtOpen, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(m_host.maxInFlight, 3);
  EXPECT_EQ(m_host.sends, 5) << "the folder, a and b (whose data fills a block), c, DONE, IDLE";
  EXPECT_FALSE(m_host.bOpenWithoutExpect);
  EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [a] (100 bytes)", "送信中 [b] (32775 bytes)",
                                                  "送信中 [c] (0 bytes)", "送信完了"}));
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(EventsOf(name), (std::vector<WndEvent>{WndEvent::kFileSending, WndEvent::kFileSent})) << name;
  EXPECT_EQ(m_host.lastDone, static_cast<std::int64_t>(b.size())) << "b's progress step";
  EXPECT_EQ(m_host.Queue(), std::vector<std::string>{">" + m_dir});
}

// A refused file and one that is already there take their handles too: the next file's handle
// is the one after them, and their data (sent before the answers came) changes nothing here.
TEST_F(PipelineTest, RefusedAndPresentFilesAmongPipelinedOnesKeepTheNumbering) {
  for (const char* name : {"a", "b", "c", "d"}) File(name, Pattern(10));
  AgreeAll();
  m_host.replies64["b"] = {-1, FileReply64()};
  FileReply64 present;
  present.bPresent = true;
  present.presentSize = 10;
  present.presentMtime = WireTime{true, 1700000000, 5};
  m_host.replies64["c"] = {3, present};
  m_host.queue = {">" + m_dir, "a", "b", "c", "d"};
  Run();
  std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
  int handle = 1;
  for (const char* name : {"a", "b", "c", "d"}) Append(&expected, Whole(handle++, name, Pattern(10)));
  expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
  expected.push_back(Bytes(CMD_IDLE, 0, 0, ""));
  ExpectPackets(expected);
  EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [a] (10 bytes)", "送信不能 [b]", "送信先が存在 [c]",
                                                  "送信中 [d] (10 bytes)", "送信完了"}));
  EXPECT_EQ(EventsOf("b"), std::vector<WndEvent>{WndEvent::kFileNotSent});
  EXPECT_EQ(m_host.events[2].reason, "refused by peer");
  EXPECT_EQ(EventsOf("c"), std::vector<WndEvent>{WndEvent::kFilePresent});
  EXPECT_EQ(EventsOf("d"), (std::vector<WndEvent>{WndEvent::kFileSending, WndEvent::kFileSent}));
}

// An answer with a handle other than its open's (or -1), or in another layout, is a broken
// connection: the files whose answers did not come right go back, and the last one answered
// well with them.
TEST_F(PipelineTest, AnswerThatDoesNotFitItsOpenEndsTheLinkAndKeepsTheFiles) {
  struct Case {
    const char* name;
    std::int32_t handleOfB;
    bool bBadLayout;
    int sent;  // files counted sent: those answered well
  } cases[] = {
      {"another handle", 7, false, 1},
      {"the earlier file's handle", 1, false, 1},
      {"-2 for a refusal", -2, false, 1},
      {"a broken layout (every answer)", 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgreeAll();
    for (const char* name : {"a", "b", "c"}) File(name, Pattern(10));
    m_host.replies64["b"] = {c.handleOfB, FileReply64()};
    if (c.bBadLayout) m_host.badReply64 = std::string(31, '\0');
    m_host.queue = {">" + m_dir, "a", "b", "c"};
    Run();
    EXPECT_TRUE(Logged("不正なパケットを受信しました"));
    // a goes back either way: answered last, or not answered well.
    EXPECT_EQ(m_host.Queue(), (std::vector<std::string>{">" + m_dir, "a", "b", "c"}));
    EXPECT_EQ(CountEvents(WndEvent::kFileSent), c.sent);
    EXPECT_FALSE(Logged("送信完了"));
  }
}

// The window: at most kPipeMaxFiles files and kPipeMaxBytes of their data in flight; the oldest
// answer is waited for when the next file would not fit.
TEST_F(PipelineTest, FilesInFlightStayWithinTheirBounds) {
  struct Case {
    const char* name;
    int files;
    std::size_t size;
    int most;
  } cases[] = {
      {"many tiny files", kPipeMaxFiles + 100, 10, kPipeMaxFiles},
      {"files near the size bound", 40, 60000, static_cast<int>(kPipeMaxBytes / 60000)},
      {"files of exactly the size bound", 20, static_cast<std::size_t>(kPipeFileBytes),
       static_cast<int>(kPipeMaxBytes / kPipeFileBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgreeAll();
    m_host.bLazyAnswers = true;
    m_host.bCountData = true;
    m_host.queue = {">" + m_dir};
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "f" + std::to_string(i);
      Write(name, std::string(c.size, 'x'));
      m_host.queue.push_back(name);
    }
    Run();
    EXPECT_EQ(m_host.maxInFlight, c.most);
    EXPECT_EQ(m_host.answersTaken, c.files);
    EXPECT_EQ(CountEvents(WndEvent::kFileSent), c.files);
    EXPECT_EQ(m_host.dataBytes, static_cast<std::int64_t>(c.files * c.size));
    EXPECT_EQ(m_host.Queue(), std::vector<std::string>{">" + m_dir});
  }
}

// A file above the bound waits for its answer as before, after the answers of every file in
// flight; resume works for it with the handle of its place in the numbering.
TEST_F(PipelineTest, LargerFileWaitsForEveryAnswerAndMayResume) {
  const std::string big = Pattern(static_cast<std::size_t>(kPipeFileBytes) + 1);
  File("a", Pattern(5));
  File("b", Pattern(6));
  File("big", big);
  File("c", Pattern(7));
  AgreeAll();
  m_host.bLazyAnswers = true;
  FileReply64 partial;
  partial.partialSize = 40000;
  m_host.replies64["big"] = {3, partial};
  m_host.queue = {">" + m_dir, "a", "b", "big", "c"};
  Run();
  std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
  Append(&expected, Whole(1, "a", Pattern(5)));
  Append(&expected, Whole(2, "b", Pattern(6)));
  expected.push_back(Open64(big.size(), FixedTime(), "big"));
  expected.push_back(Bytes(CMD_RESUME_PROOF, 3, 0, U64(40000) + Sha(big.substr(0, 40000))));
  Append(&expected, Data(3, big, 40000));
  expected.push_back(Bytes(CMD_FILE_HASH, 3, 0, U64(big.size()) + Sum(big)));
  expected.push_back(Bytes(CMD_FILE_CLOSE, 3, 0, ""));
  Append(&expected, Whole(4, "c", Pattern(7)));
  expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
  expected.push_back(Bytes(CMD_IDLE, 0, 0, ""));
  ExpectPackets(expected);
  EXPECT_EQ(m_host.answersAtOpen, (std::vector<int>{0, 0, 2, 2}));
  EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [a] (5 bytes)", "送信中 [b] (6 bytes)",
                                                  "送信中 [big] (65537 bytes)", "送信中 [c] (7 bytes)", "送信完了"}));
}

// When the link ends with files in flight, every file whose answer did not come goes back to the
// head in order, each behind its folder's marker, and so does the last one answered; nothing of
// them counts as sent.
TEST_F(PipelineTest, BrokenLinkPutsEveryFileInFlightBackInOrderBehindItsMarker) {
  const std::string dirA = m_dir + "A/", dirB = m_dir + "B/";
  for (const char* name : {"A/a1", "A/a2", "A/a3", "B/b1", "B/b2", "B/x"}) File(name, Pattern(10));
  AgreeAll();
  m_host.bLazyAnswers = true;
  m_host.replies64["a3"] = {FakeHost::kNever, FileReply64()};  // the link ends instead
  m_host.queue = {">" + dirA, "a1", "a2", "a3", ">" + dirB, "b1", "b2", "x"};
  Run();
  EXPECT_EQ(m_host.maxInFlight, 6);
  EXPECT_EQ(m_host.Queue(), (std::vector<std::string>{">" + dirA, "a2", "a3", ">" + dirB, "b1", "b2", "x"}));
  EXPECT_EQ(EventsOf("a1"), (std::vector<WndEvent>{WndEvent::kFileSending, WndEvent::kFileSent}));
  EXPECT_EQ(EventsOf("a2"), (std::vector<WndEvent>{WndEvent::kFileSending, WndEvent::kFileSent}));
  EXPECT_EQ(CountEvents(WndEvent::kFileSent), 2) << "nothing counted sent whose answer did not come";
  EXPECT_FALSE(Logged("送信完了"));
  ASSERT_EQ(m_host.inserts.size(), 1u) << "in one step";

  // The gathered block fails to go out: all its files go back, and the entries not yet taken
  // stay behind the marker of their folder.
  AgreeAll();
  for (const char* name : {"A/a1", "A/a2"}) File(name, Pattern(10));
  m_host.queue = {">" + dirA, "a1", "a2", ">" + dirB, "b1"};
  m_host.failSendAt = 1;  // the block after the folder
  File("B/b1", std::string(static_cast<std::size_t>(kPipeFileBytes) + 1, 'b'));  // not pipelined: it flushes the block
  Run();
  EXPECT_EQ(m_host.Queue(), (std::vector<std::string>{">" + dirA, "a1", "a2", ">" + dirB, "b1"}));
  EXPECT_EQ(CountEvents(WndEvent::kFileSent), 0);
}

// Toward a peer that does not offer pipeline, and in classic mode, nothing is pipelined: every
// open waits for its answer and the packets are those of a host without an answer queue.
TEST_F(PipelineTest, WithoutTheFeatureAtBothEndsEveryOpenWaits) {
  struct Case {
    const char* name;
    bool bGreets;
    std::uint32_t peer;
  } cases[] = {
      {"peer without pipeline", true, kAllButPipeline},
      {"peer with pipeline only", true, kFeatPipeline},
      {"classic", false, kAllFeatures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> without;
    for (bool bQueue : {false, true}) {
      m_host = FakeHost(kOwnFeatures, c.bGreets);
      m_host.greets = c.bGreets ? Greets::kAtStart : Greets::kNo;
      m_host.peerFeatures = c.peer;
      m_host.bQueue = bQueue;
      for (const char* name : {"a", "b"}) File(name, Pattern(10));
      m_host.queue = {">" + m_dir, "a", "b"};
      Run();
      EXPECT_EQ(m_host.maxInFlight, 0);
      // Each open waits for its answer: nothing follows an open in its send.
      for (std::size_t i = 0; i < m_host.packets.size(); ++i) {
        const std::int32_t cmd = m_host.packets[i].command;
        if (cmd == CMD_FILE_OPEN || cmd == CMD_FILE_OPEN64) {
          EXPECT_TRUE(m_host.EndsASend(i)) << "packet " << i;
        }
      }
      std::vector<std::string> got;
      for (const Sent& s : m_host.packets) got.push_back(s.bytes);
      if (!bQueue) without = got;
      else EXPECT_EQ(got, without);
    }
  }
}

// The line of an entry that does not go comes after the lines of the files queued before it,
// also when those went before their answers: their answers are taken first.
TEST_F(PipelineTest, EntryThatDoesNotGoIsToldAfterTheFilesInFlightBeforeIt) {
  File("a", "aaa");
  File("c", "ccc");
  Write("real/x", "x");
  fs::create_directory_symlink(m_dir + "real", m_dir + "link");
  fs::create_symlink(m_dir + "nowhere", m_dir + "dangling");
  ASSERT_EQ(mkfifo((m_dir + "fifo").c_str(), 0600), 0);
  const struct {
    const char* entry;
    const char* line;
  } cases[] = {
      {"dangling", "ファイルを開けません [dangling]"},
      {"fifo", "ファイルではないので送りません [fifo]"},
      {"link", "フォルダへのリンクは送りません [link]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    AgreeAll();
    m_host.bLazyAnswers = true;  // a's answer comes only when the sender waits for it
    m_host.queue = {">" + m_dir, "a", c.entry, "c"};
    Run();
    EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [a] (3 bytes)", c.line, "送信中 [c] (3 bytes)", "送信完了"}));
    std::vector<std::string> names;
    for (const Event& e : m_host.events) names.push_back(e.name);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), (std::vector<std::string>{"a", "a"}));
  }
}

// While a file waits for its answer the next queue entry is taken, looked at and opened; its
// open goes in the send of the file before it. Toward an original peer every byte stays as it was:
// a file between two others, whatever its answer and whatever became of it while it was read.
class AheadTest : public PeerTest {
 protected:
  // Makes a change to the file at rel when it is read the first time.
  void OnFirstRead(const std::string& rel, std::function<void(const std::string& path)> change) {
    struct stat st;
    ASSERT_EQ(stat((m_dir + rel).c_str(), &st), 0);
    const ino_t ino = st.st_ino;
    const std::string path = m_dir + rel;
    auto done = std::make_shared<bool>(false);
    m_host.onRead = [ino, path, change, done](int fd) {
      struct stat now;
      if (*done || fstat(fd, &now) != 0 || now.st_ino != ino) return;
      *done = true;
      change(path);
    };
  }
  // The packets of a file sent whole toward an original peer under handle.
  static std::vector<std::string> Classic(std::int32_t handle, const std::string& name, const std::string& content) {
    std::vector<std::string> p = {Bytes(CMD_FILE_OPEN, 0, static_cast<std::int32_t>(content.size()), Z(name))};
    Append(&p, Data(handle, content));
    p.push_back(Bytes(CMD_FILE_CLOSE, handle, 0, ""));
    return p;
  }
};

TEST_F(AheadTest, OriginalPeerGetsTheSameBytesForEveryKindOfFileBetweenTwoOthers) {
  const std::int64_t kBuf = FileReader::kBufferData;
  const std::string one = Pattern(1000);
  const std::string two = Pattern(static_cast<std::size_t>(kBuf) + 5);
  struct Case {
    const char* name;
    std::string content;
    std::pair<std::int32_t, std::int32_t> reply;
    std::string sent;  // the bytes of its data packets
    int reads;         // of this file (each part of a vectored read counts)
    // Sends for the three files: a's open, then one for each answer; a larger file goes a buffer
    // to a send, and the next entry waits in the queue until its turn.
    int sends;
    std::string line;
    std::function<void(const std::string&)> change;  // on its first read
  } cases[] = {
      {"fits one buffer", one, {2, 0}, one, 1, 4, "送信中 [f] (1000 bytes)", nullptr},
      {"needs two buffers", two, {2, 0}, two, PacketRun::kMaxPackets + 1, 7, "送信中 [f] (524293 bytes)", nullptr},
      {"empty", "", {2, 5}, "", 1, 4, "送信中 [f] (0 bytes)", nullptr},
      {"grows before its read", one, {2, 0}, one + "grown", 1, 4, "送信中 [f] (1000 bytes)",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "grown"; }},
      {"shrinks before its read", one, {2, 0}, one.substr(0, 400), 2, 4, "送信中 [f] (1000 bytes)",
       [](const std::string& path) { fs::resize_file(path, 400); }},
      {"refused", one, {-1, -1}, "", 0, 4, "送信不能 [f]", nullptr},
      {"present", one, {2, 1000}, "", 0, 4, "送信先が存在 [f]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_host = FakeHost();
    Write("a", "aa");
    Write("f", c.content);
    Write("z", "zz");
    if (c.change) OnFirstRead("f", c.change);
    m_host.queue = {">" + m_dir, "a", "f", "z"};
    m_host.replies = {{"a", {1, 0}}, {"f", c.reply}, {"z", {3, 0}}};
    Run();

    std::vector<std::string> expected = {Bytes(CMD_FOLDER, 0, 0, Z(WireDir()))};
    Append(&expected, Classic(1, "a", "aa"));
    expected.push_back(Bytes(CMD_FILE_OPEN, 0, static_cast<std::int32_t>(c.content.size()), Z("f")));
    Append(&expected, Data(c.reply.first, c.sent));
    expected.push_back(Bytes(CMD_FILE_CLOSE, c.reply.first, 0, ""));
    Append(&expected, Classic(3, "z", "zz"));
    expected.push_back(Bytes(CMD_DONE, 0, 0, ""));
    ExpectPackets(expected);
    EXPECT_FALSE(m_host.bOpenWithoutExpect);
    EXPECT_EQ(m_host.sends, 1 + c.sends) << "the folder, then";
    EXPECT_EQ(m_host.ReadCount(), 2 + c.reads) << "no read that gives nothing after a file's end";
    EXPECT_EQ(m_host.log, (std::vector<std::string>{"送信中 [a] (2 bytes)", c.line, "送信中 [z] (2 bytes)", "送信完了"}));
    std::vector<std::string> events;
    for (const Event& e : m_host.events) events.push_back(e.name + ":" + std::to_string(static_cast<int>(e.event)));
    const std::string fEnd = c.reply.first < 0 ? "f:" + std::to_string(static_cast<int>(WndEvent::kFileNotSent))
                             : c.reply.second == static_cast<std::int32_t>(c.content.size())
                                 ? "f:" + std::to_string(static_cast<int>(WndEvent::kFilePresent))
                                 : "f:" + std::to_string(static_cast<int>(WndEvent::kFileSent));
    std::vector<std::string> want = {"a:" + std::to_string(static_cast<int>(WndEvent::kFileSending)),
                                     "a:" + std::to_string(static_cast<int>(WndEvent::kFileSent))};
    if (fEnd == "f:" + std::to_string(static_cast<int>(WndEvent::kFileSent)))
      want.push_back("f:" + std::to_string(static_cast<int>(WndEvent::kFileSending)));
    want.push_back(fEnd);
    want.push_back("z:" + std::to_string(static_cast<int>(WndEvent::kFileSending)));
    want.push_back("z:" + std::to_string(static_cast<int>(WndEvent::kFileSent)));
    EXPECT_EQ(events, want);
    EXPECT_EQ(m_host.Queue(), std::vector<std::string>{">" + m_dir});
  }
}

// A break while an entry is held ahead puts it back in its place, behind the marker of its folder;
// its open may have gone out, but no byte of its data did. The next connection sends every file
// whole, each file's data under the handle answered to its own open.
TEST_F(AheadTest, BreakWithAnEntryTakenAheadPutsItBackInPlace) {
  const std::string D = ">" + m_dir;
  const std::string E = ">" + m_dir + "e/";
  const std::map<std::string, std::string> content = {
      {"a", "aaaa"}, {"b", Pattern(3000)}, {"c", "c"}, {"x", "xx"}, {"y", "yyy"}};
  for (const auto& f : content) Write(f.first == "x" || f.first == "y" ? "e/" + f.first : f.first, f.second);
  struct Case {
    const char* name;
    std::vector<std::string> queue;
    std::string never;  // its open is not answered: the link ends
    int failSendAt;
    std::vector<std::int32_t> commands;
    std::vector<std::string> after;
  } cases[] = {
      {"the open that went ahead is not answered", {D, "a", "b", "c"}, "b", -1,
       {CMD_FOLDER, CMD_FILE_OPEN, CMD_FILE_DATA, CMD_FILE_CLOSE, CMD_FILE_OPEN}, {D, "a", "b", "c"}},
      {"the send that would take the open ahead fails", {D, "a", "b", "c"}, "", 2, {CMD_FOLDER, CMD_FILE_OPEN},
       {D, "a", "b", "c"}},
      {"a marker is held ahead", {D, "a", E, "x"}, "a", -1, {CMD_FOLDER, CMD_FILE_OPEN}, {D, "a", E, "x"}},
      {"the open ahead is of another folder's file", {D, "a", E, "x", "y"}, "y", -1,
       {CMD_FOLDER, CMD_FILE_OPEN, CMD_FILE_DATA, CMD_FILE_CLOSE, CMD_FOLDER, CMD_FILE_OPEN, CMD_FILE_DATA,
        CMD_FILE_CLOSE, CMD_FILE_OPEN},
       {E, "x", "y"}},
  };
  const std::map<std::string, std::int32_t> handles = {{"a", 11}, {"b", 12}, {"c", 13}, {"x", 14}, {"y", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_host = FakeHost();
    m_host.queue.assign(c.queue.begin(), c.queue.end());
    for (const auto& h : handles) m_host.replies[h.first] = {h.second, 0};
    if (!c.never.empty()) m_host.replies[c.never] = {FakeHost::kNever, 0};
    m_host.failSendAt = c.failSendAt;
    Run();
    EXPECT_EQ(m_host.Commands(), c.commands);
    EXPECT_EQ(m_host.Queue(), c.after);
    EXPECT_EQ(m_host.inserts.size(), 1u) << "one step";

    // The next connection: every file of the queue goes whole under its own handle.
    FakeHost next;
    next.queue.assign(c.after.begin(), c.after.end());
    for (const auto& h : handles) next.replies[h.first] = {h.second, 0};
    m_host = std::move(next);
    Run();
    std::string open;
    std::map<std::string, std::string> got;
    for (const Sent& s : m_host.packets) {
      if (s.command == CMD_FILE_OPEN) open = s.bytes.substr(HEADER_SIZE, s.bytes.size() - HEADER_SIZE - 1);
      if (s.command != CMD_FILE_DATA && s.command != CMD_FILE_CLOSE) continue;
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(s.handle, handles.at(open)) << "a packet of " << open << " under another file's handle";
      if (s.command == CMD_FILE_DATA) got[open] += s.bytes.substr(HEADER_SIZE);
    }
    for (const std::string& e : c.after) {
      if (e[0] != '>') {
        EXPECT_EQ(got[e], content.at(e)) << e;
      }
    }
    EXPECT_EQ(m_host.Queue().size(), 1u) << "only a marker stays";
  }
}

// Entries that cannot go are told at their turn, in the order of the queue, also when they were
// looked at while the file before them waited for its answer; DONE follows a file's close only
// when nothing is left, as before.
TEST_F(AheadTest, EntriesThatCannotGoAreToldInQueueOrder) {
  Write("a", "aa");
  Write("c", "cc");
  fs::create_symlink(m_dir + "nowhere", m_dir + "dangling");
  ASSERT_EQ(mkfifo((m_dir + "fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> log;
    bool bDone;
  } cases[] = {
      {{"a", "dangling", "fifo", "c"},
       {"送信中 [a] (2 bytes)", "ファイルを開けません [dangling]", "ファイルではないので送りません [fifo]",
        "送信中 [c] (2 bytes)", "送信完了"},
       true},
      {{"a", "dangling"}, {"送信中 [a] (2 bytes)", "ファイルを開けません [dangling]"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.back());
    m_host = FakeHost();
    m_host.queue = {">" + m_dir};
    m_host.queue.insert(m_host.queue.end(), c.entries.begin(), c.entries.end());
    Run();
    EXPECT_EQ(m_host.log, c.log);
    std::vector<std::string> names;
    for (const Event& e : m_host.events) names.push_back(e.name);
    std::vector<std::string> want = {"a", "a"};
    for (std::size_t i = 1; i < c.entries.size(); ++i) {
      want.push_back(c.entries[i]);
      if (c.entries[i] == "c") want.push_back("c");
    }
    EXPECT_EQ(names, want);
    const std::vector<std::int32_t> commands = m_host.Commands();
    EXPECT_EQ(!commands.empty() && commands.back() == CMD_DONE, c.bDone);
  }
}

}  // namespace
