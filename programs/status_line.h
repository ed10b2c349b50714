// corvane-cli's live status line: what it shows, as a pure function of the run's state and the
// terminal's width.
#pragma once
#include <cstdint>
#include <string>

// One direction of the run, as the events and the progress values tell it.
struct DirectionStatus {
  int nFilesDone = 0;           // files finished: arrived whole, already there, or failed
  int nFilesKnown = 0;          // files reached so far: the finished ones and the one moving
  std::int64_t nBytesDone = 0;  // bytes of the finished files and of the moving one so far
  std::int64_t nBytesKnown = 0;
  std::int32_t nRate = 0;       // bytes per millisecond (thousands of bytes a second)
  std::int32_t nRemain = 0;     // seconds left of the file moving
  bool bMoving = false;         // a file of this direction is on its way
  int nPercent = 0;             // of the file moving
  std::string name;             // the file moving, as the log shows it; empty when unknown
};

struct StatusState {
  DirectionStatus send;
  DirectionStatus recv;
};

// The status line for a terminal width columns wide: at most width - 1 columns (so it never
// wraps and a carriage return always finds its start), as much of the state as fits: both
// directions' files and bytes done of those known, their rates, and the names of the files
// moving, cut at a whole character, with control characters shown as escapes. Empty below 2 columns.
std::string FormatStatusLine(const StatusState& state, int width);

// The text as one line: every control character as a visible escape ("\x1B").
std::string ShowableText(const std::string& text);
// A byte count for people: "950 B", "12.3 kB", "4.0 MB" (powers of 1000, like the rate's K).
std::string FormatBytes(std::int64_t n);
// The columns that a UTF-8 text takes on a terminal (East Asian wide characters take two).
int TextColumns(const std::string& text);
// The longest start of text, cut at a whole character, that takes at most columns.
std::string FitColumns(const std::string& text, int columns);
