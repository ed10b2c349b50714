// The loop's wake-up descriptor (an eventfd), internal to the headless backend.
#pragma once

namespace ui {
namespace headless {
namespace detail {

class WakeDescriptor {
 public:
  WakeDescriptor();
  ~WakeDescriptor();
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;
  // Makes the descriptor readable until the next Drain.
  void Signal();
  // Clears what Signal set; never blocks.
  void Drain();
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

// The one descriptor of the process.
WakeDescriptor& WakeFd();

}  // namespace detail
}  // namespace headless
}  // namespace ui
