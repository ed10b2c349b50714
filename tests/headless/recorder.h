// Test support for the headless backend: a dialog procedure that records what reaches it, a
// user-interface thread that runs the window's loop, and bounded waiting.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/headless/headless.h"
#include "ui/ui.h"

namespace headless_test {

struct Received {
  ui::Handle hWnd;
  unsigned msg;
  ui::WParam wParam;
  ui::LParam lParam;
  std::thread::id thread;
  std::vector<std::string> paths;  // MSG_DROPFILES: the drop's paths as the handler read them
};

// Everything the recording procedures saw, in order.
class Recorder {
 public:
  void Add(Received r) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_all.push_back(std::move(r));
  }
  std::vector<Received> All() {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_all;
  }
  std::vector<Received> Of(unsigned msg) {
    std::vector<Received> out;
    for (const Received& r : All()) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_all.clear();
  }

 private:
  std::mutex m_mu;
  std::vector<Received> m_all;
};

Recorder& Rec();

// Records every message; INITDIALOG sizes the window to 300 x 200 at (100, 100); DROPFILES reads
// and releases the drop; ACCEPT takes the waiting connection and closes it.
std::intptr_t RecordingProc(ui::Handle h, unsigned msg, ui::WParam wParam, ui::LParam lParam);

// Waits at most timeoutMs for pred to hold.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs fn on a thread of its own and waits at most timeoutMs for it. True when it returned; on
// time-out the failure is reported and the program ends, as a hung call must not hang the run.
template <class Fn>
bool ReturnsWithin(int timeoutMs, Fn fn) {
  std::atomic<bool> done{false};
  std::thread t([&done, &fn] {
    fn();
    done.store(true);
  });
  if (!WaitUntil([&done] { return done.load(); }, timeoutMs)) {
    ADD_FAILURE() << "a call did not return within " << timeoutMs << " ms";
    std::abort();
  }
  t.join();
  return true;
}

// The window made and its loop run on a thread of its own.
class UiThread {
 public:
  explicit UiThread(ui::WindowProc proc = RecordingProc);
  ~UiThread();
  // Posts the quit message with code and waits (bounded) for the loop to end; its result.
  int Quit(int code);
  bool Ended() const { return m_ended.load(); }
  // Waits (bounded) for the loop to end by itself; its result, or -1 on time-out.
  int Join();
  ui::Handle Dlg() const { return m_dlg.load(); }
  std::thread::id Id() const { return m_id; }

 private:
  std::thread m_thread;
  std::atomic<ui::Handle> m_dlg{nullptr};
  std::atomic<bool> m_ready{false};
  std::atomic<bool> m_ended{false};
  std::atomic<int> m_code{-1};
  std::thread::id m_id;
};

// Resets the backend around each test.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::headless::Reset();
    Rec().Clear();
  }
  void TearDown() override {
    ui::headless::Reset();
    Rec().Clear();
  }
};

}  // namespace headless_test
