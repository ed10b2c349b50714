// CTHREAD: one worker thread that is started from outside and ends itself.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/thread.h"

class CTHREAD {
 public:
  CTHREAD();
  // Stops a thread that is still recorded, as Terminate(0) does.
  ~CTHREAD();
  CTHREAD(const CTHREAD&) = delete;
  CTHREAD& operator=(const CTHREAD&) = delete;

  // Starts routine(param). Refused, with a warning box, while a thread is recorded; an error box
  // when the thread cannot be made. True when the thread runs.
  bool Start(ThreadRoutine routine, void* param, int priority, std::uint32_t flags);
  // Called by the object's own thread as its last act: clears the record and ends the thread.
  [[noreturn]] void Exit(std::uint32_t code);
  // Kills the recorded thread from outside and clears the record. Always true.
  bool Terminate(std::uint32_t code);
  // True while a thread is recorded.
  bool IsRecorded() const;

  std::atomic<ThreadHandle> m_hThread;  // the thread this object started; null when none is recorded
  ThreadRoutine m_pfnStart;             // the routine of the last Start
  std::uint32_t m_dwThreadId;           // the thread's identifier
};
