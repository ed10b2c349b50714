// Runs the program's main window on a user-interface thread of its own for in-process tests.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mywnd.h"
#include "platform/thread.h"

namespace testing_support {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return m_path; }  // ends without a separator

 private:
  std::string m_path;
};

// The main window with its loop on a thread of its own; the save folder in a temporary folder.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Carries fn out on the user-interface thread and waits for it.
  void OnUi(void (*fn)(void*), void* ctx);
  // Waits at most timeoutMs until the log holds a line equal to text; true when it does.
  bool WaitForLog(const std::string& text, int timeoutMs = 5000);
  int CountLog(const std::string& text);
  // Waits until the log holds at least n lines equal to text.
  bool WaitForCount(const std::string& text, int n, int timeoutMs = 5000);
  std::vector<std::string> Log();
  // Waits until both workers of every connection have ended.
  bool WaitWorkersEnded(int timeoutMs = 5000);

  TempFolder m_tmp;
  std::string m_saveDir;

 private:
  static std::uint32_t UiThread(void* self);
  PlatEvent m_evReady;
  PlatEvent m_evDone;
  ThreadHandle m_hUi = nullptr;
};

// A free loopback port: bound and released at once.
std::uint16_t FreePort();
// A connected blocking client socket to 127.0.0.1:port, or kNoSocket.
Socket ConnectLoopback(std::uint16_t port, std::uint32_t addrNet = 0x0100007Fu);

}  // namespace testing_support
