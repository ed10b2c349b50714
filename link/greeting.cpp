#include "link/greeting.h"

#include <cstdio>
#include <cstring>

#include "link/protocol.h"
#include "link/wire_fields.h"

namespace {

constexpr char kMagic[] = "CORVANE/";
constexpr std::size_t kMagicLen = sizeof kMagic - 1;
constexpr std::size_t kMaxTokenLen = 32;  // a key or a feature name
constexpr int kMaxVersionDigits = 5;


struct NamedFeature {
  Feature bit;
  const char* name;
};
constexpr NamedFeature kNamed[] = {
    {kFeatU64, "u64"},   {kFeatResume, "resume"}, {kFeatVerify, "digest"},     {kFeatMtime, "mtime"},
    {kFeatUtf8, "utf8"}, {kFeatIdle, "idle"},     {kFeatPipeline, "pipeline"}, {kFeatSecure, "secure"},
    {kFeatAesGcm, "aes-gcm"},
};

bool IsTokenChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
int HexValue(unsigned char c) {  // upper-case only: one spelling for each byte
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 character at p (n bytes left). Returns its length and its code point in *cp,
// or 0 for a malformed, overlong or surrogate sequence.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, std::uint32_t* cp) {
  const unsigned char c = p[0];
  std::size_t len;
  std::uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return len;
}

// Characters a host name may not hold because they would change how a log line looks: controls,
// line and paragraph separators, and the marks and overrides of bidirectional text.
bool IsHiddenOrControl(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// True when the n bytes at p are well-formed UTF-8 of printable characters only.
bool IsPrintableUtf8(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    std::uint32_t cp = 0;
    const std::size_t len = DecodeUtf8(p, n, &cp);
    if (len == 0 || IsHiddenOrControl(cp)) return false;
    p += len;
    n -= len;
  }
  return true;
}

// Appends text to out when it fits.
bool Append(unsigned char* out, std::size_t cap, std::size_t* used, const char* text, std::size_t n) {
  if (cap - *used < n) return false;
  std::memcpy(out + *used, text, n);
  *used += n;
  return true;
}

// The features field's value (between '=' and the next space): names separated by commas.
bool ParseFeatures(const unsigned char* p, std::size_t n, std::uint32_t* features) {
  std::uint32_t set = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = 0;
    while (i + len < n && p[i + len] != ',') {
      if (!IsTokenChar(p[i + len])) return false;
      ++len;
    }
    if (len == 0 || len > kMaxTokenLen) return false;  // ",," or a leading or trailing comma
    for (const NamedFeature& f : kNamed) {
      if (std::strlen(f.name) == len && std::memcmp(f.name, p + i, len) == 0) set |= f.bit;
    }
    i += len;
    if (i < n) {  // at a comma: a name must follow
      ++i;
      if (i == n) return false;
    }
  }
  *features = set;
  return true;
}

// The host field's value: %XX-escaped UTF-8, decoded into out (kGreetingHostMaxBytes + 1).
bool ParseHost(const unsigned char* p, std::size_t n, char* out) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < n;) {
    unsigned char b;
    if (p[i] == '%') {
      if (n - i < 3) return false;
      const int hi = HexValue(p[i + 1]);
      const int lo = HexValue(p[i + 2]);
      if (hi < 0 || lo < 0) return false;
      b = static_cast<unsigned char>(hi * 16 + lo);
      if (IsUnreserved(b)) return false;  // one spelling for each name
      i += 3;
    } else if (IsUnreserved(p[i])) {
      b = p[i++];
    } else {
      return false;
    }
    if (used == kGreetingHostMaxBytes) return false;
    out[used++] = static_cast<char>(b);
  }
  out[used] = '\0';
  return IsPrintableUtf8(reinterpret_cast<const unsigned char*>(out), used);
}

}  // namespace

const char* FeatureName(Feature f) {
  for (const NamedFeature& n : kNamed) {
    if (n.bit == f) return n.name;
  }
  return nullptr;
}

std::size_t EncodeGreeting(const std::uint32_t features, const char* hostUtf8, unsigned char* out,
                           std::size_t cap) {
  const char* host = hostUtf8 != nullptr ? hostUtf8 : "";
  const std::size_t hostLen = std::strlen(host);
  if (hostLen > kGreetingHostMaxBytes || !IsPrintableUtf8(reinterpret_cast<const unsigned char*>(host), hostLen))
    return 0;
  std::size_t used = 0;
  char version[16];
  const int nv = std::snprintf(version, sizeof version, "%s%d", kMagic, kGreetingVersion);
  if (!Append(out, cap, &used, version, static_cast<std::size_t>(nv))) return 0;
  if (!Append(out, cap, &used, " features=", 10)) return 0;
  bool bFirst = true;
  for (const NamedFeature& f : kNamed) {
    if ((features & f.bit) == 0) continue;
    if (!bFirst && !Append(out, cap, &used, ",", 1)) return 0;
    if (!Append(out, cap, &used, f.name, std::strlen(f.name))) return 0;
    bFirst = false;
  }
  if (!Append(out, cap, &used, " host=", 6)) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p != 0; ++p) {
    char esc[4];
    if (IsUnreserved(*p)) {
      esc[0] = static_cast<char>(*p);
      if (!Append(out, cap, &used, esc, 1)) return 0;
    } else {
      std::snprintf(esc, sizeof esc, "%%%02X", *p);
      if (!Append(out, cap, &used, esc, 3)) return 0;
    }
  }
  if (!Append(out, cap, &used, "", 1)) return 0;  // the NUL
  return used;
}

std::size_t PutGreetingPacket(const std::uint32_t features, const char* hostUtf8, unsigned char* packet,
                              std::size_t cap) {
  if (cap < static_cast<std::size_t>(HEADER_SIZE)) return 0;
  const std::size_t n = EncodeGreeting(features, hostUtf8, packet + HEADER_SIZE, cap - HEADER_SIZE);
  if (n == 0) return 0;
  PutWireHeader(packet, CMD_NOP, 0, 0, static_cast<std::int32_t>(n));
  return HEADER_SIZE + n;
}

bool ParseGreeting(const unsigned char* payload, std::size_t n, Greeting* out) {
  if (payload == nullptr || out == nullptr || n < kMagicLen + 2 || n > kGreetingMaxBytes) return false;
  if (payload[n - 1] != 0 || std::memcmp(payload, kMagic, kMagicLen) != 0) return false;
  const std::size_t end = n - 1;  // the text is payload[0, end)
  for (std::size_t i = 0; i < end; ++i) {
    if (payload[i] < 0x20 || payload[i] > 0x7E) return false;  // also a NUL before the end
  }
  Greeting g;
  std::size_t i = kMagicLen;
  int version = 0, digits = 0;
  while (i < end && payload[i] >= '0' && payload[i] <= '9') {
    if (digits == 0 && payload[i] == '0') return false;
    if (++digits > kMaxVersionDigits) return false;
    version = version * 10 + (payload[i] - '0');
    ++i;
  }
  if (digits == 0) return false;
  g.nVersion = version;
  bool bFeatures = false, bHost = false;
  while (i < end) {
    if (payload[i] != ' ') return false;
    ++i;
    const std::size_t keyStart = i;
    while (i < end && IsTokenChar(payload[i])) ++i;
    const std::size_t keyLen = i - keyStart;
    if (keyLen == 0 || keyLen > kMaxTokenLen || i == end || payload[i] != '=') return false;
    ++i;
    const std::size_t valStart = i;
    while (i < end && payload[i] != ' ') ++i;
    const unsigned char* key = payload + keyStart;
    const unsigned char* val = payload + valStart;
    const std::size_t valLen = i - valStart;
    if (keyLen == 8 && std::memcmp(key, "features", 8) == 0) {
      if (bFeatures || !ParseFeatures(val, valLen, &g.features)) return false;
      bFeatures = true;
    } else if (keyLen == 4 && std::memcmp(key, "host", 4) == 0) {
      if (bHost || !ParseHost(val, valLen, g.szHost)) return false;
      bHost = true;
    }
    // Any other key is a field of a later version: its value is passed over.
  }
  *out = g;
  return true;
}
