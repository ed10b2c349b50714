// The window faces' way to ask for the passphrase of secure connections: an item of the main
// window's own menu (Win32: the system menu, "パスワード..."; Qt: the window's right-click menu,
// "Passphrase...") that asks for a text without showing it. The dialog's controls stay as they are.
#pragma once

namespace ui {

// Called on the user-interface thread with the text typed (empty when the user left it empty);
// the face wipes its own copy after the call returns. Not called when the user cancels.
using SecretHandler = void (*)(const char* text, void* ctx);

// Gives the item to every main window made after this call, with fn as what it hands the text
// to. Call before the window is made.
void SetPassphraseHandler(SecretHandler fn, void* ctx);

}  // namespace ui
