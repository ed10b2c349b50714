// FileWriter on its own, with buffers small enough that every path of a buffer shows: bytes of
// several files and hashes through one writer, runs larger than a buffer, and a failing write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "platform/crypto.h"
#include "platform/file.h"
#include "receive/file_writer.h"
#include "tests/receive/receiver_fixture.h"

namespace {

using namespace receiver_test;

std::string Digest(FileDigest& h) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(h.Final(d));
  return std::string(reinterpret_cast<const char*>(d), kSha256Size);
}

std::string Sum(const std::string& bytes) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(FileDigestOf(ConstBytes(bytes), d));
  return std::string(reinterpret_cast<const char*>(d), kSha256Size);
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    m_dir = fs::temp_directory_path() / ("corvane-writer-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(m_dir));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  int Open(const std::string& name) {
    const int fd = FileOpenWrite((m_dir / name).string().c_str());
    EXPECT_NE(fd, kNoFile);
    return fd;
  }
  // Puts bytes through w as the receiver does: read into Room, then taken; WriteNow when Room has none.
  static void Put(FileWriter& w, const std::string& bytes, int fd, FileDigest* hash) {
    unsigned char* room = w.Room(static_cast<int>(bytes.size()));
    if (room == nullptr) {
      w.WriteNow(bytes.data(), static_cast<int>(bytes.size()), fd, hash);
      return;
    }
    std::memcpy(room, bytes.data(), bytes.size());
    w.Take(room, static_cast<int>(bytes.size()), fd, hash);
  }
  fs::path m_dir;
};

TEST_F(FileWriterTest, BytesOfSeveralFilesAndHashesKeepTheirOrder) {
  // Three buffers: runs of 1 byte up to more than a buffer, for two files (one hashed, one not)
  // and a third file under a digest of its own, in turns that never wait for a drain; with one
  // to four hasher threads. The runs cross the digest's piece edges inside buffers.
  for (int hashers = 1; hashers <= FileDigest::kLanes; ++hashers) {
    SCOPED_TRACE(std::to_string(hashers) + " hashers");
    FileWriter w(3, 4096, hashers);
    const std::string tag = std::to_string(hashers);
    const int fa = Open("a" + tag);
    const int fb = Open("b" + tag);
    const int fc = Open("c" + tag);
    FileDigest ha;
    FileDigest hc;
    std::string a;
    std::string b;
    std::string c;
    std::mt19937 rng(5);
    for (int i = 0; i < 800; ++i) {
      std::string run(1 + rng() % 5000, '\0');
      for (char& ch : run) ch = static_cast<char>(rng());
      switch (rng() % 4) {
        case 0:
        case 1:
          Put(w, run, fa, &ha);
          a += run;
          break;
        case 2:
          Put(w, run, fb, nullptr);
          b += run;
          break;
        default:
          Put(w, run, fc, &hc);
          c += run;
          break;
      }
    }
    FileError err;
    ASSERT_TRUE(w.Drain(&err)) << err.szText;
    for (int fd : {fa, fb, fc}) FileClose(fd);
    EXPECT_TRUE(ReadAll(m_dir / ("a" + tag)) == a);
    EXPECT_TRUE(ReadAll(m_dir / ("b" + tag)) == b);
    EXPECT_TRUE(ReadAll(m_dir / ("c" + tag)) == c);
    EXPECT_EQ(Digest(ha), Sum(a));
    EXPECT_EQ(Digest(hc), Sum(c));
  }
}

struct FailAt {
  int nCall = 0;
  int failAt = 0;
  static int Write(void* ctx, int fd, const void* buf, int n) {
    auto* f = static_cast<FailAt*>(ctx);
    if (f->nCall++ == f->failAt) {
      errno = ENOSPC;
      return -1;
    }
    return FileWrite(fd, buf, n);
  }
};

TEST_F(FileWriterTest, FailedWriteIsToldOnceWithItsReason) {
  FileWriter w(2, 64);
  FailAt fail;
  fail.failAt = 3;
  w.SetWriteFunction(&FailAt::Write, &fail);
  const int fd = Open("f");
  FileError err;
  for (int i = 0; i < 20; ++i) Put(w, std::string(40, static_cast<char>('a' + i)), fd, nullptr);
  EXPECT_FALSE(w.Drain(&err));
  EXPECT_STREQ(err.szText, std::strerror(ENOSPC));
  EXPECT_FALSE(w.TakeFailure(&err)) << "told once";
  Put(w, "more", fd, nullptr);
  EXPECT_TRUE(w.Drain(&err)) << "a later write that works is no failure";
  FileClose(fd);
  EXPECT_GT(fail.nCall, 4);
}

}  // namespace
