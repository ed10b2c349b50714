// Win32 threads, a critical section, an auto-reset event, Sleep, timeGetTime and the performance counter.
#include <windows.h>
#include <mmsystem.h>

#include "platform/thread.h"

namespace {

// What the new thread needs: handed over on the heap, released by the thread before it runs.
struct StartBlock {
  ThreadRoutine routine;
  void* param;
};

DWORD WINAPI ThreadEntry(LPVOID p) {
  const StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  return block.routine(block.param);
}

}  // namespace

ThreadHandle ThreadCreate(ThreadRoutine routine, void* param, int priority, std::uint32_t* id) {
  StartBlock* block = new StartBlock{routine, param};
  DWORD dwId = 0;
  // Created suspended so that the priority is in force before the routine runs.
  HANDLE h = CreateThread(nullptr, 0, ThreadEntry, block, CREATE_SUSPENDED, &dwId);
  if (!h) {
    delete block;
    return nullptr;
  }
  SetThreadPriority(h, priority);
  if (id) *id = dwId;
  ResumeThread(h);
  return h;
}

void ThreadExitCurrent(std::uint32_t code) {
  ExitThread(code);
}

void ThreadTerminate(ThreadHandle h, std::uint32_t code) {
  if (h) TerminateThread(static_cast<HANDLE>(h), code);
}

void ThreadRelease(ThreadHandle h) {
  if (h) CloseHandle(static_cast<HANDLE>(h));
}

std::uint32_t ThreadCurrentId() { return GetCurrentThreadId(); }

void SleepMs(int ms) { Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

std::uint32_t TimeMs() { return timeGetTime(); }

std::uint64_t TimeMicros() {
  static const LONGLONG s_nFrequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 1000;
  }();
  LARGE_INTEGER now;
  if (!QueryPerformanceCounter(&now)) return static_cast<std::uint64_t>(timeGetTime()) * 1000u;
  const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  const auto freq = static_cast<std::uint64_t>(s_nFrequency);
  return ticks / freq * 1000000u + ticks % freq * 1000000u / freq;
}

int CpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

void SpinPause() { YieldProcessor(); }

PlatLock::PlatLock() : m_p(new CRITICAL_SECTION) {
  InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(m_p));
}

PlatLock::~PlatLock() {
  DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(m_p));
  delete static_cast<CRITICAL_SECTION*>(m_p);
}

void PlatLock::Lock() { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_p)); }

void PlatLock::Unlock() { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_p)); }

PlatEvent::PlatEvent() : m_p(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

PlatEvent::~PlatEvent() {
  if (m_p) CloseHandle(static_cast<HANDLE>(m_p));
}

void PlatEvent::Set() {
  if (m_p) SetEvent(static_cast<HANDLE>(m_p));
}

bool PlatEvent::Wait(int timeoutMs) {
  if (!m_p) {
    SleepMs(timeoutMs < 0 ? 0 : timeoutMs);
    return false;
  }
  const DWORD t = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return WaitForSingleObject(static_cast<HANDLE>(m_p), t) == WAIT_OBJECT_0;
}
