/*
 * Gives in-process tests a live main window. SetUp points the global save folder into a fresh
 * temporary folder, starts a user-interface thread and waits until that thread has tried to create
 * the window. Tests then reach the window through OnUi, which posts a call and waits for its
 * event, or by polling the log list. TearDown asks the window to close, then waits for the loop
 * and after it for the workers before it resets the headless layer.
 */
#include "tests/common/window_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "tests/common/test_ports.h"
#include "ui/headless/headless.h"

namespace testing_support {

TempFolder::TempFolder() {
  char tmpl[] = "/tmp/corvane-test-XXXXXX";
  const char* p = mkdtemp(tmpl);
  m_path = p != nullptr ? p : "";
}

TempFolder::~TempFolder() {
  // An empty path, left when mkdtemp failed, does not match, so rm runs only on a folder made from
  // the template.
  if (m_path.rfind("/tmp/corvane-test-", 0) == 0) {
    std::string cmd = "rm -rf '" + m_path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
  }
}

void WindowFixture::SetUp() {
  ASSERT_FALSE(m_tmp.Path().empty());
  m_saveDir = m_tmp.Path() + "/save/";
  // The global owns a new[] array from BuildSaveDir, so the old one is freed before it is
  // replaced.
  delete[] g_szSaveDir;
  g_szSaveDir = BuildSaveDir(m_saveDir.c_str(), "/");
  ui::headless::Reset();
  g_bClassic = true;  // the hand-made peers of these tests speak the original protocol
  m_hUi = ThreadCreate(UiThread, this, kThreadPriorityNormal, nullptr);
  ASSERT_NE(m_hUi, nullptr);
  ASSERT_TRUE(m_evReady.Wait(5000));
}

void WindowFixture::TearDown() {
  ui::headless::RequestClose();
  EXPECT_TRUE(m_evDone.Wait(10000));
  EXPECT_TRUE(g_wnd.WaitForWorkers(10000));
  ThreadRelease(m_hUi);
  ui::headless::Reset();
}

std::uint32_t WindowFixture::UiThread(void* self) {
  WindowFixture* f = static_cast<WindowFixture*>(self);
  bool bMade = g_wnd.Create(nullptr, "IDD_MAIN", DialogProc);
  // Set even when Create failed, so SetUp does not sit out its wait.
  f->m_evReady.Set();
  if (bMade) g_wnd.MessageLoop();
  f->m_evDone.Set();
  return 0;
}

namespace {
struct Call {
  void (*fn)(void*);
  void* ctx;
  PlatEvent done;
};
void RunCall(void* p) {
  Call* c = static_cast<Call*>(p);
  c->fn(c->ctx);
  c->done.Set();
}
}  // namespace

void WindowFixture::OnUi(void (*fn)(void*), void* ctx) {
  Call call{fn, ctx, {}};
  ASSERT_TRUE(ui::headless::Post(RunCall, &call));
  ASSERT_TRUE(call.done.Wait(10000));
}

std::vector<std::string> WindowFixture::Log() { return ui::headless::ListItems(ui::ID_LOG); }

int WindowFixture::CountLog(const std::string& text) {
  int n = 0;
  for (const std::string& line : Log()) n += line == text ? 1 : 0;
  return n;
}

bool WindowFixture::WaitForLog(const std::string& text, int timeoutMs) { return WaitForCount(text, 1, timeoutMs); }

bool WindowFixture::WaitForCount(const std::string& text, int n, int timeoutMs) {
  // Looks first, then sleeps: a timeout of 50 looks at 0, 10, ... 50, six times, and a timeout of
  // 0 still looks once.
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (CountLog(text) >= n) return true;
    SleepMs(10);
  }
  return false;
}

bool WindowFixture::WaitWorkersEnded(int timeoutMs) { return g_wnd.WaitForWorkers(timeoutMs); }

std::uint16_t FreePort() { return ReservePort(); }

Socket ConnectLoopback(std::uint16_t port, std::uint32_t addrNet) {
  Socket s = SockCreateStream();
  SockAddr4 a{};
  a.family = kFamilyInet;
  a.portNet = HostToNet16(port);
  a.addrNet = addrNet;
  if (!SockConnect(s, a)) {
    SockClose(s);
    return kNoSocket;
  }
  return s;
}

}  // namespace testing_support
