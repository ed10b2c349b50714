/*
 * Builds test files and folder trees, starts the CLI as a child process and reads back what it
 * left. Cli forks and execs with stdout going to a file and stderr to a file or a pseudo-terminal.
 * A reader thread collects the terminal's text under a lock. m_status stays negative until waitpid
 * has collected the child, and Wait, Running, Signal and the destructor go by it. Tests compare
 * trees by reading both sides with ReadTree, filtering the source with AsSent and passing the two
 * to CompareTrees.
 */
#include "tests/e2e/cli_harness.h"

#include "tests/common/test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace e2e {

const char* CliPath() {
  const char* other = std::getenv("CORVANE_CLI_UNDER_TEST");
  // A variable that is set but empty counts as unset.
  return other != nullptr && other[0] != '\0' ? other : CORVANE_CLI;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/corvane-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; throwing from a destructor would end the test
  // program.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

void WriteFile(const std::string& path, std::size_t size, std::uint32_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  // Multiplying by an odd number modulo 2^32 is one-to-one, so different seeds start from
  // different states. Seed 0 starts from 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t done = 0; done < size;) {
    // The last block may be short: 1500000 bytes go out as 1048576 and then 451424. Size 0 skips
    // the loop and leaves an empty file.
    const std::size_t n = std::min(buf.size(), size - done);
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      buf[i] = static_cast<char>(x);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  // A failed open shows here too, because the stream keeps its error state through the writes.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives an empty string, so LogLines and Err return nothing until
  // the child has made its files.
  ss << in.rdbuf();
  return ss.str();
}

long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool WriteSparse(const std::string& path, long long size, const std::vector<long long>& marks) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // Sets the length without writing data, so the gaps can stay holes. A mark too near the end
  // makes the file longer: "mark@100" takes 8 bytes and needs a size of at least 108.
  bool ok = ::ftruncate(fileno(f), size) == 0;
  for (long long at : marks) {
    ok = ok && ::fseeko(f, at, SEEK_SET) == 0 && std::fprintf(f, "mark@%lld", at) > 0;
  }
  // fclose comes first so that it runs even when ok is false; it also flushes, so a late write
  // error still counts.
  return std::fclose(f) == 0 && ok;
}

std::string CompareFiles(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  std::string result;
  if (fa == nullptr || fb == nullptr) {
    result = "cannot open";
  } else {
    std::vector<char> ba(1 << 20), bb(1 << 20);
    long long at = 0;
    for (;;) {
      const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa);
      const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
      // The offset reported is the start of the block, not the differing byte: a difference at
      // 1500000 is reported at 1048576.
      if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) {
        result = "differ in the block at " + std::to_string(at);
        break;
      }
      if (na == 0) break;
      at += static_cast<long long>(na);
    }
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return result;
}

long long TreeBytes(const std::string& root) {
  long long total = 0;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  // An error in the walk ends it with the total so far instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Separate from ec, so a file that vanishes before its size is read adds nothing and does not
    // stop the walk.
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      const auto n = it->file_size(e2);
      if (!e2) total += static_cast<long long>(n);
    }
  }
  return total;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // cond is checked before the clock, so it runs at least once even with a time-out of 0.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  if (!fs::is_directory(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    Entry e;
    e.absPath = it->path().string();
    if (it->is_directory()) {
      e.bFolder = true;
      // The trailing slash must match the folder keys that AsSent cuts out of file paths.
      tree[rel + "/"] = e;
    } else {
      e.size = static_cast<long long>(it->file_size());
      tree[rel] = e;
    }
  }
  return tree;
}

namespace {
bool HasDotPart(const std::string& rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    // Only the first character of each part counts: "sub/.gitignore" matches at its second part,
    // "a.txt" does not.
    if (rel[i] == '.') return true;
    const std::size_t j = rel.find('/', i);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return false;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // A short last read puts the stream in a failed state, but gcount still gives the bytes it
    // got. The next read then gives 0 on both sides, which means equal.
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}
}  // namespace

Tree AsSent(const Tree& source) {
  Tree out;
  for (const auto& [rel, e] : source) {
    if (e.bFolder || HasDotPart(rel)) continue;
    out[rel] = e;
    // every folder above a file that goes
    for (std::size_t k = rel.find('/'); k != std::string::npos; k = rel.find('/', k + 1)) {
      // "sub/deep/x.txt" adds "sub/" and "sub/deep/". at() throws if source lacks a folder; a tree
      // from ReadTree holds them all.
      const std::string folder = rel.substr(0, k + 1);
      out[folder] = source.at(folder);
    }
  }
  return out;
}

std::string CompareTrees(const Tree& expected, const Tree& actual) {
  std::string diff;
  for (const auto& [rel, e] : expected) {
    auto it = actual.find(rel);
    if (it == actual.end()) {
      diff += "missing: " + rel + "\n";
    } else if (e.bFolder != it->second.bFolder) {
      diff += "kind differs: " + rel + "\n";
    } else if (!e.bFolder && e.size != it->second.size) {
      diff += "size differs: " + rel + " " + std::to_string(e.size) + " vs " + std::to_string(it->second.size) + "\n";
    } else if (!e.bFolder && !SameBytes(e.absPath, it->second.absPath)) {
      diff += "content differs: " + rel + "\n";
    }
  }
  for (const auto& [rel, e] : actual) {
    if (expected.count(rel) == 0) diff += "unexpected: " + rel + "\n";
  }
  return diff;
}

std::uint16_t FreePort() { return testing_support::ReservePort(); }

Cli::~Cli() {
  // Once collected, the pid may belong to another process, so it must not be signalled any more.
  if (m_pid > 0 && m_status < 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_reader.joinable()) m_reader.join();  // the terminal's last reader ends with the process
  if (m_terminal >= 0) ::close(m_terminal);
}

void Cli::Start(const std::vector<std::string>& args, const std::string& cwd, const std::string& name) {
  Launch(args, cwd, name, 0);
}

void Cli::StartOnTerminal(const std::vector<std::string>& args, const std::string& cwd, const std::string& name,
                          int columns) {
  Launch(args, cwd, name, columns);
}

void Cli::ResizeTerminal(int columns) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(m_terminal, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the terminal's process group
}

std::string Cli::TerminalText() const {
  std::lock_guard<std::mutex> lk(m_textLock);
  return m_text;
}

void Cli::Launch(const std::vector<std::string>& args, const std::string& cwd, const std::string& name,
                 int columns) {
  // The join must come before the close and the clear, because the reader uses both m_terminal and
  // m_text. It blocks if the earlier process still runs.
  if (m_reader.joinable()) m_reader.join();  // a process started before has ended (Wait)
  if (m_terminal >= 0) ::close(m_terminal);
  m_terminal = -1;
  m_text.clear();
  int slave = -1;
  if (columns > 0) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    if (::openpty(&m_terminal, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(m_terminal, F_SETFD, FD_CLOEXEC);  // not into the processes started later
  }
  m_out = cwd + "/" + name + ".out";
  m_err = cwd + "/" + name + ".err";
  m_status = -1;
  std::vector<std::string> all{CliPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so all must be complete before this loop and must outlive
  // the execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child makes only system calls until execv: other threads may have held the heap's lock at
  // the fork, and they do not exist in the child.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before chdir, so a relative cwd gives the same files that the parent reads later.
    const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // _exit leaves the test program's exit handlers and buffered output alone in the child.
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    if (slave >= 0) {
      // Its own session with the terminal as its controlling one, so a resize reaches it.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 2);
      ::close(slave);
      ::close(m_terminal);
    } else {
      ::dup2(err, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  m_pid = pid;
  // The parent must give up its copy of the child's side, or the reader would never see the
  // terminal end.
  if (slave >= 0) {
    ::close(slave);
    // Drains the terminal (a full one would stop the process) until the process has gone.
    m_reader = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(m_terminal, buf, sizeof buf);
        // On Linux, read fails with EIO once the child's side is closed everywhere, so an error is
        // the normal end here.
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        // Taken only after the blocking read, so TerminalText never waits for new output.
        std::lock_guard<std::mutex> lk(m_textLock);
        m_text.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
}

int Cli::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Skipped when the status is already collected, so Wait may follow Running or be called again.
  // After a time-out a second call gives 137, from the SIGKILL.
  while (m_status < 0) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_status = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      m_status = status;
      if (m_reader.joinable()) m_reader.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Everything the process wrote to its terminal is read before its exit counts: the reader ends
  // at the terminal's end, which comes once the process (the only holder of its side) is gone.
  if (m_reader.joinable()) m_reader.join();
  if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
  // SIGTERM is 15 and gives 143.
  return WIFSIGNALED(m_status) ? 128 + WTERMSIG(m_status) : -1;
}

void Cli::Signal(int sig) {
  if (m_pid > 0 && m_status < 0) ::kill(m_pid, sig);
}

bool Cli::Running() {
  if (m_pid <= 0 || m_status >= 0) return false;
  int status = 0;
  // waitpid hands out a status once, so it is kept for Wait. A child stopped by SIGSTOP still
  // counts as running.
  if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
    m_status = status;
    return false;
  }
  return true;
}

std::vector<std::string> Cli::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(m_out));
  // A last line without its newline is returned too, so a line still being written may show cut
  // short.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Cli::Err() const { return ReadAll(m_err); }

bool Cli::WaitForLine(const std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The whole log is read again each round. Unlike WaitUntil, a time-out of 0 returns false
  // without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& l : LogLines()) {
      if (l == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool IsListening(std::uint16_t port) {
  char want[8];
  // Port 8080 becomes ":1F90" and port 80 ":0050", always five characters.
  std::snprintf(want, sizeof want, ":%04X", port);
  // A listener of every address is one IPv6 socket that takes IPv4 too: it shows in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      // 0A is the kernel's LISTEN state. Only the end of "address:port" is compared, so a listener
      // on any address counts.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

std::uint16_t StartListen(Cli* listen, std::vector<std::string> args, const std::string& cwd,
                          const std::string& name) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreePort();
    std::vector<std::string> all{"listen", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    listen->Start(all, cwd, name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Running ends the wait early when the process exits, for example because the port was taken
    // after FreePort released it.
    while (std::chrono::steady_clock::now() < deadline && listen->Running()) {
      if (IsListening(port)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    listen->Wait(1000);  // it could not bind (the port was taken meanwhile): another one
  }
  throw std::runtime_error("listen did not start");
}

int RunCli(const std::vector<std::string>& args, const std::string& cwd, const std::string& name, int timeoutMs,
           std::vector<std::string>* pLog) {
  Cli cli;
  cli.Start(args, cwd, name);
  const int code = cli.Wait(timeoutMs);
  // Read after Wait, so the log is complete, or holds what was written before the kill on a
  // time-out.
  if (pLog != nullptr) *pLog = cli.LogLines();
  return code;
}

}  // namespace e2e
