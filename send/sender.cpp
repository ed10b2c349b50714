// The sender: folder markers, folder expansion, each file's packets, and the return of
// unfinished work to the queue.
#include "send/sender.h"

#include <cstdio>
#include <cstring>

#include "link/wire_fields.h"
#include "platform/text.h"
#include "platform/thread.h"

bool Sender::SendPacket(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length) {
  PutWireHeader(m_packet, command, handle, size, length);
  const bool bSent = m_host.Send(m_packet, HEADER_SIZE + length);
  if (!bSent) m_bSendFailed = true;
  return bSent;
}

void Sender::LogEntry(const char* format) {
  std::snprintf(m_szLine, sizeof m_szLine, format, m_szEntry);
  m_host.Log(m_szLine);
}

void Sender::NotifyEntry(WndEvent event, std::int64_t bytes, const char* reason) {
  WndEventInfo info;
  info.pszName = m_szEntry;
  info.nBytes = bytes;
  info.pszReason = reason;
  m_host.Notify(event, info);
}

void Sender::AddText(const char* text) {
  m_texts.append(text, std::strlen(text) + 1);
  ++m_nTexts;
}

void Sender::Run() {
  while (!m_bStop && !m_host.LinkEnded()) {
    const TakeResult take = m_host.TakeHead(m_szEntry, sizeof m_szEntry);
    if (take == TakeResult::kEmpty) {
      m_host.Notify(WndEvent::kQueueIdle, WndEventInfo());
      m_host.WaitForEntries(kPollMs);
      continue;
    }
    if (take == TakeResult::kTooLong) {
      m_host.Log("パスが長すぎます");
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
      NotifyEntry(WndEvent::kFileNotSent, 0, "not a regular file");
    } else if (kind == PathKind::kNone) {
      LogEntry("ファイルを開けません [%s]");
      NotifyEntry(WndEvent::kFileNotSent, 0, "cannot open");
    } else if (SendFile() == Step::kEnd) {
      break;
    }
  }
  PutBack();
}

// What was not finished goes back to the head, behind its folder marker. So does the last file
// sent when work was left, a packet failed or the peer reset the connection (it went away with
// data unread): the peer may not have had all of it. A peer that closed in order had read
// everything. A file whose sizes then agree is only announced again and skipped.
void Sender::PutBack() {
  const bool bWorkLeft = m_bPutBack || m_bSendFailed || !m_host.QueueEmpty() || m_host.PeerReset();
  const bool bEarlier = bWorkLeft && m_szUnconfirmed[0] != '\0';
  const bool bOwnMarker = bEarlier && std::strcmp(m_szUnconfirmedBase, m_szBase) != 0;
  char szMarker[QUEUE_TEXT_BYTES + 1];
  m_texts.clear();
  m_nTexts = 0;
  if (bEarlier) {
    if (bOwnMarker) {
      std::snprintf(szMarker, sizeof szMarker, "%c%s", QUEUE_MARKER, m_szUnconfirmedBase);
      AddText(szMarker);
    } else if (m_szBase[0] != '\0') {
      std::snprintf(szMarker, sizeof szMarker, "%c%s", QUEUE_MARKER, m_szBase);
      AddText(szMarker);
    }
    AddText(m_szUnconfirmed);
  }
  // The base folder's marker heads its entries, unless the earlier file's marker is the same one.
  if (m_szBase[0] != '\0' && (!bEarlier || bOwnMarker)) {
    std::snprintf(szMarker, sizeof szMarker, "%c%s", QUEUE_MARKER, m_szBase);
    AddText(szMarker);
  }
  if (m_bPutBack) AddText(m_szEntry);
  if (m_nTexts > 0) m_host.InsertAtHead(m_texts.data(), m_nTexts);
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

// The kept children enter the queue in one step, in listing order, so that a change of the
// user's never falls between two of them.
void Sender::Expand() {
  FolderListing listing;
  if (!listing.Open(m_szFull)) return;
  const std::size_t nEntry = std::strlen(m_szEntry);
  m_texts.clear();
  m_nTexts = 0;
  while (listing.Next(m_szName, sizeof m_szName)) {
    if (m_szName[0] == '.') continue;  // ".", ".." and every hidden name
    const std::size_t nName = std::strlen(m_szName);
    if (nEntry + 1 + nName >= QUEUE_TEXT_BYTES) {
      std::snprintf(m_szLine, sizeof m_szLine, "パスが長すぎます [%s%c%s]", m_szEntry, kOsPathSep, m_szName);
      m_host.Log(m_szLine);
      continue;
    }
    m_texts.append(m_szEntry, nEntry);
    m_texts.push_back(kOsPathSep);
    m_texts.append(m_szName, nName + 1);
    ++m_nTexts;
  }
  listing.Close();
  if (m_nTexts > 0) m_host.InsertAtHead(m_texts.data(), m_nTexts);
}

Sender::Step Sender::StopFile(int fd) {
  FileClose(fd);
  m_bPutBack = true;
  return Step::kEnd;
}

WndEvent Sender::SendData(int fd, std::int32_t handle, std::int32_t size) {
  FileSeek(fd, 0, kSeekSet);
  const std::uint32_t start = TimeMs();
  std::int32_t sent = 0;
  // A file that grows while it is read goes on to the largest size the counters can hold: the
  // last read is cut so that not one byte of it is left out.
  while (!m_bStop && !m_host.LinkEnded() && sent < kLargestFile) {
    const std::int32_t room = kLargestFile - sent;
    const int n = FileRead(fd, m_packet + HEADER_SIZE, room < CHUNK_SIZE ? static_cast<int>(room) : CHUNK_SIZE);
    if (n < 0) {  // the peer keeps what came so far; the user is told that it is incomplete
      LogEntry("ファイルを読めません [%s]");
      return WndEvent::kFileNotSent;
    }
    if (n == 0) break;
    if (!SendPacket(CMD_FILE_DATA, handle, 0, n)) {
      m_bStop = true;
      break;
    }
    sent += n;
    m_host.Progress(size, sent, start);
  }
  return WndEvent::kFileSent;
}

Sender::Step Sender::SendFile() {
  const int fd = FileOpenRead(m_szFull);
  const std::int64_t end = fd == kNoFile ? -1 : FileSeek(fd, 0, kSeekEnd);
  if (end < 0) {
    FileClose(fd);
    LogEntry("ファイルを開けません [%s]");
    NotifyEntry(WndEvent::kFileNotSent, 0, "cannot open");
    return Step::kNext;
  }
  if (end > kLargestFile) {
    FileClose(fd);
    LogEntry("ファイルが大きすぎます [%s]");
    NotifyEntry(WndEvent::kFileNotSent, end, "too large");
    return Step::kNext;
  }
  const auto size = static_cast<std::int32_t>(end);
  char* pszWire = reinterpret_cast<char*>(m_packet + HEADER_SIZE);
  if (!TextToWire(m_szEntry, pszWire, QUEUE_TEXT_BYTES)) {
    FileClose(fd);
    LogEntry("ファイル名を送れません [%s]");
    NotifyEntry(WndEvent::kFileNotSent, size, "name cannot travel");
    return Step::kNext;
  }

  m_host.ExpectReply();  // before the request goes, so that a reply that comes at once is its own
  if (!SendPacket(CMD_FILE_OPEN, 0, size, static_cast<std::int32_t>(std::strlen(pszWire) + 1))) return StopFile(fd);
  std::int32_t handle = 0;
  std::int32_t replySize = 0;
  if (!m_host.WaitReply(&handle, &replySize)) return StopFile(fd);
  m_szUnconfirmed[0] = '\0';  // the peer has handled everything sent before this request

  WndEvent outcome = WndEvent::kFileSent;
  const char* pszReason = nullptr;
  if (handle < 0) {
    LogEntry("送信不能 [%s]");
    outcome = WndEvent::kFileNotSent;
    pszReason = "refused by peer";
  } else if (replySize == size) {
    LogEntry("送信先が存在 [%s]");
    outcome = WndEvent::kFilePresent;
  } else {
    std::snprintf(m_szLine, sizeof m_szLine, "送信中 [%s] (%d bytes)", m_szEntry, static_cast<int>(size));
    m_host.Log(m_szLine);
    NotifyEntry(WndEvent::kFileSending, size);
    outcome = SendData(fd, handle, size);
    if (outcome == WndEvent::kFileNotSent) pszReason = "cannot read";
  }
  if (m_bStop || m_host.LinkEnded()) return StopFile(fd);
  FileClose(fd);
  if (outcome == WndEvent::kFileSent) {
    std::memcpy(m_szUnconfirmed, m_szEntry, sizeof m_szUnconfirmed);
    std::memcpy(m_szUnconfirmedBase, m_szBase, sizeof m_szUnconfirmedBase);
  }
  if (!SendPacket(CMD_FILE_CLOSE, handle, 0, 0)) return Step::kEnd;
  NotifyEntry(outcome, size, pszReason);
  if (m_host.QueueEmpty()) {
    m_host.Log("送信完了");
    if (!SendPacket(CMD_DONE, 0, 0, 0)) return Step::kEnd;
  }
  return Step::kNext;
}
