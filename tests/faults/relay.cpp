/*
 * Carries one loopback connection on a thread of its own and breaks it at a planned point. Loop
 * reads both sockets; Parse walks the packets in m_in and moves m_nPass over the bytes that may go
 * on, ParseBack moves the permitted answers to a second buffer, and Loop writes out both. The
 * packet state belongs to the thread. The test learns of a cut or an end through m_bCut, m_cut and
 * m_bOver under m_lock, with m_evCut as the wake-up. The destructor ends the thread through the
 * m_wake pipe.
 */
#include "tests/faults/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/protocol.h"
#include "link/wire_fields.h"
#include "tests/common/test_ports.h"

namespace faults_test {
namespace {

constexpr std::size_t kReadBytes = 256 * 1024;
constexpr std::size_t kHoldBytes = 4 * 1024 * 1024;  // read no more from the sending end while this much waits
// Must stay below kHoldBytes: most packets pass only once they are whole in m_in, and a longer one
// would stop the reading before its last byte came.
constexpr std::int32_t kLongestPayload = 1 << 20;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes a socket so that the peer sees a reset.
void CloseWithReset(int fd) {
  // Linger switched on with a time of zero makes close drop unsent data and send a reset.
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Writes all of data to a non-blocking socket, waiting at most timeoutMs for room each time;
// false when the socket failed or stayed full.
bool WriteAll(int fd, const char* data, std::size_t n, int timeoutMs) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would end
    // the whole test process.
    const ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
    if (k > 0) {
      data += k;
      n -= static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
  }
  return true;
}

}  // namespace

CutRelay::~CutRelay() {
  if (m_thread != nullptr) {
    const char c = 'x';
    if (write(m_wake[1], &c, 1) != 1) {
      // the pipe cannot be full: one byte is ever written
    }
    // The thread still polls the listener and the pipe, so the descriptors are closed only after
    // it has reported its end.
    m_evEnded.Wait(30000);
    ThreadRelease(m_thread);
  }
  for (int fd : {m_listener, m_wake[0], m_wake[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool CutRelay::Start(std::uint16_t receiverPort, const CutPlan& plan, Ending ending) {
  // The thread reads these without the lock, so they are set before it is created.
  m_plan = plan;
  m_ending = ending;
  m_receiverPort = receiverPort;
  if (pipe2(m_wake, O_CLOEXEC) != 0) return false;
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  m_port = testing_support::ReservePort();
  const int one = 1;  // connections of an earlier process on this port may linger in TIME_WAIT
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(m_port);
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listener, 1) != 0) return false;
  m_thread = ThreadCreate(Run, this, kThreadPriorityNormal, nullptr);
  return m_thread != nullptr;
}

bool CutRelay::WaitForCut(int timeoutMs, CutPoint* cut) {
  const std::uint32_t t0 = TimeMs();
  for (;;) {
    {
      // The event only wakes; the flags decide. m_bCut is looked at before m_bOver, so a cut still
      // counts when the connection has ended since.
      LockGuard hold(m_lock);
      if (m_bCut) {
        *cut = m_cut;
        return true;
      }
      if (m_bOver) return false;
    }
    const int left = timeoutMs - static_cast<int>(TimeMs() - t0);
    if (left <= 0 || !m_evCut.Wait(left)) {
      Note("no cut within " + std::to_string(timeoutMs) + " ms");
      return false;
    }
  }
}

std::string CutRelay::Trouble() {
  LockGuard hold(m_lock);
  return m_trouble.empty() ? "the connection ended before the plan's file came" : m_trouble;
}

void CutRelay::Note(const std::string& trouble) {
  LockGuard hold(m_lock);
  // The first trouble stays, so that a later time-out note does not cover its cause.
  if (m_trouble.empty()) m_trouble = trouble;
}

std::uint32_t CutRelay::Run(void* self) {
  auto* relay = static_cast<CutRelay*>(self);
  relay->Loop();
  {
    LockGuard hold(relay->m_lock);
    // Set before the event, so that a WaitForCut woken by it finds the end and does not wait
    // again.
    relay->m_bOver = true;
  }
  relay->m_evCut.Set();
  relay->m_evEnded.Set();  // the last touch of the relay by this thread
  return 0;
}

// m_nPass is both the count of bytes that may be sent and the place of the next packet to judge.
// When too little of that packet has come, Parse returns with the file's state untouched and
// judges it again from its header after the next recv.
void CutRelay::Parse() {
  if (m_bBlind) m_nPass = m_in.size();
  while (!m_bBlind && !m_bStopped && m_in.size() - m_nPass >= static_cast<std::size_t>(HEADER_SIZE)) {
    const std::size_t avail = m_in.size() - m_nPass;
    unsigned char h[HEADER_SIZE];
    // Only this copy is unscrambled; m_in keeps the bytes as they came, since they are sent on
    // from there.
    std::memcpy(h, m_in.data() + m_nPass, HEADER_SIZE);
    ScrambleBytes(h, HEADER_SIZE);
    const PacketHeader hdr = GetWireHeader(h);
    if (hdr.length < 0 || hdr.length > kLongestPayload) {
      Note("a packet the relay cannot follow: length " + std::to_string(hdr.length));
      m_nPass = m_in.size();
      m_bBlind = true;  // everything passes from here on, and no cut comes
      return;
    }
    const std::size_t total = HEADER_SIZE + static_cast<std::size_t>(hdr.length);
    // kAfterOpens needs no mention here: its branch below goes on to the next packet before
    // m_bCandidate could be set.
    const bool bInData = m_plan.where != CutPlan::kAfterClose && m_plan.where != CutPlan::kFlip &&
                         m_plan.where != CutPlan::kNever;
    if (hdr.command == CMD_FILE_DATA && m_bCandidate && bInData) {
      std::int64_t at = 0;
      // The limits keep the point inside small files: kStart gives 1000 for a size of 10000 but
      // 125 for 251; kMiddle gives 132 for 251 and 0 for 1; kLastChunk gives 0 for 3.
      switch (m_plan.where) {
        case CutPlan::kStart: at = std::min<std::int64_t>(1000, m_size / 2); break;
        case CutPlan::kMiddle: at = std::min<std::int64_t>(m_size / 2 + 7, m_size - 1); break;
        case CutPlan::kLastChunk: at = std::max<std::int64_t>(m_size - 5, 0); break;
        default: at = 3 * CHUNK_SIZE; break;
      }
      // A packet that ends exactly at the point passes whole, and the next one is stopped with
      // into 0, so not even its header passes. With at 1000, a packet at offset 0 with 1500 data
      // bytes passes its header and 1000 bytes.
      if (m_offset >= at || m_offset + hdr.length > at) {
        const std::int64_t into = std::max<std::int64_t>(at - m_offset, 0);
        if (into > 0 && avail < HEADER_SIZE + static_cast<std::size_t>(into)) return;  // its bytes are still to come
        if (into > 0) m_nPass += HEADER_SIZE + static_cast<std::size_t>(into);
        m_bStopped = true;
        LockGuard hold(m_lock);
        m_bCut = true;
        m_cut = CutPoint{m_name, m_size, m_offset, m_offset + into};
        // This comes before Loop has sent the last permitted bytes, so a test must still wait
        // until the receiving end holds them.
        m_evCut.Set();
        return;
      }
    }
    if (avail < total) return;  // other packets pass whole
    if (m_plan.where == CutPlan::kAfterOpens) {
      if (hdr.command == CMD_FILE_OPEN || hdr.command == CMD_FILE_OPEN64) {
        ++m_nOpens;
        std::string payload = m_in.substr(m_nPass + HEADER_SIZE, static_cast<std::size_t>(hdr.length));
        ScrambleBytes(&payload[0], static_cast<int>(payload.size()));
        // In a CMD_FILE_OPEN64 payload the name comes after 24 bytes, the first eight of which
        // hold the size.
        const std::size_t at = hdr.command == CMD_FILE_OPEN64 ? 24 : 0;
        // Without a closing zero, find gives npos; npos - at is still far longer than the payload,
        // so substr takes all that is left.
        m_name = payload.size() > at ? payload.substr(at, payload.find('\0', at) - at) : "";
      }
      m_nPass += total;
      // The close is matched by the opens counted so far: with opens at 12, the first close after
      // the twelfth open still passes and the flow stops behind it.
      if (hdr.command == CMD_FILE_CLOSE && m_nOpens == m_plan.opens) {
        m_bStopped = true;
        LockGuard hold(m_lock);
        m_bCut = true;
        // This mode follows no sizes or offsets, so the cut carries only the name.
        m_cut = CutPoint{m_name, 0, 0, 0};
        m_evCut.Set();
        return;
      }
      continue;
    }
    // The length test keeps the size bytes and the erase below inside the payload. A shorter
    // CMD_FILE_OPEN64 passes without changing the file being followed.
    if (hdr.command == CMD_FILE_OPEN || (hdr.command == CMD_FILE_OPEN64 && hdr.length > 24)) {
      std::string payload = m_in.substr(m_nPass + HEADER_SIZE, static_cast<std::size_t>(hdr.length));
      ScrambleBytes(&payload[0], static_cast<int>(payload.size()));
      std::int64_t size = hdr.size;
      if (hdr.command == CMD_FILE_OPEN64) {
        std::uint64_t u = 0;
        // The size has its low byte first, so the loop starts at the highest: the bytes 00 10
        // followed by six zeros give 4096.
        for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(payload[static_cast<std::size_t>(i)]);
        size = u > 0x7FFFFFFFu ? -1 : static_cast<std::int64_t>(u);  // beyond a plan's sizes
        payload.erase(0, 24);
      }
      m_name = payload.substr(0, payload.find('\0'));
      m_size = static_cast<std::int32_t>(size < 0 ? 0 : size);
      m_offset = 0;
      // Only this thread writes m_bCut, so it reads it without the lock. The test matters for
      // kFlip, where packets keep flowing after the change: at most one file is altered.
      m_bCandidate = m_plan.where != CutPlan::kNever && !m_bCut && size >= m_plan.minSize &&
                     size <= m_plan.maxSize &&
                     std::find(m_plan.exclude.begin(), m_plan.exclude.end(), m_name) == m_plan.exclude.end();
    } else if (hdr.command == CMD_FILE_DATA) {
      const std::int64_t at = m_size / 2;
      if (m_plan.where == CutPlan::kFlip && m_bCandidate && at >= m_offset && at < m_offset + hdr.length) {
        // A byte of the mask's XOR is a byte of the data's XOR: the data byte at `at` differs in bit 0.
        m_in[m_nPass + HEADER_SIZE + static_cast<std::size_t>(at - m_offset)] ^= 0x01;
        m_bCandidate = false;
        LockGuard hold(m_lock);
        m_bCut = true;
        m_cut = CutPoint{m_name, m_size, m_offset, at};
        m_evCut.Set();
      }
      m_offset += hdr.length;
    } else if (hdr.command == CMD_FILE_CLOSE) {
      // A file announced and closed without data is passed over: there would be no received bytes
      // to check.
      if (m_bCandidate && m_plan.where == CutPlan::kAfterClose && m_offset > 0) {
        m_nPass += total;
        m_bStopped = true;
        LockGuard hold(m_lock);
        m_bCut = true;
        m_cut = CutPoint{m_name, m_size, m_offset, m_offset};
        m_evCut.Set();
        return;
      }
      m_bCandidate = false;
    }
    m_nPass += total;
  }
}

void CutRelay::ParseBack(std::string* back) {
  while (!m_bBackHeld && m_backIn.size() >= static_cast<std::size_t>(HEADER_SIZE)) {
    unsigned char h[HEADER_SIZE];
    std::memcpy(h, m_backIn.data(), HEADER_SIZE);
    ScrambleBytes(h, HEADER_SIZE);
    const PacketHeader hdr = GetWireHeader(h);
    if (m_plan.answersBack < 0 || hdr.length < 0 || hdr.length > kLongestPayload) {
      back->append(m_backIn);  // nothing held, or a packet the relay cannot follow: all passes
      m_backIn.clear();
      return;
    }
    const std::size_t total = HEADER_SIZE + static_cast<std::size_t>(hdr.length);
    const bool bAnswer = hdr.command == CMD_FILE_OPEN_REPLY || hdr.command == CMD_FILE_OPEN64_REPLY;
    // With answersBack at 5, the header of the sixth answer is enough to hold it; that answer and
    // everything behind it stay away from the sending end.
    if (bAnswer && m_nAnswersBack >= m_plan.answersBack) {
      m_bBackHeld = true;
      return;
    }
    if (m_backIn.size() < total) return;
    if (bAnswer) ++m_nAnswersBack;
    back->append(m_backIn, 0, total);
    m_backIn.erase(0, total);
  }
}

void CutRelay::Loop() {
  pollfd a[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
  if (poll(a, 2, -1) <= 0 || (a[1].revents & POLLIN) != 0) return;
  int snd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (snd < 0) {
    Note("accept failed");
    return;
  }
  int rcv = -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(m_receiverPort);
  // The receiving end's log line that it waits comes just before it listens: try for a while.
  bool bConnected = false;
  // The state of a socket is unspecified after a failed connect, so each try takes a new one. The
  // 249 pauses of 20 ms give the receiving end about 5 seconds.
  for (int attempt = 0; attempt < 250 && !bConnected; ++attempt) {
    if (rcv >= 0) {
      close(rcv);
      SleepMs(20);
    }
    rcv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcv < 0) break;
    bConnected = connect(rcv, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!bConnected && errno != ECONNREFUSED) break;
  }
  if (!bConnected) {
    Note("the receiving end is not there: " + std::string(std::strerror(errno)));
    if (rcv >= 0) close(rcv);
    CloseWithReset(snd);
    return;
  }
  // Done only now because connect above has to block until its result is known.
  for (int fd : {snd, rcv}) {
    SetNonBlocking(fd);
    SetNoDelay(fd);
  }

  std::string back;  // from the receiving end, not yet written to the sending end
  std::vector<char> buf(kReadBytes);
  // Set once one end's connection has ended: the other end is then ended as the plan says, and
  // with an orderly end the relay reads (and drops) what it still sends until it closes too.
  int survivor = -1;
  for (;;) {
    pollfd p[3] = {{m_wake[0], POLLIN, 0}, {snd, 0, 0}, {rcv, 0, 0}};
    if (survivor >= 0) {
      p[survivor == snd ? 1 : 2].events = POLLIN;
      p[survivor == snd ? 2 : 1].fd = -1;
    } else {
      // Once the flow has stopped, nothing more is read from the sending end (its end still shows)
      // unless what it sends is dropped.
      const bool bHold = (m_bStopped && m_ending == kReset) || m_in.size() >= kHoldBytes;
      // POLLOUT is asked for only while bytes wait: a socket with room is writable at once, and
      // poll would return without end.
      p[1].events = static_cast<short>((bHold ? POLLRDHUP : POLLIN) | (back.empty() ? 0 : POLLOUT));
      p[2].events = static_cast<short>(POLLIN | (m_nPass > 0 ? POLLOUT : 0));
    }
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[0].revents & POLLIN) != 0) break;
    if (survivor >= 0) {
      const int i = survivor == snd ? 1 : 2;
      if (p[i].revents == 0) continue;
      const ssize_t n = recv(survivor, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      continue;
    }

    int ended = -1;  // the end whose connection ended
    if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(rcv, buf.data(), buf.size(), 0);
      if (n > 0) {
        // Held answers are still read and dropped, so the receiving end does not block on a full
        // buffer and its end is noticed.
        if (!m_bBackHeld) m_backIn.append(buf.data(), static_cast<std::size_t>(n));
        ParseBack(&back);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended = rcv;
      }
    }
    if (ended < 0 && (p[1].revents & POLLIN) != 0) {
      const ssize_t n = recv(snd, buf.data(), buf.size(), 0);
      if (n > 0) {
        m_in.append(buf.data(), static_cast<std::size_t>(n));
        Parse();
        if (m_bStopped) m_in.resize(m_nPass);  // read past the cut only to be dropped
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended = snd;
      }
    } else if (ended < 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      ended = snd;
    }
    if (ended < 0 && m_nPass > 0) {
      // Tried without a look at POLLOUT: the socket does not block, and on EAGAIN the bytes stay
      // for the next turn.
      const ssize_t k = send(rcv, m_in.data(), m_nPass, MSG_NOSIGNAL);
      if (k > 0) {
        m_nPassedTotal += k;
        // m_in and m_nPass shrink by the same count, so m_nPass still points at the next packet to
        // judge.
        m_in.erase(0, static_cast<std::size_t>(k));
        m_nPass -= static_cast<std::size_t>(k);
      } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
        ended = rcv;
      }
    }
    if (ended < 0 && !back.empty()) {
      const ssize_t k = send(snd, back.data(), back.size(), MSG_NOSIGNAL);
      if (k > 0) {
        back.erase(0, static_cast<std::size_t>(k));
      } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
        ended = snd;
      }
    }
    if (ended < 0) continue;

    // What the ended side sent before it ended still reaches the other side, then its end.
    survivor = ended == snd ? rcv : snd;
    if (ended == snd) {
      if (WriteAll(rcv, m_in.data(), m_nPass, 5000)) m_nPassedTotal += static_cast<std::int64_t>(m_nPass);
    } else {
      WriteAll(snd, back.data(), back.size(), 5000);
    }
    close(ended);
    if (ended == snd) snd = -1; else rcv = -1;
    if (m_ending == kReset) {
      CloseWithReset(survivor);
      if (survivor == snd) snd = -1; else rcv = -1;
      return;
    }
    // Only the writing half ends. A full close with the survivor's bytes unread would send a reset
    // in place of the orderly end.
    shutdown(survivor, SHUT_WR);
  }
  // Reached on the wake byte, on a failed poll or once the survivor has ended too; a socket closed
  // earlier is already -1.
  if (snd >= 0) CloseWithReset(snd);
  if (rcv >= 0) CloseWithReset(rcv);
}

}  // namespace faults_test
