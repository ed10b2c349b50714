// The terminal and stop requests on Windows: _isatty, the console's screen buffer, and
// SetConsoleCtrlHandler (whose handler the system calls on a thread of its own).
#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <atomic>

namespace {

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
  if (g_nRequests.fetch_add(1) > 0) ::ExitProcess(static_cast<UINT>(ConsoleRequestExitCode(request)));
  g_pfnRequest(request, g_pRequestCtx);
  return TRUE;
}

}  // namespace

bool StderrIsTerminal() { return _isatty(2) != 0; }
bool StdoutIsTerminal() { return _isatty(1) != 0; }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int ConsoleRequestExitCode(ConsoleRequest request) { return request == ConsoleRequest::kInterrupt ? 130 : 143; }

bool WatchConsoleRequests(void (*fn)(ConsoleRequest, void*), void* ctx) {
  if (fn == nullptr || g_pfnRequest != nullptr) return false;
  g_pfnRequest = fn;
  g_pRequestCtx = ctx;
  if (!::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE)) {
    g_pfnRequest = nullptr;
    return false;
  }
  return true;
}
