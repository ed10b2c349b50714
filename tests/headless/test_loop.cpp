// The headless loop: where operations run, posted events, accept notification and the loop's end.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"
#include "tests/headless/recorder.h"
#include "ui/headless/headless.h"
#include "ui/ui.h"

namespace headless_test {
namespace {

namespace hl = ui::headless;

using LoopTest = HeadlessTest;

// A closure that holds the user-interface thread until released.
struct Gate {
  // Two flags keep the two directions apart: the loop sets entered when it is stuck in Hold, and
  // the test sets open to let it go. Both are atomic because each is written on one thread and
  // polled on another.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  // Static with a void* argument, so that it can be posted as a plain function pointer with the
  // Gate as its context. The Gate has to outlive the closure.
  static void Hold(void* p) {
    Gate* g = static_cast<Gate*>(p);
    g->entered.store(true);
    // The limit lets the loop go on even if a failing test never opens the gate.
    WaitUntil([g] { return g->open.load(); }, 10000);
  }
};

// Runs parallel to the observed lines: entry i is the thread on which line i was reported. It has
// no lock, so the test reads it after the worker has been joined.
std::vector<std::thread::id> g_logThreads;
void OnLogLine(const char* line, void* ctx) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(line);
  g_logThreads.push_back(std::this_thread::get_id());
}

// Takes the list's handle as its context. It calls a list operation from inside the loop, so that
// call has to be carried out directly rather than wait for a turn.
void AddPostedLine(void* p) { ui::ListAdd(static_cast<ui::Handle>(p), "posted"); }

TEST_F(LoopTest, WorkerCallsTakeTheirTurnWithTheLoopAndReturnAfter) {
  std::vector<std::string> lines;
  // The vector is global and outlives a test, while the indexes checked at the end count from this
  // test's first line.
  g_logThreads.clear();
  // The observer is set before the user-interface thread starts, and lines is declared before ui
  // so that it outlives that thread.
  hl::SetLogObserver(OnLogLine, &lines);
  UiThread ui;
  ui::Handle log = ui::GetControl(ui.Dlg(), ui::ID_LOG);
  ui::Handle edit = ui::GetControl(ui.Dlg(), ui::ID_ADDRESS);

  // With nothing queued the call is carried out at once, and is done when it returns.
  EXPECT_EQ(ui::ListAdd(log, "保存先 [/tmp/x/]"), 0);
  // Read straight after ListAdd returned, with no flush between, which shows that the call did not
  // merely queue the line.
  ASSERT_EQ(lines, std::vector<std::string>{"保存先 [/tmp/x/]"});
  ui::SetText(edit, "10.0.0.1");

  // While the loop handles an entry, a worker's call neither runs nor returns; a call made while
  // entries wait takes effect after them.
  Gate gate;
  ASSERT_TRUE(hl::Post(Gate::Hold, &gate));
  // Without this wait the worker could make its calls before the loop reaches Hold, and they would
  // be carried out at once.
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
  // Posted before the worker starts, so this entry stands ahead of the worker's line in the queue.
  ASSERT_TRUE(hl::Post(AddPostedLine, log));
  // A list count cannot be -1, so this value means that the worker has not got through its three
  // calls.
  std::atomic<int> count{-1};
  std::string text;
  std::thread worker([&] {
    char buf[32];
    ui::GetText(edit, buf, sizeof buf);
    text = buf;
    ui::ListAdd(log, "worker");
    // Stored last, after a read and an add. The expected 3 is the first line, the posted one and
    // the worker's own.
    count.store(ui::ListCount(log));
  });
  // Gives the worker time to reach its first call. That a call has not returned can only be
  // observed by waiting a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count.load(), -1);
  EXPECT_EQ(lines.size(), 1u);
  gate.open.store(true);
  EXPECT_TRUE(ReturnsWithin(5000, [&] { worker.join(); }));
  EXPECT_EQ(count.load(), 3);
  EXPECT_EQ(text, "10.0.0.1");
  EXPECT_EQ(lines, (std::vector<std::string>{"保存先 [/tmp/x/]", "posted", "worker"}));
  // The posted line was added on the user-interface thread.
  ASSERT_EQ(g_logThreads.size(), 3u);
  EXPECT_EQ(g_logThreads[1], ui.Id());
  EXPECT_EQ(ui.Quit(0), 0);
}

TEST_F(LoopTest, ManyWorkersAtOnceLoseNothingAndKeepTheirOrder) {
  UiThread ui;
  ui::Handle queue = ui::GetControl(ui.Dlg(), ui::ID_QUEUE);
  constexpr int kWorkers = 8;
  constexpr int kEach = 250;
  EXPECT_TRUE(ReturnsWithin(20000, [queue] {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([w, queue] {
        for (int i = 0; i < kEach; ++i) {
          // The text holds worker and sequence number, for example "3:17", so that the check below
          // can sort out who added what and when.
          ui::ListAdd(queue, (std::to_string(w) + ":" + std::to_string(i)).c_str());
          // Mixes a second kind of operation in between the adds. The remainder keeps the position
          // within 0 to 100.
          ui::ProgressSetPos(ui::GetControl(hl::Window(), ui::ID_SEND_PROGRESS), i % 101);
        }
      });
    }
    for (std::thread& t : workers) t.join();
  }));
  std::vector<std::string> items = hl::ListItems(ui::ID_QUEUE);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kWorkers * kEach));
  // Holds, per worker, the sequence number expected next. Workers may interleave freely, but one
  // worker's entries have to appear in the order it added them.
  std::vector<int> next(kWorkers, 0);
  for (const std::string& s : items) {
    int w = std::stoi(s.substr(0, s.find(':')));
    int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_EQ(i, next[w]) << s;
    // Set from the entry found rather than counted up, so one gap gives one failure: if "3:5" were
    // lost, "3:6" fails against 5, then 7 is expected and "3:7" passes.
    next[w] = i + 1;
  }
  EXPECT_EQ(ui.Quit(0), 0);
}

struct Compound {
  ui::Handle list;
  int before = -1;
  int middle = -1;
  int after = -1;
};
// Reads the count twice with a pause between, then inserts and reads it again. The figures fit
// together only if no other thread's add gets in during the whole function.
void TakeCompoundStep(void* p) {
  Compound* c = static_cast<Compound*>(p);
  c->before = ui::ListCount(c->list);
  // Widens the gap between the two counts, so that an add by the dropper thread would very likely
  // fall into it if the step could be interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  c->middle = ui::ListCount(c->list);
  ui::ListInsert(c->list, 0, ">/base/");
  c->after = ui::ListCount(c->list);
}

TEST_F(LoopTest, RunOnUiThreadIsOneStepAgainstOtherOperations) {
  UiThread ui;
  ui::Handle queue = ui::GetControl(ui.Dlg(), ui::ID_QUEUE);
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread dropper([&] {
    while (!stop.load()) {
      ui::ListAdd(queue, "x");
      added.fetch_add(1);
    }
  });
  // Makes sure the rival thread is really adding before the compound step begins; otherwise the
  // step could pass without any competition.
  ASSERT_TRUE(WaitUntil([&] { return added.load() > 10; }));
  Compound c;
  c.list = queue;
  EXPECT_TRUE(ReturnsWithin(5000, [&] {
    // c is a local that is read below, so the call has to return after the step is done, not when
    // it is queued.
    ui::RunOnUiThread(TakeCompoundStep, &c);
    stop.store(true);
    dropper.join();
  }));
  EXPECT_EQ(c.middle, c.before);
  // The one extra entry is the step's own insert. With 40 entries before, middle must be 40 and
  // after 41.
  EXPECT_EQ(c.after, c.before + 1);
  EXPECT_EQ(ui.Quit(0), 0);
}

TEST_F(LoopTest, PostedEventsReachTheProcWithTheirParameters) {
  UiThread ui;
  ui::Handle connect = ui::GetControl(ui.Dlg(), ui::ID_CONNECT);
  ui::Handle queue = ui::GetControl(ui.Dlg(), ui::ID_QUEUE);
  // Key presses go to the list's own procedure, so the list needs the recording one as well for
  // them to show up.
  ASSERT_NE(ui::SubclassControl(queue, RecordingProc), nullptr);
  Rec().Clear();
  ASSERT_TRUE(hl::PressButton(ui::ID_CONNECT));
  ASSERT_TRUE(hl::Drop({"/data/a.txt", "/data/photos"}));
  ASSERT_TRUE(hl::Resize(0, 640, 480));
  ASSERT_TRUE(hl::Resize(ui::SIZE_MINIMIZED, 0, 0));
  // This call waits its turn behind the entries already posted, so the first press is still
  // delivered while the button is enabled.
  ui::EnableControl(connect, false);
  ASSERT_TRUE(hl::PressButton(ui::ID_CONNECT));  // greyed: nobody can press it
  ASSERT_TRUE(hl::PressButton(ui::ID_DISCONNECT));
  ASSERT_TRUE(hl::KeyDown(ui::KEY_DELETE));
  ASSERT_TRUE(hl::RequestClose());
  ASSERT_TRUE(hl::Flush(5000));

  std::vector<Received> got = Rec().All();
  // Eight events were posted and the press on the greyed button yields no message, which leaves
  // seven.
  ASSERT_EQ(got.size(), 7u);
  for (const Received& r : got) EXPECT_EQ(r.thread, ui.Id());
  EXPECT_EQ(got[0].msg, ui::MSG_COMMAND);
  EXPECT_EQ(got[0].wParam & 0xFFFF, static_cast<ui::WParam>(ui::ID_CONNECT));
  EXPECT_EQ(got[0].lParam, reinterpret_cast<ui::LParam>(connect));
  EXPECT_EQ(got[1].msg, ui::MSG_DROPFILES);
  EXPECT_EQ(got[1].paths, (std::vector<std::string>{"/data/a.txt", "/data/photos"}));
  EXPECT_EQ(got[2].msg, ui::MSG_SIZE);
  // Width in the low 16 bits and height above them: 640 + 480 * 65536 = 31457920.
  EXPECT_EQ(got[2].lParam, 640 | (480 << 16));
  EXPECT_EQ(got[3].msg, ui::MSG_SIZE);
  EXPECT_EQ(got[3].wParam, ui::SIZE_MINIMIZED);
  EXPECT_EQ(got[4].msg, ui::MSG_COMMAND);
  EXPECT_EQ(got[4].wParam & 0xFFFF, static_cast<ui::WParam>(ui::ID_DISCONNECT));
  // The key goes to the queue list's window procedure, not to the dialog.
  EXPECT_EQ(got[5].msg, ui::MSG_KEYDOWN);
  EXPECT_EQ(got[5].hWnd, queue);
  EXPECT_EQ(got[5].wParam, ui::KEY_DELETE);
  EXPECT_EQ(got[6].msg, ui::MSG_CLOSE);
  EXPECT_EQ(got[6].hWnd, ui.Dlg());
  EXPECT_EQ(hl::OpenDropCount(), 0);
  EXPECT_EQ(ui.Quit(0), 0);
}

TEST_F(LoopTest, ClosureAndQuitCodeEndTheLoopAfterWhatWasPostedBefore) {
  UiThread ui;
  Rec().Clear();
  ASSERT_TRUE(hl::RequestClose());
  ui::PostQuit(7);
  // The close request was posted first, so it is handled before the quit takes effect, and Join
  // hands back the code given to PostQuit.
  EXPECT_EQ(ui.Join(), 7);
  EXPECT_EQ(Rec().Of(ui::MSG_CLOSE).size(), 1u);
  EXPECT_FALSE(hl::IsLoopRunning());
}

TEST_F(LoopTest, CallsAfterTheLoopEndedReturnAtOnce) {
  UiThread ui;
  ui::Handle log = ui::GetControl(ui.Dlg(), ui::ID_LOG);
  ASSERT_EQ(ui.Quit(3), 3);
  // The window still exists but no loop will run again: a worker's call is carried out at once.
  EXPECT_TRUE(ReturnsWithin(2000, [log] { ui::ListAdd(log, "送信完了"); }));
  EXPECT_TRUE(ReturnsWithin(2000, [log] { ui::ListCount(log); }));
  EXPECT_EQ(hl::ListItems(ui::ID_LOG), std::vector<std::string>{"送信完了"});
  ui::Handle dlg = ui.Dlg();
  // Destroying the window from another thread must not wait for the ended loop either. The add
  // after it shows that the log's handle still works without the window.
  EXPECT_TRUE(ReturnsWithin(2000, [dlg] { ui::DestroyDialogWindow(dlg); }));
  EXPECT_TRUE(ReturnsWithin(2000, [log] { ui::ListAdd(log, "受信完了"); }));
  EXPECT_EQ(hl::ListItems(ui::ID_LOG).size(), 2u);
}

// Destroys the window on MSG_CLOSE and quits on MSG_DESTROY, as the program's dialog does.
std::intptr_t ClosingProc(ui::Handle h, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  RecordingProc(h, msg, wParam, lParam);
  // Destroying delivers MSG_DESTROY before it returns, so this procedure is entered a second time
  // from here and the nested call posts the quit.
  if (msg == ui::MSG_CLOSE) ui::DestroyDialogWindow(h);
  if (msg == ui::MSG_DESTROY) ui::PostQuit(0);
  return 1;
}

// Holds the loop, queues `closeFirst` (a close request) and the quit, then four workers' calls
// behind them; when the loop ends, every worker's call has been carried out and has returned.
void QueueWorkersBehindTheQuit(bool closeFirst) {
  UiThread ui(ClosingProc);
  ui::Handle log = ui::GetControl(ui.Dlg(), ui::ID_LOG);
  Gate gate;
  // A failed ASSERT leaves only this helper, not the test that called it, which is why nothing
  // follows the calls in the two tests below.
  ASSERT_TRUE(hl::Post(Gate::Hold, &gate));
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
  if (closeFirst) {
    ASSERT_TRUE(hl::RequestClose());
  } else {
    ui::PostQuit(5);
  }
  std::atomic<int> returned{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    // The threads capture log and returned by reference, so they have to be joined before this
    // function ends.
    workers.emplace_back([&] {
      ui::ListAdd(log, "切断しました");
      returned.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(returned.load(), 0);  // queued, waiting for the loop
  gate.open.store(true);
  // The loop is joined before the workers: they must be released by its ending. A close gives 0,
  // the code that ClosingProc posts.
  EXPECT_EQ(ui.Join(), closeFirst ? 0 : 5);
  EXPECT_TRUE(ReturnsWithin(2000, [&] {
    for (std::thread& t : workers) t.join();
  }));
  EXPECT_EQ(returned.load(), 4);
  // In the close case the window is destroyed before the workers' entries are reached, and their
  // four lines still land in the list.
  EXPECT_EQ(hl::ListItems(ui::ID_LOG).size(), 4u);
}

TEST_F(LoopTest, WorkersQueuedBehindTheQuitAreReleased) { QueueWorkersBehindTheQuit(false); }

TEST_F(LoopTest, WorkersQueuedBehindTheCloseAreReleased) { QueueWorkersBehindTheQuit(true); }

std::atomic<int> g_statusCalls{0};
void OnStatus(void*) { g_statusCalls.fetch_add(1); }

TEST_F(LoopTest, ProgressAndStatusTextFromAWorkerNeedNoRoundTrip) {
  g_statusCalls = 0;
  hl::SetStatusObserver(OnStatus, nullptr);
  UiThread ui;
  ui::Handle bar = ui::GetControl(ui.Dlg(), ui::ID_RECV_PROGRESS);
  ui::Handle status = ui::GetControl(ui.Dlg(), ui::ID_STATUS);
  Gate gate;
  ASSERT_TRUE(hl::Post(Gate::Hold, &gate));
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
  // The loop is held in the gate, so these calls can return in time only if they do not wait for
  // it.
  EXPECT_TRUE(ReturnsWithin(2000, [bar, status] {
    ui::ProgressSetPos(bar, 10);
    ui::ProgressSetPos(bar, 55);
    ui::SetText(status, "送 12KB/s 3秒 / 受");
  }));
  EXPECT_EQ(hl::ProgressPos(ui::ID_RECV_PROGRESS), 55);
  EXPECT_EQ(hl::ControlText(ui::ID_STATUS), "送 12KB/s 3秒 / 受");
  // One call for position 10, one for 55 and one for the text: changes are not merged, even when
  // the loop has had no chance to run.
  EXPECT_EQ(g_statusCalls.load(), 3);
  ui::ProgressSetPos(bar, 55);  // no change, no call
  EXPECT_EQ(g_statusCalls.load(), 3);
  // Opened before Quit, because the loop cannot reach the quit while it is still in Hold.
  gate.open.store(true);
  EXPECT_EQ(ui.Quit(0), 0);
}

// A loopback listener on a port the OS chooses.
struct Listener {
  // Created with the struct, so a test can register the socket for accept notification before it
  // calls Listen.
  Socket sock = SockCreateStream();
  std::uint16_t port = 0;
  bool Listen() {
    SockAddr4 a{};
    a.family = kFamilyInet;
    a.addrNet = ParseDottedIPv4("127.0.0.1");
    // The address still has port 0 at the bind, which asks the OS for a free one. SockGetLocalAddr
    // then overwrites it with the bound address, from which the port is read.
    if (!SockBind(sock, a) || !SockListen(sock, 1) || !SockGetLocalAddr(sock, &a)) return false;
    port = NetToHost16(a.portNet);
    return true;
  }
  // The caller owns the returned socket and closes it. The connection completes without an accept,
  // since the system takes it into the backlog.
  Socket Connect() const {
    Socket c = SockCreateStream();
    SockAddr4 a{};
    a.family = kFamilyInet;
    a.portNet = HostToNet16(port);
    a.addrNet = ParseDottedIPv4("127.0.0.1");
    if (!SockConnect(c, a)) {
      SockClose(c);
      return kNoSocket;
    }
    return c;
  }
  ~Listener() { SockClose(sock); }
};

TEST_F(LoopTest, WatchAcceptPostsOnceForEachWaitingConnection) {
  ASSERT_TRUE(NetStartup());
  UiThread ui;
  Listener l;
  ASSERT_NE(l.sock, kNoSocket);
  // Registered before bind and listen, as the program's Listen does.
  ASSERT_TRUE(ui::WatchAccept(ui.Dlg(), l.sock));
  EXPECT_EQ(hl::WatchCount(), 1);
  ASSERT_TRUE(l.Listen());
  auto accepts = [] { return Rec().Of(ui::MSG_ACCEPT).size(); };

  Socket c1 = l.Connect();
  ASSERT_NE(c1, kNoSocket);
  ASSERT_TRUE(WaitUntil([&] { return accepts() == 1; }));
  // The connection is never accepted, so the listener stays ready all this time. A watcher that
  // reported readiness rather than new arrivals would post again here.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(hl::Flush(2000));
  EXPECT_EQ(accepts(), 1u);  // one message for one connection, however long it is idle
  Received r = Rec().Of(ui::MSG_ACCEPT)[0];
  EXPECT_EQ(r.wParam, static_cast<ui::WParam>(l.sock));
  EXPECT_EQ(r.lParam, ui::EVENT_ACCEPT);
  EXPECT_EQ(r.thread, ui.Id());

  // The second one arrives while the loop is busy and more work waits behind it: still one.
  Gate gate;
  ASSERT_TRUE(hl::Post(Gate::Hold, &gate));
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
  Socket c2 = l.Connect();
  ASSERT_NE(c2, kNoSocket);
  // Five short entries make the loop go round several times while the second connection waits,
  // which gives it as many chances to report it twice.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hl::Post([](void*) { SleepMs(5); }, nullptr));
  gate.open.store(true);
  ASSERT_TRUE(WaitUntil([&] { return accepts() == 2; }));
  ASSERT_TRUE(hl::Flush(2000));
  EXPECT_EQ(accepts(), 2u);

  ui::UnwatchAccept(l.sock);
  EXPECT_EQ(hl::WatchCount(), 0);
  Socket c3 = l.Connect();  // the backlog takes it; nobody is told any more
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Flushes after the pause, so that a message still waiting in the queue would be counted too.
  ASSERT_TRUE(hl::Flush(2000));
  EXPECT_EQ(accepts(), 2u);
  SockClose(c1);
  SockClose(c2);
  SockClose(c3);
  EXPECT_EQ(ui.Quit(0), 0);
}

TEST_F(LoopTest, ASocketClosedWithoutUnwatchIsForgotten) {
  ASSERT_TRUE(NetStartup());
  UiThread ui;
  // The socket is neither bound nor listening; closing it is the one thing that happens to it
  // while it is watched.
  Socket s = SockCreateStream();
  ASSERT_TRUE(ui::WatchAccept(ui.Dlg(), s));
  SockClose(s);
  ASSERT_TRUE(hl::Post([](void*) {}, nullptr));  // wakes the loop so that it looks again
  EXPECT_TRUE(WaitUntil([] { return hl::WatchCount() == 0; }, 2000));
  EXPECT_TRUE(Rec().Of(ui::MSG_ACCEPT).empty());
  EXPECT_EQ(ui.Quit(0), 0);
}

}  // namespace
}  // namespace headless_test
