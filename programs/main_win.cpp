// The entry of corvane.exe: the main window on the save folder named by the argument text.
#include "app/mywnd.h"
#include "link/protocol.h"
#include "link/secure_link.h"
#include "ui/secret_menu.h"   

  // The passphrase of secure connections: CORVANE_SECRET, and the window's menu item,
// which sets another one (or none) for the connections begun after it.
static void OnPassphraseTyped(const char* text, void*) {
  SetSecurePassphrase(text);
  g_wnd.AddLog(SecurePassphraseSet() ? "パスワードを設定しました (次の接続から暗号化します)"
                                     : "パスワードを解除しました (暗号化しません)");
}
static void UseWindowPassphrase() {
  SetSecurePassphraseFromEnvironment();
  ui::SetPassphraseHandler(OnPassphraseTyped, nullptr);
}

// A read that finds nothing does not poll the socket before it sleeps in the system's receive: on
// Windows every look at a socket is a call into the socket provider, under Wine a round trip to the
// server that the file calls of the other threads wait behind (1,000 small files out of the window:
// about a quarter fewer server requests in all).
static void UseBlockingSocketWaits() { SetReceiveSpin(0); }

// The windowed program's entry point as the run-time calls it (instance, previous instance,
// argument text, show state); only the argument text is used.
struct HINSTANCE__;
extern "C" int __stdcall WinMain(HINSTANCE__*, HINSTANCE__*, char* lpCmdLine, int) {
  UseWindowPassphrase();
  UseBlockingSocketWaits();
  return RunMainWindow(lpCmdLine ? lpCmdLine : "");
}
