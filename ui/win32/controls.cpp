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

// True for the dialog's log list, which keeps only its newest lines.
bool IsLogList(HWND h) { return GetParent(h) != nullptr && GetDlgCtrlID(h) == ID_LOG; }

struct ListPut {
  HWND hList;
  bool bAdd;  // LB_ADDSTRING, else LB_INSERTSTRING at index
  int index;
  const char* text;
  int result;
};

// Adds the line and, on the log list, takes the oldest line out beyond LOG_LINES_KEPT, in one
// step on the user-interface thread, so that the index returned is where the line is.
void PutListText(void* p) {
  ListPut* t = static_cast<ListPut*>(p);
  if (IsLogList(t->hList)) win32::AddKeptLines();  // a worker's lines kept so far go first
  win32::HoldListRedraw(t->hList);
  const LRESULT r = t->bAdd
                        ? SendMessageA(t->hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t->text))
                        : SendMessageA(t->hList, LB_INSERTSTRING, static_cast<WPARAM>(t->index),
                                       reinterpret_cast<LPARAM>(t->text));
  t->result = r < 0 ? -1 : static_cast<int>(r);
  if (t->result < 0 || !IsLogList(t->hList)) return;
  if (SendMessageA(t->hList, LB_GETCOUNT, 0, 0) <= LOG_LINES_KEPT) return;
  const int gone = t->result == 0 ? 1 : 0;  // the oldest line, unless that is the new one
  SendMessageA(t->hList, LB_DELETESTRING, static_cast<WPARAM>(gone), 0);
  if (gone < t->result) --t->result;
}

int PutList(Handle list, bool bAdd, int index, const char* text) {
  ListPut t{ToHwnd(list), bAdd, index, text, -1};
  if (IsLogList(t.hList)) {
    RunOnUiThread(PutListText, &t);
  } else {
    PutListText(&t);  // each message is sent on its own; nothing is taken out
  }
  return t.result;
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

int ListAdd(Handle list, const char* text) { return PutList(list, true, 0, text); }

void LogAppend(Handle log, const char* text) {
  const char* line = text != nullptr ? text : "";
  if (win32::KeepLogLine(ToHwnd(log), line)) return;  // a worker's: added soon with the others
  RunOnUi([&] {
    ListAdd(log, line);
    ListSetSelection(log, ListCount(log) - 1);
  });
}

int ListInsert(Handle list, int index, const char* text) { return PutList(list, false, index, text); }

void ListDelete(Handle list, int index) {
  win32::HoldListRedraw(ToHwnd(list));  // on the user-interface thread only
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
