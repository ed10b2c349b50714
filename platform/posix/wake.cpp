// The wake-up on POSIX: an eventfd where the system has it, else a non-blocking pipe.
#include "platform/wake.h"

#include "platform/posix/config.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#if CORVANE_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif

namespace {

#if !CORVANE_HAVE_EVENTFD
bool SetFlags(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}
#endif

}  // namespace

PlatWake::PlatWake() : m_fdRead(-1), m_fdWrite(-1) {
#if CORVANE_HAVE_EVENTFD
  m_fdRead = m_fdWrite = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (!SetFlags(fds[0]) || !SetFlags(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  m_fdRead = fds[0];
  m_fdWrite = fds[1];
#endif
}

PlatWake::~PlatWake() {
  if (m_fdWrite >= 0 && m_fdWrite != m_fdRead) ::close(m_fdWrite);
  if (m_fdRead >= 0) ::close(m_fdRead);
}

bool PlatWake::Valid() const { return m_fdRead >= 0; }

void PlatWake::Signal() {
  if (m_fdWrite < 0) return;
#if CORVANE_HAVE_EVENTFD
  const std::uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(m_fdWrite, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
  // A full counter is still readable, so a refused add loses no wake-up.
#else
  const char one = 1;
  ssize_t r;
  do {
    r = ::write(m_fdWrite, &one, 1);
  } while (r < 0 && errno == EINTR);
  // A full pipe is readable already: the wake-up stands.
#endif
  (void)r;
}

void PlatWake::Drain() {
  if (m_fdRead < 0) return;
#if CORVANE_HAVE_EVENTFD
  std::uint64_t v;
  ssize_t r;
  do {
    r = ::read(m_fdRead, &v, sizeof v);
  } while (r < 0 && errno == EINTR);
  (void)r;
#else
  char buf[256];
  for (;;) {
    const ssize_t r = ::read(m_fdRead, buf, sizeof buf);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    break;  // empty (EAGAIN) or closed
  }
#endif
}

std::intptr_t PlatWake::WaitHandle() const { return m_fdRead; }
