// The lanes digest of a file.
#include "link/file_digest.h"

#include <cstring>

#include "platform/bytes_copy.h"

namespace {

// SHA-256 of no bytes: the digest of a lane without pieces, taken without a hasher's work.
constexpr std::uint8_t kEmptySha256[kSha256Size] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// The block of masked bytes unmasked at a time before its hash.
constexpr std::size_t kMaskedBlockBytes = 8192;

}  // namespace

bool FileDigest::Ok() const {
  for (const Lane& l : m_lanes) {
    if (!l.hash.Ok()) return false;
  }
  return true;
}

void FileDigest::Reset() {
  for (Lane& l : m_lanes) {
    if (l.bHashed) {
      std::uint8_t unused[kSha256Size];
      l.hash.Final(unused);
    }
    l.shown = 0;
    l.bHashed = false;
  }
}

// Calls part(offset, count) for each run of the next n bytes that lies in one of the lane's
// pieces, and counts the n bytes as shown to the lane.
template <typename Part>
void FileDigest::ForLaneParts(int lane, std::size_t n, Part part) {
  Lane& l = m_lanes[lane];
  const std::int64_t start = l.shown;
  const std::int64_t end = start + static_cast<std::int64_t>(n);
  std::int64_t pos = start;
  while (pos < end) {
    const std::int64_t piece = pos / kPieceBytes;
    const std::int64_t pieceEnd = (piece + 1) * kPieceBytes;
    const std::int64_t to = pieceEnd < end ? pieceEnd : end;
    if (static_cast<int>(piece % kLanes) == lane) {
      part(static_cast<std::size_t>(pos - start), static_cast<std::size_t>(to - pos));
      pos = to;
    } else {
      // On to the lane's next piece.
      const std::int64_t skip = (lane - static_cast<int>(piece % kLanes) + kLanes) % kLanes;
      pos = (piece + skip) * kPieceBytes;
    }
  }
  l.shown = end;
}

void FileDigest::Add(ConstBytes data) {
  for (int lane = 0; lane < kLanes; ++lane) AddToLane(lane, data);
}

void FileDigest::AddToLane(int lane, ConstBytes data) {
  Lane& l = m_lanes[lane];
  ForLaneParts(lane, data.size, [&](std::size_t at, std::size_t count) {
    l.hash.Update(ConstBytes(data.data + at, count));
    l.bHashed = true;
  });
}

void FileDigest::AddMaskedToLane(int lane, const std::uint8_t* data, std::size_t n, std::uint8_t mask) {
  Lane& l = m_lanes[lane];
  ForLaneParts(lane, n, [&](std::size_t at, std::size_t count) {
    // Unmasked a block at a time into a buffer that stays in the processor's first cache.
    std::uint8_t plain[kMaskedBlockBytes];
    for (std::size_t done = 0; done < count;) {
      const std::size_t k = count - done < sizeof plain ? count - done : sizeof plain;
      CopyMasked(plain, data + at + done, k, mask);
      l.hash.Update(ConstBytes(plain, k));
      done += k;
    }
    l.bHashed = true;
  });
}

bool FileDigest::Final(std::uint8_t out[kSha256Size]) {
  const std::int64_t length = m_lanes[0].shown;
  bool bOk = Ok();
  std::uint8_t joined[kLanes * kSha256Size + 8];
  for (int lane = 0; lane < kLanes; ++lane) {
    Lane& l = m_lanes[lane];
    if (l.shown != length) bOk = false;
    std::uint8_t* at = joined + lane * kSha256Size;
    if (l.bHashed) {
      if (!l.hash.Final(at)) bOk = false;
    } else {
      std::memcpy(at, kEmptySha256, kSha256Size);
    }
    l.shown = 0;
    l.bHashed = false;
  }
  const auto u = static_cast<std::uint64_t>(length);
  for (int b = 0; b < 8; ++b) joined[kLanes * kSha256Size + b] = static_cast<std::uint8_t>(u >> (8 * b));
  return Sha256(ConstBytes(joined, sizeof joined), out) && bOk;
}

bool FileDigestOf(ConstBytes data, std::uint8_t out[kSha256Size]) {
  FileDigest d;
  d.Add(data);
  return d.Final(out);
}
