// Helpers of the Qt face's tests: an offscreen display, bounded event pumping, drops and keys.
#pragma once
#include <QCoreApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qttest {

// Runs the tests on Qt's offscreen platform unless the caller chose another one.
inline void UseOffscreenDisplay() { ::setenv("QT_QPA_PLATFORM", "offscreen", 0); }

// Serves events until pred holds or timeoutMs have passed; pred's last value.
inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Serves events for a while.
inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// True once a socket listens on the IPv4 address (dotted) and port, as /proc/net/tcp shows it:
// a peer logs that it waits before its socket listens, and a probe connection would be its peer.
inline bool ListensOn(const std::string& address, const std::string& port) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  char want[32];
  std::snprintf(want, sizeof want, "%02X%02X%02X%02X:%04X", d, c, b, a, static_cast<unsigned>(std::stoi(port)));
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool bFound = false;
  while (!bFound && std::fgets(line, sizeof line, f) != nullptr) {
    char local[64] = "";
    char remote[64] = "";
    unsigned state = 0;
    if (std::sscanf(line, " %*d: %63s %63s %x", local, remote, &state) == 3) bFound = state == 0x0A && std::string(local) == want;
  }
  std::fclose(f);
  return bFound;
}

// Drops URLs on a widget as a file manager would; true when the widget took the drop.
inline bool DropUrls(QWidget* target, const std::vector<QUrl>& urls) {
  QMimeData mime;
  mime.setUrls(QList<QUrl>(urls.begin(), urls.end()));
  const QPointF at(5, 5);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

inline QUrl FileUrl(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

// A key press as the keyboard gives it to the focused widget (it travels up when ignored).
inline void PressKey(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
}

}  // namespace qttest
