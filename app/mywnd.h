// CMyWnd: the main window and the application's whole shared state. Its member functions live
// with their subsystems: link/connection.cpp, send/queue.cpp, status/status.cpp, app/mywnd.cpp.
#pragma once
#include <atomic>
#include <cstdint>

#include "framework/dlg.h"
#include "framework/thread.h"
#include "framework/reply_queue.h"
#include "framework/reply_slot.h"
#include "link/features.h"
#include "platform/net.h"
#include "platform/pathwalk.h"
#include "platform/thread.h"
#include "ui/ui.h"

constexpr std::uint32_t DEFAULT_PORT = 10000;
constexpr int TEXT_BUFFER = 1024;  // work buffers for texts

// The features this program offers in its greeting: those both its workers carry out.
constexpr std::uint32_t kOwnFeatures =
    kFeatU64 | kFeatResume | kFeatVerify | kFeatMtime | kFeatUtf8 | kFeatIdle | kFeatPipeline;
// Classic mode: no greeting, and the peer is spoken to in the original protocol only. Set before
// the first connection (CORVANE_CLASSIC=1, corvane-cli --classic); defined in send/greet.cpp.
extern bool g_bClassic;

// What a front-end may want to know besides the log (corvane-cli's exit code and end rules).
enum class WndEvent {
  kConnected,        // a connection stands (both workers are being started)
  kConnectFailed,    // a connect attempt or a listen failed
  kDisconnected,     // Disconnect ended the current connection
  kWorkersEnded,     // the last worker of a connection has ended
  kFileSending,      // a file's data begins to go out
  kFileSent,         // a file went out whole
  kFilePresent,      // the peer had a file of the same size
  kFileNotSent,      // a file could not be opened, was refused or cannot travel
  kFileOpenedIn,     // an incoming file was opened
  kFileReceived,     // an incoming file was closed after its data arrived
  kFileFailedIn,     // an incoming file could not be created, or was not written whole
  kDoneReceived,     // the peer's queue ran empty
  kPeerActivity,     // a packet arrived
  kQueueIdle,        // the transfer thread found the queue empty
};
// What an event is about; what does not apply stays null or 0.
struct WndEventInfo {
  const char* pszName = nullptr;    // file events: the name as the log shows it (the queue entry when
                                    // sending, the path below the save folder when receiving)
  std::int64_t nBytes = 0;          // file events: the file's size as announced
  const char* pszReason = nullptr;  // failures: why, with the system's error text where there is one
};
// Called on the thread where the event happens; must not block. The texts of info live only for the call.
using WndObserver = void (*)(WndEvent event, const WndEventInfo& info, void* ctx);

// A worker's view of its connection, taken once when it begins.
struct LinkRef {
  Socket sock;
  std::uint32_t nConn;  // the connection's number
};

class CMyWnd : public CDLG {
 public:
  CMyWnd();

  // --- shell (app/mywnd.cpp) ---
  bool OnInitDialog(ui::WParam wParam, ui::LParam lParam) override;
  // Appends a line to the log list and selects it. Any thread. Always true.
  bool AddLog(const char* text);
  bool OnSize(ui::WParam kind, ui::LParam packedSize);
  bool OnDestroy(ui::WParam wParam, ui::LParam lParam);
  // Waits at most timeoutMs for every worker to have ended (not on the user-interface thread's loop).
  bool WaitForWorkers(int timeoutMs);
  void Notify(WndEvent event, const WndEventInfo& info = WndEventInfo());

  // --- connection control (link/connection.cpp) ---
  bool OnConnect();
  // The first steps of every Connect press: a new connection number, the disconnect flag cleared,
  // a listening socket or a connect in progress left over closed, Connect greyed. corvane-cli calls
  // it before Listen/ConnectTo.
  void PrepareConnect();
  // Listens on port at the address SetListenAddress chose (or m_nListenAddr when set).
  void Listen(std::uint32_t port);
  // The address Listen binds: "" or null every address of both families (IPv4 alone where the
  // system has no IPv6), else an IPv4 or IPv6 literal. False when the text is neither.
  bool SetListenAddress(const char* text);
  // Starts a connect to a host name, an IPv4 literal or an IPv6 literal without brackets, trying
  // each address it resolves to in turn (a name is looked up on a thread of its own); the outcome
  // comes later on the user-interface thread ("接続しました [...]" and the workers, or "接続失敗"
  // or "IPが不正です" with kConnectFailed). Disconnect ends it at any point. Always true.
  bool ConnectTo(const char* host, std::uint32_t port);
  bool OnAccept(ui::WParam wParam, ui::LParam lParam);
  // MSG_CONNECT: the connect in progress may have ended; the next address is tried when it failed.
  bool OnConnectEvent(ui::WParam wParam, ui::LParam lParam);
  // Ends the current connection (user-interface thread: button, window destruction).
  bool Disconnect();
  // A worker's Disconnect: ends its connection only while that is still the current one.
  bool Disconnect(const LinkRef& link);
  void StartThreads();
  // Parts of a connect: the refusal of an address text, the start of the tries, the next try,
  // the connection that stands.
  void RefuseAddress(const char* reason);
  void BeginConnect(const SockAddr* addrs, int n, std::uint32_t port);
  void TryNextAddress();
  void ConnectionMade(Socket sock, const SockAddr& addr);
  // The first step of StartThreads for a connection's socket (send/greet.cpp): the agreement
  // starts over, and unless classic mode is on this end's greeting goes out, before either
  // worker runs, so that it is the first packet of this end's stream.
  void BeginAgreement(Socket sock);
  // A worker's first act: its socket and connection number.
  LinkRef AttachLink(const Socket* pSock);
  // True once the worker's connection has ended (Disconnect ran for it, or a newer one exists).
  bool LinkEnded(const LinkRef& link) const;
  // The socket of the connection that stands now (kNoSocket when none), read under the lock that
  // guards it: for a thread other than the window's and the workers'.
  Socket CurrentSocket() const;
  // A worker's last act before Exit: gives up its hold on the socket (closed with the last hold).
  void ReleaseLink(const LinkRef& link);
  // The protocol thread's note that the peer reset its connection (went away with data unread)
  // before this end ended it; and whether that happened to a connection.
  void NotePeerReset(const LinkRef& link);
  bool PeerReset(const LinkRef& link) const;

  // --- send queue (send/queue.cpp) ---
  bool OnDropFiles(ui::WParam drop, ui::LParam lParam);
  bool DeleteSelected();

  // --- status (status/status.cpp) ---
  // One progress step for a direction after a chunk: bar, rate, time left, status line.
  void ProgressStep(bool bSend, std::int32_t total, std::int32_t done, std::uint32_t start);
  void UpdateStatus();

  // Members, in the order of the window's data model.
  CTHREAD m_thTransfer;
  CTHREAD m_thProtocol;
  // The reply slot, and the protocol thread's way into it: the size, then the handle, which
  // hands the reply to the slot (m_evReply, below, wakes the waiter).
  ReplySlot m_reply;
  ReplySlot::SizeWord m_nReplySize{&m_reply};
  ReplySlot::HandleWord m_nReplyHandle{&m_reply};
  // The answers to pipelined opens, in order (the protocol thread hands over those that are due).
  ReplyQueue m_replies;
  std::atomic<std::int32_t> m_bDisconnected;
  std::atomic<std::int32_t> m_nRecvRate;
  std::atomic<std::int32_t> m_nSendRate;
  std::atomic<std::int32_t> m_nSendRemain;
  std::atomic<std::int32_t> m_nRecvRemain;
  ui::Handle m_hQueue;
  ui::Handle m_hSendProgress;
  ui::Handle m_hRecvProgress;
  ui::Handle m_hLog;
  Socket m_sockListen;
  Socket m_sock;
  SockAddr m_addrListen;
  SockAddr m_addrPeer;
  std::uint32_t m_nListenAddr;  // address that Listen binds (network byte order); kAddrAny unless set
  ui::Handle m_hStatusBar;      // status bar, control 108
  ui::Handle m_hKeepFolders;    // check box, control 100
  ui::Handle m_hConnect;        // Connect button, control 106 (workers enable it; m_hWnd may be gone)

  // The send lock of the connection: SendBlock holds it for one whole packet.
  PlatLock m_sendLock;
  // Wake the transfer thread early: m_evReply (the reply slot's own wake-up) when a reply is
  // stored or the connection ended, m_evQueue when entries were added or the connection ended.
  ReplySlot::WakeEvent m_evReply{&m_reply};
  PlatEvent m_evQueue;
  // The features agreed on the current connection (reset by BeginAgreement).
  FeatureAgreement m_agreement{kOwnFeatures};

  // Connection bookkeeping (link/connection.cpp).
  std::atomic<std::uint32_t> m_nConn;     // number of the current connection; grows at each Connect press
  std::atomic<std::int32_t> m_nWorkers;   // workers started and not yet released
  std::atomic<std::uint32_t> m_nResetConn;  // number of the last connection the peer reset; 0: none

  WndObserver m_pfnObserver;
  void* m_pObserverCtx;
};

// The one main window object.
extern CMyWnd g_wnd;
// The save folder, ending in the OS's separator; fixed for the whole run.
extern char* g_szSaveDir;

// The dialog procedure bound to g_wnd.
std::intptr_t DialogProc(ui::Handle hWnd, unsigned msg, ui::WParam wParam, ui::LParam lParam);
// The queue list's window procedure: the Delete key removes the selection (send/queue.cpp).
std::intptr_t QueueListProc(ui::Handle hWnd, unsigned msg, ui::WParam wParam, ui::LParam lParam);
extern ui::WindowProc g_pfnQueueListProc;

// The worker routines; param points to m_sock.
std::uint32_t ProtocolThread(void* param);
std::uint32_t TransferThread(void* param);

// The windowed program: builds the save folder from the argument text, makes the main window,
// runs its loop, waits for the workers and returns the exit code (0). WinMain and the Qt main call it.
int RunMainWindow(const char* argText);

// Builds the save folder from the argument text (may be empty) and the current folder, by the
// save-folder rule, walking the texts by the syntax's characters (the OS's unless told) so that a
// trail byte 0x5C is never taken for the separator; a heap text owned by the caller (free with delete[]).
char* BuildSaveDir(const char* argText, const char* currentFolder, const PathSyntax& syntax = kOsSyntax);
