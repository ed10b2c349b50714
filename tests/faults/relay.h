// A loopback relay that a test puts between a sending end and a receiving end. It passes every
// byte on both ways, reads the packets that go to the receiving end, and stops passing them on at
// a point chosen inside or right after one file's data. The cut then lies where the test means
// it, whatever the speed of the two ends: the receiving end can never hold more than came through.
// The relay reads the original protocol's frames and the opens of two Corvane programs
// (CMD_FILE_OPEN64: a file's data is followed from byte 0, so cut no file that resumes);
// kAfterOpens counts either kind of open. Instead of stopping the flow it can change one byte of
// a file's data, or only count what passes.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace faults_test {

// Where the flow toward the receiving end stops, in the first file of the connection whose data
// flows, whose announced size lies in [minSize, maxSize] and whose wire name is not in exclude.
struct CutPlan {
  enum Where {
    kStart,      // inside the file's first data packet
    kMiddle,     // inside a data packet halfway through the file
    kLastChunk,  // inside the file's last data packet (5 bytes before its end)
    kBoundary,   // between two data packets, after the third one (files above 3 packets)
    kAfterClose, // right after the file's close packet, before the next packet
    kFlip,       // no stop: the byte at the file's middle (size / 2) is changed (XOR 0x01) on the
                 // way, every byte passes; WaitForCut reports the change
    kNever,      // no stop, no change: every byte passes (PassedToReceiver counts them)
    kAfterOpens, // right after the close of the opens-th open of the connection (of either kind)
  };
  Where where = kMiddle;
  std::int32_t minSize = 1;
  std::int32_t maxSize = 0x7FFFFFFF;
  std::vector<std::string> exclude;
  int opens = 0;        // kAfterOpens: the open whose close the flow stops after (1: the first)
  // Answers to opens that reach the sending end: only the first this many (and what the
  // receiving end sends before the next answer); all of them when negative.
  int answersBack = -1;
};

// What was passed on of the file where the flow stopped.
struct CutPoint {
  std::string name;           // its wire name (Shift-JIS, backslashes)
  std::int32_t size = 0;      // the size its open announced
  std::int64_t whole = 0;     // its data bytes in packets that were passed on whole
  std::int64_t passed = 0;    // its data bytes passed on, the packet cut through included
};

class CutRelay {
 public:
  // How the relay ends the other side once one end's connection has ended. kReset: with a reset,
  // as the system does for a killed end with data left unread; past the cut the relay reads
  // nothing more from the sending end, which then waits as on a receiver that stopped. kOrderly:
  // with an orderly end of the stream, as a killed sender's; past the cut the relay reads on and
  // drops what the sending end sends, so that its end shows when it dies.
  enum Ending { kReset, kOrderly };

  CutRelay() = default;
  ~CutRelay();
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;

  // Listens on a fresh loopback port for the sending end; once it connects, the relay connects
  // to the receiving end on 127.0.0.1:receiverPort. False when the relay cannot start.
  bool Start(std::uint16_t receiverPort, const CutPlan& plan, Ending ending);
  std::uint16_t Port() const { return m_port; }
  // Waits at most timeoutMs until the flow has stopped at the plan's point; false when the
  // connection ended before, or the time ran out.
  bool WaitForCut(int timeoutMs, CutPoint* cut);
  // What went wrong when WaitForCut failed, for the test's message.
  std::string Trouble();
  // The bytes passed on to the receiving end so far, headers included.
  std::int64_t PassedToReceiver() const { return m_nPassedTotal.load(); }

 private:
  static std::uint32_t Run(void* self);
  void Loop();
  // Lets the next packets of m_in pass, up to the cut.
  void Parse();
  // Moves the whole packets of m_backIn that may reach the sending end to back.
  void ParseBack(std::string* back);
  void Note(const std::string& trouble);

  CutPlan m_plan;
  Ending m_ending = kReset;
  std::uint16_t m_port = 0;
  std::uint16_t m_receiverPort = 0;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  ThreadHandle m_thread = nullptr;
  PlatEvent m_evEnded;
  PlatEvent m_evCut;
  PlatLock m_lock;  // m_cut, m_trouble
  bool m_bCut = false;
  bool m_bOver = false;  // the relay's connection ended
  CutPoint m_cut;
  std::string m_trouble;

  // The thread's own state: bytes from the sending end not passed on yet, bytes of those that may
  // pass, and the file being sent.
  std::string m_in;
  std::size_t m_nPass = 0;
  bool m_bStopped = false;  // the flow toward the receiving end stopped at the cut
  bool m_bBlind = false;    // a packet could not be followed: all passes, no cut
  bool m_bCandidate = false;
  std::string m_name;
  std::int32_t m_size = 0;
  std::int64_t m_offset = 0;
  std::atomic<std::int64_t> m_nPassedTotal{0};
  int m_nOpens = 0;          // the opens seen toward the receiving end
  std::string m_backIn;      // bytes from the receiving end not yet judged
  int m_nAnswersBack = 0;    // answers passed to the sending end
  bool m_bBackHeld = false;  // from here on nothing more reaches the sending end
};

}  // namespace faults_test
