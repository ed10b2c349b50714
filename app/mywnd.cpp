// The main window: construction, message routing, set-up, log, layout and shut-down.
#include "app/mywnd.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/pathwalk.h"

CMyWnd g_wnd;
char* g_szSaveDir = nullptr;

CMyWnd::CMyWnd()
    : m_bDisconnected(0),
      m_nRecvRate(0),
      m_nSendRate(0),
      m_nSendRemain(0),
      m_nRecvRemain(0),
      m_hQueue(nullptr),
      m_hSendProgress(nullptr),
      m_hRecvProgress(nullptr),
      m_hLog(nullptr),
      m_sockListen(kNoSocket),
      m_sock(kNoSocket),
      m_addrListen(),
      m_addrPeer(),
      m_nListenAddr(kAddrAny),
      m_hStatusBar(nullptr),
      m_hKeepFolders(nullptr),
      m_hConnect(nullptr),
      m_nConn(0),
      m_nWorkers(0),
      m_nResetConn(0),
      m_pfnObserver(nullptr),
      m_pObserverCtx(nullptr) {}

std::intptr_t DialogProc(ui::Handle hWnd, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  CMyWnd& w = g_wnd;
  if (msg == ui::MSG_INITDIALOG) {
    w.m_hWnd = hWnd;
    return w.CMyWnd::OnInitDialog(wParam, lParam);
  }
  if (msg == ui::MSG_NOTIFY) return w.OnNotify(wParam, lParam);
  if (msg == ui::MSG_CLOSE) {
    bool bClose = w.OnClose(wParam, lParam);
    if (bClose) w.Destroy();
    return bClose;
  }
  if (msg == ui::MSG_COMMAND && (wParam & 0xFFFF) == ui::ID_CONNECT) return w.OnConnect();
  if (msg == ui::MSG_COMMAND && (wParam & 0xFFFF) == ui::ID_DISCONNECT) return w.Disconnect();
  if (msg == ui::MSG_DESTROY) return w.OnDestroy(wParam, lParam);
  if (msg == ui::MSG_SIZE) return w.OnSize(wParam, lParam);
  if (msg == ui::MSG_ACCEPT) return w.OnAccept(wParam, lParam);
  if (msg == ui::MSG_CONNECT) return w.OnConnectEvent(wParam, lParam);
  if (msg == ui::MSG_DROPFILES) return w.OnDropFiles(wParam, lParam);
  return 0;
}

namespace {

// This computer's own address as dotted text; false when it cannot be found.
bool OwnAddressText(char* out) {
  std::uint32_t addr = 0;
  if (!GetOwnIPv4(&addr)) return false;
  FormatDottedIPv4(addr, out);
  return true;
}

// The length of the longest start of text that fits in n bytes without cutting a character.
std::size_t FitWholeCharacters(const char* text, std::size_t n) {
  std::size_t i = 0;
  while (text[i] != '\0') {
    std::size_t len = CharLength(kOsSyntax, text + i);
    if (i + len > n) break;
    i += len;
  }
  return i;
}

}  // namespace

bool CMyWnd::OnInitDialog(ui::WParam, ui::LParam) {
  NetStartup();
  m_hLog = ui::GetControl(m_hWnd, ui::ID_LOG);
  m_hQueue = ui::GetControl(m_hWnd, ui::ID_QUEUE);
  m_hRecvProgress = ui::GetControl(m_hWnd, ui::ID_RECV_PROGRESS);
  m_hSendProgress = ui::GetControl(m_hWnd, ui::ID_SEND_PROGRESS);
  m_hStatusBar = ui::GetControl(m_hWnd, ui::ID_STATUS);
  m_hKeepFolders = ui::GetControl(m_hWnd, ui::ID_KEEP_FOLDERS);
  m_hConnect = ui::GetControl(m_hWnd, ui::ID_CONNECT);
  for (ui::Handle hBar : {m_hRecvProgress, m_hSendProgress}) {
    ui::ProgressSetRange(hBar, 0, 100);
    ui::ProgressSetStep(hBar, 1);
  }
  ui::SetWindowRect(m_hWnd, 100, 100, 300, 200);
  ui::AcceptDrops(m_hQueue);

  char szAddr[16];
  bool bOwnAddr = OwnAddressText(szAddr);
  ui::SetText(ui::GetControl(m_hWnd, ui::ID_ADDRESS), bOwnAddr ? szAddr : "");

  g_pfnQueueListProc = ui::SubclassControl(m_hQueue, QueueListProc);
  ui::SetLargeIcon(m_hWnd, ui::ICON_LARGE);

  // The first line of every run; a folder too long for the line is shown cut at a whole character.
  char szLine[TEXT_BUFFER];
  const char* pszDir = g_szSaveDir != nullptr ? g_szSaveDir : "";
  static const char kFormat[] = "保存先 [%s]";
  std::size_t room = sizeof szLine - (sizeof kFormat - 3) - 1;
  if (std::strlen(pszDir) <= room) {
    std::snprintf(szLine, sizeof szLine, kFormat, pszDir);
  } else {
    std::size_t cut = FitWholeCharacters(pszDir, room - 3);
    std::snprintf(szLine, sizeof szLine, "保存先 [%.*s...]", static_cast<int>(cut), pszDir);
  }
  AddLog(szLine);
  if (!bOwnAddr) AddLog("自分のアドレスが分かりません");
  return true;
}

bool CMyWnd::AddLog(const char* text) {
  // Control characters are shown as escapes: a line stays one line and never drives a terminal.
  // An escape takes at most four bytes for one, so the room below never cuts a line.
  const std::size_t len = text != nullptr ? std::strlen(text) : 0;
  const std::size_t need = 4 * len + 1;
  char szLine[4 * TEXT_BUFFER];
  std::unique_ptr<char[]> pLong;
  char* pszLine = szLine;
  if (need > sizeof szLine) {
    pLong.reset(new char[need]);
    pszLine = pLong.get();
  }
  MakeShowable(text, pszLine, need);
  // The newest line selected; a worker does not wait for the window to show it.
  ui::LogAppend(m_hLog, pszLine);
  return true;
}

bool CMyWnd::OnSize(ui::WParam kind, ui::LParam packedSize) {
  if (kind == ui::SIZE_MINIMIZED) return true;
  int w = static_cast<int>(packedSize & 0xFFFF);
  int h = static_cast<int>((packedSize >> 16) & 0xFFFF);
  int L = (h - 50) / 2;
  ui::Handle hWnd = m_hWnd;
  ui::MoveControl(ui::GetControl(hWnd, ui::ID_KEEP_FOLDERS), 0, 0, 18, 18);
  ui::MoveControl(ui::GetControl(hWnd, ui::ID_ADDRESS), 18, 0, w - 98, 18);
  ui::MoveControl(ui::GetControl(hWnd, ui::ID_CONNECT), w - 80, 0, 40, 18);
  ui::MoveControl(ui::GetControl(hWnd, ui::ID_DISCONNECT), w - 40, 0, 40, 18);
  ui::MoveControl(m_hSendProgress, 0, 19, w / 2, 11);
  ui::MoveControl(m_hRecvProgress, w / 2, 19, w - w / 2, 11);
  ui::MoveControl(m_hLog, 0, 30, w, L);
  ui::MoveControl(m_hQueue, 0, 30 + L, w, (h - 50) - L);
  ui::InvalidateClient(hWnd);
  ui::ForwardSize(m_hStatusBar, kind, packedSize);
  return true;
}

bool CMyWnd::OnDestroy(ui::WParam, ui::LParam) {
  Disconnect();
  NetCleanup();
  ui::PostQuit(0);
  return true;
}

bool CMyWnd::WaitForWorkers(int timeoutMs) {
  for (int waited = 0; m_nWorkers.load() > 0 || m_thProtocol.IsRecorded() || m_thTransfer.IsRecorded();
       waited += 10) {
    if (waited >= timeoutMs) return false;
    SleepMs(10);
  }
  return true;
}

void CMyWnd::Notify(WndEvent event, const WndEventInfo& info) {
  WndObserver pfn = m_pfnObserver;
  if (pfn != nullptr) pfn(event, info, m_pObserverCtx);
}

namespace {

// Where the last character of text begins (its length when text is empty), by the syntax's rule.
std::size_t LastCharStart(const char* text, const PathSyntax& syntax) {
  std::size_t i = 0, last = 0;
  while (text[i] != '\0') {
    last = i;
    i += CharLength(syntax, text + i);
  }
  return text[0] == '\0' ? 0 : last;
}

// True when the last character of text is the separator (a trail byte 0x5C of a Shift-JIS
// character is no separator).
bool EndsInSeparator(const char* text, const PathSyntax& syntax) {
  if (text[0] == '\0') return false;
  const std::size_t last = LastCharStart(text, syntax);
  return text[last] == syntax.chSep && text[last + 1] == '\0';
}

}  // namespace

char* BuildSaveDir(const char* argText, const char* currentFolder, const PathSyntax& syntax) {
  std::size_t n = std::strlen(argText);
  char* psz = nullptr;
  if (n > 0) {
    psz = new char[n + 2];
    if (argText[0] == '"') {
      std::memcpy(psz, argText + 1, n);  // from the second byte through the NUL
      // The last character is dropped, whatever it is (a whole character: never half of one).
      std::size_t last = LastCharStart(psz, syntax);
      psz[last] = '\0';
    } else {
      std::memcpy(psz, argText, n + 1);
    }
    if (psz[0] == '\0') {  // nothing between the quotes: the default folder
      delete[] psz;
      psz = nullptr;
    }
  }
  if (psz != nullptr) {
    std::size_t len = std::strlen(psz);
    if (!EndsInSeparator(psz, syntax)) {
      psz[len] = syntax.chSep;
      psz[len + 1] = '\0';
    }
    return psz;
  }
  static const char kDefault[] = "Received Files";
  std::size_t cur = std::strlen(currentFolder);
  psz = new char[cur + sizeof kDefault + 2];
  std::memcpy(psz, currentFolder, cur + 1);
  if (!EndsInSeparator(psz, syntax)) psz[cur++] = syntax.chSep;
  std::memcpy(psz + cur, kDefault, sizeof kDefault - 1);
  cur += sizeof kDefault - 1;
  psz[cur++] = syntax.chSep;
  psz[cur] = '\0';
  return psz;
}

int RunMainWindow(const char* argText) {
  char szCurrent[4096] = "";
  GetCurrentFolder(szCurrent, sizeof szCurrent);
  g_szSaveDir = BuildSaveDir(argText, szCurrent);
  if (!g_wnd.Create(nullptr, "IDD_MAIN", DialogProc)) return 0;
  int code = g_wnd.MessageLoop();
  // The workers read the save folder until they end; they end quickly once the sockets are shut.
  if (g_wnd.WaitForWorkers(10000)) {
    delete[] g_szSaveDir;
    g_szSaveDir = nullptr;
  }
  return code;
}
