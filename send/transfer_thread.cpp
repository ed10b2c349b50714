// TransferThread: works the send queue from its head and sends each file to the peer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/mywnd.h"
#include "link/protocol.h"
#include "platform/file.h"
#include "platform/text.h"
#include "send/queue.h"
#include "link/wire_fields.h"
#include "ui/ui.h"

namespace {

constexpr std::size_t kFullBytes = 2 * QUEUE_TEXT_BYTES;  // base folder + entry
constexpr std::size_t kBatchBytes = 65536;                // children inserted in one queue step
constexpr std::size_t kLineBytes = kFullBytes + 64;
constexpr int kPollMs = 100;                              // longest wait for a reply or an entry
constexpr std::int64_t kLargestFile = 0x7FFFFFFF;         // sizes travel as signed 32-bit values

// --- queue steps, each carried out whole on the user-interface thread ---

struct TakeHeadCall {
  char* pszBuf;
  std::size_t cap;
  int result;  // 1: taken; 0: the queue is empty; -1: removed but too long to read
};

void TakeHeadOnUi(void* ctx) {
  auto* call = static_cast<TakeHeadCall*>(ctx);
  ui::Handle hQueue = g_wnd.m_hQueue;
  if (ui::ListCount(hQueue) <= 0) {
    call->result = 0;
    return;
  }
  call->result = ui::ListGetText(hQueue, 0, call->pszBuf, call->cap) >= 0 ? 1 : -1;
  ui::ListDelete(hQueue, 0);
}

struct InsertCall {
  const char* pTexts;  // NUL-separated texts
  int nTexts;
  int at;  // index of the first
};

void InsertOnUi(void* ctx) {
  auto* call = static_cast<InsertCall*>(ctx);
  const char* p = call->pTexts;
  for (int i = 0; i < call->nTexts; ++i) {
    ui::ListInsert(g_wnd.m_hQueue, call->at + i, p);
    p += std::strlen(p) + 1;
  }
}

struct PutBackCall {
  const char* pszEntry;   // null: none
  const char* pszMarker;  // null: none; goes in front of the entry
  // A file sent before, not yet known to have reached the peer's disk, with its own marker
  // (null when it is the same as pszMarker); both go in front of the others.
  const char* pszEarlier;
  const char* pszEarlierMarker;
};

void PutBackOnUi(void* ctx) {
  auto* call = static_cast<PutBackCall*>(ctx);
  if (call->pszEntry != nullptr) ui::ListInsert(g_wnd.m_hQueue, 0, call->pszEntry);
  if (call->pszEarlier != nullptr && call->pszEarlierMarker != nullptr && call->pszMarker != nullptr) {
    ui::ListInsert(g_wnd.m_hQueue, 0, call->pszMarker);
  }
  if (call->pszEarlier != nullptr) ui::ListInsert(g_wnd.m_hQueue, 0, call->pszEarlier);
  const char* pszFirst = call->pszEarlier != nullptr && call->pszEarlierMarker != nullptr ? call->pszEarlierMarker
                                                                                          : call->pszMarker;
  if (pszFirst != nullptr) ui::ListInsert(g_wnd.m_hQueue, 0, pszFirst);
}

int QueueCount() { return ui::ListCount(g_wnd.m_hQueue); }

// The sending worker's whole state: fixed buffers for the thread's life.
class Sender {
 public:
  explicit Sender(const LinkRef& link) : m_link(link) {}
  [[noreturn]] void Run();

 private:
  enum class Step { kNext, kEnd };

  Step OnMarker();
  void Expand();
  Step SendFile();
  // Closes a file whose close packet has not gone out and keeps its entry for the queue.
  Step StopFile(int fd);
  bool SendPacket(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length);
  void LogEntry(const char* format);
  void FlushChildren(int* pAt, int* pCount, std::size_t* pUsed);

  LinkRef m_link;
  bool m_bStop = false;     // a data packet failed to go out
  bool m_bPutBack = false;  // the entry goes back to the head at the end
  bool m_bSendFailed = false;  // a packet failed to go out
  // The last file whose data went out: its packets may still lie in the network's buffers when
  // the peer dies, so it counts as arrived only once the peer answers a later open request
  // (which it does after it has handled every packet before). Empty when there is none.
  char m_szUnconfirmed[QUEUE_TEXT_BYTES] = "";
  char m_szUnconfirmedBase[QUEUE_TEXT_BYTES] = "";
  char m_szBase[QUEUE_TEXT_BYTES] = "";
  char m_szEntry[QUEUE_TEXT_BYTES] = "";
  char m_szFull[kFullBytes] = "";
  char m_szName[kMaxNameBytes] = "";
  char m_szLine[kLineBytes] = "";
  unsigned char m_packet[PACKET_BUFFER_SIZE] = {};
  char m_batch[kBatchBytes] = {};
};

bool Sender::SendPacket(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length) {
  PutWireHeader(m_packet, command, handle, size, length);
  const bool bSent = SendBlock(m_link.sock, m_packet, HEADER_SIZE + length, g_wnd.m_sendLock);
  if (!bSent) m_bSendFailed = true;
  return bSent;
}

void Sender::LogEntry(const char* format) {
  std::snprintf(m_szLine, sizeof m_szLine, format, m_szEntry);
  g_wnd.AddLog(m_szLine);
}

void Sender::Run() {
  g_wnd.AddLog("-- 転送スレッド起動");
  while (!m_bStop && !g_wnd.LinkEnded(m_link)) {
    TakeHeadCall take{m_szEntry, sizeof m_szEntry, 0};
    ui::RunOnUiThread(TakeHeadOnUi, &take);
    if (take.result == 0) {
      g_wnd.Notify(WndEvent::kQueueIdle);
      g_wnd.m_evQueue.Wait(kPollMs);
      continue;
    }
    if (take.result < 0) {
      g_wnd.AddLog("パスが長すぎます");
      continue;
    }
    if (m_szEntry[0] == QUEUE_MARKER) {
      if (OnMarker() == Step::kEnd) break;
      continue;
    }
    std::snprintf(m_szFull, sizeof m_szFull, "%s%s", m_szBase, m_szEntry);  // always fits
    const PathKind kind = GetPathKind(m_szFull);
    if (kind == PathKind::kFolder) {
      Expand();
    } else if (kind == PathKind::kLinkedFolder) {
      LogEntry("フォルダへのリンクは送りません [%s]");  // following it could loop forever
    } else if (kind == PathKind::kOther) {
      LogEntry("ファイルではないので送りません [%s]");
      g_wnd.Notify(WndEvent::kFileNotSent);
    } else if (kind == PathKind::kNone) {
      LogEntry("ファイルを開けません [%s]");
      g_wnd.Notify(WndEvent::kFileNotSent);
    } else if (SendFile() == Step::kEnd) {
      break;
    }
  }

  // The end: what was not finished goes back to the head, behind its folder marker. So does the
  // last file sent when work was left, a packet failed or the peer reset the connection (it went
  // away with data unread): the peer may not have had all of it. A peer that closed in order
  // had read everything. A file whose sizes then agree is only announced again and skipped.
  char szMarker[QUEUE_TEXT_BYTES + 1];
  std::snprintf(szMarker, sizeof szMarker, "%c%s", QUEUE_MARKER, m_szBase);
  char szEarlierMarker[QUEUE_TEXT_BYTES + 1];
  std::snprintf(szEarlierMarker, sizeof szEarlierMarker, "%c%s", QUEUE_MARKER, m_szUnconfirmedBase);
  const bool bWorkLeft = m_bPutBack || m_bSendFailed || QueueCount() > 0 || g_wnd.PeerReset(m_link);
  const bool bEarlier = bWorkLeft && m_szUnconfirmed[0] != '\0';
  PutBackCall back{m_bPutBack ? m_szEntry : nullptr, m_szBase[0] != '\0' ? szMarker : nullptr,
                   bEarlier ? m_szUnconfirmed : nullptr,
                   bEarlier && std::strcmp(m_szUnconfirmedBase, m_szBase) != 0 ? szEarlierMarker : nullptr};
  if (back.pszEntry != nullptr || back.pszMarker != nullptr || back.pszEarlier != nullptr) {
    ui::RunOnUiThread(PutBackOnUi, &back);
  }
  g_wnd.Disconnect(m_link);
  g_wnd.AddLog("-- 転送スレッド終了");
  g_wnd.ReleaseLink(m_link);
  g_wnd.m_thTransfer.Exit(0);
}

Sender::Step Sender::OnMarker() {
  std::memcpy(m_szBase, m_szEntry + 1, std::strlen(m_szEntry + 1) + 1);
  char* pszWire = reinterpret_cast<char*>(m_packet + HEADER_SIZE);
  // Characters with no wire form become '_'. Colons too: 0x3A is never a trail byte of CP932, so
  // the bytes of the wire text can be replaced one by one.
  if (!TextToWire(m_szBase, pszWire, PAYLOAD_ROOM, '_')) pszWire[0] = '\0';
  for (char* p = pszWire; *p != '\0'; ++p) {
    if (*p == ':') *p = '_';
  }
  const auto length = static_cast<std::int32_t>(std::strlen(pszWire) + 1);
  return SendPacket(CMD_FOLDER, 0, 0, length) ? Step::kNext : Step::kEnd;
}

void Sender::FlushChildren(int* pAt, int* pCount, std::size_t* pUsed) {
  if (*pCount == 0) return;
  InsertCall call{m_batch, *pCount, *pAt};
  ui::RunOnUiThread(InsertOnUi, &call);
  *pAt += *pCount;
  *pCount = 0;
  *pUsed = 0;
}

void Sender::Expand() {
  FolderListing listing;
  if (!listing.Open(m_szFull)) return;
  const std::size_t nEntry = std::strlen(m_szEntry);
  int at = 0;
  int count = 0;
  std::size_t used = 0;
  while (listing.Next(m_szName, sizeof m_szName)) {
    if (m_szName[0] == '.') continue;  // ".", ".." and every hidden name
    const std::size_t nName = std::strlen(m_szName);
    const std::size_t nChild = nEntry + 1 + nName;
    if (nChild >= QUEUE_TEXT_BYTES) {
      std::snprintf(m_szLine, sizeof m_szLine, "パスが長すぎます [%s%c%s]", m_szEntry, kOsPathSep, m_szName);
      g_wnd.AddLog(m_szLine);
      continue;
    }
    if (used + nChild + 1 > sizeof m_batch) FlushChildren(&at, &count, &used);
    char* p = m_batch + used;
    std::memcpy(p, m_szEntry, nEntry);
    p[nEntry] = kOsPathSep;
    std::memcpy(p + nEntry + 1, m_szName, nName + 1);
    used += nChild + 1;
    ++count;
  }
  listing.Close();
  FlushChildren(&at, &count, &used);
}

Sender::Step Sender::StopFile(int fd) {
  FileClose(fd);
  m_bPutBack = true;
  return Step::kEnd;
}

Sender::Step Sender::SendFile() {
  const int fd = FileOpenRead(m_szFull);
  const std::int64_t end = fd == kNoFile ? -1 : FileSeek(fd, 0, kSeekEnd);
  if (end < 0) {
    FileClose(fd);
    LogEntry("ファイルを開けません [%s]");
    g_wnd.Notify(WndEvent::kFileNotSent);
    return Step::kNext;
  }
  if (end > kLargestFile) {
    FileClose(fd);
    LogEntry("ファイルが大きすぎます [%s]");
    g_wnd.Notify(WndEvent::kFileNotSent);
    return Step::kNext;
  }
  const auto size = static_cast<std::int32_t>(end);
  char* pszWire = reinterpret_cast<char*>(m_packet + HEADER_SIZE);
  if (!TextToWire(m_szEntry, pszWire, QUEUE_TEXT_BYTES)) {
    FileClose(fd);
    LogEntry("ファイル名を送れません [%s]");
    g_wnd.Notify(WndEvent::kFileNotSent);
    return Step::kNext;
  }

  g_wnd.m_nReplyHandle.store(REPLY_PENDING, std::memory_order_relaxed);
  if (!SendPacket(CMD_FILE_OPEN, 0, size, static_cast<std::int32_t>(std::strlen(pszWire) + 1))) return StopFile(fd);
  while (g_wnd.m_nReplyHandle.load(std::memory_order_acquire) == REPLY_PENDING && !g_wnd.LinkEnded(m_link)) {
    g_wnd.m_evReply.Wait(kPollMs);
  }
  if (g_wnd.LinkEnded(m_link)) return StopFile(fd);
  m_szUnconfirmed[0] = '\0';  // the peer has handled everything sent before this request
  const std::int32_t handle = g_wnd.m_nReplyHandle.load(std::memory_order_acquire);
  const std::int32_t replySize = g_wnd.m_nReplySize.load(std::memory_order_relaxed);

  WndEvent outcome = WndEvent::kFileSent;
  if (handle < 0) {
    LogEntry("送信不能 [%s]");
    outcome = WndEvent::kFileNotSent;
  } else if (replySize == size) {
    LogEntry("送信先が存在 [%s]");
    outcome = WndEvent::kFilePresent;
  } else {
    std::snprintf(m_szLine, sizeof m_szLine, "送信中 [%s] (%d bytes)", m_szEntry, static_cast<int>(size));
    g_wnd.AddLog(m_szLine);
    FileSeek(fd, 0, kSeekSet);
    const std::uint32_t start = TimeMs();
    std::int32_t sent = 0;
    while (!m_bStop && !g_wnd.LinkEnded(m_link)) {
      const int n = FileRead(fd, m_packet + HEADER_SIZE, CHUNK_SIZE);
      if (n < 0) {  // the peer keeps what came so far; the user is told that it is incomplete
        LogEntry("ファイルを読めません [%s]");
        outcome = WndEvent::kFileNotSent;
        break;
      }
      if (n == 0) break;
      if (!SendPacket(CMD_FILE_DATA, handle, 0, n)) {
        m_bStop = true;
        break;
      }
      sent += n;
      g_wnd.ProgressStep(true, size, sent, start);
      if (sent > kLargestFile - CHUNK_SIZE) break;  // a file that keeps growing ends where the counters do
    }
  }
  if (m_bStop || g_wnd.LinkEnded(m_link)) return StopFile(fd);
  FileClose(fd);
  if (outcome == WndEvent::kFileSent) {
    std::memcpy(m_szUnconfirmed, m_szEntry, sizeof m_szUnconfirmed);
    std::memcpy(m_szUnconfirmedBase, m_szBase, sizeof m_szUnconfirmedBase);
  }
  if (!SendPacket(CMD_FILE_CLOSE, handle, 0, 0)) return Step::kEnd;
  g_wnd.Notify(outcome);
  if (QueueCount() == 0) {
    g_wnd.AddLog("送信完了");
    if (!SendPacket(CMD_DONE, 0, 0, 0)) return Step::kEnd;
  }
  return Step::kNext;
}

}  // namespace

std::uint32_t TransferThread(void* param) {
  const LinkRef link = g_wnd.AttachLink(static_cast<const Socket*>(param));
  static_assert(sizeof(Sender) < 256 * 1024, "the sender's buffers live on the thread's stack");
  Sender sender(link);
  sender.Run();
}
