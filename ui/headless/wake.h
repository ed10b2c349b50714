// The loop's wake-up descriptor (the platform's wake-up), internal to the headless backend.
#pragma once

#include "platform/wake.h"

namespace ui {
namespace headless {
namespace detail {

class WakeDescriptor {
 public:
  WakeDescriptor() = default;
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;
  // Makes the descriptor readable until the next Drain.
  void Signal() { m_wake.Signal(); }
  // Clears what Signal set; never blocks.
  void Drain() { m_wake.Drain(); }
  int Fd() const { return static_cast<int>(m_wake.WaitHandle()); }

 private:
  PlatWake m_wake;
};

// The one descriptor of the process.
WakeDescriptor& WakeFd();

}  // namespace detail
}  // namespace headless
}  // namespace ui
