// What a corvane-cli run did, counted from the window's events: the status line's figures while it
// runs and the account written at its end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/mywnd.h"
#include "programs/status_line.h"

// One file that did not make it.
struct FileFailure {
  bool bSending;       // ours to send, or the peer's to us
  std::string name;    // as the log shows it; empty when the event gave none
  std::string reason;  // the event's reason; empty when it gave none
};

struct AccountFigures {
  int nSent = 0;      // went out whole
  int nPresent = 0;   // the peer had it already
  int nNotSent = 0;   // could not be opened, was refused or cannot travel
  int nSendCut = 0;   // cut off by the connection's end (back in the queue)
  int nReceived = 0;  // arrived whole
  int nFailedIn = 0;  // could not be created or was not written whole
  int nRecvCut = 0;   // cut off by the connection's end (the part that came is kept)
  std::int64_t nBytesSent = 0;
  std::int64_t nBytesReceived = 0;
  std::uint32_t nMs = 0;  // connected time
  int nQueued = 0;        // entries of ours (files, folders) left in the queue at the end
  std::vector<FileFailure> failures;  // in the order they happened
};

// Counts the events of a run. Not locked: the caller serialises the calls.
class RunTally {
 public:
  // One event as the window reports it; nowMs is the millisecond timer then. Null texts are allowed.
  void Note(WndEvent event, const WndEventInfo& info, std::uint32_t nowMs);
  // The connection's end cut off the files still moving; sendMoved and recvMoved are the bytes of
  // each that had moved by then (their progress).
  void NoteCut(std::int64_t sendMoved, std::int64_t recvMoved);
  // The status line's view: files and bytes; a moving file's bytes by its percent.
  StatusState Status(int sendPercent, int recvPercent) const;
  // The account's figures; a connection that still stands counts its time up to nowMs.
  AccountFigures Figures(std::uint32_t nowMs) const;
  bool SendMoving() const { return m_send.bMoving; }
  bool RecvMoving() const { return m_recv.bMoving; }
  std::int64_t SendMovingBytes() const { return m_send.nCurrent; }
  std::int64_t RecvMovingBytes() const { return m_recv.nCurrent; }

 private:
  struct Side {
    int nDone = 0;
    int nKnown = 0;
    std::int64_t nBytesDone = 0;
    std::int64_t nBytesKnown = 0;
    bool bMoving = false;
    std::string name;
    std::int64_t nCurrent = 0;  // the moving file's size
  };
  // A file that ends: the moving one, or one that never showed as moving (nBytes as told).
  void Finish(Side* side, std::int64_t nBytes);
  void Fail(Side* side, bool bSending, const WndEventInfo& info);

  Side m_send;
  Side m_recv;
  AccountFigures m_fig;
  bool m_bConnected = false;
  std::uint32_t m_nConnectedAt = 0;
};

// The account in English, one line for each figure, then at most maxListed failures by name with
// their reasons and "... and N more" for the rest. Ends in a newline.
std::string FormatAccount(const AccountFigures& fig, std::size_t maxListed = 5);
