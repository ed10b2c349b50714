// Connection control: Connect, listen, connect, accept, disconnect and the start of the workers.
#include "link/connection.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "app/mywnd.h"
#include "link/secure_link.h"
#include "platform/net.h"
#include "platform/thread.h"

namespace {

// Data sockets are shut down by Disconnect at once, which ends every call on them, but their
// handles are released only with the last hold: the connection's own and one for each worker.
// So a worker of an ended connection can never reach a newer socket that got the same number.
struct SockHold {
  Socket sock;
  int nHolds;
};
PlatLock g_holdLock;
SockHold g_holds[8] = {{kNoSocket, 0}, {kNoSocket, 0}, {kNoSocket, 0}, {kNoSocket, 0},
                       {kNoSocket, 0}, {kNoSocket, 0}, {kNoSocket, 0}, {kNoSocket, 0}};

void AddHold(Socket sock) {
  LockGuard guard(g_holdLock);
  SockHold* pFree = nullptr;
  for (SockHold& h : g_holds) {
    if (h.sock == sock) {
      ++h.nHolds;
      return;
    }
    if (h.sock == kNoSocket && pFree == nullptr) pFree = &h;
  }
  if (pFree != nullptr) *pFree = {sock, 1};
  // A full table (eight connections whose workers all hang) leaves the socket unheld: it is then
  // closed by the next DropHold that finds no record, which is the plain close-at-once behaviour.
}

void DropHold(Socket sock) {
  bool bClose = true;
  {
    LockGuard guard(g_holdLock);
    for (SockHold& h : g_holds) {
      if (h.sock == sock) {
        bClose = --h.nHolds == 0;
        if (bClose) h = {kNoSocket, 0};
        break;
      }
    }
  }
  if (bClose) SecureLinkEnd(sock);
  if (bClose) SockClose(sock);
}

// The holds on sock now (0 when it has no record).
int HoldsOf(Socket sock) {
  LockGuard guard(g_holdLock);
  for (const SockHold& h : g_holds) {
    if (h.sock == sock) return h.nHolds;
  }
  return 0;
}

// The end of a connection that this end ends: its sending is shut at once, so the peer reads
// every byte sent and then the end of the stream; the protocol thread reads on (passing over what
// comes) until the peer ends its side. Only then is the socket closed: closed with bytes unread it
// would reset the connection, and a reset drops whatever of this end's last bytes the peer's
// system had not yet taken. The socket is cut off as before (shut both ways, which wakes every
// call on it) when the peer takes none of the bytes still on their way for kStallMs, or has
// them all and keeps its side open for kLingerCloseMs.
constexpr int kLingerCloseMs = 2000;
constexpr int kStallMs = 300;

// The closing routines still running: the program's end waits for them (at most a little longer
// than one of them can take), so that none of them outlives what it uses.
std::atomic<int> g_nLingerClosers{0};
std::atomic<bool> g_bLingerWaitRegistered{false};

void WaitForLingerClosers() {
  const std::uint32_t start = TimeMs();
  while (g_nLingerClosers.load() > 0 && TimeMs() - start < static_cast<std::uint32_t>(3 * kLingerCloseMs)) SleepMs(5);
}

std::uint32_t LingerCloseRoutine(void* param) {
  const Socket sock = *static_cast<Socket*>(param);
  delete static_cast<Socket*>(param);
  std::uint32_t since = TimeMs();  // the last time the peer took bytes
  int unsent = SockUnsentBytes(sock);
  // This routine's hold is the connection's own; the workers' holds go as they end.
  while (HoldsOf(sock) > 1) {
    const int now = SockUnsentBytes(sock);
    if (now >= 0 && now < unsent) since = TimeMs();
    unsent = now;
    const std::uint32_t waited = TimeMs() - since;
    if (waited >= static_cast<std::uint32_t>(unsent > 0 ? kStallMs : kLingerCloseMs)) break;
    SleepMs(10);
  }
  SockShutdown(sock);
  DropHold(sock);
  g_nLingerClosers.fetch_sub(1);
  return 0;
}

void EndConnectedSocket(Socket sock) {
  SockShutdownSend(sock);
  // Registered after every static object of the program was made, so it runs before they go.
  if (!g_bLingerWaitRegistered.exchange(true)) std::atexit(WaitForLingerClosers);
  Socket* param = new Socket(sock);
  g_nLingerClosers.fetch_add(1);
  ThreadHandle h = ThreadCreate(LingerCloseRoutine, param, kThreadPriorityNormal, nullptr);
  if (h != nullptr) {
    ThreadRelease(h);
    return;
  }
  g_nLingerClosers.fetch_sub(1);
  delete param;
  SockShutdown(sock);
  DropHold(sock);
}

// Guards the connection's sockets and numbers against the up to three callers of Disconnect.
PlatLock g_connLock;
// The link that the workers of the connection being started attach to.
LinkRef g_linkStarting = {kNoSocket, 0};

// A connect in progress: the addresses a host name gave, tried in turn, and the socket of the
// attempt under way (kNoSocket when none; under g_connLock). The rest is touched only on the
// user-interface thread.
constexpr int kMaxAddresses = 16;
struct ConnectAttempt {
  Socket sock = kNoSocket;
  bool bWatched = false;
  SockAddr addrs[kMaxAddresses];
  int nAddrs = 0;
  int nNext = 0;
  char szReason[kReasonSize] = "";  // why the last address failed
};
ConnectAttempt g_attempt;

// The number of the host look-up whose result still counts (under g_connLock); every end of a
// connect (a new Connect press, Disconnect, the start of the tries) moves it on, so that a
// look-up that comes back later is dropped.
std::uint32_t g_nLookup = 0;
std::atomic<HostResolver> g_pfnResolver{nullptr};

// A host look-up on its own thread, so that a slow name server never holds the window.
struct Lookup {
  CMyWnd* pWnd;
  std::uint32_t nLookup;
  std::uint32_t port;
  char szHost[TEXT_BUFFER];
  SockAddr addrs[kMaxAddresses];
  int nAddrs;
  char szReason[kReasonSize];
};

void RunLookup(Lookup* job) {
  HostResolver resolve = g_pfnResolver.load();
  if (resolve == nullptr) resolve = ResolveHost;
  job->nAddrs = resolve(job->szHost, static_cast<std::uint16_t>(job->port), job->addrs, kMaxAddresses,
                        job->szReason, sizeof job->szReason);
}

// On the user-interface thread: the look-up's result, unless the connect it was for has ended.
void FinishLookup(Lookup* job) {
  {
    LockGuard guard(g_connLock);
    if (job->nLookup != g_nLookup) return;
    ++g_nLookup;
  }
  if (job->nAddrs <= 0) {
    job->pWnd->RefuseAddress(job->szReason);
  } else {
    job->pWnd->BeginConnect(job->addrs, job->nAddrs, job->port);
  }
}

std::uint32_t LookupThread(void* param) {
  Lookup* job = static_cast<Lookup*>(param);
  RunLookup(job);
  ui::RunOnUi([job] { FinishLookup(job); });
  delete job;
  return 0;
}

// The address that Listen binds when SetListenAddress was given a literal.
bool g_bListenLiteral = false;
SockAddr g_addrListenLiteral = {};

// The system's text for the last failed socket call of this thread.
void LastErrorText(char* out, std::size_t cap) { SockErrorText(SockLastError(), out, cap); }

// Ends the attempt under way, if any, without a word: its socket is closed, its list dropped.
void CancelAttempt() {
  Socket sock;
  bool bWatched;
  {
    LockGuard guard(g_connLock);
    ++g_nLookup;
    sock = g_attempt.sock;
    bWatched = g_attempt.bWatched;
    g_attempt.sock = kNoSocket;
    g_attempt.bWatched = false;
    g_attempt.nAddrs = 0;
    g_attempt.nNext = 0;
  }
  if (sock == kNoSocket) return;
  if (bWatched) ui::UnwatchConnect(sock);
  SockClose(sock);
}

// A port number as the socket takes it: its low 16 bits, as the address field's rule has it.
std::uint16_t Port16(std::uint32_t port) { return static_cast<std::uint16_t>(port); }

}  // namespace

void SetHostResolver(HostResolver resolver) { g_pfnResolver.store(resolver); }

std::uint32_t ParsePortNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = *p++ == '-';
  std::uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
  return bNegative ? 0u - value : value;
}

std::uint32_t SplitAddressText(char* text, std::uint32_t defaultPort) {
  char* pColon = std::strchr(text, ':');
  if (pColon == nullptr) return defaultPort;
  *pColon = '\0';
  return ParsePortNumber(pColon + 1);
}

void CMyWnd::PrepareConnect() {
  Socket sockListen;
  {
    LockGuard guard(g_connLock);
    m_nConn.fetch_add(1);
    m_bDisconnected.store(0);
    sockListen = m_sockListen;
    m_sockListen = kNoSocket;
  }
  if (sockListen != kNoSocket) {
    ui::UnwatchAccept(sockListen);
    SockClose(sockListen);
  }
  CancelAttempt();
  ui::EnableControl(m_hConnect, false);
}

bool CMyWnd::OnConnect() {
  PrepareConnect();
  char szText[TEXT_BUFFER];
  ui::GetText(ui::GetControl(m_hWnd, ui::ID_ADDRESS), szText, sizeof szText);
  std::uint32_t port = SplitAddressText(szText, DEFAULT_PORT);

  std::uint32_t ownAddr = 0;
  char szOwn[16] = "";
  if (GetOwnIPv4(&ownAddr)) {
    FormatDottedIPv4(ownAddr, szOwn);
  } else {
    AddLog("自分のアドレスが分かりません");
  }
  if (szOwn[0] != '\0' && std::strcmp(szText, szOwn) == 0) {
    Listen(port);
    return true;
  }
  // The address field takes a dotted IPv4 address only.
  SockAddr4 peer;
  std::memset(&peer, 0, sizeof peer);
  peer.family = kFamilyInet;
  peer.portNet = HostToNet16(Port16(port));
  peer.addrNet = ParseDottedIPv4(szText);
  if (peer.addrNet == kAddrNone) {
    RefuseAddress("not a dotted IPv4 address");
    return true;
  }
  SockAddr addr = SockAddrFromV4(peer);
  BeginConnect(&addr, 1, port);
  return true;
}

bool CMyWnd::SetListenAddress(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    g_bListenLiteral = false;
    m_nListenAddr = kAddrAny;
    return true;
  }
  SockAddr addr;
  if (!ParseAddrLiteral(text, 0, &addr)) return false;
  g_addrListenLiteral = addr;
  g_bListenLiteral = true;
  return true;
}

void CMyWnd::Listen(std::uint32_t port) {
  // A literal from SetListenAddress; else m_nListenAddr when set; else every address of both
  // families on one dual-stack socket, or of IPv4 alone where the system has no IPv6.
  Socket sock = kNoSocket;
  if (g_bListenLiteral) {
    m_addrListen = g_addrListenLiteral;
    SockAddrSetPort(&m_addrListen, Port16(port));
    sock = SockCreateStreamOf(SockAddrFamily(m_addrListen));
  } else if (m_nListenAddr != kAddrAny) {
    SockAddr4 a;
    std::memset(&a, 0, sizeof a);
    a.family = kFamilyInet;
    a.portNet = HostToNet16(Port16(port));
    a.addrNet = m_nListenAddr;
    m_addrListen = SockAddrFromV4(a);
    sock = SockCreateStreamOf(AddrFamily::kV4);
  } else {
    sock = SockCreateStreamOf(AddrFamily::kV6);
    if (sock != kNoSocket && !SockSetDualStack(sock, true)) {
      SockClose(sock);
      sock = kNoSocket;
    }
    m_addrListen = SockAddrAny(AddrFamily::kV6, Port16(port));
    if (sock == kNoSocket) {
      m_addrListen = SockAddrAny(AddrFamily::kV4, Port16(port));
      sock = SockCreateStreamOf(AddrFamily::kV4);
    }
  }

  char szLine[TEXT_BUFFER];
  std::snprintf(szLine, sizeof szLine, "接続を待っています... (port %d)", static_cast<int>(port));
  AddLog(szLine);

  if (sock != kNoSocket) SockSetReuseAddress(sock);
  // The accept notification is asked for once the socket listens: a socket that is not yet
  // listening would look ready to a readiness watcher.
  if (sock == kNoSocket || !SockBindAddr(sock, m_addrListen) || !SockListen(sock, 1) ||
      !ui::WatchAccept(m_hWnd, sock)) {
    char szReason[kReasonSize];
    LastErrorText(szReason, sizeof szReason);
    SockClose(sock);
    std::snprintf(szLine, sizeof szLine, "待ち受けできません (port %d)", static_cast<int>(port));
    AddLog(szLine);
    ui::EnableControl(m_hConnect, true);
    WndEventInfo info;
    info.pszReason = szReason;
    Notify(WndEvent::kConnectFailed, info);
    return;
  }
  LockGuard guard(g_connLock);
  m_sockListen = sock;
}

bool CMyWnd::ConnectTo(const char* host, std::uint32_t port) {
  if (host == nullptr || host[0] == '\0' || std::strlen(host) >= TEXT_BUFFER) {
    RefuseAddress("no host name or address");
    return true;
  }
  SockAddr addr;
  if (ParseAddrLiteral(host, Port16(port), &addr)) {
    BeginConnect(&addr, 1, port);
    return true;
  }
  Lookup* job = new Lookup();
  job->pWnd = this;
  job->port = port;
  std::memcpy(job->szHost, host, std::strlen(host) + 1);
  {
    LockGuard guard(g_connLock);
    job->nLookup = ++g_nLookup;
  }
  ThreadHandle hThread = ThreadCreate(LookupThread, job, kThreadPriorityNormal, nullptr);
  if (hThread == nullptr) {  // no thread to spare: look it up here
    RunLookup(job);
    FinishLookup(job);
    delete job;
    return true;
  }
  ThreadRelease(hThread);  // it runs on, and ends by itself
  return true;
}

void CMyWnd::RefuseAddress(const char* reason) {
  AddLog("IPが不正です");
  ui::EnableControl(m_hConnect, true);
  WndEventInfo info;
  info.pszReason = reason;
  Notify(WndEvent::kConnectFailed, info);
}

void CMyWnd::BeginConnect(const SockAddr* addrs, int n, std::uint32_t port) {
  CancelAttempt();
  if (n > kMaxAddresses) n = kMaxAddresses;
  for (int i = 0; i < n; ++i) g_attempt.addrs[i] = addrs[i];
  g_attempt.nAddrs = n;
  g_attempt.nNext = 0;
  g_attempt.szReason[0] = '\0';
  char szLine[TEXT_BUFFER];
  std::snprintf(szLine, sizeof szLine, "接続しています... (port %d)", static_cast<int>(port));
  AddLog(szLine);
  TryNextAddress();
}

void CMyWnd::TryNextAddress() {
  while (g_attempt.nNext < g_attempt.nAddrs) {
    const SockAddr& addr = g_attempt.addrs[g_attempt.nNext++];
    Socket sock = SockCreateStreamOf(SockAddrFamily(addr));
    ConnectState state = sock == kNoSocket ? ConnectState::kFailed : SockConnectStart(sock, addr);
    // On loopback the answer is often there at once: no round through the loop then.
    if (state == ConnectState::kPending) state = SockConnectCheck(sock);
    if (state == ConnectState::kConnected) {
      ConnectionMade(sock, addr);
      return;
    }
    if (state == ConnectState::kPending) {
      {
        LockGuard guard(g_connLock);
        g_attempt.sock = sock;
        g_attempt.bWatched = true;
      }
      if (ui::WatchConnect(m_hWnd, sock)) return;  // OnConnectEvent goes on
      {
        LockGuard guard(g_connLock);
        g_attempt.sock = kNoSocket;
        g_attempt.bWatched = false;
      }
      std::snprintf(g_attempt.szReason, sizeof g_attempt.szReason, "the connect cannot be watched");
    } else {
      LastErrorText(g_attempt.szReason, sizeof g_attempt.szReason);
    }
    SockClose(sock);  // a failed attempt's socket is not used again
  }
  g_attempt.nAddrs = 0;
  AddLog("接続失敗");
  ui::EnableControl(m_hConnect, true);
  WndEventInfo info;
  info.pszReason = g_attempt.szReason;
  Notify(WndEvent::kConnectFailed, info);
}

bool CMyWnd::OnConnectEvent(ui::WParam wParam, ui::LParam) {
  const Socket sock = static_cast<Socket>(wParam);
  {
    LockGuard guard(g_connLock);
    if (sock == kNoSocket || sock != g_attempt.sock) return true;  // an attempt that was ended
  }
  const ConnectState state = SockConnectCheck(sock);
  if (state == ConnectState::kPending) {
    ui::WatchConnect(m_hWnd, sock);  // early news: wait on
    return true;
  }
  {
    LockGuard guard(g_connLock);
    g_attempt.sock = kNoSocket;
    g_attempt.bWatched = false;
  }
  ui::UnwatchConnect(sock);
  if (state == ConnectState::kConnected) {
    ConnectionMade(sock, g_attempt.addrs[g_attempt.nNext - 1]);
    return true;
  }
  LastErrorText(g_attempt.szReason, sizeof g_attempt.szReason);
  SockClose(sock);
  TryNextAddress();
  return true;
}

void CMyWnd::ConnectionMade(Socket sock, const SockAddr& addr) {
  g_attempt.nAddrs = 0;
  // The data socket blocks, as on the accepting end.
  SockSetNonBlocking(sock, false);
  SockSetNoDelay(sock);
  SockSetTakeTurns(sock);  // the sending and the protocol thread use it at once
  SecureLinkBegin(sock, Spake2Role::kA);
  AddHold(sock);
  {
    LockGuard guard(g_connLock);
    m_sock = sock;
  }
  m_addrPeer = addr;
  char szAddr[kAddrTextSize];
  char szLine[TEXT_BUFFER];
  FormatSockAddr(m_addrPeer, szAddr, sizeof szAddr);
  std::snprintf(szLine, sizeof szLine, "接続しました [%s]", szAddr);
  AddLog(szLine);
  StartThreads();
}

bool CMyWnd::OnAccept(ui::WParam, ui::LParam lParam) {
  if (((lParam >> 16) & 0xFFFF) != 0) return false;
  if ((lParam & 0xFFFF) != ui::EVENT_ACCEPT) return true;
  Socket sockListen = m_sockListen;
  if (sockListen == kNoSocket) return true;  // a notification that outlived its listening socket

  SockAddr peer;
  Socket sock = SockAcceptAddr(sockListen, &peer);
  if (sock == kNoSocket) {
    AddLog("接続に失敗しました");
    return true;
  }
  m_addrPeer = peer;
  // The data socket blocks on both ends (an accepted socket may inherit the listener's
  // non-blocking mode): a would-block wait would only add calls to every packet.
  SockSetNonBlocking(sock, false);
  SockSetNoDelay(sock);
  SockSetTakeTurns(sock);
  SecureLinkBegin(sock, Spake2Role::kB);
  AddHold(sock);
  {
    LockGuard guard(g_connLock);
    m_sock = sock;
    m_sockListen = kNoSocket;
  }
  char szAddr[kAddrTextSize];
  char szLine[TEXT_BUFFER];
  FormatSockAddr(m_addrPeer, szAddr, sizeof szAddr);
  std::snprintf(szLine, sizeof szLine, "接続しました [%s]", szAddr);
  AddLog(szLine);
  ui::UnwatchAccept(sockListen);
  SockClose(sockListen);  // no second connection is ever accepted
  StartThreads();
  return true;
}

void CMyWnd::StartThreads() {
  {
    LockGuard guard(g_connLock);
    g_linkStarting = {m_sock, m_nConn.load()};
  }
  BeginAgreement(g_linkStarting.sock);  // a fresh agreement, and the greeting before any worker sends
  Notify(WndEvent::kConnected);
  CTHREAD* threads[2] = {&m_thProtocol, &m_thTransfer};
  ThreadRoutine routines[2] = {ProtocolThread, TransferThread};
  for (int i = 0; i < 2; ++i) {
    AddHold(g_linkStarting.sock);
    m_nWorkers.fetch_add(1);
    if (!threads[i]->Start(routines[i], &m_sock, kThreadPriorityNormal, 0)) {
      m_nWorkers.fetch_sub(1);
      DropHold(g_linkStarting.sock);
    }
  }
}

LinkRef CMyWnd::AttachLink(const Socket*) {
  LockGuard guard(g_connLock);
  return g_linkStarting;
}

Socket CMyWnd::CurrentSocket() const {
  LockGuard guard(g_connLock);
  return m_sock;
}

bool CMyWnd::LinkEnded(const LinkRef& link) const {
  return m_bDisconnected.load() != 0 || m_nConn.load() != link.nConn;
}

void CMyWnd::NotePeerReset(const LinkRef& link) {
  if (!LinkEnded(link)) m_nResetConn.store(link.nConn);  // not when this end had ended it already
}

bool CMyWnd::PeerReset(const LinkRef& link) const { return m_nResetConn.load() == link.nConn; }

void CMyWnd::ReleaseLink(const LinkRef& link) {
  DropHold(link.sock);
  if (m_nWorkers.fetch_sub(1) == 1) Notify(WndEvent::kWorkersEnded);
}

bool CMyWnd::Disconnect() {
  LinkRef link{kNoSocket, m_nConn.load()};
  return Disconnect(link);
}

bool CMyWnd::Disconnect(const LinkRef& link) {
  bool bFirst = false;
  Socket sockListen = kNoSocket;
  Socket sock = kNoSocket;
  Socket sockConnecting = kNoSocket;
  bool bWatched = false;
  {
    LockGuard guard(g_connLock);
    if (link.nConn != m_nConn.load()) return true;  // a newer connection is not this caller's
    bFirst = m_bDisconnected.exchange(1) == 0;
    sockListen = m_sockListen;
    sock = m_sock;
    m_sockListen = kNoSocket;
    m_sock = kNoSocket;
    ++g_nLookup;                      // a host look-up under way no longer counts
    sockConnecting = g_attempt.sock;  // a connect in progress ends at once, with no further try
    bWatched = g_attempt.bWatched;
    g_attempt.sock = kNoSocket;
    g_attempt.bWatched = false;
    g_attempt.nAddrs = 0;
  }
  if (sockConnecting != kNoSocket) {
    if (bWatched) ui::UnwatchConnect(sockConnecting);
    SockClose(sockConnecting);
  }
  if (bFirst) {
    AddLog("切断しました");
    Notify(WndEvent::kDisconnected);
  }
  if (sockListen != kNoSocket) {
    ui::UnwatchAccept(sockListen);
    SockClose(sockListen);
  }
  if (sock != kNoSocket) EndConnectedSocket(sock);
  m_evReply.Set();
  m_replies.Wake();
  m_evQueue.Set();
  ui::EnableControl(m_hConnect, true);
  return true;
}
