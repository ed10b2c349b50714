// ProtocolThread: reads every packet of the peer, writes its files below the save folder and
// hands the answers to this end's file-open requests to the transfer thread.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/mywnd.h"
#include "link/protocol.h"
#include "platform/file.h"
#include "platform/text.h"
#include "receive/receiver.h"
#include "receive/savepath.h"
#include "link/wire_fields.h"
#include "ui/ui.h"

namespace {

constexpr std::size_t kPathBytes = Receiver::kPathBytes;
// Of a payload beyond PAYLOAD_ROOM, this much of its start is kept (for its text); the rest is
// read in pieces behind it and dropped.
constexpr std::int32_t kKeepBytes = static_cast<std::int32_t>(kPathBytes);
constexpr std::int64_t kLargestSize = 0x7FFFFFFF;

// Appends the start of src to dst (a text in a buffer of cap bytes) that fits whole characters.
void AppendWhole(char* dst, std::size_t cap, const char* src) {
  std::size_t n = std::strlen(dst);
  while (*src != '\0') {
    const std::size_t len = CharLength(kOsSyntax, src);
    if (n + len >= cap) break;
    std::memcpy(dst + n, src, len);
    n += len;
    src += len;
  }
  dst[n] = '\0';
}

// A wire text for showing only: bytes that are no CP932 become '?', and a text too long for out
// is cut at a whole character (a CP932 character takes at most three bytes in UTF-8).
void ShowWire(const char* wire, char* out, std::size_t cap) {
  const std::size_t room = kOsTextIsShiftJis ? cap - 1 : (cap - 1) / 3;
  char cut[kPathBytes];
  std::size_t n = 0;
  while (wire[n] != '\0') {
    const std::size_t len = CharLength(kShiftJisSyntax, wire + n);
    if (n + len > room || n + len >= sizeof cut) break;
    n += len;
  }
  std::memcpy(cut, wire, n);
  cut[n] = '\0';
  if (!TextFromWire(cut, out, cap, '?')) out[0] = '\0';
}

// The connection's socket as the receiver's source and sink.
class SocketSource : public PacketSource {
 public:
  explicit SocketSource(Socket sock) : m_sock(sock) {}
  bool Receive(void* buf, std::int32_t n) override { return ReceiveBlock(m_sock, buf, n); }

 private:
  Socket m_sock;
};

class SocketSink : public PacketSink {
 public:
  explicit SocketSink(Socket sock) : m_sock(sock) {}
  bool Send(void* buf, std::int32_t n) override { return SendBlock(m_sock, buf, n, g_wnd.m_sendLock); }

 private:
  Socket m_sock;
};

}  // namespace

Receiver::Receiver(PacketSource& source, PacketSink& sink) : m_source(source), m_sink(sink) {
  m_nSaveDirLen = g_szSaveDir != nullptr ? std::strlen(g_szSaveDir) : 0;
}

bool Receiver::Step() {
  if (m_bStop || !ReadPacket()) return false;
  g_wnd.Notify(WndEvent::kPeerActivity);
  Dispatch();
  return !m_bStop;
}

void Receiver::Finish() {
  if (m_fdCur != kNoFile) CloseCurrent(false);
}

bool Receiver::ReadPacket() {
  if (!m_source.Receive(m_packet, HEADER_SIZE)) return false;
  m_hdr = GetWireHeader(m_packet);
  if (m_hdr.length < 0) {  // the stream cannot be followed any further
    g_wnd.AddLog("不正なパケットを受信しました");
    return false;
  }
  char* payload = Payload();
  m_bDropped = m_hdr.length > PAYLOAD_ROOM;
  if (!m_bDropped) {
    if (!m_source.Receive(payload, m_hdr.length)) return false;
    payload[m_hdr.length] = '\0';
    return true;
  }
  // Too long for the buffer: consumed in pieces, so that the next packet is read in step.
  if (!m_source.Receive(payload, PAYLOAD_ROOM)) return false;
  std::int32_t left = m_hdr.length - PAYLOAD_ROOM;
  while (left > 0) {
    const std::int32_t n = left < PAYLOAD_ROOM - kKeepBytes ? left : PAYLOAD_ROOM - kKeepBytes;
    if (!m_source.Receive(payload + kKeepBytes, n)) return false;
    left -= n;
  }
  payload[kKeepBytes] = '\0';
  return true;
}

void Receiver::Dispatch() {
  switch (m_hdr.command) {
    case CMD_NOP:
      break;
    case CMD_NAME:
      OnText("name \"%s\"");
      break;
    case CMD_MSG:
      OnText("msg \"%s\"");
      break;
    case CMD_FILE_OPEN:
      OnFileOpen();
      break;
    case CMD_FILE_SEEK:
      OnFileSeek();
      break;
    case CMD_FILE_DATA:
      OnFileData();
      break;
    case CMD_FILE_CLOSE:
      if (m_fdCur != kNoFile && m_hdr.handle == m_fdCur) CloseCurrent(true);
      break;
    case CMD_FOLDER:
      OnFolder();
      break;
    case CMD_DONE:
      g_wnd.AddLog("受信完了");
      g_wnd.Notify(WndEvent::kDoneReceived);
      break;
    case CMD_FILE_OPEN_REPLY:
      OnReply();
      break;
    default:
      g_wnd.AddLog("Unknown command is received.");
      break;
  }
}

void Receiver::OnText(const char* format) {
  ShowWire(Payload(), m_szShow, sizeof m_szShow);
  std::snprintf(m_szLine, sizeof m_szLine, format, m_szShow);
  g_wnd.AddLog(m_szLine);
}

void Receiver::OnFolder() {
  if (!m_bDropped && TextFromWire(Payload(), m_szPrefix, sizeof m_szPrefix)) {
    m_bPrefixUnusable = false;
    return;
  }
  // Kept for showing only: while the box is checked, files are refused rather than saved
  // under a folder that the sender did not name.
  m_bPrefixUnusable = true;
  ShowWire(Payload(), m_szPrefix, sizeof m_szPrefix);
  std::snprintf(m_szLine, sizeof m_szLine, "フォルダ名を使えません [%s]", m_szPrefix);
  g_wnd.AddLog(m_szLine);
}

void Receiver::OnFileOpen() {
  if (m_fdCur != kNoFile) CloseCurrent(true);  // a sender that did not close its last file
  // The box's handle is kept from the window's set-up; m_hWnd itself is cleared when it is destroyed.
  const bool bUsePrefix = ui::IsChecked(g_wnd.m_hKeepFolders);
  const char* pszSaveDir = g_szSaveDir != nullptr ? g_szSaveDir : "";

  bool bOk = !m_bDropped && TextFromWire(Payload(), m_szName, sizeof m_szName);
  if (!bOk) ShowWire(Payload(), m_szName, sizeof m_szName);
  if (bUsePrefix && m_bPrefixUnusable) bOk = false;
  if (bOk) {
    bOk = ComposeSavePath(m_szSavePath, sizeof m_szSavePath, pszSaveDir, m_szPrefix, m_szName, bUsePrefix,
                          kOsSyntax);
  }
  int fd = kNoFile;
  if (bOk) {
    MakeFolders(m_szSavePath);
    fd = FileOpenWrite(m_szSavePath);
  }
  if (fd == kNoFile) {
    if (!bOk) {  // the path as it would have been, for the log only; never opened
      m_szSavePath[0] = '\0';
      AppendWhole(m_szSavePath, sizeof m_szSavePath, pszSaveDir);
      if (bUsePrefix) AppendWhole(m_szSavePath, sizeof m_szSavePath, m_szPrefix);
      AppendWhole(m_szSavePath, sizeof m_szSavePath, m_szName);
    }
    std::snprintf(m_szLine, sizeof m_szLine, "ファイルが作成できません [%s]", m_szSavePath);
  } else {
    std::snprintf(m_szLine, sizeof m_szLine, "受信中 [%s] (%d bytes)", ShownPath(), static_cast<int>(m_hdr.size));
  }
  m_nExpected = m_hdr.size;
  g_wnd.AddLog(m_szLine);

  std::int32_t present = -1;
  if (fd != kNoFile) {
    const std::int64_t end = FileSeek(fd, 0, kSeekEnd);
    if (end >= 0 && end <= kLargestSize) present = static_cast<std::int32_t>(end);  // else no size can say it
    FileSeek(fd, 0, kSeekSet);
  }
  m_fdCur = fd;
  m_nAnswered = present;
  m_nWritten = 0;
  m_nPos = 0;
  m_nHighest = 0;
  m_bWrote = false;
  m_bFailed = false;
  g_wnd.Notify(fd != kNoFile ? WndEvent::kFileOpenedIn : WndEvent::kFileFailedIn);
  if (!Answer(fd, present)) m_bStop = true;
  m_tStart = TimeMs();
}

void Receiver::OnFileSeek() {
  if (m_fdCur == kNoFile || m_hdr.handle != m_fdCur) return;
  const std::int32_t origin = m_hdr.length;
  if (origin != kSeekSet && origin != kSeekCur && origin != kSeekEnd) return;
  const std::int64_t pos = FileSeek(m_fdCur, m_hdr.size, origin);
  if (pos >= 0) m_nPos = pos;
}

void Receiver::OnFileData() {
  if (m_fdCur == kNoFile || m_hdr.handle != m_fdCur) return;
  if (m_bDropped) {
    FailCurrent("データを受信できません [%s]");
    return;
  }
  if (m_hdr.length > 0) {
    const int n = FileWrite(m_fdCur, Payload(), m_hdr.length);
    if (n > 0) {
      m_nWritten += n;
      m_nPos += n;
      if (m_nPos > m_nHighest) m_nHighest = m_nPos;
      m_bWrote = true;
    }
    if (n != m_hdr.length) FailCurrent("ファイルに書き込めません [%s]");
  }
  const auto done = static_cast<std::int32_t>(m_nWritten < kLargestSize ? m_nWritten : kLargestSize);
  g_wnd.ProgressStep(false, m_nExpected, done, m_tStart);
}

void Receiver::FailCurrent(const char* format) {
  if (m_bFailed) return;
  m_bFailed = true;
  std::snprintf(m_szLine, sizeof m_szLine, format, ShownPath());
  g_wnd.AddLog(m_szLine);
}

void Receiver::CloseCurrent(bool bEnded) {
  // The file ends where the received data ends, unless the sender skipped it as present:
  // then nothing was written and the sizes agreed, and the file is left untouched.
  if (bEnded && (m_bWrote || m_nAnswered != m_nExpected)) {
    const std::int64_t end = FileSeek(m_fdCur, 0, kSeekEnd);
    if (end > m_nHighest && !FileTruncate(m_fdCur, m_nHighest)) FailCurrent("ファイルに書き込めません [%s]");
    // Fewer bytes than announced (the sender could not read the rest, or the file shrank while it
    // was sent): what arrived is kept, shorter than announced, but the file is not whole.
    if (m_nHighest < m_nExpected) FailCurrent("ファイルが途中までしか届いていません [%s]");
  }
  FileClose(m_fdCur);
  m_fdCur = kNoFile;
  if (bEnded) g_wnd.Notify(m_bFailed ? WndEvent::kFileFailedIn : WndEvent::kFileReceived);
}

void Receiver::OnReply() {
  g_wnd.m_nReplySize.store(m_hdr.size, std::memory_order_relaxed);
  g_wnd.m_nReplyHandle.store(m_hdr.handle, std::memory_order_release);
  g_wnd.m_evReply.Set();
}

bool Receiver::Answer(std::int32_t handle, std::int32_t size) {
  // The packet buffer's header is reused for the answer; the payload read is no longer needed.
  PutWireHeader(m_packet, CMD_FILE_OPEN_REPLY, handle, handle == kNoFile ? -1 : size, 0);
  return m_sink.Send(m_packet, HEADER_SIZE);
}
std::uint32_t ProtocolThread(void* param) {
  const LinkRef link = g_wnd.AttachLink(static_cast<const Socket*>(param));
  static_assert(sizeof(Receiver) < 128 * 1024, "the receiver's buffers live on the thread's stack");
  g_wnd.AddLog("-- プロトコルスレッド起動");
  {
    SocketSource source(link.sock);
    SocketSink sink(link.sock);
    Receiver receiver(source, sink);
    while (receiver.Step()) {
    }
    if (SockLastErrorWasReset()) g_wnd.NotePeerReset(link);
    receiver.Finish();
  }
  g_wnd.Disconnect(link);
  g_wnd.AddLog("-- プロトコルスレッド終了");
  g_wnd.ReleaseLink(link);
  g_wnd.m_thProtocol.Exit(0);
}
