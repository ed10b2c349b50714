/*
 * Buffers log lines and counts them per time window; Add only tells the caller when to write, and
 * Take empties the buffer.
 */
#include "programs/log_gather.h"

bool LogGather::Add(const char* line, std::uint32_t nowMs) {
  // The unsigned difference stays right when the millisecond timer wraps round to 0.
  if (!m_bStarted || nowMs - m_nWindowMs >= kWindowMs) {
    m_bStarted = true;
    m_nWindowMs = nowMs;
    m_nInWindow = 0;
  }
  ++m_nInWindow;
  m_text += line;
  m_text += '\n';
  return m_nInWindow <= kLinesAtOnce || m_text.size() >= kHoldBytes;
}

std::string LogGather::Take() {
  std::string out;
  out.swap(m_text);
  return out;
}
