// The main window of the Qt face: its nine controls and the routing of Qt's events to the
// dialog procedure and to the procedure installed on a control.
#include "ui/qt/qt_window.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStatusBar>
#include <QUrl>

#include "ui/secret_menu.h"

namespace uiqt {
namespace {

// The key that a control's procedure is handling right now, and whether it was handed back.
Node* g_pKeyNode = nullptr;
bool g_bKeyPassed = false;
// A key that DefaultControlProc makes up itself goes to the widget without the procedure.
Node* g_pSyntheticKeyNode = nullptr;

// The template's control rectangles in dialog units (x, y, width, height), by id - 100.
struct TemplateRect {
  int x, y, w, h;
};
constexpr TemplateRect kTemplate[9] = {
    {6, 110, 16, 10}, {2, 72, 116, 32}, {2, 32, 116, 36}, {10, 20, 46, 10}, {66, 20, 52, 10},
    {2, 2, 66, 12},   {72, 2, 36, 12},  {110, 2, 32, 12}, {0, 168, 164, 10}};

// Dialog units to pixels for a 9-point font at 96 dots per inch.
int UnitsToX(int du) { return du * 3 / 2; }
int UnitsToY(int du) { return du * 13 / 8; }

std::intptr_t PackSize(int w, int h) {
  return static_cast<std::intptr_t>((static_cast<unsigned>(w) & 0xFFFFu) |
                                    ((static_cast<unsigned>(h) & 0xFFFFu) << 16));
}

// A local path as the logic takes it. A folder's trailing slash is cut, so that the folder part
// of the path is its parent and the name is the folder's own.
std::string PathOf(const QString& local) {
  std::string path = QFile::encodeName(local).toStdString();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The local paths of a drag's URLs; other URLs are left out.
std::vector<std::string> LocalPaths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    const QString local = url.toLocalFile();
    if (!local.isEmpty()) paths.push_back(PathOf(local));
  }
  return paths;
}

// The file dialogs behind the queue list's menu: the chosen files, or the one chosen folder.
QStringList ChooseWithDialog(QWidget* parent, bool bFolder) {
  if (!bFolder) return QFileDialog::getOpenFileNames(parent, QStringLiteral("Add files"));
  const QString folder = QFileDialog::getExistingDirectory(parent, QStringLiteral("Add folder"));
  return folder.isEmpty() ? QStringList() : QStringList{folder};
}

PathChooser g_pfnChooser = nullptr;  // null: the file dialogs

ui::SecretHandler g_pfnSecret = nullptr;  // the passphrase item's receiver; null: no item
void* g_pSecretCtx = nullptr;

// The passphrase item: asks for the text without showing it and hands it on; wipes its copies.
void AskPassphrase(QWidget* window) {
  bool bOk = false;
  QString text = QInputDialog::getText(window, QStringLiteral("Passphrase"),
                                       QStringLiteral("Passphrase of secure connections, the same as the other "
                                                      "end's (empty: none):"),
                                       QLineEdit::Password, QString(), &bOk);
  QByteArray utf8 = text.toUtf8();
  if (bOk && g_pfnSecret != nullptr) g_pfnSecret(utf8.constData(), g_pSecretCtx);
  utf8.fill('\0');
  text.fill(QChar(0));
}

Node* MakeControl(DialogNode* dlg, int id, Kind kind, QWidget* widget) {
  auto* node = new Node;  // kept for the life of the process, see Node
  node->kind = kind;
  node->nId = id;
  node->pDlg = dlg;
  node->pWidget = widget;
  const TemplateRect& r = kTemplate[id - ui::ID_KEEP_FOLDERS];
  node->nX = UnitsToX(r.x);
  node->nY = UnitsToY(r.y);
  node->nWidth = UnitsToX(r.w);
  node->nHeight = UnitsToY(r.h);
  widget->setGeometry(node->nX, node->nY, node->nWidth, node->nHeight);
  // No control takes part in Tab order; a click still gives the focus.
  widget->setFocusPolicy(kind == Kind::kProgress || kind == Kind::kStatus ? Qt::NoFocus : Qt::ClickFocus);
  dlg->controls[id - ui::ID_KEEP_FOLDERS] = node;
  return node;
}

QListWidget* MakeList(QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setUniformItemSizes(true);
  list->setFrameShape(QFrame::StyledPanel);
  list->setFrameShadow(QFrame::Sunken);
  return list;
}

QProgressBar* MakeBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  return bar;
}

QPushButton* MakeButton(DialogNode* dlg, QWidget* parent, int id, const char* text) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setAutoDefault(false);
  Node* node = MakeControl(dlg, id, Kind::kButton, button);
  QObject::connect(button, &QPushButton::clicked, parent, [dlg, node, id]() {
    Deliver(dlg, ui::MSG_COMMAND, static_cast<ui::WParam>(id), reinterpret_cast<ui::LParam>(node));
  });
  return button;
}

}  // namespace

Node* LiveNode(ui::Handle h) {
  auto* node = static_cast<Node*>(h);
  if (node == nullptr || node->nMagic != Node::kMagic || !node->bAlive.load()) return nullptr;
  return node;
}

Node* ControlNode(DialogNode* dlg, int id) {
  const int index = id - ui::ID_KEEP_FOLDERS;
  if (dlg == nullptr || index < 0 || index >= static_cast<int>(dlg->controls.size())) return nullptr;
  return dlg->controls[index];
}

std::intptr_t Deliver(DialogNode* dlg, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  if (dlg == nullptr || !dlg->bAlive.load() || dlg->pfnDlgProc == nullptr) return 0;
  return dlg->pfnDlgProc(dlg, msg, wParam, lParam);
}

DialogWidget::DialogWidget(DialogNode* node) : QWidget(nullptr), m_pNode(node) {}

void DialogWidget::DeliverSize(bool bForce) {
  if (m_pNode == nullptr) return;
  const int w = width();
  const int h = height();
  if (!bForce && w == m_nLastWidth && h == m_nLastHeight) return;
  m_nLastWidth = w;
  m_nLastHeight = h;
  Deliver(m_pNode, ui::MSG_SIZE, 0, PackSize(w, h));
}

void DialogWidget::RouteKeys(QWidget* control) { control->installEventFilter(this); }

void DialogWidget::RouteDrops(QWidget* control) {
  control->setAcceptDrops(true);
  control->installEventFilter(this);
  if (auto* view = qobject_cast<QAbstractItemView*>(control)) {
    view->viewport()->setAcceptDrops(true);
    view->viewport()->installEventFilter(this);
  }
}

void DialogWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (!m_bMinimized && !isMinimized()) DeliverSize(false);
}

void DialogWidget::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() != QEvent::WindowStateChange || m_pNode == nullptr) return;
  const bool bMinimized = (windowState() & Qt::WindowMinimized) != 0;
  if (bMinimized && !m_bMinimized) {
    m_bMinimized = true;
    Deliver(m_pNode, ui::MSG_SIZE, ui::SIZE_MINIMIZED, 0);
  } else if (!bMinimized && m_bMinimized) {
    m_bMinimized = false;
    DeliverSize(true);  // restoring lays out again, like SIZE_RESTORED
  }
}

void DialogWidget::closeEvent(QCloseEvent* e) {
  // The dialog procedure decides; its Destroy takes the window down.
  e->ignore();
  Deliver(m_pNode, ui::MSG_CLOSE, 0, 0);
}

void DialogWidget::keyPressEvent(QKeyEvent* e) {
  if (m_pNode == nullptr) return QWidget::keyPressEvent(e);
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // Enter presses the focused push button, else the default one (Connect).
      Node* disconnect = ControlNode(m_pNode, ui::ID_DISCONNECT);
      Node* connect = ControlNode(m_pNode, ui::ID_CONNECT);
      Node* target = (disconnect && focusWidget() == disconnect->pWidget) ? disconnect : connect;
      if (auto* button = qobject_cast<QPushButton*>(target ? target->pWidget.data() : nullptr)) {
        if (button->isEnabled()) button->click();
      }
      e->accept();
      return;
    }
    case Qt::Key_Escape:
      e->accept();  // no cancel command: Escape does nothing
      return;
    default:
      QWidget::keyPressEvent(e);
  }
}

bool DialogWidget::OnDropOrDrag(QEvent* e) {
  auto* drop = static_cast<QDropEvent*>(e);  // QDragEnterEvent and QDragMoveEvent derive from it
  std::vector<std::string> paths = LocalPaths(drop->mimeData());
  if (paths.empty()) {
    drop->ignore();
    return true;
  }
  drop->setDropAction(Qt::CopyAction);
  drop->accept();
  if (e->type() == QEvent::Drop) DeliverDrop(std::move(paths));
  return true;
}

void DialogWidget::DeliverDrop(std::vector<std::string> paths) {
  if (m_pNode == nullptr || paths.empty()) return;
  auto* data = new DropData;  // freed by DropFinish
  data->paths = std::move(paths);
  Deliver(m_pNode, ui::MSG_DROPFILES, reinterpret_cast<ui::WParam>(data), 0);
}

void DialogWidget::AddChosenPaths(bool bFolder) {
  const QStringList chosen = g_pfnChooser ? g_pfnChooser(bFolder) : ChooseWithDialog(this, bFolder);
  std::vector<std::string> paths;
  for (const QString& local : chosen) {
    if (!local.isEmpty()) paths.push_back(PathOf(local));
  }
  DeliverDrop(std::move(paths));  // as a drop of the same paths
}

void SetPathChooser(PathChooser fn) { g_pfnChooser = fn; }

void DialogWidget::dragEnterEvent(QDragEnterEvent* e) { OnDropOrDrag(e); }
void DialogWidget::dragMoveEvent(QDragMoveEvent* e) { OnDropOrDrag(e); }
void DialogWidget::dropEvent(QDropEvent* e) { OnDropOrDrag(e); }

bool DialogWidget::focusNextPrevChild(bool /*next*/) { return false; }

bool DialogWidget::eventFilter(QObject* watched, QEvent* e) {
  if (m_pNode == nullptr) return false;
  switch (e->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return OnDropOrDrag(e);
    case QEvent::KeyPress:
      for (Node* node : m_pNode->controls) {
        if (node && node->pWidget == watched && node->pfnProc) return OnControlKey(node, static_cast<QKeyEvent*>(e));
      }
      return false;
    default:
      return false;
  }
}

bool DialogWidget::OnControlKey(Node* node, QKeyEvent* e) {
  if (g_pSyntheticKeyNode == node) return false;
  const ui::WParam vk = VirtualKeyOf(e->key());
  if (vk == 0) return false;
  Node* outerNode = g_pKeyNode;
  const bool bOuterPassed = g_bKeyPassed;
  g_pKeyNode = node;
  g_bKeyPassed = false;
  const ui::LParam lParam = 1 | (e->isAutoRepeat() ? (1 << 30) : 0);
  node->pfnProc(node, ui::MSG_KEYDOWN, vk, lParam);
  const bool bPassed = g_bKeyPassed;
  g_pKeyNode = outerNode;
  g_bKeyPassed = bOuterPassed;
  return !bPassed;  // taken unless the chain handed it back to the widget
}

namespace {
struct KeyPair {
  int qt;
  ui::WParam vk;
};
constexpr KeyPair kKeys[] = {
    {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09},    {Qt::Key_Return, 0x0D},   {Qt::Key_Enter, 0x0D},
    {Qt::Key_Escape, 0x1B},    {Qt::Key_Space, 0x20},  {Qt::Key_PageUp, 0x21},   {Qt::Key_PageDown, 0x22},
    {Qt::Key_End, 0x23},       {Qt::Key_Home, 0x24},   {Qt::Key_Left, 0x25},     {Qt::Key_Up, 0x26},
    {Qt::Key_Right, 0x27},     {Qt::Key_Down, 0x28},   {Qt::Key_Insert, 0x2D},   {Qt::Key_Delete, 0x2E},
};
}  // namespace

ui::WParam VirtualKeyOf(int qtKey) {
  if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)) {
    return static_cast<ui::WParam>(qtKey);  // the same codes
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return 0x70 + static_cast<ui::WParam>(qtKey - Qt::Key_F1);
  for (const KeyPair& k : kKeys) {
    if (k.qt == qtKey) return k.vk;
  }
  return 0;
}

int QtKeyOf(ui::WParam vk) {
  if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A)) return static_cast<int>(vk);
  if (vk >= 0x70 && vk <= 0x7B) return Qt::Key_F1 + static_cast<int>(vk - 0x70);
  for (const KeyPair& k : kKeys) {
    if (k.vk == vk) return k.qt;
  }
  return 0;
}

std::intptr_t DefaultControlProc(ui::Handle ctrl, unsigned msg, ui::WParam wParam, ui::LParam /*lParam*/) {
  if (msg != ui::MSG_KEYDOWN) return 0;
  Node* node = LiveNode(ctrl);
  if (node == nullptr) return 0;
  if (g_pKeyNode == node) {
    g_bKeyPassed = true;  // the widget handles the key it is being given
    return 0;
  }
  // A key that did not come from the widget: give it one.
  const int key = QtKeyOf(wParam);
  if (key == 0 || node->pWidget == nullptr) return 0;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  Node* outer = g_pSyntheticKeyNode;
  g_pSyntheticKeyNode = node;
  QCoreApplication::sendEvent(node->pWidget, &press);
  g_pSyntheticKeyNode = outer;
  return 0;
}

}  // namespace uiqt

namespace ui {

void SetPassphraseHandler(SecretHandler fn, void* ctx) {
  uiqt::g_pfnSecret = fn;
  uiqt::g_pSecretCtx = ctx;
}

}  // namespace ui

namespace uiqt {

void BuildMainWindow(DialogNode* dlg, QWidget* owner) {
  auto* window = new DialogWidget(dlg);
  if (owner) {
    window->setParent(owner, Qt::Window);
  }
  // Caption, system menu, minimize box and sizing border; no maximize box.
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  window->setWindowTitle(QStringLiteral("Corvane 0.5"));
  QFont font = window->font();
  font.setPointSize(9);
  window->setFont(font);
  window->setAcceptDrops(true);
  window->resize(UnitsToX(164), UnitsToY(180));
  dlg->pWidget = window;
  dlg->pWindow = window;
  dlg->controls.assign(9, nullptr);

  MakeControl(dlg, ui::ID_KEEP_FOLDERS, Kind::kCheckBox, new QCheckBox(window));
  auto* check = qobject_cast<QCheckBox*>(dlg->controls[0]->pWidget.data());
  check->setToolTip(QStringLiteral("Keep the sender's folder path: files that arrive go below the save "
                                   "folder under the folder they came from"));
  // Every change, the user's or a program's, is known to workers without a call to this thread.
  QObject::connect(check, &QCheckBox::toggled, window, [node = dlg->controls[0]](bool bOn) { node->bChecked.store(bOn); });
  QObject::connect(check, &QCheckBox::clicked, window, [dlg]() {
    Node* node = ControlNode(dlg, ui::ID_KEEP_FOLDERS);
    Deliver(dlg, ui::MSG_COMMAND, ui::ID_KEEP_FOLDERS, reinterpret_cast<ui::LParam>(node));
  });
  QListWidget* queue = MakeList(window);
  MakeControl(dlg, ui::ID_QUEUE, Kind::kList, queue);
  // The queue's menu adds files or a folder as a drop of them on the window does.
  auto* addFiles = new QAction(QStringLiteral("Add files..."), queue);
  auto* addFolder = new QAction(QStringLiteral("Add folder..."), queue);
  QObject::connect(addFiles, &QAction::triggered, window, [window] { window->AddChosenPaths(false); });
  QObject::connect(addFolder, &QAction::triggered, window, [window] { window->AddChosenPaths(true); });
  queue->addAction(addFiles);
  queue->addAction(addFolder);
  queue->setContextMenuPolicy(Qt::ActionsContextMenu);
  MakeControl(dlg, ui::ID_LOG, Kind::kList, MakeList(window));
  if (g_pfnSecret != nullptr) {  // the window's own menu: a right click where no control has one
    auto* passphrase = new QAction(QStringLiteral("Passphrase..."), window);
    QObject::connect(passphrase, &QAction::triggered, window, [window] { AskPassphrase(window); });
    window->addAction(passphrase);
    window->setContextMenuPolicy(Qt::ActionsContextMenu);
  }
  QProgressBar* sendBar = MakeBar(window);
  sendBar->setToolTip(QStringLiteral("The file being sent"));
  MakeControl(dlg, ui::ID_SEND_PROGRESS, Kind::kProgress, sendBar);
  QProgressBar* recvBar = MakeBar(window);
  recvBar->setToolTip(QStringLiteral("The file being received"));
  MakeControl(dlg, ui::ID_RECV_PROGRESS, Kind::kProgress, recvBar);
  MakeControl(dlg, ui::ID_ADDRESS, Kind::kEdit, new QLineEdit(window));
  MakeButton(dlg, window, ui::ID_CONNECT, "接続");
  MakeButton(dlg, window, ui::ID_DISCONNECT, "切断");

  auto* status = new QStatusBar(window);
  status->setSizeGripEnabled(false);
  auto* label = new QLabel(QString::fromUtf8("送/受"), status);
  label->setObjectName(QStringLiteral("statusText"));
  status->addWidget(label, 1);
  Node* statusNode = MakeControl(dlg, ui::ID_STATUS, Kind::kStatus, status);
  statusNode->strText = "送/受";
  status->setGeometry(0, window->height() - kStatusBarHeight, window->width(), kStatusBarHeight);
}

}  // namespace uiqt
