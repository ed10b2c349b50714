// The file reader fed from memory: the packets it lays out in its buffers, read a buffer at a
// time by vectored reads, against the packets that one read per packet gives from the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/wire_fields.h"
#include "platform/crypto.h"
#include "link/file_digest.h"
#include "send/file_reader.h"

namespace {

constexpr int kFd = 7;  // the memory file answers to this descriptor only
constexpr std::int32_t kHandle = 0x1234;
constexpr std::int64_t kBuf = FileReader::kBufferData;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// A file in memory, read from a position of its own as a descriptor is. A read never goes past a
// stop (as when the system hands out less) nor past failAt; one that starts at failAt fails.
struct MemoryFile {
  std::string content;
  std::vector<std::int64_t> stops;
  std::int64_t failAt = -1;
  std::int64_t pos = 0;
  int calls = 0;

  // The most bytes a read at the position may give.
  std::int64_t Reach() const {
    std::int64_t end = static_cast<std::int64_t>(content.size());
    for (std::int64_t s : stops) {
      if (s > pos) end = std::min(end, s);
    }
    if (failAt >= 0) end = std::min(end, failAt);
    return end - pos;
  }
  int Read(void* buf, int n) {
    if (failAt >= 0 && pos >= failAt) return -1;
    const int got = static_cast<int>(std::min<std::int64_t>(n, std::max<std::int64_t>(Reach(), 0)));
    std::memcpy(buf, content.data() + pos, static_cast<std::size_t>(got));
    pos += got;
    return got;
  }
  // The vectored read, with the system's contract: the parts in turn up to the first that comes
  // short; a failure after some bytes gives those.
  static int ReadParts(void* ctx, int fd, const FilePart* parts, int nParts) {
    auto* f = static_cast<MemoryFile*>(ctx);
    ++f->calls;
    if (fd != kFd) return -1;
    int total = 0;
    for (int i = 0; i < nParts; ++i) {
      const int r = f->Read(parts[i].buf, parts[i].n);
      if (r < 0) return total > 0 ? total : -1;
      total += r;
      if (r < parts[i].n) break;
    }
    return total;
  }
};

// What one buffer handed out held.
struct Handed {
  std::vector<std::string> packets;  // the payloads, in order
  std::int64_t end = 0;
  bool bLast = false;
  bool bFailed = false;
  bool operator==(const Handed& o) const {
    return packets == o.packets && end == o.end && bLast == o.bLast && bFailed == o.bFailed;
  }
};

// The runs that one read per packet gives: a read of up to a chunk (cut at the limit) for each
// packet, PacketRun::kMaxPackets packets to a buffer, up to the limit, the end, a failure, or a
// read that comes short at or past the announced size.
std::vector<Handed> PerPacketRuns(MemoryFile f, std::int64_t from, std::int64_t size, std::int64_t limit) {
  std::vector<Handed> runs;
  f.pos = from;
  std::vector<char> buf(CHUNK_SIZE);
  for (;;) {
    Handed run;
    while (static_cast<int>(run.packets.size()) < PacketRun::kMaxPackets && f.pos < limit) {
      const int want = static_cast<int>(std::min<std::int64_t>(CHUNK_SIZE, limit - f.pos));
      const int n = f.Read(buf.data(), want);
      if (n <= 0) {
        run.bLast = true;
        run.bFailed = n < 0;
        break;
      }
      run.packets.emplace_back(buf.data(), static_cast<std::size_t>(n));
      if (n < want && f.pos >= size) {
        run.bLast = true;
        break;
      }
    }
    if (f.pos >= limit) run.bLast = true;
    run.end = f.pos;
    runs.push_back(run);
    if (run.bLast) return runs;
  }
}

// Takes a handed-out buffer apart: every packet a CMD_FILE_DATA header of the handle with its
// payload right behind, the packets one after the other, and nothing beyond the length.
Handed TakeApart(const PacketRun& pr) {
  std::string bytes(reinterpret_cast<const char*>(pr.bytes), static_cast<std::size_t>(pr.length));
  if (pr.bScrambled) ScrambleBytes(&bytes[0], static_cast<int>(bytes.size()));
  Handed run;
  run.end = pr.end;
  run.bLast = pr.bLast;
  run.bFailed = pr.bFailed;
  std::size_t at = 0;
  int i = 0;
  while (at < bytes.size()) {
    EXPECT_LE(at + HEADER_SIZE, bytes.size());
    if (at + HEADER_SIZE > bytes.size()) break;
    const PacketHeader h = GetWireHeader(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    EXPECT_EQ(h.command, CMD_FILE_DATA);
    EXPECT_EQ(h.handle, kHandle);
    EXPECT_EQ(h.size, 0);
    EXPECT_TRUE(h.length > 0 && h.length <= CHUNK_SIZE) << h.length;
    if (h.length <= 0 || at + HEADER_SIZE + static_cast<std::size_t>(h.length) > bytes.size()) {
      ADD_FAILURE() << "packet " << i << " runs past the buffer";
      break;
    }
    EXPECT_LT(i, pr.nPackets);
    if (i < pr.nPackets) {
      EXPECT_EQ(pr.payload[i], h.length);
    }
    run.packets.push_back(bytes.substr(at + HEADER_SIZE, static_cast<std::size_t>(h.length)));
    at += HEADER_SIZE + static_cast<std::size_t>(h.length);
    ++i;
  }
  EXPECT_EQ(i, pr.nPackets);
  return run;
}

std::string Digest(const std::string& bytes) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(FileDigestOf(ConstBytes(bytes), d));
  return std::string(reinterpret_cast<char*>(d), kSha256Size);
}

std::string Joined(const std::vector<Handed>& runs) {
  std::string s;
  for (const Handed& r : runs) {
    for (const std::string& p : r.packets) s += p;
  }
  return s;
}

struct Case {
  const char* name;
  std::int64_t size;
  std::int64_t from;
  std::int64_t limit;  // < 0: the size
  std::vector<std::int64_t> stops;
  std::int64_t failAt;
  std::int64_t announced = -1;  // the length the file had when it was opened; < 0: the size
};

// The file is read into the buffers as the same packets, in the same buffers, with the same ends
// and flags, as one read per packet gives: on the caller's thread and on the reader's threads,
// with and without a hash, and the hash covers exactly the bytes handed out.
TEST(FileReader, ReadsTheSamePacketsIntoEachBufferAsOneReadPerPacket) {
  const Case cases[] = {
      {"whole buffers and a short last packet", 3 * kBuf + 123, 0, -1, {}, -1},
      {"exactly two buffers", 2 * kBuf, 0, -1, {}, -1},
      {"from an offset, cut by a limit inside a packet", 3 * kBuf, 5000, 2 * kBuf + 777, {}, -1},
      {"a short read in the middle of a buffer", 3 * kBuf, 0, -1, {kBuf + 3 * CHUNK_SIZE + 100}, -1},
      {"short reads in a row and at a buffer's end",
       3 * kBuf,
       0,
       -1,
       {2 * CHUNK_SIZE + 1, 2 * CHUNK_SIZE + 2, 2 * CHUNK_SIZE + 7000, kBuf, 2 * kBuf - 1},
       -1},
      {"a read error in the middle of a buffer", 3 * kBuf, 0, -1, {}, kBuf + 4 * CHUNK_SIZE + 10},
      {"a read error at a packet's start", 3 * kBuf, 0, -1, {}, kBuf + 4 * CHUNK_SIZE},
      {"a read error at a buffer's start", 3 * kBuf, 0, -1, {}, 2 * kBuf},
      {"a read error at once", 3 * kBuf, 0, -1, {}, 0},
      {"a file that shrank below the limit", 2 * kBuf + 5, 0, 3 * kBuf, {}, -1},
      {"a file that shrank to a buffer's end", 2 * kBuf, 0, 3 * kBuf, {}, -1},
      {"nothing to read", 100, 100, -1, {}, -1},
      // The end shows in the read that reaches the announced size short: a file that has grown
      // by then goes with what that read gave; one that grew a buffer's worth reads on.
      {"a file that grew a little before its read", 1000 + 50, 0, 3 * kBuf, {}, -1, 1000},
      {"a file that grew past a buffer", 2 * kBuf + 9, 0, 3 * kBuf, {}, -1, 1000},
      {"a file that shrank in the middle of a buffer", kBuf / 2, 0, 3 * kBuf, {}, -1, kBuf + 5},
      {"a short read at the announced size, more bytes behind it", 2 * kBuf, 0, 3 * kBuf, {kBuf + 100}, -1,
       kBuf + 100},
  };
  for (const Case& c : cases) {
    MemoryFile file;
    file.content = Pattern(static_cast<std::size_t>(c.size));
    file.stops = c.stops;
    file.failAt = c.failAt;
    const std::int64_t limit = c.limit < 0 ? c.size : c.limit;
    const std::int64_t announced = c.announced < 0 ? c.size : c.announced;
    const std::vector<Handed> want = PerPacketRuns(file, c.from, announced, limit);
    for (bool bAhead : {false, true}) {
      for (bool bVerify : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (bAhead ? ", read ahead" : ", read on the caller's thread") +
                     (bVerify ? ", hashed" : ""));
        file.pos = c.from;
        file.calls = 0;
        FileDigest hash;
        FileReader reader(MemoryFile::ReadParts, &file);
        ASSERT_TRUE(reader.Begin(kFd, kHandle, c.from, announced, limit, bVerify ? &hash : nullptr, bAhead));
        std::vector<Handed> got;
        while (PacketRun* run = reader.Next()) {
          got.push_back(TakeApart(*run));
          reader.Release();
          ASSERT_LE(got.size(), want.size() + 1) << "more buffers than there are";
        }
        reader.Finish();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "buffer " << i;
        EXPECT_EQ(file.pos, want.back().end) << "read no further than the bytes handed out";
        // A read for each buffer, and one more for each that came short inside it.
        EXPECT_LE(file.calls, static_cast<int>(want.size() + c.stops.size()) + 1);
        if (bVerify) {
          std::uint8_t d[kSha256Size];
          ASSERT_TRUE(hash.Final(d));
          EXPECT_EQ(std::string(reinterpret_cast<char*>(d), kSha256Size), Digest(Joined(want)));
        }
      }
    }
    EXPECT_EQ(FileReader::LiveThreads(), 0) << c.name;
  }
}

// A file that has its announced length takes one read for each buffer and no read that gives
// nothing, unless its last buffer came full (then the end shows only in one more read).
TEST(FileReader, FileOfItsAnnouncedSizeEndsWithoutAnEmptyRead) {
  const struct {
    std::int64_t size;
    int reads;
  } cases[] = {{1, 1}, {1000, 1}, {CHUNK_SIZE, 1}, {kBuf - 1, 1}, {kBuf, 2}, {kBuf + 1, 2}, {2 * kBuf + 5, 3}};
  for (const auto& c : cases) {
    for (bool bAhead : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (bAhead ? " read ahead" : ""));
      MemoryFile file;
      file.content = Pattern(static_cast<std::size_t>(c.size));
      FileReader reader(MemoryFile::ReadParts, &file);
      ASSERT_TRUE(reader.Begin(kFd, kHandle, 0, c.size, 0x7FFFFFFF, nullptr, bAhead));
      std::int64_t end = 0;
      while (PacketRun* run = reader.Next()) {
        end = run->end;
        reader.Release();
      }
      reader.Finish();
      EXPECT_EQ(end, c.size);
      EXPECT_EQ(file.calls, c.reads);
    }
  }
}

}  // namespace
