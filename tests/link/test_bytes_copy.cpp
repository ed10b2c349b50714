// Masked copies: every byte combined with the mask once, nothing written outside the destination,
// for each length around the vector and streaming steps and each alignment of the destination.
#include "platform/bytes_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Fills the whole destination before a copy, so a changed byte in front of or behind the copied
// range shows up as a difference.
constexpr std::uint8_t kGuard = 0xC3;

// The second term keeps the pattern from repeating after 256 bytes: byte 0 is 0, but byte 256 is
// 7936 + 1, which is 1 in a byte.
std::vector<std::uint8_t> Source(std::size_t n) {
  std::vector<std::uint8_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(i * 31 + i / 253);
  return s;
}

TEST(BytesCopy, EveryLengthAndAlignmentCopiesExactlyTheBytesMasked) {
  const std::size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 63, 64, 65, kStreamingCopyBytes - 1, kStreamingCopyBytes,
                                 kStreamingCopyBytes + 1, kStreamingCopyBytes + 63, 32768, 70001};
  for (void (*copy)(void*, const void*, std::size_t, std::uint8_t) : {&CopyMasked, &CopyMaskedPastCache}) {
    for (std::size_t n : lengths) {
      for (std::size_t offset : {0, 1, 8, 15, 16, 33}) {
        for (std::uint8_t mask : {std::uint8_t{0}, std::uint8_t{0x5A}}) {
          SCOPED_TRACE(::testing::Message() << (copy == &CopyMasked ? "cached" : "past the cache") << ", " << n
                                            << " bytes at offset " << offset << ", mask " << int(mask));
          // The copy reads from 3 bytes in, away from the start of the vector's storage. With n =
          // 0 that address is the end of the vector, which may be formed but not read.
          const std::vector<std::uint8_t> src = Source(n + 3);
          // An overrun of up to 64 bytes still lands inside the vector, where the loop below
          // counts it.
          std::vector<std::uint8_t> dst(n + offset + 64, kGuard);
          copy(dst.data() + offset, src.data() + 3, n, mask);
          std::size_t bad = 0;
          for (std::size_t i = 0; i < dst.size(); ++i) {
            const bool bIn = i >= offset && i < offset + n;
            const std::uint8_t want = bIn ? static_cast<std::uint8_t>(src[i - offset + 3] ^ mask) : kGuard;
            if (dst[i] != want) ++bad;
          }
          EXPECT_EQ(bad, 0u);
        }
      }
    }
  }
}

// The source is overwritten, so the expected bytes are built anew. A byte masked twice would be
// back at its old value and fail.
TEST(BytesCopy, InPlaceMasksEachByteOnce) {
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{100}, std::size_t{40000}}) {
    std::vector<std::uint8_t> b = Source(n);
    CopyMasked(b.data(), b.data(), n, 0x5A);
    const std::vector<std::uint8_t> src = Source(n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], src[i] ^ 0x5A) << n << " bytes, at " << i;
  }
}

}  // namespace
