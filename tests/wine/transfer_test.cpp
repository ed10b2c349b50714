// One end of an end-to-end transfer: the real main window of corvane.exe under Wine, listening,
// with corvane-cli on Linux as the peer (started by transfer_with_cli.sh). Both ends send at once.
// CORVANE_E2E_DIR names the work folder (a Windows path ending in a backslash): win_src\ holds
// what this end sends, win_save\ is its save folder; the listening port goes to port.txt.
#include "tests/wine/win_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/secure_link.h"
#include "platform/net.h"

namespace {

// A log line in UTF-8, for the terminal that runs Wine.
std::string Readable(const std::string& cp932) {
  wchar_t w[2048];
  char out[4096];
  const int n = MultiByteToWideChar(932, 0, cp932.c_str(), -1, w, 2048);
  if (n <= 0 || WideCharToMultiByte(CP_UTF8, 0, w, -1, out, sizeof out, nullptr, nullptr) <= 0) return cp932;
  return out;
}

bool LogHas(const char* line) {
  for (const std::string& l : harness::ListLines(g_wnd.m_hLog))
    if (l == line) return true;
  return false;
}

TEST(Transfer, BothDirectionsAtOnceWithTheLinuxPeer) {
  const char* env = std::getenv("CORVANE_E2E_DIR");
  ASSERT_NE(env, nullptr) << "run through transfer_with_cli.sh";
  const std::string dir = env;
  const std::string save = dir + "win_save\\";
  // With CORVANE_SECRET (the secure run of the script) the window takes it as corvane.exe does.
  const bool bSecure = SetSecurePassphraseFromEnvironment();
  ASSERT_TRUE(harness::StartMainWindow(save.c_str()));
  HWND dlg = static_cast<HWND>(g_wnd.m_hWnd);

  // Queue the tree before the connection stands, as a user who drops first and connects after.
  harness::PostDrop(dlg, {dir + "win_src\\tree2", dir + "win_src\\単体.bin"});
  ASSERT_TRUE(harness::PumpUntil([] { return harness::ListLines(g_wnd.m_hQueue).size() == 3; }, 3000));

  char own[64];
  GetDlgItemTextA(dlg, 105, own, sizeof own);
  SetDlgItemTextA(dlg, 105, (std::string(own) + ":0").c_str());
  SendMessageA(dlg, WM_COMMAND, 106, 0);
  SockAddr4 addr{};
  ASSERT_NE(g_wnd.m_sockListen, kNoSocket);
  ASSERT_TRUE(SockGetLocalAddr(g_wnd.m_sockListen, &addr));
  {
    std::FILE* f = std::fopen((dir + "port.tmp").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%u\n", NetToHost16(addr.portNet));
    std::fclose(f);
    MoveFileA((dir + "port.tmp").c_str(), (dir + "port.txt").c_str());
  }

  // Sent and received whole, and the peer gone again.
  const bool bDone = harness::PumpUntil(
      [] { return LogHas("送信完了") && LogHas("受信完了") && LogHas("切断しました"); }, 120000);
  for (const std::string& l : harness::ListLines(g_wnd.m_hLog)) std::printf("  log: %s\n", Readable(l).c_str());
  EXPECT_TRUE(bDone);
  EXPECT_EQ(LogHas("パスワードを確認しました (暗号化)"), bSecure);
  // Worked off: at most the folder marker of the last group is left, put back when the connection ended.
  for (const std::string& e : harness::ListLines(g_wnd.m_hQueue)) EXPECT_EQ(e[0], '>') << Readable(e);
  for (const std::string& l : harness::ListLines(g_wnd.m_hLog)) {
    EXPECT_EQ(l.find("送信不能"), std::string::npos) << l;
  }
  EXPECT_EQ(harness::CloseMainWindow(10000), 0);
}

}  // namespace
