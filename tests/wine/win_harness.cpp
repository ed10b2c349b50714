/*
 * Drives the program's real main window from inside a test process, on the thread that made it.
 * StartMainWindow must come first, since the other calls work on g_wnd and its controls. PumpUntil
 * is the core: PumpFor and CloseMainWindow wait through it, and a message posted by PostDrop is
 * handled only while it pumps.
 */
#include "tests/wine/win_harness.h"

#include <shlobj.h>

#include <cstring>

#include "link/protocol.h"

namespace harness {

bool StartMainWindow(const char* argText) {
  // As corvane.exe's entry does (programs/main_win.cpp): reads sleep in the receive, never poll.
  SetReceiveSpin(0);
  char szCurrent[MAX_PATH] = "";
  GetCurrentDirectoryA(sizeof szCurrent, szCurrent);
  // Set before Create, because the window's first log line names this folder.
  g_szSaveDir = BuildSaveDir(argText, szCurrent);
  return g_wnd.Create(nullptr, "IDD_MAIN", DialogProc);
}

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const DWORD t0 = GetTickCount();
  while (!pred()) {
    // The unsigned difference stays right when the tick count wraps round to zero.
    if (static_cast<int>(GetTickCount() - t0) > timeoutMs) return false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Taking WM_QUIT off the queue would leave MessageLoop in CloseMainWindow waiting, so it
        // is posted again.
        PostQuitMessage(static_cast<int>(msg.wParam));  // left for the loop
        return pred();
      }
      HWND h = static_cast<HWND>(g_wnd.m_hWnd);
      if (h && IsDialogMessageA(h, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // Wakes after 10 ms even without messages, so a pred that watches files or worker state is
    // tested again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

void PumpFor(int ms) {
  const DWORD t0 = GetTickCount();
  PumpUntil([&] { return static_cast<int>(GetTickCount() - t0) >= ms; }, ms + 1000);
}

int CloseMainWindow(int timeoutMs) {
  if (!g_wnd.m_hWnd) return -1;
  PostMessageA(static_cast<HWND>(g_wnd.m_hWnd), WM_CLOSE, 0, 0);
  if (!PumpUntil([] { return g_wnd.m_hWnd == nullptr; }, timeoutMs)) return -1;
  const int code = g_wnd.MessageLoop();  // the quit message is waiting
  g_wnd.WaitForWorkers(timeoutMs);
  return code;
}

std::vector<std::string> ListLines(ui::Handle list) {
  std::vector<std::string> lines;
  const int n = static_cast<int>(SendMessageA(static_cast<HWND>(list), LB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char buf[2048] = "";
    SendMessageA(static_cast<HWND>(list), LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    lines.push_back(buf);
  }
  return lines;
}

void PostDrop(HWND target, const std::vector<std::string>& paths) {
  // The extra byte ends the list: "a" and "bc" need 2 + 3 + 1 bytes after the header, and GHND has
  // zeroed the last one.
  std::size_t bytes = sizeof(DROPFILES) + 1;
  for (const auto& p : paths) bytes += p.size() + 1;
  HGLOBAL h = GlobalAlloc(GHND, bytes);
  auto* df = static_cast<DROPFILES*>(GlobalLock(h));
  df->pFiles = sizeof(DROPFILES);
  df->fWide = FALSE;
  char* out = reinterpret_cast<char*>(df + 1);
  for (const auto& p : paths) {
    std::memcpy(out, p.c_str(), p.size() + 1);
    out += p.size() + 1;
  }
  GlobalUnlock(h);
  PostMessageA(target, WM_DROPFILES, reinterpret_cast<WPARAM>(h), 0);
}

std::string MakeTempFolder(const char* tag) {
  char tmp[MAX_PATH];
  GetTempPathA(sizeof tmp, tmp);
  std::string dir = std::string(tmp) + "corvane_" + tag + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                    std::to_string(GetTickCount());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir + "\\";
}

}  // namespace harness
