// TaskRunner: one task at a time off the receiving thread. The receiving thread hands the task
// over and goes on; before it needs the task's outcome it settles it: waits while the runner's
// thread is at it, or does it itself when that thread has not begun it (a thread that sleeps would
// cost more to wake than the task takes). The runner's thread watches for a task for a short while
// after each one, then sleeps until the next is handed over.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/thread.h"

class TaskRunner {
 public:
  using TaskFn = void (*)(void* ctx);
  // Every task is fn(ctx); the thread is made at the first Hand (none: the tasks run in Settle).
  // spinMicros: how long the thread watches for the next task before it sleeps; negative: the
  // default for this machine (none on one or two processors).
  TaskRunner(TaskFn fn, void* ctx, int spinMicros = -1);
  // Settles the task handed over last, then ends the thread.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // The task is due: everything it reads is in place. Only when no task is due (after Settle).
  void Hand();
  // True while a task handed over has not been settled.
  bool Due() const { return m_nState.load(std::memory_order_relaxed) != kIdle; }
  // Returns once the task handed over last is done (at once when none is due); what it wrote is
  // then visible to the caller.
  void Settle();
  // How many tasks the thread ran, and how many Settle ran itself (for tests and measurements).
  std::uint32_t RanOnThread() const { return m_nOnThread.load(std::memory_order_relaxed); }
  std::uint32_t RanInSettle() const { return m_nInSettle; }

 private:
  enum State : int { kIdle, kDue, kRunning, kDone };
  static std::uint32_t ThreadMain(void* self);
  void Loop();

  const TaskFn m_fn;
  void* const m_ctx;
  const int m_nSpinMicros;
  std::atomic<int> m_nState{kIdle};
  std::atomic<bool> m_bQuit{false};
  std::atomic<bool> m_bSleeps{false};  // the thread sleeps on m_evTask, or is about to
  std::atomic<std::uint32_t> m_nOnThread{0};
  std::uint32_t m_nInSettle = 0;
  bool m_bNoThread = false;  // the thread could not be made: every task runs in Settle
  ThreadHandle m_hThread = nullptr;
  PlatEvent m_evTask;   // a task was handed over, or the end
  PlatEvent m_evEnded;  // the thread's last touch of this object
};
