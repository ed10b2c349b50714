// The headless dialog window IDD_MAIN: creation, destruction and the window-wide operations.
#include <cstring>

#include "ui/headless/backend.h"

namespace ui {
namespace {

using headless::Rect;
using namespace headless::detail;

// Builds the one dialog and its controls from a fixed table and carries out the operations that
// act on it. A handle is a plain Wnd pointer, looked up in the shared set wnds under the data lock
// before use. Changes go through Exec, while creation takes the execution lock itself. Window
// procedures are called with the data lock released, because they may call operations that take
// this non-recursive lock again.
struct ControlTemplate {
  int id;
  Kind kind;
  const char* text;
  Rect rect;  // the template's rectangle (dialog units) until MoveControl places the control
};

// ControlLocked returns the first child with a matching id, so an id must appear only once here.
const ControlTemplate kControls[] = {
    {ID_KEEP_FOLDERS, Kind::kCheckBox, "", {6, 110, 16, 10}},
    {ID_QUEUE, Kind::kList, "", {2, 72, 116, 32}},
    {ID_LOG, Kind::kList, "", {2, 32, 116, 36}},
    {ID_SEND_PROGRESS, Kind::kProgress, "", {10, 20, 46, 10}},
    {ID_RECV_PROGRESS, Kind::kProgress, "", {66, 20, 52, 10}},
    {ID_ADDRESS, Kind::kEdit, "", {2, 2, 66, 12}},
    {ID_CONNECT, Kind::kButton, "接続", {72, 2, 36, 12}},
    {ID_DISCONNECT, Kind::kButton, "切断", {110, 2, 32, 12}},
    {ID_STATUS, Kind::kStatus, "送/受", {0, 168, 164, 10}},
};

constexpr const char* kCaption = "Corvane 0.5";

// Width goes in the low 16 bits and height in the next 16: 640 by 480 gives 0x01E00280. The masks
// keep a negative width from spilling into the height; -1 becomes 0xFFFF.
LParam PackSize(int width, int height) {
  return static_cast<LParam>((static_cast<std::uint32_t>(width) & 0xFFFFu) |
                             ((static_cast<std::uint32_t>(height) & 0xFFFFu) << 16));
}

// The dialog behind a handle, when it is a live window.
Wnd* LiveDialogLocked(Handle dlg) {
  // DestroyDialogWindow leaves the dialog in wnds and only marks it, so being found there does not
  // prove it is live.
  Wnd* w = FindLocked(dlg);
  return (w != nullptr && w->kind == Kind::kDialog && !w->destroyed) ? w : nullptr;
}

}  // namespace

Handle CreateDialogWindow(Handle owner, const char* templateName, WindowProc proc) {
  (void)owner;
  if (templateName == nullptr || std::strcmp(templateName, "IDD_MAIN") != 0) return nullptr;
  State& s = St();
  // Held until MSG_INITDIALOG has been handled, so no queued closure runs on a half-initialised
  // dialog. It is recursive, so the procedure can run operations itself.
  std::lock_guard<std::recursive_mutex> ex(s.exec);
  Wnd* dlg;
  {
    std::lock_guard<std::mutex> lk(s.data);
    if (s.window != nullptr) return nullptr;  // one window at a time
    dlg = new Wnd;
    dlg->kind = Kind::kDialog;
    dlg->text = kCaption;
    dlg->proc = proc;
    s.wnds.insert(dlg);
    for (const ControlTemplate& t : kControls) {
      Wnd* c = new Wnd;
      c->kind = t.kind;
      c->id = t.id;
      c->parent = dlg;
      c->text = t.text;
      c->rect = t.rect;
      c->proc = t.kind == Kind::kList ? DefaultListProc : DefaultControlProc;
      dlg->children.push_back(c);
      s.wnds.insert(c);
    }
    s.window = dlg;
    // Survives destruction, unlike window, so InspectedLocked can still find the dialog
    // afterwards.
    s.last = dlg;
    // From here operations of this thread run directly, while those of other threads queue even
    // before the loop starts.
    s.uiThread = std::this_thread::get_id();
    s.hasUiThread = true;
    s.loopEnded = false;
  }
  if (proc != nullptr) proc(dlg, MSG_INITDIALOG, 0, 0);
  return dlg;
}

void ShowDialogWindow(Handle dlg) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = LiveDialogLocked(dlg)) w->visible = true;
  });
}

void DestroyDialogWindow(Handle dlg) {
  bool runLeftovers = false;
  Exec([&] {
    State& s = St();
    WindowProc proc;
    {
      std::lock_guard<std::mutex> lk(s.data);
      Wnd* w = LiveDialogLocked(dlg);
      if (w == nullptr) return;
      proc = w->proc;
    }
    // Sent while the dialog still counts as live, so the handler can still read and change it.
    if (proc != nullptr) proc(dlg, MSG_DESTROY, 0, 0);
    std::lock_guard<std::mutex> lk(s.data);
    Wnd* w = static_cast<Wnd*>(dlg);
    w->destroyed = true;
    w->visible = false;
    if (s.window == w) s.window = nullptr;
    // Removes only messages, freeing the data of undelivered drops; closures stay queued because
    // their callers wait on them.
    DropMessagesForLocked(s, w);
    s.watches.clear();  // nobody to notify any more
    runLeftovers = !s.loopRunning;
  });
  // With no loop to run them, closures still queued run now so that no caller waits for ever.
  if (runLeftovers) RunQueuedClosures();
}

// Needs no turn on the user-interface thread, and still finds the controls of a destroyed dialog.
Handle GetControl(Handle dlg, int id) {
  std::lock_guard<std::mutex> lk(St().data);
  return ControlLocked(FindLocked(dlg), id);
}

void SetWindowRect(Handle dlg, int x, int y, int width, int height) {
  Exec([&] {
    State& s = St();
    WindowProc proc;
    {
      std::lock_guard<std::mutex> lk(s.data);
      Wnd* w = LiveDialogLocked(dlg);
      if (w == nullptr) return;
      w->rect = Rect{x, y, width, height};
      w->client = Rect{0, 0, width, height};  // no frame: the client area is the whole window
      proc = w->proc;
    }
    if (proc != nullptr) proc(dlg, MSG_SIZE, 0, PackSize(width, height));
  });
}

void SetLargeIcon(Handle dlg, int iconId) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = LiveDialogLocked(dlg)) w->iconId = iconId;
  });
}

void InvalidateClient(Handle dlg) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    if (Wnd* w = LiveDialogLocked(dlg)) ++w->invalidates;
  });
}

// Only records the forwarded values; the status bar's rectangle stays as it was.
void ForwardSize(Handle statusBar, WParam kind, LParam packedSize) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindLocked(statusBar);
    if (w == nullptr || w->kind != Kind::kStatus) return;
    w->hasForward = true;
    w->fwdKind = kind;
    w->fwdSize = packedSize;
  });
}

void MoveControl(Handle ctrl, int x, int y, int width, int height) {
  Exec([&] {
    std::lock_guard<std::mutex> lk(St().data);
    Wnd* w = FindLocked(ctrl);
    if (w != nullptr) w->rect = Rect{x, y, width, height};
  });
}

}  // namespace ui
