// The receiving side of one connection: its state and the handling of one packet at a time, over
// a source of whole blocks and a sink for the answers, reaching the rest of the program through
// its host. ProtocolThread runs it on the socket with the main window as host; anything else (a
// test, a replay of recorded bytes) may drive it the same way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/features.h"
#include "link/file_digest.h"
#include "link/frames.h"
#include "link/protocol.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/text.h"
#include "receive/file_writer.h"
#include "receive/small_files.h"
#include "receive/task_runner.h"

// Where the peer's bytes come from, a block at a time, with ReceiveBlock's promises.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Fills buf with exactly n bytes in plain form; false when the stream ended or failed first.
  // n <= 0 touches nothing and gives true.
  virtual bool Receive(void* buf, std::int32_t n) = 0;
  // True when more of the peer's bytes are here already, so that a Receive would not wait for
  // them; false when none are, or the source cannot tell.
  virtual bool MoreComing() { return false; }
};

// Where the answers go, a whole packet at a time, with SendBlock's promises (buf comes back scrambled).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual bool Send(void* buf, std::int32_t n) = 0;
};

// What the receiver tells its host about.
enum class ReceiveEvent {
  kPeerActivity,  // a packet arrived
  kFileOpened,    // an incoming file was accepted (its name and announced size)
  kFileReceived,  // an incoming file was closed whole, or skipped as present
  kFileFailed,    // an incoming file was refused, or closed not whole (with the reason)
  kDoneReceived,  // the peer's queue ran empty
  kPeerIdle,      // the peer has nothing to send and no file of this end open (CMD_IDLE)
};
// What an event is about; what does not apply stays null or 0. The texts live only for the call.
struct ReceiveEventInfo {
  const char* pszName = nullptr;    // the path below the save folder, as the log shows it
  std::int64_t nBytes = 0;          // the announced size
  const char* pszReason = nullptr;  // failures: the system's error text, or a short phrase
};

// The rest of the program as the receiver sees it. Every call comes from the receiving thread.
class ReceiverHost {
 public:
  virtual ~ReceiverHost() = default;
  // Appends a line to the log.
  virtual void Log(const char* line) = 0;
  virtual void Notify(ReceiveEvent event, const ReceiveEventInfo& info) = 0;
  // True while the user wants the sender's folder kept in front of the received names.
  virtual bool KeepFolders() = 0;
  // One receive progress step: done of total bytes since start (TimeMs).
  virtual void Progress(std::int64_t total, std::int64_t done, std::uint32_t start) = 0;
  // Hands the peer's answer to this end's open request on to the sender.
  virtual void StoreReply(std::int32_t handle, std::int32_t size) = 0;
  // The same for this end's CMD_FILE_OPEN64 (the answer as it came, checked against its layout).
  virtual void StoreReply64(std::int32_t handle, const FileReply64& reply) = 0;
  // The peer's answer to this end's CMD_RESUME_PROOF: the offset at which the data continues.
  virtual void StoreResumeReply(std::int32_t handle, std::uint64_t offset) = 0;
  // The connection's feature agreement, which the receiver hands every packet of the peer until
  // it has decided; null when this end takes part in none (then the peer is an original one).
  // Asked once, when the receiver is made.
  virtual FeatureAgreement* Features() = 0;
  // The save folder, ending in the OS's separator; read once, when the receiver is made.
  virtual const char* SaveFolder() = 0;
};

// A 64-bit progress step (total and done bytes) in 32-bit values: unchanged when both fit, else
// both divided by the smallest power of two that makes them fit (the share done stays, to the
// rounding); a negative done counts as 0. *pShift gets that power's exponent.
void ProgressIn32Bits(std::int64_t total, std::int64_t done, std::int32_t* pTotal, std::int32_t* pDone, int* pShift);

class Receiver {
 public:
  // Paths and texts in the OS's form: Windows keeps to its narrow path limit, POSIX to PATH_MAX.
  static constexpr std::size_t kPathBytes = kOsTextIsShiftJis ? 1024 : 4096;
  static constexpr std::size_t kLineBytes = 2 * kPathBytes + 64;
  // The handle of the first file of a connection; each open takes the next, none is used twice.
  static constexpr std::int32_t kFirstHandle = 1;
  // A file arrives under "." + its name + this, beside its final name.
  static constexpr const char* kPartSuffix = ".corvane-part";

  Receiver(PacketSource& source, PacketSink& sink, ReceiverHost& host);
  // A file still being finished is finished and told of first.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Reads one packet and acts on it. False once the loop is to end: the stream ended or failed,
  // the packet cannot be followed, or an answer could not be sent.
  bool Step();
  // The loop's end: a file still open is left in its temporary file, its final name untouched.
  void Finish();
  // A file that has ended and waits for its last steps (time, close, rename) takes them now; what
  // came of them is still told in its turn (at the next packet, or Finish). For a loop that stops
  // reading packets for a while before Finish.
  void TakeWaitingSteps();
  // True while a file is open (between its accepted CMD_FILE_OPEN and its end).
  bool HasOpenFile() const { return m_nHandle != kNoHandle; }
  // Puts fn (with ctx) in the place of FileWrite for the received files' bytes, on whichever
  // thread writes them; null puts FileWrite back. Before the first packet.
  void SetFileWrite(FileWriteFn fn, void* ctx) { m_writer.SetWriteFunction(fn, ctx); }

 private:
  static constexpr std::int32_t kNoHandle = -1;

  bool ReadPacket();
  void Dispatch();
  // Logs the peer's greeting in a line of its own.
  void OnGreeting();
  void OnFileOpen();
  void OnFileOpen64();
  // The open of either kind: the wire name (bNameOk false: it cannot be taken), the announced
  // size and time; b64 answers with CMD_FILE_OPEN64_REPLY.
  void OpenFile(const char* wireName, bool bNameOk, std::int64_t size, const WireTime& mtime, bool b64);
  // The open's file on disk (the names of the open being handled are in m_szLeaf, m_szTemp and
  // m_szFolder): examined, its temporary file made, answered. pipelined: its handle with pipeline.
  void OpenOnDisk(std::int64_t size, const WireTime& mtime, bool b64, std::int32_t pipelined);
  // Pipelined small files (small_files.h). The open being handled becomes a file collected whole
  // before it is made; false when it goes the usual way (no lanes on this machine).
  bool CollectFile(std::int64_t size, const WireTime& mtime, std::int32_t handle);
  // What the packet being handled is to the file being collected.
  enum class Collect { kTaken, kPass, kUsualWay };
  Collect CollectPacket();
  // The file being collected came whole (its close, or the next open): it goes to a lane.
  void HandCollected();
  // The file being collected goes the usual way instead: opened on this thread once every file
  // before it is told, and what came of it written. For a packet that only that way can follow,
  // and before this thread waits for the peer (whose sender may wait for the answer).
  void Materialize();
  // Tells the outcomes of the small files made, in the order of their opens; with bAll, of every
  // one handed on (waiting for them).
  void TakeMade(bool bAll);
  // One small file's answer, lines and events.
  void TellMade(const SmallFile& f);
  bool SmallPending() const { return m_pSmall != nullptr && m_pSmall->Pending(); }
  // Everything that came before the packet being handled is told, and held answers sent in turn:
  // the file being collected, the small files, the file being finished.
  void SettleAll();
  void OnFileSeek();
  void OnFileSeek64();
  // Moves the open file's position to target (from its start), at most to the announced size.
  void SeekTo(std::int64_t target);
  void OnFileData();
  // Writes and hashes every byte of the open file that the writer holds, and waits for it; a write
  // that failed fails the file.
  void DrainWriter();
  // Fails the open file when a write of the writer's failed; does not wait.
  void NoteWriteFailure();
  void OnResumeProof();
  void OnFileHash();
  // The sender's hash of the open file against the bytes written.
  void CheckHash(const FileHash& hash);
  void OnFolder();
  void OnText(const char* format);
  // True when feature f was agreed; else logs, ends the loop and is false.
  bool Require(std::uint32_t f);
  // False (logged, the loop ends) unless bOk: a new command that breaks its layout.
  bool Layout(bool bOk);
  bool Agreed(std::uint32_t f) const { return m_features != nullptr && m_features->Agreed(f); }
  // A wire text (a name, a folder, a message) in the OS's form, by the agreed name form.
  bool FromWire(const char* wire, char* out, std::size_t cap) const;
  // A wire text for showing only, whatever its bytes.
  void ShowWire(const char* wire, char* out, std::size_t cap) const;
  // text as one line for the log (control characters escaped), in m_szShowLine.
  const char* Showable(const char* text);
  // True when the packet's handle names the open file.
  bool IsCurrent() const { return m_nHandle != kNoHandle && m_hdr.handle == m_nHandle; }
  // Refuses the file of the open being handled: log line, event, answer -1.
  void Refuse(const char* reason);
  // Makes the temporary file when it is not there yet; false (the file failed) when it cannot be.
  bool EnsureTemp();
  // The first data or seek of a file whose unfinished temporary file was kept for a proof that
  // did not come: the temporary file starts afresh.
  void SettleStart();
  // Restarts the open file's temporary file at byte 0 (and its running hash).
  void StartAfresh();
  // Ends the open file. bEnded: its close packet came (or a new open): renamed into place when
  // whole, else reported. Otherwise (the connection broke) it is left in its temporary file.
  // An ended file's last steps (its time, close and rename) wait to be settled (done, logged and
  // told), which comes before anything else is logged or told and before this thread waits for the
  // peer with nothing of the next packet in. With pipeline the finisher takes them meanwhile, and
  // the next open's answer waits for them; otherwise this thread takes them when it settles, after
  // the next open's answer is sent.
  void CloseCurrent(bool bEnded);
  // The finisher's part of an ended file, on whichever thread runs it.
  static void RunFinishing(void* self);
  // Takes the last steps of the file that waits for them, or waits for the finisher to have taken
  // them, then logs and tells the file's outcome.
  void SettleFinishing();
  // True when the file being finished may be touched by an open of leaf (temporary name temp) in
  // the folder folder (as below the save folder): another folder text (a folder on the way may be
  // that file), or a name in the same folder that may be one of that file's two names.
  bool MayMeetFinishing(const char* folder, const char* leaf, const char* temp) const;
  HeldFolder& Parent() { return m_folders[m_nFolder]; }
  // Marks the open file failed and tells the user once per file.
  void FailCurrent(const char* format, const char* reason);
  // Fails the open file as not verified: logged, and its temporary file goes at its close.
  void FailVerification(const char* format);
  // The answer built in m_answer (n bytes): sent, or held behind the answers held already.
  bool Emit(std::int32_t n, bool bMayHold);
  // Sends the answers held, in one block; false when they failed to go out.
  bool FlushHeld();
  bool Answer(std::int32_t handle, std::int32_t size);
  bool Answer64(std::int32_t handle, const FileReply64& reply) { return Answer64(handle, reply, m_bHoldAnswer); }
  bool Answer64(std::int32_t handle, const FileReply64& reply, bool bMayHold);
  bool AnswerResume(std::int32_t handle, std::uint64_t offset);
  char* Payload() { return reinterpret_cast<char*>(m_packet + HEADER_SIZE); }
  const unsigned char* PayloadBytes() const { return m_packet + HEADER_SIZE; }
  const char* ShownPath() const { return m_szSavePath + m_nSaveDirLen; }

  PacketSource& m_source;
  PacketSink& m_sink;
  ReceiverHost& m_host;
  const char* m_pszSaveDir;
  std::size_t m_nSaveDirLen = 0;
  bool m_bStop = false;
  PacketHeader m_hdr = {0, 0, 0, 0};
  bool m_bDropped = false;  // the payload did not fit: only its start was kept
  unsigned char* m_pData = nullptr;  // file data read straight into the writer's buffer (else null)

  HeldFolder m_save;    // the save folder, held from the first file on
  // The folder of the open file, and that of the file being finished: they take turns.
  HeldFolder m_folders[2];
  int m_nFolder = 0;
  // An ended file's last steps, as the finisher takes them, and what came of them.
  struct Finishing {
    bool bDue = false;       // not yet settled
    bool bHanded = false;    // handed to the finisher (else taken by the receiving thread when it settles)
    bool bTaken = false;     // its steps were taken (RunFinishing)
    int fd = kNoFile;        // its temporary file (kNoFile: none was made)
    HeldFolder* pFolder = nullptr;
    bool bTime = false;      // the modification time is set
    FileTime time;
    bool bRename = false;    // it takes its name
    bool bDiscard = false;   // its temporary file goes
    bool bFailed = false;    // it failed before it was handed over (m_szReason's copy in reason)
    std::int64_t nExpected = 0;
    char szReason[sizeof(FileError::szText)] = "";
    char szTemp[kPathBytes] = "";
    char szLeaf[kPathBytes] = "";
    char szShown[kPathBytes] = "";   // the path below the save folder, as the log shows it
    char szFolder[kPathBytes] = "";  // its folder part
    // What came of it.
    bool bTimeFailed = false;
    bool bRenameFailed = false;
    FileError timeErr;
    FileError renameErr;
  };
  std::unique_ptr<Finishing> m_pFinishing;  // kept apart from the thread's stack
  TaskRunner m_finisher;
  FeatureAgreement* m_features;  // null: none (the original protocol)
  std::int32_t m_nNextHandle = kFirstHandle;
  std::int32_t m_nHandle = kNoHandle;  // the open file's handle
  int m_fdCur = kNoFile;               // its temporary file, once made
  std::int64_t m_nExpected = 0;  // the size announced by the last open
  std::int64_t m_nWritten = 0;   // bytes written since that open
  std::int64_t m_nResumed = 0;   // the offset a resume continued from (0: none)
  std::int64_t m_nPos = 0;       // the file position as moved by writes and seeks
  std::int64_t m_nHighest = 0;   // the end of the furthest write: the temporary file's length
  std::int64_t m_nPartial = 0;   // the unfinished length answered for a resume (0: none)
  WireTime m_mtime;              // the time announced by the open (with the mtime feature)
  bool m_bPresent = false;  // a regular file stood under the final name at the open
  bool m_bSkip = false;     // the answer lets the sender take that file as already there
  bool m_bWrote = false;
  bool m_bStarted = false;     // data, a seek or a proof came for the open file
  bool m_bProofAnswered = false;
  bool m_bFailed = false;      // a write failed or data was dropped: the file is not whole
  bool m_bDiscard = false;     // its temporary file goes at its end (it failed verification)
  bool m_bSeekLogged = false;  // a seek past the announced size was reported for this file
  // Verification: the running hash of the bytes written in order, while that order holds.
  bool m_bVerify = false;      // the open file is hashed (verify agreed)
  bool m_bHashUsable = false;  // every byte so far was written at the end, none skipped
  bool m_bHashTaken = false;   // CMD_FILE_HASH came and m_hash was finished
  FileDigest m_hash;
  std::uint8_t m_ownHash[kSha256Size] = {};  // m_hash's result, once taken
  bool m_bWide = false;  // the open file came with CMD_FILE_OPEN64
  char m_szReason[sizeof(FileError::szText)] = "";  // why the open file failed
  std::uint32_t m_tStart = 0;
  FileError m_err;
  // The open file's bytes on their way into its temporary file (and its running hash).
  FileWriter m_writer;
  // With pipeline, answers to opens of small files wait here while the peer's next packets are in
  // already (they are likely more such opens), and go out together: before this thread could wait
  // for the peer, once kHeldAnswers are held, or once the clock's millisecond has moved on.
  static constexpr int kHeldAnswers = 16;
  static constexpr std::size_t kHeldAnswerBytes = HEADER_SIZE + 32;  // the largest answer
  unsigned char m_held[kHeldAnswers * kHeldAnswerBytes] = {};
  std::int32_t m_nHeldBytes = 0;
  int m_nHeld = 0;
  std::uint32_t m_tHeld = 0;  // when the oldest answer held was made (TimeMs)
  bool m_bHoldAnswer = false;  // the open being handled may have its answer held
  unsigned char m_answer[kHeldAnswerBytes] = {};  // an answer as it is made

  // Pipelined small files: made on lanes of their own, told in order.
  int m_nLanes = -1;  // lanes for them on this machine (-1: not asked yet; 0: none)
  std::unique_ptr<SmallFiles> m_pSmall;
  SmallFile* m_pCollect = nullptr;  // the file being collected (its open came, its close not yet)
  bool m_bCollectedData = false;    // the packet read is data that went into it

  bool m_bPrefixUnusable = false;  // the last CMD_FOLDER could not be taken as it stands
  char m_szPrefix[kPathBytes] = "";
  char m_szName[kPathBytes] = "";
  char m_szSavePath[kPathBytes] = "";
  char m_szLeaf[kPathBytes] = "";  // the open file's final name in Parent()
  char m_szTemp[kPathBytes] = "";  // its temporary name there
  char m_szFolder[kPathBytes] = "";  // its folder below the save folder (as in the path)
  char m_szShow[kPathBytes] = "";
  char m_szShowLine[2 * kPathBytes - 256] = "";  // leaves room in m_szLine for the rest of a line
  char m_szLine[kLineBytes] = "";
  unsigned char m_packet[PACKET_BUFFER_SIZE + 1] = {};  // one more byte for a text's NUL
};
