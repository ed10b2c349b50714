// Shared pieces of the Win32 window backend (private to ui/win32).
#pragma once
// ui/ui.h comes first: windows.h defines SIZE_MINIMIZED as a macro, which ui.h also names.
#include "ui/ui.h"

#include <winsock2.h>
#include <windows.h>

namespace ui {
namespace win32 {

// The private message by which a worker has a call carried out on the user-interface thread:
// wParam points to a UiCall.
constexpr UINT kMsgRunOnUi = WM_APP + 0x31;

struct UiCall {
  void (*fn)(void*);
  void* ctx;
  bool bDone;
};

inline HWND ToHwnd(Handle h) { return static_cast<HWND>(h); }

// True on the thread that made the dialog (or when no dialog has been made yet).
bool OnUiThread();

}  // namespace win32
}  // namespace ui
