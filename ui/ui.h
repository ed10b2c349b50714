// The window-system layer: the few window operations and events that the program uses.
// Every operation may be called from any thread; from a worker thread it is carried out on the
// user-interface thread and returns when that is done. Backends: win32/, headless/, qt/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/net.h"

namespace ui {

// A window or control; null stands for none.
using Handle = void*;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
// A window procedure: window, message, wParam, lParam; the message's result.
using WindowProc = std::intptr_t (*)(Handle, unsigned, WParam, LParam);

// Messages delivered to the dialog procedure and to control procedures (the Win32 values).
constexpr unsigned MSG_DESTROY = 0x0002;
constexpr unsigned MSG_SIZE = 0x0005;
constexpr unsigned MSG_CLOSE = 0x0010;
constexpr unsigned MSG_NOTIFY = 0x004E;
constexpr unsigned MSG_KEYDOWN = 0x0100;
constexpr unsigned MSG_INITDIALOG = 0x0110;
constexpr unsigned MSG_COMMAND = 0x0111;
constexpr unsigned MSG_DROPFILES = 0x0233;
constexpr unsigned MSG_USER = 0x0400;
constexpr unsigned MSG_ACCEPT = MSG_USER + 1;  // the listening socket has an event
constexpr unsigned MSG_CONNECT = MSG_USER + 2;  // a connect in progress may have ended

constexpr WParam KEY_DELETE = 0x2E;
constexpr WParam SIZE_MINIMIZED = 1;
constexpr int EVENT_ACCEPT = 8;  // low 16 bits of MSG_ACCEPT's lParam; the high 16 bits carry an error code
constexpr int EVENT_CONNECT = 16;  // low 16 bits of MSG_CONNECT's lParam, likewise

// Controls of the main window, by id.
constexpr int ID_KEEP_FOLDERS = 100;  // check box
constexpr int ID_QUEUE = 101;         // list box
constexpr int ID_LOG = 102;           // list box
constexpr int ID_SEND_PROGRESS = 103;
constexpr int ID_RECV_PROGRESS = 104;
constexpr int ID_ADDRESS = 105;     // edit field
constexpr int ID_CONNECT = 106;     // default push button
constexpr int ID_DISCONNECT = 107;  // push button
constexpr int ID_STATUS = 108;      // status bar
constexpr int ICON_LARGE = 300;     // icon resource set as the window's large icon

// The log list (ID_LOG) keeps the newest this many lines: a line added beyond them takes the
// oldest out, so a long run's log does not grow without end.
constexpr int LOG_LINES_KEPT = 5000;

// Message box icons.
enum class BoxIcon { kWarning, kError };

// --- the dialog window and its loop (user-interface thread only) ---

// Makes the modeless dialog of the template `templateName` with `proc` as its dialog procedure.
// MSG_INITDIALOG reaches proc inside this call. Null when the window cannot be made.
Handle CreateDialogWindow(Handle owner, const char* templateName, WindowProc proc);
// Shows the window in its normal state and paints it.
void ShowDialogWindow(Handle dlg);
// Destroys the window; MSG_DESTROY reaches its procedure inside this call.
void DestroyDialogWindow(Handle dlg);
// Runs the message loop until the quit message; returns the quit code. `dlg` reads the dialog's
// window anew for each message (null once it is destroyed).
int RunMessageLoop(Handle* dlg);
// Posts the quit message with a code.
void PostQuit(int code);
// The control with id in the dialog, or null.
Handle GetControl(Handle dlg, int id);
// Moves and sizes the dialog window (outer size, screen coordinates); a size message follows.
void SetWindowRect(Handle dlg, int x, int y, int width, int height);
// Sets the window's large icon from an icon resource.
void SetLargeIcon(Handle dlg, int iconId);
// Carries out fn(ctx) on the user-interface thread and returns when it is done (at once when
// called on that thread). Nothing else of the user interface runs in between.
void RunOnUiThread(void (*fn)(void*), void* ctx);
// RunOnUiThread for any callable (a lambda with its captures): f() runs on the user-interface
// thread, with the same promises; f is used only until this returns.
template <class F>
void RunOnUi(F&& f) {
  using Fn = std::remove_reference_t<F>;
  RunOnUiThread([](void* ctx) { (*static_cast<Fn*>(ctx))(); },
                const_cast<void*>(static_cast<const void*>(&f)));
}

// --- controls ---

// Text of an edit field, button or status bar.
void SetText(Handle ctrl, const char* text);
void GetText(Handle ctrl, char* buf, std::size_t cap);
void EnableControl(Handle ctrl, bool enable);
bool IsChecked(Handle checkBox);
// Moves a control to x, y, width, height in client pixels (negative sizes passed on as they are).
void MoveControl(Handle ctrl, int x, int y, int width, int height);
// Invalidates the dialog's whole client area with background erase.
void InvalidateClient(Handle dlg);
// Hands a size message (kind and packed size unchanged) to the status bar so it docks itself.
void ForwardSize(Handle statusBar, WParam kind, LParam packedSize);

// Progress bars.
void ProgressSetRange(Handle bar, int low, int high);
void ProgressSetStep(Handle bar, int step);
void ProgressSetPos(Handle bar, int pos);

// List boxes: an unsorted list of texts.
// Adding to the log list when it holds LOG_LINES_KEPT lines also takes its first (oldest) line
// out; the index returned is where the new line is then.
int ListAdd(Handle list, const char* text);  // appends; the new index
int ListInsert(Handle list, int index, const char* text);
void ListDelete(Handle list, int index);
int ListCount(Handle list);
// Copies entry `index` into buf; its length, or -1 when there is no such entry or it does not fit.
int ListGetText(Handle list, int index, char* buf, std::size_t cap);
int ListGetSelection(Handle list);  // -1 when none
void ListSetSelection(Handle list, int index);
// The send queue's two compound steps, each one step against the user's drops and deletions.
// A worker's call may return before the list shows the change; the list shows it soon, the
// steps in their order. ListCount and ListGetText from a worker answer for the queue as it is.
// Takes the first entry out of the list, its text into buf: its length; -1 when it does not fit
// cap (it is taken all the same, buf empty); -2 when the list is empty.
int QueueTakeFirst(Handle list, char* buf, std::size_t cap);
// Puts `count` NUL-separated texts before the first entry of the list, the first at index 0.
void QueuePutFirst(Handle list, const char* texts, int count);
// Appends a line to the dialog's log list (ID_LOG) and selects it, from any thread. A worker's call
// may return before the line is shown; the lines are shown in the order of the calls, none lost.
void LogAppend(Handle log, const char* text);

// --- drops, subclassing, accept notification, message boxes ---

// Lets the control (and the dialog) accept files dropped from the desktop.
void AcceptDrops(Handle ctrl);
// A drop handle (MSG_DROPFILES' wParam): the number of dropped items, each item's full path.
int DropCount(WParam drop);
bool DropGetPath(WParam drop, int index, char* buf, std::size_t cap);
void DropFinish(WParam drop);

// Installs proc as the control's window procedure; returns the one it replaces.
WindowProc SubclassControl(Handle ctrl, WindowProc proc);
// Hands a message to a replaced window procedure.
std::intptr_t CallPrevious(WindowProc previous, Handle ctrl, unsigned msg, WParam wParam, LParam lParam);

// Posts MSG_ACCEPT (wParam the socket, lParam EVENT_ACCEPT | error << 16) to the dialog whenever a
// connection waits on the listening socket. May make the socket non-blocking.
bool WatchAccept(Handle dlg, Socket listening);
// Stops the notification (call before closing the socket).
void UnwatchAccept(Socket listening);
// Posts MSG_CONNECT (wParam the socket, lParam EVENT_CONNECT | error << 16) to the dialog once the
// connect that the socket has in progress (SockConnectStart said kPending) has ended either way.
// The receiver asks SockConnectCheck for the outcome; a message may also come early (kPending).
bool WatchConnect(Handle dlg, Socket connecting);
// Stops it (call before closing the socket or using it as a blocking one).
void UnwatchConnect(Socket connecting);

// A message box with no owner; returns when the user has closed it.
void ShowMessageBox(const char* text, const char* caption, BoxIcon icon);

}  // namespace ui
