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

// The private message and the timer by which positions and texts kept for display are shown.
constexpr UINT kMsgShowDisplay = WM_APP + 0x32;
constexpr UINT_PTR kDisplayTimer = 0xC0F1;

inline HWND ToHwnd(Handle h) { return static_cast<HWND>(h); }

// Called from a worker: keeps the position (bText false) or the status text for the user-interface
// thread to show soon, newest value first, and returns true without waiting. False when the caller
// must set it itself at once (on the user-interface thread, which also drops an older kept value).
bool KeepForDisplay(HWND h, bool bText, int pos, const char* text);
// Called from a worker: keeps a line for the log list hList, to be added with the other kept lines
// soon, and returns true without waiting. False when the caller must add it itself at once (on
// the user-interface thread, after AddKeptLines; or with no window, when kept lines are dropped).
bool KeepLogLine(HWND hList, const char* text);
// On the user-interface thread: adds the kept log lines, in the order they came, as one change of
// each list (lines kept for a dialog that is gone are dropped).
void AddKeptLines();
// On the user-interface thread, before a change of a list of the dialog: the list is drawn again
// only at the next showing, once for all the changes made meanwhile.
void HoldListRedraw(HWND hList);
// On the user-interface thread: shows what is kept (and draws the held lists), or sets the timer
// when it showed less than 100 ms ago.
void ShowKeptDisplay(HWND hDlg);

// On the user-interface thread, once the dialog is made: its queue list (ID_QUEUE) gets its model
// (ui/queue_model.h), which takes the rows it holds; before it is destroyed: the model goes.
void BindQueueList(HWND hDlg);
void UnbindQueueList(HWND hDlg);
// On the user-interface thread: the queue list shows the workers' steps taken so far.
void SyncQueueView();
// Called from any thread after a worker's queue step: the queue list is brought up to date at the
// next showing (at once on the user-interface thread).
void QueueChanged();

// On the user-interface thread, once the dialog is made: its check box (ID_KEEP_FOLDERS) tells
// its state to a worker's IsChecked without a call to the user-interface thread.
void WatchCheckBox(HWND hDlg);

// True on the thread that made the dialog (or when no dialog has been made yet).
bool OnUiThread();
// The dialog that worker calls are sent to; null when there is none.
HWND DialogWindow();

}  // namespace win32
}  // namespace ui
