// Drops from the desktop shell, subclassing of controls and the accept notification.
#include "ui/win32/win32_ui.h"

#include <shellapi.h>

#include <atomic>

namespace ui {

using win32::ToHwnd;

namespace {

// The procedures installed on subclassed controls, kept in the process: a window property is
// looked up for every message the control gets, and under Wine each look-up is a server call. The
// property is only the fallback for a control that finds no slot.
const char kProcProperty[] = "CorvaneWindowProc";
struct Subclassed {
  HWND h;
  WindowProc proc;
};
constexpr int kSubclassSlots = 8;
SRWLOCK g_subclassLock = SRWLOCK_INIT;
Subclassed g_subclassed[kSubclassSlots] = {};

// The procedure installed on the control; null for none.
WindowProc InstalledProc(HWND h) {
  AcquireSRWLockShared(&g_subclassLock);
  WindowProc proc = nullptr;
  for (const Subclassed& s : g_subclassed) {
    if (s.h == h) {
      proc = s.proc;
      break;
    }
  }
  ReleaseSRWLockShared(&g_subclassLock);
  return proc;
}

// Records the procedure of a control (a handle seen before takes the new one; a handle of a window
// that is gone gives its slot up). False when no slot is left.
bool InstallProc(HWND h, WindowProc proc) {
  AcquireSRWLockExclusive(&g_subclassLock);
  Subclassed* slot = nullptr;
  for (Subclassed& s : g_subclassed) {
    if (s.h == h) {
      slot = &s;
      break;
    }
    if (slot == nullptr && (s.h == nullptr || !IsWindow(s.h))) slot = &s;
  }
  if (slot != nullptr) *slot = Subclassed{h, proc};
  ReleaseSRWLockExclusive(&g_subclassLock);
  return slot != nullptr;
}

// The window the accept notification goes to, for UnwatchAccept.
std::atomic<HWND> g_hAcceptWnd{nullptr};
// The window the connect notification goes to, for UnwatchConnect.
std::atomic<HWND> g_hConnectWnd{nullptr};

// Every subclassed control's window procedure: hands the message to the procedure of the logic.
LRESULT CALLBACK SubclassThunk(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowProc proc = InstalledProc(hWnd);
  if (!proc) proc = reinterpret_cast<WindowProc>(GetPropA(hWnd, kProcProperty));
  if (!proc) return DefWindowProcA(hWnd, msg, wParam, lParam);
  return proc(hWnd, msg, wParam, lParam);
}

// A window procedure of the system as the logic holds it: only ever called through CallPrevious.
WindowProc FromWndProc(WNDPROC p) { return reinterpret_cast<WindowProc>(reinterpret_cast<void (*)()>(p)); }
WNDPROC ToWndProc(WindowProc p) { return reinterpret_cast<WNDPROC>(reinterpret_cast<void (*)()>(p)); }

}  // namespace

void AcceptDrops(Handle ctrl) { DragAcceptFiles(ToHwnd(ctrl), TRUE); }

int DropCount(WParam drop) {
  return static_cast<int>(DragQueryFileA(reinterpret_cast<HDROP>(drop), 0xFFFFFFFFu, nullptr, 0));
}

bool DropGetPath(WParam drop, int index, char* buf, std::size_t cap) {
  if (cap == 0 || index < 0) return false;
  buf[0] = '\0';
  HDROP h = reinterpret_cast<HDROP>(drop);
  const UINT len = DragQueryFileA(h, static_cast<UINT>(index), nullptr, 0);
  if (len == 0 || static_cast<std::size_t>(len) + 1 > cap) return false;
  return DragQueryFileA(h, static_cast<UINT>(index), buf, len + 1) == len;
}

void DropFinish(WParam drop) { DragFinish(reinterpret_cast<HDROP>(drop)); }

WindowProc SubclassControl(Handle ctrl, WindowProc proc) {
  HWND h = ToHwnd(ctrl);
  if (!InstallProc(h, proc)) SetPropA(h, kProcProperty, reinterpret_cast<HANDLE>(reinterpret_cast<void*>(proc)));
  const LONG_PTR old = SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassThunk));
  return FromWndProc(reinterpret_cast<WNDPROC>(old));
}

std::intptr_t CallPrevious(WindowProc previous, Handle ctrl, unsigned msg, WParam wParam, LParam lParam) {
  return CallWindowProcA(ToWndProc(previous), ToHwnd(ctrl), msg, wParam, lParam);
}

bool WatchAccept(Handle dlg, Socket listening) {
  g_hAcceptWnd = ToHwnd(dlg);
  return WSAAsyncSelect(static_cast<SOCKET>(listening), ToHwnd(dlg), MSG_ACCEPT, FD_ACCEPT) == 0;
}

void UnwatchAccept(Socket listening) {
  WSAAsyncSelect(static_cast<SOCKET>(listening), g_hAcceptWnd.load(), 0, 0);
}

bool WatchConnect(Handle dlg, Socket connecting) {
  HWND hWnd = ToHwnd(dlg);
  g_hConnectWnd = hWnd;
  const SOCKET s = static_cast<SOCKET>(connecting);
  if (WSAAsyncSelect(s, hWnd, MSG_CONNECT, FD_CONNECT) != 0) return false;
  // A connect that ended before the watch began posts no FD_CONNECT: say so once here. The
  // receiver looks at the socket itself, so a second message does no harm.
  fd_set wr;
  fd_set ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(s, &wr);
  FD_SET(s, &ex);
  timeval tv = {0, 0};
  if (select(0, nullptr, &wr, &ex, &tv) > 0) {
    PostMessageA(hWnd, MSG_CONNECT, static_cast<WPARAM>(s), EVENT_CONNECT);
  }
  return true;
}

void UnwatchConnect(Socket connecting) {
  WSAAsyncSelect(static_cast<SOCKET>(connecting), g_hConnectWnd.load(), 0, 0);
}

}  // namespace ui
