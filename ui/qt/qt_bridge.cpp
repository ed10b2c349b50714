// The hand-over from worker threads to the Qt user-interface thread: a queue of calls that one
// receiver object drains on that thread, each caller waiting on an event of its own.
#include "ui/qt/qt_bridge.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <deque>
#include <memory>

#include "platform/thread.h"

namespace uiqt {
namespace {

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::User + 0x2C);

// One queued call. The state is read and written under g_lock only.
struct Call {
  std::function<void()> fn;
  bool bWait = false;
  bool bFinished = false;  // ran, or was dropped
  bool bRan = false;
  PlatEvent evDone;
};

PlatLock g_lock;
std::deque<std::shared_ptr<Call>> g_queue;
bool g_bGateOpen = false;
bool g_bWakePosted = false;

// Lives on the user-interface thread; drains the queue when woken.
class Receiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != kCallEvent) return QObject::event(e);
    Drain();
    return true;
  }

 private:
  // Runs one call per wake, so that a nested event loop inside a call (a message box) still
  // serves the calls queued behind it.
  void Drain() {
    std::shared_ptr<Call> call;
    bool bMore = false;
    {
      LockGuard hold(g_lock);
      if (g_queue.empty()) {
        g_bWakePosted = false;
        return;
      }
      call = g_queue.front();
      g_queue.pop_front();
      bMore = !g_queue.empty();
      g_bWakePosted = bMore;
    }
    if (bMore) QCoreApplication::postEvent(this, new QEvent(kCallEvent));
    call->fn();
    {
      LockGuard hold(g_lock);
      call->bRan = true;
      call->bFinished = true;
    }
    if (call->bWait) call->evDone.Set();
  }
};

Receiver* g_pReceiver = nullptr;

int g_argc = 1;
char g_arg0[] = "corvane";
char* g_argv[] = {g_arg0, nullptr};

// Queues a call and wakes the receiver; false when the gate is closed.
bool Enqueue(const std::shared_ptr<Call>& call) {
  bool bPost = false;
  {
    LockGuard hold(g_lock);
    if (!g_bGateOpen || g_pReceiver == nullptr) return false;
    g_queue.push_back(call);
    if (!g_bWakePosted) {
      g_bWakePosted = true;
      bPost = true;
    }
  }
  if (bPost) QCoreApplication::postEvent(g_pReceiver, new QEvent(kCallEvent));
  return true;
}

}  // namespace

bool EnsureApp() {
  if (QCoreApplication::instance() == nullptr) {
    auto* app = new QApplication(g_argc, g_argv);  // kept until the process ends
    app->setQuitOnLastWindowClosed(false);
  } else if (!IsUiThread()) {
    return false;
  }
  if (g_pReceiver == nullptr) {
    auto* receiver = new Receiver;
    LockGuard hold(g_lock);
    g_pReceiver = receiver;
  }
  return true;
}

bool IsUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void OpenGate() {
  LockGuard hold(g_lock);
  g_bGateOpen = true;
}

void CloseGate() {
  std::deque<std::shared_ptr<Call>> dropped;
  {
    LockGuard hold(g_lock);
    g_bGateOpen = false;
    dropped.swap(g_queue);
    for (auto& call : dropped) call->bFinished = true;
  }
  for (auto& call : dropped) {
    if (call->bWait) call->evDone.Set();
  }
}

bool RunOnUi(const std::function<void()>& fn) {
  if (IsUiThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<Call>();
  call->fn = fn;
  call->bWait = true;
  if (!Enqueue(call)) return false;
  for (;;) {
    call->evDone.Wait(-1);
    LockGuard hold(g_lock);
    if (call->bFinished) return call->bRan;
  }
}

bool PostToUi(std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  return Enqueue(call);
}

}  // namespace uiqt
