// The dialog window, its loop and the calls that cross from a worker to the user-interface thread.
#include "ui/win32/win32_ui.h"

#include <commctrl.h>

#include "ui/win32/secret_prompt.h"

#include <atomic>

namespace ui {
namespace win32 {
namespace {

// The dialog procedure of the window being made: CreateDialogParamA sends messages (WM_SETFONT,
// WM_INITDIALOG) before it has returned the window. Set and used on the user-interface thread.
WindowProc g_pfnCreating = nullptr;
// The dialog that worker calls are sent to, and the thread that owns it.
std::atomic<HWND> g_hDialog{nullptr};
std::atomic<DWORD> g_dwUiThread{0};

INT_PTR CALLBACK DialogThunk(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kMsgRunOnUi) {
    UiCall* call = reinterpret_cast<UiCall*>(wParam);
    SyncQueueView();  // the call sees the queue list as its entries stand
    call->fn(call->ctx);
    call->bDone = true;
    return TRUE;
  }
  if (msg == kMsgShowDisplay || (msg == WM_TIMER && wParam == kDisplayTimer)) {
    ShowKeptDisplay(hWnd);
    return TRUE;
  }
  if (msg == WM_DESTROY) UnbindQueueList(hWnd);  // the queue's entries go with their list
  if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == kSysPassphrase) {
    AskPassphrase(hWnd);
    return TRUE;
  }
  auto proc = reinterpret_cast<WindowProc>(GetWindowLongPtrA(hWnd, DWLP_USER));
  if (!proc && g_pfnCreating) {
    proc = g_pfnCreating;
    SetWindowLongPtrA(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(proc));
  }
  if (!proc) return FALSE;
  return proc(hWnd, msg, wParam, lParam) ? TRUE : FALSE;
}

void InitControlClasses() {
  INITCOMMONCONTROLSEX icc;
  icc.dwSize = sizeof(icc);
  icc.dwICC = ICC_PROGRESS_CLASS | ICC_BAR_CLASSES;
  InitCommonControlsEx(&icc);
}

}  // namespace

bool OnUiThread() {
  const DWORD id = g_dwUiThread.load();
  return id == 0 || id == GetCurrentThreadId();
}

HWND DialogWindow() { return g_hDialog.load(); }

}  // namespace win32

using win32::ToHwnd;

Handle CreateDialogWindow(Handle owner, const char* templateName, WindowProc proc) {
  win32::InitControlClasses();
  HINSTANCE hInst = owner ? reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(ToHwnd(owner), GWLP_HINSTANCE))
                          : GetModuleHandleA(nullptr);
  win32::g_dwUiThread = GetCurrentThreadId();
  win32::g_pfnCreating = proc;
  HWND h = CreateDialogParamA(hInst, templateName, ToHwnd(owner), win32::DialogThunk, 0);
  win32::g_pfnCreating = nullptr;
  if (h) win32::g_hDialog = h;
  if (h) win32::AddPassphraseMenuItem(h);
  if (h) win32::WatchCheckBox(h);
  if (h) win32::BindQueueList(h);
  return h;
}

void ShowDialogWindow(Handle dlg) {
  ShowWindow(ToHwnd(dlg), SW_SHOWNORMAL);
  UpdateWindow(ToHwnd(dlg));
}

void DestroyDialogWindow(Handle dlg) {
  HWND h = ToHwnd(dlg);
  HWND expected = h;
  win32::UnbindQueueList(h);
  DestroyWindow(h);
  win32::g_hDialog.compare_exchange_strong(expected, nullptr);
}

int RunMessageLoop(Handle* dlg) {
  MSG msg;
  bool bFilterBroken = false;
  for (;;) {
    HWND h = ToHwnd(*dlg);
    // The dialog's own messages while it exists; every message of the thread afterwards.
    HWND filter = (h && !bFilterBroken) ? h : nullptr;
    const BOOL r = GetMessageA(&msg, filter, 0, 0);
    if (r == 0) break;
    if (r == -1) {
      // The window was destroyed under the filter: take every message from now on.
      if (!filter) break;
      bFilterBroken = true;
      continue;
    }
    // No accelerator table is loaded, so the accelerator step never takes a message.
    if (h && IsWindow(h) && IsDialogMessageA(h, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return static_cast<int>(msg.wParam);
}

void PostQuit(int code) { PostQuitMessage(code); }

Handle GetControl(Handle dlg, int id) { return GetDlgItem(ToHwnd(dlg), id); }

void SetWindowRect(Handle dlg, int x, int y, int width, int height) {
  SetWindowPos(ToHwnd(dlg), nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void SetLargeIcon(Handle dlg, int iconId) {
  HICON hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(iconId));
  SendMessageA(ToHwnd(dlg), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));
}

void RunOnUiThread(void (*fn)(void*), void* ctx) {
  if (win32::OnUiThread()) {
    fn(ctx);
    return;
  }
  win32::UiCall call{fn, ctx, false};
  HWND h = win32::g_hDialog.load();
  if (h) SendMessageA(h, win32::kMsgRunOnUi, reinterpret_cast<WPARAM>(&call), 0);
  // With the window gone the call still runs, here: every window operation in it then fails at once.
  if (!call.bDone) fn(ctx);
}

void ShowMessageBox(const char* text, const char* caption, BoxIcon icon) {
  const UINT type = MB_OK | (icon == BoxIcon::kError ? MB_ICONERROR : MB_ICONWARNING);
  MessageBoxA(nullptr, text, caption, type);
}

}  // namespace ui
