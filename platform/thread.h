// Threads, a lock, an event, sleeping, the timers and what a short busy wait needs.
#pragma once
#include <atomic>
#include <cstdint>

// A thread start routine: one pointer in, a 32-bit exit code out.
using ThreadRoutine = std::uint32_t (*)(void* param);
// An opaque thread handle; null stands for none.
using ThreadHandle = void*;

constexpr int kThreadPriorityNormal = 0;

// Starts a thread that runs routine(param) at once. Writes its identifier to *id (may be null).
// Null when the thread cannot be created.
ThreadHandle ThreadCreate(ThreadRoutine routine, void* param, int priority, std::uint32_t* id);
// Ends the calling thread with the exit code; does not return.
[[noreturn]] void ThreadExitCurrent(std::uint32_t code);
// Stops a thread from outside (only at process exit). Ignores null.
void ThreadTerminate(ThreadHandle h, std::uint32_t code);
// Releases a handle returned by ThreadCreate; the thread itself runs on. Ignores null.
void ThreadRelease(ThreadHandle h);
// An identifier of the calling thread, comparable with those written by ThreadCreate.
std::uint32_t ThreadCurrentId();

// Sleeps at least ms milliseconds.
void SleepMs(int ms);
// A millisecond timer that wraps at 2^32 (timeGetTime).
std::uint32_t TimeMs();
// A monotonic microsecond clock for short bounds (a spin's); only differences count.
std::uint64_t TimeMicros();
// The number of processors this process may run on now (at least 1).
int CpuCount();
// A moment's pause inside a busy-wait loop: tells the processor that the thread spins.
void SpinPause();

// The watch of a wait loop before it sleeps: a thread that waits for work which comes soon (the next
// buffer of a flowing stream) looks for it a short while instead of sleeping, and so spares the
// thread that hands it on the cost of a wake-up, and itself the late wake of a busy machine.
// Lasts() starts the watch at its first call after construction or Restart; never lasts on one
// processor.
class SpinWatch {
 public:
  explicit SpinWatch(std::uint64_t micros) : m_micros(Multi() ? micros : 0) {}
  bool Lasts() {
    if (m_micros == 0) return false;
    const std::uint64_t now = TimeMicros();
    if (m_since == 0) m_since = now;
    return now - m_since < m_micros;
  }
  void Restart() { m_since = 0; }
  // A pause between two looks, with no lock held.
  static void Pause() {
    for (int i = 0; i < 16; ++i) SpinPause();
  }
  // Looks, with no lock held, until epoch differs from seen (true) or the watch ends (false). The
  // look reads only the counter, so that watchers do not crowd the lock of the thread they wait for.
  bool AwaitChange(const std::atomic<std::uint32_t>& epoch, std::uint32_t seen) {
    while (Lasts()) {
      if (epoch.load(std::memory_order_acquire) != seen) return true;
      Pause();
    }
    return false;
  }

 private:
  static bool Multi() {
    static const bool bMulti = CpuCount() > 1;  // asked once: a system call, a server request under Wine
    return bMulti;
  }
  std::uint64_t m_micros;
  std::uint64_t m_since = 0;
};

// A non-recursive lock.
class PlatLock {
 public:
  PlatLock();
  ~PlatLock();
  PlatLock(const PlatLock&) = delete;
  PlatLock& operator=(const PlatLock&) = delete;
  void Lock();
  void Unlock();

 private:
  void* m_p;
};

// Holds a PlatLock for one scope.
class LockGuard {
 public:
  explicit LockGuard(PlatLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~LockGuard() { m_lock.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  PlatLock& m_lock;
};

// An auto-reset event: Set wakes one waiter, or the next Wait when nobody waits.
class PlatEvent {
 public:
  PlatEvent();
  ~PlatEvent();
  PlatEvent(const PlatEvent&) = delete;
  PlatEvent& operator=(const PlatEvent&) = delete;
  void Set();
  // Waits at most timeoutMs (< 0: forever). True when set (and resets it), false on time-out.
  bool Wait(int timeoutMs);

 private:
  void* m_p;
};
