// The passphrase item of the Win32 main window (private to ui/win32).
#pragma once
#include "ui/win32/win32_ui.h"

namespace ui {
namespace win32 {

// The system command of the passphrase item (a multiple of 16 below 0xF000, as Windows asks).
constexpr UINT kSysPassphrase = 0x0C10;

// Adds the item to the dialog's system menu when a passphrase handler was given.
void AddPassphraseMenuItem(HWND hDlg);
// Asks for the passphrase (modal, the text not shown) and hands it to the handler.
void AskPassphrase(HWND hDlg);

}  // namespace win32
}  // namespace ui
