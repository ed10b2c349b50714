// Throughput of the Qt window against corvane-cli: one large file over loopback, each way, with
// the same file between two corvane-cli processes as the yardstick. Prints figures; sets no
// pass or fail. Usage: bench_qt_window [MiB [ROUNDS]] (default 1024 MiB, 3 rounds).
#include <QElapsedTimer>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/mywnd.h"
#include "platform/net.h"
#include "tests/common/test_ports.h"
#include "tests/qt/qt_test_support.h"
#include "tests/qt/window_harness.h"
#include "ui/qt/qt_probe.h"

namespace fs = std::filesystem;
using qttest::CliPeer;

namespace {

std::uint16_t FreePort() { return testing_support::ReservePort(); }

qint64 Median(std::vector<qint64> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double MiBPerSecond(std::uintmax_t bytes, qint64 ms) { return ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0; }

// Each figure runs from the start of the connecting corvane-cli until the receiving end logs
// that the peer is done ("受信完了"), so the peers' start-up is in it but no linger time.

// corvane-cli to corvane-cli.
qint64 CliToCli(const std::string& file, const std::string& root) {
  const std::string port = std::to_string(FreePort());
  CliPeer listener({"listen", port, "--save", root + "/cli-cli-in", "--bind", "127.0.0.1"});
  qttest::PumpUntil([&] { return qttest::ListensOn("127.0.0.1", port) || listener.Finished(); }, 10000);
  QElapsedTimer t;
  t.start();
  CliPeer sender({"connect", "127.0.0.1:" + port, file, "--save", root + "/cli-cli-out"});
  if (!qttest::PumpUntil([&] { return listener.HasLine("受信完了"); }, 600000)) return -1;
  const qint64 ms = t.elapsed();
  qttest::PumpUntil([&] { return listener.Finished(); }, 10000);
  return ms;
}

// The window listens; corvane-cli connects and sends (bSend false) or receives (bSend true).
qint64 WithWindow(const std::string& file, const std::string& root, bool bSend) {
  auto* address = qobject_cast<QLineEdit*>(uiqt::ProbeWidget(ui::GetControl(g_wnd.m_hWnd, ui::ID_ADDRESS)));
  if (address == nullptr || address->text().isEmpty()) return -1;
  if (bSend && !qttest::DropUrls(uiqt::ProbeWidget(g_wnd.m_hWnd), {qttest::FileUrl(file)})) return -1;
  address->setText(address->text().section(':', 0, 0) + ":0");
  qttest::PressKey(address, Qt::Key_Return);
  SockAddr4 local{};
  if (!qttest::PumpUntil([&] { return g_wnd.m_sockListen != kNoSocket && SockGetLocalAddr(g_wnd.m_sockListen, &local); },
                         5000)) {
    return -1;
  }
  const std::string target = "127.0.0.1:" + std::to_string(NetToHost16(local.portNet));
  QElapsedTimer t;
  t.start();
  std::vector<std::string> args = {"connect", target};
  if (!bSend) args.push_back(file);
  args.insert(args.end(), {"--save", root + (bSend ? "/win-out" : "/win-in"), "--linger", "5"});
  CliPeer peer(args);
  const int logged = ui::ListCount(g_wnd.m_hLog);
  auto windowDone = [&] {
    char line[1024];
    for (int i = ui::ListCount(g_wnd.m_hLog) - 1; i >= logged; --i) {
      if (ui::ListGetText(g_wnd.m_hLog, i, line, sizeof line) >= 0 && std::string(line) == "受信完了") return true;
    }
    return false;
  };
  const bool bDone = qttest::PumpUntil([&] { return bSend ? peer.HasLine("受信完了") : windowDone(); }, 600000);
  const qint64 ms = t.elapsed();
  qttest::PumpUntil([&] { return peer.Finished(); }, 10000);
  qttest::PumpUntil([] { return g_wnd.WaitForWorkers(0); }, 10000);
  return bDone ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  qttest::UseOffscreenDisplay();
  const std::uintmax_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  qttest::TempDir tmp;
  const std::string root = tmp.Path();
  const std::string file = root + "/big.bin";
  std::printf("writing %ju MiB...\n", mib);
  if (!qttest::WriteFile(file, static_cast<std::size_t>(mib) << 20, 7)) return 1;
  const std::uintmax_t bytes = fs::file_size(file);

  g_szSaveDir = BuildSaveDir((root + "/win-in/").c_str(), "/");
  if (!g_wnd.Create(nullptr, "IDD_MAIN", DialogProc)) return 1;

  // Rounds of the three cases in turn; each received copy is checked, removed and written back
  // to disk before the next case, so that no case pays for another's dirty pages.
  std::vector<qint64> cli, winIn, winOut;
  bool bWhole = true;
  auto sync = [] {
    if (std::system("sync") != 0) std::printf("sync failed\n");
  };
  auto settle = [&](const std::string& received) {
    std::error_code ec;
    bWhole = bWhole && fs::file_size(received, ec) == bytes;
    fs::remove_all(fs::path(received).parent_path(), ec);
    sync();
  };
  for (int round = 0; round < rounds; ++round) {
    sync();
    cli.push_back(CliToCli(file, root));
    settle(root + "/cli-cli-in/big.bin");
    winIn.push_back(WithWindow(file, root, false));
    settle(root + "/win-in/big.bin");
    winOut.push_back(WithWindow(file, root, true));
    settle(root + "/win-out/big.bin");
  }
  const qint64 mCli = Median(cli), mIn = Median(winIn), mOut = Median(winOut);
  std::printf("median of %d rounds, %ju MiB:\n", rounds, mib);
  std::printf("corvane-cli -> corvane-cli : %6lld ms  %7.1f MiB/s\n", static_cast<long long>(mCli), MiBPerSecond(bytes, mCli));
  std::printf("corvane-cli -> window      : %6lld ms  %7.1f MiB/s  (%.0f%% of cli)\n", static_cast<long long>(mIn),
              MiBPerSecond(bytes, mIn), mCli > 0 && mIn > 0 ? 100.0 * mCli / mIn : 0.0);
  std::printf("window -> corvane-cli      : %6lld ms  %7.1f MiB/s  (%.0f%% of cli)\n", static_cast<long long>(mOut),
              MiBPerSecond(bytes, mOut), mCli > 0 && mOut > 0 ? 100.0 * mCli / mOut : 0.0);
  std::printf("every copy whole: %s\n", bWhole ? "yes" : "NO");

  if (QWidget* w = uiqt::ProbeWidget(g_wnd.m_hWnd)) w->close();
  g_wnd.MessageLoop();
  g_wnd.WaitForWorkers(10000);
  return 0;
}
