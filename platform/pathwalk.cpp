#include "platform/pathwalk.h"

namespace {

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of a well-formed UTF-8 sequence at p, or 1 when it is not one.
std::size_t Utf8Length(const unsigned char* p) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  if (p[1] < lo || p[1] > hi) return 1;
  for (std::size_t i = 2; i < len; ++i) {
    if (!IsContinuation(p[i])) return 1;
  }
  return len;
}

}  // namespace

bool IsLeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

std::size_t CharLength(const PathSyntax& syntax, const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (syntax.bShiftJis) return (IsLeadByte(u[0]) && u[1] != 0) ? 2 : 1;
  return Utf8Length(u);
}

void MakeShowable(const char* text, char* out, std::size_t cap, const PathSyntax& syntax) {
  if (out == nullptr || cap == 0) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  for (const char* p = text != nullptr ? text : ""; *p != '\0';) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t len = CharLength(syntax, p);
    int code = -1;  // the control character to escape, if any
    if (len == 1 && (u[0] < 0x20 || u[0] == 0x7F)) code = u[0];
    if (!syntax.bShiftJis && len == 2 && u[0] == 0xC2 && u[1] >= 0x80 && u[1] <= 0x9F) code = u[1];
    if (!syntax.bShiftJis && len == 1 && u[0] >= 0x80) code = u[0];  // a byte that is no UTF-8
    const std::size_t need = code >= 0 ? 4 : len;
    if (n + need >= cap) break;
    if (code >= 0) {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = kHex[code >> 4];
      out[n++] = kHex[code & 0xF];
    } else {
      for (std::size_t i = 0; i < len; ++i) out[n++] = p[i];
    }
    p += len;
  }
  out[n] = '\0';
}
