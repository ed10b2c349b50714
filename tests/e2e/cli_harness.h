// Runs corvane-cli as real processes on loopback and looks at what they leave behind.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The corvane-cli binary that the tests run: the one built beside them, or the one that the
// environment variable CORVANE_CLI_UNDER_TEST names (to run the tests against another build).
const char* CliPath();

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

 private:
  std::string m_path;
};

// Makes the folders along path (the path itself included).
void MakeDirs(const std::string& path);
// Writes a file of size bytes of content derived from seed (its folders made first).
void WriteFile(const std::string& path, std::size_t size, std::uint32_t seed);
void WriteText(const std::string& path, const std::string& text);
std::string ReadAll(const std::string& path);
// -1 when the path does not exist.
long long FileSize(const std::string& path);

// A sparse file of size bytes whose only data is a short mark at each of the given offsets.
bool WriteSparse(const std::string& path, long long size, const std::vector<long long>& marks);
// Empty when the two files hold the same bytes, else where they first differ; read block by block.
std::string CompareFiles(const std::string& a, const std::string& b);

// The bytes of every file below root, names that begin with a dot included; 0 when root is missing.
long long TreeBytes(const std::string& root);
// Checks cond every few milliseconds until it holds (true) or timeoutMs have passed (false).
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs);

// What a tree looks like to a user: every file (size and content) and every folder, by path
// relative to the tree's root. Folders end in '/'.
struct Entry {
  bool bFolder = false;
  long long size = 0;
  std::string absPath;
};
using Tree = std::map<std::string, Entry>;
Tree ReadTree(const std::string& root);
// The tree as the peer saves it: names that begin with a dot left out, and folders that end up
// holding no file left out too.
Tree AsSent(const Tree& source);
// Empty when equal; else a description of the first differences (names, sizes, then bytes).
std::string CompareTrees(const Tree& expected, const Tree& actual);

// A loopback port that nothing listens on (bound and released at once).
std::uint16_t FreePort();

// One corvane-cli process, its stdout and stderr kept in files of the given folder.
class Cli {
 public:
  Cli() = default;
  ~Cli();  // kills a process still running
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  // Starts corvane-cli with args in the folder cwd; name tells its output files apart.
  void Start(const std::vector<std::string>& args, const std::string& cwd, const std::string& name);
  // The same with standard error on a pseudo-terminal columns wide (stdout still to a file).
  void StartOnTerminal(const std::vector<std::string>& args, const std::string& cwd, const std::string& name,
                       int columns);
  // Gives the terminal a new width (the process gets SIGWINCH).
  void ResizeTerminal(int columns);
  // Everything written to the terminal so far.
  std::string TerminalText() const;
  // Waits at most timeoutMs for the exit; the exit code, or -1 (and the process killed) on
  // time-out, or 128 + signal when a signal ended it.
  int Wait(int timeoutMs);
  void Signal(int sig);
  pid_t Pid() const { return m_pid; }
  bool Running();
  std::vector<std::string> LogLines() const;  // stdout, one entry a line
  std::string Err() const;                    // stderr
  // Waits at most timeoutMs until stdout holds a line equal to line.
  bool WaitForLine(const std::string& line, int timeoutMs);

 private:
  void Launch(const std::vector<std::string>& args, const std::string& cwd, const std::string& name, int columns);

  pid_t m_pid = -1;
  int m_status = -1;
  int m_terminal = -1;  // the pseudo-terminal's master side
  std::thread m_reader;
  mutable std::mutex m_textLock;
  std::string m_text;
  std::string m_out;
  std::string m_err;
};

// True once something on this machine listens on port (read from /proc/net/tcp and tcp6).
bool IsListening(std::uint16_t port);

// A listen end that listens: tries free ports until one works. Returns the port.
std::uint16_t StartListen(Cli* listen, std::vector<std::string> args, const std::string& cwd,
                          const std::string& name = "listen");

// Runs a whole process with a time limit and returns its exit code (-1 on time-out).
int RunCli(const std::vector<std::string>& args, const std::string& cwd, const std::string& name,
           int timeoutMs, std::vector<std::string>* pLog = nullptr);

}  // namespace e2e
