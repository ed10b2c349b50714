// The terminal and stop requests on Windows: _isatty, the console's screen buffer, and
// SetConsoleCtrlHandler (whose handler the system calls on a thread of its own).
#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <atomic>

namespace {

// Non-null also marks that a watch is in place, which makes a second WatchConsoleRequests fail.
void (*g_pfnRequest)(ConsoleRequest, void*) = nullptr;
void* g_pRequestCtx = nullptr;
std::atomic<int> g_nRequests{0};

BOOL WINAPI OnConsoleCtrl(DWORD type) {
  ConsoleRequest request;
  switch (type) {
    case CTRL_C_EVENT: request = ConsoleRequest::kInterrupt; break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: request = ConsoleRequest::kTerminate; break;
    default: return FALSE;
  }
  // The first request finds 0 and goes to the callback; a second one ends the process here, even
  // while the callback still runs.
  if (g_nRequests.fetch_add(1) > 0) ::ExitProcess(static_cast<UINT>(ConsoleRequestExitCode(request)));
  g_pfnRequest(request, g_pRequestCtx);
  // TRUE keeps the default handler from ending the process on Ctrl+C or Ctrl+Break; after a close
  // event the system ends it anyway once this returns.
  return TRUE;
}

}  // namespace

bool StderrIsTerminal() { return _isatty(2) != 0; }
bool StdoutIsTerminal() { return _isatty(1) != 0; }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 79 give 80 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int ConsoleRequestExitCode(ConsoleRequest request) { return request == ConsoleRequest::kInterrupt ? 130 : 143; }

bool WatchConsoleRequests(void (*fn)(ConsoleRequest, void*), void* ctx) {
  if (fn == nullptr || g_pfnRequest != nullptr) return false;
  // Set before the handler is installed, as it may run on another thread at once.
  g_pfnRequest = fn;
  g_pRequestCtx = ctx;
  if (!::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE)) {
    g_pfnRequest = nullptr;
    return false;
  }
  return true;
}

bool ReadSecretFromTerminal(const char* prompt, char* buf, std::size_t cap) {
  if (cap == 0) return false;
  buf[0] = '\0';
  // CONIN$ reaches the console even when standard input is redirected.
  HANDLE hIn = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (hIn == INVALID_HANDLE_VALUE) return false;
  HANDLE hOut = ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  const bool bConsole = ::GetConsoleMode(hIn, &mode) != 0;
  // Only the echo goes off; the old mode is kept and put back below, on success and failure alike.
  if (bConsole) ::SetConsoleMode(hIn, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD written = 0;
  if (hOut != INVALID_HANDLE_VALUE) ::WriteFile(hOut, prompt, static_cast<DWORD>(lstrlenA(prompt)), &written, nullptr);
  std::size_t n = 0;
  bool bOk = bConsole;
  while (bOk) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(hIn, &c, 1, &got, nullptr) || got == 0) {
      // Input that ends without a line break still counts if something was read.
      bOk = n > 0;
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    // One byte stays free for the NUL: with cap 8, an eighth character fails the call instead of
    // being cut off.
    if (n + 1 >= cap) {
      bOk = false;
      break;
    }
    buf[n++] = c;
  }
  // An ordinary memset could be optimised away here.
  if (!bOk) ::SecureZeroMemory(buf, n);
  buf[bOk ? n : 0] = '\0';
  if (bConsole) ::SetConsoleMode(hIn, mode);
  // Enter was not echoed, so the line break is written by hand.
  if (hOut != INVALID_HANDLE_VALUE) {
    ::WriteFile(hOut, "\r\n", 2, &written, nullptr);
    ::CloseHandle(hOut);
  }
  ::CloseHandle(hIn);
  return bOk;
}
