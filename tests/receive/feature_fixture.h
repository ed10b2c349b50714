// The receiver between two Corvane programs, driven from memory: a fixture that agrees features
// through the peer's greeting, and the wire forms of the new commands' payloads.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "link/greeting.h"
#include "link/file_digest.h"
#include "platform/crypto.h"
#include "tests/receive/receiver_fixture.h"

namespace receiver_test {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// v in little-endian order, `bytes` bytes of it.
std::string LE(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(i < 8 ? static_cast<char>((v >> (8 * i)) & 0xFF) : '\0');
  return s;
}

std::string Sha(const std::string& bytes) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(Sha256(ConstBytes(bytes), d));
  return std::string(reinterpret_cast<const char*>(d), kSha256Size);
}

// The file digest of bytes, as CMD_FILE_HASH carries it.
std::string Sum(const std::string& bytes) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(FileDigestOf(ConstBytes(bytes), d));
  return std::string(reinterpret_cast<const char*>(d), kSha256Size);
}

// A CMD_FILE_OPEN64 payload; the time is given when bTime.
std::string Open64Payload(std::uint64_t size, const std::string& wireName, bool bTime = false, std::int64_t sec = 0,
                          std::uint32_t nsec = 0) {
  return LE(size, 8) + LE(static_cast<std::uint64_t>(sec), 8) + LE(nsec, 4) + LE(bTime ? 1 : 0, 4) + wireName +
         std::string(1, '\0');
}

// A CMD_FILE_OPEN64_REPLY payload as the wire must carry it.
std::string Reply64(std::uint64_t present, std::uint64_t partial, std::uint32_t flags, std::int64_t sec = 0,
                    std::uint32_t nsec = 0) {
  return LE(present, 8) + LE(partial, 8) + LE(static_cast<std::uint64_t>(sec), 8) + LE(nsec, 4) + LE(flags, 4);
}

struct Mtime {
  std::int64_t sec;
  long nsec;
};
Mtime MtimeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}
void SetMtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

class FeatureReceiverTest : public ReceiverFixture {
 protected:
  // This end offers `own`; the peer's greeting, offering `peer`, is its first packet.
  void Agree(std::uint32_t peer, std::uint32_t own = kAllFeatures, const char* hostUtf8 = "ann-pc") {
    UseAgreement(own);
    AddGreeting(peer, hostUtf8);
  }
  void UseAgreement(std::uint32_t own) {
    m_features.reset(new FeatureAgreement(own));
    m_host.features = m_features.get();
  }
  void AddGreeting(std::uint32_t features, const char* hostUtf8) {
    unsigned char buf[kGreetingMaxBytes];
    const std::size_t n = EncodeGreeting(features, hostUtf8, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    m_source.Add(CMD_NOP, 0, 0, std::string(reinterpret_cast<const char*>(buf), n));
  }
  // Sends a CMD_FILE_OPEN64 and returns its answer.
  Sent Open64(const std::string& wireName, std::uint64_t size, bool bTime = false, std::int64_t sec = 0,
              std::uint32_t nsec = 0) {
    m_source.Add(CMD_FILE_OPEN64, 0, 0, Open64Payload(size, wireName, bTime, sec, nsec));
    const std::size_t before = m_sink.sent.size();
    Pump();
    if (m_sink.sent.size() != before + 1) {
      ADD_FAILURE() << "no answer for " << wireName;
      return {0, -99, 0, ""};
    }
    const Sent& s = m_sink.sent.back();
    EXPECT_EQ(s.command, CMD_FILE_OPEN64_REPLY);
    EXPECT_EQ(s.size, 0);
    return s;
  }
  void Seek64(std::int32_t handle, std::uint64_t offset) { m_source.Add(CMD_FILE_SEEK64, handle, 0, LE(offset, 8)); }
  void Proof(std::int32_t handle, std::uint64_t n, const std::string& sha) {
    m_source.Add(CMD_RESUME_PROOF, handle, 0, LE(n, 8) + sha);
  }
  void Hash(std::int32_t handle, std::uint64_t n, const std::string& sha) {
    m_source.Add(CMD_FILE_HASH, handle, 0, LE(n, 8) + sha);
  }
  // A new connection: a new receiver, nothing left to read, nothing sent or logged.
  void Restart() {
    m_rx.reset();
    m_source = BufferSource();
    m_sink = RecordingSink();
    m_host.log.clear();
    m_host.events.clear();
  }
  // Adds a packet that must not be reached once the connection has ended, then pumps.
  void PumpExpectingTheEnd() {
    m_source.AddText(CMD_NAME, "after the end");
    Pump();
    EXPECT_EQ(CountLog("name \"after the end\""), 0) << "the connection went on";
  }

  std::unique_ptr<FeatureAgreement> m_features;
};

}  // namespace receiver_test
