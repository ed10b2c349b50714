// The real main window of corvane.exe under Wine: layout, the first log line, the own address,
// drops into the queue, the Delete key, the Enter key, resizing and closing.
#include "tests/wine/win_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// GetWindowRect gives screen coordinates; mapping the rectangle as two points turns them into the
// dialog's client coordinates, which the layout table uses.
RECT ClientRectOf(int id) {
  HWND dlg = static_cast<HWND>(g_wnd.m_hWnd);
  RECT rc;
  GetWindowRect(GetDlgItem(dlg, id), &rc);
  MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

// All tests share one window, made once for the suite, so queue, log, size and address field carry
// over from test to test. A test that needs an empty queue clears it itself. The last test closes
// the window, so one placed after it would fail in SetUp; TearDownTestSuite closes only a window
// that is still open.
class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_save = harness::MakeTempFolder("save") + "表";  // a folder ending in the trail byte 0x5C
    s_bStarted = harness::StartMainWindow(s_save.c_str());
  }
  static void TearDownTestSuite() {
    if (g_wnd.m_hWnd) harness::CloseMainWindow(5000);
  }
  void SetUp() override { ASSERT_TRUE(s_bStarted && g_wnd.m_hWnd); }
  static HWND Dlg() { return static_cast<HWND>(g_wnd.m_hWnd); }
  static HWND Queue() { return static_cast<HWND>(g_wnd.m_hQueue); }
  static std::vector<std::string> QueueLines() { return harness::ListLines(g_wnd.m_hQueue); }
  static void ClearQueue() { SendMessageA(Queue(), LB_RESETCONTENT, 0, 0); }

  // Checks each control against the layout table for a client area of w x h.
  static void ExpectLayout(int w, int h) {
    // The two lists share h - 50 pixels, from y = 30 down to h - 20. With h = 163, L is 56:
    // control 102 takes 30 to 86 and control 101 the remaining 57, odd pixel included. The widths
    // work likewise: 104 gets w - w / 2, so that 103 and 104 together fill an odd width.
    const int L = (h - 50) / 2;
    const struct {
      int id, x, y, cx, cy;
    } table[] = {
        {100, 0, 0, 18, 18},         {105, 18, 0, w - 98, 18},          {106, w - 80, 0, 40, 18},
        {107, w - 40, 0, 40, 18},    {103, 0, 19, w / 2, 11},           {104, w / 2, 19, w - w / 2, 11},
        {102, 0, 30, w, L},          {101, 0, 30 + L, w, (h - 50) - L},
    };
    for (const auto& t : table) {
      const RECT rc = ClientRectOf(t.id);
      EXPECT_EQ(rc.left, t.x) << t.id;
      EXPECT_EQ(rc.top, t.y) << t.id;
      EXPECT_EQ(rc.right - rc.left, t.cx) << t.id;
      EXPECT_EQ(rc.bottom - rc.top, t.cy) << t.id;
    }
    // Only the bottom edge and the width are checked here; the bar's height is left open.
    const RECT status = ClientRectOf(108);
    EXPECT_EQ(status.bottom, h) << "the status bar docks at the bottom";
    EXPECT_EQ(status.right - status.left, w);
  }

  static std::string s_save;
  static bool s_bStarted;
};
std::string MainWindow::s_save;
bool MainWindow::s_bStarted = false;

TEST_F(MainWindow, OpensAtItsPlaceWithTheTableLayout) {
  char caption[64];
  GetWindowTextA(Dlg(), caption, sizeof caption);
  EXPECT_STREQ(caption, "Corvane 0.5");
  EXPECT_TRUE(IsWindowVisible(Dlg()));
  RECT rc;
  GetWindowRect(Dlg(), &rc);
  EXPECT_EQ(rc.left, 100);
  EXPECT_EQ(rc.top, 100);
  EXPECT_EQ(rc.right - rc.left, 300);
  EXPECT_EQ(rc.bottom - rc.top, 200);
  RECT client;
  // The client size depends on the frame and caption, so it is read rather than derived from 300 x
  // 200.
  GetClientRect(Dlg(), &client);
  ExpectLayout(client.right, client.bottom);
  EXPECT_NE(SendMessageA(Dlg(), WM_GETICON, ICON_BIG, 0), 0);
}

TEST_F(MainWindow, FirstLogLineNamesTheSaveFolderAndTheFieldHoldsTheOwnAddress) {
  const std::vector<std::string> log = harness::ListLines(g_wnd.m_hLog);
  ASSERT_FALSE(log.empty());
  // "表" ends in the byte 0x5C, but that is its second byte, no separator: a backslash is appended.
  EXPECT_EQ(log[0], "保存先 [" + s_save + "\\]");
  EXPECT_EQ(std::string(g_szSaveDir), s_save + "\\");
  // The newest line is the selected one, which keeps the end of the log in view.
  EXPECT_EQ(SendMessageA(static_cast<HWND>(g_wnd.m_hLog), LB_GETCURSEL, 0, 0),
            static_cast<LRESULT>(log.size() - 1));
  char host[256], field[64];
  gethostname(host, sizeof host);
  const hostent* he = gethostbyname(host);
  ASSERT_NE(he, nullptr);
  GetDlgItemTextA(Dlg(), 105, field, sizeof field);
  EXPECT_STREQ(field, inet_ntoa(*reinterpret_cast<in_addr*>(he->h_addr_list[0])));
}

TEST_F(MainWindow, DropsQueueTheMarkerAndTheNames) {
  ClearQueue();
  // Both 表 and ソ have 0x5C as their second byte in CP932, so splitting these paths at every such
  // byte would cut the names apart.
  harness::PostDrop(Dlg(), {"C:\\data\\表\\a.txt", "C:\\data\\表\\ソフト"});
  harness::PostDrop(Queue(), {"C:\\data\\表\\a.txt"});  // a drop on the queue list itself
  // The drops are posted, so nothing is queued until the pump runs. The first gives a marker and
  // two names, the second a marker and one name: five entries. The folder is the same, yet the
  // second drop starts a group of its own.
  ASSERT_TRUE(harness::PumpUntil([] { return QueueLines().size() >= 5; }, 3000));
  const std::vector<std::string> expected = {">C:\\data\\表\\", "a.txt", "ソフト", ">C:\\data\\表\\", "a.txt"};
  EXPECT_EQ(QueueLines(), expected);
}

TEST_F(MainWindow, DeleteKeyRemovesAnEntryOrAWholeGroup) {
  ClearQueue();
  for (const char* e : {">C:\\a\\", "one", "two", ">C:\\b\\", "three"})
    SendMessageA(Queue(), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e));
  // SendMessageA runs the list's procedure before it returns, so the result can be checked without
  // pumping.
  auto pressDelete = [](int sel) {
    SendMessageA(Queue(), LB_SETCURSEL, static_cast<WPARAM>(sel), 0);
    SendMessageA(Queue(), WM_KEYDOWN, VK_DELETE, 0);
  };
  pressDelete(2);  // a relative entry alone
  EXPECT_EQ(QueueLines(), (std::vector<std::string>{">C:\\a\\", "one", ">C:\\b\\", "three"}));
  pressDelete(0);  // the first group up to the next marker, which stays
  EXPECT_EQ(QueueLines(), (std::vector<std::string>{">C:\\b\\", "three"}));
  // Index -1 clears the selection; the key must then leave both entries alone.
  SendMessageA(Queue(), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SendMessageA(Queue(), WM_KEYDOWN, VK_DELETE, 0);  // nothing selected
  EXPECT_EQ(QueueLines().size(), 2u);
  pressDelete(0);  // the last group to the end
  EXPECT_TRUE(QueueLines().empty());
  SendMessageA(Queue(), WM_KEYDOWN, VK_DELETE, 0);  // empty queue
  EXPECT_TRUE(QueueLines().empty());
}

TEST_F(MainWindow, ResizingLaysOutAgainButMinimizingDoesNot) {
  // SWP_NOMOVE and SWP_NOZORDER make the call ignore the position and the null window; only the
  // size changes.
  SetWindowPos(Dlg(), nullptr, 0, 0, 420, 333, SWP_NOMOVE | SWP_NOZORDER);
  harness::PumpFor(50);
  RECT client;
  GetClientRect(Dlg(), &client);
  ExpectLayout(client.right, client.bottom);
  const RECT before = ClientRectOf(102);
  ShowWindow(Dlg(), SW_MINIMIZE);
  harness::PumpFor(50);
  // A layout for a client area of height 0 would give L = (0 - 50) / 2 = -25, so the list has to
  // keep the size it had before.
  const RECT during = ClientRectOf(102);
  EXPECT_EQ(during.right - during.left, before.right - before.left);
  EXPECT_EQ(during.bottom - during.top, before.bottom - before.top);
  ShowWindow(Dlg(), SW_RESTORE);
  harness::PumpFor(50);
  GetClientRect(Dlg(), &client);
  ExpectLayout(client.right, client.bottom);
}

TEST_F(MainWindow, EnterInTheAddressFieldPressesConnect) {
  HWND edit = GetDlgItem(Dlg(), 105);
  char own[64];
  GetWindowTextA(edit, own, sizeof own);
  const std::string field = std::string(own) + ":0";  // the own address: listen, on a port of the system's choice
  SetWindowTextA(edit, field.c_str());
  SetFocus(edit);
  // Counted before the key is posted, so that the wait below ends on a new line and not on one
  // from an earlier test.
  const std::size_t n = harness::ListLines(g_wnd.m_hLog).size();
  // Posted, not sent: Enter becomes a press of the default button in IsDialogMessageA, which sees
  // only messages that the pump takes from the queue.
  PostMessageA(edit, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(harness::PumpUntil([&] { return harness::ListLines(g_wnd.m_hLog).size() > n; }, 3000));
  EXPECT_EQ(harness::ListLines(g_wnd.m_hLog).back(), "接続を待っています... (port 0)");
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(Dlg(), 106))) << "Connect is grey while listening";
  SendMessageA(Dlg(), WM_COMMAND, 107, 0);  // Disconnect
  EXPECT_EQ(harness::ListLines(g_wnd.m_hLog).back(), "切断しました");
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(Dlg(), 106)));
  // Puts the plain own address back, since the window is shared.
  SetWindowTextA(edit, own);
}

TEST_F(MainWindow, EscapeDoesNotCloseAndClosingEndsTheLoopWithZero) {
  // The dialog manager turns Escape into an IDCANCEL command, which must leave the window open.
  PostMessageA(GetDlgItem(Dlg(), 105), WM_KEYDOWN, VK_ESCAPE, 0);
  harness::PumpFor(100);
  ASSERT_NE(g_wnd.m_hWnd, nullptr);
  EXPECT_EQ(harness::CloseMainWindow(5000), 0);
  EXPECT_EQ(g_wnd.m_hWnd, nullptr);
}

}  // namespace
