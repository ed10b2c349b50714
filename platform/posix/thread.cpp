// Threads, a lock, an event, sleeping and the millisecond timer on POSIX (pthreads).
#include "platform/thread.h"

#include "platform/posix/config.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#if CORVANE_HAVE_SYS_GETTID
#include <sys/syscall.h>
#endif
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace {

// How long ThreadTerminate waits for a cancelled thread to finish its unwinding.
constexpr int kTerminateWaitMs = 500;

// The clock that condition waits measure their deadlines by.
#if CORVANE_HAVE_CONDATTR_SETCLOCK
constexpr clockid_t kCondClock = CLOCK_MONOTONIC;
#else
constexpr clockid_t kCondClock = CLOCK_REALTIME;  // the only one the system's waits know
#endif

timespec DeadlineAfter(int ms, clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Holds a pthread mutex for one scope; also released when a cancelled wait unwinds.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t* m) : m_pMutex(m) { ::pthread_mutex_lock(m_pMutex); }
  ~MutexHold() { ::pthread_mutex_unlock(m_pMutex); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t* m_pMutex;
};

void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  ::pthread_condattr_init(&attr);
#if CORVANE_HAVE_CONDATTR_SETCLOCK
  ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
#endif
  ::pthread_cond_init(cond, &attr);
  ::pthread_condattr_destroy(&attr);
}

// What a ThreadHandle points to. Shared by the creator's handle and the thread itself;
// the last of the two to let go frees it.
struct ThreadRecord {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  pthread_t thread;
  ThreadRoutine routine;
  void* param;
  std::uint32_t id;
  bool bIdKnown;
  bool bFinished;  // the routine has returned or the thread has begun to end
  std::atomic<int> nRefs;
};

void Unref(ThreadRecord* rec) {
  if (rec->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::pthread_cond_destroy(&rec->cond);
    ::pthread_mutex_destroy(&rec->mutex);
    delete rec;
  }
}

#if CORVANE_HAVE_SYS_GETTID
std::uint32_t QueryThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }
#else
// Without the kernel's thread id: a number of this process's own, one for each thread that asks
// (pthread_self's value may be a pointer and need not fit 32 bits or stay unique once truncated).
std::uint32_t QueryThreadId() {
  static std::atomic<std::uint32_t> s_nNext{1};
  return s_nNext.fetch_add(1, std::memory_order_relaxed);
}
#endif

// Marks the record finished however the thread ends: return, ThreadExitCurrent or cancellation.
class FinishMark {
 public:
  explicit FinishMark(ThreadRecord* rec) : m_pRec(rec) {}
  ~FinishMark() {
    {
      MutexHold hold(&m_pRec->mutex);
      m_pRec->bFinished = true;
      ::pthread_cond_broadcast(&m_pRec->cond);
    }
    Unref(m_pRec);
  }
  FinishMark(const FinishMark&) = delete;
  FinishMark& operator=(const FinishMark&) = delete;

 private:
  ThreadRecord* m_pRec;
};

void* ThreadStart(void* p) {
  ThreadRecord* rec = static_cast<ThreadRecord*>(p);
  FinishMark mark(rec);
  {
    MutexHold hold(&rec->mutex);
    rec->id = ThreadCurrentId();
    rec->bIdKnown = true;
    ::pthread_cond_broadcast(&rec->cond);
  }
  const std::uint32_t code = rec->routine(rec->param);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(code));
}

struct EventState {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool bSignaled;
};

}  // namespace

ThreadHandle ThreadCreate(ThreadRoutine routine, void* param, int priority, std::uint32_t* id) {
  (void)priority;  // every thread of this program runs at the normal priority
  if (routine == nullptr) return nullptr;
  ThreadRecord* rec = new (std::nothrow) ThreadRecord;
  if (rec == nullptr) return nullptr;
  ::pthread_mutex_init(&rec->mutex, nullptr);
  InitMonotonicCond(&rec->cond);
  rec->routine = routine;
  rec->param = param;
  rec->id = 0;
  rec->bIdKnown = false;
  rec->bFinished = false;
  rec->nRefs.store(2, std::memory_order_relaxed);

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int r = ::pthread_create(&rec->thread, &attr, ThreadStart, rec);
  ::pthread_attr_destroy(&attr);
  if (r != 0) {
    rec->nRefs.store(1, std::memory_order_relaxed);
    Unref(rec);
    return nullptr;
  }
  if (id != nullptr) {
    MutexHold hold(&rec->mutex);
    while (!rec->bIdKnown) ::pthread_cond_wait(&rec->cond, &rec->mutex);
    *id = rec->id;
  }
  return rec;
}

void ThreadExitCurrent(std::uint32_t code) {
  ::pthread_exit(reinterpret_cast<void*>(static_cast<std::uintptr_t>(code)));
}

void ThreadTerminate(ThreadHandle h, std::uint32_t code) {
  if (h == nullptr) return;
  ThreadRecord* rec = static_cast<ThreadRecord*>(h);
  if (::pthread_equal(rec->thread, ::pthread_self())) ThreadExitCurrent(code);
  MutexHold hold(&rec->mutex);
  if (rec->bFinished) return;
  // While bFinished is false under the lock the thread has not ended, so its id is valid.
  // Cancellation acts at the thread's next blocking call (receive, poll, sleep, wait).
  ::pthread_cancel(rec->thread);
  const timespec deadline = DeadlineAfter(kTerminateWaitMs, kCondClock);
  while (!rec->bFinished) {
    if (::pthread_cond_timedwait(&rec->cond, &rec->mutex, &deadline) == ETIMEDOUT) break;
  }
}

void ThreadRelease(ThreadHandle h) {
  if (h == nullptr) return;
  Unref(static_cast<ThreadRecord*>(h));
}

std::uint32_t ThreadCurrentId() {
  thread_local const std::uint32_t t_id = QueryThreadId();
  return t_id;
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  const timespec deadline = DeadlineAfter(ms);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

std::uint32_t TimeMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint64_t TimeMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

int CpuCount() {
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  __asm__ __volatile__("yield");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

PlatLock::PlatLock() : m_p(new pthread_mutex_t) {
  ::pthread_mutex_init(static_cast<pthread_mutex_t*>(m_p), nullptr);
}

PlatLock::~PlatLock() {
  ::pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m_p));
  delete static_cast<pthread_mutex_t*>(m_p);
}

void PlatLock::Lock() { ::pthread_mutex_lock(static_cast<pthread_mutex_t*>(m_p)); }

void PlatLock::Unlock() { ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_p)); }

PlatEvent::PlatEvent() : m_p(new EventState) {
  EventState* st = static_cast<EventState*>(m_p);
  ::pthread_mutex_init(&st->mutex, nullptr);
  InitMonotonicCond(&st->cond);
  st->bSignaled = false;
}

PlatEvent::~PlatEvent() {
  EventState* st = static_cast<EventState*>(m_p);
  ::pthread_cond_destroy(&st->cond);
  ::pthread_mutex_destroy(&st->mutex);
  delete st;
}

void PlatEvent::Set() {
  EventState* st = static_cast<EventState*>(m_p);
  MutexHold hold(&st->mutex);
  st->bSignaled = true;
  ::pthread_cond_signal(&st->cond);
}

bool PlatEvent::Wait(int timeoutMs) {
  EventState* st = static_cast<EventState*>(m_p);
  MutexHold hold(&st->mutex);
  if (timeoutMs < 0) {
    while (!st->bSignaled) ::pthread_cond_wait(&st->cond, &st->mutex);
  } else if (!st->bSignaled && timeoutMs > 0) {
    const timespec deadline = DeadlineAfter(timeoutMs, kCondClock);
    while (!st->bSignaled) {
      if (::pthread_cond_timedwait(&st->cond, &st->mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  const bool bSet = st->bSignaled;
  st->bSignaled = false;
  return bSet;
}
