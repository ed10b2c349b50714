// The sending worker's logic: works the send queue from its head and sends each file to the
// peer, through a host that gives it the queue, the link, the reply slot and the user's view.
// TransferThread runs it for a connection; tests drive it from memory with a host of their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/mywnd.h"
#include "framework/reply_slot.h"
#include "link/features.h"
#include "link/file_digest.h"
#include "link/frames.h"
#include "link/protocol.h"
#include "platform/file.h"
#include "send/file_reader.h"
#include "send/pipeline.h"
#include "send/queue.h"


// What taking the head of the queue gave.
enum class TakeResult {
  kTaken,    // the head entry was read into the buffer and removed
  kEmpty,    // the queue is empty
  kTooLong,  // the head entry was removed, but did not fit the buffer
};

// Everything the sender needs of the rest of the program. Called on the sender's thread only,
// except ReadFile.
class SenderHost {
 public:
  virtual ~SenderHost() = default;
  // Tells the user one line.
  virtual void Log(const char* line) = 0;
  // Tells the front-end what became of a file; the info's texts live only for the call.
  virtual void Notify(WndEvent event, const WndEventInfo& info) = 0;
  // One progress step of the sending direction after a chunk: the bytes to send of the file (from
  // where its data begins), those sent so far, the time its first chunk was read.
  virtual void Progress(std::int64_t total, std::int64_t done, std::uint32_t startMs) = 0;

  // Reads the head entry into buf and removes it, as one step against the user's changes.
  virtual TakeResult TakeHead(char* buf, std::size_t cap) = 0;
  // Puts `count` NUL-separated texts at the head of the queue, the first at index 0, in their
  // order, as one step against the user's changes.
  virtual void InsertAtHead(const char* texts, int count) = 0;
  virtual bool QueueEmpty() = 0;
  // Waits at most timeoutMs for entries to be added; returns early when they are or the link ends.
  virtual void WaitForEntries(int timeoutMs) = 0;

  // Sends one whole packet with SendBlock's promises (buf comes back scrambled). False once the
  // connection failed.
  virtual bool Send(void* buf, std::int32_t n) = 0;
  // Send for a block of whole packets that is scrambled already; buf may come back in either form.
  virtual bool SendScrambled(void* buf, std::int32_t n) {
    ScrambleBytes(buf, n);
    return Send(buf, n);
  }
  // Readies the reply slot for the request about to be sent (a file open, a resume proof).
  virtual void ExpectReply() = 0;
  // Waits for the peer's reply to the request readied last: true with the reply as it came
  // (whatever its values); false when the connection ended first.
  virtual bool WaitReply(SlotReply* reply) = 0;

  // Pipelined opens (README: "pipeline"): their answers come in the order of the opens, each
  // one taken by TakeQueuedReply. A host that keeps no such queue says so, and nothing is pipelined.
  virtual bool HasReplyQueue() { return false; }
  // One more answer is due: called before each pipelined open goes out.
  virtual void ExpectQueuedReply() {}
  // The oldest answer of the due ones: true with it as it came. bWait false: only when it is in
  // already; bWait true: waits for it, false only when the connection ended first.
  virtual bool TakeQueuedReply(SlotReply* reply, bool bWait) {
    (void)reply;
    (void)bWait;
    return false;
  }

  // The features agreed on the connection.
  virtual FeatureAgreement& Agreement() = 0;
  // Waits at most timeoutMs for the agreement to be decided; true once it is.
  virtual bool WaitDecided(int timeoutMs) { return Agreement().WaitDecided(timeoutMs); }
  // True once the connection has ended (Disconnect ran for it, or a newer one exists).
  virtual bool LinkEnded() = 0;
  // True when the peer reset the connection (went away with data unread).
  virtual bool PeerReset() = 0;
  // Reads up to n bytes of a file being sent, with FileRead's contract. Called on the sender's
  // thread or on its reader thread, never on both at once.
  virtual int ReadFile(int fd, void* buf, int n) { return FileRead(fd, buf, n); }
  // Reads into the parts in turn, with FileReadParts's contract; called where ReadFile may be.
  virtual int ReadFileParts(int fd, const FilePart* parts, int nParts) { return FileReadParts(fd, parts, nParts); }
};

class Sender {
 public:
  static constexpr std::size_t kFullBytes = 2 * QUEUE_TEXT_BYTES;  // base folder + entry
  static constexpr std::size_t kLineBytes = kFullBytes + 64;
  static constexpr int kPollMs = 100;                       // longest wait for an entry
  static constexpr std::int32_t kLargestFile = 0x7FFFFFFF;  // sizes travel as signed 32-bit values
  // The largest file toward a peer with 64-bit sizes: what a signed 64-bit offset can hold.
  static constexpr std::int64_t kLargestFile64 = static_cast<std::int64_t>(kMaxFileBytes);

  explicit Sender(SenderHost& host) : m_host(host), m_reader(ReadPartsThrough, &host) {}
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Works the queue until the connection ends or a packet fails to go out; then puts back at the
  // head what was not finished, behind its folder marker.
  void Run();

 private:
  enum class Step { kNext, kEnd };

  // How the data of a file went.
  enum class DataEnd {
    kWhole,     // read to its end (or to the largest size) and sent
    kReadFailed,
    kStopped,   // a packet failed to go out or the link ended
    kHeld,      // all of it came in one buffer, which is held (m_pHeld) for the file's last send
  };

  // What stands under an entry's path: its kind, and for a file the open descriptor with the
  // length and time it had then (fd kNoFile, with err why, when it could not be opened or examined).
  struct Looked {
    PathKind kind = PathKind::kNone;
    int fd = kNoFile;
    std::int64_t size = 0;
    FileTime mtime;
    FileError err;
  };
  // The open request of a file as it went out: the features it was made with, the time it gave,
  // the handle the peer gives it when every open is numbered.
  struct OpenSent {
    std::uint32_t agreed = 0;
    WireTime mtime;
    std::int64_t predicted = 0;
  };
  // The queue entry after the current file, taken while that file waits for its answer: looked at
  // and opened then, and its open sent in the current file's last send when nothing stands
  // against it, so that after the answer only the read and the send remain. One entry ahead.
  struct Ahead {
    bool bHeld = false;      // an entry is held (it is no longer in the queue)
    bool bTooLong = false;   // the entry did not fit the buffer
    bool bLooked = false;    // not a marker: its path was looked at
    bool bOpenSent = false;  // its open went out (as `open` says)
    char szEntry[QUEUE_TEXT_BYTES] = "";
    Looked look;
    OpenSent open;
  };

  Step OnMarker();
  // Sends the base folder as CMD_FOLDER in the form the agreement asks for now.
  bool SendFolder();
  void Expand();
  // Looks at the path; a regular file is opened and its length and time are taken.
  static void Look(const char* path, Looked* look);
  // Sends the file the look opened (and closes it); bOpenSent: its open went out already.
  Step SendFile(Looked* look, bool bOpenSent);
  // Takes the next queue entry ahead of its turn (when none is held) and looks at it.
  void TakeAhead();
  // Before the first folder or file of the connection: a bounded wait for the agreement, once.
  void AwaitDecision();
  // Lays out at out the open (64-bit or original, by agreed) of a file of that length and time
  // under its wire name; *sent records it. The packet's length, 0 when it does not fit cap.
  std::int32_t PutOpen(unsigned char* out, std::size_t cap, const char* wire, std::int64_t size, const FileTime& mtime,
                       std::uint32_t agreed, OpenSent* sent) const;
  // Sends the open and judges the reply; false when the connection ended or the reply broke its
  // layout (then the link counts as failed).
  bool OpenAndAsk(std::int64_t size, const FileTime& mtime, std::uint32_t agreed, OpenAnswer* answer);
  // Waits for the answer to the open in m_openSent and judges it, as OpenAndAsk does; meanwhile
  // a file that fits one buffer has the next entry taken ahead.
  bool AwaitOpenAnswer(std::int64_t size, OpenAnswer* answer);
  // The open of the entry taken ahead, laid out at out when it may go in this send: the entry is
  // a file looked at and opened, the agreement is decided, its name can travel, it needs no
  // FOLDER before it and goes the waited way. Its length, 0 when it does not go.
  std::int32_t PutAheadOpen(unsigned char* out, std::size_t cap);
  // The last send of a file: behind the n bytes at buf (its data, scrambled when bScrambled) its
  // hash (may be null) and close, then the open of the entry taken ahead or, when the queue is
  // worked off, CMD_DONE (*pDone). buf has room for them (FileReader::kTailRoom). False when it
  // failed to go out.
  bool SendCloseAndNext(unsigned char* buf, std::int32_t n, bool bScrambled, std::int32_t handle,
                        const FileHash* hash, bool* pDone);
  // Sends the held buffer of the file, its hash and close in one send; then its line and events.
  Step SendHeld(int fd, std::int32_t handle, std::int64_t size, FileDigest* verify);
  // The line "送信中" and the event of the file being sent, when they are still due.
  void FlushLine();
  // Proves the first n bytes of the file (resume); the offset where the data goes on (n or 0), or
  // -1 when the connection ended or the reply broke its layout, -2 when a read failed. The bytes
  // read are added to verify (may be null).
  std::int64_t ProveStart(int fd, std::int32_t handle, std::uint64_t n, FileDigest* verify);
  // The digest for the next file, started afresh; null when it cannot be had.
  FileDigest* Digest();
  // Sends the data of the open file from `offset`, at most up to `limit` in all, adding the bytes
  // read to verify (may be null); *pEnd gets the file position reached. The data goes a buffer of
  // packets at a time; a file with more than one buffer to send is read ahead on the reader's
  // threads, which are ended when the connection is. While the file's line is due, a file that
  // came whole in its first buffer is not sent here: kHeld.
  DataEnd SendData(int fd, std::int32_t handle, std::int64_t size, std::int64_t offset, std::int64_t limit,
                   FileDigest* verify, std::int64_t* pEnd);
  // What sending a file pipelined gave.
  enum class Piped {
    kSent,     // its packets are gathered or went out; the file is in flight (and closed here)
    kWaited,   // not pipelined (its read failed, or it grew past the bound): it goes the waited way
    kStopped,  // the connection ended or failed before the file went in flight (it is still open)
    kEnd,      // the connection ended or failed after the file went in flight (it is closed)
  };
  // True when the file may go pipelined: both ends agreed on pipeline and u64, the host keeps
  // an answer queue, and the file is small.
  bool CanPipeline(std::int64_t size, std::uint32_t agreed) const;
  // Sends open, data, hash and close of the small open file without waiting for the answer.
  Piped SendPipelined(int fd, std::int64_t size, const FileTime& mtime, std::uint32_t agreed);
  // Takes the answers of files in flight: those that are in; with bWaitAll, every one (waiting).
  // False when the connection ended first, a packet failed or an answer broke its layout.
  bool TakeAnswers(bool bWaitAll);
  // Takes one answer (waiting for it with bWait): 1 taken, 0 none in, -1 ended or broken.
  int TakeAnswer(bool bWait);
  // Acts on the answer to the oldest file in flight as SendFile does on a waited one: the log
  // line, the events, the unconfirmed file. False when it broke its layout (logged).
  bool OnAnswer(const SlotReply& reply);
  // Sends what was gathered, as one block; false when it failed to go out.
  bool FlushGathered();
  // Appends a packet's header and payload room to the gathered packets: the payload's place.
  unsigned char* Gather(std::int32_t command, std::int32_t handle, std::int32_t length);
  void LogName(const char* format, const char* name);
  // Before the line of an entry that does not go: the answers of the files in flight, so that
  // their lines and events come first, in the order of the queue.
  void AnswersBeforeLine();
  // Puts an entry into m_texts for InsertAtHead, with its base folder's marker when that differs
  // from *pBase (then *pBase becomes base).
  void AddBack(const char* base, const char* entry, std::string* pBase);
  // Closes a file whose close packet has not gone out and keeps its entry for the queue.
  Step StopFile(int fd);
  void PutBack();
  bool SendPacket(std::int32_t command, std::int32_t handle, std::int32_t size, std::int32_t length);
  void LogEntry(const char* format);
  void NotifyEntry(WndEvent event, std::int64_t bytes, const char* reason = nullptr);
  void NotifyName(const char* name, WndEvent event, std::int64_t bytes, const char* reason = nullptr);
  // Appends a text and its NUL to m_texts.
  void AddText(const char* text);
  static int ReadPartsThrough(void* host, int fd, const FilePart* parts, int nParts) {
    return static_cast<SenderHost*>(host)->ReadFileParts(fd, parts, nParts);
  }

  SenderHost& m_host;
  bool m_bDecisionAwaited = false;  // the one wait for the agreement is over
  bool m_bIdleSent = false;    // CMD_IDLE went out and no folder or open since
  bool m_bFolderSent = false;  // the base folder went out on this connection ...
  bool m_bFolderUtf8 = false;  // ... in the UTF-8 form
  bool m_bStop = false;        // a data packet failed to go out
  bool m_bPutBack = false;     // the entry goes back to the head at the end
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
  char m_szWire[QUEUE_TEXT_BYTES] = "";  // the entry's wire text
  char m_szLine[kLineBytes] = "";
  FileError m_err;  // the system's reason for the last file that could not go
  unsigned char m_packet[PACKET_BUFFER_SIZE] = {};
  // Pipelining: every open sent on the connection counts, for the handle the peer gives the next.
  std::int64_t m_nOpens = 0;
  PipeWindow m_pipe;                   // the files in flight, oldest first
  std::vector<unsigned char> m_gather;  // packets gathered for one send
  // The digest of the file being sent with verify (made at its first use; one file at a time).
  std::unique_ptr<FileDigest> m_pDigest;
  // Texts for one InsertAtHead, NUL-separated: it grows to the largest folder and keeps its room.
  std::string m_texts;
  int m_nTexts = 0;
  FileReader m_reader;  // the data's buffers (and threads) for every file of the connection
  Ahead m_ahead;
  OpenSent m_openSent;       // the current file's open
  std::int64_t m_filePos = 0;  // the current file's position when known (a file just opened: 0), else -1
  bool m_bLineDue = false;     // the current file's line and event are yet to be told ...
  std::int64_t m_lineSize = 0;  // ... for this length
  PacketRun* m_pHeld = nullptr;  // the buffer that SendData held
  std::uint32_t m_heldStartMs = 0;  // ... and when it was read
};
