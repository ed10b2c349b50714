/*
 * Runs win_peer.exe under Wine as a child process and talks to it through files in the work
 * folder. Listen and Connect build its arguments and Start launches it; log.txt can be read while
 * it runs, stop.txt asks it to disconnect, and result.txt appears at its end, so Count and Queue
 * belong after Wait. m_pid is positive while a child is still to be reaped and -1 otherwise.
 */
#include "tests/wine/wine_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/e2e/cli_harness.h"

namespace wine_test {
namespace {

// A file that does not exist yet reads as empty, so the log can be polled before the peer has made
// it.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

// WinPath("/tmp/w", true) gives Z:\tmp\w\. The ending matters for the work folder, because the
// peer appends file names such as log.txt directly to it.
std::string WinPath(const std::string& linuxPath, bool bFolder) {
  std::string w = "Z:" + linuxPath;
  for (char& c : w) {
    if (c == '/') c = '\\';
  }
  if (bFolder && w.back() != '\\') w += '\\';
  return w;
}

WinPeer::~WinPeer() {
  // Without this test, an m_pid of -1 would turn into a signal to process group 1's number, that
  // is, to process 1.
  if (m_pid > 0) {
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

void WinPeer::Listen(const std::string& save, int port, const std::vector<std::string>& drops) {
  std::vector<std::string> args{WinPath(m_work, true), WinPath(save, true), "listen", std::to_string(port)};
  for (const std::string& d : drops) args.push_back(WinPath(d));
  Start(args);
}

void WinPeer::Connect(const std::string& save, int port, const std::vector<std::string>& drops) {
  std::vector<std::string> args{WinPath(m_work, true), WinPath(save, true), "connect",
                                "127.0.0.1:" + std::to_string(port)};
  for (const std::string& d : drops) args.push_back(WinPath(d));
  Start(args);
}

void WinPeer::Start(const std::vector<std::string>& args) {
  e2e::MakeDirs(m_work);
  // A leftover stop.txt would disconnect the new run at once, and an old result.txt would make the
  // peer's closing MoveFileA fail.
  for (const char* f : {"log.txt", "stop.txt", "result.txt", "result.tmp", "wine.out"}) {
    std::remove((m_work + "/" + f).c_str());
  }
  std::vector<std::string> all{CORVANE_RUN_WINE, CORVANE_WINE_PREFIX, CORVANE_WIN_PEER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in all, which must not change from here until execv.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::string out = m_work + "/wine.out";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // Wine, its display and the program: one group that the test can end
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    unsetenv("CORVANE_SECRET");
    unsetenv("CORVANE_CLASSIC");
    execv(argv[0], argv.data());
    // Reached only when execv fails; Wait then returns 127. _exit skips the exit handlers and
    // stdio buffers copied from the test process.
    _exit(127);
  }
  // Set by parent and child alike, so the group exists whichever runs first and a kill of -m_pid
  // finds it.
  if (pid > 0) setpgid(pid, pid);
  m_pid = pid;
}

// The wait ends either when the port listens or when the child has ended; the final test of m_pid
// tells the two apart. An ended child is reaped here, so a later Wait returns -1 instead of its
// exit code.
bool WinPeer::WaitListening(int port, int timeoutMs) {
  return e2e::WaitUntil(
      [&] {
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
          m_pid = -1;
          return true;
        }
        return m_pid <= 0 || e2e::IsListening(static_cast<std::uint16_t>(port));
      },
      timeoutMs) &&
         m_pid > 0;
}

void WinPeer::PressDisconnect() { e2e::WriteText(m_work + "/stop.txt", "stop\n"); }

int WinPeer::Wait(int timeoutMs) {
  int code = -1;
  const bool bEnded = e2e::WaitUntil(
      [&] {
        int status = 0;
        if (m_pid <= 0) return true;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        // An end by a signal has no exit code and counts as -1.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
      },
      timeoutMs);
  if (!bEnded) {
    // The time ran out with the child not reaped, so m_pid still names its group; waitpid then
    // collects the killed child.
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  return code;
}

std::vector<std::string> WinPeer::LogLines() const { return Lines(m_work + "/log.txt"); }

bool WinPeer::HasLine(const std::string& line) const {
  for (const std::string& l : LogLines()) {
    if (l == line) return true;
  }
  return false;
}

bool WinPeer::HasLineStartingWith(const std::string& start) const {
  for (const std::string& l : LogLines()) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

bool WinPeer::WaitForLine(const std::string& line, int timeoutMs) const {
  return e2e::WaitUntil([&] { return HasLine(line); }, timeoutMs);
}

int WinPeer::Count(const std::string& key) const {
  for (const std::string& l : Lines(m_work + "/result.txt")) {
    // The key must start the line and be followed by a space: "sent" matches "sent 3", read from
    // offset 5, but not "not-sent 3".
    if (l.rfind(key + " ", 0) == 0) return std::atoi(l.c_str() + key.size() + 1);
  }
  return -1;
}

std::vector<std::string> WinPeer::Queue() const {
  std::vector<std::string> q;
  for (const std::string& l : Lines(m_work + "/result.txt")) {
    if (l.rfind("queue ", 0) == 0) q.push_back(l.substr(6));
  }
  return q;
}

std::string WinPeer::Describe() const {
  std::string s = "--- Windows end's log:\n";
  for (const std::string& l : LogLines()) s += l + "\n";
  s += "--- Windows end's result:\n" + Slurp(m_work + "/result.txt");
  s += "--- Wine's output:\n" + Slurp(m_work + "/wine.out");
  return s;
}

}  // namespace wine_test
