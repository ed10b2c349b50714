// The terminal that a command-line front-end writes to, and the requests to stop that reach it.
#pragma once
#include <cstddef>

// True when standard error is a terminal (not a pipe or a file).
bool StderrIsTerminal();
// True when standard output is a terminal.
bool StdoutIsTerminal();

// The width in columns of the terminal behind standard error, read anew at each call (so a
// resize is followed); 0 when standard error is no terminal or the width cannot be read.
int TerminalColumns();

// A request from outside to stop the program.
enum class ConsoleRequest {
  kInterrupt,  // Ctrl-C (SIGINT)
  kTerminate,  // SIGTERM; on Windows Ctrl-Break, the console closed, log-off or shut-down
};
// The exit code that a program ended by the request reports: 128 + the POSIX signal number
// (130 for an interrupt, 143 for a termination).
int ConsoleRequestExitCode(ConsoleRequest request);
// Routes the first stop request to fn(request, ctx), called on a thread of the console layer
// (never inside a signal handler), so fn may lock and set events but must return soon. A second
// request of either kind ends the process at once with its exit code. Call it once, before any
// other thread of the process is started (on POSIX the signals are then taken by one thread of
// the console layer, and no other call of the process is interrupted by them). False when the
// requests cannot be watched.
bool WatchConsoleRequests(void (*fn)(ConsoleRequest request, void* ctx), void* ctx);

// Writes prompt to the terminal and reads one line typed there without showing it (echo off
// while it is typed, restored after, also when the read fails). The line, without its end, goes
// to buf (cap bytes with the NUL); the caller wipes it. False when there is no terminal to ask
// on, the input ended first, or the line does not fit.
bool ReadSecretFromTerminal(const char* prompt, char* buf, std::size_t cap);
