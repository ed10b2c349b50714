// On Windows the narrow texts are code page 932 with backslashes: the wire form itself.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text.h"

#include "platform/text_escape.h"

namespace {

bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// True when the n bytes at p form one character that code page 932 maps.
bool IsCp932Char(const char* p, int n) {
  wchar_t w[2];
  return MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, p, n, w, 2) > 0;
}

}  // namespace

bool TextToWire(const char* osText, char* wire, std::size_t cap, char) {
  const std::size_t n = std::strlen(osText) + 1;
  if (n > cap) return false;
  std::memmove(wire, osText, n);
  return true;
}

bool TextFromWire(const char* wireText, char* os, std::size_t cap, char chReplace) {
  std::size_t out = 0;
  for (const char* p = wireText; *p;) {
    const unsigned char b = static_cast<unsigned char>(*p);
    int len = (IsCp932Lead(b) && p[1]) ? 2 : 1;
    bool bValid = IsCp932Char(p, len);
    if (!bValid) {
      if (!chReplace) return false;
      len = 1;  // the byte is replaced; what follows is looked at again
    }
    if (out + static_cast<std::size_t>(len) + 1 > cap) return false;
    if (bValid) {
      std::memmove(os + out, p, static_cast<std::size_t>(len));
    } else {
      os[out] = chReplace;
    }
    out += static_cast<std::size_t>(len);
    p += len;
  }
  if (out + 1 > cap) return false;
  os[out] = '\0';
  return true;
}

bool TextToWireEscaped(const char* osText, char* wire, std::size_t cap) {
  return TextToWire(osText, wire, cap);
}

bool TextFromWireEscaped(const char* wireText, char* os, std::size_t cap) {
  return TextFromWire(wireText, os, cap);
}

namespace {

// The UTF-16 form of cp; returns its length in units.
int PutUtf16(std::uint32_t cp, wchar_t* w) {
  if (cp < 0x10000) {
    w[0] = static_cast<wchar_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  w[0] = static_cast<wchar_t>(0xD800 + (cp >> 10));
  w[1] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Writes the CP932 form of the n UTF-16 units at w to out (room for 2 bytes). Returns its length,
// or 0 when the character has no faithful CP932 form (none at all, a best fit, or an ASCII byte
// for a character beyond ASCII, as ¥ would become the backslash).
int ToCp932(const wchar_t* w, int n, char* out) {
  BOOL bDefault = FALSE;
  const int len = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, w, n, out, 2, nullptr, &bDefault);
  if (len <= 0 || bDefault) return 0;
  if (len == 1 && static_cast<unsigned char>(out[0]) < 0x80 && w[0] >= 0x80) return 0;
  wchar_t back[2];
  if (MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, out, len, back, 2) != n ||
      std::memcmp(back, w, sizeof(wchar_t) * static_cast<std::size_t>(n)) != 0)
    return 0;
  return len;
}

// Appends n bytes when they fit.
bool PutBytes(char* out, std::size_t cap, std::size_t* used, const char* p, std::size_t n) {
  if (cap - *used < n) return false;
  std::memcpy(out + *used, p, n);
  *used += n;
  return true;
}

}  // namespace

bool TextToWireUtf8(const char* osText, char* wire, std::size_t cap) {
  if (osText == nullptr || wire == nullptr || cap == 0) return false;
  std::size_t used = 0;
  for (const char* p = osText; *p;) {
    const unsigned char b = static_cast<unsigned char>(*p);
    std::uint32_t cp = 0;
    const std::size_t escLen = (b == '[') ? ParseEscape(p, &cp) : 0;
    wchar_t w[2];
    char utf8[8];
    int nw = 0;
    std::size_t len = 1;
    if (escLen != 0 && cp >= 0x80) {
      // An escape of a character without a CP932 form: the character itself travels.
      char probe[2];
      nw = PutUtf16(cp, w);
      if (ToCp932(w, nw, probe) != 0) nw = 0;  // a character CP932 has is no escape of ours
      len = nw != 0 ? escLen : 1;
    }
    if (nw == 0) {
      len = (IsCp932Lead(b) && p[1]) ? 2 : 1;
      if (b < 0x80) {
        if (!PutBytes(wire, cap, &used, p, 1)) {
          wire[0] = '\0';
          return false;
        }
        p += 1;
        continue;
      }
      nw = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, p, static_cast<int>(len), w, 2);
      if (nw <= 0) {
        wire[0] = '\0';
        return false;
      }
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, nw, utf8, sizeof utf8, nullptr, nullptr);
    if (n <= 0 || !PutBytes(wire, cap, &used, utf8, static_cast<std::size_t>(n))) {
      wire[0] = '\0';
      return false;
    }
    p += len;
  }
  if (!PutBytes(wire, cap, &used, "", 1)) {
    wire[0] = '\0';
    return false;
  }
  return true;
}

bool TextFromWireUtf8(const char* wireText, char* os, std::size_t cap) {
  if (wireText == nullptr || os == nullptr || cap == 0) return false;
  const int nw = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, wireText, -1, nullptr, 0);
  if (nw <= 0) {
    os[0] = '\0';
    return false;
  }
  std::wstring w(static_cast<std::size_t>(nw), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, wireText, -1, &w[0], nw);
  std::size_t used = 0;
  for (std::size_t i = 0; w[i] != L'\0';) {
    const std::size_t units = (w[i] >= 0xD800 && w[i] <= 0xDBFF) ? 2 : 1;
    char cp932[2];
    char esc[16];
    const char* bytes = cp932;
    std::size_t n;
    if (w[i] < 0x80) {
      cp932[0] = static_cast<char>(w[i]);  // the escapes of '\\' and '[' stay as they are
      n = 1;
    } else {
      n = static_cast<std::size_t>(ToCp932(&w[i], static_cast<int>(units), cp932));
      if (n == 0) {  // no CP932 form: its escape
        std::uint32_t cp = w[i];
        if (units == 2) cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
        n = FormatEscape(cp, esc);
        bytes = esc;
      }
    }
    if (!PutBytes(os, cap, &used, bytes, n)) {
      os[0] = '\0';
      return false;
    }
    i += units;
  }
  if (!PutBytes(os, cap, &used, "", 1)) {
    os[0] = '\0';
    return false;
  }
  return true;
}
