// Connection control: Connect, listen, connect, accept, disconnect and the start of the workers.
#include "link/connection.h"

#include <cstdio>
#include <cstring>

#include "app/mywnd.h"
#include "link/secure_link.h"  // [secure] the connection's channel state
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
  if (bClose) SecureLinkEnd(sock);  // [secure] no worker holds the socket any more
  if (bClose) SockClose(sock);
}

// Guards the connection's sockets and numbers against the up to three callers of Disconnect.
PlatLock g_connLock;
// The link that the workers of the connection being started attach to.
LinkRef g_linkStarting = {kNoSocket, 0};

}  // namespace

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
  ui::EnableControl(m_hConnect, false);
}

bool CMyWnd::OnConnect() {
  PrepareConnect();
  char szText[TEXT_BUFFER];
  ui::GetText(ui::GetControl(m_hWnd, ui::ID_ADDRESS), szText, sizeof szText);
  std::uint32_t port = SplitAddressText(szText, DEFAULT_PORT);

  char szHost[TEXT_BUFFER];
  std::uint32_t ownAddr = 0;
  char szOwn[16] = "";
  if (GetLocalHostName(szHost, sizeof szHost) && ResolveFirstIPv4(szHost, &ownAddr)) {
    FormatDottedIPv4(ownAddr, szOwn);
  } else {
    AddLog("自分のアドレスが分かりません");
  }
  if (szOwn[0] != '\0' && std::strcmp(szText, szOwn) == 0) {
    Listen(port);
  } else {
    ConnectTo(szText, port);
  }
  return true;
}

void CMyWnd::Listen(std::uint32_t port) {
  Socket sock = SockCreateStream();
  std::memset(&m_addrListen, 0, sizeof m_addrListen);
  m_addrListen.family = kFamilyInet;
  m_addrListen.portNet = HostToNet16(static_cast<std::uint16_t>(port));
  m_addrListen.addrNet = m_nListenAddr;

  char szLine[TEXT_BUFFER];
  std::snprintf(szLine, sizeof szLine, "接続を待っています... (port %d)", static_cast<int>(port));
  AddLog(szLine);

  SockSetReuseAddress(sock);
  // The accept notification is asked for once the socket listens: a socket that is not yet
  // listening would look ready to a readiness watcher.
  if (sock == kNoSocket || !SockBind(sock, m_addrListen) || !SockListen(sock, 1) ||
      !ui::WatchAccept(m_hWnd, sock)) {
    SockClose(sock);
    std::snprintf(szLine, sizeof szLine, "待ち受けできません (port %d)", static_cast<int>(port));
    AddLog(szLine);
    ui::EnableControl(m_hConnect, true);
    Notify(WndEvent::kConnectFailed);
    return;
  }
  LockGuard guard(g_connLock);
  m_sockListen = sock;
}

bool CMyWnd::ConnectTo(const char* text, std::uint32_t port) {
  std::memset(&m_addrPeer, 0, sizeof m_addrPeer);
  m_addrPeer.family = kFamilyInet;
  m_addrPeer.portNet = HostToNet16(static_cast<std::uint16_t>(port));
  m_addrPeer.addrNet = ParseDottedIPv4(text);
  if (m_addrPeer.addrNet == kAddrNone) {
    AddLog("IPが不正です");
    ui::EnableControl(m_hConnect, true);
    Notify(WndEvent::kConnectFailed);
    return true;
  }
  char szLine[TEXT_BUFFER];
  std::snprintf(szLine, sizeof szLine, "接続しています... (port %d)", static_cast<int>(port));
  AddLog(szLine);

  Socket sock = SockCreateStream();
  if (sock == kNoSocket || !SockConnect(sock, m_addrPeer)) {
    SockClose(sock);  // a failed attempt's socket is not used again
    AddLog("接続失敗");
    ui::EnableControl(m_hConnect, true);
    Notify(WndEvent::kConnectFailed);
    return true;
  }
  SockSetNoDelay(sock);
  SecureLinkBegin(sock, Spake2Role::kA);  // [secure] before the workers: secure when a passphrase is set
  AddHold(sock);
  {
    LockGuard guard(g_connLock);
    m_sock = sock;
  }
  char szAddr[16];
  FormatDottedIPv4(m_addrPeer.addrNet, szAddr);
  std::snprintf(szLine, sizeof szLine, "接続しました [%s]", szAddr);
  AddLog(szLine);
  StartThreads();
  return true;
}

bool CMyWnd::OnAccept(ui::WParam, ui::LParam lParam) {
  if (((lParam >> 16) & 0xFFFF) != 0) return false;
  if ((lParam & 0xFFFF) != ui::EVENT_ACCEPT) return true;
  Socket sockListen = m_sockListen;
  if (sockListen == kNoSocket) return true;  // a notification that outlived its listening socket

  SockAddr4 peer;
  Socket sock = SockAccept(sockListen, &peer);
  if (sock == kNoSocket) {
    AddLog("接続に失敗しました");
    return true;
  }
  m_addrPeer = peer;
  // The data socket blocks on both ends (an accepted socket may inherit the listener's
  // non-blocking mode): a would-block wait would only add calls to every packet.
  SockSetNonBlocking(sock, false);
  SockSetNoDelay(sock);
  SecureLinkBegin(sock, Spake2Role::kB);  // [secure] before the workers: secure when a passphrase is set
  AddHold(sock);
  {
    LockGuard guard(g_connLock);
    m_sock = sock;
    m_sockListen = kNoSocket;
  }
  char szAddr[16];
  char szLine[TEXT_BUFFER];
  FormatDottedIPv4(m_addrPeer.addrNet, szAddr);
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
  {
    LockGuard guard(g_connLock);
    if (link.nConn != m_nConn.load()) return true;  // a newer connection is not this caller's
    bFirst = m_bDisconnected.exchange(1) == 0;
    sockListen = m_sockListen;
    sock = m_sock;
    m_sockListen = kNoSocket;
    m_sock = kNoSocket;
  }
  if (bFirst) {
    AddLog("切断しました");
    Notify(WndEvent::kDisconnected);
  }
  if (sockListen != kNoSocket) {
    ui::UnwatchAccept(sockListen);
    SockClose(sockListen);
  }
  if (sock != kNoSocket) {
    SockShutdown(sock);
    DropHold(sock);
  }
  m_evReply.Set();
  m_evQueue.Set();
  ui::EnableControl(m_hConnect, true);
  return true;
}
