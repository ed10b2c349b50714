// What one loopback TCP connection carries when both ends send and receive at once, against two
// one-way connections side by side, for a range of socket settings and call sizes.
// Standalone: standard library and POSIX only. bench/duplex_probe.sh builds it and runs a table of
// settings in turn; by hand:
//   g++ -O2 -std=c++17 -pthread bench/duplex_probe.cpp -o /tmp/duplex_probe
//   /tmp/duplex_probe --mode duplex --send 262144 --recv 262144 --repeat 5
// Options (sizes in bytes, 0 = leave the system's setting):
//   --mode duplex|two|one  one connection both ways | two connections one way each | one way only
//   --bytes N              bytes each way (default 512 MiB)
//   --send N --recv N      bytes per send / recv call (default 256 KiB each)
//   --recv2 N              every other recv call asks for N bytes instead (a header's read, then
//                          a payload's)
//   --sndbuf N --rcvbuf N  SO_SNDBUF / SO_RCVBUF on both ends (0: auto-tuning)
//   --nodelay 0|1          TCP_NODELAY (default 1)
//   --io block|poll|single|spin
//                          blocking calls in a sending and a receiving thread per end | the same
//                          threads with MSG_DONTWAIT and poll | one thread per end doing both by
//                          poll | two threads whose calls (MSG_DONTWAIT) take turns by a spinning
//                          lock of their own, waiting in poll outside it
//   --busypoll US          SO_BUSY_POLL
//   --lowat N              TCP_NOTSENT_LOWAT
//   --quickack 0|1         TCP_QUICKACK after each receive
//   --procs 0|1            the two ends in two processes (fork) instead of threads of one
//   --repeat R             runs; prints each and the median
// Prints one line: the settings, the median seconds and the total rate (both directions summed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string mode = "duplex";
  long long bytes = 512ll << 20;
  int send = 256 << 10;
  int recv = 256 << 10;
  int recv2 = 0;
  int sndbuf = 0;
  int rcvbuf = 0;
  int nodelay = 1;
  std::string io = "block";
  int busypoll = 0;
  int lowat = 0;
  int quickack = 0;
  int procs = 0;
  int repeat = 3;
};
Options g_opt;
long long g_retrans = 0;  // segments sent again, over all sockets and runs (TCP_INFO)

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "duplex_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void SetOpt(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) Die(what);
}

// Options that must be set before the connection is made (window scaling follows the buffer).
void PreConnect(int fd) {
  if (g_opt.sndbuf > 0) SetOpt(fd, SOL_SOCKET, SO_SNDBUF, g_opt.sndbuf, "SO_SNDBUF");
  if (g_opt.rcvbuf > 0) SetOpt(fd, SOL_SOCKET, SO_RCVBUF, g_opt.rcvbuf, "SO_RCVBUF");
}

void PostConnect(int fd) {
  if (g_opt.nodelay) SetOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  if (g_opt.busypoll > 0) SetOpt(fd, SOL_SOCKET, SO_BUSY_POLL, g_opt.busypoll, "SO_BUSY_POLL");
  if (g_opt.lowat > 0) SetOpt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, g_opt.lowat, "TCP_NOTSENT_LOWAT");
  if (g_opt.io != "block") {
    const int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
}

// One connected pair on 127.0.0.1: *a connects, *b is accepted.
void Pair(int* a, int* b) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0) Die("socket");
  PreConnect(l);  // an accepted socket takes the listener's buffer sizes
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) Die("bind");
  socklen_t len = sizeof sin;
  getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
  if (listen(l, 1) != 0) Die("listen");
  *a = socket(AF_INET, SOCK_STREAM, 0);
  PreConnect(*a);
  if (connect(*a, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) Die("connect");
  *b = accept(l, nullptr, nullptr);
  if (*b < 0) Die("accept");
  close(l);
  PostConnect(*a);
  PostConnect(*b);
}

// The spinning lock of --io spin: one per socket, indexed by descriptor.
std::atomic<int> g_turn[1024];

struct Turn {
  explicit Turn(int fd) : t(g_turn[fd]) {
    if (g_opt.io != "spin") return;
    held = true;
    for (;;) {
      int expected = 0;
      if (t.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
      while (t.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
  }
  ~Turn() {
    if (held) t.store(0, std::memory_order_release);
  }
  std::atomic<int>& t;
  bool held = false;
};

void WaitFd(int fd, short ev) {
  pollfd p{fd, ev, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void SendAll(int fd, long long total) {
  std::vector<char> buf(static_cast<size_t>(g_opt.send), 'x');
  const bool nb = g_opt.io == "poll" || g_opt.io == "spin";
  long long done = 0;
  while (done < total) {
    const size_t n = static_cast<size_t>(std::min<long long>(g_opt.send, total - done));
    ssize_t r;
    {
      Turn turn(fd);
      r = send(fd, buf.data(), n, MSG_NOSIGNAL | (nb ? MSG_DONTWAIT : 0));
    }
    if (r > 0) {
      done += r;
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (errno == EAGAIN) WaitFd(fd, POLLOUT);
    } else {
      Die("send");
    }
  }
}

void RecvAll(int fd, long long total) {
  std::vector<char> buf(static_cast<size_t>(std::max(g_opt.recv, g_opt.recv2)));
  const bool nb = g_opt.io == "poll" || g_opt.io == "spin";
  long long done = 0;
  bool second = false;
  while (done < total) {
    const size_t want = second && g_opt.recv2 > 0 ? static_cast<size_t>(g_opt.recv2) : static_cast<size_t>(g_opt.recv);
    ssize_t r;
    {
      Turn turn(fd);
      r = recv(fd, buf.data(), want, nb ? MSG_DONTWAIT : 0);
    }
    if (r > 0) {
      done += r;
      second = !second;
      if (g_opt.quickack) SetOpt(fd, IPPROTO_TCP, TCP_QUICKACK, 1, "TCP_QUICKACK");
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (errno == EAGAIN) WaitFd(fd, POLLIN);
    } else {
      Die(r == 0 ? "recv: early end" : "recv");
    }
  }
}

// One thread sends and receives by poll on a non-blocking socket.
void BothByPoll(int fd, long long total) {
  std::vector<char> out(static_cast<size_t>(g_opt.send), 'x');
  std::vector<char> in(static_cast<size_t>(g_opt.recv));
  long long sent = 0, got = 0;
  while (sent < total || got < total) {
    pollfd p{fd, static_cast<short>((got < total ? POLLIN : 0) | (sent < total ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if ((p.revents & POLLIN) && got < total) {
      const ssize_t r = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (r > 0) got += r;
      else if (r == 0) Die("recv: early end");
      else if (errno != EAGAIN && errno != EINTR) Die("recv");
    }
    if ((p.revents & POLLOUT) && sent < total) {
      const size_t n = static_cast<size_t>(std::min<long long>(g_opt.send, total - sent));
      const ssize_t r = send(fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) sent += r;
      else if (errno != EAGAIN && errno != EINTR) Die("send");
    }
  }
}

// One end of a both-ways connection: sends and receives total bytes.
void End(int fd, long long total) {
  if (g_opt.io == "single") {
    BothByPoll(fd, total);
    return;
  }
  std::thread tx([&] { SendAll(fd, total); });
  RecvAll(fd, total);
  tx.join();
}

// Runs fns at once (threads, or child processes when --procs 1) and waits for all.
template <typename F>
void RunAll(std::vector<F>& fns) {
  if (g_opt.procs) {
    std::vector<pid_t> kids;
    for (auto& f : fns) {
      const pid_t p = fork();
      if (p == 0) {
        f();
        _exit(0);
      }
      kids.push_back(p);
    }
    for (pid_t p : kids) {
      int st = 0;
      waitpid(p, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "duplex_probe: a child failed\n");
        std::exit(1);
      }
    }
  } else {
    std::vector<std::thread> ts;
    for (auto& f : fns) ts.emplace_back(f);
    for (auto& t : ts) t.join();
  }
}

double RunOnce() {
  const long long n = g_opt.bytes;
  std::vector<std::function<void()>> fns;
  std::vector<int> fds;
  if (g_opt.mode == "duplex") {
    int a, b;
    Pair(&a, &b);
    fds = {a, b};
    fns.push_back([=] { End(a, n); });
    fns.push_back([=] { End(b, n); });
  } else if (g_opt.mode == "two" || g_opt.mode == "one") {
    const int conns = g_opt.mode == "two" ? 2 : 1;
    for (int i = 0; i < conns; ++i) {
      int a, b;
      Pair(&a, &b);
      fds.push_back(a);
      fds.push_back(b);
      fns.push_back([=] { SendAll(a, n); });
      fns.push_back([=] { RecvAll(b, n); });
    }
  } else {
    std::fprintf(stderr, "duplex_probe: unknown mode %s\n", g_opt.mode.c_str());
    std::exit(2);
  }
  const double t0 = Now();
  RunAll(fns);
  const double t1 = Now();
  for (int fd : fds) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) g_retrans += ti.tcpi_total_retrans;
    close(fd);
  }
  return t1 - t0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--mode") g_opt.mode = v;
    else if (k == "--bytes") g_opt.bytes = std::atoll(v);
    else if (k == "--send") g_opt.send = std::atoi(v);
    else if (k == "--recv") g_opt.recv = std::atoi(v);
    else if (k == "--recv2") g_opt.recv2 = std::atoi(v);
    else if (k == "--sndbuf") g_opt.sndbuf = std::atoi(v);
    else if (k == "--rcvbuf") g_opt.rcvbuf = std::atoi(v);
    else if (k == "--nodelay") g_opt.nodelay = std::atoi(v);
    else if (k == "--io") g_opt.io = v;
    else if (k == "--busypoll") g_opt.busypoll = std::atoi(v);
    else if (k == "--lowat") g_opt.lowat = std::atoi(v);
    else if (k == "--quickack") g_opt.quickack = std::atoi(v);
    else if (k == "--procs") g_opt.procs = std::atoi(v);
    else if (k == "--repeat") g_opt.repeat = std::atoi(v);
    else {
      std::fprintf(stderr, "duplex_probe: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::vector<double> secs;
  for (int r = 0; r < g_opt.repeat; ++r) secs.push_back(RunOnce());
  std::vector<double> sorted = secs;
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted[sorted.size() / 2];
  const double streams = g_opt.mode == "one" ? 1 : 2;
  std::printf("%-6s io=%-6s send=%-7d recv=%-7d recv2=%-6d sndbuf=%-8d rcvbuf=%-8d nodelay=%d busypoll=%d lowat=%d "
              "quickack=%d procs=%d  median %.3f s  %6.0f MB/s  (runs:",
              g_opt.mode.c_str(), g_opt.io.c_str(), g_opt.send, g_opt.recv, g_opt.recv2, g_opt.sndbuf, g_opt.rcvbuf,
              g_opt.nodelay, g_opt.busypoll, g_opt.lowat, g_opt.quickack, g_opt.procs, med,
              streams * static_cast<double>(g_opt.bytes) / med / 1e6);
  for (double s : secs) std::printf(" %.3f", s);
  std::printf(")  retransmitted %lld\n", g_retrans);
  return 0;
}
