// The Win32 window backend under Wine: the IDD_MAIN template as built, and every ui operation on
// the real controls, from the user-interface thread and from a worker.
#include "ui/ui.h"  // before windows.h, which defines SIZE_MINIMIZED as a macro

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace {

// --- the template, read back from the program's resources ---

struct TemplateReader {
  const BYTE* p;
  WORD Word() { WORD v; std::memcpy(&v, p, 2); p += 2; return v; }
  DWORD Dword() { DWORD v; std::memcpy(&v, p, 4); p += 4; return v; }
  short Short() { return static_cast<short>(Word()); }
  // A name or ordinal field: "#n" for an ordinal, else the text in code page 932.
  std::string NameOrOrdinal() {
    WORD first;
    std::memcpy(&first, p, 2);
    if (first == 0xFFFF) {
      p += 2;
      return "#" + std::to_string(Word());
    }
    std::wstring w;
    while (WORD c = Word()) w += static_cast<wchar_t>(c);
    char buf[512] = "";
    WideCharToMultiByte(932, 0, w.c_str(), -1, buf, sizeof buf, nullptr, nullptr);
    return buf;
  }
  void AlignDword(const BYTE* base) {
    while ((p - base) % 4) ++p;
  }
};

struct ItemSpec {
  int id;
  const char* cls;  // class name, or "#n" for the system ordinal
  const char* ordinal;
  const char* text;
  DWORD style, exStyle;
  short x, y, cx, cy;
};

TEST(Template, IddMainIsBuiltAsDesigned) {
  HRSRC r = FindResourceA(nullptr, "IDD_MAIN", MAKEINTRESOURCEA(5));  // RT_DIALOG
  ASSERT_NE(r, nullptr);
  const BYTE* base = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
  TemplateReader t{base};
  ASSERT_EQ(t.Word(), 1);       // dlgVer
  ASSERT_EQ(t.Word(), 0xFFFF);  // extended template
  t.Dword();                    // help id
  EXPECT_EQ(t.Dword(), 0x00040011u) << "0x00040051 without the MDI-child bit";
  EXPECT_EQ(t.Dword(), 0x80CE0840u);
  const WORD count = t.Word();
  EXPECT_EQ(count, 9);
  EXPECT_EQ(t.Short(), 0);
  EXPECT_EQ(t.Short(), 0);
  EXPECT_EQ(t.Short(), 164);
  EXPECT_EQ(t.Short(), 180);
  EXPECT_EQ(t.NameOrOrdinal(), "");  // no menu
  EXPECT_EQ(t.NameOrOrdinal(), "");  // default class
  EXPECT_EQ(t.NameOrOrdinal(), "Corvane 0.5");
  EXPECT_EQ(t.Word(), 9);  // points
  t.Word();                // weight
  t.Word();                // italic, charset
  EXPECT_EQ(t.NameOrOrdinal(), "ＭＳ Ｐゴシック");

  const ItemSpec items[] = {
      {100, "button", "#128", "", 0x50000003, 0, 6, 110, 16, 10},
      {101, "listbox", "#131", "", 0x50200100, 0x200, 2, 72, 116, 32},
      {102, "listbox", "#131", "", 0x50200100, 0x200, 2, 32, 116, 36},
      {103, "msctls_progress32", "", "", 0x50000001, 0x200, 10, 20, 46, 10},
      {104, "msctls_progress32", "", "", 0x50000001, 0x200, 66, 20, 52, 10},
      {105, "edit", "#129", "", 0x50000080, 0x200, 2, 2, 66, 12},
      {106, "button", "#128", "接続", 0x50000001, 0, 72, 2, 36, 12},
      {107, "button", "#128", "切断", 0x50000000, 0, 110, 2, 32, 12},
      {108, "msctls_statusbar32", "", "送/受", 0x50000003, 0, 0, 168, 164, 10},
  };
  for (const ItemSpec& it : items) {
    if (count == 0) break;
    t.AlignDword(base);
    SCOPED_TRACE(it.id);
    t.Dword();  // help id
    EXPECT_EQ(t.Dword(), it.exStyle);
    EXPECT_EQ(t.Dword(), it.style);
    EXPECT_EQ(t.Short(), it.x);
    EXPECT_EQ(t.Short(), it.y);
    EXPECT_EQ(t.Short(), it.cx);
    EXPECT_EQ(t.Short(), it.cy);
    EXPECT_EQ(static_cast<int>(t.Dword()), it.id);
    const std::string cls = t.NameOrOrdinal();
    EXPECT_TRUE(lstrcmpiA(cls.c_str(), it.cls) == 0 || cls == it.ordinal) << cls;
    EXPECT_EQ(t.NameOrOrdinal(), it.text);
    t.p += t.Word();  // creation data
  }
}

TEST(Template, IconGroupsHoldOneSixteenColourImageEach) {
  struct Group {
    int id, size;
  };
  for (const Group g : {Group{200, 32}, Group{300, 16}}) {
    HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(g.id), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(r, nullptr) << g.id;
    const BYTE* b = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
    WORD n;
    std::memcpy(&n, b + 4, 2);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(b[6], g.size);
    EXPECT_EQ(b[7], g.size);
    EXPECT_EQ(b[8], 16);  // colours
    WORD bits;
    std::memcpy(&bits, b + 6 + 6, 2);
    EXPECT_EQ(bits, 4);
  }
}

// --- a dialog of the template with a procedure that records what reaches it ---

struct Seen {
  std::atomic<int> nInit{0}, nDrop{0}, nAccept{0}, nDestroy{0}, nConnect{0};
  std::atomic<ui::WParam> connectSocket{0};
  std::atomic<ui::LParam> acceptParam{0};
  std::atomic<ui::WParam> dropHandle{0};
  ui::Handle hInit = nullptr;
};
Seen g_seen;

std::intptr_t RecordingProc(ui::Handle h, unsigned msg, ui::WParam w, ui::LParam l) {
  switch (msg) {
    case ui::MSG_INITDIALOG: g_seen.nInit++; g_seen.hInit = h; return 1;
    case ui::MSG_DROPFILES: g_seen.dropHandle = w; g_seen.nDrop++; return 1;
    case ui::MSG_ACCEPT: g_seen.acceptParam = l; g_seen.nAccept++; return 1;
    case ui::MSG_CONNECT: g_seen.connectSocket = w; g_seen.nConnect++; return 1;
    case ui::MSG_DESTROY: g_seen.nDestroy++; return 1;
  }
  return 0;
}

// Serves messages (sent ones included) until pred() holds or timeoutMs has passed.
template <typename Pred>
bool PumpUntil(Pred pred, int timeoutMs) {
  const DWORD t0 = GetTickCount();
  while (!pred()) {
    if (static_cast<int>(GetTickCount() - t0) > timeoutMs) return false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.nInit = 0;
    m_hDlg = ui::CreateDialogWindow(nullptr, "IDD_MAIN", RecordingProc);
    ASSERT_NE(m_hDlg, nullptr);
  }
  void TearDown() override {
    if (m_hDlg) ui::DestroyDialogWindow(m_hDlg);
  }
  HWND Hwnd() const { return static_cast<HWND>(m_hDlg); }
  ui::Handle Ctrl(int id) const { return ui::GetControl(m_hDlg, id); }
  ui::Handle m_hDlg = nullptr;
};

TEST_F(Dialog, InitDialogReachesTheProcedureInsideCreate) {
  EXPECT_EQ(g_seen.nInit.load(), 1);
  EXPECT_EQ(g_seen.hInit, m_hDlg);
  char caption[64];
  GetWindowTextA(Hwnd(), caption, sizeof caption);
  EXPECT_STREQ(caption, "Corvane 0.5");
  EXPECT_FALSE(IsWindowVisible(Hwnd())) << "not visible before it is shown";
  ui::ShowDialogWindow(m_hDlg);
  EXPECT_TRUE(IsWindowVisible(Hwnd()));
  EXPECT_TRUE(GetWindowLongA(Hwnd(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  const struct {
    int id;
    const char* cls;
  } classes[] = {{100, "Button"}, {101, "ListBox"}, {102, "ListBox"}, {103, "msctls_progress32"},
                 {104, "msctls_progress32"}, {105, "Edit"}, {106, "Button"}, {107, "Button"},
                 {108, "msctls_statusbar32"}};
  for (const auto& c : classes) {
    char cls[64] = "";
    ASSERT_NE(Ctrl(c.id), nullptr) << c.id;
    GetClassNameA(static_cast<HWND>(Ctrl(c.id)), cls, sizeof cls);
    EXPECT_EQ(lstrcmpiA(cls, c.cls), 0) << c.id << " " << cls;
  }
  EXPECT_EQ(ui::GetControl(m_hDlg, 999), nullptr);
}

TEST_F(Dialog, ControlsTakeTextsStatesAndPositions) {
  ui::SetText(Ctrl(105), "192.168.1.2:5000");
  char buf[64];
  ui::GetText(Ctrl(105), buf, sizeof buf);
  EXPECT_STREQ(buf, "192.168.1.2:5000");
  ui::GetText(Ctrl(105), buf, 4);
  EXPECT_STREQ(buf, "192") << "cut to the room, NUL included";
  ui::GetText(Ctrl(106), buf, sizeof buf);
  EXPECT_STREQ(buf, "接続");

  ui::SetText(Ctrl(108), "120K(1:15)/0K(0:00)");
  char status[64] = "";
  SendMessageA(static_cast<HWND>(Ctrl(108)), SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(status));
  EXPECT_STREQ(status, "120K(1:15)/0K(0:00)");

  ui::EnableControl(Ctrl(106), false);
  EXPECT_FALSE(IsWindowEnabled(static_cast<HWND>(Ctrl(106))));
  ui::EnableControl(Ctrl(106), true);
  EXPECT_TRUE(IsWindowEnabled(static_cast<HWND>(Ctrl(106))));

  EXPECT_FALSE(ui::IsChecked(Ctrl(100))) << "starts clear";
  SendMessageA(static_cast<HWND>(Ctrl(100)), BM_SETCHECK, BST_CHECKED, 0);
  EXPECT_TRUE(ui::IsChecked(Ctrl(100)));

  ui::ProgressSetRange(Ctrl(103), 0, 100);
  ui::ProgressSetStep(Ctrl(103), 1);
  ui::ProgressSetPos(Ctrl(103), 42);
  HWND bar = static_cast<HWND>(Ctrl(103));
  EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 42);
  EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 100);

  ui::MoveControl(Ctrl(102), 3, 30, 200, 77);
  RECT rc;
  GetWindowRect(static_cast<HWND>(Ctrl(102)), &rc);
  MapWindowPoints(nullptr, Hwnd(), reinterpret_cast<POINT*>(&rc), 2);
  EXPECT_EQ(rc.left, 3);
  EXPECT_EQ(rc.top, 30);
  EXPECT_EQ(rc.right - rc.left, 200);
  EXPECT_EQ(rc.bottom - rc.top, 77);

  ui::SetWindowRect(m_hDlg, 100, 100, 300, 200);
  GetWindowRect(Hwnd(), &rc);
  EXPECT_EQ(rc.left, 100);
  EXPECT_EQ(rc.right - rc.left, 300);
  EXPECT_EQ(rc.bottom - rc.top, 200);

  ui::SetLargeIcon(m_hDlg, ui::ICON_LARGE);
  EXPECT_NE(SendMessageA(Hwnd(), WM_GETICON, ICON_BIG, 0), 0);
}

TEST_F(Dialog, ListsKeepEntriesAndRefuseTextsThatDoNotFit) {
  ui::Handle list = Ctrl(101);
  EXPECT_EQ(ui::ListCount(list), 0);
  EXPECT_EQ(ui::ListGetSelection(list), -1);
  EXPECT_EQ(ui::ListAdd(list, ">D:\\表\\"), 0);
  EXPECT_EQ(ui::ListAdd(list, "b.txt"), 1);
  EXPECT_EQ(ui::ListInsert(list, 0, "first"), 0);
  EXPECT_EQ(ui::ListCount(list), 3);
  char buf[16];
  EXPECT_EQ(ui::ListGetText(list, 1, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, ">D:\\表\\");
  EXPECT_EQ(ui::ListGetText(list, 2, buf, 5), -1) << "b.txt needs 6 bytes";
  EXPECT_EQ(ui::ListGetText(list, 2, buf, 6), 5);
  EXPECT_EQ(ui::ListGetText(list, 3, buf, sizeof buf), -1);
  ui::ListSetSelection(list, 2);
  EXPECT_EQ(ui::ListGetSelection(list), 2);
  ui::ListDelete(list, 0);
  EXPECT_EQ(ui::ListCount(list), 2);
  EXPECT_EQ(ui::ListGetText(list, 0, buf, sizeof buf), 7);
  // The list is unsorted: an added text goes to the end.
  EXPECT_EQ(ui::ListAdd(list, "a"), 2);
}

// The log list keeps the newest lines, the newest selected; the queue list keeps every entry.
// (The window stays hidden: a shown list box under Wine repaints its scroll bar for each line.)
TEST_F(Dialog, LogListKeepsTheNewestLines) {
  ui::Handle log = Ctrl(102);
  HWND hLog = static_cast<HWND>(log);
  const int kAdded = 20000;
  char line[32];
  for (int i = 0; i < kAdded; ++i) {
    wsprintfA(line, "line %d", i);
    const int at = ui::ListAdd(log, line);
    ASSERT_EQ(at, i < ui::LOG_LINES_KEPT ? i : ui::LOG_LINES_KEPT - 1) << line;
    ui::ListSetSelection(log, at);  // as AddLog does
  }
  ASSERT_EQ(SendMessageA(hLog, LB_GETCOUNT, 0, 0), ui::LOG_LINES_KEPT);
  char buf[32] = "";
  SendMessageA(hLog, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(buf));
  wsprintfA(line, "line %d", kAdded - ui::LOG_LINES_KEPT);
  EXPECT_STREQ(buf, line);
  SendMessageA(hLog, LB_GETTEXT, ui::LOG_LINES_KEPT - 1, reinterpret_cast<LPARAM>(buf));
  wsprintfA(line, "line %d", kAdded - 1);
  EXPECT_STREQ(buf, line);
  EXPECT_EQ(SendMessageA(hLog, LB_GETCURSEL, 0, 0), ui::LOG_LINES_KEPT - 1);
  // The newest line is in view.
  RECT item, client;
  ASSERT_NE(SendMessageA(hLog, LB_GETITEMRECT, ui::LOG_LINES_KEPT - 1, reinterpret_cast<LPARAM>(&item)), LB_ERR);
  GetClientRect(hLog, &client);
  EXPECT_GT(item.bottom, client.top);
  EXPECT_LE(item.top, client.bottom);

  // A line put first into a full log stays; the oldest of the others goes.
  SendMessageA(hLog, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(line));
  EXPECT_EQ(ui::ListInsert(log, 0, "first"), 0);
  EXPECT_EQ(ui::ListCount(log), ui::LOG_LINES_KEPT);
  SendMessageA(hLog, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf));
  EXPECT_STREQ(buf, line);

  ui::Handle queue = Ctrl(101);
  for (int i = 0; i <= ui::LOG_LINES_KEPT; ++i) ui::ListAdd(queue, "entry");
  EXPECT_EQ(ui::ListCount(queue), ui::LOG_LINES_KEPT + 1);
}

// A worker's calls are carried out on the user-interface thread while it serves messages.
struct WorkerJob {
  ui::Handle list;
  DWORD uiThread;
  std::atomic<DWORD> ranOn{0};
  std::atomic<int> count{-1};
  char text[32] = "";
  std::atomic<bool> done{false};
};

void NoteThread(void* p) { static_cast<WorkerJob*>(p)->ranOn = GetCurrentThreadId(); }

std::uint32_t WorkerCalls(void* p) {
  WorkerJob* job = static_cast<WorkerJob*>(p);
  ui::ListAdd(job->list, "from the worker");
  ui::RunOnUiThread(NoteThread, job);
  ui::ListGetText(job->list, 0, job->text, sizeof job->text);
  job->count = ui::ListCount(job->list);
  job->done = true;
  return 0;
}

TEST_F(Dialog, WorkerCallsRunOnTheUserInterfaceThread) {
  WorkerJob job;
  job.list = Ctrl(102);
  job.uiThread = GetCurrentThreadId();
  ThreadHandle t = ThreadCreate(WorkerCalls, &job, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return job.done.load(); }, 5000));
  EXPECT_EQ(job.ranOn.load(), job.uiThread);
  EXPECT_STREQ(job.text, "from the worker");
  EXPECT_EQ(job.count.load(), 1);
  WaitForSingleObject(static_cast<HANDLE>(t), 5000);
  ThreadRelease(t);
}

TEST_F(Dialog, WorkerCallsReturnAtOnceOnceTheWindowIsGone) {
  WorkerJob job;
  job.list = Ctrl(102);
  ui::DestroyDialogWindow(m_hDlg);
  m_hDlg = nullptr;
  ThreadHandle t = ThreadCreate(WorkerCalls, &job, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  // No message is served here: the worker must not wait for this thread.
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(t), 5000), WAIT_OBJECT_0);
  EXPECT_NE(job.ranOn.load(), 0u) << "the call still ran";
  EXPECT_EQ(job.count.load(), 0);
  EXPECT_STREQ(job.text, "");
  ThreadRelease(t);
}

// A worker's bar positions and status texts never wait for the user-interface thread.
struct DisplayJob {
  ui::Handle bar;
  ui::Handle status;
};

std::uint32_t WorkerDisplay(void* p) {
  DisplayJob* job = static_cast<DisplayJob*>(p);
  char text[32];
  for (int i = 0; i < 2000; ++i) {
    ui::ProgressSetPos(job->bar, i % 101);
    wsprintfA(text, "%dK(0:%02d)/0K(0:00)", i, i % 60);
    ui::SetText(job->status, text);
  }
  ui::ProgressSetPos(job->bar, 77);
  ui::SetText(job->status, "last");
  return 0;
}

std::string StatusText(ui::Handle status) {
  char buf[64] = "";
  SendMessageA(static_cast<HWND>(status), SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(buf));
  return buf;
}

TEST_F(Dialog, WorkerPositionsAndStatusTextsDoNotWaitAndTheLastOneIsShown) {
  DisplayJob job{Ctrl(103), Ctrl(108)};
  HWND bar = static_cast<HWND>(job.bar);
  ui::ProgressSetRange(job.bar, 0, 100);
  ThreadHandle t = ThreadCreate(WorkerDisplay, &job, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  // No message is served here: the worker must finish all the same.
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
  ThreadRelease(t);
  EXPECT_TRUE(PumpUntil([&] { return SendMessageA(bar, PBM_GETPOS, 0, 0) == 77 && StatusText(job.status) == "last"; },
                        3000))
      << SendMessageA(bar, PBM_GETPOS, 0, 0) << " " << StatusText(job.status);

  // A value the user-interface thread sets later wins over a worker's that is still kept.
  t = ThreadCreate(WorkerDisplay, &job, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
  ThreadRelease(t);
  ui::ProgressSetPos(job.bar, 5);
  ui::SetText(job.status, "mine");
  PumpUntil([] { return false; }, 150);
  EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 5);
  EXPECT_EQ(StatusText(job.status), "mine");
}

// --- a worker's log lines: kept and added by the window in batches ---

struct LogJob {
  ui::Handle log;
  char tag;
  int nLines;
  HANDLE hDone;  // set after the last line (may be null)
};

std::uint32_t WorkerLogs(void* p) {
  LogJob* job = static_cast<LogJob*>(p);
  char line[32];
  for (int i = 0; i < job->nLines; ++i) {
    wsprintfA(line, "%c %d", job->tag, i);
    ui::LogAppend(job->log, line);
  }
  if (job->hDone) SetEvent(job->hDone);
  return 0;
}

// Waits for the thread to end, serving messages meanwhile when bPump (else without serving any).
bool Join(ThreadHandle t, bool bPump) {
  HANDLE h = static_cast<HANDLE>(t);
  const bool bEnded = bPump ? PumpUntil([&] { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }, 30000)
                            : WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
  ThreadRelease(t);
  return bEnded;
}

// Two workers log at once, the window serving messages meanwhile or not at all; a line of the
// user-interface thread then goes after every line they logged. The list holds the newest lines in
// the order they came: for each worker an unbroken run of its lines up to its last one.
TEST_F(Dialog, WorkerLogLinesArriveInOrderWithTheNewestSelectedAndTheCapHeld) {
  const struct {
    int nPerWorker;
    bool bPump;
  } cases[] = {{2000, true}, {5000, true}, {5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nPerWorker << (c.bPump ? " pumped" : " not pumped"));
    HWND hLog = static_cast<HWND>(Ctrl(ui::ID_LOG));
    SendMessageA(hLog, LB_RESETCONTENT, 0, 0);
    ui::LogAppend(hLog, "before");
    LogJob a{hLog, 'A', c.nPerWorker, nullptr}, b{hLog, 'B', c.nPerWorker, nullptr};
    ThreadHandle ta = ThreadCreate(WorkerLogs, &a, kThreadPriorityNormal, nullptr);
    ThreadHandle tb = ThreadCreate(WorkerLogs, &b, kThreadPriorityNormal, nullptr);
    ASSERT_TRUE(ta != nullptr && tb != nullptr);
    ASSERT_TRUE(Join(ta, c.bPump));
    ASSERT_TRUE(Join(tb, c.bPump));
    ui::LogAppend(hLog, "end");  // no message served since: the workers' lines that wait go first

    const int total = 1 + 2 * c.nPerWorker + 1;
    const int kept = total < ui::LOG_LINES_KEPT ? total : ui::LOG_LINES_KEPT;
    ASSERT_EQ(SendMessageA(hLog, LB_GETCOUNT, 0, 0), kept);
    EXPECT_EQ(SendMessageA(hLog, LB_GETCURSEL, 0, 0), kept - 1);
    int next[2] = {-1, -1};  // per worker: the number its next line must have (-1: none seen yet)
    int nBefore = 0;
    char buf[32];
    for (int i = 0; i < kept - 1; ++i) {
      SendMessageA(hLog, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
      if (std::strcmp(buf, "before") == 0) {
        ASSERT_EQ(i, 0) << "the first line, when it is kept";
        ++nBefore;
        continue;
      }
      char tag = 0;
      int n = -1;
      ASSERT_EQ(std::sscanf(buf, "%c %d", &tag, &n), 2) << buf;
      ASSERT_TRUE(tag == 'A' || tag == 'B') << buf;
      int& expected = next[tag - 'A'];
      // Within a worker's run no line is missing; with room for all, the run begins at its first.
      const int want = expected >= 0 ? expected : (total <= ui::LOG_LINES_KEPT ? 0 : n);
      ASSERT_EQ(n, want) << "line " << i << ": " << buf;
      expected = n + 1;
    }
    SendMessageA(hLog, LB_GETTEXT, static_cast<WPARAM>(kept - 1), reinterpret_cast<LPARAM>(buf));
    EXPECT_STREQ(buf, "end");
    // Each worker's run ends at its last line, unless the other's later lines took all of it out.
    for (int w = 0; w < 2; ++w) {
      if (next[w] >= 0) {
        EXPECT_EQ(next[w], c.nPerWorker) << static_cast<char>('A' + w);
      }
    }
    EXPECT_TRUE(next[0] == c.nPerWorker || next[1] == c.nPerWorker);
    EXPECT_EQ(nBefore, total <= ui::LOG_LINES_KEPT ? 1 : 0);
  }
}

// A worker's log line does not wait for the window: the user-interface thread waits here for an
// event that the worker sets after logging, serving no message (a log call that waited for the
// window would never return, and the wait would time out).
TEST_F(Dialog, AWorkerLogReturnsWithoutTheWindowServingMessages) {
  HWND hLog = static_cast<HWND>(Ctrl(ui::ID_LOG));
  HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(hDone, nullptr);
  LogJob job{hLog, 'W', 3, hDone};
  ThreadHandle t = ThreadCreate(WorkerLogs, &job, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(hDone, 5000), WAIT_OBJECT_0) << "the worker's log call waited for the window";
  ASSERT_TRUE(Join(t, true));
  CloseHandle(hDone);
  ASSERT_TRUE(PumpUntil([&] { return SendMessageA(hLog, LB_GETCOUNT, 0, 0) == 3; }, 3000));
  char buf[32] = "";
  SendMessageA(hLog, LB_GETTEXT, 2, reinterpret_cast<LPARAM>(buf));
  EXPECT_STREQ(buf, "W 2");
  EXPECT_EQ(SendMessageA(hLog, LB_GETCURSEL, 0, 0), 2);
}

// Lines and a position kept for a window that is then destroyed are dropped: nothing reaches the
// next window of the template but its own, and its own still arrive (the wake-up lost with the old
// window does not leave the next one unwoken).
TEST_F(Dialog, WhatIsKeptForADestroyedWindowIsDroppedAndTheNextWindowGetsItsOwn) {
  struct Job {
    ui::Handle log, bar;
    const char* text;
    int pos;
  };
  auto worker = [](void* p) -> std::uint32_t {
    Job* job = static_cast<Job*>(p);
    for (int i = 0; i < 50; ++i) ui::LogAppend(job->log, job->text);
    ui::ProgressSetPos(job->bar, job->pos);
    return 0;
  };
  Job old{Ctrl(ui::ID_LOG), Ctrl(ui::ID_SEND_PROGRESS), "old", 40};
  ui::ProgressSetRange(old.bar, 0, 100);
  ThreadHandle t = ThreadCreate(worker, &old, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Join(t, false));  // all kept, nothing shown yet
  ui::DestroyDialogWindow(m_hDlg);
  m_hDlg = nullptr;
  // After the window is gone a worker's calls still return at once.
  t = ThreadCreate(worker, &old, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Join(t, false));
  PumpUntil([] { return false; }, 50);  // whatever was posted to the old window is served or gone

  m_hDlg = ui::CreateDialogWindow(nullptr, "IDD_MAIN", RecordingProc);
  ASSERT_NE(m_hDlg, nullptr);
  Job next{Ctrl(ui::ID_LOG), Ctrl(ui::ID_SEND_PROGRESS), "new", 60};
  HWND hLog = static_cast<HWND>(next.log);
  HWND hBar = static_cast<HWND>(next.bar);
  ui::ProgressSetRange(next.bar, 0, 100);
  t = ThreadCreate(worker, &next, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Join(t, false));
  EXPECT_TRUE(PumpUntil([&] { return SendMessageA(hLog, LB_GETCOUNT, 0, 0) == 50 &&
                                     SendMessageA(hBar, PBM_GETPOS, 0, 0) == 60; }, 3000))
      << SendMessageA(hLog, LB_GETCOUNT, 0, 0) << " lines, position " << SendMessageA(hBar, PBM_GETPOS, 0, 0);
  for (const int i : {0, 49}) {
    char buf[16] = "";
    SendMessageA(hLog, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    EXPECT_STREQ(buf, "new");
  }
}

// --- the queue's steps and the check box from a worker ---

std::vector<std::string> Rows(HWND h) {
  std::vector<std::string> rows;
  char buf[256];
  const int n = static_cast<int>(SendMessageA(h, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    buf[0] = '\0';
    SendMessageA(h, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    rows.push_back(buf);
  }
  return rows;
}

struct QueueJob {
  ui::Handle queue;
  int nTake;
  std::vector<std::string> taken;
  bool bPutBack;  // the last entry taken goes back to the head
};

std::uint32_t WorkerTakes(void* p) {
  auto* job = static_cast<QueueJob*>(p);
  char buf[256];
  for (int i = 0; i < job->nTake && ui::QueueTakeFirst(job->queue, buf, sizeof buf) >= 0; ++i) job->taken.push_back(buf);
  if (job->bPutBack && !job->taken.empty()) {
    ui::QueuePutFirst(job->queue, job->taken.back().c_str(), 1);
    job->taken.pop_back();
  }
  return 0;
}

// A worker takes entries and puts one back while this thread serves no message at all (a step
// that waited for the window would hang); the list then shows the queue as the worker left it,
// and a user's edit made meanwhile on what the list showed is kept.
TEST_F(Dialog, WorkerQueueStepsDoNotWaitForTheWindowAndTheListEndsEqualToTheQueue) {
  HWND hQueue = static_cast<HWND>(Ctrl(ui::ID_QUEUE));
  for (int i = 0; i < 200; ++i) ui::ListAdd(hQueue, (i % 50 == 0 ? ">C:\\g" + std::to_string(i) : std::to_string(i)).c_str());
  QueueJob job{hQueue, 120, {}, true};
  ThreadHandle t = ThreadCreate(WorkerTakes, &job, kThreadPriorityNormal, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Join(t, false));
  ASSERT_EQ(job.taken.size(), 119u);
  EXPECT_EQ(job.taken.front(), ">C:\\g0");
  EXPECT_EQ(job.taken.back(), "118");
  EXPECT_EQ(Rows(hQueue).size(), 200u) << "nothing is shown before the window is served";
  // The user, who still sees every row, deletes row 150 ("150", not taken) and row 5 (taken).
  ui::ListDelete(hQueue, 150);
  ui::ListDelete(hQueue, 5);
  // A worker counts and reads the queue as it stands.
  std::atomic<int> count{-1};
  char first[64] = "";
  struct Probe {
    ui::Handle queue;
    std::atomic<int>* count;
    char* first;
  } probe{hQueue, &count, first};
  t = ThreadCreate(
      [](void* p) -> std::uint32_t {
        auto* pr = static_cast<Probe*>(p);
        pr->count->store(ui::ListCount(pr->queue));
        ui::ListGetText(pr->queue, 0, pr->first, 64);
        return 0;
      },
      &probe, kThreadPriorityNormal, nullptr);
  ASSERT_TRUE(Join(t, false));
  EXPECT_EQ(count.load(), 80);
  EXPECT_STREQ(first, "119");
  std::vector<std::string> expected;
  for (int i = 119; i < 200; ++i) {
    if (i != 150) expected.push_back(i % 50 == 0 ? ">C:\\g" + std::to_string(i) : std::to_string(i));
  }
  EXPECT_TRUE(PumpUntil([&] { return Rows(hQueue) == expected; }, 3000)) << Rows(hQueue).size() << " rows";
}

struct CheckRead {
  ui::Handle box;
  int seen;
};

std::uint32_t WorkerReadsCheck(void* p) {
  auto* r = static_cast<CheckRead*>(p);
  r->seen = ui::IsChecked(r->box) ? 1 : 0;
  return 0;
}

// A worker reads the check box without the window serving it, and sees every change at once.
TEST_F(Dialog, WorkerReadsTheCheckBoxWithoutWaitingAndSeesTheLastChange) {
  HWND hCheck = static_cast<HWND>(Ctrl(ui::ID_KEEP_FOLDERS));
  auto read = [&] {
    CheckRead r{hCheck, -1};
    ThreadHandle t = ThreadCreate(WorkerReadsCheck, &r, kThreadPriorityNormal, nullptr);
    EXPECT_NE(t, nullptr);
    EXPECT_TRUE(t != nullptr && Join(t, false)) << "the read waited for the window";
    return r.seen;
  };
  for (const int state : {BST_CHECKED, BST_UNCHECKED, BST_CHECKED}) {
    SendMessageA(hCheck, BM_SETCHECK, static_cast<WPARAM>(state), 0);
    EXPECT_EQ(read(), state == BST_CHECKED ? 1 : 0);
  }
  SendMessageA(hCheck, BM_CLICK, 0, 0);  // the user's click clears it
  EXPECT_EQ(read(), 0);
}

// --- subclassing and drops ---

ui::WindowProc g_pfnPrev = nullptr;
std::atomic<int> g_nDeleteKeys{0};

std::intptr_t DeleteKeyProc(ui::Handle h, unsigned msg, ui::WParam w, ui::LParam l) {
  if (msg == ui::MSG_KEYDOWN && w == ui::KEY_DELETE) {
    g_nDeleteKeys++;
    return 0;
  }
  return ui::CallPrevious(g_pfnPrev, h, msg, w, l);
}

// A drop as the shell makes it: DROPFILES followed by the ANSI paths, each with its NUL, and one more NUL.
HGLOBAL MakeDrop(const std::vector<std::string>& paths) {
  std::size_t bytes = sizeof(DROPFILES) + 1;
  for (const auto& p : paths) bytes += p.size() + 1;
  HGLOBAL h = GlobalAlloc(GHND, bytes);
  auto* df = static_cast<DROPFILES*>(GlobalLock(h));
  df->pFiles = sizeof(DROPFILES);
  df->fWide = FALSE;
  char* out = reinterpret_cast<char*>(df + 1);
  for (const auto& p : paths) {
    std::memcpy(out, p.c_str(), p.size() + 1);
    out += p.size() + 1;
  }
  GlobalUnlock(h);
  return h;
}

TEST_F(Dialog, SubclassedListTakesTheDeleteKeyAndPassesTheRest) {
  HWND list = static_cast<HWND>(Ctrl(101));
  g_pfnPrev = ui::SubclassControl(list, DeleteKeyProc);
  ASSERT_NE(g_pfnPrev, nullptr);
  g_nDeleteKeys = 0;
  EXPECT_EQ(SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("kept")), 0);
  SendMessageA(list, LB_SETCURSEL, 0, 0);
  SendMessageA(list, WM_KEYDOWN, VK_DELETE, 0);
  EXPECT_EQ(g_nDeleteKeys.load(), 1);
  SendMessageA(list, WM_KEYDOWN, VK_DOWN, 0);  // other keys reach the list box
  EXPECT_EQ(g_nDeleteKeys.load(), 1);
  EXPECT_EQ(ui::ListCount(list), 1);
}

TEST_F(Dialog, DropsOnTheWindowAndOnTheQueueListReachTheDialog) {
  HWND list = static_cast<HWND>(Ctrl(101));
  ui::AcceptDrops(list);
  EXPECT_TRUE(GetWindowLongA(list, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  g_pfnPrev = ui::SubclassControl(list, DeleteKeyProc);
  const std::vector<std::string> paths = {"D:\\表\\a.txt", "D:\\表\\ソフト"};
  for (HWND target : {Hwnd(), list}) {
    g_seen.nDrop = 0;
    HGLOBAL h = MakeDrop(paths);
    PostMessageA(target, WM_DROPFILES, reinterpret_cast<WPARAM>(h), 0);
    ASSERT_TRUE(PumpUntil([] { return g_seen.nDrop.load() == 1; }, 3000)) << (target == list ? "list" : "dialog");
    const ui::WParam drop = g_seen.dropHandle.load();
    ASSERT_EQ(ui::DropCount(drop), 2);
    char buf[64];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ui::DropGetPath(drop, i, buf, sizeof buf));
      EXPECT_EQ(buf, paths[static_cast<std::size_t>(i)]);
    }
    EXPECT_FALSE(ui::DropGetPath(drop, 0, buf, paths[0].size())) << "no room for the NUL";
    EXPECT_FALSE(ui::DropGetPath(drop, 2, buf, sizeof buf));
    ui::DropFinish(drop);
  }
}

// --- the accept notification and the loop ---

TEST_F(Dialog, WaitingConnectionPostsTheAcceptMessage) {
  ASSERT_TRUE(NetStartup());
  Socket listener = SockCreateStream();
  ASSERT_TRUE(ui::WatchAccept(m_hDlg, listener));
  SockAddr4 addr{};
  addr.family = kFamilyInet;
  addr.addrNet = ParseDottedIPv4("127.0.0.1");
  ASSERT_TRUE(SockBind(listener, addr));
  ASSERT_TRUE(SockListen(listener, 1));
  ASSERT_TRUE(SockGetLocalAddr(listener, &addr));
  g_seen.nAccept = 0;
  Socket client = SockCreateStream();
  ASSERT_TRUE(SockConnect(client, addr));
  ASSERT_TRUE(PumpUntil([] { return g_seen.nAccept.load() > 0; }, 5000));
  EXPECT_EQ(g_seen.acceptParam.load() & 0xFFFF, ui::EVENT_ACCEPT);
  EXPECT_EQ(g_seen.acceptParam.load() >> 16, 0);
  Socket accepted = SockAccept(listener, nullptr);
  EXPECT_NE(accepted, kNoSocket);
  // The accepted socket carries none of the listener's notification: it can be made blocking,
  // and a read waits for the peer's bytes rather than failing with would-block.
  EXPECT_TRUE(SockSetNonBlocking(accepted, false));
  ASSERT_EQ(SockSend(client, "x", 1), 1);
  char got = 0;
  EXPECT_EQ(SockRecv(accepted, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  ui::UnwatchAccept(listener);
  SockClose(accepted);
  SockClose(client);
  SockClose(listener);
  NetCleanup();
}

TEST_F(Dialog, AConnectInProgressPostsTheConnectMessageWhenItEnds) {
  ASSERT_TRUE(NetStartup());
  for (const char* literal : {"127.0.0.1", "::1"}) {
    SockAddr at;
    ASSERT_TRUE(ParseAddrLiteral(literal, 0, &at)) << literal;
    Socket listener = SockCreateStreamOf(SockAddrFamily(at));
    ASSERT_TRUE(SockBindAddr(listener, at) && SockListen(listener, 1)) << literal;
    SockAddr bound;
    ASSERT_TRUE(SockGetLocalAddress(listener, &bound));
    for (bool bListening : {true, false}) {
      if (!bListening) {
        SockClose(listener);
        listener = kNoSocket;
      }
      g_seen.nConnect = 0;
      Socket client = SockCreateStreamOf(SockAddrFamily(bound));
      ConnectState st = SockConnectStart(client, bound);
      ASSERT_NE(st, ConnectState::kFailed) << literal;
      if (st == ConnectState::kPending) {
        ASSERT_TRUE(ui::WatchConnect(m_hDlg, client));
        // The message may come before the end (then the socket is still pending): wait on.
        ASSERT_TRUE(PumpUntil([&] {
          if (g_seen.nConnect.load() == 0) return false;
          st = SockConnectCheck(client);
          if (st == ConnectState::kPending) {
            g_seen.nConnect = 0;
            ui::WatchConnect(m_hDlg, client);
          }
          return st != ConnectState::kPending;
        }, 10000)) << literal;
        EXPECT_EQ(g_seen.connectSocket.load(), static_cast<ui::WParam>(client));
        ui::UnwatchConnect(client);
      }
      EXPECT_EQ(st, bListening ? ConnectState::kConnected : ConnectState::kFailed) << literal;
      if (!bListening) {
        char reason[kReasonSize];
        SockErrorText(SockLastError(), reason, sizeof reason);
        EXPECT_STRNE(reason, "") << literal;
      }
      SockClose(client);
    }
  }
  NetCleanup();
}

TEST_F(Dialog, LoopEndsWithTheQuitCodeAfterTheWindowIsDestroyed) {
  ui::Handle dlg = m_hDlg;
  g_seen.nDestroy = 0;
  ui::DestroyDialogWindow(dlg);
  m_hDlg = nullptr;
  EXPECT_EQ(g_seen.nDestroy.load(), 1) << "MSG_DESTROY inside the call";
  dlg = nullptr;  // as CDLG::Destroy clears m_hWnd
  ui::PostQuit(3);
  EXPECT_EQ(ui::RunMessageLoop(&dlg), 3);
}

}  // namespace
