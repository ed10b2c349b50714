// Receiver: one packet at a time. A received file is written into a temporary file beside its
// final name, inside a folder held below the save folder, and renamed into place once it came whole.
#include "receive/receiver.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "link/greeting_line.h"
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
// Bytes read at a time when the unfinished file is hashed for a resume.
constexpr int kHashChunk = 32768;
// The largest file that Corvane's sender sends with pipeline before its open is answered.
constexpr std::int64_t kPipelinedFileBytes = 64 * 1024;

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

// The bytes of a wire text that fit whole characters of syntax into room bytes, copied to cut
// (cap bytes); invalid bytes become '?' when bMark (UTF-8 only).
void CutWire(const char* wire, const PathSyntax& syntax, std::size_t room, char* cut, std::size_t cap, bool bMark) {
  std::size_t n = 0;
  std::size_t k = 0;
  while (wire[n] != '\0') {
    std::size_t len = CharLength(syntax, wire + n);
    const bool bBad = bMark && len == 1 && static_cast<unsigned char>(wire[n]) >= 0x80;
    if (n + len > room || k + len >= cap) break;
    if (bBad) {
      cut[k++] = '?';
    } else {
      std::memcpy(cut + k, wire + n, len);
      k += len;
    }
    n += len;
  }
  cut[k] = '\0';
}

void CopyText(char* dst, std::size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src); }

// True when a and b are the same text but for the case of ASCII letters.
bool SameAsciiName(const char* a, const char* b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && b[i] != '\0'; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return a[i] == b[i];
}

}  // namespace


void ProgressIn32Bits(std::int64_t total, std::int64_t done, std::int32_t* pTotal, std::int32_t* pDone, int* pShift) {
  constexpr std::int64_t kMax = 0x7FFFFFFF;
  int shift = 0;
  if (done < 0) done = 0;
  if (total < -kMax - 1) total = -kMax - 1;  // never from a wire size: those are at most 2^63 - 1 or a 32-bit one
  while ((total >> shift) > kMax || (done >> shift) > kMax) ++shift;
  *pTotal = static_cast<std::int32_t>(total >> shift);
  *pDone = static_cast<std::int32_t>(done >> shift);
  *pShift = shift;
}

Receiver::Receiver(PacketSource& source, PacketSink& sink, ReceiverHost& host)
    : m_source(source),
      m_sink(sink),
      m_host(host),
      m_pFinishing(new Finishing()),
      m_finisher(RunFinishing, this),
      m_features(host.Features()) {
  m_pszSaveDir = host.SaveFolder() != nullptr ? host.SaveFolder() : "";
  m_nSaveDirLen = std::strlen(m_pszSaveDir);
}

Receiver::~Receiver() {
  TakeMade(true);
  SettleFinishing();
}

bool Receiver::Step() {
  if (m_bStop) {
    SettleAll();
    FlushHeld();
    return false;
  }
  if (!ReadPacket()) {
    // The stream ended: what came of the open file is in its temporary file.
    if (m_pCollect != nullptr) Materialize();
    if (HasOpenFile()) DrainWriter();
    SettleAll();
    FlushHeld();
    return false;
  }
  m_host.Notify(ReceiveEvent::kPeerActivity, ReceiveEventInfo());
  if (m_features != nullptr) {
    // A payload too long to keep is no greeting; it is handed on as an empty one.
    const std::int32_t kept = m_bDropped ? 0 : m_hdr.length;
    const unsigned char* payload = m_pData != nullptr ? m_pData : PayloadBytes();
    if (m_features->TakePeerPacket(m_hdr.command, payload, kept) == FeatureAgreement::Packet::kGreeting) {
      SettleAll();
      OnGreeting();
      return !m_bStop;
    }
  }
  Dispatch();
  if (m_pSmall != nullptr) TakeMade(false);
  // Before this thread could wait for the peer: the file being collected goes the usual way and
  // the small files in the making are told as they are made (the peer may wait for their answers),
  // the file being finished is settled (the peer may wait for word of it), and held answers go.
  if (m_pFinishing->bDue || m_nHeld > 0 || m_pCollect != nullptr || SmallPending()) {
    bool bMore = !m_bStop && m_source.MoreComing();
    if (!bMore && !m_bStop && m_pCollect != nullptr) Materialize();
    while (!bMore && !m_bStop && SmallPending()) {
      if (m_nHeld > 0 && !FlushHeld()) m_bStop = true;
      const std::uint32_t seen = m_pSmall->MadeCount();
      TakeMade(false);
      if (!SmallPending()) break;
      bMore = m_source.MoreComing();
      if (!bMore) m_pSmall->AwaitProgress(seen, 1);
    }
    if (m_pFinishing->bDue && !bMore) SettleFinishing();
    if (m_nHeld > 0 && (!bMore || m_nHeld >= kHeldAnswers || TimeMs() != m_tHeld) && !FlushHeld()) m_bStop = true;
  }
  return !m_bStop;
}

void Receiver::Finish() {
  SettleAll();
  FlushHeld();
  if (HasOpenFile()) CloseCurrent(false);
  if (m_features != nullptr) m_features->EndOfConnection();
}

void Receiver::TakeWaitingSteps() {
  if (m_pSmall != nullptr) m_pSmall->WaitAll();
  const Finishing& f = *m_pFinishing;
  if (f.bDue && !f.bHanded && !f.bTaken) RunFinishing(this);
}

bool Receiver::ReadPacket() {
  if (!m_source.Receive(m_packet, HEADER_SIZE)) return false;
  m_hdr = GetWireHeader(m_packet);
  if (m_hdr.length < 0) {  // the stream cannot be followed any further
    SettleAll();
    m_host.Log("不正なパケットを受信しました");
    return false;
  }
  m_pData = nullptr;
  m_bCollectedData = false;
  m_bDropped = m_hdr.length > PAYLOAD_ROOM;
  // The data of the file being collected goes straight into its room, while it fits.
  SmallFile* c = m_pCollect;
  if (c != nullptr && m_hdr.command == CMD_FILE_DATA && m_hdr.handle == c->handle && m_hdr.length > 0 &&
      !m_bDropped && !c->bHash && m_hdr.length <= c->size - c->nData) {
    unsigned char* room = c->data.get() + c->nData;
    if (!m_source.Receive(room, m_hdr.length)) return false;
    c->nData += m_hdr.length;
    m_pData = room;
    m_bCollectedData = true;
    return true;
  }
  // The open file's data goes straight into the writer's buffer.
  if (m_hdr.command == CMD_FILE_DATA && m_hdr.length > 0 && !m_bDropped && IsCurrent()) {
    unsigned char* room = m_writer.Room(m_hdr.length);
    if (room != nullptr) {
      if (!m_source.Receive(room, m_hdr.length)) return false;
      m_pData = room;
      return true;
    }
  }
  char* payload = Payload();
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
  if (m_pCollect != nullptr) {
    const Collect c = CollectPacket();
    if (c == Collect::kTaken) return;
    if (c == Collect::kUsualWay) Materialize();
  }
  // Only an open goes on while the file before it is finished; every other packet may log or tell.
  if (m_hdr.command != CMD_FILE_OPEN && m_hdr.command != CMD_FILE_OPEN64) SettleFinishing();
  switch (m_hdr.command) {
    case CMD_NOP:
      break;
    case CMD_NAME:
      SettleAll();
      OnText("name \"%s\"");
      break;
    case CMD_MSG:
      SettleAll();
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
      SettleAll();
      m_host.Log("受信完了");
      m_host.Notify(ReceiveEvent::kDoneReceived, ReceiveEventInfo());
      break;
    case CMD_FILE_OPEN_REPLY:
      m_host.StoreReply(m_hdr.handle, m_hdr.size);
      break;
    case CMD_FILE_OPEN64:
      if (Require(kFeatU64)) OnFileOpen64();
      break;
    case CMD_FILE_SEEK64:
      if (Require(kFeatU64)) OnFileSeek64();
      break;
    case CMD_RESUME_PROOF:
      if (Require(kFeatResume)) OnResumeProof();
      break;
    case CMD_FILE_HASH:
      if (Require(kFeatVerify)) OnFileHash();
      break;
    case CMD_IDLE:
      if (Require(kFeatIdle) && Layout(m_hdr.handle == 0 && m_hdr.size == 0 && m_hdr.length == 0)) {
        SettleAll();
        m_host.Notify(ReceiveEvent::kPeerIdle, ReceiveEventInfo());
      }
      break;
    case CMD_FILE_OPEN64_REPLY:
      if (Require(kFeatU64)) {
        FileReply64 reply;
        if (Layout(m_hdr.size == 0 && !m_bDropped &&
                   UnpackFileReply64(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &reply))) {
          m_host.StoreReply64(m_hdr.handle, reply);
        }
      }
      break;
    case CMD_RESUME_REPLY:
      if (Require(kFeatResume)) {
        std::uint64_t offset = 0;
        if (Layout(m_hdr.size == 0 && !m_bDropped &&
                   UnpackOffset64(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &offset))) {
          m_host.StoreResumeReply(m_hdr.handle, offset);
        }
      }
      break;
    default:
      SettleAll();
      m_host.Log("Unknown command is received.");
      break;
  }
}

bool Receiver::Require(std::uint32_t f) {
  if (Agreed(f)) return true;
  SettleAll();
  std::snprintf(m_szLine, sizeof m_szLine, "合意していない機能のコマンドを受信しました [0x%08" PRIX32 "]",
                static_cast<std::uint32_t>(m_hdr.command));
  m_host.Log(m_szLine);
  m_bStop = true;
  return false;
}

bool Receiver::Layout(bool bOk) {
  if (bOk) return true;
  SettleAll();
  std::snprintf(m_szLine, sizeof m_szLine, "不正なパケットを受信しました [0x%08" PRIX32 "]",
                static_cast<std::uint32_t>(m_hdr.command));
  m_host.Log(m_szLine);
  m_bStop = true;
  return false;
}

void Receiver::OnGreeting() {
  Greeting g;
  if (!m_features->PeerGreeting(&g)) return;
  char line[kGreetingLineBytes];
  GreetingLine(g, line, sizeof line);
  m_host.Log(line);
}

bool Receiver::FromWire(const char* wire, char* out, std::size_t cap) const {
  return Agreed(kFeatUtf8) ? TextFromWireUtf8(wire, out, cap) : TextFromWireEscaped(wire, out, cap);
}

void Receiver::ShowWire(const char* wire, char* out, std::size_t cap) const {
  char cut[kPathBytes];
  if (Agreed(kFeatUtf8)) {
    // On Windows a character beyond CP932 takes up to ten bytes as an escape for its four.
    CutWire(wire, kUtf8Syntax, kOsTextIsShiftJis ? (cap - 1) / 3 : cap - 1, cut, sizeof cut, true);
    if (!TextFromWireUtf8(cut, out, cap)) out[0] = '\0';
    return;
  }
  // A CP932 character takes at most three bytes in UTF-8; an escape only shrinks.
  CutWire(wire, kShiftJisSyntax, kOsTextIsShiftJis ? cap - 1 : (cap - 1) / 3, cut, sizeof cut, false);
  if (!TextFromWireEscaped(cut, out, cap) && !TextFromWire(cut, out, cap, '?')) out[0] = '\0';
}

const char* Receiver::Showable(const char* text) {
  MakeShowable(text, m_szShowLine, sizeof m_szShowLine);
  return m_szShowLine;
}

void Receiver::OnText(const char* format) {
  ShowWire(Payload(), m_szShow, sizeof m_szShow);
  std::snprintf(m_szLine, sizeof m_szLine, format, Showable(m_szShow));
  m_host.Log(m_szLine);
}

void Receiver::OnFolder() {
  if (!m_bDropped && FromWire(Payload(), m_szPrefix, sizeof m_szPrefix)) {
    m_bPrefixUnusable = false;
    return;
  }
  SettleAll();
  // Kept for showing only: while the box is checked, files are refused rather than saved
  // under a folder that the sender did not name.
  m_bPrefixUnusable = true;
  ShowWire(Payload(), m_szPrefix, sizeof m_szPrefix);
  std::snprintf(m_szLine, sizeof m_szLine, "フォルダ名を使えません [%s]", Showable(m_szPrefix));
  m_host.Log(m_szLine);
}

void Receiver::Refuse(const char* reason) {
  SettleAll();
  Parent().Close();
  // The answer goes first: the sender waits for it, the log line and the event do not.
  const bool bSent = m_bWide ? Answer64(kNoHandle, FileReply64()) : Answer(kNoHandle, -1);
  if (!bSent) m_bStop = true;
  std::snprintf(m_szLine, sizeof m_szLine, "ファイルが作成できません [%s]", Showable(m_szSavePath));
  m_host.Log(m_szLine);
  ReceiveEventInfo info;
  info.pszName = m_szSavePath[0] != '\0' && std::strlen(m_szSavePath) >= m_nSaveDirLen ? ShownPath() : m_szName;
  info.nBytes = m_nExpected;
  info.pszReason = reason;
  m_host.Notify(ReceiveEvent::kFileFailed, info);
  m_tStart = TimeMs();
}

void Receiver::OnFileOpen() {
  OpenFile(Payload(), !m_bDropped, m_hdr.size, WireTime(), false);
}

void Receiver::OnFileOpen64() {
  FileOpen64 open;
  if (!Layout(m_hdr.handle == 0 && m_hdr.size == 0 && !m_bDropped &&
              UnpackFileOpen64(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &open))) {
    return;
  }
  // A time travels only when the mtime feature was agreed.
  if (!Layout(!open.mtime.bKnown || Agreed(kFeatMtime))) return;
  OpenFile(open.pszName, true, static_cast<std::int64_t>(open.size), open.mtime, true);
}

void Receiver::OpenFile(const char* wireName, bool bNameOk, std::int64_t size, const WireTime& mtime, bool b64) {
  // A sender that did not close its last file.
  if (m_pCollect != nullptr) HandCollected();
  if (HasOpenFile()) CloseCurrent(true);
  // With pipeline every open takes the next handle, refused or not, so that the sender knows each
  // file's handle before the answer comes; without it only an accepted file takes one.
  const bool bPipeline = Agreed(kFeatPipeline);
  std::int32_t pipelined = kNoHandle;
  if (bPipeline && m_nNextHandle != INT32_MAX) pipelined = m_nNextHandle++;
  const bool bUsePrefix = m_host.KeepFolders();
  m_bWide = b64;
  m_nExpected = size;  // on a refusal too
  // A sender between Corvane programs sends files this small before their answers; a larger one's
  // open waits for its answer, which then goes at once.
  m_bHoldAnswer = bPipeline && b64 && size <= kPipelinedFileBytes;

  bool bOk = bNameOk && FromWire(wireName, m_szName, sizeof m_szName);
  if (!bOk) ShowWire(wireName, m_szName, sizeof m_szName);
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
  std::memcpy(m_szFolder, rel, leafAt);  // the folder part, as a text of its own
  m_szFolder[leafAt] = '\0';
  if (m_bHoldAnswer && pipelined != kNoHandle && CollectFile(size, mtime, pipelined)) return;
  TakeMade(true);  // the small files before this one are answered and told first
  OpenOnDisk(size, mtime, b64, pipelined);
}

void Receiver::OpenOnDisk(std::int64_t size, const WireTime& mtime, bool b64, std::int32_t pipelined) {
  const bool bPipeline = Agreed(kFeatPipeline);
  const char* folder = m_szFolder;
  if (MayMeetFinishing(folder, m_szLeaf, m_szTemp)) SettleFinishing();
  if (!m_save.OpenFolder(folder, true, &Parent(), &m_err)) {
    Refuse(m_err.szText);
    return;
  }
  std::int64_t present = 0;
  FileTime presentTime;
  m_bPresent = false;
  switch (Parent().Examine(m_szLeaf, &present, &presentTime, &m_err)) {
    case EntryKind::kNone:
      present = 0;
      break;
    case EntryKind::kFile:
      m_bPresent = true;
      break;
    case EntryKind::kFolder:
    case EntryKind::kOther:
      Refuse("not a regular file");
      return;
    case EntryKind::kError:
      Refuse(m_err.szText);
      return;
  }
  // Never reached in practice: a handle is never used twice.
  if (bPipeline ? pipelined == kNoHandle : m_nNextHandle == INT32_MAX) {
    Refuse("no handle left");
    return;
  }
  const bool bTimes = b64 && Agreed(kFeatMtime);
  std::int32_t answered = 0;  // the size in CMD_FILE_OPEN_REPLY
  if (b64) {
    // "Already there", as the sender will decide it: the same length and, with times, the same time.
    m_bSkip = m_bPresent && present == size &&
              (!bTimes || (mtime.bKnown && FileTimesMatch(presentTime, mtime.sec, mtime.nsec)));
  } else {
    answered = !m_bPresent ? 0 : present > kLargestSize ? -1 : static_cast<std::int32_t>(present);  // -1: no size can say it
    m_bSkip = m_bPresent && answered == size;
  }
  m_fdCur = kNoFile;
  m_nPartial = 0;
  // A file that the sender will skip gets no temporary file. With resume, an unfinished one that
  // the data can continue is kept for the sender's proof; any other is written afresh, an empty one too.
  if (!m_bSkip) {
    // The usual case, nothing under the temporary name: made in one step. Anything there is
    // looked at as below.
    bool bExists = false;
    m_fdCur = Parent().CreateFresh(m_szTemp, &bExists, &m_err);
    if (m_fdCur == kNoFile && !bExists) {
      Refuse(m_err.szText);
      return;
    }
  }
  if (!m_bSkip && m_fdCur == kNoFile) {
    if (b64 && Agreed(kFeatResume)) {
      std::int64_t partial = 0;
      FileError ignored;
      if (Parent().Examine(m_szTemp, &partial, &ignored) == EntryKind::kFile && partial > 0 && partial <= size) {
        m_fdCur = Parent().OpenToContinue(m_szTemp, &partial, &ignored);
        if (m_fdCur != kNoFile && partial > 0 && partial <= size) {
          m_nPartial = partial;
        } else if (m_fdCur != kNoFile) {
          FileClose(m_fdCur);
          m_fdCur = kNoFile;
        }
      }
    }
    if (m_fdCur == kNoFile) m_fdCur = Parent().CreateForWrite(m_szTemp, &m_err);
    if (m_fdCur == kNoFile) {
      Refuse(m_err.szText);
      return;
    }
  }
  m_nHandle = bPipeline ? pipelined : m_nNextHandle++;
  m_mtime = bTimes ? mtime : WireTime();
  m_nWritten = 0;
  m_nResumed = 0;
  m_nPos = 0;
  m_nHighest = 0;
  m_bWrote = false;
  m_bStarted = false;
  m_bProofAnswered = false;
  m_bFailed = false;
  m_bDiscard = false;
  m_bSeekLogged = false;
  m_bVerify = Agreed(kFeatVerify);
  m_bHashUsable = m_bVerify;
  m_bHashTaken = false;
  if (m_bVerify) m_hash.Reset();
  m_szReason[0] = '\0';
  // With pipeline an answer shows the sender that the file before it is in place (or failed): it
  // waits for that. Otherwise it goes while the file before is still being finished, which cannot
  // change it (MayMeetFinishing above), and that file's steps are taken while the answer travels.
  if (bPipeline) SettleFinishing();
  // The answer goes first: the sender waits for it, the log line and the event do not.
  bool bSent;
  if (b64) {
    FileReply64 reply;
    reply.bPresent = m_bPresent;
    reply.presentSize = m_bPresent ? static_cast<std::uint64_t>(present) : 0;
    reply.partialSize = static_cast<std::uint64_t>(m_nPartial);
    if (m_bPresent && bTimes) {
      reply.presentMtime.bKnown = true;
      reply.presentMtime.sec = presentTime.sec;
      reply.presentMtime.nsec = presentTime.nsec;
    }
    bSent = Answer64(m_nHandle, reply);
  } else {
    bSent = Answer(m_nHandle, answered);
  }
  if (!bSent) m_bStop = true;
  SettleFinishing();  // the file before this one is told of before this one's line
  std::snprintf(m_szLine, sizeof m_szLine, "受信中 [%s] (%" PRId64 " bytes)", Showable(ShownPath()),
                b64 ? m_nExpected : static_cast<std::int64_t>(static_cast<int>(m_nExpected)));
  m_host.Log(m_szLine);
  ReceiveEventInfo info;
  info.pszName = ShownPath();
  info.nBytes = m_nExpected;
  m_host.Notify(ReceiveEvent::kFileOpened, info);
  m_tStart = TimeMs();
  // With pipeline a file that the sender takes as already there is done with its answer: data the
  // sender may have sent before the answer reached it is passed over, and the file stays as it is.
  if (bPipeline && m_bSkip) CloseCurrent(true);
}

bool Receiver::EnsureTemp() {
  if (m_fdCur != kNoFile) return true;
  if (m_bFailed) return false;
  m_fdCur = Parent().CreateForWrite(m_szTemp, &m_err);
  if (m_fdCur != kNoFile) return true;
  FailCurrent("ファイルが作成できません [%s]", m_err.szText);
  return false;
}

void Receiver::StartAfresh() {
  DrainWriter();
  m_nPartial = 0;
  m_nResumed = 0;
  m_nPos = 0;
  m_nHighest = 0;
  if (m_bVerify && !m_bHashTaken) {
    m_hash.Reset();
    m_bHashUsable = true;
  }
  if (m_fdCur == kNoFile) return;
  if (!FileTruncate(m_fdCur, 0) || FileSeek(m_fdCur, 0, kSeekSet) != 0) {
    FileLastError(&m_err);
    FailCurrent("ファイルに書き込めません [%s]", m_err.szText);
  }
}

void Receiver::SettleStart() {
  if (m_bStarted) return;
  m_bStarted = true;
  if (m_nPartial > 0) StartAfresh();  // the kept unfinished file was not continued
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
  SettleStart();
  SeekTo(base + m_hdr.size);
}

void Receiver::OnFileSeek64() {
  std::uint64_t offset = 0;
  if (!Layout(m_hdr.size == 0 && !m_bDropped &&
              UnpackOffset64(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &offset))) {
    return;
  }
  if (!IsCurrent()) return;
  SettleStart();
  SeekTo(static_cast<std::int64_t>(offset));
}

void Receiver::SeekTo(std::int64_t target) {
  if (target < 0) return;  // before the start: the position stays, as a failed seek leaves it
  if (target > m_nExpected) {
    if (!m_bSeekLogged) {
      m_bSeekLogged = true;
      std::snprintf(m_szLine, sizeof m_szLine, "ファイルの大きさを越える位置へは移動しません [%s]",
                    Showable(ShownPath()));
      m_host.Log(m_szLine);
    }
    return;
  }
  if (!EnsureTemp()) return;
  DrainWriter();
  const std::int64_t pos = FileSeek(m_fdCur, target, kSeekSet);
  if (pos < 0) return;
  // The running hash covers bytes written one after the other from the start; a move away from
  // the end of them leaves it covering something else than the file.
  if (pos != m_nPos) m_bHashUsable = false;
  m_nPos = pos;
}

void Receiver::OnFileData() {
  if (!IsCurrent()) return;
  SettleStart();
  if (m_bDropped) {
    FailCurrent("データを受信できません [%s]", "a packet too long");
    return;
  }
  NoteWriteFailure();
  if (m_hdr.length > 0 && EnsureTemp()) {
    // The bytes go on in order; a write that fails is told by the writer (NoteWriteFailure).
    FileDigest* hash = nullptr;
    if (m_bVerify) {
      if (m_bHashTaken) {
        FailVerification("ファイルを検証できません [%s]");  // data after its hash
      } else if (m_bHashUsable) {
        hash = &m_hash;
      }
    }
    const int n = m_hdr.length;
    if (m_pData != nullptr) {
      m_writer.Take(m_pData, n, m_fdCur, hash);
    } else {
      m_writer.WriteNow(Payload(), n, m_fdCur, hash);
    }
    m_nWritten += n;
    m_nPos += n;
    if (m_nPos > m_nHighest) m_nHighest = m_nPos;
    m_bWrote = true;
  }
  m_host.Progress(m_nExpected, m_nResumed + m_nWritten, m_tStart);
}

void Receiver::DrainWriter() {
  if (!m_writer.Drain(&m_err)) FailCurrent("ファイルに書き込めません [%s]", m_err.szText);
}

void Receiver::NoteWriteFailure() {
  if (m_writer.TakeFailure(&m_err)) FailCurrent("ファイルに書き込めません [%s]", m_err.szText);
}

void Receiver::OnResumeProof() {
  ResumeProof proof;
  if (!Layout(m_hdr.size == 0 && !m_bDropped &&
              UnpackResumeProof(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &proof))) {
    return;
  }
  if (!IsCurrent()) return;  // not the open file: passed over like its data
  // One proof per open, before its data: a later one could only move data already written.
  if (!Layout(!m_bProofAnswered && !m_bStarted)) return;
  m_bProofAnswered = true;
  m_bStarted = true;
  DrainWriter();  // nothing came for this file yet: holds nothing, but the file is read now
  const std::int64_t n = static_cast<std::int64_t>(proof.length);
  bool bMatch = false;
  if (m_nPartial > 0 && n == m_nPartial && m_fdCur != kNoFile && FileSeek(m_fdCur, 0, kSeekSet) == 0) {
    // The first n bytes of the unfinished file, hashed for the proof and, with verify, for the
    // whole file's hash at once.
    Sha256Hasher proofHash;
    std::int64_t left = n;
    unsigned char* buf = m_packet + HEADER_SIZE;  // the proof is unpacked: the buffer is free
    while (left > 0) {
      const int want = left < kHashChunk ? static_cast<int>(left) : kHashChunk;
      const int got = FileRead(m_fdCur, buf, want);
      if (got <= 0) break;
      proofHash.Update(ConstBytes(buf, static_cast<std::size_t>(got)));
      if (m_bVerify) m_hash.Add(ConstBytes(buf, static_cast<std::size_t>(got)));
      left -= got;
    }
    std::uint8_t digest[kSha256Size];
    bMatch = left == 0 && proofHash.Final(digest) && std::memcmp(digest, proof.sha256, kSha256Size) == 0 &&
             FileSeek(m_fdCur, n, kSeekSet) == n;
  }
  std::uint64_t at = 0;
  if (bMatch) {
    at = proof.length;
    m_nResumed = n;
    m_nPos = n;
    m_nHighest = n;
    std::snprintf(m_szLine, sizeof m_szLine, "続きから受信します [%s] (%" PRId64 " bytes)", Showable(ShownPath()), n);
    m_host.Log(m_szLine);
  } else {
    StartAfresh();
  }
  if (!AnswerResume(m_nHandle, at)) m_bStop = true;
}

void Receiver::OnFileHash() {
  FileHash hash;
  if (!Layout(m_hdr.size == 0 && !m_bDropped &&
              UnpackFileHash(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &hash))) {
    return;
  }
  if (!IsCurrent()) return;  // not the open file
  CheckHash(hash);
}

void Receiver::CheckHash(const FileHash& hash) {
  DrainWriter();              // the running hash is whole once every byte taken is hashed
  if (m_bFailed) return;      // one that failed already
  SettleStart();
  if (!m_bHashUsable) {
    FailVerification("ファイルを検証できません [%s]");
    return;
  }
  if (!m_bHashTaken) {
    m_bHashTaken = true;
    if (!m_hash.Final(m_ownHash)) {
      FailVerification("ファイルを検証できません [%s]");
      return;
    }
  }
  if (static_cast<std::int64_t>(hash.length) != m_nHighest ||
      std::memcmp(hash.sha256, m_ownHash, kSha256Size) != 0) {
    FailVerification("ファイルが壊れています [%s]");
  }
}

void Receiver::FailVerification(const char* format) {
  m_bHashUsable = false;
  if (m_bFailed) return;
  FailCurrent(format, "verification failed");
  m_bDiscard = true;
}

void Receiver::FailCurrent(const char* format, const char* reason) {
  if (m_bFailed) return;
  m_bFailed = true;
  CopyText(m_szReason, sizeof m_szReason, reason);
  std::snprintf(m_szLine, sizeof m_szLine, format, Showable(ShownPath()));
  m_host.Log(m_szLine);
}

void Receiver::CloseCurrent(bool bEnded) {
  SettleFinishing();  // the file before this one is told of first
  // Every byte that came is in the temporary file before it is timed, closed or renamed.
  DrainWriter();
  // Skipped by the sender as present: nothing was made, and the file under its name stays as it is.
  const bool bSkipped = m_fdCur == kNoFile && m_bSkip && !m_bFailed && !m_bWrote;
  if (!bEnded) {
    // The connection broke: what came stays in the temporary file; the final name is untouched.
    // A file cut off by the connection's end is told by the end of the connection itself.
    if (m_fdCur != kNoFile) {
      FileClose(m_fdCur);
      m_fdCur = kNoFile;
    }
    if (!bSkipped) FailCurrent("ファイルが途中までしか届いていません [%s]", "cut short");
    // A file that failed verification leaves nothing to continue: the next transfer starts at byte 0.
    if (m_bDiscard) Parent().Remove(m_szTemp, &m_err);
    Parent().Close();
    m_nHandle = kNoHandle;
    return;
  }
  Finishing& f = *m_pFinishing;
  f.bTime = false;
  if (!bSkipped) {
    // Fewer bytes than announced (the sender could not read the rest, or the file shrank while it
    // was sent): the file is not whole and does not take its name.
    if (m_nHighest < m_nExpected) FailCurrent("ファイルが途中までしか届いていません [%s]", "cut short");
    // With digest agreed a file takes its name only with its hash: without one it stays unfinished.
    if (m_bVerify && !m_bHashTaken) FailCurrent("ファイルを検証できません [%s]", "verification failed");
    // A whole file takes the sender's time; the rename keeps it.
    if (!m_bFailed && m_mtime.bKnown && EnsureTemp()) {
      f.bTime = true;
      f.time.sec = m_mtime.sec;
      f.time.nsec = m_mtime.nsec;
    }
  }
  f.fd = m_fdCur;
  f.pFolder = &Parent();
  f.bRename = !bSkipped && !m_bFailed;
  // A file that failed verification leaves nothing to continue: the next transfer starts at byte 0.
  f.bDiscard = m_bDiscard;
  f.bFailed = m_bFailed;
  f.nExpected = m_nExpected;
  CopyText(f.szReason, sizeof f.szReason, m_szReason);
  CopyText(f.szTemp, sizeof f.szTemp, m_szTemp);
  CopyText(f.szLeaf, sizeof f.szLeaf, m_szLeaf);
  CopyText(f.szShown, sizeof f.szShown, ShownPath());
  CopyText(f.szFolder, sizeof f.szFolder, m_szFolder);
  f.bTimeFailed = false;
  f.bRenameFailed = false;
  f.bTaken = false;
  f.bDue = true;
  // A pipelined stream brings more packets while this file is finished: the finisher takes its
  // steps meanwhile. Toward a sender that waits for each answer, this thread takes them when it
  // settles: after the answer to the next open when that open is in already, else before it
  // would wait for the peer (Step).
  f.bHanded = Agreed(kFeatPipeline);
  m_fdCur = kNoFile;
  m_nHandle = kNoHandle;
  m_nFolder ^= 1;  // the next file's folder is held in the other place
  if (f.bHanded) m_finisher.Hand();
}

void Receiver::RunFinishing(void* self) {
  Finishing& f = *static_cast<Receiver*>(self)->m_pFinishing;
  f.bTaken = true;
  if (f.bTime && !FileSetTime(f.fd, f.time, &f.timeErr)) f.bTimeFailed = true;
  // Closed and renamed in one call: on Windows through the file's own handle, not opened again.
  if (f.bRename && f.fd != kNoFile) {
    if (!f.pFolder->CloseAndRename(f.fd, f.szTemp, f.szLeaf, &f.renameErr)) f.bRenameFailed = true;
  } else {
    FileClose(f.fd);
    if (f.bRename && !f.pFolder->Rename(f.szTemp, f.szLeaf, &f.renameErr)) f.bRenameFailed = true;
  }
  FileError ignored;
  if (f.bDiscard) f.pFolder->Remove(f.szTemp, &ignored);
  f.pFolder->Close();
}

void Receiver::SettleFinishing() {
  Finishing& f = *m_pFinishing;
  if (!f.bDue) return;
  if (f.bHanded) {
    m_finisher.Settle();
  } else if (!f.bTaken) {
    RunFinishing(this);
  }
  f.bDue = false;
  if (f.bTimeFailed) {
    std::snprintf(m_szLine, sizeof m_szLine, "更新日時を設定できません [%s] (%s)", Showable(f.szShown),
                  f.timeErr.szText);
    m_host.Log(m_szLine);
  }
  bool bFailed = f.bFailed;
  const char* reason = f.szReason;
  if (f.bRenameFailed) {
    std::snprintf(m_szLine, sizeof m_szLine, "ファイルに書き込めません [%s]", Showable(f.szShown));
    m_host.Log(m_szLine);
    bFailed = true;
    reason = f.renameErr.szText;
  }
  ReceiveEventInfo info;
  info.pszName = f.szShown;
  info.nBytes = f.nExpected;
  if (bFailed) info.pszReason = reason;
  m_host.Notify(bFailed ? ReceiveEvent::kFileFailed : ReceiveEvent::kFileReceived, info);
}

bool Receiver::MayMeetFinishing(const char* folder, const char* leaf, const char* temp) const {
  const Finishing& f = *m_pFinishing;
  if (!f.bDue) return false;
  // Another folder text may name a folder on the way that is the finished file's name.
  if (std::strcmp(folder, f.szFolder) != 0) return true;
  // In the same folder a name may be the same file's under another case (or form, beyond ASCII),
  // or on Windows its short alias (LONGNA~1.TXT).
  for (const char* name : {leaf, static_cast<const char*>(f.szLeaf)}) {
    for (const char* p = name; *p != '\0'; ++p) {
      if (static_cast<unsigned char>(*p) >= 0x80 || (kOsTextIsShiftJis && *p == '~')) return true;
    }
  }
  // The finished file's two names against the open's two: the same names (then the temporary names
  // are the same as well), or one's final name that is the other's temporary name.
  return SameAsciiName(leaf, f.szLeaf) || SameAsciiName(leaf, f.szTemp) || SameAsciiName(temp, f.szLeaf);
}

bool Receiver::Emit(std::int32_t n, bool bMayHold) {
  if (!bMayHold || static_cast<std::size_t>(n) > kHeldAnswerBytes) {
    // Nothing overtakes the answers held.
    if (!FlushHeld()) return false;
    return m_sink.Send(m_answer, n);
  }
  if (m_nHeld == kHeldAnswers && !FlushHeld()) return false;  // at most kHeldAnswers wait
  if (m_nHeld == 0) m_tHeld = TimeMs();
  std::memcpy(m_held + m_nHeldBytes, m_answer, static_cast<std::size_t>(n));
  m_nHeldBytes += n;
  ++m_nHeld;
  return true;
}

bool Receiver::FlushHeld() {
  if (m_nHeld == 0) return true;
  const std::int32_t n = m_nHeldBytes;
  m_nHeld = 0;
  m_nHeldBytes = 0;
  return m_sink.Send(m_held, n);
}

bool Receiver::Answer(std::int32_t handle, std::int32_t size) {
  PutWireHeader(m_answer, CMD_FILE_OPEN_REPLY, handle, handle == kNoHandle ? -1 : size, 0);
  return Emit(HEADER_SIZE, false);
}

bool Receiver::Answer64(std::int32_t handle, const FileReply64& reply, bool bMayHold) {
  const std::size_t n = PackFileReply64(reply, m_answer + HEADER_SIZE, sizeof m_answer - HEADER_SIZE);
  if (n != kFileReply64Bytes) return false;
  PutWireHeader(m_answer, CMD_FILE_OPEN64_REPLY, handle, 0, static_cast<std::int32_t>(n));
  return Emit(HEADER_SIZE + static_cast<std::int32_t>(n), bMayHold);
}

bool Receiver::AnswerResume(std::int32_t handle, std::uint64_t offset) {
  const std::size_t n = PackOffset64(offset, m_answer + HEADER_SIZE, sizeof m_answer - HEADER_SIZE);
  if (n != kOffset64Bytes) return false;
  PutWireHeader(m_answer, CMD_RESUME_REPLY, handle, 0, static_cast<std::int32_t>(n));
  return Emit(HEADER_SIZE + static_cast<std::int32_t>(n), false);
}

void Receiver::SettleAll() {
  if (m_pCollect != nullptr) Materialize();
  TakeMade(true);
  SettleFinishing();
}

bool Receiver::CollectFile(std::int64_t size, const WireTime& mtime, std::int32_t handle) {
  if (m_nLanes < 0) m_nLanes = SmallFiles::LanesForMachine();
  if (m_nLanes == 0) return false;
  if (m_pSmall == nullptr) m_pSmall.reset(new SmallFiles(m_save, m_nLanes));
  SettleFinishing();  // a file of the usual way is in place before the lanes touch its folder
  SmallFile* f = m_pSmall->Begin(size);
  while (f == nullptr) {  // the line is full: room comes as the oldest files are told
    if (m_nHeld > 0 && !FlushHeld()) m_bStop = true;
    const std::uint32_t seen = m_pSmall->MadeCount();
    TakeMade(false);
    f = m_pSmall->Begin(size);
    if (f == nullptr) m_pSmall->AwaitProgress(seen, 100);
  }
  f->handle = handle;
  f->size = size;
  f->mtime = mtime;
  f->bTimes = Agreed(kFeatMtime);
  f->bVerify = Agreed(kFeatVerify);
  f->bResume = Agreed(kFeatResume);
  f->path.assign(m_szSavePath);
  f->shownAt = m_nSaveDirLen;
  f->leafAt = m_nSaveDirLen + std::strlen(m_szFolder);
  f->temp.assign(m_szTemp);
  m_pCollect = f;
  return true;
}

Receiver::Collect Receiver::CollectPacket() {
  SmallFile& c = *m_pCollect;
  const bool bOwn = m_hdr.handle == c.handle;
  switch (m_hdr.command) {
    case CMD_FILE_DATA:
      if (!bOwn) return Collect::kPass;
      return m_bCollectedData ? Collect::kTaken : Collect::kUsualWay;
    case CMD_FILE_HASH:
      if (!bOwn) return Collect::kPass;
      if (c.bHash || !Agreed(kFeatVerify) || m_hdr.size != 0 || m_bDropped ||
          !UnpackFileHash(PayloadBytes(), static_cast<std::size_t>(m_hdr.length), &c.hash)) {
        return Collect::kUsualWay;
      }
      c.bHash = true;
      return Collect::kTaken;
    case CMD_FILE_CLOSE:
      if (!bOwn) return Collect::kPass;
      HandCollected();
      return Collect::kTaken;
    case CMD_FILE_SEEK:
    case CMD_FILE_SEEK64:
    case CMD_RESUME_PROOF:
      return bOwn ? Collect::kUsualWay : Collect::kPass;
    case CMD_NOP:
    case CMD_FOLDER:
    case CMD_FILE_OPEN:
    case CMD_FILE_OPEN64:
    case CMD_FILE_OPEN_REPLY:
    case CMD_FILE_OPEN64_REPLY:
    case CMD_RESUME_REPLY:
      return Collect::kPass;
    default:
      return Collect::kUsualWay;
  }
}

void Receiver::HandCollected() {
  m_pCollect = nullptr;
  // m_szFolder is still the collected file's: only the next open changes it.
  while (!m_pSmall->Hand(m_szFolder)) {  // no lane can take it yet: one will once its files are made
    if (m_nHeld > 0 && !FlushHeld()) m_bStop = true;
    const std::uint32_t seen = m_pSmall->MadeCount();
    TakeMade(false);
    if (m_pSmall->Hand(m_szFolder)) break;
    m_pSmall->AwaitProgress(seen, 100);
  }
}

void Receiver::Materialize() {
  SmallFile& c = *m_pCollect;
  m_pCollect = nullptr;
  TakeMade(true);
  SettleFinishing();
  // The open's names are still in place: only the next open changes them.
  OpenOnDisk(c.size, c.mtime, true, c.handle);
  if (IsCurrent() && c.nData > 0) {
    SettleStart();
    if (EnsureTemp()) {
      m_writer.WriteNow(c.data.get(), static_cast<int>(c.nData), m_fdCur, m_bVerify && m_bHashUsable ? &m_hash : nullptr);
      m_nWritten += c.nData;
      m_nPos += c.nData;
      if (m_nPos > m_nHighest) m_nHighest = m_nPos;
      m_bWrote = true;
    }
    m_host.Progress(m_nExpected, m_nWritten, m_tStart);
  }
  if (IsCurrent() && c.bHash) CheckHash(c.hash);
  m_pSmall->Abandon();
}

void Receiver::TakeMade(bool bAll) {
  while (m_pSmall != nullptr) {
    const std::uint32_t seen = m_pSmall->MadeCount();
    const SmallFile* f = m_pSmall->Oldest();
    if (f != nullptr) {
      TellMade(*f);
      m_pSmall->Pop();
      continue;
    }
    if (!bAll || !m_pSmall->Pending()) return;
    if (m_nHeld > 0 && !FlushHeld()) m_bStop = true;  // the peer has the answers of the files told
    m_pSmall->AwaitProgress(seen, 100);
  }
}

void Receiver::TellMade(const SmallFile& f) {
  m_tStart = TimeMs();
  ReceiveEventInfo info;
  info.pszName = f.Shown();
  info.nBytes = f.size;
  // The answer goes first: the sender waits for it, the log line and the event do not.
  if (f.bRefused) {
    if (!Answer64(kNoHandle, FileReply64(), true)) m_bStop = true;
    std::snprintf(m_szLine, sizeof m_szLine, "ファイルが作成できません [%s]", Showable(f.path.c_str()));
    m_host.Log(m_szLine);
    info.pszReason = f.err.szText;
    m_host.Notify(ReceiveEvent::kFileFailed, info);
    return;
  }
  if (!Answer64(f.handle, f.reply, true)) m_bStop = true;
  std::snprintf(m_szLine, sizeof m_szLine, "受信中 [%s] (%" PRId64 " bytes)", Showable(f.Shown()), f.size);
  m_host.Log(m_szLine);
  m_host.Notify(ReceiveEvent::kFileOpened, info);
  if (f.bSkipped) {
    m_host.Notify(ReceiveEvent::kFileReceived, info);
    return;
  }
  if (f.nData > 0) m_host.Progress(f.size, f.nData, m_tStart);
  const char* format = nullptr;
  const char* reason = nullptr;
  switch (f.failure) {
    case SmallFile::Failure::kNone: break;
    case SmallFile::Failure::kWrite: format = "ファイルに書き込めません [%s]"; reason = f.err.szText; break;
    case SmallFile::Failure::kCorrupt: format = "ファイルが壊れています [%s]"; reason = "verification failed"; break;
    case SmallFile::Failure::kUnverified: format = "ファイルを検証できません [%s]"; reason = "verification failed"; break;
    case SmallFile::Failure::kCutShort: format = "ファイルが途中までしか届いていません [%s]"; reason = "cut short"; break;
  }
  if (format != nullptr) {
    std::snprintf(m_szLine, sizeof m_szLine, format, Showable(f.Shown()));
    m_host.Log(m_szLine);
  }
  if (f.bTimeFailed) {
    std::snprintf(m_szLine, sizeof m_szLine, "更新日時を設定できません [%s] (%s)", Showable(f.Shown()), f.timeErr.szText);
    m_host.Log(m_szLine);
  }
  if (f.bRenameFailed) {
    std::snprintf(m_szLine, sizeof m_szLine, "ファイルに書き込めません [%s]", Showable(f.Shown()));
    m_host.Log(m_szLine);
    if (reason == nullptr) reason = f.renameErr.szText;
  }
  info.pszReason = reason;
  m_host.Notify(reason != nullptr ? ReceiveEvent::kFileFailed : ReceiveEvent::kFileReceived, info);
}
