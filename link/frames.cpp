/*
 * Turns the link's records into bytes and back. Numbers go through byte-by-byte helpers, so
 * neither struct padding nor the host's byte order reaches the wire. Pack and Unpack of a record
 * apply matching checks to lengths, times and flags, so whatever Pack accepts, Unpack takes back.
 * Each Unpack builds its result in a local and copies it to the caller's object after the last
 * check has passed. No state is kept between calls.
 */
#include "link/frames.h"

#include <cstring>

namespace {

// "mtime given" is bit 0 in the open but bit 1 in the reply, so the two constants are not
// interchangeable.
constexpr std::uint32_t kOpenMtimeGiven = 1u << 0;
constexpr std::uint32_t kReplyPresent = 1u << 0;
constexpr std::uint32_t kReplyMtimeGiven = 1u << 1;
constexpr std::uint32_t kMaxNsec = 999999999u;

// The cast keeps the low 8 bits of each shift: 0x01020304 is stored as 04 03 02 01.
void Put32(unsigned char* p, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
}
void Put64(unsigned char* p, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) p[b] = static_cast<unsigned char>(v >> (8 * b));
}
std::uint32_t Get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  return v;
}
std::uint64_t Get64(const unsigned char* p) {
  std::uint64_t v = 0;
  // The byte is widened before the shift; as a plain int it could not be shifted by 32 or more.
  for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  return v;
}

// The nanoseconds of an unknown time are not looked at, because PutTime writes zeros in their
// place.
bool TimeOk(const WireTime& t) { return !t.bKnown || t.nsec <= kMaxNsec; }

// Writes a time at p (i64 seconds, u32 nanoseconds); an unknown time as zeros.
void PutTime(unsigned char* p, const WireTime& t) {
  // Seconds before 1970 are negative and travel as two's complement: -1 becomes eight FF bytes,
  // and GetTime's cast turns them back into -1.
  Put64(p, t.bKnown ? static_cast<std::uint64_t>(t.sec) : 0);
  Put32(p + 8, t.bKnown ? t.nsec : 0);
}
// Reads a time at p; false when it is given with nanoseconds out of range, or not given yet not zero.
bool GetTime(const unsigned char* p, bool bKnown, WireTime* t) {
  const std::uint64_t sec = Get64(p);
  const std::uint32_t nsec = Get32(p + 8);
  if (!bKnown) {
    // Stray values under a cleared flag are refused, so an unknown time has one encoding only.
    if (sec != 0 || nsec != 0) return false;
    *t = WireTime{};
    return true;
  }
  if (nsec > kMaxNsec) return false;
  t->bKnown = true;
  t->sec = static_cast<std::int64_t>(sec);
  t->nsec = nsec;
  return true;
}

// The fixed frames of one u64 and a SHA-256.
std::size_t PackCountAndHash(std::uint64_t length, const unsigned char* sha, unsigned char* out, std::size_t cap) {
  // Both checks come before the first write, so a refused call leaves out untouched.
  if (length > kMaxFileBytes || cap < 8 + kSha256Bytes) return 0;
  Put64(out, length);
  std::memcpy(out + 8, sha, kSha256Bytes);
  return 8 + kSha256Bytes;
}
bool UnpackCountAndHash(const unsigned char* payload, std::size_t n, std::uint64_t* length, unsigned char* sha) {
  if (payload == nullptr || n != 8 + kSha256Bytes) return false;
  const std::uint64_t v = Get64(payload);
  if (v > kMaxFileBytes) return false;
  *length = v;
  std::memcpy(sha, payload + 8, kSha256Bytes);
  return true;
}

}  // namespace

std::size_t PackFileOpen64(const FileOpen64& v, unsigned char* out, std::size_t cap) {
  if (v.pszName == nullptr || v.pszName[0] == '\0' || v.size > kMaxFileBytes || !TimeOk(v.mtime)) return 0;
  const std::size_t nameBytes = std::strlen(v.pszName) + 1;
  // The first test keeps the subtraction from wrapping below zero. With cap 28 the name "abc" and
  // its NUL need 4 bytes, 28 - 24 = 4, and it just fits.
  if (cap < kFileOpen64Fixed || cap - kFileOpen64Fixed < nameBytes) return 0;
  Put64(out, v.size);
  PutTime(out + 8, v.mtime);
  Put32(out + 20, v.mtime.bKnown ? kOpenMtimeGiven : 0);
  std::memcpy(out + kFileOpen64Fixed, v.pszName, nameBytes);
  return kFileOpen64Fixed + nameBytes;
}

bool UnpackFileOpen64(const unsigned char* payload, std::size_t n, FileOpen64* out) {
  // The shortest payload is 26 bytes: the fixed part, one character and a NUL. Checking that the
  // last byte is 0 must come first, since it is what stops strlen below inside the payload.
  if (payload == nullptr || n < kFileOpen64Fixed + 2 || payload[n - 1] != 0) return false;
  const char* name = reinterpret_cast<const char*>(payload + kFileOpen64Fixed);
  if (std::strlen(name) != n - kFileOpen64Fixed - 1) return false;  // a NUL inside the name
  const std::uint32_t flags = Get32(payload + 20);
  // Unknown flag bits are refused rather than ignored, so a new flag cannot be sent to a peer that
  // runs this check.
  if ((flags & ~kOpenMtimeGiven) != 0) return false;
  FileOpen64 v;
  v.size = Get64(payload);
  if (v.size > kMaxFileBytes || !GetTime(payload + 8, (flags & kOpenMtimeGiven) != 0, &v.mtime)) return false;
  // The name is not copied: it is usable only while the payload buffer lives unchanged.
  v.pszName = name;
  *out = v;
  return true;
}

std::size_t PackFileReply64(const FileReply64& v, unsigned char* out, std::size_t cap) {
  if (cap < kFileReply64Bytes || v.presentSize > kMaxFileBytes || v.partialSize > kMaxFileBytes ||
      !TimeOk(v.presentMtime))
    return 0;
  // partialSize is left out of this rule: an unfinished file may exist where no present one does.
  if (!v.bPresent && (v.presentSize != 0 || v.presentMtime.bKnown)) return 0;  // nothing to tell of
  std::uint32_t flags = 0;
  if (v.bPresent) flags |= kReplyPresent;
  if (v.presentMtime.bKnown) flags |= kReplyMtimeGiven;
  Put64(out, v.presentSize);
  Put64(out + 8, v.partialSize);
  PutTime(out + 16, v.presentMtime);
  Put32(out + 28, flags);
  return kFileReply64Bytes;
}

bool UnpackFileReply64(const unsigned char* payload, std::size_t n, FileReply64* out) {
  if (payload == nullptr || n != kFileReply64Bytes) return false;
  const std::uint32_t flags = Get32(payload + 28);
  if ((flags & ~(kReplyPresent | kReplyMtimeGiven)) != 0) return false;
  FileReply64 v;
  v.bPresent = (flags & kReplyPresent) != 0;
  v.presentSize = Get64(payload);
  v.partialSize = Get64(payload + 8);
  if (v.presentSize > kMaxFileBytes || v.partialSize > kMaxFileBytes) return false;
  if (!GetTime(payload + 16, (flags & kReplyMtimeGiven) != 0, &v.presentMtime)) return false;
  // The same rule as in PackFileReply64; it needs presentMtime, so it follows GetTime.
  if (!v.bPresent && (v.presentSize != 0 || v.presentMtime.bKnown)) return false;
  *out = v;
  return true;
}

std::size_t PackResumeProof(const ResumeProof& v, unsigned char* out, std::size_t cap) {
  return PackCountAndHash(v.length, v.sha256, out, cap);
}
bool UnpackResumeProof(const unsigned char* payload, std::size_t n, ResumeProof* out) {
  ResumeProof v;
  // The hash is copied as it is; only the length has a range to check.
  if (!UnpackCountAndHash(payload, n, &v.length, v.sha256)) return false;
  *out = v;
  return true;
}

std::size_t PackFileHash(const FileHash& v, unsigned char* out, std::size_t cap) {
  return PackCountAndHash(v.length, v.sha256, out, cap);
}
bool UnpackFileHash(const unsigned char* payload, std::size_t n, FileHash* out) {
  FileHash v;
  if (!UnpackCountAndHash(payload, n, &v.length, v.sha256)) return false;
  *out = v;
  return true;
}

std::size_t PackOffset64(std::uint64_t offset, unsigned char* out, std::size_t cap) {
  if (offset > kMaxFileBytes || cap < kOffset64Bytes) return 0;
  Put64(out, offset);
  return kOffset64Bytes;
}
bool UnpackOffset64(const unsigned char* payload, std::size_t n, std::uint64_t* out) {
  if (payload == nullptr || n != kOffset64Bytes) return false;
  const std::uint64_t v = Get64(payload);
  if (v > kMaxFileBytes) return false;
  *out = v;
  return true;
}
