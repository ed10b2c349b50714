// The window-system layer on Qt 6 Widgets: the dialog, its loop and its controls.
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"
#include "ui/qt/qt_bridge.h"
#include "ui/qt/qt_probe.h"
#include "ui/qt/qt_window.h"
#include "ui/queue_model.h"
#include "ui/ui.h"

using uiqt::DialogNode;
using uiqt::Kind;
using uiqt::Node;

namespace {

std::atomic<bool> g_bQuitPending{false};
std::atomic<int> g_nQuitCode{0};

// Accept notifiers by socket (user-interface thread), and sockets whose notifier a worker asked
// to remove while the loop could not serve it.
std::map<Socket, QPointer<QSocketNotifier>> g_notifiers;
// Notifiers of connects in progress by socket (user-interface thread).
std::map<Socket, QPointer<QSocketNotifier>> g_connectNotifiers;
PlatLock g_unwatchLock;
std::vector<Socket> g_unwatchLater;

// Carries out f on the user-interface thread and waits; false when it could not be.
template <class F>
bool OnUi(F&& f) {
  if (uiqt::IsUiThread()) {
    f();
    return true;
  }
  return uiqt::RunOnUi(std::function<void()>(std::ref(f)));
}

DialogNode* AsDialog(ui::Handle h) {
  Node* node = uiqt::LiveNode(h);
  return node && node->kind == Kind::kDialog ? static_cast<DialogNode*>(node) : nullptr;
}

template <class W>
W* WidgetOf(ui::Handle h, Kind kind) {
  Node* node = uiqt::LiveNode(h);
  if (node == nullptr || node->kind != kind) return nullptr;
  return qobject_cast<W*>(node->pWidget.data());
}

QListWidget* ListOf(ui::Handle h) { return WidgetOf<QListWidget>(h, Kind::kList); }

// On the log list, takes the oldest line out once it holds more than LOG_LINES_KEPT (the first
// line, unless that is the one just put at row); the row where that line is afterwards.
int KeepNewestLogLines(ui::Handle h, QListWidget* w, int row) {
  Node* node = uiqt::LiveNode(h);
  if (node == nullptr || node->nId != ui::ID_LOG || w->count() <= ui::LOG_LINES_KEPT) return row;
  const int gone = row == 0 ? 1 : 0;
  const bool bWasSelected = w->item(gone)->isSelected();
  delete w->takeItem(gone);
  if (bWasSelected) {  // as ListDelete: a line that goes leaves nothing selected
    w->clearSelection();
    w->setCurrentRow(-1);
  }
  return gone < row ? row - 1 : row;
}

// Copies a UTF-8 text into buf, cut at a character boundary when it does not fit.
void CopyCut(const QByteArray& text, char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0) return;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(text.size()), cap - 1);
  if (n < static_cast<std::size_t>(text.size())) {
    while (n > 0 && (static_cast<unsigned char>(text[static_cast<int>(n)]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buf, text.constData(), n);
  buf[n] = '\0';
}

void RemoveNotifier(Socket s) {
  auto it = g_notifiers.find(s);
  if (it == g_notifiers.end()) return;
  if (it->second) {
    it->second->setEnabled(false);
    it->second->deleteLater();
  }
  g_notifiers.erase(it);
}

// Removals asked for by workers while the loop was not serving calls.
void RemoveNotifiersAskedLater() {
  std::vector<Socket> sockets;
  {
    LockGuard hold(g_unwatchLock);
    sockets.swap(g_unwatchLater);
  }
  for (Socket s : sockets) RemoveNotifier(s);
}

// How long a listening socket whose waiting connection was not taken stays unwatched.
constexpr int kAcceptRetryMs = 100;

// Updates of bars and the status line from workers are shown at most this often; meanwhile the
// worker only stores its newest value.
constexpr int kWorkerUpdateMs = 30;

// Schedules apply(node) on the user-interface thread a little later, unless it is scheduled.
void ScheduleUpdate(Node* node, std::atomic<bool>& bScheduled, void (*apply)(Node*)) {
  if (bScheduled.exchange(true)) return;
  const bool bQueued = uiqt::PostToUi([node, apply] {
    QWidget* context = node->pWidget.data();
    if (context == nullptr) return;
    QTimer::singleShot(kWorkerUpdateMs, context, [node, apply] { apply(node); });
  });
  if (!bQueued) bScheduled.store(false);
}

void ApplyPos(Node* node) {
  node->bPosScheduled.store(false);
  auto* bar = qobject_cast<QProgressBar*>(node->pWidget.data());
  if (bar == nullptr) return;
  // Like the common control, a position outside the range goes to the nearer end.
  bar->setValue(std::clamp(node->nPos.load(), std::min(node->nLow, node->nHigh), std::max(node->nLow, node->nHigh)));
}

void ApplyStatusText(Node* node) {
  node->bTextScheduled.store(false);
  std::string text;
  {
    LockGuard hold(node->textLock);
    text = node->strText;
  }
  auto* bar = qobject_cast<QStatusBar*>(node->pWidget.data());
  auto* label = bar ? bar->findChild<QLabel*>(QStringLiteral("statusText")) : nullptr;
  if (label) label->setText(QString::fromUtf8(text.c_str()));
}

// Schedules fn on the user-interface thread kWorkerUpdateMs after now, on the context of node's
// widget, unless bScheduled says it is scheduled; fn clears bScheduled first.
void ScheduleLater(Node* node, std::atomic<bool>& bScheduled, void (*fn)()) {
  if (bScheduled.exchange(true)) return;
  const bool bQueued = uiqt::PostToUi([node, fn, &bScheduled] {
    QWidget* context = uiqt::LiveNode(node) ? node->pWidget.data() : nullptr;
    if (context == nullptr) {
      bScheduled.store(false);
      return;
    }
    QTimer::singleShot(kWorkerUpdateMs, context, fn);
  });
  if (!bQueued) bScheduled.store(false);
}

// --- log lines from workers: kept, then added to the log list in batches ---

struct KeptLines {
  PlatLock lock;
  std::deque<std::string> lines;  // under lock, oldest first, for the log list `node`
  Node* node = nullptr;
};
// Made once and never freed: a worker may still log while the process ends.
KeptLines& g_kept = *new KeptLines;
std::atomic<bool> g_bLinesScheduled{false};

// Adds lines to the log list as one change: the oldest beyond LOG_LINES_KEPT taken out (those
// that would go at once are never added), the newest selected and scrolled to.
void AddLogLines(QListWidget* w, const std::deque<std::string>& lines) {
  if (lines.empty()) return;
  std::size_t first = 0;
  const std::size_t kept = static_cast<std::size_t>(ui::LOG_LINES_KEPT);
  if (lines.size() >= kept) {
    w->clear();
    first = lines.size() - kept;
  } else {
    for (int excess = w->count() + static_cast<int>(lines.size()) - ui::LOG_LINES_KEPT; excess > 0; --excess) {
      delete w->takeItem(0);
    }
  }
  QStringList add;
  add.reserve(static_cast<int>(lines.size() - first));
  for (std::size_t i = first; i < lines.size(); ++i) add << QString::fromUtf8(lines[i].c_str());
  w->addItems(add);
  const int last = w->count() - 1;
  w->setCurrentRow(last, QItemSelectionModel::ClearAndSelect);
  w->scrollToItem(w->item(last));
}

// On the user-interface thread: adds the workers' kept lines (dropped when their list is gone).
void AddKeptLines() {
  std::deque<std::string> lines;
  Node* node = nullptr;
  {
    LockGuard hold(g_kept.lock);
    if (g_kept.lines.empty()) return;
    lines.swap(g_kept.lines);
    node = g_kept.node;
  }
  if (QListWidget* w = ListOf(node)) AddLogLines(w, lines);
}

void AddKeptLinesLater() {
  g_bLinesScheduled.store(false);
  AddKeptLines();
}

bool IsLogNode(ui::Handle h) {
  Node* node = uiqt::LiveNode(h);
  return node != nullptr && node->kind == Kind::kList && node->nId == ui::ID_LOG;
}

// --- the send queue: its entries in a model (ui/queue_model.h), the list widget their view ---

// Made once and never freed: a worker may still take an entry while the process ends.
ui::QueueModel& g_queue = *new ui::QueueModel;
std::atomic<Node*> g_pQueueNode{nullptr};
std::atomic<bool> g_bQueueScheduled{false};

bool IsQueueNode(ui::Handle h) { return h != nullptr && h == g_pQueueNode.load(); }

class ListWidgetView : public ui::QueueModel::View {
 public:
  explicit ListWidgetView(QListWidget* w) : m_w(w) {}
  void ViewInsert(int row, const char* text) override { m_w->insertItem(row, QString::fromUtf8(text)); }
  void ViewDelete(int row) override {
    QListWidgetItem* item = m_w->item(row);
    if (item == nullptr) return;
    const bool bWasSelected = item->isSelected();
    delete m_w->takeItem(row);
    if (bWasSelected) {  // as ListDelete: an entry that goes leaves nothing selected
      m_w->clearSelection();
      m_w->setCurrentRow(-1);
    }
  }

 private:
  QListWidget* m_w;
};

std::vector<std::string> RowsOf(QListWidget* w) {
  std::vector<std::string> rows;
  for (int i = 0; i < w->count(); ++i) rows.push_back(w->item(i)->text().toUtf8().toStdString());
  return rows;
}

// Before a change of the queue list: rows that the widget got or lost by other ways than this
// layer (a program's own calls on the widget) become the entries.
void AdoptRowsEditedAside(QListWidget* w) {
  if (w->count() != g_queue.ViewRows()) g_queue.Reset(RowsOf(w));
}

// On the user-interface thread: the queue list shows the workers' steps taken so far.
void SyncQueue() {
  QListWidget* w = ListOf(g_pQueueNode.load());
  if (w == nullptr) return;
  AdoptRowsEditedAside(w);
  ListWidgetView view(w);
  g_queue.Sync(view);
}

void SyncQueueLater() {
  g_bQueueScheduled.store(false);
  SyncQueue();
}

// After a worker's step: shown at once on the user-interface thread, else soon.
void QueueChanged() {
  if (uiqt::IsUiThread()) {
    SyncQueue();
  } else {
    ScheduleLater(g_pQueueNode.load(), g_bQueueScheduled, SyncQueueLater);
  }
}

// The window's icon: two arrows, one each way, drawn here.
QIcon DrawIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x20, 0x60, 0xC0));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(1, 1, 30, 30, 6, 6);
  p.setBrush(Qt::white);
  const QPointF right[] = {{5, 9}, {19, 9}, {19, 4}, {27, 11}, {19, 18}, {19, 13}, {5, 13}};
  const QPointF left[] = {{27, 19}, {13, 19}, {13, 14}, {5, 21}, {13, 28}, {13, 23}, {27, 23}};
  p.drawPolygon(right, 7);
  p.drawPolygon(left, 7);
  return QIcon(pixmap);
}

}  // namespace

namespace uiqt {

QWidget* ProbeWidget(ui::Handle h) {
  Node* node = LiveNode(h);
  return node ? node->pWidget.data() : nullptr;
}

bool ProbeRect(ui::Handle ctrl, int* x, int* y, int* width, int* height) {
  Node* node = LiveNode(ctrl);
  if (node == nullptr) return false;
  *x = node->nX;
  *y = node->nY;
  *width = node->nWidth;
  *height = node->nHeight;
  return true;
}

int ProbeForwardedSizes(ui::Handle dlg) {
  DialogNode* d = AsDialog(dlg);
  return d ? d->nForwardedSizes : 0;
}

void ProbeChoosePathsWith(QStringList (*fn)(bool bFolder)) { SetPathChooser(fn); }

}  // namespace uiqt

namespace ui {

Handle CreateDialogWindow(Handle owner, const char* templateName, WindowProc proc) {
  if (templateName == nullptr || std::strcmp(templateName, "IDD_MAIN") != 0 || proc == nullptr) return nullptr;
  if (!uiqt::EnsureApp()) return nullptr;
  auto* dlg = new DialogNode;  // kept for the life of the process, see Node
  dlg->kind = Kind::kDialog;
  dlg->pDlg = dlg;
  dlg->pfnDlgProc = proc;
  DialogNode* ownerNode = AsDialog(owner);
  uiqt::BuildMainWindow(dlg, ownerNode ? ownerNode->pWidget.data() : nullptr);
  g_queue.Reset();
  g_bQueueScheduled.store(false);
  g_bLinesScheduled.store(false);
  g_pQueueNode.store(uiqt::ControlNode(dlg, ID_QUEUE));
  uiqt::OpenGate();
  uiqt::Deliver(dlg, MSG_INITDIALOG, 0, 0);
  return dlg->bAlive.load() ? dlg : nullptr;
}

void ShowDialogWindow(Handle dlg) {
  OnUi([&] {
    if (DialogNode* d = AsDialog(dlg)) {
      d->pWindow->showNormal();
      d->pWindow->raise();
      d->pWindow->activateWindow();
    }
  });
}

void DestroyDialogWindow(Handle dlg) {
  OnUi([&] {
    DialogNode* d = AsDialog(dlg);
    if (d == nullptr) return;
    uiqt::DialogWidget* window = d->pWindow;
    window->hide();
    uiqt::Deliver(d, MSG_DESTROY, 0, 0);
    Node* queue = uiqt::ControlNode(d, ID_QUEUE);
    if (queue != nullptr && g_pQueueNode.compare_exchange_strong(queue, nullptr)) g_queue.Reset();
    // The notifiers go with their window.
    for (auto it = g_notifiers.begin(); it != g_notifiers.end();) {
      if (!it->second || it->second->parent() == window) {
        if (it->second) {
          it->second->setEnabled(false);
          it->second->deleteLater();
        }
        it = g_notifiers.erase(it);
      } else {
        ++it;
      }
    }
    for (Node* node : d->controls) {
      if (node) node->bAlive.store(false);
    }
    d->bAlive.store(false);
    window->ForgetNode();
    window->deleteLater();  // a handler of the window may still be on the stack
  });
}

int RunMessageLoop(Handle* /*dlg*/) {
  if (!uiqt::EnsureApp()) return 0;
  uiqt::OpenGate();
  RemoveNotifiersAskedLater();
  int code = 0;
  if (g_bQuitPending.load()) {
    QCoreApplication::processEvents();  // serves what was posted before the quit, the quit included
    code = g_nQuitCode.load();
  } else {
    code = QApplication::exec();  // the code that PostQuit handed to exit
  }
  g_bQuitPending.store(false);
  uiqt::CloseGate();
  return code;
}

void PostQuit(int code) {
  g_nQuitCode.store(code);
  g_bQuitPending.store(true);
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  }
}

Handle GetControl(Handle dlg, int id) {
  Node* node = uiqt::ControlNode(AsDialog(dlg), id);
  return uiqt::LiveNode(node) ? node : nullptr;
}

void SetWindowRect(Handle dlg, int x, int y, int width, int height) {
  OnUi([&] {
    DialogNode* d = AsDialog(dlg);
    if (d == nullptr) return;
    QWidget* w = d->pWindow;
    // The outer size: the frame is taken off when the window system has told it (a shown,
    // decorated window); until then the size is the client size.
    const QSize frame = w->frameGeometry().size() - w->geometry().size();
    w->move(x, y);
    w->resize(std::max(0, width - frame.width()), std::max(0, height - frame.height()));
    d->pWindow->DeliverSize(true);
  });
}

void SetLargeIcon(Handle dlg, int /*iconId*/) {
  OnUi([&] {
    if (DialogNode* d = AsDialog(dlg)) d->pWindow->setWindowIcon(DrawIcon());
  });
}

void RunOnUiThread(void (*fn)(void*), void* ctx) {
  OnUi([&] {
    // The call sees the log and the queue as the workers left them.
    AddKeptLines();
    SyncQueue();
    fn(ctx);
  });
}

void SetText(Handle ctrl, const char* text) {
  Node* node = uiqt::LiveNode(ctrl);
  if (node == nullptr || text == nullptr) return;
  if (node->kind == Kind::kStatus) {
    // The newest text wins; a worker does not wait for each one to be painted.
    {
      LockGuard hold(node->textLock);
      node->strText = text;
    }
    if (uiqt::IsUiThread()) {
      ApplyStatusText(node);
    } else {
      ScheduleUpdate(node, node->bTextScheduled, ApplyStatusText);
    }
    return;
  }
  OnUi([&] {
    if (!uiqt::LiveNode(node)) return;
    const QString s = QString::fromUtf8(text);
    if (auto* edit = qobject_cast<QLineEdit*>(node->pWidget.data())) {
      edit->setText(s);
    } else if (auto* button = qobject_cast<QAbstractButton*>(node->pWidget.data())) {
      button->setText(s);
    } else if (node->kind == Kind::kDialog) {
      node->pWidget->setWindowTitle(s);
    }
  });
}

void GetText(Handle ctrl, char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0) return;
  buf[0] = '\0';
  OnUi([&] {
    Node* node = uiqt::LiveNode(ctrl);
    if (node == nullptr) return;
    QByteArray text;
    if (auto* edit = qobject_cast<QLineEdit*>(node->pWidget.data())) {
      text = edit->text().toUtf8();
    } else if (auto* button = qobject_cast<QAbstractButton*>(node->pWidget.data())) {
      text = button->text().toUtf8();
    } else if (node->kind == Kind::kStatus) {
      LockGuard hold(node->textLock);
      text = QByteArray(node->strText.c_str());
    } else if (node->kind == Kind::kDialog) {
      text = node->pWidget->windowTitle().toUtf8();
    }
    CopyCut(text, buf, cap);
  });
}

void EnableControl(Handle ctrl, bool enable) {
  OnUi([&] {
    if (Node* node = uiqt::LiveNode(ctrl)) node->pWidget->setEnabled(enable);
  });
}

bool IsChecked(Handle checkBox) {
  Node* node = uiqt::LiveNode(checkBox);
  if (node == nullptr || node->kind != Kind::kCheckBox) return false;
  if (!uiqt::IsUiThread()) return node->bChecked.load();  // the state after its last change
  bool bChecked = false;
  OnUi([&] {
    if (auto* box = WidgetOf<QCheckBox>(checkBox, Kind::kCheckBox)) bChecked = box->isChecked();
  });
  return bChecked;
}

void MoveControl(Handle ctrl, int x, int y, int width, int height) {
  OnUi([&] {
    Node* node = uiqt::LiveNode(ctrl);
    if (node == nullptr || node->kind == Kind::kDialog) return;
    node->nX = x;
    node->nY = y;
    node->nWidth = width;
    node->nHeight = height;
    node->pWidget->setGeometry(x, y, std::max(0, width), std::max(0, height));
  });
}

void InvalidateClient(Handle dlg) {
  OnUi([&] {
    if (DialogNode* d = AsDialog(dlg)) d->pWindow->update();
  });
}

void ForwardSize(Handle statusBar, WParam kind, LParam packedSize) {
  OnUi([&] {
    Node* node = uiqt::LiveNode(statusBar);
    if (node == nullptr || node->kind != Kind::kStatus || kind == SIZE_MINIMIZED) return;
    const int w = static_cast<int>(packedSize & 0xFFFF);
    const int h = static_cast<int>((packedSize >> 16) & 0xFFFF);
    node->nX = 0;
    node->nY = h - uiqt::kStatusBarHeight;
    node->nWidth = w;
    node->nHeight = uiqt::kStatusBarHeight;
    node->pWidget->setGeometry(node->nX, node->nY, node->nWidth, node->nHeight);
    node->pDlg->nForwardedSizes++;
  });
}

void ProgressSetRange(Handle bar, int low, int high) {
  OnUi([&] {
    Node* node = uiqt::LiveNode(bar);
    auto* progress = WidgetOf<QProgressBar>(bar, Kind::kProgress);
    if (progress == nullptr) return;
    node->nLow = low;
    node->nHigh = high;
    progress->setRange(std::min(low, high), std::max(low, high));
    ApplyPos(node);
  });
}

void ProgressSetStep(Handle bar, int step) {
  OnUi([&] {
    Node* node = uiqt::LiveNode(bar);
    if (node && node->kind == Kind::kProgress) node->nStep = step;
  });
}

void ProgressSetPos(Handle bar, int pos) {
  Node* node = uiqt::LiveNode(bar);
  if (node == nullptr || node->kind != Kind::kProgress) return;
  // The newest position wins; a worker does not wait for each one to be painted.
  node->nPos.store(pos);
  if (uiqt::IsUiThread()) {
    ApplyPos(node);
  } else {
    ScheduleUpdate(node, node->bPosScheduled, ApplyPos);
  }
}

int ListAdd(Handle list, const char* text) {
  int index = -1;
  OnUi([&] {
    QListWidget* w = ListOf(list);
    if (w == nullptr) return;
    if (IsQueueNode(list)) {
      AdoptRowsEditedAside(w);
      ListWidgetView view(w);
      index = g_queue.Append(view, text);
      return;
    }
    if (IsLogNode(list)) AddKeptLines();  // a worker's lines kept so far go first
    w->addItem(QString::fromUtf8(text ? text : ""));
    index = KeepNewestLogLines(list, w, w->count() - 1);
  });
  return index;
}

int ListInsert(Handle list, int index, const char* text) {
  int result = -1;
  OnUi([&] {
    QListWidget* w = ListOf(list);
    if (w == nullptr || index < -1 || index > w->count()) return;
    if (IsQueueNode(list)) {
      AdoptRowsEditedAside(w);
      ListWidgetView view(w);
      result = g_queue.Insert(view, index, text);
      return;
    }
    if (IsLogNode(list)) AddKeptLines();
    result = index == -1 ? w->count() : index;
    w->insertItem(result, QString::fromUtf8(text ? text : ""));
    result = KeepNewestLogLines(list, w, result);
  });
  return result;
}

void ListDelete(Handle list, int index) {
  OnUi([&] {
    QListWidget* w = ListOf(list);
    if (w == nullptr) return;
    if (IsQueueNode(list)) {
      AdoptRowsEditedAside(w);
      ListWidgetView view(w);
      g_queue.Delete(view, index);
      return;
    }
    if (IsLogNode(list)) AddKeptLines();
    if (index < 0 || index >= w->count()) return;
    QListWidgetItem* item = w->item(index);
    const bool bWasSelected = item->isSelected();
    delete w->takeItem(index);
    // As in a list box, deleting the selected entry leaves nothing selected.
    if (bWasSelected) {
      w->clearSelection();
      w->setCurrentRow(-1);
    }
  });
}

int QueueTakeFirst(Handle list, char* buf, std::size_t cap) {
  if (!IsQueueNode(list)) return TakeFirstOnUi(list, buf, cap);
  const int r = g_queue.TakeFirst(buf, cap);
  if (r != -2) QueueChanged();
  return r;
}

void QueuePutFirst(Handle list, const char* texts, int count) {
  if (!IsQueueNode(list)) {
    PutFirstOnUi(list, texts, count);
    return;
  }
  g_queue.PutFirst(texts, count);
  if (count > 0) QueueChanged();
}

int ListCount(Handle list) {
  // A worker counts the queue's entries; the user-interface thread the rows it shows.
  if (IsQueueNode(list) && !uiqt::IsUiThread()) return g_queue.Count();
  int count = 0;
  OnUi([&] {
    if (IsLogNode(list)) AddKeptLines();
    if (QListWidget* w = ListOf(list)) count = w->count();
  });
  return count;
}

int ListGetText(Handle list, int index, char* buf, std::size_t cap) {
  if (IsQueueNode(list) && !uiqt::IsUiThread()) return g_queue.GetText(index, buf, cap);
  int length = -1;
  OnUi([&] {
    if (IsLogNode(list)) AddKeptLines();
    QListWidget* w = ListOf(list);
    if (w == nullptr || index < 0 || index >= w->count() || buf == nullptr) return;
    const QByteArray text = w->item(index)->text().toUtf8();
    if (static_cast<std::size_t>(text.size()) + 1 > cap) return;
    std::memcpy(buf, text.constData(), static_cast<std::size_t>(text.size()) + 1);
    length = static_cast<int>(text.size());
  });
  return length;
}

void LogAppend(Handle log, const char* text) {
  const char* line = text != nullptr ? text : "";
  Node* node = uiqt::LiveNode(log);
  if (node == nullptr) return;
  if (uiqt::IsUiThread()) {
    AddKeptLines();
    if (QListWidget* w = ListOf(log)) AddLogLines(w, std::deque<std::string>{line});
    return;
  }
  // A worker's line: kept and added with the others soon, without waiting for the window.
  {
    LockGuard hold(g_kept.lock);
    if (g_kept.node != node) {
      g_kept.lines.clear();  // kept for a list that is gone
      g_kept.node = node;
    }
    g_kept.lines.emplace_back(line);
    // Beyond the list's whole length a kept line would be taken out again as soon as it is added.
    if (g_kept.lines.size() > static_cast<std::size_t>(LOG_LINES_KEPT)) g_kept.lines.pop_front();
  }
  ScheduleLater(node, g_bLinesScheduled, AddKeptLinesLater);
}

int ListGetSelection(Handle list) {
  int sel = -1;
  OnUi([&] {
    if (IsLogNode(list)) AddKeptLines();
    QListWidget* w = ListOf(list);
    if (w == nullptr) return;
    const QModelIndexList rows = w->selectionModel()->selectedRows();
    if (!rows.isEmpty()) sel = rows.first().row();
  });
  return sel;
}

void ListSetSelection(Handle list, int index) {
  OnUi([&] {
    QListWidget* w = ListOf(list);
    if (w == nullptr) return;
    if (index < 0 || index >= w->count()) {
      w->clearSelection();
      w->setCurrentRow(-1);
      return;
    }
    w->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    w->scrollToItem(w->item(index));
  });
}

void AcceptDrops(Handle ctrl) {
  OnUi([&] {
    Node* node = uiqt::LiveNode(ctrl);
    if (node == nullptr) return;
    if (node->kind == Kind::kDialog) {
      node->pWidget->setAcceptDrops(true);
    } else {
      node->pDlg->pWindow->RouteDrops(node->pWidget);
    }
  });
}

static uiqt::DropData* AsDrop(WParam drop) {
  auto* data = reinterpret_cast<uiqt::DropData*>(drop);
  return data && data->nMagic == uiqt::DropData::kMagic ? data : nullptr;
}

int DropCount(WParam drop) {
  uiqt::DropData* data = AsDrop(drop);
  return data ? static_cast<int>(data->paths.size()) : 0;
}

bool DropGetPath(WParam drop, int index, char* buf, std::size_t cap) {
  uiqt::DropData* data = AsDrop(drop);
  if (data == nullptr || index < 0 || index >= static_cast<int>(data->paths.size()) || buf == nullptr) return false;
  const std::string& path = data->paths[static_cast<std::size_t>(index)];
  if (path.size() + 1 > cap) return false;  // never a shortened, different path
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return true;
}

void DropFinish(WParam drop) {
  if (uiqt::DropData* data = AsDrop(drop)) {
    data->nMagic = 0;
    delete data;
  }
}

WindowProc SubclassControl(Handle ctrl, WindowProc proc) {
  WindowProc previous = nullptr;
  OnUi([&] {
    Node* node = uiqt::LiveNode(ctrl);
    if (node == nullptr || node->kind == Kind::kDialog) return;
    previous = node->pfnProc ? node->pfnProc : uiqt::DefaultControlProc;
    node->pfnProc = proc == uiqt::DefaultControlProc ? nullptr : proc;
    node->pDlg->pWindow->RouteKeys(node->pWidget);
  });
  return previous;
}

std::intptr_t CallPrevious(WindowProc previous, Handle ctrl, unsigned msg, WParam wParam, LParam lParam) {
  return previous ? previous(ctrl, msg, wParam, lParam) : 0;
}

bool WatchAccept(Handle dlg, Socket listening) {
  bool bWatching = false;
  OnUi([&] {
    DialogNode* d = AsDialog(dlg);
    if (d == nullptr || listening == kNoSocket) return;
    RemoveNotifiersAskedLater();
    RemoveNotifier(listening);
    SockSetNonBlocking(listening, true);
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(listening), QSocketNotifier::Read, d->pWindow);
    g_notifiers[listening] = notifier;
    QPointer<QSocketNotifier> guard(notifier);
    QObject::connect(notifier, &QSocketNotifier::activated, d->pWindow, [d, guard, listening]() {
      if (!guard) return;
      // Quiet while the message is handled (it accepts); then the next waiting connection counts.
      guard->setEnabled(false);
      RemoveNotifiersAskedLater();
      auto it = g_notifiers.find(listening);
      if (it == g_notifiers.end() || it->second != guard) return;
      uiqt::Deliver(d, MSG_ACCEPT, static_cast<WParam>(listening), EVENT_ACCEPT);
      it = g_notifiers.find(listening);
      if (!guard || it == g_notifiers.end() || it->second != guard) return;  // unwatched meanwhile
      // A connection that is still waiting was not taken (accept failed): ask again a little
      // later rather than at once, so that a lasting failure does not spin the loop.
      if (!SockWaitReadable(listening, 0)) {
        guard->setEnabled(true);
      } else {
        QTimer::singleShot(kAcceptRetryMs, guard.data(), [guard] {
          if (guard) guard->setEnabled(true);
        });
      }
    });
    bWatching = true;
  });
  return bWatching;
}

bool WatchConnect(Handle dlg, Socket connecting) {
  bool bWatching = false;
  OnUi([&] {
    DialogNode* d = AsDialog(dlg);
    if (d == nullptr || connecting == kNoSocket) return;
    auto old = g_connectNotifiers.find(connecting);
    if (old != g_connectNotifiers.end()) {
      if (old->second) old->second->deleteLater();
      g_connectNotifiers.erase(old);
    }
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(connecting), QSocketNotifier::Write, d->pWindow);
    g_connectNotifiers[connecting] = notifier;
    QPointer<QSocketNotifier> guard(notifier);
    QObject::connect(notifier, &QSocketNotifier::activated, d->pWindow, [d, guard, connecting]() {
      if (!guard) return;
      guard->setEnabled(false);  // once: a connected socket stays writable
      auto it = g_connectNotifiers.find(connecting);
      if (it == g_connectNotifiers.end() || it->second != guard) return;
      g_connectNotifiers.erase(it);
      guard->deleteLater();
      uiqt::Deliver(d, MSG_CONNECT, static_cast<WParam>(connecting), EVENT_CONNECT);
    });
    bWatching = true;
  });
  return bWatching;
}

void UnwatchConnect(Socket connecting) {
  if (connecting == kNoSocket) return;
  OnUi([&] {
    auto it = g_connectNotifiers.find(connecting);
    if (it == g_connectNotifiers.end()) return;
    if (it->second) {
      it->second->setEnabled(false);
      it->second->deleteLater();
    }
    g_connectNotifiers.erase(it);
  });
}

void UnwatchAccept(Socket listening) {
  if (listening == kNoSocket) return;
  const bool bDone = OnUi([&] { RemoveNotifier(listening); });
  if (!bDone) {
    LockGuard hold(g_unwatchLock);
    g_unwatchLater.push_back(listening);
  }
}

void ShowMessageBox(const char* text, const char* caption, BoxIcon icon) {
  // Before any window, the caller is the thread that will own the user interface.
  if (QCoreApplication::instance() == nullptr && !uiqt::EnsureApp()) return;
  OnUi([&] {
    QMessageBox box(icon == BoxIcon::kError ? QMessageBox::Critical : QMessageBox::Warning,
                    QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                    QMessageBox::Ok);
    // Modal to nothing: the main window stays usable while the box is up.
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    box.show();
    loop.exec();
  });
}

}  // namespace ui
