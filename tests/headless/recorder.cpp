/*
 * Gives the tests one shared message record and a window loop on a thread of its own. The
 * constructor returns once the dialog has been created and published, and Join hands back the
 * loop's result.
 */
#include "tests/headless/recorder.h"

#include "platform/net.h"

namespace headless_test {

Recorder& Rec() {
  static Recorder r;
  return r;
}

std::intptr_t RecordingProc(ui::Handle h, unsigned msg, ui::WParam wParam, ui::LParam lParam) {
  Received r{h, msg, wParam, lParam, std::this_thread::get_id(), {}};
  if (msg == ui::MSG_DROPFILES) {
    char buf[1024];
    for (int i = 0; i < ui::DropCount(wParam); ++i) {
      if (ui::DropGetPath(wParam, i, buf, sizeof buf)) r.paths.push_back(buf);
    }
    ui::DropFinish(wParam);
  }
  // Added only after the drop's paths are read, so a test that sees the message sees its paths
  // too.
  Rec().Add(r);
  if (msg == ui::MSG_INITDIALOG) ui::SetWindowRect(h, 100, 100, 300, 200);
  if (msg == ui::MSG_ACCEPT) SockClose(SockAccept(static_cast<Socket>(wParam), nullptr));
  return 1;
}

UiThread::UiThread(ui::WindowProc proc) {
  m_thread = std::thread([this, proc] {
    ui::Handle dlg = ui::CreateDialogWindow(nullptr, "IDD_MAIN", proc);
    m_dlg.store(dlg);
    m_ready.store(true);
    m_code.store(ui::RunMessageLoop(&dlg));
    // Set after m_code, so a Join that sees the end reads the final result.
    m_ended.store(true);
  });
  m_id = m_thread.get_id();
  if (!WaitUntil([this] { return m_ready.load(); })) {
    ADD_FAILURE() << "the user-interface thread did not start";
    std::abort();
  }
  EXPECT_NE(m_dlg.load(), nullptr);
}

int UiThread::Join() {
  if (!m_thread.joinable()) return m_code.load();
  if (!WaitUntil([this] { return m_ended.load(); })) return -1;
  m_thread.join();
  return m_code.load();
}

int UiThread::Quit(int code) {
  ui::PostQuit(code);
  return Join();
}

UiThread::~UiThread() {
  if (!m_thread.joinable()) return;
  ui::PostQuit(0);
  // A loop result of -1 looks like a time-out, but only a time-out leaves the thread joinable.
  if (Join() == -1 && m_thread.joinable()) {
    ADD_FAILURE() << "the loop did not end";
    std::abort();  // a hung loop must not hang the test run
  }
}

}  // namespace headless_test
