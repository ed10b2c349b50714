// The Qt end of bench/qt_small.sh: the program's main window on the Qt face (offscreen unless
// QT_QPA_PLATFORM says otherwise), listening on a port of the system's choice for one peer. With
// a path argument it queues that file or folder first (dropped on the window, as a user drops it),
// so the window sends it; without, it only receives. The port goes to port.txt in the work
// folder; the window closes itself once the connection has ended.
//   qt_small_win WORKDIR/ [PATH]     (WORKDIR ends in a slash; saves into WORKDIR/win_save/)
#include <QCoreApplication>
#include <QLineEdit>
#include <QWidget>

#include <cstdio>
#include <string>

#include "app/mywnd.h"
#include "platform/net.h"
#include "tests/qt/qt_test_support.h"
#include "ui/qt/qt_bridge.h"
#include "ui/qt/qt_probe.h"

namespace {

void CloseWhenDisconnected(WndEvent event, const WndEventInfo&, void*) {
  if (event != WndEvent::kDisconnected) return;
  // Any thread: the window is closed by the user-interface thread, as the user closes it.
  uiqt::PostToUi([] {
    if (QWidget* w = uiqt::ProbeWidget(g_wnd.m_hWnd)) w->close();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qt_small_win WORKDIR/ [PATH]\n");
    return 2;
  }
  qttest::UseOffscreenDisplay();
  const std::string dir = argv[1];
  const std::string save = dir + "win_save/";
  g_szSaveDir = BuildSaveDir(save.c_str(), "/");
  if (!g_wnd.Create(nullptr, "IDD_MAIN", DialogProc)) return 1;
  g_wnd.m_pfnObserver = CloseWhenDisconnected;
  QWidget* window = uiqt::ProbeWidget(g_wnd.m_hWnd);
  if (argc > 2) {
    if (!qttest::DropUrls(window, {qttest::FileUrl(argv[2])})) return 1;
    if (!qttest::PumpUntil([] { return ui::ListCount(g_wnd.m_hQueue) > 0; }, 10000)) return 1;
  }
  auto* address = qobject_cast<QLineEdit*>(uiqt::ProbeWidget(ui::GetControl(g_wnd.m_hWnd, ui::ID_ADDRESS)));
  if (address == nullptr || address->text().isEmpty()) return 1;
  address->setText(address->text().section(':', 0, 0) + ":0");
  qttest::PressKey(address, Qt::Key_Return);
  SockAddr4 local{};
  if (!qttest::PumpUntil([&] { return g_wnd.m_sockListen != kNoSocket && SockGetLocalAddr(g_wnd.m_sockListen, &local); },
                         5000)) {
    return 1;
  }
  std::FILE* f = std::fopen((dir + "port.tmp").c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%u\n", NetToHost16(local.portNet));
  std::fclose(f);
  if (std::rename((dir + "port.tmp").c_str(), (dir + "port.txt").c_str()) != 0) return 1;
  // The program's own loop, to the window's end.
  const int code = g_wnd.MessageLoop();
  g_wnd.WaitForWorkers(10000);
  return code;
}
