#include "framework/thread.h"

#include "ui/ui.h"

namespace {
// Recorded between the refusal test and the creation, so that a second Start is refused and a
// thread that ends itself before Start has stored its handle leaves no stale record.
ThreadHandle const kStarting = reinterpret_cast<ThreadHandle>(static_cast<std::intptr_t>(1));
}  // namespace

CTHREAD::CTHREAD() : m_hThread(nullptr), m_pfnStart(nullptr), m_dwThreadId(0) {}

CTHREAD::~CTHREAD() {
  if (IsRecorded()) Terminate(0);
}

bool CTHREAD::Start(ThreadRoutine routine, void* param, int priority, std::uint32_t /*flags*/) {
  ThreadHandle expected = nullptr;
  if (!m_hThread.compare_exchange_strong(expected, kStarting)) {
    ui::ShowMessageBox("このThreadは既に作られています。", "警告", ui::BoxIcon::kError);
    return false;
  }
  m_pfnStart = routine;
  ThreadHandle h = ThreadCreate(routine, param, priority, &m_dwThreadId);
  if (h == nullptr) {
    m_hThread.store(nullptr);
    ui::ShowMessageBox("スレッドが作れませんでした", "エラー", ui::BoxIcon::kError);
    return false;
  }
  expected = kStarting;
  if (!m_hThread.compare_exchange_strong(expected, h)) ThreadRelease(h);  // it has ended already
  return true;
}

void CTHREAD::Exit(std::uint32_t code) {
  ThreadHandle h = m_hThread.exchange(nullptr);
  if (h != nullptr && h != kStarting) ThreadRelease(h);
  ThreadExitCurrent(code);
}

bool CTHREAD::Terminate(std::uint32_t code) {
  ThreadHandle h = m_hThread.exchange(nullptr);
  if (h != nullptr && h != kStarting) {
    ThreadTerminate(h, code);
    ThreadRelease(h);
  }
  return true;
}

bool CTHREAD::IsRecorded() const { return m_hThread.load() != nullptr; }
