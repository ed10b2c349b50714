// The sender: folder markers, folder expansion, each file's packets, and the return of
// unfinished work to the queue.
#include "send/sender.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "link/file_digest.h"
#include "link/wire_fields.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/thread.h"

Sender::~Sender() {
  if (m_ahead.bHeld) FileClose(m_ahead.look.fd);
}

bool Sender::SendPacket(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length) {
  if (!m_gather.empty() && !FlushGathered()) return false;  // gathered packets go first, in order
  PutWireHeader(m_packet, command, handle, size, length);
  const bool bSent = m_host.Send(m_packet, HEADER_SIZE + length);
  if (!bSent) m_bSendFailed = true;
  return bSent;
}

void Sender::AnswersBeforeLine() {
  // A connection that ends meanwhile ends the loop after this entry; its line is still told.
  if (!m_pipe.Empty()) TakeAnswers(true);
}

void Sender::LogEntry(const char* format) {
  std::snprintf(m_szLine, sizeof m_szLine, format, m_szEntry);
  m_host.Log(m_szLine);
}

void Sender::LogName(const char* format, const char* name) {
  std::snprintf(m_szLine, sizeof m_szLine, format, name);
  m_host.Log(m_szLine);
}

void Sender::NotifyEntry(WndEvent event, std::int64_t bytes, const char* reason) {
  NotifyName(m_szEntry, event, bytes, reason);
}

void Sender::NotifyName(const char* name, WndEvent event, std::int64_t bytes, const char* reason) {
  WndEventInfo info;
  info.pszName = name;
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
    // The entry taken ahead comes first, with what was found under its path then.
    Looked look;
    bool bLooked = false;
    bool bOpenSent = false;
    TakeResult take;
    if (m_ahead.bHeld) {
      take = m_ahead.bTooLong ? TakeResult::kTooLong : TakeResult::kTaken;
      std::memcpy(m_szEntry, m_ahead.szEntry, sizeof m_szEntry);
      look = m_ahead.look;
      bLooked = m_ahead.bLooked;
      bOpenSent = m_ahead.bOpenSent;
      if (bOpenSent) m_openSent = m_ahead.open;
      m_ahead.bHeld = false;
      m_ahead.look.fd = kNoFile;
    } else {
      take = m_host.TakeHead(m_szEntry, sizeof m_szEntry);
    }
    if (take == TakeResult::kEmpty) {
      // Nothing to send and no file open at the peer: a peer that agreed hears it once, and again
      // each time it becomes true after a folder or a file went out. The notice goes before this
      // end says it is idle (which may end the connection), and it carries no work: a connection
      // that ends under it loses nothing.
      AwaitDecision();
      // Every file in flight is answered before this end waits or says it is idle.
      if (!TakeAnswers(true)) break;
      if (!m_bIdleSent && m_host.Agreement().Agreed(kFeatIdle)) {
        PutWireHeader(m_packet, CMD_IDLE, 0, 0, 0);
        if (!m_host.Send(m_packet, HEADER_SIZE)) break;
        m_bIdleSent = true;
      }
      m_host.Notify(WndEvent::kQueueIdle, WndEventInfo());
      m_host.WaitForEntries(kPollMs);
      continue;
    }
    if (take == TakeResult::kTooLong) {
      AnswersBeforeLine();
      m_host.Log("パスが長すぎます");
      continue;
    }
    if (m_szEntry[0] == QUEUE_MARKER) {
      if (OnMarker() == Step::kEnd) break;
      continue;
    }
    std::snprintf(m_szFull, sizeof m_szFull, "%s%s", m_szBase, m_szEntry);  // always fits
    if (!bLooked) Look(m_szFull, &look);
    const PathKind kind = look.kind;
    if (kind == PathKind::kFolder) {
      Expand();
    } else if (kind == PathKind::kLinkedFolder) {
      AnswersBeforeLine();
      LogEntry("フォルダへのリンクは送りません [%s]");  // following it could loop forever
    } else if (kind == PathKind::kOther) {
      AnswersBeforeLine();
      LogEntry("ファイルではないので送りません [%s]");
      NotifyEntry(WndEvent::kFileNotSent, 0, "not a regular file");
    } else if (kind == PathKind::kNone) {
      AnswersBeforeLine();
      m_err = look.err;
      LogEntry("ファイルを開けません [%s]");
      NotifyEntry(WndEvent::kFileNotSent, 0, m_err.szText[0] != '\0' ? m_err.szText : "cannot open");
    } else if (SendFile(&look, bOpenSent) == Step::kEnd) {
      break;
    }
  }
  PutBack();
}

// What was not finished goes back to the head, behind its folder marker. So does the last file
// sent when work was left, a packet failed or the peer reset the connection (it went away with
// data unread): the peer may not have had all of it. A peer that closed in order had read
// everything. So does every file in flight whose answer did not come, in the order they went.
// A file whose sizes then agree is only announced again and skipped. The entry taken ahead goes
// back last, in its place (its open may have gone out: its answer did not come).
void Sender::PutBack() {
  TakeAnswers(false);  // answers that came in time count
  const bool bWorkLeft = m_bPutBack || m_bSendFailed || !m_pipe.Empty() || m_ahead.bHeld || !m_host.QueueEmpty() ||
                         m_host.PeerReset();
  m_texts.clear();
  m_nTexts = 0;
  // The base that the queue's head is read with when no marker comes first.
  std::string base;
  if (bWorkLeft && m_szUnconfirmed[0] != '\0') AddBack(m_szUnconfirmedBase, m_szUnconfirmed, &base);
  for (int i = 0; i < m_pipe.Count(); ++i) AddBack(m_pipe.At(i).base.c_str(), m_pipe.At(i).entry.c_str(), &base);
  m_pipe.Clear();
  // The base folder's marker heads its entries, unless the last one put back has it already, or
  // nothing but a marker taken ahead follows.
  const bool bMarkerAhead = m_ahead.bHeld && !m_ahead.bTooLong && m_ahead.szEntry[0] == QUEUE_MARKER;
  if (base != m_szBase && (m_bPutBack || !bMarkerAhead)) AddBack(m_szBase, nullptr, &base);
  if (m_bPutBack) AddText(m_szEntry);
  if (m_ahead.bHeld) {
    m_ahead.bHeld = false;
    FileClose(m_ahead.look.fd);
    m_ahead.look.fd = kNoFile;
    if (m_ahead.bTooLong) {
      m_host.Log("パスが長すぎます");  // as at its turn: the entry was taken whole out of the queue
    } else {
      AddText(m_ahead.szEntry);
    }
  }
  if (m_nTexts > 0) m_host.InsertAtHead(m_texts.data(), m_nTexts);
}

void Sender::AddBack(const char* base, const char* entry, std::string* pBase) {
  if (*pBase != base) {
    char szMarker[QUEUE_TEXT_BYTES + 1];
    std::snprintf(szMarker, sizeof szMarker, "%c%s", QUEUE_MARKER, base);
    AddText(szMarker);
    *pBase = base;
  }
  if (entry != nullptr) AddText(entry);
}

// Waits once per connection, before the first text that depends on the agreement goes out: a
// Corvane peer greets at once, so its greeting is here in time; a peer that stays silent (one of
// the original protocol) costs this wait once.
void Sender::AwaitDecision() {
  if (m_bDecisionAwaited) return;
  m_bDecisionAwaited = true;
  FeatureAgreement& agreement = m_host.Agreement();
  if (agreement.Greets() && !agreement.Decided()) m_host.WaitDecided(kDecisionWaitMs);
}

namespace {

// The wire text of an OS text in the form that the agreement asks for: UTF-8 between Corvane
// programs that agreed on it, else CP932 with the reversible escape.
bool ToWire(const char* os, char* wire, std::size_t cap, bool bUtf8) {
  return bUtf8 ? TextToWireUtf8(os, wire, cap) : TextToWireEscaped(os, wire, cap);
}

// False when a text has one wire form only, in UTF-8 and in CP932 with the escape alike: ASCII
// without an escape (which the Windows build's texts may hold for what the code page lacks).
bool FormsMayDiffer(const char* os) {
  for (const char* p = os; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80 || std::strncmp(p, "[U+", 3) == 0) return true;
  }
  return false;
}

}  // namespace

bool Sender::SendFolder() {
  const bool bUtf8 = m_host.Agreement().Agreed(kFeatUtf8);
  char* pszWire = reinterpret_cast<char*>(m_packet + HEADER_SIZE);
  // A text that cannot travel whole has its unconvertible characters as '_'. Colons become '_'
  // too: 0x3A is never part of a multibyte character in CP932 or UTF-8, so the bytes of the wire
  // text can be replaced one by one.
  if (!ToWire(m_szBase, pszWire, PAYLOAD_ROOM, bUtf8) && !TextToWire(m_szBase, pszWire, PAYLOAD_ROOM, '_'))
    pszWire[0] = '\0';
  for (char* p = pszWire; *p != '\0'; ++p) {
    if (*p == ':') *p = '_';
  }
  const auto length = static_cast<std::int32_t>(std::strlen(pszWire) + 1);
  m_bIdleSent = false;
  m_bFolderSent = true;
  m_bFolderUtf8 = bUtf8;
  return SendPacket(CMD_FOLDER, 0, 0, length);
}

Sender::Step Sender::OnMarker() {
  std::memcpy(m_szBase, m_szEntry + 1, std::strlen(m_szEntry + 1) + 1);
  AwaitDecision();
  return SendFolder() ? Step::kNext : Step::kEnd;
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
      AnswersBeforeLine();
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

Sender::DataEnd Sender::SendData(int fd, std::int32_t handle, std::int64_t size, std::int64_t offset,
                                 std::int64_t limit, FileDigest* verify, std::int64_t* pEnd) {
  *pEnd = offset;
  // A file that fits one buffer is read here, when its buffer is due: a hand-off to the reader's
  // threads would cost it more than it saves.
  const bool bAhead = size - offset > FileReader::kBufferData;
  if ((offset != m_filePos && FileSeek(fd, offset, kSeekSet) != offset) ||
      !m_reader.Begin(fd, handle, offset, size, limit, verify, bAhead)) {
    FlushLine();
    LogEntry("ファイルを読めません [%s]");
    return DataEnd::kReadFailed;
  }
  const std::uint32_t start = TimeMs();
  DataEnd how = DataEnd::kWhole;
  // A file that grows while it is read goes on to the largest size the counters can hold: the
  // last read is cut so that not one byte of it is left out. Each buffer is hashed before it is
  // handed out here, as the send scrambles it.
  while (!m_bStop && !m_host.LinkEnded()) {
    PacketRun* run = m_reader.Next();
    if (run == nullptr) break;
    if (m_bLineDue) {
      if (run->bLast && !run->bFailed) {  // the whole file: it goes with its close
        m_pHeld = run;
        m_heldStartMs = start;
        *pEnd = run->end;
        return DataEnd::kHeld;
      }
      FlushLine();  // before anything of it goes, or its read failure is told
    }
    if (run->length > 0 &&
        !(run->bScrambled ? m_host.SendScrambled(run->bytes, run->length) : m_host.Send(run->bytes, run->length))) {
      m_bSendFailed = true;
      m_bStop = true;
      break;
    }
    const bool bLast = run->bLast;
    const bool bFailed = run->bFailed;
    const bool bData = run->length > 0;
    *pEnd = run->end;
    m_reader.Release();
    if (bData) m_host.Progress(size - offset, *pEnd - offset, start);
    if (bFailed) {  // the peer keeps what came so far; the user is told that it is incomplete
      LogEntry("ファイルを読めません [%s]");
      how = DataEnd::kReadFailed;
      break;
    }
    if (bLast) break;
  }
  if (how == DataEnd::kWhole && (m_bStop || m_host.LinkEnded())) {
    m_reader.Shutdown();  // the connection is over: so are the reader's threads
    return DataEnd::kStopped;
  }
  m_reader.Finish();
  return how;
}

std::int64_t Sender::ProveStart(int fd, std::int32_t handle, std::uint64_t n, FileDigest* verify) {
  Sha256Hasher proof;  // the proof is a plain SHA-256 of the first n bytes
  m_filePos = -1;  // the data's start is sought afresh
  if (!proof.Ok() || FileSeek(fd, 0, kSeekSet) != 0) return -2;
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t room = n - done;
    const int got = m_host.ReadFile(fd, m_packet + HEADER_SIZE, room < CHUNK_SIZE ? static_cast<int>(room) : CHUNK_SIZE);
    if (got < 0) return -2;
    if (got == 0) return 0;  // shorter than the peer's part now: nothing to prove, all of it goes
    const ConstBytes bytes(m_packet + HEADER_SIZE, static_cast<std::size_t>(got));
    proof.Update(bytes);
    if (verify != nullptr) verify->Add(bytes);
    done += static_cast<std::uint64_t>(got);
  }
  ResumeProof rp;
  rp.length = n;
  if (!proof.Final(rp.sha256)) return -2;
  const std::size_t len = PackResumeProof(rp, m_packet + HEADER_SIZE, PAYLOAD_ROOM);
  m_host.ExpectReply();
  if (len == 0 || !SendPacket(CMD_RESUME_PROOF, handle, 0, static_cast<std::int32_t>(len))) return -1;
  SlotReply reply;
  if (!m_host.WaitReply(&reply)) return -1;
  std::uint64_t offset = 0;
  if (reply.command != CMD_RESUME_REPLY || reply.handle != handle || reply.length != kOffset64Bytes ||
      !UnpackOffset64(reply.payload, reply.length, &offset) || (offset != n && offset != 0)) {
    m_host.Log("不正なパケットを受信しました");
    m_bSendFailed = true;
    return -1;
  }
  return static_cast<std::int64_t>(offset);
}

namespace {

// The time a 64-bit open carries for the file (with mtime agreed): not given when it is out of range.
WireTime OpenTime(const FileTime& t, bool bMtime) {
  WireTime mtime;
  if (bMtime && t.nsec <= 999999999u) {
    mtime.bKnown = true;
    mtime.sec = t.sec;
    mtime.nsec = t.nsec;
  }
  return mtime;
}

}  // namespace

std::int32_t Sender::PutOpen(unsigned char* out, std::size_t cap, const char* wire, std::int64_t size,
                             const FileTime& mtime, std::uint32_t agreed, OpenSent* sent) const {
  const bool b64 = (agreed & kFeatU64) != 0;
  if (cap < static_cast<std::size_t>(HEADER_SIZE)) return 0;
  std::size_t length = 0;
  sent->agreed = agreed;
  sent->mtime = WireTime();
  // With pipeline the peer numbers every open, so this one's handle is known: a reply with
  // another one is a broken connection.
  sent->predicted = kPipeFirstHandle + m_nOpens;
  if (b64) {
    FileOpen64 open;
    open.size = static_cast<std::uint64_t>(size);
    sent->mtime = OpenTime(mtime, (agreed & kFeatMtime) != 0);
    open.mtime = sent->mtime;
    open.pszName = wire;
    length = PackFileOpen64(open, out + HEADER_SIZE, cap - HEADER_SIZE);
    if (length == 0) return 0;
    PutWireHeader(out, CMD_FILE_OPEN64, 0, 0, static_cast<std::int32_t>(length));
  } else {
    length = std::strlen(wire) + 1;
    if (length > cap - HEADER_SIZE) return 0;
    std::memcpy(out + HEADER_SIZE, wire, length);
    PutWireHeader(out, CMD_FILE_OPEN, 0, static_cast<std::int32_t>(size), static_cast<std::int32_t>(length));
  }
  return static_cast<std::int32_t>(HEADER_SIZE + length);
}

bool Sender::OpenAndAsk(std::int64_t size, const FileTime& mtime, std::uint32_t agreed, OpenAnswer* answer) {
  if (!m_gather.empty() && !FlushGathered()) return false;  // gathered packets go first, in order
  const std::int32_t n = PutOpen(m_packet, sizeof m_packet, m_szWire, size, mtime, agreed, &m_openSent);
  m_bIdleSent = false;
  m_host.ExpectReply();  // before the request goes, so that a reply that comes at once is its own
  if (n == 0) return false;
  if (!m_host.Send(m_packet, n)) {
    m_bSendFailed = true;
    return false;
  }
  ++m_nOpens;
  return AwaitOpenAnswer(size, answer);
}

bool Sender::AwaitOpenAnswer(std::int64_t size, OpenAnswer* answer) {
  // The round trip is the time to make the next file ready in; a larger file's data takes long
  // enough that its successor stays in the queue (where the user may still take it out).
  if (size <= FileReader::kBufferData) TakeAhead();
  const std::uint32_t agreed = m_openSent.agreed;
  const bool b64 = (agreed & kFeatU64) != 0;
  SlotReply reply;
  if (!m_host.WaitReply(&reply)) return false;
  bool bOk;
  if (!b64) {
    bOk = reply.command == 0;
    answer->handle = reply.handle;
    answer->bPresent = reply.size == size;
  } else {
    bOk = JudgeOpen64Answer(reply, size, m_openSent.mtime, (agreed & kFeatMtime) != 0, (agreed & kFeatResume) != 0,
                            answer);
  }
  if (bOk && (agreed & kFeatPipeline) != 0) {
    const std::int64_t predicted = m_openSent.predicted;
    bOk = predicted <= INT32_MAX && HandleAsPredicted(reply.handle, static_cast<std::int32_t>(predicted));
  }
  if (!bOk) {
    m_host.Log("不正なパケットを受信しました");
    m_bSendFailed = true;
    return false;
  }
  return true;
}

void Sender::Look(const char* path, Looked* look) {
  look->kind = GetPathKind(path);
  if (look->kind == PathKind::kNone) {
    FileLastError(&look->err);
    return;
  }
  if (look->kind != PathKind::kFile) return;
  look->fd = FileOpenRead(path);
  if (look->fd == kNoFile || !FileGetInfo(look->fd, &look->size, &look->mtime)) {
    FileLastError(&look->err);
    FileClose(look->fd);
    look->fd = kNoFile;
  }
}

void Sender::TakeAhead() {
  if (m_ahead.bHeld || m_host.LinkEnded()) return;
  const TakeResult take = m_host.TakeHead(m_ahead.szEntry, sizeof m_ahead.szEntry);
  if (take == TakeResult::kEmpty) return;
  m_ahead.bHeld = true;
  m_ahead.bTooLong = take == TakeResult::kTooLong;
  m_ahead.bLooked = false;
  m_ahead.bOpenSent = false;
  m_ahead.look = Looked();
  // A marker is acted on at its turn; so is an entry that did not fit.
  if (m_ahead.bTooLong || m_ahead.szEntry[0] == QUEUE_MARKER) return;
  char szFull[kFullBytes];
  std::snprintf(szFull, sizeof szFull, "%s%s", m_szBase, m_ahead.szEntry);  // always fits
  Look(szFull, &m_ahead.look);
  m_ahead.bLooked = true;
}

std::int32_t Sender::PutAheadOpen(unsigned char* out, std::size_t cap) {
  if (!m_ahead.bHeld || !m_ahead.bLooked || m_ahead.look.kind != PathKind::kFile || m_ahead.look.fd == kNoFile) return 0;
  FeatureAgreement& agreement = m_host.Agreement();
  if (agreement.Greets() && !agreement.Decided()) return 0;
  const std::uint32_t agreed = agreement.AgreedSet();
  const bool bUtf8 = (agreed & kFeatUtf8) != 0;
  const std::int64_t size = m_ahead.look.size;
  // Whatever would make its turn tell something, or send something else first, waits for its turn.
  if (size > ((agreed & kFeatU64) != 0 ? kLargestFile64 : kLargestFile) || CanPipeline(size, agreed) ||
      !m_pipe.Empty() || (m_bFolderSent && m_bFolderUtf8 != bUtf8 && FormsMayDiffer(m_szBase))) {
    return 0;
  }
  char szWire[QUEUE_TEXT_BYTES];
  if (!ToWire(m_ahead.szEntry, szWire, sizeof szWire, bUtf8)) return 0;
  return PutOpen(out, cap, szWire, size, m_ahead.look.mtime, agreed, &m_ahead.open);
}

// What may follow a file's data in its last send: hash, close, an open with the longest name, DONE.
static_assert(4 * HEADER_SIZE + kFileHashBytes + 24 + QUEUE_TEXT_BYTES <= FileReader::kTailRoom,
              "the last packets of a file fit behind its buffer");
static_assert(FileReader::kTailRoom <= PACKET_BUFFER_SIZE, "... and into the packet buffer");

bool Sender::SendCloseAndNext(unsigned char* buf, std::int32_t n, bool bScrambled, std::int32_t handle,
                              const FileHash* hash, bool* pDone) {
  *pDone = false;
  if (!m_gather.empty() && !FlushGathered()) return false;  // gathered packets go first, in order
  unsigned char* tail = buf + n;
  std::int32_t t = 0;
  if (hash != nullptr) {
    PutWireHeader(tail, CMD_FILE_HASH, handle, 0, static_cast<std::int32_t>(kFileHashBytes));
    PackFileHash(*hash, tail + HEADER_SIZE, kFileHashBytes);
    t += HEADER_SIZE + static_cast<std::int32_t>(kFileHashBytes);
  }
  PutWireHeader(tail + t, CMD_FILE_CLOSE, handle, 0, 0);
  t += HEADER_SIZE;
  const std::int32_t nOpen = PutAheadOpen(tail + t, static_cast<std::size_t>(FileReader::kTailRoom - HEADER_SIZE - t));
  t += nOpen;
  if (nOpen == 0 && !m_ahead.bHeld && m_host.QueueEmpty()) {
    PutWireHeader(tail + t, CMD_DONE, 0, 0, 0);
    t += HEADER_SIZE;
    *pDone = true;
  }
  if (nOpen > 0) {
    m_bIdleSent = false;
    m_host.ExpectReply();  // before the request goes, so that a reply that comes at once is its own
  }
  bool bSent;
  if (bScrambled) {
    ScrambleBytes(tail, t);
    bSent = m_host.SendScrambled(buf, n + t);
  } else {
    bSent = m_host.Send(buf, n + t);
  }
  if (!bSent) {
    m_bSendFailed = true;
    *pDone = false;
    return false;
  }
  if (nOpen > 0) {
    m_ahead.bOpenSent = true;
    ++m_nOpens;
  }
  return true;
}

void Sender::FlushLine() {
  if (!m_bLineDue) return;
  m_bLineDue = false;
  std::snprintf(m_szLine, sizeof m_szLine, "送信中 [%s] (%lld bytes)", m_szEntry, static_cast<long long>(m_lineSize));
  m_host.Log(m_szLine);
  NotifyEntry(WndEvent::kFileSending, m_lineSize);
}

Sender::Step Sender::SendHeld(int fd, std::int32_t handle, std::int64_t size, FileDigest* verify) {
  PacketRun* run = m_pHeld;
  m_pHeld = nullptr;
  FileHash hash;
  hash.length = static_cast<std::uint64_t>(run->end);
  const bool bHash = verify != nullptr && verify->Final(hash.sha256);
  bool bDone = false;
  const bool bSent = SendCloseAndNext(run->bytes, run->length, run->bScrambled, handle, bHash ? &hash : nullptr, &bDone);
  const std::int64_t end = run->end;
  const bool bData = run->length > 0;
  m_reader.Release();
  m_reader.Finish();
  // The line and events of the file come now, in their order, as if they had come before its data.
  FlushLine();
  if (!bSent) {
    m_bStop = true;
    return StopFile(fd);
  }
  if (bData) m_host.Progress(size, end, m_heldStartMs);
  FileClose(fd);
  std::memcpy(m_szUnconfirmed, m_szEntry, sizeof m_szUnconfirmed);
  std::memcpy(m_szUnconfirmedBase, m_szBase, sizeof m_szUnconfirmedBase);
  NotifyEntry(WndEvent::kFileSent, size);
  if (bDone) m_host.Log("送信完了");
  return Step::kNext;
}

bool Sender::CanPipeline(std::int64_t size, std::uint32_t agreed) const {
  constexpr std::uint32_t kNeeded = kFeatPipeline | kFeatU64;
  // The handles of a connection end at INT32_MAX; files beyond that many go the waited way.
  return (agreed & kNeeded) == kNeeded && size <= kPipeFileBytes && kPipeFirstHandle + m_nOpens < INT32_MAX &&
         m_host.HasReplyQueue();
}

unsigned char* Sender::Gather(std::int32_t command, std::int32_t handle, std::int32_t length) {
  const std::size_t at = m_gather.size();
  m_gather.resize(at + HEADER_SIZE + static_cast<std::size_t>(length));
  PutWireHeader(m_gather.data() + at, command, handle, 0, length);
  return m_gather.data() + at + HEADER_SIZE;
}

bool Sender::FlushGathered() {
  if (m_gather.empty()) return true;
  const bool bSent = m_host.Send(m_gather.data(), static_cast<std::int32_t>(m_gather.size()));
  m_gather.clear();
  if (!bSent) {
    m_bSendFailed = true;
    m_bStop = true;
  }
  return bSent;
}

FileDigest* Sender::Digest() {
  if (m_pDigest == nullptr) m_pDigest.reset(new (std::nothrow) FileDigest());
  if (m_pDigest == nullptr || !m_pDigest->Ok()) return nullptr;
  m_pDigest->Reset();
  return m_pDigest.get();
}

// The whole file is read before anything of it is gathered: a file whose read fails, or that has
// grown beyond the bound, goes the waited way, with the log lines and events of that way.
Sender::Piped Sender::SendPipelined(int fd, std::int64_t size, const FileTime& mtime, std::uint32_t agreed) {
  const bool bVerify = (agreed & kFeatVerify) != 0;
  FileDigest* digest = bVerify ? Digest() : nullptr;
  if (bVerify && digest == nullptr) return Piped::kWaited;
  // Room in the window first: the oldest answers are taken until this file fits.
  if (!TakeAnswers(false)) return Piped::kStopped;
  while (!m_pipe.HasRoom(size)) {
    if (TakeAnswer(true) < 0) return Piped::kStopped;
  }
  if (m_gather.capacity() == 0) {
    m_gather.reserve(kPipeGatherBytes + static_cast<std::size_t>(kPipeFileBytes) + PACKET_BUFFER_SIZE);
  }
  const std::size_t mark = m_gather.size();
  const bool bMtime = (agreed & kFeatMtime) != 0;
  FileOpen64 open;
  open.size = static_cast<std::uint64_t>(size);
  open.mtime = OpenTime(mtime, bMtime);
  open.pszName = m_szWire;
  const std::size_t nOpen = PackFileOpen64(open, m_packet + HEADER_SIZE, PAYLOAD_ROOM);
  if (nOpen == 0) return Piped::kWaited;
  std::memcpy(Gather(CMD_FILE_OPEN64, 0, static_cast<std::int32_t>(nOpen)), m_packet + HEADER_SIZE, nOpen);
  const std::int32_t handle = static_cast<std::int32_t>(kPipeFirstHandle + m_nOpens);
  const std::uint32_t start = TimeMs();
  std::int64_t sent = 0;  // a file just opened reads from its start
  // Read to the end, one chunk a packet; one byte past the bound tells a file that grew too far.
  // A regular file reads short at its end: a short read that reaches the announced size is the
  // last one (one that stops before it, or a file that grew, reads on to 0).
  // Each read asks for one byte more than the announced size leaves, so that the end shows at once.
  for (bool bShort = false; !bShort;) {
    std::int64_t room = kPipeFileBytes + 1 - sent;
    if (size - sent + 1 > 0 && size - sent + 1 < room) room = size - sent + 1;
    const int want = room < CHUNK_SIZE ? static_cast<int>(room) : CHUNK_SIZE;
    const std::size_t at = m_gather.size();
    unsigned char* p = Gather(CMD_FILE_DATA, handle, want);
    const int n = FileRead(fd, p, want);
    if (n < 0 || sent + n > kPipeFileBytes) {
      m_gather.resize(mark);
      if (bVerify) digest->Reset();  // the waited way hashes the file afresh
      return Piped::kWaited;
    }
    if (n == 0) {
      m_gather.resize(at);
      break;
    }
    m_gather.resize(at + HEADER_SIZE + static_cast<std::size_t>(n));
    PutWireHeader(m_gather.data() + at, CMD_FILE_DATA, handle, 0, n);
    if (bVerify) digest->Add(ConstBytes(p, static_cast<std::size_t>(n)));
    sent += n;
    bShort = n < want && sent >= size;
  }
  if (bVerify) {
    FileHash hash;
    hash.length = static_cast<std::uint64_t>(sent);
    if (!digest->Final(hash.sha256)) {
      m_gather.resize(mark);
      return Piped::kWaited;
    }
    PackFileHash(hash, Gather(CMD_FILE_HASH, handle, static_cast<std::int32_t>(kFileHashBytes)), kFileHashBytes);
  }
  Gather(CMD_FILE_CLOSE, handle, 0);
  FileClose(fd);

  PipedFile& f = m_pipe.Next();
  f.entry = m_szEntry;
  f.base = m_szBase;
  f.handle = handle;
  f.size = size;
  f.sent = sent;
  f.mtime = open.mtime;
  f.startMs = start;
  m_host.ExpectQueuedReply();  // before the open goes out
  m_pipe.Push();
  ++m_nOpens;
  m_bIdleSent = false;
  if (m_gather.size() >= kPipeGatherBytes && !FlushGathered()) return Piped::kEnd;
  return Piped::kSent;
}

int Sender::TakeAnswer(bool bWait) {
  if (m_pipe.Empty()) return 0;
  if (bWait && !FlushGathered()) return -1;
  SlotReply reply;
  if (!m_host.TakeQueuedReply(&reply, bWait)) return bWait ? -1 : 0;
  return OnAnswer(reply) ? 1 : -1;
}

bool Sender::TakeAnswers(bool bWaitAll) {
  for (;;) {
    const int took = TakeAnswer(bWaitAll);
    if (took < 0) return false;
    if (took == 0) return !bWaitAll || m_pipe.Empty();
  }
}

bool Sender::OnAnswer(const SlotReply& reply) {
  const PipedFile& f = m_pipe.Front();
  const std::uint32_t agreed = m_host.Agreement().AgreedSet();
  OpenAnswer answer;
  if (!JudgeOpen64Answer(reply, f.size, f.mtime, (agreed & kFeatMtime) != 0, false, &answer) ||
      !HandleAsPredicted(answer.handle, f.handle)) {
    m_host.Log("不正なパケットを受信しました");
    m_bSendFailed = true;
    m_bStop = true;
    return false;
  }
  m_szUnconfirmed[0] = '\0';  // the peer has handled everything sent before this open
  const char* name = f.entry.c_str();
  if (answer.handle < 0) {
    LogName("送信不能 [%s]", name);
    NotifyName(name, WndEvent::kFileNotSent, f.size, "refused by peer");
  } else if (answer.bPresent) {
    LogName("送信先が存在 [%s]", name);
    NotifyName(name, WndEvent::kFilePresent, f.size);
  } else {
    std::snprintf(m_szLine, sizeof m_szLine, "送信中 [%s] (%lld bytes)", name, static_cast<long long>(f.size));
    m_host.Log(m_szLine);
    NotifyName(name, WndEvent::kFileSending, f.size);
    if (f.sent > 0) m_host.Progress(f.size, f.sent, f.startMs);
    std::snprintf(m_szUnconfirmed, sizeof m_szUnconfirmed, "%s", name);
    std::snprintf(m_szUnconfirmedBase, sizeof m_szUnconfirmedBase, "%s", f.base.c_str());
    NotifyName(name, WndEvent::kFileSent, f.size);
  }
  m_pipe.Pop();
  return true;
}

Sender::Step Sender::SendFile(Looked* look, bool bOpenSent) {
  const int fd = look->fd;
  if (fd == kNoFile) {
    AnswersBeforeLine();
    m_err = look->err;
    LogEntry("ファイルを開けません [%s]");
    NotifyEntry(WndEvent::kFileNotSent, 0, m_err.szText[0] != '\0' ? m_err.szText : "cannot open");
    return Step::kNext;
  }
  m_filePos = 0;
  const std::int64_t size = look->size;
  AwaitDecision();
  // The features of this file: a file stays in the form it was opened in.
  const std::uint32_t agreed = bOpenSent ? m_openSent.agreed : m_host.Agreement().AgreedSet();
  const bool b64 = (agreed & kFeatU64) != 0;
  if (!bOpenSent) {  // an open that went out ahead passed these already
    const bool bUtf8 = (agreed & kFeatUtf8) != 0;
    if (size > (b64 ? kLargestFile64 : kLargestFile)) {
      FileClose(fd);
      AnswersBeforeLine();
      LogEntry("ファイルが大きすぎます [%s]");
      NotifyEntry(WndEvent::kFileNotSent, size, "too large");
      return Step::kNext;
    }
    if (!ToWire(m_szEntry, m_szWire, sizeof m_szWire, bUtf8)) {
      FileClose(fd);
      AnswersBeforeLine();
      LogEntry("ファイル名を送れません [%s]");
      NotifyEntry(WndEvent::kFileNotSent, size, "name cannot travel");
      return Step::kNext;
    }
    // The folder went out before the agreement was known, in the other form: it goes again, so
    // that the peer reads it as this file's name is read.
    if (m_bFolderSent && m_bFolderUtf8 != bUtf8 && FormsMayDiffer(m_szBase) && !SendFolder()) return StopFile(fd);

    if (CanPipeline(size, agreed)) {
      const Piped piped = SendPipelined(fd, size, look->mtime, agreed);
      if (piped == Piped::kStopped) return StopFile(fd);
      if (piped == Piped::kEnd) return Step::kEnd;
      if (piped == Piped::kSent) {
        if (!m_host.QueueEmpty()) return Step::kNext;
        // The queue's end: every file's answer (and its log line) before the word of it.
        if (!TakeAnswers(true)) return Step::kEnd;
        m_host.Log("送信完了");
        return SendPacket(CMD_DONE, 0, 0, 0) ? Step::kNext : Step::kEnd;
      }
    }
    // A file that waits for its answer: the answers of the files in flight come first.
    if (!TakeAnswers(true)) return StopFile(fd);
  }

  OpenAnswer answer;
  if (!(bOpenSent ? AwaitOpenAnswer(size, &answer) : OpenAndAsk(size, look->mtime, agreed, &answer))) {
    return StopFile(fd);
  }
  m_szUnconfirmed[0] = '\0';  // the peer has handled everything sent before this request
  const std::int32_t handle = answer.handle;

  WndEvent outcome = WndEvent::kFileSent;
  const char* pszReason = nullptr;
  bool bHash = false;
  FileHash hash;
  if (handle < 0) {
    LogEntry("送信不能 [%s]");
    outcome = WndEvent::kFileNotSent;
    pszReason = "refused by peer";
  } else if (answer.bPresent) {
    LogEntry("送信先が存在 [%s]");
    outcome = WndEvent::kFilePresent;
  } else {
    const bool bVerify = (agreed & kFeatVerify) != 0;
    FileDigest* pVerify = bVerify ? Digest() : nullptr;
    // The line "送信中" and its event: at once, or, for a file that may come whole in one read,
    // once that read shows whether it did (then after its data went out with its close).
    m_bLineDue = true;
    m_lineSize = size;
    const bool bVerifyOk = !bVerify || pVerify != nullptr;
    if (!bVerifyOk || answer.partial > 0 || size > FileReader::kBufferData) FlushLine();
    DataEnd how = DataEnd::kWhole;
    std::int64_t offset = 0;
    if (!bVerifyOk) {
      LogEntry("ファイルを読めません [%s]");
      how = DataEnd::kReadFailed;
    } else if (answer.partial > 0) {  // at most one proof for each open
      offset = ProveStart(fd, handle, answer.partial, pVerify);
      if (offset == -1) return StopFile(fd);
      if (offset == -2) {
        LogEntry("ファイルを読めません [%s]");
        how = DataEnd::kReadFailed;
      } else if (offset == 0 && pVerify != nullptr) {
        pVerify->Reset();  // the data goes again from byte 0, and so does the hash
      }
    }
    std::int64_t reached = offset;
    if (how == DataEnd::kWhole) how = SendData(fd, handle, size, offset, b64 ? kLargestFile64 : kLargestFile, pVerify, &reached);
    if (how == DataEnd::kHeld) return SendHeld(fd, handle, size, pVerify);
    FlushLine();
    if (how == DataEnd::kReadFailed) {
      outcome = WndEvent::kFileNotSent;
      pszReason = "cannot read";
    } else if (how == DataEnd::kWhole && pVerify != nullptr) {
      hash.length = static_cast<std::uint64_t>(reached);
      bHash = pVerify->Final(hash.sha256);
    }
  }
  if (m_bStop || m_host.LinkEnded()) return StopFile(fd);
  FileClose(fd);
  if (outcome == WndEvent::kFileSent) {
    std::memcpy(m_szUnconfirmed, m_szEntry, sizeof m_szUnconfirmed);
    std::memcpy(m_szUnconfirmedBase, m_szBase, sizeof m_szUnconfirmedBase);
  }
  // As with a close that fails to go: the file is kept for the queue as not yet confirmed.
  bool bDone = false;
  if (!SendCloseAndNext(m_packet, 0, false, handle, bHash ? &hash : nullptr, &bDone)) return Step::kEnd;
  NotifyEntry(outcome, size, pszReason);
  if (bDone) m_host.Log("送信完了");
  return Step::kNext;
}
