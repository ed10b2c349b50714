// The digest that verifies a file between Corvane programs, made so that several threads can hash
// one file at once: SHA-256 alone runs on one processor at about the speed of a loopback copy.
//
// The file is cut into pieces of kPieceBytes (the last one shorter; an empty file has none), and
// piece i goes to lane i % kLanes. Each lane is the SHA-256 of its pieces, in file order. The
// digest is the SHA-256 of the kLanes lane digests, in lane order, followed by the file's length
// in bytes as 8 bytes, little-endian.
//
// Each lane keeps its own count of the file bytes it was shown, so each lane (or each group of
// lanes) can be fed by a thread of its own, every thread being shown the same bytes in the same
// order. One object is for one file at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/crypto.h"

class FileDigest {
 public:
  static constexpr int kLanes = 4;
  static constexpr std::int64_t kPieceBytes = 64 * 1024;

  FileDigest() = default;
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // False when a lane's hasher could not be made; then Final fails.
  bool Ok() const;
  // Starts over: the digest of an empty file, no bytes shown to any lane.
  void Reset();
  // The next bytes of the file, for every lane (on one thread).
  void Add(ConstBytes data);
  // The next bytes of the file, for one lane: the parts of them in that lane's pieces are hashed.
  void AddToLane(int lane, ConstBytes data);
  // The same for bytes that are each combined with mask (exclusive or): the bytes as they are
  // without it are hashed. data is not changed.
  void AddMaskedToLane(int lane, const std::uint8_t* data, std::size_t n, std::uint8_t mask);
  // The file bytes the lane was shown.
  std::int64_t Shown(int lane) const { return m_lanes[lane].shown; }
  // The digest of the bytes shown; false when the lanes were not all shown the same count or a
  // hasher failed. Starts over after.
  bool Final(std::uint8_t out[kSha256Size]);

 private:
  struct alignas(64) Lane {  // one cache line or more each: the lanes' threads do not share one
    Sha256Hasher hash;
    std::int64_t shown = 0;
    bool bHashed = false;  // bytes went into hash since it started
  };
  template <typename Part>
  void ForLaneParts(int lane, std::size_t n, Part part);

  Lane m_lanes[kLanes];
};

// The digest of bytes held whole.
bool FileDigestOf(ConstBytes data, std::uint8_t out[kSha256Size]);
