// The headless dialog and its controls, driven on the test's own thread (no loop running).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/headless/recorder.h"
#include "ui/headless/headless.h"
#include "ui/ui.h"

namespace headless_test {
namespace {

namespace hl = ui::headless;

// Runs on the test's own thread with the recording procedure, so the messages sent during creation
// are in the record when it returns. It yields null when creation is refused.
ui::Handle Create() { return ui::CreateDialogWindow(nullptr, "IDD_MAIN", RecordingProc); }

using WindowTest = HeadlessTest;

TEST_F(WindowTest, CreateDeliversInitDialogInsideAndSetWindowRectSizesSynchronously) {
  ui::Handle dlg = Create();
  ASSERT_NE(dlg, nullptr);
  std::vector<Received> got = Rec().All();
  // Nothing was flushed since the call, so both messages were delivered while the dialog was being
  // created, the initialisation first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg, ui::MSG_INITDIALOG);
  EXPECT_EQ(got[0].hWnd, dlg);
  EXPECT_EQ(got[1].msg, ui::MSG_SIZE);
  EXPECT_EQ(got[1].wParam, 0u);
  // Width 300 in the low half and height 200 in the high half: 300 + 200 * 65536 = 13107500.
  EXPECT_EQ(got[1].lParam, 300 | (200 << 16));
  EXPECT_EQ(got[1].thread, std::this_thread::get_id());
  EXPECT_EQ(hl::WindowRect().x, 100);
  EXPECT_EQ(hl::WindowRect().y, 100);
  EXPECT_EQ(hl::ClientSize().width, 300);
  EXPECT_EQ(hl::ClientSize().height, 200);

  // One window at a time, and no other template.
  EXPECT_EQ(Create(), nullptr);
  // Removes the existing window, so that the next refusal is due to the template name and not to
  // the rule of one window at a time.
  hl::Reset();
  Rec().Clear();
  EXPECT_EQ(ui::CreateDialogWindow(nullptr, "IDD_OTHER", RecordingProc), nullptr);
  // A refused creation must not send any message to the procedure.
  EXPECT_TRUE(Rec().All().empty());
}

TEST_F(WindowTest, SizeIsPackedAsTwoUnsigned16BitHalves) {
  ui::Handle dlg = Create();
  Rec().Clear();
  // 70000 is 65536 + 4464, so the width that arrives is 4464, while 65535 just fits its half.
  ui::SetWindowRect(dlg, 0, 0, 70000, 65535);  // 70000 keeps its low 16 bits only
  std::vector<Received> got = Rec().Of(ui::MSG_SIZE);
  ASSERT_EQ(got.size(), 1u);
  // The unsigned constant keeps the shift from overflowing a signed int. The expected value is
  // 4294901760 + 4464 = 4294906224.
  EXPECT_EQ(got[0].lParam, static_cast<ui::LParam>((70000 & 0xFFFF) | (0xFFFFu << 16)));
  // A height with its top bit set must not turn the packed value negative, as it would if the
  // result went through a signed 32-bit number.
  EXPECT_GT(got[0].lParam, 0);
}

TEST_F(WindowTest, ControlsStartAsTheTemplateSays) {
  ui::Handle dlg = Create();
  struct Case {
    int id;
    const char* text;
  } cases[] = {{ui::ID_KEEP_FOLDERS, ""}, {ui::ID_ADDRESS, ""},       {ui::ID_CONNECT, "接続"},
               {ui::ID_DISCONNECT, "切断"}, {ui::ID_STATUS, "送/受"}, {0, "Corvane 0.5"}};
  // Id 0 stands for the dialog itself, whose text is its caption; the other rows name controls.
  for (const Case& c : cases) {
    EXPECT_EQ(hl::ControlText(c.id), c.text) << c.id;
    EXPECT_TRUE(hl::ControlEnabled(c.id)) << c.id;
  }
  char buf[64];
  ui::GetText(ui::GetControl(dlg, ui::ID_CONNECT), buf, sizeof buf);
  EXPECT_STREQ(buf, "接続");
  EXPECT_FALSE(ui::IsChecked(ui::GetControl(dlg, ui::ID_KEEP_FOLDERS)));
  for (int id : {ui::ID_QUEUE, ui::ID_LOG}) {
    EXPECT_EQ(ui::ListCount(ui::GetControl(dlg, id)), 0);
    EXPECT_EQ(ui::ListGetSelection(ui::GetControl(dlg, id)), -1);
  }
  // Relies on the control ids being consecutive from ID_KEEP_FOLDERS to ID_STATUS. A gap in the
  // numbering would fail here.
  for (int id = ui::ID_KEEP_FOLDERS; id <= ui::ID_STATUS; ++id) {
    EXPECT_NE(ui::GetControl(dlg, id), nullptr) << id;
  }
  EXPECT_EQ(ui::GetControl(dlg, 99), nullptr);
  EXPECT_EQ(ui::GetControl(dlg, 109), nullptr);
}

TEST_F(WindowTest, ControlOperationsAreRecorded) {
  ui::Handle dlg = Create();
  ui::Handle edit = ui::GetControl(dlg, ui::ID_ADDRESS);
  ui::SetText(edit, "127.0.0.1:5000");
  char small[6];
  ui::GetText(edit, small, sizeof small);
  EXPECT_STREQ(small, "127.0");  // GetText cuts to the buffer, always terminated
  ui::EnableControl(ui::GetControl(dlg, ui::ID_CONNECT), false);
  EXPECT_FALSE(hl::ControlEnabled(ui::ID_CONNECT));
  ui::MoveControl(ui::GetControl(dlg, ui::ID_ADDRESS), 18, 0, -10, 18);
  EXPECT_EQ(hl::ControlRect(ui::ID_ADDRESS).width, -10);  // negative sizes kept as they are
  ui::SetLargeIcon(dlg, ui::ICON_LARGE);
  EXPECT_EQ(hl::LargeIconId(), ui::ICON_LARGE);
  ui::InvalidateClient(dlg);
  ui::InvalidateClient(dlg);
  // Two requests in a row count as two; they are not merged.
  EXPECT_EQ(hl::InvalidateCount(), 2);
  // A kind other than the expected 0 is put in first, so the later check passes only if the call
  // really fills it in.
  ui::WParam kind = 9;
  ui::LParam size = 0;
  // Nothing has been forwarded to the status bar yet, which the query reports as false.
  EXPECT_FALSE(hl::LastForwardedSize(&kind, &size));
  ui::ForwardSize(ui::GetControl(dlg, ui::ID_STATUS), 0, 300 | (200 << 16));
  ASSERT_TRUE(hl::LastForwardedSize(&kind, &size));
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(size, 300 | (200 << 16));
  ui::AcceptDrops(ui::GetControl(dlg, ui::ID_QUEUE));
  EXPECT_TRUE(hl::AcceptsDrops(ui::ID_QUEUE));
  EXPECT_FALSE(hl::AcceptsDrops(ui::ID_LOG));

  ui::Handle bar = ui::GetControl(dlg, ui::ID_SEND_PROGRESS);
  ui::ProgressSetRange(bar, 0, 100);
  ui::ProgressSetStep(bar, 1);
  ui::ProgressSetPos(bar, 42);
  EXPECT_EQ(hl::ProgressPos(ui::ID_SEND_PROGRESS), 42);
  ui::ProgressSetPos(bar, 250);  // a bar never shows beyond its range
  EXPECT_EQ(hl::ProgressPos(ui::ID_SEND_PROGRESS), 100);
  // The two bars keep separate positions: moving the send bar leaves the receive bar at 0.
  EXPECT_EQ(hl::ProgressPos(ui::ID_RECV_PROGRESS), 0);
  int low, high, step;
  ASSERT_TRUE(hl::ProgressSettings(ui::ID_SEND_PROGRESS, &low, &high, &step));
  EXPECT_EQ(step, 1);

  ui::ShowMessageBox("このThreadは既に作られています。", "警告", ui::BoxIcon::kError);
  // The box is recorded and the call returns without anyone answering it, so a test cannot hang on
  // a message box.
  EXPECT_EQ(hl::MessageBoxCount(), 1);
  EXPECT_EQ(hl::LastMessageBoxText(), "このThreadは既に作られています。");
  EXPECT_EQ(hl::LastMessageBoxCaption(), "警告");
}

TEST_F(WindowTest, OperationsOnForeignOrNullHandlesDoNothing) {
  ui::Handle dlg = Create();
  int notOurs = 0;
  // The address of a local is a non-null pointer that belongs to no control, so it has to be
  // recognised as foreign without being written through.
  ui::Handle bogus = &notOurs;
  EXPECT_EQ(ui::ListAdd(bogus, "x"), -1);
  EXPECT_EQ(ui::ListAdd(nullptr, "x"), -1);
  EXPECT_EQ(ui::ListAdd(ui::GetControl(dlg, ui::ID_ADDRESS), "x"), -1);  // no list box
  ui::SetText(bogus, "x");
  ui::ProgressSetPos(bogus, 5);
  // Filled beforehand to show that GetText empties the buffer even for a null handle, so a caller
  // can read it as a string afterwards.
  char buf[8] = "keep";
  ui::GetText(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(notOurs, 0);
}

// One list operation and the list afterwards.
struct ListStep {
  const char* op;  // "add", "ins", "del", "sel"
  // Used by "ins", "del" and "sel"; an "add" appends whatever the index says.
  int index;
  const char* text;
  int result;  // what the operation returns (add/ins), else ignored
  std::vector<std::string> items;
  // The selected row after the step, -1 for none.
  int sel;
};

TEST_F(WindowTest, ListBoxKeepsOrderAndSelectionLikeAnUnsortedListBox) {
  ui::Handle list = ui::GetControl(Create(), ui::ID_QUEUE);
  // The rows form one sequence: each step works on the list and selection left by the one before,
  // so a row cannot be moved or removed alone.
  const ListStep steps[] = {
      {"add", 0, "b", 0, {"b"}, -1},
      {"add", 0, "a", 1, {"b", "a"}, -1},  // unsorted: appended
      {"sel", 1, "", 0, {"b", "a"}, 1},
      {"ins", 0, ">/x/", 0, {">/x/", "b", "a"}, 2},  // selection follows its entry
      {"ins", 3, "c", 3, {">/x/", "b", "a", "c"}, 2},
      {"ins", 9, "z", -1, {">/x/", "b", "a", "c"}, 2},  // beyond the end: refused
      {"ins", -1, "d", 4, {">/x/", "b", "a", "c", "d"}, 2},
      {"del", 0, "", 0, {"b", "a", "c", "d"}, 1},
      {"del", 1, "", 0, {"b", "c", "d"}, -1},  // the selected entry goes: no selection
      {"del", 7, "", 0, {"b", "c", "d"}, -1},
      {"sel", 5, "", 0, {"b", "c", "d"}, -1},
      {"sel", 2, "", 0, {"b", "c", "d"}, 2},
      {"sel", -1, "", 0, {"b", "c", "d"}, -1},
  };
  for (const ListStep& st : steps) {
    std::string op = st.op;
    if (op == "add") {
      EXPECT_EQ(ui::ListAdd(list, st.text), st.result) << st.text;
    } else if (op == "ins") {
      EXPECT_EQ(ui::ListInsert(list, st.index, st.text), st.result) << st.text;
    } else if (op == "del") {
      ui::ListDelete(list, st.index);
    } else {
      // An index of -1 clears the selection, as the last row shows: row 2 was selected before it
      // and none is after.
      ui::ListSetSelection(list, st.index);
    }
    EXPECT_EQ(hl::ListItems(ui::ID_QUEUE), st.items) << op << " " << st.index;
    // Checked after each step because inserts and deletes move the selection too: with row 1
    // selected, an insert at 0 makes it row 2, and a delete at 0 brings it back to 1.
    EXPECT_EQ(ui::ListGetSelection(list), st.sel) << op << " " << st.index;
  }
  EXPECT_EQ(ui::ListCount(list), 3);
}

// The log list keeps the newest lines; the observer (corvane-cli's printer) still sees each one.
TEST_F(WindowTest, LogListKeepsTheNewestLinesAndTheObserverSeesEveryLine) {
  ui::Handle dlg = Create();
  ui::Handle log = ui::GetControl(dlg, ui::ID_LOG);
  struct Seen {
    int count = 0;
    std::string last;
  } seen;
  // The lambda captures nothing, so it converts to the plain function pointer wanted here, and the
  // counters reach it through the context pointer.
  hl::SetLogObserver(
      [](const char* line, void* ctx) {
        Seen* s = static_cast<Seen*>(ctx);
        ++s->count;
        s->last = line;
      },
      &seen);
  // Has to be well above LOG_LINES_KEPT, or no line would be dropped and the checks on the oldest
  // line would not hold.
  const int kAdded = 20000;
  for (int i = 0; i < kAdded; ++i) {
    const std::string line = "line " + std::to_string(i);
    const int at = ui::ListAdd(log, line.c_str());
    // While there is room the index is i. Once the log is full, each add drops the oldest line, so
    // the new one lands in the last row, LOG_LINES_KEPT - 1.
    ASSERT_EQ(at, std::min(i, ui::LOG_LINES_KEPT - 1)) << line;
    ui::ListSetSelection(log, at);  // as AddLog does: the newest selected
    ASSERT_EQ(ui::ListCount(log), std::min(i + 1, ui::LOG_LINES_KEPT)) << line;
  }
  const std::vector<std::string> lines = hl::ListItems(ui::ID_LOG);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ui::LOG_LINES_KEPT));
  // Lines are numbered from 0, so with the last LOG_LINES_KEPT of them left, the first one kept
  // has the number kAdded - LOG_LINES_KEPT.
  EXPECT_EQ(lines.front(), "line " + std::to_string(kAdded - ui::LOG_LINES_KEPT));
  EXPECT_EQ(lines.back(), "line " + std::to_string(kAdded - 1));
  EXPECT_EQ(ui::ListGetSelection(log), ui::LOG_LINES_KEPT - 1);
  // The observer is told of each line as it is added, so its count includes the lines dropped from
  // the list since.
  EXPECT_EQ(seen.count, kAdded);
  EXPECT_EQ(seen.last, "line " + std::to_string(kAdded - 1));

  // A selection on a line that goes is cleared; one below it moves up with its line.
  ui::ListSetSelection(log, 0);
  ui::ListAdd(log, "next");
  EXPECT_EQ(ui::ListGetSelection(log), -1);
  ui::ListSetSelection(log, 10);
  char before[32], after[32];
  // The text is compared as well as the index: row 10 has to become row 9 and still hold the same
  // line.
  ASSERT_GE(ui::ListGetText(log, 10, before, sizeof before), 0);
  ui::ListAdd(log, "next again");
  ASSERT_EQ(ui::ListGetSelection(log), 9);
  ASSERT_GE(ui::ListGetText(log, 9, after, sizeof after), 0);
  EXPECT_STREQ(after, before);
  // A line put first into a full log stays; the oldest of the others goes.
  const std::string second = hl::ListItems(ui::ID_LOG)[1];
  EXPECT_EQ(ui::ListInsert(log, 0, "first"), 0);
  EXPECT_EQ(ui::ListCount(log), ui::LOG_LINES_KEPT);
  EXPECT_EQ(hl::ListItems(ui::ID_LOG)[0], "first");
  EXPECT_EQ(hl::ListItems(ui::ID_LOG)[1], second);
  // The context is a local of this test, so the observer must not stay registered after it.
  hl::SetLogObserver(nullptr, nullptr);

  // Only the log is bounded: the queue keeps every entry.
  ui::Handle queue = ui::GetControl(dlg, ui::ID_QUEUE);
  // Runs up to and including LOG_LINES_KEPT, one entry more than the log would hold.
  for (int i = 0; i <= ui::LOG_LINES_KEPT; ++i) ui::ListAdd(queue, "entry");
  EXPECT_EQ(ui::ListCount(queue), ui::LOG_LINES_KEPT + 1);
}

TEST_F(WindowTest, ListGetTextRefusesToCutAnEntry) {
  ui::Handle list = ui::GetControl(Create(), ui::ID_QUEUE);
  ui::ListAdd(list, "abcde");
  // Exactly the five characters and the NUL; one byte less, as in the second buffer, is refused
  // instead of cut.
  char buf[6];
  EXPECT_EQ(ui::ListGetText(list, 0, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "abcde");
  // Filled beforehand, so the empty string afterwards shows that a refused read still clears the
  // buffer.
  char small[5] = "zzzz";
  EXPECT_EQ(ui::ListGetText(list, 0, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(ui::ListGetText(list, 1, buf, sizeof buf), -1);
  EXPECT_EQ(ui::ListGetText(list, -1, buf, sizeof buf), -1);
}

// Handles the Delete key itself (removes the selection) and passes every other message on.
ui::WindowProc g_previous = nullptr;
std::intptr_t DeletingProc(ui::Handle h, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  // This procedure stands in for the recording one, so it adds the message to the same record
  // itself, with an empty path list.
  Rec().Add(Received{h, msg, wParam, lParam, std::this_thread::get_id(), {}});
  if (msg == ui::MSG_KEYDOWN && wParam == ui::KEY_DELETE) {
    ui::ListDelete(h, ui::ListGetSelection(h));
    // Returns without passing the key on, so the list's previous procedure does not see the Delete
    // key.
    return 0;
  }
  return ui::CallPrevious(g_previous, h, msg, wParam, lParam);
}

TEST_F(WindowTest, SubclassProcGetsKeysAndTheDefaultProcMovesTheSelection) {
  ui::Handle list = ui::GetControl(Create(), ui::ID_QUEUE);
  // No loop is running, so keys are delivered in Flush below, and g_previous is set before
  // DeletingProc first needs it.
  g_previous = ui::SubclassControl(list, DeletingProc);
  ASSERT_NE(g_previous, nullptr);
  EXPECT_TRUE(hl::IsSubclassed(ui::ID_QUEUE));
  EXPECT_FALSE(hl::IsSubclassed(ui::ID_LOG));
  for (const char* t : {"a", "b", "c"}) ui::ListAdd(list, t);
  struct Case {
    ui::WParam key;
    int sel;
  } cases[] = {{0x28, 0},  {0x28, 1},  {0x23, 2}, {0x28, 2}, {0x26, 1},
               {0x24, 0},  {0x26, 0},  {'A', 0},  {0x23, 2}};
  // The cases run in order, each from the selection left by the one before. Starting from none,
  // 0x28 goes to row 0; at row 2 it stays there, as does 0x26 at row 0, and 'A' moves nothing.
  for (const Case& c : cases) {
    ASSERT_TRUE(hl::KeyDown(c.key));
    // With no loop running, Flush is what delivers the posted key, on this thread.
    ASSERT_TRUE(hl::Flush(1000));
    EXPECT_EQ(ui::ListGetSelection(list), c.sel) << "key " << c.key;
  }
  ASSERT_TRUE(hl::KeyDown(ui::KEY_DELETE));
  ASSERT_TRUE(hl::Flush(1000));
  // The last case left row 2 selected, so the key takes "c" away.
  EXPECT_EQ(hl::ListItems(ui::ID_QUEUE), (std::vector<std::string>{"a", "b"}));
  std::vector<Received> keys = Rec().Of(ui::MSG_KEYDOWN);
  // Nine keys from the table and the Delete key: the procedure sees the ones that move nothing as
  // well.
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.back().hWnd, list);
  EXPECT_EQ(keys.back().wParam, ui::KEY_DELETE);
}

TEST_F(WindowTest, DestroyDeliversDestroyInsideAndDropsWhatWasPostedForTheWindow) {
  ui::Handle dlg = Create();
  ui::Handle log = ui::GetControl(dlg, ui::ID_LOG);
  // The press and the drop are posted but not flushed, so both are still waiting when the window
  // is destroyed.
  ASSERT_TRUE(hl::PressButton(ui::ID_CONNECT));
  ASSERT_TRUE(hl::Drop({"/a/b.txt"}));
  EXPECT_EQ(hl::OpenDropCount(), 1);
  Rec().Clear();
  ui::DestroyDialogWindow(dlg);
  std::vector<Received> got = Rec().All();
  // Only the destroy message arrives; the waiting press and drop are discarded, not delivered
  // late.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, ui::MSG_DESTROY);
  EXPECT_FALSE(hl::WindowExists());
  EXPECT_EQ(hl::Window(), nullptr);
  EXPECT_EQ(hl::OpenDropCount(), 0);  // the undelivered drop was released
  // Flushing without a window still succeeds, and the unchanged count after it shows that nothing
  // was left in the queue for the old procedure.
  EXPECT_TRUE(hl::Flush(1000));
  EXPECT_EQ(Rec().All().size(), 1u);
  // The old handles stay usable: late log lines of workers still land.
  EXPECT_EQ(ui::ListAdd(log, "切断しました"), 0);
  EXPECT_EQ(hl::ListItems(ui::ID_LOG), std::vector<std::string>{"切断しました"});
  // With no window there is nothing to press, and the call says so by returning false.
  EXPECT_FALSE(hl::PressButton(ui::ID_CONNECT));
  // A new window may be made after the old one.
  EXPECT_NE(Create(), nullptr);
}

}  // namespace
}  // namespace headless_test
