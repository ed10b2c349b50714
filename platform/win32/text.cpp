// On Windows the narrow texts are code page 932 with backslashes: the wire form itself.
#include <windows.h>

#include <cstring>

#include "platform/text.h"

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
