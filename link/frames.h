// The payloads of the commands between two Corvane programs (link/protocol.h), packed and
// unpacked in little-endian byte order whatever the host's order. Pack returns the payload's
// length, or 0 when the values cannot be sent or do not fit cap; Unpack is false for a payload of
// the wrong length or with a value out of range, and then leaves *out as it was.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr std::size_t kSha256Bytes = 32;
// The largest length or offset a frame carries: what a signed 64-bit file offset can hold.
constexpr std::uint64_t kMaxFileBytes = 0x7FFFFFFFFFFFFFFFull;

// A modification time: seconds since 1970-01-01 00:00 UTC and the nanoseconds within that second.
struct WireTime {
  bool bKnown = false;      // false: no time is given (the other fields are 0 on the wire)
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;   // 0 to 999,999,999
};

// CMD_FILE_OPEN64: 24 fixed bytes, then the name text and its NUL.
//   0  u64 file length     8  i64 mtime seconds     16 u32 mtime nanoseconds     20 u32 flags (bit 0: mtime given)
struct FileOpen64 {
  std::uint64_t size = 0;
  WireTime mtime;
  const char* pszName = nullptr;  // Pack: the wire text to send; Unpack: points into the payload
};
constexpr std::size_t kFileOpen64Fixed = 24;

// CMD_FILE_OPEN64_REPLY: 32 bytes.
//   0  u64 present length (0 when no file is there)   8  u64 unfinished length (0 when none)
//   16 i64 present mtime seconds   24 u32 present mtime nanoseconds   28 u32 flags (bit 0: a file
//   is present, bit 1: its mtime is given)
struct FileReply64 {
  bool bPresent = false;
  std::uint64_t presentSize = 0;
  std::uint64_t partialSize = 0;
  WireTime presentMtime;
};
constexpr std::size_t kFileReply64Bytes = 32;

// CMD_RESUME_PROOF: 40 bytes, u64 N then the SHA-256 of the sender's bytes [0, N).
struct ResumeProof {
  std::uint64_t length = 0;
  unsigned char sha256[kSha256Bytes] = {};
};
constexpr std::size_t kResumeProofBytes = 8 + kSha256Bytes;

// CMD_FILE_HASH: 40 bytes, u64 number of bytes sent then the SHA-256 of them.
struct FileHash {
  std::uint64_t length = 0;
  unsigned char sha256[kSha256Bytes] = {};
};
constexpr std::size_t kFileHashBytes = 8 + kSha256Bytes;

// CMD_FILE_SEEK64 and CMD_RESUME_REPLY: 8 bytes, one u64 offset.
constexpr std::size_t kOffset64Bytes = 8;

std::size_t PackFileOpen64(const FileOpen64& v, unsigned char* out, std::size_t cap);
// The name must end with the payload's last byte, a NUL, hold no other NUL and not be empty.
bool UnpackFileOpen64(const unsigned char* payload, std::size_t n, FileOpen64* out);

std::size_t PackFileReply64(const FileReply64& v, unsigned char* out, std::size_t cap);
bool UnpackFileReply64(const unsigned char* payload, std::size_t n, FileReply64* out);

std::size_t PackResumeProof(const ResumeProof& v, unsigned char* out, std::size_t cap);
bool UnpackResumeProof(const unsigned char* payload, std::size_t n, ResumeProof* out);

std::size_t PackFileHash(const FileHash& v, unsigned char* out, std::size_t cap);
bool UnpackFileHash(const unsigned char* payload, std::size_t n, FileHash* out);

std::size_t PackOffset64(std::uint64_t offset, unsigned char* out, std::size_t cap);
bool UnpackOffset64(const unsigned char* payload, std::size_t n, std::uint64_t* out);
