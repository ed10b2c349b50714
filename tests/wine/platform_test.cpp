// The Win32 platform layer under Wine: sockets on loopback, threads, files and folders with
// code page 932 names, and the wire-text edge.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

std::string Hex(const char* s) {
  std::string r;
  char b[4];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    std::snprintf(b, sizeof b, "%02X", *p);
    r += b;
  }
  return r;
}

TEST(ExecCharset, JapaneseLiteralsAreCp932AndBackslashStays) {
  EXPECT_EQ(Hex("表"), "955C");
  EXPECT_EQ(Hex("保存先 [%s]"), "95DB91B690E6205B25735D");
  EXPECT_EQ(Hex("a\\b"), "615C62");
  EXPECT_EQ(GetACP(), 932u) << "run with a Japanese locale (LANG=ja_JP.UTF-8)";
}

// --- sockets ---

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(NetStartup()); }
  void TearDown() override {
    SockClose(m_sockA);
    SockClose(m_sockB);
    SockClose(m_sockListen);
    NetCleanup();
  }
  // A connected pair over 127.0.0.1 on a port the system chose.
  void MakePair() {
    m_sockListen = SockCreateStream();
    ASSERT_NE(m_sockListen, kNoSocket);
    SockAddr4 addr{};
    addr.family = kFamilyInet;
    addr.addrNet = ParseDottedIPv4("127.0.0.1");
    ASSERT_TRUE(SockBind(m_sockListen, addr));
    ASSERT_TRUE(SockListen(m_sockListen, 1));
    ASSERT_TRUE(SockGetLocalAddr(m_sockListen, &addr));
    ASSERT_NE(addr.portNet, 0);
    m_sockA = SockCreateStream();
    ASSERT_TRUE(SockConnect(m_sockA, addr));
    SockAddr4 peer{};
    m_sockB = SockAccept(m_sockListen, &peer);
    ASSERT_NE(m_sockB, kNoSocket);
    char text[16];
    FormatDottedIPv4(peer.addrNet, text);
    EXPECT_STREQ(text, "127.0.0.1");
  }
  Socket m_sockListen = kNoSocket, m_sockA = kNoSocket, m_sockB = kNoSocket;
};

TEST_F(NetTest, BytesCrossTheLoopbackBothWays) {
  MakePair();
  ASSERT_TRUE(SockSetNoDelay(m_sockA));
  EXPECT_EQ(SockSend(m_sockA, "hello", 5), 5);
  char buf[16] = {};
  ASSERT_TRUE(SockWaitReadable(m_sockB, 2000));
  EXPECT_EQ(SockRecv(m_sockB, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(SockSend(m_sockB, "ok", 2), 2);
  ASSERT_TRUE(SockWaitReadable(m_sockA, 2000));
  EXPECT_EQ(SockRecv(m_sockA, buf, sizeof buf), 2);
}

TEST_F(NetTest, NonBlockingReceiveWithNothingWaitingWouldBlock) {
  MakePair();
  ASSERT_TRUE(SockSetNonBlocking(m_sockB, true));
  char buf[4];
  EXPECT_EQ(SockRecv(m_sockB, buf, sizeof buf), kSockWouldBlock);
  EXPECT_FALSE(SockWaitReadable(m_sockB, 50));
  EXPECT_TRUE(SockWaitWritable(m_sockB, 1000));
  // The accept of a listener with nothing waiting would block as well.
  ASSERT_TRUE(SockSetNonBlocking(m_sockListen, true));
  EXPECT_EQ(SockAccept(m_sockListen, nullptr), kNoSocket);
  EXPECT_EQ(SockLastError(), WSAEWOULDBLOCK);
}

TEST_F(NetTest, PeerCloseGivesEndOfStream) {
  MakePair();
  SockClose(m_sockA);
  m_sockA = kNoSocket;
  char buf[4];
  ASSERT_TRUE(SockWaitReadable(m_sockB, 2000));
  EXPECT_EQ(SockRecv(m_sockB, buf, sizeof buf), 0);
}

struct Blocked {
  Socket sock;
  std::atomic<int> result{1};
  PlatEvent done;
};

std::uint32_t BlockedReceive(void* p) {
  Blocked* b = static_cast<Blocked*>(p);
  char buf[4];
  b->result = SockRecv(b->sock, buf, sizeof buf);
  b->done.Set();
  return 0;
}

TEST_F(NetTest, ShutdownAndCloseWakeABlockedReceive) {
  for (const bool bClose : {false, true}) {
    MakePair();
    Blocked b;
    b.sock = m_sockB;
    ThreadHandle t = ThreadCreate(BlockedReceive, &b, kThreadPriorityNormal, nullptr);
    ASSERT_NE(t, nullptr);
    SleepMs(100);
    if (bClose) {
      SockClose(m_sockB);
      m_sockB = kNoSocket;
    } else {
      SockShutdown(m_sockB);
    }
    ASSERT_TRUE(b.done.Wait(5000)) << (bClose ? "close" : "shutdown") << " did not wake the receive";
    EXPECT_LE(b.result.load(), 0);
    ThreadRelease(t);
    SockClose(m_sockA);
    SockClose(m_sockB);
    SockClose(m_sockListen);
    m_sockA = m_sockB = m_sockListen = kNoSocket;
  }
}

// The layer's receive buffer and its gathered answers: however the peer cuts its sends and however
// the reader cuts its reads, the bytes come exactly and in order; the reader's answers and another
// thread's sends reach the peer in the order they were made.
std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + i / 977); }

struct StreamJob {
  Socket sock = kNoSocket;
  std::vector<std::size_t> pieces;  // the peer's send lengths, repeated to the end
  std::size_t total = 0;
  std::atomic<bool> bOk{true};
  PlatEvent done;
};

std::uint32_t SendStream(void* p) {
  StreamJob* job = static_cast<StreamJob*>(p);
  std::vector<std::uint8_t> piece;
  std::size_t at = 0;
  for (std::size_t k = 0; at < job->total && job->bOk; ++k) {
    std::size_t n = job->pieces[k % job->pieces.size()];
    if (n > job->total - at) n = job->total - at;
    piece.resize(n);
    for (std::size_t i = 0; i < n; ++i) piece[i] = PatternByte(at + i);
    for (std::size_t sent = 0; sent < n;) {
      const int r = SockSend(job->sock, piece.data() + sent, static_cast<int>(n - sent));
      if (r <= 0) {
        job->bOk = false;
        break;
      }
      sent += static_cast<std::size_t>(r);
    }
    at += n;
    if (k % 50 == 0) SleepMs(1);  // now and then the reader finds the socket empty
  }
  job->done.Set();
  return 0;
}

// The reader's end: another thread that sends on the same socket when told to.
struct OtherSender {
  Socket sock = kNoSocket;
  std::atomic<int> next{-1};  // the number to send; -2 ends
  PlatEvent go;
  PlatEvent sent;
};

std::uint32_t SendWhenTold(void* p) {
  OtherSender* o = static_cast<OtherSender*>(p);
  for (;;) {
    o->go.Wait(-1);
    const int n = o->next.load();
    if (n == -2) break;
    const unsigned char rec[4] = {'O', static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), 0};
    SockSend(o->sock, rec, sizeof rec);
    o->sent.Set();
  }
  return 0;
}

// The peer's end of the answers: reads records of 4 bytes and checks their order.
struct AnswerCheck {
  Socket sock = kNoSocket;
  int nExpected = 0;
  std::atomic<bool> bOk{true};
  std::string why;
  PlatEvent done;
};

std::uint32_t CheckAnswers(void* p) {
  AnswerCheck* c = static_cast<AnswerCheck*>(p);
  unsigned char rec[4];
  for (int i = 0; i < c->nExpected && c->bOk; ++i) {
    // Each number comes as the reader's answer, then the other thread's record.
    for (const char kind : {'R', 'O'}) {
      std::size_t got = 0;
      while (got < sizeof rec) {
        const int r = SockRecv(c->sock, rec + got, static_cast<int>(sizeof rec - got));
        if (r <= 0) {
          c->bOk = false;
          c->why = "the stream of answers ended early";
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      if (!c->bOk) break;
      const int n = rec[1] | rec[2] << 8;
      if (rec[0] != kind || n != (i & 0xFFFF)) {
        c->bOk = false;
        c->why = std::string("record ") + std::to_string(i) + " came as " + static_cast<char>(rec[0]) + std::to_string(n);
      }
    }
  }
  c->done.Set();
  return 0;
}

TEST_F(NetTest, BufferedReadsAndGatheredAnswersKeepEveryByteInOrder) {
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;
    std::vector<int> reads;  // the reader's read lengths, repeated
    bool bNow;               // reads that never wait (polling as the link does), else plain reads
    std::size_t total;
    int pair = 0;            // > 0: pair reads, the read length and then this much more room
  };
  const Case cases[] = {
      {"single bytes, small reads", {1}, {1, 5, 16}, false, 3000},
      {"packets of small files", {8, 16, 1032, 8}, {16, 8192}, false, 400 * 1024},
      {"odd pieces, polled reads", {7, 1, 3, 4096, 65541}, {3, 8192, 20000}, true, 600 * 1024 + 17},
      {"bulk beyond the buffer", {100000}, {16, 32768, 70000}, false, 600 * 1024 + 17},
      {"packets of small files, pair reads", {8, 16, 1032, 8}, {16, 1, 8}, false, 400 * 1024, 60000},
      {"odd pieces, polled pair reads", {7, 1, 3, 4096, 65541}, {3, 2, 12}, true, 600 * 1024 + 17, 9000},
  };
  for (const Case& c : cases) {
    MakePair();
    ASSERT_TRUE(SockSetNoDelay(m_sockA));
    ASSERT_TRUE(SockSetNonBlocking(m_sockB, false));  // as a connection's socket is made
    StreamJob job;
    job.sock = m_sockA;
    job.pieces = c.pieces;
    job.total = c.total;
    AnswerCheck check;
    check.sock = m_sockA;
    OtherSender other;
    other.sock = m_sockB;
    ThreadHandle tSend = ThreadCreate(SendStream, &job, kThreadPriorityNormal, nullptr);
    ThreadHandle tOther = ThreadCreate(SendWhenTold, &other, kThreadPriorityNormal, nullptr);
    ASSERT_NE(tSend, nullptr);
    ASSERT_NE(tOther, nullptr);

    std::vector<std::uint8_t> buf(80000 + static_cast<std::size_t>(c.pair));
    std::size_t at = 0;
    std::size_t answerAt = 0;  // about 200 answers, spread over the stream
    int nReads = 0;
    int nAnswers = 0;
    bool bSame = true;
    while (at < job.total && bSame) {
      const int want = c.reads[static_cast<std::size_t>(nReads) % c.reads.size()];
      int r;
      std::uint8_t* more = buf.data() + want;  // a pair read's second part, behind the first
      if (c.pair > 0 && c.bNow) {
        r = SockRecvPairNow(m_sockB, buf.data(), want, more, c.pair);
        if (r == kSockWouldBlock) {
          SockWaitReadable(m_sockB, 1000);
          continue;
        }
      } else if (c.pair > 0) {
        r = SockRecvPair(m_sockB, buf.data(), want, more, c.pair);
      } else if (c.bNow) {
        r = SockRecvNow(m_sockB, buf.data(), want);
        if (r == kSockWouldBlock) {
          SockWaitReadable(m_sockB, 1000);
          continue;
        }
      } else {
        r = SockRecv(m_sockB, buf.data(), want);
      }
      ASSERT_GT(r, 0) << c.what << ": at " << at;
      ASSERT_LE(r, want + c.pair);
      for (int i = 0; i < r && bSame; ++i) {
        if (buf[static_cast<std::size_t>(i)] != PatternByte(at + static_cast<std::size_t>(i))) {
          bSame = false;
          ADD_FAILURE() << c.what << ": byte " << at + static_cast<std::size_t>(i) << " differs";
        }
      }
      at += static_cast<std::size_t>(r);
      // Now and then a read is answered, and then another thread sends after the answer.
      ++nReads;
      if (at >= answerAt) {
        answerAt += c.total / 200 + 1;
        const int n = nAnswers++ & 0xFFFF;
        const unsigned char rec[4] = {'R', static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), 0};
        ASSERT_EQ(SockSend(m_sockB, rec, sizeof rec), 4);
        other.next = n;
        other.go.Set();
        ASSERT_TRUE(other.sent.Wait(5000));
      }
    }
    EXPECT_EQ(at, job.total) << c.what;
    EXPECT_TRUE(job.done.Wait(10000));
    EXPECT_TRUE(job.bOk) << c.what;
    other.next = -2;
    other.go.Set();
    WaitForSingleObject(static_cast<HANDLE>(tOther), 5000);
    // The answers, read by the peer only now: what waited went out before the other sends.
    check.nExpected = nAnswers;
    ThreadHandle tCheck = ThreadCreate(CheckAnswers, &check, kThreadPriorityNormal, nullptr);
    ASSERT_NE(tCheck, nullptr);
    ASSERT_TRUE(check.done.Wait(20000)) << c.what << ": the answers did not all come";
    EXPECT_TRUE(check.bOk) << c.what << ": " << check.why;
    WaitForSingleObject(static_cast<HANDLE>(tSend), 5000);
    for (ThreadHandle t : {tSend, tOther, tCheck}) ThreadRelease(t);
    SockClose(m_sockA);
    SockClose(m_sockB);
    SockClose(m_sockListen);
    m_sockA = m_sockB = m_sockListen = kNoSocket;
  }
}

// An answer made while the peer's next request is still in the buffer waits; it reaches the peer
// (which sends nothing more until it has it) when the reader goes on to read and finds nothing,
// and also when the reader ends its sending or closes the socket instead.
TEST_F(NetTest, AGatheredAnswerReachesAPeerThatWaitsForIt) {
  enum class Then { kReadOn, kShutdownSend, kClose };
  for (const Then then : {Then::kReadOn, Then::kShutdownSend, Then::kClose}) {
    MakePair();
    ASSERT_TRUE(SockSetNoDelay(m_sockA));
    ASSERT_TRUE(SockSetNonBlocking(m_sockB, false));
    ASSERT_EQ(SockSend(m_sockA, "q1q2", 4), 4);  // two requests at once
    char got[8] = {};
    int have = 0;
    while (have < 2) {
      const int r = SockRecv(m_sockB, got + have, 2 - have);
      ASSERT_GT(r, 0);
      have += r;
    }
    ASSERT_EQ(std::string(got, 2), "q1");
    ASSERT_EQ(SockSend(m_sockB, "a1", 2), 2);  // "q2" is still buffered here
    Blocked b;  // the reader's next read, on a thread of its own
    ThreadHandle t = nullptr;
    if (then == Then::kReadOn) {
      char q2[2];
      int n = 0;
      while (n < 2) {
        const int r = SockRecv(m_sockB, q2 + n, 2 - n);
        ASSERT_GT(r, 0);
        n += r;
      }
      ASSERT_EQ(SockSend(m_sockB, "a2", 2), 2);
      b.sock = m_sockB;
      t = ThreadCreate(BlockedReceive, &b, kThreadPriorityNormal, nullptr);  // finds nothing: waits
      ASSERT_NE(t, nullptr);
    } else if (then == Then::kShutdownSend) {
      SockShutdownSend(m_sockB);
    } else {
      SockClose(m_sockB);
      m_sockB = kNoSocket;
    }
    const std::string want = then == Then::kReadOn ? "a1a2" : "a1";
    std::string answers;
    while (answers.size() < want.size()) {
      ASSERT_TRUE(SockWaitReadable(m_sockA, 5000)) << "no answer after " << answers;
      char buf[8];
      const int r = SockRecv(m_sockA, buf, sizeof buf);
      ASSERT_GT(r, 0) << "the stream ended after " << answers;
      answers.append(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(answers, want);
    if (t != nullptr) {
      SockShutdown(m_sockB);
      EXPECT_TRUE(b.done.Wait(5000));
      ThreadRelease(t);
    }
    SockClose(m_sockA);
    SockClose(m_sockB);
    SockClose(m_sockListen);
    m_sockA = m_sockB = m_sockListen = kNoSocket;
  }
}

// A pair read (the caller's block and a buffer of its own) takes all but the last byte that came:
// an answer made meanwhile waits, and goes out together with the answer to that last byte once the
// reader has taken it too.
TEST_F(NetTest, AnAnswerWaitsWhileAPairReadLeftTheLastByte) {
  MakePair();
  ASSERT_TRUE(SockSetNoDelay(m_sockA));
  ASSERT_TRUE(SockSetNonBlocking(m_sockB, false));
  ASSERT_EQ(SockSend(m_sockA, "q1q2", 4), 4);  // two requests at once
  char got[16] = {};
  int have = 0;
  while (have < 3) {
    const int r = SockRecvPair(m_sockB, got + have, 2, got + have + 2, 8);
    ASSERT_GT(r, 0);
    have += r;
  }
  ASSERT_EQ(std::string(got, static_cast<std::size_t>(have)), "q1q") << "the last byte stays for a read of its own";
  ASSERT_EQ(SockSend(m_sockB, "a1", 2), 2);
  EXPECT_FALSE(SockWaitReadable(m_sockA, 200)) << "the answer went out while a request was still unread";
  ASSERT_EQ(SockRecvPair(m_sockB, got + have, 2, got + have + 2, 8), 1);
  EXPECT_EQ(got[3], '2');
  ASSERT_EQ(SockSend(m_sockB, "a2", 2), 2);
  std::string answers;
  while (answers.size() < 4) {
    ASSERT_TRUE(SockWaitReadable(m_sockA, 5000)) << "no answer after " << answers;
    char buf[8];
    const int r = SockRecv(m_sockA, buf, sizeof buf);
    ASSERT_GT(r, 0) << "the stream ended after " << answers;
    answers.append(buf, static_cast<std::size_t>(r));
  }
  EXPECT_EQ(answers, "a1a2");
}

TEST(Net, DottedAddressesParseAndFormatLikeInetAddr) {
  struct Case {
    const char* text;
    std::uint32_t addrNet;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x0100007Fu},
      {"192.168.001.002", 0x0201A8C0u},
      {"255.255.255.255", kAddrNone},
      {"localhost", kAddrNone},
      {"", kAddrNone},
  };
  ASSERT_TRUE(NetStartup());
  for (const Case& c : cases) EXPECT_EQ(ParseDottedIPv4(c.text), c.addrNet) << c.text;
  char out[16];
  FormatDottedIPv4(0x0201A8C0u, out);
  EXPECT_STREQ(out, "192.168.1.2");
  NetCleanup();
}

TEST(Net, LocalHostNameResolves) {
  ASSERT_TRUE(NetStartup());
  char name[1024];
  ASSERT_TRUE(GetLocalHostName(name, sizeof name));
  EXPECT_GT(std::strlen(name), 0u);
  std::uint32_t addr = 0;
  EXPECT_TRUE(ResolveFirstIPv4(name, &addr));
  EXPECT_NE(addr, 0u);
  NetCleanup();
}

// --- threads ---

struct ThreadProbe {
  std::atomic<std::uint32_t> id{0};
  PlatEvent started;
  PlatLock lock;
  long counter = 0;
};

std::uint32_t RecordId(void* p) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(p);
  probe->id = ThreadCurrentId();
  probe->started.Set();
  ThreadExitCurrent(7);
}

TEST(Thread, RunsTheRoutineAndReportsItsIdAndExitCode) {
  ThreadProbe probe;
  std::uint32_t id = 0;
  ThreadHandle t = ThreadCreate(RecordId, &probe, kThreadPriorityNormal, &id);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(probe.started.Wait(5000));
  EXPECT_EQ(probe.id.load(), id);
  EXPECT_NE(id, ThreadCurrentId());
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(t), 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(static_cast<HANDLE>(t), &code);
  EXPECT_EQ(code, 7u);
  ThreadRelease(t);
}

std::uint32_t CountUnderLock(void* p) {
  ThreadProbe* probe = static_cast<ThreadProbe*>(p);
  for (int i = 0; i < 100000; ++i) {
    LockGuard g(probe->lock);
    const long v = probe->counter;
    probe->counter = v + 1;
  }
  return 0;
}

TEST(Thread, LockKeepsIncrementsWhole) {
  ThreadProbe probe;
  ThreadHandle t = ThreadCreate(CountUnderLock, &probe, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  CountUnderLock(&probe);
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(probe.counter, 200000);
  ThreadRelease(t);
}

// Two threads hand a turn back and forth many times through two events: no Set is lost and none
// is taken twice, also right after waits that timed out.
struct Turns {
  PlatEvent ping;
  PlatEvent pong;
  std::atomic<int> n{0};
};

std::uint32_t ReturnTurns(void* p) {
  Turns* t = static_cast<Turns*>(p);
  for (int i = 0; i < 2000; ++i) {
    if (!t->ping.Wait(10000)) return 1;
    t->n.fetch_add(1);
    t->pong.Set();
  }
  return 0;
}

TEST(Thread, EventHandsEveryTurnOnce) {
  Turns t;
  EXPECT_FALSE(t.pong.Wait(20));  // a wait that timed out leaves nothing behind
  ThreadHandle h = ThreadCreate(ReturnTurns, &t, kThreadPriorityNormal, nullptr);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 2000; ++i) {
    if (i % 500 == 0) SleepMs(5);  // now and then the other thread is asleep in its wait
    t.ping.Set();
    ASSERT_TRUE(t.pong.Wait(10000)) << "turn " << i;
    ASSERT_EQ(t.n.load(), i + 1);
  }
  EXPECT_FALSE(t.pong.Wait(0));
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(h), 5000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(static_cast<HANDLE>(h), &code);
  EXPECT_EQ(code, 0u);
  ThreadRelease(h);
}

// Several threads asleep on one event, one of them with a short time-out: that one times out
// without taking anything, and each Set after it lets exactly one of the others go.
struct Sleepers {
  PlatEvent ev;
  std::atomic<int> started{0};
  std::atomic<int> passed{0};
  std::atomic<int> failed{0};
  std::atomic<bool> shortDone{false};
  std::atomic<bool> shortGot{true};
};

std::uint32_t SleepLong(void* p) {
  Sleepers* s = static_cast<Sleepers*>(p);
  s->started.fetch_add(1);
  (s->ev.Wait(20000) ? s->passed : s->failed).fetch_add(1);
  return 0;
}

std::uint32_t SleepShort(void* p) {
  Sleepers* s = static_cast<Sleepers*>(p);
  s->started.fetch_add(1);
  s->shortGot.store(s->ev.Wait(30));
  s->shortDone.store(true);
  return 0;
}

// Polls cond for up to timeoutMs.
template <typename Cond>
bool Within(int timeoutMs, Cond cond) {
  const std::uint32_t t0 = TimeMs();
  while (!cond()) {
    if (static_cast<int>(TimeMs() - t0) > timeoutMs) return false;
    SleepMs(1);
  }
  return true;
}

TEST(Thread, EventLetsOneSleepingWaiterGoForEachSet) {
  Sleepers s;
  ThreadHandle h[4];
  for (int i = 0; i < 3; ++i) h[i] = ThreadCreate(SleepLong, &s, kThreadPriorityNormal, nullptr);
  h[3] = ThreadCreate(SleepShort, &s, kThreadPriorityNormal, nullptr);
  for (ThreadHandle t : h) ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Within(5000, [&] { return s.started.load() == 4; }));
  ASSERT_TRUE(Within(5000, [&] { return s.shortDone.load(); }));
  EXPECT_FALSE(s.shortGot.load()) << "nothing was set while it waited";
  for (int i = 0; i < 3; ++i) {
    s.ev.Set();
    ASSERT_TRUE(Within(10000, [&] { return s.passed.load() >= i + 1; })) << "set " << i;
  }
  for (ThreadHandle t : h) {
    EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(t), 5000), WAIT_OBJECT_0);
    ThreadRelease(t);
  }
  EXPECT_EQ(s.failed.load(), 0);
  EXPECT_EQ(s.passed.load(), 3);
  // A Set that let two go would have left something behind for a later wait, set or asleep.
  EXPECT_FALSE(s.ev.Wait(0)) << "every Set was taken by a waiter";
  EXPECT_FALSE(s.ev.Wait(50)) << "no release left over for a sleeping wait";
}

TEST(Thread, EventResetsItselfAndTimesOut) {
  PlatEvent ev;
  EXPECT_FALSE(ev.Wait(0));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0)) << "auto-reset: one Set wakes one Wait";
  const std::uint32_t t0 = TimeMs();
  EXPECT_FALSE(ev.Wait(60));
  EXPECT_GE(TimeMs() - t0, 50u);
}

// --- files and folders ---

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof tmp, tmp), 0u);
    m_root = std::string(tmp) + "corvane_platform_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(MakeFolder(m_root.c_str()));
    m_root += "\\";
  }
  void TearDown() override {
    RemoveTree(m_root);
  }
  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((dir + "*.*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = d.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = dir + name;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path + "\\");
        } else {
          DeleteFileA(path.c_str());
        }
      } while (FindNextFileA(h, &d));
      FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
  }
  std::string m_root;
};

TEST_F(FileTest, WriteOpenKeepsContentsAndSeeksAndTruncates) {
  const std::string path = m_root + "表ソ能.bin";  // trail bytes 0x5C in the name
  int fd = FileOpenWrite(path.c_str());
  ASSERT_NE(fd, kNoFile);
  const char data[] = "abc\r\n\x1a\0xyz";  // text-mode bytes must pass unchanged
  ASSERT_EQ(FileWrite(fd, data, sizeof data), static_cast<int>(sizeof data));
  FileClose(fd);

  fd = FileOpenWrite(path.c_str());  // opening again keeps what is there
  ASSERT_NE(fd, kNoFile);
  EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), static_cast<std::int64_t>(sizeof data));
  EXPECT_EQ(FileWrite(fd, "!", 1), 1);
  FileClose(fd);

  fd = FileOpenRead(path.c_str());
  ASSERT_NE(fd, kNoFile);
  const int reader2 = FileOpenRead(path.c_str());  // shared with other readers
  EXPECT_NE(reader2, kNoFile);
  FileClose(reader2);
  char back[32] = {};
  EXPECT_EQ(FileRead(fd, back, sizeof back), static_cast<int>(sizeof data) + 1);
  EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
  EXPECT_EQ(back[sizeof data], '!');
  EXPECT_EQ(FileRead(fd, back, sizeof back), 0);
  EXPECT_EQ(FileSeek(fd, 2, kSeekSet), 2);
  EXPECT_EQ(FileSeek(fd, 1, kSeekCur), 3);
  FileClose(fd);

  fd = FileOpenWrite(path.c_str());
  EXPECT_TRUE(FileTruncate(fd, 3));
  EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), 3);
  FileClose(fd);
  EXPECT_EQ(FileOpenRead((m_root + "missing").c_str()), kNoFile);
}

// A vectored read fills its parts in turn, as one read into their concatenation would.
TEST_F(FileTest, VectoredReadFillsThePartsInTurn) {
  const std::string path = m_root + "parts.bin";
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>(i % 4 == 0 ? '\n' : '0' + i % 64);  // newlines pass unchanged: binary mode
  int fd = FileOpenWrite(path.c_str());
  ASSERT_NE(fd, kNoFile);
  ASSERT_EQ(FileWrite(fd, content.data(), 100), 100);
  FileClose(fd);
  fd = FileOpenRead(path.c_str());
  ASSERT_NE(fd, kNoFile);
  char a[3], c[5], d[200] = {};
  FilePart parts[] = {{a, 3}, {nullptr, 0}, {c, 5}, {d, 200}};
  EXPECT_EQ(FileReadParts(fd, parts, 4), 100);  // the file ends inside the last part
  EXPECT_EQ(std::string(a, 3) + std::string(c, 5) + std::string(d, 92), content);
  EXPECT_EQ(FileReadParts(fd, parts, 4), 0);  // end of file
  ASSERT_EQ(FileSeek(fd, 10, kSeekSet), 10);
  EXPECT_EQ(FileReadParts(fd, parts, 3), 8);
  EXPECT_EQ(std::string(a, 3) + std::string(c, 5), content.substr(10, 8));
  FilePart negative[] = {{a, 3}, {c, -1}};
  EXPECT_LT(FileReadParts(fd, parts, 0), 0);
  EXPECT_LT(FileReadParts(fd, parts, kMaxFileParts + 1), 0);
  EXPECT_LT(FileReadParts(fd, negative, 2), 0);
  EXPECT_EQ(FileSeek(fd, 0, kSeekCur), 18) << "a refused call reads nothing";
  FileClose(fd);
}

TEST_F(FileTest, HeldFolderMakesFoldersBeneathAndRenamesInPlace) {
  FileError err;
  HeldFolder save;
  ASSERT_TRUE(save.Open(m_root.c_str(), &err)) << err.szText;
  HeldFolder sub;
  // Both separators, empty and "." components, a trail byte 0x5C in a name (表).
  ASSERT_TRUE(save.OpenFolder("\\a/./表\\\\b", true, &sub, &err)) << err.szText;
  EXPECT_TRUE(IsFolder((m_root + "a\\表\\b").c_str()));
  EXPECT_FALSE(save.OpenFolder("a\\..\\..", true, &sub, &err));
  EXPECT_FALSE(sub.IsOpen());
  ASSERT_TRUE(save.OpenFolder("a\\表\\b", false, &sub, &err)) << err.szText;

  const std::string old = m_root + "a\\表\\b\\f.txt";
  int fd = FileOpenWrite(old.c_str());
  ASSERT_EQ(FileWrite(fd, "old contents", 12), 12);
  FileClose(fd);
  std::int64_t size = -1;
  EXPECT_EQ(sub.Examine("f.txt", &size, &err), EntryKind::kFile);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(sub.Examine("none", &size, &err), EntryKind::kNone);
  EXPECT_EQ(save.Examine("a", &size, &err), EntryKind::kFolder);
  EXPECT_EQ(sub.CreateForWrite("..", &err), kNoFile);  // a folder is no file

  fd = sub.CreateForWrite(".f.txt.part", &err);
  ASSERT_NE(fd, kNoFile) << err.szText;
  EXPECT_EQ(FileWrite(fd, "new", 3), 3);
  FileClose(fd);
  ASSERT_TRUE(sub.Rename(".f.txt.part", "f.txt", &err)) << err.szText;
  EXPECT_EQ(GetPathKind((m_root + "a\\表\\b\\.f.txt.part").c_str()), PathKind::kNone);
  fd = FileOpenRead(old.c_str());
  char back[16] = {};
  EXPECT_EQ(FileRead(fd, back, sizeof back), 3);
  EXPECT_STREQ(back, "new");
  FileClose(fd);
  // A name of double-byte characters as the new name; a name that is not there fails and says why.
  ASSERT_TRUE(sub.Rename("f.txt", "表ソ.txt", &err)) << err.szText;
  EXPECT_EQ(GetPathKind((m_root + "a\\表\\b\\表ソ.txt").c_str()), PathKind::kFile);
  EXPECT_EQ(GetPathKind(old.c_str()), PathKind::kNone);
  err.szText[0] = '\0';
  EXPECT_FALSE(sub.Rename("f.txt", "g.txt", &err));
  EXPECT_NE(err.szText[0], '\0');
}

// An open file closed and renamed through its own handle: it takes the name over an older file;
// one made by CreateForWrite or OpenToContinue does the same.
TEST_F(FileTest, AnOpenFileIsClosedAndTakesItsNameThroughItsHandle) {
  FileError err;
  HeldFolder save;
  ASSERT_TRUE(save.Open(m_root.c_str(), &err)) << err.szText;
  int fd = FileOpenWrite((m_root + "表.txt").c_str());
  ASSERT_EQ(FileWrite(fd, "older", 5), 5);
  FileClose(fd);
  bool bExists = true;
  fd = save.CreateFresh(".表.txt.part", &bExists, &err);
  ASSERT_NE(fd, kNoFile) << err.szText;
  ASSERT_EQ(FileWrite(fd, "new", 3), 3);
  ASSERT_TRUE(save.CloseAndRename(fd, ".表.txt.part", "表.txt", &err)) << err.szText;
  EXPECT_EQ(GetPathKind((m_root + ".表.txt.part").c_str()), PathKind::kNone);
  fd = FileOpenRead((m_root + "表.txt").c_str());
  char back[16] = {};
  EXPECT_EQ(FileRead(fd, back, sizeof back), 3);
  EXPECT_STREQ(back, "new");
  FileClose(fd);

  std::int64_t size = -1;
  fd = save.OpenToContinue("表.txt", &size, &err);
  ASSERT_NE(fd, kNoFile) << err.szText;
  ASSERT_TRUE(save.CloseAndRename(fd, "表.txt", "b.txt", &err)) << err.szText;
  fd = save.CreateForWrite(".c.part", &err);
  ASSERT_NE(fd, kNoFile) << err.szText;
  ASSERT_TRUE(save.CloseAndRename(fd, ".c.part", "c.txt", &err)) << err.szText;
  EXPECT_EQ(GetPathKind((m_root + "b.txt").c_str()), PathKind::kFile);
  EXPECT_EQ(GetPathKind((m_root + "c.txt").c_str()), PathKind::kFile);
  EXPECT_EQ(GetPathKind((m_root + "表.txt").c_str()), PathKind::kNone);
}

// A file opened for writing that has contents is emptied; a new one is made empty. Folders are
// reached again in turn, right after themselves, after another one, and after more others than
// are kept reached: each time the same folder, with its own file.
TEST_F(FileTest, WriteOpenEmptiesAFileAndFoldersAreReachedAgainInTurn) {
  FileError err;
  HeldFolder save;
  ASSERT_TRUE(save.Open(m_root.c_str(), &err)) << err.szText;
  std::vector<std::string> rels = {"x\\表", "x\\表", "y", "x\\表"};
  for (int i = 0; i < 12; ++i) rels.push_back("z\\" + std::to_string(i));
  rels.insert(rels.end(), {"y", "x\\表", "z\\0", "z\\11"});
  for (const std::string& rel : rels) {
    SCOPED_TRACE(rel);
    HeldFolder sub;
    ASSERT_TRUE(save.OpenFolder(rel.c_str(), true, &sub, &err)) << err.szText;
    int fd = sub.CreateForWrite("f.bin", &err);
    ASSERT_NE(fd, kNoFile) << err.szText;
    EXPECT_EQ(FileSeek(fd, 0, kSeekEnd), 0) << "emptied";
    const int n = static_cast<int>(rel.size());
    ASSERT_EQ(FileWrite(fd, rel.c_str(), n), n);
    FileClose(fd);
    std::int64_t size = -1;
    EXPECT_EQ(sub.Examine("f.bin", &size, &err), EntryKind::kFile);
    EXPECT_EQ(size, n);
  }
  for (const std::string& rel : rels) {
    std::FILE* f = std::fopen((m_root + rel + "\\f.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr) << rel;
    char got[32] = {};
    const std::size_t n = std::fread(got, 1, sizeof got - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(got, n), rel) << "written in its own folder";
  }
}

// The file's time as 1970-based seconds and nanoseconds, before 1970 too.
TEST_F(FileTest, ModificationTimeOfAnOpenFile) {
  const std::string path = m_root + "t.bin";
  struct Case {
    std::int64_t ticks;  // 100 ns since 1601
    std::int64_t sec;
    std::uint32_t nsec;
  } cases[] = {
      {116444736000000000LL + 17000000001234567LL, 1700000000, 123456700},
      {116444736000000000LL - 5000000, -1, 500000000},
  };
  for (const Case& c : cases) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(c.ticks);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(c.ticks) >> 32);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
    const int fd = FileOpenRead(path.c_str());
    ASSERT_NE(fd, kNoFile);
    std::int64_t sec = 0;
    std::uint32_t nsec = 1;
    EXPECT_TRUE(FileGetModTime(fd, &sec, &nsec));
    EXPECT_EQ(sec, c.sec);
    EXPECT_EQ(nsec, c.nsec);
    // The same time with the length in one look.
    std::int64_t size = -1;
    FileTime t;
    EXPECT_TRUE(FileGetInfo(fd, &size, &t));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.nsec, c.nsec);
    FileClose(fd);
  }
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  EXPECT_FALSE(FileGetModTime(kNoFile, &sec, &nsec));
  std::int64_t size = 0;
  EXPECT_FALSE(FileGetInfo(kNoFile, &size, nullptr));
}

TEST_F(FileTest, FoldersWithCp932NamesAreMadeTestedAndListed) {
  const std::string folder = m_root + "表";  // ends in the trail byte 0x5C
  ASSERT_TRUE(MakeFolder(folder.c_str()));
  EXPECT_FALSE(MakeFolder(folder.c_str())) << "exists already";
  EXPECT_TRUE(IsFolder(folder.c_str()));
  EXPECT_EQ(GetPathKind(folder.c_str()), PathKind::kFolder);
  const char* names[] = {"ソフト.txt", "能力", "a b.txt"};
  for (const char* n : names) {
    const std::string p = folder + "\\" + n;
    if (std::strchr(n, '.')) {
      const int fd = FileOpenWrite(p.c_str());
      ASSERT_NE(fd, kNoFile) << p;
      FileClose(fd);
      EXPECT_EQ(GetPathKind(p.c_str()), PathKind::kFile);
      EXPECT_FALSE(IsFolder(p.c_str()));
    } else {
      ASSERT_TRUE(MakeFolder(p.c_str()));
    }
  }
  EXPECT_EQ(GetPathKind((folder + "\\none").c_str()), PathKind::kNone);
  EXPECT_FALSE(IsFolder((folder + "\\none").c_str()));

  const std::set<std::string> expected = {".", "..", "ソフト.txt", "能力", "a b.txt"};
  // "表" ends in 0x5C but not in a separator: with or without the final backslash it lists the folder.
  for (const std::string& open : {folder, folder + "\\"}) {
    FolderListing listing;
    ASSERT_TRUE(listing.Open(open.c_str())) << open;
    std::set<std::string> got;
    char name[kMaxNameBytes];
    while (listing.Next(name, sizeof name)) got.insert(name);
    EXPECT_EQ(got, expected);
  }
  FolderListing none;
  EXPECT_FALSE(none.Open((folder + "\\none").c_str()));
}

TEST(File, CurrentFolderIsAbsolute) {
  char buf[1024];
  ASSERT_TRUE(GetCurrentFolder(buf, sizeof buf));
  EXPECT_EQ(buf[1], ':');
  char tiny[2];
  EXPECT_FALSE(GetCurrentFolder(tiny, sizeof tiny));
}

// --- the wire edge ---

TEST(Text, WireFormIsTheOsFormWithinTheRoom) {
  char out[8];
  EXPECT_TRUE(TextToWire("表\\a", out, sizeof out));
  EXPECT_STREQ(out, "表\\a");
  EXPECT_FALSE(TextToWire("1234567890", out, sizeof out));
  EXPECT_TRUE(TextFromWire("表\\a", out, sizeof out));
  EXPECT_STREQ(out, "表\\a");
  EXPECT_FALSE(TextFromWire("1234567", out, 7)) << "no room for the NUL";
}

TEST(Text, InvalidCp932FromTheWireIsRefusedOrReplaced) {
  struct Case {
    const char* wire;
    const char* replaced;
  };
  const Case cases[] = {
      {"a\x81", "a_"},          // a lead byte cut off by the end
      {"\x81\x20z", "_ z"},     // a lead byte without a trail byte
      {"ok\xFF", "ok_"},        // not a character of the code page
  };
  for (const Case& c : cases) {
    char out[16];
    EXPECT_FALSE(TextFromWire(c.wire, out, sizeof out)) << Hex(c.wire);
    ASSERT_TRUE(TextFromWire(c.wire, out, sizeof out, '_')) << Hex(c.wire);
    EXPECT_STREQ(out, c.replaced);
  }
}

// The OS's texts on Windows are already the escaped form: escapes and brackets pass unchanged
// both ways, and bytes that are not CP932 are refused as without escapes.
TEST(Text, EscapedFormIsTheOsFormOnWindows) {
  const char* texts[] = {"caf[U+00E9].txt", "[U+005B]U+00E9]", "表\\[U+1F600]", "a [1].txt", ""};
  for (const char* t : texts) {
    char out[64];
    ASSERT_TRUE(TextToWireEscaped(t, out, sizeof out)) << t;
    EXPECT_STREQ(out, t);
    ASSERT_TRUE(TextFromWireEscaped(t, out, sizeof out)) << t;
    EXPECT_STREQ(out, t);
  }
  char out[16];
  EXPECT_FALSE(TextFromWireEscaped("a\x81", out, sizeof out));
  EXPECT_FALSE(TextToWireEscaped("[U+00E9]", out, 8)) << "no room for the NUL";
}

// Between Corvane programs names travel as UTF-8: a character the code page lacks is held in
// its escape on Windows and travels as itself.
TEST(Text, Utf8FormResolvesTheEscapesOfCharactersTheCodePageLacks) {
  struct Case {
    const char* os;
    const char* wire;  // UTF-8, in hex escapes so that the compiler leaves it alone
  };
  const Case cases[] = {
      {"caf[U+00E9].txt", "caf\xC3\xA9.txt"},
      {"\x95\x5C\\a", "\xE8\xA1\xA8\\a"},             // 表\a
      {"[U+1F600]", "\xF0\x9F\x98\x80"},
      {"[U+00A5]1", "\xC2\xA5" "1"},                      // ¥ is no backslash
      {"[U+005B]U+00E9]", "[U+005B]U+00E9]"},              // a literal [U+00E9]
      {"[U+005C]", "[U+005C]"},                            // a POSIX backslash inside a name
      {"a [1].txt", "a [1].txt"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_TRUE(TextToWireUtf8(c.os, out, sizeof out)) << c.os;
    EXPECT_EQ(Hex(out), Hex(c.wire)) << c.os;
    ASSERT_TRUE(TextFromWireUtf8(c.wire, out, sizeof out)) << c.os;
    EXPECT_EQ(Hex(out), Hex(c.os)) << c.os;
  }
  char out[16];
  ASSERT_TRUE(TextToWireUtf8("[U+0041]", out, sizeof out)) << "not an escape the code page needs";
  EXPECT_STREQ(out, "[U+0041]");
  EXPECT_FALSE(TextToWireUtf8("a\x81", out, sizeof out));
  EXPECT_FALSE(TextFromWireUtf8("a\xC3", out, sizeof out));
  EXPECT_FALSE(TextFromWireUtf8("\xC3\xA9", out, 8)) << "[U+00E9] and its NUL need 9";
  EXPECT_TRUE(TextFromWireUtf8("\xC3\xA9", out, 9));
}

}  // namespace
