// The log line of a peer's greeting, the same whichever part of the program takes the greeting.
#pragma once
#include <cstddef>

#include "link/greeting.h"

// Room for the longest line GreetingLine makes.
constexpr std::size_t kGreetingLineBytes = 8 * kGreetingHostMaxBytes + 256;

// "相手: Corvane/<version> host=<name> (機能: <features>)": the features by name in the
// greeting's order, "なし" for none; the name in the OS's form, shown on one line.
void GreetingLine(const Greeting& g, char* out, std::size_t cap);
