/*
 * Writes a code point as a bracketed hex escape and reads it back, accepting only the spelling
 * that the writer gives.
 */
#include "platform/text_escape.h"

#include <cstdio>
#include <cstring>

std::size_t ParseEscape(const char* p, std::uint32_t* cp) {
  if (std::strncmp(p, kEscapeIntro, kEscapeIntroLen) != 0) return 0;
  std::uint32_t v = 0;
  std::size_t digits = 0;
  const char* q = p + kEscapeIntroLen;
  // A seventh digit is read only so that the count below refuses the run.
  for (; digits < 7; ++digits, ++q) {
    const char c = *q;
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v = v * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
  }
  if (*q != ']' || digits < 4 || digits > 6) return 0;
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  char canonical[12];
  // [U+01F600] prints back as 1F600, five digits against six, and is refused.
  std::snprintf(canonical, sizeof canonical, "%04X", static_cast<unsigned>(v));
  if (std::strlen(canonical) != digits) return 0;  // a zero in front: not the one spelling
  *cp = v;
  return kEscapeIntroLen + digits + 1;
}

std::size_t FormatEscape(std::uint32_t cp, char* out) {
  // The mask leaves at most six digits: 3 + 6 + 1 and the NUL fill 11 bytes.
  const int n = std::snprintf(out, 11, "[U+%04X]", static_cast<unsigned>(cp & 0x1FFFFF));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
