// Receiver: one packet at a time. A received file is written into a temporary file beside its
// final name, inside a folder held below the save folder, and renamed into place once it came whole.
#include "receive/receiver.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "link/wire_fields.h"
#include "platform/pathwalk.h"
#include "platform/thread.h"
#include "receive/savepath.h"

namespace {

constexpr std::size_t kPathBytes = Receiver::kPathBytes;
// Of a payload beyond PAYLOAD_ROOM, this much of its start is kept (for its text); the rest is
// read in pieces behind it and dropped.
constexpr std::int32_t kKeepBytes = static_cast<std::int32_t>(kPathBytes);
constexpr std::int64_t kLargestSize = 0x7FFFFFFF;

// The separators of the OS's paths ('/' counts on Windows too).
bool IsOsSeparator(char c) { return c == kOsPathSep || (kOsTextIsShiftJis && c == '/'); }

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

void CopyText(char* dst, std::size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src); }

}  // namespace

Receiver::Receiver(PacketSource& source, PacketSink& sink, ReceiverHost& host)
    : m_source(source), m_sink(sink), m_host(host) {
  m_pszSaveDir = host.SaveFolder() != nullptr ? host.SaveFolder() : "";
  m_nSaveDirLen = std::strlen(m_pszSaveDir);
}

bool Receiver::Step() {
  if (m_bStop || !ReadPacket()) return false;
  m_host.Notify(ReceiveEvent::kPeerActivity, ReceiveEventInfo());
  Dispatch();
  return !m_bStop;
}

void Receiver::Finish() {
  if (HasOpenFile()) CloseCurrent(false);
}

bool Receiver::ReadPacket() {
  if (!m_source.Receive(m_packet, HEADER_SIZE)) return false;
  m_hdr = GetWireHeader(m_packet);
  if (m_hdr.length < 0) {  // the stream cannot be followed any further
    m_host.Log("不正なパケットを受信しました");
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
      if (IsCurrent()) CloseCurrent(true);
      break;
    case CMD_FOLDER:
      OnFolder();
      break;
    case CMD_DONE:
      m_host.Log("受信完了");
      m_host.Notify(ReceiveEvent::kDoneReceived, ReceiveEventInfo());
      break;
    case CMD_FILE_OPEN_REPLY:
      m_host.StoreReply(m_hdr.handle, m_hdr.size);
      break;
    default:
      m_host.Log("Unknown command is received.");
      break;
  }
}

void Receiver::OnText(const char* format) {
  ShowWire(Payload(), m_szShow, sizeof m_szShow);
  std::snprintf(m_szLine, sizeof m_szLine, format, m_szShow);
  m_host.Log(m_szLine);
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
  m_host.Log(m_szLine);
}

void Receiver::Refuse(const char* reason) {
  m_parent.Close();
  std::snprintf(m_szLine, sizeof m_szLine, "ファイルが作成できません [%s]", m_szSavePath);
  m_host.Log(m_szLine);
  ReceiveEventInfo info;
  info.pszName = m_szSavePath[0] != '\0' && std::strlen(m_szSavePath) >= m_nSaveDirLen ? ShownPath() : m_szName;
  info.nBytes = m_hdr.size;
  info.pszReason = reason;
  m_host.Notify(ReceiveEvent::kFileFailed, info);
  if (!Answer(kNoHandle, -1)) m_bStop = true;
  m_tStart = TimeMs();
}

void Receiver::OnFileOpen() {
  if (HasOpenFile()) CloseCurrent(true);  // a sender that did not close its last file
  const bool bUsePrefix = m_host.KeepFolders();
  m_nExpected = m_hdr.size;  // on a refusal too

  bool bOk = !m_bDropped && TextFromWire(Payload(), m_szName, sizeof m_szName);
  if (!bOk) ShowWire(Payload(), m_szName, sizeof m_szName);
  if (bUsePrefix && m_bPrefixUnusable) bOk = false;
  if (bOk) {
    bOk = ComposeSavePath(m_szSavePath, sizeof m_szSavePath, m_pszSaveDir, m_szPrefix, m_szName, bUsePrefix,
                          kOsSyntax);
  }
  if (!bOk) {  // the path as it would have been, for the log only; never opened
    m_szSavePath[0] = '\0';
    AppendWhole(m_szSavePath, sizeof m_szSavePath, m_pszSaveDir);
    if (bUsePrefix) AppendWhole(m_szSavePath, sizeof m_szSavePath, m_szPrefix);
    AppendWhole(m_szSavePath, sizeof m_szSavePath, m_szName);
    Refuse("refused name");
    return;
  }

  // The path below the save folder: its folder part and its final name.
  const char* rel = ShownPath();
  std::size_t leafAt = 0;
  for (std::size_t i = 0; rel[i] != '\0';) {
    const std::size_t step = CharLength(kOsSyntax, rel + i);
    i += step;
    if (step == 1 && IsOsSeparator(rel[i - 1])) leafAt = i;
  }
  const char* leaf = rel + leafAt;
  const std::size_t lenLeaf = std::strlen(leaf);
  const std::size_t lenSuffix = std::strlen(kPartSuffix);
  if (lenLeaf == 0 || (lenLeaf == 1 && leaf[0] == '.')) {
    Refuse("no file name");
    return;
  }
  if (1 + lenLeaf + lenSuffix >= sizeof m_szTemp) {
    Refuse("name too long");
    return;
  }
  std::memcpy(m_szLeaf, leaf, lenLeaf + 1);
  m_szTemp[0] = '.';
  std::memcpy(m_szTemp + 1, leaf, lenLeaf);
  std::memcpy(m_szTemp + 1 + lenLeaf, kPartSuffix, lenSuffix + 1);

  // The save folder is made when the first file arrives, and held from then on.
  if (!m_save.IsOpen()) {
    const char* dir = m_nSaveDirLen > 0 ? m_pszSaveDir : ".";
    if (m_nSaveDirLen > 0) MakeFolders(m_pszSaveDir);
    if (!m_save.Open(dir, &m_err)) {
      Refuse(m_err.szText);
      return;
    }
  }
  char* folder = m_szShow;  // the folder part, as a text of its own
  std::memcpy(folder, rel, leafAt);
  folder[leafAt] = '\0';
  if (!m_save.OpenFolder(folder, true, &m_parent, &m_err)) {
    Refuse(m_err.szText);
    return;
  }
  std::int64_t present = 0;
  m_bPresent = false;
  switch (m_parent.Examine(m_szLeaf, &present, &m_err)) {
    case EntryKind::kNone:
      present = 0;
      break;
    case EntryKind::kFile:
      m_bPresent = true;
      if (present > kLargestSize) present = -1;  // no size can say it: the sender sends it
      break;
    case EntryKind::kFolder:
    case EntryKind::kOther:
      Refuse("not a regular file");
      return;
    case EntryKind::kError:
      Refuse(m_err.szText);
      return;
  }
  if (m_nNextHandle == INT32_MAX) {  // never reached in practice: a handle is never used twice
    Refuse("no handle left");
    return;
  }
  m_nAnswered = static_cast<std::int32_t>(present);
  m_fdCur = kNoFile;
  // A file that the sender will skip (present with the same size) gets no temporary file; any
  // other is written afresh, an empty one too.
  if (!m_bPresent || m_nAnswered != m_nExpected) {
    m_fdCur = m_parent.CreateForWrite(m_szTemp, &m_err);
    if (m_fdCur == kNoFile) {
      Refuse(m_err.szText);
      return;
    }
  }
  m_nHandle = m_nNextHandle++;
  m_nWritten = 0;
  m_nPos = 0;
  m_nHighest = 0;
  m_bWrote = false;
  m_bFailed = false;
  m_bSeekLogged = false;
  m_szReason[0] = '\0';
  std::snprintf(m_szLine, sizeof m_szLine, "受信中 [%s] (%d bytes)", ShownPath(), static_cast<int>(m_hdr.size));
  m_host.Log(m_szLine);
  ReceiveEventInfo info;
  info.pszName = ShownPath();
  info.nBytes = m_nExpected;
  m_host.Notify(ReceiveEvent::kFileOpened, info);
  if (!Answer(m_nHandle, m_nAnswered)) m_bStop = true;
  m_tStart = TimeMs();
}

bool Receiver::EnsureTemp() {
  if (m_fdCur != kNoFile) return true;
  if (m_bFailed) return false;
  m_fdCur = m_parent.CreateForWrite(m_szTemp, &m_err);
  if (m_fdCur != kNoFile) return true;
  FailCurrent("ファイルが作成できません [%s]", m_err.szText);
  return false;
}

void Receiver::OnFileSeek() {
  if (!IsCurrent()) return;
  const std::int32_t origin = m_hdr.length;
  std::int64_t base;
  switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = m_nPos; break;
    case kSeekEnd: base = m_nHighest; break;  // the temporary file began empty: its end is the furthest write
    default: return;
  }
  const std::int64_t target = base + m_hdr.size;
  if (target < 0) return;  // before the start: the position stays, as a failed seek leaves it
  if (target > m_nExpected) {
    if (!m_bSeekLogged) {
      m_bSeekLogged = true;
      std::snprintf(m_szLine, sizeof m_szLine, "ファイルの大きさを越える位置へは移動しません [%s]", ShownPath());
      m_host.Log(m_szLine);
    }
    return;
  }
  if (!EnsureTemp()) return;
  const std::int64_t pos = FileSeek(m_fdCur, target, kSeekSet);
  if (pos >= 0) m_nPos = pos;
}

void Receiver::OnFileData() {
  if (!IsCurrent()) return;
  if (m_bDropped) {
    FailCurrent("データを受信できません [%s]", "a packet too long");
    return;
  }
  if (m_hdr.length > 0 && EnsureTemp()) {
    const int n = FileWrite(m_fdCur, Payload(), m_hdr.length);
    if (n > 0) {
      m_nWritten += n;
      m_nPos += n;
      if (m_nPos > m_nHighest) m_nHighest = m_nPos;
      m_bWrote = true;
    }
    if (n != m_hdr.length) {
      FileLastError(&m_err);
      FailCurrent("ファイルに書き込めません [%s]", m_err.szText);
    }
  }
  const auto done = static_cast<std::int32_t>(m_nWritten < kLargestSize ? m_nWritten : kLargestSize);
  m_host.Progress(m_nExpected, done, m_tStart);
}

void Receiver::FailCurrent(const char* format, const char* reason) {
  if (m_bFailed) return;
  m_bFailed = true;
  CopyText(m_szReason, sizeof m_szReason, reason);
  std::snprintf(m_szLine, sizeof m_szLine, format, ShownPath());
  m_host.Log(m_szLine);
}

void Receiver::CloseCurrent(bool bEnded) {
  // Skipped by the sender as present: nothing was made, and the file under its name stays as it is.
  const bool bSkipped = m_fdCur == kNoFile && m_bPresent && !m_bFailed && !m_bWrote && m_nAnswered == m_nExpected;
  if (m_fdCur != kNoFile) {
    FileClose(m_fdCur);
    m_fdCur = kNoFile;
  }
  if (!bEnded) {
    // The connection broke: what came stays in the temporary file; the final name is untouched.
    if (!bSkipped) FailCurrent("ファイルが途中までしか届いていません [%s]", "cut short");
  } else if (!bSkipped) {
    // Fewer bytes than announced (the sender could not read the rest, or the file shrank while it
    // was sent): the file is not whole and does not take its name.
    if (m_nHighest < m_nExpected) FailCurrent("ファイルが途中までしか届いていません [%s]", "cut short");
    if (!m_bFailed && !m_parent.Rename(m_szTemp, m_szLeaf, &m_err)) {
      FailCurrent("ファイルに書き込めません [%s]", m_err.szText);
    }
  }
  m_parent.Close();
  m_nHandle = kNoHandle;
  // A file cut off by the connection's end is told by the end of the connection itself.
  if (!bEnded) return;
  ReceiveEventInfo info;
  info.pszName = ShownPath();
  info.nBytes = m_nExpected;
  if (m_bFailed) info.pszReason = m_szReason;
  m_host.Notify(m_bFailed ? ReceiveEvent::kFileFailed : ReceiveEvent::kFileReceived, info);
}

bool Receiver::Answer(std::int32_t handle, std::int32_t size) {
  // The packet buffer's header is reused for the answer; the payload read is no longer needed.
  PutWireHeader(m_packet, CMD_FILE_OPEN_REPLY, handle, handle == kNoHandle ? -1 : size, 0);
  return m_sink.Send(m_packet, HEADER_SIZE);
}
