/*
 * Wraps one modeless dialog: creation stores the handle that the message loop watches by address
 * and destruction clears.
 */
#include "framework/dlg.h"

CDLG::CDLG() : m_hWnd(nullptr), m_hParent(nullptr) {}

bool CDLG::OnInitDialog(ui::WParam, ui::LParam) { return true; }
bool CDLG::OnNotify(ui::WParam, ui::LParam) { return true; }
bool CDLG::OnClose(ui::WParam, ui::LParam) { return true; }

bool CDLG::Create(ui::Handle parent, const char* templateName, ui::WindowProc proc) {
  if (m_hWnd != nullptr) return false;  // one object makes one window at a time
  m_hParent = parent;
  ui::Handle hWnd = ui::CreateDialogWindow(parent, templateName, proc);
  // MSG_INITDIALOG has already run by now; a failed creation stores null, so Create can be
  // retried.
  m_hWnd = hWnd;
  if (hWnd == nullptr) return false;
  ui::ShowDialogWindow(hWnd);
  return true;
}

bool CDLG::Destroy() {
  ui::DestroyDialogWindow(m_hWnd);
  // Cleared only afterwards, so MSG_DESTROY handling still finds the handle.
  m_hWnd = nullptr;
  return true;
}

int CDLG::MessageLoop() { return ui::RunMessageLoop(&m_hWnd); }
