/*
 * Runs a program with fork and execv and follows it by its pid and its output file. A positive
 * m_pid stands for a child not yet reaped; Kill, and a Wait that sees the end, reap it and set
 * m_pid to -1, so that no later signal goes to a pid the system has given to another process.
 */
#include "tests/faults/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/thread.h"

namespace faults_test {

Child::~Child() {
  if (m_pid > 0) Kill();
}

bool Child::Start(const std::vector<std::string>& args, const std::string& outPath, long fileSizeLimit) {
  m_out = outPath;
  std::vector<char*> argv;
  static std::string prog = CORVANE_CLI;
  argv.push_back(&prog[0]);
  // argv points into these strings, so copy must stay alive and unchanged until execv.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env = m_env;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);  // kept across exec: a write past the limit fails with EFBIG
      rlimit r{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    // putenv keeps the pointer; this runs in the child only, so the test's own environment stays
    // unchanged.
    for (std::string& e : env) putenv(&e[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  m_pid = pid;
  return true;
}

void Child::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

int Child::Wait(int timeoutMs) {
  // On time-out m_pid stays, so Kill still reaches the child. A timeoutMs of 25 gives three looks,
  // at about 0, 10 and 20 ms.
  for (int waited = 0; m_pid > 0 && waited <= timeoutMs; waited += 10) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    SleepMs(10);
  }
  return -1;
}

std::string Child::Output() const {
  std::ifstream f(m_out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool Child::WaitForOutput(const std::string& text, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (Output().find(text) != std::string::npos) return true;
    SleepMs(10);
  }
  return false;
}

}  // namespace faults_test
