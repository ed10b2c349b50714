// The headless window backend's own interface, for front-ends (corvane-cli) and tests: the
// user's actions as posted events, the user's typing, inspection of every control, observers
// and a reset. Every function may be called from any thread.
//
// How the backend carries out the ui.h operations:
// - The thread that calls CreateDialogWindow (or RunMessageLoop) is the user-interface thread.
//   An operation called there runs at once. Called from another thread while the loop runs (or
//   will run: the window exists and its loop has not yet ended) it is queued to the loop and the
//   caller waits until it is done. Once the loop has ended, or the window is gone, such a call
//   is carried out at once on the calling thread, under the backend's execution lock, so no
//   caller can wait for a loop that will never run.
// - While the loop is idle (nothing queued, no entry being handled), a call from another thread
//   is carried out at once on that thread under the same execution lock, which the loop holds
//   for every entry it handles: the effect is that of queueing it behind the last entry and
//   waiting, without two thread wake-ups per call (with a worker that logs each file they were
//   a third of a small-file transfer). What the call itself calls runs at once too.
//   WatchAccept and UnwatchAccept always run on the loop's thread: they change its poll set.
// - Exception, so that progress updates never throttle a transfer: ProgressSetPos and SetText
//   on the status bar store the value under a short lock on the calling thread, with no round
//   trip; the value set last is the one shown.
// - Likewise IsChecked and ListCount, reads with no side effect, are answered on the calling
//   thread under the same lock: the value the control holds at that moment.
// - WatchAccept: the loop polls the registered listening sockets beside its own wake-up
//   descriptor and posts one MSG_ACCEPT per readiness; the socket is not looked at again until
//   the procedure has handled that message, so the handler is expected to accept. A socket
//   registered before listen() is picked up once it listens; one closed without UnwatchAccept is
//   forgotten. Destroying the window ends every watch.
// - The window and control handles stay valid after DestroyDialogWindow (operations on them are
//   still carried out on the kept data) until Reset.
#pragma once
#include <string>
#include <vector>

#include "ui/ui.h"

namespace ui {
namespace headless {

// --- the user's actions: posted to the window's queue; they return without waiting ---
// False when there is no window. A press of a button that is disabled when the loop comes to it
// is dropped, as a user cannot press a greyed button.

// MSG_COMMAND with the control id in the low 16 bits (notification 0), lParam the control.
bool PressButton(int id);
// MSG_DROPFILES with a drop handle holding the paths (released by DropFinish, or by the backend
// when the message is never delivered).
bool Drop(const std::vector<std::string>& paths);
// MSG_KEYDOWN with the key to the queue list's window procedure (lParam 1: one stroke).
bool KeyDown(WParam key);
// MSG_CLOSE to the window.
bool RequestClose();
// MSG_SIZE with wParam kind and lParam width | height << 16 (each as unsigned 16 bits); the
// window's client size becomes width x height when it is delivered.
bool Resize(WParam kind, int width, int height);
// Runs fn(ctx) on the user-interface thread in turn with the messages (at once, on the calling
// thread, when no loop will run it). False when fn is null.
bool Post(void (*fn)(void*), void* ctx);
// Waits at most timeoutMs until the loop has handled everything posted so far. On the
// user-interface thread with no loop running, handles it at once. False on time-out, or when
// called from inside the running loop.
bool Flush(int timeoutMs);

// --- the user's typing (carried out like any operation) ---
void SetAddressText(const char* text);
void SetChecked(bool checked);

// --- inspection: the window made last (also after it was destroyed) and its controls ---
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// The current window, or null when there is none.
Handle Window();
// True while RunMessageLoop runs.
bool IsLoopRunning();
// True while the window made last exists.
bool WindowExists();
bool IsWindowVisible();
// The rectangle of SetWindowRect, and the client size (SetWindowRect's or Resize's).
Rect WindowRect();
Rect ClientSize();
// Control 0 stands for the dialog itself in the functions below that take an id.
Rect ControlRect(int id);
std::string ControlText(int id);
bool ControlEnabled(int id);
bool IsControlChecked(int id);
int ProgressPos(int id);
// The range and step of a progress bar; false when id is no progress bar.
bool ProgressSettings(int id, int* low, int* high, int* step);
std::vector<std::string> ListItems(int id);
int ListSelection(int id);
bool AcceptsDrops(int id);
// True when the control's window procedure has been replaced by SubclassControl.
bool IsSubclassed(int id);
int LargeIconId();  // 0 when none was set
int InvalidateCount();
// The last kind and packed size handed to the status bar by ForwardSize; false when none.
bool LastForwardedSize(WParam* kind, LParam* packedSize);
int MessageBoxCount();
std::string LastMessageBoxText();
std::string LastMessageBoxCaption();
// Drop handles made by Drop and not yet released.
int OpenDropCount();
// Listening sockets registered with WatchAccept.
int WatchCount();

// --- observers (one each; null fn removes it) ---
// Called for each line added to the log list, on the thread that carries the addition out (the
// user-interface thread, or a worker whose call found the loop idle), one at a time.
void SetLogObserver(void (*fn)(const char* line, void* ctx), void* ctx);
// Called whenever a progress position or the status text changes, possibly on a worker thread.
// Must be cheap and must not wait for the user-interface thread.
void SetStatusObserver(void (*fn)(void* ctx), void* ctx);

// Destroys any window (MSG_DESTROY reaches its procedure), runs closures still queued, drops
// posted messages, frees every handle and clears all state, observers included. For tests,
// between windows; no loop may be running and no other thread may be using the backend.
void Reset();

}  // namespace headless
}  // namespace ui
