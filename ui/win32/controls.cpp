// The controls by their messages: texts, buttons, progress bars, list boxes.
#include "ui/win32/win32_ui.h"

#include <commctrl.h>

#include <climits>

namespace ui {

using win32::ToHwnd;

namespace {

int CapToInt(std::size_t cap) { return cap > INT_MAX ? INT_MAX : static_cast<int>(cap); }

struct ListText {
  HWND hList;
  int index;
  char* buf;
  std::size_t cap;
  int result;
};

// Length first, then the text, with nothing in between: the entry cannot grow past the buffer.
void ReadListText(void* p) {
  ListText* t = static_cast<ListText*>(p);
  t->result = -1;
  if (!IsWindow(t->hList)) return;
  const LRESULT len = SendMessageA(t->hList, LB_GETTEXTLEN, static_cast<WPARAM>(t->index), 0);
  if (len == LB_ERR || len < 0 || static_cast<std::size_t>(len) + 1 > t->cap) return;
  const LRESULT got = SendMessageA(t->hList, LB_GETTEXT, static_cast<WPARAM>(t->index),
                                   reinterpret_cast<LPARAM>(t->buf));
  if (got == LB_ERR || got != len) {
    t->buf[0] = '\0';
    return;
  }
  t->result = static_cast<int>(got);
}

bool IsStatusBar(HWND h) {
  char cls[32];
  return GetClassNameA(h, cls, sizeof cls) > 0 && lstrcmpiA(cls, STATUSCLASSNAMEA) == 0;
}

}  // namespace

void SetText(Handle ctrl, const char* text) {
  HWND h = ToHwnd(ctrl);
  // The status text: a worker's is kept and shown soon, without waiting for a repaint.
  if (IsStatusBar(h) && win32::KeepForDisplay(h, true, 0, text)) return;
  SetWindowTextA(h, text);
}

void GetText(Handle ctrl, char* buf, std::size_t cap) {
  if (cap == 0) return;
  buf[0] = '\0';
  if (GetWindowTextA(ToHwnd(ctrl), buf, CapToInt(cap)) <= 0) buf[0] = '\0';
}

void EnableControl(Handle ctrl, bool enable) { EnableWindow(ToHwnd(ctrl), enable ? TRUE : FALSE); }

bool IsChecked(Handle checkBox) {
  HWND h = ToHwnd(checkBox);
  return IsDlgButtonChecked(GetParent(h), GetDlgCtrlID(h)) == BST_CHECKED;
}

void MoveControl(Handle ctrl, int x, int y, int width, int height) {
  MoveWindow(ToHwnd(ctrl), x, y, width, height, FALSE);
}

void InvalidateClient(Handle dlg) { InvalidateRect(ToHwnd(dlg), nullptr, TRUE); }

void ForwardSize(Handle statusBar, WParam kind, LParam packedSize) {
  SendMessageA(ToHwnd(statusBar), WM_SIZE, kind, packedSize);
}

void ProgressSetRange(Handle bar, int low, int high) {
  SendMessageA(ToHwnd(bar), PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void ProgressSetStep(Handle bar, int step) { SendMessageA(ToHwnd(bar), PBM_SETSTEP, static_cast<WPARAM>(step), 0); }

void ProgressSetPos(Handle bar, int pos) {
  HWND h = ToHwnd(bar);
  if (win32::KeepForDisplay(h, false, pos, nullptr)) return;  // a worker's: shown soon
  SendMessageA(h, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

int ListAdd(Handle list, const char* text) {
  const LRESULT r = SendMessageA(ToHwnd(list), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  return r < 0 ? -1 : static_cast<int>(r);
}

int ListInsert(Handle list, int index, const char* text) {
  const LRESULT r = SendMessageA(ToHwnd(list), LB_INSERTSTRING, static_cast<WPARAM>(index),
                                 reinterpret_cast<LPARAM>(text));
  return r < 0 ? -1 : static_cast<int>(r);
}

void ListDelete(Handle list, int index) {
  SendMessageA(ToHwnd(list), LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

int ListCount(Handle list) {
  const LRESULT r = SendMessageA(ToHwnd(list), LB_GETCOUNT, 0, 0);
  return r < 0 ? 0 : static_cast<int>(r);
}

int ListGetText(Handle list, int index, char* buf, std::size_t cap) {
  if (cap == 0 || index < 0) return -1;
  buf[0] = '\0';
  ListText t{ToHwnd(list), index, buf, cap, -1};
  RunOnUiThread(ReadListText, &t);
  return t.result;
}

int ListGetSelection(Handle list) {
  const LRESULT r = SendMessageA(ToHwnd(list), LB_GETCURSEL, 0, 0);
  return r < 0 ? -1 : static_cast<int>(r);
}

void ListSetSelection(Handle list, int index) {
  SendMessageA(ToHwnd(list), LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

}  // namespace ui
