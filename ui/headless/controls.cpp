// The headless controls: texts, buttons, progress bars, list boxes, subclassing, drops and boxes.
#include <cstdio>
#include <cstring>

#include "ui/headless/backend.h"

namespace ui {
namespace headless {
namespace detail {
namespace {

constexpr WParam kKeyEnd = 0x23;
constexpr WParam kKeyHome = 0x24;
constexpr WParam kKeyUp = 0x26;
constexpr WParam kKeyDown = 0x28;

}  // namespace

std::intptr_t DefaultListProc(Handle h, unsigned msg, WParam wParam, LParam lParam) {
  (void)lParam;
  if (msg != MSG_KEYDOWN) return 0;
  std::lock_guard<std::mutex> lk(St().data);
  Wnd* w = FindLocked(h);
  if (w == nullptr || w->kind != Kind::kList || w->items.empty()) return 0;
  int last = static_cast<int>(w->items.size()) - 1;
  switch (wParam) {
    case kKeyUp:
      w->sel = w->sel > 0 ? w->sel - 1 : 0;
      break;
    case kKeyDown:
      w->sel = w->sel < 0 ? 0 : (w->sel < last ? w->sel + 1 : last);
      break;
    case kKeyHome:
      w->sel = 0;
      break;
    case kKeyEnd:
      w->sel = last;
      break;
    default:
      break;
  }
  return 0;
}

std::intptr_t DefaultControlProc(Handle, unsigned, WParam, LParam) { return 0; }

}  // namespace detail
}  // namespace headless

namespace {

using namespace headless::detail;

Wnd* FindKindLocked(Handle h, Kind kind) {
  Wnd* w = FindLocked(h);
  return (w != nullptr && w->kind == kind) ? w : nullptr;
}

// True for the dialog's log list (under St().data).
bool IsLogLocked(const Wnd* list) { return list->id == ID_LOG && list->parent != nullptr; }

// Tells the log observer about a line added to the log list (called with no lock of data held).
void NotifyLog(Wnd* list, const std::string& line) {
  State& s = St();
  void (*fn)(const char*, void*);
  void* ctx;
  {
    std::lock_guard<std::mutex> lk(s.data);
    if (!IsLogLocked(list)) return;
    fn = s.logObserver;
    ctx = s.logCtx;
  }
  if (fn != nullptr) fn(line.c_str(), ctx);
}

// Inserts at index (-1: at the end); the new index, or -1 when index lies beyond the end.
int InsertItem(Handle list, int index, const char* text) {
  int result = -1;
  Wnd* added = nullptr;
  std::string line = text != nullptr ? text : "";
  Exec([&] {
    {
      std::lock_guard<std::mutex> lk(St().data);
      Wnd* w = FindKindLocked(list, Kind::kList);
      if (w == nullptr) return;
      int count = static_cast<int>(w->items.size());
      if (index < -1 || index > count) return;
      int at = index == -1 ? count : index;
      w->items.insert(w->items.begin() + at, line);
      if (w->sel >= at) ++w->sel;
      if (IsLogLocked(w) && static_cast<int>(w->items.size()) > LOG_LINES_KEPT) {
        // The oldest line goes (the first one, unless that is the line just added).
        const int gone = at == 0 ? 1 : 0;
        w->items.erase(w->items.begin() + gone);
        if (w->sel == gone) {
          w->sel = -1;
        } else if (w->sel > gone) {
          --w->sel;
        }
        if (gone < at) --at;
      }
      result = at;
      added = w;
    }
    NotifyLog(added, line);
  });
  return result;
}

}  // namespace

void SetText(Handle ctrl, const char* text) {
  std::string value = text != nullptr ? text : "";
  {
    // The status bar takes its text on the calling thread, with no round trip (see headless.h).
    std::unique_lock<std::mutex> lk(St().data);
    Wnd* w = FindLocked(ctrl);
    if (w == nullptr) return;
    if (w->kind == Kind::kStatus) {
      bool changed = w->text != value;
      w->text = value;
      lk.unlock();
      if (changed) NotifyStatus();
      return;
    }
  }
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = FindLocked(ctrl)) w->text = value;
  });
}

void GetText(Handle ctrl, char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0) return;
  buf[0] = '\0';
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindLocked(ctrl);
    if (w == nullptr) return;
    std::size_t n = w->text.size() < cap - 1 ? w->text.size() : cap - 1;
    std::memcpy(buf, w->text.data(), n);
    buf[n] = '\0';
  });
}

void EnableControl(Handle ctrl, bool enable) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = FindLocked(ctrl)) w->enabled = enable;
  });
}

bool IsChecked(Handle checkBox) {
  // A read with no side effect: answered on the calling thread, with no round trip (see headless.h).
  std::lock_guard<std::mutex> lk(St().data);
  Wnd* w = FindKindLocked(checkBox, Kind::kCheckBox);
  return w != nullptr && w->checked;
}

void ProgressSetRange(Handle bar, int low, int high) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindKindLocked(bar, Kind::kProgress);
    if (w == nullptr) return;
    w->low = low;
    w->high = high;
    if (w->pos < low) w->pos = low;
    if (w->pos > high) w->pos = high;
  });
}

void ProgressSetStep(Handle bar, int step) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = FindKindLocked(bar, Kind::kProgress)) w->step = step;
  });
}

void ProgressSetPos(Handle bar, int pos) {
  // Stored on the calling thread, with no round trip (see headless.h).
  bool changed;
  {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindKindLocked(bar, Kind::kProgress);
    if (w == nullptr) return;
    if (pos < w->low) pos = w->low;
    if (pos > w->high) pos = w->high;
    changed = w->pos != pos;
    w->pos = pos;
  }
  if (changed) NotifyStatus();
}

int ListAdd(Handle list, const char* text) { return InsertItem(list, -1, text); }

int ListInsert(Handle list, int index, const char* text) { return InsertItem(list, index, text); }

void ListDelete(Handle list, int index) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindKindLocked(list, Kind::kList);
    if (w == nullptr || index < 0 || index >= static_cast<int>(w->items.size())) return;
    w->items.erase(w->items.begin() + index);
    if (w->sel == index) {
      w->sel = -1;
    } else if (w->sel > index) {
      --w->sel;
    }
  });
}

int ListCount(Handle list) {
  // A read with no side effect: answered on the calling thread, with no round trip (see headless.h).
  std::lock_guard<std::mutex> lk(St().data);
  Wnd* w = FindKindLocked(list, Kind::kList);
  return w != nullptr ? static_cast<int>(w->items.size()) : 0;
}

int ListGetText(Handle list, int index, char* buf, std::size_t cap) {
  int result = -1;
  if (buf == nullptr || cap == 0) return -1;
  buf[0] = '\0';
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindKindLocked(list, Kind::kList);
    if (w == nullptr || index < 0 || index >= static_cast<int>(w->items.size())) return;
    const std::string& item = w->items[index];
    if (item.size() >= cap) return;  // never cut an entry into a different text
    std::memcpy(buf, item.c_str(), item.size() + 1);
    result = static_cast<int>(item.size());
  });
  return result;
}

int ListGetSelection(Handle list) {
  int sel = -1;
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = FindKindLocked(list, Kind::kList)) sel = w->sel;
  });
  return sel;
}

void ListSetSelection(Handle list, int index) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindKindLocked(list, Kind::kList);
    if (w == nullptr) return;
    w->sel = (index >= 0 && index < static_cast<int>(w->items.size())) ? index : -1;
  });
}

void AcceptDrops(Handle ctrl) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = FindLocked(ctrl)) w->acceptsDrops = true;
  });
}

int DropCount(WParam drop) {
  State& s = St();
  std::lock_guard<std::mutex> lk(s.data);
  DropData* d = reinterpret_cast<DropData*>(drop);
  if (s.drops.count(d) == 0) return 0;
  return static_cast<int>(d->paths.size());
}

bool DropGetPath(WParam drop, int index, char* buf, std::size_t cap) {
  State& s = St();
  if (buf == nullptr || cap == 0) return false;
  buf[0] = '\0';
  std::lock_guard<std::mutex> lk(s.data);
  DropData* d = reinterpret_cast<DropData*>(drop);
  if (s.drops.count(d) == 0 || index < 0 || index >= static_cast<int>(d->paths.size())) {
    return false;
  }
  const std::string& path = d->paths[index];
  if (path.size() >= cap) return false;  // a cut path would name another file
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

void DropFinish(WParam drop) {
  State& s = St();
  std::lock_guard<std::mutex> lk(s.data);
  FreeDropLocked(s, reinterpret_cast<DropData*>(drop));
}

WindowProc SubclassControl(Handle ctrl, WindowProc proc) {
  WindowProc previous = nullptr;
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindLocked(ctrl);
    if (w == nullptr || w->kind == Kind::kDialog || proc == nullptr) return;
    previous = w->proc;
    w->proc = proc;
    w->subclassed = true;
  });
  return previous;
}

std::intptr_t CallPrevious(WindowProc previous, Handle ctrl, unsigned msg, WParam wParam,
                           LParam lParam) {
  return previous != nullptr ? previous(ctrl, msg, wParam, lParam) : 0;
}

void ShowMessageBox(const char* text, const char* caption, BoxIcon icon) {
  (void)icon;
  // There is nobody to click: the box is written to stderr and closed at once.
  const char* t = text != nullptr ? text : "";
  const char* c = caption != nullptr ? caption : "";
  std::fprintf(stderr, "%s: %s\n", c, t);
  State& s = St();
  std::lock_guard<std::mutex> lk(s.data);
  ++s.boxCount;
  s.boxText = t;
  s.boxCaption = c;
}

}  // namespace ui
