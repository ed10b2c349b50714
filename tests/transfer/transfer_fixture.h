// The main window on its own user-interface thread, connected over loopback to a hand-made peer
// that reads and writes packets directly; counts of the window's events; small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/mywnd.h"
#include "link/protocol.h"
#include "platform/thread.h"
#include "tests/common/window_fixture.h"

namespace transfer_test {

// One packet as the peer saw it, payload in plain bytes.
struct Packet {
  std::int32_t command = 0;
  std::int32_t handle = 0;
  std::int32_t size = 0;
  std::int32_t length = 0;
  std::string payload;
};

// The other end of the connection, driven by the test.
class Peer {
 public:
  ~Peer();
  void Adopt(Socket s);
  void Close();
  // Closes the socket as the end of a killed process does: no shutdown first, so data left
  // unread makes the system reset the connection.
  void CloseAsIfKilled();
  Socket Sock() const { return m_sock; }
  // Reads one packet; false when none came within timeoutMs or the stream ended.
  bool Recv(Packet* p, int timeoutMs = 5000);
  // Sends a header with `length` as given and `payload` behind it (its size may differ from length).
  bool SendRaw(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length,
               const std::string& payload);
  // Sends a packet whose length is the payload's size.
  bool Send(std::int32_t command, std::int32_t handle, std::int32_t size, const std::string& payload = "");
  // A text payload with its NUL.
  bool SendText(std::int32_t command, const std::string& text, std::int32_t size = 0);
  // True when the stream ends (or fails) within timeoutMs, the data before the end dropped.
  bool WaitForEnd(int timeoutMs = 5000);

 private:
  Socket m_sock = kNoSocket;
  PlatLock m_lock;
};

class TransferFixture : public testing_support::WindowFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes a new connection from the window to a fresh peer (the window connects).
  void Connect();
  // The user's Disconnect; waits until both workers have ended.
  void DisconnectAndWait();
  // Queue contents, and filling it on the user-interface thread.
  std::vector<std::string> Queue();
  void SetQueue(const std::vector<std::string>& entries, int selection = -1);
  void SetKeepFolders(bool checked);
  // Waits until the log holds `text` (exactly) and returns its index, or -1.
  int IndexOfLog(const std::string& text, int timeoutMs = 5000);

  static int Events(WndEvent e);
  // Waits until the count of e reaches n.
  static bool WaitEvents(WndEvent e, int n, int timeoutMs = 5000);

  // Files below the temporary folder.
  std::string Src(const std::string& rel) const { return m_tmp.Path() + "/src/" + rel; }
  std::string Saved(const std::string& rel) const { return m_saveDir + rel; }

  Peer m_peer;

 private:
  static void OnEvent(WndEvent e, const WndEventInfo& info, void* ctx);
  static std::atomic<int> s_events[32];
};

// Writes bytes to a file, making its folders; reads a whole file (false when it cannot).
void WriteFile(const std::string& path, const std::string& bytes);
bool ReadFile(const std::string& path, std::string* bytes);
bool Exists(const std::string& path);
// A text's wire form as this program's peers see it (for the POSIX build: '/' becomes '\').
std::string Wire(const std::string& osText);
// Bytes that differ from position to position.
std::string Pattern(std::size_t n, unsigned seed = 1);

}  // namespace transfer_test
