// What workers set for display: progress positions, the status text, log lines and the queue
// list's steps (ui/queue_model.h). Kept here and
// shown by the user-interface thread at most every kDisplayMs, so that a worker never waits for a
// repaint or for the window to take a line.
#include "ui/win32/win32_ui.h"

#include <commctrl.h>

#include <cstring>
#include <deque>
#include <string>

namespace ui {
namespace win32 {
namespace {

// Under Wine a showing (the lists and bars drawn) costs over a hundred server requests, and the
// server serves the workers' file and socket calls in turn with them: at ten showings a second
// 1,000 small files out of the window spent about a sixth of the server's requests on showings.
constexpr DWORD kDisplayMs = 250;
constexpr int kSlots = 4;  // the two bars and the status bar, and room to spare

struct Slot {
  HWND h = nullptr;
  bool bText = false;  // a status bar's text; else a progress position
  int pos = 0;
  std::string text;
  bool bDirty = false;  // set by a worker, not shown yet
};

struct KeptLine {
  HWND hList;
  std::string text;
};

SRWLOCK g_lock = SRWLOCK_INIT;
Slot g_slots[kSlots];
// Log lines from workers, oldest first, for the dialog g_hLinesFor. Made once and never freed: a
// worker may still log while the process ends.
std::deque<KeptLine>& g_lines = *new std::deque<KeptLine>;
HWND g_hLinesFor = nullptr;
// The dialog that a kMsgShowDisplay or the timer is on its way to; null when none is. A message
// to a dialog that is gone never comes, so one for another dialog counts as none.
HWND g_hPostedTo = nullptr;
DWORD g_dwLastShown = 0;  // GetTickCount of the last showing (user-interface thread)

// Lists whose drawing is held until the next showing (user-interface thread only).
constexpr int kHeldLists = 4;
HWND g_hHeld[kHeldLists] = {};

bool IsHeld(HWND hList) {
  for (HWND h : g_hHeld) {
    if (h == hList) return true;
  }
  return false;
}

class Hold {
 public:
  Hold() { AcquireSRWLockExclusive(&g_lock); }
  ~Hold() { ReleaseSRWLockExclusive(&g_lock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

Slot* FindLocked(HWND h) {
  for (Slot& s : g_slots) {
    if (s.h == h) return &s;
  }
  return nullptr;
}

// The control's slot, else one that holds nothing waiting (a slot is needed only while it waits).
Slot* SlotForLocked(HWND h) {
  if (Slot* s = FindLocked(h)) return s;
  for (Slot& s : g_slots) {
    if (!s.bDirty) return &s;
  }
  return nullptr;
}

void Show(const Slot& s) {
  if (s.bText) {
    SetWindowTextA(s.h, s.text.c_str());
  } else {
    SendMessageA(s.h, PBM_SETPOS, static_cast<WPARAM>(s.pos), 0);
  }
}

// Wakes the dialog unless a wake-up is on its way to it already (called with g_lock held; the
// post itself is made by the caller, outside the lock, when this returns true).
bool NeedsWakeLocked(HWND hDlg) {
  if (g_hPostedTo == hDlg) return false;
  g_hPostedTo = hDlg;
  return true;
}

void Wake(HWND hDlg) {
  if (PostMessageA(hDlg, kMsgShowDisplay, 0, 0)) return;
  Hold hold;  // the window is gone: nothing will show what is kept for it
  if (g_hPostedTo == hDlg) g_hPostedTo = nullptr;
}

bool IsLogList(HWND h) { return GetParent(h) != nullptr && GetDlgCtrlID(h) == ID_LOG; }

// Adds lines [first, last) to the list as one change: drawn once, the oldest lines beyond
// LOG_LINES_KEPT taken out (those that would go at once are never added), the newest selected.
void AddBatch(HWND hList, std::deque<KeptLine>::const_iterator first, std::deque<KeptLine>::const_iterator last) {
  if (!IsWindow(hList)) return;
  const bool bCapped = IsLogList(hList);
  const bool bHeld = IsHeld(hList);  // drawn at the next showing anyway
  std::size_t n = static_cast<std::size_t>(last - first);
  if (!bHeld) SendMessageA(hList, WM_SETREDRAW, FALSE, 0);
  if (bCapped) {
    const LRESULT count = SendMessageA(hList, LB_GETCOUNT, 0, 0);
    if (n >= static_cast<std::size_t>(LOG_LINES_KEPT)) {
      SendMessageA(hList, LB_RESETCONTENT, 0, 0);
      first = last - LOG_LINES_KEPT;
      n = LOG_LINES_KEPT;
    } else if (count > 0) {
      for (LRESULT excess = count + static_cast<LRESULT>(n) - LOG_LINES_KEPT; excess > 0; --excess) {
        SendMessageA(hList, LB_DELETESTRING, 0, 0);
      }
    }
  }
  LRESULT at = LB_ERR;
  for (auto it = first; it != last; ++it) {
    const LRESULT r = SendMessageA(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(it->text.c_str()));
    if (r >= 0) at = r;
  }
  if (at >= 0) SendMessageA(hList, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
  if (bHeld) return;
  SendMessageA(hList, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(hList, nullptr, TRUE);
}

}  // namespace

bool KeepForDisplay(HWND h, bool bText, int pos, const char* text) {
  const HWND hDlg = DialogWindow();
  if (OnUiThread() || hDlg == nullptr) {
    // Set at once by the caller; a worker's older value still waiting must not overwrite it.
    Hold hold;
    if (Slot* s = FindLocked(h)) s->bDirty = false;
    return false;
  }
  bool bPost;
  {
    Hold hold;
    Slot* s = SlotForLocked(h);
    if (s == nullptr) return false;  // no room: set at once, waited for
    s->h = h;
    s->bText = bText;
    if (bText) {
      s->text = text;
    } else {
      s->pos = pos;
    }
    s->bDirty = true;
    bPost = NeedsWakeLocked(hDlg);
  }
  if (bPost) Wake(hDlg);
  return true;
}

bool KeepLogLine(HWND hList, const char* text) {
  const HWND hDlg = DialogWindow();
  if (OnUiThread() || hDlg == nullptr) {
    if (hDlg == nullptr) {
      Hold hold;  // lines kept for a window that is gone are dropped
      g_lines.clear();
      g_hLinesFor = nullptr;
    }
    return false;
  }
  bool bPost;
  {
    Hold hold;
    if (g_hLinesFor != hDlg) {
      g_lines.clear();  // kept for a dialog that is gone
      g_hLinesFor = hDlg;
    }
    g_lines.push_back(KeptLine{hList, text});
    // Beyond the list's whole length a kept line would be taken out again as soon as it is added.
    if (g_lines.size() > static_cast<std::size_t>(LOG_LINES_KEPT)) g_lines.pop_front();
    bPost = NeedsWakeLocked(hDlg);
  }
  if (bPost) Wake(hDlg);
  return true;
}

void AddKeptLines() {
  std::deque<KeptLine> lines;
  {
    Hold hold;
    if (g_lines.empty()) return;
    const bool bMine = g_hLinesFor == DialogWindow();
    lines.swap(g_lines);
    if (!bMine) return;  // for a dialog that is gone: dropped
  }
  auto first = lines.cbegin();
  while (first != lines.cend()) {
    auto last = first;
    while (last != lines.cend() && last->hList == first->hList) ++last;
    AddBatch(first->hList, first, last);
    first = last;
  }
}

void QueueChanged() {
  if (OnUiThread()) {
    SyncQueueView();
    return;
  }
  const HWND hDlg = DialogWindow();
  if (hDlg == nullptr) return;
  bool bPost;
  {
    Hold hold;
    bPost = NeedsWakeLocked(hDlg);
  }
  if (bPost) Wake(hDlg);
}

void HoldListRedraw(HWND hList) {
  const HWND hDlg = DialogWindow();
  if (hDlg == nullptr || !OnUiThread() || GetParent(hList) != hDlg) return;
  HWND* free = nullptr;
  for (HWND& h : g_hHeld) {
    if (h == hList) return;  // held already; the showing that releases it is on its way
    if (h == nullptr && free == nullptr) free = &h;
  }
  if (free == nullptr) return;  // no room: drawn at once
  *free = hList;
  SendMessageA(hList, WM_SETREDRAW, FALSE, 0);
  bool bPost;
  {
    Hold hold;
    bPost = NeedsWakeLocked(hDlg);
  }
  if (bPost) Wake(hDlg);
}

void ShowKeptDisplay(HWND hDlg) {
  const DWORD now = GetTickCount();
  const DWORD since = now - g_dwLastShown;
  if (since < kDisplayMs && SetTimer(hDlg, kDisplayTimer, kDisplayMs - since, nullptr) != 0) return;
  KillTimer(hDlg, kDisplayTimer);
  g_dwLastShown = now;
  Slot shown[kSlots];
  int n = 0;
  {
    Hold hold;
    for (Slot& s : g_slots) {
      if (!s.bDirty) continue;
      shown[n++] = s;
      s.bDirty = false;
    }
    if (g_hPostedTo == hDlg) g_hPostedTo = nullptr;
  }
  for (int i = 0; i < n; ++i) Show(shown[i]);
  AddKeptLines();
  SyncQueueView();
  for (HWND& h : g_hHeld) {
    if (h == nullptr) continue;
    if (IsWindow(h)) {
      SendMessageA(h, WM_SETREDRAW, TRUE, 0);
      InvalidateRect(h, nullptr, TRUE);
    }
    h = nullptr;
  }
}

}  // namespace win32
}  // namespace ui
