// The headless backend's own interface: posted user actions, typing, inspection, observers, Reset.
#include "ui/headless/headless.h"

#include <chrono>

#include "ui/headless/backend.h"

namespace ui {
namespace headless {
namespace {

using namespace detail;

// Posts a message to a control of the current window (id 0: the window); false without one.
bool PostToControl(int id, unsigned msg, WParam wParam, LParam lParam) {
  // The window check, the lookup and the push share one hold of the data lock, so the target is
  // still current when it is queued. Deliver checks again when the message's turn comes, since the
  // window may be gone by then.
  State& s = St();
  std::lock_guard<std::mutex> lk(s.data);
  if (s.window == nullptr) return false;
  Wnd* target = id == 0 ? s.window : ControlLocked(s.window, id);
  if (target == nullptr) return false;
  Item item;
  item.target = target;
  item.msg = msg;
  item.wParam = wParam;
  item.lParam = lParam;
  PushLocked(s, item);
  return true;
}

// A copy of one field of an inspected control, read under the data lock.
template <class T, class F>
T Inspect(int id, T fallback, F get) {
  // get runs with the data lock held, and that mutex is not recursive, so get must only read
  // fields and never call a function that locks. The result is a copy, valid after the lock is
  // released.
  std::lock_guard<std::mutex> lk(St().data);
  Wnd* w = InspectedControlLocked(id);
  return w != nullptr ? get(*w) : fallback;
}

}  // namespace

bool PressButton(int id) {
  Handle ctrl;
  {
    std::lock_guard<std::mutex> lk(St().data);
    ctrl = ControlLocked(St().window, id);
  }
  // The lookup's lock has to be released by here, because PostToControl takes the same mutex. The
  // message targets the window, not the button; the button travels in lParam, where Deliver reads
  // it to test whether it is enabled.
  if (ctrl == nullptr) return false;
  return PostToControl(0, MSG_COMMAND, static_cast<WParam>(id & 0xFFFF),
                       reinterpret_cast<LParam>(ctrl));
}

bool Drop(const std::vector<std::string>& paths) {
  State& s = St();
  std::lock_guard<std::mutex> lk(s.data);
  if (s.window == nullptr) return false;
  DropData* d = new DropData{paths};
  // Registration makes the handle valid: DropCount and DropGetPath look the pointer up in drops
  // before they dereference it.
  s.drops.insert(d);
  Item item;
  item.target = s.window;
  item.msg = MSG_DROPFILES;
  item.wParam = reinterpret_cast<WParam>(d);
  PushLocked(s, item);
  return true;
}

bool KeyDown(WParam key) { return PostToControl(ID_QUEUE, MSG_KEYDOWN, key, 1); }

bool RequestClose() { return PostToControl(0, MSG_CLOSE, 0, 0); }

bool Resize(WParam kind, int width, int height) {
  // 640 x 480 packs to 0x01E00280, which Deliver splits again into 0x0280 and 0x01E0. Only the low
  // 16 bits of each survive, so a width of -1 arrives as 65535.
  LParam packed = static_cast<LParam>((static_cast<std::uint32_t>(width) & 0xFFFFu) |
                                      ((static_cast<std::uint32_t>(height) & 0xFFFFu) << 16));
  return PostToControl(0, MSG_SIZE, kind, packed);
}

// When the closure is queued, this returns before fn has run, so ctx must stay valid until then.
bool Post(void (*fn)(void*), void* ctx) {
  if (fn == nullptr) return false;
  State& s = St();
  {
    std::lock_guard<std::mutex> lk(s.data);
    if (QueuesLocked(s)) {
      Item item;
      item.closure = true;
      item.fn = fn;
      item.ctx = ctx;
      PushLocked(s, item);
      return true;
    }
  }
  // The data lock is already released, so fn may call operations that take it. The execution lock
  // keeps fn from overlapping an entry in ProcessOne.
  std::lock_guard<std::recursive_mutex> ex(s.exec);
  fn(ctx);
  return true;
}

bool Flush(int timeoutMs) {
  State& s = St();
  std::unique_lock<std::mutex> lk(s.data);
  if (OnUiThreadLocked(s)) {
    if (s.loopRunning) return false;  // inside the loop: what is posted waits for this handler
    // ProcessOne locks the data mutex itself. The loop runs until the queue is empty, so entries
    // posted by the handlers are handled too, and timeoutMs plays no part on this path.
    lk.unlock();
    while (ProcessOne(nullptr)) {
    }
    return true;
  }
  // Fixes the goal at the newest entry now: if lastSeq is 7, the wait ends once doneThrough
  // reaches 7, even if entry 8 has been posted meanwhile. A negative timeout counts as 0 and only
  // tests the condition.
  std::uint64_t target = s.lastSeq;
  return s.changed.wait_for(lk, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                            [&] { return s.doneThrough >= target; });
}

void SetAddressText(const char* text) {
  Handle edit;
  {
    std::lock_guard<std::mutex> lk(St().data);
    edit = ControlLocked(St().window, ID_ADDRESS);
  }
  if (edit != nullptr) ui::SetText(edit, text);
}

void SetChecked(bool checked) {
  Handle box;
  {
    std::lock_guard<std::mutex> lk(St().data);
    box = ControlLocked(St().window, ID_KEEP_FOLDERS);
  }
  if (box == nullptr) return;
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    // Looks the handle up again, since the data lock was released after the first lookup. Only the
    // flag changes; no MSG_COMMAND is posted.
    if (Wnd* w = FindLocked(box)) w->checked = checked;
  });
}

Handle Window() {
  std::lock_guard<std::mutex> lk(St().data);
  return St().window;
}

bool IsLoopRunning() {
  std::lock_guard<std::mutex> lk(St().data);
  return St().loopRunning;
}

bool WindowExists() {
  std::lock_guard<std::mutex> lk(St().data);
  // last outlives the destruction of the window, so the destroyed flag decides; only Reset sets
  // the pointer back to null.
  return St().last != nullptr && !St().last->destroyed;
}

bool IsWindowVisible() { return Inspect(0, false, [](const Wnd& w) { return w.visible; }); }
Rect WindowRect() { return Inspect(0, Rect{}, [](const Wnd& w) { return w.rect; }); }
Rect ClientSize() { return Inspect(0, Rect{}, [](const Wnd& w) { return w.client; }); }
Rect ControlRect(int id) { return Inspect(id, Rect{}, [](const Wnd& w) { return w.rect; }); }

std::string ControlText(int id) {
  return Inspect(id, std::string(), [](const Wnd& w) { return w.text; });
}

bool ControlEnabled(int id) { return Inspect(id, false, [](const Wnd& w) { return w.enabled; }); }
bool IsControlChecked(int id) { return Inspect(id, false, [](const Wnd& w) { return w.checked; }); }
int ProgressPos(int id) { return Inspect(id, 0, [](const Wnd& w) { return w.pos; }); }

bool ProgressSettings(int id, int* low, int* high, int* step) {
  std::lock_guard<std::mutex> lk(St().data);
  Wnd* w = InspectedControlLocked(id);
  if (w == nullptr || w->kind != Kind::kProgress) return false;
  if (low != nullptr) *low = w->low;
  if (high != nullptr) *high = w->high;
  if (step != nullptr) *step = w->step;
  return true;
}

std::vector<std::string> ListItems(int id) {
  return Inspect(id, std::vector<std::string>(), [](const Wnd& w) {
    return std::vector<std::string>(w.items.begin(), w.items.end());
  });
}

int ListSelection(int id) { return Inspect(id, -1, [](const Wnd& w) { return w.sel; }); }
bool AcceptsDrops(int id) { return Inspect(id, false, [](const Wnd& w) { return w.acceptsDrops; }); }
bool IsSubclassed(int id) { return Inspect(id, false, [](const Wnd& w) { return w.subclassed; }); }
int LargeIconId() { return Inspect(0, 0, [](const Wnd& w) { return w.iconId; }); }
int InvalidateCount() { return Inspect(0, 0, [](const Wnd& w) { return w.invalidates; }); }

bool LastForwardedSize(WParam* kind, LParam* packedSize) {
  std::lock_guard<std::mutex> lk(St().data);
  Wnd* w = InspectedControlLocked(ID_STATUS);
  if (w == nullptr || !w->hasForward) return false;
  if (kind != nullptr) *kind = w->fwdKind;
  if (packedSize != nullptr) *packedSize = w->fwdSize;
  return true;
}

int MessageBoxCount() {
  std::lock_guard<std::mutex> lk(St().data);
  return St().boxCount;
}

std::string LastMessageBoxText() {
  std::lock_guard<std::mutex> lk(St().data);
  return St().boxText;
}

std::string LastMessageBoxCaption() {
  std::lock_guard<std::mutex> lk(St().data);
  return St().boxCaption;
}

int OpenDropCount() {
  std::lock_guard<std::mutex> lk(St().data);
  return static_cast<int>(St().drops.size());
}

int WatchCount() {
  std::lock_guard<std::mutex> lk(St().data);
  // Counts every entry in watches, including those from WatchConnect and those disarmed while
  // their MSG_ACCEPT is pending.
  return static_cast<int>(St().watches.size());
}

void SetLogObserver(void (*fn)(const char* line, void* ctx), void* ctx) {
  // Function and context change under one lock, so NotifyLog copies a matching pair. It calls fn
  // after unlocking, so a call to the old observer may still be under way when this returns.
  std::lock_guard<std::mutex> lk(St().data);
  St().logObserver = fn;
  St().logCtx = ctx;
}

void SetStatusObserver(void (*fn)(void* ctx), void* ctx) {
  std::lock_guard<std::mutex> lk(St().data);
  St().statusObserver = fn;
  St().statusCtx = ctx;
}

void Reset() {
  State& s = St();
  Handle window;
  {
    std::lock_guard<std::mutex> lk(s.data);
    // No loop runs now: the calling thread does what is left, directly.
    s.uiThread = std::this_thread::get_id();
    s.hasUiThread = true;
    s.loopRunning = false;
    window = s.window;
  }
  if (window != nullptr) DestroyDialogWindow(window);
  // Must come before the queue is cleared, or closures still waiting there would never run. No
  // data lock is held, as they may take it themselves.
  RunQueuedClosures();
  // Execution lock first, then data lock: the order in which ProcessOne nests them through
  // Deliver. Reversing it could deadlock.
  std::lock_guard<std::recursive_mutex> ex(s.exec);
  std::lock_guard<std::mutex> lk(s.data);
  for (const Item& item : s.queue) {
    FinishLocked(item);
  }
  s.queue.clear();
  // Frees handles whose message was still queued as well as those delivered but never finished;
  // the queue that referred to them is already empty.
  for (DropData* d : s.drops) delete d;
  s.drops.clear();
  for (Wnd* w : s.wnds) delete w;
  s.wnds.clear();
  s.window = nullptr;
  s.last = nullptr;
  s.hasUiThread = false;
  s.uiThread = std::thread::id();
  s.loopEnded = false;
  s.busySeq = 0;
  s.quitPending = false;
  s.quitCode = 0;
  s.watches.clear();
  s.boxCount = 0;
  s.boxText.clear();
  s.boxCaption.clear();
  s.logObserver = nullptr;
  s.logCtx = nullptr;
  s.statusObserver = nullptr;
  s.statusCtx = nullptr;
  // Recomputes progress now that the queue is empty and nothing is busy. lastSeq is not reset, so
  // numbering carries on across windows.
  UpdateDoneLocked(s);
}

}  // namespace headless
}  // namespace ui
