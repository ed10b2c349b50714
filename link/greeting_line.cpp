/*
 * Builds the line in steps: the names of the offered features are joined, the host name is
 * converted to the OS's text and made showable, and both are formatted into out.
 */
#include "link/greeting_line.h"

#include <cstdio>
#include <cstdint>
#include <cstring>

#include "platform/pathwalk.h"
#include "platform/text.h"

void GreetingLine(const Greeting& g, char* out, std::size_t cap) {
  // The nine names take 49 bytes and their spaces 8, so 57 of the 160 are used at most.
  char features[160] = "";
  for (std::uint32_t bit = 1; bit != 0 && bit <= kAllFeatures; bit <<= 1) {
    const char* name = FeatureName(static_cast<Feature>(bit));
    if ((g.features & bit) == 0 || name == nullptr) continue;
    const std::size_t at = std::strlen(features);
    std::snprintf(features + at, sizeof features - at, "%s%s", at != 0 ? " " : "", name);  // ASCII names
  }
  // The name is printable UTF-8 (the greeting's rules).
  char host[4 * kGreetingHostMaxBytes + 1];
  if (!kOsTextIsShiftJis) {
    std::snprintf(host, sizeof host, "%s", g.szHost);
  } else if (!TextFromWireUtf8(g.szHost, host, sizeof host)) {
    host[0] = '\0';
  }
  char shown[2 * sizeof host];
  MakeShowable(host, shown, sizeof shown);
  std::snprintf(out, cap, "相手: Corvane/%d host=%s (機能: %s)", g.nVersion, shown,
                features[0] != '\0' ? features : "なし");
}
