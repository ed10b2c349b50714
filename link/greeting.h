// The greeting: the first packet that a Corvane end sends on every connection, a CMD_NOP whose
// payload names Corvane, the greeting's version, the features offered and the computer's name.
// A peer of the original protocol passes any CMD_NOP over in silence.
//
// The payload is one line of printable ASCII and a NUL that ends it (counted by `length`):
//   CORVANE/1 features=u64,resume,digest,mtime,utf8,idle,pipeline,secure host=ann-pc
// Fields after the version are key=value, one space apart; unknown keys and unknown feature
// names are passed over. The host name is UTF-8 with every byte other than A-Z a-z 0-9 - . _ ~
// written as %XX (upper-case hex). the README ("Between Corvane programs") gives the exact grammar.
#pragma once
#include <cstddef>
#include <cstdint>

// The features one end can offer, as bits of a set.
enum Feature : std::uint32_t {
  kFeatU64 = 1u << 0,       // 64-bit sizes and offsets: the 64-bit open, reply and seek
  kFeatResume = 1u << 1,    // an unfinished file is continued after a proof of its first bytes
  kFeatVerify = 1u << 2,    // the SHA-256 of the bytes sent follows the data
  kFeatMtime = 1u << 3,     // the open carries the modification time
  kFeatUtf8 = 1u << 4,      // names and folder texts travel as UTF-8
  kFeatIdle = 1u << 5,      // an end tells when it has nothing to send and no file open
  kFeatPipeline = 1u << 6,  // several opens in flight, answered in order
  kFeatSecure = 1u << 7,    // a key exchange follows the greetings
  kFeatAesGcm = 1u << 8,    // with "secure": AES-256-GCM records are welcome (AES in hardware)
};
// Every feature this program knows.
constexpr std::uint32_t kAllFeatures = 0x1FFu;

constexpr int kGreetingVersion = 1;
// The longest payload a greeting may have, its NUL included; a longer CMD_NOP is no greeting.
constexpr std::size_t kGreetingMaxBytes = 1024;
// The longest host name a greeting carries, in UTF-8 bytes (without a NUL).
constexpr std::size_t kGreetingHostMaxBytes = 255;

struct Greeting {
  int nVersion = kGreetingVersion;  // the version the peer wrote (1 to 99999)
  std::uint32_t features = 0;       // the known features offered; unknown names are left out
  char szHost[kGreetingHostMaxBytes + 1] = {};  // UTF-8, printable (see ParseGreeting), maybe empty
};

// The feature's name in a greeting ("u64", "resume", ...); null for a value that is not one bit
// of kAllFeatures.
const char* FeatureName(Feature f);

// Writes the greeting's payload (text and NUL) to out. Returns the payload's length, or 0 when
// it does not fit cap or the host name is one that ParseGreeting would refuse (longer than
// kGreetingHostMaxBytes, not UTF-8, or holding a control or hidden character), so that a bad
// name never spoils the greeting unseen. Only the bits of kAllFeatures are written; the version
// written is always kGreetingVersion.
std::size_t EncodeGreeting(const std::uint32_t features, const char* hostUtf8, unsigned char* out,
                           std::size_t cap);

// Writes a whole greeting packet (the CMD_NOP header and the payload, not yet scrambled) to
// packet. Returns its length in bytes (HEADER_SIZE + payload), or 0 when it does not fit cap.
std::size_t PutGreetingPacket(const std::uint32_t features, const char* hostUtf8, unsigned char* packet,
                              std::size_t cap);

// Reads a CMD_NOP payload of n bytes. True when it is a well-formed greeting; *out then holds what
// it says. False for anything else (any byte sequence of an original peer, a cut or overlong text,
// a bad field, a host name that is not printable UTF-8); *out is then left as it was.
bool ParseGreeting(const unsigned char* payload, std::size_t n, Greeting* out);
