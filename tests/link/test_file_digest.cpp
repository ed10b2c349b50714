// The lanes digest that verifies files: its definition, taken from plain SHA-256 of the pieces,
// and the same result however the bytes are cut and whichever lane is fed first.
#include "link/file_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

std::string Hex(const std::uint8_t* d, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The definition, spelled out: piece i of 65,536 bytes to lane i % 4, each lane a SHA-256 of its
// pieces, the digest a SHA-256 of the four lane digests and the length (8 bytes, little-endian).
std::string ByDefinition(const std::string& file) {
  std::string lanes[4];
  for (std::size_t at = 0, i = 0; at < file.size(); at += 65536, ++i) lanes[i % 4] += file.substr(at, 65536);
  std::string joined;
  for (const std::string& lane : lanes) {
    std::uint8_t d[kSha256Size];
    EXPECT_TRUE(Sha256(ConstBytes(lane), d));
    joined.append(reinterpret_cast<const char*>(d), kSha256Size);
  }
  for (int b = 0; b < 8; ++b) joined += static_cast<char>((static_cast<std::uint64_t>(file.size()) >> (8 * b)) & 0xFF);
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(Sha256(ConstBytes(joined), d));
  return Hex(d, kSha256Size);
}

std::string Whole(const std::string& file) {
  std::uint8_t d[kSha256Size];
  EXPECT_TRUE(FileDigestOf(ConstBytes(file), d));
  return Hex(d, kSha256Size);
}

TEST(FileDigest, FollowsItsDefinitionAtEveryPieceEdge) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                        std::size_t{4 * 65536}, std::size_t{4 * 65536 + 1}, std::size_t{9 * 65536 + 12345}}) {
    const std::string file = Bytes(n);
    EXPECT_EQ(Whole(file), ByDefinition(file)) << n << " bytes";
  }
  // Fixed values, for an implementation of its own to check against: no bytes, and 300,000 bytes
  // of (i * 7 + i / 251) mod 256.
  EXPECT_EQ(Whole(""), "5029a1bb7610370f124d1d82ef6c121ee28d12dd2b533dcdd7dcca4b4abeffc7");
  EXPECT_EQ(Whole(Bytes(300000)), "82d7bdb505aa37328a60ada58ed1b27b8add2864644e0a81a5fc71fdf52e46ea");
}

TEST(FileDigest, LanesFedApartInAnyCutsGiveTheSameDigest) {
  const std::string file = Bytes(6 * 65536 + 777);
  const std::string want = ByDefinition(file);
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    FileDigest d;
    ASSERT_TRUE(d.Ok());
    // Lanes in a shuffled order, each shown the whole file in cuts of its own.
    int order[FileDigest::kLanes] = {0, 1, 2, 3};
    std::shuffle(order, order + FileDigest::kLanes, rng);
    for (int lane : order) {
      for (std::size_t at = 0; at < file.size();) {
        const std::size_t n = std::min<std::size_t>(file.size() - at, 1 + rng() % 100000);
        d.AddToLane(lane, ConstBytes(file.data() + at, n));
        at += n;
      }
      EXPECT_EQ(d.Shown(lane), static_cast<std::int64_t>(file.size()));
    }
    std::uint8_t out[kSha256Size];
    ASSERT_TRUE(d.Final(out));
    EXPECT_EQ(Hex(out, kSha256Size), want) << "round " << round;
    // Final starts over: the object serves the next file.
    d.Add(ConstBytes(std::string("x")));
    ASSERT_TRUE(d.Final(out));
    EXPECT_EQ(Hex(out, kSha256Size), ByDefinition("x"));
  }
}

TEST(FileDigest, MaskedBytesAreHashedUnmaskedAndLeftAsTheyAre) {
  // Lengths that cut pieces and the unmasking blocks unevenly; the bytes as they travel are the
  // file's combined with 0x5A.
  const std::string file = Bytes(3 * 65536 + 10);
  const std::string want = ByDefinition(file);
  std::string masked = file;
  for (char& c : masked) c = static_cast<char>(c ^ 0x5A);
  const std::string before = masked;
  FileDigest d;
  const auto* p = reinterpret_cast<const std::uint8_t*>(masked.data());
  for (int lane = 0; lane < FileDigest::kLanes; ++lane) {
    for (std::size_t at = 0; at < masked.size(); at += 40000) {
      d.AddMaskedToLane(lane, p + at, std::min<std::size_t>(40000, masked.size() - at), 0x5A);
    }
  }
  std::uint8_t out[kSha256Size];
  ASSERT_TRUE(d.Final(out));
  EXPECT_EQ(Hex(out, kSha256Size), want);
  EXPECT_TRUE(masked == before);
}

TEST(FileDigest, LanesShownDifferentCountsFail) {
  FileDigest d;
  d.AddToLane(0, ConstBytes(std::string("abc")));
  std::uint8_t out[kSha256Size];
  EXPECT_FALSE(d.Final(out));
}

}  // namespace
