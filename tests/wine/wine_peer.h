// The Windows end of the tests between corvane.exe under Wine and corvane-cli: win_peer.exe (the
// real main window, driven for one connection) started under Wine from a Linux test.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace wine_test {

// The Windows form of a Linux path, through Wine's drive Z: (a folder's ends in a backslash).
std::string WinPath(const std::string& linuxPath, bool bFolder = false);

class WinPeer {
 public:
  explicit WinPeer(std::string work) : m_work(std::move(work)) {}
  ~WinPeer();  // kills a run still going (its whole process group)
  WinPeer(const WinPeer&) = delete;
  WinPeer& operator=(const WinPeer&) = delete;

  // Starts the window on the Linux folder save, listening on 127.0.0.1:port, with the Linux paths
  // drops in its queue. The work folder's files of an earlier run are removed first.
  void Listen(const std::string& save, int port, const std::vector<std::string>& drops);
  // The same, connecting to 127.0.0.1:port.
  void Connect(const std::string& save, int port, const std::vector<std::string>& drops);
  // Waits until the window listens on port (false when it ended first or did not within timeoutMs).
  bool WaitListening(int port, int timeoutMs);
  // Presses Disconnect (through the work folder's stop.txt, which the window watches).
  void PressDisconnect();
  // Waits at most timeoutMs for the run to end; its exit code, or -1 (and the run killed).
  int Wait(int timeoutMs);
  // The window's log lines so far (UTF-8).
  std::vector<std::string> LogLines() const;
  bool HasLine(const std::string& line) const;
  bool HasLineStartingWith(const std::string& start) const;
  // Waits at most timeoutMs until the log holds a line equal to line.
  bool WaitForLine(const std::string& line, int timeoutMs) const;
  // The account of the window's events once the run ended ("received", "failed-in", "sent",
  // "present", "not-sent", "connected"); -1 for a key it does not hold.
  int Count(const std::string& key) const;
  // The queue's entries left when the run ended.
  std::vector<std::string> Queue() const;
  // Everything for a test's message: Wine's output and the log.
  std::string Describe() const;

 private:
  void Start(const std::vector<std::string>& args);

  std::string m_work;
  pid_t m_pid = -1;
};

}  // namespace wine_test
