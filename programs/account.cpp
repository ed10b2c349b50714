// What a corvane-cli run did.
#include "programs/account.h"

#include <cstdio>

namespace {

// A null pointer becomes an empty string here, since constructing std::string from null is
// undefined.
std::string Text(const char* psz) { return psz != nullptr ? psz : std::string(); }

std::string Files(int n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// Minutes and hours are cut to whole seconds: 75400 ms gives "1:15 min" and 3725000 ms gives
// "1:02:05 h".
std::string Duration(std::uint32_t ms) {
  char sz[48];
  if (ms < 60000) {
    std::snprintf(sz, sizeof sz, "%.1f s", ms / 1000.0);
  } else {
    const std::uint32_t s = ms / 1000;
    if (s < 3600) {
      std::snprintf(sz, sizeof sz, "%u:%02u min", s / 60, s % 60);
    } else {
      std::snprintf(sz, sizeof sz, "%u:%02u:%02u h", s / 3600, s / 60 % 60, s % 60);
    }
  }
  return sz;
}

}  // namespace

// Ends one file on a side and keeps its known and done totals in step. A moving file was counted
// as known when it opened, so only the size difference is added: announced as 100 and ended at
// 120, known grows by 20 and done by 120. A file that never opened is counted as known here, so
// done does not run ahead of known.
void RunTally::Finish(Side* side, std::int64_t nBytes) {
  if (side->bMoving) {
    side->bMoving = false;
    if (nBytes <= 0) nBytes = side->nCurrent;
    side->nBytesKnown += nBytes - side->nCurrent;  // the size told at the end wins
  } else {
    ++side->nKnown;
    side->nBytesKnown += nBytes;
  }
  ++side->nDone;
  side->nBytesDone += nBytes;
  side->nCurrent = 0;
  side->name.clear();
}

void RunTally::Fail(Side* side, bool bSending, const WndEventInfo& info) {
  FileFailure f{bSending, Text(info.pszName), Text(info.pszReason)};
  // The name has to be taken before Finish, which clears it.
  if (f.name.empty() && side->bMoving) f.name = side->name;
  m_fig.failures.push_back(f);
  // A failed file still counts as done, with its size, so the progress totals can reach their end.
  Finish(side, info.nBytes);
}

void RunTally::Note(WndEvent event, const WndEventInfo& info, std::uint32_t nowMs) {
  switch (event) {
    case WndEvent::kConnected:
      // A repeated connect keeps the first start time, so no connected time is lost.
      if (!m_bConnected) {
        m_bConnected = true;
        m_nConnectedAt = nowMs;
      }
      break;
    case WndEvent::kWorkersEnded:
      if (m_bConnected) {
        m_bConnected = false;
        // Unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFF00 to
        // 0x100 is 512 ms.
        m_fig.nMs += nowMs - m_nConnectedAt;
      }
      break;
    case WndEvent::kFileSending:
    case WndEvent::kFileOpenedIn: {
      Side* side = event == WndEvent::kFileSending ? &m_send : &m_recv;
      side->bMoving = true;
      side->name = Text(info.pszName);
      side->nCurrent = info.nBytes > 0 ? info.nBytes : 0;
      ++side->nKnown;
      side->nBytesKnown += side->nCurrent;
      break;
    }
    case WndEvent::kFileSent: {
      ++m_fig.nSent;
      // Read before Finish, which sets nCurrent to 0.
      const std::int64_t n = info.nBytes > 0 ? info.nBytes : m_send.nCurrent;
      m_fig.nBytesSent += n;
      Finish(&m_send, n);
      break;
    }
    case WndEvent::kFilePresent:
      ++m_fig.nPresent;
      // Counts towards progress but not towards nBytesSent, which feeds the rate in the account.
      Finish(&m_send, info.nBytes);
      break;
    case WndEvent::kFileNotSent:
      ++m_fig.nNotSent;
      Fail(&m_send, true, info);
      break;
    case WndEvent::kFileReceived: {
      ++m_fig.nReceived;
      const std::int64_t n = info.nBytes > 0 ? info.nBytes : m_recv.nCurrent;
      m_fig.nBytesReceived += n;
      Finish(&m_recv, n);
      break;
    }
    case WndEvent::kFileFailedIn:
      ++m_fig.nFailedIn;
      Fail(&m_recv, false, info);
      break;
    default:
      break;
  }
}

// Settles files still moving when the connection is lost; a side with nothing moving is left
// alone. The bytes that did travel enter the figures on both sides, but only the receiving side
// counts its file as done.
void RunTally::NoteCut(std::int64_t sendMoved, std::int64_t recvMoved) {
  if (m_send.bMoving) {
    ++m_fig.nSendCut;
    m_fig.nBytesSent += sendMoved;
    m_send.bMoving = false;
    // The file goes back to the queue: it is no longer one of the files reached.
    --m_send.nKnown;
    m_send.nBytesKnown -= m_send.nCurrent;
    m_send.nCurrent = 0;
    m_send.name.clear();
  }
  if (m_recv.bMoving) {
    ++m_fig.nRecvCut;
    m_fig.nBytesReceived += recvMoved;
    // The part that came stays on disk, short: it ends here.
    m_recv.bMoving = false;
    ++m_recv.nDone;
    m_recv.nBytesDone += recvMoved;
    // Known shrinks to what arrived: announced as 1000 and cut at 300, it drops by 700 while done
    // grows by 300.
    m_recv.nBytesKnown += recvMoved - m_recv.nCurrent;
    m_recv.nCurrent = 0;
    m_recv.name.clear();
  }
}

StatusState RunTally::Status(int sendPercent, int recvPercent) const {
  StatusState st;
  const Side* sides[2] = {&m_send, &m_recv};
  DirectionStatus* outs[2] = {&st.send, &st.recv};
  const int percents[2] = {sendPercent, recvPercent};
  for (int i = 0; i < 2; ++i) {
    const Side& s = *sides[i];
    DirectionStatus& d = *outs[i];
    d.nFilesDone = s.nDone;
    d.nFilesKnown = s.nKnown;
    d.nBytesKnown = s.nBytesKnown;
    d.nBytesDone = s.nBytesDone;
    d.bMoving = s.bMoving;
    if (s.bMoving) {
      const int pct = percents[i] < 0 ? 0 : percents[i] > 100 ? 100 : percents[i];
      d.nPercent = pct;
      // The share of the current file is added to the copy only; the tally itself takes the bytes
      // when the file ends. Multiplying first keeps the precision: 999 bytes at 50 percent give
      // 499.
      d.nBytesDone += s.nCurrent * pct / 100;
      d.name = s.name;
    }
  }
  return st;
}

// Adds the span of a connection still open to a copy, so it can be called repeatedly during a run
// without counting time twice.
AccountFigures RunTally::Figures(std::uint32_t nowMs) const {
  AccountFigures fig = m_fig;
  if (m_bConnected) fig.nMs += nowMs - m_nConnectedAt;
  return fig;
}

std::string FormatAccount(const AccountFigures& fig, std::size_t maxListed) {
  std::string s = "Sent:     " + Files(fig.nSent) + ", " + std::to_string(fig.nPresent) + " already there, " +
                  std::to_string(fig.nNotSent) + " failed";
  if (fig.nSendCut > 0) s += ", " + std::to_string(fig.nSendCut) + " cut off (queued again)";
  s += "\nReceived: " + Files(fig.nReceived) + ", " + std::to_string(fig.nFailedIn) + " failed";
  if (fig.nRecvCut > 0) s += ", " + std::to_string(fig.nRecvCut) + " cut off (kept in part)";
  const std::int64_t total = fig.nBytesSent + fig.nBytesReceived;
  // Keeps the rate from dividing by zero when no time was counted; the duration printed is still
  // the real one.
  const std::uint32_t ms = fig.nMs > 0 ? fig.nMs : 1;
  s += "\nBytes:    " + FormatBytes(fig.nBytesSent) + " sent, " + FormatBytes(fig.nBytesReceived) + " received in " +
       Duration(fig.nMs) + " (" + FormatBytes(total * 1000 / ms) + "/s)\n";
  if (fig.nQueued > 0) {
    s += "Not sent: " + std::to_string(fig.nQueued) + (fig.nQueued == 1 ? " entry" : " entries") +
         " left in the queue (a run again sends them from their start)\n";
  }
  for (std::size_t i = 0; i < fig.failures.size() && i < maxListed; ++i) {
    const FileFailure& f = fig.failures[i];
    s += i == 0 ? "Failed:   " : "          ";
    s += f.bSending ? "sending " : "receiving ";
    s += f.name.empty() ? "(no name given)" : ShowableText(f.name);
    s += ": ";
    s += !f.reason.empty() ? ShowableText(f.reason)
         : f.bSending      ? "could not be sent"
                           : "could not be created or written whole";
    s += "\n";
  }
  // With 12 failures and maxListed 10 this says 2 more; with maxListed 0 it is the only line about
  // failures.
  if (fig.failures.size() > maxListed) {
    s += "          ... and " + std::to_string(fig.failures.size() - maxListed) + " more\n";
  }
  return s;
}
