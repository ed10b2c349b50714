// Entry of the Linux desktop window: the first argument, when given, is the save folder;
// --help and --version answer on standard output without opening a window.
// The Qt face makes its application object when the window is created.
#include <cstdio>
#include <cstring>

#include "app/mywnd.h"
#include "link/secure_link.h"
#include "ui/secret_menu.h"   

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.5"
#endif

namespace {

constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: corvane [SAVE-FOLDER]\n"
    "       corvane --help | --version\n"
    "\n"
    "Opens the Corvane window. It sends the files and folders of its queue (dropped on the\n"
    "window, or added with the queue list's menu: Add files..., Add folder...) to one other\n"
    "computer over one connection and, at the same time, saves whatever that computer sends\n"
    "below SAVE-FOLDER (default: \"Received Files\" in the current folder).\n"
    "\n"
    "Connect (接続) with the address field unchanged (this computer's own address) waits for a\n"
    "peer on port 10000 (add :PORT for another one); any other ADDRESS[:PORT] connects to it.\n"
    "Disconnect (切断) ends the connection. The check box keeps the sender's folder path below\n"
    "the save folder.\n"
    "\n"
    "A save folder whose name begins with '-' is written with its path: ./-name.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the program's name and version\n";

}  // namespace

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

int main(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::strcmp(arg, "--version") == 0) {
    std::fputs("corvane " CORVANE_VERSION "\n", stdout);
    return 0;
  }
  if (arg[0] == '-') {
    // An option it does not know, never a folder named like one.
    std::fprintf(stderr, "corvane: unknown option %s\nTry 'corvane --help'.\n", arg);
    return kExitUsage;
  }
  UseWindowPassphrase();
  return RunMainWindow(arg);
}
