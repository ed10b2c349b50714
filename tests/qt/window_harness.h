// The program's main window on the Qt face, run on the test's own thread, and a corvane-cli
// peer in a process of its own.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/mywnd.h"

class QWidget;

namespace qttest {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return m_path; }  // without a final slash

 private:
  std::string m_path;
};

// Writes a file of n pseudo-random bytes (seeded), making its folders.
bool WriteFile(const std::string& path, std::size_t n, unsigned seed);
// True when two folder trees hold the same names and bytes.
bool SameTree(const std::string& a, const std::string& b);

// g_wnd made on the Qt face with its save folder in a temporary folder; closed at the end as
// the user closes it.
class QtWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::vector<std::string> Log();
  std::vector<std::string> Queue();
  // Serves the window until the log holds a line equal to text, at most timeoutMs.
  bool WaitForLog(const std::string& text, int timeoutMs = 5000);
  int CountLog(const std::string& text);
  QWidget* Widget(int id);
  QWidget* Window();

  TempDir m_tmp;
  std::string m_saveDir;  // ends in a slash
};

// corvane-cli with arguments in a process of its own; its stdout is collected line by line.
class CliPeer {
 public:
  explicit CliPeer(const std::vector<std::string>& args);
  ~CliPeer();  // ends the process if it still runs
  bool Finished() const { return m_pState->bFinished.load(); }
  int ExitCode() const { return m_pState->nExit.load(); }
  // True once a line of stdout contains text.
  bool HasLine(const std::string& text) const;
  std::string Output() const;

 private:
  struct State {
    std::atomic<bool> bFinished{false};
    std::atomic<int> nExit{-1};
    std::atomic<long> nPid{0};
    std::vector<std::string> lines;  // under the harness's lock
  };
  std::shared_ptr<State> m_pState;
  std::thread m_reader;
};

}  // namespace qttest
