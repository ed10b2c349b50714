// The main window of the Qt face: the handles that the ui layer hands out and the widget that
// turns Qt's events into the dialog procedure's messages. User-interface thread only, except
// where a member says otherwise.
#pragma once
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "ui/ui.h"

class QPushButton;

namespace uiqt {

// The status bar's own height; the layout leaves 20 pixels for it under the lists.
constexpr int kStatusBarHeight = 20;

enum class Kind { kDialog, kCheckBox, kList, kProgress, kEdit, kButton, kStatus };

struct DialogNode;

// What a ui::Handle points to. Nodes are never freed (a worker may still hold a handle after
// the window is gone); a node whose window is gone has bAlive false and a null widget.
struct Node {
  std::uint32_t nMagic = kMagic;
  Kind kind = Kind::kDialog;
  int nId = 0;
  DialogNode* pDlg = nullptr;
  QPointer<QWidget> pWidget;
  std::atomic<bool> bAlive{true};

  // Geometry as last moved, negative sizes kept as given.
  int nX = 0, nY = 0, nWidth = 0, nHeight = 0;
  // The window procedure installed by SubclassControl; null until then.
  ui::WindowProc pfnProc = nullptr;

  // Progress bars.
  int nLow = 0, nHigh = 100, nStep = 1;
  // Newest values set from any thread, and whether an update of the widget is scheduled.
  std::atomic<int> nPos{0};
  std::atomic<bool> bPosScheduled{false};
  PlatLock textLock;
  std::string strText;  // under textLock (status bar)
  std::atomic<bool> bTextScheduled{false};
  // Check boxes: the state after the last change, for workers.
  std::atomic<bool> bChecked{false};

  static constexpr std::uint32_t kMagic = 0x43515457;  // "CQTW"
};

class DialogWidget;

// What a drop handle (MSG_DROPFILES' wParam) points to: the local paths of one drop.
struct DropData {
  std::uint32_t nMagic = kMagic;
  std::vector<std::string> paths;
  static constexpr std::uint32_t kMagic = 0x43515444;  // "CQTD"
};

struct DialogNode : Node {
  ui::WindowProc pfnDlgProc = nullptr;
  std::vector<Node*> controls;  // by id - 100
  DialogWidget* pWindow = nullptr;
  int nForwardedSizes = 0;  // size messages handed to the status bar
};

// Turns a handle into a node; null for null, foreign or destroyed handles.
Node* LiveNode(ui::Handle h);
// The control node with an id, or null.
Node* ControlNode(DialogNode* dlg, int id);

// Hands a message to the dialog procedure (user-interface thread) while the window lives.
std::intptr_t Deliver(DialogNode* dlg, unsigned msg, ui::WParam wParam, ui::LParam lParam);

// The top-level window: no dialog class, so Escape does nothing; every event of interest goes
// to the dialog procedure as the message the logic knows.
class DialogWidget : public QWidget {
 public:
  explicit DialogWidget(DialogNode* node);
  void ForgetNode() { m_pNode = nullptr; }
  // Delivers MSG_SIZE for the present client size unless it was the last one delivered.
  void DeliverSize(bool bForce);
  // Installs the key and drop routing on a control.
  void RouteKeys(QWidget* control);
  void RouteDrops(QWidget* control);
  // Hands local paths to the dialog procedure as MSG_DROPFILES, as a drop of them does.
  void DeliverDrop(std::vector<std::string> paths);
  // The queue list's menu: asks for files (or a folder) and adds them as a drop of them does.
  void AddChosenPaths(bool bFolder);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool OnControlKey(Node* node, QKeyEvent* e);
  bool OnDropOrDrag(QEvent* e);

  DialogNode* m_pNode;
  int m_nLastWidth = -1;
  int m_nLastHeight = -1;
  bool m_bMinimized = false;
};

// Gives the paths that the queue list's menu adds: fn(bFolder) in place of the file dialogs
// (null: the dialogs again). An empty list is a cancelled choice.
using PathChooser = QStringList (*)(bool bFolder);
void SetPathChooser(PathChooser fn);

// The Win32 virtual-key code of a Qt key, or 0 when it has none here.
ui::WParam VirtualKeyOf(int qtKey);
// The Qt key of a virtual-key code, or 0.
int QtKeyOf(ui::WParam vk);

// The procedure that SubclassControl returns for a control: hands a key back to the Qt widget.
std::intptr_t DefaultControlProc(ui::Handle ctrl, unsigned msg, ui::WParam wParam, ui::LParam lParam);

// Makes the widget and its nine controls for the dialog node (hidden).
void BuildMainWindow(DialogNode* dlg, QWidget* owner);

}  // namespace uiqt
