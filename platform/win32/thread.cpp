// Win32 threads, a critical section, an auto-reset event (a word and a count of releases that its
// waiters sleep on), Sleep, timeGetTime and the performance counter.
#include <windows.h>
#include <mmsystem.h>

#include "platform/thread.h"

#include <atomic>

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

// The event keeps its state in one word, so that a Set with nobody waiting and a Wait that finds
// the event set never call the system (under Wine each such call is a round trip to the server):
// 1 set, 0 clear with nobody waiting, -n clear with n waiters. A count of releases wakes the
// waiters: one release for each waiter that a Set lets go.
//
// The releases are counted in a word of their own that the waiters sleep on with WaitOnAddress
// (Windows 8 and later): a thread put to sleep and woken that way never asks the kernel's object
// manager, which under Wine is two round trips to the server (a semaphore's release and the
// waiter's wait, several hundred microseconds each on a busy machine). Where the system lacks it
// a semaphore counts the releases.
namespace {

using WaitOnAddressFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI*)(PVOID);

struct AddressWaits {
  WaitOnAddressFn pfnWait = nullptr;
  WakeByAddressFn pfnWakeOne = nullptr;
};

// Looked up once; both or neither.
const AddressWaits& SystemAddressWaits() {
  static const AddressWaits s_waits = [] {
    AddressWaits w;
    const HMODULE h = GetModuleHandleA("kernelbase.dll");
    if (h == nullptr) return w;
    const auto wait = reinterpret_cast<WaitOnAddressFn>(reinterpret_cast<void*>(GetProcAddress(h, "WaitOnAddress")));
    const auto wake =
        reinterpret_cast<WakeByAddressFn>(reinterpret_cast<void*>(GetProcAddress(h, "WakeByAddressSingle")));
    if (wait != nullptr && wake != nullptr) {
      w.pfnWait = wait;
      w.pfnWakeOne = wake;
    }
    return w;
  }();
  return s_waits;
}

struct EventState {
  std::atomic<long> nStatus{0};
  // The releases not yet taken by a waiter (with WaitOnAddress), or a semaphore that counts them.
  std::atomic<LONG> nReleases{0};
  HANDLE hWake = nullptr;
  const AddressWaits* pWaits = nullptr;

  bool CanWait() const { return pWaits != nullptr || hWake != nullptr; }

  void Release() {
    if (pWaits != nullptr) {
      nReleases.fetch_add(1, std::memory_order_release);
      pWaits->pfnWakeOne(&nReleases);
    } else if (hWake != nullptr) {
      ReleaseSemaphore(hWake, 1, nullptr);
    }
  }

  // Takes one release, waiting at most timeoutMs (INFINITE: forever). False on time-out.
  bool TakeRelease(DWORD timeoutMs) {
    if (pWaits == nullptr) return WaitForSingleObject(hWake, timeoutMs) == WAIT_OBJECT_0;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      LONG have = nReleases.load(std::memory_order_acquire);
      while (have > 0) {
        if (nReleases.compare_exchange_weak(have, have - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
          return true;
        }
      }
      DWORD left = INFINITE;
      if (timeoutMs != INFINITE) {
        const ULONGLONG spent = GetTickCount64() - start;
        if (spent >= timeoutMs) return false;
        left = static_cast<DWORD>(timeoutMs - spent);
      }
      // Sleeps only while the count is still 0; a wake-up may also come early or for nothing.
      LONG zero = 0;
      pWaits->pfnWait(&nReleases, &zero, sizeof zero, left);
    }
  }
};

}  // namespace

PlatEvent::PlatEvent() : m_p(new EventState) {
  EventState* st = static_cast<EventState*>(m_p);
  const AddressWaits& waits = SystemAddressWaits();
  if (waits.pfnWait != nullptr) {
    st->pWaits = &waits;
  } else {
    st->hWake = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  }
}

PlatEvent::~PlatEvent() {
  EventState* st = static_cast<EventState*>(m_p);
  if (st->hWake) CloseHandle(st->hWake);
  delete st;
}

void PlatEvent::Set() {
  EventState* st = static_cast<EventState*>(m_p);
  long old = st->nStatus.load(std::memory_order_relaxed);
  // Set stays set; a waiter taken off the count is let go by one release.
  while (!st->nStatus.compare_exchange_weak(old, old < 1 ? old + 1 : 1, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
  if (old < 0) st->Release();
}

bool PlatEvent::Wait(int timeoutMs) {
  EventState* st = static_cast<EventState*>(m_p);
  long old = st->nStatus.load(std::memory_order_relaxed);
  // Set: taken at once, without the system.
  while (old == 1) {
    if (st->nStatus.compare_exchange_weak(old, 0, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  if (timeoutMs == 0) return false;
  if (!st->CanWait()) {
    SleepMs(timeoutMs < 0 ? 0 : timeoutMs);
    return false;
  }
  // Counted in as a waiter; a Set from here on releases once for it.
  old = st->nStatus.fetch_sub(1, std::memory_order_acquire);
  if (old == 1) return true;  // set between the look and the count
  const DWORD t = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  if (st->TakeRelease(t)) return true;
  // Timed out: take the count back, unless a Set has already counted this waiter out, in which
  // case its release is on the way and belongs to this wait.
  old = st->nStatus.load(std::memory_order_relaxed);
  while (old < 0) {
    if (st->nStatus.compare_exchange_weak(old, old + 1, std::memory_order_relaxed)) return false;
  }
  st->TakeRelease(INFINITE);
  return true;
}
