// The payloads of the commands between two Corvane programs: their bytes, and what is refused.
#include "link/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/protocol.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns hex text into bytes; blanks merely separate the fields for the reader. Digits must come in
// whole pairs, because each step takes two characters: "00F1" gives 0x00, 0xF1.
Bytes Hex(const char* hex) {
  Bytes b;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return b;
}

TEST(Frames, CommandCodesAreNewAndAnswersCarryBit31) {
  const std::int32_t originals[] = {CMD_NOP, CMD_NAME, CMD_MSG, CMD_FILE_OPEN, CMD_FILE_SEEK,
                                    CMD_FILE_DATA, CMD_FILE_CLOSE, CMD_FOLDER, CMD_DONE, CMD_FILE_OPEN_REPLY};
  const std::int32_t added[] = {CMD_FILE_OPEN64, CMD_FILE_OPEN64_REPLY, CMD_FILE_SEEK64, CMD_RESUME_PROOF,
                                CMD_RESUME_REPLY, CMD_FILE_HASH, CMD_IDLE};
  for (std::int32_t a : added) {
    for (std::int32_t o : originals) EXPECT_NE(a, o);
  }
  // The cast is needed because a code with bit 31 set is negative as a 32-bit signed integer.
  EXPECT_EQ(static_cast<std::uint32_t>(CMD_FILE_OPEN64_REPLY), 0x80000000u | CMD_FILE_OPEN64);
  EXPECT_EQ(static_cast<std::uint32_t>(CMD_RESUME_REPLY), 0x80000000u | CMD_RESUME_PROOF);
}

// The expected bytes show the layout, with numbers little-endian: size at 0, seconds at 8,
// nanoseconds at 16, flags at 20, then the name and its NUL from 24. The nine characters of this
// name make 24 + 9 + 1 = 34 bytes.
TEST(Frames, OpenCarriesA64BitLengthTheMtimeAndTheName) {
  FileOpen64 v;
  v.size = 0x123456789ull;
  v.mtime = WireTime{true, 1700000000, 5};
  v.pszName = "sub\\b.txt";
  unsigned char buf[64];
  const std::size_t n = PackFileOpen64(v, buf, sizeof buf);
  const Bytes want = Hex("8967452301000000 00F1536500000000 05000000 01000000 7375625C622E74787400");
  ASSERT_EQ(Bytes(buf, buf + n), want);
  FileOpen64 back;
  ASSERT_TRUE(UnpackFileOpen64(buf, n, &back));
  EXPECT_EQ(back.size, v.size);
  EXPECT_TRUE(back.mtime.bKnown);
  EXPECT_EQ(back.mtime.sec, 1700000000);
  EXPECT_EQ(back.mtime.nsec, 5u);
  EXPECT_STREQ(back.pszName, "sub\\b.txt");
  // The unpacked name points into the packet buffer and is no copy, so it lives only as long as
  // those bytes do and changes when the buffer is packed again.
  EXPECT_EQ(back.pszName, reinterpret_cast<const char*>(buf + kFileOpen64Fixed));

  // Without a time, and a time before 1970.
  v.mtime = WireTime{};
  // The length stays the same without a time: the fields are still sent, and seconds, nanoseconds
  // and flags are all zero.
  ASSERT_EQ(PackFileOpen64(v, buf, sizeof buf), n);
  EXPECT_EQ(Bytes(buf + 8, buf + 24), Bytes(16, 0));
  ASSERT_TRUE(UnpackFileOpen64(buf, n, &back));
  EXPECT_FALSE(back.mtime.bKnown);
  // One day before 1970 checks that the seconds keep their sign. The nanoseconds are the largest
  // value allowed, one below a full second.
  v.mtime = WireTime{true, -86400, 999999999};
  ASSERT_EQ(PackFileOpen64(v, buf, sizeof buf), n);
  ASSERT_TRUE(UnpackFileOpen64(buf, n, &back));
  EXPECT_EQ(back.mtime.sec, -86400);
  EXPECT_EQ(back.mtime.nsec, 999999999u);

  EXPECT_EQ(PackFileOpen64(v, buf, n - 1), 0u) << "no room for the NUL";
}

// Packing refuses by returning 0, unpacking by returning false. Each bad value is tried with the
// other fields valid, so the refusal can have no other cause.
TEST(Frames, OpenThatCannotBeSentOrReadIsRefused) {
  unsigned char buf[64];
  FileOpen64 v;
  v.pszName = "a";
  v.size = kMaxFileBytes + 1;
  EXPECT_EQ(PackFileOpen64(v, buf, sizeof buf), 0u);
  v.size = 1;
  v.mtime = WireTime{true, 0, 1000000000};
  EXPECT_EQ(PackFileOpen64(v, buf, sizeof buf), 0u);
  v.mtime = WireTime{};
  v.pszName = "";
  EXPECT_EQ(PackFileOpen64(v, buf, sizeof buf), 0u);

  // The smallest valid packet: size 1, no time, and the name "a" with its NUL, 26 bytes in all.
  // The cases below each spoil one byte of it.
  const Bytes good = Hex("0100000000000000 0000000000000000 00000000 00000000 6100");
  FileOpen64 out;
  ASSERT_TRUE(UnpackFileOpen64(good.data(), good.size(), &out));
  struct Case {
    std::size_t at;
    unsigned char byte;
    const char* why;
  };
  // Byte 7 is the top byte of the little-endian size, so 0x80 there sets bit 63. Byte 8 begins the
  // seconds, byte 20 the flags, and byte 25 is the final NUL.
  const Case cases[] = {
      {7, 0x80, "a length beyond a signed 64-bit offset"},
      {20, 0x02, "a flag this version does not know"},
      {8, 0x01, "a time without its flag"},
      {25, 0x62, "no NUL at the end"},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    b[c.at] = c.byte;
    // A marker value: a refused packet must leave the caller's structure as it was.
    out.size = 77;
    EXPECT_FALSE(UnpackFileOpen64(b.data(), b.size(), &out)) << c.why;
    EXPECT_EQ(out.size, 77u) << c.why;
  }
  Bytes nsec = good;
  nsec[20] = 1;  // the time is given,
  // 1,000,000,000 is 0x3B9ACA00, written here with its lowest byte first.
  const unsigned char big[4] = {0x00, 0xCA, 0x9A, 0x3B};  // with 1,000,000,000 ns
  std::memcpy(&nsec[16], big, 4);
  EXPECT_FALSE(UnpackFileOpen64(nsec.data(), nsec.size(), &out));
  Bytes inner = Hex("0100000000000000 0000000000000000 00000000 00000000 610062 00");
  EXPECT_FALSE(UnpackFileOpen64(inner.data(), inner.size(), &out)) << "a NUL inside the name";
  EXPECT_FALSE(UnpackFileOpen64(good.data(), kFileOpen64Fixed + 1, &out)) << "an empty name";
  EXPECT_FALSE(UnpackFileOpen64(good.data(), 10, &out));
  EXPECT_FALSE(UnpackFileOpen64(nullptr, 0, &out));
}

// The reply has a fixed layout: present size, partial size and seconds of 8 bytes each, then
// nanoseconds and flags of 4 each. Flags of 3 stand for a present file together with a known time.
TEST(Frames, ReplyTellsThePresentFileAndTheUnfinishedOne) {
  FileReply64 v;
  v.bPresent = true;
  v.presentSize = 0x100000000ull;  // 4 GiB
  v.partialSize = 0x2A;
  v.presentMtime = WireTime{true, 1, 2};
  unsigned char buf[kFileReply64Bytes];
  ASSERT_EQ(PackFileReply64(v, buf, sizeof buf), kFileReply64Bytes);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf),
            Hex("0000000001000000 2A00000000000000 0100000000000000 02000000 03000000"));
  FileReply64 back;
  ASSERT_TRUE(UnpackFileReply64(buf, sizeof buf, &back));
  EXPECT_TRUE(back.bPresent);
  EXPECT_EQ(back.presentSize, v.presentSize);
  EXPECT_EQ(back.partialSize, 0x2Au);
  EXPECT_TRUE(back.presentMtime.bKnown);
  EXPECT_EQ(back.presentMtime.sec, 1);
  EXPECT_EQ(back.presentMtime.nsec, 2u);

  FileReply64 none;  // a new file: nothing there, nothing unfinished
  ASSERT_EQ(PackFileReply64(none, buf, sizeof buf), kFileReply64Bytes);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(kFileReply64Bytes, 0));
  ASSERT_TRUE(UnpackFileReply64(buf, sizeof buf, &back));
  EXPECT_FALSE(back.bPresent);
  EXPECT_EQ(back.presentSize, 0u);

  // A size without the present flag contradicts itself, so neither side accepts it: packing
  // returns 0, and the same bytes written by hand are refused on unpacking.
  none.presentSize = 5;  // a size of a file that is not there
  EXPECT_EQ(PackFileReply64(none, buf, sizeof buf), 0u);
  const Bytes absentWithSize = Hex("0500000000000000 0000000000000000 0000000000000000 00000000 00000000");
  EXPECT_FALSE(UnpackFileReply64(absentWithSize.data(), absentWithSize.size(), &back));
  const Bytes unknownFlag = Hex("0000000000000000 0000000000000000 0000000000000000 00000000 04000000");
  EXPECT_FALSE(UnpackFileReply64(unknownFlag.data(), unknownFlag.size(), &back));
  const Bytes hugePartial = Hex("0000000000000000 FFFFFFFFFFFFFFFF 0000000000000000 00000000 00000000");
  EXPECT_FALSE(UnpackFileReply64(hugePartial.data(), hugePartial.size(), &back));
  EXPECT_FALSE(UnpackFileReply64(buf, sizeof buf - 1, &back));
  EXPECT_EQ(PackFileReply64(v, buf, sizeof buf - 1), 0u);
}

// Both payloads begin with an 8-byte length followed by the 32 digest bytes, so one buffer serves
// for both. A length of 1 << 20 is 0x100000, which puts 0x10 in the third byte.
TEST(Frames, ProofAndHashAreALengthAndASha256) {
  ResumeProof p;
  p.length = 1u << 20;
  for (std::size_t i = 0; i < kSha256Bytes; ++i) p.sha256[i] = static_cast<unsigned char>(i);
  unsigned char buf[kResumeProofBytes];
  ASSERT_EQ(PackResumeProof(p, buf, sizeof buf), kResumeProofBytes);
  EXPECT_EQ(Bytes(buf, buf + 8), Hex("0000100000000000"));
  EXPECT_EQ(Bytes(buf + 8, buf + sizeof buf), Bytes(p.sha256, p.sha256 + kSha256Bytes));
  ResumeProof pb;
  ASSERT_TRUE(UnpackResumeProof(buf, sizeof buf, &pb));
  EXPECT_EQ(pb.length, p.length);
  EXPECT_EQ(0, std::memcmp(pb.sha256, p.sha256, kSha256Bytes));

  FileHash h;
  h.length = 3;
  std::memset(h.sha256, 0xAB, kSha256Bytes);
  ASSERT_EQ(PackFileHash(h, buf, sizeof buf), kFileHashBytes);
  FileHash hb;
  ASSERT_TRUE(UnpackFileHash(buf, sizeof buf, &hb));
  EXPECT_EQ(hb.length, 3u);
  EXPECT_EQ(hb.sha256[31], 0xAB);

  EXPECT_FALSE(UnpackFileHash(buf, sizeof buf - 1, &hb));
  EXPECT_FALSE(UnpackResumeProof(buf, 0, &pb));
  // Sets bit 63 of the length, which puts it beyond kMaxFileBytes while the digest stays valid.
  buf[7] = 0x80;
  EXPECT_FALSE(UnpackFileHash(buf, sizeof buf, &hb));
  h.length = kMaxFileBytes + 1;
  EXPECT_EQ(PackFileHash(h, buf, sizeof buf), 0u);
  EXPECT_EQ(PackResumeProof(p, buf, sizeof buf - 1), 0u);
}

// The value is 2 to the power 39, beyond 32 bits, so its one set bit falls in the fifth byte. The
// limit kMaxFileBytes itself is still accepted; one more is not.
TEST(Frames, Offset64) {
  unsigned char buf[kOffset64Bytes];
  ASSERT_EQ(PackOffset64(0x8000000000ull, buf, sizeof buf), kOffset64Bytes);
  EXPECT_EQ(Bytes(buf, buf + 8), Hex("0000000080000000"));
  std::uint64_t v = 0;
  ASSERT_TRUE(UnpackOffset64(buf, sizeof buf, &v));
  EXPECT_EQ(v, 0x8000000000ull);
  ASSERT_EQ(PackOffset64(kMaxFileBytes, buf, sizeof buf), kOffset64Bytes);
  ASSERT_TRUE(UnpackOffset64(buf, sizeof buf, &v));
  EXPECT_EQ(v, kMaxFileBytes);
  EXPECT_EQ(PackOffset64(kMaxFileBytes + 1, buf, sizeof buf), 0u);
  buf[7] = 0xFF;
  // A refused offset must not overwrite the caller's value.
  v = 9;
  EXPECT_FALSE(UnpackOffset64(buf, sizeof buf, &v));
  EXPECT_EQ(v, 9u);
  EXPECT_FALSE(UnpackOffset64(buf, 9, &v));
  EXPECT_FALSE(UnpackOffset64(buf, 7, &v));
}

}  // namespace
