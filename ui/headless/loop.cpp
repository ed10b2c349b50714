// The headless message loop: posted messages, queued closures and accept notifications.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "ui/headless/backend.h"
#include "ui/headless/wake.h"

namespace ui {
namespace headless {
namespace detail {
namespace {

// How often a watched socket that does not listen yet is looked at again.
constexpr int kNotListeningRecheckMs = 100;

enum class SockState { kListening, kNotListening, kGone };

SockState ListenState(Socket sock) {
  int on = 0;
  socklen_t len = sizeof on;
  if (getsockopt(static_cast<int>(sock), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0) {
    return (errno == EBADF || errno == ENOTSOCK) ? SockState::kGone : SockState::kNotListening;
  }
  return on != 0 ? SockState::kListening : SockState::kNotListening;
}

int PendingError(Socket sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(static_cast<int>(sock), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void RemoveWatchLocked(State& s, Socket sock) {
  for (auto it = s.watches.begin(); it != s.watches.end(); ++it) {
    if (it->sock == sock) {
      s.watches.erase(it);
      return;
    }
  }
}

Wnd* DialogOf(Wnd* w) { return w->kind == Kind::kDialog ? w : w->parent; }

// Waits for the wake-up descriptor and the armed listening sockets (timeout 0: only looks), then
// posts MSG_ACCEPT for each socket with a waiting connection and stops watching it meanwhile.
void PollOnce(bool mayBlock) {
  State& s = St();
  std::vector<Socket> armed;
  std::vector<pollfd> fds;
  fds.push_back(pollfd{WakeFd().Fd(), POLLIN, 0});
  {
    std::lock_guard<std::mutex> lk(s.data);
    for (const Watch& w : s.watches) {
      if (!w.armed) continue;
      if (w.connect) {
        fds.push_back(pollfd{static_cast<int>(w.sock), POLLOUT, 0});
      } else {
        armed.push_back(w.sock);
      }
    }
  }
  bool waitingForListen = false;
  for (Socket sock : armed) {
    SockState st = ListenState(sock);
    if (st == SockState::kListening) {
      fds.push_back(pollfd{static_cast<int>(sock), POLLIN, 0});
    } else if (st == SockState::kGone) {
      std::lock_guard<std::mutex> lk(s.data);
      RemoveWatchLocked(s, sock);  // closed without UnwatchAccept: forget it
    } else {
      waitingForListen = true;  // registered before listen(), as Winsock allows
    }
  }
  int timeout = !mayBlock ? 0 : (waitingForListen ? kNotListeningRecheckMs : -1);
  int n = poll(fds.data(), fds.size(), timeout);
  if (n <= 0) return;
  if (fds[0].revents != 0) WakeFd().Drain();
  std::lock_guard<std::mutex> lk(s.data);
  for (std::size_t i = 1; i < fds.size(); ++i) {
    short ev = fds[i].revents;
    Socket sock = fds[i].fd;
    if (ev == 0) continue;
    if (ev & POLLNVAL) {
      RemoveWatchLocked(s, sock);
      continue;
    }
    Watch* watch = nullptr;
    for (Watch& w : s.watches) {
      if (w.sock == sock && w.armed) watch = &w;
    }
    if (watch == nullptr || s.window == nullptr) continue;
    const bool connect = watch->connect;
    int err = 0;
    if (ev & POLLERR) {
      err = PendingError(sock);
    } else if (!connect && !(ev & POLLIN)) {
      continue;  // a hang-up without a connection: the socket stopped listening
    }
    Item item;
    item.target = s.window;
    item.wParam = static_cast<WParam>(sock);
    if (connect) {
      // Once only: a connected socket stays writable.
      RemoveWatchLocked(s, sock);
      item.msg = MSG_CONNECT;
      item.lParam = static_cast<LParam>(static_cast<std::uint32_t>(EVENT_CONNECT) |
                                        (static_cast<std::uint32_t>(err & 0xFFFF) << 16));
    } else {
      watch->armed = false;
      item.msg = MSG_ACCEPT;
      item.lParam = static_cast<LParam>(static_cast<std::uint32_t>(EVENT_ACCEPT) |
                                        (static_cast<std::uint32_t>(err & 0xFFFF) << 16));
      item.fromAccept = true;
    }
    PushLocked(s, item);
  }
}

// Hands one message to its window's procedure, or drops it when the window is gone.
void Deliver(const Item& item, Handle* dlgRef) {
  State& s = St();
  WindowProc proc = nullptr;
  {
    std::lock_guard<std::mutex> lk(s.data);
    Wnd* target = FindLocked(item.target);
    bool alive = target != nullptr && DialogOf(target) == s.window && !s.window->destroyed &&
                 (dlgRef == nullptr || *dlgRef != nullptr);
    if (alive && item.msg == MSG_COMMAND) {
      Wnd* ctrl = FindLocked(reinterpret_cast<Handle>(item.lParam));
      if (ctrl != nullptr && !ctrl->enabled) alive = false;  // a greyed button cannot be pressed
    }
    if (!alive) {
      if (item.msg == MSG_DROPFILES) FreeDropLocked(s, reinterpret_cast<DropData*>(item.wParam));
      return;
    }
    if (item.msg == MSG_SIZE && target->kind == Kind::kDialog) {
      target->client.width = static_cast<int>(item.lParam & 0xFFFF);
      target->client.height = static_cast<int>((item.lParam >> 16) & 0xFFFF);
    }
    proc = target->proc;
  }
  if (proc != nullptr) proc(item.target, item.msg, item.wParam, item.lParam);
}

}  // namespace

bool ProcessOne(Handle* dlgRef) {
  State& s = St();
  Item item;
  {
    std::lock_guard<std::mutex> lk(s.data);
    if (s.queue.empty()) return false;
    item = s.queue.front();
    s.queue.pop_front();
    s.busySeq = item.seq;
    UpdateDoneLocked(s);
  }
  {
    std::lock_guard<std::recursive_mutex> ex(s.exec);
    if (item.closure) {
      item.fn(item.ctx);
    } else {
      Deliver(item, dlgRef);
    }
  }
  std::lock_guard<std::mutex> lk(s.data);
  FinishLocked(item);
  if (item.fromAccept) {
    for (Watch& w : s.watches) {
      if (w.sock == static_cast<Socket>(item.wParam)) w.armed = true;  // watched again
    }
  }
  s.busySeq = 0;
  UpdateDoneLocked(s);
  return true;
}

}  // namespace detail
}  // namespace headless

using namespace headless::detail;

int RunMessageLoop(Handle* dlg) {
  State& s = St();
  {
    std::lock_guard<std::mutex> lk(s.data);
    s.uiThread = std::this_thread::get_id();
    s.hasUiThread = true;
    s.loopRunning = true;
    s.loopEnded = false;
  }
  int code = 0;
  for (;;) {
    bool empty;
    bool watching;
    {
      std::lock_guard<std::mutex> lk(s.data);
      if (s.quitPending && s.doneThrough >= s.quitSeq) {
        code = s.quitCode;
        s.quitPending = false;
        s.loopRunning = false;
        s.loopEnded = true;
        break;
      }
      empty = s.queue.empty();
      watching = !s.watches.empty();
    }
    // Blocks only when there is nothing to do; looks at the sockets also under a steady stream.
    if (empty || watching) PollOnce(empty);
    ProcessOne(dlg);
  }
  // Callers waiting for queued closures must not wait for a loop that has ended.
  RunQueuedClosures();
  return code;
}

void PostQuit(int code) {
  State& s = St();
  std::lock_guard<std::mutex> lk(s.data);
  s.quitPending = true;
  s.quitCode = code;
  s.quitSeq = s.lastSeq;
  WakeLoop();
}

void RunOnUiThread(void (*fn)(void*), void* ctx) {
  if (fn != nullptr) ExecRaw(fn, ctx);
}

bool WatchAccept(Handle dlg, Socket listening) {
  int fd = static_cast<int>(listening);
  if (listening < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = false;
  Exec([&] {
    State& s = St();
    std::lock_guard<std::mutex> lk(s.data);
    Wnd* w = FindLocked(dlg);
    if (w == nullptr || w->kind != Kind::kDialog || w->destroyed) return;
    RemoveWatchLocked(s, listening);
    s.watches.push_back(Watch{listening, true});
    WakeLoop();
    ok = true;
  }, Where::kLoopThread);
  return ok;
}

bool WatchConnect(Handle dlg, Socket connecting) {
  if (connecting < 0) return false;
  bool ok = false;
  Exec([&] {
    State& s = St();
    std::lock_guard<std::mutex> lk(s.data);
    Wnd* w = FindLocked(dlg);
    if (w == nullptr || w->kind != Kind::kDialog || w->destroyed) return;
    RemoveWatchLocked(s, connecting);
    Watch watch;
    watch.sock = connecting;
    watch.connect = true;
    s.watches.push_back(watch);
    WakeLoop();
    ok = true;
  }, Where::kLoopThread);
  return ok;
}

void UnwatchConnect(Socket connecting) { UnwatchAccept(connecting); }

void UnwatchAccept(Socket listening) {
  // Carried out on the user-interface thread, the only one that polls, so when this returns
  // the socket is in no poll set and may be closed.
  Exec([&] {
    State& s = St();
    std::lock_guard<std::mutex> lk(s.data);
    RemoveWatchLocked(s, listening);
  }, Where::kLoopThread);
}

}  // namespace ui
