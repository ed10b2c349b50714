// A corvane-cli process started by a test: its output in a file, stopped only by its pid.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace faults_test {

class Child {
 public:
  ~Child();
  // Sets a variable ("NAME=value") in the environment of the programs that Start starts.
  void AddEnv(const std::string& assignment) { m_env.push_back(assignment); }
  // Starts the program with args, stdout and stderr into outPath. fileSizeLimit > 0: no file of
  // the process may grow beyond it (writes past it fail, as on a full disk).
  bool Start(const std::vector<std::string>& args, const std::string& outPath, long fileSizeLimit = 0);
  // Kills it (SIGKILL) and reaps it.
  void Kill();
  // Waits at most timeoutMs for it to end; its exit code, or -1 on time-out or a signal.
  int Wait(int timeoutMs);
  bool Running() const { return m_pid > 0; }
  // What it has printed so far.
  std::string Output() const;
  // Waits at most timeoutMs until its output holds text.
  bool WaitForOutput(const std::string& text, int timeoutMs);

 private:
  pid_t m_pid = -1;
  std::string m_out;
  std::vector<std::string> m_env;
};

}  // namespace faults_test
