// Wire texts on POSIX: UTF-8 with slashes inside, CP932 with backslashes on the wire.
#include "platform/text.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The two converters of the calling thread, opened on first use and kept for its life.
class Converters {
 public:
  Converters() = default;
  ~Converters() {
    if (m_cdToWire != kNoConverter) ::iconv_close(m_cdToWire);
    if (m_cdFromWire != kNoConverter) ::iconv_close(m_cdFromWire);
  }
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;

  // UTF-8 to CP932, in its initial state; kNoConverter when the C library has no CP932.
  iconv_t ToWire() { return Ready(m_cdToWire, "CP932", "UTF-8"); }
  // CP932 to UTF-8, in its initial state.
  iconv_t FromWire() { return Ready(m_cdFromWire, "UTF-8", "CP932"); }

 private:
  static iconv_t Ready(iconv_t& cd, const char* to, const char* from) {
    if (cd == kNoConverter) cd = ::iconv_open(to, from);
    if (cd != kNoConverter) ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }

  iconv_t m_cdToWire = kNoConverter;
  iconv_t m_cdFromWire = kNoConverter;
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

// Encodes one non-ASCII character of len bytes. False when it has no faithful CP932 form:
// iconv refuses it, or it would land on an ASCII byte (U+00A5 and U+203E become 0x5C and 0x7E
// in this code page, and a yen sign must not turn into a path separator on the wire).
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
  if (out - start == 1 && static_cast<unsigned char>(*start) < 0x80) {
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
