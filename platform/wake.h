// A wake-up that a loop waits for beside its sockets: signalled from any thread, cleared by the loop.
#pragma once
#include <cstdint>

class PlatWake {
 public:
  PlatWake();
  ~PlatWake();
  PlatWake(const PlatWake&) = delete;
  PlatWake& operator=(const PlatWake&) = delete;
  // False when the system could not make one.
  bool Valid() const;
  // Makes the wake-up ready until the next Drain; any thread, never blocks, never lost.
  void Signal();
  // Clears what Signal set; never blocks.
  void Drain();
  // What the system's readiness wait takes (a descriptor for poll on POSIX): reported readable
  // while the wake-up is set.
  std::intptr_t WaitHandle() const;

 private:
  int m_fdRead;   // the one descriptor of an eventfd, or the read end of a pipe
  int m_fdWrite;  // the same descriptor, or the write end of the pipe
};
