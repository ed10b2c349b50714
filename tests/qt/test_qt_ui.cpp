// The Qt face of the ui layer, driven by a small dialog procedure of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"
#include "tests/qt/qt_test_support.h"
#include "ui/qt/qt_bridge.h"
#include "ui/qt/qt_probe.h"
#include "ui/ui.h"

namespace {

// Drives the ui layer through its public calls and checks the Qt widgets behind it. The fixture
// creates the dialog with RecordProc as its procedure, so what the layer sends ends up in
// g_messages, where tests count and compare it, while the uiqt probes turn a handle into its
// widget. The procedure is a plain function, so this state is global, and SetUp resets the
// messages and the two switches before it creates the dialog. Worker tests either pump events
// while they wait, for calls that need this thread, or serve nothing, to prove that a call does
// not wait.
struct Message {
  unsigned msg;
  ui::WParam wParam;
  ui::LParam lParam;
};

std::vector<Message> g_messages;
// While this is false, the procedure takes MSG_CLOSE without destroying anything, so the window
// has to stay.
bool g_bDestroyOnClose = false;
int g_nControlsAtInit = 0;
std::vector<std::string> g_dropped;
// While this is false, the waiting connection is left in the listening socket's backlog, which is
// how a failed accept looks to the layer.
bool g_bAcceptOnEvent = true;

// Records each message before acting on it, so a message sent from inside a handler, such as
// MSG_DESTROY during a close, comes after its cause in g_messages. It returns 1 for what it
// handles and 0 for the rest.
std::intptr_t RecordProc(ui::Handle hWnd, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  g_messages.push_back({msg, wParam, lParam});
  switch (msg) {
    case ui::MSG_INITDIALOG:
      g_nControlsAtInit = 0;
      // Adds one for each id in the range that already has a control, which shows that the
      // controls exist by the time the init message arrives.
      for (int id = ui::ID_KEEP_FOLDERS; id <= ui::ID_STATUS; ++id) g_nControlsAtInit += ui::GetControl(hWnd, id) != nullptr;
      return 1;
    case ui::MSG_CLOSE:
      if (g_bDestroyOnClose) ui::DestroyDialogWindow(hWnd);
      return 1;
    case ui::MSG_DROPFILES: {
      // Cleared for each drop, so g_dropped holds the paths of the latest drop only.
      g_dropped.clear();
      char buf[4096];
      for (int i = 0; i < ui::DropCount(wParam); ++i) {
        if (ui::DropGetPath(wParam, i, buf, sizeof buf)) g_dropped.push_back(buf);
      }
      // The paths have been copied into g_dropped by now; the drop handle is not read after this
      // call.
      ui::DropFinish(wParam);
      return 1;
    }
    case ui::MSG_ACCEPT:
      // The message carries the listening socket. Accepting and closing at once empties the
      // backlog, so no further notification is due for that connection.
      if (g_bAcceptOnEvent) SockClose(SockAccept(static_cast<Socket>(wParam), nullptr));
      return 1;
    default:
      return 0;
  }
}

// Counts over all messages since SetUp, so a test that repeats an action compares with a growing
// total or with a count taken before.
int CountOf(unsigned msg) {
  int n = 0;
  for (const Message& m : g_messages) n += m.msg == msg;
  return n;
}

// Searches from the newest message back and gives null when there is none. The pointer goes into
// g_messages, so it holds only until the next message is recorded; tests fetch it again after
// pumping.
const Message* LastOf(unsigned msg) {
  for (auto it = g_messages.rbegin(); it != g_messages.rend(); ++it) {
    if (it->msg == msg) return &*it;
  }
  return nullptr;
}

// Width goes in the low 16 bits and height above them: Pack(300, 200) is 300 + 200 * 65536 =
// 13107500.
ui::LParam Pack(int w, int h) { return static_cast<ui::LParam>(w | (h << 16)); }

// Runs fn on a thread of its own and waits at most timeoutMs for it; false on time-out (the
// thread is then left to run out, so that a fault shows as a failure and not as a hang).
bool RunOnWorker(const std::function<void()>& fn, int timeoutMs, bool bPump) {
  // The flag is shared and fn is copied into the thread, because after a time-out the detached
  // worker may still store to the flag when this function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([fn, done] {
    fn();
    done->store(true);
  });
  // With bPump, events are served, so calls that need this thread can finish. Without it the
  // thread only sleeps in steps of 5 ms, and a worker call that waited for it would run into the
  // time-out.
  const bool bFinished = bPump ? qttest::PumpUntil([&] { return done->load(); }, timeoutMs)
                               : [&] {
                                   for (int waited = 0; !done->load() && waited < timeoutMs; waited += 5) SleepMs(5);
                                   return done->load();
                                 }();
  if (bFinished) {
    // The flag is the last thing the worker sets, so the join is short. It also makes everything
    // the worker wrote visible to the caller, which is why tests can use plain variables for
    // results.
    worker.join();
  } else {
    worker.detach();
  }
  return bFinished;
}

class QtUiTest : public ::testing::Test {
 protected:
  // Qt reads the platform name when the application object is created, so the variable has to be
  // set before the first dialog.
  static void SetUpTestSuite() { qttest::UseOffscreenDisplay(); }

  void SetUp() override {
    // The reset comes before the creation because MSG_INITDIALOG is delivered inside
    // CreateDialogWindow; clearing afterwards would lose it.
    g_messages.clear();
    g_bDestroyOnClose = false;
    g_bAcceptOnEvent = true;
    m_hDlg = ui::CreateDialogWindow(nullptr, "IDD_MAIN", RecordProc);
    ASSERT_NE(m_hDlg, nullptr);
    m_pWindow = uiqt::ProbeWidget(m_hDlg);
    ASSERT_NE(m_pWindow, nullptr);
  }

  void TearDown() override {
    // A test may have destroyed the dialog itself; the probe then gives null and the second
    // destroy is skipped.
    if (uiqt::ProbeWidget(m_hDlg)) ui::DestroyDialogWindow(m_hDlg);
    // Serves what the destroy left queued, so it does not run in the middle of the next test.
    qttest::PumpFor(20);
  }

  template <class W>
  W* Control(int id) {
    // The cast gives null for a widget of another class, so the null checks in the tests also
    // check the kind of each control.
    return qobject_cast<W*>(uiqt::ProbeWidget(ui::GetControl(m_hDlg, id)));
  }

  ui::Handle m_hDlg = nullptr;
  QWidget* m_pWindow = nullptr;
};

TEST_F(QtUiTest, CreateDeliversInitDialogInsideTheCallWithTheNineControls) {
  ASSERT_FALSE(g_messages.empty());
  EXPECT_EQ(g_messages.front().msg, ui::MSG_INITDIALOG);
  EXPECT_EQ(g_nControlsAtInit, 9);
  EXPECT_EQ(m_pWindow->windowTitle(), QStringLiteral("Corvane 0.5"));
  EXPECT_TRUE(m_pWindow->isWindow());
  EXPECT_EQ(qobject_cast<QDialog*>(m_pWindow), nullptr);  // no dialog class: Escape closes nothing
  EXPECT_NE(Control<QCheckBox>(ui::ID_KEEP_FOLDERS), nullptr);
  EXPECT_NE(Control<QListWidget>(ui::ID_QUEUE), nullptr);
  EXPECT_NE(Control<QListWidget>(ui::ID_LOG), nullptr);
  EXPECT_NE(Control<QProgressBar>(ui::ID_SEND_PROGRESS), nullptr);
  EXPECT_NE(Control<QProgressBar>(ui::ID_RECV_PROGRESS), nullptr);
  EXPECT_NE(Control<QLineEdit>(ui::ID_ADDRESS), nullptr);
  ASSERT_NE(Control<QPushButton>(ui::ID_CONNECT), nullptr);
  EXPECT_EQ(Control<QPushButton>(ui::ID_CONNECT)->text(), QString::fromUtf8("接続"));
  EXPECT_EQ(Control<QPushButton>(ui::ID_DISCONNECT)->text(), QString::fromUtf8("切断"));
  ASSERT_NE(Control<QStatusBar>(ui::ID_STATUS), nullptr);
  char buf[64];
  ui::GetText(ui::GetControl(m_hDlg, ui::ID_STATUS), buf, sizeof buf);
  EXPECT_STREQ(buf, "送/受");
  // Ids that no control has give null, and so does the unknown dialog name below.
  EXPECT_EQ(ui::GetControl(m_hDlg, 99), nullptr);
  EXPECT_EQ(ui::GetControl(m_hDlg, 109), nullptr);
  EXPECT_EQ(ui::CreateDialogWindow(nullptr, "IDD_OTHER", RecordProc), nullptr);
}

TEST_F(QtUiTest, SizeMessagesFollowSetWindowRectResizeMinimizeAndRestore) {
  ui::SetWindowRect(m_hDlg, 100, 100, 300, 200);
  const Message* size = LastOf(ui::MSG_SIZE);
  ASSERT_NE(size, nullptr);  // inside the call, as SetWindowPos does
  EXPECT_EQ(size->wParam, 0u);
  EXPECT_EQ(size->lParam, Pack(300, 200));  // offscreen there is no frame: outer size = client size
  EXPECT_EQ(m_pWindow->pos(), QPoint(100, 100));

  ui::ShowDialogWindow(m_hDlg);
  qttest::PumpFor(20);
  m_pWindow->resize(420, 260);
  // LastOf is used without a null check here and below: the assertion above proved that a size
  // message exists, and g_messages is not cleared within a test.
  ASSERT_TRUE(qttest::PumpUntil([] { return LastOf(ui::MSG_SIZE)->lParam == Pack(420, 260); }, 2000));

  m_pWindow->showMinimized();
  ASSERT_TRUE(qttest::PumpUntil([] { return LastOf(ui::MSG_SIZE)->wParam == ui::SIZE_MINIMIZED; }, 2000));
  m_pWindow->showNormal();
  ASSERT_TRUE(qttest::PumpUntil([] { return LastOf(ui::MSG_SIZE)->wParam == 0; }, 2000));
  // Restoring reports the size from before the minimize, so the procedure can lay out its controls
  // from this message alone.
  EXPECT_EQ(LastOf(ui::MSG_SIZE)->lParam, Pack(420, 260));
}

TEST_F(QtUiTest, MoveControlKeepsNegativeSizesAndGivesQtZero) {
  ui::Handle hAddress = ui::GetControl(m_hDlg, ui::ID_ADDRESS);
  ui::MoveControl(hAddress, 18, 0, -21, 18);
  int x, y, w, h;
  // ProbeRect gives the rectangle as the caller asked for it, with the width of -21, while the
  // widget itself gets a width of 0.
  ASSERT_TRUE(uiqt::ProbeRect(hAddress, &x, &y, &w, &h));
  EXPECT_EQ(w, -21);
  EXPECT_EQ(uiqt::ProbeWidget(hAddress)->geometry(), QRect(18, 0, 0, 18));
}

TEST_F(QtUiTest, ForwardSizeDocksTheStatusBarExceptWhenMinimized) {
  ui::Handle hStatus = ui::GetControl(m_hDlg, ui::ID_STATUS);
  ui::ForwardSize(hStatus, 0, Pack(300, 200));
  // The bar is 20 high and sits at the bottom of the size in the message: 200 - 20 gives its top
  // at 180.
  EXPECT_EQ(uiqt::ProbeWidget(hStatus)->geometry(), QRect(0, 180, 300, 20));
  ui::ForwardSize(hStatus, ui::SIZE_MINIMIZED, Pack(0, 0));
  EXPECT_EQ(uiqt::ProbeWidget(hStatus)->geometry(), QRect(0, 180, 300, 20));
  // Only the first call counts as forwarded; the minimized one left the geometry and this counter
  // alone.
  EXPECT_EQ(uiqt::ProbeForwardedSizes(m_hDlg), 1);
}

TEST_F(QtUiTest, CloseButtonAsksTheProcedureWhichDecides) {
  ui::ShowDialogWindow(m_hDlg);
  // Qt's close request becomes MSG_CLOSE, and the answer to it does not close the window by
  // itself: only DestroyDialogWindow does.
  m_pWindow->close();
  EXPECT_EQ(CountOf(ui::MSG_CLOSE), 1);
  EXPECT_TRUE(m_pWindow->isVisible());  // the procedure did not destroy it
  EXPECT_EQ(CountOf(ui::MSG_DESTROY), 0);

  g_bDestroyOnClose = true;
  // Fetched before the close, since GetControl finds nothing afterwards, and the checks on late
  // calls need a handle from before.
  ui::Handle hLog = ui::GetControl(m_hDlg, ui::ID_LOG);
  m_pWindow->close();
  EXPECT_EQ(CountOf(ui::MSG_DESTROY), 1);
  EXPECT_EQ(ui::GetControl(m_hDlg, ui::ID_LOG), nullptr);
  // MSG_DESTROY and the loss of the controls come inside close(), but the widget is looked for
  // only after events have been served.
  qttest::PumpFor(20);
  EXPECT_EQ(uiqt::ProbeWidget(m_hDlg), nullptr);
  // Handles kept by the logic stay harmless once the window is gone.
  EXPECT_EQ(ui::ListAdd(hLog, "late"), -1);
  EXPECT_EQ(ui::ListCount(hLog), 0);
  // Destroying a window that is already gone sends no second MSG_DESTROY.
  ui::DestroyDialogWindow(m_hDlg);
  EXPECT_EQ(CountOf(ui::MSG_DESTROY), 1);
}

TEST_F(QtUiTest, ListBoxOperations) {
  ui::Handle hList = ui::GetControl(m_hDlg, ui::ID_QUEUE);
  EXPECT_EQ(ui::ListAdd(hList, "b"), 0);
  EXPECT_EQ(ui::ListInsert(hList, 0, "a"), 0);
  // The list holds two entries here, so index 2 equals the count and appends. An index of -1
  // appends too, while 9 lies beyond the end and is refused with -1.
  EXPECT_EQ(ui::ListInsert(hList, 2, "表ソ能 é 🙂"), 2);
  EXPECT_EQ(ui::ListInsert(hList, -1, "end"), 3);
  EXPECT_EQ(ui::ListInsert(hList, 9, "beyond"), -1);
  ASSERT_EQ(ui::ListCount(hList), 4);

  char buf[64];
  const char* expected[] = {"a", "b", "表ソ能 é 🙂", "end"};
  for (int i = 0; i < 4; ++i) {
    // The result is the length in UTF-8 bytes without the NUL, not in characters: the third entry
    // has 8 characters and gives 17.
    EXPECT_EQ(ui::ListGetText(hList, i, buf, sizeof buf), static_cast<int>(std::strlen(expected[i])));
    EXPECT_STREQ(buf, expected[i]);
  }
  EXPECT_EQ(ui::ListGetText(hList, 4, buf, sizeof buf), -1);
  EXPECT_EQ(ui::ListGetText(hList, -1, buf, sizeof buf), -1);
  EXPECT_EQ(ui::ListGetText(hList, 3, buf, 3), -1);  // "end" needs 4 bytes with its NUL
  EXPECT_EQ(ui::ListGetText(hList, 3, buf, 4), 3);

  EXPECT_EQ(ui::ListGetSelection(hList), -1);
  ui::ListSetSelection(hList, 2);
  EXPECT_EQ(ui::ListGetSelection(hList), 2);
  ui::ListDelete(hList, 0);  // an entry above the selection: the selection moves with its entry
  EXPECT_EQ(ui::ListGetSelection(hList), 1);
  ui::ListDelete(hList, 1);  // the selected entry: nothing is selected afterwards
  EXPECT_EQ(ui::ListGetSelection(hList), -1);
  // An index beyond the end deletes nothing: of the four entries two were deleted above, and two
  // remain.
  ui::ListDelete(hList, 7);
  EXPECT_EQ(ui::ListCount(hList), 2);
  ui::ListSetSelection(hList, -1);
  EXPECT_EQ(ui::ListGetSelection(hList), -1);
}

// The log list keeps the newest lines, the newest selected and in view; the queue keeps every entry.
TEST_F(QtUiTest, LogListKeepsTheNewestLines) {
  ui::ShowDialogWindow(m_hDlg);
  ui::Handle hLog = ui::GetControl(m_hDlg, ui::ID_LOG);
  auto* log = Control<QListWidget>(ui::ID_LOG);
  ASSERT_NE(log, nullptr);
  // Has to be larger than LOG_LINES_KEPT, because the checks below take the difference as the
  // number of the oldest line kept.
  const int kAdded = 20000;
  for (int i = 0; i < kAdded; ++i) {
    const std::string line = "line " + std::to_string(i);
    const int at = ui::ListAdd(hLog, line.c_str());
    // The index grows with the list until it is full, then stays at the last row: each new line
    // pushes the oldest one out, and the returned index already allows for that.
    ASSERT_EQ(at, std::min(i, ui::LOG_LINES_KEPT - 1)) << line;
    ui::ListSetSelection(hLog, at);  // as AddLog does
  }
  ASSERT_EQ(ui::ListCount(hLog), ui::LOG_LINES_KEPT);
  ASSERT_EQ(log->count(), ui::LOG_LINES_KEPT);
  EXPECT_EQ(log->item(0)->text().toStdString(), "line " + std::to_string(kAdded - ui::LOG_LINES_KEPT));
  EXPECT_EQ(log->item(ui::LOG_LINES_KEPT - 1)->text().toStdString(), "line " + std::to_string(kAdded - 1));
  EXPECT_EQ(ui::ListGetSelection(hLog), ui::LOG_LINES_KEPT - 1);
  qttest::PumpFor(20);
  EXPECT_TRUE(log->viewport()->rect().intersects(log->visualItemRect(log->item(ui::LOG_LINES_KEPT - 1))))
      << "the newest line is in view";

  // A selected line that goes leaves nothing selected; a line put first stays, the next oldest goes.
  ui::ListSetSelection(hLog, 0);
  ui::ListAdd(hLog, "next");
  EXPECT_EQ(ui::ListGetSelection(hLog), -1);
  const QString second = log->item(1)->text();
  // The new line takes row 0, so the oldest line is now at row 1 and is the one that goes. The
  // line that was second before is therefore second again.
  EXPECT_EQ(ui::ListInsert(hLog, 0, "first"), 0);
  EXPECT_EQ(log->count(), ui::LOG_LINES_KEPT);
  EXPECT_EQ(log->item(0)->text(), QStringLiteral("first"));
  EXPECT_EQ(log->item(1)->text(), second);

  ui::Handle hQueue = ui::GetControl(m_hDlg, ui::ID_QUEUE);
  // The loop runs to LOG_LINES_KEPT inclusive, one entry more than the log would keep, to show
  // that the queue has no such limit.
  for (int i = 0; i <= ui::LOG_LINES_KEPT; ++i) ui::ListAdd(hQueue, "entry");
  EXPECT_EQ(ui::ListCount(hQueue), ui::LOG_LINES_KEPT + 1);
}

TEST_F(QtUiTest, ControlTextsEnableAndCheck) {
  ui::Handle hAddress = ui::GetControl(m_hDlg, ui::ID_ADDRESS);
  ui::SetText(hAddress, "192.168.1.2:5000");
  char buf[64];
  ui::GetText(hAddress, buf, sizeof buf);
  EXPECT_STREQ(buf, "192.168.1.2:5000");
  ui::SetText(hAddress, "表表表");
  // Two characters and the NUL take 7 of the 8 bytes; a third character would need 10.
  ui::GetText(hAddress, buf, 8);  // room for two characters of three bytes: never half of one
  EXPECT_STREQ(buf, "表表");

  ui::Handle hConnect = ui::GetControl(m_hDlg, ui::ID_CONNECT);
  ui::EnableControl(hConnect, false);
  EXPECT_FALSE(uiqt::ProbeWidget(hConnect)->isEnabled());
  ui::EnableControl(hConnect, true);
  EXPECT_TRUE(uiqt::ProbeWidget(hConnect)->isEnabled());

  ui::Handle hCheck = ui::GetControl(m_hDlg, ui::ID_KEEP_FOLDERS);
  EXPECT_FALSE(ui::IsChecked(hCheck));
  Control<QCheckBox>(ui::ID_KEEP_FOLDERS)->click();
  EXPECT_TRUE(ui::IsChecked(hCheck));
}

TEST_F(QtUiTest, ProgressPositionsAreClampedToTheRange) {
  ui::Handle hBar = ui::GetControl(m_hDlg, ui::ID_SEND_PROGRESS);
  auto* bar = Control<QProgressBar>(ui::ID_SEND_PROGRESS);
  ui::ProgressSetRange(hBar, 0, 100);
  struct Case {
    int pos, shown;
  } cases[] = {{0, 0}, {99, 99}, {100, 100}, {150, 100}, {-5, 0}};
  for (const Case& c : cases) {
    ui::ProgressSetPos(hBar, c.pos);
    EXPECT_EQ(bar->value(), c.shown) << c.pos;
  }
  ui::ProgressSetRange(hBar, 0, 1000);
  ui::ProgressSetPos(hBar, 640);
  EXPECT_EQ(bar->value(), 640);
}

TEST_F(QtUiTest, WorkerCallsAreCarriedOutOnTheUiThreadInOrder) {
  ui::Handle hLog = ui::GetControl(m_hDlg, ui::ID_LOG);
  QThread* uiThread = QThread::currentThread();
  std::atomic<int> onUiThread{0};
  // Events are pumped here because ListAdd from a worker waits for this thread to carry it out;
  // without pumping the test would time out.
  ASSERT_TRUE(RunOnWorker(
      [&] {
        // The callback is passed with a single void* and captures nothing, so the thread to
        // compare with and the counter travel together in this pair.
        std::pair<QThread*, std::atomic<int>*> ctx(uiThread, &onUiThread);
        for (int i = 0; i < 200; ++i) {
          const std::string line = "line " + std::to_string(i);
          ui::ListAdd(hLog, line.c_str());
          ui::RunOnUiThread(
              [](void* p) {
                auto* pair = static_cast<std::pair<QThread*, std::atomic<int>*>*>(p);
                if (QThread::currentThread() == pair->first) pair->second->fetch_add(1);
              },
              &ctx);
        }
      },
      10000, true));
  EXPECT_EQ(onUiThread.load(), 200);
  ASSERT_EQ(ui::ListCount(hLog), 200);
  char buf[32];
  ui::ListGetText(hLog, 199, buf, sizeof buf);
  EXPECT_STREQ(buf, "line 199");
  ui::ListGetText(hLog, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, "line 0");
}

TEST_F(QtUiTest, WorkerUpdatesOfBarsAndStatusDoNotWaitAndTheLastValueIsShown) {
  ui::Handle hBar = ui::GetControl(m_hDlg, ui::ID_RECV_PROGRESS);
  ui::Handle hStatus = ui::GetControl(m_hDlg, ui::ID_STATUS);
  ui::ProgressSetRange(hBar, 0, 100000);
  // The user-interface thread serves nothing meanwhile: updates that waited for it would hang.
  ASSERT_TRUE(RunOnWorker(
      [&] {
        // The last step, 100000, is also a multiple of 10, so the bar and the status text have to
        // end on the same number.
        for (int i = 1; i <= 100000; ++i) {
          ui::ProgressSetPos(hBar, i);
          if (i % 10 == 0) ui::SetText(hStatus, std::to_string(i).c_str());
        }
      },
      20000, false));
  auto* bar = Control<QProgressBar>(ui::ID_RECV_PROGRESS);
  auto* label = Control<QStatusBar>(ui::ID_STATUS)->findChild<QLabel*>();
  // Only the final values are awaited, so the layer is free to skip those in between.
  ASSERT_TRUE(qttest::PumpUntil([&] { return bar->value() == 100000 && label->text() == "100000"; }, 2000))
      << bar->value() << " " << label->text().toStdString();
}

std::vector<std::string> Rows(QListWidget* w) {
  std::vector<std::string> rows;
  for (int i = 0; i < w->count(); ++i) rows.push_back(w->item(i)->text().toStdString());
  return rows;
}

// A worker takes entries and puts one back while this thread serves nothing (a step that waited
// for it would hang); the list then shows the queue as the worker left it, and the user's
// deletions made meanwhile on what the list showed are kept.
TEST_F(QtUiTest, WorkerQueueStepsDoNotWaitAndTheListEndsEqualToTheQueue) {
  ui::Handle hQueue = ui::GetControl(m_hDlg, ui::ID_QUEUE);
  auto* queue = Control<QListWidget>(ui::ID_QUEUE);
  // Rows 0, 50, 100 and 150 get the ">/g" prefix and the others are plain numbers, so each row can
  // be told from its text.
  for (int i = 0; i < 200; ++i) ui::ListAdd(hQueue, (i % 50 == 0 ? ">/g" + std::to_string(i) : std::to_string(i)).c_str());
  std::vector<std::string> taken;
  ASSERT_TRUE(RunOnWorker(
      [&] {
        char buf[64];
        // Takes the entries 0 to 119. Putting "119" back leaves 119 to 199 in the queue, 81
        // entries, and 119 names in taken.
        for (int i = 0; i < 120 && ui::QueueTakeFirst(hQueue, buf, sizeof buf) >= 0; ++i) taken.push_back(buf);
        ui::QueuePutFirst(hQueue, taken.back().c_str(), 1);
        taken.pop_back();
      },
      20000, false));
  ASSERT_EQ(taken.size(), 119u);
  EXPECT_EQ(taken.front(), ">/g0");
  EXPECT_EQ(queue->count(), 200) << "nothing is shown before the window is served";
  // The widget still shows all 200 rows, so row 160 is the entry "160", although the queue itself
  // is shorter by now.
  queue->setCurrentRow(160);  // the user's selection ("160") stays on its entry
  // Both deletions name rows as the list shows them. Row 150 is still in the queue and leaves it;
  // the entry of row 5 was taken by the worker, so the queue must not lose another one in its
  // place.
  ui::ListDelete(hQueue, 150);  // "150", not taken
  ui::ListDelete(hQueue, 5);    // taken already: nothing else goes
  int count = -1;
  char first[64] = "";
  ASSERT_TRUE(RunOnWorker(
      [&] {
        // On the worker, the count and the text come from the queue and not from the rows on
        // screen: 81 entries less the deleted one give 80, with "119" in front.
        count = ui::ListCount(hQueue);
        ui::ListGetText(hQueue, 0, first, sizeof first);
      },
      20000, false));
  EXPECT_EQ(count, 80);
  EXPECT_STREQ(first, "119");
  std::vector<std::string> expected;
  for (int i = 119; i < 200; ++i) {
    if (i != 150) expected.push_back(i % 50 == 0 ? ">/g" + std::to_string(i) : std::to_string(i));
  }
  // Once events are served, the rows catch up with the queue, and the selection stays on its entry
  // while the rows above it go.
  EXPECT_TRUE(qttest::PumpUntil([&] { return Rows(queue) == expected; }, 3000)) << queue->count() << " rows";
  ASSERT_NE(queue->currentItem(), nullptr);
  EXPECT_EQ(queue->currentItem()->text(), QStringLiteral("160"));
}

// A worker's log lines and check-box reads do not wait for the window; the lines then come in
// their order after those before, with the newest selected, and a line of this thread after them.
TEST_F(QtUiTest, WorkerLogLinesAndCheckBoxReadsDoNotWait) {
  ui::Handle hLog = ui::GetControl(m_hDlg, ui::ID_LOG);
  ui::Handle hCheck = ui::GetControl(m_hDlg, ui::ID_KEEP_FOLDERS);
  auto* log = Control<QListWidget>(ui::ID_LOG);
  // A line logged on this thread is shown at once, so the list has one row before the worker
  // starts.
  ui::LogAppend(hLog, "first");
  Control<QCheckBox>(ui::ID_KEEP_FOLDERS)->setChecked(true);
  bool bChecked = false;
  ASSERT_TRUE(RunOnWorker(
      [&] {
        for (int i = 0; i < 300; ++i) ui::LogAppend(hLog, std::to_string(i).c_str());
        bChecked = ui::IsChecked(hCheck);
      },
      20000, false));
  EXPECT_TRUE(bChecked);
  EXPECT_EQ(log->count(), 1) << "nothing is shown before the window is served";
  ui::LogAppend(hLog, "last");  // this thread's line: after every line logged before it
  // One line before, 300 from the worker and this one make 302. The append on this thread brought
  // in the waiting lines first, without any pumping, so the worker's line i stands at row i + 1.
  ASSERT_EQ(log->count(), 302);
  EXPECT_EQ(log->item(0)->text(), QStringLiteral("first"));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(log->item(i + 1)->text().toStdString(), std::to_string(i));
  EXPECT_EQ(log->item(301)->text(), QStringLiteral("last"));
  EXPECT_EQ(log->currentRow(), 301);
  // Lines alone: shown soon, the newest selected.
  ASSERT_TRUE(RunOnWorker([&] { ui::LogAppend(hLog, "later"); }, 20000, false));
  EXPECT_TRUE(qttest::PumpUntil([&] { return log->count() == 303; }, 3000));
  EXPECT_EQ(log->currentRow(), 302);
  Control<QCheckBox>(ui::ID_KEEP_FOLDERS)->click();  // the user's click clears it
  // The worker has to see the state after the user's click, again without this thread serving
  // anything.
  ASSERT_TRUE(RunOnWorker([&] { bChecked = ui::IsChecked(hCheck); }, 20000, false));
  EXPECT_FALSE(bChecked);
}

TEST_F(QtUiTest, QueuedWorkerCallsAreReleasedWhenTheLoopStopsServing) {
  ui::Handle hLog = ui::GetControl(m_hDlg, ui::ID_LOG);
  std::atomic<int> result{0};
  std::atomic<bool> done{false};
  // A thread of its own instead of RunOnWorker, because the gate must be closed while the worker's
  // call is still waiting.
  std::thread worker([&] {
    // The result is stored before the flag, so once done is seen the result is there to read.
    result = ui::ListAdd(hLog, "never");
    done = true;
  });
  SleepMs(50);  // the call is queued; this thread serves nothing
  // Closing the gate lets the waiting call go: ListAdd returns -1 without having added its line.
  uiqt::CloseGate();
  for (int waited = 0; !done && waited < 5000; waited += 5) SleepMs(5);
  ASSERT_TRUE(done.load());
  worker.join();
  EXPECT_EQ(result.load(), -1);
  qttest::PumpFor(20);
  EXPECT_EQ(ui::ListCount(hLog), 0);  // the dropped call never runs later
  // Opened again because the gate is not part of one dialog, and later tests need calls from
  // workers to be served.
  uiqt::OpenGate();
}

TEST_F(QtUiTest, AfterTheLoopHasEndedWorkerCallsReturnAtOnce) {
  // The quit is posted before the loop starts and is kept: RunMessageLoop returns its code, 4,
  // without waiting for anything more.
  ui::PostQuit(4);
  EXPECT_EQ(ui::RunMessageLoop(&m_hDlg), 4);
  ui::Handle hLog = ui::GetControl(m_hDlg, ui::ID_LOG);
  ui::Handle hAddress = ui::GetControl(m_hDlg, ui::ID_ADDRESS);
  bool bRan = false;
  // Starts as "x", so the empty string expected below shows that GetText wrote to the buffer even
  // though it could not ask the window.
  char text[16] = "x";
  // Nothing is pumped, so each of the four calls has to come back by itself, the message box
  // included; one that waited would use up the 5 seconds.
  ASSERT_TRUE(RunOnWorker(
      [&] {
        ui::ListAdd(hLog, "late");
        ui::RunOnUiThread([](void* p) { *static_cast<bool*>(p) = true; }, &bRan);
        ui::GetText(hAddress, text, sizeof text);
        ui::ShowMessageBox("late", "late", ui::BoxIcon::kWarning);
      },
      5000, false));
  EXPECT_FALSE(bRan);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ui::ListCount(hLog), 0);
}

TEST_F(QtUiTest, PostQuitInsideTheLoopEndsItWithTheCode) {
  // The timer can fire only when events are served, so PostQuit is called from inside the running
  // loop.
  QTimer::singleShot(10, [] { ui::PostQuit(0); });
  QTimer::singleShot(3000, [] { QCoreApplication::exit(99); });  // a bound, should the quit be lost
  EXPECT_EQ(ui::RunMessageLoop(&m_hDlg), 0);
}

TEST_F(QtUiTest, AcceptNotificationPostsOnceAConnectionWaitsAndStopsWhenUnwatched) {
  Socket listening = SockCreateStream();
  ASSERT_NE(listening, kNoSocket);
  SockAddr4 addr{};
  addr.family = kFamilyInet;
  addr.addrNet = ParseDottedIPv4("127.0.0.1");
  ASSERT_TRUE(SockBind(listening, addr));
  ASSERT_TRUE(SockListen(listening, 4));
  // The port was left at zero for the bind, so the system chose one; addr is read back to give the
  // clients the real port.
  ASSERT_TRUE(SockGetLocalAddr(listening, &addr));
  ASSERT_TRUE(ui::WatchAccept(m_hDlg, listening));
  qttest::PumpFor(30);
  EXPECT_EQ(CountOf(ui::MSG_ACCEPT), 0);

  Socket client = SockCreateStream();
  ASSERT_TRUE(SockConnect(client, addr));
  ASSERT_TRUE(qttest::PumpUntil([] { return CountOf(ui::MSG_ACCEPT) >= 1; }, 3000));
  const Message* accept = LastOf(ui::MSG_ACCEPT);
  EXPECT_EQ(accept->wParam, static_cast<ui::WParam>(listening));
  EXPECT_EQ(accept->lParam & 0xFFFF, ui::EVENT_ACCEPT);
  EXPECT_EQ(accept->lParam >> 16, 0);
  qttest::PumpFor(50);
  // RecordProc accepted the connection while it handled the message, so the socket is no longer
  // ready and the count stays at one.
  EXPECT_EQ(CountOf(ui::MSG_ACCEPT), 1);  // the connection was taken: no second event

  ui::UnwatchAccept(listening);
  Socket second = SockCreateStream();
  // The connect succeeds though nobody accepts, since the system completes it into the backlog.
  // The missing message therefore comes from the unwatch and not from a missing connection.
  ASSERT_TRUE(SockConnect(second, addr));
  qttest::PumpFor(100);
  EXPECT_EQ(CountOf(ui::MSG_ACCEPT), 1);
  SockClose(second);
  SockClose(client);
  SockClose(listening);
}

TEST_F(QtUiTest, AConnectionLeftWaitingIsNotifiedAgainWithoutSpinning) {
  Socket listening = SockCreateStream();
  SockAddr4 addr{};
  addr.family = kFamilyInet;
  addr.addrNet = ParseDottedIPv4("127.0.0.1");
  ASSERT_TRUE(SockBind(listening, addr) && SockListen(listening, 4) && SockGetLocalAddr(listening, &addr));
  ASSERT_TRUE(ui::WatchAccept(m_hDlg, listening));
  g_bAcceptOnEvent = false;  // as when accept fails: the connection stays waiting
  Socket client = SockCreateStream();
  ASSERT_TRUE(SockConnect(client, addr));
  ASSERT_TRUE(qttest::PumpUntil([] { return CountOf(ui::MSG_ACCEPT) >= 2; }, 3000));  // asked again
  qttest::PumpFor(300);
  // The bound is loose on purpose: repeats with a pause between them stay well under it, while one
  // message per pass would go far over it.
  EXPECT_LT(CountOf(ui::MSG_ACCEPT), 20);  // not once per pass of the loop
  g_bAcceptOnEvent = true;
  // The total after one more message: if 4 have come so far, the fifth one accepts the connection
  // and the count must then stay at 5.
  const int taken = CountOf(ui::MSG_ACCEPT) + 1;
  ASSERT_TRUE(qttest::PumpUntil([&] { return CountOf(ui::MSG_ACCEPT) >= taken; }, 3000));
  qttest::PumpFor(250);
  EXPECT_EQ(CountOf(ui::MSG_ACCEPT), taken);  // taken at last: quiet again
  ui::UnwatchAccept(listening);
  SockClose(client);
  SockClose(listening);
}

TEST_F(QtUiTest, ConnectNotificationPostsOnceWhenAConnectEndsEitherWay) {
  SockAddr at;
  ASSERT_TRUE(ParseAddrLiteral("127.0.0.1", 0, &at));
  Socket listening = SockCreateStreamOf(AddrFamily::kV4);
  ASSERT_TRUE(SockBindAddr(listening, at) && SockListen(listening, 4) && SockGetLocalAddress(listening, &at));
  // The listening round has to come first: the second closes that socket and connects to the same
  // port, where nobody answers any more.
  for (bool bListening : {true, false}) {
    if (!bListening) {
      SockClose(listening);
      listening = kNoSocket;
    }
    // Messages add up over both rounds, so each round measures from its own starting count.
    const int before = CountOf(ui::MSG_CONNECT);
    Socket client = SockCreateStreamOf(AddrFamily::kV4);
    // The attempt may still be under way or already be finished on loopback, so only an immediate
    // failure is ruled out.
    ASSERT_NE(SockConnectStart(client, at), ConnectState::kFailed);
    ASSERT_TRUE(ui::WatchConnect(m_hDlg, client));
    ASSERT_TRUE(qttest::PumpUntil([&] { return CountOf(ui::MSG_CONNECT) > before; }, 3000));
    const Message* connect = LastOf(ui::MSG_CONNECT);
    EXPECT_EQ(connect->wParam, static_cast<ui::WParam>(client));
    EXPECT_EQ(connect->lParam & 0xFFFF, ui::EVENT_CONNECT);
    // The message says only that the attempt has ended; whether it worked has to be asked of the
    // socket.
    EXPECT_EQ(SockConnectCheck(client), bListening ? ConnectState::kConnected : ConnectState::kFailed);
    qttest::PumpFor(50);
    EXPECT_EQ(CountOf(ui::MSG_CONNECT), before + 1);  // once, though the socket stays ready
    ui::UnwatchConnect(client);
    SockClose(client);
  }
}

TEST_F(QtUiTest, DropsOfLocalFilesReachTheProcedureFromTheWindowAndTheQueueList) {
  const std::vector<QUrl> urls = {qttest::FileUrl("/data/x/a.txt"), qttest::FileUrl("/data/x/photos/"),
                                  QUrl("https://example.com/b.txt"), qttest::FileUrl("/data/x/表 é.txt")};
  ASSERT_TRUE(qttest::DropUrls(m_pWindow, urls));
  EXPECT_EQ(CountOf(ui::MSG_DROPFILES), 1);
  // Of the four URLs the web address is left out, the order of the others is kept, and the folder
  // arrives without its trailing slash.
  EXPECT_EQ(g_dropped, (std::vector<std::string>{"/data/x/a.txt", "/data/x/photos", "/data/x/表 é.txt"}));

  ui::AcceptDrops(ui::GetControl(m_hDlg, ui::ID_QUEUE));
  auto* queue = Control<QListWidget>(ui::ID_QUEUE);
  // A list widget gets its drops through its viewport, so the events go there and not to the list
  // itself.
  ASSERT_TRUE(qttest::DropUrls(queue->viewport(), {qttest::FileUrl("/data/y/c.bin")}));
  EXPECT_EQ(CountOf(ui::MSG_DROPFILES), 2);
  EXPECT_EQ(g_dropped, (std::vector<std::string>{"/data/y/c.bin"}));
  EXPECT_EQ(queue->count(), 0);  // the list itself takes nothing in

  // With no local file among the URLs the drop is refused, and the procedure hears nothing of it.
  EXPECT_FALSE(qttest::DropUrls(m_pWindow, {QUrl("https://example.com/b.txt")}));
  EXPECT_EQ(CountOf(ui::MSG_DROPFILES), 2);
}

TEST(QtDropHandle, PathsThatDoNotFitAreRefusedNotCut) {
  // A drop handle as the window makes it, read with too small a buffer.
  qttest::UseOffscreenDisplay();
  g_messages.clear();
  ui::Handle hDlg = ui::CreateDialogWindow(nullptr, "IDD_MAIN", [](ui::Handle, unsigned msg, ui::WParam wParam,
                                                                   ui::LParam) -> std::intptr_t {
    if (msg != ui::MSG_DROPFILES) return 0;
    // The path has 11 bytes and needs 12 with its NUL: 8 are too few, 14 are enough.
    char small[8];
    char exact[14];
    // The lambda captures nothing, as a window procedure has to be a plain function, so its three
    // answers leave through g_dropped. Index 1 is beyond the single path dropped.
    g_dropped = {ui::DropGetPath(wParam, 0, small, sizeof small) ? "cut" : "refused",
                 ui::DropGetPath(wParam, 0, exact, sizeof exact) ? exact : "refused",
                 ui::DropGetPath(wParam, 1, exact, sizeof exact) ? "beyond" : "none"};
    ui::DropFinish(wParam);
    return 1;
  });
  ASSERT_NE(hDlg, nullptr);
  ASSERT_TRUE(qttest::DropUrls(uiqt::ProbeWidget(hDlg), {qttest::FileUrl("/data/a.txt")}));
  EXPECT_EQ(g_dropped, (std::vector<std::string>{"refused", "/data/a.txt", "none"}));
  // This test does not use the fixture, so it has to destroy its dialog itself.
  ui::DestroyDialogWindow(hDlg);
}

std::vector<ui::WParam> g_keys;
// The procedure that SubclassControl replaced; KeyProc passes on to it what it does not take
// itself, and without that the list would not react to keys.
ui::WindowProc g_pfnPrevious = nullptr;

std::intptr_t KeyProc(ui::Handle hWnd, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  if (msg == ui::MSG_KEYDOWN) g_keys.push_back(wParam);
  // Returning without CallPrevious keeps the key from the list, so Delete changes neither the
  // entries nor the selection.
  if (msg == ui::MSG_KEYDOWN && wParam == ui::KEY_DELETE) return 0;  // taken here
  return ui::CallPrevious(g_pfnPrevious, hWnd, msg, wParam, lParam);
}

TEST_F(QtUiTest, QueueListKeysGoToTheInstalledProcedureAsVirtualKeys) {
  ui::Handle hQueue = ui::GetControl(m_hDlg, ui::ID_QUEUE);
  for (const char* text : {"a", "b", "c", "d"}) ui::ListAdd(hQueue, text);
  ui::ListSetSelection(hQueue, 0);
  g_keys.clear();
  g_pfnPrevious = ui::SubclassControl(hQueue, KeyProc);
  ASSERT_NE(g_pfnPrevious, nullptr);
  auto* queue = Control<QListWidget>(ui::ID_QUEUE);

  // Each case starts from the selection the one before left: from row 0, Down gives 1, End 3, Up
  // 2, Delete leaves 2, and Home goes back to 0. The order of the cases matters for that reason.
  struct Case {
    int qtKey;
    ui::WParam vk;
    int selection;  // after the key
  } cases[] = {{Qt::Key_Down, 0x28, 1}, {Qt::Key_End, 0x23, 3},    {Qt::Key_Up, 0x26, 2},
               {Qt::Key_Delete, 0x2E, 2}, {Qt::Key_Home, 0x24, 0}};
  for (const Case& c : cases) {
    qttest::PressKey(queue, c.qtKey);
    ASSERT_FALSE(g_keys.empty());
    EXPECT_EQ(g_keys.back(), c.vk) << c.qtKey;
    EXPECT_EQ(ui::ListGetSelection(hQueue), c.selection) << c.qtKey;
  }
  EXPECT_EQ(ui::ListCount(hQueue), 4);  // Delete was taken by the procedure alone

  // A key handed to the previous procedure from outside a key press still moves the list.
  ui::CallPrevious(g_pfnPrevious, hQueue, ui::MSG_KEYDOWN, 0x28, 1);
  // Home had left row 0 selected, so the Down key passed on by hand gives row 1.
  EXPECT_EQ(ui::ListGetSelection(hQueue), 1);
}

TEST_F(QtUiTest, EnterPressesConnectEscapeAndTabDoNothing) {
  auto* address = Control<QLineEdit>(ui::ID_ADDRESS);
  auto* disconnect = Control<QPushButton>(ui::ID_DISCONNECT);
  ui::ShowDialogWindow(m_hDlg);
  address->setFocus();
  qttest::PressKey(address, Qt::Key_Return);
  ASSERT_EQ(CountOf(ui::MSG_COMMAND), 1);
  // The low 16 bits of wParam carry the control's id, the same as if the button had been clicked.
  EXPECT_EQ(LastOf(ui::MSG_COMMAND)->wParam & 0xFFFF, static_cast<ui::WParam>(ui::ID_CONNECT));

  qttest::PressKey(address, Qt::Key_Tab);
  EXPECT_EQ(m_pWindow->focusWidget(), address);
  qttest::PressKey(address, Qt::Key_Escape);
  EXPECT_TRUE(m_pWindow->isVisible());
  EXPECT_EQ(CountOf(ui::MSG_CLOSE), 0);

  ui::EnableControl(ui::GetControl(m_hDlg, ui::ID_CONNECT), false);
  qttest::PressKey(address, Qt::Key_Enter);
  EXPECT_EQ(CountOf(ui::MSG_COMMAND), 1);  // a grey Connect is not pressed

  disconnect->setFocus();
  // Return on a focused button presses that button and not Connect, which is still disabled at
  // this point.
  qttest::PressKey(disconnect, Qt::Key_Return);
  ASSERT_EQ(CountOf(ui::MSG_COMMAND), 2);
  EXPECT_EQ(LastOf(ui::MSG_COMMAND)->wParam & 0xFFFF, static_cast<ui::WParam>(ui::ID_DISCONNECT));
}

TEST_F(QtUiTest, MessageBoxShowsTextCaptionAndIconAndLeavesTheWindowUsable) {
  // The starting icon and modality differ from the expected ones, so a box that was never seen
  // cannot pass the checks.
  struct Seen {
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowModality modality = Qt::ApplicationModal;
  } seen;
  // ShowMessageBox returns only when its box is closed, so a repeating timer has to find and close
  // it from within the box's own event loop. It keeps running and serves the second box as well.
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        // The values are copied before the box is accepted, since it may no longer exist once
        // ShowMessageBox has returned.
        seen = {box->text(), box->windowTitle(), box->icon(), box->windowModality()};
        box->accept();
      }
    }
  });
  closer.start();
  QTimer::singleShot(3000, [] {  // a bound, should no box be found
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w)) box->reject();
    }
  });
  ui::ShowMessageBox("スレッドが作れませんでした", "エラー", ui::BoxIcon::kError);
  EXPECT_EQ(seen.text, QString::fromUtf8("スレッドが作れませんでした"));
  EXPECT_EQ(seen.title, QString::fromUtf8("エラー"));
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  // Not modal, so the main window still takes input while the box is open.
  EXPECT_EQ(seen.modality, Qt::NonModal);
  ui::ShowMessageBox("このThreadは既に作られています。", "警告", ui::BoxIcon::kWarning);
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
}

}  // namespace
