// The shell: save folder rule, window set-up and layout, CDLG and CTHREAD.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/mywnd.h"
#include "tests/common/window_fixture.h"
#include "ui/headless/headless.h"

using testing_support::WindowFixture;

namespace {

std::string SaveDir(const char* arg, const char* current) {
  char* p = BuildSaveDir(arg, current);
  std::string s = p;
  delete[] p;
  return s;
}

TEST(SaveFolder, FollowsTheArgumentRule) {
  struct Case {
    const char* arg;
    const char* current;
    const char* expected;
  } cases[] = {
      {"", "/work", "/work/Received Files/"},
      {"", "/", "/Received Files/"},
      {"\"/My Data\"", "/cwd", "/My Data/"},
      {"/My Data", "/cwd", "/My Data/"},
      {"/already/", "/cwd", "/already/"},
      {"\"/a\" ", "/cwd", "/a\"/"},  // the blank is the character dropped; the quote stays
      {"\"", "/cwd", "/cwd/Received Files/"},    // nothing between the quotes
      {"\"\"", "/cwd", "/cwd/Received Files/"},  // nothing between the quotes
      {"\"x\"", "/cwd", "x/"},
      {"rel", "/cwd", "rel/"},
  };
  for (const Case& c : cases) EXPECT_EQ(SaveDir(c.arg, c.current), c.expected) << "arg [" << c.arg << "]";
}

class ShellTest : public WindowFixture {};

TEST_F(ShellTest, SetUpShowsTheSaveFolderFirstAndLaysOutForItsSize) {
  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "保存先 [" + m_saveDir + "]");
  EXPECT_EQ(ui::headless::ListSelection(ui::ID_LOG), static_cast<int>(log.size()) - 1);
  EXPECT_EQ(ui::headless::ControlText(ui::ID_STATUS), "送/受");
  EXPECT_EQ(ui::headless::ControlText(ui::ID_CONNECT), "接続");
  EXPECT_EQ(ui::headless::LargeIconId(), 300);
  EXPECT_TRUE(ui::headless::AcceptsDrops(ui::ID_QUEUE));
  EXPECT_TRUE(ui::headless::IsSubclassed(ui::ID_QUEUE));
  int low = -1, high = -1, step = -1;
  ASSERT_TRUE(ui::headless::ProgressSettings(ui::ID_SEND_PROGRESS, &low, &high, &step));
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 100);
  EXPECT_EQ(step, 1);
  ui::headless::Rect r = ui::headless::WindowRect();
  EXPECT_EQ(r.x, 100);
  EXPECT_EQ(r.width, 300);
  EXPECT_EQ(r.height, 200);
}

struct Layout {
  int id, x, y, w, h;
};

void ExpectLayout(int w, int h) {
  int L = (h - 50) / 2;
  Layout expected[] = {
      {ui::ID_KEEP_FOLDERS, 0, 0, 18, 18},      {ui::ID_ADDRESS, 18, 0, w - 98, 18},
      {ui::ID_CONNECT, w - 80, 0, 40, 18},      {ui::ID_DISCONNECT, w - 40, 0, 40, 18},
      {ui::ID_SEND_PROGRESS, 0, 19, w / 2, 11}, {ui::ID_RECV_PROGRESS, w / 2, 19, w - w / 2, 11},
      {ui::ID_LOG, 0, 30, w, L},                {ui::ID_QUEUE, 0, 30 + L, w, (h - 50) - L},
  };
  for (const Layout& e : expected) {
    ui::headless::Rect r = ui::headless::ControlRect(e.id);
    EXPECT_EQ(r.x, e.x) << "control " << e.id << " at " << w << "x" << h;
    EXPECT_EQ(r.y, e.y) << "control " << e.id;
    EXPECT_EQ(r.width, e.w) << "control " << e.id;
    EXPECT_EQ(r.height, e.h) << "control " << e.id;
  }
}

TEST_F(ShellTest, OnSizePlacesEveryControlByTheTable) {
  const int sizes[][2] = {{300, 200}, {301, 151}, {640, 480}, {97, 40}, {10, 10}};
  for (const auto& s : sizes) {
    ASSERT_TRUE(ui::headless::Resize(0, s[0], s[1]));
    ASSERT_TRUE(ui::headless::Flush(5000));
    ExpectLayout(s[0], s[1]);
    ui::WParam kind = 99;
    ui::LParam packed = 0;
    ASSERT_TRUE(ui::headless::LastForwardedSize(&kind, &packed));
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(packed, static_cast<ui::LParam>(s[0] | (s[1] << 16)));
  }
  // Minimised: nothing is laid out and nothing reaches the status bar.
  int invalidated = ui::headless::InvalidateCount();
  ASSERT_TRUE(ui::headless::Resize(ui::SIZE_MINIMIZED, 0, 0));
  ASSERT_TRUE(ui::headless::Flush(5000));
  ExpectLayout(10, 10);
  EXPECT_EQ(ui::headless::InvalidateCount(), invalidated);
}

TEST_F(ShellTest, CreateMakesOneWindowPerObject) {
  bool bAgain = true;
  OnUi([](void* p) { *static_cast<bool*>(p) = g_wnd.Create(nullptr, "IDD_MAIN", DialogProc); }, &bAgain);
  EXPECT_FALSE(bAgain);
  EXPECT_TRUE(ui::headless::WindowExists());
}

TEST_F(ShellTest, EscapeAndOtherCommandsAreNotHandled) {
  std::size_t lines = Log().size();
  std::intptr_t result = 1;
  OnUi([](void* p) { *static_cast<std::intptr_t*>(p) = DialogProc(g_wnd.m_hWnd, ui::MSG_COMMAND, 2, 0); }, &result);
  EXPECT_EQ(result, 0);  // the dialog manager's cancel command (Escape) closes nothing
  EXPECT_TRUE(ui::headless::WindowExists());
  EXPECT_EQ(Log().size(), lines);
}

// --- CTHREAD ---
std::atomic<int> g_nRuns{0};
PlatEvent g_evRelease;
CTHREAD g_thTest;

std::uint32_t WaitThenExit(void*) {
  g_nRuns.fetch_add(1);
  g_evRelease.Wait(5000);
  g_thTest.Exit(0);
}

bool WaitUnrecorded(CTHREAD& t) {
  for (int i = 0; i < 500 && t.IsRecorded(); ++i) SleepMs(10);
  return !t.IsRecorded();
}

TEST_F(ShellTest, ThreadIsRefusedWhileRecordedAndRestartsAfterExit) {
  g_nRuns = 0;
  ASSERT_TRUE(g_thTest.Start(WaitThenExit, nullptr, kThreadPriorityNormal, 0));
  int boxes = ui::headless::MessageBoxCount();
  EXPECT_FALSE(g_thTest.Start(WaitThenExit, nullptr, kThreadPriorityNormal, 0));
  EXPECT_EQ(ui::headless::MessageBoxCount(), boxes + 1);
  EXPECT_EQ(ui::headless::LastMessageBoxText(), "このThreadは既に作られています。");
  EXPECT_EQ(ui::headless::LastMessageBoxCaption(), "警告");
  EXPECT_TRUE(g_thTest.IsRecorded());
  g_evRelease.Set();
  ASSERT_TRUE(WaitUnrecorded(g_thTest));
  ASSERT_TRUE(g_thTest.Start(WaitThenExit, nullptr, kThreadPriorityNormal, 0));
  g_evRelease.Set();
  ASSERT_TRUE(WaitUnrecorded(g_thTest));
  EXPECT_EQ(g_nRuns.load(), 2);  // the refused start ran nothing
}

}  // namespace
