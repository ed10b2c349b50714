// The shell: save folder rule, window set-up and layout, CDLG and CTHREAD.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/mywnd.h"
#include "tests/common/window_fixture.h"
#include "ui/headless/headless.h"

using testing_support::WindowFixture;

namespace {

std::string SaveDir(const char* arg, const char* current, const PathSyntax& syntax = kUtf8Syntax) {
  char* p = BuildSaveDir(arg, current, syntax);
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

// The Windows rule on every build: texts in Shift-JIS with backslashes. The second byte of
// 表 (95 5C), ソ (83 5C) and 能 (94 5C) is 0x5C, and a character whose trail byte is 0x5C is no
// separator: the folder still gets its backslash.
TEST(SaveFolder, LooksAtTheLastCharacterNotTheLastByte) {
  struct Case {
    const char* arg;
    const char* current;
    const char* expected;
  } cases[] = {
      {"C:\\in\\\x95\x5C", "D:\\cwd", "C:\\in\\\x95\x5C\\"},            // C:\in\表: a backslash is added
      {"C:\\\x83\x5C\x94\x5C", "D:\\cwd", "C:\\\x83\x5C\x94\x5C\\"},      // C:\ソ能
      {"C:\\in\\\x95\x5C\\", "D:\\cwd", "C:\\in\\\x95\x5C\\"},        // already ends in one
      {"\"C:\\My \x95\x5C\"", "D:\\cwd", "C:\\My \x95\x5C\\"},            // quoted
      {"\"C:\\in\\\x95\x5C", "D:\\cwd", "C:\\in\\"},                      // the last character goes whole
      {"", "D:\\\x95\x5C", "D:\\\x95\x5C\\Received Files\\"},              // current folder D:\表
      {"", "D:\\Work", "D:\\Work\\Received Files\\"},
      {"", "E:\\", "E:\\Received Files\\"},
      {"\"D:\\My Data\"", "E:\\", "D:\\My Data\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaveDir(c.arg, c.current, kShiftJisSyntax), c.expected) << "arg [" << c.arg << "]";
  }
  // UTF-8: a quoted text that lost its closing quote loses its last character whole.
  EXPECT_EQ(SaveDir("\"/in/\xC3\xA9", "/cwd"), "/in/");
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

// A line with control characters (a peer's name can hold any) is shown as one line with visible
// escapes: a newline, an OSC title sequence with its BEL, and the C1 CSI U+009B.
TEST_F(ShellTest, AddLogShowsControlCharactersAsEscapesOnOneLine) {
  std::vector<std::string> seen;
  ui::headless::SetLogObserver(
      [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }, &seen);
  const std::size_t before = Log().size();
  g_wnd.AddLog("msg \"a\nb\x1b]0;x\x07" "c\xc2\x9b" "2J\x7f\\表\"");
  ui::headless::SetLogObserver(nullptr, nullptr);
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), before + 1);
  const std::string expected = "msg \"a\\x0Ab\\x1B]0;x\\x07c\\x9B2J\\x7F\\表\"";
  EXPECT_EQ(log.back(), expected);
  ASSERT_EQ(seen.size(), 1u) << "the observer (corvane-cli's output) gets the same one line";
  EXPECT_EQ(seen[0], expected);

  // A long line full of control characters is not cut: each one takes four bytes.
  const std::string many(3000, '\x01');
  g_wnd.AddLog(many.c_str());
  std::string escaped;
  for (int i = 0; i < 3000; ++i) escaped += "\\x01";
  EXPECT_EQ(Log().back(), escaped);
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
