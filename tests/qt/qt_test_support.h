// Helpers of the Qt face's tests: an offscreen display, bounded event pumping, drops and keys.
#pragma once
#include <QCoreApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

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
