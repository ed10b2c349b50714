// Progress positions and the status text set by workers: kept here and shown by the
// user-interface thread at most every kDisplayMs, so that a worker never waits for a repaint.
#include "ui/win32/win32_ui.h"

#include <commctrl.h>

#include <cstring>
#include <string>

namespace ui {
namespace win32 {
namespace {

constexpr DWORD kDisplayMs = 30;
constexpr int kSlots = 4;  // the two bars and the status bar, and room to spare

struct Slot {
  HWND h = nullptr;
  bool bText = false;  // a status bar's text; else a progress position
  int pos = 0;
  std::string text;
  bool bDirty = false;  // set by a worker, not shown yet
};

SRWLOCK g_lock = SRWLOCK_INIT;
Slot g_slots[kSlots];
bool g_bPosted = false;    // a kMsgShowDisplay or the timer is on its way
DWORD g_dwLastShown = 0;   // GetTickCount of the last showing (user-interface thread)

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

void Show(const Slot& s) {
  if (s.bText) {
    SetWindowTextA(s.h, s.text.c_str());
  } else {
    SendMessageA(s.h, PBM_SETPOS, static_cast<WPARAM>(s.pos), 0);
  }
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
    Slot* s = FindLocked(h);
    if (s == nullptr) s = FindLocked(nullptr);
    if (s == nullptr) return false;  // no room: set at once, waited for
    s->h = h;
    s->bText = bText;
    if (bText) {
      s->text = text;
    } else {
      s->pos = pos;
    }
    s->bDirty = true;
    bPost = !g_bPosted;
    g_bPosted = true;
  }
  if (bPost && !PostMessageA(hDlg, kMsgShowDisplay, 0, 0)) {
    Hold hold;  // the window is gone: nothing will show it
    g_bPosted = false;
  }
  return true;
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
    g_bPosted = false;
  }
  for (int i = 0; i < n; ++i) Show(shown[i]);
}

}  // namespace win32
}  // namespace ui
