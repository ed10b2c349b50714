// CDLG: one modeless dialog window with its message loop and three virtual handlers.
#pragma once
#include "ui/ui.h"

class CDLG {
 public:
  CDLG();
  // Handlers, in slot order. The base versions do nothing and return true.
  virtual bool OnInitDialog(ui::WParam wParam, ui::LParam lParam);
  virtual bool OnNotify(ui::WParam wParam, ui::LParam lParam);
  virtual bool OnClose(ui::WParam wParam, ui::LParam lParam);

  // Makes the dialog from the template and shows it. False when a window exists already or the
  // window cannot be made. MSG_INITDIALOG reaches proc inside the call.
  bool Create(ui::Handle parent, const char* templateName, ui::WindowProc proc);
  // Destroys the window (MSG_DESTROY runs inside) and clears m_hWnd. Always true.
  bool Destroy();
  // Runs the loop until the quit message; returns the quit code.
  int MessageLoop();

  ui::Handle m_hWnd;     // the dialog window; null while there is none
  ui::Handle m_hParent;  // the owner given to Create; null for a top-level window
};
