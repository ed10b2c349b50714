// Internal state of the headless window backend, shared by its source files only.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "ui/headless/headless.h"
#include "ui/ui.h"

namespace ui {
namespace headless {
namespace detail {

enum class Kind { kDialog, kCheckBox, kList, kProgress, kEdit, kButton, kStatus };

// One window or control; its address is its handle.
struct Wnd {
  Kind kind = Kind::kDialog;
  int id = 0;
  Wnd* parent = nullptr;
  std::string text;
  Rect rect;
  bool enabled = true;
  bool checked = false;
  bool acceptsDrops = false;
  WindowProc proc = nullptr;  // the dialog procedure, or the control's window procedure
  bool subclassed = false;
  // progress bar
  int low = 0;
  int high = 100;
  int step = 10;
  int pos = 0;
  // list box (a deque: the log list takes its oldest line out at the front)
  std::deque<std::string> items;
  int sel = -1;
  // status bar
  bool hasForward = false;
  WParam fwdKind = 0;
  LParam fwdSize = 0;
  // dialog
  std::vector<Wnd*> children;
  bool destroyed = false;
  bool visible = false;
  Rect client;
  int iconId = 0;
  int invalidates = 0;
};

// What a drop handle points to.
struct DropData {
  std::vector<std::string> paths;
};

// A caller waiting for its closure to run: each has its own condition, so finishing one entry
// wakes only the thread that waits for it.
struct Waiter {
  bool done = false;  // under St().data
  std::condition_variable cv;
};

// One entry of the loop's queue: a message for a window or control, or a closure.
struct Item {
  std::uint64_t seq = 0;
  bool closure = false;
  // message
  Wnd* target = nullptr;
  unsigned msg = 0;
  WParam wParam = 0;
  LParam lParam = 0;
  bool fromAccept = false;  // MSG_ACCEPT of a watch: watch wParam's socket again once handled
  // closure
  void (*fn)(void*) = nullptr;
  void* ctx = nullptr;
  Waiter* waiter = nullptr;  // told when a waiting caller's closure has run
};

struct Watch {
  Socket sock = kNoSocket;
  bool armed = true;  // false while its MSG_ACCEPT waits in the queue or is being handled
  bool connect = false;  // a connect in progress (MSG_CONNECT once it is writable), not a listener
};

struct State {
  // Guards every field below; held only briefly, never while a procedure or observer runs.
  std::mutex data;
  // Held by whoever does user-interface work: the loop for each entry, the user-interface thread
  // for each direct operation, a worker carrying an operation out itself once no loop runs.
  std::recursive_mutex exec;
  std::condition_variable changed;  // doneThrough moved on

  std::unordered_set<Wnd*> wnds;        // every window and control since the last Reset
  std::unordered_set<DropData*> drops;  // open drop handles
  Wnd* window = nullptr;                // the current window
  Wnd* last = nullptr;                  // the window made last (kept after destruction)

  std::thread::id uiThread;
  bool hasUiThread = false;
  bool loopRunning = false;
  bool loopEnded = false;  // a loop ran for the current window and has ended

  std::deque<Item> queue;
  std::uint64_t lastSeq = 0;      // seq of the newest entry
  std::uint64_t busySeq = 0;      // seq of the entry being handled; 0 when none
  std::uint64_t doneThrough = 0;  // every entry with seq <= doneThrough is finished or removed

  bool quitPending = false;
  int quitCode = 0;
  std::uint64_t quitSeq = 0;

  std::vector<Watch> watches;

  int boxCount = 0;
  std::string boxText;
  std::string boxCaption;

  void (*logObserver)(const char*, void*) = nullptr;
  void* logCtx = nullptr;
  void (*statusObserver)(void*) = nullptr;
  void* statusCtx = nullptr;
};

State& St();

// Lookups under St().data: the object behind a handle, or null for one that is not ours.
Wnd* FindLocked(Handle h);
Wnd* ControlLocked(Wnd* dlg, int id);
// The window for inspection: the current one, else the one made last (may be null).
Wnd* InspectedLocked();
// Control id of the inspected window (0: the dialog itself), or null.
Wnd* InspectedControlLocked(int id);

// True when a call from a thread other than the user-interface thread must go through the loop.
bool QueuesLocked(const State& s);
bool OnUiThreadLocked(const State& s);
// Appends an entry with the next seq and wakes the loop; returns its seq.
std::uint64_t PushLocked(State& s, Item item);
// Recomputes doneThrough after the queue or busySeq changed and wakes those who wait for it.
void UpdateDoneLocked(State& s);
// Tells the caller waiting for item, if any, that it is finished.
void FinishLocked(const Item& item);

// Removes the window messages aimed at dlg or its controls (drops released).
void DropMessagesForLocked(State& s, Wnd* dlg);
// Frees a drop handle's data; ignores unknown handles.
void FreeDropLocked(State& s, DropData* d);
// Runs every queued closure now on this thread, in order, holding the execution lock.
void RunQueuedClosures();
// Takes the queue's first entry and handles it on this thread; false when the queue is empty.
bool ProcessOne(Handle* dlgRef);
// Wakes the loop out of its wait.
void WakeLoop();

// Where an operation may be carried out when a worker calls it while the loop is idle.
enum class Where {
  kAnyThread,   // at once on the calling thread, under the execution lock (see headless.h)
  kLoopThread,  // always on the loop's thread (the loop's own poll set is changed)
};
// Carries out fn(ctx) as a user-interface operation (see headless.h); returns when it is done.
void ExecRaw(void (*fn)(void*), void* ctx, Where where = Where::kAnyThread);
template <class F>
void Exec(F&& f, Where where = Where::kAnyThread) {
  using Fn = std::remove_reference_t<F>;
  ExecRaw([](void* p) { (*static_cast<Fn*>(p))(); }, &f, where);
}

// The default window procedures of the controls.
std::intptr_t DefaultListProc(Handle h, unsigned msg, WParam wParam, LParam lParam);
std::intptr_t DefaultControlProc(Handle h, unsigned msg, WParam wParam, LParam lParam);

// Tells the status observer that a position or the status text changed (no lock held).
void NotifyStatus();

}  // namespace detail
}  // namespace headless
}  // namespace ui
