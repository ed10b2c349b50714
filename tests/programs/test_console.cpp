// Stop requests: the first reaches the program's function on a thread of the console layer,
// a second one ends the process at once with 128 + the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

int g_ackFd = -1;

void Acknowledge(ConsoleRequest request, void*) {
  const char c = request == ConsoleRequest::kInterrupt ? 'i' : 't';
  (void)!::write(g_ackFd, &c, 1);
}

// Runs a child that watches the requests, says when it is ready, and then waits forever (so only
// a request can end it). Returns its pid; *pFd reads what the child says.
pid_t StartWatcher(int* pFd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_ackFd = fds[1];
    if (!WatchConsoleRequests(Acknowledge, nullptr)) ::_exit(99);
    const char ready = 'r';
    (void)!::write(g_ackFd, &ready, 1);
    ::alarm(10);  // a child that nothing ends dies of SIGALRM, which the test sees
    for (;;) ::pause();
  }
  ::close(fds[1]);
  *pFd = fds[0];
  return pid;
}

char ReadOne(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

int ExitCodeOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -1;
}

TEST(ConsoleRequests, TheFirstIsHandedOverAndASecondEndsTheProcessAtOnce) {
  struct Case {
    int first;
    char said;
    int second;
    int code;
  };
  for (const Case& c : {Case{SIGINT, 'i', SIGINT, 130}, Case{SIGTERM, 't', SIGINT, 130},
                        Case{SIGINT, 'i', SIGTERM, 143}}) {
    int fd = -1;
    const pid_t pid = StartWatcher(&fd);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ReadOne(fd), 'r');
    ::kill(pid, c.first);
    EXPECT_EQ(ReadOne(fd), c.said);  // the process lives on: the function got the request
    ::kill(pid, c.second);
    EXPECT_EQ(ExitCodeOf(pid), c.code);
    ::close(fd);
  }
}

TEST(ConsoleRequests, ExitCodesAre128PlusTheSignal) {
  EXPECT_EQ(ConsoleRequestExitCode(ConsoleRequest::kInterrupt), 130);
  EXPECT_EQ(ConsoleRequestExitCode(ConsoleRequest::kTerminate), 143);
}

}  // namespace
