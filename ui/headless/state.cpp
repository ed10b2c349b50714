// The headless backend's shared state, its queue and the rule of where an operation runs.
#include "ui/headless/backend.h"
#include "ui/headless/wake.h"

namespace ui {
namespace headless {
namespace detail {

State& St() {
  static State s;
  return s;
}

Wnd* FindLocked(Handle h) {
  if (h == nullptr) return nullptr;
  Wnd* w = static_cast<Wnd*>(h);
  return St().wnds.count(w) != 0 ? w : nullptr;
}

Wnd* ControlLocked(Wnd* dlg, int id) {
  if (dlg == nullptr || dlg->kind != Kind::kDialog) return nullptr;
  for (Wnd* c : dlg->children) {
    if (c->id == id) return c;
  }
  return nullptr;
}

Wnd* InspectedLocked() {
  State& s = St();
  return s.window != nullptr ? s.window : s.last;
}

Wnd* InspectedControlLocked(int id) {
  Wnd* dlg = InspectedLocked();
  if (id == 0) return dlg;
  return ControlLocked(dlg, id);
}

bool OnUiThreadLocked(const State& s) {
  return s.hasUiThread && s.uiThread == std::this_thread::get_id();
}

bool QueuesLocked(const State& s) {
  // The loop runs, or the window exists and its loop has yet to start.
  return s.loopRunning || (s.window != nullptr && !s.loopEnded);
}

std::uint64_t PushLocked(State& s, Item item) {
  item.seq = ++s.lastSeq;
  s.queue.push_back(item);
  WakeFd().Signal();
  return item.seq;
}

void UpdateDoneLocked(State& s) {
  std::uint64_t through;
  if (s.busySeq != 0) {
    through = s.busySeq - 1;
  } else if (s.queue.empty()) {
    through = s.lastSeq;
  } else {
    through = s.queue.front().seq - 1;
  }
  if (through == s.doneThrough) return;
  s.doneThrough = through;
  s.changed.notify_all();
}

void FinishLocked(const Item& item) {
  if (item.waiter == nullptr) return;
  item.waiter->done = true;
  item.waiter->cv.notify_one();  // under the lock: the waiter, on its own stack, cannot leave before
}

void FreeDropLocked(State& s, DropData* d) {
  if (d != nullptr && s.drops.erase(d) != 0) delete d;
}

void DropMessagesForLocked(State& s, Wnd* dlg) {
  for (auto it = s.queue.begin(); it != s.queue.end();) {
    bool mine = !it->closure && (it->target == dlg || (it->target && it->target->parent == dlg));
    if (!mine) {
      ++it;
      continue;
    }
    if (it->msg == MSG_DROPFILES) FreeDropLocked(s, reinterpret_cast<DropData*>(it->wParam));
    it = s.queue.erase(it);
  }
  UpdateDoneLocked(s);
}

void RunQueuedClosures() {
  State& s = St();
  std::lock_guard<std::recursive_mutex> ex(s.exec);
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lk(s.data);
      auto it = s.queue.begin();
      while (it != s.queue.end() && !it->closure) ++it;
      if (it == s.queue.end()) return;
      item = *it;
      s.queue.erase(it);
    }
    item.fn(item.ctx);
    std::lock_guard<std::mutex> lk(s.data);
    FinishLocked(item);
    UpdateDoneLocked(s);
  }
}

void WakeLoop() { WakeFd().Signal(); }

namespace {
// Set while this thread carries out an operation itself: what that operation calls runs at once.
thread_local bool tCarryingOut = false;
}  // namespace

void ExecRaw(void (*fn)(void*), void* ctx, Where where) {
  State& s = St();
  {
    std::unique_lock<std::mutex> lk(s.data);
    const bool idle = s.loopRunning && s.queue.empty() && s.busySeq == 0 && where == Where::kAnyThread;
    if (!OnUiThreadLocked(s) && !tCarryingOut && QueuesLocked(s) && !idle) {
      Waiter waiter;
      Item item;
      item.closure = true;
      item.fn = fn;
      item.ctx = ctx;
      item.waiter = &waiter;
      PushLocked(s, item);
      waiter.cv.wait(lk, [&] { return waiter.done; });
      return;
    }
  }
  // The loop holds the execution lock for each entry it handles, so this runs between two of
  // them, exactly as if it had been queued behind the last one.
  std::lock_guard<std::recursive_mutex> ex(s.exec);
  const bool outer = tCarryingOut;
  tCarryingOut = true;
  fn(ctx);
  tCarryingOut = outer;
}

void NotifyStatus() {
  State& s = St();
  void (*fn)(void*);
  void* ctx;
  {
    std::lock_guard<std::mutex> lk(s.data);
    fn = s.statusObserver;
    ctx = s.statusCtx;
  }
  if (fn != nullptr) fn(ctx);
}

// --- the wake-up descriptor ---

WakeDescriptor& WakeFd() {
  static WakeDescriptor w;
  return w;
}

}  // namespace detail
}  // namespace headless
}  // namespace ui
