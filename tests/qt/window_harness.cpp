/*
 * Drives the program's main window inside a test and runs a corvane-cli process beside it, whose
 * stdout a reader thread collects. SetUp points the global save folder at a fresh temporary one
 * before it creates the window; TearDown closes the window and runs its message loop to the end.
 * The window's lists are read on the test's thread, while a peer's results cross from its reader
 * through atomics and one lock.
 */
#include "tests/qt/window_harness.h"

#include <QListWidget>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <algorithm>
#include <cstring>

#include "tests/qt/qt_test_support.h"
#include "ui/qt/qt_probe.h"

namespace fs = std::filesystem;

namespace qttest {

namespace {
std::mutex g_linesLock;

// Makes s one literal shell word: a quote inside closes the word, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> Lines(ui::Handle list) {
  std::vector<std::string> lines;
  char buf[4096];
  const int n = ui::ListCount(list);
  // A row that can't be read becomes "?", so indices still match the list's rows.
  for (int i = 0; i < n; ++i) lines.push_back(ui::ListGetText(list, i, buf, sizeof buf) >= 0 ? buf : "?");
  return lines;
}
}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/corvane-qt-XXXXXX";
  const char* p = mkdtemp(tmpl);
  m_path = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The prefix test keeps an empty path, left by a failed mkdtemp, from reaching remove_all; ec
  // keeps the destructor from throwing.
  if (m_path.rfind("/tmp/corvane-qt-", 0) == 0) fs::remove_all(m_path, ec);
}

bool WriteFile(const std::string& path, std::size_t n, unsigned seed) {
  std::error_code ec;
  fs::create_directories(fs::u8path(path).parent_path(), ec);
  std::ofstream out(fs::u8path(path), std::ios::binary);
  std::mt19937 rng(seed);
  std::vector<char> block(65536);
  for (std::size_t done = 0; done < n;) {
    // The last block may be short: n = 70000 writes 65536 bytes, then 4464. With n = 0 the loop is
    // skipped and the file is empty.
    const std::size_t k = std::min(block.size(), n - done);
    for (std::size_t i = 0; i < k; ++i) block[i] = static_cast<char>(rng());
    out.write(block.data(), static_cast<std::streamsize>(k));
    done += k;
  }
  return static_cast<bool>(out);
}

bool SameTree(const std::string& a, const std::string& b) {
  std::error_code ec;
  std::vector<std::string> namesA, namesB;
  for (auto it = fs::recursive_directory_iterator(fs::u8path(a), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    namesA.push_back(fs::relative(it->path(), fs::u8path(a)).u8string());
  }
  // A failed step also ends the walk, so ec alone tells an error from a finished listing.
  if (ec) return false;
  for (auto it = fs::recursive_directory_iterator(fs::u8path(b), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    namesB.push_back(fs::relative(it->path(), fs::u8path(b)).u8string());
  }
  if (ec) return false;
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(namesA.begin(), namesA.end());
  std::sort(namesB.begin(), namesB.end());
  // Two empty trees count as different, so a comparison of nothing can't pass.
  if (namesA != namesB || namesA.empty()) return false;
  for (const std::string& name : namesA) {
    const fs::path pa = fs::u8path(a) / fs::u8path(name);
    const fs::path pb = fs::u8path(b) / fs::u8path(name);
    if (fs::is_directory(pa) != fs::is_directory(pb)) return false;
    if (fs::is_directory(pa)) continue;
    std::ifstream fa(pa, std::ios::binary), fb(pb, std::ios::binary);
    std::vector<char> ba(65536), bb(65536);
    for (;;) {
      fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
      fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
      // Equal counts on each read also prove equal lengths; files of 70000 bytes read 65536, 4464,
      // then 0, which ends the loop.
      if (fa.gcount() != fb.gcount()) return false;
      if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
      if (fa.gcount() == 0) break;
    }
  }
  return true;
}

void QtWindowTest::SetUp() {
  UseOffscreenDisplay();
  ASSERT_FALSE(m_tmp.Path().empty());
  m_saveDir = m_tmp.Path() + "/save/";
  // The global owns a new[] array, so the earlier one is freed before it is replaced.
  delete[] g_szSaveDir;
  g_szSaveDir = BuildSaveDir(m_saveDir.c_str(), "/");
  ASSERT_TRUE(g_wnd.Create(nullptr, "IDD_MAIN", DialogProc));
  PumpFor(20);
}

void QtWindowTest::TearDown() {
  // Null when the test has already closed the window; the workers are still waited for below.
  if (QWidget* window = Window()) {
    window->close();  // the close box: OnClose, Destroy, OnDestroy
    EXPECT_EQ(g_wnd.m_hWnd, nullptr);
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // a bound, should the quit be lost
    EXPECT_EQ(g_wnd.MessageLoop(), 0);
  }
  EXPECT_TRUE(g_wnd.WaitForWorkers(10000));
}

std::vector<std::string> QtWindowTest::Log() { return Lines(g_wnd.m_hLog); }
std::vector<std::string> QtWindowTest::Queue() { return Lines(g_wnd.m_hQueue); }

bool QtWindowTest::WaitForLog(const std::string& text, int timeoutMs) {
  // Looks through the whole log, so a line written before the call counts too.
  return PumpUntil([&] { return CountLog(text) > 0; }, timeoutMs);
}

int QtWindowTest::CountLog(const std::string& text) {
  int n = 0;
  for (const std::string& line : Log()) n += line == text;
  return n;
}

QWidget* QtWindowTest::Widget(int id) { return uiqt::ProbeWidget(ui::GetControl(g_wnd.m_hWnd, id)); }
QWidget* QtWindowTest::Window() { return uiqt::ProbeWidget(g_wnd.m_hWnd); }

CliPeer::CliPeer(const std::vector<std::string>& args) : m_pState(std::make_shared<State>()) {
  // popen gives no process id, so the shell prints its own first; exec then keeps that id for
  // corvane-cli.
  std::string cmd = "echo $$; exec " + Quote(std::string(CORVANE_BINARY_DIR) + "/corvane-cli");
  for (const std::string& a : args) cmd += " " + Quote(a);
  cmd += " 2>/dev/null";
  // The thread holds its own reference to the state and never touches the CliPeer itself.
  auto state = m_pState;
  m_reader = std::thread([state, cmd] {
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
      state->bFinished = true;
      return;
    }
    char line[4096];
    bool bFirst = true;
    // A line longer than 4095 characters is stored as several entries.
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (bFirst) {
        state->nPid = std::atol(s.c_str());
        bFirst = false;
        continue;
      }
      std::lock_guard<std::mutex> hold(g_linesLock);
      state->lines.push_back(s);
    }
    const int status = ::pclose(pipe);
    // The exit code sits in bits 8 to 15 of the wait status: 0x0300 gives 3.
    state->nExit = status >= 0 ? (status >> 8) & 0xFF : -1;
    // Set last, so whoever sees Finished() also sees the final exit code.
    state->bFinished = true;
  });
}

CliPeer::~CliPeer() {
  // Gives the peer about two seconds to end by itself, pumping so that the window is still served
  // meanwhile.
  for (int waited = 0; !Finished() && waited < 2000; waited += 10) PumpFor(10);
  // An id of 0 means none was read yet, and "kill 0" would signal the test's own process group.
  if (!Finished() && m_pState->nPid.load() > 0) {
    const std::string kill = "kill " + std::to_string(m_pState->nPid.load());
    if (std::system(kill.c_str()) != 0) std::fprintf(stderr, "could not end the peer\n");
  }
  // Destroying a joinable std::thread would terminate the program; the join returns once the pipe
  // has ended and pclose has collected the process.
  m_reader.join();
}

bool CliPeer::HasLine(const std::string& text) const {
  std::lock_guard<std::mutex> hold(g_linesLock);
  for (const std::string& line : m_pState->lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string CliPeer::Output() const {
  std::lock_guard<std::mutex> hold(g_linesLock);
  std::string all;
  for (const std::string& line : m_pState->lines) all += line + "\n";
  return all;
}

}  // namespace qttest
