// TaskRunner: a state word between the two threads. The receiving thread moves it from idle to
// due; whichever thread moves it from due to running runs the task; the runner's thread marks it
// done, and Settle makes it idle again.
#include "receive/task_runner.h"

namespace {

constexpr int kSpinMicros = 500;  // longer than the gap between two small files of a stream
constexpr int kPausesPerLook = 16;
constexpr int kSleepMs = 100;      // longest sleep between two looks (covers a missed wake-up)

}  // namespace

TaskRunner::TaskRunner(TaskFn fn, void* ctx, int spinMicros)
    : m_fn(fn), m_ctx(ctx), m_nSpinMicros(spinMicros >= 0 ? spinMicros : CpuCount() > 2 ? kSpinMicros : 0) {}

TaskRunner::~TaskRunner() {
  Settle();
  if (m_hThread == nullptr) return;
  m_bQuit.store(true, std::memory_order_seq_cst);
  m_evTask.Set();
  m_evEnded.Wait(-1);
  ThreadRelease(m_hThread);
}

void TaskRunner::Hand() {
  if (m_hThread == nullptr && !m_bNoThread) {
    m_hThread = ThreadCreate(ThreadMain, this, kThreadPriorityNormal, nullptr);
    m_bNoThread = m_hThread == nullptr;
  }
  m_nState.store(kDue, std::memory_order_seq_cst);
  // Seen together with the thread's own store of m_bSleeps (both sequentially consistent): either
  // the thread sees the task before it sleeps, or this wakes it.
  if (m_bSleeps.load(std::memory_order_seq_cst)) m_evTask.Set();
}

void TaskRunner::Settle() {
  int state = m_nState.load(std::memory_order_acquire);
  if (state == kIdle) return;
  if (state == kDue && m_nState.compare_exchange_strong(state, kRunning, std::memory_order_acq_rel)) {
    m_fn(m_ctx);  // the thread has not begun it: done here
    ++m_nInSettle;
  } else {
    while (m_nState.load(std::memory_order_acquire) != kDone) SpinPause();
  }
  m_nState.store(kIdle, std::memory_order_release);
}

std::uint32_t TaskRunner::ThreadMain(void* self) {
  auto* runner = static_cast<TaskRunner*>(self);
  runner->Loop();
  runner->m_evEnded.Set();  // the last touch of the runner by this thread
  return 0;
}

void TaskRunner::Loop() {
  std::uint64_t idleSince = TimeMicros();
  while (!m_bQuit.load(std::memory_order_acquire)) {
    int state = m_nState.load(std::memory_order_acquire);
    if (state == kDue && m_nState.compare_exchange_strong(state, kRunning, std::memory_order_acq_rel)) {
      m_fn(m_ctx);
      m_nOnThread.fetch_add(1, std::memory_order_relaxed);
      m_nState.store(kDone, std::memory_order_release);
      idleSince = TimeMicros();
      continue;
    }
    if (TimeMicros() - idleSince < static_cast<std::uint64_t>(m_nSpinMicros)) {
      for (int i = 0; i < kPausesPerLook; ++i) SpinPause();
      continue;
    }
    m_bSleeps.store(true, std::memory_order_seq_cst);
    if (m_nState.load(std::memory_order_seq_cst) != kDue && !m_bQuit.load(std::memory_order_seq_cst)) {
      m_evTask.Wait(kSleepMs);
    }
    m_bSleeps.store(false, std::memory_order_seq_cst);
    idleSince = TimeMicros();
  }
}
