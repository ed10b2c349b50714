// The two bars and the status line, fed by both workers.
#include <cstdio>

#include "app/mywnd.h"
#include "platform/thread.h"
#include "status/progress.h"

// Moves one direction's bar and stores its rate and time left, then rebuilds the shared status
// line from both directions' stored values.
void CMyWnd::ProgressStep(bool bSend, std::int32_t total, std::int32_t done, std::uint32_t start) {
  ::ProgressStep step = ComputeProgress(total, done, start, TimeMs());
  // A total of 0 leaves the bar where it was, but the rate and time left below still change.
  if (step.bSetBar) ui::ProgressSetPos(bSend ? m_hSendProgress : m_hRecvProgress, step.nPos);
  (bSend ? m_nSendRate : m_nRecvRate).store(step.nRate);
  (bSend ? m_nSendRemain : m_nRecvRemain).store(step.nRemain);
  UpdateStatus();
}

void CMyWnd::UpdateStatus() {
  char szText[TEXT_BUFFER];
  // The direction that did not step shows its last stored figures.
  FormatStatus(szText, sizeof szText, m_nSendRate.load(), m_nSendRemain.load(), m_nRecvRate.load(),
               m_nRecvRemain.load());
  ui::SetText(m_hStatusBar, szText);
}
