#include "tests/common/test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

constexpr unsigned kFirst = 20000;
constexpr unsigned kCount = 12000;  // up to 31999, below the system's outgoing range (32768 on)

bool NothingBoundTo(unsigned port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // connections in TIME_WAIT do not count
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return free;
}

}  // namespace

std::uint16_t ReservePort() {
  static std::mutex lock;
  static std::mt19937 rng{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  std::lock_guard<std::mutex> hold(lock);
  const std::string dir = "/tmp/corvane-test-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  const unsigned start = rng() % kCount;
  for (unsigned i = 0; i < kCount; ++i) {
    const unsigned port = kFirst + (start + i) % kCount;
    const std::string path = dir + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // The lock belongs to this open file: it holds until the process ends (the descriptor is
    // kept on purpose), and a second open of the same port in this process fails to take it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (NothingBoundTo(port)) return static_cast<std::uint16_t>(port);
    ::close(fd);
  }
  throw std::runtime_error("no free test port");
}

}  // namespace testing_support
