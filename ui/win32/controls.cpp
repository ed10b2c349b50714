// The controls by their messages: texts, buttons, progress bars, list boxes.
#include "ui/win32/win32_ui.h"

#include <commctrl.h>

#include "ui/queue_model.h"

#include <atomic>
#include <climits>
#include <string>
#include <vector>

namespace ui {

using win32::ToHwnd;

namespace {

int CapToInt(std::size_t cap) { return cap > INT_MAX ? INT_MAX : static_cast<int>(cap); }

// The dialog's send queue (ID_QUEUE): its entries as workers see them, the list box their view.
// Made once and never freed: a worker may still take an entry while the process ends.
QueueModel& g_queue = *new QueueModel;
std::atomic<HWND> g_hQueue{nullptr};

bool IsQueueList(HWND h) { return h != nullptr && h == g_hQueue.load(); }

// The list box as the model's view; its drawing is held until the next showing.
class ListBoxView : public QueueModel::View {
 public:
  explicit ListBoxView(HWND h) : m_h(h) {}
  void ViewInsert(int row, const char* text) override {
    win32::HoldListRedraw(m_h);
    SendMessageA(m_h, LB_INSERTSTRING, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(text));
  }
  void ViewDelete(int row) override {
    win32::HoldListRedraw(m_h);
    SendMessageA(m_h, LB_DELETESTRING, static_cast<WPARAM>(row), 0);
  }

 private:
  HWND m_h;
};

std::vector<std::string> ReadRows(HWND h) {
  std::vector<std::string> rows;
  const LRESULT n = SendMessageA(h, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    const LRESULT len = SendMessageA(h, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    std::string text(len > 0 ? static_cast<std::size_t>(len) + 1 : 1, '\0');
    if (len > 0) SendMessageA(h, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&text[0]));
    rows.push_back(text.c_str());
  }
  return rows;
}

// On the user-interface thread, before a change of the queue list: rows that messages sent to
// the list box itself added or took out (not through this layer) become the entries.
void AdoptRowsEditedAside(HWND h) {
  if (SendMessageA(h, LB_GETCOUNT, 0, 0) != g_queue.ViewRows()) g_queue.Reset(ReadRows(h));
}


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
  if (IsQueueList(t.hList)) {
    RunOnUi([&] {
      AdoptRowsEditedAside(t.hList);
      ListBoxView view(t.hList);
      t.result = bAdd ? g_queue.Append(view, text) : g_queue.Insert(view, index, text);
    });
    return t.result;
  }
  if (IsLogList(t.hList)) {
    RunOnUiThread(PutListText, &t);
  } else {
    PutListText(&t);  // each message is sent on its own; nothing is taken out
  }
  return t.result;
}

// The dialog's check box as workers read it: its state after every message its own procedure
// took (a click, a key, BM_SETCHECK from any thread), so never older than the last change.
std::atomic<HWND> g_hCheckBox{nullptr};
std::atomic<bool> g_bChecked{false};
WNDPROC g_pfnCheckBoxProc = nullptr;  // the button's own procedure (user-interface thread)

LRESULT CALLBACK CheckBoxProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const WNDPROC previous = g_pfnCheckBoxProc;
  const LRESULT r = CallWindowProcA(previous, hWnd, msg, wParam, lParam);
  if (msg == WM_NCDESTROY) {
    HWND expected = hWnd;
    g_hCheckBox.compare_exchange_strong(expected, nullptr);
  } else if (msg != BM_GETCHECK && g_hCheckBox.load() == hWnd) {
    g_bChecked.store(CallWindowProcA(previous, hWnd, BM_GETCHECK, 0, 0) == BST_CHECKED);
  }
  return r;
}

bool IsStatusBar(HWND h) {
  char cls[32];
  return GetClassNameA(h, cls, sizeof cls) > 0 && lstrcmpiA(cls, STATUSCLASSNAMEA) == 0;
}

}  // namespace

void win32::BindQueueList(HWND hDlg) {
  HWND h = GetDlgItem(hDlg, ID_QUEUE);
  g_queue.Reset(h != nullptr ? ReadRows(h) : std::vector<std::string>());
  g_hQueue.store(h);
}

void win32::UnbindQueueList(HWND hDlg) {
  HWND h = GetDlgItem(hDlg, ID_QUEUE);
  HWND expected = h;
  if (h != nullptr && g_hQueue.compare_exchange_strong(expected, nullptr)) g_queue.Reset();
}

void win32::SyncQueueView() {
  HWND h = g_hQueue.load();
  if (h == nullptr || !OnUiThread()) return;
  AdoptRowsEditedAside(h);
  ListBoxView view(h);
  g_queue.Sync(view);
}

void win32::WatchCheckBox(HWND hDlg) {
  HWND h = GetDlgItem(hDlg, ID_KEEP_FOLDERS);
  if (h == nullptr) return;
  if (g_pfnCheckBoxProc == nullptr) {
    g_pfnCheckBoxProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(h, GWLP_WNDPROC));
  } else if (reinterpret_cast<WNDPROC>(GetWindowLongPtrA(h, GWLP_WNDPROC)) != g_pfnCheckBoxProc) {
    return;  // another kind of control: read by its messages
  }
  g_bChecked.store(SendMessageA(h, BM_GETCHECK, 0, 0) == BST_CHECKED);
  SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CheckBoxProc));
  g_hCheckBox.store(h);
}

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
  if (h != nullptr && h == g_hCheckBox.load() && !win32::OnUiThread()) return g_bChecked.load();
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
  HWND h = ToHwnd(list);
  if (IsQueueList(h)) {
    RunOnUi([&] {
      AdoptRowsEditedAside(h);
      ListBoxView view(h);
      g_queue.Delete(view, index);
    });
    return;
  }
  win32::HoldListRedraw(h);  // on the user-interface thread only
  SendMessageA(h, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

int QueueTakeFirst(Handle list, char* buf, std::size_t cap) {
  if (!IsQueueList(ToHwnd(list))) return TakeFirstOnUi(list, buf, cap);
  const int r = g_queue.TakeFirst(buf, cap);
  if (r != -2) win32::QueueChanged();
  return r;
}

void QueuePutFirst(Handle list, const char* texts, int count) {
  if (!IsQueueList(ToHwnd(list))) {
    PutFirstOnUi(list, texts, count);
    return;
  }
  g_queue.PutFirst(texts, count);
  if (count > 0) win32::QueueChanged();
}

int ListCount(Handle list) {
  // A worker counts the queue's entries; the user-interface thread the rows it shows.
  if (IsQueueList(ToHwnd(list)) && !win32::OnUiThread()) return g_queue.Count();
  const LRESULT r = SendMessageA(ToHwnd(list), LB_GETCOUNT, 0, 0);
  return r < 0 ? 0 : static_cast<int>(r);
}

int ListGetText(Handle list, int index, char* buf, std::size_t cap) {
  if (cap == 0 || index < 0) return -1;
  buf[0] = '\0';
  if (IsQueueList(ToHwnd(list)) && !win32::OnUiThread()) return g_queue.GetText(index, buf, cap);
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
