// The Windows end of bench/wine_small.sh: the real main window of corvane.exe (shown, as the
// program shows it), listening on a port of the system's choice for one peer. With a folder
// argument it queues that folder first (dropped on the queue list, as a user drops it), so the
// window sends it; without, it only receives. The port goes to port.txt in the work folder; the
// window closes itself once the connection has ended.
//   wine_small_win.exe WORKDIR\ [FOLDER]     (WORKDIR ends in a backslash; saves into WORKDIR\win_save\)
#include "tests/wine/win_harness.h"

#include <cstdio>
#include <string>

#include "platform/net.h"

namespace {

void CloseWhenDisconnected(WndEvent event, const WndEventInfo&, void*) {
  if (event == WndEvent::kDisconnected && g_wnd.m_hWnd != nullptr) {
    PostMessageA(static_cast<HWND>(g_wnd.m_hWnd), WM_CLOSE, 0, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wine_small_win WORKDIR\\ [FOLDER]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string save = dir + "win_save\\";
  if (!harness::StartMainWindow(save.c_str())) return 1;
  HWND dlg = static_cast<HWND>(g_wnd.m_hWnd);
  g_wnd.m_pfnObserver = CloseWhenDisconnected;
  if (argc > 2) {
    harness::PostDrop(dlg, {argv[2]});
    if (!harness::PumpUntil([] { return !harness::ListLines(g_wnd.m_hQueue).empty(); }, 10000)) return 1;
  }
  char own[64];
  GetDlgItemTextA(dlg, 105, own, sizeof own);
  SetDlgItemTextA(dlg, 105, (std::string(own) + ":0").c_str());
  SendMessageA(dlg, WM_COMMAND, 106, 0);
  SockAddr4 addr{};
  if (g_wnd.m_sockListen == kNoSocket || !SockGetLocalAddr(g_wnd.m_sockListen, &addr)) return 1;
  std::FILE* f = std::fopen((dir + "port.tmp").c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%u\n", NetToHost16(addr.portNet));
  std::fclose(f);
  MoveFileA((dir + "port.tmp").c_str(), (dir + "port.txt").c_str());
  // The program's own loop, to the window's end.
  const int code = g_wnd.MessageLoop();
  g_wnd.WaitForWorkers(10000);
  return code;
}
