// corvane-cli's live status line.
#include "programs/status_line.h"

#include <cstdio>
#include <vector>

#include "platform/pathwalk.h"

namespace {

// The columns that one character takes on a terminal: East Asian wide forms and emoji take two.
int CharColumns(std::uint32_t cp) {
  if (cp < 0x1100) return 1;
  if (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// The character at text[i]: its length in bytes and its columns.
std::size_t NextChar(const std::string& text, std::size_t i, int* pColumns) {
  const std::size_t len = CharLength(kUtf8Syntax, text.c_str() + i);
  const auto b = static_cast<unsigned char>(text[i]);
  std::uint32_t cp = b;
  if (len > 1) {
    cp = b & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  }
  *pColumns = CharColumns(cp);
  return len;
}

// The end of text that takes at most columns, "..." in front when something was cut.
std::string FitTail(const std::string& text, int columns) {
  if (TextColumns(text) <= columns) return text;
  if (columns < 4) return FitColumns("...", columns);
  std::size_t i = 0;
  int total = TextColumns(text);
  while (i < text.size() && total > columns - 3) {
    int w = 0;
    i += NextChar(text, i, &w);
    total -= w;
  }
  return "..." + text.substr(i);
}

std::string Time(std::int32_t seconds) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  return sz;
}

// How much of a direction a form shows.
struct Form {
  bool bWords;   // "3/5 files 1.2 MB/4.0 MB" rather than "3/5 1.2M/4.0M"
  bool bBytes;
  bool bTime;
  bool bNames;
};

// "1.2M", "12.3k", "950": FormatBytes without blanks and without the B.
std::string CompactBytes(std::int64_t n) {
  std::string out;
  for (char c : FormatBytes(n)) {
    if (c != ' ' && c != 'B') out += c;
  }
  return out;
}

std::string Direction(const char* label, const DirectionStatus& d, const Form& form) {
  std::string s = label;
  s += " " + std::to_string(d.nFilesDone) + "/" + std::to_string(d.nFilesKnown);
  if (form.bWords) s += d.nFilesKnown == 1 ? " file" : " files";
  if (form.bBytes) {
    s += " ";
    s += form.bWords ? FormatBytes(d.nBytesDone) + "/" + FormatBytes(d.nBytesKnown)
                     : CompactBytes(d.nBytesDone) + "/" + CompactBytes(d.nBytesKnown);
  }
  s += " " + std::to_string(d.nRate) + "K/s";
  if (form.bTime && d.bMoving) s += " " + Time(d.nRemain);
  if (form.bTime && d.bMoving) s += " " + std::to_string(d.nPercent) + "%";
  return s;
}

}  // namespace

std::string ShowableText(const std::string& text) {
  std::vector<char> out(text.size() * 4 + 1);
  MakeShowable(text.c_str(), out.data(), out.size(), kUtf8Syntax);
  return out.data();
}

std::string FormatBytes(std::int64_t n) {
  if (n < 0) n = 0;
  if (n < 1000) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n) / 1000.0;
  int unit = 0;
  while (v >= 999.5 && unit < 5) {  // so that the rounded figure stays below 1000
    v /= 1000.0;
    ++unit;
  }
  char sz[32];
  if (v < 99.95) {
    std::snprintf(sz, sizeof sz, "%.1f %s", v, kUnits[unit]);
  } else {
    std::snprintf(sz, sizeof sz, "%.0f %s", v, kUnits[unit]);
  }
  return sz;
}

int TextColumns(const std::string& text) {
  int columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    int w = 0;
    i += NextChar(text, i, &w);
    columns += w;
  }
  return columns;
}

std::string FitColumns(const std::string& text, int columns) {
  int used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    int w = 0;
    const std::size_t len = NextChar(text, i, &w);
    if (used + w > columns) break;
    used += w;
    i += len;
  }
  return text.substr(0, i);
}

std::string FormatStatusLine(const StatusState& state, int width) {
  const int room = width - 1;
  if (room < 1) return std::string();
  const std::string kSep = " | ";
  // A direction that has not reached any file is left out while the other one has.
  struct Shown {
    const char* label;
    const DirectionStatus* d;
    std::string name;
  };
  std::vector<Shown> shown;
  const bool bSendIdle = state.send.nFilesKnown == 0 && !state.send.bMoving;
  const bool bRecvIdle = state.recv.nFilesKnown == 0 && !state.recv.bMoving;
  if (!bSendIdle || bRecvIdle) shown.push_back({"send", &state.send, state.send.bMoving ? ShowableText(state.send.name) : ""});
  if (!bRecvIdle || bSendIdle) shown.push_back({"recv", &state.recv, state.recv.bMoving ? ShowableText(state.recv.name) : ""});
  int nNames = 0;
  for (const Shown& s : shown) nNames += s.name.empty() ? 0 : 1;

  // From the richest form to the leanest; the first that fits is taken. Names go before the bytes.
  static const Form kForms[] = {
      {true, true, true, true},    {false, true, true, true},  {false, false, true, true},
      {false, true, true, false},  {false, false, true, false}, {false, false, false, false},
  };
  constexpr int kLeastNameColumns = 10;
  std::string line;
  for (Form form : kForms) {
    if (nNames == 0) form.bNames = false;
    std::vector<std::string> parts;
    int fixed = 0;
    for (const Shown& s : shown) {
      parts.push_back(Direction(s.label, *s.d, form));
      fixed += TextColumns(parts.back());
    }
    fixed += TextColumns(kSep) * static_cast<int>(parts.size() - 1);
    if (form.bNames) {
      // The room left is shared by the names shown (a blank before each); a name shorter than its
      // share leaves the rest to the other.
      const int free = room - fixed - nNames;
      if (free < kLeastNameColumns * nNames) continue;
      std::vector<int> rooms;
      int left = free;
      int namesLeft = nNames;
      // The shorter name first, so that what it leaves goes to the longer.
      std::vector<std::size_t> order;
      for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!shown[i].name.empty()) order.push_back(i);
      }
      if (order.size() == 2 && TextColumns(shown[order[1]].name) < TextColumns(shown[order[0]].name)) {
        std::swap(order[0], order[1]);
      }
      for (std::size_t i : order) {
        const int share = left / namesLeft;
        const std::string cut = FitTail(shown[i].name, share);
        parts[i] += " " + cut;
        left -= TextColumns(cut);
        --namesLeft;
      }
    }
    line.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : kSep) + parts[i];
    if (TextColumns(line) <= room) return line;
  }
  return FitColumns(line, room);
}
