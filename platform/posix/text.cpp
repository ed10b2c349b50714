// Wire texts on POSIX: UTF-8 with slashes inside, CP932 with backslashes on the wire.
#include "platform/text.h"

#include "platform/text_escape.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The two converters of the calling thread, opened on first use and kept for its life.
class Converters {
 public:
  Converters() = default;
  ~Converters() {
    if (m_cdToWire != kNoConverter) ::iconv_close(m_cdToWire);
    if (m_cdFromWire != kNoConverter) ::iconv_close(m_cdFromWire);
    if (m_cdCheck != kNoConverter) ::iconv_close(m_cdCheck);
  }
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;

  // UTF-8 to CP932, in its initial state; kNoConverter when the C library has no CP932.
  iconv_t ToWire() { return Ready(m_cdToWire, "CP932", "UTF-8"); }
  // CP932 to UTF-8, in its initial state.
  iconv_t FromWire() { return Ready(m_cdFromWire, "UTF-8", "CP932"); }
  // CP932 to UTF-8 again, for checking one encoded character while a text is being decoded.
  iconv_t Check() { return Ready(m_cdCheck, "UTF-8", "CP932"); }

 private:
  static iconv_t Ready(iconv_t& cd, const char* to, const char* from) {
    if (cd == kNoConverter) cd = ::iconv_open(to, from);
    if (cd != kNoConverter) ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }

  iconv_t m_cdToWire = kNoConverter;
  iconv_t m_cdFromWire = kNoConverter;
  iconv_t m_cdCheck = kNoConverter;
};

Converters& ThreadConverters() {
  thread_local Converters t_converters;
  return t_converters;
}

// Length of the well-formed UTF-8 sequence of one character at p (1 to 4), or 0 when the
// bytes there are no such sequence. Overlong forms and surrogates count as malformed.
std::size_t Utf8Length(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

bool IsCp932Lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsCp932Trail(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

// Appends one byte when it fits.
bool Put(char*& out, std::size_t& left, char c) {
  if (left == 0) return false;
  *out++ = c;
  --left;
  return true;
}

// True when the CP932 bytes enc decode to exactly the UTF-8 character in.
bool DecodesTo(const char* enc, std::size_t encLen, const char* in, std::size_t len) {
  const iconv_t cd = ThreadConverters().Check();
  if (cd == kNoConverter) return false;
  char* encPtr = const_cast<char*>(enc);
  std::size_t encLeft = encLen;
  char back[8];
  char* out = back;
  std::size_t left = sizeof back;
  if (::iconv(cd, &encPtr, &encLeft, &out, &left) == static_cast<std::size_t>(-1) || encLeft != 0) return false;
  return static_cast<std::size_t>(out - back) == len && std::memcmp(back, in, len) == 0;
}

// Encodes one non-ASCII character of len bytes. False when it has no faithful CP932 form:
// iconv refuses it, it would land on an ASCII byte (U+00A5 and U+203E become 0x5C and 0x7E
// in this code page, and a yen sign must not turn into a path separator on the wire), or its
// bytes decode to another character (〜 U+301C is written as the bytes of ～ U+FF5E, and six
// more such neighbours: two names must never meet in one wire text).
// *pbFull is set when the output has no room.
bool EncodeOne(iconv_t cd, const char* in, std::size_t len, char*& out, std::size_t& left,
               bool* pbFull) {
  char* inPtr = const_cast<char*>(in);
  std::size_t inLeft = len;
  char* const start = out;
  const std::size_t leftBefore = left;
  const std::size_t r = ::iconv(cd, &inPtr, &inLeft, &out, &left);
  if (r == static_cast<std::size_t>(-1)) {
    *pbFull = (errno == E2BIG);
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out = start;
    left = leftBefore;
    return false;
  }
  if ((out - start == 1 && static_cast<unsigned char>(*start) < 0x80) ||
      !DecodesTo(start, static_cast<std::size_t>(out - start), in, len)) {
    out = start;
    left = leftBefore;
    return false;
  }
  return true;
}

void Terminate(char* buf, std::size_t cap) {
  if (cap > 0) buf[0] = '\0';
}

}  // namespace

bool TextToWire(const char* osText, char* wire, std::size_t cap, char chReplace) {
  if (osText == nullptr || wire == nullptr || cap == 0) return false;
  const iconv_t cd = ThreadConverters().ToWire();
  if (cd == kNoConverter) {
    Terminate(wire, cap);
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(osText);
  char* out = wire;
  std::size_t left = cap;
  while (*p != 0) {
    const unsigned char c = *p;
    if (c < 0x80) {
      // ASCII is the same in CP932; only the separators change, and a POSIX backslash is a
      // plain name character that has no form on the wire.
      const bool bOk = (c != '\\');
      const char w = (c == '/') ? '\\' : static_cast<char>(c);
      if ((!bOk && chReplace == 0) || !Put(out, left, bOk ? w : chReplace)) {
        Terminate(wire, cap);
        return false;
      }
      ++p;
      continue;
    }
    const std::size_t len = Utf8Length(p);
    bool bFull = false;
    if (len != 0 && EncodeOne(cd, reinterpret_cast<const char*>(p), len, out, left, &bFull)) {
      p += len;
      continue;
    }
    if (bFull || chReplace == 0 || !Put(out, left, chReplace)) {
      Terminate(wire, cap);
      return false;
    }
    p += (len != 0 ? len : 1);  // one replacement for each character, or each stray byte
  }
  if (!Put(out, left, '\0')) {
    Terminate(wire, cap);
    return false;
  }
  return true;
}

bool TextFromWire(const char* wireText, char* os, std::size_t cap, char chReplace) {
  if (wireText == nullptr || os == nullptr || cap == 0) return false;
  const iconv_t cd = ThreadConverters().FromWire();
  if (cd == kNoConverter) {
    Terminate(os, cap);
    return false;
  }
  char* in = const_cast<char*>(wireText);
  std::size_t inLeft = std::strlen(wireText);
  char* out = os;
  std::size_t left = cap;
  while (inLeft > 0) {
    if (::iconv(cd, &in, &inLeft, &out, &left) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG || chReplace == 0) {
      Terminate(os, cap);
      return false;
    }
    // EILSEQ or EINVAL: the bytes at in are no CP932 character. A lead byte with a proper
    // trail byte is one unassigned character; anything else is one stray byte.
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const unsigned char c0 = static_cast<unsigned char>(in[0]);
    const std::size_t skip =
        (inLeft >= 2 && IsCp932Lead(c0) && IsCp932Trail(static_cast<unsigned char>(in[1]))) ? 2 : 1;
    if (!Put(out, left, chReplace)) {
      Terminate(os, cap);
      return false;
    }
    in += skip;
    inLeft -= skip;
  }
  if (!Put(out, left, '\0')) {
    Terminate(os, cap);
    return false;
  }
  // In UTF-8 the byte 0x5C is always the backslash itself, never part of another character.
  for (char* q = os; *q != '\0'; ++q) {
    if (*q == '\\') *q = '/';
  }
  return true;
}

namespace {

// The code point of the well-formed UTF-8 character of len bytes at p.
std::uint32_t CodePoint(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  std::uint32_t v = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) v = (v << 6) | (p[i] & 0x3F);
  return v;
}

// Writes the UTF-8 form of cp (a scalar value) to out; returns its length.
std::size_t PutUtf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// True when TextToWireEscaped writes cp as an escape: a character without a faithful wire form
// of its own, the backslash (a name character on POSIX) and the '[' of a literal "[U+".
bool IsEscapedCodePoint(iconv_t cd, std::uint32_t cp) {
  if (cp == '\\' || cp == '[') return true;
  if (cp < 0x80) return false;
  char utf8[4];
  const std::size_t len = PutUtf8(cp, utf8);
  char scratch[8];
  char* out = scratch;
  std::size_t left = sizeof scratch;
  bool bFull = false;
  return !EncodeOne(cd, utf8, len, out, left, &bFull);
}

// Appends the escape of cp when it fits.
bool PutEscape(char*& out, std::size_t& left, std::uint32_t cp) {
  char esc[16];
  const std::size_t n = FormatEscape(cp, esc);
  if (n == 0 || n > left) return false;
  std::memcpy(out, esc, static_cast<std::size_t>(n));
  out += n;
  left -= static_cast<std::size_t>(n);
  return true;
}

}  // namespace

bool TextToWireEscaped(const char* osText, char* wire, std::size_t cap) {
  if (osText == nullptr || wire == nullptr || cap == 0) return false;
  const iconv_t cd = ThreadConverters().ToWire();
  if (cd == kNoConverter) {
    Terminate(wire, cap);
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(osText);
  char* out = wire;
  std::size_t left = cap;
  while (*p != 0) {
    const unsigned char c = *p;
    bool bOk;
    std::size_t len = 1;
    if (c < 0x80) {
      const bool bLiteralIntro =
          c == '[' && std::strncmp(reinterpret_cast<const char*>(p), kEscapeIntro, kEscapeIntroLen) == 0;
      if (c == '\\' || bLiteralIntro) {
        bOk = PutEscape(out, left, c);
      } else {
        bOk = Put(out, left, c == '/' ? '\\' : static_cast<char>(c));
      }
    } else {
      len = Utf8Length(p);
      if (len == 0) {  // a stray byte is no character: it has no code point to escape
        Terminate(wire, cap);
        return false;
      }
      bool bFull = false;
      bOk = EncodeOne(cd, reinterpret_cast<const char*>(p), len, out, left, &bFull);
      if (!bOk && !bFull) bOk = PutEscape(out, left, CodePoint(p, len));
    }
    if (!bOk) {
      Terminate(wire, cap);
      return false;
    }
    p += len;
  }
  if (!Put(out, left, '\0')) {
    Terminate(wire, cap);
    return false;
  }
  return true;
}

bool TextFromWireEscaped(const char* wireText, char* os, std::size_t cap) {
  if (wireText == nullptr || os == nullptr || cap == 0) return false;
  const iconv_t cdTo = ThreadConverters().ToWire();
  // A CP932 byte becomes at most three UTF-8 bytes (a half-width kana); escapes only shorten.
  std::string decoded(std::strlen(wireText) * 3 + 1, '\0');
  if (cdTo == kNoConverter || !TextFromWire(wireText, &decoded[0], decoded.size())) {
    Terminate(os, cap);
    return false;
  }
  char* out = os;
  std::size_t left = cap;
  for (const char* q = decoded.c_str(); *q != '\0';) {
    std::uint32_t cp = 0;
    const std::size_t escLen = (*q == '[') ? ParseEscape(q, &cp) : 0;
    if (escLen != 0 && IsEscapedCodePoint(cdTo, cp)) {
      char utf8[4];
      const std::size_t n = PutUtf8(cp, utf8);
      if (n > left) {
        Terminate(os, cap);
        return false;
      }
      std::memcpy(out, utf8, n);
      out += n;
      left -= n;
      q += escLen;
      continue;
    }
    if (!Put(out, left, *q)) {
      Terminate(os, cap);
      return false;
    }
    ++q;
  }
  if (!Put(out, left, '\0')) {
    Terminate(os, cap);
    return false;
  }
  return true;
}

bool TextToWireUtf8(const char* osText, char* wire, std::size_t cap) {
  if (osText == nullptr || wire == nullptr || cap == 0) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(osText);
  char* out = wire;
  std::size_t left = cap;
  while (*p != 0) {
    const unsigned char c = *p;
    bool bOk = true;
    std::size_t len = 1;
    if (c == '\\' ||
        (c == '[' && std::strncmp(reinterpret_cast<const char*>(p), kEscapeIntro, kEscapeIntroLen) == 0)) {
      bOk = PutEscape(out, left, c);
    } else if (c < 0x80) {
      bOk = Put(out, left, c == '/' ? '\\' : static_cast<char>(c));
    } else {
      len = Utf8Length(p);
      bOk = len != 0 && len <= left;
      if (bOk) {
        std::memcpy(out, p, len);
        out += len;
        left -= len;
      }
    }
    if (!bOk) {
      Terminate(wire, cap);
      return false;
    }
    p += len;
  }
  if (!Put(out, left, '\0')) {
    Terminate(wire, cap);
    return false;
  }
  return true;
}

bool TextFromWireUtf8(const char* wireText, char* os, std::size_t cap) {
  if (wireText == nullptr || os == nullptr || cap == 0) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(wireText);
  char* out = os;
  std::size_t left = cap;
  while (*p != 0) {
    std::uint32_t cp = 0;
    const std::size_t escLen = (*p == '[') ? ParseEscape(reinterpret_cast<const char*>(p), &cp) : 0;
    bool bOk;
    std::size_t len = 1;
    if (escLen != 0 && (cp == '\\' || cp == '[')) {
      bOk = Put(out, left, static_cast<char>(cp));
      len = escLen;
    } else if (*p < 0x80) {
      bOk = Put(out, left, *p == '\\' ? '/' : static_cast<char>(*p));
    } else {
      len = Utf8Length(p);
      bOk = len != 0 && len <= left;
      if (bOk) {
        std::memcpy(out, p, len);
        out += len;
        left -= len;
      }
    }
    if (!bOk) {
      Terminate(os, cap);
      return false;
    }
    p += (len != 0 ? len : 1);
  }
  if (!Put(out, left, '\0')) {
    Terminate(os, cap);
    return false;
  }
  return true;
}
