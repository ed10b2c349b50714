// The receiver's data path with its writer: files of many packets across the buffers, verified,
// written while the stream stalls, failing on a write error, cut with buffers in flight and
// continued, and seeks among buffered data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "receive/file_writer.h"
#include "tests/receive/feature_fixture.h"

namespace {

using namespace receiver_test;

constexpr int kKiB = 1024;
constexpr int kBuf = FileWriter::kBufferBytes;

// Bytes that differ from place to place, so that a byte out of place shows.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A source whose end runs a check first (on the receiving thread, while the receiver waits for
// more): what the receiver must have done by the time the stream stalls.
class StallingSource : public BufferSource {
 public:
  bool Receive(void* buf, std::int32_t n) override {
    if (BufferSource::Receive(buf, n)) {
      nServed.fetch_add(n > 0 ? static_cast<std::size_t>(n) : 0);
      return true;
    }
    if (atEnd && !bEndSeen) {
      bEndSeen = true;
      atEnd();
    }
    return false;
  }
  std::function<void()> atEnd;
  bool bEndSeen = false;
  std::atomic<std::size_t> nServed{0};  // bytes handed to the receiver so far
};

// True once pred holds; gives up after ms (a guard against a hang only, never a measure).
bool WaitFor(const std::function<bool()>& pred, int ms) {
  const std::uint32_t t0 = TimeMs();
  while (!pred()) {
    if (static_cast<int>(TimeMs() - t0) > ms) return false;
    SleepMs(1);
  }
  return true;
}

std::int64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

class WriterReceiverTest : public FeatureReceiverTest {
 protected:
  // The bytes in packets of `packet` bytes (the last one shorter).
  void DataIn(std::int32_t handle, const std::string& bytes, std::size_t packet = CHUNK_SIZE) {
    for (std::size_t at = 0; at < bytes.size(); at += packet) Data(handle, bytes.substr(at, packet));
  }
};

TEST_F(WriterReceiverTest, FilesOfEverySizeArriveIdenticalAndVerified) {
  Agree(kFeatU64 | kFeatVerify);
  const struct {
    std::size_t size;
    std::size_t packet;
  } cases[] = {
      {0, CHUNK_SIZE},
      {1, CHUNK_SIZE},
      {CHUNK_SIZE, CHUNK_SIZE},
      {kBuf, CHUNK_SIZE},       // exactly one buffer
      {kBuf + 1, CHUNK_SIZE},   // one byte into the second
      {3 * kBuf + 7, 65520},    // full packets that never end on a buffer's end
      {5 * kBuf + 12345, 777},  // many small packets
      {(FileWriter::kBuffers + 2) * std::size_t{kBuf} + 3, CHUNK_SIZE},  // more than the writer's buffers
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in packets of " + std::to_string(c.packet));
    const std::string name = "f" + std::to_string(n);
    const std::string bytes = Pattern(c.size, static_cast<std::uint32_t>(++n));
    const Sent s = Open64(name, bytes.size());
    ASSERT_GE(s.handle, 1);
    DataIn(s.handle, bytes, c.packet);
    Hash(s.handle, bytes.size(), Sum(bytes));
    Close(s.handle);
    Pump();
    ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived) << LastEvent()->reason;
    EXPECT_EQ(LastEvent()->name, name);
    EXPECT_TRUE(ReadAll(m_save / name) == bytes);
  }
  EXPECT_EQ(Tree(m_save).size(), sizeof cases / sizeof cases[0]) << "no temporary file is left";
  for (const std::string& line : m_host.log) {
    EXPECT_EQ(line.find("ファイルが壊れています"), std::string::npos) << line;
  }
}

TEST_F(WriterReceiverTest, ByteChangedOnTheWayFailsVerificationWhereverItLies) {
  const std::size_t size = 6 * kBuf + 100;
  const struct {
    const char* what;
    std::size_t at;
  } cases[] = {
      {"in the first buffer", 10},
      {"in a buffer handed to the threads", 3 * kBuf + 5},
      {"in the last, partly filled buffer", size - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    Agree(kFeatU64 | kFeatVerify);
    const std::string bytes = Pattern(size, 7);
    std::string changed = bytes;
    changed[c.at] = static_cast<char>(changed[c.at] ^ 0x01);
    const Sent s = Open64("v.bin", size);
    DataIn(s.handle, changed);
    Hash(s.handle, size, Sum(bytes));
    Close(s.handle);
    Pump();
    EXPECT_EQ(CountLog("ファイルが壊れています [v.bin]"), 1);
    ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
    EXPECT_EQ(Tree(m_save), Names{}) << "no file under its name, no unfinished file";
  }
}

TEST_F(WriterReceiverTest, WhatCameIsInTheFileWhileTheStreamStalls) {
  for (const std::size_t size : {std::size_t{100 * kKiB}, std::size_t{2 * kBuf + 3 * CHUNK_SIZE}}) {
    SCOPED_TRACE(size);
    m_rx.reset();
    StallingSource source;
    m_host.log.clear();
    UseAgreement(kAllFeatures);
    unsigned char g[kGreetingMaxBytes];
    const std::size_t gn = EncodeGreeting(kFeatU64, "peer", g, sizeof g);
    source.Add(CMD_NOP, 0, 0, std::string(reinterpret_cast<const char*>(g), gn));
    source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(4 * kBuf, "s.bin"));
    const std::string bytes = Pattern(size, 3);
    for (std::size_t at = 0; at < size; at += CHUNK_SIZE) source.Add(CMD_FILE_DATA, 1, 0, bytes.substr(at, CHUNK_SIZE));
    bool bHeld = false;
    const fs::path part = m_save / ".s.bin.corvane-part";
    source.atEnd = [&] {
      bHeld = WaitFor([&] { return SizeOf(part) == static_cast<std::int64_t>(size); }, 20000);
    };
    Receiver rx(source, m_sink, m_host);
    while (rx.Step()) {
    }
    ASSERT_TRUE(source.bEndSeen);
    EXPECT_TRUE(bHeld) << "the temporary file held " << SizeOf(part) << " bytes while the stream stalled";
    rx.Finish();
    EXPECT_TRUE(ReadAll(part) == bytes);
    fs::remove_all(m_save);
  }
}

// A write function that fails once, with ENOSPC, on a thread other than the receiving one, and
// writes every other time.
struct FailingWrite {
  std::uint32_t receiving = ThreadCurrentId();
  std::atomic<bool> bFailed{false};
  static int Write(void* ctx, int fd, const void* buf, int n) {
    auto* f = static_cast<FailingWrite*>(ctx);
    if (ThreadCurrentId() != f->receiving && !f->bFailed.exchange(true)) {
      errno = ENOSPC;
      return -1;
    }
    return FileWrite(fd, buf, n);
  }
};

TEST_F(WriterReceiverTest, WriteErrorMidFileFailsTheFileWithTheSystemsReason) {
  for (const bool bLimit : {true, false}) {
    for (const bool bVerify : {false, true}) {
      SCOPED_TRACE(std::string(bLimit ? "a file size limit" : "one write of the writer thread fails") +
                   (bVerify ? ", verified" : ", not verified"));
      Restart();
      fs::remove_all(m_save);
      Agree(kFeatU64 | (bVerify ? kFeatVerify : 0u));
      FailingWrite failing;
      if (!bLimit) Rx().SetFileWrite(&FailingWrite::Write, &failing);
      WriteAll(m_save / "w.bin", "OLD");
      const std::string bytes = Pattern(8 * kBuf, 11);
      // Files of this process may not grow past 2.5 buffers: every write from the third buffer on
      // fails with EFBIG.
      struct rlimit old;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
      struct rlimit small = old;
      small.rlim_cur = 5 * kBuf / 2;
      const auto prev = signal(SIGXFSZ, SIG_IGN);
      if (bLimit) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      const Sent s = Open64("w.bin", bytes.size());
      DataIn(s.handle, bytes);
      if (bVerify) Hash(s.handle, bytes.size(), Sum(bytes));
      Close(s.handle);
      Pump();
      setrlimit(RLIMIT_FSIZE, &old);
      signal(SIGXFSZ, prev);
      const int err = bLimit ? EFBIG : ENOSPC;
      if (!bLimit) {
        EXPECT_TRUE(failing.bFailed.load());
      }
      EXPECT_EQ(CountLog("ファイルに書き込めません [w.bin]"), 1);
      EXPECT_EQ(CountLog("ファイルを検証できません [w.bin]") + CountLog("ファイルが壊れています [w.bin]"), 0);
      int failed = 0;
      int received = 0;
      for (const Event& e : m_host.events) {
        failed += e.event == ReceiveEvent::kFileFailed;
        received += e.event == ReceiveEvent::kFileReceived;
      }
      EXPECT_EQ(failed, 1);
      EXPECT_EQ(received, 0);
      ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileFailed);
      EXPECT_EQ(LastEvent()->reason, std::strerror(err));
      EXPECT_EQ(ReadAll(m_save / "w.bin"), "OLD") << "nothing takes the file's name";

      // The failure was that file's: the next one arrives whole.
      const std::string next = Pattern(3 * kBuf + 1, 12);
      const Sent t = Open64("w.bin", next.size());
      DataIn(t.handle, next);
      if (bVerify) Hash(t.handle, next.size(), Sum(next));
      Close(t.handle);
      Pump();
      ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived);
      EXPECT_TRUE(ReadAll(m_save / "w.bin") == next);
    }
  }
}

// A write function that holds the writer thread inside its first write that begins once the
// source has served `after` bytes, until evGo is set. (The receiving thread writes the first full
// buffer itself; it is past that, and waits for no write, once the next packet was served.)
struct HeldWrite {
  std::uint32_t receiving = ThreadCurrentId();
  const StallingSource* source = nullptr;
  std::size_t after = 0;
  std::atomic<bool> bEntered{false};
  PlatEvent evGo;
  static int Write(void* ctx, int fd, const void* buf, int n) {
    auto* h = static_cast<HeldWrite*>(ctx);
    if (ThreadCurrentId() != h->receiving && h->source->nServed.load() >= h->after && !h->bEntered.exchange(true)) {
      h->evGo.Wait(-1);
    }
    return FileWrite(fd, buf, n);
  }
};

TEST_F(WriterReceiverTest, CutWithBuffersInFlightLeavesTheBytesHandedOverForAResume) {
  const std::string bytes = Pattern(8 * kBuf, 21);
  const std::size_t came = 2 * kBuf + 3 * CHUNK_SIZE + 5;  // whole packets before the cut
  m_rx.reset();
  StallingSource source;
  UseAgreement(kAllFeatures);
  unsigned char g[kGreetingMaxBytes];
  const std::size_t gn = EncodeGreeting(kFeatU64 | kFeatResume | kFeatVerify, "peer", g, sizeof g);
  source.Add(CMD_NOP, 0, 0, std::string(reinterpret_cast<const char*>(g), gn));
  source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(bytes.size(), "c.bin"));
  for (std::size_t at = 0; at < came; at += CHUNK_SIZE) {
    source.Add(CMD_FILE_DATA, 1, 0, bytes.substr(at, std::min<std::size_t>(CHUNK_SIZE, came - at)));
  }
  // The cut: a data packet of which only its start arrives.
  source.Add(CMD_FILE_DATA, 1, 0, bytes.substr(came, 100), CHUNK_SIZE);
  HeldWrite held;
  held.source = &source;
  // The greeting, the open, and the data packet that made the first full buffer go on.
  held.after = 2 * HEADER_SIZE + gn + Open64Payload(bytes.size(), "c.bin").size() +
               (kBuf / CHUNK_SIZE + 1) * static_cast<std::size_t>(HEADER_SIZE + CHUNK_SIZE);
  bool bInFlight = false;
  source.atEnd = [&] {
    bInFlight = WaitFor([&] { return held.bEntered.load(); }, 20000);
    held.evGo.Set();
  };
  {
    Receiver rx(source, m_sink, m_host);
    rx.SetFileWrite(&HeldWrite::Write, &held);
    while (rx.Step()) {
    }
    ASSERT_TRUE(source.bEndSeen);
    EXPECT_TRUE(bInFlight) << "the writer thread was not inside a buffer's write at the cut";
    rx.Finish();
  }
  EXPECT_EQ(CountLog("ファイルが途中までしか届いていません [c.bin]"), 1);
  EXPECT_EQ(ReadAll(m_save / "c.bin"), "<none>");
  ASSERT_TRUE(ReadAll(m_save / ".c.bin.corvane-part") == bytes.substr(0, came));

  // The next connection proves those bytes and continues after them.
  Restart();
  Agree(kFeatU64 | kFeatResume | kFeatVerify);
  const Sent s = Open64("c.bin", bytes.size());
  EXPECT_EQ(s.payload, Reply64(0, came, 0));
  Proof(s.handle, came, Sha(bytes.substr(0, came)));
  DataIn(s.handle, bytes.substr(came));
  Hash(s.handle, bytes.size(), Sum(bytes));
  Close(s.handle);
  Pump();
  ASSERT_GE(m_sink.sent.size(), 2u);
  EXPECT_EQ(m_sink.sent[1].payload, LE(came, 8));
  ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived) << LastEvent()->reason;
  EXPECT_TRUE(ReadAll(m_save / "c.bin") == bytes);
  EXPECT_EQ(Tree(m_save), Names{"c.bin"});
}

TEST_F(WriterReceiverTest, SeeksAmongBufferedDataLandWhereTheySay) {
  Agree(kFeatU64);
  const std::int64_t size = 6 * kBuf;
  std::string model(static_cast<std::size_t>(size), '\0');
  std::int64_t pos = 0;
  std::int64_t highest = 0;
  const Sent s = Open64("s.bin", static_cast<std::uint64_t>(size));
  auto write = [&](std::size_t n, std::uint32_t seed) {
    const std::string b = Pattern(n, seed);
    DataIn(s.handle, b);
    model.replace(static_cast<std::size_t>(pos), n, b);
    pos += static_cast<std::int64_t>(n);
    if (pos > highest) highest = pos;
  };
  write(3 * kBuf + 100, 1);  // buffers in flight when the seeks come
  Seek64(s.handle, 50);      // back into the first buffer
  pos = 50;
  write(2 * CHUNK_SIZE + 1, 2);
  Seek(s.handle, -7, kSeekCur);  // relative to the bytes still buffered
  pos -= 7;
  write(kBuf + 9, 3);
  Seek(s.handle, 0, kSeekEnd);  // the end of the furthest write
  pos = highest;
  write(static_cast<std::size_t>(size - highest), 4);
  Close(s.handle);
  Pump();
  ASSERT_EQ(LastEvent()->event, ReceiveEvent::kFileReceived) << LastEvent()->reason;
  EXPECT_TRUE(ReadAll(m_save / "s.bin") == model);
}

}  // namespace
