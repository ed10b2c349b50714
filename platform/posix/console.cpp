// The terminal and stop requests on POSIX: isatty, TIOCGWINSZ, and SIGINT/SIGTERM taken by
// sigwait on a thread of their own.
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Turns SIGINT and SIGTERM into calls of one registered function, and reads a secret from the
// terminal without echo. WatchConsoleRequests blocks both signals and starts a detached thread
// that collects them with sigwait, so the function runs as ordinary code, outside a signal
// handler. It must be called before other threads start, since they inherit the blocked mask.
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
    // The function runs on this same thread, so a second signal is acted on only once the first
    // call has returned. _exit then skips atexit handlers and static destructors.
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
  // The shell's convention for death by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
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

bool ReadSecretFromTerminal(const char* prompt, char* buf, std::size_t cap) {
  if (cap == 0) return false;
  buf[0] = '\0';
  // The controlling terminal is opened directly, so the prompt works even with stdin or stderr
  // redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios saved{};
  const bool bTerminal = ::tcgetattr(fd, &saved) == 0;
  if (bTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const std::size_t promptLen = std::strlen(prompt);
  bool bOk = bTerminal && ::write(fd, prompt, promptLen) == static_cast<ssize_t>(promptLen);
  std::size_t n = 0;
  while (bOk) {
    char c = 0;
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      bOk = n > 0;  // the input ended: a line without its end still counts
      break;
    }
    if (c == '\n' || c == '\r') break;
    // A secret too long is refused, not cut: with cap 8, seven characters fit and an eighth fails.
    if (n + 1 >= cap) {
      bOk = false;
      break;
    }
    buf[n++] = c;
  }
  buf[bOk ? n : 0] = '\0';
  if (!bOk) {
    // Through volatile, the compiler must keep these clearing writes.
    volatile char* v = buf;
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
  }
  // TCSAFLUSH also drops unread input, such as the rest of a refused line; the newline stands in
  // for the unechoed Enter.
  if (bTerminal) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
  }
  ::close(fd);
  return bOk;
}
