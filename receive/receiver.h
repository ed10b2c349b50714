// The receiving side of one connection: its state and the handling of one packet at a time, over
// a source of whole blocks and a sink for the answers. ProtocolThread runs it on the socket;
// anything else (a replay of recorded bytes) may drive it the same way.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/protocol.h"
#include "platform/text.h"

// Where the peer's bytes come from, a block at a time, with ReceiveBlock's promises.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Fills buf with exactly n bytes in plain form; false when the stream ended or failed first.
  // n <= 0 touches nothing and gives true.
  virtual bool Receive(void* buf, std::int32_t n) = 0;
};

// Where the answers go, a whole packet at a time, with SendBlock's promises (buf comes back scrambled).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual bool Send(void* buf, std::int32_t n) = 0;
};

class Receiver {
 public:
  // Paths and texts in the OS's form: Windows keeps to its narrow path limit, POSIX to PATH_MAX.
  static constexpr std::size_t kPathBytes = kOsTextIsShiftJis ? 1024 : 4096;
  static constexpr std::size_t kLineBytes = 2 * kPathBytes + 64;

  Receiver(PacketSource& source, PacketSink& sink);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Reads one packet and acts on it. False once the loop is to end: the stream ended or failed,
  // the packet cannot be followed, or an answer could not be sent.
  bool Step();
  // The loop's end: a file still open is closed with what it holds.
  void Finish();
  // The descriptor of the file being received, or kNoFile.
  int CurrentFile() const { return m_fdCur; }

 private:
  bool ReadPacket();
  void Dispatch();
  void OnFileOpen();
  void OnFileSeek();
  void OnFileData();
  void OnFolder();
  void OnText(const char* format);
  void OnReply();
  // Closes the current file. bEnded: the file's close packet came (or a new open), so it is cut
  // to the received length and counted; otherwise (the connection broke) it is left as it is.
  void CloseCurrent(bool bEnded);
  // Marks the current file failed and tells the user once per file.
  void FailCurrent(const char* format);
  bool Answer(std::int32_t handle, std::int32_t size);
  char* Payload() { return reinterpret_cast<char*>(m_packet + HEADER_SIZE); }
  const char* ShownPath() const { return m_szSavePath + m_nSaveDirLen; }

  PacketSource& m_source;
  PacketSink& m_sink;
  std::size_t m_nSaveDirLen = 0;
  bool m_bStop = false;
  PacketHeader m_hdr = {0, 0, 0, 0};
  bool m_bDropped = false;  // the payload did not fit: only its start was kept

  int m_fdCur = -1;
  std::int32_t m_nExpected = 0;  // the size announced by the last CMD_FILE_OPEN
  std::int32_t m_nAnswered = 0;  // the size answered for it
  std::int64_t m_nWritten = 0;   // bytes written since that open
  std::int64_t m_nPos = 0;       // the file position as moved by writes and seeks
  std::int64_t m_nHighest = 0;   // the end of the furthest write since that open
  bool m_bWrote = false;
  bool m_bFailed = false;  // a write failed or data was dropped: the file is not whole
  std::uint32_t m_tStart = 0;

  bool m_bPrefixUnusable = false;  // the last CMD_FOLDER could not be taken as it stands
  char m_szPrefix[kPathBytes] = "";
  char m_szName[kPathBytes] = "";
  char m_szSavePath[kPathBytes] = "";
  char m_szShow[kPathBytes] = "";
  char m_szLine[kLineBytes] = "";
  unsigned char m_packet[PACKET_BUFFER_SIZE + 1] = {};  // one more byte for a text's NUL
};
