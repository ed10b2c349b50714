// The terminal and stop requests on POSIX: isatty, TIOCGWINSZ, and SIGINT/SIGTERM taken by
// sigwait on a thread of their own.
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void (*g_pfnRequest)(ConsoleRequest, void*) = nullptr;
void* g_pRequestCtx = nullptr;
sigset_t g_stopSignals;

ConsoleRequest RequestOf(int sig) { return sig == SIGINT ? ConsoleRequest::kInterrupt : ConsoleRequest::kTerminate; }

void* WatchRoutine(void*) {
  bool bFirst = true;
  for (;;) {
    int sig = 0;
    if (::sigwait(&g_stopSignals, &sig) != 0) continue;
    const ConsoleRequest request = RequestOf(sig);
    if (!bFirst) ::_exit(ConsoleRequestExitCode(request));
    bFirst = false;
    g_pfnRequest(request, g_pRequestCtx);
  }
  return nullptr;
}

}  // namespace

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

int ConsoleRequestExitCode(ConsoleRequest request) {
  return 128 + (request == ConsoleRequest::kInterrupt ? SIGINT : SIGTERM);
}

bool WatchConsoleRequests(void (*fn)(ConsoleRequest, void*), void* ctx) {
  if (fn == nullptr || g_pfnRequest != nullptr) return false;
  g_pfnRequest = fn;
  g_pRequestCtx = ctx;
  sigemptyset(&g_stopSignals);
  sigaddset(&g_stopSignals, SIGINT);
  sigaddset(&g_stopSignals, SIGTERM);
  // Blocked here, the signals stay blocked in every thread started later; only sigwait takes them.
  if (::pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr) != 0) return false;
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, WatchRoutine, nullptr) != 0) {
    ::pthread_sigmask(SIG_UNBLOCK, &g_stopSignals, nullptr);
    g_pfnRequest = nullptr;
    return false;
  }
  ::pthread_detach(thread);
  return true;
}
